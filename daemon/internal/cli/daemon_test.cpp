/*
 * Tests the daemon-facing helpers: the running block printed from a daemon.json record, the
 * argument list for a spawned serve, and recognition of "address in use" output. They also test
 * EnsureRunning with discovery, spawning and the liveness check replaced through the package's
 * function variables. EnsureRunningUnitTest saves the three hooks in SetUp and installs fakes that
 * count spawns and hand back a prepared SpawnedDaemon, and it restores the originals in TearDown.
 * Each test installs its own discover_phase. Children are marked ended beforehand so that waits
 * finish at once, or else a 250 ms deadline ends the wait.
 */
#include <optional>
#include <sstream>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing.h"
#include "base/time.h"
#include "cli/commands.h"
#include "cli/testing_for_test.h"
#include "persist/persist.h"

namespace tv::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::HomeDir;
using testing::Held;
using Kind = daemonstate::Holder::Kind;

// Labels are padded to one width. started at is cut to whole seconds and keeps the recorded +02:00
// offset instead of being converted. The daemon line is the home directory's daemon.json, and the
// state line appears only when state_path is set.
TEST(WriteRunningTest, BlockKeepsTheRecordedOffset) {
  HomeDir home;
  daemonstate::State state;
  state.address = "127.0.0.1:8420";
  state.pid = 4242;
  state.version = "1.2.3";
  state.started_at = *base::ParseRFC3339("2026-03-04T05:06:07.891+02:00");
  std::ostringstream w;
  WriteRunning(w, state);
  const std::string head =
      "running\n  address:    127.0.0.1:8420\n  pid:        4242\n  version:    1.2.3\n"
      "  started at: 2026-03-04T05:06:07+02:00\n  daemon:     " + home.path() + "/daemon.json\n";
  EXPECT_EQ(w.str(), head);
  state.state_path = "/x/state.json";
  std::ostringstream with_state;
  WriteRunning(with_state, state);
  EXPECT_EQ(with_state.str(), head + "  state:      /x/state.json\n");
}

// -home-dir and -addr are added only when their values are non-empty, in that order after "serve".
TEST(ServeArgsTest, OnlyTheGivenPairs) {
  EXPECT_EQ(ServeArgs("", ""), (std::vector<std::string>{"serve"}));
  EXPECT_EQ(ServeArgs("/h", ""), (std::vector<std::string>{"serve", "-home-dir", "/h"}));
  EXPECT_EQ(ServeArgs("", "127.0.0.1:0"), (std::vector<std::string>{"serve", "-addr", "127.0.0.1:0"}));
  EXPECT_EQ(ServeArgs("/h", "a:1"),
            (std::vector<std::string>{"serve", "-home-dir", "/h", "-addr", "a:1"}));
}

// Matching ignores case and accepts both "address already in use" and "address in use".
TEST(MentionsAddressInUseTest, EitherWordingAnyCase) {
  EXPECT_TRUE(MentionsAddressInUse("listen tcp 127.0.0.1:1: bind: Address already in use"));
  EXPECT_TRUE(MentionsAddressInUse("ADDRESS IN USE"));
  EXPECT_FALSE(MentionsAddressInUse("permission denied"));
}

// EnsureRunning with discovery, spawning and the liveness check replaced.
class EnsureRunningUnitTest : public ::testing::Test {
 protected:
  // The originals are saved before any hook is replaced, so TearDown can put back the real
  // functions for later tests.
  void SetUp() override {
    saved_ = {discover_phase, spawn_daemon, process_alive};
    // The fake counts calls, records the arguments it was given, and returns spawn_err_ when that
    // is set, otherwise child_.
    spawn_daemon = [this](const std::string& home_dir, const std::string& addr)
        -> base::Result<std::shared_ptr<SpawnedDaemon>> {
      ++spawns_;
      spawned_with_ = {home_dir, addr};
      if (spawn_err_) return spawn_err_;
      return child_;
    };
    // Only live_pid_ counts as alive; the default of -1 means no pid lives.
    process_alive = [this](int pid) { return pid == live_pid_; };
  }
  void TearDown() override {
    std::tie(discover_phase, spawn_daemon, process_alive) = saved_;
  }

  std::tuple<DiscoverFunc, SpawnFunc, std::function<bool(int)>> saved_;
  int spawns_ = 0;
  std::pair<std::string, std::string> spawned_with_;
  base::Error spawn_err_;
  std::shared_ptr<SpawnedDaemon> child_;
  int live_pid_ = -1;
};

daemonstate::State Recorded(int pid) {
  daemonstate::State s;
  s.address = "127.0.0.1:9";
  s.pid = pid;
  s.token = "tok";
  return s;
}

// A daemon that already answers is returned as it is, with spawned false and no spawn.
TEST_F(EnsureRunningUnitTest, RunningDaemonIsTakenAsItIs) {
  discover_phase = [](const base::Context&) -> base::Result<Discovery> {
    return Discovery{Recorded(7), DaemonPhase::kRunning, {}, Held(Kind::kDaemon, 7), true};
  };
  auto got = EnsureRunning(base::Background(), "/h", "127.0.0.1:1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first.pid, 7);
  EXPECT_FALSE(got->second);
  EXPECT_EQ(spawns_, 0);
}

// A data directory that its daemon holds is never given a second one,
// whatever its listener does; a record whose directory no daemon holds goes,
// and a daemon is started, whatever process its pid names now and whatever
// else locks daemon.lock.
TEST_F(EnsureRunningUnitTest, StaleRecords) {
  const struct {
    const char* name;
    daemonstate::Holder holder;
    base::Error why;
    bool spawns;
    int pid;  // named in the refusal
  } cases[] = {
      {"its daemon does not answer", Held(Kind::kDaemon, 99),
       base::Error::New("connection refused"), false, 99},
      {"another user listens at its address", Held(Kind::kDaemon, 99),
       base::Error::Wrap("127.0.0.1:9 belongs to another user (uid 1)", ErrForeignListener), false,
       99},
      {"its daemon is in another pid namespace", Held(Kind::kDaemon, 0),
       base::Error::New("connection refused"), false, 99},
      {"nobody holds it, its pid lives", Held(Kind::kNobody, 0),
       base::Error::Wrap("pid 99 does not hold the data directory", ErrNotOurDaemon), true, 0},
      {"a script's lockf holds it", Held(Kind::kOther, 123),
       base::Error::Wrap("pid 99 does not hold the data directory", ErrNotOurDaemon), true, 0},
  };
  // Each case writes a record for pid 99, which counts as alive. When a daemon holds the
  // directory, even one whose pid reads 0, the result is a refusal that names the record's pid and
  // the record stays. When nobody holds it, or the lock holder is not a daemon, the record is
  // removed and a spawn follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeDir home;
    ASSERT_FALSE(daemonstate::Write(Recorded(99)));
    live_pid_ = 99;
    spawns_ = 0;
    // The child has no log path and has already ended cleanly, so the wait fails at once with no
    // "; see" hint.
    child_ = std::make_shared<SpawnedDaemon>("", 0);
    child_->Ended({});
    // Discovery reads daemon.json again on every probe, so once EnsureRunning has removed the
    // record it reports an empty Discovery.
    discover_phase = [&c](const base::Context&) -> base::Result<Discovery> {
      base::Result<daemonstate::State> state = daemonstate::Read();
      if (!state.ok()) return Discovery{};
      return Discovery{*state, DaemonPhase::kStale, c.why, c.holder, true};
    };
    auto got = EnsureRunning(base::Background(), "", "");
    ASSERT_FALSE(got.ok());
    if (c.spawns) {
      EXPECT_EQ(spawns_, 1);
      EXPECT_EQ(got.error().message(),
                "daemon exited before it was ready: it exited successfully without serving");
      // The stale record has been removed.
      EXPECT_FALSE(daemonstate::Read().ok());
    } else {
      EXPECT_EQ(spawns_, 0);
      EXPECT_EQ(got.error().message(),
                base::Sprintf("a daemon (pid %d) holds 127.0.0.1:9 but is not responding; run "
                              "`tessavine stop` and retry",
                              c.pid));
      EXPECT_TRUE(daemonstate::Read().ok());
    }
  }
}

// A daemon that holds the data directory before it has recorded itself is
// waited for, never doubled.
TEST_F(EnsureRunningUnitTest, HeldButNotYetRecordedIsWaitedFor) {
  int probes = 0;
  // The first two probes report a daemon that holds the directory but has no record, and the third
  // reports it running. EnsureRunning keeps probing instead of spawning.
  discover_phase = [&](const base::Context&) -> base::Result<Discovery> {
    if (++probes < 3)
      return Discovery{
          {}, DaemonPhase::kStale, base::Error::New("starting"), Held(Kind::kDaemon, 99), false};
    return Discovery{Recorded(99), DaemonPhase::kRunning, {}, Held(Kind::kDaemon, 99), true};
  };
  auto got = EnsureRunning(base::Background(), "", "");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->first.pid, 99);
  EXPECT_FALSE(got->second);
  EXPECT_EQ(spawns_, 0);

  // One that never records itself: the deadline ends the wait, and says why.
  probes = -1000;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(250));
  got = EnsureRunning(ctx, "", "");
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded));
  EXPECT_EQ(got.error().message(),
            "daemon did not become ready: context deadline exceeded (starting)");
  EXPECT_EQ(spawns_, 0);
}

TEST_F(EnsureRunningUnitTest, SpawnedChildThatEndsOrNeverAnswers) {
  HomeDir home;
  const std::string log = home.path() + "/daemon.log";
  // The old line is 9 bytes, which matches the offset of 9 given to each child below, so OwnOutput
  // skips it.
  std::ofstream(log) << "old line\n";
  discover_phase = [](const base::Context&) -> base::Result<Discovery> { return Discovery{}; };

  // Ends cleanly without a word.
  child_ = std::make_shared<SpawnedDaemon>(log, 9);
  // An empty exit error reads "exited successfully without serving". With nothing written after
  // the offset, the hint is "; see" followed by the log path.
  child_->Ended({});
  auto got = EnsureRunning(base::Background(), "/h", "a:1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "daemon exited before it was ready: it exited successfully "
                                   "without serving; see " + log);
  EXPECT_EQ(spawned_with_, (std::pair<std::string, std::string>{"/h", "a:1"}));

  // Never answers: the deadline ends the wait, and the daemon's own words
  // (after its offset) are quoted.
  std::ofstream(log, std::ios::app) << "serving soon\n";
  child_ = std::make_shared<SpawnedDaemon>(log, 9);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(250));
  got = EnsureRunning(ctx, "", "");
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded));
  EXPECT_EQ(got.error().message(), "daemon did not become ready: context deadline exceeded; the "
                                   "daemon wrote:\nserving soon\n\n(full output: " + log + ")");

  // A spawn failure is returned wrapped with "spawning daemon: ".
  spawn_err_ = base::Errorf("opening %s: %w", log, base::ErrPermission);
  got = EnsureRunning(base::Background(), "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("spawning daemon: opening "));
}

// Two starts at once: the one whose daemon lost the data directory to the
// other's attaches to that one, spawned false; only when nothing holds the
// directory does a child that ended fail the start.
TEST_F(EnsureRunningUnitTest, AStartThatLostTheRaceAttaches) {
  const struct {
    const char* name;
    std::optional<int> winner;  // the daemon that holds the directory, when one does
    int answering;              // the pid that answers in the end (0: none)
    bool ok;
    bool spawned;
  } cases[] = {
      {"another start's daemon holds it and comes up", 77, 77, true, false},
      {"our own daemon comes up", std::nullopt, 555, true, true},
      {"nothing holds it", std::nullopt, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every child has pid 555 and is marked ended with exit status 1 unless it is the pid that
    // answers.
    child_ = std::make_shared<SpawnedDaemon>("", 0, 555);
    if (c.answering != 555) child_->Ended(base::Error::New("exit status 1"));
    int probes = 0;
    // The first probe finds nothing, which leads to a spawn. Probes two and three report the
    // winner's hold, if there is a winner. From the fourth probe on, the answering pid runs,
    // unless answering is 0, in which case the probes never report a running daemon.
    discover_phase = [&](const base::Context&) -> base::Result<Discovery> {
      ++probes;
      if (probes == 1) return Discovery{};  // nothing yet: spawn
      if (probes < 4 || c.answering == 0) {
        Discovery d;
        if (c.winner) {
          d.phase = DaemonPhase::kStale;
          d.holder = Held(Kind::kDaemon, *c.winner);
        }
        return d;
      }
      return Discovery{Recorded(c.answering), DaemonPhase::kRunning, {},
                       Held(Kind::kDaemon, c.answering), true};
    };
    auto got = EnsureRunning(base::Background(), "", "");
    // When a winner holds the directory, the start attaches with spawned false even though its own
    // child exited. Only when nothing holds the directory does the child's exit end the start.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "daemon exited before it was ready: exit status 1");
      continue;
    }
    EXPECT_EQ(got->first.pid, c.answering);
    EXPECT_EQ(got->second, c.spawned);
  }
}

// A discovery error comes back unchanged, so base::Is finds the same error value, and no spawn is
// tried.
TEST_F(EnsureRunningUnitTest, DiscoveryErrorIsReturnedUnchanged) {
  const base::Error broken = base::Error::New("parsing daemon.json: broken");
  discover_phase = [&](const base::Context&) -> base::Result<Discovery> { return broken; };
  auto got = EnsureRunning(base::Background(), "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), broken));
  EXPECT_EQ(spawns_, 0);
}

}  // namespace
}  // namespace tv::cli
