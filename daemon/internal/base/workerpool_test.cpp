#include "base/workerpool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"

namespace tv::base {
namespace {

// Gate holds every task that enters it until Open, counting how many are
// inside at once.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mu_);
      most_ = std::max(most_, ++inside_);
      cv_.wait(lock, [this] { return open_; });
      --inside_;
      ++done_;
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int inside() const {
    std::lock_guard lock(mu_);
    return inside_;
  }
  int most() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  int done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0, most_ = 0, done_ = 0;
};

TEST(WorkerPoolTest, GrowsWithBlockedWorkUpToTheCap) {
  WorkerPool pool({.name = "t", .max_threads = 4, .min_threads = 1});
  EXPECT_EQ(pool.threads(), 0u);  // no work, no thread
  Gate gate;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(pool.Post(gate.Task()));
  ASSERT_TRUE(WaitUntil([&] { return gate.inside() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  gate.Open();
  // The three that waited run on the same four threads.
  ASSERT_TRUE(WaitUntil([&] { return gate.done() == 7; }));
  EXPECT_EQ(gate.most(), 4);
  EXPECT_EQ(pool.threads(), 4u);
}

TEST(WorkerPoolTest, IdleThreadsEndDownToTheFloor) {
  WorkerPool pool({.name = "t",
                   .max_threads = 6,
                   .min_threads = 2,
                   .idle_time = std::chrono::milliseconds(10)});
  Gate gate;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Post(gate.Task()));
  ASSERT_TRUE(WaitUntil([&] { return gate.inside() == 6; }));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.threads() == 2; }));
  // Many idle times later the floor is still there, and still serves.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pool.threads(), 2u);
  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.Post([&ran] { ran = true; }));
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(pool.threads(), 2u);
}

// Work goes to the thread that went idle last, so a light load keeps the
// others idle (and lets them end) instead of spreading over all of them.
TEST(WorkerPoolTest, WorkGoesToTheLastIdleThread) {
  WorkerPool pool({.name = "t", .max_threads = 3});
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Post(gate.Task()));
  ASSERT_TRUE(WaitUntil([&] { return gate.inside() == 3; }));
  gate.Open();
  std::mutex mu;
  std::set<pthread_t> ran_on;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return pool.idle() == 3; }));
    ASSERT_TRUE(pool.Post([&] {
      std::lock_guard lock(mu);
      ran_on.insert(pthread_self());
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return pool.idle() == 3; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran_on.size(), 1u);
}

TEST(WorkerPoolTest, CloseRunsWhatWasPostedAndRefusesMore) {
  std::atomic<int> ran = 0;
  Gate gate;
  {
    WorkerPool pool({.name = "t", .max_threads = 1});
    ASSERT_TRUE(pool.Post(gate.Task()));
    ASSERT_TRUE(WaitUntil([&] { return gate.inside() == 1; }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Post([&ran] { ++ran; }));
    pool.Close();
    EXPECT_FALSE(pool.Post([&ran] { ran += 100; }));
    gate.Open();
  }  // the destructor waits for the queued work
  EXPECT_EQ(ran.load(), 5);
}

// A pool that is never destroyed is joined at exit: Close lets the idle
// threads go at once, and Join takes those without waiting for a busy one.
TEST(WorkerPoolTest, JoinAfterCloseLetsTheIdleThreadsGoButNotTheBusyOnes) {
  WorkerPool pool({.name = "t", .max_threads = 2});
  Gate gate;
  ASSERT_TRUE(pool.Post(gate.Task()));
  ASSERT_TRUE(WaitUntil([&] { return gate.inside() == 1; }));
  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.Post([&ran] { ran = true; }));
  ASSERT_TRUE(WaitUntil([&] { return ran.load() && pool.idle() == 1; }));
  pool.Close();
  EXPECT_FALSE(pool.Join(std::chrono::milliseconds(50))) << "the busy thread is not waited out";
  EXPECT_TRUE(WaitUntil([&] { return pool.threads() == 1; })) << "the idle one went";
  gate.Open();
  EXPECT_TRUE(pool.Join(std::chrono::seconds(20)));
  EXPECT_EQ(pool.threads(), 0u);
}

// Work handed to an idle thread that may time out right after running it:
// the hand-over must be done with the thread's wait before the thread can
// end. The thread sanitizer reports the notify of a wait already destroyed;
// the test keeps off the pool's lock meanwhile, which would order the two.
TEST(WorkerPoolTest, HandingWorkToAnIdleThreadThatThenEndsIsSafe) {
  WorkerPool pool({.name = "t",
                   .max_threads = 1,
                   .min_threads = 0,
                   .idle_time = std::chrono::milliseconds(1)});
  std::atomic<int> ran = 0;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pool.Post([&ran] { ++ran; }));  // starts the thread
    // Catch it idle (it stays so for a millisecond): the next task is
    // handed to its wait, not queued.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.idle() == 0 && pool.threads() == 1 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    ASSERT_TRUE(pool.Post([&ran] { ++ran; }));
    while (ran.load() < 2 * (i + 1) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    // Time for the thread to go idle again and end, off the pool's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WaitUntil([&] { return pool.threads() == 0; }));
  EXPECT_EQ(ran.load(), 100);
}

TEST(WorkerPoolTest, UrgentWorkGoesBeforeWaitingWork) {
  WorkerPool pool({.name = "t", .max_threads = 1});
  Gate gate;
  ASSERT_TRUE(pool.Post(gate.Task()));
  ASSERT_TRUE(WaitUntil([&] { return gate.inside() == 1; }));
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
    };
  };
  ASSERT_TRUE(pool.Post(note("plain 1")));
  ASSERT_TRUE(pool.PostFirst(note("urgent 1")));
  ASSERT_TRUE(pool.Post(note("plain 2")));
  ASSERT_TRUE(pool.PostFirst(note("urgent 2")));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"urgent 1", "urgent 2", "plain 1", "plain 2"}));
}

}  // namespace
}  // namespace tv::base
