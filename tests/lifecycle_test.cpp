// End to end: status, stop, update and version run as the user runs them,
// against a real daemon and against hand-written daemon.json records.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/format.h"
#include "base/testing.h"
#include "daemonstate/daemonstate.h"
#include "fixture/daemon.h"
#include "fixture/test_daemon.h"
#include "persist/persist.h"

namespace tv {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using e2e::RunTessavine;

class LifecycleTest : public ::testing::Test {
 protected:
  std::string home() const { return home_.path().string(); }
  std::string state_path() const { return home() + "/daemon.json"; }

  // WriteRecord writes daemon.json for pid at an address where nothing answers.
  void WriteRecord(int pid) {
    persist::SetHomeDir(home());
    daemonstate::State state;
    state.address = refused_.addr();
    state.pid = pid;
    state.version = "0.0.1";
    state.token = "stale-token";
    ASSERT_FALSE(daemonstate::Write(state));
    persist::SetHomeDir("");
  }
  bool RecordExists() const { return std::filesystem::exists(state_path()); }

  // StopAlongside runs `stop` while it waits for daemon, our child, and
  // gives what stop printed.
  std::string StopAlongside(e2e::Daemon& daemon) {
    e2e::Run stop = e2e::StopAlongside(daemon);
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_EQ(stop.code, 0) << stop.err;
    return stop.out;
  }

  base::TempDir home_;
  e2e::Listener refused_{false};
};

// A pid above the kernel's limit never names a process.
int DeadPid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int max = 0;
  in >> max;
  return max + 1;
}

TEST_F(LifecycleTest, StatusAndStopOfARunningDaemon) {
  auto daemon = e2e::Daemon::Start(home());
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const daemonstate::State& state = (*daemon)->state();

  e2e::Run status = RunTessavine({"status", "-home-dir", home(), "ignored", "-bogus"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, StartsWith(base::Sprintf("running\n  address:    %s\n  pid:        %d\n",
                                                   state.address, state.pid)));
  EXPECT_THAT(status.out, HasSubstr("  daemon:     " + state_path() + "\n"));
  EXPECT_THAT(status.out, ::testing::Not(HasSubstr(state.token)));

  // This test, the daemon's parent, reaps it only once stop has returned:
  // a daemon that has exited is stopped, reaped or not.
  e2e::Run stop = RunTessavine({"stop", "-home-dir", home()});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, base::Sprintf("stopped daemon (pid %d)\n", state.pid));
  EXPECT_EQ((*daemon)->Wait(), 0);
  EXPECT_FALSE(RecordExists());

  e2e::Run after = RunTessavine({"status", "-home-dir", home()});
  EXPECT_EQ(after.code, 1);
  EXPECT_EQ(after.out, "not running\n");
}

TEST_F(LifecycleTest, StaleRecords) {
  const int dead = DeadPid();
  WriteRecord(dead);
  e2e::Run status = RunTessavine({"status", "-home-dir", home()});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, base::Sprintf("not running (stale state file for pid %d at %s)\n  pid %d is not "
                                      "running\n",
                                      dead, state_path(), dead));

  e2e::Run stop = RunTessavine({"stop", "-home-dir", home()});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, base::Sprintf("removed stale state file (pid %d was not running)\n", dead));
  EXPECT_FALSE(RecordExists());

  e2e::Run none = RunTessavine({"stop", "-home-dir", home()});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "tessavine: no daemon is running for " + state_path() +
                          "\ntessavine: a daemon started with a different -home-dir has its own "
                          "state file; pass that -home-dir to stop it\n");
}

// A record whose data folder nobody holds is stale whatever its pid names
// now: a session's bridge, another folder's daemon, another program. stop
// removes it and signals none of them.
TEST_F(LifecycleTest, StaleRecordOfAnotherProcessIsNeverSignalled) {
  base::TempDir work;
  base::Command sleeper({"sleep", "60"});
  ASSERT_FALSE(sleeper.Start());
  const std::string sock = (work.path() / "b.sock").string();
  base::Command bridge({e2e::Tessavine(), "bridge", "serve", "--sock", sock, "--exit-file",
                        (work.path() / "b.exit").string(), "--", "cat"});
  ASSERT_FALSE(bridge.Start());
  ASSERT_TRUE(base::WaitUntil([&] { return std::filesystem::exists(sock); }));
  auto other = e2e::Daemon::Start((work.path() / "other").string());
  ASSERT_TRUE(other.ok()) << other.error();
  const struct {
    const char* name;
    int pid;
  } cases[] = {
      {"another program", sleeper.pid()},
      {"a session's bridge", bridge.pid()},
      {"another folder's daemon", (*other)->pid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRecord(c.pid);
    e2e::Run stop = RunTessavine({"stop", "-home-dir", home()});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out,
              base::Sprintf("removed stale state file (pid %d does not hold the data directory)\n",
                            c.pid));
    EXPECT_FALSE(RecordExists());
    // Still running: a SIGTERM would have ended it, and it is our child, so
    // it cannot have been reaped and its pid reused.
    std::ifstream stat_file(base::Sprintf("/proc/%d/stat", c.pid));
    std::string stat;
    std::getline(stat_file, stat);
    EXPECT_THAT(stat, MatchesRegex(base::Sprintf("%d \\([^)]+\\) [RSD] .*", c.pid)));
  }
  EXPECT_EQ((*other)->Stop(), 0);
  ::kill(bridge.pid(), SIGTERM);
  (void)bridge.Wait(base::Background());
  ::kill(sleeper.pid(), SIGKILL);
  (void)sleeper.Wait(base::Background());
}

// The data folder's daemon is the process that holds its lock, whatever
// its program is called: a copy under another name is refused a twin,
// attached to, reported, given the work and stopped like any.
TEST_F(LifecycleTest, ADaemonUnderAnotherNameIsTheFoldersDaemon) {
  base::TempDir work;
  const std::string renamed = (work.path() / "tvd").string();
  std::filesystem::copy_file(e2e::Tessavine(), renamed);
  e2e::DaemonOptions options;
  options.program = renamed;
  auto daemon = e2e::Daemon::Start(home(), options);
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const std::string project = (work.path() / "proj").string();
  std::filesystem::create_directories(project);
  e2e::ExpectTheFoldersOneDaemon(**daemon, project);
}

// A daemon that holds its folder but does not answer where its record says
// is still the folder's daemon: never a second one, and stop stops it.
TEST_F(LifecycleTest, AHolderThatDoesNotAnswer) {
  auto daemon = e2e::Daemon::Start(home());
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const int pid = (*daemon)->pid();
  WriteRecord(pid);  // its address now one where nothing answers

  e2e::Run status = RunTessavine({"status", "-home-dir", home()});
  EXPECT_EQ(status.code, 1);
  EXPECT_THAT(status.out,
              StartsWith(base::Sprintf("not running (stale state file for pid %d at %s)\n  ", pid,
                                       state_path())));
  e2e::Run ensure = RunTessavine({"ensure-running", "-home-dir", home(), "-addr", "127.0.0.1:0"});
  EXPECT_EQ(ensure.code, 1);
  EXPECT_EQ(ensure.err,
            base::Sprintf("tessavine: a daemon (pid %d) holds %s but is not responding; "
                          "run `tessavine stop` and retry\n",
                          pid, refused_.addr()));
  e2e::Run twin = RunTessavine({"serve", "-home-dir", home(), "-addr", "127.0.0.1:0"});
  EXPECT_EQ(twin.code, 1);
  EXPECT_THAT(twin.err, HasSubstr(base::Sprintf("a daemon is already running (pid %d) at %s", pid,
                                                refused_.addr())));

  EXPECT_EQ(StopAlongside(**daemon),
            base::Sprintf("daemon (pid %d) is not responding; stopping it anyway\nstopped daemon "
                          "(pid %d)\n",
                          pid, pid));
  EXPECT_FALSE(RecordExists());
}

TEST_F(LifecycleTest, VersionWithoutADaemon) {
  e2e::Run text = RunTessavine({"version", "-home-dir", home()});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, MatchesRegex("client  [^\n]+\ndaemon  not running \\(no daemon is running for " +
                                     state_path() + "\\)\n"));
  e2e::Run json = RunTessavine({"version", "-json", "-home-dir", home()});
  EXPECT_EQ(json.code, 0);
  EXPECT_THAT(json.out, MatchesRegex("\\{\"client\":\"[^\"]+\",\"daemon\":null\\}\n"));
  e2e::Run extra = RunTessavine({"version", "extra", "-home-dir", home()});
  EXPECT_EQ(extra.code, 2);
  EXPECT_THAT(extra.err, StartsWith("tessavine: unexpected argument \"extra\"\n\nUsage: tessavine version [flags]\n"));
}

TEST_F(LifecycleTest, TokenOnlyForTheRecordedAddress) {
  auto daemon = e2e::Daemon::Start(home());
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const std::string port = (*daemon)->state().address.substr((*daemon)->state().address.rfind(':') + 1);
  const std::string hint =
      "tessavine: the daemon rejected the API token; daemon.json's token goes only to the exact "
      "address recorded there, so with any other --addr set TESSAVINE_API_TOKEN to the daemon's "
      "token\n";
  // The same daemon under another spelling of its address gets no token.
  e2e::Run other = RunTessavine({"version", "-home-dir", home(), "-addr", "localhost:" + port});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "tessavine: unauthorized\n" + hint);
  e2e::Run wrong = RunTessavine({"version", "-home-dir", home(), "-addr", (*daemon)->state().address},
                                {"TESSAVINE_API_TOKEN=wrong"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "tessavine: unauthorized\n" + hint);
  e2e::Run right = RunTessavine({"version", "-home-dir", home(), "-addr", "localhost:" + port},
                                {"TESSAVINE_API_TOKEN=" + (*daemon)->token()});
  EXPECT_THAT(right.err, ::testing::Not(HasSubstr("unauthorized")));
  EXPECT_THAT(right.out + right.err, ::testing::Not(HasSubstr((*daemon)->token())));
}

TEST_F(LifecycleTest, UpdateHelpReachesNoDaemon) {
  // update always works on the default data directory.
  const std::string data = home() + "/tessavine";
  auto daemon = e2e::Daemon::Start(data);
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  for (std::string word : {"-h", "-help", "--help", "help"}) {
    SCOPED_TRACE(word);
    e2e::Run got = RunTessavine({"update", word}, {"XDG_DATA_HOME=" + home()});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Usage: tessavine update\n\nAsk the running daemon to self-update to the latest release\n");
  }
  EXPECT_EQ((*daemon)->Stop(), 0);
  EXPECT_THAT((*daemon)->Stdout() + (*daemon)->Stderr(), ::testing::Not(HasSubstr("/api/update")));
}

}  // namespace
}  // namespace tv
