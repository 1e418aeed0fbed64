#include "cli/memory.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// Requests that change nothing (a flood of refusals) also leave freed
// memory behind: their burst is followed by a trim as a burst of changes is.
TEST(GiveBackFreedMemoryTest, TrimsAfterABurstOfWorkWithoutChanges) {
  std::shared_ptr<store::Store> projects = store::New(store::Seed(), nullptr);
  Activity work;
  // The whole burst before the loop starts: a poker held up between two
  // pokes on a busy machine would make it two bursts, and two trims.
  for (int i = 0; i < 100; ++i) work.Poke();
  std::atomic<int> trims = 0;
  base::TaskGroup tasks;
  tasks.Go("trim", [&](const base::Context& ctx) {
    GiveBackFreedMemory(ctx, *projects, work, 1ms, [&] { ++trims; });
  });
  EXPECT_TRUE(base::WaitUntil([&] { return trims.load() >= 1; }));
  // Quiet without work: no more trims come.
  int after = trims.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(trims.load(), after);
  tasks.Cancel();
  EXPECT_TRUE(tasks.Join(10s));
}

TEST(DaemonTunablesTest, TurnsThreadCachesOffUnlessTheUserSetThem) {
  const struct {
    std::optional<std::string_view> user;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, "glibc.malloc.tcache_count=0"},
      {"", "glibc.malloc.tcache_count=0"},
      // The user's other tunables are kept.
      {"glibc.malloc.perturb=1", "glibc.malloc.perturb=1:glibc.malloc.tcache_count=0"},
      // The user's own count wins, wherever it stands.
      {"glibc.malloc.tcache_count=7", std::nullopt},
      {"glibc.malloc.perturb=1:glibc.malloc.tcache_count=3", std::nullopt},
      // A tunable whose name merely begins the same is another one.
      {"glibc.malloc.tcache_count_x=1", "glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("(unset)"));
    EXPECT_EQ(DaemonTunables(c.user), c.want);
  }
}

}  // namespace
}  // namespace tv::cli
