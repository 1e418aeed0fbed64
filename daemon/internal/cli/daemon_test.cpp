#include <sstream>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(ServeArgsTest, OnlyTheGivenPairs) {
  EXPECT_EQ(ServeArgs("", ""), (std::vector<std::string>{"serve"}));
  EXPECT_EQ(ServeArgs("/h", ""), (std::vector<std::string>{"serve", "-home-dir", "/h"}));
  EXPECT_EQ(ServeArgs("", "127.0.0.1:0"), (std::vector<std::string>{"serve", "-addr", "127.0.0.1:0"}));
  EXPECT_EQ(ServeArgs("/h", "a:1"),
            (std::vector<std::string>{"serve", "-home-dir", "/h", "-addr", "a:1"}));
}

TEST(MentionsAddressInUseTest, EitherWordingAnyCase) {
  EXPECT_TRUE(MentionsAddressInUse("listen tcp 127.0.0.1:1: bind: Address already in use"));
  EXPECT_TRUE(MentionsAddressInUse("ADDRESS IN USE"));
  EXPECT_FALSE(MentionsAddressInUse("permission denied"));
}

// EnsureRunning with discovery, spawning and the liveness check replaced.
class EnsureRunningUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {discover_phase, spawn_daemon, process_alive};
    spawn_daemon = [this](const std::string& home_dir, const std::string& addr)
        -> base::Result<std::shared_ptr<SpawnedDaemon>> {
      ++spawns_;
      spawned_with_ = {home_dir, addr};
      if (spawn_err_) return spawn_err_;
      return child_;
    };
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

TEST_F(EnsureRunningUnitTest, RunningDaemonIsTakenAsItIs) {
  discover_phase = [](const base::Context&) -> base::Result<Discovery> {
    return Discovery{Recorded(7), DaemonPhase::kRunning, {}};
  };
  auto got = EnsureRunning(base::Background(), "/h", "127.0.0.1:1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first.pid, 7);
  EXPECT_FALSE(got->second);
  EXPECT_EQ(spawns_, 0);
}

TEST_F(EnsureRunningUnitTest, StaleRecordOfALiveProcessStopsEverything) {
  HomeDir home;
  ASSERT_FALSE(daemonstate::Write(Recorded(99)));
  live_pid_ = 99;
  discover_phase = [](const base::Context&) -> base::Result<Discovery> {
    return Discovery{Recorded(99), DaemonPhase::kStale, {}};
  };
  auto got = EnsureRunning(base::Background(), "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "a daemon (pid 99) holds 127.0.0.1:9 but is not responding; run `tessavine stop` and "
            "retry");
  EXPECT_EQ(spawns_, 0);
  EXPECT_TRUE(daemonstate::Read().ok());
}

// A live process keeps its record only while it may be our daemon that
// holds the address: a pid that is not ours, or another user listening
// there, clears the record and a daemon is started.
TEST_F(EnsureRunningUnitTest, StaleRecordOfALiveProcessThatIsNotOurDaemon) {
  const struct {
    const char* name;
    base::Error why;
    bool spawns;
  } cases[] = {
      {"our daemon does not answer", base::Error::New("connection refused"), false},
      {"nobody can tell who listens",
       base::Error::Wrap("the owner of 127.0.0.1:9 cannot be told", ErrNotOurListener), false},
      {"another user listens there",
       base::Error::Wrap("127.0.0.1:9 belongs to another user (uid 1)", ErrForeignListener), true},
      {"the pid is not our daemon",
       base::Error::Wrap("pid 99 is not a tessavine daemon of this user", ErrNotOurDaemon), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeDir home;
    ASSERT_FALSE(daemonstate::Write(Recorded(99)));
    live_pid_ = 99;
    spawns_ = 0;
    child_ = std::make_shared<SpawnedDaemon>("", 0);
    child_->Ended({});
    base::Error why = c.why;
    discover_phase = [&why](const base::Context&) -> base::Result<Discovery> {
      base::Result<daemonstate::State> state = daemonstate::Read();
      if (!state.ok()) return Discovery{};
      return Discovery{*state, DaemonPhase::kStale, why};
    };
    auto got = EnsureRunning(base::Background(), "", "");
    ASSERT_FALSE(got.ok());
    if (c.spawns) {
      EXPECT_EQ(spawns_, 1);
      EXPECT_EQ(got.error().message(),
                "daemon exited before it was ready: it exited successfully without serving");
      EXPECT_FALSE(daemonstate::Read().ok());
    } else {
      EXPECT_EQ(spawns_, 0);
      EXPECT_THAT(got.error().message(), StartsWith("a daemon (pid 99) holds 127.0.0.1:9 but is not "
                                                    "responding"));
      EXPECT_TRUE(daemonstate::Read().ok());
    }
  }
}

TEST_F(EnsureRunningUnitTest, SpawnedChildThatEndsOrNeverAnswers) {
  HomeDir home;
  const std::string log = home.path() + "/daemon.log";
  std::ofstream(log) << "old line\n";
  discover_phase = [](const base::Context&) -> base::Result<Discovery> { return Discovery{}; };

  // Ends cleanly without a word.
  child_ = std::make_shared<SpawnedDaemon>(log, 9);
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

  spawn_err_ = base::Errorf("opening %s: %w", log, base::ErrPermission);
  got = EnsureRunning(base::Background(), "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("spawning daemon: opening "));
}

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
