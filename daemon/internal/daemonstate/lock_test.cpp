#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
using testing::HoldKind;
using Kind = Holder::Kind;

constexpr int kNobody = 65534;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { persist::SetHomeDir(Dir().string()); }
  void TearDown() override { persist::SetHomeDir(""); }
  fs::path Dir() const { return tmp_.path() / "data"; }
  fs::path File() const { return Dir() / "daemon.lock"; }
  std::string Content() const { return base::ReadFile(File()).value_or("<unreadable>"); }
  mode_t Mode() const {
    struct stat st {};
    return ::stat(File().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  base::TempDir tmp_;
};

Holder HolderNow() {
  base::Result<Holder> holder = LockHolder();
  EXPECT_TRUE(holder.ok()) << holder.error();
  return holder.ok() ? *holder : Holder{Kind::kOther, -1};
}

void ExpectHolder(const Holder& got, Kind kind, int pid, bool read = false) {
  EXPECT_EQ(got.kind, kind);
  EXPECT_EQ(got.pid, pid);
  EXPECT_EQ(got.read, read);
}

TEST_F(LockTest, OneHolderAtATime) {
  // Asking makes nothing: no folder, no lock file, nobody holds it.
  ExpectHolder(HolderNow(), Kind::kNobody, 0);
  EXPECT_FALSE(fs::exists(Dir()));

  {
    HolderProcess other;
    ASSERT_TRUE(other.held());
    ExpectHolder(HolderNow(), Kind::kDaemon, other.pid());
    EXPECT_TRUE(HoldsDataDir(other.pid()));
    EXPECT_FALSE(HoldsDataDir(::getpid()));
    base::Result<DataDirLock> refused = Lock();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), ErrLocked)) << refused.error();
    const LockedError* locked = base::As<LockedError>(refused.error());
    ASSERT_NE(locked, nullptr);
    ExpectHolder(locked->holder, Kind::kDaemon, other.pid());
    EXPECT_EQ(refused.error().message(),
              base::Sprintf("%s is held by pid %d", File().string(), other.pid()));
  }
  // Its process gone, the hold is gone with it.
  ExpectHolder(HolderNow(), Kind::kNobody, 0);

  base::Result<DataDirLock> mine = Lock();
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_EQ(Content(), base::Sprintf("%d\n", ::getpid()));
  ExpectHolder(HolderNow(), Kind::kDaemon, ::getpid());
  EXPECT_FALSE(HolderProcess().held());
  *mine = DataDirLock();
  EXPECT_TRUE(HolderProcess().held());
  EXPECT_TRUE(fs::exists(File()));  // the file stays for the next daemon
}

// The hold, and the proof of whose it is, last while the daemon's
// descriptor is open, whatever else of the daemon's opens daemon.lock and
// closes it again (a copy of a folder that holds the data folder does).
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
  ExpectHolder(HolderNow(), Kind::kDaemon, ::getpid());
  EXPECT_TRUE(HoldsDataDir(::getpid()));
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
  // The descriptor closes during the exec, and the lock goes with its last
  // descriptor: wait for that, not for a sign that comes earlier.
  EXPECT_TRUE(
      base::WaitUntil([] { return HolderNow().kind == Kind::kNobody; }, std::chrono::seconds(60)));
  EXPECT_TRUE(Lock().ok());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Only a daemon's kind of hold counts as a daemon's: a script's lockf, a
// read lock, or a hold on a file others may open names no daemon; Lock is
// refused by each, LockReplacing only by a daemon's.
TEST_F(LockTest, TellsADaemonsHoldFromOtherLocks) {
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);  // another user reaches the folder
  const struct {
    const char* name;
    HoldKind kind;
    bool foreign;                                // the holder is another user (root only)
    std::function<void(const fs::path&)> after;  // done to the file once held
    Kind want;
    bool pid_named;  // the holder's pid is told
    bool read;
  } cases[] = {
      {"a daemon", HoldKind::kDaemon, false, nullptr, Kind::kDaemon, true, false},
      {"a daemon whose pid cannot be proven (another pid namespace)", HoldKind::kDaemon, false,
       [](const fs::path& f) { ASSERT_FALSE(base::WriteFile(f, "1\n", 0600)); }, Kind::kDaemon,
       false, false},
      {"a hold on a file others may open", HoldKind::kDaemon, false,
       [](const fs::path& f) {
         ASSERT_FALSE(base::WriteFile(f, "", 0600));
         ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
       },
       Kind::kOther, false, false},
      {"a script's lockf", HoldKind::kLockf, false, nullptr, Kind::kOther, true, false},
      {"a read lock", HoldKind::kRead, false, nullptr, Kind::kOther, true, true},
      {"another user's read lock", HoldKind::kRead, true, nullptr, Kind::kOther, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && !root) continue;
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    ASSERT_FALSE(base::WriteFile(File(), "", 0600));
    if (c.foreign) {
      ASSERT_EQ(::chmod(File().c_str(), 0666), 0);
    }
    HolderProcess holder(c.kind, c.foreign ? kNobody : -1);
    ASSERT_TRUE(holder.held());
    if (c.after) c.after(File());
    const int pid = c.pid_named ? holder.pid() : 0;
    ExpectHolder(HolderNow(), c.want, pid, c.read);
    // Asked about by pid (as stop asks about a record's), a hold is proven
    // whatever the file says; a lock of another kind never is.
    EXPECT_EQ(HoldsDataDir(holder.pid()), c.kind == HoldKind::kDaemon);

    base::Result<DataDirLock> refused = Lock();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), ErrLocked)) << refused.error();
    if (c.want == Kind::kOther) {
      EXPECT_EQ(refused.error().message(), NotADaemon(HolderNow(), File().string()));
      EXPECT_THAT(refused.error().message(), HasSubstr("and it is not"));
    }

    Holder replaced;
    base::Result<DataDirLock> mine = LockReplacing(&replaced);
    if (c.want == Kind::kDaemon) {
      ASSERT_FALSE(mine.ok());
      EXPECT_TRUE(base::Is(mine.error(), ErrLocked));
      ExpectHolder(HolderNow(), Kind::kDaemon, pid);
      continue;
    }
    ASSERT_TRUE(mine.ok()) << mine.error();
    ExpectHolder(replaced, c.want, pid, c.read);
    ExpectHolder(HolderNow(), Kind::kDaemon, ::getpid());
    EXPECT_EQ(Mode(), 0600u);
    EXPECT_EQ(Content(), base::Sprintf("%d\n", ::getpid()));
    EXPECT_FALSE(HolderProcess().held());
    EXPECT_TRUE(daemonstate::ProcessAlive(holder.pid()));  // left alone
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(Dir())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"daemon.lock"});  // no temporary stays
  }
}

// Whatever happens to daemon.lock, Keep makes it name the daemon's hold
// again: the hold moves to the file the name stands for (or to a new one),
// mode 0600 and the pid in it, and nobody else can take it.
TEST_F(LockTest, KeepTakesTheFileBack) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  const fs::path victim = tmp_.path() / "victim";
  ASSERT_FALSE(base::WriteFile(victim, "theirs", 0600));
  std::optional<HolderProcess> script;
  const struct {
    const char* name;
    std::function<void(const fs::path& f)> change;
  } cases[] = {
      {"nothing happened", [](const fs::path&) {}},
      {"removed", [](const fs::path& f) { fs::remove(f); }},
      {"renamed over",
       [&](const fs::path& f) {
         ASSERT_FALSE(base::WriteFile(elsewhere, "restored\n", 0644));
         fs::rename(elsewhere, f);
       }},
      {"replaced by a new file",
       [](const fs::path& f) {
         fs::remove(f);
         ASSERT_FALSE(base::WriteFile(f, "", 0600));
       }},
      {"replaced by a link",
       [&](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink(victim, f);
       }},
      {"moved away", [&](const fs::path& f) { fs::rename(f, elsewhere); }},
      {"opened to others", [](const fs::path& f) { ::chmod(f.c_str(), 0666); }},
      {"emptied", [](const fs::path& f) { ::truncate(f.c_str(), 0); }},
      {"replaced, and the new file held by a script's lockf",
       [&](const fs::path& f) {
         fs::remove(f);
         script.emplace(HoldKind::kLockf);
         ASSERT_TRUE(script->held());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs::remove(elsewhere);
    base::Result<DataDirLock> mine = Lock();
    ASSERT_TRUE(mine.ok()) << mine.error();
    c.change(File());

    EXPECT_FALSE(mine->Keep());
    EXPECT_FALSE(mine->Taken());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(File())));
    EXPECT_EQ(Mode(), 0600u);
    EXPECT_EQ(Content(), base::Sprintf("%d\n", ::getpid()));
    ExpectHolder(HolderNow(), Kind::kDaemon, ::getpid());
    EXPECT_FALSE(HolderProcess().held());
    EXPECT_FALSE(mine->Keep());                                // and it stays so
    EXPECT_EQ(base::ReadFile(victim).value_or(""), "theirs");  // a link is never followed
  }
  ASSERT_TRUE(script);
  EXPECT_TRUE(daemonstate::ProcessAlive(script->pid()));  // left alone
}

// A daemon that finds another daemon holding the file daemon.lock names now
// waits while that one has not recorded itself (it is on its way up and
// will leave), and leaves the folder to it once it has.
TEST_F(LockTest, KeepYieldsOnlyToARecordedDaemon) {
  base::Result<DataDirLock> mine = Lock();
  ASSERT_TRUE(mine.ok()) << mine.error();
  fs::remove(File());
  {
    HolderProcess starting;
    ASSERT_TRUE(starting.held());
    base::Error err = mine->Keep();
    EXPECT_EQ(err.message(), base::Sprintf("%s no longer names the file this daemon holds; pid %d "
                                           "holds the new one and has not recorded itself",
                                           File().string(), starting.pid()));
    EXPECT_FALSE(base::Is(err, ErrTaken));
    EXPECT_TRUE(base::Is(err, ErrContested));
    EXPECT_FALSE(mine->Taken());
  }
  // It left: the folder is taken back.
  EXPECT_FALSE(mine->Keep());
  ExpectHolder(HolderNow(), Kind::kDaemon, ::getpid());

  fs::remove(File());
  HolderProcess other;
  ASSERT_TRUE(other.held());
  State record;
  record.pid = other.pid();
  ASSERT_FALSE(Write(record));
  base::Error taken = mine->Keep();
  EXPECT_TRUE(base::Is(taken, ErrTaken)) << taken;
  EXPECT_THAT(taken.message(), HasSubstr(base::Sprintf("pid %d holds", other.pid())));
  EXPECT_TRUE(mine->Taken());
  other.Release();
  // Once taken, always taken: nothing of this daemon's goes there again.
  EXPECT_TRUE(base::Is(mine->Keep(), ErrTaken));
  EXPECT_TRUE(HolderProcess().held());
}

// Nothing another user made, or could swap, is taken for the lock file.
TEST_F(LockTest, RefusesALockFileThatIsNotOurs) {
  const bool root = ::geteuid() == 0;
  const fs::path victim = tmp_.path() / "victim";
  const struct {
    const char* name;
    void (*make)(const fs::path& file, const fs::path& victim);
    std::string lock_err;    // Lock's error's end; "" when it takes the file
    std::string holder_err;  // LockHolder's; "" when it reads the file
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
       "", "", false},
      {"another user's file",
       [](const fs::path& f, const fs::path&) {
         ASSERT_FALSE(base::WriteFile(f, ""));
         ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
         ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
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

    base::Result<Holder> holder = LockHolder();
    if (c.holder_err.empty()) {
      ASSERT_TRUE(holder.ok()) << holder.error();
      ExpectHolder(*holder, Kind::kNobody, 0);
    } else {
      ASSERT_FALSE(holder.ok());
      EXPECT_THAT(holder.error().message(), HasSubstr(c.holder_err));
      EXPECT_THAT(holder.error().message(), HasSubstr(File().string()));
    }

    base::Result<DataDirLock> lock = Lock();
    if (c.lock_err.empty()) {
      ASSERT_TRUE(lock.ok()) << lock.error();
      ExpectHolder(HolderNow(), Kind::kDaemon, ::getpid());
      EXPECT_EQ(Mode(), 0600u);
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
