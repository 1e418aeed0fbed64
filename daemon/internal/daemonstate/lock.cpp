#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "base/format.h"
#include "daemonstate/daemonstate.h"
#include "persist/persist.h"

namespace tv::daemonstate {

namespace {

// WholeFile is a write lock over the whole file, as F_SETLK takes it and
// F_GETLK asks about it.
struct flock WholeFile() {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fl;
}

// CheckLockFile refuses what another user could hold or swap: the file
// must be a regular one of this user that no one else may open.
base::Error CheckLockFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathError("stat", path, base::ErrnoError(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", path);
  if (st.st_uid != ::geteuid())
    return base::Errorf("%s belongs to another user (uid %d)", path, st.st_uid);
  if ((st.st_mode & 077) != 0)
    return base::Errorf("%s is open to other users (mode %#o)", path, st.st_mode & 0777);
  return {};
}

// Holder asks the kernel who holds fd's file: nullopt when nobody does.
base::Result<std::optional<int>> Holder(int fd, const std::string& path) {
  struct flock fl = WholeFile();
  if (::fcntl(fd, F_GETLK, &fl) != 0) return base::PathError("lock", path, base::ErrnoError(errno));
  if (fl.l_type == F_UNLCK) return std::optional<int>();
  // An open file description's lock (F_OFD_SETLK) has no pid: -1.
  return std::optional<int>(std::max(0, static_cast<int>(fl.l_pid)));
}

}  // namespace

base::Result<std::string> LockPath() {
  base::Result<std::string> dir = persist::DefaultDir();
  if (!dir.ok()) return dir.error();
  return base::Join(*dir, std::string(kLockName));
}

base::Result<DataDirLock> Lock() {
  base::Result<std::string> path = LockPath();
  if (!path.ok()) return path.error();
  if (base::Error err = base::MkdirAll(base::Dir(*path), 0755)) return err;
  // Never through a link, never waiting on a FIFO someone put there.
  base::UniqueFd fd(
      ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return base::PathError("open", *path, base::ErrnoError(errno));
  struct stat st {};
  // A file of ours that others may open is closed to them first: a read
  // lock of theirs would hold the directory.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0)
    (void)::fchmod(fd.get(), st.st_mode & 0700);
  if (base::Error err = CheckLockFile(fd.get(), *path)) return err;
  // A holder may let go between the refusal and the question; a few tries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct flock fl = WholeFile();
    if (::fcntl(fd.get(), F_SETLK, &fl) == 0) return DataDirLock(std::move(fd));
    if (errno != EACCES && errno != EAGAIN)
      return base::PathError("lock", *path, base::ErrnoError(errno));
    base::Result<std::optional<int>> holder = Holder(fd.get(), *path);
    if (!holder.ok()) return holder.error();
    if (!holder->has_value()) continue;
    auto locked = std::make_shared<LockedError>();
    locked->message = base::Sprintf("%s is held by pid %d", *path, **holder);
    locked->causes.push_back(ErrLocked.shared_node());
    locked->pid = **holder;
    return base::Error(locked);
  }
  return base::PathError("lock", *path, base::ErrnoError(EAGAIN));
}

base::Result<std::optional<int>> LockHolder() {
  base::Result<std::string> path = LockPath();
  if (!path.ok()) return path.error();
  base::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<int>();  // no daemon ever held it
    return base::PathError("open", *path, base::ErrnoError(errno));
  }
  if (base::Error err = CheckLockFile(fd.get(), *path)) return err;
  return Holder(fd.get(), *path);
}

}  // namespace tv::daemonstate
