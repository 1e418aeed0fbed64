/*
 * Tests of Command and LookPath as a caller sees them: captured output and exit status, stdin fed
 * from a string, working folder, NUL refusal before anything starts, cancellation and deadlines
 * that reach the whole process group, signals from another thread, and output read to its end
 * within the context. LeakyParent puts into this process what a child must not inherit; the shell
 * text kShowFdsAndSignals prints the child's descriptors and signal masks, and
 * ExpectOnlyStandardFdsAndDefaultSignals checks that text. The descriptor and signal tests run
 * once through posix_spawn and once through the cloned child used after RaiseOpenFileLimit.
 * Nothing here lowers the limit back after it is raised.
 */
#include "base/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/scoped_env.h"
#include "base/spawn_child.h"
#include "base/testing.h"

namespace tv::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(CommandTest, OutputAndExitStatus) {
  // env replaces the inherited environment whole, so X reaches the shell only because it is listed
  // here; "oops" goes to the 64 KiB stderr buffer Output puts in place of Null, and a successful
  // run drops it.
  Command ok({"sh", "-c", "printf 'hi %s' \"$X\"; echo oops >&2"});
  ok.env = std::vector<std::string>{"X=there", "PATH=/usr/bin:/bin"};
  Result<std::string> out = ok.Output(Background());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "hi there");

  // "bad\n" reaches stderr_text because Wait passes stderr_buffer() to ExitStatusError when the
  // status is nonzero.
  Command fails({"sh", "-c", "echo bad >&2; exit 3"});
  Result<std::string> failed = fails.Output(Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "exit status 3");
  EXPECT_EQ(ExitCode(failed.error()), 3);
  ASSERT_NE(As<ExitError>(failed.error()), nullptr);
  EXPECT_EQ(As<ExitError>(failed.error())->stderr_text, "bad\n");

  // The shell kills itself, so the WIFSIGNALED branch gives "signal: " plus strsignal's text with
  // a lower-case first letter, and ExitCode returns the node's default -1.
  Command killed({"sh", "-c", "kill -9 $$"});
  Error err = killed.Run(Background());
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_EQ(ExitCode(err), -1);
}

TEST(CommandTest, StdinStringDirAndCombinedOutput) {
  TempDir dir;
  // CombinedOutput dup2s descriptor 1 onto 2 after 1 is already the buffer pipe, so all three
  // lines share one pipe and arrive in the order written.
  Command cat({"sh", "-c", "cat; pwd; echo err >&2"});
  cat.stdin_io = Stdio::String("typed\n");
  cat.dir = dir.path().string();
  Result<std::string> out = cat.CombinedOutput(Background());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "typed\n" + dir.path().string() + "\nerr\n");
}

TEST(CommandTest, ChildThatIgnoresItsInputIsNoFailure) {
  Command cmd({"true"});
  // true exits without reading; Io's write then fails with EPIPE (SIGPIPE is blocked on its
  // thread) and it drops the end, so Run sees only the zero exit status.
  cmd.stdin_io = Stdio::String(std::string(1 << 20, 'x'));  // more than a pipe holds
  EXPECT_FALSE(cmd.Run(Background()));
}

TEST(CommandTest, MissingProgramAndFolder) {
  // With no slash the name goes through LookPath, whose error wraps both ErrNotFound and
  // ErrNotExist.
  Command missing({"tv-no-such-program"});
  Error err = missing.Start();
  EXPECT_TRUE(Is(err, ErrNotFound));
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_EQ(err.message(), "exec: \"tv-no-such-program\": executable file not found in $PATH");

  Command bad_dir({"true"});
  // Start stats dir before spawning and returns the stat's error as a "chdir" PathError.
  bad_dir.dir = "/no/such/dir";
  EXPECT_TRUE(Is(bad_dir.Start(), ErrNotExist));

  // A slash skips LookPath, so the spawn's own error becomes "fork/exec <name>: ...".
  Command bad_path({"/no/such/prog"});
  EXPECT_EQ(bad_path.Start().message(), "fork/exec /no/such/prog: no such file or directory");
}

TEST(CommandTest, ANulByteBoundForExecStartsNothing) {
  using namespace std::string_literals;
  TempDir dir;
  const std::string marker = (dir.path() / "ran").string();
  struct Case {
    const char* name;
    std::string arg;
    std::optional<std::string> env_entry;
    std::string dir;
    const char* message;
  } cases[] = {
      {"argument cut short by exec", "a\0--x"s, std::nullopt, "",
       "exec: argument 4 contains a NUL byte"},
      {"environment value cut short", "ok", "KEY=a\0b"s, "",
       "exec: environment variable \"KEY\" contains a NUL byte"},
      {"folder cut short", "ok", std::nullopt, dir.path().string() + "\0/x"s,
       "exec: dir contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c.arg is argv[4], the index the first message names; marker is $0, so the file exists only
    // if a shell actually ran.
    Command cmd({"sh", "-c", "touch \"$0\"", marker, c.arg});
    if (c.env_entry) cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", *c.env_entry};
    cmd.dir = c.dir;
    Error err = cmd.Run(Background());
    EXPECT_EQ(err.message(), c.message);
    EXPECT_TRUE(Is(err, ErrInvalid));
    // RefuseNul returns before Spawn, so no pid is ever recorded.
    EXPECT_EQ(cmd.pid(), -1);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(CommandTest, DeadlineKillsTheWholeGroup) {
  TempDir dir;
  std::string pidfile = (dir.path() / "pids").string();
  // Written whole by a rename, so a pid read is never half a line.
  Command cmd({"sh", "-c",
               "sleep 30 & echo $! > " + pidfile + ".new && mv " + pidfile + ".new " + pidfile +
                   "; sleep 30"});
  // With a group of its own, Signal sends to -pid, so the deadline's SIGKILL reaches the
  // background sleep as well as the shell.
  cmd.new_process_group = true;
  ASSERT_FALSE(cmd.Start());
  // The deadline is set once the grandchild is known to exist: a loaded
  // machine may take longer than any short deadline to start the shell.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(pidfile).ok(); }));
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  // At the deadline wait_exit returns false, the default cancel_signal SIGKILL goes out with no
  // grace, and Wait returns ctx.Err().
  Error err = cmd.Wait(ctx);
  EXPECT_TRUE(Is(err, DeadlineExceeded)) << err;
  Result<std::string> pid = ReadFile(pidfile);
  ASSERT_TRUE(pid.ok());
  // The grandchild went with the group (it is no child of ours: no zombie).
  pid_t grandchild = std::stoi(*pid);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST(CommandTest, CancelWithGraceSendsTermFirst) {
  // The trap lets SIGTERM end the shell with status 7, yet Wait reports the cancel, because a
  // canceled wait returns ctx.Err() before any exit status is looked at.
  Command cmd({"sh", "-c", "trap 'exit 7' TERM; while :; do sleep 0.05; done"});
  cmd.cancel_signal = SIGTERM;
  // The grace only bounds how long SIGTERM gets before SIGKILL; the trapped shell should exit well
  // within it.
  cmd.kill_grace = 5s;
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_FALSE(cmd.Start());
  std::jthread canceler([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  EXPECT_TRUE(Is(cmd.Wait(ctx), Canceled));
}

TEST(CommandTest, AnEndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Command run({"true"});
  // Run checks ctx.Err() before Start; Output goes through Run, so it starts nothing either and
  // both pids stay -1.
  EXPECT_TRUE(Is(run.Run(ctx), Canceled));
  Command output({"echo", "x"});
  EXPECT_TRUE(Is(output.Output(ctx).error(), Canceled));
  for (const Command* cmd : {&run, &output}) EXPECT_EQ(cmd->pid(), -1);
}

TEST(CommandTest, SignalFromAnotherThreadWhileWaiting) {
  Command cmd({"sleep", "30"});
  ASSERT_FALSE(cmd.Start());
  std::jthread signaler([&cmd] {
    std::this_thread::sleep_for(50ms);
    // Signal takes reap_mu_, so it cannot race Wait's reap; here the child is still alive and the
    // kill succeeds.
    EXPECT_FALSE(cmd.Signal(SIGTERM));
  });
  // Wait() with no argument waits on Background, so only the child's own end stops it.
  EXPECT_EQ(cmd.Wait().message(), "signal: terminated");
  signaler.join();
  EXPECT_TRUE(cmd.Signal(SIGTERM));  // reaped: nothing left to signal
}

// LeakyParent gives the test process what a child must not inherit: a
// descriptor without CLOEXEC, SIGPIPE ignored and SIGUSR1 blocked.
class LeakyParent {
 public:
  // Opened without O_CLOEXEC, this descriptor would reach a child unless the spawn closes
  // everything above 2.
  LeakyParent() : leaked_(::open("/dev/null", O_RDONLY)) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // The mask is per thread; the spawning thread's mask would pass to the child unless the spawn
    // sets an empty one.
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  // Restores the mask and the SIGPIPE disposition before closing the descriptor, undoing the
  // constructor's steps.
  ~LeakyParent() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::close(leaked_);
  }
  int leaked() const { return leaked_; }

 private:
  int leaked_;
  struct sigaction old_pipe_ {};
  sigset_t old_mask_;
};

// The shell command that lists a child's descriptors and signal masks, and
// the check of its output (ls itself opens one more descriptor, 3).
constexpr const char* kShowFdsAndSignals =
    "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; grep -E '^Sig(Blk|Ign)' /proc/self/status";
void ExpectOnlyStandardFdsAndDefaultSignals(const std::string& out) {
  // sort -n and tr give a space-separated list ending in a space; 3 is the folder ls has open, so
  // nothing else was inherited.
  EXPECT_THAT(out, HasSubstr("0 1 2 3 \n"));
  // An all-zero blocked set shows SIGUSR1, blocked in the parent, did not carry over.
  EXPECT_THAT(out, HasSubstr("SigBlk:\t0000000000000000"));
  // SIGPIPE (bit 13) is not ignored; the shell itself ignores nothing else we set.
  std::string ign = out.substr(out.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(CommandTest, ChildGetsOnlyStandardFdsAndDefaultSignals) {
  // The scope below ends LeakyParent before any assertion, so a failing check leaves the process
  // as it was.
  Result<std::string> out = std::string();
  {
    LeakyParent parent;
    ASSERT_GE(parent.leaked(), 3);
    Command cmd({"sh", "-c", kShowFdsAndSignals});
    out = cmd.Output(Background());
  }
  ASSERT_TRUE(out.ok()) << out.error();
  ExpectOnlyStandardFdsAndDefaultSignals(*out);
}

// After the raise every child takes the cloned path: the same promises hold
// there (streams, folder, group, descriptors, signals) and the limit is the
// one the process started with.
TEST(CommandTest, ChildrenOfARaisedLimitGetTheOriginalBack) {
  rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= 200) GTEST_SKIP() << "hard limit too low";
  rlimit lowered{200, lim.rlim_max};
  // Lowering the soft limit to 200 makes the raise visible and gives the child a known value to
  // report through ulimit -Sn.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_FALSE(RaiseOpenFileLimit());
  rlimit now;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  if (!spawn_child::OriginalNofile()) GTEST_SKIP() << "this build spawns with posix_spawn only";

  TempDir dir;
  Result<std::string> out = std::string();
  {
    LeakyParent parent;
    // Field 5 of /proc/$$/stat is the process group; it equals the shell's pid only when
    // new_process_group made it a leader.
    Command cmd({"sh", "-c",
                 std::string("read line; echo \"$line $X $(ulimit -Sn) $(pwd)\"; "
                             "[ \"$(cut -d ' ' -f5 /proc/$$/stat)\" = $$ ] && echo leader; ") +
                     kShowFdsAndSignals});
    cmd.stdin_io = Stdio::String("typed\n");
    cmd.env = std::vector<std::string>{"X=there", "PATH=/usr/bin:/bin"};
    cmd.dir = dir.path().string();
    cmd.new_process_group = true;
    out = cmd.CombinedOutput(Background());
  }
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_THAT(*out, ::testing::StartsWith("typed there 200 " + dir.path().string() + "\nleader\n"));
  ExpectOnlyStandardFdsAndDefaultSignals(*out);

  Command missing({"/no/such/prog"});
  EXPECT_EQ(missing.Start().message(), "fork/exec /no/such/prog: no such file or directory");
  EXPECT_EQ(missing.pid(), -1);
  Command to_file({"sh", "-c", "echo kept"});
  // append=false opens with O_TRUNC, so the file holds only this run's line.
  to_file.stdout_io = Stdio::File((dir.path() / "out").string(), false);
  ASSERT_FALSE(to_file.Run(Background()));
  EXPECT_EQ(*ReadFile(dir.path() / "out"), "kept\n");
}

// A program given by descriptor is the file that was opened, though its
// path names another file by the time it runs, under the name argv gives;
// the child gets no descriptor besides 0-2, that one included. Both spawn
// paths: posix_spawn, then the cloned child of a raised limit.
TEST(CommandTest, ProgramFromADescriptorRunsTheFileOpenedWhateverThePathNamesLater) {
  TempDir dir;
  const std::string prog = (dir.path() / "prog").string();
  const std::string other = (dir.path() / "other").string();
  for (const bool raised : {false, true}) {
    SCOPED_TRACE(raised ? "cloned child" : "posix_spawn");
    if (raised) {
      rlimit lim;
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
      if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= 200)
        GTEST_SKIP() << "hard limit too low";
      rlimit lowered{200, lim.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
      ASSERT_FALSE(RaiseOpenFileLimit());
      if (!spawn_child::OriginalNofile()) GTEST_SKIP() << "this build spawns with posix_spawn only";
    }
    // The descriptor is opened on a copy of sh, then a copy of false is renamed over the same
    // path: the path now names false while the descriptor still holds sh.
    std::filesystem::copy_file("/bin/sh", prog, std::filesystem::copy_options::overwrite_existing);
    UniqueFd fd(::open(prog.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::filesystem::copy_file("/bin/false", other,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::rename(other.c_str(), prog.c_str()), 0);

    Result<std::string> out = std::string();
    {
      LeakyParent parent;
      // argv[0] is no program on PATH; with program_fd set, Start skips LookPath, and the shell
      // prints this name as $0.
      Command cmd({"named-as-asked", "-c", std::string("echo \"$0\"; ") + kShowFdsAndSignals});
      cmd.program = prog;
      cmd.program_fd = fd.get();
      out = cmd.Output(Background());
    }
    ASSERT_TRUE(out.ok()) << out.error();
    // false would print nothing and fail, so this line proves the opened file ran.
    EXPECT_THAT(*out, ::testing::StartsWith("named-as-asked\n"));
    ExpectOnlyStandardFdsAndDefaultSignals(*out);
  }
}

TEST(CommandTest, BufferIsCappedAndPipeWorks) {
  Command big({"sh", "-c", "head -c 100000 /dev/zero"});
  // Io keeps reading to the end but appends only the room left, so the child never blocks and
  // exactly the first 1000 of 100000 bytes are kept.
  big.stdout_io = Stdio::Buffer(1000);
  ASSERT_FALSE(big.Run(Background()));
  EXPECT_EQ(big.stdout_buffer().size(), 1000u);

  Command piped({"sh", "-c", "echo through"});
  piped.stdout_io = Stdio::Pipe();
  ASSERT_FALSE(piped.Start());
  // The child's write end closes in the parent when Spawn returns, so this read ends at the
  // child's exit, before Wait is called.
  Result<std::string> text = ReadAll(piped.stdout_pipe().get());
  ASSERT_FALSE(piped.Wait());
  EXPECT_EQ(*text, "through\n");
}

// Wait gives the output read to its end, though the child's exit comes
// first; a descendant that holds the pipe for good costs only the rest of
// the context.
TEST(CommandTest, WaitReadsTheOutputToItsEndWithinTheContext) {
  TempDir dir;
  const std::string pidfile = (dir.path() / "pid").string();
  const struct {
    const char* name;  // and the fault it catches
    std::string script;
    Duration patience;
    std::string want;
  } cases[] = {
      {"a line written once the child is gone (Wait returned at the exit)",
       "echo early; (while kill -0 $$ 2>/dev/null; do sleep 0.01; done; echo late) &",
       std::chrono::seconds(60), "early\nlate\n"},
      {"a descendant that holds the pipe for good (Wait never returned)",
       "echo early; sleep 600 & echo $! > " + pidfile, std::chrono::milliseconds(300), "early\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd({"sh", "-c", c.script});
    cmd.stdout_io = Stdio::Buffer();
    ASSERT_FALSE(cmd.Start());
    // Wait starts once the child has exited, unreaped, and its first line
    // has been read: the context bounds only what comes after.
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so Wait can still reap it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(cmd.pid()), &info, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(WaitUntil([&] { return cmd.stdout_buffer() == "early\n"; }));
    auto [ctx, cancel] = WithTimeout(Background(), c.patience);
    EXPECT_FALSE(cmd.Wait(ctx));
    cancel();
    EXPECT_EQ(cmd.stdout_buffer(), c.want);
  }
  Result<std::string> pid = ReadFile(pidfile);
  ASSERT_TRUE(pid.ok());
  // The leftover sleep from the second case is killed by its recorded pid.
  EXPECT_EQ(::kill(std::stoi(*pid), SIGKILL), 0);
}

TEST(LookPathTest, FindsOnPathAndRejectsNonExecutables) {
  TempDir dir;
  ASSERT_FALSE(WriteFile(dir.path() / "tool", "#!/bin/sh\n", 0755));
  // Mode 0644 fails the execute-bit check, so plain is skipped and the search ends in ErrNotFound.
  ASSERT_FALSE(WriteFile(dir.path() / "plain", "x", 0644));
  std::string old = Getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":/bin").c_str(), 1);
  Result<std::string> tool = LookPath("tool");
  Result<std::string> plain = LookPath("plain");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ(*tool, (dir.path() / "tool").string());
  EXPECT_TRUE(Is(plain.error(), ErrNotFound));
}

TEST(LookPathTest, NeverRunsAProgramFoundRelativeToTheCurrentFolder) {
  TempDir dir;
  ASSERT_FALSE(WriteFile(dir.path() / "tool", "#!/bin/sh\n", 0755));
  char* old_cwd = ::getcwd(nullptr, 0);
  // Moving into the folder makes every "." or empty PATH entry find tool, which LookPath must
  // still refuse.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string relative = "exec: \"tool\": " + ErrDot.message();
  const struct {
    std::optional<std::string> path;
    std::string found;  // or the error
    const Error* is;
  } cases[] = {
      {std::nullopt, "exec: \"tool\": executable file not found in $PATH", &ErrNotFound},
      {"", "exec: \"tool\": executable file not found in $PATH", &ErrNotFound},
      {":", relative, &ErrDot},
      {"/no/such/dir:", relative, &ErrDot},
      {".", relative, &ErrDot},
      {dir.path().string() + "/", (dir.path() / "tool").string(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    // An unset or empty PATH names no folder, so the search ends in ErrNotFound; ":" and a
    // trailing ":" hold empty entries read as ".", hence ErrDot; only the absolute entry is
    // accepted.
    ScopedEnv path("PATH", c.path);
    Result<std::string> found = LookPath("tool");
    if (c.is == nullptr) {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(*found, c.found);
    } else {
      EXPECT_EQ(found.error().message(), c.found);
      EXPECT_TRUE(Is(found.error(), *c.is));
    }
  }
  EXPECT_EQ(::chdir(old_cwd), 0);
  std::free(old_cwd);
}

}  // namespace
}  // namespace tv::base
