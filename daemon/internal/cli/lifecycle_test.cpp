#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/testing_for_test.h"
#include "daemonstate/daemonstate.h"
#include "persist/persist.h"

namespace tv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Call;
using testing::HomeDir;
using testing::Outcome;
using testing::ScriptServer;

// kSelf is this test's pid: a live process of this user running this very
// program, as a recorded daemon is.
const int kSelf = static_cast<int>(::getpid());

daemonstate::State Record(int pid, std::string addr = "127.0.0.1:1") {
  daemonstate::State state;
  state.address = std::move(addr);
  state.pid = pid;
  state.version = "9.9.9";
  state.token = "the-token";
  return state;
}

// StopOps swaps the replaceable operations of stop and discovery for one test.
class StopOps {
 public:
  StopOps()
      : discover_(discover_phase), alive_(process_alive), signal_(signal_stop),
        own_(is_own_daemon), timeout_(stop_exit_timeout) {}
  ~StopOps() {
    discover_phase = discover_;
    process_alive = alive_;
    signal_stop = signal_;
    is_own_daemon = own_;
    stop_exit_timeout = timeout_;
  }
  static void Found(DaemonPhase phase, daemonstate::State state) {
    discover_phase = [phase, state](const base::Context&) -> base::Result<Discovery> {
      return Discovery{state, phase, {}};
    };
  }

 private:
  DiscoverFunc discover_;
  std::function<bool(int)> alive_;
  std::function<base::Error(int)> signal_;
  std::function<bool(int)> own_;
  std::chrono::nanoseconds timeout_;
};

TEST(StatusTest, Outcomes) {
  HomeDir home;
  StopOps ops;
  StopOps::Found(DaemonPhase::kStale, Record(4242));
  EXPECT_EQ(Call({"status"}).out,
            "not running (stale state file for pid 4242 at " + home.state_path() + ")\n");
  EXPECT_EQ(Call({"status"}).code, kExitFailed);
  StopOps::Found(DaemonPhase::kNone, {});
  Outcome none = Call({"status"});
  EXPECT_EQ(none.code, kExitFailed);
  EXPECT_EQ(none.out, "not running\n");
  discover_phase = [](const base::Context&) -> base::Result<Discovery> {
    return base::Error::New("parsing daemon.json: bad");
  };
  Outcome bad = Call({"status"});
  EXPECT_EQ(bad.code, kExitFailed);
  EXPECT_EQ(bad.err, "tessavine: parsing daemon.json: bad\n");
  EXPECT_EQ(Call({"status", "-bogus"}).code, kExitUsage);
  EXPECT_EQ(Call({"stop", "-h"}).code, kExitOK);
}

TEST(StopTest, RecordRewrittenDuringTheWaitSurvives) {
  HomeDir home;
  StopOps ops;
  ASSERT_FALSE(daemonstate::Write(Record(100)));
  StopOps::Found(DaemonPhase::kRunning, Record(100));
  std::vector<int> signalled;
  signal_stop = [&](int pid) {
    signalled.push_back(pid);
    // A newer daemon takes over the data directory while the old one exits.
    EXPECT_FALSE(daemonstate::Write(Record(200)));
    return base::Error();
  };
  process_alive = [](int) { return false; };
  Outcome got = Call({"stop"});
  EXPECT_EQ(got.code, kExitOK) << got.err;
  EXPECT_EQ(got.out, "stopped daemon (pid 100)\n");
  EXPECT_EQ(signalled, std::vector<int>{100});
  base::Result<daemonstate::State> left = daemonstate::Read();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->pid, 200);
}

TEST(StopTest, OwnRecordRemovedAfterTheExit) {
  HomeDir home;
  StopOps ops;
  ASSERT_FALSE(daemonstate::Write(Record(100)));
  StopOps::Found(DaemonPhase::kRunning, Record(100));
  int checks = 0;
  signal_stop = [](int) { return base::Error(); };
  process_alive = [&](int) { return ++checks < 3; };  // gone at the third look
  Outcome got = Call({"stop"});
  EXPECT_EQ(got.code, kExitOK);
  EXPECT_EQ(got.out, "stopped daemon (pid 100)\n");
  EXPECT_TRUE(base::Is(daemonstate::Read().error(), base::ErrNotExist));
}

TEST(StopTest, StaleRecords) {
  HomeDir home;
  StopOps ops;
  struct Case {
    std::string name;
    bool alive, own;
    std::string out;
    bool signalled;
    bool record_left;
  } cases[] = {
      {"dead pid", false, false, "removed stale state file (pid 77 was not running)\n", false, false},
      {"live pid of another program", true, false,
       "removed stale state file (pid 77 is not a tessavine daemon)\n", false, false},
      {"our daemon not answering", true, true,
       "daemon (pid 77) is not responding; stopping it anyway\nstopped daemon (pid 77)\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(daemonstate::Write(Record(77)));
    StopOps::Found(DaemonPhase::kStale, Record(77));
    bool signalled = false;
    bool alive = c.alive;
    signal_stop = [&](int) {
      signalled = true;
      alive = false;
      return base::Error();
    };
    process_alive = [&](int) { return alive; };
    is_own_daemon = [&](int) { return c.own; };
    Outcome got = Call({"stop"});
    EXPECT_EQ(got.code, kExitOK) << got.err;
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(signalled, c.signalled);
    EXPECT_EQ(daemonstate::Read().ok(), c.record_left);
  }
}

TEST(StopTest, FailuresKeepTheRecord) {
  HomeDir home;
  StopOps ops;
  ASSERT_FALSE(daemonstate::Write(Record(100)));
  StopOps::Found(DaemonPhase::kRunning, Record(100));
  signal_stop = [](int) { return base::Error::New("operation not permitted"); };
  Outcome denied = Call({"stop"});
  EXPECT_EQ(denied.code, kExitFailed);
  EXPECT_EQ(denied.err, "tessavine: signaling pid 100: operation not permitted\n");

  signal_stop = [](int) { return base::Error(); };
  process_alive = [](int) { return true; };
  stop_exit_timeout = std::chrono::milliseconds(120);
  Outcome stuck = Call({"stop"});
  EXPECT_EQ(stuck.code, kExitFailed);
  EXPECT_EQ(stuck.err, "tessavine: daemon (pid 100) did not exit within the timeout\n");
  EXPECT_TRUE(daemonstate::Read().ok());

  StopOps::Found(DaemonPhase::kNone, {});
  Outcome none = Call({"stop"});
  EXPECT_EQ(none.code, kExitFailed);
  EXPECT_EQ(none.err, "tessavine: no daemon is running for " + home.state_path() +
                          "\ntessavine: a daemon started with a different -home-dir has its own "
                          "state file; pass that -home-dir to stop it\n");
}

TEST(IsOwnExecutableTest, OnlyThisProgram) {
  EXPECT_TRUE(IsOwnExecutable(static_cast<int>(::getpid())));
  EXPECT_FALSE(IsOwnExecutable(1));  // init runs another program
  EXPECT_FALSE(IsOwnExecutable(0));
  EXPECT_FALSE(IsOwnExecutable(-5));
}

TEST(UpdateTest, Answers) {
  HomeDir home;
  struct Case {
    std::string name, response;
    int code;
    std::string out, err;
  } cases[] = {
      {"updating", ScriptServer::Reply(200, "OK", R"({"updated":true,"version":"2.0.0"})"), kExitOK,
       "updating to 2.0.0; the daemon is restarting\n", ""},
      {"up to date", ScriptServer::Reply(200, "OK", R"({"updated":false,"version":"1.2.3"})"), kExitOK,
       "already up to date (1.2.3)\n", ""},
      {"no body", ScriptServer::Reply(200, "OK", "", "text/plain"), kExitOK,
       "update triggered; the daemon is restarting\n", ""},
      {"refused", ScriptServer::Reply(501, "Not Implemented", R"({"error":"self-update is not available"})"),
       kExitFailed, "", "tessavine: update failed: self-update is not available\n"},
      {"failed without text", ScriptServer::Reply(500, "Internal Server Error", R"({"updated":false})"),
       kExitFailed, "", "tessavine: update failed (status 500)\n"},
      {"failed with html", ScriptServer::Reply(502, "Bad Gateway", "<html></html>", "text/html"),
       kExitFailed, "", "tessavine: update failed (status 502)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.response);
    ASSERT_FALSE(daemonstate::Write(Record(kSelf, server.addr())));
    Outcome got = Call({"update", "ignored", "-x"});
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_THAT(server.Requests()[0], StartsWith("POST /api/update HTTP/1.1\r\n"));
    EXPECT_THAT(server.Requests()[0], HasSubstr("\r\nAuthorization: Bearer the-token"));
  }
}

TEST(UpdateTest, HelpSendsNothing) {
  HomeDir home;
  ScriptServer server(ScriptServer::Reply(200, "OK", R"({"updated":true,"version":"2.0.0"})"));
  ASSERT_FALSE(daemonstate::Write(Record(kSelf, server.addr())));
  for (std::string word : {"-h", "-help", "--help", "help"}) {
    SCOPED_TRACE(word);
    Outcome got = Call({"update", word});
    EXPECT_EQ(got.code, kExitOK);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "Usage: tessavine update\n\nAsk the running daemon to self-update to the latest release\n");
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST(UpdateTest, NoDaemon) {
  HomeDir home;
  Outcome got = Call({"update"});
  EXPECT_EQ(got.code, kExitFailed);
  EXPECT_THAT(got.err, StartsWith("tessavine: cannot discover the daemon: "));
  EXPECT_THAT(got.err, HasSubstr("\nIs the daemon running? Start it with \"tessavine serve\".\n"));
}

TEST(VersionTest, TextForms) {
  HomeDir home;
  struct Case {
    std::string name, body, latest;
  } cases[] = {
      {"update available",
       R"({"channel":"stable","current":"1.0.0","latest":"1.1.0","updateAvailable":true})",
       "daemon  1.0.0\nlatest  1.1.0 (stable) \u2014 run \"tessavine update\"\n"},
      {"up to date", R"({"channel":"stable","current":"1.1.0","latest":"1.1.0","updateAvailable":false})",
       "daemon  1.1.0\nlatest  1.1.0 (stable, up to date)\n"},
      {"no channel", R"({"current":"1.1.0"})",
       "daemon  1.1.0\nlatest  unknown (this build does not update itself)\n"},
      {"check failed", R"({"channel":"stable","current":"1.1.0","error":"offline"})",
       "daemon  1.1.0\nlatest  unknown (offline)\n"},
      {"unreadable", R"({"current":7})", "daemon  running (its version could not be read)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(ScriptServer::Reply(200, "OK", c.body));
    ASSERT_FALSE(daemonstate::Write(Record(kSelf, server.addr())));
    Outcome got = Call({"version"});
    EXPECT_EQ(got.code, kExitOK) << got.err;
    EXPECT_EQ(got.out, "client  1.2.3\n" + c.latest);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_THAT(server.Requests()[0], StartsWith("GET /api/version HTTP/1.1\r\n"));
  }
}

TEST(VersionTest, JSONAndFailures) {
  HomeDir home;
  ScriptServer server(
      ScriptServer::Reply(200, "OK", "{\n  \"channel\": \"stable\",\n  \"current\": \"1.0.0\"\n}\n"));
  ASSERT_FALSE(daemonstate::Write(Record(kSelf, server.addr())));
  Outcome got = Call({"version", "-json"});
  EXPECT_EQ(got.code, kExitOK);
  EXPECT_EQ(got.out, R"({"client":"1.2.3","daemon":{"channel":"stable","current":"1.0.0"}})" "\n");

  Outcome extra = Call({"version", "extra"});
  EXPECT_EQ(extra.code, kExitUsage);
  EXPECT_THAT(extra.err, StartsWith("tessavine: unexpected argument \"extra\"\n\nUsage: tessavine version "
                                    "[flags]\n\nPrint this binary's version, and the running "
                                    "daemon's when one can be reached.\n\nFlags:\n"));
  EXPECT_EQ(Call({"version", "-help"}).code, kExitOK);

  ScriptServer failing(ScriptServer::Reply(500, "Internal Server Error", R"({"error":"boom"})"));
  Outcome failed = Call({"version", "-addr", failing.addr()});
  EXPECT_EQ(failed.code, kExitFailed);
  EXPECT_EQ(failed.err, "tessavine: boom\n");
  EXPECT_EQ(failed.out, "");

  ASSERT_FALSE(daemonstate::Remove());
  Outcome none = Call({"version"});
  EXPECT_EQ(none.code, kExitOK);
  EXPECT_EQ(none.out, "client  1.2.3\ndaemon  not running (no daemon is running for " +
                          home.state_path() + ")\n");
  Outcome none_json = Call({"version", "-json"});
  EXPECT_EQ(none_json.code, kExitOK);
  EXPECT_EQ(none_json.out, "{\"client\":\"1.2.3\",\"daemon\":null}\n");
}

}  // namespace
}  // namespace tv::cli
