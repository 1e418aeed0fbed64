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
#include <vector>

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

void SocketKeeper::Serve(session::Server& srv) {
  std::lock_guard lock(mu_);
  srv_ = &srv;
  if (ln_) srv.Serve(ln_);
}

// Watch sleeps until something in the socket's folder is deleted or moved
// away, so an idle bridge never wakes. Without a watch (no inotify, or the
// folder itself is gone) it looks every kSocketCheckInterval instead.
void SocketKeeper::Watch(const base::Context& ctx, std::span<const Also> also,
                         const std::function<bool()>& watched) {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  std::stop_callback wake_on_stop(ctx.StopToken(), [&wake] {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  const std::string dir = base::Dir(path_);
  const std::string name = base::Base(path_);
  const int interval_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kSocketCheckInterval).count());
  bool ticking = !wake;  // something is looked at on every tick
  for (const Also& a : also) ticking = ticking || a.fd < 0;
  int wd = -1;
  bool check = false;  // the socket file may be gone: Restore
  alignas(struct inotify_event) char buf[4096];
  std::vector<struct pollfd> fds(2 + also.size());
  while (!ctx.Done()) {
    if (wd < 0 && ino) {
      wd = ::inotify_add_watch(ino.get(), dir.c_str(),
                               IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR | IN_EXCL_UNLINK);
      check = true;  // what went while nothing watched
    }
    // A failed restore is retried on a timer: no event may come to wake us.
    if (check) check = !Restore();
    fds[0] = {ino.get(), POLLIN, 0};
    fds[1] = {wake.get(), POLLIN, 0};
    for (size_t i = 0; i < also.size(); i++) fds[2 + i] = {also[i].fd, POLLIN, 0};
    const bool told = watched && watched();  // a watcher says when the file goes
    const int timeout = (wd < 0 && !told) || check || ticking ? interval_ms : -1;
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      (void)base::SleepFor(ctx, kSocketCheckInterval);
      continue;
    }
    for (size_t i = 0; i < also.size(); i++) {
      if ((also[i].fd < 0 && n == 0) || fds[2 + i].revents != 0) {
        if (!also[i].ready()) return;
      }
    }
    if (wd < 0) {
      if (!ino && n == 0) check = true;  // no watch at all: look on every tick
      continue;                          // the next round adds the watch and looks
    }
    for (;;) {
      const ssize_t got = ::read(ino.get(), buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t off = 0; off < got;) {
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
