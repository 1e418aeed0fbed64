#include "sbridge/session/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/format.h"
#include "base/io.h"
#include "sbridge/session/pty.h"
#include "sbridge/session/signals.h"

namespace tv::sbridge::session {

base::Result<size_t> Session::Writer::Write(std::string_view bytes) {
  if (base::Error err = s_->WriteInput(bytes, ctx_, each_write_)) return err;
  return bytes.size();
}

base::Result<std::unique_ptr<Session>> Session::Start(const Options& options) {
  Options clamped = options;
  std::tie(clamped.cols, clamped.rows) = capture::ClampSize(options.cols, options.rows);
  base::Result<PtyChild> child = StartOnPty(clamped);
  if (!child.ok()) return child.error();
  return std::unique_ptr<Session>(new Session(child->pid, std::move(child->master),
                                              static_cast<int>(clamped.cols),
                                              static_cast<int>(clamped.rows)));
}

Session::Session(pid_t pid, base::UniqueFd master, int cols, int rows)
    : pid_(pid),
      master_(std::move(master)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      cap_(capture::Capture::New(cols, rows)),
      cols_(cols),
      rows_(rows),
      exit_fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
  ::fcntl(master_.get(), F_SETFL, ::fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
  if (exit_fd_) ::fcntl(exit_fd_.get(), F_SETFD, FD_CLOEXEC);
}

Session::~Session() {
  if (signal_slot_ >= 0) ReleaseSignalSlot(signal_slot_);
  if (!done_.IsSet()) {
    KillGroup();
    (void)Wait();
  }
  ClosePTY();
}

void Session::AnswerQueriesWhen(std::function<bool()> answering) {
  {
    std::lock_guard lock(answer_mu_);
    answering_ = std::move(answering);
  }
  cap_->AnswerQueries();
}

uint64_t Session::Feed(std::string_view chunk, bool drained) {
  capture::Capture::Owed owed;
  uint64_t generation = 0;
  std::string replies = cap_->Feed(chunk, &owed, &generation);
  // An agent that wrote text after its query no longer waits for the
  // answer: it gave up, and the reply would reach it as typed keys (the
  // bridge read the query late, or the agent did not read its input).
  if (owed.text) replies_.clear();
  replies.erase(0, replies.size() - owed.awaited);
  if (!replies.empty()) {
    std::function<bool()> answering;
    {
      std::lock_guard lock(answer_mu_);
      answering = answering_;
    }
    // Past the bound the replies are dropped: the agent never holds up its
    // own output.
    if (answering && answering() && replies_.size() + replies.size() <= kMaxPendingReplies) {
      if (replies_.empty()) replies_deadline_ = base::Clock::now() + kReplyWriteTimeout;
      replies_ += replies;
    }
  }
  // With more output waiting, the replies wait for it to be looked at.
  if (drained) FlushReplies();
  return generation;
}

void Session::FlushReplies() {
  if (replies_.empty()) return;
  {
    std::lock_guard lock(input_mu_);
    while (!replies_.empty()) {
      const ssize_t n = ::write(master_.get(), replies_.data(), replies_.size());
      if (n > 0) {
        replies_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) replies_.clear();  // the terminal failed
      break;
    }
  }
  if (!replies_.empty() && base::Clock::now() >= replies_deadline_) replies_.clear();
}

bool Session::WaitOutput() {
  for (;;) {
    int timeout = -1;
    if (!replies_.empty()) {
      const auto left = replies_deadline_ - base::Clock::now();
      timeout = static_cast<int>(
          std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0,
                              1 << 30));
    }
    const short events = static_cast<short>(POLLIN | (replies_.empty() ? 0 : POLLOUT));
    pollfd p[2] = {{master_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(p, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read report it
    if (p[1].revents & POLLIN) return false;
    FlushReplies();
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return true;
  }
}

bool Session::Pause(base::Duration d) {
  const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
  pollfd p{wake_.get(), POLLIN, 0};
  while (::poll(&p, 1, ms) < 0 && errno == EINTR) continue;
  return (p.revents & POLLIN) == 0;
}

bool Session::WaitFd(short events, const base::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return false;
    // A context that can end is looked at now and then.
    int timeout = -1;
    if (ctx.StopToken().stop_possible()) {
      timeout = ctx.PollTimeout();
      if (timeout < 0 || timeout > 50) timeout = 50;
    }
    pollfd p[2] = {{master_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read or write report it
    if (p[1].revents & POLLIN) return false;
    if (n > 0) return true;
  }
}

bool Session::Enter() {
  std::lock_guard lock(io_mu_);
  if (closing_) return false;
  ++users_;
  return true;
}

void Session::Leave() {
  std::lock_guard lock(io_mu_);
  --users_;
  io_cv_.notify_all();
}

void Session::ReadLoop(const Sink& sink, const std::function<bool()>& pausing) {
  if (!Enter()) return;
  std::string buf(kReadBufferSize, '\0');
  bool after_burst = false;  // the last read was a burst
  while (!closing_flag_.load()) {  // a stream that never pauses still ends at ClosePTY
    ssize_t n = ::read(master_.get(), buf.data(), buf.size());
    if (n > 0) {
      // The terminal hands over at most a few KiB a read: what else is
      // waiting is taken too, so a burst costs one feed and one send per
      // buffer rather than per read.
      size_t got = static_cast<size_t>(n);
      bool empty = false;  // a read found nothing waiting
      while (got < buf.size()) {
        const ssize_t more = ::read(master_.get(), buf.data() + got, buf.size() - got);
        if (more <= 0) {  // nothing more for now, or an error the next read reports
          empty = more < 0 && errno == EAGAIN;
          break;
        }
        got += static_cast<size_t>(more);
      }
      std::string_view chunk(buf.data(), got);
      // Fed before the sink: a repaint taken after a broadcast holds the chunk.
      sink(chunk, Feed(chunk, empty));
      // A trickle gathers for a moment before it is read; replies owed to
      // the agent's queries are not held up. A small read right after a
      // burst is most often the burst's writer caught between two writes.
      const bool small = got < kBurstBytes;
      if (empty && small && !after_burst && replies_.empty() && pausing && pausing() &&
          !Pause(kReadPause)) {
        break;
      }
      after_burst = !small;
      // Nothing was waiting a moment ago: wait rather than read again.
      if (empty && !WaitOutput()) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && WaitOutput()) continue;
    break;  // EIO once nobody holds the other side any more, or we are closing
  }
  Leave();
}

base::Error Session::WriteInput(std::string_view bytes, const base::Context& parent,
                                base::Duration wait) {
  const auto closed = [] { return base::PathError("write", "/dev/ptmx", base::ErrClosed); };
  if (!Enter()) return closed();
  base::Cleanup leave([this] { Leave(); });
  std::optional<std::pair<base::Context, base::Context::CancelFunc>> timed;
  base::Cleanup cancel([&timed] {
    if (timed) timed->second();
  });
  while (!bytes.empty()) {
    {
      std::lock_guard lock(input_mu_);
      while (!bytes.empty()) {
        ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n > 0) {
          bytes.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN) break;  // full: wait below, without the lock
        return base::PathError("write", "/dev/ptmx", base::ErrnoError(errno));
      }
    }
    if (bytes.empty()) break;
    if (wait > base::Duration::zero() && !timed) timed = base::WithTimeout(parent, wait);
    const base::Context& ctx = timed ? timed->first : parent;
    if (!WaitFd(POLLOUT, ctx)) {
      if (base::Is(ctx.Err(), base::DeadlineExceeded)) {
        return base::PathError("write", "/dev/ptmx", base::ErrIOTimeout);
      }
      if (base::Error err = ctx.Err()) return base::PathError("write", "/dev/ptmx", err);
      return closed();
    }
  }
  return {};
}

void Session::Resize(int64_t cols64, int64_t rows64) {
  if (cols64 <= 0 || rows64 <= 0) return;
  const auto [cols, rows] = capture::ClampSize(cols64, rows64);
  std::lock_guard lock(size_mu_);
  if (master_) {
    struct winsize ws = {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    (void)::ioctl(master_.get(), TIOCSWINSZ, &ws);  // the driver sends the agent SIGWINCH
  }
  cap_->Resize(cols, rows);
  cols_ = cols;
  rows_ = rows;
}

std::pair<int, int> Session::Size() const {
  std::lock_guard lock(size_mu_);
  return {cols_, rows_};
}

base::Error Session::ForwardSignals() {
  if (signal_slot_ >= 0) return {};
  base::Result<int> slot = AcquireSignalSlot();
  if (!slot.ok()) return slot.error();
  signal_slot_ = *slot;
  return {};
}

int Session::SignalFd() const {
  const int slot = signal_slot_;
  return slot < 0 ? -1 : SignalSlotFd(slot);
}

void Session::ForwardPendingSignals() {
  const int fd = SignalFd();
  if (fd < 0) return;
  unsigned char sigs[64];
  ssize_t n;
  while ((n = ::read(fd, sigs, sizeof sigs)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      ended_by_bridge_.store(true);
      (void)Signal(sigs[i]);
    }
  }
}

bool Session::Exited() const {
  siginfo_t info = {};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    return errno != EINTR;  // nothing to wait for: reaped already
  }
  return info.si_pid != 0;
}

base::Error Session::Signal(int sig) {
  std::lock_guard lock(proc_mu_);
  if (reaped_) return base::Error::New("os: process already finished");
  if (::kill(pid_, sig) != 0) return base::Errorf("kill: %w", base::ErrnoError(errno));
  return {};
}

void Session::Terminate(base::Duration grace, const base::Context& ctx) {
  ended_by_bridge_.store(true);
  (void)Signal(SIGTERM);
  if (done_.WaitFor(ctx, grace) || ctx.Done()) return;
  KillGroup();
}

void Session::KillGroup() { (void)::kill(-pid_, SIGKILL); }

int Session::Wait() {
  std::call_once(wait_once_, [this] {
    // Wait without reaping first, forwarding signals meanwhile, then reap
    // under proc_mu_: Signal never sends to a pid that the reap has freed
    // for reuse. Without a pidfd the exit is looked for now and then.
    constexpr int kExitCheckMs = 50;
    while (!Exited()) {
      pollfd p[2] = {{exit_fd_.get(), POLLIN, 0}, {SignalFd(), POLLIN, 0}};
      if (::poll(p, 2, exit_fd_ ? -1 : kExitCheckMs) < 0 && errno != EINTR) {
        ::usleep(kExitCheckMs * 1000);
      }
      if (p[1].revents & POLLIN) ForwardPendingSignals();
    }
    int status = 0;
    pid_t got;
    {
      std::lock_guard lock(proc_mu_);
      do {
        got = ::waitpid(pid_, &status, 0);
      } while (got < 0 && errno == EINTR);
      reaped_ = true;
    }
    if (got < 0) {
      exit_code_ = 1;
    } else if (WIFSIGNALED(status)) {
      exit_code_ = 128 + WTERMSIG(status);
    } else if (WIFEXITED(status)) {
      exit_code_ = WEXITSTATUS(status);
    } else {
      exit_code_ = 0;
    }
    done_.Set();
  });
  return exit_code_;
}

void Session::ClosePTY() {
  {
    std::unique_lock lock(io_mu_);
    if (closing_) {
      io_cv_.wait(lock, [this] { return closed_; });
      return;
    }
    closing_ = true;
    closing_flag_.store(true);
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);  // wakes readers and writers for good
    io_cv_.wait(lock, [this] { return users_ == 0; });
  }
  {
    std::scoped_lock lock(input_mu_, size_mu_);
    master_.reset();
  }
  std::lock_guard lock(io_mu_);
  closed_ = true;
  io_cv_.notify_all();
}

}  // namespace tv::sbridge::session
