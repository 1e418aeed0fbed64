/*
 * Runs work on named threads. Event is a set-once flag waited on through a Context. TaskGroup runs
 * functions that share one cancellable context, and Detach starts a thread that nobody joins. Each
 * TaskGroup thread marks its Task done and lowers running_ under mu_, then signals cv_. Go, Join
 * and Wait move done Tasks from tasks_ into a local list, and that list joins their jthreads when
 * it is destroyed after mu_ is released.
 */
#include "base/task.h"

#include <pthread.h>

#include <system_error>

namespace tv::base {

void Event::Set() {
  // Notified under the lock: a waiter may destroy the Event as soon as Wait returns.
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Event::Wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [this] { return set_; });
}

bool Event::WaitFor(const Context& ctx, Duration d) const {
  std::unique_lock lock(mu_);
  return ctx.WaitFor(cv_, lock, d, [this] { return set_; });
}

TaskGroup::TaskGroup(const Context& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

// Cancel comes first so threads watching ctx_ return; Wait then blocks until running_ is zero.
TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::ReapLocked(std::list<Task>& reaped) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Advance before a possible splice: splice moves cur's node into reaped, and cur would then
    // point into the other list.
    auto cur = it++;
    if (cur->done) reaped.splice(reaped.end(), tasks_, cur);
  }
}

bool TaskGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  std::list<Task> reaped;  // joined outside the lock
  std::lock_guard lock(mu_);
  ReapLocked(reaped);
  Task& task = tasks_.emplace_back();
  try {
    // task is a list element, so its address stays valid while the thread runs.
    task.thread = std::jthread([this, &task, name = std::move(name), fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      fn(ctx_);
      std::lock_guard lock(mu_);
      task.done = true;
      --running_;
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    // Out of threads: the task never runs, and Wait must not wait for it.
    tasks_.pop_back();
    return false;
  }
  ++running_;  // the thread cannot finish before the lock is released
  return true;
}

void TaskGroup::Cancel() { cancel_(); }

bool TaskGroup::Join(Duration budget) {
  std::list<Task> reaped;
  bool all = false;
  {
    std::unique_lock lock(mu_);
    all = cv_.wait_for(lock, budget, [this] { return running_ == 0; });
    ReapLocked(reaped);
  }
  return all;
}

void TaskGroup::Wait() {
  std::list<Task> reaped;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
  ReapLocked(reaped);
  lock.unlock();
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

Error Detach(std::string name, std::function<void()> fn) {
  try {
    std::thread([name, fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      fn();
    }).detach();
  } catch (const std::system_error& e) {
    return Errorf("starting %s: %w", name, ErrnoError(e.code().value()));
  }
  return {};
}

}  // namespace tv::base
