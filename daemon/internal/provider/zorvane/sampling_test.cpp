// Bridge sampling, observation, recovery and projection: stub tool and
// runtime where a case must be forced, the stand-in tool with real bridges
// and fake agents for the whole path.

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testing.h"
#include "persist/persist.h"
#include "provider/reconciler.h"
#include "provider/zorvane/provider.h"
#include "provider/zorvane/zorvane_testing.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace tv::provider::zorvane {
namespace {

namespace fs = std::filesystem;
using store::testing::MakeProject;
using testing::BuildDir;
using ::testing::HasSubstr;
using testing::MakeContainer;
using testing::MakeRecord;
using testing::ProviderPeer;
using testing::StubCLI;
using testing::StubRuntime;
using testing::WithContainer;

using namespace std::chrono_literals;

// The idle title and two spinner frames of one title; the frames differ only in a leading glyph
// with no letters or digits, so CleanTitle reduces both to the same text.
const char kIdleTitle[] = "✳ Claude Code";
const char kBusyTitle[] = "⠂ Claude Code";
const char kBusyTitle2[] = "⠄ Claude Code";

// Builds a snapshot that carries only a screen and an OSC title. The default screen is a single
// newline, so the cases differ only in their title.
sbridge::Snapshot Screen(std::string title, std::string screen = "\n") {
  sbridge::Snapshot s;
  s.screen = std::move(screen);
  s.osc_title = std::move(title);
  return s;
}

// The observation JSON that ObserveBridge stored. It is empty for an ended record, whose
// observation_data is reset to an empty RawJson.
std::string Detail(const domain::Session& s) { return s.observation_data.text(); }

// Accepts every container.
bool All(const Container&) { return true; }

// Provider fixture whose provider reads time from clock_, so SteadyNow, Clock(), hold confirmation
// and recovery back-off all move only when a test advances clock_.
class SamplingTest : public testing::ProviderTest {
 protected:
  // The clock hook is installed only on a provider that loaded; a failed load returns null and the
  // caller's ASSERT_TRUE stops the test.
  std::unique_ptr<Provider> Load() {
    std::unique_ptr<Provider> p = ProviderTest::Load();
    if (p) ProviderPeer(*p).SetNow([this] { return clock_.Now(); });
    return p;
  }

  // Writes the record under bridges().mu, the same lock SampleBridge and ObserveBridge take to
  // read and re-check records.
  static void Put(Provider& p, const BridgeRecord& r) {
    ProviderPeer peer(p);
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().SetRecord(r.container.name, r);
  }

  // An id with no observation yields a default Session, so tests can compare its state without
  // checking that it exists.
  static domain::Session Observed(Provider& p, const std::string& id) {
    ProviderPeer peer(p);
    std::lock_guard lock(peer.bridges().mu);
    auto it = peer.bridges().observed.find(id);
    return it != peer.bridges().observed.end() ? it->second : domain::Session{};
  }

  static BridgeRecord Stored(Provider& p, const std::string& id) {
    ProviderPeer peer(p);
    return peer.BridgeRecordFor(id).value_or(BridgeRecord{});
  }

  // Settle waits for a recovery of id in flight to end.
  static void Settle(Provider& p, const std::string& id) {
    ProviderPeer peer(p);
    // The guard's sampling flag stays set while a detached recovery owns the sample, and EndSample
    // clears it only when no recovery was started. Waiting for the flag therefore also waits for
    // the recovery task.
    std::shared_ptr<BridgeGuard> guard = peer.bridges().GuardFor(id);
    ASSERT_TRUE(base::WaitUntil([&] {
      std::lock_guard lock(peer.bridges().mu);
      return !guard->sampling;
    }));
  }

  // Pass samples id as the watch does and waits for any recovery.
  void Pass(Provider& p, const std::string& id) {
    ProviderPeer peer(p);
    // An empty agents map makes RuleSetOf classify each tool under its own name. recover_missing
    // is true, as in the watch.
    peer.SampleBridge(ctx_, id, {}, true);
    Settle(p, id);
  }

  // A fixed start instant, so every time-based rule in these tests begins from the same point.
  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
};

// Traces RememberBridgeTitle. "another spinner frame" differs from the stored title, has the same
// clean title and classifies alike, so the stored frame is kept. "busy to idle glyph" has the same
// clean title but classifies differently, so the new title wins.
TEST(RememberTitleTest, KeepsTheStoredTitleForSpinnerFrames) {
  struct Case {
    std::string name;
    std::string previous;
    std::string current;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unchanged", kIdleTitle, kIdleTitle, kIdleTitle},
      {"nothing stored", "", kIdleTitle, kIdleTitle},
      {"other words", "✳ Fix the parser", "✳ Write tests", "✳ Write tests"},
      {"another spinner frame", kBusyTitle, kBusyTitle2, kBusyTitle},
      {"busy to idle glyph", kBusyTitle, kIdleTitle, kIdleTitle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the "claude" rule set, the one the titles above are written for.
    EXPECT_EQ(RememberBridgeTitle("claude", c.previous, c.current), c.want);
  }
}

// ToJson writes the detection detail first and adds readError only when read_error is non-empty.
// "confident" appears even when false, while empty or false fields such as matchedRule are left
// out.
TEST(BridgeDetailTest, Keys) {
  EXPECT_EQ(base::DumpJson(ToJson(BridgeDetail{.detail = {},
                                               .read_error = "cannot read zorvane terminal"})),
            R"({"confident":false,"readError":"cannot read zorvane terminal"})");
  EXPECT_EQ(base::DumpJson(ToJson(BridgeDetail{
                .detail = {.matched_rule = "r", .confident = true, .visible_blocker = true},
                .read_error = ""})),
            R"({"matchedRule":"r","confident":true,"visibleBlocker":true})");
}

TEST_F(SamplingTest, ObservesEachKindOfSample) {
  struct Case {
    std::string name;
    std::string state;  // of the record
    sbridge::Snapshot snap;
    base::Error capture_err;
    std::string want_state;
    std::string want_detail;
    int want_captures;
  };
  // "screen the rules cannot place" is neither confident nor skip_state_update, so ObserveBridge
  // forces running. A snapshot with its own error, or a failed capture, makes the sample
  // unreadable: unknown, with the capture message or kUnreadableTerminal as readError. An ended
  // record is never captured and takes the record's state, error and empty detail.
  const std::vector<Case> cases = {
      {"idle screen", "", Screen(kIdleTitle), {}, "idle",
       R"({"matchedRule":"osc_title_idle","confident":true})", 1},
      {"screen the rules cannot place", "", Screen(""), {}, "running", R"({"confident":false})", 1},
      {"emulation failed", "", {.screen = "", .osc_title = "", .osc_progress = {}, .error = "boom"},
       {}, "unknown", R"({"confident":false,"readError":"cannot read zorvane terminal"})", 1},
      {"capture failed", "", {}, base::Error::New("dump: timed out"), "unknown",
       R"({"confident":false,"readError":"dump: timed out"})", 1},
      {"ended", "done", Screen(kIdleTitle), {}, "done", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Provider> p = Load();
    ASSERT_TRUE(p);
    ProviderPeer peer(*p);
    BridgeRecord r = MakeRecord("c");
    r.state = domain::SessionState(c.state);
    // Only ended records carry an error, and the session must repeat it unchanged.
    r.error = c.state.empty() ? "" : "it ended";
    Put(*p, r);
    // Opens a startup window. Only a confident classification resets attached_at, which the check
    // at the end of the loop relies on.
    peer.bridges().GuardFor("c")->attached_at = clock_.Now();
    // runtime_ belongs to the fixture and outlives each case's provider, so its counter and
    // stubbed results are reset for every case.
    runtime_->snapshots = 0;
    runtime_->snapshot = c.snap;
    runtime_->snapshot_err = c.capture_err;

    peer.SampleBridge(ctx_, "c", peer.DetectionAgents(), false);
    domain::Session s = Observed(*p, "c");
    EXPECT_EQ(s.state.value(), c.want_state);
    EXPECT_EQ(Detail(s), c.want_detail);
    EXPECT_EQ(s.error, c.state.empty() ? "" : "it ended");
    EXPECT_EQ(runtime_->snapshots, c.want_captures);
    const std::shared_ptr<BridgeGuard> guard = peer.bridges().GuardFor("c");
    EXPECT_FALSE(guard->sampling);
    // Only the idle case is confident. Running from an unplaceable screen and unknown from a
    // failed read leave the window open.
    EXPECT_EQ(guard->attached_at.IsZero(), c.want_state == "idle")
        << "a confident classification closes the startup window";
  }
}

// The first busy sample sets the hold to running. An idle screen then counts only after
// detect::IdleConfirmAfter has passed on the fake clock, which SteadyNow follows.
TEST_F(SamplingTest, IdleIsHeldAfterRunning) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  Put(*p, MakeRecord("c"));
  runtime_->snapshot = Screen(kBusyTitle);
  peer.SampleBridge(ctx_, "c", {}, false);
  EXPECT_EQ(Observed(*p, "c").state, domain::kStateRunning);
  runtime_->snapshot = Screen(kIdleTitle);
  peer.SampleBridge(ctx_, "c", {}, false);
  EXPECT_EQ(Observed(*p, "c").state, domain::kStateRunning) << "idle is not confirmed yet";
  clock_.Advance(detect::IdleConfirmAfter);
  peer.SampleBridge(ctx_, "c", {}, false);
  EXPECT_EQ(Observed(*p, "c").state, domain::kStateIdle);
}

// Covers each early return in SampleBridge: a foreground record, a record that is restarting, a
// guard already sampling, and an id with no record. None of these captures or stores anything.
TEST_F(SamplingTest, SkipsWhatItMustNotSample) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  BridgeRecord fg = MakeRecord("fg");
  fg.foreground = true;
  Put(*p, fg);
  Put(*p, MakeRecord("restarting"));
  Put(*p, MakeRecord("busy"));
  {
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().restarting["restarting"] = RestartProjection{};
    // Marks the guard as if another sample held it, so this pass must return before setting or
    // clearing the flag.
    peer.bridges().Guard("busy")->sampling = true;
  }
  peer.SampleBridges(ctx_, {}, All, true);
  peer.SampleBridge(ctx_, "missing", {}, true);
  EXPECT_EQ(runtime_->snapshots, 0);
  EXPECT_TRUE(peer.bridges().observed.empty());
  // The early return comes before guard->sampling is set, so the flag that other sample owns is
  // not cleared.
  EXPECT_TRUE(peer.bridges().GuardFor("busy")->sampling) << "another sample's flag is left alone";
}

// The capture runs outside bridges().mu. A stop that lands meanwhile must win, because
// ObserveBridge re-checks the record and guard revision under the lock and drops a sample whose
// revision is stale.
TEST_F(SamplingTest, AStopDuringACaptureStoresNothing) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  ASSERT_FALSE(peer.RegisterBridge(ctx_, MakeRecord("c")));
  base::Event capturing;
  base::Event release;
  // Blocks the sampler inside its capture until the stop has completed.
  runtime_->on_snapshot = [&](const base::Context&, const std::string&) {
    capturing.Set();
    release.Wait(base::Background());
    return base::Result<sbridge::Snapshot>(Screen(kIdleTitle));
  };
  // Samples on its own thread so the test can stop the session while the capture is blocked.
  std::thread sampler([&] { peer.SampleBridge(ctx_, "c", {}, true); });
  ASSERT_TRUE(capturing.Wait(ctx_));
  SessionRef ref;
  ref.session_id = "c";
  ASSERT_FALSE(p->StopSession(ctx_, ref));
  // The file and the write count are taken before the late sample resumes, so anything it stored
  // would show as a difference.
  const std::string file = base::ReadFile(path_).value_or("");
  const int writes = writes_;
  release.Set();
  sampler.join();

  EXPECT_EQ(Observed(*p, "c").state, domain::kStateStopped);
  EXPECT_EQ(Stored(*p, "c").last_title, "") << "the sample's title is dropped too";
  EXPECT_EQ(writes_, writes);
  EXPECT_EQ(base::ReadFile(path_).value_or(""), file);
}

// With no title on screen, ObserveBridge lends the remembered title to the snapshot only if that
// title alone would not classify as running.
TEST_F(SamplingTest, ASnapshotWithoutTitleUsesTheRememberedOne) {
  struct Case {
    std::string remembered;
    std::string want_detail;
  };
  // The idle title stands in and classifies confidently. The busy title is withheld, leaving an
  // unplaceable screen that is reported as not confident.
  const std::vector<Case> cases = {
      {kIdleTitle, R"({"matchedRule":"osc_title_idle","confident":true})"},
      // A busy title alone would keep the session "running" forever.
      {kBusyTitle, R"({"confident":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remembered);
    std::unique_ptr<Provider> p = Load();
    ASSERT_TRUE(p);
    ProviderPeer peer(*p);
    BridgeRecord r = MakeRecord("c");
    r.last_title = c.remembered;
    Put(*p, r);
    runtime_->snapshot = Screen("");
    peer.SampleBridge(ctx_, "c", {}, false);
    EXPECT_EQ(Detail(Observed(*p, "c")), c.want_detail);
    // Neither case rewrites the record's last_title, because only a non-empty screen title reaches
    // RememberBridgeTitle.
    EXPECT_EQ(Stored(*p, "c").last_title, c.remembered);
    // The session title is CleanTitle of the remembered title, with the glyph stripped, whether or
    // not it was lent to the snapshot.
    EXPECT_EQ(Observed(*p, "c").title, "Claude Code");
  }
}

// A changed spinner frame keeps the stored title, so the record compares equal, SetRecord is
// skipped and the saved file is not rewritten.
TEST_F(SamplingTest, ASpinnerOnlyTitleChangeLeavesTheFileAlone) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  Put(*p, MakeRecord("c"));
  runtime_->snapshot = Screen(kBusyTitle);
  peer.SampleBridge(ctx_, "c", {}, false);
  EXPECT_THAT(base::ReadFile(path_).value_or(""), HasSubstr(kBusyTitle));
  const int writes = writes_;
  // The test expects a record whose stored title did not change to leave generation as it was.
  const uint64_t generation = peer.bridges().GuardFor("c")->generation;

  runtime_->snapshot = Screen(kBusyTitle2);
  peer.SampleBridge(ctx_, "c", {}, false);
  EXPECT_EQ(writes_, writes);
  EXPECT_EQ(Stored(*p, "c").last_title, kBusyTitle);
  EXPECT_EQ(peer.bridges().GuardFor("c")->generation, generation);

  // The idle glyph classifies differently from the busy one, so the title is replaced and the
  // records are written exactly once more.
  runtime_->snapshot = Screen(kIdleTitle);
  peer.SampleBridge(ctx_, "c", {}, false);
  EXPECT_EQ(writes_, writes + 1);
  EXPECT_EQ(Stored(*p, "c").last_title, kIdleTitle);
}

// The record and the observation are updated in memory before the write is attempted, so a failed
// write loses nothing that is held in memory.
TEST_F(SamplingTest, AFailedWriteIsMadeGoodByTheNextObservation) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  Put(*p, MakeRecord("c"));
  runtime_->snapshot = Screen(kIdleTitle);
  // A non-empty folder in the file's place makes the rename fail.
  fs::create_directories(path_ + "/blocker");
  peer.SampleBridge(ctx_, "c", {}, false);
  EXPECT_EQ(Stored(*p, "c").last_title, kIdleTitle) << "kept in memory";
  EXPECT_EQ(Observed(*p, "c").state, domain::kStateIdle);
  // With the blocker gone, the records are still unsaved, so the next observation encodes and
  // writes them even though nothing changed.
  fs::remove_all(path_);

  // Nothing changes, yet the records reach the file.
  peer.SampleBridge(ctx_, "c", {}, false);
  EXPECT_THAT(base::ReadFile(path_).value_or(""), HasSubstr(kIdleTitle));
  const int writes = writes_;
  // Once saved, an unchanged observation returns at the Saved() check and writes nothing.
  peer.SampleBridge(ctx_, "c", {}, false);
  EXPECT_EQ(writes_, writes);
}

TEST_F(SamplingTest, RecoveryOutcomes) {
  // Wrapped with %w so that base::Is still finds ErrNotServing and SampleBridge treats the failed
  // capture as a missing bridge.
  const base::Error not_serving = base::Errorf("dial bridge: %w", sbridge::ErrNotServing);
  struct Case {
    std::string name;
    std::optional<std::string> status;  // nullopt: not listed
    base::Duration since_attach;        // at the sample; negative: never attached
    base::Error list_err;
    base::Error stop_err;
    std::string want_state;  // of the record ("" live)
    std::string want_error;  // of the record
    std::string want_read_error;
    int want_stops;
    int want_starts;
  };
  const std::string exited_early =
      R"(zorvane container "c" exited right after starting; run `docker logs c` to see why)";
  // The provider's startup window is 5s. A dead container at 4s counts as having exited right
  // after starting: error state, nothing stopped. At 5s or later, or when never attached, an
  // exited or removing container is stopped and marked done. A failed stop, a paused container or
  // a failed listing leaves the record live and unknown with that failure as readError. A running
  // container is started again and then classified idle.
  const std::vector<Case> cases = {
      {"not listed", std::nullopt, 1s, {}, {}, "done", "", "", 0, 0},
      {"dead inside the startup window", "dead", 4s, {}, {}, "error", exited_early, "", 0, 0},
      {"exited after the startup window", "exited", 5s, {}, {}, "done", "", "", 1, 0},
      {"removing, never attached", "removing", -1s, {}, {}, "done", "", "", 1, 0},
      {"exited, stop fails", "exited", 9s, {}, base::Error::New("zorvane stop: busy"), "", "",
       "clean up exited zorvane container: zorvane stop: busy", 1, 0},
      {"paused", "paused", 1s, {}, {}, "", "", "zorvane container is paused", 0, 0},
      {"listing fails", "running", 1s, base::Error::New("zorvane ps: broken"), {}, "", "",
       "check zorvane container: zorvane ps: broken", 0, 0},
      {"running", "running", 1s, {}, {}, "", "", "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Provider> p = Load();
    ASSERT_TRUE(p);
    ProviderPeer peer(*p);
    Put(*p, MakeRecord("c"));
    const base::Time attached = clock_.Now();
    // A negative since_attach leaves attached_at zero, the never-attached case. That case then
    // advances 10s, well past the window.
    if (c.since_attach >= 0s) peer.bridges().GuardFor("c")->attached_at = attached;
    clock_.Advance(c.since_attach < 0s ? 10s : c.since_attach);
    cli_->listed.clear();
    if (c.status) {
      Container listed = MakeContainer("c", "/work/p");
      listed.status = *c.status;
      // Another container is listed first, so the recovery must find "c" by its name rather than
      // take the first entry.
      cli_->listed = {MakeContainer("other", "/work/p"), listed};
    }
    cli_->list_err = c.list_err;
    cli_->stop_err = c.stop_err;
    cli_->stops = 0;
    runtime_->starts = 0;
    // The bridge answers again once started.
    runtime_->on_snapshot = [&](const base::Context&, const std::string&) {
      // Until the recovery starts a bridge, every capture reports not serving. The capture after
      // the restart sees an idle screen.
      if (runtime_->starts == 0) return base::Result<sbridge::Snapshot>(not_serving);
      return base::Result<sbridge::Snapshot>(Screen(kIdleTitle));
    };

    Pass(*p, "c");
    const BridgeRecord got = Stored(*p, "c");
    EXPECT_EQ(got.state.value(), c.want_state);
    EXPECT_EQ(got.error, c.want_error);
    const domain::Session s = Observed(*p, "c");
    if (!c.want_state.empty()) {
      EXPECT_EQ(s.state.value(), c.want_state);
      EXPECT_EQ(s.error, c.want_error);
    } else if (!c.want_read_error.empty()) {
      EXPECT_EQ(s.state, domain::kStateUnknown);
      EXPECT_EQ(Detail(s), base::DumpJson(ToJson(BridgeDetail{
                               .detail = {}, .read_error = c.want_read_error})));
    } else {
      EXPECT_EQ(s.state, domain::kStateIdle) << "classified again after the re-attach";
    }
    EXPECT_EQ(cli_->stops, c.want_stops);
    EXPECT_EQ(runtime_->starts, c.want_starts);
    // Each pass lists containers exactly once, however the recovery ends.
    EXPECT_EQ(cli_->lists, 1);
    cli_->lists = 0;
  }
}

// After a failed recovery the wait before the next one starts at kRecoveryRetryMin (2s), doubles
// after each failure, and stops growing at kRecoveryRetryMax (30s).
TEST_F(SamplingTest, FailedRecoveriesBackOffAndShowTheirFailure) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  Put(*p, MakeRecord("c"));
  Container paused = MakeContainer("c", "/work/p");
  paused.status = "paused";
  cli_->listed = {paused};
  runtime_->snapshot_err = base::Errorf("dial: %w", sbridge::ErrNotServing);
  const std::string shown =
      R"({"confident":false,"readError":"zorvane container is paused"})";

  Pass(*p, "c");
  ASSERT_EQ(cli_->lists, 1);
  int attempts = 1;
  for (base::Duration wait : {2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    // One second short of due, RecoveryDue refuses and returns the last recovery failure, which
    // replaces the not-serving capture error in the observation.
    clock_.Advance(wait - 1s);
    Pass(*p, "c");
    EXPECT_EQ(cli_->lists, attempts) << "not due yet";
    EXPECT_EQ(Detail(Observed(*p, "c")), shown) << "the failure, not the capture error";
    clock_.Advance(1s);
    Pass(*p, "c");
    EXPECT_EQ(cli_->lists, ++attempts);
    EXPECT_EQ(Detail(Observed(*p, "c")), shown);
  }

  // A lifecycle operation clears the back-off: the next sample recovers.
  ASSERT_FALSE(peer.bridges().WithLifecycle("c", [](BridgeGuard&) { return base::Error(); }));
  Pass(*p, "c");
  EXPECT_EQ(cli_->lists, attempts + 1);

  // Samples that do not recover show the capture error itself.
  peer.SampleBridge(ctx_, "c", {}, false);
  // With recover_missing false, RecoveryDue is never consulted, so the capture's own not-serving
  // message is shown.
  EXPECT_THAT(Detail(Observed(*p, "c")), HasSubstr("no bridge serving"));
}

// Holding the guard's lifecycle mutex stands for a lifecycle operation in progress. The recovery
// must give up rather than block, and count that as a failed attempt.
TEST_F(SamplingTest, RecoveryNeverWaitsForALifecycleOperation) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  Put(*p, MakeRecord("c"));
  cli_->listed = {MakeContainer("c", "/work/p")};
  runtime_->snapshot_err = sbridge::ErrNotServing;
  std::shared_ptr<BridgeGuard> guard = peer.bridges().GuardFor("c");
  {
    std::lock_guard busy(guard->lifecycle);
    Pass(*p, "c");
  }
  EXPECT_EQ(runtime_->starts, 0);
  EXPECT_EQ(Stored(*p, "c"), MakeRecord("c"));
  std::lock_guard lock(peer.bridges().mu);
  EXPECT_TRUE(base::Is(guard->retry_error, sbridge::ErrNotServing));
  // A single failed attempt sets the back-off to its minimum and records not serving as the
  // reason.
  EXPECT_EQ(guard->retry_delay, kRecoveryRetryMin);
}

TEST_F(SamplingTest, StartupWindow) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // The window the outcome cases straddle: 4s falls inside it, 5s does not.
  EXPECT_EQ(peer.StartupWindow(), 5s);
}

// --- Projection and the change detector ---------------------------------------

class ProjectionTest : public SamplingTest {
 protected:
  // Creates the two project folders and the working folder that the restart projection reports.
  ProjectionTest() {
    for (const std::string& d : {proj_, other_, ws_}) fs::create_directories(d);
  }

  const std::string proj_ = (dir_.path() / "proj").string();
  const std::string other_ = (dir_.path() / "other").string();
  const std::string ws_ = (dir_.path() / "proj-ws").string();
};

TEST_F(ProjectionTest, ProjectsRecordsAndRestarts) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  p->SetStore(store::New({MakeProject("p1", proj_), MakeProject("p2", other_)}, nullptr));
  const std::vector<domain::Project> projects = peer.store()->Projects();

  BridgeRecord fg = MakeRecord("fg", proj_);
  fg.foreground = true;
  BridgeRecord replacing = MakeRecord("new", proj_);
  replacing.replacing_from = "old";
  for (const BridgeRecord& r : {MakeRecord("a", proj_), MakeRecord("b", proj_), fg, replacing,
                                MakeRecord("elsewhere", other_)}) {
    Put(*p, r);
  }
  RestartProjection restart;
  restart.working_dir = ws_;
  restart.project_dir = proj_;
  restart.session.id = "b2";
  restart.session.state = domain::kStateStarting;
  {
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().observed["a"] = BridgeSession(MakeRecord("a", proj_));
    peer.bridges().observed["a"].state = domain::kStateWaiting;
    peer.bridges().outdated["a"] = {"ports"};
    peer.bridges().restarting["b"] = restart;
  }
  // "b" is replaced by its restart b2, "new" is left out because it carries replacing_from, and
  // "elsewhere" belongs to the other project. The foreground record can be taken over and reports
  // no outdated settings.
  std::vector<DiscoveredSession> got = peer.ProjectBridges(ProjectRefOf(projects[0]), projects);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].session.id, "a");
  EXPECT_EQ(got[0].session.state, domain::kStateWaiting);
  EXPECT_EQ(got[0].session.outdated_settings, std::vector<std::string>{"ports"});
  EXPECT_EQ(got[0].working_dir, proj_);
  EXPECT_EQ(got[1].session.id, "fg");
  ASSERT_TRUE(got[1].session.capabilities);
  EXPECT_TRUE(got[1].session.capabilities->take_over);
  EXPECT_TRUE(got[1].session.outdated_settings.empty());
  EXPECT_EQ(got[2].session.id, "b2") << "the restart stands in for b";
  EXPECT_EQ(got[2].working_dir, ws_);

  base::Result<std::vector<DiscoveredSession>> other =
      p->DiscoverWatchedSessions(ctx_, ProjectRefOf(projects[1]));
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].session.id, "elsewhere");
  // Projection reads only records and stored observations; it never takes a snapshot.
  EXPECT_EQ(runtime_->snapshots, 0) << "projection does not sample";
}

TEST_F(ProjectionTest, ChangeDetectorReportsOnlyChanges) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // Without a store there are no projects to sample, so nothing is reported.
  EXPECT_FALSE(peer.ChangeDetector()(ctx_)) << "no store";
  p->SetStore(store::New({MakeProject("p1", proj_), MakeProject("p2", other_)}, nullptr));
  Put(*p, MakeRecord("a", proj_));
  // A record whose folder no project owns; the owns filter passed to SampleBridges keeps it from
  // being sampled.
  Put(*p, MakeRecord("stray", (dir_.path() / "nobody").string()));
  runtime_->snapshot = Screen(kIdleTitle);

  Detect detect = peer.ChangeDetector();
  EXPECT_TRUE(detect(ctx_)) << "the first pass reports every project with sessions";
  EXPECT_EQ(runtime_->snapshots, 1) << "a container no project owns is not sampled";
  const int writes = writes_;
  // Repeated idle screens change neither the observations nor the records, so nothing is reported
  // and nothing is written.
  EXPECT_FALSE(detect(ctx_)) << "an idle system";
  EXPECT_FALSE(detect(ctx_));
  EXPECT_EQ(writes_, writes);

  runtime_->snapshot = Screen(kBusyTitle);
  EXPECT_TRUE(detect(ctx_));
  EXPECT_FALSE(detect(ctx_));

  // A project gone from the store is forgotten: back again, it counts as new.
  ASSERT_FALSE(peer.store()->RemoveProject("p1"));
  EXPECT_FALSE(detect(ctx_));
  domain::Project again = MakeProject("p1", proj_);
  ASSERT_FALSE(peer.store()->AddProject(again));
  EXPECT_TRUE(detect(ctx_));
  // Each ChangeDetector call returns a detector with no memory of earlier passes.
  EXPECT_TRUE(peer.ChangeDetector()(ctx_)) << "each detector starts empty";
}

// --- Concurrency -------------------------------------------------------------

// Samples with recoveries, lifecycle operations and projections at once.
TEST_F(SamplingTest, SamplingRecoveryAndLifecycleRace) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // The real clock lets back-off delays actually expire, so recoveries run during the test.
  peer.SetNow(nullptr);  // the real clock: recoveries come due
  std::atomic<int> flip{0};
  // Every third capture reports not serving to start recoveries. The others alternate idle and
  // busy titles to force record and file changes.
  runtime_->on_snapshot = [&](const base::Context&, const std::string&) {
    if (++flip % 3 == 0) return base::Result<sbridge::Snapshot>(sbridge::ErrNotServing);
    return base::Result<sbridge::Snapshot>(Screen(flip % 2 == 0 ? kIdleTitle : kBusyTitle));
  };
  const std::vector<std::string> ids = {"s0", "s1", "s2", "s3"};
  for (const std::string& id : ids) cli_->listed.push_back(MakeContainer(id, "/work/p"));
  constexpr int kRounds = 30;
  std::vector<std::thread> threads;
  // Two threads sample every bridge while two others register, stop and remove bridges, each on
  // ids offset by its index, so the same guard is hit from both sides.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) peer.SampleBridges(ctx_, {}, All, true);
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& id = ids[static_cast<size_t>(i + t) % ids.size()];
        (void)peer.RegisterBridge(ctx_, MakeRecord(id));
        SessionRef ref;
        ref.session_id = id;
        if (i % 4 == 0) (void)p->StopSession(ctx_, ref);
        if (i % 5 == 0) (void)peer.RemoveBridge(ctx_, id, true);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      (void)peer.ProjectBridges(ProjectRef{.id = "p", .path = "/work/p"}, {});
  });
  for (std::thread& t : threads) t.join();
  for (const std::string& id : ids) Settle(*p, id);

  RecordFile now;
  {
    std::lock_guard lock(peer.bridges().mu);
    // Encodes the in-memory records under the lock; after every race the file on disk must hold
    // exactly these records.
    now = peer.bridges().Encode().value();
  }
  EXPECT_EQ(base::ReadFile(path_).value_or(""), now.data);
  for (const auto& [id, guard] : peer.bridges().guards) {
    // Every lifecycle mutex must be free again once all threads and recoveries have ended.
    EXPECT_TRUE(guard->lifecycle.try_lock()) << id;
    guard->lifecycle.unlock();
  }
}

// --- The stand-in tool, real bridges and fake agents ---------------------------

class LiveTest : public ::testing::Test {
 protected:
  LiveTest() { fs::create_directories(project_.path()); }

  void SetUp() override {
    cli_ = NewCLI();
    // Bridges run the built tessavine binary and keep their state under state_.
    hostbridge::Runtime rt =
        hostbridge::New(state_.path().string()).WithExe(BuildDir() + "/tessavine");
    host_ = std::make_shared<HostRuntime>(rt);
    base::Result<std::unique_ptr<Provider>> made = NewWithBridge(cli_, host_, path_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    p_ = std::move(*made);
    peer().SetNow([this] { return clock_.Now(); });
    p_->SetStore(store::New({MakeProject("p", project_.path().string())}, nullptr));
  }

  // Start runs a claude container in folder and attaches its bridge.
  std::string Start(const std::string& folder) {
    fs::create_directories(folder);
    RunOpts opts;
    opts.tool = "claude";
    opts.background = true;
    opts.session_name = peer().NewSessionName();
    base::Result<std::string> name = cli_->Run(ctx_, folder, opts);
    EXPECT_TRUE(name.ok()) << name.error().message();
    if (!name.ok()) return "";
    base::Result<std::vector<Container>> listed = cli_->ListSessions(ctx_, folder);
    EXPECT_TRUE(listed.ok());
    for (const Container& c : listed.value_or({})) {
      if (c.name == *name) {
        EXPECT_FALSE(peer().RegisterBridge(ctx_, WithContainer(c)));
      }
    }
    return *name;
  }

  std::string Target(const std::string& id) { return peer().BridgeRecordFor(id)->Target(); }

  // Waits for the sampling flag to clear, which covers any recovery this sample started, before
  // reading the stored observation.
  domain::Session Sample(const std::string& id) {
    peer().SampleBridge(ctx_, id, peer().DetectionAgents(), true);
    EXPECT_TRUE(base::WaitUntil([&] {
      std::lock_guard lock(peer().bridges().mu);
      return !peer().bridges().Guard(id)->sampling;
    }));
    std::lock_guard lock(peer().bridges().mu);
    // operator[] inserts an empty session when the id has no observation, and the lock is held
    // while it does.
    return peer().bridges().observed[id];
  }

  // SampleUntil samples id until it shows state, the clock moving on as
  // the watch's would (idle after running is confirmed only over time).
  bool SampleUntil(const std::string& id, const domain::SessionState& state) {
    domain::Session last;
    const bool seen = base::WaitUntil([&] {
      clock_.Advance(100ms);
      last = Sample(id);
      return last.state == state;
    });
    EXPECT_TRUE(seen) << "last seen " << last.state.value() << " "
                      << last.observation_data.text() << "\n"
                      << last.preview;
    return seen;
  }

  // Stops the bridge behind the provider's back and waits until a probe reports not serving, so
  // the next sample triggers a recovery.
  void KillBridge(const std::string& id) {
    ASSERT_FALSE(host_->Stop(ctx_, Target(id)));
    ASSERT_TRUE(base::WaitUntil([&] {
      return base::Is(host_->runtime().Probe(ctx_, Target(id)), sbridge::ErrNotServing);
    }));
  }

  void Knob(const std::string& name, const std::string& text) {
    fs::create_directories((home_.path() / name).parent_path());
    ASSERT_FALSE(base::WriteFile(home_.path() / name, text));
  }

  base::TempDir home_;
  base::TempDir project_;
  base::TempDir state_;
  base::TempDir xdg_;
  base::ScopedEnv home_env_{"ZORVANE_FAKE_HOME", home_.path().string()};
  base::ScopedEnv path_env_{"PATH", BuildDir() + "/tests/fakes:" + base::Getenv("PATH")};
  base::ScopedEnv xdg_env_{"XDG_RUNTIME_DIR", xdg_.path().string()};
  // The claude stand-in's transcripts, kept out of the user's home.
  base::ScopedEnv claude_env_{"CLAUDE_CONFIG_DIR", (home_.path() / ".claude").string()};
  // The records file lives inside the test's state folder, next to the bridges' state.
  const std::string path_ = (state_.path() / kRecordsFile).string();
  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
  const base::Context ctx_ = base::Background();
  std::shared_ptr<RealCLI> cli_;
  std::shared_ptr<HostRuntime> host_;
  ProviderPeer peer() { return ProviderPeer(*p_); }

  std::unique_ptr<Provider> p_;
};

TEST_F(LiveTest, WorkingPromptAndIdleScreens) {
  const std::string id = Start(project_.path().string());
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(SampleUntil(id, domain::kStateIdle));
  ASSERT_FALSE(host_->SendInput(ctx_, Target(id), "fix the parser"));
  EXPECT_TRUE(SampleUntil(id, domain::kStateRunning));
  ASSERT_FALSE(host_->SendInput(ctx_, Target(id), "ask before writing"));
  EXPECT_TRUE(SampleUntil(id, domain::kStateWaiting));
  ASSERT_FALSE(host_->SendKey(ctx_, Target(id), "enter"));
  EXPECT_TRUE(SampleUntil(id, domain::kStateIdle));
  ASSERT_FALSE(peer().RemoveBridge(ctx_, id, true));
}

TEST_F(LiveTest, ABridgeKilledBehindItIsReattached) {
  const std::string id = Start(project_.path().string());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(SampleUntil(id, domain::kStateIdle));
  KillBridge(id);

  Sample(id);
  // After the recovery, the record points at the socket of the new bridge.
  EXPECT_EQ(peer().BridgeRecordFor(id)->sock, host_->Location(Target(id)));
  EXPECT_FALSE(host_->runtime().Probe(ctx_, Target(id))) << "a new bridge serves";
  EXPECT_TRUE(SampleUntil(id, domain::kStateIdle));
  EXPECT_TRUE(base::WaitUntil([&] {
    const std::string calls = base::ReadFile(home_.path() / "calls.log").value_or("");
    // Two attach calls in the log split it into three pieces: one from Start and one from the
    // recovery.
    return base::Split(calls, R"(["attach",")" + id + "\"]").size() == 3;
  })) << "the tool's attach ran twice";
  ASSERT_FALSE(peer().RemoveBridge(ctx_, id, true));
}

TEST_F(LiveTest, AContainerStoppedBehindItEndsDoneInOnePass) {
  const std::string id = Start(project_.path().string());
  ASSERT_FALSE(id.empty());
  // Confirming idle resets attached_at, so the stop is judged outside the startup window and ends
  // as done rather than as an early exit.
  ASSERT_TRUE(SampleUntil(id, domain::kStateIdle));  // closes the startup window
  ASSERT_FALSE(cli_->Stop(ctx_, id));
  ASSERT_TRUE(base::WaitUntil([&] {
    return base::Is(host_->runtime().Probe(ctx_, Target(id)), sbridge::ErrNotServing);
  }));

  Detect detect = peer().ChangeDetector();
  // A single detector pass samples, finds the bridge gone, recovers and marks the record done.
  EXPECT_TRUE(detect(ctx_));
  ASSERT_TRUE(base::WaitUntil([&] {
    std::lock_guard lock(peer().bridges().mu);
    return !peer().bridges().Guard(id)->sampling;
  }));
  EXPECT_EQ(peer().BridgeRecordFor(id)->state, domain::kStateDone);
  EXPECT_EQ(peer().BridgeRecordFor(id)->error, "");
  domain::Session s = Sample(id);
  EXPECT_EQ(s.state, domain::kStateDone);
  EXPECT_EQ(s.error, "");
}

TEST_F(LiveTest, StatusesFoundByTheRecovery) {
  struct Case {
    std::string name;
    std::string status;
    base::Duration after_attach;
    std::string want_state;  // of the session
    bool exited_early;
    std::string read_error;
  };
  const std::vector<Case> cases = {
      {"dead inside the startup window", "dead", 1s, "error", true, ""},
      {"dead after it", "dead", 6s, "done", false, ""},
      {"paused", "paused", 1s, "unknown", false, "zorvane container is paused"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and container, so status knobs and calls.log entries do not
    // mix between cases.
    const std::string id = Start((project_.path() / ("case" + std::to_string(i))).string());
    ASSERT_FALSE(id.empty());
    Knob("status/" + id, c.status);
    KillBridge(id);
    // Measured from the attach in Start; 1s falls inside the startup window, 6s past it.
    clock_.Advance(c.after_attach);

    domain::Session s = Sample(id);
    EXPECT_EQ(s.state.value(), c.want_state);
    if (c.exited_early) {
      EXPECT_EQ(s.error, "zorvane container \"" + id +
                             "\" exited right after starting; run `docker logs " + id +
                             "` to see why");
    } else {
      EXPECT_EQ(s.error, "");
    }
    if (!c.read_error.empty()) {
      EXPECT_THAT(Detail(s), HasSubstr(c.read_error));
    }
    const std::string calls = base::ReadFile(home_.path() / "calls.log").value_or("");
    // Only a container that exited after its startup window is stopped by the recovery.
    EXPECT_EQ(calls.find(R"(["stop",")" + id + "\"]") != std::string::npos,
              c.want_state == "done")
        << "the tool cleans up a container that exited after its start";
  }
}

}  // namespace
}  // namespace tv::provider::zorvane
