#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <stop_token>

#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"
#include "sbridge/bridgecli/serve.h"

namespace tv::sbridge::bridgecli {

base::Result<FileID> StatID(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return base::PathError("lstat", path, base::ErrnoError(errno));
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

base::Result<std::unique_ptr<SocketKeeper>> SocketKeeper::Listen(const std::string& path) {
  base::Result<std::unique_ptr<proto::Conn>> conn = proto::Dial(path, std::chrono::seconds(1));
  if (conn.ok()) return ErrSocketInUse;
  // Only a socket nobody answers on is stale. A dial that timed out may be a
  // live bridge with a full queue: its file stays, and the bind below fails.
  if (base::Is(conn.error(), base::ErrNotExist) || base::Errno(conn.error()) == ECONNREFUSED) {
    ::unlink(path.c_str());
  }
  std::unique_ptr<SocketKeeper> k(new SocketKeeper(path));
  std::lock_guard lock(k->mu_);
  if (base::Error err = k->Bind()) return err;
  return k;
}

SocketKeeper::~SocketKeeper() { Close(); }

// The listener holds an O_PATH descriptor of its socket file, so the
// identity taken from it stays exact: while it is held, no other file can
// be given the same inode, even after ours is deleted.
base::Error SocketKeeper::Bind() {
  base::Result<std::unique_ptr<proto::Listener>> ln = proto::Listen(path_);
  if (!ln.ok()) return ln.error();
  struct stat st;
  if ((*ln)->file() < 0 || ::fstat((*ln)->file(), &st) != 0) {
    (*ln)->Close();
    return base::Errorf("no file identity for %s", path_);
  }
  ln_ = std::move(*ln);
  id_ = FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return {};
}

void SocketKeeper::Serve(session::Server& srv, const base::Event& done) {
  {
    std::lock_guard lock(mu_);
    srv_ = &srv;
    if (ln_) srv.Serve(ln_);
  }
  tasks_.Go("sbridge-keeper", [this, &done](const base::Context& ctx) { Watch(ctx, done); });
}

// Watch sleeps until something in the socket's folder is deleted or moved
// away, so an idle bridge never wakes. Without a watch (no inotify, or the
// folder itself is gone) it looks every kSocketCheckInterval instead.
void SocketKeeper::Watch(const base::Context& ctx, const base::Event& done) {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!wake || !ino) {
    while (!done.WaitFor(ctx, kSocketCheckInterval) && !ctx.Done()) Restore();
    return;
  }
  std::stop_callback wake_on_stop(ctx.StopToken(), [&wake] {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  const std::string dir = base::Dir(path_);
  const std::string name = base::Base(path_);
  const int interval_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kSocketCheckInterval).count());
  int wd = -1;
  bool check = false;  // the socket file may be gone: Restore
  alignas(struct inotify_event) char buf[4096];
  while (!ctx.Done() && !done.IsSet()) {
    if (wd < 0) {
      wd = ::inotify_add_watch(ino.get(), dir.c_str(),
                               IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR | IN_EXCL_UNLINK);
      check = true;  // what went while nothing watched
    }
    // A failed restore is retried on a timer: no event may come to wake us.
    if (check) check = !Restore();
    struct pollfd fds[2] = {{ino.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, wd < 0 || check ? interval_ms : -1) < 0 && errno != EINTR) {
      (void)base::SleepFor(ctx, kSocketCheckInterval);
    }
    if (wd < 0) continue;  // the next round adds the watch and looks
    for (;;) {
      const ssize_t n = ::read(ino.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
          if (ev->mask & IN_IGNORED) wd = -1;
          check = true;
        } else if (ev->len > 0 && name == ev->name) {
          check = true;
        }
      }
    }
  }
}

bool SocketKeeper::Restore() {
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 || errno != ENOENT) return true;
  std::lock_guard lock(mu_);
  if (closed_) return true;
  if (base::MkdirAll(base::Dir(path_), 0700)) return false;  // again on the next tick
  std::shared_ptr<proto::Listener> old = ln_;
  if (base::Error err = Bind()) {
    std::cerr << base::Sprintf("sbridge: serve: recreating removed socket: %v\n", err);
    return false;
  }
  // The new listener is bound before the old one closes.
  if (old) old->Close();
  if (srv_ != nullptr) srv_->Serve(ln_);
  return true;
}

void SocketKeeper::Close() {
  tasks_.Cancel();
  tasks_.Wait();
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (!ln_) return;
  ln_->Close();
  // A file that is no longer ours (replaced, or deleted and made again by
  // someone else) is never deleted.
  base::Result<FileID> id = StatID(path_);
  if (id.ok() && *id == id_) ::unlink(path_.c_str());
}

}  // namespace tv::sbridge::bridgecli
