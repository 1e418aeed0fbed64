#include "base/context.h"
#include "base/context_testing.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

namespace tv::base {

// Due is the deadline timer's list: when each context's deadline passes.
using Due = std::multimap<Clock::time_point, std::weak_ptr<Context::State>>;

struct Context::State {
  std::stop_source stop;
  // The context's entry in the timer's list while it waits there; guarded by
  // the timer's lock. A context that ends early takes it out, so the timer
  // does not wake for it.
  std::optional<Due::iterator> due;
  std::atomic<int> reason{0};  // 0 alive, 1 canceled, 2 deadline exceeded
  Clock::time_point deadline = Clock::time_point::max();
  std::optional<std::stop_callback<std::function<void()>>> link;  // parent's end ends us
  std::shared_ptr<State> parent;  // keeps the parent's reason readable

  // The first end wins: a later cancel does not change Err().
  void End(int why);
  // A deadline seen passing is kept as the reason before the timer gets to
  // it, so a cancel in between cannot change Err().
  int Reason() {
    int r = reason.load();
    if (r != 0) return r;
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
      reason.compare_exchange_strong(r, 2);
      return reason.load();
    }
    return 0;
  }
};

namespace {

std::jthread StartThread(std::function<void(std::stop_token)> body) {
  return std::jthread(std::move(body));
}

// One thread for every deadline in the process: it ends contexts whose
// deadline passes, so stop callbacks run without anyone polling. It leaves
// once no deadline has been pending for kTimerLinger, and the next deadline
// starts it again: a process that sets deadlines only now and then (a
// bridge) keeps no thread for them.
class DeadlineTimer {
 public:
  static constexpr auto kTimerLinger = std::chrono::seconds(2);

  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // Add never throws for want of a thread: the entry then waits for a later
  // Add to start one. Meanwhile Err, Wait and PollTimeout still see the
  // deadline pass; only stop callbacks come late.
  void Add(Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    if (due_.size() >= 1024) {  // contexts that went early leave dead entries
      std::erase_if(due_, [](const auto& entry) { return entry.second.expired(); });
    }
    std::shared_ptr<Context::State> s = state.lock();
    if (!s || s->reason.load() != 0) return;  // ended already: Remove has been or will look
    s->due = due_.emplace(when, std::move(state));
    if (!running_) {
      if (thread_.joinable()) thread_.join();  // it has left, or is about to
      try {
        thread_ = start_([this](std::stop_token stop) { Run(stop); });
      } catch (const std::system_error&) {
        return;
      }
      running_ = true;
      return;  // a new thread reads the list from the start
    }
    // Only a new first deadline changes what the timer waits for.
    if (*s->due == due_.begin()) cv_.notify_one();
  }

  // Remove takes an ended context's entry out of the list.
  void Remove(Context::State& state) {
    std::lock_guard lock(mu_);
    if (!state.due) return;
    due_.erase(*state.due);
    state.due.reset();
  }

  void SetStarter(ThreadStarter start) {
    std::jthread old;  // stopped and joined outside the lock
    std::lock_guard lock(mu_);
    old = std::move(thread_);
    start_ = start ? std::move(start) : StartThread;
  }

 private:
  void Run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "tv-deadlines");
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        if (!cv_.wait_for(lock, stop, kTimerLinger, [this] { return !due_.empty(); }) &&
            due_.empty()) {
          break;
        }
        continue;
      }
      auto first = due_.begin();
      if (const Clock::time_point when = first->first; Clock::now() < when) {
        // An earlier deadline added meanwhile must wake us.
        cv_.wait_until(lock, stop, when,
                       [this, when] { return due_.empty() || due_.begin()->first < when; });
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      due_.erase(first);
      std::shared_ptr<Context::State> state = weak.lock();
      if (state) state->due.reset();
      lock.unlock();
      if (state) state->End(2);
      state.reset();  // its last owner may go here: never under the lock
      lock.lock();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  Due due_;                            // guarded by mu_
  bool running_ = false;               // guarded by mu_
  ThreadStarter start_ = StartThread;  // guarded by mu_
  std::jthread thread_;                // last: joins first
};

}  // namespace

void Context::State::End(int why) {
  int alive = 0;
  reason.compare_exchange_strong(alive, why);
  if (deadline != Clock::time_point::max()) DeadlineTimer::Get().Remove(*this);
  stop.request_stop();
}

namespace {

std::pair<Context, Context::CancelFunc> Derive(const Context& parent, Clock::time_point deadline) {
  auto state = std::make_shared<Context::State>();
  state->deadline = std::min(deadline, parent.Deadline());
  std::weak_ptr<Context::State> weak = state;
  Context ctx(state);
  std::stop_token parent_token = parent.StopToken();
  if (parent_token.stop_possible()) {
    // Held by the child; a parent that ends hands on its reason.
    Context p = parent;
    state->link.emplace(parent_token, [weak, p] {
      if (auto s = weak.lock()) s->End(p.Err() && Is(p.Err(), DeadlineExceeded) ? 2 : 1);
    });
  }
  if (state->deadline != Clock::time_point::max()) {
    if (Clock::now() >= state->deadline) {
      state->End(2);
    } else {
      DeadlineTimer::Get().Add(state->deadline, weak);
    }
  }
  return {ctx, [weak] {
            if (auto s = weak.lock()) s->End(1);
          }};
}

}  // namespace

Error Context::Err() const {
  if (!state_) return {};
  switch (state_->Reason()) {
    case 1:
      return Canceled;
    case 2:
      return DeadlineExceeded;
    default:
      return {};
  }
}

Clock::time_point Context::Deadline() const {
  return state_ ? state_->deadline : Clock::time_point::max();
}

std::stop_token Context::StopToken() const {
  return state_ ? state_->stop.get_token() : std::stop_token();
}

int Context::PollTimeout() const {
  if (Done()) return 0;
  Clock::time_point deadline = Deadline();
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

Context Background() { return Context(); }

std::pair<Context, Context::CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent, Clock::time_point::max());
}

std::pair<Context, Context::CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, Context::CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return Derive(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& /*parent*/) { return Context(); }

OnCancel::OnCancel(const Context& ctx, std::function<void()> fn) {
  std::stop_token token = ctx.StopToken();
  if (token.stop_possible()) cb_.emplace(token, std::move(fn));
}

OnCancel::~OnCancel() = default;

void SetDeadlineThreadStarterForTesting(ThreadStarter start) {
  DeadlineTimer::Get().SetStarter(std::move(start));
}

Error SleepFor(const Context& ctx, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ctx.WaitFor(cv, lock, d, [] { return false; });
  return ctx.Err();
}

}  // namespace tv::base
