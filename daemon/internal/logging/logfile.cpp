// The daemon's own log file: opened without following a link or waiting on a
// FIFO, and rotated only when it is the file the daemon made in its data
// directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "logging/logging.h"

namespace tv::logging {

base::Result<base::UniqueFd> OpenLogFile(const std::string& path, Create create) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (create == Create::kIfMissing) flags |= O_CREAT;
  if (create == Create::kNew) flags |= O_CREAT | O_EXCL;
  base::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return base::ErrnoError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError(errno);
  if (!S_ISREG(st.st_mode)) return base::Error::New("not a regular file");
  if (st.st_uid != ::geteuid()) return base::Error::New("owned by another user");
  // A regular file never makes a write wait; those who inherit it (a
  // spawned daemon's output) get it as they would any file.
  int now = ::fcntl(fd.get(), F_GETFL);
  if (now >= 0) (void)::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// OwnLog is the state of an OwnLogWriter.
struct OwnLog {
  int fd = -1;
  std::string path;
  uint64_t max = 0;
  std::vector<int> also;
  base::UniqueFd own;     // path as the daemon opened it; empty: fd is not its log
  uint64_t next_try = 0;  // after a failure, the size from which to try again
  bool failing = false;   // a failure was said and no rotation succeeded since
  // moved: own went to path.1 but no new path could be made; each line tries
  // again to make it, so the log comes back as soon as it can.
  bool moved = false;

  // Rotate moves the daemon's log (st is its state) to path.1 and puts a
  // new one in its place.
  base::Error Rotate(const struct stat& st) {
    if (!moved) {
      // The name is left alone once it names another file (moved or replaced).
      struct stat named {};
      if (::lstat(path.c_str(), &named) != 0 || !SameFile(named, st))
        return base::PathError("rotate", path, base::Error::New("no longer the daemon's log"));
      if (::rename(path.c_str(), (path + ".1").c_str()) != 0)
        return base::PathError("rename", path, base::ErrnoError(errno));
      moved = true;
    }
    // Only a file made here takes the name: whatever else holds it meanwhile
    // is never opened.
    base::Result<base::UniqueFd> fresh = OpenLogFile(path, Create::kNew);
    if (!fresh.ok()) return base::PathError("open", path, fresh.error());  // lines go on to path.1
    for (int other : also) {
      struct stat ost {};
      if (::fstat(other, &ost) == 0 && SameFile(ost, st)) ::dup2(fresh->get(), other);
    }
    ::dup2(fresh->get(), fd);
    own = std::move(*fresh);
    moved = false;
    return {};
  }

  void BeforeLine(size_t line_size) {
    struct stat st {};
    if (!own || ::fstat(own.get(), &st) != 0) return;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (!moved && (size == 0 || size + line_size <= max || size < next_try)) return;
    base::Error err = Rotate(st);
    if (!err) {
      failing = false;
      next_try = 0;
      return;
    }
    next_try = size + max;
    if (failing) return;
    failing = true;
    Attr attrs[] = {{"log", path}, {"error", err}};
    std::string warning = ConsoleHandler::Line(
        Entry{base::Now(), LevelWarn, "log rotation failed; writing on to the old file", attrs});
    warning += '\n';
    (void)base::WriteAll(fd, warning);
  }
};

}  // namespace

Writer OwnLogWriter(int fd, std::string path, uint64_t max, std::vector<int> also) {
  auto r = std::make_shared<OwnLog>();
  r->fd = fd;
  r->path = std::move(path);
  r->max = max;
  r->also = std::move(also);
  // fd is the daemon's own log only when path, opened safely here, is the
  // same file; a missing or foreign path leaves fd one to write to only.
  base::Result<base::UniqueFd> named = OpenLogFile(r->path, Create::kNo);
  struct stat a {}, b {};
  if (named.ok() && ::fstat(named->get(), &a) == 0 && ::fstat(fd, &b) == 0 && SameFile(a, b))
    r->own = std::move(*named);
  return [r](std::string_view line) {
    r->BeforeLine(line.size());
    return base::WriteAll(r->fd, line);
  };
}

}  // namespace tv::logging
