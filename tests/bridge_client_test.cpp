// End to end: `tessavine bridge attach | dump | send | stop` against real
// bridges, from pipes and from a real terminal (a tmux pane).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/testing.h"
#include "sbridge/proto/proto.h"
#include "sbridge/sbridge.h"

namespace tv {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using base::WaitUntil;

// Agent is a bridge running a shell script, stopped when the test ends.
class Agent {
 public:
  // The socket is named after name inside dir, so several agents can share one temporary folder.
  Agent(const base::TempDir& dir, std::string script, std::string name = "a")
      : sock((dir.path() / (name + ".sock")).string()),
        cmd_({TV_TESSAVINE, "bridge", "serve", "--sock", sock, "--", "sh", "-c",
              std::move(script)}) {
    // The bridge starts in a session of its own, as bridges do when they are served for real.
    cmd_.new_session = true;
    cmd_.stderr_io = base::Stdio::Buffer();
    if (base::Error err = cmd_.Start()) ADD_FAILURE() << err.message();
    // The constructor returns only once a dump succeeds, so the socket is already being served
    // when a test starts. On timeout, the failure shows the bridge's standard error.
    EXPECT_TRUE(WaitUntil([this] { return sbridge::Dump(base::Background(), sock).ok(); }))
        << cmd_.stderr_buffer();
  }
  // Errors are ignored here because the test may already have stopped the bridge or seen it exit.
  ~Agent() {
    (void)sbridge::Stop(base::Background(), sock);
    (void)cmd_.Wait();
  }

  // On failure the error text is returned in place of the screen, so a WaitFor search keeps
  // polling and a failed expectation shows why.
  std::string Screen() const {
    base::Result<sbridge::Snapshot> snap = sbridge::Dump(base::Background(), sock);
    return snap.ok() ? snap->screen : snap.error().message();
  }
  // The last screen read is returned even when WaitUntil gives up, so the caller's expectation
  // reports what was there.
  std::string WaitFor(std::string_view text) const {
    std::string screen;
    WaitUntil([&] {
      screen = Screen();
      return screen.find(text) != std::string::npos;
    });
    return screen;
  }

  const std::string sock;

 private:
  base::Command cmd_;
};

struct Outcome {
  // -1 stays only if the code is never set from Run.
  int code = -1;
  std::string out, err;
};

// Tessavine runs the program with args and input on standard input.
Outcome Tessavine(std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(), TV_TESSAVINE);
  base::Command cmd(std::move(args));
  cmd.stdin_io = base::Stdio::String(std::move(input));
  cmd.stdout_io = base::Stdio::Buffer();
  cmd.stderr_io = base::Stdio::Buffer();
  // The 60-second limit ends a client that hangs, so the test fails rather than blocking.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  Outcome run;
  run.code = base::ExitCode(cmd.Run(ctx));
  cancel();
  run.out = cmd.stdout_buffer();
  run.err = cmd.stderr_buffer();
  return run;
}

// A script that prints every byte it reads, in hex, one per line.
constexpr const char* kHexEcho =
    "stty -icanon -echo -icrnl -isig -ixon min 1 time 0; echo ready; "
    "while :; do printf 'in:%s\\n' \"$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' ')\"; "
    "done";

// Each "in:" line of the agent's screen gives one byte read by kHexEcho, in order, as two hex
// digits (for example "in:68" gives "68").
std::vector<std::string> Inputs(const Agent& agent) {
  std::vector<std::string> seen;
  for (const std::string& line : base::SplitLines(agent.Screen())) {
    if (line.starts_with("in:")) seen.push_back(line.substr(3));
  }
  return seen;
}

TEST(BridgeClientTest, UsageAndFlagProblems) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  } cases[] = {
      {{"bridge", "attach"}, 2, "usage: tessavine bridge attach --sock PATH\n"},
      {{"bridge", "dump"}, 2, "usage: tessavine bridge dump --sock PATH\n"},
      {{"bridge", "send", "--text", "x"},
       2,
       "usage: tessavine bridge send --sock PATH --text STRING [--enter]  (or pipe input on "
       "stdin)\n"},
      {{"bridge", "stop", "--timeout", "5s"},
       2,
       "usage: tessavine bridge stop --sock PATH [--timeout DUR]\n"},
      {{"bridge", "dump", "-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of dump:\n"},
      {{"bridge", "stop", "--sock", "x", "--timeout", "soon"}, 2, "invalid value \"soon\""},
      {{"bridge", "send", "-h"}, 0, "Usage of send:\n"},
  };
  // Misuse exits with 2 and help asked for with -h exits with 0. Either way the text goes to
  // standard error and nothing goes to standard output.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Outcome run = Tessavine(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_THAT(run.err, StartsWith(c.err_start));
    EXPECT_EQ(run.out, "");
  }
  Outcome help = Tessavine({"bridge", "stop", "--help"});
  // The help text must state the stop budget's default and how the grace period follows from it:
  // with the default of 10s the grace is 8s.
  EXPECT_THAT(help.err, HasSubstr("overall stop budget (grace = budget - 2s) (default 10s)"));
}

TEST(BridgeClientTest, WithoutABridge) {
  base::TempDir dir;
  const std::string sock = (dir.path() / "none.sock").string();
  // Stopping a socket nobody serves counts as done: exit 0 and no message. Dump, send and attach
  // fail with 1.
  Outcome stop = Tessavine({"bridge", "stop", "--sock", sock});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.err, "");
  Outcome dump = Tessavine({"bridge", "dump", "--sock", sock});
  EXPECT_EQ(dump.code, 1);
  EXPECT_THAT(dump.err, StartsWith(base::Sprintf(
                            "sbridge: dump: sbridge dump %q: no bridge serving: ", sock)));
  Outcome send = Tessavine({"bridge", "send", "--sock", sock, "--enter"});
  EXPECT_EQ(send.code, 1);
  EXPECT_THAT(send.err, StartsWith("sbridge: send: sbridge send "));
  Outcome attach = Tessavine({"bridge", "attach", "--sock", sock});
  EXPECT_EQ(attach.code, 1);
  EXPECT_THAT(attach.err, StartsWith("sbridge: attach: dial unix "));
}

TEST(BridgeClientTest, DumpPrintsTheSnapshotRecord) {
  base::TempDir dir;
  // The OSC 0 sequence sets the title to "a<b" before the line "one" is printed. exec sleep keeps
  // the agent alive while the dump runs.
  Agent agent(dir, "printf '\\033]0;a<b\\007one\\n'; exec sleep 60");
  agent.WaitFor("one");
  Outcome dump = Tessavine({"bridge", "dump", "--sock", agent.sock});
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.out, "{\"screen\":\"one\\n" + base::Repeat("\\n", 23) +
                          "\",\"osc_title\":\"a\\u003cb\",\"osc_progress\":null}\n");
}

TEST(BridgeClientTest, SendDeliversExactlyItsInput) {
  const struct {
    std::vector<std::string> flags;
    std::string stdin_text;
    std::vector<std::string> want;
  } cases[] = {
      {{"--text", "hi", "--enter"}, "", {"68", "69", "0d"}},
      {{"--enter"}, "ignored", {"0d"}},
      {{"--text", "hi"}, "", {"68", "69"}},
      {{}, "xy", {"78", "79"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.flags, " ") + " <" + c.stdin_text);
    base::TempDir dir;
    // A fresh agent for each case keeps one case's bytes from mixing with the next case's.
    Agent agent(dir, kHexEcho);
    agent.WaitFor("ready");
    std::vector<std::string> args = {"bridge", "send", "--sock", agent.sock};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome send = Tessavine(args, c.stdin_text);
    EXPECT_EQ(send.code, 0) << send.err;
    // A marker sent behind shows that nothing else came before it.
    ASSERT_FALSE(sbridge::Send(base::Background(), agent.sock, "."));
    std::vector<std::string> want = c.want;
    want.push_back("2e");
    // Waiting for at least as many bytes as wanted, then comparing exactly, catches both missing
    // bytes and extra ones.
    EXPECT_TRUE(WaitUntil([&] { return Inputs(agent).size() >= want.size(); }));
    EXPECT_EQ(Inputs(agent), want);
  }
}

// With a terminal on standard input and neither --text nor --enter, send exits with 2 and a usage
// message. A missing bridge exits with 1, so the exit code 2 shows the usage check comes before
// any dialing.
TEST(BridgeClientTest, SendFromATerminalNeedsTextOrEnter) {
  // This is the usual pseudo-terminal setup. O_NOCTTY keeps the test process from taking the
  // terminal as its controlling terminal.
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  base::UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);
  base::Command cmd({TV_TESSAVINE, "bridge", "send", "--sock", "/nonexistent.sock"});
  cmd.stdin_io = base::Stdio::Fd(slave.get());
  cmd.stderr_io = base::Stdio::Buffer();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  EXPECT_EQ(base::ExitCode(cmd.Run(ctx)), 2);
  cancel();
  EXPECT_THAT(cmd.stderr_buffer(), StartsWith("usage: tessavine bridge send --sock PATH"));
}

TEST(BridgeClientTest, AttachFromAPipeShowsRepaintAndLiveOutput) {
  const struct {
    const char* name;
    const char* osc;  // what the agent writes after reading a line
    // After a line is read, the agent either sets the background colour or only asks for it. Only
    // setting it must make attach end with OSC 111, which resets the background.
    bool reset;       // attach ends with OSC 111
  } cases[] = {
      {"sets the background", "\\033]11;rgb:1111/2222/3333\\007", true},
      {"only queries it", "\\033]11;?\\007", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    Agent agent(
        dir, base::Sprintf("echo first; read l; echo \"got:$l\"; printf '%s'; sleep 0.2", c.osc));
    agent.WaitFor("first");
    // The piped "typed" line answers the agent's read. The attach ends when the agent exits after
    // its short sleep.
    Outcome attach = Tessavine({"bridge", "attach", "--sock", agent.sock}, "typed\n");
    EXPECT_EQ(attach.code, 0);
    EXPECT_THAT(attach.out, HasSubstr("first"));      // the repaint
    EXPECT_THAT(attach.out, HasSubstr("got:typed"));  // live output
    if (c.reset) {
      EXPECT_THAT(attach.out, EndsWith("\x1b]111\x07"));
    } else {
      EXPECT_THAT(attach.out, Not(HasSubstr("\x1b]111")));
    }
    // The detach notice goes to standard error, keeping standard output to the agent's bytes and
    // the reset.
    EXPECT_EQ(attach.err, "\n[sbridge] detached\n");
  }
}

TEST(BridgeClientTest, ASecondAttachTakesOver) {
  base::TempDir dir;
  Agent agent(dir, "echo first; exec sleep 60");
  agent.WaitFor("first");
  base::Command first({TV_TESSAVINE, "bridge", "attach", "--sock", agent.sock});
  // An open pipe means standard input never reaches its end, so the first attach ends only through
  // the takeover.
  first.stdin_io = base::Stdio::Pipe();  // kept open: only the bridge ends it
  first.stdout_io = base::Stdio::Buffer();
  first.stderr_io = base::Stdio::Buffer();
  ASSERT_FALSE(first.Start());
  // Waiting for the repaint makes sure the first attach is live before the second one starts, so
  // the second really takes over.
  ASSERT_TRUE(WaitUntil([&] { return first.stdout_buffer().find("first") != std::string::npos; }));

  base::Command second({TV_TESSAVINE, "bridge", "attach", "--sock", agent.sock});
  second.stdin_io = base::Stdio::Pipe();
  second.stdout_io = base::Stdio::Buffer();
  second.stderr_io = base::Stdio::Buffer();
  ASSERT_FALSE(second.Start());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  EXPECT_FALSE(first.Wait(ctx));
  // The takeover notice goes into the terminal stream with CRLF line ends. The detach notice still
  // goes to standard error.
  EXPECT_THAT(first.stdout_buffer(), EndsWith("\r\n[sbridge] taken over by a new client\r\n"));
  EXPECT_EQ(first.stderr_buffer(), "\n[sbridge] detached\n");

  // Stopping the bridge is what ends the second attach, since its standard input also stays open.
  ASSERT_FALSE(sbridge::Stop(base::Background(), agent.sock));
  EXPECT_FALSE(second.Wait(ctx));
  cancel();
  EXPECT_EQ(second.stderr_buffer(), "\n[sbridge] detached\n");
}

// Tmux is a private tmux server whose panes are real terminals.
class Tmux {
 public:
  // A socket in the temporary folder gives the test a tmux server of its own, apart from any other
  // tmux server.
  explicit Tmux(const base::TempDir& dir) : sock_((dir.path() / "tmux.sock").string()) {}
  ~Tmux() { (void)Do({"kill-server"}); }

  base::Result<std::string> Do(std::vector<std::string> args) {
    // "-f /dev/null" keeps any user tmux configuration out of the panes.
    args.insert(args.begin(), {"tmux", "-S", sock_, "-f", "/dev/null"});
    base::Command cmd(std::move(args));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    base::Result<std::string> out = cmd.Output(ctx);
    cancel();
    return out;
  }
  // NewSession starts a 100x30 window running a shell command line.
  base::Error NewSession(const std::string& line) {
    base::Result<std::string> out =
        Do({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "sh", "-c", line});
    return out.ok() ? base::Error() : out.error();
  }
  std::string Pane() {
    base::Result<std::string> out = Do({"capture-pane", "-p", "-t", "t"});
    return out.ok() ? *out : out.error().message();
  }
  std::string WaitPane(std::string_view text) {
    std::string pane;
    WaitUntil([&] {
      pane = Pane();
      return pane.find(text) != std::string::npos;
    });
    return pane;
  }
  // Keys types keys and then presses Enter.
  void Keys(const std::string& keys) { (void)Do({"send-keys", "-t", "t", keys, "Enter"}); }
  // Type types keys without Enter.
  void Type(const std::string& keys) { (void)Do({"send-keys", "-t", "t", "-l", keys}); }
  // HasLine tells whether a line of the pane is line.
  bool HasLine(const std::string& line) {
    std::vector<std::string> lines = base::SplitLines(Pane());
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  std::string sock_;
};

// The pane's command: note the terminal's modes, attach, note them again.
std::string AttachLine(const base::TempDir& dir, const std::string& sock) {
  // The inner sh writes its own pid and then execs the attach, so the pid file holds the attach
  // client's pid. The two stty -g files let a test compare the terminal's modes before and after.
  // The status line and DONE mark the attach's end, and sleep 60 keeps the pane open for capture.
  const std::string d = dir.path().string();
  return base::Sprintf(
      "stty -g > %s/before; sh -c 'echo $$ > %s/pid; exec %s bridge attach --sock %s'; "
      "echo \"status=$?\"; stty -g > %s/after; echo DONE; sleep 60",
      d, d, TV_TESSAVINE, sock, d);
}

TEST(BridgeAttachTerminalTest, RepaintLiveOutputResizeAndDetach) {
  base::TempDir dir;
  Agent agent(dir,
              "echo 'agent screen ready'; while read l; do case \"$l\" in "
              "size) echo \"size:$(stty size)\";; quit) exit 0;; *) echo \"got:$l\";; esac; done");
  agent.WaitFor("agent screen ready");
  // This line is sent before anyone attaches, so it can only reach the pane through the repaint.
  ASSERT_FALSE(sbridge::Send(base::Background(), agent.sock, "before\r"));
  agent.WaitFor("got:before");

  Tmux tmux(dir);
  ASSERT_FALSE(tmux.NewSession(AttachLine(dir, agent.sock)));
  // The repaint brings what the agent drew before anyone was attached.
  EXPECT_THAT(tmux.WaitPane("got:before"), HasSubstr("agent screen ready"));
  tmux.Keys("hello");
  EXPECT_THAT(tmux.WaitPane("got:hello"), HasSubstr("got:hello"));
  // The agent's terminal takes the pane's size, then follows its changes.
  tmux.Keys("size");
  // stty size prints rows first, so the 100x30 pane shows as "30 100".
  EXPECT_THAT(tmux.WaitPane("size:30 100"), HasSubstr("size:30 100"));
  ASSERT_TRUE(tmux.Do({"resize-window", "-t", "t", "-x", "90", "-y", "25"}).ok());
  // The resize request races the typed line: ask again until it has landed.
  EXPECT_TRUE(WaitUntil([&] {
    tmux.Keys("size");
    std::this_thread::sleep_for(300ms);
    return agent.Screen().find("size:25 90") != std::string::npos;
  }));

  tmux.Keys("quit");
  std::string pane = tmux.WaitPane("DONE");
  std::vector<std::string> lines = base::SplitLines(pane);
  // The detached notice must be a line of its own in the pane.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[sbridge] detached"), lines.end()) << pane;
  EXPECT_THAT(pane, HasSubstr("status=0"));
  base::Result<std::string> before = base::ReadFile(dir.path() / "before");
  base::Result<std::string> after = base::ReadFile(dir.path() / "after");
  ASSERT_TRUE(before.ok() && after.ok());
  // Matching stty -g output shows attach left the terminal's modes as it found them.
  EXPECT_EQ(*after, *before);
}

// A bridge that predates handing the terminal over refuses attach-tty; the
// client then attaches by copying, on a new connection.
TEST(BridgeAttachTerminalTest, AnOlderBridgeIsAttachedByCopying) {
  base::TempDir dir;
  const std::string sock = (dir.path() / "old.sock").string();
  // A hand-made listener plays a bridge that knows only the plain attach.
  base::Result<std::unique_ptr<sbridge::proto::Listener>> ln = sbridge::proto::Listen(sock);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  std::vector<std::string> kinds;  // what the old bridge was asked, in order
  bool raw_when_handed = false;    // the terminal sent was in raw mode already
  std::jthread old([&] {
    for (;;) {
      // Each connection carries one request. Accept fails once the listener is closed, and that
      // ends the thread.
      base::Result<std::unique_ptr<sbridge::proto::Conn>> c = (*ln)->Accept();
      if (!c.ok()) return;
      sbridge::proto::Conn& conn = **c;
      conn.SetDeadline(base::Clock::now() + 20s);
      base::Result<std::string> line = sbridge::proto::ReadLine(conn);
      if (!line.ok()) continue;
      const std::vector<std::string> fields = base::Fields(*line);
      // The second field of the handshake line is taken as its kind, or "" when there is none.
      kinds.push_back(fields.size() > 1 ? fields[1] : "");
      if (kinds.back() == "attach-tty") {
        base::Result<base::UniqueFd> tty = conn.RecvFd();
        termios t{};
        // The terminal counts as raw when canonical input, echo and signal keys are all off.
        raw_when_handed = tty.ok() && ::tcgetattr(tty->get(), &t) == 0 &&
                          (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
      }
      // Refusing every kind but attach makes the client give up on attach-tty and dial again with
      // a plain attach.
      if (kinds.back() != "attach") {
        (void)sbridge::proto::WriteErr(conn, "unsupported handshake");
        continue;
      }
      (void)conn.Write("ok\nold bridge screen\r\n");
      std::string typed;
      char buf[64];
      // Input is read until a carriage return, which is what Enter gives on a raw terminal.
      while (typed.find('\r') == std::string::npos) {
        base::Result<size_t> n = conn.Read(buf, sizeof buf);
        if (!n.ok()) break;
        typed.append(buf, *n);
      }
      (void)conn.Write("typed:" + typed.substr(0, typed.find('\r')) + "\r\n");
      return;  // the attach ends
    }
  });
  Tmux tmux(dir);
  ASSERT_FALSE(tmux.NewSession(AttachLine(dir, sock)));
  tmux.WaitPane("old bridge screen");
  tmux.Keys("hi");
  std::string pane = tmux.WaitPane("DONE");
  EXPECT_THAT(pane, HasSubstr("typed:hi"));
  EXPECT_THAT(pane, HasSubstr("status=0"));
  (*ln)->Close();
  old.join();
  // The client first tries attach-tty, then falls back to attach on a new connection.
  EXPECT_EQ(kinds, (std::vector<std::string>{"attach-tty", "attach"}));
  EXPECT_TRUE(raw_when_handed);
  base::Result<std::string> before = base::ReadFile(dir.path() / "before");
  base::Result<std::string> after = base::ReadFile(dir.path() / "after");
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_EQ(*after, *before);
}

TEST(BridgeAttachTerminalTest, TheTerminalIsRestoredWhenASignalEndsAttach) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    base::TempDir dir;
    Agent agent(dir, "echo 'agent screen ready'; exec sleep 60");
    agent.WaitFor("agent screen ready");
    Tmux tmux(dir);
    ASSERT_FALSE(tmux.NewSession(AttachLine(dir, agent.sock)));
    tmux.WaitPane("agent screen ready");
    base::Result<std::string> pid = base::ReadFile(dir.path() / "pid");
    ASSERT_TRUE(pid.ok());
    // The pid file holds the attach client's pid because the inner sh exec'd into it.
    ASSERT_EQ(::kill(std::stoi(*pid), sig), 0);
    // The shell reports a process killed by a signal as 128 plus the signal number: 143 for
    // SIGTERM and 129 for SIGHUP.
    EXPECT_THAT(tmux.WaitPane("DONE"), HasSubstr(base::Sprintf("status=%d", 128 + sig)));
    base::Result<std::string> before = base::ReadFile(dir.path() / "before");
    base::Result<std::string> after = base::ReadFile(dir.path() / "after");
    ASSERT_TRUE(before.ok() && after.ok());
    EXPECT_EQ(*after, *before);
  }
}

// ProcessState is the state letter of /proc/<pid>/stat ('T' when stopped).
char ProcessState(const std::string& pid) {
  base::Result<std::string> stat = base::ReadFile("/proc/" + pid + "/stat");
  // The state letter follows the last ") ", which closes the command name. The name may itself
  // contain ") ", so rfind is used. A missing file or a truncated line gives '?'.
  const size_t close = stat.ok() ? stat->rfind(") ") : std::string::npos;
  return close == std::string::npos || close + 2 >= stat->size() ? '?' : (*stat)[close + 2];
}

// An attach stopped from outside gives the terminal back to the shell: what
// is typed at the shell reaches the shell and none of it the agent, also
// after bg (the client stops again in the background); fg brings the
// attach back, and its end leaves the terminal's modes as they were.
TEST(BridgeAttachTerminalTest, AStoppedAttachGivesTheTerminalBackToTheShell) {
  base::TempDir dir;
  Agent agent(dir, kHexEcho);
  agent.WaitFor("ready");
  Tmux tmux(dir);
  ASSERT_FALSE(tmux.NewSession(
      "exec env -i PATH=/usr/bin:/bin TERM=xterm PS1='SHELL> ' bash --norc --noprofile -i"));
  tmux.WaitPane("SHELL>");
  const std::string d = dir.path().string();
  tmux.Keys(base::Sprintf(
      "stty -g > %s/before; sh -c 'echo $$ > %s/pid; exec %s bridge attach --sock %s'", d, d,
      TV_TESSAVINE, agent.sock));
  tmux.WaitPane("ready");
  std::string pid;
  ASSERT_TRUE(WaitUntil([&] {
    base::Result<std::string> got = base::ReadFile(dir.path() / "pid");
    // Only a pid ending in a newline counts, so a number still being written is not read.
    pid = got.ok() && got->ends_with('\n') ? std::string(base::TrimRightSpace(*got)) : "";
    return !pid.empty();
  }));
  tmux.Type("a");
  // 'a' is 61 in hex. Waiting for it shows the attach is forwarding keys before it is stopped.
  ASSERT_TRUE(WaitUntil([&] { return Inputs(agent).size() == 1; }));

  // SIGSTOP comes from outside the shell, and bash reports the job as Stopped.
  ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
  tmux.WaitPane("Stopped");
  tmux.Keys("echo SHELL_GOT_IT");
  EXPECT_TRUE(WaitUntil([&] { return tmux.HasLine("SHELL_GOT_IT"); })) << tmux.Pane();
  tmux.Keys("bg");
  // After bg the client has to stop again by itself, so the state must come back to 'T'.
  ASSERT_TRUE(WaitUntil([&] { return ProcessState(pid) == 'T'; }));
  tmux.Keys("echo STILL_THE_SHELL");
  EXPECT_TRUE(WaitUntil([&] { return tmux.HasLine("STILL_THE_SHELL"); })) << tmux.Pane();
  // Neither shell line reached the agent: only the 'a' typed before the stop.
  EXPECT_EQ(Inputs(agent), (std::vector<std::string>{"61"}));

  tmux.Keys("fg");
  // The attach goes on with the agent's screen drawn again.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string pane = tmux.Pane();
    // The pane must show the agent's screen again, with "in:61" present and the shell's lines
    // gone.
    return pane.find("in:61") != std::string::npos && pane.find("STILL") == std::string::npos;
  })) << tmux.Pane();
  tmux.Type("b");
  EXPECT_TRUE(WaitUntil([&] { return Inputs(agent).size() == 2; }));
  EXPECT_EQ(Inputs(agent), (std::vector<std::string>{"61", "62"}));

  ASSERT_FALSE(sbridge::Stop(base::Background(), agent.sock));
  EXPECT_TRUE(WaitUntil([&] { return tmux.HasLine("[sbridge] detached"); })) << tmux.Pane();
  tmux.Keys(base::Sprintf("stty -g > %s/after", d));
  // The Result starts as an error, so the wait lasts until the shell has written a non-empty file.
  base::Result<std::string> after = base::Error::New("not yet");
  EXPECT_TRUE(WaitUntil([&] {
    after = base::ReadFile(dir.path() / "after");
    return after.ok() && !after->empty();
  }));
  base::Result<std::string> before = base::ReadFile(dir.path() / "before");
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_EQ(*after, *before);
}

}  // namespace
}  // namespace tv
