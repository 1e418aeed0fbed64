#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace tv::base {

// Event is a one-shot signal: once Set, it stays set and wakes every waiter.
class Event {
 public:
  void Set();
  bool IsSet() const;
  // Wait blocks until the event is set (true) or ctx ends (false).
  bool Wait(const Context& ctx) const;
  // WaitFor is Wait bounded also by d.
  bool WaitFor(const Context& ctx, Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;  // guarded by mu_
};

// TaskGroup owns background threads bound to one context: Cancel ends the
// context, Join waits for the threads. Its destructor cancels and joins.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Go starts fn on a new thread named name (15 bytes at most are kept); false
  // when no thread could be made, and fn never runs.
  bool Go(std::string name, std::function<void(const Context&)> fn);
  // Cancel ends the group's context; threads are expected to return soon.
  void Cancel();
  // Join waits up to budget for every thread; true when all have returned.
  bool Join(Duration budget);
  // Wait blocks until every thread has returned.
  void Wait();
  const Context& context() const { return ctx_; }
  size_t running() const;

 private:
  struct Task {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };
  void ReapLocked(std::list<Task>& reaped);

  Context ctx_;
  Context::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Task> tasks_;  // guarded by mu_
  size_t running_ = 0;     // guarded by mu_
};

// Detach runs fn on a new thread named name that nobody joins: for work that
// must outlive whoever starts it. When no thread can be had it returns the
// error and fn never runs.
Error Detach(std::string name, std::function<void()> fn);

}  // namespace tv::base
