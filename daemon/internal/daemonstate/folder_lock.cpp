#include "daemonstate/folder_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/filepath.h"
#include "base/format.h"
#include "daemonstate/daemonstate.h"
#include "logging/logging.h"
#include "persist/persist.h"

namespace tv::daemonstate {

namespace {

using namespace std::chrono_literals;

// A daemon has a few hundred descriptors; its hold's is among the first
// (a taken-back hold keeps the number), so a look at this many will do.
constexpr int kMaxFdsLooked = 4096;
constexpr size_t kMaxFdInfo = 64 * 1024;
constexpr size_t kMaxProcLocks = 4 << 20;
// The waits between tries of a folder lock that a writer of ours holds, and
// how often its holders are looked at again meanwhile: the writer may end
// and leave the lock to a process that is not waited for.
constexpr auto kFirstRetry = 1ms;
constexpr auto kMostRetry = 25ms;
constexpr auto kHoldersLook = 100ms;
// A busy lock whose holders /proc/locks does not list was let go meanwhile:
// it is tried again at once, this many times.
constexpr int kUnlistedTries = 3;
// Writing without the lock is logged at most this often.
constexpr auto kUnlockedNoteEvery = std::chrono::hours(1);

// ReadCapped reads about cap bytes at most of a /proc file; nullopt when it
// cannot be opened.
std::optional<std::string> ReadCapped(const std::string& path, size_t cap) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[16 * 1024];
  for (ssize_t n; text.size() < cap && (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// NamesFile tells whether a lock table's "maj:min:ino" (hex, hex, decimal)
// is st's file.
bool NamesFile(const std::string& file, const struct stat& st) {
  unsigned maj = 0, min = 0;
  unsigned long long ino = 0;
  return std::sscanf(file.c_str(), "%x:%x:%llu", &maj, &min, &ino) == 3 &&
         maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino;
}

// FdInfoShowsWriteLock tells whether a descriptor's lock list (the text of
// /proc/<pid>/fdinfo/<n>) has a write lock of type on st's file from byte 0:
// a line like "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:1234 0 0".
bool FdInfoShowsWriteLock(const std::string& info, const struct stat& st, std::string_view type) {
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("lock:")) continue;
    std::istringstream words(line.substr(5));
    std::string id, kind, mode, access, pid, file, start;
    if (!(words >> id >> kind >> mode >> access >> pid >> file >> start)) continue;
    if (kind == type && access == "WRITE" && start == "0" && NamesFile(file, st)) return true;
  }
  return false;
}

// Holders is what a look at the folder lock's holders found.
struct Holders {
  enum class Kind {
    kUnlisted,  // /proc/locks names none: the lock was let go meanwhile
    kWriter,    // a live process of this user, proven to hold it
    kNoWriter,  // another user's, gone, or nameless: no writer of ours
  };
  Kind kind = Kind::kUnlisted;
  std::string what;  // who holds it, for messages: "pid 7 holds it, ..."
};

// Unproven says what holds the lock that pid took, once pid is known not
// to be a live process of this user that has it open.
std::string Unproven(int pid) {
  if (pid <= 0) return "a process that cannot be named here holds it";
  if (!ProcessAlive(pid))
    return base::Sprintf(
        "pid %d took it and is gone; a process it left, which kept the descriptor, holds it", pid);
  struct stat proc {};
  if (::stat(base::Sprintf("/proc/%d", pid).c_str(), &proc) == 0 && proc.st_uid != ::geteuid())
    return base::Sprintf("pid %d, a process of another user (uid %d), holds it", pid,
                         static_cast<int>(proc.st_uid));
  return base::Sprintf(
      "pid %d took it and no longer has it open; a process it passed the descriptor to holds it",
      pid);
}

// LookAtHolders tells who holds the write lock of the folder open as dir_fd.
Holders LookAtHolders(int dir_fd) {
  Holders holders;
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) {
    holders.kind = Holders::Kind::kNoWriter;
    holders.what = "the folder cannot be looked at";
    return holders;
  }
  std::optional<std::vector<int>> pids = FlockHolders(st);
  if (!pids) {
    holders.kind = Holders::Kind::kNoWriter;
    holders.what = "who holds it cannot be read from /proc/locks";
    return holders;
  }
  for (int pid : *pids) {
    const char state = ProcState(pid);
    if (pid > 0 && state != 0 && state != 'Z' && state != 'X' && ShowsWriteLock(pid, st, "FLOCK")) {
      holders.kind = Holders::Kind::kWriter;
      holders.what = state == 'T' || state == 't'
                         ? base::Sprintf(
                               "pid %d holds it and is stopped: a process stopped in "
                               "the middle of a write holds it until it goes on",
                               pid)
                         : base::Sprintf("pid %d holds it, a live process of this user", pid);
      return holders;
    }
  }
  if (pids->empty()) return holders;
  holders.kind = Holders::Kind::kNoWriter;
  holders.what = Unproven(pids->front());
  return holders;
}

// NoteUnlocked logs a write that goes ahead without the lock: the first, and
// then at most one per kUnlockedNoteEvery, for a lock that may stay taken
// for good.
void NoteUnlocked(const std::string& dir, const std::string& what) {
  static std::mutex mu;
  static std::optional<Deadline> last;
  const Deadline now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    if (last && now - *last < kUnlockedNoteEvery) return;
    last = now;
  }
  logging::Warn("no writer of this user holds the data directory's write lock; writing without it",
                {{"dir", dir}, {"holder", what}});
}

// LockFolder takes the lock as UnderFolderLock says: whether this process
// holds it now (false: the write goes ahead without it), or ErrFolderBusy.
base::Result<bool> LockFolder(int dir_fd, const std::string& dir, Deadline until,
                              std::atomic<bool>* waiting) {
  base::Cleanup waited([waiting] {
    if (waiting != nullptr) *waiting = false;
  });
  auto retry = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstRetry);
  Deadline next_look = Deadline::min();  // the first refusal looks at once
  int unlisted = 0;
  Holders holders;
  for (;;) {
    if (::flock(dir_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::PathError("lock", dir, base::ErrnoError(errno));
    const Deadline now = std::chrono::steady_clock::now();
    if (now >= next_look || now >= until) {
      next_look = now + kHoldersLook;
      holders = LookAtHolders(dir_fd);
      if (holders.kind == Holders::Kind::kUnlisted) {
        next_look = now;
        if (++unlisted < kUnlistedTries) continue;
        holders.kind = Holders::Kind::kNoWriter;
        holders.what = "/proc/locks names no holder";
      }
      unlisted = 0;
      if (holders.kind == Holders::Kind::kNoWriter) {
        NoteUnlocked(dir, holders.what);
        return false;
      }
    }
    if (now >= until) return base::Errorf("%w: %s (%s)", ErrFolderBusy, dir, holders.what);
    if (waiting != nullptr) *waiting = true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(retry, until - now));
    retry = std::min<std::chrono::nanoseconds>(retry * 2, kMostRetry);
  }
}

}  // namespace

std::optional<std::vector<int>> FlockHolders(const struct stat& st) {
  std::optional<std::string> text = ReadCapped("/proc/locks", kMaxProcLocks);
  if (!text) return std::nullopt;
  std::vector<int> pids;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // "3: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's has "->".
    std::istringstream words(line);
    std::string id, type, mode, access, pid_text, file;
    if (!(words >> id >> type) || type != "FLOCK") continue;
    if (!(words >> mode >> access >> pid_text >> file) || !NamesFile(file, st)) continue;
    int pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    pids.push_back(ec == std::errc() && pid > 0 ? pid : 0);
  }
  return pids;
}

bool ShowsWriteLock(int pid, const struct stat& st, std::string_view type) {
  if (pid <= 0) return false;
  const std::string proc = base::Sprintf("/proc/%d", pid);
  struct stat owner {};
  if (::stat(proc.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return false;
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (fds == nullptr) return false;
  base::Cleanup close_dir([fds] { ::closedir(fds); });
  int looked = 0;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (++looked > kMaxFdsLooked) break;
    struct stat target {};
    if (::fstatat(::dirfd(fds), e->d_name, &target, 0) != 0 || target.st_dev != st.st_dev ||
        target.st_ino != st.st_ino)
      continue;
    std::optional<std::string> info = ReadCapped(proc + "/fdinfo/" + e->d_name, kMaxFdInfo);
    if (info && FdInfoShowsWriteLock(*info, st, type)) return true;
  }
  return false;
}

base::Result<base::UniqueFd> OpenFolder(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::PathError("open", dir, base::ErrnoError(errno));
  return fd;
}

base::Error UnderFolderLock(int dir_fd, const std::string& dir, Deadline until,
                            const std::function<base::Error()>& fn, std::atomic<bool>* waiting) {
  base::Result<bool> locked = LockFolder(dir_fd, dir, until, waiting);
  if (!locked.ok()) return locked.error();
  base::Cleanup unlock([&] {
    if (*locked) ::flock(dir_fd, LOCK_UN);
  });
  return fn();
}

base::Error WithFolderLock(const std::function<base::Error()>& fn) {
  base::Result<std::string> dir = persist::DefaultDir();
  if (!dir.ok()) return dir.error();
  base::Result<base::UniqueFd> folder = OpenFolder(*dir);
  if (!folder.ok() && base::Is(folder.error(), base::ErrNotExist))
    return fn();  // nothing there to guard
  if (!folder.ok()) return folder.error();
  return UnderFolderLock(folder->get(), *dir, std::chrono::steady_clock::now() + kFolderLockWait,
                         fn);
}

}  // namespace tv::daemonstate
