#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "daemonstate/daemonstate.h"
#include "daemonstate/folder_lock.h"
#include "logging/logging.h"
#include "persist/persist.h"

namespace tv::daemonstate {

// The hold is an open file description's write lock on byte 0: it lasts as
// long as the daemon's descriptor, whatever else the process opens and
// closes. Such a lock names no process (its pid reads as -1), so the daemon
// writes its pid into the file, and a reader proves that pid: that process,
// one of this user's, has the file open under a descriptor whose lock list
// (/proc/<pid>/fdinfo/<n>) holds the write lock. Nothing else takes this
// kind of lock on the file: a process's record lock (lockf) or a read lock
// is never a daemon's.
// Writes go through the folder's write lock (an flock of the data directory
// itself, which no removal of a file in it can drop): a writer holds it from
// its check that the folder is still its own to the end of its write, and a
// daemon taking the folder waits for it once before it loads anything. So a
// write that passed its check lands before the new daemon reads, and a write
// that comes later finds the folder gone and writes nothing (folder_lock.cpp).
struct DataDirLock::Hold {
  Hold(std::string p, base::UniqueFd f, base::UniqueFd d)
      : path(std::move(p)), dir(std::move(d)), fd(std::move(f)) {}
  const std::string path;
  const base::UniqueFd dir;  // the data directory, for its write lock
  // One writer of this process at a time, let in before mu is taken:
  // writer_in is set while one is in, and folder_wait while that one waits
  // for a writer of ours in another process.
  std::mutex write_mu;
  std::condition_variable write_cv;
  bool writer_in = false;  // guarded by write_mu
  std::atomic<bool> folder_wait{false};
  std::atomic<Deadline> writes_end{Deadline::max()};  // EndWritesBy's
  mutable std::mutex mu;
  base::UniqueFd fd;  // guarded by mu
  base::Error taken;  // guarded by mu: set once, when another daemon has the folder
};

namespace {

constexpr off_t kHoldByte = 0;
constexpr size_t kMaxPidText = 16;
constexpr auto kPidPatience = std::chrono::milliseconds(20);
// How often a write queued behind one under way looks again whether that
// one has gone on to wait for the folder.
constexpr auto kQueueLook = std::chrono::milliseconds(20);

struct flock WriteLock() {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kHoldByte;
  fl.l_len = 1;
  return fl;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// CheckLockFile refuses what another user could hold or swap: the file
// must be a regular one of this user.
base::Error CheckLockFile(int fd, const std::string& path, struct stat* st) {
  if (::fstat(fd, st) != 0) return base::PathError("stat", path, base::ErrnoError(errno));
  if (!S_ISREG(st->st_mode)) return base::Errorf("%s is not a regular file", path);
  if (st->st_uid != ::geteuid())
    return base::Errorf("%s belongs to another user (uid %d)", path, st->st_uid);
  return {};
}

// OpenForHold opens the lock file at path to lock it, making it when
// missing: never through a link, never waiting on a FIFO someone put
// there.
base::Result<base::UniqueFd> OpenForHold(const std::string& path) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return base::PathError("open", path, base::ErrnoError(errno));
  struct stat st {};
  if (base::Error err = CheckLockFile(fd.get(), path, &st)) return err;
  return fd;
}

// WritePid puts "<pid>\n" at the start of the held file; what may follow
// from an older content is cut after it, so a reader meets the pid first.
base::Error WritePid(int fd, const std::string& path) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(fd, static_cast<off_t>(text.size())) != 0)
    return base::PathError("write", path, base::ErrnoError(errno));
  return {};
}

// ReadPid is the pid at the start of the file, 0 when there is none.
int ReadPid(int fd) {
  char buf[kMaxPidText];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  const char* end = buf + n;
  int pid = 0;
  auto [at, ec] = std::from_chars(buf, end, pid);
  if (ec != std::errc() || at == buf || at == end || *at != '\n' || pid <= 0) return 0;
  return pid;
}

// HoldsFile tells whether process pid, one of this user's, holds the hold
// on st's file through one of its descriptors.
bool HoldsFile(int pid, const struct stat& st) { return ShowsWriteLock(pid, st, "OFDLCK"); }

// HolderOf asks the kernel who holds fd's file, and proves a daemon's hold
// by the pid the file names.
base::Result<Holder> HolderOf(int fd, const std::string& path) {
  struct flock probe = WriteLock();
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
    return base::PathError("lock", path, base::ErrnoError(errno));
  Holder holder;
  if (probe.l_type == F_UNLCK) return holder;
  holder.kind = Holder::Kind::kOther;
  holder.read = probe.l_type == F_RDLCK;
  // A process's record lock has its owner's pid (0 from another pid
  // namespace); an open file description's lock has -1.
  if (probe.l_pid != -1) {
    holder.pid = std::max(0, static_cast<int>(probe.l_pid));
    return holder;
  }
  if (holder.read) return holder;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathError("stat", path, base::ErrnoError(errno));
  const int pid = ReadPid(fd);
  if (HoldsFile(pid, st)) {
    holder.kind = Holder::Kind::kDaemon;
    holder.pid = pid;
    return holder;
  }
  // Unproven: a daemon of another pid namespace, unless others may open
  // the file, when it may as well be another user's process.
  if ((st.st_mode & 077) == 0) holder.kind = Holder::Kind::kDaemon;
  return holder;
}

// CloseToOthers narrows the folder open as dir_fd to its owner when others
// may open it: whoever opens it can take its write lock. Only a folder of
// this user's, and only its mode; a shared one (sticky) stays as it is.
void CloseToOthers(int dir_fd, const std::string& dir) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0 ||
      (st.st_mode & S_ISVTX) != 0)
    return;
  if (::fchmod(dir_fd, st.st_mode & 07700) != 0) {
    logging::Warn("the data directory is open to other users and could not be closed to them",
                  {{"dir", dir}, {"error", base::ErrnoError(errno)}});
    return;
  }
  logging::Warn("the data directory was open to other users; closed it to them", {{"dir", dir}});
}

// Held makes the hold of a locked lock file: the folder is opened for its
// write lock (and closed to others), and writes under way there (a daemon's
// that had the folder before) end before this one goes on to read anything.
base::Result<DataDirLock> Held(const std::string& path, base::UniqueFd fd) {
  const std::string dir = base::Dir(path);
  base::Result<base::UniqueFd> folder = OpenFolder(dir);
  if (!folder.ok()) return folder.error();
  CloseToOthers(folder->get(), dir);
  if (base::Error err =
          UnderFolderLock(folder->get(), dir, std::chrono::steady_clock::now() + kFolderLockWait,
                          [] { return base::Error(); }))
    return base::Errorf("waiting for the writes under way in the data directory: %w", err);
  return DataDirLock(std::make_shared<DataDirLock::Hold>(path, std::move(fd), std::move(*folder)));
}

base::Error Refusal(const std::string& path, const Holder& holder) {
  auto locked = std::make_shared<LockedError>();
  locked->message = holder.kind == Holder::Kind::kDaemon
                        ? base::Sprintf("%s is held by pid %d", path, holder.pid)
                        : NotADaemon(holder, path);
  locked->causes.push_back(ErrLocked.shared_node());
  locked->holder = holder;
  return base::Error(locked);
}

// TryHold locks fd's file for this process and writes its pid there: no
// error and nullopt once held, else who holds it.
base::Result<std::optional<Holder>> TryHold(int fd, const std::string& path) {
  struct flock hold = WriteLock();
  if (::fcntl(fd, F_OFD_SETLK, &hold) == 0) {
    // A file others may open is closed to them: no lock of theirs comes
    // after ours. (Until then, an unproven hold on it is no daemon's.)
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
    if (base::Error err = WritePid(fd, path)) return err;
    return std::optional<Holder>();
  }
  if (errno != EACCES && errno != EAGAIN)
    return base::PathError("lock", path, base::ErrnoError(errno));
  base::Result<Holder> holder = HolderOf(fd, path);
  if (!holder.ok()) return holder.error();
  return std::optional<Holder>(*holder);
}

// HoldNew puts a new lock file, held by this process, in place of whatever
// path names: made 0600 beside it, locked and named before it takes the name,
// so that no reader finds it free or nameless.
base::Result<base::UniqueFd> HoldNew(const std::string& path) {
  std::string tmp = base::Join(base::Dir(path), ".daemon.lock-XXXXXX");
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // read and write, 0600
  if (!fd) return base::PathError("open", tmp, base::ErrnoError(errno));
  base::Cleanup remove_tmp([&tmp] { ::unlink(tmp.c_str()); });
  if (::fchmod(fd.get(), 0600) != 0) return base::PathError("chmod", tmp, base::ErrnoError(errno));
  base::Result<std::optional<Holder>> held = TryHold(fd.get(), tmp);
  if (!held.ok()) return held.error();
  if (held->has_value()) return base::PathError("lock", tmp, base::ErrnoError(EAGAIN));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return base::Errorf("rename %s %s: %w", tmp, path, base::ErrnoError(errno));
  remove_tmp.Dismiss();
  return fd;
}

base::Result<DataDirLock> Take(Holder* replaced) {
  base::Result<std::string> path = LockPath();
  if (!path.ok()) return path.error();
  if (base::Error err = MakeDataDir(base::Dir(*path))) return err;
  // A holder may let go between the refusal and the question; a few tries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    base::Result<base::UniqueFd> fd = OpenForHold(*path);
    if (!fd.ok()) return fd.error();
    base::Result<std::optional<Holder>> holder = TryHold(fd->get(), *path);
    if (!holder.ok()) return holder.error();
    if (!holder->has_value()) return Held(*path, std::move(*fd));
    if ((*holder)->kind == Holder::Kind::kNobody) continue;
    if ((*holder)->kind == Holder::Kind::kDaemon && (*holder)->pid == 0 && attempt < 2) {
      // A daemon that has just taken the file writes its pid a moment later.
      std::this_thread::sleep_for(kPidPatience);
      continue;
    }
    if ((*holder)->kind == Holder::Kind::kDaemon || replaced == nullptr)
      return Refusal(*path, **holder);
    base::Result<base::UniqueFd> fresh = HoldNew(*path);
    if (!fresh.ok()) return fresh.error();
    base::Result<DataDirLock> held = Held(*path, std::move(*fresh));
    if (held.ok()) *replaced = **holder;
    return held;
  }
  return base::PathError("lock", *path, base::ErrnoError(EAGAIN));
}

}  // namespace

std::string NotADaemon(const Holder& holder, std::string_view path) {
  const char* kind = holder.read ? "read" : "write";
  if (holder.pid > 0)
    return base::Sprintf("pid %d holds a %s lock on %s, and it is not a daemon", holder.pid, kind,
                         path);
  return base::Sprintf(
      "a process that cannot be named here holds a %s lock on %s, and it is "
      "not taken for a daemon",
      kind, path);
}

base::Result<std::string> LockPath() {
  base::Result<std::string> dir = persist::DefaultDir();
  if (!dir.ok()) return dir.error();
  return base::Join(*dir, std::string(kLockName));
}

base::Result<DataDirLock> Lock() { return Take(nullptr); }

base::Result<DataDirLock> LockReplacing(Holder* replaced) {
  *replaced = Holder();
  return Take(replaced);
}

base::Result<Holder> LockHolder() {
  base::Result<std::string> path = LockPath();
  if (!path.ok()) return path.error();
  base::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Holder();  // no daemon holds it
    return base::PathError("open", *path, base::ErrnoError(errno));
  }
  struct stat st {};
  if (base::Error err = CheckLockFile(fd.get(), *path, &st)) return err;
  return HolderOf(fd.get(), *path);
}

bool HoldsDataDir(int pid) {
  base::Result<std::string> path = LockPath();
  if (!path.ok()) return false;
  base::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  return fd && !CheckLockFile(fd.get(), *path, &st) && HoldsFile(pid, st);
}

bool DataDirLock::Taken() const {
  if (!hold_) return false;
  std::lock_guard lock(hold_->mu);
  return static_cast<bool>(hold_->taken);
}

base::Error DataDirLock::Keep() const {
  if (!hold_) return base::Error::New("the data directory is not held");
  std::lock_guard lock(hold_->mu);
  if (hold_->taken) return hold_->taken;
  const std::string& path = hold_->path;
  struct stat held {};
  struct stat named {};
  if (::fstat(hold_->fd.get(), &held) != 0)
    return base::PathError("stat", path, base::ErrnoError(errno));
  if (::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && SameFile(named, held)) {
    if ((held.st_mode & 077) != 0) {
      if (::fchmod(hold_->fd.get(), held.st_mode & 0700) != 0)
        return base::PathError("chmod", path, base::ErrnoError(errno));
      logging::Warn("daemon.lock was open to other users; closed it again", {{"path", path}});
    }
    if (ReadPid(hold_->fd.get()) != ::getpid()) return WritePid(hold_->fd.get(), path);
    return {};
  }

  // Removed, renamed over or replaced: the file that path names now is
  // locked for this daemon, or one put in its place, and the hold moves to
  // it under the same descriptor number.
  base::UniqueFd fresh;
  for (int attempt = 0; !fresh && attempt < 3; ++attempt) {
    base::Result<base::UniqueFd> fd = OpenForHold(path);
    if (!fd.ok()) {
      // A link, a FIFO, another user's file: nothing a daemon holds.
      base::Result<base::UniqueFd> made = HoldNew(path);
      if (!made.ok()) return base::Errorf("taking back %s: %w", path, made.error());
      fresh = std::move(*made);
      break;
    }
    base::Result<std::optional<Holder>> holder = TryHold(fd->get(), path);
    if (!holder.ok()) return base::Errorf("taking back %s: %w", path, holder.error());
    if (!holder->has_value()) {
      fresh = std::move(*fd);
    } else if ((*holder)->kind == Holder::Kind::kOther) {
      base::Result<base::UniqueFd> made = HoldNew(path);
      if (!made.ok()) return base::Errorf("taking back %s: %w", path, made.error());
      fresh = std::move(*made);
    } else if ((*holder)->kind == Holder::Kind::kDaemon) {
      const int pid = (*holder)->pid;
      if (pid == ::getpid()) return {};  // renamed away and back meanwhile: still ours
      base::Result<State> record = Read();
      if (pid > 0 && record.ok() && record->pid == pid) {
        hold_->taken =
            base::Errorf("%w: pid %d holds %s and daemon.json names it", ErrTaken, pid, path);
        return hold_->taken;
      }
      // A daemon on its way up, which will find this one and leave.
      return base::Error::Wrap(
          pid > 0 ? base::Sprintf("%s no longer names the file this daemon holds; pid %d holds "
                                  "the new one and has not recorded itself",
                                  path, pid)
                  : base::Sprintf("%s no longer names the file this daemon holds; a process "
                                  "that cannot be named holds the new one",
                                  path),
          ErrContested);
    }
  }
  if (!fresh) return base::PathError("lock", path, base::ErrnoError(EAGAIN));
  if (::dup3(fresh.get(), hold_->fd.get(), O_CLOEXEC) < 0)
    return base::Errorf("taking back %s: %w", path, base::ErrnoError(errno));
  logging::Warn("daemon.lock was removed or replaced; took the data directory back",
                {{"path", path}});
  return {};
}

void DataDirLock::EndWritesBy(Deadline end) const {
  if (hold_) hold_->writes_end = end;
}

Deadline DataDirLock::WritesEnd() const {
  return hold_ ? hold_->writes_end.load() : Deadline::max();
}

base::Error DataDirLock::Guard(const std::function<base::Error()>& write) const {
  if (!hold_) return base::Error::New("the data directory is not held");
  // One budget for the whole wait for the lock: behind this process's other
  // writes while they wait for it, and then for the folder. The time behind
  // a write under way is no such wait (nor is a stop of the whole process):
  // that write ends by itself.
  const Deadline until =
      std::min(std::chrono::steady_clock::now() + kFolderLockWait, hold_->writes_end.load());
  const std::string dir = base::Dir(hold_->path);
  {
    std::unique_lock queue(hold_->write_mu);
    while (hold_->writer_in) {
      const Deadline now = std::chrono::steady_clock::now();
      if (now >= until && hold_->folder_wait.load())
        return base::Error::Wrap(
            base::Sprintf("this daemon's writes before this one waited for the data directory's "
                          "write lock too long: %s",
                          dir),
            ErrFolderBusy);
      hold_->write_cv.wait_until(queue, std::max(until, now + kQueueLook));
    }
    hold_->writer_in = true;
  }
  base::Cleanup leave([this] {
    {
      std::lock_guard queue(hold_->write_mu);
      hold_->writer_in = false;
    }
    hold_->write_cv.notify_one();
  });
  return UnderFolderLock(
      hold_->dir.get(), dir, until,
      [&]() -> base::Error {
        if (base::Error err = Keep()) return err;
        return write();
      },
      &hold_->folder_wait);
}

}  // namespace tv::daemonstate
