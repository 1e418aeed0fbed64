#include "cli/memory.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing.h"
#include "store/store.h"

namespace tv::cli {
namespace {

using namespace std::chrono_literals;

TEST(GiveBackFreedMemoryTest, TrimsAfterChangesAndOutlivesADroppedSubscription) {
  std::shared_ptr<store::Store> projects = store::New(store::Seed(), nullptr);
  int renames = 0;
  auto rename = [&] {
    ASSERT_FALSE(projects->RenameProject("proj-webshop", "shop " + std::to_string(++renames)));
  };
  std::atomic<int> trims = 0;
  base::Event first_trim, release;
  base::TaskGroup tasks;
  tasks.Go("trim", [&](const base::Context& ctx) {
    GiveBackFreedMemory(ctx, *projects, 1ms, [&] {
      if (++trims == 1) {
        first_trim.Set();
        release.Wait(ctx);
      }
    });
  });

  // The loop may not have subscribed yet: change until it has seen one.
  ASSERT_TRUE(base::WaitUntil([&] {
    rename();
    return first_trim.IsSet();
  }));
  // While the trim runs, more changes than the queue holds: the store drops
  // the subscriber, and the loop must take a new one.
  for (size_t i = 0; i <= store::kSubscriberBuffer + 1; ++i) rename();
  release.Set();
  EXPECT_TRUE(base::WaitUntil([&] {
    rename();
    return trims.load() >= 2;
  }));

  tasks.Cancel();
  EXPECT_TRUE(tasks.Join(10s));  // the end of ctx ends the loop
}

}  // namespace
}  // namespace tv::cli
