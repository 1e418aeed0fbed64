/*
 * Runs a command inside a session's container through the tool's exec subcommand and returns what
 * it printed. The child gets a pseudo-terminal as its stdin, stdout and stderr. ExecOutput bounds
 * the call with kCmdTimeout, starts the child in its own session, and sends it SIGKILL if the
 * context ends. ReadTerminal then drains the master side until the terminal stops delivering, the
 * context ends, or the size limit is passed. The master is closed before waiting for the child to
 * exit.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/command.h"
#include "base/fs.h"
#include "base/pty.h"
#include "procutil/procutil.h"
#include "provider/zorvane/internal.h"
#include "provider/zorvane/zorvane.h"

namespace tv::provider::zorvane {

namespace {

// ReadTerminal reads the master until the terminal stops delivering (EIO
// once nobody holds the slave), ctx ends, or more than limit bytes came.
std::string ReadTerminal(int master, const base::Context& ctx, size_t limit) {
  // The eventfd gives poll something to wake on when ctx ends, since poll itself waits with no
  // timeout.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::OnCancel on_cancel(ctx, [fd = wake.get()] { ::eventfd_write(fd, 1); });
  std::string out;
  char buf[16384];
  // Each read asks for at most limit+1-size bytes, so overflow shows up as exactly limit+1 bytes.
  // For example, with a limit of 10 and 10 bytes read, one more byte is requested and makes 11,
  // which stops the loop.
  while (out.size() <= limit) {
    pollfd fds[2] = {{master, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // A readable wake descriptor means ctx ended, so reading stops even while the master still has
    // data.
    if (rc < 0 || fds[1].revents != 0) break;
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(master, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // read errors end the reading, unreported
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

base::Result<std::string> RealCLI::ExecOutput(const base::Context& ctx,
                                              const std::string& project_dir,
                                              const std::string& session_name,
                                              const std::string& tool,
                                              const std::vector<std::string>& argv) {
  std::vector<std::string> args = {binary(), "exec"};
  // Empty name or tool leaves its flag out, and "--" keeps argv apart from exec's own flags.
  if (!session_name.empty()) args.insert(args.end(), {"--name", session_name});
  if (!tool.empty()) args.insert(args.end(), {"--tool", tool});
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());

  auto [cctx, cancel] = base::WithTimeout(ctx, kCmdTimeout);
  base::Cleanup end_call(cancel);
  base::Result<base::Pty> pty = base::OpenPty();
  if (!pty.ok()) return base::Errorf("%s exec %v: %w", kToolName, argv, pty.error());
  base::Command cmd(std::move(args));
  cmd.dir = project_dir;
  cmd.env = procutil::ChildEnv();
  // The child leads a new session with the terminal as its own; its pid is
  // also its group's.
  cmd.new_session = true;
  cmd.stdin_io = base::Stdio::Terminal(pty->slave_path);
  cmd.stdout_io = base::Stdio::Terminal(pty->slave_path);
  cmd.stderr_io = base::Stdio::Terminal(pty->slave_path);
  if (base::Error err = cctx.Err()) return base::Errorf("%s exec %v: %w", kToolName, argv, err);
  if (base::Error err = cmd.Start()) return base::Errorf("%s exec %v: %w", kToolName, argv, err);
  // Cancellation, whether by timeout or by the caller, kills the child so that Wait can return.
  base::OnCancel kill_group(cctx, [&cmd] { (void)cmd.Signal(SIGKILL); });

  std::string out = ReadTerminal(pty->master.get(), cctx, kMaxExecOutput);
  if (out.size() > kMaxExecOutput) {
    // Cancelling fires kill_group before the wait, and the error is returned in place of truncated
    // output.
    cancel();
    pty->master.reset();
    (void)cmd.Wait(cctx);
    return base::Errorf("%s exec %v: output over %d bytes", kToolName, argv, kMaxExecOutput);
  }
  pty->master.reset();
  if (base::Error err = cmd.Wait(cctx)) {
    // A context that has ended marks the failure as a timeout or cancellation rather than a
    // failure of the command itself.
    if (base::Error ended = cctx.Err()) {
      return base::Errorf("%s exec %v: gave up: %w", kToolName, argv, ended);
    }
    return base::Errorf("%s exec %v: %w", kToolName, argv, err);
  }
  return out;
}

}  // namespace tv::provider::zorvane
