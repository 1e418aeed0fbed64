#include "provider/reconciler.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/task.h"
#include "base/testing.h"
#include "logging/logging.h"
#include "persist/persist.h"
#include "provider/core.h"
#include "provider/errors.h"
#include "provider/stub_testing.h"
#include "provider/workstream/testrepo.h"
#include "store/store.h"

namespace tv::provider {
namespace {

namespace fs = std::filesystem;
constexpr auto kHang = std::chrono::seconds(20);

// Scripted is a session provider whose answers the test sets; a closed gate
// holds every discovery until it opens.
class Scripted final : public testing::StubSessionProvider {
 public:
  explicit Scripted(std::string id) : StubSessionProvider(std::move(id)) {}

  void SetAvailable(base::Result<bool> a) {
    std::lock_guard l(mu_);
    available_ = std::move(a);
  }
  // SetFailing makes every discovery fail with err (none: succeed).
  void SetFailing(base::Error err) {
    std::lock_guard l(mu_);
    failing_ = std::move(err);
  }
  void Report(std::string dir, std::string session_id) {
    std::lock_guard l(mu_);
    domain::Session s;
    s.id = std::move(session_id);
    s.title = s.id;
    found_.push_back(DiscoveredSession{std::move(dir), s});
  }
  // CloseGate holds the discoveries of the project at path, or of every
  // project when path is empty.
  void CloseGate(std::string path = "") {
    std::lock_guard l(mu_);
    gate_open_ = false;
    gate_path_ = std::move(path);
  }
  void OpenGate() {
    {
      std::lock_guard l(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  // WaitCalls waits until n discoveries have begun; false on a hang.
  bool WaitCalls(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kHang, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  base::Result<bool> Available(const base::Context&) override {
    std::lock_guard l(mu_);
    return available_;
  }
  base::Result<std::vector<DiscoveredSession>> DiscoverSessions(
      const base::Context&, const ProjectRef& project) override {
    std::unique_lock l(mu_);
    ++calls_;
    cv_.notify_all();
    if (gate_path_.empty() || gate_path_ == project.path)
      cv_.wait_for(l, kHang, [&] { return gate_open_; });
    if (failing_) return failing_;
    return found_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::Result<bool> available_ = true;          // guarded by mu_
  std::vector<DiscoveredSession> found_;         // guarded by mu_
  bool gate_open_ = true;                        // guarded by mu_
  std::string gate_path_;                        // guarded by mu_
  int calls_ = 0;                                // guarded by mu_
  base::Error failing_;                          // guarded by mu_
};

// Inert is an available workstream provider that creates nothing and
// removes nothing; the tests add the part they watch.
class Inert : public WorkstreamProvider {
 public:
  Inert(std::string id, std::string label) : id_(std::move(id)), label_(std::move(label)) {}
  base::Result<bool> Available(const base::Context&) override { return true; }
  bool CanCreate(const base::Context&, const ProjectRef&) override { return false; }
  base::Result<domain::Workstream> Create(const base::Context&, const CreateRequest&) override {
    return ErrCannotCreate;
  }
  std::string ID() const override { return id_; }
  std::string Label() const override { return label_; }
  base::Error Remove(const base::Context&, const ProjectRef&, const domain::Workstream&,
                     const RemoveOptions&) override {
    return {};
  }
  base::RawJson Schema(const base::Context&, const ProjectRef&) override { return {}; }

 private:
  std::string id_, label_;
};

// Surveyor is a workstream provider whose folder listing the test scripts:
// it fails while failing is set, and its survey calls every workstream gone.
class Surveyor final : public Inert, public FolderSurveyor {
 public:
  Surveyor() : Inert("survey", "Survey") {}
  std::atomic<bool> failing{false};
  base::Result<std::vector<Folder>> ListFolders(const base::Context&, const ProjectRef&) override {
    if (failing) return base::Error::New("git is broken");
    return std::vector<Folder>{};
  }
  provider::Survey Survey(const ProjectRef&, const std::vector<Folder>&,
                          const std::vector<domain::Workstream>& workstreams,
                          const std::vector<std::string>&) override {
    provider::Survey s;
    for (const domain::Workstream& w : workstreams) s.vanished.push_back(w.id);
    return s;
  }
  domain::Workstream TrackFolder(const domain::UntrackedWorktree&,
                                 const std::function<bool(std::string_view)>&) override {
    return {};
  }
};

// LogTap keeps the level and message of every record while installed.
class LogTap final : public logging::Handler {
 public:
  bool Enabled(int) const override { return true; }
  base::Error Handle(const logging::Entry& e) override {
    std::lock_guard l(mu_);
    lines.emplace_back(e.level, std::string(e.msg));
    return {};
  }
  int Count(int level, std::string_view msg) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& [lv, m] : lines) n += (lv == level && m == msg);
    return n;
  }
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines;
};

struct TapScope {
  std::shared_ptr<LogTap> tap = std::make_shared<LogTap>();
  TapScope() { logging::SetHandler(tap); }
  ~TapScope() { logging::SetHandler(nullptr); }
};

domain::Session Sess(std::string id, std::string provider) {
  domain::Session s;
  s.id = std::move(id);
  s.provider = std::move(provider);
  return s;
}

domain::Workstream Ws(std::string id, std::string dir, std::vector<domain::Session> sessions = {}) {
  domain::Workstream w;
  w.id = id;
  w.name = id;
  w.working_dir = std::move(dir);
  w.sessions = std::move(sessions);
  return w;
}

class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testrepo::IsolateGit();
    root_ = tmp_.path();
    repo_ = (root_ / "repo").string();
    fs::create_directories(repo_);
  }
  std::shared_ptr<store::Store> StoreWith(std::vector<domain::Workstream> ws, bool git = false) {
    domain::Project p;
    p.id = "proj-1";
    p.name = "repo";
    p.path = repo_;
    p.git_backed = git;
    p.workstreams = std::move(ws);
    return store::New({p}, nullptr);
  }
  domain::Project Stored(const std::shared_ptr<store::Store>& st) {
    base::Result<domain::Project> p = st->Project("proj-1");
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : domain::Project{};
  }
  // Changing makes n projects, each holding a session of provider "a" that
  // it no longer reports: a pass changes every one.
  std::vector<domain::Project> Changing(int n) {
    std::vector<domain::Project> projects;
    for (int i = 0; i < n; ++i) {
      domain::Project p;
      p.id = "proj-" + std::to_string(i);
      p.path = (root_ / p.id).string();
      p.workstreams = {Ws("ws-" + std::to_string(i), p.path, {Sess("s" + std::to_string(i), "a")})};
      projects.push_back(std::move(p));
    }
    return projects;
  }

  base::TempDir tmp_;
  fs::path root_;
  std::string repo_;
  testrepo::Patient patient_;  // for passes that list a real repository
};

TEST_F(ReconcilerTest, MarksDuringAPassGiveOneMorePassForThatProvider) {
  auto a = std::make_shared<Scripted>("a");
  auto b = std::make_shared<Scripted>("b");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterSessionProvider(a));
  ASSERT_FALSE(reg->RegisterSessionProvider(b));
  auto r = std::make_shared<Reconciler>(StoreWith({}), reg, base::Duration::zero());

  a->CloseGate();
  base::TaskGroup loop;
  loop.Go("run", [r](const base::Context& c) { r->Run(c); });
  ASSERT_TRUE(a->WaitCalls(1));
  for (int i = 0; i < 3; ++i) r->MarkDirty("a");
  a->OpenGate();
  ASSERT_TRUE(a->WaitCalls(2));
  ASSERT_TRUE(b->WaitCalls(1));
  // Passes run one after the other, so a surplus pass for "a" would come
  // before the one that "b" asks for now.
  r->MarkDirty("b");
  ASSERT_TRUE(b->WaitCalls(2));
  EXPECT_EQ(a->calls(), 2);
  loop.Cancel();
  loop.Wait();
}

TEST_F(ReconcilerTest, AdoptsAnUnownedFolderOnceAndKeepsItsID) {
  auto s = std::make_shared<Scripted>("a");
  const std::string dir = (root_ / "elsewhere").string();
  fs::create_directories(dir);
  s->Report(dir + "/", "s1");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterSessionProvider(s));
  auto st = StoreWith({});
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());

  ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));
  s->Report(dir, "s2");
  ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));

  domain::Project p = Stored(st);
  ASSERT_EQ(p.workstreams.size(), 1u);
  const domain::Workstream& w = p.workstreams[0];
  EXPECT_EQ(w.id, AdoptedWorkstreamID(dir));
  EXPECT_EQ(w.id, "disc-" + base::SHA1Hex(dir).substr(0, 16));
  EXPECT_EQ(w.name, "elsewhere");
  EXPECT_EQ(w.provider, "a");
  EXPECT_EQ(w.working_dir, dir);
  ASSERT_EQ(w.sessions.size(), 2u);
}

TEST_F(ReconcilerTest, WorktreeMadeOutsideIsSuggestedWithItsSessions) {
  testrepo::InitRepo(repo_);
  const std::string wt = (root_ / "outside").string();
  testrepo::Git(repo_, {"worktree", "add", "-q", "-b", "feature", wt});
  auto s = std::make_shared<Scripted>("a");
  s->Report(wt, "s1");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(std::make_shared<Core>((root_ / "ws").string())));
  ASSERT_FALSE(reg->RegisterSessionProvider(s));
  auto st = StoreWith({}, /*git=*/true);
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());

  ASSERT_FALSE(r->ReconcileProject(patient_.ctx(), "proj-1"));

  domain::Project p = Stored(st);
  EXPECT_TRUE(p.workstreams.empty()) << "no adoption of a suggested folder";
  ASSERT_EQ(p.untracked_worktrees.size(), 1u);
  EXPECT_EQ(fs::canonical(p.untracked_worktrees[0].path), fs::canonical(wt));
  EXPECT_EQ(p.untracked_worktrees[0].branch, "feature");
  ASSERT_EQ(p.untracked_worktrees[0].sessions.size(), 1u);
  EXPECT_EQ(p.untracked_worktrees[0].sessions[0].id, "s1");

  base::Result<std::vector<UntrackedSuggestion>> fresh = r->Untracked(base::Background(), p);
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].folder.branch, "feature");
}

// A pass over every project saves and publishes the whole tree once, not
// once per project it changed: per project, start-up would cost the square
// of the number of projects.
TEST_F(ReconcilerTest, FullPassSavesAndPublishesOnce) {
  auto a = std::make_shared<Scripted>("a");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterSessionProvider(a));
  std::vector<domain::Project> projects = Changing(3);
  auto saver = std::make_shared<persist::MemorySaver>();
  auto st = store::New(projects, saver);
  store::Subscription sub = st->Subscribe();
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());

  const base::Clock::time_point start = base::Clock::now();
  r->Reconcile(base::Background());
  // A pass that a busy machine keeps past kBatchHold is also saved by the
  // store's timer, at most once per hold: never once per project.
  const int most = 1 + static_cast<int>((base::Clock::now() - start) / store::kBatchHold);

  int events = 0;
  while (sub.events->TryPop()) ++events;
  EXPECT_EQ(events, saver->saves);
  EXPECT_GE(saver->saves, 1);
  EXPECT_LE(saver->saves, most);
  for (const domain::Project& p : st->Projects()) EXPECT_TRUE(p.workstreams[0].sessions.empty());
  sub.cancel();
}

// A change a pass merged is saved and published within its hold, while
// the pass still waits for a slow listing of another project.
TEST_F(ReconcilerTest, AChangeHeldByAPassLeavesWhileASlowListingRuns) {
  auto a = std::make_shared<Scripted>("a");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterSessionProvider(a));
  std::vector<domain::Project> projects = Changing(2);
  auto saver = std::make_shared<persist::MemorySaver>();
  auto st = store::New(projects, saver);
  store::Subscription sub = st->Subscribe();
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());
  a->CloseGate(projects[1].path);

  std::thread pass([&] { r->Reconcile(base::Background()); });
  ASSERT_TRUE(a->WaitCalls(2));
  // The first project's change, while the second's listing still hangs.
  std::optional<store::Event> event = sub.events->PopFor(base::Background(), kHang / 2);
  const int saves = saver->saves;
  a->OpenGate();
  pass.join();
  ASSERT_TRUE(event) << "the change waited for the whole pass";
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(event->data->find("\"s0\""), std::string::npos) << *event->data;
  EXPECT_NE(event->data->find("\"s1\""), std::string::npos) << *event->data;
  sub.cancel();
}

// A worktree folder another project claims, as written or through a link,
// is no suggestion; one nobody claims is.
TEST_F(ReconcilerTest, FoldersOtherProjectsClaimAreNotSuggested) {
  testrepo::InitRepo(repo_);
  const std::string taken = (root_ / "taken").string();
  const std::string linked = (root_ / "linked").string();
  const std::string free = (root_ / "free").string();
  for (const std::string& wt : {taken, linked, free}) {
    testrepo::Git(repo_, {"worktree", "add", "-q", "-b", fs::path(wt).filename().string(), wt});
  }
  fs::create_directory_symlink(linked, root_ / "to-linked");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(std::make_shared<Core>((root_ / "ws").string())));
  domain::Project a;
  a.id = "proj-1";
  a.path = repo_;
  a.git_backed = true;
  domain::Project b;  // a project of its own over one worktree
  b.id = "proj-2";
  b.path = taken;
  domain::Project c;  // a workstream working in another, through a link
  c.id = "proj-3";
  c.path = (root_ / "c").string();
  c.workstreams = {Ws("ws-c", (root_ / "to-linked").string())};
  auto st = store::New({a, b, c}, nullptr);
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());

  r->Reconcile(patient_.ctx());

  domain::Project p = Stored(st);
  ASSERT_EQ(p.untracked_worktrees.size(), 1u);
  EXPECT_EQ(fs::canonical(p.untracked_worktrees[0].path), fs::canonical(free));
}

TEST_F(ReconcilerTest, SessionsAreReadWhateverAvailabilitySays) {
  // Availability tells whether new sessions can start; a provider that
  // lists its sessions is believed, and one that cannot keeps them.
  struct Case {
    std::string name;
    base::Result<bool> available;
    base::Error discovery;
    std::vector<std::string> want;
    int warns;
  };
  const base::Error broken = base::Error::New("socket gone");
  const std::vector<Case> cases = {
      {"unavailable with an error", base::Result<bool>(broken), {},
       std::vector<std::string>{"starting-1", "s3"}, 0},
      {"unavailable", base::Result<bool>(false), {}, std::vector<std::string>{"starting-1", "s3"},
       0},
      {"discovery fails", base::Result<bool>(true), broken,
       std::vector<std::string>{"starting-1", "s1", "s2"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TapScope logs;
    auto s = std::make_shared<Scripted>("a");
    s->SetAvailable(c.available);
    s->SetFailing(c.discovery);
    s->Report(repo_, "s3");
    auto reg = NewRegistry();
    ASSERT_FALSE(reg->RegisterSessionProvider(s));
    auto st = StoreWith(
        {Ws("ws-1", repo_, {Sess("starting-1", "a"), Sess("s1", "a"), Sess("s2", "a")})});
    auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());
    ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));
    std::vector<std::string> got;
    const domain::Project p = Stored(st);
    for (const domain::Session& x : p.workstreams.at(0).sessions) got.push_back(x.id);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(logs.tap->Count(logging::LevelWarn, "provider failed to discover sessions"), c.warns);
  }
}

TEST_F(ReconcilerTest, AProviderThatCouldNotBeReadIsAskedAgain) {
  auto a = std::make_shared<Scripted>("a");
  a->Report(repo_, "s1");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterSessionProvider(a));
  auto st = StoreWith({Ws("ws-1", repo_, {Sess("s1", "a")})});
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());
  base::TaskGroup loop;
  loop.Go("run", [r](const base::Context& c) { r->Run(c); });
  ASSERT_TRUE(a->WaitCalls(1));
  // The watch's one mark meets a provider that cannot be read; nothing
  // marks it again, yet the loop asks once more after the back-off.
  a->SetFailing(base::Error::New("socket gone"));
  a->Report(repo_, "s2");
  r->MarkDirty("a");
  ASSERT_TRUE(a->WaitCalls(2));
  EXPECT_EQ(Stored(st).workstreams.at(0).sessions.at(0).id, "s1");
  a->SetFailing({});
  ASSERT_TRUE(a->WaitCalls(3));
  loop.Cancel();
  loop.Wait();
  std::vector<std::string> got;
  const domain::Project p = Stored(st);
  for (const domain::Session& x : p.workstreams.at(0).sessions) got.push_back(x.id);
  EXPECT_EQ(got, (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(ReconcilerTest, FirstNonAdoptedWorkstreamOwnsTheFolder) {
  auto s = std::make_shared<Scripted>("a");
  s->Report(repo_, "s1");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterSessionProvider(s));
  auto st = StoreWith({Ws(AdoptedWorkstreamID(repo_), repo_), Ws("ws-1", repo_),
                       Ws("ws-2", repo_, {Sess("old", "a")})});
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());
  ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));

  domain::Project p = Stored(st);
  ASSERT_EQ(p.workstreams.size(), 2u) << "the adopted workstream yields the folder";
  EXPECT_EQ(p.workstreams[0].id, "ws-1");
  ASSERT_EQ(p.workstreams[0].sessions.size(), 1u);
  EXPECT_EQ(p.workstreams[0].sessions[0].id, "s1");
  EXPECT_TRUE(p.workstreams[1].sessions.empty()) << "provider a's report replaced the old one";
}

TEST_F(ReconcilerTest, ListingFailureStreakWarnsOnceThenDebugs) {
  TapScope logs;
  auto sv = std::make_shared<Surveyor>();
  sv->failing = true;
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(sv));
  auto r = std::make_shared<Reconciler>(StoreWith({}, true), reg, base::Duration::zero());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));
  EXPECT_EQ(logs.tap->Count(logging::LevelWarn, "listing folders failed"), 1);
  EXPECT_EQ(logs.tap->Count(logging::LevelDebug, "listing folders failed"), 2);

  sv->failing = false;
  ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));
  r->ForgetFolders("proj-1");
  sv->failing = true;
  ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));
  EXPECT_EQ(logs.tap->Count(logging::LevelWarn, "listing folders failed"), 2);
}

TEST_F(ReconcilerTest, WorkstreamNewerThanTheListingIsNotVanished) {
  auto sv = std::make_shared<Surveyor>();
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(sv));
  auto st = StoreWith({}, true);
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());
  std::vector<std::string> retired;
  r->SetRetire([&](const base::Context&, const WorkstreamRef& ref) {
    retired.push_back(ref.workstream_id);
  });

  ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));  // caches a listing
  ASSERT_FALSE(st->AddWorkstream("proj-1", Ws("ws-1", (root_ / "gone").string())));
  ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));
  EXPECT_TRUE(retired.empty());
  EXPECT_FALSE(Stored(st).workstreams.at(0).folder_missing);

  // The stale survey dropped the cache; the next pass lists afresh.
  ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));
  EXPECT_EQ(retired, std::vector<std::string>{"ws-1"});
  EXPECT_TRUE(Stored(st).workstreams.at(0).folder_missing);
}

TEST_F(ReconcilerTest, ReconcileProjectOfAnUnknownProjectRunsNoPass) {
  auto s = std::make_shared<Scripted>("a");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterSessionProvider(s));
  auto r = std::make_shared<Reconciler>(StoreWith({}), reg, base::Duration::zero());
  base::Error err = r->ReconcileProject(base::Background(), "proj-x");
  EXPECT_EQ(err.message(), "project \"proj-x\" not found");
  EXPECT_EQ(s->calls(), 0);
}

// Calls that come while a pass runs share the next one, which begins after
// all of them: a burst of creates costs two passes, and each call still
// sees what it asked for.
TEST_F(ReconcilerTest, CallsDuringAPassShareTheNextOne) {
  auto s = std::make_shared<Scripted>("a");
  s->Report(repo_, "s1");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterSessionProvider(s));
  auto st = StoreWith({Ws("ws-1", repo_)});
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());
  s->CloseGate();
  std::vector<std::future<base::Error>> calls;
  calls.push_back(std::async(std::launch::async,
                             [&] { return r->ReconcileProject(base::Background(), "proj-1"); }));
  ASSERT_TRUE(s->WaitCalls(1));
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [&] { return r->ReconcileProject(base::Background(), "proj-1"); }));
  }
  // Every call is in before the first pass ends.
  ASSERT_TRUE(base::WaitUntil([&] { return r->ProjectCallsAsked("proj-1") == 9; }));
  s->OpenGate();
  for (auto& c : calls) EXPECT_FALSE(c.get());
  EXPECT_EQ(s->calls(), 2);  // one more pass for the eight
  ASSERT_EQ(Stored(st).workstreams.size(), 1u);
  EXPECT_EQ(Stored(st).workstreams[0].sessions.size(), 1u);
}

// Mover is a refresher that moves every branch and counts its calls.
class Mover final : public Refresher {
 public:
  int calls = 0;
  domain::Workstream Refresh(const base::Context&, const ProjectRef&,
                             const domain::Workstream& w) override {
    ++calls;
    domain::Workstream out = w;
    out.branch = w.branch + "-moved";
    return out;
  }
  base::Duration RefreshInterval() const override { return base::Duration::zero(); }
};

TEST_F(ReconcilerTest, DetectorSeesNewListingsAndStopsAtTheFirstMovedBranch) {
  auto sv = std::make_shared<Surveyor>();
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(sv));
  domain::Workstream a = Ws("ws-a", repo_);
  domain::Workstream b = Ws("ws-b", (root_ / "b").string());
  a.provider = b.provider = "survey";
  auto st = StoreWith({a, b}, true);
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());
  const std::vector<domain::Project> projects = st->Projects();

  EXPECT_TRUE(r->FoldersChanged(base::Background(), projects, sv, "survey")) << "first listing";
  EXPECT_FALSE(r->FoldersChanged(base::Background(), projects, sv, "survey")) << "same listing";

  Mover mover;
  EXPECT_TRUE(r->BranchMoved(base::Background(), projects, "survey", mover));
  EXPECT_EQ(mover.calls, 1);
  EXPECT_FALSE(r->BranchMoved(base::Background(), projects, "other", mover));
  EXPECT_EQ(mover.calls, 1);
}

// Renamer is a workstream provider whose refresh moves every branch and
// renames the workstreams the test names.
class Renamer final : public Inert, public Refresher {
 public:
  Renamer() : Inert("renamer", "Renamer") {}
  std::map<std::string, std::string> names;  // workstream ID to its refreshed name
  domain::Workstream Refresh(const base::Context&, const ProjectRef&,
                             const domain::Workstream& w) override {
    domain::Workstream out = w;
    out.branch = "moved";
    if (auto it = names.find(w.id); it != names.end()) {
      out.name = it->second;
      out.creator_data = *base::RawJson::FromText(R"({"given":")" + it->second + R"("})");
    }
    return out;
  }
  base::Duration RefreshInterval() const override { return base::Duration::zero(); }
};

TEST_F(ReconcilerTest, ARefreshedNameTakenByAnotherWorkstreamIsNotTaken) {
  auto renamer = std::make_shared<Renamer>();
  // ws-a's new name is ws-b's; ws-c and ws-d both move to one new name,
  // which the earlier one in list order takes.
  renamer->names = {{"ws-a", "ws-b"}, {"ws-c", "renamed"}, {"ws-d", "Renamed"}};
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(renamer));
  std::vector<domain::Workstream> stored;
  for (const char* id : {"ws-a", "ws-b", "ws-c", "ws-d"}) {
    domain::Workstream w = Ws(id, (root_ / id).string());
    w.provider = "renamer";
    w.creator_data = *base::RawJson::FromText(R"({"given":"old"})");
    stored.push_back(w);
  }
  auto st = StoreWith(stored);
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());
  ASSERT_FALSE(r->ReconcileProject(base::Background(), "proj-1"));
  std::map<std::string, std::string> got;
  for (const domain::Workstream& w : Stored(st).workstreams) {
    got[w.id] = w.name + "|" + w.branch + "|" + w.creator_data.text();
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"ws-a", R"(ws-a|moved|{"given":"old"})"},  // the clash keeps name and data
                     {"ws-b", R"(ws-b|moved|{"given":"old"})"},
                     {"ws-c", R"(renamed|moved|{"given":"renamed"})"},
                     {"ws-d", R"(ws-d|moved|{"given":"old"})"},
                 }));
}

// Passes of several projects overlap with marks arriving meanwhile; run
// under TSan this shows the locks hold.
TEST_F(ReconcilerTest, OverlappingPassesAndMarks) {
  auto s = std::make_shared<Scripted>("a");
  s->Report(repo_, "s1");
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterSessionProvider(s));
  std::vector<domain::Project> projects;
  for (int i = 0; i < 4; ++i) {
    domain::Project p;
    p.id = "proj-" + std::to_string(i);
    p.path = (root_ / p.id).string();
    p.workstreams = {Ws("ws-" + std::to_string(i), repo_)};
    projects.push_back(p);
  }
  auto st = store::New(projects, nullptr);
  auto r = std::make_shared<Reconciler>(st, reg, base::Duration::zero());
  base::TaskGroup loop;
  loop.Go("run", [r](const base::Context& c) { r->Run(c); });
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          EXPECT_FALSE(r->ReconcileProject(base::Background(), "proj-" + std::to_string(t % 2)));
          r->MarkDirty(i % 2 ? "a" : "");
          r->Resurvey();
        }
      });
    }
  }
  loop.Cancel();
  loop.Wait();
  for (const domain::Project& p : st->Projects()) {
    ASSERT_EQ(p.workstreams.size(), 1u);
    EXPECT_EQ(p.workstreams[0].sessions.size(), 1u) << p.id;
  }
}

}  // namespace
}  // namespace tv::provider
