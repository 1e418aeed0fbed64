#include "sbridge/session/handed_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "base/format.h"

namespace tv::sbridge::session {

namespace {

// Field takes the next space-separated decimal of s.
bool Field(std::string_view& s, long long& out) {
  while (s.starts_with(' ')) s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

// ReadMode reads a terminal's mode as two words, input and output flags,
// control and local flags: false when it cannot be read.
bool ReadMode(int fd, uint64_t& io, uint64_t& cl) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  io = static_cast<uint64_t>(t.c_iflag) << 32 | t.c_oflag;
  cl = static_cast<uint64_t>(t.c_cflag) << 32 | t.c_lflag;
  return true;
}

}  // namespace

ClientPlace PlaceOf(std::string_view stat, dev_t tty) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid ...": comm may hold
  // anything, spaces and parentheses too, so the fields follow its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 3 > stat.size()) return ClientPlace::kGone;
  std::string_view rest = stat.substr(close + 2);
  const char state = rest.front();
  rest.remove_prefix(1);
  long long ppid, pgrp, session, tty_nr, tpgid;
  if (!Field(rest, ppid) || !Field(rest, pgrp) || !Field(rest, session) || !Field(rest, tty_nr) ||
      !Field(rest, tpgid)) {
    return ClientPlace::kGone;
  }
  switch (state) {
    case 'T':  // stopped
    case 't':  // stopped by a tracer
      return ClientPlace::kAway;
    case 'Z':
    case 'X':
    case 'x':
      return ClientPlace::kGone;
    default:
      break;
  }
  // tty_nr keeps the major in bits 8-15 and the minor in bits 0-7 and 20-31.
  const auto nr = static_cast<unsigned long long>(tty_nr) & 0xffffffffULL;
  const unsigned major = static_cast<unsigned>((nr >> 8) & 0xfff);
  const unsigned minor = static_cast<unsigned>((nr & 0xff) | ((nr >> 12) & 0xfff00));
  if (nr != 0 && major == ::major(tty) && minor == ::minor(tty) && pgrp != tpgid) {
    return ClientPlace::kAway;
  }
  return ClientPlace::kFront;
}

base::Result<std::unique_ptr<HandedTerminal>> HandedTerminal::Open(int received, int conn_fd) {
  struct stat st = {};
  int ptn = 0;
  // A pseudo-terminal's master side opened anew would be another master,
  // with nobody behind it.
  if (::fstat(received, &st) != 0 || !S_ISCHR(st.st_mode) || ::isatty(received) != 1 ||
      ::ioctl(received, TIOCGPTN, &ptn) == 0) {
    return ErrNoTerminal;
  }
  const std::string path = base::Sprintf("/proc/self/fd/%d", received);
  base::UniqueFd tty(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!tty)
    return base::Errorf("%w: %w", ErrNoTerminal,
                        base::PathError("open", path, base::ErrnoError(errno)));
  struct stat again = {};
  if (::fstat(tty.get(), &again) != 0 || !S_ISCHR(again.st_mode) || again.st_rdev != st.st_rdev ||
      ::isatty(tty.get()) != 1) {
    return ErrNoTerminal;
  }

  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn_fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid <= 0) {
    return base::Errorf("the client's process is not known");
  }
  // Both name this process only, once the record is found alive below: the
  // pidfd becomes readable at its end, and reads of the record fail,
  // whoever gets its number next.
  base::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
  const std::string stat_path = base::Sprintf("/proc/%d/stat", peer.pid);
  base::UniqueFd stat_fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat_fd) return base::PathError("open", stat_path, base::ErrnoError(errno));
  auto handed = std::unique_ptr<HandedTerminal>(
      new HandedTerminal(std::move(tty), std::move(stat_fd), std::move(exit_fd), st.st_rdev));
  // In front, this also keeps the terminal's mode, the client's raw one.
  if (handed->Place() == ClientPlace::kGone) return base::Errorf("the client has ended");
  return handed;
}

bool HandedTerminal::ModeChanged() const {
  uint64_t io = 0, cl = 0;
  if (!ReadMode(tty_.get(), io, cl)) return true;
  return io != mode_io_.load(std::memory_order_relaxed) ||
         cl != mode_cl_.load(std::memory_order_relaxed);
}

ClientPlace HandedTerminal::Place() {
  // The mode is read first: a shell that takes the terminal once the record
  // has been read sets its own mode after this one.
  uint64_t io = 0, cl = 0;
  const bool mode = ReadMode(tty_.get(), io, cl);
  char buf[512];
  ssize_t n;
  do {
    n = ::pread(stat_.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return ClientPlace::kGone;  // ESRCH: the process has ended
  const ClientPlace place = PlaceOf(std::string_view(buf, static_cast<size_t>(n)), dev_);
  if (place == ClientPlace::kFront && mode) {
    mode_io_.store(io, std::memory_order_relaxed);
    mode_cl_.store(cl, std::memory_order_relaxed);
  }
  return place;
}

}  // namespace tv::sbridge::session
