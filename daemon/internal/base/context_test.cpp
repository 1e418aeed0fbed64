/*
 * Tests the context rules from the outside: a cancel or a deadline reaches children, the first
 * reason to end a context stays, and OnCancel and SleepFor wake when a context ends. Several tests
 * target the single shared deadline thread: it must start again after idling out, it must not
 * throw when no thread can be made, and it must keep a deadline reason that a caller saw before
 * the thread got to it. The last tests check the Queue and TaskGroup helpers, which wait on
 * contexts.
 */
#include "base/context.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/context_testing.h"
#include "base/queue.h"
#include "base/task.h"

namespace tv::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndFirstEndWins) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // WithoutCancel returns a default context, so neither child's cancel nor its hour-long deadline
  // can end it.
  Context detached = WithoutCancel(child);
  EXPECT_FALSE(child.Err());
  cancel_parent();
  EXPECT_TRUE(Is(parent.Err(), Canceled));
  EXPECT_TRUE(Is(child.Err(), Canceled));
  EXPECT_FALSE(detached.Done());
  // The child already holds reason 1 from its parent, and End only replaces a zero reason, so this
  // call leaves Err() as Canceled.
  cancel_child();  // a later end changes nothing
  EXPECT_TRUE(Is(child.Err(), Canceled));
  EXPECT_FALSE(Background().Done());
  EXPECT_EQ(Background().PollTimeout(), -1);
}

TEST(ContextTest, DeadlineEndsContextAndRunsCallbacks) {
  // The second round comes after the timer thread, idle, has left: a new
  // deadline must bring it back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // 2500ms is longer than the timer's 2s linger, so round 0's thread has left with an empty list
    // and round 1's Add must start a new one.
    if (round == 1) std::this_thread::sleep_for(2500ms);
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    auto [child, cancel_child] = WithCancel(ctx);
    Event fired;
    OnCancel on_cancel(child, [&fired] { fired.Set(); });
    EXPECT_TRUE(fired.WaitFor(Background(), 10s));  // the timer fires without polling
    EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
    EXPECT_TRUE(Is(child.Err(), DeadlineExceeded));
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
    EXPECT_EQ(ctx.PollTimeout(), 0);
  }
}

TEST(ContextTest, DeadlineWithoutAThreadDoesNotThrowAndFiresOnceOneStarts) {
  int tries = 0;
  // Every start attempt fails with EAGAIN, so Add catches std::system_error and leaves the entry
  // in the list with running_ still false.
  SetDeadlineThreadStarterForTesting([&tries](std::function<void(std::stop_token)>) -> std::jthread {
    ++tries;
    throw std::system_error(EAGAIN, std::generic_category());
  });
  struct Restore {
    ~Restore() { SetDeadlineThreadStarterForTesting(nullptr); }
  } restore;

  auto [ctx, cancel] = WithTimeout(Background(), 1ms);  // must not throw
  EXPECT_EQ(tries, 1);
  Event fired;
  OnCancel on_cancel(ctx, [&fired] { fired.Set(); });
  // Whoever looks still sees the deadline pass.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds and no thread will request stop, so wait_until returns false only
  // once the 1ms deadline passes.
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  EXPECT_EQ(ctx.PollTimeout(), 0);

  // The next deadline tries again; the one that waited fires then.
  SetDeadlineThreadStarterForTesting(nullptr);
  // With the default starter back, this Add starts a thread that reads the list from its start,
  // finds the 1ms entry already due and ends it, which sets fired.
  auto [later, cancel_later] = WithTimeout(Background(), 1h);
  EXPECT_TRUE(fired.WaitFor(Background(), 10s));
  EXPECT_FALSE(later.Done());
}

TEST(ContextTest, DeadlineSeenBeforeTheTimerFiresStaysTheReason) {
  // The one deadline thread is held in a callback, so the second deadline
  // passes with nobody there to end its context.
  const std::thread::id test_thread = std::this_thread::get_id();
  Event entered, release;
  auto [holder, cancel_holder] = WithTimeout(Background(), 100ms);
  // If holder has already ended, stop_callback runs this on the test thread during construction;
  // then entered is never set and the assert below fails.
  OnCancel hold(holder, [&] {
    if (std::this_thread::get_id() == test_thread) return;  // fired before we got here
    entered.Set();
    // Blocking here keeps the only deadline thread busy inside End, so nothing ends later contexts
    // until release is set.
    release.Wait(Background());
  });
  ASSERT_TRUE(entered.WaitFor(Background(), 10s));
  auto [ctx, cancel] = WithTimeout(Background(), 1ms);
  while (Clock::now() < ctx.Deadline()) std::this_thread::sleep_for(1ms);
  // Reason() sees the passed deadline and stores 2 itself, so the cancel below cannot turn it into
  // Canceled.
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  release.Set();
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  // Derive takes the earlier of the two deadlines, so the child keeps the parent's one-second
  // deadline.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A deadline already past is ended inside Derive at once, without going through the timer.
  auto [past, c3] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), DeadlineExceeded));
}

TEST(ContextTest, OnCancelRunsAtOnceForEndedContextAndNotAfterRemoval) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  {
    // Destroyed before the cancel, so its callback is unregistered and never runs.
    OnCancel gone(ctx, [&runs] { ++runs; });
  }
  cancel();
  EXPECT_EQ(runs, 0);
  // The token is already stopped, so the callback runs inside this constructor and runs is 1
  // before the next line.
  OnCancel late(ctx, [&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceler([&cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(Is(SleepFor(ctx, 1h), Canceled));
  // Background never ends, so SleepFor returns an empty error after the full 1ms.
  EXPECT_FALSE(SleepFor(Background(), 1ms));
}

TEST(QueueTest, BoundedNonBlockingAndDrainsAfterClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  // At capacity 2 a third push is refused at once instead of blocking.
  EXPECT_FALSE(q.TryPush(3));  // full: refused, not blocked
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Pop(Background()), 1);
  EXPECT_EQ(q.Pop(Background()), 2);
  EXPECT_EQ(q.Pop(Background()), std::nullopt);
}

TEST(QueueTest, PopWakesForItemOrCancel) {
  Queue<std::string> q(4);
  std::jthread producer([&q] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(q.TryPush("hello"));
  });
  EXPECT_EQ(q.Pop(Background()), "hello");
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  // The queue is empty, so Pop gives up with nullopt when the 10ms deadline ends ctx.
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
}

TEST(TaskGroupTest, CancelStopsTasksAndJoinReports) {
  TaskGroup group;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    group.Go("waiter", [&stopped](const Context& ctx) {
      Event never;
      never.Wait(ctx);
      ++stopped;
    });
  }
  // All three tasks are still blocked on an Event that is never set, so a 10ms Join reports false.
  EXPECT_FALSE(group.Join(10ms));  // still blocked
  group.Cancel();
  EXPECT_TRUE(group.Join(10s));
  EXPECT_EQ(stopped, 3);
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroupTest, ParentEndReachesTasks) {
  auto [parent, cancel] = WithCancel(Background());
  // The group's tasks get contexts derived from parent, so cancel() below also wakes the task's
  // SleepFor.
  TaskGroup group(parent);
  Event saw_end;
  group.Go("t", [&saw_end](const Context& ctx) {
    SleepFor(ctx, 1h).message();
    saw_end.Set();
  });
  cancel();
  EXPECT_TRUE(saw_end.WaitFor(Background(), 10s));
}

}  // namespace
}  // namespace tv::base
