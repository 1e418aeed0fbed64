#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/fs.h"
#include "base/testing.h"
#include "daemonstate/daemonstate.h"
#include "daemonstate/holder_for_test.h"
#include "persist/persist.h"

namespace tv::daemonstate {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HolderProcess;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { persist::SetHomeDir(Dir().string()); }
  void TearDown() override { persist::SetHomeDir(""); }
  fs::path Dir() const { return tmp_.path() / "data"; }
  fs::path File() const { return Dir() / "daemon.lock"; }

  base::TempDir tmp_;
};

std::optional<int> HolderNow() {
  base::Result<std::optional<int>> holder = LockHolder();
  EXPECT_TRUE(holder.ok()) << holder.error();
  return holder.ok() ? *holder : std::nullopt;
}

TEST_F(LockTest, OneHolderAtATime) {
  // Asking makes nothing: no folder, no lock file, nobody holds it.
  EXPECT_EQ(HolderNow(), std::nullopt);
  EXPECT_FALSE(fs::exists(Dir()));

  {
    HolderProcess other;
    ASSERT_TRUE(other.held());
    EXPECT_EQ(HolderNow(), other.pid());
    base::Result<DataDirLock> refused = Lock();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), ErrLocked)) << refused.error();
    const LockedError* locked = base::As<LockedError>(refused.error());
    ASSERT_NE(locked, nullptr);
    EXPECT_EQ(locked->pid, other.pid());
    EXPECT_EQ(refused.error().message(),
              base::Sprintf("%s is held by pid %d", File().string(), other.pid()));
  }
  // Its process gone, the hold is gone with it.
  EXPECT_EQ(HolderNow(), std::nullopt);

  base::Result<DataDirLock> mine = Lock();
  ASSERT_TRUE(mine.ok()) << mine.error();
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(HolderProcess().held());
  *mine = DataDirLock();
  EXPECT_TRUE(HolderProcess().held());
  EXPECT_TRUE(fs::exists(File()));  // the file stays for the next daemon
}

// The hold lasts while the daemon's descriptor is open, whatever else of
// the daemon's opens daemon.lock and closes it again (a POSIX lock alone
// would go then).
TEST_F(LockTest, TheHoldOutlastsAnotherDescriptorClosed) {
  base::Result<DataDirLock> mine = Lock();
  ASSERT_TRUE(mine.ok()) << mine.error();
  {
    HolderProcess other;
    EXPECT_FALSE(other.held());
  }
  ::close(::open(File().c_str(), O_RDONLY | O_CLOEXEC));
  HolderProcess other;
  EXPECT_FALSE(other.held());
}

// A program the holder execs (an update of the daemon) starts without the
// hold, and so can take it again.
TEST_F(LockTest, HoldEndsAtExec) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    base::Result<DataDirLock> lock = Lock();
    const char held = lock.ok() ? '1' : '0';
    (void)!::write(ready[1], &held, 1);
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  char held = '0';
  EXPECT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, '1');
  EXPECT_TRUE(base::WaitUntil([&] {
    std::error_code ec;
    return fs::read_symlink(base::Sprintf("/proc/%d/exe", child), ec).filename() == "sleep";
  }));
  EXPECT_EQ(HolderNow(), std::nullopt);
  EXPECT_TRUE(Lock().ok());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Nothing another user made, or could hold, or could swap, is taken for
// the lock file.
TEST_F(LockTest, RefusesALockFileThatIsNotOurs) {
  const bool root = ::geteuid() == 0;
  const fs::path victim = tmp_.path() / "victim";
  const struct {
    const char* name;
    void (*make)(const fs::path& file, const fs::path& victim);
    std::string lock_err;    // Lock's error's end; "" when it takes the file
    std::string holder_err;  // LockHolder's
    bool needs_root;
  } cases[] = {
      {"a link to a file of ours",
       [](const fs::path& f, const fs::path& v) { fs::create_symlink(v, f); },
       "too many levels of symbolic links", "too many levels of symbolic links", false},
      {"a FIFO",
       [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "is not a regular file", "is not a regular file", false},
      {"a folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); },
       "is a directory", "is not a regular file", false},
      {"a file others may open, closed to them first",
       [](const fs::path& f, const fs::path&) {
         ASSERT_FALSE(base::WriteFile(f, ""));
         ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
       },
       "", "is open to other users (mode 0644)", false},
      {"another user's file",
       [](const fs::path& f, const fs::path&) {
         ASSERT_FALSE(base::WriteFile(f, ""));
         ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "belongs to another user (uid 65534)", "belongs to another user (uid 65534)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    ASSERT_FALSE(base::WriteFile(victim, "theirs"));
    ::chmod(victim.c_str(), 0600);
    c.make(File(), victim);

    base::Result<std::optional<int>> holder = LockHolder();
    ASSERT_FALSE(holder.ok());
    EXPECT_THAT(holder.error().message(), HasSubstr(c.holder_err));
    EXPECT_THAT(holder.error().message(), HasSubstr(File().string()));

    base::Result<DataDirLock> lock = Lock();
    if (c.lock_err.empty()) {
      ASSERT_TRUE(lock.ok()) << lock.error();
      EXPECT_EQ(HolderNow(), 0);  // our own hold: held, by a pid we are not told
      struct stat st {};
      ASSERT_EQ(::stat(File().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      ASSERT_FALSE(lock.ok());
      EXPECT_THAT(lock.error().message(), HasSubstr(c.lock_err));
      EXPECT_FALSE(base::Is(lock.error(), ErrLocked));
    }
    EXPECT_EQ(base::ReadFile(victim).value_or(""), "theirs");
  }
}

}  // namespace
}  // namespace tv::daemonstate
