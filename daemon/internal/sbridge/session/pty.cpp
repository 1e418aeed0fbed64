#include "sbridge/session/pty.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/format.h"

extern char** environ;

namespace tv::sbridge::session {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Steps of the child between fork and exec, reported back when one fails.
enum Step : int { kSetsid = 1, kControllingTty, kStdio, kChdir, kExec };

struct Failure {
  int step = 0;
  int err = 0;
};

// Plan is everything the child needs, prepared before fork: after it only
// async-signal-safe calls are allowed (other threads may hold the malloc lock).
struct Plan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null keeps ours
  int slave;
  int report;  // write end of the failure pipe (close-on-exec)
  int max_fd;  // fallback bound for closing descriptors
};

[[noreturn]] void Fail(const Plan& p, int step) {
  Failure f{step, errno};
  (void)!::write(p.report, &f, sizeof f);
  ::_exit(127);
}

[[noreturn]] void RunChild(const Plan& p) {
  // Dispositions first, then the mask: a signal let through may only do
  // what it would do to the agent. Ignored signals (SIGPIPE) survive exec.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setsid() < 0) Fail(p, kSetsid);
  if (::ioctl(p.slave, TIOCSCTTY, 0) < 0) Fail(p, kControllingTty);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(p.slave, fd) < 0) Fail(p, kStdio);
  }
  if (p.dir != nullptr && ::chdir(p.dir) < 0) Fail(p, kChdir);
  // Only 0-2 cross exec; the failure pipe is close-on-exec already.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) {
      if (fd != p.report) ::close(fd);
    }
  }
  ::execve(p.path, p.argv, p.envp);
  Fail(p, kExec);
}

// Spawn starts RunChild in a child that borrows our memory until its exec
// (or _exit): no page tables copied, no pages copied on write meanwhile.
// RunChild only makes system calls and writes nothing we read.
__attribute__((noinline)) pid_t Spawn(const Plan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) RunChild(plan);
  return pid;
}

// AboveStdio moves fd to a number above 2, so the child's dup2 onto 0-2
// never clobbers it.
base::Result<base::UniqueFd> AboveStdio(base::UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::Errorf("fcntl: %w", base::ErrnoError(errno));
  return base::UniqueFd(moved);
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

struct Pty {
  base::UniqueFd master, slave;
};

base::Result<Pty> OpenPty(int cols, int rows) {
  base::UniqueFd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return base::PathError("open", "/dev/ptmx", base::ErrnoError(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return base::PathError("unlockpt", "/dev/ptmx", base::ErrnoError(errno));
  }
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return base::PathError("ptsname", "/dev/ptmx", base::ErrnoError(rc));
  }
  base::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return base::PathError("open", name, base::ErrnoError(errno));
  struct winsize ws = {};
  ws.ws_col = static_cast<unsigned short>(std::clamp(cols, 0, USHRT_MAX));
  ws.ws_row = static_cast<unsigned short>(std::clamp(rows, 0, USHRT_MAX));
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) {
    return base::PathError("ioctl TIOCSWINSZ", name, base::ErrnoError(errno));
  }
  return Pty{std::move(master), std::move(slave)};
}

}  // namespace

base::Result<PtyChild> StartOnPty(const Options& options) {
  if (options.argv.empty()) return base::Error::New("exec: no command");
  // The search uses our own PATH, as the agent's environment may not have one.
  base::Result<std::string> path = base::LookPath(options.argv[0]);
  if (!path.ok()) return path.error();
  if (!options.dir.empty()) {
    struct stat st;
    if (::stat(options.dir.c_str(), &st) != 0) {
      return base::PathError("chdir", options.dir, base::ErrnoError(errno));
    }
    if (!S_ISDIR(st.st_mode))
      return base::PathError("chdir", options.dir, base::ErrnoError(ENOTDIR));
  }

  base::Result<Pty> pty = OpenPty(options.cols, options.rows);
  if (!pty.ok()) return pty.error();
  base::Result<base::UniqueFd> slave = AboveStdio(std::move(pty->slave));
  if (!slave.ok()) return slave.error();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Errorf("pipe: %w", base::ErrnoError(errno));
  base::UniqueFd report_read(pipe_fds[0]);
  base::Result<base::UniqueFd> report = AboveStdio(base::UniqueFd(pipe_fds[1]));
  if (!report.ok()) return report.error();

  std::vector<std::string> env_copy = options.env ? *options.env : base::Environ();
  std::vector<char*> argv = CStrings(options.argv);
  std::vector<char*> envp = CStrings(env_copy);
  struct rlimit lim = {};
  int max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  }
  const Plan plan{path->c_str(), argv.data(),
                  envp.data(),   options.dir.empty() ? nullptr : options.dir.c_str(),
                  slave->get(),  report->get(),
                  max_fd};

  // No signal handler of ours may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = Spawn(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::PathError("fork/exec", *path, base::ErrnoError(fork_errno));

  slave->reset();
  report->reset();
  Failure failure;
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n =
        ::read(report_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return PtyChild{pid, std::move(pty->master)};  // exec closed the pipe

  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) continue;
  const base::Error cause = base::ErrnoError(failure.err);
  if (failure.step == kChdir) return base::PathError("chdir", options.dir, cause);
  return base::PathError("fork/exec", *path, cause);
}

}  // namespace tv::sbridge::session
