#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

// Package daemonstate owns daemon.json, the record through which a running
// daemon tells the other processes of its data directory where it listens,
// who it is and which API token it accepts.
namespace tv::daemonstate {

struct State {
  std::string address;  // host:port as the listener reports it
  int pid = 0;
  std::string version;
  base::Time started_at;
  std::string state_path;  // omitted when empty
  std::string token;       // omitted when empty
};

base::Json ToJson(const State& s);
base::Result<State> StateFromJson(const base::Json& j);

// Path is daemon.json in the data directory.
base::Result<std::string> Path();

// Write replaces the record atomically for readers (no flush to disk). It
// holds the API token, so the temporary file is created 0600 and stays so.
base::Error Write(const State& s);

// Read reads the record. A missing file gives the file system's not-found
// error (Is base::ErrNotExist) unchanged; bad content "parsing <path>: ...".
base::Result<State> Read();

// Remove deletes the record; a missing one is success.
base::Error Remove();

// ProcessAlive reports whether a process with pid exists (signal 0; a
// process we may not signal exists too).
bool ProcessAlive(int pid);

// kLockName is the lock file in the data directory. The daemon holds it for
// its whole life; it stays when the daemon ends, since a removed lock file
// could be locked once more by a process that opened it before.
inline constexpr std::string_view kLockName = "daemon.lock";

// LockPath is daemon.lock in the data directory.
base::Result<std::string> LockPath();

// ErrLocked is wrapped by Lock's error when another process holds the data
// directory; its LockedError node names that process.
inline const base::Error ErrLocked = base::Error::New("the data directory is locked");
struct LockedError : base::Error::Node {
  int pid = 0;  // as LockHolder gives it
};

// DataDirLock is this process's hold on the data directory; the hold ends
// with the object, or with the process. Its descriptor is close-on-exec, so
// no child holds the directory, and a program this process execs (an
// update) starts without the hold and takes it again.
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  base::UniqueFd fd_;
};

// Lock takes the data directory for this process: it makes the directory
// (0755) and daemon.lock (0600) when missing, refuses a lock file that is
// not a regular file of this user, and fails without waiting, wrapping
// ErrLocked, while another process holds it. The hold is an open file
// description's lock, which lasts while the returned descriptor is open,
// beside a POSIX record lock that names the holder's process to others
// (and that the process loses when it closes any descriptor of the file).
base::Result<DataDirLock> Lock();

// LockHolder tells who holds the data directory, without taking it: nullopt
// when nobody does (or daemon.lock is missing), else the holder's pid as
// the kernel gives it in this process's pid namespace, 0 when the holder
// lives in a pid namespace this process cannot see or has lost the lock
// that names it. A lock file that is not a regular file of this user, closed
// to other users, is an error.
base::Result<std::optional<int>> LockHolder();

}  // namespace tv::daemonstate
