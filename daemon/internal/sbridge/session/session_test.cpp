#include "sbridge/session/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/testing.h"

namespace tv::sbridge::session {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Running is a started session whose output is read on a thread of its own.
struct Running {
  std::unique_ptr<Session> sess;
  base::Event read_done;
  std::jthread reader;  // last: joined before the rest goes

  explicit Running(Options opts) {
    base::Result<std::unique_ptr<Session>> s = Session::Start(opts);
    if (!s.ok()) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    sess = std::move(*s);
    reader = std::jthread([this] {
      sess->ReadLoop([](std::string_view, uint64_t) {});
      read_done.Set();
    });
  }
  ~Running() {
    if (sess) sess->ClosePTY();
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
};

Options Shell(std::string script) {
  return Options{{"sh", "-c", std::move(script)}, "", {}, 80, 24};
}

TEST(SessionTest, ExitCodeAndFinalOutput) {
  Running r(Shell("printf 'last words'; exit 3"));
  ASSERT_TRUE(r.sess);
  EXPECT_EQ(r.sess->Wait(), 3);
  EXPECT_EQ(r.sess->Wait(), 3);  // later calls give the same
  EXPECT_TRUE(r.sess->Done().IsSet());
  ASSERT_TRUE(r.read_done.WaitFor(base::Background(), 10s));
  EXPECT_THAT(r.Screen(), StartsWith("last words\n"));
  EXPECT_FALSE(r.sess->EndedByBridge());
  EXPECT_THAT(r.sess->Signal(SIGTERM).message(), "os: process already finished");
}

TEST(SessionTest, AReaderNobodyWatchesGathersATrickle) {
  // Twenty lines 20 ms apart: read as they come they are twenty reads; with
  // a pause after each small read, never more than one per kReadPause.
  base::Result<std::unique_ptr<Session>> s = Session::Start(
      Shell("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do echo line$i; "
            "sleep 0.02; done"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  int reads = 0;
  const base::Clock::time_point t0 = base::Clock::now();
  (*s)->ReadLoop([&reads](std::string_view, uint64_t) { ++reads; }, [] { return true; });
  const auto took = base::Clock::now() - t0;
  EXPECT_LE(reads, took / kReadPause + 1);
  EXPECT_THAT((*s)->Capture().Snapshot().screen, HasSubstr("line20\n"));
  EXPECT_EQ((*s)->Wait(), 0);
}

TEST(SessionTest, StartFailuresLeaveNothingBehind) {
  base::TempDir dir;
  const struct {
    Options opts;
    const char* want;
  } cases[] = {
      {{{"no-such-agent-program"}, "", {}, 80, 24}, "executable file not found"},
      {{{(dir.path() / "missing").string()}, "", {}, 80, 24}, "no such file or directory"},
      {{{"sh"}, (dir.path() / "nowhere").string(), {}, 80, 24}, "chdir "},
      {{{}, "", {}, 80, 24}, "no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<std::unique_ptr<Session>> s = Session::Start(c.opts);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), HasSubstr(c.want));
  }
  base::Result<std::unique_ptr<Session>> s = Session::Start({{"no-such-agent-program"}});
  EXPECT_TRUE(base::Is(s.error(), base::ErrNotExist));
}

TEST(SessionTest, ExecFailureInsideTheChildIsReported) {
  base::TempDir dir;
  const std::string script = (dir.path() / "agent").string();
  ASSERT_FALSE(base::WriteFile(script, "#!/no/such/interpreter\n", 0755));
  base::Result<std::unique_ptr<Session>> s = Session::Start({{script}});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), StartsWith("fork/exec " + script + ": "));
}

std::string ReadProc(pid_t pid, const char* what) {
  base::Result<std::string> text = base::ReadFile("/proc/" + std::to_string(pid) + "/" + what);
  return text.ok() ? *text : text.error().message();
}

// The agent starts with a clean slate whatever the bridge's own state: only
// descriptors 0-2 (its terminal), no blocked or ignored signals, its own
// session and process group with the terminal as controlling terminal, the
// given directory and exactly the given environment.
TEST(SessionTest, AgentStartsClean) {
  base::TempDir dir;
  // A stray descriptor, an ignored SIGPIPE and a blocked SIGUSR1 in the bridge.
  base::UniqueFd stray(::open("/dev/null", O_RDONLY));
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  base::Result<std::unique_ptr<Session>> s = Session::Start(
      {{"sleep", "60"}, dir.path().string(), std::vector<std::string>{"A=1", "B=2"}});
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const pid_t pid = (*s)->pid();  // Start returns once the program runs

  // The program's own start-up (the dynamic loader, locales) opens files
  // for a moment; anything that crossed exec stays.
  std::vector<std::string> fds;
  for (auto until = base::Clock::now() + 10s; base::Clock::now() < until;) {
    fds.clear();
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      fds.push_back(e.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    if (fds.size() == 3) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_THAT(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0").string(),
              StartsWith("/dev/pts/"));
  const std::string status = ReadProc(pid, "status");
  EXPECT_THAT(status, HasSubstr("SigBlk:\t0000000000000000\n"));
  EXPECT_THAT(status, HasSubstr("SigIgn:\t0000000000000000\n"));
  // stat: "pid (comm) state ppid pgrp session tty_nr ..."
  std::vector<std::string> stat =
      base::Fields(ReadProc(pid, "stat").substr(ReadProc(pid, "stat").rfind(')') + 1));
  ASSERT_GE(stat.size(), 5u);
  EXPECT_EQ(stat[2], std::to_string(pid));  // process group
  EXPECT_EQ(stat[3], std::to_string(pid));  // session
  EXPECT_NE(stat[4], "0");                  // a controlling terminal
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), dir.path());
  EXPECT_EQ(ReadProc(pid, "environ"), std::string("A=1\0B=2\0", 8));
}

TEST(SessionTest, ResizeReachesTheAgent) {
  Running r(Shell("stty size; read x; stty size; read x"));
  ASSERT_TRUE(r.sess);
  r.WaitFor("24 80");
  r.sess->Resize(0, 50);  // ignored
  r.sess->Resize(120, -1);
  EXPECT_EQ(r.sess->Size(), std::make_pair(80, 24));
  r.sess->Resize(120, 40);
  EXPECT_EQ(r.sess->Size(), std::make_pair(120, 40));
  ASSERT_FALSE(r.sess->WriteInput("\n", base::Background()));
  EXPECT_THAT(r.WaitFor("40 120"), HasSubstr("40 120"));
  ASSERT_FALSE(r.sess->WriteInput("\n", base::Background()));
  EXPECT_EQ(r.sess->Wait(), 0);
}

bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line.find(") Z ") != std::string::npos;  // a zombie waiting for its reaper
}

TEST(SessionTest, TerminateKillsTheGroupOfAnAgentIgnoringSigterm) {
  Running r(Shell("trap '' TERM; sleep 60 & echo child=$!; wait"));
  ASSERT_TRUE(r.sess);
  std::string screen = r.WaitFor("child=");
  const pid_t child = std::stoi(screen.substr(screen.find("child=") + 6));
  r.sess->Terminate(200ms);
  EXPECT_EQ(r.sess->Wait(), 137);
  EXPECT_TRUE(r.sess->EndedByBridge());
  for (auto until = base::Clock::now() + 10s; !Gone(child) && base::Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(Gone(child));
}

TEST(SessionTest, TerminateOfAnAgentThatHeedsSigterm) {
  Running r(Shell("echo up; exec sleep 60"));
  ASSERT_TRUE(r.sess);
  r.WaitFor("up");
  std::jthread waiter([&r] { (void)r.sess->Wait(); });
  r.sess->Terminate(10s);  // returns once the agent is reaped
  EXPECT_TRUE(r.sess->Done().IsSet());
  EXPECT_EQ(r.sess->Wait(), 143);
  EXPECT_TRUE(r.sess->EndedByBridge());
}

TEST(SessionTest, SignalsToTheBridgeGoToTheAgent) {
  Running r(Shell("trap 'echo got-int; exit 5' INT; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(r.sess);
  ASSERT_FALSE(r.sess->ForwardSignals());
  r.WaitFor("ready");
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // would end the test program unforwarded
  EXPECT_EQ(r.sess->Wait(), 5);
  EXPECT_TRUE(r.sess->EndedByBridge());
  r.read_done.Wait(base::Background());
  EXPECT_THAT(r.Screen(), HasSubstr("got-int"));
}

TEST(SessionTest, QueriesAreAnsweredOnlyWhileThePredicateHolds) {
  std::atomic<bool> answering{false};
  // The agent reads every key raw; "q" makes it ask for the device status.
  Running r(
      Shell("stty raw -echo; echo ready;"
            "while :; do c=$(dd bs=1 count=1 2>/dev/null);"
            "case \"$c\" in q) printf '\\033[5n';; e) exit 0;; *) printf '<%s>' \"$c\";; esac;"
            "done"));
  ASSERT_TRUE(r.sess);
  r.sess->AnswerQueriesWhen([&answering] { return answering.load(); });
  r.WaitFor("ready");
  ASSERT_FALSE(r.sess->WriteInput("q", base::Background()));
  ASSERT_FALSE(
      r.sess->WriteInput("x", base::Background()));  // the agent sees x next: no reply came between
  std::string screen = r.WaitFor("<x>");
  EXPECT_THAT(screen, HasSubstr("<x>"));
  EXPECT_THAT(screen, Not(HasSubstr("<0>")));
  answering = true;
  ASSERT_FALSE(r.sess->WriteInput("q", base::Background()));
  EXPECT_THAT(r.WaitFor("<0><n>"), HasSubstr("<[><0><n>"));
  ASSERT_FALSE(r.sess->WriteInput("e", base::Background()));
  EXPECT_EQ(r.sess->Wait(), 0);
}

// A reply reaches an agent that may still wait for it, and never one that
// wrote text after its query (it gave up waiting, and would take the reply
// for typed keys). The agent here writes its query in one write, then reads
// what comes within a second.
TEST(SessionTest, QueriesTheAgentWroteTextAfterAreNotAnswered) {
  const struct {
    const char* name;
    const char* query;  // printf's format: \033 is ESC
    const char* want;   // what the agent read, as od -c shows it
  } cases[] = {
      {"a query alone", "\\033[5n", "got:[033[0n]"},
      {"text after it", "\\033[5n drawn", "got:[]"},
      {"text before it", "drawn \\033[5n", "got:[033[0n]"},
      {"queries and modes after it", "\\033]11;?\\007\\033[c\\033[?25l",
       "got:[033]11;rgb:0000/0000/0000\\a033[?62;22c]"},
      {"text between two queries", "\\033[c drawn \\033[5n", "got:[033[0n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r(Shell(base::Sprintf(
        "stty raw -echo; echo ready; dd bs=1 count=1 >/dev/null 2>&1; stty min 0 time 10;"
        "printf '%s'; r=$(dd bs=64 count=1 2>/dev/null | od -An -c | tr -d ' \\n');"
        "printf '\\r\\ngot:[%%s]\\r\\n' \"$r\"; sleep 30",
        c.query)));
    ASSERT_TRUE(r.sess);
    r.sess->AnswerQueriesWhen([] { return true; });
    r.WaitFor("ready");
    ASSERT_FALSE(r.sess->WriteInput("g", base::Background()));
    const std::string screen = r.WaitFor("]\n");
    EXPECT_THAT(screen, HasSubstr(c.want)) << screen;
  }
}

// A descendant that keeps the terminal open (and outlives the hangup at the
// agent's exit) keeps the reader going; closing our side ends it, as the
// serve command does.
TEST(SessionTest, ClosePTYEndsAReaderKeptGoingByADescendant) {
  Running r(Shell("echo bye; trap '' HUP; sleep 60 & exit 0"));
  ASSERT_TRUE(r.sess);
  EXPECT_EQ(r.sess->Wait(), 0);
  // The agent's last words are read before our side closes, as the serve
  // command waits for them; on a busy machine the reader may be behind.
  EXPECT_THAT(r.WaitFor("bye"), StartsWith("bye\n"));
  EXPECT_FALSE(r.read_done.WaitFor(base::Background(), 100ms));
  r.sess->KillGroup();
  r.sess->ClosePTY();
  EXPECT_TRUE(r.read_done.WaitFor(base::Background(), 10s));  // ReadLoop has returned
  EXPECT_THAT(r.Screen(), StartsWith("bye\n"));
  EXPECT_THAT(r.sess->WriteInput("x", base::Background()).message(),
              HasSubstr("file already closed"));
}

TEST(SessionTest, ClosePTYEndsAReaderOfEndlessOutput) {
  Running r(Shell("yes"));
  ASSERT_TRUE(r.sess);
  r.WaitFor("y\ny\n");
  r.sess->ClosePTY();
  EXPECT_TRUE(r.read_done.WaitFor(base::Background(), 10s));  // ReadLoop has returned
}

TEST(SessionTest, ClosePTYWakesAWriterTheAgentDoesNotRead) {
  Running r(Shell("stty raw -echo; echo ready; sleep 60"));
  ASSERT_TRUE(r.sess);
  r.WaitFor("ready");
  base::Error err;
  std::jthread writer(
      [&] { err = r.sess->WriteInput(std::string(1 << 20, 'x'), base::Background()); });
  std::this_thread::sleep_for(50ms);
  r.sess->ClosePTY();
  writer.join();
  EXPECT_TRUE(base::Is(err, base::ErrClosed)) << err.message();
}

// A write the agent does not take ends at its deadline, and a writer stuck
// on such an agent holds no lock: another write still gets its own answer.
TEST(SessionTest, WritesToAnAgentThatDoesNotReadEndAtTheirDeadline) {
  Running r(Shell("stty raw -echo; echo ready; sleep 100000"));
  ASSERT_TRUE(r.sess);
  r.WaitFor("ready");
  auto write_within = [&r](std::string bytes, base::Duration timeout) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
    base::Error err = r.sess->WriteInput(bytes, ctx);
    cancel();
    return err;
  };
  // More than the terminal holds: it stays full from here on.
  base::Error err = write_within(std::string(1 << 20, 'x'), 200ms);
  EXPECT_TRUE(base::Is(err, base::ErrIOTimeout)) << err.message();
  base::Error stuck;
  std::jthread stalled(
      [&] { stuck = r.sess->WriteInput(std::string(1 << 16, 'y'), base::Background()); });
  for (int i = 0; i < 3; i++) {
    err = write_within("z", 100ms);
    EXPECT_TRUE(base::Is(err, base::ErrIOTimeout)) << err.message();
  }
  r.sess->ClosePTY();
  stalled.join();
  EXPECT_TRUE(base::Is(stuck, base::ErrClosed)) << stuck.message();
}

// The terminal and the capture agree on the size, clamped the same way.
TEST(SessionTest, SizesAreClampedAlike) {
  Running r(
      Options{{"sh", "-c", "echo ready; while :; do sleep 1; done"}, "", {}, 1, int64_t{1} << 40});
  ASSERT_TRUE(r.sess);
  EXPECT_EQ(r.sess->Size(), std::make_pair(capture::kMinCols, capture::kMaxSide));
  r.sess->Resize(int64_t{1} << 33, 1);
  EXPECT_EQ(r.sess->Size(), std::make_pair(capture::kMaxSide, 1));
  const std::string screen = r.Screen();
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 1);
}

}  // namespace
}  // namespace tv::sbridge::session
