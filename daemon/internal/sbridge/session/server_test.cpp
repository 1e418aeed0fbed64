#include "sbridge/session/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/pty.h"
#include "base/testing.h"
#include "sbridge/sbridge.h"
#include "sbridge/session/server_client.h"

namespace tv::sbridge::session {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Bridge is a session and its server on a socket in a fresh folder, wired as
// the serve command wires them. hold, when given, sees each chunk of output
// once the capture has it, before it is broadcast.
class Bridge {
 public:
  explicit Bridge(std::string script, int cols = 80, int rows = 24,
                  std::function<void(std::string_view)> hold = nullptr) {
    base::Result<std::unique_ptr<Session>> s =
        Session::Start({{"sh", "-c", std::move(script)}, "", {}, cols, rows});
    if (!s.ok()) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    sess = std::move(*s);
    srv = std::make_unique<Server>(*sess);
    sess->AnswerQueriesWhen([this] { return srv->NoTerminalAttached(); });
    base::Result<std::unique_ptr<proto::Listener>> ln = proto::Listen(sock);
    if (!ln.ok()) {
      ADD_FAILURE() << ln.error().message();
      return;
    }
    srv->Serve(std::move(*ln));
    reader = std::jthread([this, hold = std::move(hold)] {
      sess->ReadLoop([&](std::string_view b, uint64_t generation) {
        if (hold) hold(b);
        srv->Broadcast(b, generation);
      });
      read_done.Set();
    });
  }
  ~Bridge() {
    if (!sess) return;
    sess->KillGroup();
    sess->ClosePTY();
    reader.join();
    srv->Shutdown();
  }

  std::string Screen() { return sess->Capture().Snapshot().screen; }
  // WaitFor waits until the screen holds text (10 s at most) and returns it.
  std::string WaitFor(std::string_view text) {
    std::string screen;
    for (auto until = base::Clock::now() + 10s; base::Clock::now() < until;) {
      screen = Screen();
      if (screen.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    return screen;
  }

  std::unique_ptr<proto::Conn> Connect(const proto::Handshake& hs) {
    base::Result<std::unique_ptr<proto::Conn>> c = proto::Dial(sock, 5s);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    (*c)->SetDeadline(base::Clock::now() + 20s);
    EXPECT_FALSE(proto::WriteHandshake(**c, hs));
    return std::move(*c);
  }

  base::TempDir dir;
  const std::string sock = (dir.path() / "s.sock").string();
  std::unique_ptr<Session> sess;
  std::unique_ptr<Server> srv;
  std::jthread reader;
  base::Event read_done;
};

// ReadUntil reads conn until its input holds text, the stream ends or 20 s
// pass; it returns everything read.
std::string ReadUntil(proto::Conn& conn, std::string_view text) {
  std::string got;
  char buf[4096];
  while (got.find(text) == std::string::npos) {
    base::Result<size_t> n = conn.Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  return got;
}

std::string ReadToEnd(proto::Conn& conn) { return ReadUntil(conn, std::string(1, '\0') + "never"); }

TEST(ServerTest, DumpSendAndResize) {
  Bridge b("stty -echo; echo ready; while read line; do echo \"got:$line\"; done");
  ASSERT_TRUE(b.sess);
  b.WaitFor("ready");
  base::Result<Snapshot> snap = Dump(base::Background(), b.sock);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  EXPECT_THAT(snap->screen, StartsWith("ready\n"));

  ASSERT_FALSE(Send(base::Background(), b.sock, "hello\r"));
  EXPECT_THAT(b.WaitFor("got:hello"), HasSubstr("got:hello\n"));

  for (auto [cols, rows] : {std::pair{0, 10}, {100, -1}}) {
    auto c = b.Connect({.kind = "resize", .cols = cols, .rows = rows});
    EXPECT_FALSE(proto::ReadResponse(*c));
    EXPECT_EQ(b.sess->Size(), std::make_pair(80, 24));
  }
  auto c = b.Connect({.kind = "resize", .cols = 100, .rows = 30});
  EXPECT_FALSE(proto::ReadResponse(*c));
  EXPECT_EQ(b.sess->Size(), std::make_pair(100, 30));
}

TEST(ServerTest, ADumpNamingTheCurrentScreenIsAnsweredUnchanged) {
  Bridge b("stty -echo; echo ready; while read line; do echo \"got:$line\"; done");
  ASSERT_TRUE(b.sess);
  b.WaitFor("ready");
  base::Result<std::string> first = DumpAnswer(base::Background(), b.sock);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string seq = AnswerSeq(*first);
  ASSERT_FALSE(seq.empty()) << *first;
  base::Result<std::string> again = DumpAnswer(base::Background(), b.sock, seq);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, kUnchanged);

  // Output makes a new screen: the old seq gets the whole answer.
  ASSERT_FALSE(Send(base::Background(), b.sock, "hello\r"));
  b.WaitFor("got:hello");
  base::Result<std::string> after = DumpAnswer(base::Background(), b.sock, seq);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_THAT(*after, HasSubstr("got:hello"));
  EXPECT_NE(AnswerSeq(*after), seq);
}

TEST(ServerTest, AWatcherHearsOfTheFirstChangeAfterTheSeqItArmedWith) {
  Bridge b("stty -echo; echo ready; while read line; do echo \"got:$line\"; done");
  ASSERT_TRUE(b.sess);
  base::Event restored;
  b.srv->OnRestore([&restored] { restored.Set(); });
  b.WaitFor("ready");
  base::Result<std::string> first = DumpAnswer(base::Background(), b.sock);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string seq = AnswerSeq(*first);

  auto w = b.Connect({.kind = "watch"});
  ASSERT_FALSE(proto::ReadResponse(*w));
  EXPECT_TRUE(base::WaitUntil([&] { return b.srv->Watched(); }));
  // Armed with a seq that is no longer the screen's: told at once.
  ASSERT_FALSE(w->Write("arm 0-1\n"));
  EXPECT_EQ(ReadUntil(*w, "\n"), "changed\n");
  // Armed with the current one: told once, at the next output, and not again.
  ASSERT_FALSE(w->Write("arm " + seq + "\n"));
  ASSERT_FALSE(Send(base::Background(), b.sock, "one\r"));
  EXPECT_EQ(ReadUntil(*w, "\n"), "changed\n");
  ASSERT_FALSE(Send(base::Background(), b.sock, "two\r"));
  b.WaitFor("got:two");
  ASSERT_FALSE(w->Write("restore\n"));
  EXPECT_TRUE(restored.WaitFor(base::Background(), 10s));
  w->SetReadDeadline(base::Clock::now() + 200ms);
  char c;
  EXPECT_FALSE(w->Read(&c, 1).ok()) << "a second notice without a new arm";
  w.reset();
  EXPECT_TRUE(base::WaitUntil([&] { return !b.srv->Watched(); }));
}

TEST(ServerTest, BadOrMissingHandshakes) {
  Bridge b("sleep 60");
  ASSERT_TRUE(b.sess);
  for (const char* line : {"sbridge-2 dump\n", "sbridge-1 stop\n", "sbridge-1\n"}) {
    SCOPED_TRACE(line);
    base::Result<std::unique_ptr<proto::Conn>> c = proto::Dial(b.sock, 5s);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Write(line));
    base::Error err = proto::ReadResponse(**c);
    ASSERT_NE(base::As<proto::ResponseError>(err), nullptr) << err.message();
    EXPECT_EQ(err.message(), "unsupported handshake");
    EXPECT_EQ(ReadToEnd(**c), "");
  }
  // Silence is cut off after the handshake time.
  base::Result<std::unique_ptr<proto::Conn>> c = proto::Dial(b.sock, 5s);
  ASSERT_TRUE(c.ok());
  (*c)->SetDeadline(base::Clock::now() + 20s);
  char buf[64];
  base::Result<size_t> n = (*c)->Read(buf, sizeof buf);
  EXPECT_FALSE(n.ok());
  EXPECT_FALSE(base::Is(n.error(), base::ErrIOTimeout)) << n.error().message();
}

TEST(ServerTest, OnlyTheFirstStopTerminatesAndStopsLastUntilTheEnd) {
  Bridge b("trap '' TERM; echo ready; sleep 60 & wait");
  ASSERT_TRUE(b.sess);
  b.WaitFor("ready");
  auto first = b.Connect({.kind = "stop", .grace_ms = 200});
  EXPECT_FALSE(proto::ReadResponse(*first));
  EXPECT_EQ(b.sess->Wait(), 137);  // SIGKILL to the group after the grace
  EXPECT_TRUE(b.sess->EndedByBridge());
  auto second = b.Connect({.kind = "stop", .grace_ms = 0});
  EXPECT_FALSE(proto::ReadResponse(*second));
  // Both stay open until the bridge goes.
  first->SetReadDeadline(base::Clock::now() + 50ms);
  char buf[8];
  EXPECT_TRUE(base::Is(first->Read(buf, sizeof buf).error(), base::ErrIOTimeout));
  b.srv->Shutdown();
  first->SetReadDeadline(base::Clock::now() + 20s);
  EXPECT_EQ(ReadToEnd(*first), "");
  EXPECT_EQ(ReadToEnd(*second), "");
}

TEST(ServerTest, AttachSeesTheScreenThenLiveOutputAndTypes) {
  Bridge b("stty -echo; echo first; while read line; do echo \"got:$line\"; done");
  ASSERT_TRUE(b.sess);
  b.WaitFor("first");
  auto c = b.Connect({.kind = "attach", .cols = 0, .rows = 0});
  EXPECT_FALSE(proto::ReadResponse(*c));
  std::string repaint = ReadUntil(*c, "\x1b[2;1H");
  EXPECT_EQ(repaint, "\x1b[2J\x1b[Hfirst\x1b[2;1H");
  ASSERT_FALSE(c->Write("typed\r"));
  EXPECT_THAT(ReadUntil(*c, "got:typed"), HasSubstr("got:typed"));
  // Size 0 0 is no terminal: the bridge still answers queries, the size stays.
  EXPECT_TRUE(b.srv->NoTerminalAttached());
  EXPECT_EQ(b.sess->Size(), std::make_pair(80, 24));
}

TEST(ServerTest, TakeoverNoticesTheFirstAndRepaintsForTheSecond) {
  Bridge b("echo screen; sleep 60");
  ASSERT_TRUE(b.sess);
  b.WaitFor("screen");
  auto first = b.Connect({.kind = "attach", .cols = 90, .rows = 30});
  EXPECT_FALSE(proto::ReadResponse(*first));
  ReadUntil(*first, "\x1b[2;1H");
  EXPECT_FALSE(b.srv->NoTerminalAttached());
  auto second = b.Connect({.kind = "attach", .cols = 90, .rows = 30});
  EXPECT_THAT(ReadToEnd(*first), EndsWith(std::string(kTakeoverNotice)));
  EXPECT_FALSE(proto::ReadResponse(*second));
  EXPECT_THAT(ReadUntil(*second, "screen"), StartsWith("\x1b[2J\x1b[Hscreen"));
  EXPECT_EQ(kTakeoverNotice.size(), 40u);
}

// A terminal of the session's own size still makes the agent redraw: it
// sees one row less, then the size again.
TEST(ServerTest, AttachOfTheSameSizeJigglesIt) {
  Bridge b("trap 'stty size' WINCH; echo ready; while :; do sleep 0.02; done", 90, 30);
  ASSERT_TRUE(b.sess);
  b.WaitFor("ready");
  auto c = b.Connect({.kind = "attach", .cols = 90, .rows = 30});
  EXPECT_FALSE(proto::ReadResponse(*c));
  // Nothing but a size change after the attach runs the trap. Signals are
  // not queued, so how many runs the two changes give depends on timing;
  // the last run always sees the final size.
  std::string screen = b.WaitFor("30 90");
  EXPECT_THAT(screen, HasSubstr("30 90\n"));
  EXPECT_EQ(b.sess->Size(), std::make_pair(90, 30));
}

// Past kMaxConnections a connection is closed at once; the bridge answers
// again as soon as one has gone.
TEST(ServerTest, ConnectionsPastTheCapAreClosed) {
  Bridge b("echo ready; sleep 100000");
  ASSERT_TRUE(b.sess);
  b.WaitFor("ready");
  std::vector<std::unique_ptr<proto::Conn>> sends;  // each lives until its client goes
  for (size_t i = 0; i < kMaxConnections; i++) {
    sends.push_back(b.Connect({.kind = "send"}));
    ASSERT_TRUE(sends.back());
  }
  // Connections are accepted in order: the next one finds every place taken
  // and, saying nothing, is closed. (A dump whose handshake is there at once
  // is answered on the accept loop, taking no place; one that is late is not.)
  base::Result<std::unique_ptr<proto::Conn>> over = proto::Dial(b.sock, 5s);
  ASSERT_TRUE(over.ok()) << over.error();
  (*over)->SetDeadline(base::Clock::now() + 20s);
  char byte;
  EXPECT_TRUE(base::Is((*over)->Read(&byte, 1).error(), base::ErrEOF));
  ASSERT_FALSE(sends.back()->CloseWrite());
  EXPECT_FALSE(proto::ReadResponse(*sends.back()));
  sends.pop_back();
  EXPECT_TRUE(base::WaitUntil([&b] { return Dump(base::Background(), b.sock).ok(); }));
}

// The flood stops before the next attach: an attach to an agent still
// flooding may be dropped before its answer when its handler is slow to run.
TEST(ServerTest, AClientThatDoesNotReadIsDroppedAndTheNextAttachWorks) {
  base::TempDir flags;
  const std::string stop = (flags.path() / "stop").string();
  Bridge b("echo ready; read x; while [ ! -e '" + stop +
           "' ]; do echo 0123456789012345678901234567890123456789; done;"
           "echo stopped; read y; echo \"after:$y\"");
  ASSERT_TRUE(b.sess);
  b.WaitFor("ready");
  auto idle = b.Connect({.kind = "attach", .cols = 80, .rows = 24});
  EXPECT_FALSE(proto::ReadResponse(*idle));
  ASSERT_FALSE(idle->Write("\r"));  // start the flood, then read nothing
  // Dropped once its queue is full or, should a busy machine slow the flood
  // too much for that, once a chunk has waited out its write deadline.
  ASSERT_TRUE(base::WaitUntil([&b] { return b.srv->NoTerminalAttached(); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  kAttachWriteDeadline + 30s)));
  idle->SetDeadline(base::Clock::now() + 20s);  // what was sent before the drop is read whole
  EXPECT_THAT(ReadToEnd(*idle), Not(HasSubstr("[sbridge]")));  // dropped, not taken over

  ASSERT_FALSE(base::WriteFile(stop, ""));
  ASSERT_THAT(b.WaitFor("stopped"), HasSubstr("stopped"));
  auto next = b.Connect({.kind = "attach", .cols = 0, .rows = 0});
  ASSERT_FALSE(proto::ReadResponse(*next));
  EXPECT_THAT(ReadUntil(*next, "stopped"), HasSubstr("0123456789"));  // the repaint
  ASSERT_FALSE(next->Write("go\r"));
  EXPECT_THAT(ReadUntil(*next, "after:go"), HasSubstr("after:go"));
}

// With a terminal attached the agent's query reaches the terminal and the
// bridge stays silent; once it has gone, the bridge answers again.
TEST(ServerTest, QueriesAreLeftToAnAttachedTerminal) {
  Bridge b(
      "stty raw -echo; echo ready;"
      "while :; do c=$(dd bs=1 count=1 2>/dev/null);"
      "case \"$c\" in q) printf '\\033[5n';; *) printf '<%s>' \"$c\";; esac;"
      "done");
  ASSERT_TRUE(b.sess);
  b.WaitFor("ready");
  {
    auto term = b.Connect({.kind = "attach", .cols = 80, .rows = 24});
    EXPECT_FALSE(proto::ReadResponse(*term));
    ASSERT_FALSE(term->Write("q"));
    EXPECT_THAT(ReadUntil(*term, "\x1b[5n"), HasSubstr("\x1b[5n"));
    ASSERT_FALSE(term->Write("x"));
    std::string screen = b.WaitFor("<x>");
    EXPECT_THAT(screen, HasSubstr("<x>"));
    EXPECT_THAT(screen, Not(HasSubstr("<0>")));
  }
  for (auto until = base::Clock::now() + 10s;
       !b.srv->NoTerminalAttached() && base::Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(Send(base::Background(), b.sock, "q"));
  EXPECT_THAT(b.WaitFor("<0><n>"), HasSubstr("<[><0><n>"));
}

// Terminal is a pseudo-terminal in raw mode standing for a user's: the
// test types on its master and reads what is shown; the slave is what an
// attach client hands over.
struct Terminal {
  Terminal() {
    base::Result<base::Pty> pty = base::OpenPty();
    if (!pty.ok()) {
      ADD_FAILURE() << pty.error().message();
      return;
    }
    master = std::move(pty->master);
    slave.reset(::open(pty->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    Raw();
  }
  // Raw sets raw mode, as an attach client does before it hands the
  // terminal over and when it is back.
  void Raw() {
    termios t{};
    ::tcgetattr(slave.get(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave.get(), TCSANOW, &t);
  }
  // ShellTakes sets a mode of the shell's own, as a shell that takes the
  // terminal back from a job does: here the signal keys work again, and
  // keys still come one by one.
  void ShellTakes() {
    termios t{};
    ::tcgetattr(slave.get(), &t);
    t.c_lflag |= ISIG;
    ::tcsetattr(slave.get(), TCSANOW, &t);
  }
  // ReadUntil reads what is shown until it holds text (20 s at most).
  std::string ReadUntil(std::string_view text) { return Read(master.get(), text); }
  // ShellReads reads what is typed, as the user's shell would, until it
  // holds text (20 s at most).
  std::string ShellReads(std::string_view text) { return Read(slave.get(), text); }
  // Shown takes what is shown and waiting to be read.
  std::string Shown() {
    std::string got;
    char buf[4096];
    for (pollfd p{master.get(), POLLIN, 0}; ::poll(&p, 1, 0) == 1;) {
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  base::UniqueFd master, slave;

 private:
  static std::string Read(int fd, std::string_view text) {
    std::string got;
    char buf[4096];
    for (auto until = base::Clock::now() + 20s;
         got.find(text) == std::string::npos && base::Clock::now() < until;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

// ClientProcess is an attach client's process apart from the test (a
// program of its own: the test has threads, and forks none): it connects
// to the bridge and passes the connection to the test, which speaks for
// it, while the bridge watches this process. The test stops, continues and
// ends it.
class ClientProcess {
 public:
  explicit ClientProcess(const std::string& sock) : cmd_({TV_ATTACH_CLIENT, sock}) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    base::UniqueFd mine(pair[0]), theirs(pair[1]);
    cmd_.stdin_io = base::Stdio::Fd(theirs.get());
    cmd_.stderr_io = base::Stdio::Inherit();
    if (base::Error err = cmd_.Start()) {
      ADD_FAILURE() << err.message();
      return;
    }
    started_ = true;
    theirs.reset();
    proto::Conn pass(std::move(mine));
    pass.SetDeadline(base::Clock::now() + 20s);
    base::Result<base::UniqueFd> fd = pass.RecvFd();
    if (!fd.ok()) {
      ADD_FAILURE() << fd.error().message();
      return;
    }
    conn = std::make_unique<proto::Conn>(std::move(*fd));
    conn->SetDeadline(base::Clock::now() + 20s);
  }
  ~ClientProcess() { End(); }

  // Stop and Continue return once the process has stopped or continued.
  void Stop() { Signal(SIGSTOP, WUNTRACED); }
  void Continue() { Signal(SIGCONT, WCONTINUED); }
  void End() {
    if (!started_) return;
    ::kill(cmd_.pid(), SIGKILL);
    (void)cmd_.Wait();
    started_ = false;
  }

  std::unique_ptr<proto::Conn> conn;  // connected by the process

 private:
  void Signal(int sig, int until) {
    ASSERT_TRUE(started_);
    ASSERT_EQ(::kill(cmd_.pid(), sig), 0);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(cmd_.pid(), &status, until)) < 0 && errno == EINTR) continue;
    ASSERT_EQ(got, cmd_.pid()) << std::strerror(errno);
    // As the bridge reads it: stopped in /proc once the stop is reported.
    const bool stopped = sig == SIGSTOP;
    ASSERT_TRUE(base::WaitUntil([&] { return Stopped(cmd_.pid()) == stopped; }, 20s));
  }
  static bool Stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'T' || stat[close + 2] == 't');
  }

  base::Command cmd_;
  bool started_ = false;
};

// A client that hands its terminal over (attach-tty) has the repaint, the
// live output and, at the end, the background reset written to it by the
// bridge, and what is typed on it read by the bridge; its connection only
// ends with the attach.
TEST(ServerTest, AHandedOverTerminalIsServedByTheBridgeItself) {
  Bridge b(
      "stty -echo; printf '\\033]11;rgb:1/2/3\\007'; echo first;"
      "while read line; do echo \"got:$line\"; done");
  ASSERT_TRUE(b.sess);
  b.WaitFor("first");
  Terminal term;
  ASSERT_TRUE(term.slave);
  const int flags = ::fcntl(term.slave.get(), F_GETFL);
  auto c = b.Connect({.kind = "attach-tty", .cols = 80, .rows = 24});
  ASSERT_FALSE(c->SendFd(term.slave.get()));
  ASSERT_FALSE(proto::ReadResponse(*c));
  // The bridge opened a terminal of its own: the description sent (a
  // user's shell may share it) keeps its flags, blocking reads included.
  EXPECT_EQ(::fcntl(term.slave.get(), F_GETFL), flags);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  term.slave.reset();  // the bridge holds its own
  EXPECT_THAT(term.ReadUntil("first"), StartsWith("\x1b]11;rgb:1/2/3\x07\x1b[2J\x1b[Hfirst"));
  EXPECT_FALSE(b.srv->NoTerminalAttached());
  ASSERT_EQ(::write(term.master.get(), "typed\r", 6), 6);
  EXPECT_THAT(term.ReadUntil("got:typed"), HasSubstr("got:typed"));
  b.srv->FinishAttach(2s);
  EXPECT_THAT(term.ReadUntil("\x1b]111\x07"), EndsWith("\x1b]111\x07"));
  EXPECT_EQ(ReadToEnd(*c), "");
  EXPECT_TRUE(b.srv->NoTerminalAttached());
}

// HandOver attaches through c with term handed over, and waits until the
// terminal shows shown.
void HandOver(proto::Conn& c, Terminal& term, const std::string& shown) {
  ASSERT_FALSE(proto::WriteHandshake(c, {.kind = "attach-tty", .cols = 80, .rows = 24}));
  ASSERT_FALSE(c.SendFd(term.slave.get()));
  ASSERT_FALSE(proto::ReadResponse(c));
  term.ReadUntil(shown);
}

// While the client that handed its terminal over is stopped, the terminal
// is its shell's: the bridge finds that out on its own, with no key or
// output to tell it, and from then on the keys typed are left for the shell
// and the agent's output is not written; once the client is continued, has
// set raw mode again and says its terminal is back, the screen is repainted
// and keys go to the agent again. Most shells set a mode of their own when
// they take the terminal back, which the very next key or output finds,
// however recently keys and output flowed; dash leaves the client's raw
// mode, and the stop shows only in /proc, which the first key after a
// quiet spell reads.
TEST(ServerTest, AStoppedClientLeavesItsTerminalToTheShell) {
  // When the keys are typed after the stop.
  enum When { kNoticed, kAtOnce, kLater };
  const struct {
    const char* name;
    bool shell_sets_mode;
    bool quiet;    // a quiet spell first
    bool flowing;  // then keys and output flow up to the stop
    When when;     // kLater: a moment after, as long as the bridge looks apart while keys flow
  } cases[] = {
      {"the shell sets its mode", true, false, false, kNoticed},
      {"the shell leaves the raw mode", false, false, false, kNoticed},
      {"the shell sets its mode, and keys come at once", true, false, true, kAtOnce},
      // Read until the watcher's next look, a second at most, they went to
      // the agent.
      {"the shell leaves the raw mode, and keys come at once after a quiet spell", false, true,
       false, kAtOnce},
      // The first key of the spell looked; read until the watcher, still at
      // its slow pace, looked again, later ones went to the agent.
      {"the shell leaves the raw mode, and keys come a moment after the first of a quiet spell",
       false, true, true, kLater},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bridge b("stty -echo; echo first; while read line; do echo \"got:$line\"; done");
    ASSERT_TRUE(b.sess);
    b.WaitFor("first");
    Terminal term;
    ClientProcess client(b.sock);
    ASSERT_TRUE(term.slave && client.conn);
    proto::Conn& c = *client.conn;
    ASSERT_NO_FATAL_FAILURE(HandOver(c, term, "first"));
    // Long enough for the watcher to have gone to its slow looks, with room
    // for a late one on a busy machine.
    if (tc.quiet) std::this_thread::sleep_for(kQuietAfter + 2 * kQuietLookEvery);
    if (tc.flowing) {
      ASSERT_EQ(::write(term.master.get(), "flow\r", 5), 5);
      ASSERT_THAT(term.ReadUntil("got:flow"), HasSubstr("got:flow"));
    }

    client.Stop();
    if (tc.shell_sets_mode) term.ShellTakes();
    // A client away sees none of the agent's queries: the bridge answers.
    if (tc.when == kNoticed) {
      ASSERT_TRUE(base::WaitUntil([&] { return b.srv->NoTerminalAttached(); }, 30s))
          << "the stop was never noticed";
    }
    if (tc.when == kLater) std::this_thread::sleep_for(2 * kLookEvery);
    // A key at a time, as typed: a bridge that looks at the first key only
    // lets the later ones through.
    for (const char key : std::string_view("typed\r")) {
      ASSERT_EQ(::write(term.master.get(), &key, 1), 1);
      std::this_thread::sleep_for(1ms);
    }
    // Once got:y is on the screen, got:x has been handed to the client. The
    // shell reads only then: a bridge that took keys has had its chance.
    ASSERT_FALSE(Send(base::Background(), b.sock, "x\r"));
    b.WaitFor("got:x");
    ASSERT_FALSE(Send(base::Background(), b.sock, "y\r"));
    EXPECT_THAT(b.WaitFor("got:y"), Not(HasSubstr("got:typed")));
    EXPECT_THAT(term.Shown(), Not(HasSubstr("got:")));
    EXPECT_EQ(term.ShellReads("typed\r"), "typed\r");
    EXPECT_TRUE(b.srv->NoTerminalAttached());  // the bridge answers the agent's queries meanwhile

    client.Continue();
    term.Raw();
    ASSERT_FALSE(c.Write(std::string(1, proto::kTerminalBack)));
    EXPECT_THAT(term.ReadUntil("got:y"),
                AllOf(HasSubstr("\x1b[2J\x1b[Hfirst"), HasSubstr("got:x")));
    EXPECT_FALSE(b.srv->NoTerminalAttached());
    ASSERT_EQ(::write(term.master.get(), "after\r", 6), 6);
    EXPECT_THAT(b.WaitFor("got:after"), Not(HasSubstr("got:typed")));
    b.srv->FinishAttach(2s);
    EXPECT_EQ(ReadToEnd(c), "");
  }
}

// Keys and output that pass during a quiet spell look where the client is
// first: the first of a spell, and later ones once the last look that found
// the client in front is kLookEvery old. Outside a spell, and right after
// such a look, nothing reads /proc.
TEST(QuietLookTest, LooksAtTheStartOfASpellAndAtItsPace) {
  const base::Clock::time_point now = base::Clock::now();
  // Ahead of the clock: no pause of a busy machine makes this look old.
  const base::Clock::time_point just_now = now + 1h;
  const base::Clock::time_point old = now - 2 * kLookEvery;
  const struct {
    const char* name;                // the fault the row catches
    uint64_t spell;                  // the last look that found the client in front: its spell
    base::Clock::time_point looked;  // and when
    uint64_t quiet;                  // the watcher's spell now, 0 for none
    ClientPlace found;               // what a look finds
    bool looks;
    uint64_t spell_after;
  } cases[] = {
      {"flowing keys read /proc", 0, {}, 0, ClientPlace::kFront, false, 0},
      {"flowing keys read /proc after a spell", 3, just_now, 0, ClientPlace::kFront, false, 3},
      {"the first key of a spell passes unlooked", 0, {}, 1, ClientPlace::kFront, true, 1},
      {"a new spell is taken for the last", 1, just_now, 2, ClientPlace::kFront, true, 2},
      {"every key of a spell reads /proc", 2, just_now, 2, ClientPlace::kFront, false, 2},
      {"later keys of a spell pass unlooked", 2, old, 2, ClientPlace::kFront, true, 2},
      {"a client found away vouches for the spell", 1, just_now, 2, ClientPlace::kAway, true, 1},
      {"a client found gone vouches for the spell", 1, just_now, 2, ClientPlace::kGone, true, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    QuietLook last{.spell = tc.spell, .looked = tc.looked};
    const std::atomic<uint64_t> quiet{tc.quiet};
    int looks = 0;
    const std::optional<ClientPlace> place = last.Before(quiet, [&] {
      looks++;
      return tc.found;
    });
    EXPECT_EQ(looks, tc.looks ? 1 : 0);
    EXPECT_EQ(place, tc.looks ? std::optional(tc.found) : std::nullopt);
    EXPECT_EQ(last.spell, tc.spell_after);
  }
}

// A client whose process has ended is dropped, also when its connection
// lives on elsewhere; neither keys nor output reach its terminal, whose
// mode is the client's still.
TEST(ServerTest, AClientGoneLeavesTheKeysToTheShell) {
  Bridge b("stty -echo; echo first; while read line; do echo \"got:$line\"; done");
  ASSERT_TRUE(b.sess);
  b.WaitFor("first");
  Terminal term;
  ClientProcess client(b.sock);
  ASSERT_TRUE(term.slave && client.conn);
  proto::Conn& c = *client.conn;
  ASSERT_NO_FATAL_FAILURE(HandOver(c, term, "first"));
  client.End();
  ASSERT_EQ(::write(term.master.get(), "k", 1), 1);
  EXPECT_EQ(term.ShellReads("k"), "k");
  EXPECT_EQ(ReadToEnd(c), "");
  EXPECT_TRUE(b.srv->NoTerminalAttached());
  ASSERT_FALSE(Send(base::Background(), b.sock, "x\r"));
  b.WaitFor("got:x");
  EXPECT_THAT(term.Shown(), Not(HasSubstr("got:x")));
}

// A mode set on the terminal while its client is in front (by another
// program of the user's) is no stop: keys and output still go on.
TEST(ServerTest, AModeChangedWhileTheClientIsInFrontIsNoStop) {
  Bridge b("stty -echo; echo first; while read line; do echo \"got:$line\"; done");
  ASSERT_TRUE(b.sess);
  b.WaitFor("first");
  Terminal term;
  ASSERT_TRUE(term.slave);
  // This test is the client, in front.
  base::Result<std::unique_ptr<proto::Conn>> c = proto::Dial(b.sock, 5s);
  ASSERT_TRUE(c.ok()) << c.error().message();
  (*c)->SetDeadline(base::Clock::now() + 20s);
  ASSERT_NO_FATAL_FAILURE(HandOver(**c, term, "first"));
  term.ShellTakes();
  ASSERT_EQ(::write(term.master.get(), "typed\r", 6), 6);
  EXPECT_THAT(term.ReadUntil("got:typed"), HasSubstr("got:typed"));
  EXPECT_FALSE(b.srv->NoTerminalAttached());
}

// A client back from a stop is repainted, and the output the repaint shows
// is not drawn again: here a chunk the capture has but that is broadcast
// only after the repaint was taken.
TEST(ServerTest, OutputInTheRepaintOfAClientBackIsNotDrawnTwice) {
  base::Event held, release;
  Bridge b("stty -echo; echo first; while read line; do echo \"got:$line\"; done", 80, 24,
           [&](std::string_view chunk) {
             if (chunk.find("got:held") == std::string_view::npos) return;
             held.Set();
             (void)release.WaitFor(base::Background(), 30s);
           });
  base::Cleanup let_go([&release] { release.Set(); });
  ASSERT_TRUE(b.sess);
  b.WaitFor("first");
  Terminal term;
  ClientProcess client(b.sock);
  ASSERT_TRUE(term.slave && client.conn);
  proto::Conn& c = *client.conn;
  ASSERT_NO_FATAL_FAILURE(HandOver(c, term, "first"));

  client.Stop();
  term.ShellTakes();
  ASSERT_FALSE(Send(base::Background(), b.sock, "held\r"));
  ASSERT_TRUE(held.WaitFor(base::Background(), 20s));
  client.Continue();
  term.Raw();
  ASSERT_FALSE(c.Write(std::string(1, proto::kTerminalBack)));
  std::string shown = term.ReadUntil("got:held");
  ASSERT_THAT(shown, HasSubstr("\x1b[2J\x1b[Hfirst\r\ngot:held"));  // the repaint
  release.Set();
  ASSERT_FALSE(Send(base::Background(), b.sock, "after\r"));
  shown += term.ReadUntil("got:after");
  size_t times = 0;
  for (size_t at = shown.find("got:held"); at != std::string::npos;
       at = shown.find("got:held", at + 1)) {
    times++;
  }
  EXPECT_EQ(times, 1u) << shown;
}

// TmuxTerminal shows the bytes a client's terminal got in a tmux pane of
// its own, whose modes, title and colours tmux then tells; the pane's
// program copies what is typed to it into a file.
class TmuxTerminal {
 public:
  TmuxTerminal(const base::TempDir& dir, const std::string& bytes)
      : dir_(dir.path().string()), typed_(dir_ + "/typed") {
    std::ofstream(dir_ + "/tmux.conf") << "set -g status off\n";
    std::ofstream(dir_ + "/shown", std::ios::binary) << bytes;
    shown_ = Run({"new-session", "-d", "-s", "t", "-x", "80", "-y", "24",
                  "stty raw -echo; cat '" + dir_ + "/shown'; printf 'all-shown'; exec cat > '" +
                      typed_ + "'"}) &&
             base::WaitUntil([&] {
               std::string screen;
               return Run({"capture-pane", "-p", "-t", "t"}, &screen) &&
                      screen.find("all-shown") != std::string::npos;
             });
  }
  ~TmuxTerminal() { (void)Run({"kill-server"}); }

  bool shown() const { return shown_; }
  // Tell gives tmux's answer to a command on the pane ("" on failure).
  std::string Tell(std::vector<std::string> args) {
    std::string out;
    args.insert(args.begin() + 1, {"-t", "t"});
    (void)Run(std::move(args), &out);
    return out;
  }
  // Typed is what the pane's program has read so far.
  std::string Typed() {
    base::Result<std::string> got = base::ReadFile(typed_);
    return got.ok() ? *got : "";
  }

 private:
  bool Run(std::vector<std::string> args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"tmux", "-S", dir_ + "/tmux.sock", "-f", dir_ + "/tmux.conf"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::Result<std::string> got = base::Command(argv).Output(base::Background());
    if (got.ok() && out != nullptr) *out = *got;
    return got.ok();
  }

  std::string dir_, typed_;
  bool shown_ = false;
};

// An attach comes while a chunk the capture has waits to be broadcast: the
// repaint holds that chunk's text, but not what else it did. The client's
// terminal still ends as the agent left it: in its modes, with its title and
// colours; and with a broken capture, whose repaint holds nothing, with its
// text.
TEST(ServerTest, AChunkInTheRepaintStillReachesTheClientWithAllItDid) {
  if (!base::LookPath("tmux").ok()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    const char* name;
    const char* line;  // makes the agent write the chunk held
    const char* held;  // text of that chunk
    bool broken;
    std::function<void(TmuxTerminal&)> check;
  };
  const Case cases[] = {
      {"modes, title and colours", "modes", "red", false,
       [](TmuxTerminal& t) {
         EXPECT_EQ(t.Tell({"display", "-p",
                           "#{alternate_on} #{keypad_cursor_flag} #{mouse_standard_flag} "
                           "#{mouse_sgr_flag} #{pane_title}"}),
                   "1 1 1 1 agent title\n");
         EXPECT_THAT(t.Tell({"capture-pane", "-p", "-e"}), HasSubstr("\x1b[31mred"));
         // Bracketed paste: tmux marks a paste only for a pane that asked.
         t.Tell({"set-buffer", "pasted"});
         t.Tell({"paste-buffer", "-p"});
         EXPECT_TRUE(base::WaitUntil([&] { return t.Typed().find("201~") != std::string::npos; }))
             << t.Typed();
         EXPECT_EQ(t.Typed(), "\x1b[200~pasted\x1b[201~");
       }},
      {"a broken capture's text", "held", "got:held", true,
       [](TmuxTerminal& t) {
         EXPECT_THAT(t.Tell({"capture-pane", "-p"}), HasSubstr("got:held"));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Event held, release;
    Bridge b(
        "stty -echo; echo first; while read line; do case \"$line\" in"
        " modes) printf '\\033[?2004h\\033[?1049h\\033[?1h\\033[?1000h\\033[?1006h"
        "\\033]2;agent title\\007\\033[H\\033[31mred\\033[0m\\r\\n';;"
        " *) echo \"got:$line\";; esac; done",
        80, 24, [&](std::string_view chunk) {
          if (chunk.find(tc.held) == std::string_view::npos) return;
          held.Set();
          (void)release.WaitFor(base::Background(), 30s);
        });
    base::Cleanup let_go([&release] { release.Set(); });
    ASSERT_TRUE(b.sess);
    b.WaitFor("first");
    ASSERT_FALSE(Send(base::Background(), b.sock, std::string(tc.line) + "\r"));
    ASSERT_TRUE(held.WaitFor(base::Background(), 20s));
    if (tc.broken) b.sess->Capture().BreakForTest("a test");
    auto c = b.Connect({.kind = "attach", .cols = 0, .rows = 0});
    ASSERT_FALSE(proto::ReadResponse(*c));
    // The repaint, taken with the chunk in the capture, is queued first.
    std::string shown = ReadUntil(*c, tc.broken ? "\x1b[H" : "red");
    release.Set();
    ASSERT_FALSE(Send(base::Background(), b.sock, "after\r"));
    shown += ReadUntil(*c, "got:after");
    ASSERT_THAT(shown, HasSubstr("got:after"));

    base::TempDir dir;
    TmuxTerminal term(dir, shown);
    ASSERT_TRUE(term.shown());
    tc.check(term);
  }
}

TEST(ServerTest, AHandedOverTerminalIsTakenOverLikeAnother) {
  Bridge b("echo screen; sleep 60");
  ASSERT_TRUE(b.sess);
  b.WaitFor("screen");
  Terminal term;
  ASSERT_TRUE(term.slave);
  auto first = b.Connect({.kind = "attach-tty", .cols = 90, .rows = 30});
  ASSERT_FALSE(first->SendFd(term.slave.get()));
  ASSERT_FALSE(proto::ReadResponse(*first));
  term.ReadUntil("screen");
  auto second = b.Connect({.kind = "attach", .cols = 90, .rows = 30});
  EXPECT_THAT(term.ReadUntil(kTakeoverNotice), EndsWith(std::string(kTakeoverNotice)));
  EXPECT_EQ(ReadToEnd(*first), "");
  EXPECT_FALSE(proto::ReadResponse(*second));
  EXPECT_THAT(ReadUntil(*second, "screen"), StartsWith("\x1b[2J\x1b[Hscreen"));
}

// attach-tty must bring a terminal: no descriptor, or one of a pipe, is
// refused, and the current client stays.
TEST(ServerTest, AHandoverWithoutATerminalIsRefused) {
  Bridge b("echo screen; sleep 60");
  ASSERT_TRUE(b.sess);
  b.WaitFor("screen");
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  base::UniqueFd r(pipe[0]), w(pipe[1]);
  const struct {
    const char* name;
    int fd;  // -1: a plain byte
  } cases[] = {{"no descriptor", -1}, {"a pipe", r.get()}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = b.Connect({.kind = "attach-tty", .cols = 80, .rows = 24});
    ASSERT_FALSE(tc.fd < 0 ? c->Write(std::string(1, '\0')) : c->SendFd(tc.fd));
    base::Error err = proto::ReadResponse(*c);
    EXPECT_THAT(err.message(), HasSubstr("no terminal")) << err.message();
    EXPECT_TRUE(b.srv->NoTerminalAttached());
  }
}

TEST(ServerTest, FinishAttachDrainsTheClient) {
  Bridge b("echo ready; read x; echo last-words");
  ASSERT_TRUE(b.sess);
  b.WaitFor("ready");
  auto c = b.Connect({.kind = "attach", .cols = 0, .rows = 0});
  EXPECT_FALSE(proto::ReadResponse(*c));
  ASSERT_FALSE(c->Write("\r"));
  EXPECT_EQ(b.sess->Wait(), 0);
  b.read_done.Wait(base::Background());
  b.srv->FinishAttach(2s);
  EXPECT_THAT(ReadToEnd(*c), HasSubstr("last-words"));
}

}  // namespace
}  // namespace tv::sbridge::session
