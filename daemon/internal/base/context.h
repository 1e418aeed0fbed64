#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace tv::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The two ways a context ends: canceled by a call, or its deadline passed.
inline const Error Canceled = Error::New("context canceled");
inline const Error DeadlineExceeded = Error::New("context deadline exceeded");

// Context carries cancellation and a deadline down a call tree; a child ends
// when its parent does. Copies share state; the default context never ends.
class Context {
 public:
  using CancelFunc = std::function<void()>;
  struct State;

  Context() = default;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Err is empty while the context lives, then Canceled or DeadlineExceeded,
  // whichever came first, for good.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Deadline is Clock::time_point::max() when there is none.
  Clock::time_point Deadline() const;
  // StopToken is requested when the context ends, deadline included.
  std::stop_token StopToken() const;
  // PollTimeout gives poll(2) milliseconds until the deadline: -1 without one,
  // 0 once it has passed. Waiters pair it with a wake fd for cancellation.
  int PollTimeout() const;

  // Wait blocks on cv until pred holds or the context ends; returns pred().
  template <typename Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    if (Deadline() == Clock::time_point::max()) return cv.wait(lock, StopToken(), pred);
    return cv.wait_until(lock, StopToken(), Deadline(), pred);
  }
  // WaitFor is Wait bounded also by d.
  template <typename Pred>
  bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Duration d,
               Pred pred) const {
    Clock::time_point until = std::min(Deadline(), Clock::now() + d);
    return cv.wait_until(lock, StopToken(), until, pred);
  }

 private:
  std::shared_ptr<State> state_;
};

// Background is the context that never ends.
Context Background();
// WithCancel derives a context that ends when cancel is called or parent ends.
std::pair<Context, Context::CancelFunc> WithCancel(const Context& parent);
// WithDeadline also ends at deadline (or the parent's, if earlier).
std::pair<Context, Context::CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
std::pair<Context, Context::CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// WithoutCancel is a context that ignores parent's end and deadline.
Context WithoutCancel(const Context& parent);

// OnCancel runs its callback once when the context ends (at once if it has
// already ended); destroying it before then unregisters the callback. The
// callback runs on the thread that ends the context: keep it short.
class OnCancel {
 public:
  OnCancel(const Context& ctx, std::function<void()> fn);
  ~OnCancel();
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// SleepFor waits d, or less when ctx ends; returns ctx.Err() in that case.
Error SleepFor(const Context& ctx, Duration d);

}  // namespace tv::base
