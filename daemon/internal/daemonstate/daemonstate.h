#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

// Package daemonstate owns daemon.json, the record through which a running
// daemon tells the other processes of its data directory where it listens,
// who it is and which API token it accepts, and the locks that keep one
// daemon per data directory: daemon.lock, held for the daemon's life, and
// the folder's write lock, held around each write there.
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

// MakeDataDir makes the data directory dir when it is missing: the folder
// itself with mode 0700, so that no other user can open it (and take its
// write lock), its missing parents with 0755, whatever the umask. A folder
// that exists keeps its mode here (Lock closes the data directory to others).
base::Error MakeDataDir(const std::string& dir);

// Write replaces the record atomically for readers (no flush to disk),
// making the data directory as MakeDataDir does. It holds the API token, so
// the temporary file is created 0600 and stays so.
// Like Remove and RemoveIfNamed, it takes no lock: a daemon calls it through
// its write gate (persist::Gated), any other process under WithFolderLock.
base::Error Write(const State& s);

// Read reads the record. A missing file gives the file system's not-found
// error (Is base::ErrNotExist) unchanged; bad content "parsing <path>: ...".
base::Result<State> Read();

// Remove deletes the record; a missing one is success.
base::Error Remove();

// RemoveIfNamed deletes the record only while it names pid: a newer
// daemon's record stays. A missing or unreadable record is left alone.
base::Error RemoveIfNamed(int pid);

// ProcessAlive reports whether a process with pid exists (signal 0; a
// process we may not signal exists too) and has not exited: one that has
// exited counts as gone, reaped or not.
bool ProcessAlive(int pid);

// kLockName is the lock file in the data directory. The daemon holds it for
// its whole life and writes its pid into it; it stays when the daemon ends,
// since a removed lock file could be locked once more by a process that
// opened it before.
inline constexpr std::string_view kLockName = "daemon.lock";

// LockPath is daemon.lock in the data directory.
base::Result<std::string> LockPath();

// Holder is who holds the data directory, as LockHolder tells it.
struct Holder {
  enum class Kind {
    kNobody,  // no lock on daemon.lock, or no daemon.lock
    kDaemon,  // a daemon's hold: an open file description's write lock
    kOther,   // a lock no daemon takes: a process's record lock (a script's
              // lockf), a read lock, or a hold another user may have taken
  };
  Kind kind = Kind::kNobody;
  // kDaemon: the process proven to hold it (a process of this user whose pid
  // daemon.lock holds and which holds that very file's lock), 0 when none
  // can be proven (a daemon of another pid namespace). kOther: the record
  // lock's owner as the kernel names it here, 0 when it names none.
  int pid = 0;
  bool read = false;  // kOther: a read lock
};

// NotADaemon names a kOther holder of the lock file at path, for messages:
// "pid 7 holds a write lock on <path>, and it is not a daemon".
std::string NotADaemon(const Holder& holder, std::string_view path);

// ErrLocked is wrapped by Lock's error when another process holds the data
// directory; its LockedError node says who.
inline const base::Error ErrLocked = base::Error::New("the data directory is locked");
struct LockedError : base::Error::Node {
  Holder holder;
};

// ErrTaken is wrapped by DataDirLock::Keep's error, from then on, once
// another daemon that daemon.json records holds the data directory: this
// one must leave it, and write nothing more there.
inline const base::Error ErrTaken = base::Error::New("another daemon holds the data directory now");
// ErrContested is wrapped by DataDirLock::Keep's error while another
// process holds the file daemon.lock names now and daemon.json does not
// name it: a daemon on its way up, which either records itself (then Keep
// finds ErrTaken) or finds this one and leaves (then Keep takes the file
// back).
inline const base::Error ErrContested =
    base::Error::New("daemon.lock no longer names the file this daemon holds");

// kFolderLockWait bounds a write's whole wait for the data directory's write
// lock, from the moment it is asked for: behind the other writes of its own
// process, and then for another process's write; and a daemon taking the
// folder waits this long for the writes under way there. Only a live process
// of this user proven to hold the lock is waited for: a lock another user's
// process holds, or one whose holder is gone or cannot be named, is no
// writer of ours, and the write goes ahead without it (logged now and then).
inline constexpr auto kFolderLockWait = std::chrono::seconds(10);
// ErrFolderBusy is wrapped when a write's wait for the write lock ran out: a
// writer of this user held it (the message names the process, and says
// whether it is stopped), or this daemon's own earlier writes took the
// whole wait. Unlike ErrTaken and ErrContested, the folder is still ours.
inline const base::Error ErrFolderBusy =
    base::Error::New("another process has held the data directory's write lock too long");

// WithFolderLock runs fn holding the data directory's write lock, for a
// process that does not hold the folder (a client removing a stale record);
// fn runs unguarded when there is no folder. ErrFolderBusy, or fn's error.
// Never from inside a daemon's write gate: the lock is not reentrant.
base::Error WithFolderLock(const std::function<base::Error()>& fn);

// DataDirLock is this process's hold on the data directory; copies share
// one hold, which ends with the last of them, or with the process. Its
// descriptor is close-on-exec, so no child holds the directory, and a
// program this process execs (an update) starts without the hold and takes
// it again. Safe for concurrent use.
class DataDirLock {
 public:
  struct Hold;  // the descriptor and its upkeep; lock.cpp's own
  DataDirLock() = default;
  explicit DataDirLock(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  explicit operator bool() const { return hold_ != nullptr; }

  // Keep makes sure daemon.lock still names the file this process holds and
  // names this process in it. A lock file that was removed, renamed over or
  // replaced is taken back (a new file locked in its place; one that a lock
  // no daemon takes holds is replaced); one opened to other users is closed
  // again. No error while the hold stands or was taken back. An error while
  // another process holds the file daemon.lock names now: wrapping ErrTaken
  // when that is a daemon that daemon.json records, else ErrContested (try
  // again later).
  // Cheap while nothing changed: two stats and a read of a few bytes.
  base::Error Keep() const;
  // Taken tells whether Keep has found the data directory taken.
  bool Taken() const;
  // Guard runs write holding the folder's write lock, once Keep, inside it,
  // finds the folder this process's; else Keep's error (or ErrFolderBusy),
  // and nothing is written. One write of this process at a time; the whole
  // wait, behind the others and for the folder, ends kFolderLockWait after
  // the call (or at WritesEnd, when sooner). write must not call Guard again.
  base::Error Guard(const std::function<base::Error()>& write) const;
  // EndWritesBy makes every write from now on give up its waits (Guard's, and
  // a Fence's for a contested folder) by end at the latest: a daemon's exit
  // bounds its last writes so. WritesEnd is that time, max until it is set.
  void EndWritesBy(std::chrono::steady_clock::time_point end) const;
  std::chrono::steady_clock::time_point WritesEnd() const;

 private:
  std::shared_ptr<Hold> hold_;
};

// Lock takes the data directory for this process: it makes the directory
// (MakeDataDir) and daemon.lock (0600) when missing, refuses a lock file that
// is not a regular file of this user, and fails without waiting, wrapping
// ErrLocked, while another process holds it. The hold is an open file
// description's write lock on the file's first byte, which lasts while the
// returned hold does, whatever else of the process opens and closes the
// file; the process's pid is written into the file. Once held, a data
// directory of this user that others may open is closed to them (its mode
// only; a sticky, shared folder stays as it is), and Lock waits for the
// folder's write lock as a write does (at most kFolderLockWait, then
// ErrFolderBusy): a write of a daemon that had the folder before lands
// before Lock returns.
base::Result<DataDirLock> Lock();

// LockReplacing is Lock, except that a lock no daemon takes (Holder::kOther)
// does not stop it: a new daemon.lock, locked, takes the old one's place,
// and replaced says who held the old one (kNobody when nothing was replaced).
base::Result<DataDirLock> LockReplacing(Holder* replaced);

// LockHolder tells who holds the data directory, without taking it. A lock
// file that is not a regular file of this user is an error.
base::Result<Holder> LockHolder();

// HoldsDataDir tells whether process pid, one of this user's, holds the lock
// of the file daemon.lock names now.
bool HoldsDataDir(int pid);

}  // namespace tv::daemonstate
