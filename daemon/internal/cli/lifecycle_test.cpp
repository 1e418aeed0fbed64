/*
 * Tests for the status, stop, update and version commands, each run through Call in a fresh
 * HomeDir. Status and stop tests swap the global discovery, liveness, signal and timeout hooks and
 * inline a Discovery for each case, and StopOps puts the previous hooks back when the test ends.
 * Update and version tests use a real HolderProcess that holds the data directory, plus a
 * ScriptServer that gives a canned HTTP reply. Record writes that server's address and the
 * holder's pid into the state file, so discovery reaches the server. SignalReachesOnlyTheHolder
 * sends the real signal to real child processes.
 */
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/format.h"
#include "base/testing.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/testing_for_test.h"
#include "daemonstate/daemonstate.h"
#include "daemonstate/holder_for_test.h"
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
using daemonstate::testing::HolderProcess;
using testing::Held;
using Kind = daemonstate::Holder::Kind;

// Daemon builds a kDaemon holder for pid. kNoHolder is the default holder, used wherever no
// process holds daemon.lock. Daemon(0) stands for a holder whose pid cannot be seen, and the stop
// tests expect the command to refuse it.
daemonstate::Holder Daemon(int pid) { return Held(Kind::kDaemon, pid); }
const daemonstate::Holder kNoHolder;

// The token is what UpdateTest expects in the Authorization header. The default address is the one
// quoted in the refusal message of the proof test.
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
  // Saves all five hooks at construction, so a StopOps must exist before the test assigns any of
  // them.
  StopOps()
      : discover_(discover_phase), alive_(process_alive), signal_(signal_stop),
        timeout_(stop_exit_timeout), proof_(stop_proof_timeout) {}
  // Runs even when an ASSERT returns early from the test body, so one test's lambdas, which may
  // capture its locals by reference, never reach a later test.
  ~StopOps() {
    discover_phase = discover_;
    process_alive = alive_;
    signal_stop = signal_;
    stop_exit_timeout = timeout_;
    stop_proof_timeout = proof_;
  }
  // Found makes discovery find state, recorded, held by holder.
  static void Found(DaemonPhase phase, daemonstate::State state, daemonstate::Holder holder) {
    // Captures by copy because the lambda outlives the arguments. The last field counts any phase
    // other than kNone as recorded, and the error field is left empty.
    discover_phase = [=](const base::Context&) -> base::Result<Discovery> {
      return Discovery{state, phase, {}, holder, phase != DaemonPhase::kNone};
    };
  }

 private:
  DiscoverFunc discover_;
  std::function<bool(int)> alive_;
  std::function<base::Error(int)> signal_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds proof_;
};

// The stale case must quote both the recorded pid and the state path. The second call hits the
// same stub and checks the exit code alone.
TEST(StatusTest, Outcomes) {
  HomeDir home;
  StopOps ops;
  StopOps::Found(DaemonPhase::kStale, Record(4242), kNoHolder);
  EXPECT_EQ(Call({"status"}).out,
            "not running (stale state file for pid 4242 at " + home.state_path() + ")\n");
  EXPECT_EQ(Call({"status"}).code, kExitFailed);
  // Held, but not recorded: no state file to call stale.
  discover_phase = [](const base::Context&) -> base::Result<Discovery> {
    return Discovery{{}, DaemonPhase::kStale, base::Error::New("why"), Daemon(4242), false};
  };
  Outcome unrecorded = Call({"status"});
  EXPECT_EQ(unrecorded.code, kExitFailed);
  EXPECT_EQ(unrecorded.out, "not running\n  why\n");
  // Held by what is no daemon: nothing runs, and what holds it is said.
  discover_phase = [](const base::Context&) -> base::Result<Discovery> {
    return Discovery{
        {}, DaemonPhase::kNone, base::Error::New("pid 7 holds a lock"), Held(Kind::kOther, 7), false};
  };
  Outcome locked = Call({"status"});
  EXPECT_EQ(locked.code, kExitFailed);
  EXPECT_EQ(locked.out, "not running\n  pid 7 holds a lock\n");
  StopOps::Found(DaemonPhase::kNone, {}, kNoHolder);
  Outcome none = Call({"status"});
  EXPECT_EQ(none.code, kExitFailed);
  EXPECT_EQ(none.out, "not running\n");
  // When discovery itself fails, its error goes to stderr with the program prefix, and the exit
  // code is kExitFailed, not kExitUsage.
  discover_phase = [](const base::Context&) -> base::Result<Discovery> {
    return base::Error::New("parsing daemon.json: bad");
  };
  Outcome bad = Call({"status"});
  EXPECT_EQ(bad.code, kExitFailed);
  EXPECT_EQ(bad.err, "tessavine: parsing daemon.json: bad\n");
  // An unknown flag is a usage error, while -h on stop is a success.
  EXPECT_EQ(Call({"status", "-bogus"}).code, kExitUsage);
  EXPECT_EQ(Call({"stop", "-h"}).code, kExitOK);
}

// The record must be removed only while it still names the stopped pid; here the record is
// replaced by pid 200 before the exit is seen, so it must survive.
TEST(StopTest, RecordRewrittenDuringTheWaitSurvives) {
  HomeDir home;
  StopOps ops;
  ASSERT_FALSE(daemonstate::Write(Record(100)));
  StopOps::Found(DaemonPhase::kRunning, Record(100), Daemon(100));
  std::vector<int> signalled;
  // This runs inside the stop, between the signal and the first liveness check, which is exactly
  // the window where a newer daemon could rewrite the file.
  signal_stop = [&](int pid) {
    signalled.push_back(pid);
    // A newer daemon takes over the data directory while the old one exits.
    EXPECT_FALSE(daemonstate::Write(Record(200)));
    return base::Error();
  };
  // Reporting the process dead at once ends the exit wait on its first look.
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
  StopOps::Found(DaemonPhase::kRunning, Record(100), Daemon(100));
  int checks = 0;
  signal_stop = [](int) { return base::Error(); };
  // The count runs 1<3 true, 2<3 true, 3<3 false, so the process stays alive for two looks and
  // stop must keep polling before it removes the record.
  process_alive = [&](int) { return ++checks < 3; };  // gone at the third look
  Outcome got = Call({"stop"});
  EXPECT_EQ(got.code, kExitOK);
  EXPECT_EQ(got.out, "stopped daemon (pid 100)\n");
  // After a clean exit of the recorded pid, the state file must be gone (ErrNotExist), not merely
  // rewritten.
  EXPECT_TRUE(base::Is(daemonstate::Read().error(), base::ErrNotExist));
}

// Only a daemon proven to hold the data directory is signalled; a record
// whose directory no daemon holds goes without a signal, whatever its pid
// is now, and whatever else locks daemon.lock is named and left alone.
TEST(StopTest, StaleRecords) {
  HomeDir home;
  StopOps ops;
  const std::string lock = home.path() + "/daemon.lock";
  struct Case {
    std::string name;
    bool recorded;
    daemonstate::Holder holder;
    // Says only whether pid 77 is alive before any signal; every other pid counts as alive.
    bool alive;  // the record's pid
    int code;
    std::string out, err;
    // Holds the pid the signal hook received, where 0 means no signal was sent.
    int signalled;  // 0: nobody
    // The expected state after the stop. The "another daemon holds it" case keeps its record,
    // because the record names pid 77 while pid 88 was the one stopped.
    bool record_left;
  } cases[] = {
      {"nobody holds it, its pid is gone", true, kNoHolder, false, kExitOK,
       "removed stale state file (pid 77 was not running)\n", "", 0, false},
      {"nobody holds it, its pid is another process now", true, kNoHolder, true, kExitOK,
       "removed stale state file (pid 77 does not hold the data directory)\n", "", 0, false},
      {"its daemon holds it and does not answer", true, Daemon(77), true, kExitOK,
       "daemon (pid 77) is not responding; stopping it anyway\nstopped daemon (pid 77)\n", "", 77,
       false},
      {"another daemon holds it", true, Daemon(88), true, kExitOK,
       "daemon (pid 88) is not responding; stopping it anyway\nstopped daemon (pid 88)\n", "", 88,
       true},
      {"held by a daemon without a record", false, Daemon(88), true, kExitOK,
       "daemon (pid 88) is not responding; stopping it anyway\nstopped daemon (pid 88)\n", "", 88,
       false},
      {"held from another pid namespace", true, Daemon(0), true, kExitFailed, "",
       "tessavine: the process that holds " + lock +
           " cannot be proven to be a daemon of this user (it may run in another pid namespace); "
           "stop the daemon from there\n",
       0, true},
      {"a script's lockf holds it", true, Held(Kind::kOther, 99), true, kExitFailed, "",
       "tessavine: pid 99 holds a write lock on " + lock +
           ", and it is not a daemon; nothing was signalled\n",
       0, true},
      {"a read lock without a record", false, daemonstate::Holder{Kind::kOther, 0, true}, true,
       kExitFailed, "",
       "tessavine: a process that cannot be named here holds a read lock on " + lock +
           ", and it is not taken for a daemon; nothing was signalled\n",
       0, false},
  };
  // Remove clears the state file before each case, so record_left reflects only that case's stop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(daemonstate::Remove());
    if (c.recorded) {
      ASSERT_FALSE(daemonstate::Write(Record(77)));
    }
    discover_phase = [&c](const base::Context&) -> base::Result<Discovery> {
      // The phase is stale when there is a record or a daemon holds the lock. For example, "held
      // by a daemon without a record" gives kStale, while "a read lock without a record" (kOther,
      // not recorded) gives kNone.
      const bool stale = c.recorded || c.holder.kind == Kind::kDaemon;
      return Discovery{c.recorded ? Record(77) : daemonstate::State{},
                       stale ? DaemonPhase::kStale : DaemonPhase::kNone,
                       {},
                       c.holder,
                       c.recorded};
    };
    int signalled = 0;
    bool gone = false;
    // Setting gone makes every pid read as dead after the signal, so the exit wait ends at once.
    signal_stop = [&](int pid) {
      signalled = pid;
      gone = true;
      return base::Error();
    };
    // In the first case c.alive is false, so pid 77 reads as dead, giving "was not running". In
    // the second it is alive but unheld, giving "does not hold the data directory".
    process_alive = [&](int pid) { return !gone && (pid != 77 || c.alive); };
    Outcome got = Call({"stop"});
    EXPECT_EQ(got.code, c.code) << got.err;
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(signalled, c.signalled);
    EXPECT_EQ(daemonstate::Read().ok(), c.record_left);
  }
}

// A daemon that answers is signalled once it is proven to hold the data
// directory, which it may take a moment to take back; never proven, it is
// left alone and its record stays.
TEST(StopTest, AnAnsweringDaemonIsSignalledOnlyOnceProven) {
  // The first two discoveries return no holder and the third returns Daemon(100). Stop must
  // therefore discover again until the holder is proven, not give up on the first look.
  HomeDir home;
  StopOps ops;
  ASSERT_FALSE(daemonstate::Write(Record(100)));
  int signalled = 0;
  signal_stop = [&](int pid) {
    signalled = pid;
    return base::Error();
  };
  // The process stays alive until it is signalled, so the exit wait finishes right after the
  // signal.
  process_alive = [&](int) { return signalled == 0; };
  int looks = 0;
  discover_phase = [&](const base::Context&) -> base::Result<Discovery> {
    return Discovery{Record(100), DaemonPhase::kRunning, {}, ++looks < 3 ? kNoHolder : Daemon(100),
                     true};
  };
  Outcome got = Call({"stop"});
  EXPECT_EQ(got.code, kExitOK) << got.err;
  EXPECT_EQ(got.out, "stopped daemon (pid 100)\n");
  EXPECT_EQ(signalled, 100);

  // Limits how long stop keeps looking for proof, so each of the three refusals below ends after
  // at most about 300ms.
  stop_proof_timeout = std::chrono::milliseconds(300);
  // The three holders never prove pid 100: nobody holds the lock, a pid that cannot be seen holds
  // it, and a different daemon holds it. Each must be refused without a signal.
  for (const daemonstate::Holder& holder : {kNoHolder, Daemon(0), Daemon(200)}) {
    SCOPED_TRACE(holder.pid);
    signalled = 0;
    // Rewrites the record on each pass so that the final Read checks that this refusal kept the
    // record.
    ASSERT_FALSE(daemonstate::Write(Record(100)));
    discover_phase = [&](const base::Context&) -> base::Result<Discovery> {
      return Discovery{Record(100), DaemonPhase::kRunning, {}, holder, true};
    };
    Outcome refused = Call({"stop"});
    EXPECT_EQ(refused.code, kExitFailed);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "tessavine: the daemon at 127.0.0.1:1 answers, but pid 100 cannot be "
                           "proven to hold " +
                               home.path() +
                               "/daemon.lock (it may run in another pid namespace); nothing was "
                               "signalled\n");
    EXPECT_EQ(signalled, 0);
    EXPECT_TRUE(daemonstate::Read().ok());
  }
}

TEST(StopTest, FailuresKeepTheRecord) {
  HomeDir home;
  StopOps ops;
  ASSERT_FALSE(daemonstate::Write(Record(100)));
  StopOps::Found(DaemonPhase::kRunning, Record(100), Daemon(100));
  // A failed signal is reported with the pid, and the command fails instead of waiting for an
  // exit.
  signal_stop = [](int) { return base::Error::New("operation not permitted"); };
  Outcome denied = Call({"stop"});
  EXPECT_EQ(denied.code, kExitFailed);
  EXPECT_EQ(denied.err, "tessavine: signaling pid 100: operation not permitted\n");

  signal_stop = [](int) { return base::Error(); };
  process_alive = [](int) { return true; };
  // With the process alive forever, only this 120ms limit ends the wait. The record must stay,
  // since the daemon never exited.
  stop_exit_timeout = std::chrono::milliseconds(120);
  Outcome stuck = Call({"stop"});
  EXPECT_EQ(stuck.code, kExitFailed);
  EXPECT_EQ(stuck.err, "tessavine: daemon (pid 100) did not exit within the timeout\n");
  EXPECT_TRUE(daemonstate::Read().ok());

  // When nothing is found, stop prints a second line pointing at -home-dir, because another home
  // directory has its own state file.
  StopOps::Found(DaemonPhase::kNone, {}, kNoHolder);
  Outcome none = Call({"stop"});
  EXPECT_EQ(none.code, kExitFailed);
  EXPECT_EQ(none.err, "tessavine: no daemon is running for " + home.state_path() +
                          "\ntessavine: a daemon started with a different -home-dir has its own "
                          "state file; pass that -home-dir to stop it\n");
}

// The real signal reaches the holder only: not a pid that no longer holds
// the data directory, though it lives and is ours.
TEST(StopTest, SignalReachesOnlyTheHolder) {
  HomeDir home;
  // A live child of this process that does not hold the data directory, used to show that
  // ownership of a process is not enough to get a signal.
  base::Command sleeper({"sleep", "60"});
  ASSERT_FALSE(sleeper.Start());
  HolderProcess holder;
  ASSERT_TRUE(holder.held());
  // The real SignalStopProcess must refuse the sleeper by name and leave it running.
  base::Error refused = SignalStopProcess(sleeper.pid());
  EXPECT_EQ(refused.message(),
            base::Sprintf("pid %d no longer holds the data directory", sleeper.pid()));
  EXPECT_TRUE(daemonstate::ProcessAlive(sleeper.pid()));
  EXPECT_FALSE(SignalStopProcess(holder.pid()));
  int status = 0;
  // Reaping the holder proves it ended by SIGTERM specifically, not by exiting on its own.
  ASSERT_EQ(::waitpid(holder.pid(), &status, 0), holder.pid());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  ::kill(sleeper.pid(), SIGKILL);
  (void)sleeper.Wait(base::Background());
}

// Each case writes a record that points at a new ScriptServer and the real holder's pid. The extra
// words "ignored" and "-x" must still lead to exactly one authorised POST.
TEST(UpdateTest, Answers) {
  HomeDir home;
  HolderProcess daemon;  // the recorded daemon holds the data directory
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
    // Declared inside the loop, so each case's server starts with no recorded requests and
    // size()==1 counts only this call.
    ScriptServer server(c.response);
    ASSERT_FALSE(daemonstate::Write(Record(daemon.pid(), server.addr())));
    Outcome got = Call({"update", "ignored", "-x"});
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_THAT(server.Requests()[0], StartsWith("POST /api/update HTTP/1.1\r\n"));
    EXPECT_THAT(server.Requests()[0], HasSubstr("\r\nAuthorization: Bearer the-token"));
  }
}

// Every help spelling prints the usage on stderr and exits 0. The final check proves that none of
// them sent a request.
TEST(UpdateTest, HelpSendsNothing) {
  HomeDir home;
  HolderProcess daemon;  // the recorded daemon holds the data directory
  ScriptServer server(ScriptServer::Reply(200, "OK", R"({"updated":true,"version":"2.0.0"})"));
  ASSERT_FALSE(daemonstate::Write(Record(daemon.pid(), server.addr())));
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

// No record is written and no hooks are replaced, so real discovery fails. The error must carry
// the cause and the hint to run serve.
TEST(UpdateTest, NoDaemon) {
  HomeDir home;
  Outcome got = Call({"update"});
  EXPECT_EQ(got.code, kExitFailed);
  EXPECT_THAT(got.err, StartsWith("tessavine: cannot discover the daemon: "));
  EXPECT_THAT(got.err, HasSubstr("\nIs the daemon running? Start it with \"tessavine serve\".\n"));
}

// The client line is always 1.2.3 in this build. The daemon's JSON decides the second and third
// lines; for example, a non-string "current" leaves only a "running" line with no latest line.
TEST(VersionTest, TextForms) {
  HomeDir home;
  HolderProcess daemon;  // the recorded daemon holds the data directory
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
    ASSERT_FALSE(daemonstate::Write(Record(daemon.pid(), server.addr())));
    Outcome got = Call({"version"});
    EXPECT_EQ(got.code, kExitOK) << got.err;
    EXPECT_EQ(got.out, "client  1.2.3\n" + c.latest);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_THAT(server.Requests()[0], StartsWith("GET /api/version HTTP/1.1\r\n"));
  }
}

TEST(VersionTest, JSONAndFailures) {
  HomeDir home;
  HolderProcess daemon;  // the recorded daemon holds the data directory
  ScriptServer server(
      ScriptServer::Reply(200, "OK", "{\n  \"channel\": \"stable\",\n  \"current\": \"1.0.0\"\n}\n"));
  ASSERT_FALSE(daemonstate::Write(Record(daemon.pid(), server.addr())));
  // The daemon's pretty-printed body is emitted compactly and nested under "daemon", next to the
  // client version.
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
  // -addr wins over the recorded address, since the error comes from the failing server. Its
  // "error" text becomes the whole message.
  Outcome failed = Call({"version", "-addr", failing.addr()});
  EXPECT_EQ(failed.code, kExitFailed);
  EXPECT_EQ(failed.err, "tessavine: boom\n");
  EXPECT_EQ(failed.out, "");

  ASSERT_FALSE(daemonstate::Remove());
  // With no daemon, version still succeeds. It reports the absence in text form, and as null in
  // JSON form.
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
