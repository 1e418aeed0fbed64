#pragma once

// The data directory's write lock, an flock of the folder itself, and the
// kernel's lock tables it is read from. Not part of the package's interface:
// lock.cpp and the tests use it (an end-to-end test asks who holds the lock).

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

namespace tv::daemonstate {

using Deadline = std::chrono::steady_clock::time_point;

// FlockHolders gives the pids that /proc/locks names as holding an flock of
// st's file, waiters left out: each the process that took its lock, which
// may have ended since while a process it left keeps the descriptor; 0 for
// one this pid namespace cannot see. nullopt when /proc/locks cannot be read.
std::optional<std::vector<int>> FlockHolders(const struct stat& st);

// ShowsWriteLock tells whether process pid, one of this user's, has st's file
// open under a descriptor whose lock list (/proc/<pid>/fdinfo/<n>) shows a
// write lock of the given type ("OFDLCK", "FLOCK") from the file's first
// byte: the proof that the process holds it, whatever pid a table names.
bool ShowsWriteLock(int pid, const struct stat& st, std::string_view type);

// ProcState is the state letter of process pid ('R', 'S', 'T', 'Z', ...), 0
// when it cannot be read (gone, or no /proc).
char ProcState(int pid);

// OpenFolder opens the data directory for its write lock.
base::Result<base::UniqueFd> OpenFolder(const std::string& dir);

// UnderFolderLock runs fn holding the write lock of the folder open as
// dir_fd. It waits, until `until` at most, only while a live process of this
// user is proven to hold the lock (a writer of ours, stopped or not), with
// *waiting (when given) true meanwhile. A lock whose holder is another
// user's, gone, or cannot be named is not waited for, and fn runs without it
// (logged now and then, not at every write). ErrFolderBusy when a writer of
// ours still held it at `until`, naming that process and whether it is
// stopped; else fn's error.
base::Error UnderFolderLock(int dir_fd, const std::string& dir, Deadline until,
                            const std::function<base::Error()>& fn,
                            std::atomic<bool>* waiting = nullptr);

}  // namespace tv::daemonstate
