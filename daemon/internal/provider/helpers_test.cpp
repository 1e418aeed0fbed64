#include "provider/helpers.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/testing.h"
#include "git/git.h"

namespace tv::provider {
namespace {

using namespace std::chrono_literals;

TEST(FanoutTest, CountZeroCallsNothing) {
  int calls = 0;
  Fanout(0, 8, [&](int) { ++calls; });
  Fanout(-1, 8, [&](int) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(FanoutTest, Limits) {
  struct Case {
    const char* name;
    int count;
    int limit;
    int want_max;  // the most calls that may run at once
  };
  const Case cases[] = {
      {"limit 0 runs the calls one after another", 5, 0, 1},
      {"a negative limit too", 4, -3, 1},
      {"limit 3 runs three at once, never more", 12, 3, 3},
      {"a limit above the count runs all at once", 4, kCaptureConcurrency, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    int most = 0;
    std::vector<int> seen(static_cast<size_t>(c.count), 0);
    std::set<std::thread::id> workers;  // every thread that ran a call
    Fanout(c.count, c.limit, [&](int i) {
      std::unique_lock lock(mu);
      ++seen[static_cast<size_t>(i)];
      workers.insert(std::this_thread::get_id());
      most = std::max(most, ++running);
      cv.notify_all();
      // The first want_max calls meet here, so the limit is reached; a hang
      // bound keeps a broken limit from blocking forever.
      cv.wait_for(lock, 20s, [&] { return i >= c.want_max || most >= c.want_max; });
      --running;
    });
    EXPECT_EQ(most, c.want_max);
    // Helpers take the next index when done: a thread per call would show
    // as more threads than the limit.
    EXPECT_LE(static_cast<int>(workers.size()), c.want_max) << "threads that ran calls";
    EXPECT_THAT(seen, ::testing::Each(1));
  }
}

TEST(FanoutTest, ThrowingCallFreesItsSlot) {
  std::atomic<int> calls = 0;
  EXPECT_THROW(Fanout(4, 1,
                      [&](int i) {
                        ++calls;
                        if (i == 0) throw std::runtime_error("capture failed");
                      }),
               std::runtime_error);
  EXPECT_EQ(calls.load(), 4);  // the slot of call 0 came back: the others ran
}

TEST(FanoutTest, SweepsReuseTheSameFewThreads) {
  // Thread ids from the kernel are not handed out again soon: a thread made
  // per sweep shows as a new id every time.
  std::mutex mu;
  std::set<pid_t> threads;
  for (int sweep = 0; sweep < 20; ++sweep) {
    Fanout(16, kCaptureConcurrency, [&](int) {
      std::lock_guard lock(mu);
      threads.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
    });
  }
  EXPECT_LE(threads.size(), static_cast<size_t>(kCaptureConcurrency));
}

class CountingSink : public Sink {
 public:
  void Changed() override { ++changed; }
  std::atomic<int> changed = 0;
};

TEST(WatchLoopTest, ZeroIntervalUsesFallbackAndEndingDuringDetectStopsAfterIt) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  CountingSink sink;
  int intervals = 0;
  int detects = 0;
  WatchLoop(
      ctx, sink,
      [&] {
        ++intervals;
        return base::Duration::zero();  // falls back to 1 ms
      },
      1ms,
      [&, cancel = cancel](const base::Context&) {
        ++detects;
        if (detects == 3) cancel();  // ends during the third check
        return detects != 2;
      });
  EXPECT_EQ(detects, 3);
  EXPECT_EQ(sink.changed.load(), 2);  // the third check still reports
  EXPECT_EQ(intervals, 4);            // a fresh period before every wait
}

TEST(WatchLoopTest, FirstCheckWaitsOnePeriod) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  CountingSink sink;
  int detects = 0;
  WatchLoop(ctx, sink, nullptr, 1ms, [&](const base::Context&) { return ++detects > 0; });
  EXPECT_EQ(detects, 0);
}

TEST(StartupSinkTest, ThirtyOneLinesPublishTheLastThirty) {
  std::vector<std::string> published;
  auto sink = std::make_unique<StartupSink>(
      kStartupTailLines, 1h, [&](const std::string& text) { published.push_back(text); });
  std::string want;
  for (int i = 1; i <= 31; ++i) {
    sink->Line("line " + std::to_string(i));
    if (i >= 2) want += (i > 2 ? "\n" : "") + ("line " + std::to_string(i));
  }
  sink->Close();
  sink->Line("after close");
  sink->Close();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], want);
}

TEST(StartupSinkTest, PublishesWithoutItsLockAndOnlyWhenChanged) {
  std::mutex mu;
  std::vector<std::string> published;
  StartupSink* self = nullptr;
  auto sink = std::make_unique<StartupSink>(2, 1ms, [&](const std::string& text) {
    // Taking the sink's mutex here would deadlock if publish ran under it.
    if (text == "a") self->Line("from publish");
    std::lock_guard lock(mu);
    published.push_back(text);
  });
  self = sink.get();
  sink->Line("a");
  ASSERT_TRUE(base::WaitUntil([&] {
    std::lock_guard lock(mu);
    return !published.empty();
  }));
  // The line added during the first publication comes out once, by a tick
  // or by Close; without news no tick publishes again.
  sink->Close();
  std::lock_guard lock(mu);
  EXPECT_THAT(published, ::testing::ElementsAre("a", "a\nfrom publish"));
}

TEST(StartupSinkTest, NoLinesNoPublication) {
  int published = 0;
  StartupSink sink(3, 1ms, [&](const std::string&) { ++published; });
  std::this_thread::sleep_for(20ms);  // many ticks, none with news
  sink.Close();
  EXPECT_EQ(published, 0);
}

// SettingsFile makes a settings store whose refresh interval is seconds.
std::shared_ptr<settings::Store> SettingsWithInterval(const base::TempDir& dir, double seconds) {
  base::Result<std::shared_ptr<settings::Store>> store =
      settings::Load((dir.path() / "settings.json").string());
  EXPECT_TRUE(store.ok()) << store.error();
  settings::Settings s = (*store)->Get();
  s.providers.refresh_interval_sec = seconds;
  base::Result<settings::Settings> set = (*store)->Set(s);
  EXPECT_TRUE(set.ok()) << set.error();
  return *store;
}

TEST(SettingsHolderTest, CaptureContextClamps) {
  struct Case {
    const char* name;
    std::optional<double> interval;  // none: no settings store
    base::Duration want;
  };
  const Case cases[] = {
      {"no store: half a second", std::nullopt, 500ms},
      {"0.1 s is raised to 0.5 s", 0.1, 500ms},
      {"0.75 s is kept", 0.75, 750ms},
      {"10 s is cut to 1 s", 10, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    SettingsHolder holder;
    if (c.interval) holder.SetSettings(SettingsWithInterval(dir, *c.interval));
    const auto before = base::Clock::now();
    auto [ctx, cancel] = holder.CaptureContext(base::Background());
    const auto after = base::Clock::now();
    EXPECT_GE(ctx.Deadline(), before + c.want);
    EXPECT_LE(ctx.Deadline(), after + c.want);
    cancel();
  }
}

TEST(SettingsHolderTest, WithoutStoreGivesDefaults) {
  SettingsHolder holder;
  EXPECT_EQ(holder.RefreshInterval(), base::Duration::zero());
  EXPECT_EQ(holder.TerminalPreference(), settings::Defaults().terminal);
  ASSERT_EQ(holder.OpenWithEntries().size(), 1u);
  EXPECT_EQ(holder.OpenWithEntries()[0].id, "terminal");

  base::TempDir dir;
  holder.SetSettings(SettingsWithInterval(dir, 0.25));
  EXPECT_EQ(holder.RefreshInterval(), 250ms);
}

TEST(FolderSetTest, KeysAndMembership) {
  base::TempDir dir;
  const std::filesystem::path real = dir.path() / "real";
  const std::filesystem::path link = dir.path() / "link";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, link);

  FolderSet set({{link.string()}, {}});
  EXPECT_TRUE(set.Has(real.string()));
  EXPECT_TRUE(set.Has(link.string()));
  EXPECT_FALSE(set.Has((dir.path() / "other").string()));
  EXPECT_EQ(set.Key(link.string()), git::RealPath(real.string()));
  EXPECT_EQ(set.Key("a/../b"), "b");
  EXPECT_EQ(set.Key(""), "");
}

}  // namespace
}  // namespace tv::provider
