#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/time.h"

namespace tv::base {

// WorkerPool runs functions on threads it starts as work arrives, up to a
// cap; a thread left idle for a while ends, down to a floor, so a quiet
// process keeps few stacks. Work beyond the cap waits in order of arrival.
class WorkerPool {
 public:
  struct Options {
    std::string name = "worker";  // of the threads
    size_t max_threads = 1;       // at least 1
    size_t min_threads = 0;       // kept once started, however idle
    Duration idle_time = std::chrono::seconds(20);  // before a thread above the floor ends
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();  // Close, then Wait
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Post queues fn, which must not throw. It runs on the thread that went
  // idle last, else on a new thread while fewer than max_threads run, else
  // once a thread is free. False after Close, or when no thread runs and
  // none can be started: fn never runs.
  bool Post(std::function<void()> fn);
  // PostFirst is Post for urgent work: while it waits for a thread, it goes
  // before every task posted with Post (urgent ones keep their order).
  bool PostFirst(std::function<void()> fn);
  // Close refuses further work; what was posted still runs.
  void Close();
  // Wait blocks until every thread has ended (after Close).
  void Wait();
  // Join waits up to budget for every thread to end (after Close) and joins
  // those that have: for a pool that is never destroyed, at exit. True when
  // all have ended.
  bool Join(Duration budget);

  // threads is how many threads run now (busy or idle); idle how many of
  // them wait for work.
  size_t threads() const;
  size_t idle() const;

 private:
  struct Worker;
  void Run();
  bool StartLocked();
  bool Enqueue(std::function<void()> fn, bool urgent);

  const Options options_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> urgent_;  // guarded by mu_: PostFirst's work no thread took yet
  std::deque<std::function<void()>> queue_;   // guarded by mu_: Post's work no thread took yet
  std::vector<Worker*> idle_;                // guarded by mu_: the last to go idle at the back
  size_t threads_ = 0;                       // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  TaskGroup group_;                          // last: its end joins the threads
};

}  // namespace tv::base
