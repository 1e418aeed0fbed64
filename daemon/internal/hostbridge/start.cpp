#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/command.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/queue.h"
#include "base/strings.h"
#include "hostbridge/hostbridge.h"
#include "logging/log.h"
#include "procutil/procutil.h"
#include "sbridge/bridgecli/bridgecli.h"

namespace tv::hostbridge {

namespace {

// Launch is what Start and the reaper of one new bridge share.
struct Launch {
  std::mutex mu;
  std::string stderr_text;  // guarded by mu; at most kMaxStderr bytes
  bool capturing = true;    // guarded by mu; off once Start has returned
  base::Queue<base::Error> exited{1};

  void Take(std::string_view chunk) {
    std::lock_guard lock(mu);
    if (!capturing) return;
    size_t room = kMaxStderr - std::min(kMaxStderr, stderr_text.size());
    stderr_text.append(chunk.substr(0, room));
  }
  std::string Captured() {
    std::lock_guard lock(mu);
    return stderr_text;
  }
  // Forget drops what was captured: nobody reads it after Start.
  void Forget() {
    std::lock_guard lock(mu);
    capturing = false;
    std::string().swap(stderr_text);
  }
};

}  // namespace

std::string Runtime::BindAdvice(std::string_view stderr_text) const {
  if (in_runtime_dir_ || !base::Contains(stderr_text, ": bind: ")) return "";
  return base::Sprintf(" (%s cannot hold the socket: set XDG_RUNTIME_DIR to a directory that can)",
                       run_dir_);
}

base::Error Runtime::Start(const base::Context& ctx, std::string_view target, std::string_view dir,
                           const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env) const {
  if (argv.empty()) return base::Error::New("empty launch command");
  if (!ValidTarget(target)) return base::Errorf("%w %q", ErrInvalidTarget, target);
  if (base::Error err = base::MkdirAll(run_dir_, 0700))
    return base::Errorf("bridge run dir: %w", err);

  const std::string sock = NewSock(target);
  const std::string in_use = Sock(target);
  if (in_use != sock) {
    return base::Errorf("sbridge serve %q: socket %s is served by another running bridge", target,
                        in_use);
  }
  if (sbridge::Dump(ctx, sock).ok()) {
    return base::Errorf("sbridge serve %q: socket %s is served by another running bridge", target,
                        sock);
  }
  // An earlier-layout socket that nobody serves (Sock found no listener).
  const std::string earlier = EarlierSock(target);
  struct stat st;
  if (::lstat(earlier.c_str(), &st) == 0) ::unlink(earlier.c_str());

  base::Result<std::string> exe = BridgeExe();
  if (!exe.ok()) return base::Errorf("sbridge serve %q: %w", target, exe.error());
  std::vector<std::string> args = {*exe,          "bridge",       "serve", "--sock",         sock,
                                   "--exit-file", ExitFile(sock), "--dir", std::string(dir), "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  auto cmd = std::make_shared<base::Command>(std::move(args));
  // The command line stays tessavine's; the small program of the same build
  // serves it without tessavine's libraries loaded on the way, started from
  // the descriptor its checks ran on.
  base::Result<base::UniqueFd> program = sbridge::bridgecli::OpenProgramBeside(*exe);
  if (program.ok()) {
    cmd->program = base::Join(base::Dir(*exe), sbridge::bridgecli::kProgram);
    cmd->program_fd = program->get();
  } else if (base::Is(program.error(), sbridge::bridgecli::ErrUnsafeProgram)) {
    static std::once_flag warned;
    std::call_once(warned, [&program] {
      logging::Warn("not running the bridge program; bridges serve in tessavine itself",
                    {{"error", program.error()}});
    });
  }
  // Its own session: no terminal of ours, no signal meant for the daemon's group.
  cmd->new_session = true;
  cmd->stdin_io = base::Stdio::Null();
  cmd->stdout_io = base::Stdio::Null();
  cmd->stderr_io = base::Stdio::Pipe();
  std::vector<std::string> bridge_env = procutil::ChildEnv();
  for (const auto& [name, value] : env) base::SetEnvEntry(bridge_env, name, value);
  cmd->env = std::move(bridge_env);
  if (base::Error err = cmd->Start()) return base::Errorf("sbridge serve %q: %w", target, err);

  auto launch = std::make_shared<Launch>();
  base::Cleanup forget([&launch] { launch->Forget(); });
  // The one waiter of the daemon reads the bridge's standard error for as
  // long as the bridge runs (so its writes never block or fail), keeps it
  // while Start is waiting, and reports the bridge's end once its error
  // output is in, or kReapDelay after the exit (a descendant may hold it).
  procutil::Watch watch;
  watch.output = std::move(cmd->stderr_pipe());
  watch.drain = kReapDelay;
  watch.on_output = [launch](std::string_view chunk) { launch->Take(chunk); };
  watch.on_exit = [launch](const base::Error& err) { launch->exited.TryPush(err); };
  procutil::Reap(cmd, std::move(watch));

  const base::Duration budget =
      ready_timeout_ > base::Duration::zero() ? ready_timeout_ : kReadyTimeout;
  const base::Clock::time_point deadline = base::Clock::now() + budget;
  auto ended = [&](const base::Error& wait_err) {
    base::Error why =
        wait_err ? wait_err : base::Error::New("exited before the socket became ready");
    std::string captured = launch->Captured();
    std::string summary;
    if (base::Result<sbridge::Exit> rec = sbridge::ReadExit(ExitFile(sock)); rec.ok())
      summary = " (agent exited with " + rec->Summary() + ")";
    return base::Errorf("sbridge serve %q: %w: %s%s%s", target, why, captured, summary,
                        BindAdvice(captured));
  };
  for (;;) {
    if (ctx.Done()) {
      (void)cmd->Signal(SIGKILL);
      return base::Errorf("sbridge serve %q: %w", target, ctx.Err());
    }
    if (std::optional<base::Error> done = launch->exited.TryPop()) return ended(*done);
    if (sbridge::Dump(ctx, sock).ok()) return {};
    if (base::Clock::now() > deadline) break;
    if (std::optional<base::Error> done = launch->exited.PopFor(ctx, kReadyStep))
      return ended(*done);
  }
  (void)cmd->Signal(SIGKILL);
  (void)launch->exited.Pop(base::Background());
  return base::Errorf("sbridge serve %q: socket %s not ready after %v: %s", target, sock, budget,
                      launch->Captured());
}

}  // namespace tv::hostbridge
