#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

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
  tasks_.Go("sbridge-keeper", [this, &done](const base::Context& ctx) {
    while (!done.WaitFor(ctx, kSocketCheckInterval) && !ctx.Done()) Restore();
  });
}

void SocketKeeper::Restore() {
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 || errno != ENOENT) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (base::MkdirAll(base::Dir(path_), 0700)) return;  // again on the next tick
  std::shared_ptr<proto::Listener> old = ln_;
  if (base::Error err = Bind()) {
    std::cerr << base::Sprintf("sbridge: serve: recreating removed socket: %v\n", err);
    return;
  }
  // The new listener is bound before the old one closes.
  if (old) old->Close();
  if (srv_ != nullptr) srv_->Serve(ln_);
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
