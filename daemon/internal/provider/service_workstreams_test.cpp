/*
 * Tests the Service's workstream operations (create, adding a project, adopting a worktree,
 * rename) against a real store, the core provider and temporary git repos built by ServiceWorld.
 * Create returns a placeholder at once and queues its finish in w.finishes instead of a background
 * task, so each test decides when the provider's real Create runs by calling RunAll on its own
 * thread. Extra providers, Failing and Slow, are registered beside core to drive the failure and
 * concurrency paths.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "provider/errors.h"
#include "provider/service.h"
#include "provider/service_testing.h"
#include "store/store.h"

namespace tv::provider {
namespace {

namespace fs = std::filesystem;
using testing::ProjectAt;
using testing::ServiceWorld;
using testrepo::Git;
using testrepo::InitRepo;

// Failing makes no workstream: its create fails with the given text.
class Failing final : public WorkstreamProvider {
 public:
  base::Result<bool> Available(const base::Context&) override { return true; }
  bool CanCreate(const base::Context&, const ProjectRef&) override { return true; }
  // Always fails, so FailCreate copies this text into the placeholder's status_message, as the
  // failed-create test checks.
  base::Result<domain::Workstream> Create(const base::Context&, const CreateRequest&) override {
    return base::Error::New("disk full");
  }
  std::string ID() const override { return "failing"; }
  std::string Label() const override { return "Failing"; }
  base::Error Remove(const base::Context&, const ProjectRef&, const domain::Workstream&,
                     const RemoveOptions&) override {
    return {};
  }
  base::RawJson Schema(const base::Context&, const ProjectRef&) override { return {}; }
};

// A git-backed project: the core provider makes a worktree in a folder under tmp/workstreams.
TEST(CreateTest, PlaceholderIsPromotedAndHoldsItsNameMeanwhile) {
  base::TempDir tmp;
  InitRepo(tmp.path() / "repo");
  ServiceWorld w(tmp.path(), {ProjectAt("proj-1", tmp.path() / "repo", true)});

  // An empty provider ID selects the core provider, as CreatorFor falls back to kCoreProviderID.
  base::Result<domain::Workstream> placeholder =
      w.service->Create(base::Background(), CreateInput{"proj-1", "", "feature-a", {}});
  ASSERT_TRUE(placeholder.ok()) << placeholder.error().message();
  EXPECT_TRUE(placeholder->id.starts_with("creating-"));
  EXPECT_EQ(placeholder->name, "feature-a");
  EXPECT_EQ(placeholder->runtime_state, domain::kRuntimeCreating);
  EXPECT_EQ(placeholder->status_message, "Setting up workstream\u2026");
  // Set only through the StrategyTeller branch of Create, so core answers it here for a git
  // project with no config.
  EXPECT_EQ(placeholder->strategy_id, "worktree");

  // Case and surrounding blanks do not make another name.
  base::Result<domain::Workstream> clash =
      w.service->Create(base::Background(), CreateInput{"proj-1", "", " Feature-A ", {}});
  // Refused before any placeholder is stored: the first placeholder still holds the name, since
  // its finish has not run yet.
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(base::Is(clash.error(), store::ErrDuplicateName));
  // The quoted name is the one the store reports as using it, not the input, because
  // NameTakenError is given NameUser's answer.
  EXPECT_EQ(clash.error().message(),
            "a workstream with this name already exists in this project: \"feature-a\"");
  std::optional<FieldMap> fields = FieldErrors(clash.error());
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->at("/name"), "\"feature-a\" is already used in this project; enter another");

  // Runs the queued FinishCreate here; only then is the placeholder promoted, so exactly one
  // workstream exists afterwards and it keeps the placeholder's ID in placeholder_id.
  w.finishes->RunAll();
  base::Result<domain::Project> p = w.store->Project("proj-1");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->workstreams.size(), 1u);
  const domain::Workstream& made = p->workstreams[0];
  EXPECT_TRUE(made.id.starts_with("ws-")) << made.id;
  EXPECT_EQ(made.placeholder_id, placeholder->id);
  EXPECT_EQ(made.provider, "core");
  EXPECT_EQ(made.name, "feature-a");
  EXPECT_TRUE(fs::is_directory(made.working_dir)) << made.working_dir;
  // The claim handed over through hold_claim is released by FinishCreate's cleanup after the
  // reconcile.
  EXPECT_TRUE(w.core->Claimed().empty()) << "the claim is given up once stored and reconciled";
}

TEST(CreateTest, AWorktreeTheStoreRefusesIsDiscarded) {
  base::TempDir tmp;
  InitRepo(tmp.path() / "repo");
  ServiceWorld w(tmp.path(), {ProjectAt("proj-1", tmp.path() / "repo", true)});
  base::Result<domain::Workstream> placeholder =
      w.service->Create(base::Background(), CreateInput{"proj-1", "", "feature-a", {}});
  ASSERT_TRUE(placeholder.ok()) << placeholder.error().message();
  // The project goes while its workstream is made: the store refuses the
  // promotion, and the new worktree must not stay behind unowned.
  ASSERT_FALSE(w.store->RemoveProject("proj-1"));
  // PromoteWorkstream fails with something other than ErrNotSaved, so FinishCreate asks the
  // provider to remove the worktree; FailCreate then finds no placeholder and only logs.
  w.finishes->RunAll();
  const std::string listed = Git(tmp.path() / "repo", {"worktree", "list", "--porcelain"});
  // Git must no longer list the worktree, and no folder named after it may remain under the
  // managed root.
  EXPECT_EQ(listed.find("feature-a"), std::string::npos) << listed;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tmp.path() / "workstreams", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    EXPECT_NE(it->path().filename(), "feature-a") << it->path();
  }
  EXPECT_TRUE(w.core->Claimed().empty());
}

// A worktree made while the disk is full is the workstream's all the same:
// the store keeps it and saves it once there is room.
TEST(CreateTest, AWorktreeWhoseSaveFailsIsKept) {
  base::TempDir tmp;
  InitRepo(tmp.path() / "repo");
  auto saver = std::make_shared<persist::MemorySaver>();
  ServiceWorld w(tmp.path(), {ProjectAt("proj-1", tmp.path() / "repo", true)}, saver);
  base::Result<domain::Workstream> placeholder =
      w.service->Create(base::Background(), CreateInput{"proj-1", "", "feature-a", {}});
  ASSERT_TRUE(placeholder.ok()) << placeholder.error().message();
  // Set after Create because a placeholder's add writes nothing; the promotion's save then fails
  // with ErrNotSaved, which FinishCreate treats as promoted.
  saver->err = base::Error::New("no space left on device");
  w.finishes->RunAll();
  base::Result<domain::Project> p = w.store->Project("proj-1");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->workstreams.size(), 1u);
  const domain::Workstream made = p->workstreams[0];
  EXPECT_TRUE(made.id.starts_with("ws-")) << made.id;
  EXPECT_FALSE(made.create_failed) << made.status_message;
  EXPECT_TRUE(fs::is_directory(made.working_dir)) << made.working_dir;
  const std::string listed = Git(tmp.path() / "repo", {"worktree", "list", "--porcelain"});
  EXPECT_NE(listed.find("feature-a"), std::string::npos) << listed;

  saver->err = {};
  // With the error cleared, the retry writes the promoted workstream, so the last saved snapshot
  // holds its ID.
  w.store->RetryUnsavedWrite();
  ASSERT_TRUE(saver->last.has_value());
  ASSERT_EQ(saver->last->projects.at(0).workstreams.size(), 1u);
  EXPECT_EQ(saver->last->projects.at(0).workstreams[0].id, made.id);
}

TEST(CreateTest, FailedCreateMarksThePlaceholderAndFreesTheName) {
  base::TempDir tmp;
  fs::create_directories(tmp.path() / "plain");
  ServiceWorld w(tmp.path(), {ProjectAt("proj-1", tmp.path() / "plain", false)});
  // Registration returns an error on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(w.registry->RegisterWorkstreamProvider(std::make_shared<Failing>()));

  const CreateInput input{"proj-1", "failing", "x", {}};
  base::Result<domain::Workstream> placeholder = w.service->Create(base::Background(), input);
  ASSERT_TRUE(placeholder.ok()) << placeholder.error().message();
  EXPECT_EQ(placeholder->provider_label, "Failing");
  // Same name "x" while the first placeholder is still creating: the store's name check refuses
  // it.
  base::Result<domain::Workstream> second = w.service->Create(base::Background(), input);
  ASSERT_FALSE(second.ok()) << "the creating placeholder holds its name";
  EXPECT_TRUE(base::Is(second.error(), store::ErrDuplicateName));

  w.finishes->RunAll();
  base::Result<domain::Workstream> failed = w.store->Workstream("proj-1", placeholder->id);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->runtime_state, domain::kRuntimeError);
  EXPECT_TRUE(failed->create_failed);
  EXPECT_EQ(failed->status_message, "disk full");

  // Expects the store's name check to pass over a placeholder marked create_failed, so the same
  // input now succeeds.
  base::Result<domain::Workstream> again = w.service->Create(base::Background(), input);
  EXPECT_TRUE(again.ok()) << "a failed placeholder gives its name up";
}

// Slow drafts names as a provider that asks git would, and its first check
// waits on a flag, as a git that hangs would.
class Slow final : public WorkstreamProvider, public DraftResolver, public ConfigValidator {
 public:
  base::Result<bool> Available(const base::Context&) override { return true; }
  bool CanCreate(const base::Context&, const ProjectRef&) override { return true; }
  // Never reached: this test does not run finishes, and ServiceWorld's destructor drops the
  // pending ones.
  base::Result<domain::Workstream> Create(const base::Context&, const CreateRequest&) override {
    return base::Error::New("not finished here");
  }
  std::string ID() const override { return "slow"; }
  std::string Label() const override { return "Slow"; }
  base::Error Remove(const base::Context&, const ProjectRef&, const domain::Workstream&,
                     const RemoveOptions&) override {
    return {};
  }
  base::RawJson Schema(const base::Context&, const ProjectRef&) override { return {}; }
  // Tries "feature", then "feature-2", "feature-3" and so on, asking the store through
  // req.name_taken, so a name stored meanwhile pushes the draft further.
  Draft ResolveDraft(const base::Context&, const CreateRequest& req) override {
    std::string name = "feature";
    for (int n = 2; req.name_taken(name); ++n) name = "feature-" + std::to_string(n);
    return {name, {}};
  }
  // Only the first check blocks: it wakes the test to say it has started, then waits up to 20 s
  // for released; timed_out records a wait that ran out. Later checks return at once.
  base::Error ValidateCreate(const base::Context&, const CreateRequest&) override {
    std::unique_lock lock(mu);
    if (++checks > 1) return {};
    cv.notify_all();
    timed_out = !cv.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
    return {};
  }

  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;          // guarded by mu
  bool released = false;   // guarded by mu
  bool timed_out = false;  // guarded by mu
};

// A create whose checks hang holds up no other create; it looks again once
// they end, and drafts its name past the one taken meanwhile.
TEST(CreateTest, ChecksThatHangHoldUpNoOtherCreate) {
  base::TempDir tmp;
  fs::create_directories(tmp.path() / "plain");
  ServiceWorld w(tmp.path(), {ProjectAt("proj-1", tmp.path() / "plain", false)});
  auto slow = std::make_shared<Slow>();
  ASSERT_FALSE(w.registry->RegisterWorkstreamProvider(slow));

  // Starts as an error so that a create that never ran fails the later assert.
  base::Result<domain::Workstream> first = base::Error::New("not run");
  std::jthread hung([&] {
    first = w.service->Create(base::Background(), {"proj-1", "slow", "", {}});
  });
  {
    // Waits until the first create is inside its check, so the second create surely overlaps it.
    std::unique_lock lock(slow->mu);
    ASSERT_TRUE(
        slow->cv.wait_for(lock, std::chrono::seconds(20), [&] { return slow->checks > 0; }));
  }
  // Given a name, this create skips the draft; its check is the second one and returns at once, so
  // it stores placeholder "feature" while the first still hangs without create_mu_.
  base::Result<domain::Workstream> other =
      w.service->Create(base::Background(), {"proj-1", "slow", "feature", {}});
  ASSERT_TRUE(other.ok()) << other.error().message();
  {
    std::lock_guard lock(slow->mu);
    slow->released = true;
    slow->cv.notify_all();
  }
  // After release the first create takes create_mu_, sees the project's workstreams changed and,
  // with attempt 1 below kCreateCheckAttempts, checks again: it drafts "feature-2" and makes the
  // third check.
  hung.join();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->name, "feature-2");
  std::lock_guard lock(slow->mu);
  EXPECT_FALSE(slow->timed_out) << "the other create waited for the hung check";
  EXPECT_EQ(slow->checks, 3) << "the hung create checked again";
}

TEST(CreateTest, RefusalsBeforeAnyPlaceholder) {
  base::TempDir tmp;
  fs::create_directories(tmp.path() / "plain");
  ServiceWorld w(tmp.path(), {ProjectAt("proj-1", tmp.path() / "plain", false)});
  struct Case {
    const char* name;
    CreateInput input;
    base::Error want;
  } cases[] = {
      {"unknown project", {"proj-x", "", "a", {}}, ErrProjectNotFound},
      {"unknown provider", {"proj-1", "nope", "a", {}}, ErrProviderNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<domain::Workstream> got = w.service->Create(base::Background(), c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
  }
  // The schema refuses an unknown strategy before anything is stored.
  base::Result<domain::Workstream> bad = w.service->Create(
      base::Background(),
      CreateInput{"proj-1", "", "a", *base::RawJson::FromText(R"({"strategy":"teleport"})")});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(FieldErrors(bad.error()));
  EXPECT_TRUE(w.store->Project("proj-1")->workstreams.empty());
}

TEST(AddProjectTest, PlainFolderGetsExactlyOneInPlaceWorkstream) {
  base::TempDir tmp;
  fs::create_directories(tmp.path() / "plain");
  ServiceWorld w(tmp.path(), {});
  domain::Project p = ProjectAt("proj-1", tmp.path() / "plain", false);
  // AddProject stores the project, then a core workstream with the in-place config whose folder is
  // the project's own.
  ASSERT_FALSE(w.service->AddProject(base::Background(), p));
  ASSERT_EQ(p.workstreams.size(), 1u);
  EXPECT_EQ(p.workstreams[0].strategy_id, "in-place");
  EXPECT_EQ(p.workstreams[0].working_dir, (tmp.path() / "plain").string());
  EXPECT_TRUE(p.workstreams[0].id.starts_with("ws-"));

  // A full reconcile pass must recognise the default workstream's folder and add no second one.
  w.service->Reconcile(base::Background());
  base::Result<domain::Project> stored = w.store->Project(p.id);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->workstreams.size(), 1u) << "a pass finds nothing more to add";
  EXPECT_EQ(stored->workstreams[0].id, p.workstreams[0].id);
}

TEST(AddUntrackedWorktreeTest, AdoptsThroughALinkAndRefusesARelativePath) {
  base::TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  InitRepo(repo);
  Git(repo, {"worktree", "add", "-q", "-b", "side", (tmp.path() / "wt").string()});
  fs::create_symlink(tmp.path() / "wt", tmp.path() / "link");
  ServiceWorld w(tmp.path(), {ProjectAt("proj-1", repo, true)});

  // Refused before git is asked, since the path does not start with "/".
  base::Result<domain::Workstream> relative =
      w.service->AddUntrackedWorktree(base::Background(), "proj-1", "wt");
  ASSERT_FALSE(relative.ok());
  EXPECT_TRUE(base::Is(relative.error(), ErrNotUntrackedWorktree));
  // Absolute but not among the untracked suggestions, so no match is found.
  base::Result<domain::Workstream> stranger = w.service->AddUntrackedWorktree(
      base::Background(), "proj-1", (tmp.path() / "elsewhere").string());
  ASSERT_FALSE(stranger.ok());
  EXPECT_TRUE(base::Is(stranger.error(), ErrNotUntrackedWorktree));

  // The link resolves through FolderSet::RealPath to the same folder as the suggestion for wt.
  base::Result<domain::Workstream> adopted =
      w.service->AddUntrackedWorktree(base::Background(), "proj-1", (tmp.path() / "link").string());
  ASSERT_TRUE(adopted.ok()) << adopted.error().message();
  EXPECT_TRUE(adopted->id.starts_with("ws-"));
  EXPECT_EQ(adopted->provider, "core");
  // Compared canonically because the stored folder may be written through a link or as the real
  // path.
  EXPECT_EQ(fs::canonical(adopted->working_dir), fs::canonical(tmp.path() / "wt"));
  EXPECT_EQ(w.store->Project("proj-1")->workstreams.size(), 1u);
}

TEST(RenameTest, OwnNameIsFreeAnotherIsTaken) {
  base::TempDir tmp;
  domain::Project p = ProjectAt("proj-1", tmp.path(), false);
  // Two stored workstreams named "a" and "b", each in its own folder under tmp.
  for (const char* id : {"ws-a", "ws-b"}) {
    domain::Workstream ws;
    ws.id = id;
    ws.name = std::string(id).substr(3);
    ws.working_dir = (tmp.path() / ws.name).string();
    p.workstreams.push_back(ws);
  }
  ServiceWorld w(tmp.path(), {p});
  // Allowed: Rename leaves the workstream's own ID out of the name check, so a change of case
  // alone is free.
  EXPECT_FALSE(w.service->Rename(base::Background(), {"proj-1", "ws-a"}, "A"));
  base::Error taken = w.service->Rename(base::Background(), {"proj-1", "ws-a"}, "b");
  EXPECT_TRUE(base::Is(taken, store::ErrDuplicateName));
  EXPECT_TRUE(FieldErrors(taken));
  // Unknown ID: the store lookup fails first and Rename answers ErrWorkstreamNotFound.
  EXPECT_TRUE(base::Is(w.service->Rename(base::Background(), {"proj-1", "ws-x"}, "c"),
                       ErrWorkstreamNotFound));
  // The refused rename to "b" left the earlier name in place.
  EXPECT_EQ(w.store->Workstream("proj-1", "ws-a")->name, "A");
}

}  // namespace
}  // namespace tv::provider
