#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tv::base {

// Queue is a bounded FIFO between threads: producers never block, consumers
// wait for an item, the close or their context's end.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // TryPush never blocks: a full or closed queue refuses the item.
  bool TryPush(T item) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    std::function<void()> waker = waker_;
    lock.unlock();
    cv_.notify_one();  // after unlocking: the reader wakes to a free lock
    if (waker) waker();
    return true;
  }

  // Pop blocks for the next item; nullopt once closed and drained, or when
  // ctx ends.
  std::optional<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [this] { return closed_ || !items_.empty(); }) || items_.empty())
      return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // PopFor is Pop bounded also by d.
  std::optional<T> PopFor(const Context& ctx, Duration d) {
    std::unique_lock lock(mu_);
    if (!ctx.WaitFor(cv_, lock, d, [this] { return closed_ || !items_.empty(); }) || items_.empty())
      return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // TryPop takes an item if one is waiting.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Close refuses further items; readers drain what is queued, then see the end.
  void Close() {
    std::function<void()> waker;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waker = waker_;
    }
    cv_.notify_all();
    if (waker) waker();
  }

  // SetWaker has fn called after every accepted item and at Close, outside
  // the queue's lock, so that a reader of several queues can sleep on one
  // signal of its own. fn runs on the pushing thread: keep it short.
  void SetWaker(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    waker_ = std::move(fn);
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::function<void()> waker_;  // guarded by mu_
};

}  // namespace tv::base
