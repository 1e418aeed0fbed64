#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <mutex>

#include "base/command.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/task.h"
#include "procutil/procutil.h"
#include "provider/zorvane/internal.h"
#include "provider/zorvane/output.h"
#include "provider/zorvane/zorvane.h"

namespace tv::provider::zorvane {

namespace {

// How long a reader keeps reading once its call has ended: the killed group
// closes the pipes at once, but a process that left the group may hold them.
constexpr auto kDrainGrace = std::chrono::seconds(2);

// PipeReader reads a child's output pipe, waking when ctx ends (wake turns
// readable then) and giving up kDrainGrace after that.
class PipeReader {
 public:
  PipeReader(int fd, int wake, const base::Context& ctx) : fd_(fd), wake_(wake), ctx_(ctx) {}

  base::Result<size_t> operator()(char* buf, size_t n) {
    for (;;) {
      int timeout = -1;
      const bool ended = ctx_.Done();
      if (ended) {
        if (give_up_ == base::Clock::time_point()) give_up_ = base::Clock::now() + kDrainGrace;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_ - base::Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int rc = ::poll(fds, ended ? 1 : 2, timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return base::ErrnoError(errno);
      if (rc == 0) return base::Errorf("still open %v after the call ended", kDrainGrace);
      if (fds[0].revents == 0) continue;  // woken: the call has ended
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR && errno != EAGAIN) return base::ErrnoError(errno);
    }
  }

 private:
  int fd_;
  int wake_;
  const base::Context& ctx_;
  base::Clock::time_point give_up_;
};

// RunState is what the readers, the watchdog and the caller share.
struct RunState {
  std::mutex mu;
  std::string last_line;                // guarded by mu
  base::Clock::time_point last_time;    // guarded by mu
  bool idle = false;                    // guarded by mu
  std::deque<std::string> stderr_tail;  // guarded by mu
};

// RunArgv is the tool's command line for one "run" or "continue" call.
std::vector<std::string> RunArgv(const std::string& binary, const std::string& verb,
                                 const RunOpts& opts) {
  std::vector<std::string> argv = {binary, verb};
  if (!opts.tool.empty()) argv.insert(argv.end(), {"--tool", opts.tool});
  if (!opts.session_name.empty()) argv.insert(argv.end(), {"--name", opts.session_name});
  if (opts.background) argv.push_back("--background");
  const std::vector<std::string> flags = opts.SessionFlags();
  argv.insert(argv.end(), flags.begin(), flags.end());
  if (!opts.tool_args.empty()) {
    argv.push_back("--");
    argv.insert(argv.end(), opts.tool_args.begin(), opts.tool_args.end());
  }
  return argv;
}

// ReadOutput reads both pipes to their end, reporting every line, while a
// watchdog ends the run (cancel_run) once no line came for idle_limit.
void ReadOutput(int out_pipe, int err_pipe, int wake, const base::Context& run_ctx,
                const base::Context::CancelFunc& cancel_run, base::Duration idle_limit,
                const RunOpts& opts, RunState& state) {
  auto report = [&state, &opts](std::string&& line) {
    {
      std::lock_guard lock(state.mu);
      state.last_time = base::Clock::now();
    }
    if (opts.progress) opts.progress(line);
  };

  base::Event readers_done;
  base::TaskGroup readers;
  readers.Go("zorvane-stdout", [&](const base::Context&) {
    ScanOutput(PipeReader(out_pipe, wake, run_ctx), [&](std::string&& line) {
      {
        std::lock_guard lock(state.mu);
        state.last_line = line;
      }
      report(std::move(line));
    });
  });
  readers.Go("zorvane-stderr", [&](const base::Context&) {
    ScanOutput(PipeReader(err_pipe, wake, run_ctx), [&](std::string&& line) {
      {
        std::lock_guard lock(state.mu);
        if (state.stderr_tail.size() >= kRunErrTailLines) state.stderr_tail.pop_front();
        state.stderr_tail.push_back(line);
      }
      report(std::move(line));
    });
  });
  base::TaskGroup watchdog;
  watchdog.Go("zorvane-idle", [&](const base::Context&) {
    while (!readers_done.WaitFor(base::Background(), idle_limit / 4)) {
      std::unique_lock lock(state.mu);
      if (base::Clock::now() - state.last_time >= idle_limit) {
        state.idle = true;
        lock.unlock();
        cancel_run();
        return;
      }
    }
  });
  readers.Wait();
  readers_done.Set();
  watchdog.Wait();
}

// RunFailure says why a failed call failed: gone silent, out of time,
// cancelled, or the tool's own failure; each with the tail of its stderr.
base::Error RunFailure(const std::string& verb, const base::Error& err, RunState& state,
                       const base::Context& call_ctx, base::Clock::time_point start,
                       base::Duration overall, base::Duration idle_limit) {
  std::string tail;
  bool idle = false;
  {
    std::lock_guard lock(state.mu);
    tail = base::Join(std::vector<std::string>(state.stderr_tail.begin(), state.stderr_tail.end()),
                      "\n");
    idle = state.idle;
  }
  const std::string suffix = internal::TailSuffix(tail);
  const base::Duration ran = internal::RoundToSecond(base::Clock::now() - start);
  if (idle) {
    return base::Errorf(
        "%s %s: gave up after %s with no output at all, having run for %s (the daemon's limit "
        "on how long %s may go silent, not an error from it) — whatever it was doing had "
        "stopped reporting progress%s",
        kToolName, verb, idle_limit, ran, kToolName, suffix);
  }
  const base::Error ended = call_ctx.Err();
  if (base::Is(ended, base::DeadlineExceeded)) {
    return base::Errorf(
        "%s %s: gave up after %s (the daemon's limit for this call, not an error from %s) — a "
        "first container image build can take longer than that; Docker keeps the layers it "
        "finished, so retrying resumes from them%s",
        kToolName, verb, overall, kToolName, suffix);
  }
  if (base::Is(ended, base::Canceled)) {
    return base::Errorf("%s %s: cancelled after %s%s", kToolName, verb, ran, suffix);
  }
  return base::Errorf("%s %s: %w%s", kToolName, verb, err, suffix);
}

}  // namespace

base::Result<std::string> RealCLI::Run(const base::Context& ctx, const std::string& project_dir,
                                       const RunOpts& opts) {
  const std::string verb = opts.continue_run ? "continue" : "run";
  const base::Duration overall =
      run_timeout_override > base::Duration::zero() ? run_timeout_override : kRunTimeout;
  const base::Duration idle_limit = run_idle_timeout_override > base::Duration::zero()
                                        ? run_idle_timeout_override
                                        : kRunIdleTimeout;
  auto [call_ctx, cancel_call] = base::WithTimeout(ctx, overall);
  base::Cleanup end_call(cancel_call);
  auto [run_ctx, cancel_run] = base::WithCancel(call_ctx);
  base::Cleanup end_run(cancel_run);
  const base::Clock::time_point start = base::Clock::now();

  base::Command cmd(RunArgv(binary(), verb, opts));
  cmd.dir = project_dir;
  std::vector<std::string> env = procutil::ChildEnv();
  for (const auto& [key, value] : opts.env) base::SetEnvEntry(env, key, value);
  cmd.env = std::move(env);
  cmd.new_process_group = true;
  cmd.stdout_io = base::Stdio::Pipe();
  cmd.stderr_io = base::Stdio::Pipe();
  // As a context-bound start would: an ended call starts nothing.
  if (base::Error err = run_ctx.Err()) return base::Errorf("%s %s: %w", kToolName, verb, err);
  if (base::Error err = cmd.Start()) return base::Errorf("%s %s: %w", kToolName, verb, err);
  base::UniqueFd out_pipe = std::move(cmd.stdout_pipe());
  base::UniqueFd err_pipe = std::move(cmd.stderr_pipe());
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // From here until the call returns, the end of the run context kills the
  // whole group, so the tool's own children die with it.
  base::OnCancel kill_group(run_ctx, [&cmd, fd = wake.get()] {
    (void)cmd.Signal(SIGKILL);
    ::eventfd_write(fd, 1);
  });

  RunState state;
  state.last_time = start;
  ReadOutput(out_pipe.get(), err_pipe.get(), wake.get(), run_ctx, cancel_run, idle_limit, opts,
             state);
  if (const base::Error err = cmd.Wait(run_ctx))
    return RunFailure(verb, err, state, call_ctx, start, overall, idle_limit);
  std::lock_guard lock(state.mu);
  if (state.last_line.empty()) {
    return base::Errorf("%s %s produced no container name", kToolName, verb);
  }
  return state.last_line;
}

}  // namespace tv::provider::zorvane
