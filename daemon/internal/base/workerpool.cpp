#include "base/workerpool.h"

#include <algorithm>
#include <utility>

namespace tv::base {

// Worker is a thread's own wait: Post hands work to one idle thread, the one
// that went idle last, so under a light load the same few threads take
// every task and the rest stay idle long enough to end.
struct WorkerPool::Worker {
  std::condition_variable cv;
  std::function<void()> task;  // guarded by the pool's mu_
};

WorkerPool::WorkerPool(Options options) : options_(std::move(options)) {}

WorkerPool::~WorkerPool() {
  Close();
  Wait();
}

bool WorkerPool::Post(std::function<void()> fn) { return Enqueue(std::move(fn), false); }

bool WorkerPool::PostFirst(std::function<void()> fn) { return Enqueue(std::move(fn), true); }

bool WorkerPool::Enqueue(std::function<void()> fn, bool urgent) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (!idle_.empty()) {
    Worker* wake = idle_.back();
    idle_.pop_back();
    wake->task = std::move(fn);
    // Under the lock: once it is let go, the worker may run the task, time
    // out and end, and its wait (on its own stack) with it.
    wake->cv.notify_one();
    return true;
  }
  std::deque<std::function<void()>>& queue = urgent ? urgent_ : queue_;
  queue.push_back(std::move(fn));
  // A thread that cannot be made now is tried again at the next Post; the
  // work waits for a thread that ends its task meanwhile, unless there is
  // none to wait for.
  if (threads_ < std::max<size_t>(1, options_.max_threads) && !StartLocked() && threads_ == 0) {
    queue.pop_back();
    return false;
  }
  return true;
}

bool WorkerPool::StartLocked() {
  if (!group_.Go(options_.name, [this](const Context&) { Run(); })) return false;
  ++threads_;
  return true;
}

void WorkerPool::Run() {
  Worker self;
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> fn;
    if (!urgent_.empty()) {
      fn = std::move(urgent_.front());
      urgent_.pop_front();
    } else if (!queue_.empty()) {
      fn = std::move(queue_.front());
      queue_.pop_front();
    } else if (closed_) {
      break;
    } else {
      idle_.push_back(&self);
      auto until = std::chrono::steady_clock::now() + options_.idle_time;
      bool leave = false;
      while (!self.task && !closed_ && !leave) {
        if (self.cv.wait_until(lock, until) == std::cv_status::no_timeout) continue;
        if (self.task) break;
        if (threads_ > options_.min_threads) {
          leave = true;
        } else {
          until = std::chrono::steady_clock::now() + options_.idle_time;
        }
      }
      if (!self.task) {
        // Closed or leaving: still listed as idle, so Post may not pick it.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        if (leave) break;
        continue;
      }
      fn = std::move(self.task);
      self.task = nullptr;
    }
    lock.unlock();
    fn();
    fn = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
  --threads_;
}

void WorkerPool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Under the lock: an idle worker cannot leave (and free its wait) meanwhile.
  for (Worker* w : idle_) w->cv.notify_one();
}

void WorkerPool::Wait() { group_.Wait(); }

bool WorkerPool::Join(Duration budget) { return group_.Join(budget); }

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t WorkerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tv::base
