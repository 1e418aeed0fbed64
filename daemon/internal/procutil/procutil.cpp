#include "procutil/procutil.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace tv::procutil {

namespace {

// How often a child is looked at when the system gives no pidfd for it.
constexpr int kNoPidfdCheckMs = 100;
// Reads of one output per wake-up, so one chatty child cannot starve the rest.
constexpr int kReadsPerWake = 4;

// Waiter is the one thread that waits for every child handed to this
// package: an epoll set of the children's pidfds and output pipes. It lives
// as long as the process (children such as terminal windows and session
// bridges outlive whoever started them) and is never joined.
class Waiter {
 public:
  static Waiter& Get() {
    static Waiter* const waiter = new Waiter();
    return *waiter;
  }

  void Add(std::shared_ptr<base::Command> cmd, Watch watch) {
    auto child = std::make_unique<Child>();
    child->cmd = std::move(cmd);
    child->watch = std::move(watch);
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(child));
      ++count_;
      StartLocked();
    }
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  struct Child {
    std::shared_ptr<base::Command> cmd;
    Watch watch;
    base::UniqueFd pidfd;  // none when the system has no pidfds: looked at now and then
    bool exited = false;
    base::Clock::time_point drain_until = base::Clock::time_point::max();
  };

  Waiter()
      : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  }

  // StartLocked starts the thread on first use; when no thread can be had,
  // the children wait in incoming_ for the next Add to try again.
  void StartLocked() {
    if (started_) return;
    // Never destroyed, so never joined: the waiter lives as long as the process.
    static base::TaskGroup* const group = new base::TaskGroup();
    started_ = group->Go("reaper", [this](const base::Context&) { Run(); });
  }

  // Keys in epoll: 0 is the wake fd; a child's id shifted left by one, with
  // the low bit set for its output.
  static uint64_t Key(uint64_t id, bool output) { return (id << 1) | (output ? 1 : 0); }

  void Take() {
    uint64_t n;
    (void)!::read(wake_.get(), &n, sizeof n);
    std::vector<std::unique_ptr<Child>> fresh;
    {
      std::lock_guard lock(mu_);
      fresh.swap(incoming_);
    }
    for (std::unique_ptr<Child>& c : fresh) {
      const uint64_t id = next_id_++;
      c->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, c->cmd->pid(), 0)));
      if (c->pidfd) {
        ::fcntl(c->pidfd.get(), F_SETFD, FD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = Key(id, false);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->pidfd.get(), &ev) != 0) c->pidfd.reset();
      }
      if (c->watch.output) {
        const int fd = c->watch.output.get();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = Key(id, true);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) c->watch.output.reset();
      }
      children_.emplace(id, std::move(c));
    }
  }

  void CloseOutput(Child& c) {
    if (!c.watch.output) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.watch.output.get(), nullptr);
    c.watch.output.reset();
  }

  void ReadOutput(Child& c) {
    char buf[16384];
    for (int i = 0; i < kReadsPerWake && c.watch.output; ++i) {
      const ssize_t n = ::read(c.watch.output.get(), buf, sizeof buf);
      if (n > 0) {
        if (c.watch.on_output) {
          try {
            c.watch.on_output(std::string_view(buf, static_cast<size_t>(n)));
          } catch (...) {  // a callback's failure is its own
          }
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      CloseOutput(c);  // the end, or a failure the next read would repeat
    }
  }

  void MarkExited(Child& c) {
    if (c.exited) return;
    c.exited = true;
    if (c.pidfd) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.pidfd.get(), nullptr);
      c.pidfd.reset();
    }
    c.drain_until = base::Clock::now() + c.watch.drain;
  }

  static bool HasExited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid;
  }

  // Finish reaps every child that has exited and whose output has ended or
  // had its time, and reports it.
  void Finish() {
    const base::Clock::time_point now = base::Clock::now();
    for (auto it = children_.begin(); it != children_.end();) {
      Child& c = *it->second;
      if (!c.exited && !c.pidfd && HasExited(c.cmd->pid())) MarkExited(c);
      if (!c.exited || (c.watch.output && now < c.drain_until)) {
        ++it;
        continue;
      }
      CloseOutput(c);
      // The child has exited: this wait only collects it.
      base::Error err = c.cmd->Wait(base::Background());
      if (c.watch.on_exit) {
        try {
          c.watch.on_exit(err);
        } catch (...) {
        }
      }
      it = children_.erase(it);
      std::lock_guard lock(mu_);
      --count_;
    }
  }

  int Timeout() const {
    base::Clock::time_point until = base::Clock::time_point::max();
    bool unwatched = false;
    for (const auto& [id, c] : children_) {
      if (c->exited && c->watch.output) until = std::min(until, c->drain_until);
      if (!c->exited && !c->pidfd) unwatched = true;
    }
    int timeout = -1;
    if (until != base::Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    }
    if (unwatched && (timeout < 0 || timeout > kNoPidfdCheckMs)) timeout = kNoPidfdCheckMs;
    return timeout;
  }

  void Run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_.get(), events, 64, Timeout());
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == 0) {
          Take();
          continue;
        }
        auto it = children_.find(key >> 1);
        if (it == children_.end()) continue;
        if (key & 1) {
          ReadOutput(*it->second);
        } else {
          MarkExited(*it->second);
        }
      }
      Finish();
    }
  }

  base::UniqueFd epoll_;
  base::UniqueFd wake_;

  std::mutex mu_;
  std::vector<std::unique_ptr<Child>> incoming_;  // guarded by mu_
  size_t count_ = 0;                              // guarded by mu_
  bool started_ = false;                          // guarded by mu_

  // The waiter thread's own.
  std::map<uint64_t, std::unique_ptr<Child>> children_;
  uint64_t next_id_ = 1;
};

}  // namespace

base::Error StartAndReapThen(std::shared_ptr<base::Command> cmd, ExitFunc on_exit) {
  if (base::Error err = cmd->Start()) return err;
  Watch watch;
  watch.on_exit = std::move(on_exit);
  Reap(std::move(cmd), std::move(watch));
  return {};
}

base::Error StartAndReap(std::shared_ptr<base::Command> cmd) {
  return StartAndReapThen(std::move(cmd), nullptr);
}

void Reap(std::shared_ptr<base::Command> cmd, Watch watch) {
  Waiter::Get().Add(std::move(cmd), std::move(watch));
}

size_t Waiting() { return Waiter::Get().Count(); }

}  // namespace tv::procutil
