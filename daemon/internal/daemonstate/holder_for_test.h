#pragma once

// HolderProcess locks the data directory's lock file from a process of its
// own: as a daemon does (a process is never told its own pid as the
// holder), or as something else would. FolderHolderProcess takes the data
// directory's write lock so.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/filepath.h"
#include "base/fs.h"
#include "daemonstate/daemonstate.h"
#include "daemonstate/folder_lock.h"

namespace tv::daemonstate::testing {

enum class HoldKind {
  kDaemon,  // a daemon's hold: an open file description's write lock, the pid written in
  kLockf,   // a script's lockf of the whole file: a process's write lock
  kRead,    // a process's read lock on the whole file
};

// BecomeHolder readies a forked child to hold a lock: only system calls, as
// the test may run threads. Of the test's descriptors (its listeners above
// all) only the two pipe ends stay open; it ends at SIGTERM whatever the
// test blocked; with as_uid >= 0 it becomes that user (and group), or exits 2.
inline void BecomeHolder(int keep_a, int keep_b, int as_uid) {
  const unsigned keep[] = {static_cast<unsigned>(std::min(keep_a, keep_b)),
                           static_cast<unsigned>(std::max(keep_a, keep_b))};
  ::syscall(SYS_close_range, 3U, keep[0] - 1, 0U);
  ::syscall(SYS_close_range, keep[0] + 1, keep[1] - 1, 0U);
  ::syscall(SYS_close_range, keep[1] + 1, ~0U, 0U);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  if (as_uid >= 0 && (::syscall(SYS_setgid, as_uid) != 0 || ::syscall(SYS_setuid, as_uid) != 0))
    ::_exit(2);
}

class HolderProcess {
 public:
  // Forks a child that locks daemon.lock of the data directory as it stands
  // now (making it when missing, unless as_uid is given); held() tells
  // whether it could. With as_uid >= 0 the child first becomes that user (and
  // group), as another local user's process would.
  explicit HolderProcess(HoldKind kind = HoldKind::kDaemon, int as_uid = -1) {
    base::Result<std::string> path = LockPath();
    if (!path.ok() || base::MkdirAll(base::Dir(*path), 0755)) std::abort();
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      BecomeHolder(ready[1], release[0], as_uid);
      const int fd = ::open(
          path->c_str(),
          (kind == HoldKind::kRead ? O_RDONLY : O_RDWR) | (as_uid >= 0 ? 0 : O_CREAT) | O_CLOEXEC,
          0600);
      struct flock fl {};
      fl.l_type = kind == HoldKind::kRead ? F_RDLCK : F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = kind == HoldKind::kDaemon ? 1 : 0;
      bool held =
          fd >= 0 && ::fcntl(fd, kind == HoldKind::kDaemon ? F_OFD_SETLK : F_SETLK, &fl) == 0;
      if (held && kind == HoldKind::kDaemon) {
        // "<pid>\n", as a daemon writes it, without the library.
        char text[16];
        int at = sizeof text;
        text[--at] = '\n';
        for (int pid = static_cast<int>(::getpid()); pid > 0; pid /= 10)
          text[--at] = static_cast<char>('0' + pid % 10);
        const ssize_t size = static_cast<ssize_t>(sizeof text) - at;
        held = ::pwrite(fd, text + at, static_cast<size_t>(size), 0) == size &&
               ::ftruncate(fd, size) == 0;
      }
      const char answer = held ? '1' : '0';
      (void)!::write(ready[1], &answer, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = '0';
    held_ = ::read(ready[0], &held, 1) == 1 && held == '1';
    ::close(ready[0]);
  }
  ~HolderProcess() { Release(); }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  int pid() const { return pid_; }
  bool held() const { return held_; }
  // Release ends the child, and with it the hold.
  void Release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  int pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// FolderHolderProcess takes the write lock of a folder (an flock of the
// folder itself, as a writer does) from a process of its own, which keeps
// it until Release. With as_uid >= 0 that process first becomes that user
// (and group), as another local user's would. With left_to_child the locker
// hands the descriptor to a child of its own and exits: /proc/locks goes on
// naming the locker's pid while the child holds the lock.
class FolderHolderProcess {
 public:
  FolderHolderProcess(const std::string& dir, bool left_to_child, int as_uid = -1)
      : left_to_child_(left_to_child) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    locker_ = ::fork();
    if (locker_ < 0) std::abort();
    if (locker_ == 0) {
      BecomeHolder(ready[1], release[0], as_uid);
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      pid_t holder = left_to_child && held ? ::fork() : 0;
      if (holder > 0) ::_exit(0);  // the child keeps the lock
      struct {
        char held;
        int pid;
      } answer{held && holder == 0 ? '1' : '0', static_cast<int>(::getpid())};
      (void)!::write(ready[1], &answer, sizeof answer);
      char c;
      (void)!::read(release[0], &c, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    struct {
      char held;
      int pid;
    } answer{'0', 0};
    held_ = ::read(ready[0], &answer, sizeof answer) == sizeof answer && answer.held == '1';
    ::close(ready[0]);
    holder_ = answer.pid;
    if (left_to_child_) {
      // The holder is not ours to reap: its end is watched through a pidfd.
      holder_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, holder_, 0));
      while (::waitpid(locker_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ~FolderHolderProcess() { Release(); }
  FolderHolderProcess(const FolderHolderProcess&) = delete;
  FolderHolderProcess& operator=(const FolderHolderProcess&) = delete;

  bool held() const { return held_; }
  // locker is the pid /proc/locks names; holder the process that holds the
  // lock (the locker's child once it is left to one).
  int locker() const { return locker_; }
  int holder() const { return holder_; }
  // Stop stops the holder and returns once it has stopped.
  bool Stop() {
    if (::kill(holder_, SIGSTOP) != 0) return false;
    for (int i = 0; i < 60000; ++i) {
      if (ProcState(holder_) == 'T') return true;
      ::usleep(1000);
    }
    return false;
  }
  // Release ends the holder, and with it the hold.
  void Release() {
    if (release_ < 0) return;
    ::kill(holder_, SIGCONT);
    ::close(release_);
    release_ = -1;
    if (!left_to_child_) {
      while (::waitpid(locker_, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    if (holder_fd_ >= 0) {
      pollfd p{holder_fd_, POLLIN, 0};
      (void)::poll(&p, 1, 60000);
      ::close(holder_fd_);
      holder_fd_ = -1;
    }
  }

 private:
  const bool left_to_child_;
  int locker_ = -1;
  int holder_ = -1;
  int holder_fd_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace tv::daemonstate::testing
