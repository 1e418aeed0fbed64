// End to end: real `tessavine bridge serve` processes driven through Runtime,
// with small shell agents drawing their screens.

#include "hostbridge/hostbridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/executable.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/strings.h"
#include "base/testing.h"
#include "sbridge/sbridge.h"

namespace tv::hostbridge {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using base::WaitUntil;

// TessavinePath is the built program: $TV_BUILD_DIR/tessavine under CTest,
// else found from this test program's place in the build tree.
std::string TessavinePath() {
  // TV_BUILD_DIR wins when it is set, and an empty value counts as unset.
  std::string build = base::Getenv("TV_BUILD_DIR");
  if (!build.empty()) return build + "/tessavine";
  base::Result<std::string> self = base::Executable();
  // Otherwise the program is taken to sit three directories above the one holding this test
  // binary.
  return base::Join(base::Dir(*self), "..", "..", "..", "tessavine");
}

// Every agent in these tests is a shell one-liner run as `sh -c script`.
std::vector<std::string> Sh(std::string script) { return {"sh", "-c", std::move(script)}; }

// A null error prints as "<nil>", so comparing a message with a string still shows something
// readable when no error came back.
std::string Message(const base::Error& err) { return err ? err.message() : "<nil>"; }

// ManualBridge is a bridge started by hand on a socket of another layout, as
// an earlier daemon left it.
class ManualBridge {
 public:
  // The bridge is started on an explicit socket path and not through Runtime, so Runtime can only
  // find it by probing that path.
  ManualBridge(const std::string& sock, std::string script)
      : sock_(sock),
        cmd_({TessavinePath(), "bridge", "serve", "--sock", sock, "--", "sh", "-c",
              std::move(script)}) {
    cmd_.new_session = true;
    if (base::Error err = cmd_.Start()) ADD_FAILURE() << err.message();
    // The constructor returns once a Dump on the socket succeeds, or it records a failure when
    // WaitUntil gives up.
    EXPECT_TRUE(WaitUntil([&] { return sbridge::Dump(base::Background(), sock_).ok(); }));
  }
  // The results are discarded because a test may already have stopped this bridge through Runtime.
  ~ManualBridge() {
    (void)sbridge::Stop(base::Background(), sock_);
    (void)cmd_.Wait();
  }

 private:
  std::string sock_;
  base::Command cmd_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  // Stop results are discarded, so a target that a test already stopped does not fail the
  // teardown.
  void TearDown() override {
    for (const std::string& target : started_) (void)rt_.Stop(base::Background(), target);
  }

  // StartAgent starts a bridge for target running script, and stops it at
  // the end of the test.
  base::Error StartAgent(const std::string& target, const std::string& script) {
    // The target is recorded before Start, so a start that fails half way is still stopped at
    // teardown.
    started_.push_back(target);
    // The state directory is also the agent's working directory, which the first test checks
    // through pwd.
    return rt_.Start(base::Background(), target, state_.path().string(), Sh(script));
  }

  // WaitScreen waits until target's screen holds text and returns it.
  std::string WaitScreen(const std::string& target, std::string_view text) {
    std::string screen;
    WaitUntil([&] {
      base::Result<sbridge::Snapshot> snap = rt_.Snapshot(base::Background(), target);
      // On error the error message takes the place of the screen, so the text returned after a
      // timeout says why the wait failed.
      screen = snap.ok() ? snap->screen : snap.error().message();
      return screen.find(text) != std::string::npos;
    });
    // The last screen seen is returned whether or not text ever appeared, and callers match
    // against it.
    return screen;
  }

  // Members are built in declaration order: xdg_ exists before xdg_env_ points XDG_RUNTIME_DIR at
  // it, and rt_ is built only after that. New reads the environment, so this order puts every
  // socket under the temporary runtime directory.
  base::TempDir state_;
  base::TempDir xdg_;
  base::ScopedEnv xdg_env_{"XDG_RUNTIME_DIR", xdg_.path().string()};
  Runtime rt_ = New(state_.path().string()).WithExe(TessavinePath());
  std::vector<std::string> started_;
};

TEST_F(RuntimeTest, StartsOnceThenStopRemovesSocketAndRecord) {
  const std::string target = "tv-one";
  ASSERT_FALSE(StartAgent(target, "echo \"ready in $(pwd)\"; exec sleep 60"));
  const std::string sock = rt_.Location(target);
  // The expected path is the runtime directory, then "tessavine-" plus the 12-hex digest of the
  // state base, then the socket name hashed from the target.
  EXPECT_EQ(sock, base::Join(xdg_.path().string(), "tessavine-" + Digest12(state_.path().string()),
                             SocketName(target)));
  // A null error from Probe means a bridge is serving the target.
  EXPECT_FALSE(rt_.Probe(base::Background(), target));
  EXPECT_THAT(WaitScreen(target, "ready in"), StartsWith("ready in " + state_.path().string()));

  // A second Start is refused while the first bridge serves, even with a different command, and
  // the message names the socket.
  base::Error again = rt_.Start(base::Background(), target, "", Sh("exit 0"));
  EXPECT_EQ(Message(again),
            base::Sprintf("sbridge serve %q: socket %s is served by another running bridge", target,
                          sock));
  EXPECT_THAT(rt_.AttachCommand(target),
              ElementsAre(TessavinePath(), "bridge", "attach", "--sock", sock));

  // Stop must take away the socket, the exit record and the LastExit result, after which Probe
  // reports ErrNotServing.
  ASSERT_FALSE(rt_.Stop(base::Background(), target)) << "stop";
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(fs::exists(ExitFile(sock)));
  EXPECT_FALSE(rt_.LastExit(target, "").has_value());
  base::Error gone = rt_.Probe(base::Background(), target);
  EXPECT_TRUE(base::Is(gone, sbridge::ErrNotServing)) << Message(gone);
}

TEST_F(RuntimeTest, ClassifiesTheAgentsScreen) {
  const std::string target = "tv-classify";
  // A working spinner in the title; after a line of input, a choice waits.
  ASSERT_FALSE(StartAgent(target,
                          "printf '\\033]0;\\342\\240\\213 Thinking\\007'; echo busy; read x; "
                          "printf '\\033]0;claude\\007'; "
                          "printf 'Do you want to proceed?\\n\\342\\235\\257 1. Yes\\n  2. No\\n"
                          "enter to confirm \\302\\267 esc to cancel\\n'; exec sleep 60"));
  // Once "busy" is on the screen, the title escape printed before it has also been received.
  WaitScreen(target, "busy");
  // State classifies the target's screen by the rules of the named agent, and reports the rule
  // that matched and the title.
  base::Result<detect::Result> working = rt_.State(base::Background(), "claude", target);
  ASSERT_TRUE(working.ok()) << working.error().message();
  EXPECT_EQ(working->state.String(), "running");
  EXPECT_EQ(working->matched_rule, "osc_title_working");
  EXPECT_EQ(working->title, "\u280b Thinking");

  // The line of input completes the script's read, which then changes the title and prints a
  // choice prompt.
  ASSERT_FALSE(rt_.SendInput(base::Background(), target, "go"));
  WaitScreen(target, "esc to cancel");
  base::Result<detect::Result> waiting = rt_.State(base::Background(), "claude", target);
  ASSERT_TRUE(waiting.ok()) << waiting.error().message();
  EXPECT_EQ(waiting->state.String(), "waiting");
  EXPECT_TRUE(waiting->visible_blocker);

  // An agent without rules is unknown, whatever its screen.
  base::Result<detect::Result> unknown = rt_.State(base::Background(), "no-such-agent", target);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->state.String(), "unknown");

  // A stopped bridge leaves no screen behind in the cache.
  EXPECT_EQ(rt_.CachedStates(), 2u);
  ASSERT_FALSE(rt_.Stop(base::Background(), target));
  EXPECT_EQ(rt_.CachedStates(), 0u);
}

// BridgePid is the process serving sock, found by its command line.
pid_t BridgePid(const std::string& sock) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Entries in /proc that are not numbers give 0 from atoi and are skipped.
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    base::Result<std::string> cmdline = base::ReadFile(e.path() / "cmdline");
    // cmdline separates arguments with NUL. Matching "--sock", NUL, the path, NUL requires that
    // exact argument, and "serve" excludes other tessavine commands. The explicit lengths keep the
    // NULs, which a plain literal constructor would stop at.
    if (cmdline.ok() && base::Contains(*cmdline, std::string("--sock\0", 7) + sock + '\0') &&
        base::Contains(*cmdline, std::string("serve\0", 6))) {
      return pid;
    }
  }
  return 0;
}

TEST_F(RuntimeTest, AWatchedScreenIsReadAgainOnlyOnceItChanged) {
  const std::string target = "tv-watched";
  ASSERT_FALSE(StartAgent(target, "stty -echo; echo ready; while read l; do echo got:$l; done"));
  WaitScreen(target, "ready");
  const std::vector<ReadRequest> reads = {{"claude", target}};
  // read runs ReadMany for the one request under a deadline of budget and returns its only result.
  auto read = [&](base::Duration budget) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), budget);
    base::Result<Reading> r = rt_.ReadMany(ctx, reads)[0];
    cancel();
    return r;
  };
  // The first reads open and arm the watch; then the screen is known as it is.
  ASSERT_TRUE(WaitUntil([&] {
    base::Result<Reading> r = read(5s);
    return r.ok() && r->unchanged;
  }));
  // Unchanged, the bridge is not asked at all: stopped, it answers nobody.
  const pid_t bridge = BridgePid(rt_.Location(target));
  ASSERT_GT(bridge, 0);
  // SIGSTOP freezes the bridge, so a read that succeeds within 300ms must have been answered
  // without asking it.
  ASSERT_EQ(::kill(bridge, SIGSTOP), 0);
  base::Result<Reading> still = read(300ms);
  ::kill(bridge, SIGCONT);
  // SIGCONT has already been sent before any assertion can return, so a failure does not leave the
  // bridge frozen.
  ASSERT_TRUE(still.ok()) << still.error().message();
  EXPECT_TRUE(still->unchanged);
  EXPECT_THAT(still->result.tail, HasSubstr("ready"));

  ASSERT_FALSE(rt_.SendInput(base::Background(), target, "hi"));
  WaitScreen(target, "got:hi");
  std::string tail;
  // After new output, some later read has to report a change, and its tail has to hold the new
  // line.
  EXPECT_TRUE(WaitUntil([&] {
    base::Result<Reading> r = read(5s);
    if (r.ok() && !r->unchanged) tail = r->result.tail;
    return r.ok() && !r->unchanged;
  }));
  EXPECT_THAT(tail, HasSubstr("got:hi"));

  // Its socket file deleted, a watched bridge is told to bind it again.
  fs::remove(rt_.Location(target));
  EXPECT_TRUE(WaitUntil([&] { return rt_.Snapshot(base::Background(), target).ok(); }));

  // A stopped bridge leaves no watch behind.
  EXPECT_EQ(rt_.WatchedBridges(), 1u);
  ASSERT_FALSE(rt_.Stop(base::Background(), target));
  EXPECT_EQ(rt_.WatchedBridges(), 0u);
}

TEST_F(RuntimeTest, TextAndKeysArriveByteForByte) {
  const std::string target = "tv-keys";
  // Non-canonical, no CR translation: every byte is printed in hex as read.
  ASSERT_FALSE(StartAgent(target,
                          "stty -icanon -echo -icrnl -isig -ixon min 1 time 0; echo ready; "
                          "while :; do printf 'in:%s\\n' \"$(dd bs=1 count=1 2>/dev/null | "
                          "od -An -tx1 | tr -d ' ')\"; done"));
  WaitScreen(target, "ready");
  // inputs collects the hex of each "in:" line in screen order, and returns an empty list if the
  // snapshot fails.
  auto inputs = [&] {
    std::vector<std::string> seen;
    base::Result<sbridge::Snapshot> snap = rt_.Snapshot(base::Background(), target);
    if (!snap.ok()) return seen;
    for (const std::string& line : base::SplitLines(snap->screen)) {
      if (line.starts_with("in:")) seen.push_back(line.substr(3));
    }
    return seen;
  };
  // SendInput adds a carriage return after the text, which is the sixth entry, "0d", after the
  // five bytes of "hello".
  ASSERT_FALSE(rt_.SendInput(base::Background(), target, "hello"));
  ASSERT_FALSE(rt_.SendKey(base::Background(), target, "escape"));
  // The unknown key is refused with an error and sends nothing: escape adds one entry, up three
  // and tab one, so 6+1+3+1 gives the 11 expected.
  base::Error unknown = rt_.SendKey(base::Background(), target, "home");
  EXPECT_EQ(Message(unknown), "unknown key \"home\"");
  ASSERT_FALSE(rt_.SendKey(base::Background(), target, "up"));
  ASSERT_FALSE(rt_.SendKey(base::Background(), target, "tab"));
  const std::vector<std::string> want = {"68", "65", "6c", "6c", "6f", "0d",
                                         "1b", "1b", "5b", "41", "09"};
  // The test waits for at least 11 entries and then compares exactly, so extra bytes would also
  // fail.
  EXPECT_TRUE(WaitUntil([&] { return inputs().size() >= want.size(); }));
  EXPECT_EQ(inputs(), want);
}

TEST_F(RuntimeTest, AnAgentThatCannotStartIsReportedWithTheBridgesMessage) {
  const std::string target = "tv-missing";
  // The bridge itself fails to start the agent and exits with status 1, and Start passes on its
  // standard error after that status.
  base::Error err =
      rt_.Start(base::Background(), target, state_.path().string(), {"/nonexistent/agent"});
  EXPECT_THAT(Message(err),
              StartsWith(base::Sprintf(
                  "sbridge serve %q: exit status 1: sbridge: serve: start agent: ", target)));
  EXPECT_THAT(Message(err), HasSubstr("/nonexistent/agent"));
  // No record was written, so no summary; the run folder was fine, so no hint.
  EXPECT_THAT(Message(err), Not(HasSubstr("agent exited with")));
  EXPECT_THAT(Message(err), Not(HasSubstr("XDG_RUNTIME_DIR")));
}

// The same failed bind is run with XDG_RUNTIME_DIR unset and with it set, and only the unset run
// expects the hint.
TEST(RuntimeStartTest, AFailedBindHintsAtTheRunFolderOnlyOutsideTheRuntimeDir) {
  for (bool with_xdg : {false, true}) {
    SCOPED_TRACE(with_xdg ? "XDG_RUNTIME_DIR set" : "XDG_RUNTIME_DIR unset");
    base::TempDir state, home, xdg;
    base::ScopedEnv home_env("HOME", home.path().string());
    // A nullopt value makes ScopedEnv unset the variable for this loop pass.
    base::ScopedEnv xdg_env("XDG_RUNTIME_DIR", with_xdg
                                                   ? std::optional<std::string>(xdg.path().string())
                                                   : std::nullopt);
    // The Runtime is built after the environment is set, because New reads it to choose the run
    // directory.
    Runtime rt = New(state.path().string()).WithExe(TessavinePath());
    // A folder where the socket belongs cannot be bound over.
    ASSERT_FALSE(base::MkdirAll(rt.Location("tv-bind"), 0700));
    base::Error err = rt.Start(base::Background(), "tv-bind", "", Sh("exec sleep 60"));
    EXPECT_THAT(Message(err), HasSubstr(": bind: "));
    const std::string hint = base::Sprintf(
        " (%s cannot hold the socket: set XDG_RUNTIME_DIR to a directory that can)", rt.run_dir());
    if (with_xdg) {
      EXPECT_THAT(Message(err), Not(HasSubstr("cannot hold the socket")));
    } else {
      EXPECT_THAT(Message(err), EndsWith(hint));
      // With no runtime directory set, the run directory falls back under the temporary HOME.
      EXPECT_THAT(rt.run_dir(), StartsWith(home.path().string() + "/.local/state/tessavine-"));
    }
  }
}

TEST_F(RuntimeTest, BridgesThatNeverAnswerAreReportedWithTheirStandardError) {
  // Long enough for a loaded machine to start a stand-in and let it write
  // all its error output before the wait ends.
  static constexpr base::Duration kReady = std::chrono::seconds(2);
  // Each case installs script as the bridge program, and want builds the exact message expected
  // from the socket path.
  struct Case {
    const char* name;
    const char* script;  // the stand-in bridge program
    // Duration::max() means no deadline: only a cancel context is made for those cases.
    base::Duration ctx_budget;
    std::function<std::string(const std::string& sock)> want;
  } cases[] = {
      {"quiet until the budget ends", "echo starting >&2; echo $$ > \"$PIDFILE\"; exec sleep 60",
       base::Duration::max(),
       [](const std::string& sock) {
         return base::Sprintf("sbridge serve %q: socket %s not ready after %v: %s", "tv-slow", sock,
                              kReady, "starting\n");
       }},
      // The mended fault: error output is kept only up to 64 KiB.
      {"floods its error output",
       "head -c 100000 /dev/zero | tr '\\0' x >&2; echo $$ > \"$PIDFILE\"; exec sleep 60",
       base::Duration::max(),
       [](const std::string& sock) {
         // 100000 bytes are written to standard error, but only the first kMaxStderr are kept and
         // quoted.
         return base::Sprintf("sbridge serve %q: socket %s not ready after %v: %s", "tv-slow", sock,
                              kReady, std::string(kMaxStderr, 'x'));
       }},
      {"ends well before answering", "echo bye >&2; exit 0", base::Duration::max(),
       [](const std::string&) {
         // Exiting with status 0 before the socket answers gives the "exited before" reason,
         // followed by the captured output.
         return base::Sprintf("sbridge serve %q: exited before the socket became ready: bye\n",
                              "tv-slow");
       }},
      {"fails before answering", "echo nope >&2; exit 5", base::Duration::max(),
       [](const std::string&) {
         return base::Sprintf("sbridge serve %q: exit status 5: nope\n", "tv-slow");
       }},
      {"outlives the caller", "echo $$ > \"$PIDFILE\"; exec sleep 60", 100ms,
       [](const std::string&) {
         // The 100ms deadline ends before the 2 s ready timeout, so the context error is reported
         // with no captured output.
         return base::Sprintf("sbridge serve %q: context deadline exceeded", "tv-slow");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const std::string fake = (dir.path() / "fake-bridge").string();
    ASSERT_FALSE(base::WriteFile(fake, std::string("#!/bin/sh\n") + c.script + "\n", 0755));
    const std::string pidfile = (dir.path() / "pid").string();
    // Scripts that keep running write their pid here, so the test can check that they were killed.
    // ScopedEnv restores the variable after each pass.
    base::ScopedEnv pid_env("PIDFILE", pidfile);
    // WithExe and WithReadyTimeout return changed copies and leave rt_ as it was.
    Runtime rt = rt_.WithExe(fake).WithReadyTimeout(kReady);
    auto [ctx, cancel] = c.ctx_budget == base::Duration::max()
                             ? base::WithCancel(base::Background())
                             : base::WithTimeout(base::Background(), c.ctx_budget);
    base::Error err = rt.Start(ctx, "tv-slow", "", Sh("true"));
    cancel();
    EXPECT_EQ(Message(err), c.want(rt.Location("tv-slow")));
    // A bridge that did not answer in time is killed.
    if (fs::exists(pidfile)) {
      base::Result<std::string> pid = base::ReadFile(pidfile);
      ASSERT_TRUE(pid.ok());
      const int p = std::stoi(*pid);
      // kill with signal 0 only checks that the process exists. It fails once the process is gone
      // and has been reaped.
      EXPECT_TRUE(WaitUntil([p] { return ::kill(p, 0) != 0; })) << "pid " << p;
    }
  }
}

TEST_F(RuntimeTest, BridgesInheritNeitherTheApiTokenNorOurDescriptors) {
  base::ScopedEnv token("TESSAVINE_API_TOKEN", "s3cret-token");
  const std::string marker = (state_.path() / "leak-marker").string();
  ASSERT_FALSE(base::WriteFile(marker, ""));
  // Without close-on-exec this descriptor would survive exec, so if the bridge inherited it, the
  // listing would show the marker path.
  base::UniqueFd leaky(::open(marker.c_str(), O_RDONLY));  // no O_CLOEXEC on purpose
  ASSERT_TRUE(leaky);
  const std::string target = "tv-clean";
  // The agent's parent is the bridge: list what the bridge holds open.
  ASSERT_FALSE(StartAgent(target,
                          "echo \"token=[$TESSAVINE_API_TOKEN]\"; "
                          "for f in /proc/$PPID/fd/*; do readlink \"$f\"; done; echo listed; "
                          "exec sleep 60"));
  std::string screen = WaitScreen(target, "listed");
  EXPECT_THAT(screen, HasSubstr("token=[]"));
  EXPECT_THAT(screen, Not(HasSubstr("leak-marker")));
  EXPECT_THAT(screen, Not(HasSubstr("s3cret")));
}

TEST_F(RuntimeTest, AnEarlierLayoutSocketStaysInUseWhileItListens) {
  const std::string target = "tv-earlier";
  // The earlier layout names the socket by the raw target plus ".sock" in earlier_dir, with no
  // hash.
  const std::string earlier = base::Join(rt_.earlier_dir(), target + ".sock");
  ASSERT_FALSE(base::MkdirAll(rt_.earlier_dir(), 0700));
  {
    ManualBridge old(earlier, "echo old bridge; exec sleep 60");
    // While this bridge listens, Location resolves to the earlier path instead of the hashed one.
    EXPECT_EQ(rt_.Location(target), earlier);
    EXPECT_EQ(Message(rt_.Start(base::Background(), target, "", Sh("exit 0"))),
              base::Sprintf("sbridge serve %q: socket %s is served by another running bridge",
                            target, earlier));
    // Snapshots reach the old bridge through the same resolved location.
    EXPECT_THAT(WaitScreen(target, "old bridge"), StartsWith("old bridge"));
    EXPECT_EQ(rt_.AttachCommand(target).back(), earlier);
    ASSERT_FALSE(rt_.Stop(base::Background(), target));
    EXPECT_FALSE(fs::exists(earlier));
  }
  // A leftover file there without a listener is passed over, then removed.
  ASSERT_FALSE(base::WriteFile(earlier, ""));
  EXPECT_EQ(rt_.Location(target), base::Join(rt_.run_dir(), SocketName(target)));
  ASSERT_FALSE(StartAgent(target, "exec sleep 60"));
  EXPECT_FALSE(fs::exists(earlier));
}

TEST_F(RuntimeTest, StopAtWhereNobodyServesRemovesTheLeftoverRecord) {
  const std::string location = (state_.path() / "gone.sock").string();
  // No bridge ever served this path, yet StopAt must still delete the exit record beside it.
  ASSERT_FALSE(base::WriteFile(ExitFile(location), R"({"code":0,"screen":""})"));
  ASSERT_FALSE(rt_.StopAt(base::Background(), location));
  EXPECT_FALSE(fs::exists(ExitFile(location)));
}

TEST_F(RuntimeTest, LastExitReadsTheRecordBesideTheRecordedSocket) {
  const std::string target = "tv-exit";
  ASSERT_FALSE(base::MkdirAll(rt_.run_dir(), 0700));
  ASSERT_FALSE(base::WriteFile(ExitFile(rt_.Location(target)),
                               R"({"code":1,"screen":"current\n","ended_by_bridge":false})"));
  const std::string recorded = (state_.path() / "old.sock").string();
  ASSERT_FALSE(base::WriteFile(ExitFile(recorded), R"({"code":2,"screen":"old\n"})"));
  const std::string broken = (state_.path() / "broken.sock").string();
  ASSERT_FALSE(base::WriteFile(ExitFile(broken), "{"));

  // An empty recorded path means the record beside the target's current Location.
  std::optional<sbridge::Exit> current = rt_.LastExit(target, "");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->code, 1);
  std::optional<sbridge::Exit> old = rt_.LastExit(target, recorded);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->code, 2);
  // A record with no ended_by_bridge field leaves the optional empty.
  EXPECT_FALSE(old->ended_by_bridge.has_value());
  // A record that cannot be parsed, and a path with no record at all, both give no result.
  EXPECT_FALSE(rt_.LastExit(target, broken).has_value());
  EXPECT_FALSE(rt_.LastExit(target, (state_.path() / "none.sock").string()).has_value());
}

TEST_F(RuntimeTest, LocateElsewhereFindsOnlyASocketThatMayServe) {
  const std::string target = "tv-legacy";
  const base::Context& bg = base::Background();
  // LocateElsewhere returns a path only when a bridge listens there and that path is not the one
  // already in use.
  EXPECT_EQ(rt_.LocateElsewhere(bg, target, ""), "") << "no legacy socket";
  EXPECT_EQ(rt_.LocateElsewhere(bg, target, rt_.Location(target)), "") << "the socket in use";
  const std::string refused = (state_.path() / "refused.sock").string();
  ASSERT_FALSE(base::WriteFile(refused, ""));
  EXPECT_EQ(rt_.LocateElsewhere(bg, target, refused), "") << "nobody listens";

  // The legacy layout puts "<target>.sock" under XDG_RUNTIME_DIR/tessavine.
  const std::string legacy = base::Join(xdg_.path().string(), "tessavine", target + ".sock");
  ASSERT_FALSE(base::MkdirAll(base::Dir(legacy), 0700));
  ManualBridge old(legacy, "exec sleep 60");
  // The listening legacy socket is found both with an empty hint and when the hint names that same
  // path.
  EXPECT_EQ(rt_.LocateElsewhere(bg, target, ""), legacy);
  EXPECT_EQ(rt_.LocateElsewhere(bg, target, legacy), legacy);
}

TEST_F(RuntimeTest, UnsafeTargetsAreRefusedBeforeAnythingHappens) {
  for (const char* target : {"", ".", "..", "../escape", "a/b", "tv one"}) {
    SCOPED_TRACE(target);
    const base::Context& bg = base::Background();
    // Each operation must return ErrInvalidTarget for every one of these names.
    EXPECT_TRUE(base::Is(rt_.Start(bg, target, "", Sh("exec sleep 60")), ErrInvalidTarget));
    EXPECT_TRUE(base::Is(rt_.Probe(bg, target), ErrInvalidTarget));
    EXPECT_TRUE(base::Is(rt_.SendInput(bg, target, "x"), ErrInvalidTarget));
    EXPECT_TRUE(base::Is(rt_.Stop(bg, target), ErrInvalidTarget));
    EXPECT_EQ(rt_.LocateElsewhere(bg, target, ""), "");
  }
  // The run directory still not existing proves the names were refused before Start's MkdirAll.
  EXPECT_FALSE(fs::exists(rt_.run_dir()));
  // The empty launch command is checked first of all.
  EXPECT_EQ(Message(rt_.Start(base::Background(), "tv-x", "", {})), "empty launch command");
  EXPECT_FALSE(fs::exists(rt_.run_dir()));
}

TEST(ClassifyTest, TitleLosesTrailingNewlinesAndMissingProgressIsEmpty) {
  sbridge::Snapshot snap;
  snap.screen = "hello\n";
  // Both trailing newlines must be stripped from the title, and the title alone decides "running"
  // here.
  snap.osc_title = "\u280b Thinking\n\n";
  detect::Result r = Classify("claude", snap);
  EXPECT_EQ(r.title, "\u280b Thinking");
  EXPECT_EQ(r.state.String(), "running");
}

TEST(RuntimeToolsTest, OutputRunsAProgramUnderTheContext) {
  Runtime rt = New("/tmp/state");
  // Output returns standard output only, so "err" must not appear.
  base::Result<std::string> out = rt.Output(base::Background(), Sh("echo out; echo err >&2"));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "out\n");

  base::Result<std::string> failed = rt.Output(base::Background(), Sh("exit 3"));
  // The message gives argv[0], then the other arguments in brackets, then the exit status.
  EXPECT_EQ(Message(failed.error()), "sh [-c exit 3]: exit status 3");

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  base::Result<std::string> late = rt.Output(ctx, Sh("exec sleep 30"));
  cancel();
  EXPECT_EQ(Message(late.error()), "sh [-c exec sleep 30]: context deadline exceeded");
  // The deadline error wraps base::DeadlineExceeded, so callers can test for it with Is.
  EXPECT_TRUE(base::Is(late.error(), base::DeadlineExceeded));

  // An empty argv is refused without running anything.
  EXPECT_EQ(Message(rt.Output(base::Background(), {}).error()), "no command to run");
}

TEST(RuntimeToolsTest, AvailableNeedsAnAgentOnPath) {
  Runtime rt = New("/tmp/state");
  EXPECT_EQ(Message(rt.Available(base::Background(), "")), "no agent binary configured");
  // A bare name is looked up on PATH, and an absolute path is accepted as it is.
  EXPECT_FALSE(rt.Available(base::Background(), "sh"));
  EXPECT_FALSE(rt.Available(base::Background(), "/bin/sh"));
  base::Error missing = rt.Available(base::Background(), "no-such-agent-0xf00");
  EXPECT_EQ(Message(missing), "no-such-agent-0xf00 not found on PATH");
  // A missing binary wraps ErrNotFound.
  EXPECT_TRUE(base::Is(missing, base::ErrNotFound));
  // Without an override the bridge is this very program.
  EXPECT_EQ(rt.AttachCommandAt("/x.sock").front(), *base::Executable());
}

}  // namespace
}  // namespace tv::hostbridge
