#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/filepath.h"
#include "base/format.h"
#include "base/io.h"
#include "sbridge/proto/proto.h"

namespace tv::sbridge::proto {

namespace {

using base::Clock;
using std::chrono::milliseconds;

// Pause before accepting again when descriptors or memory ran out.
constexpr int kAcceptBackoffMs = 50;

constexpr Clock::rep kNoDeadline = Clock::time_point::max().time_since_epoch().count();

// PollUntil waits for events on fd until deadline: true when ready, false
// when the deadline passed. Errors other than EINTR count as ready, so the
// call that follows reports them.
bool PollUntil(int fd, short events, Clock::rep deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      auto left = Clock::time_point(Clock::duration(deadline)) - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      timeout = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<milliseconds>(left).count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

// Passed reports whether a deadline has gone by: a connection past its
// deadline fails at once, whatever data is waiting.
bool Passed(Clock::rep deadline) {
  return deadline != kNoDeadline && Clock::now() >= Clock::time_point(Clock::duration(deadline));
}

// Address fills a sockaddr_un with path, which must fit.
socklen_t Address(sockaddr_un& addr, const std::string& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

base::Result<base::UniqueFd> NewSocket(int flags) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) return base::Errorf("socket: %w", base::ErrnoError(errno));
  return fd;
}

// Connect dials addr (short enough for sun_path) under the context. A full
// listen queue is waited out until the deadline, as a blocking connect would.
base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, const std::string& shown,
                                            const std::string& addr) {
  sockaddr_un sa;
  socklen_t len = Address(sa, addr);
  for (;;) {
    if (base::Error err = ctx.Err()) {
      if (base::Is(err, base::DeadlineExceeded)) err = base::ErrIOTimeout;
      return base::Errorf("dial unix %s: %w", shown, err);
    }
    base::Result<base::UniqueFd> fd = NewSocket(SOCK_NONBLOCK);
    if (!fd.ok()) return fd.error();
    if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      return std::make_unique<Conn>(std::move(*fd));
    }
    int e = errno;
    if (e == EAGAIN) {  // the listen queue is full: try again shortly
      (void)base::SleepFor(ctx, milliseconds(5));
      continue;
    }
    if (e == EINPROGRESS || e == EINTR) {
      while (!ctx.Done()) {
        pollfd p{fd->get(), POLLOUT, 0};
        int timeout = ctx.PollTimeout();
        if (timeout < 0 || timeout > 50) timeout = 50;  // notice cancellation
        if (::poll(&p, 1, timeout) <= 0) continue;
        int soerr = 0;
        socklen_t n = sizeof soerr;
        ::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &soerr, &n);
        if (soerr == 0) return std::make_unique<Conn>(std::move(*fd));
        return base::Errorf("dial unix %s: connect: %w", shown, base::ErrnoError(soerr));
      }
      continue;  // reports the context's end above
    }
    return base::Errorf("dial unix %s: connect: %w", shown, base::ErrnoError(e));
  }
}

// DialLong connects through a symbolic link to the socket's folder, placed in
// a fresh folder under /tmp (never $TMPDIR: its path may be long too).
base::Result<std::unique_ptr<Conn>> DialLong(const base::Context& ctx, const std::string& path) {
  const std::string name = base::Base(path);
  std::string tmp = "/tmp/tv-dial-XXXXXX";
  const std::string addr = tmp + "/socket-dir/" + name;
  if (addr.size() > kMaxSunPath) return base::Errorf("socket name %q is too long to dial", name);
  if (::mkdtemp(tmp.data()) == nullptr) {
    return base::PathError("mkdtemp", tmp, base::ErrnoError(errno));
  }
  const std::string link = tmp + "/socket-dir";
  base::Cleanup remove([&] {
    ::unlink(link.c_str());
    ::rmdir(tmp.c_str());
  });
  if (::symlink(base::Dir(path).c_str(), link.c_str()) != 0) {
    return base::PathError("symlink", link, base::ErrnoError(errno));
  }
  return Connect(ctx, path, tmp + "/socket-dir/" + name);
}

}  // namespace

Conn::Conn(base::UniqueFd fd)
    : fd_(std::move(fd)), read_deadline_(kNoDeadline), write_deadline_(kNoDeadline) {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

base::Result<size_t> Conn::Read(char* buf, size_t size) { return Recv(buf, size, 0); }

base::Result<size_t> Conn::Peek(char* buf, size_t size) { return Recv(buf, size, MSG_PEEK); }

base::Result<size_t> Conn::Recv(char* buf, size_t size, int flags) {
  if (Passed(read_deadline_.load())) return base::Errorf("read: %w", base::ErrIOTimeout);
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, size, flags | MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::ErrEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Errorf("read: %w", base::ErrnoError(errno));
    if (!PollUntil(fd_.get(), POLLIN, read_deadline_.load())) {
      return base::Errorf("read: %w", base::ErrIOTimeout);
    }
  }
}

base::Error Conn::Write(std::string_view data) {
  if (Passed(write_deadline_.load())) return base::Errorf("write: %w", base::ErrIOTimeout);
  while (!data.empty()) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Errorf("write: %w", base::ErrnoError(errno));
    if (!PollUntil(fd_.get(), POLLOUT, write_deadline_.load())) {
      return base::Errorf("write: %w", base::ErrIOTimeout);
    }
  }
  return {};
}

void Conn::SetDeadline(base::Clock::time_point t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void Conn::SetReadDeadline(base::Clock::time_point t) {
  read_deadline_.store(t.time_since_epoch().count());
}

void Conn::SetWriteDeadline(base::Clock::time_point t) {
  write_deadline_.store(t.time_since_epoch().count());
}

base::Error Conn::SendFd(int fd) {
  if (Passed(write_deadline_.load())) return base::Errorf("write: %w", base::ErrIOTimeout);
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  for (;;) {
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 1) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Errorf("write: %w", base::ErrnoError(errno));
    if (!PollUntil(fd_.get(), POLLOUT, write_deadline_.load())) {
      return base::Errorf("write: %w", base::ErrIOTimeout);
    }
  }
}

base::Result<base::UniqueFd> Conn::RecvFd() {
  if (Passed(read_deadline_.load())) return base::Errorf("read: %w", base::ErrIOTimeout);
  for (;;) {
    char byte;
    iovec iov{&byte, 1};
    // Room for a few: every descriptor that came is taken, and closed
    // unless it is the one.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!PollUntil(fd_.get(), POLLIN, read_deadline_.load())) {
        return base::Errorf("read: %w", base::ErrIOTimeout);
      }
      continue;
    }
    if (n < 0) return base::Errorf("read: %w", base::ErrnoError(errno));
    if (n == 0) return base::ErrEOF;
    base::UniqueFd got;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < count; k++) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm) + k * sizeof(int), sizeof fd);
        if (!got) {
          got.reset(fd);
        } else {
          ::close(fd);
        }
      }
    }
    if (!got) return base::Errorf("read: no descriptor came with the byte");
    return got;
  }
}

base::Error Conn::CloseWrite() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) {
    return base::Errorf("close write: %w", base::ErrnoError(errno));
  }
  return {};
}

void Conn::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

Listener::Listener(base::UniqueFd fd, std::string path, base::UniqueFd file)
    : fd_(std::move(fd)),
      file_(std::move(file)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      path_(std::move(path)) {}

Listener::~Listener() = default;

base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return base::Errorf("accept unix %s: %w", path_, base::ErrClosed);
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, wake_ ? 2 : 1, -1) < 0 && errno != EINTR) {
      return base::Errorf("accept unix %s: %w", path_, base::ErrnoError(errno));
    }
    if (closed_.load()) continue;
    if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn) return std::make_unique<Conn>(std::move(conn));
    int e = errno;
    // Nothing pending after all, or a peer that gave up before we took it.
    if (e == EAGAIN || e == EINTR || e == ECONNABORTED) continue;
    // Out of descriptors or memory: the connection waits in the queue until
    // some are free again; a Close still ends the wait at once.
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      pollfd w{wake_.get(), POLLIN, 0};
      if (wake_) {
        (void)::poll(&w, 1, kAcceptBackoffMs);
      } else {
        ::usleep(kAcceptBackoffMs * 1000);
      }
      continue;
    }
    return base::Errorf("accept unix %s: %w", path_, base::ErrnoError(e));
  }
}

base::Result<std::unique_ptr<Conn>> Listener::TryAccept() {
  if (closed_.load()) return base::Errorf("accept unix %s: %w", path_, base::ErrClosed);
  for (;;) {
    base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn) return std::make_unique<Conn>(std::move(conn));
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e == EAGAIN || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      return std::unique_ptr<Conn>();
    }
    return base::Errorf("accept unix %s: %w", path_, base::ErrnoError(e));
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  if (wake_) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  } else {
    ::shutdown(fd_.get(), SHUT_RDWR);  // wakes accept on Linux
  }
}

base::Result<std::unique_ptr<Conn>> Dial(std::string_view path, base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  base::Result<std::unique_ptr<Conn>> conn = DialContext(ctx, path);
  cancel();
  return conn;
}

base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view path) {
  base::Result<std::string> abs = base::Abs(path);
  if (!abs.ok()) return abs.error();
  if (abs->size() <= kMaxSunPath) return Connect(ctx, *abs, *abs);
  return DialLong(ctx, *abs);
}

// The socket is bound under a short name in a private folder (mode 0700)
// beside its final path, given mode 0600, and then linked into place, so
// nobody else can reach it before its mode is final. Paths too long for
// sun_path are bound through /proc/self/fd, which names the private folder
// in a few bytes.
base::Result<std::unique_ptr<Listener>> Listen(std::string_view path) {
  base::Result<std::string> abs_or = base::Abs(path);
  if (!abs_or.ok()) return abs_or.error();
  const std::string abs = *abs_or;
  const std::string dir = base::Dir(abs);
  const std::string name = base::Base(abs);
  auto bind_error = [&abs](int e) {
    return base::Errorf("listen unix %s: bind: %w", abs, base::ErrnoError(e));
  };

  base::UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (abs.size() > kMaxSunPath &&
      (!dir_fd || ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0)) {
    return base::Errorf("socket path exceeds %d bytes and its directory is not enterable: %w",
                        kMaxSunPath, base::PathError("chdir", dir, base::ErrnoError(errno)));
  }
  if (!dir_fd) return bind_error(errno);

  std::string priv = base::Join(dir, ".tv-sock-XXXXXX");
  if (::mkdtemp(priv.data()) == nullptr) return bind_error(errno);
  const std::string priv_name = base::Base(priv);
  base::UniqueFd priv_fd(::open(priv.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  base::Cleanup remove_priv([&] {
    if (priv_fd) ::unlinkat(priv_fd.get(), "s", 0);
    ::unlinkat(dir_fd.get(), priv_name.c_str(), AT_REMOVEDIR);
  });
  if (!priv_fd) return bind_error(errno);

  base::Result<base::UniqueFd> sock = NewSocket(0);
  if (!sock.ok()) return sock.error();
  std::string addr = priv + "/s";
  if (addr.size() > kMaxSunPath) addr = base::Sprintf("/proc/self/fd/%d/s", priv_fd.get());
  sockaddr_un sa;
  socklen_t len = Address(sa, addr);
  if (::bind(sock->get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return bind_error(errno);
  if (::listen(sock->get(), SOMAXCONN) != 0) {
    return base::Errorf("listen unix %s: listen: %w", abs, base::ErrnoError(errno));
  }
  if (::fchmodat(priv_fd.get(), "s", 0600, 0) != 0) return bind_error(errno);
  // Taken while the file is still in the private folder: certainly ours.
  base::UniqueFd file(::openat(priv_fd.get(), "s", O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return bind_error(errno);
  // A hard link never replaces an existing file: the same outcome as bind.
  if (::linkat(priv_fd.get(), "s", dir_fd.get(), name.c_str(), 0) != 0) {
    return bind_error(errno == EEXIST ? EADDRINUSE : errno);
  }
  return std::make_unique<Listener>(std::move(*sock), abs, std::move(file));
}

}  // namespace tv::sbridge::proto
