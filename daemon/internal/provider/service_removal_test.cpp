/*
 * Tests how the Service removes workstreams and projects, and how removal meets retirement and
 * restarts already in flight. The stub provider Agents reports the sessions a test lists and, at
 * each RemoveSession call, records whether the workstream's folder and store entry still existed,
 * so the tests can check the order of teardown. WorktreeWorld creates one worktree workstream
 * through the Service; tests then remove it directly, or delete the worktree behind the Service's
 * back and let Reconcile passes retire it. The last tests use SessionBench with a held restart to
 * see what a removal does to it.
 */
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/testing.h"
#include "provider/errors.h"
#include "provider/service.h"
#include "provider/service_sessions_testing.h"
#include "provider/service_testing.h"
#include "provider/stub_testing.h"
#include "store/store.h"

namespace tv::provider {
namespace {

namespace fs = std::filesystem;
using testing::ProjectAt;
using testing::ServicePeer;
using testing::ServiceWorld;
using testrepo::Git;
using testrepo::InitRepo;

// Returns an event that is already set, so removals pass straight through unless a test swaps in
// an unset event to hold them.
std::shared_ptr<base::Event> OpenGate() {
  auto e = std::make_shared<base::Event>();
  e->Set();
  return e;
}

// Agents lists the sessions it is given in their folders and records, at
// each removal, whether the workstream's folder and store entry were still there.
class Agents final : public testing::StubSessionProvider {
 public:
  Agents() : StubSessionProvider("agents") {}
  // Returns a copy of listed under mu, because List rewrites the vector between passes.
  base::Result<std::vector<DiscoveredSession>> DiscoverSessions(const base::Context&,
                                                                const ProjectRef&) override {
    std::lock_guard lock(mu);
    return listed;
  }
  // Signals entered before blocking on gate, so a test can tell that a removal reached the
  // provider while it is still held. Only after the gate opens are the folder and the store
  // checked, giving entries such as "s-run+folder+stored" when both were still there, or a bare
  // "s-1" when both were gone.
  base::Error RemoveSession(const base::Context&, const SessionRef& ref) override {
    entered.Set();
    // Waits with a background context, so a held removal ends only when the gate is Set, never
    // through the removal's own cancellation.
    gate->Wait(base::Background());
    std::lock_guard lock(mu);
    const bool stored = store->Workstream(ref.project_id, ref.workstream_id).ok();
    removed.push_back(ref.session_id + (fs::exists(dir) ? "+folder" : "") +
                      (stored ? "+stored" : ""));
    return {};
  }
  base::Event entered;                             // a removal reached the provider
  std::shared_ptr<base::Event> gate = OpenGate();  // removals wait for it
  std::mutex mu;
  std::vector<DiscoveredSession> listed;
  std::vector<std::string> removed;
  std::shared_ptr<store::Store> store;
  fs::path dir;
};

// The title is "t-" plus the id, e.g. "s-run" gets "t-s-run", which the busy-session list in the
// first test is compared against.
domain::Session SessionIn(std::string id, const domain::SessionState& state) {
  domain::Session s;
  s.id = std::move(id);
  s.title = "t-" + s.id;
  s.provider = "agents";
  s.state = state;
  return s;
}

// WorktreeWorld is a git project with one core worktree workstream "side".
class WorktreeWorld : public ::testing::Test {
 protected:
  // Builds a repository and a project over it, registers the stub, then creates the workstream
  // "side"; Create returns a placeholder, and the store's first workstream is read only after
  // finishes->RunAll has run what Create left to finish.
  WorktreeWorld() {
    InitRepo(repo_);
    world_ = std::make_unique<ServiceWorld>(
        tmp_.path(), std::vector<domain::Project>{ProjectAt("proj-1", repo_, true)});
    // The stub needs the store before any removal can reach it, to look up the workstream's entry.
    agents_->store = world_->store;
    // Registration returns an error, so an empty one means the stub is registered.
    EXPECT_FALSE(world_->registry->RegisterSessionProvider(agents_));
    base::Result<domain::Workstream> placeholder =
        world_->service->Create(base::Background(), CreateInput{"proj-1", "", "side", {}});
    EXPECT_TRUE(placeholder.ok());
    world_->finishes->RunAll();
    ws_ = world_->store->Project("proj-1")->workstreams.at(0);
    // The stub checks this folder at each removal, so the "+folder" mark means the worktree was
    // still on disk.
    agents_->dir = ws_.working_dir;
  }
  // Without a worktree the tests would work on paths relative to the
  // current folder, which is the source tree.
  void SetUp() override { ASSERT_TRUE(fs::path(ws_.working_dir).is_absolute()); }
  // List makes the provider report sessions in the workstream's folder.
  void List(const std::vector<domain::Session>& sessions) {
    std::lock_guard lock(agents_->mu);
    agents_->listed.clear();
    for (const domain::Session& s : sessions) {
      // Every listed session is placed in the workstream's own folder, which is how a pass ties it
      // to this workstream.
      agents_->listed.push_back(DiscoveredSession{ws_.working_dir, s});
    }
  }
  WorkstreamRef Ref() const { return {"proj-1", ws_.id}; }

  base::TempDir tmp_;
  testrepo::Patient patient_;  // for passes, which list the repository's worktrees
  fs::path repo_ = tmp_.path() / "repo";
  std::shared_ptr<Agents> agents_ = std::make_shared<Agents>();
  std::unique_ptr<ServiceWorld> world_;
  domain::Workstream ws_;
};

// Three stored sessions: a running one, a stopped one and a starting placeholder; a plain removal
// is refused for the running and starting ones only, and the forced one tears the others down.
TEST_F(WorktreeWorld, BusyRefusesWithItsBusySessionsAndForceTearsDownInOrder) {
  domain::Workstream with = *world_->store->Workstream("proj-1", ws_.id);
  // Named like a starting placeholder; it counts as busy but the provider is never asked to remove
  // it.
  domain::Session starting = SessionIn("starting-00000000000000aa", domain::kStateStarting);
  with.sessions = {SessionIn("s-run", domain::kStateRunning),
                   SessionIn("s-stop", domain::kStateStopped), starting};
  ASSERT_FALSE(world_->store->UpdateWorkstream("proj-1", with));

  // Default options refuse while any session is live, leaving the provider untouched and the
  // folder in place.
  base::Error busy = world_->service->Remove(base::Background(), Ref(), RemoveOptions{});
  ASSERT_TRUE(base::Is(busy, ErrWorkstreamBusy)) << busy.message();
  EXPECT_EQ(BusySessions(busy),
            (std::vector<BusySession>{{"s-run", "t-s-run", domain::kStateRunning},
                                      {starting.id, "t-" + starting.id, domain::kStateStarting}}));
  EXPECT_TRUE(agents_->removed.empty());
  EXPECT_TRUE(fs::exists(ws_.working_dir));

  // The options {false, true} are the forced removal the test name refers to; both real sessions
  // are removed while the folder and the store entry still exist.
  ASSERT_FALSE(world_->service->Remove(base::Background(), Ref(), RemoveOptions{false, true}));
  EXPECT_EQ(agents_->removed,
            (std::vector<std::string>{"s-run+folder+stored", "s-stop+folder+stored"}))
      << "the placeholder is not asked for; sessions go before the folder and the entry";
  EXPECT_FALSE(fs::exists(ws_.working_dir));
  EXPECT_FALSE(world_->store->Workstream("proj-1", ws_.id).ok());
  // After teardown the workstream is unknown, so a further removal reports ErrWorkstreamNotFound.
  EXPECT_TRUE(base::Is(world_->service->Remove(base::Background(), Ref(), RemoveOptions{}),
                       ErrWorkstreamNotFound));
}

// A workstream whose worktree git no longer lists is kept while a session is still waiting, and
// retired once the provider reports it done.
TEST_F(WorktreeWorld, VanishedWorktreeIsRetiredOnlyOnceItsSessionsEnded) {
  List({SessionIn("s-1", domain::kStateWaiting)});
  // The first pass records the listed session in the store, so the later passes have a session to
  // judge the workstream by.
  world_->service->Reconcile(patient_.ctx());
  ASSERT_EQ(world_->store->Workstream("proj-1", ws_.id)->sessions.size(), 1u);
  // Removes the worktree through git, so the folder disappears and the repository stops listing
  // it.
  Git(repo_, {"worktree", "remove", "--force", ws_.working_dir});
  // What the watch loop does when the worktree list changed.
  ServicePeer(*world_->service).reconciler()->ForgetFolders("proj-1");

  world_->service->Reconcile(patient_.ctx());
  // Shutdown waits for the retirement job the pass started; later retirements
  // run untracked.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  // The 20-second timeout bounds the wait for the retirement job the second pass started.
  world_->service->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(world_->store->Workstream("proj-1", ws_.id).ok()) << "a waiting session keeps it";
  EXPECT_TRUE(agents_->removed.empty());

  List({SessionIn("s-1", domain::kStateDone)});
  // Passes are repeated because the retirement runs as a job after the pass, so a single Reconcile
  // may return before the entry is gone.
  bool gone = base::WaitUntil([&] {
    world_->service->Reconcile(patient_.ctx());
    return !world_->store->Workstream("proj-1", ws_.id).ok();
  });
  EXPECT_TRUE(gone) << "a vanished workstream whose sessions are done is retired";
  // The branch outlives the retirement; only the workstream is dropped.
  EXPECT_EQ(Git(repo_, {"branch", "--list", "side"}), "side") << "its files are kept";
  // Only the id is checked; the suffixes depend on what was already gone when the removal ran.
  EXPECT_TRUE(agents_->removed.size() == 1u && agents_->removed[0].starts_with("s-1"));
}

// Deleting the worktree's .git file and pruning makes git forget the worktree while the folder,
// with a file written into it, remains on disk.
TEST_F(WorktreeWorld, ARetiredWorktreeKeepsTheFilesLeftInItsFolder) {
  // git forgets the worktree while its folder, with the user's work, stays.
  std::filesystem::remove(fs::path(ws_.working_dir) / ".git");
  Git(repo_, {"worktree", "prune"});
  ASSERT_FALSE(base::WriteFile(fs::path(ws_.working_dir) / "notes.txt", "mine\n"));
  ServicePeer(*world_->service).reconciler()->ForgetFolders("proj-1");
  bool gone = base::WaitUntil([&] {
    world_->service->Reconcile(patient_.ctx());
    return !world_->store->Workstream("proj-1", ws_.id).ok();
  });
  EXPECT_TRUE(gone) << "a workstream git no longer knows is retired";
  EXPECT_TRUE(fs::exists(fs::path(ws_.working_dir) / "notes.txt")) << "and its files are kept";
}

// A removal issued while a retirement is stuck inside the provider waits for it, and gives up with
// base::Canceled when its own context ends first.
TEST_F(WorktreeWorld, RemoveWaitsOutARetirement) {
  List({SessionIn("s-1", domain::kStateDone)});
  world_->service->Reconcile(patient_.ctx());
  // Swapped in before the pass that starts the retirement, so that retirement's RemoveSession
  // blocks on it.
  agents_->gate = std::make_shared<base::Event>();
  Git(repo_, {"worktree", "remove", "--force", ws_.working_dir});
  ServicePeer(*world_->service).reconciler()->ForgetFolders("proj-1");
  world_->service->Reconcile(patient_.ctx());
  ASSERT_TRUE(agents_->entered.WaitFor(base::Background(), std::chrono::seconds(20)))
      << "the retirement reached the session's removal";

  // The context is cancelled before the call, so Remove returns as soon as it would have to wait;
  // the store entry must still be there.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error waited = world_->service->Remove(ended, Ref(), RemoveOptions{false, true});
  EXPECT_TRUE(base::Is(waited, base::Canceled)) << waited.message();
  EXPECT_TRUE(world_->store->Workstream("proj-1", ws_.id).ok());

  // Opening the gate lets the retirement finish; Shutdown then waits for it, after which exactly
  // one removal happened and the workstream is gone.
  agents_->gate->Set();
  auto [ctx, stop] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  world_->service->Shutdown(ctx);
  stop();
  EXPECT_FALSE(world_->store->Workstream("proj-1", ws_.id).ok());
  EXPECT_EQ(agents_->removed.size(), 1u);
  EXPECT_TRUE(base::Is(world_->service->Remove(base::Background(), Ref(), RemoveOptions{}),
                       ErrWorkstreamNotFound));
}

// A workstream stored only as a creation placeholder is dropped without any provider, and removing
// it again finds nothing.
TEST(RemoveTest, PlaceholderIsDroppedAndUnknownProjectsRefused) {
  base::TempDir tmp;
  domain::Project p = ProjectAt("proj-1", tmp.path(), false);
  domain::Workstream placeholder;
  placeholder.id = "creating-0000000000000001";
  placeholder.name = "new";
  p.workstreams.push_back(placeholder);
  ServiceWorld w(tmp.path(), {p});
  ASSERT_FALSE(w.service->Remove(base::Background(), {"proj-1", placeholder.id}, RemoveOptions{}));
  EXPECT_TRUE(
      base::Is(w.service->Remove(base::Background(), {"proj-1", placeholder.id}, RemoveOptions{}),
               ErrWorkstreamNotFound));

  // RemoveProject refuses an unknown id and, for a known one, drops the store entry but leaves the
  // project's folder on disk.
  EXPECT_TRUE(base::Is(w.service->RemoveProject(base::Background(), "proj-x"), ErrProjectNotFound));
  ASSERT_FALSE(w.service->RemoveProject(base::Background(), "proj-1"));
  EXPECT_FALSE(w.store->Project("proj-1").ok());
  EXPECT_TRUE(fs::exists(tmp.path())) << "a project's removal removes no folder";
}

// A held restart is ended by RemoveProject; only when it ends with an error wrapping
// ErrRestartInterrupted is its session removed from the provider afterwards.
TEST(RemoveProjectTest, OnlyARestartItInterruptedIsRemovedAfterwards) {
  struct Case {
    const char* name;
    base::Error cancelled;
    size_t removed;
  } cases[] = {
      {"interrupted", base::Errorf("agent gone: %w", ErrRestartInterrupted), 1},
      {"ended otherwise", base::Error::New("agent gone"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SessionBench bench(
        {{"proj-1", "ws-1", {testing::MakeSession("s1", domain::kStateIdle)}, ""}});
    bench.provider->Set([&](testing::ScriptedSessionProvider::Script& s) {
      s.options = {{"claude", "Claude", {}}};
      s.hold_restarts = true;
      // The error the held restart returns when the removal cancels it.
      s.cancelled_err = c.cancelled;
    });
    const SessionRef s1{"proj-1", "ws-1", "s1"};
    // The third field asks for a fresh restart; the wait below ensures the provider is running it
    // before the project is removed.
    ASSERT_TRUE(bench.service->RestartSession(base::Background(), {s1, {}, true}).ok());
    ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.restarts_running == 1; }));

    ASSERT_FALSE(bench.service->RemoveProject(base::Background(), "proj-1"));
    EXPECT_FALSE(bench.store->Project("proj-1").ok());
    // Without draining, the count of removals could be read before the tracked removal job has
    // run.
    bench.Drain();  // the removal of interrupted sessions is a tracked job
    const std::vector<SessionRef> removed = bench.provider->seen().removed;
    ASSERT_EQ(removed.size(), c.removed);
    if (c.removed > 0) {
      EXPECT_EQ(removed[0], s1);
    }
  }
}

// A forced removal of the workstream cancels a restart held in the provider, and the held call
// ends with base::Canceled.
TEST(RemoveTest, ForcedRemovalCancelsTheRestartOfItsSession) {
  testing::SessionBench bench(
      {{"proj-1", "ws-1", {testing::MakeSession("s1", domain::kStateIdle)}, ""}});
  bench.provider->Set([](testing::ScriptedSessionProvider::Script& s) {
    s.options = {{"claude", "Claude", {}}};
    s.hold_restarts = true;
  });
  const SessionRef s1{"proj-1", "ws-1", "s1"};
  ASSERT_TRUE(bench.service->RestartSession(base::Background(), {s1, {}, true}).ok());
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.restarts_running == 1; }));
  ASSERT_FALSE(
      bench.service->Remove(base::Background(), {"proj-1", "ws-1"}, RemoveOptions{true, true}));
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.restart_ends.size() == 1; }));
  EXPECT_TRUE(base::Is(bench.provider->seen().restart_ends[0], base::Canceled));
  EXPECT_FALSE(bench.store->Workstream("proj-1", "ws-1").ok());
}

}  // namespace
}  // namespace tv::provider
