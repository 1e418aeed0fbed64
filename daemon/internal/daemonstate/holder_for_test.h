#pragma once

// HolderProcess holds the data directory's lock from a process of its own,
// as a daemon does: a process is never told its own pid as the holder.

#include <fcntl.h>
#include <signal.h>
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

namespace tv::daemonstate::testing {

class HolderProcess {
 public:
  // Forks a child that locks daemon.lock of the data directory as it stands
  // now; held() tells whether it could.
  HolderProcess() {
    base::Result<std::string> path = LockPath();
    if (!path.ok() || base::MkdirAll(base::Dir(*path), 0755)) std::abort();
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Only system calls from here: the test may run threads. Nothing of
      // the test's (its listeners above all) stays open here.
      const unsigned keep[] = {static_cast<unsigned>(std::min(ready[1], release[0])),
                               static_cast<unsigned>(std::max(ready[1], release[0]))};
      ::syscall(SYS_close_range, 3U, keep[0] - 1, 0U);
      ::syscall(SYS_close_range, keep[0] + 1, keep[1] - 1, 0U);
      ::syscall(SYS_close_range, keep[1] + 1, ~0U, 0U);
      // A daemon ends at SIGTERM, whatever the test blocked.
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGTERM, SIG_DFL);
      // As Lock takes it: byte 0 the hold, byte 1 the holder's pid.
      const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock hold {}, who{};
      hold.l_type = who.l_type = F_WRLCK;
      hold.l_whence = who.l_whence = SEEK_SET;
      hold.l_len = who.l_len = 1;
      who.l_start = 1;
      const char held =
          fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &hold) == 0 && ::fcntl(fd, F_SETLK, &who) == 0 ? '1'
                                                                                             : '0';
      (void)!::write(ready[1], &held, 1);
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

}  // namespace tv::daemonstate::testing
