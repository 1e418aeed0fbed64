/*
 * Tests for the reaper, run only through its public calls: exit codes and signals reach the
 * callback, a failed start skips it, the caller can still signal the child, children are reaped
 * with or without a callback, forty children add no thread, output is read before the exit is
 * reported, and a descendant holding the pipe delays the report only for the drain. Each callback
 * shares ownership of an Exit record, and the test blocks on that record's Event.
 */
#include "procutil/procutil.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/task.h"

namespace tv::procutil {
namespace {

// Exit records what the callback saw. The callback holds it too: Event::Set
// may still be touching it after Wait has returned here.
struct Exit : std::enable_shared_from_this<Exit> {
  base::Event done;
  std::mutex mu;
  base::Error err;  // guarded by mu
  // Counts callback runs; the start-failure test checks it stays 0.
  std::atomic<int> calls{0};

  ExitFunc Func() {
    // shared_from_this needs the Exit to be owned by a shared_ptr already, so every test makes it
    // with make_shared.
    return [self = shared_from_this()](const base::Error& e) {
      {
        std::lock_guard lock(self->mu);
        // Written under mu; each test locks mu before reading err after Wait.
        self->err = e;
      }
      ++self->calls;
      self->done.Set();
    };
  }
  // A reaper that never reports fails the ASSERT_TRUE after 30 seconds instead of hanging the
  // test.
  bool Wait() { return done.WaitFor(base::Background(), std::chrono::seconds(30)); }
};

std::shared_ptr<base::Command> Shell(const char* script) {
  return std::make_shared<base::Command>(std::vector<std::string>{"/bin/sh", "-c", script});
}

TEST(StartAndReapThenTest, ReportsHowTheChildEnded) {
  const struct {
    const char* script;
    int want_code;  // 0: no error
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto exit = std::make_shared<Exit>();
    auto cmd = Shell(c.script);
    ASSERT_FALSE(StartAndReapThen(cmd, exit->Func()));
    ASSERT_TRUE(exit->Wait());
    std::lock_guard lock(exit->mu);
    if (c.want_code == 0) {
      EXPECT_FALSE(exit->err) << exit->err;
    } else {
      // As gives null when err is not an ExitError, which fails the ASSERT with the error printed.
      const base::ExitError* failed = base::As<base::ExitError>(exit->err);
      ASSERT_NE(failed, nullptr) << exit->err;
      EXPECT_EQ(failed->exit_code, c.want_code);
    }
    // The child is reaped: no zombie is left behind for its pid.
    EXPECT_EQ(::waitpid(cmd->pid(), nullptr, WNOHANG), -1);
  }
}

TEST(StartAndReapThenTest, StartFailureIsTheCallersAndSkipsTheCallback) {
  auto exit = std::make_shared<Exit>();
  // No program of this name is on the path, so Start itself fails and the waiter never sees the
  // child.
  auto cmd = std::make_shared<base::Command>(std::vector<std::string>{"tv-no-such-program-x"});
  base::Error err = StartAndReapThen(cmd, exit->Func());
  EXPECT_TRUE(base::Is(err, base::ErrNotFound)) << err;
  EXPECT_EQ(exit->calls.load(), 0);
}

TEST(StartAndReapThenTest, CallerKeepsTheHandleToStopTheChild) {
  auto exit = std::make_shared<Exit>();
  // With exec the shell becomes sleep, so SIGTERM reaches the child itself and shows up as the
  // ExitError's signal.
  auto cmd = Shell("exec sleep 60");
  ASSERT_FALSE(StartAndReapThen(cmd, exit->Func()));
  ASSERT_EQ(::kill(cmd->pid(), SIGTERM), 0);
  ASSERT_TRUE(exit->Wait());
  std::lock_guard lock(exit->mu);
  const base::ExitError* failed = base::As<base::ExitError>(exit->err);
  ASSERT_NE(failed, nullptr) << exit->err;
  EXPECT_EQ(failed->signal, SIGTERM);
}

TEST(StartAndReapTest, ReapsWithoutACallback) {
  auto cmd = Shell("exit 0");
  ASSERT_FALSE(StartAndReap(cmd));
  // The reaper, not us, collects the child; give it time to do so.
  pid_t pid = cmd->pid();
  // Dropping the test's handle leaves the waiter as the only owner. kill(pid, 0) keeps succeeding
  // while the child is an unreaped zombie, so it fails only once the child is collected; the loop
  // allows up to 3000 × 10 ms = 30 s.
  cmd.reset();
  for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the child was never reaped";
}


// Threads counts this process's threads.
int Threads() {
  // Each entry of /proc/self/task is one thread; names starting with '.' are the "." and ".."
  // entries and are skipped.
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(ReapTest, OneThreadWaitsForEveryChild) {
  // The waiter exists before we count.
  ASSERT_FALSE(StartAndReap(Shell("exit 0")));
  const int before = Threads();
  std::vector<std::shared_ptr<Exit>> exits;
  std::vector<std::shared_ptr<base::Command>> cmds;
  for (int i = 0; i < 40; ++i) {
    exits.push_back(std::make_shared<Exit>());
    cmds.push_back(Shell("exec sleep 60"));
    ASSERT_FALSE(StartAndReapThen(cmds.back(), exits.back()->Func()));
  }
  // Forty blocking children must not raise the thread count.
  EXPECT_LE(Threads(), before) << "a thread per child";
  // SIGKILL ends every sleep so all forty callbacks run before the test returns.
  for (auto& cmd : cmds) ASSERT_EQ(::kill(cmd->pid(), SIGKILL), 0);
  for (auto& exit : exits) ASSERT_TRUE(exit->Wait());
}

TEST(ReapTest, OutputIsReadToItsEndBeforeTheExitIsReported) {
  // The pause splits the output into separate writes, with the exit following the last one.
  auto cmd = Shell("printf 'first '; sleep 0.2; printf 'last'; exit 3");
  cmd->stdout_io = base::Stdio::Pipe();
  ASSERT_FALSE(cmd->Start());
  auto exit = std::make_shared<Exit>();
  auto seen = std::make_shared<std::string>();  // written on the waiter's thread only
  Watch watch;
  // The pipe moves into the watch, so the waiter owns it from here on.
  watch.output = std::move(cmd->stdout_pipe());
  watch.on_output = [seen](std::string_view chunk) { seen->append(chunk); };
  ExitFunc done = exit->Func();
  auto at_exit = std::make_shared<std::string>();
  // on_exit copies what on_output gathered at the moment of the report. Both callbacks run on the
  // waiter's thread, so seen needs no lock.
  watch.on_exit = [seen, at_exit, done](const base::Error& err) {
    *at_exit = *seen;
    done(err);
  };
  Reap(cmd, std::move(watch));
  ASSERT_TRUE(exit->Wait());
  EXPECT_EQ(*at_exit, "first last");
  std::lock_guard lock(exit->mu);
  EXPECT_EQ(base::ExitCode(exit->err), 3);
}

TEST(ReapTest, ADescendantHoldingTheOutputDelaysTheReportOnlyForTheDrain) {
  // The grandchild keeps the pipe open long after the child has gone.
  auto cmd = Shell("sleep 30 & echo $!");
  cmd->stdout_io = base::Stdio::Pipe();
  ASSERT_FALSE(cmd->Start());
  auto exit = std::make_shared<Exit>();
  auto seen = std::make_shared<std::string>();
  Watch watch;
  watch.output = std::move(cmd->stdout_pipe());
  // With a 100 ms drain the report comes shortly after the shell's exit, well inside Wait's 30 s,
  // instead of when the sleep closes the pipe.
  watch.drain = std::chrono::milliseconds(100);
  watch.on_output = [seen](std::string_view chunk) { seen->append(chunk); };
  watch.on_exit = exit->Func();
  Reap(cmd, std::move(watch));
  ASSERT_TRUE(exit->Wait());
  ::kill(std::atoi(seen->c_str()), SIGKILL);
  std::lock_guard lock(exit->mu);
  // The shell's last command, echo, succeeded, so it exits with status 0.
  EXPECT_FALSE(exit->err) << exit->err;
}

}  // namespace
}  // namespace tv::procutil
