/*
 * Tests the provider Service. It checks that a store save held at the disk blocks no other request
 * needing the Service's locks, and how WorkstreamProvidersFor filters and reports providers. It
 * covers how Shutdown treats jobs that outlive its context or finish in time, and that creates
 * unable to start a thread leave no session, name claim or counted job. Plain answers availability
 * and CanCreate from constructor flags and records the folder_taken it was asked about. HeldWrite
 * swaps in a persist write gate that parks one armed write until opened. The death test runs in a
 * child process that becomes an unprivileged user with no process allowance and reports its
 * findings as exit codes.
 */
#include "provider/service.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing.h"
#include "persist/persist.h"
#include "provider/errors.h"
#include "provider/service_testing.h"
#include "provider/stub_testing.h"
#include "store/store.h"

namespace tv::provider {
namespace {

namespace fs = std::filesystem;

// Plain is a workstream provider that answers as told.
class Plain final : public WorkstreamProvider {
 public:
  Plain(std::string id, bool available, bool can) : id_(std::move(id)), av_(available), can_(can) {}
  base::Result<bool> Available(const base::Context&) override { return av_; }
  bool CanCreate(const base::Context&, const ProjectRef& p) override {
    // Records whether the project's folder is already a workstream's working folder;
    // ProvidersForOffersOnlyThoseThatCanCreate checks it.
    taken = p.folder_taken;
    return can_;
  }
  base::Result<domain::Workstream> Create(const base::Context&, const CreateRequest&) override {
    // Create always fails; these tests exercise only listing, availability and job lifetimes.
    return ErrCannotCreate;
  }
  std::string ID() const override { return id_; }
  std::string Label() const override { return "Label " + id_; }
  base::Error Remove(const base::Context&, const ProjectRef&, const domain::Workstream&,
                     const RemoveOptions&) override {
    return {};
  }
  base::RawJson Schema(const base::Context&, const ProjectRef&) override {
    return *base::RawJson::FromText(R"({"type":"object"})");
  }
  std::atomic<bool> taken{false};

 private:
  std::string id_;
  bool av_, can_;
};

// HeldWrite holds the first write in the data directory after Arm at the
// write gate until Open, as a slow disk or a busy folder lock would.
class HeldWrite {
 public:
  HeldWrite() {
    // The previous gate is kept so the destructor can put it back.
    before_ = persist::SetWriteGate([this](const persist::WriteFunc& write) {
      // exchange(false) lets only the first write after Arm block; writes before Arm and after the
      // first pass straight through.
      if (armed_.exchange(false)) {
        entered_.Set();
        (void)open_.WaitFor(base::Background(), std::chrono::seconds(20));
      }
      return write();
    });
  }
  ~HeldWrite() {
    // Opening before restoring the gate releases any write still parked here.
    open_.Set();
    (void)persist::SetWriteGate(before_);
  }
  void Arm() { armed_ = true; }
  bool WaitEntered() { return entered_.WaitFor(base::Background(), std::chrono::seconds(20)); }
  void Open() { open_.Set(); }

 private:
  persist::WriteGate before_;
  std::atomic<bool> armed_{false};
  base::Event entered_, open_;
};

// A change held by a slow save holds up no other request that needs the
// Service's own locks: the store's change is made under them, its save
// waits without them.
TEST(SlowSaveTest, ASaveHeldHoldsUpNoRequestThatNeedsTheServicesLocks) {
  struct Row {
    const char* fault;
    std::function<base::Error(Service&)> held;   // its save waits at the gate
    std::function<base::Error(Service&)> other;  // takes the lock held's change took
  };
  const base::Context ctx = base::Background();
  auto create_workstream = [&](Service& s) {
    return s.Create(ctx, CreateInput{"proj-1", "", "feature", {}}).error();
  };
  auto create_session = [&](Service& s) {
    return s.CreateSession(ctx, {"proj-1", "ws-1", "scripted", "", {}}).error();
  };
  // Each fault string names the lock that, if kept through held's save, would stop other from
  // finishing while the disk is held.
  const Row rows[] = {
      {"create_mu_ held across a default workstream's save",
       [&](Service& s) { return s.AddDefaultWorkstream(ctx, "proj-3").error(); },
       create_workstream},
      {"the WorkInFlight lock held across a project removal's save",
       [&](Service& s) { return s.RemoveProject(ctx, "proj-3"); }, create_session},
      {"the WorkInFlight lock held across a restart's settings save",
       [&](Service& s) {
         return s.RestartSession(ctx, {{"proj-2", "ws-2", "s2"}, {}, false}).error();
       },
       create_session},
  };
  // Every row builds a fresh folder, repo, provider and world, so a row left blocked cannot affect
  // the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    base::TempDir tmp;
    const fs::path repo = tmp.path() / "repo", two = tmp.path() / "two";
    testrepo::InitRepo(repo);
    fs::create_directories(two / "ws");
    fs::create_directories(tmp.path() / "three");
    auto scripted = std::make_shared<testing::ScriptedSessionProvider>();
    domain::Session s2;
    s2.id = "s2";
    s2.title = "two";
    s2.agent = "claude";
    s2.provider = scripted->ID();
    s2.state = domain::kStateIdle;
    // s2 is registered under proj-2's workstream folder so the restart row has a known session to
    // restart.
    scripted->Has("proj-2", (two / "ws").string(), s2);
    scripted->Set([](testing::ScriptedSessionProvider::Script& s) {
      s.options = {{"claude", "Claude", {}}};
      s.hold_restarts = false;
    });
    auto workstream = [](std::string id, const fs::path& dir, std::vector<domain::Session> ss) {
      domain::Workstream w;
      w.id = id;
      w.name = id;
      w.provider = "core";
      w.working_dir = dir.string();
      w.sessions = std::move(ss);
      return w;
    };
    domain::Project one = testing::ProjectAt("proj-1", repo, true);
    one.workstreams = {workstream("ws-1", repo, {})};
    domain::Project p2 = testing::ProjectAt("proj-2", two, false);
    p2.workstreams = {workstream("ws-2", two / "ws", {s2})};
    HeldWrite disk;
    testing::ServiceWorld w(tmp.path(),
                            {one, p2, testing::ProjectAt("proj-3", tmp.path() / "three", false)},
                            persist::NewFileSaver((tmp.path() / "state.json").string()));
    ASSERT_FALSE(w.registry->RegisterSessionProvider(scripted));

    // Armed only after the world is built, so writes made during setup pass and held's save is the
    // one parked.
    disk.Arm();
    std::future<base::Error> held =
        std::async(std::launch::async, [&] { return row.held(*w.service); });
    // other starts only once held is parked inside its save, so it competes for the lock while
    // that save is still pending.
    ASSERT_TRUE(disk.WaitEntered());
    std::future<base::Error> other =
        std::async(std::launch::async, [&] { return row.other(*w.service); });
    // other must finish while the disk is still held; if held's change kept the lock through the
    // save, this wait would time out.
    EXPECT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Releasing the disk lets held's save finish, and both calls must then report no error.
    disk.Open();
    EXPECT_FALSE(held.get());
    EXPECT_FALSE(other.get());
  }
}

// With folder_taken, ws-1 works in the project path itself, which is what makes Plain record taken
// as true.
std::shared_ptr<store::Store> OneProject(bool folder_taken) {
  domain::Project p;
  p.id = "proj-1";
  p.path = "/src/one";
  if (folder_taken) {
    domain::Workstream w;
    w.id = "ws-1";
    w.name = "one";
    w.working_dir = "/src/one";
    p.workstreams.push_back(w);
  }
  return store::New({p}, nullptr);
}

TEST(ServiceTest, RegisteredCoreStaysAndProvidersForGivesNoListNotAnEmptyOne) {
  auto reg = NewRegistry();
  auto mine = std::make_shared<Plain>("core", true, false);
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(mine));
  auto svc = NewService(OneProject(false), reg, base::Duration::zero());
  EXPECT_EQ(reg->WorkstreamProviders().size(), 1u);
  EXPECT_EQ(reg->WorkstreamProvider("core"), mine);
  // The registered "core" entry stays the only workstream provider, and the Service's core slot is
  // filled.
  ASSERT_NE(testing::ServicePeer(*svc).core(), nullptr);

  base::Result<std::optional<std::vector<ProviderDescriptor>>> got =
      svc->WorkstreamProvidersFor(base::Background(), "proj-1");
  ASSERT_TRUE(got.ok());
  // With only core registered, the answer is nullopt, not an empty vector.
  EXPECT_FALSE(got->has_value()) << "the API answers null";

  base::Result<std::optional<std::vector<ProviderDescriptor>>> unknown =
      svc->WorkstreamProvidersFor(base::Background(), "proj-x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(base::Is(unknown.error(), ErrProjectNotFound));
}

TEST(ServiceTest, ProvidersForOffersOnlyThoseThatCanCreate) {
  auto reg = NewRegistry();
  auto off = std::make_shared<Plain>("off", false, true);
  auto yes = std::make_shared<Plain>("yes", true, true);
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(off));
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(yes));
  // core is registered with CanCreate false, and "off" has CanCreate true but reports itself
  // unavailable.
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(std::make_shared<Plain>("core", true, false)));
  auto svc = NewService(OneProject(true), reg, base::Duration::zero());
  base::Result<std::optional<std::vector<ProviderDescriptor>>> got =
      svc->WorkstreamProvidersFor(base::Background(), "proj-1");
  ASSERT_TRUE(got.ok() && got->has_value());
  // Only "yes" is listed: neither the unavailable "off" nor "core" appears.
  ASSERT_EQ((*got)->size(), 1u);
  EXPECT_EQ((**got)[0].id, "yes");
  EXPECT_EQ((**got)[0].status.state, "available");
  EXPECT_EQ((**got)[0].workstream_schema, *base::RawJson::FromText(R"({"type":"object"})"));
  EXPECT_TRUE(yes->taken) << "a workstream already works in the project folder";
}

TEST(ServiceTest, ShutdownReturnsWhenItsContextEndsWhileAJobRuns) {
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(std::make_shared<Plain>("core", true, true)));
  auto svc = NewService(OneProject(false), reg, base::Duration::zero());
  testing::ServicePeer peer(*svc);
  auto release = std::make_shared<base::Event>();
  auto done = std::make_shared<base::Event>();
  // The job blocks on release for up to 30 seconds, far longer than Shutdown's context.
  EXPECT_FALSE(peer.GoBackground([release, done] {
    release->WaitFor(base::Background(), std::chrono::seconds(30));
    done->Set();
  }));
  // The 50 ms deadline ends long before the job is released, so Shutdown must return when its
  // context ends rather than wait.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  svc->Shutdown(ctx);
  cancel();
  EXPECT_FALSE(done->IsSet()) << "Shutdown gave up on the job, it did not wait for it";
  // The lifetime counts as done even though the tracked job still runs.
  EXPECT_TRUE(peer.lifetime().Done());

  // After the lifetime ended a job still runs, untracked.
  auto late = std::make_shared<base::Event>();
  EXPECT_FALSE(peer.GoBackground([late] { late->Set(); }));
  EXPECT_TRUE(late->WaitFor(base::Background(), std::chrono::seconds(20)));

  // Releases the first job and waits for it to finish; the shared_ptr captures keep both events
  // alive for the job in any case.
  release->Set();
  EXPECT_TRUE(done->WaitFor(base::Background(), std::chrono::seconds(20)));
}

TEST(ServiceTest, ShutdownWaitsForTrackedJobs) {
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->RegisterWorkstreamProvider(std::make_shared<Plain>("core", true, true)));
  auto svc = NewService(OneProject(false), reg, base::Duration::zero());
  auto release = std::make_shared<base::Event>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(testing::ServicePeer(*svc).GoBackground([release, done] {
    release->WaitFor(base::Background(), std::chrono::seconds(30));
    *done = true;
  }));
  // Another task releases the job while Shutdown waits with a 30-second bound; done being true
  // afterwards shows Shutdown returned only after the job ended.
  base::TaskGroup opener;
  opener.Go("release", [release](const base::Context&) { release->Set(); });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  svc->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(*done);
}

// StartJobsWithoutThreads runs as a user with no process allowance, so no
// thread can be made; it exits 0 when the creates that get no job leave
// nothing behind, and a different code for each thing left.
[[noreturn]] void StartJobsWithoutThreads() {
  auto reg = NewRegistry();
  auto sessions = std::make_shared<testing::ScriptedSessionProvider>();
  // With a limit of one, a slot kept by a failed create would make the second attempt fail with
  // ErrConcurrencyLimit, which exits 4.
  sessions->Set([](auto& script) { script.caps.max_concurrent_sessions = 1; });
  if (reg->RegisterWorkstreamProvider(std::make_shared<Plain>("core", true, true)) ||
      reg->RegisterSessionProvider(sessions)) {
    // Exit 2: a provider could not be registered.
    std::_Exit(2);
  }
  std::shared_ptr<store::Store> store = OneProject(true);
  auto svc = NewService(store, reg, base::Duration::zero());
  // A daemon's deadline thread runs long before threads run out.
  auto [deadlines, end_deadlines] = base::WithTimeout(base::Background(), std::chrono::hours(1));
  // The group is dropped first, since setgid fails once setuid has given up root; with
  // RLIMIT_NPROC at zero, a non-root user cannot start new processes or threads.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
  rlimit none{};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);

  // Twice: a slot kept by the first would make the second busy.
  for (int i = 0; i < 2; ++i) {
    base::Result<domain::Session> made =
        svc->CreateSession(base::Background(), {"proj-1", "ws-1", "scripted", "", {}});
    // Success, or a busy limit, both exit 4; each create must fail for some other reason, because
    // no job thread could be made.
    if (made.ok() || base::Is(made.error(), ErrConcurrencyLimit)) std::_Exit(4);
  }
  // Exit 5: a failed create left a session record in ws-1.
  if (!store->Workstream("proj-1", "ws-1")->sessions.empty()) std::_Exit(5);

  base::Result<domain::Workstream> ws =
      svc->Create(base::Background(), {"proj-1", "core", "feature", {}});
  if (ws.ok()) std::_Exit(6);
  // Exit 7: the name "feature" is still claimed in proj-1 after the failed create.
  if (!store->NameUser("proj-1", "feature").empty()) std::_Exit(7);

  // No job was counted, so Shutdown has nothing to wait for.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  svc->Shutdown(ctx);
  // A context error means Shutdown waited out its deadline, so some job had been counted.
  if (ctx.Err()) std::_Exit(8);
  std::_Exit(0);
}

TEST(ServiceDeathTest, JobsThatGetNoThreadLeaveNothingBehind) {
  // Only root can switch to another user ID.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user with no processes left";
  // The threadsafe style re-executes the test binary for the child instead of forking a process
  // that may already run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartJobsWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tv::provider
