#include "persist/group_commit.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tv::persist {
namespace {

// Disk records what each write was given; a write waits while the disk is
// held, and fails while it is full. The tests stage content equal to its
// generation, which each write is told.
struct Disk {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool full = false;
  int writing = 0;
  std::vector<int> written;

  base::Error Write(int content, uint64_t gen) {
    EXPECT_EQ(gen, static_cast<uint64_t>(content)) << "a write told another generation";
    std::unique_lock lock(mu);
    ++writing;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    --writing;
    if (full) return base::Error::New("no space left on device");
    written.push_back(content);
    return {};
  }
  void Hold(bool on) {
    std::lock_guard lock(mu);
    held = on;
    cv.notify_all();
  }
  void WaitWriting() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writing > 0; });
  }
};

TEST(GroupCommitTest, OneWriteCoversWhatWasStagedWhileTheLastOneRan) {
  Disk disk;
  GroupCommit<int> commit([&](const int& c, uint64_t gen) { return disk.Write(c, gen); });
  disk.Hold(true);
  auto first = std::async(std::launch::async, [&] { return commit.Commit(commit.Stage(1)); });
  disk.WaitWriting();
  // Three changes come while the first write is stuck on the disk.
  std::vector<std::future<base::Error>> later;
  for (int c = 2; c <= 4; ++c) {
    const uint64_t gen = commit.Stage(c);
    later.push_back(std::async(std::launch::async, [&commit, gen] { return commit.Commit(gen); }));
  }
  disk.Hold(false);
  EXPECT_FALSE(first.get());
  for (auto& f : later) EXPECT_FALSE(f.get());
  // The newest content only, once; never an older one after it.
  EXPECT_EQ(disk.written, (std::vector<int>{1, 4}));
}

TEST(GroupCommitTest, AFailedWriteFailsTheChangesItCoveredOnly) {
  Disk disk;
  GroupCommit<int> commit([&](const int& c, uint64_t gen) { return disk.Write(c, gen); });
  EXPECT_FALSE(commit.Commit(commit.Stage(1)));
  disk.full = true;
  const uint64_t failing = commit.Stage(2);
  EXPECT_TRUE(commit.Commit(failing));
  EXPECT_TRUE(commit.Commit(failing)) << "asked again, the same write's answer";
  disk.full = false;
  EXPECT_FALSE(commit.Commit(commit.Stage(3)));
  EXPECT_FALSE(commit.Commit(1)) << "written before the failure";
  EXPECT_FALSE(commit.Commit(failing)) << "a newer write holds it now";
  EXPECT_EQ(disk.written, (std::vector<int>{1, 3}));
  EXPECT_FALSE(commit.Commit(0));
  EXPECT_EQ(disk.written.size(), 2u) << "generation 0 writes nothing";
}

TEST(GroupCommitTest, ManyWritersEndWithTheNewestOnDisk) {
  Disk disk;
  std::mutex owner;  // what the owner's lock does: stage in the order of the changes
  int state = 0;
  GroupCommit<int> commit([&](const int& c, uint64_t gen) { return disk.Write(c, gen); });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        uint64_t gen;
        {
          std::lock_guard lock(owner);
          gen = commit.Stage(++state);
        }
        ASSERT_FALSE(commit.Commit(gen));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  ASSERT_FALSE(disk.written.empty());
  EXPECT_EQ(disk.written.back(), 400);
  EXPECT_EQ(std::adjacent_find(disk.written.begin(), disk.written.end(), std::greater_equal<>()),
            disk.written.end())
      << "each write newer than the one before";
  EXPECT_LE(disk.written.size(), 400u);
}

}  // namespace
}  // namespace tv::persist
