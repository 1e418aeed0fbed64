#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/flag.h"
#include "base/format.h"
#include "base/fs.h"
#include "sbridge/bridgecli/client.h"
#include "sbridge/proto/proto.h"

namespace tv::sbridge::bridgecli {

namespace {

std::optional<std::pair<int, int>> TerminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return std::make_pair(static_cast<int>(ws.ws_col), static_cast<int>(ws.ws_row));
}

// RawMode puts a terminal into raw mode; Reapply sets it again (a shell
// that had the terminal while we were stopped put its own mode back);
// Restore puts the saved mode back, once however often it is called and
// from whichever thread, and nothing is reapplied after it.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    raw_ = saved_;
    ::cfmakeraw(&raw_);
    if (::tcsetattr(fd_, TCSANOW, &raw_) == 0) active_ = true;
  }
  void Reapply() {
    std::lock_guard lock(mu_);
    if (active_) ::tcsetattr(fd_, TCSANOW, &raw_);
  }
  void Restore() {
    std::lock_guard lock(mu_);
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    active_ = false;
  }

 private:
  int fd_;
  std::mutex mu_;
  termios saved_{};
  termios raw_{};
  bool active_ = false;  // raw mode is set: there is something to restore; guarded by mu_
};

// WakeFd is an eventfd that tells a polling thread to return.
struct WakeFd {
  base::UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void Wake() const { ::eventfd_write(fd.get(), 1); }
};

// Relay copies standard input to conn and conn to out in one loop until the
// connection ends or fails: a keystroke and its echo take no hand-off between
// threads. Input waits in pending while the socket is full, so output keeps
// flowing meanwhile; once the input ends or cannot be sent, only output is
// copied. Nothing is interpreted: there is no detach key.
void Relay(proto::Conn& conn, BgWatcher& out) {
  char in[4096];
  std::string_view pending;
  bool input = true;
  char buf[32768];
  for (;;) {
    const short want_in = pending.empty() ? POLLIN : 0;
    pollfd fds[2] = {{conn.fd(), static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                     {input && want_in ? STDIN_FILENO : -1, want_in, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(STDIN_FILENO, in, sizeof in);
      if (n > 0) {
        pending = std::string_view(in, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input = false;
      }
    }
    if (!pending.empty()) {
      ssize_t n = ::send(conn.fd(), pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        pending.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        pending = {};
        input = false;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      base::Result<size_t> n = conn.Read(buf, sizeof buf);
      if (!n.ok()) return;
      if (out.Write(std::string_view(buf, *n))) return;
    }
  }
}

// WaitForEnd waits until the connection ends: with the terminal handed
// over, the bridge reads and writes it, and the connection says when the
// attach is over. What the bridge sends is not looked at.
void WaitForEnd(proto::Conn& conn) {
  char buf[512];
  while (conn.Read(buf, sizeof buf).ok()) continue;
}

// OwnTerminal opens the terminal of standard input anew for the bridge,
// when standard output is the same terminal and we are in its foreground (a
// bridge reading the terminal of a job in the background would take the
// shell's keys): a file description of its own, whose flags the bridge may
// change without touching the shell's. None when there is no terminal to
// hand over.
base::UniqueFd OwnTerminal() {
  struct stat in = {}, out = {}, opened = {};
  if (::fstat(STDIN_FILENO, &in) != 0 || ::fstat(STDOUT_FILENO, &out) != 0 ||
      !S_ISCHR(in.st_mode) || in.st_rdev != out.st_rdev || ::isatty(STDOUT_FILENO) != 1 ||
      ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) {
    return {};
  }
  char name[256];
  if (::ttyname_r(STDIN_FILENO, name, sizeof name) != 0) return {};
  base::UniqueFd fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_rdev != in.st_rdev) return {};
  return fd;
}

// AttachTerminal asks the bridge to take the terminal itself (attach-tty),
// which must be in raw mode already: the bridge reads keys from the moment
// it has it. Nothing (and an empty error) when the bridge predates it or
// will not take this terminal: the caller attaches the usual way on a new
// connection.
base::Result<std::unique_ptr<proto::Conn>> AttachTerminal(const std::string& sock, int tty,
                                                          int cols, int rows) {
  base::Result<std::unique_ptr<proto::Conn>> dialed = proto::Dial(sock, kDialTimeout);
  if (!dialed.ok()) return dialed.error();
  proto::Conn& conn = **dialed;
  conn.SetDeadline(base::Clock::now() + kDialTimeout);
  base::Error err =
      proto::WriteHandshake(conn, {std::string(proto::kAttachTerminal), cols, rows, 0});
  if (!err) {
    // An older bridge may have answered and hung up before the terminal
    // is sent: its answer decides.
    const base::Error sent = conn.SendFd(tty);
    err = proto::ReadResponse(conn);
    if (!err) err = sent;
  }
  if (base::As<proto::ResponseError>(err) != nullptr) return std::unique_ptr<proto::Conn>();
  if (err) return err;
  conn.SetDeadline(base::Clock::time_point::max());
  return std::move(*dialed);
}

// WatchSignals handles the signals blocked for it until wake fires: a window
// size change becomes a resize request; SIGTERM and SIGHUP restore the
// terminal first and then end the process as they would have. Continued in
// front of the terminal after a stop, raw mode is set again, and then a
// bridge that has the terminal (handed) is told it may go on.
void WatchSignals(int sigfd, const WakeFd& wake, const std::string& sock, RawMode& raw,
                  proto::Conn* handed) {
  for (;;) {
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {wake.fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(sigfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGWINCH) {
      if (auto size = TerminalSize(STDIN_FILENO)) SendResize(sock, size->first, size->second);
      continue;
    }
    if (sig == SIGCONT) {
      // Continued in the background (bg, or a kill), the terminal stays the
      // shell's, and we stop again as a background job that touches its
      // terminal does: fg continues only a stopped job.
      const pid_t front = ::tcgetpgrp(STDIN_FILENO);
      if (front > 0 && front != ::getpgrp()) {
        ::kill(0, SIGTTOU);
        continue;
      }
      raw.Reapply();
      if (handed != nullptr) {
        (void)!::send(handed->fd(), &proto::kTerminalBack, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      continue;
    }
    raw.Restore();
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
  }
}

}  // namespace

void SendResize(const std::string& sock, int cols, int rows) {
  base::Result<std::unique_ptr<proto::Conn>> conn = proto::Dial(sock, kDialTimeout);
  if (!conn.ok()) return;
  (*conn)->SetDeadline(base::Clock::now() + kDialTimeout);
  if (!proto::WriteHandshake(**conn, {std::string(proto::kResize), cols, rows, 0})) {
    (void)proto::ReadResponse(**conn);
  }
}

int CmdAttach(const std::vector<std::string>& args) {
  base::FlagSet flags("attach");
  std::string sock;
  flags.String(&sock, "sock", "", "unix socket of the running bridge (required)");
  if (base::Error err = flags.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (sock.empty()) {
    std::cerr << "usage: tessavine bridge attach --sock PATH\n";
    return 2;
  }
  // On a terminal the signals are blocked before anything starts a thread
  // (a deadline does), so that only the signal thread takes them; a burst of
  // size changes queues as one.
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  base::UniqueFd sigfd;
  if (tty) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCONT);  // continuing still happens; the signal thread is told
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigfd.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    ::signal(SIGTTOU, SIG_DFL);  // the stop in the background, also if it was ignored
  }
  int cols = 0, rows = 0;
  if (tty) {
    if (auto size = TerminalSize(STDIN_FILENO)) std::tie(cols, rows) = *size;
  }
  // Raw before anyone reads a key: typed early, keys are neither echoed nor
  // held for a line.
  std::optional<RawMode> raw;
  if (tty) raw.emplace(STDIN_FILENO);
  const auto failed = [&raw](const base::Error& err) {
    if (raw) raw->Restore();
    std::cerr << base::Sprintf("sbridge: attach: %v\n", err);
    return 1;
  };
  // On a terminal the bridge takes it, so that a key and its echo pass no
  // process but the bridge; otherwise (or with an older bridge) this
  // process copies both ways.
  std::unique_ptr<proto::Conn> handed;
  if (base::UniqueFd own = tty ? OwnTerminal() : base::UniqueFd(); own) {
    base::Result<std::unique_ptr<proto::Conn>> attached =
        AttachTerminal(sock, own.get(), cols, rows);
    if (!attached.ok()) return failed(attached.error());
    handed = std::move(*attached);
  }
  std::unique_ptr<proto::Conn> copied;
  if (!handed) {
    base::Result<std::unique_ptr<proto::Conn>> dialed = proto::Dial(sock, kDialTimeout);
    if (!dialed.ok()) return failed(dialed.error());
    copied = std::move(*dialed);
    base::Error err = proto::WriteHandshake(*copied, {std::string(proto::kAttach), cols, rows, 0});
    if (!err) err = proto::ReadResponse(*copied);
    if (err) return failed(err);
  }
  proto::Conn& conn = handed ? *handed : *copied;

  WakeFd wake;
  std::jthread signals;
  if (sigfd) {
    signals = std::jthread([&] { WatchSignals(sigfd.get(), wake, sock, *raw, handed.get()); });
  }
  if (handed) {
    WaitForEnd(conn);  // the bridge resets the background itself
  } else {
    BgWatcher out([](std::string_view p) { return base::WriteAll(STDOUT_FILENO, p); });
    Relay(conn, out);
    if (out.set()) (void)base::WriteAll(STDOUT_FILENO, kOSCResetBG);
  }

  wake.Wake();
  conn.Shutdown();
  if (signals.joinable()) signals.join();
  if (raw) raw->Restore();
  std::cerr << "\n[sbridge] detached\n" << std::flush;
  return 0;
}

}  // namespace tv::sbridge::bridgecli
