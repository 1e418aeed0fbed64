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

// The lock is two: byte 0 under an open file description's lock, which
// is the hold itself and lasts as long as the daemon's descriptor, whatever
// else the process opens and closes; byte 1 under a POSIX record lock,
// which the kernel attributes to its process, so that others can be told
// the holder's pid. A process loses the POSIX one when it closes any
// descriptor of the file: then the holder is still known to hold, as one
// whose pid cannot be told.
constexpr off_t kHoldByte = 0;
constexpr off_t kPidByte = 1;

struct flock WriteLock(off_t byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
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

// Holder asks the kernel who holds fd's file: nullopt when nobody does,
// 0 when the holder's pid cannot be told (another pid namespace, or a
// holder that lost its POSIX lock).
base::Result<std::optional<int>> Holder(int fd, const std::string& path) {
  struct flock hold = WriteLock(kHoldByte);
  if (::fcntl(fd, F_OFD_GETLK, &hold) != 0)
    return base::PathError("lock", path, base::ErrnoError(errno));
  if (hold.l_type == F_UNLCK) return std::optional<int>();
  struct flock who = WriteLock(kPidByte);
  if (::fcntl(fd, F_GETLK, &who) != 0) return base::PathError("lock", path, base::ErrnoError(errno));
  if (who.l_type == F_UNLCK) return std::optional<int>(0);
  return std::optional<int>(std::max(0, static_cast<int>(who.l_pid)));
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
    struct flock hold = WriteLock(kHoldByte);
    if (::fcntl(fd.get(), F_OFD_SETLK, &hold) == 0) {
      // Only the holder of byte 0 ever locks byte 1: this cannot wait.
      struct flock who = WriteLock(kPidByte);
      if (::fcntl(fd.get(), F_SETLK, &who) != 0)
        return base::PathError("lock", *path, base::ErrnoError(errno));
      return DataDirLock(std::move(fd));
    }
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
