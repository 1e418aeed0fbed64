#include "daemonstate/fence.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/testing.h"
#include "persist/persist.h"

namespace tv::daemonstate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = Holder::Kind;

constexpr auto kFencePatience = 60s;

// OtherDaemon runs the test's second daemon (testdata/other_daemon.cpp) on
// a data folder; it keeps the folder until Leave.
class OtherDaemon {
 public:
  OtherDaemon(const fs::path& dir, bool record)
      : cmd_({TV_OTHER_DAEMON, dir.string(), record ? "record" : "norecord"}) {
    cmd_.stdin_io = base::Stdio::Pipe();
    cmd_.stdout_io = base::Stdio::Pipe();
    cmd_.stderr_io = base::Stdio::Inherit();
    started_ = cmd_.Start();
  }
  ~OtherDaemon() { Leave(); }

  base::Error started() const { return started_; }
  int pid() const { return cmd_.pid(); }
  // Line is its next line, "" when none came in time.
  std::string Line(std::chrono::milliseconds patience = kFencePatience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{cmd_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(cmd_.stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Leave ends it, and with it its hold.
  void Leave() {
    if (left_ || started_) return;
    left_ = true;
    cmd_.stdin_pipe().reset();
    (void)cmd_.Wait();
  }

 private:
  base::Command cmd_;
  base::Error started_;
  std::string buf_;
  bool left_ = false;
};

class FenceTest : public ::testing::Test {
 protected:
  void SetUp() override { persist::SetHomeDir(Dir().string()); }
  void TearDown() override { persist::SetHomeDir(""); }
  fs::path Dir() const { return tmp_.path() / "data"; }
  fs::path State() const { return Dir() / "state.json"; }
  std::string Saved() const { return base::ReadFile(State()).value_or("none"); }

  base::TempDir tmp_;
};

// A daemon stalled in the middle of a write while another daemon takes its
// folder: the write lands before the other reads anything, and the stalled
// daemon writes nothing more there. One that writes after the other took the
// folder writes nothing; one that waits out another on its way up writes
// once that one leaves.
TEST_F(FenceTest, AWriteLandsBeforeTheNextDaemonReadsOrNotAtAll) {
  enum class Other {
    kTakesItMidWrite,  // stalled between the check and the write's end
    kTookItBefore,     // recorded before the write comes
    kOnItsWayAndLeaves,
  };
  const struct {
    const char* name;
    Other other;
    bool written;       // the write lands
    std::string loads;  // what the other reads on its way up
  } cases[] = {
      {"stalled mid-write as another daemon takes the folder", Other::kTakesItMidWrite, true,
       "mine"},
      {"writing once another daemon has the folder", Other::kTookItBefore, false, "before"},
      {"writing while another daemon is on its way up, and it leaves", Other::kOnItsWayAndLeaves,
       true, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    base::Result<DataDirLock> mine = Lock();
    ASSERT_TRUE(mine.ok()) << mine.error();
    std::atomic<int> lost{0};
    const Fence fence(*mine, [&lost](const base::Error&) { ++lost; });
    ASSERT_FALSE(base::WriteFile(State(), "before", 0600));
    // The unusual act that lets another daemon in while this one runs.
    auto remove_lock_file = [this] { fs::remove(Dir() / "daemon.lock"); };

    std::mutex mu;
    std::condition_variable cv;
    bool in_write = false, go_on = c.other != Other::kTakesItMidWrite;
    auto write = [&]() -> base::Error {
      {
        std::unique_lock lock(mu);
        in_write = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go_on; });
      }
      return base::WriteFile(State(), "mine", 0600);
    };
    std::optional<OtherDaemon> other;
    std::future<base::Error> wrote;
    switch (c.other) {
      case Other::kTakesItMidWrite: {
        wrote = std::async(std::launch::async, [&] { return fence.Write(write); });
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return in_write; });
        }
        remove_lock_file();
        other.emplace(Dir(), true);
        ASSERT_FALSE(other->started());
        // It holds daemon.lock and waits for the write under way; given a
        // moment, it would read state.json now if it did not.
        ASSERT_TRUE(base::WaitUntil(
            [&] {
              base::Result<Holder> h = LockHolder();
              return h.ok() && h->kind == Kind::kDaemon && h->pid == other->pid();
            },
            kFencePatience));
        EXPECT_EQ(other->Line(200ms), "");
        {
          std::lock_guard lock(mu);
          go_on = true;
        }
        cv.notify_all();
        break;
      }
      case Other::kTookItBefore:
        remove_lock_file();
        other.emplace(Dir(), true);
        ASSERT_FALSE(other->started());
        ASSERT_EQ(other->Line(), "loaded before");
        ASSERT_EQ(other->Line(), "recorded");
        wrote = std::async(std::launch::async, [&] { return fence.Write(write); });
        break;
      case Other::kOnItsWayAndLeaves:
        remove_lock_file();
        other.emplace(Dir(), false);
        ASSERT_FALSE(other->started());
        ASSERT_EQ(other->Line(), "loaded before");
        wrote = std::async(std::launch::async, [&] { return fence.Write(write); });
        // The write waits for the other to settle, and must not land meanwhile.
        EXPECT_EQ(wrote.wait_for(200ms), std::future_status::timeout);
        EXPECT_EQ(Saved(), "before");
        other->Leave();
        break;
    }
    const base::Error err = wrote.get();
    if (c.other == Other::kTakesItMidWrite) {
      EXPECT_EQ(other->Line(), "loaded " + c.loads);
      EXPECT_EQ(other->Line(), "recorded");
    }
    if (c.written) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(lost.load(), 0);
    } else {
      EXPECT_TRUE(base::Is(err, ErrTaken)) << err;
      EXPECT_EQ(lost.load(), 1);
    }
    EXPECT_EQ(Saved(), c.written ? "mine" : "before");
    // Whatever came before, once the other is recorded nothing more lands.
    if (c.other != Other::kOnItsWayAndLeaves) {
      lost = 0;
      base::Error late = fence.Write([&] { return base::WriteFile(State(), "late", 0600); });
      EXPECT_TRUE(base::Is(late, ErrTaken)) << late;
      EXPECT_EQ(lost.load(), 1);
      EXPECT_EQ(Saved(), c.written ? "mine" : "before");
    }
  }
}

// Another user may open a folder of ours and lock it: that lock is no
// writer of ours, and writes go on without waiting for it.
TEST_F(FenceTest, AnotherUsersLockOnTheFolderIsNotWaitedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr int kNobody = 65534;
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  base::Result<DataDirLock> mine = Lock();
  ASSERT_TRUE(mine.ok()) << mine.error();
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const std::string dir = Dir().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // System calls only: the test may run threads.
    ::close(ready[0]);
    ::close(release[1]);
    const bool held =
        ::syscall(SYS_setgid, kNobody) == 0 && ::syscall(SYS_setuid, kNobody) == 0 && [&] {
          const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
          return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        }();
    const char answer = held ? '1' : '0';
    (void)!::write(ready[1], &answer, 1);
    char ch;
    (void)!::read(release[0], &ch, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char held = '0';
  EXPECT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(held, '1');

  const Fence fence(*mine, [](const base::Error&) {});
  base::Error err = fence.Write([&] { return base::WriteFile(State(), "mine", 0600); });
  ::close(release[1]);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(Saved(), "mine");
}

}  // namespace
}  // namespace tv::daemonstate
