#include "base/task.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testing.h"

namespace tv::base {
namespace {

TEST(TaskGroupTest, WaitReturnsOnceEveryTaskHasRun) {
  std::atomic<int> ran = 0;
  TaskGroup group;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(group.Go("t", [&ran](const Context&) { ++ran; }));
  group.Wait();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroupTest, EndedThreadsAreJoinedWithoutWaitingForTheNextTask) {
  TaskGroup group;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(group.Go("t", [](const Context&) {}));
  ASSERT_TRUE(WaitUntil([&group] { return group.running() == 0; }));
  // The last to end joined the others; the next Go or Wait joins it.
  EXPECT_EQ(group.held(), 1u);
}

// StartWithoutProcesses runs as a user with no process allowance, so every
// thread creation fails; it exits 0 when Go says so and Wait returns.
[[noreturn]] void StartWithoutProcesses() {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
  rlimit none{};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
  TaskGroup group;
  bool started = group.Go("t", [](const Context&) {});
  group.Wait();
  std::_Exit(started ? 4 : 0);
}

// A task that gets no thread must not be waited for: Wait would hang.
TEST(TaskGroupDeathTest, NoThreadMeansNoTaskToWaitFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user with no processes left";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithoutProcesses(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tv::base
