#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/fs.h"
#include "base/testing.h"
#include "daemonstate/daemonstate.h"
#include "daemonstate/folder_lock.h"
#include "daemonstate/holder_for_test.h"
#include "persist/persist.h"

namespace tv::daemonstate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FolderHolderProcess;
using ::testing::HasSubstr;
using testing::HolderProcess;
using testing::HoldKind;
using ::testing::Not;
using Kind = Holder::Kind;

constexpr int kNobody = 65534;
constexpr auto kPatience = 60s;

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

// A daemon's folder is closed to other users, who could take its write lock
// if they could open it: made 0700 (its missing parents 0755, whatever the
// umask), or narrowed at the start when it is a folder of ours that others
// may open. Only its mode changes, and a shared (sticky) folder or another
// user's stays as it is.
TEST_F(LockTest, TheFolderIsClosedToOtherUsers) {
  const struct {
    const char* name;
    mode_t before;  // 0: missing, with its parent
    bool foreign;   // another user's folder (root only)
    mode_t want;
  } cases[] = {
      {"missing: made private", 0, false, 0700},
      {"open to all", 0755, false, 0700},
      {"open to its group, setgid", 02770, false, 02700},
      {"private already", 0700, false, 0700},
      {"a shared folder (sticky) stays shared", 01777, false, 01777},
      {"another user's folder is left alone", 0755, true, 0755},
  };
  const mode_t umask = ::umask(0);
  base::Cleanup restore([umask] { ::umask(umask); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) continue;
    const fs::path parent = tmp_.path() / "parent";
    const fs::path dir = parent / "data";
    fs::remove_all(parent);
    if (c.before != 0) {
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), c.before), 0);
      if (c.foreign) {
        ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
      }
    }
    persist::SetHomeDir(dir.string());
    base::Result<DataDirLock> mine = Lock();
    ASSERT_TRUE(mine.ok()) << mine.error();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    if (c.before == 0) {
      ASSERT_EQ(::stat(parent.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
  }
}

// Who holds the folder's write lock decides whether a write waits for it:
// only a live process of this user proven to hold it is a writer of ours.
// Another user's lock, or one whose locker has gone and left the descriptor
// to a child, holds up no write and no start. With no time left to wait, a
// write that looked at the holder only after a while would fail; one that
// does wait for a writer of ours fails at once, naming it as what it is.
TEST_F(LockTest, AWriteWaitsOnlyForAWriterOfOurs) {
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);  // another user reaches the folder
  const struct {
    const char* name;
    bool left_to_child;
    bool foreign;  // the locker is another user (root only)
    bool stopped;
    const char* said;  // "": not waited for; else how the error names the holder (%d its pid)
  } cases[] = {
      {"a writer of ours", false, false, false, "pid %d holds it, a live process of this user"},
      {"a writer of ours stopped mid-write", false, false, true,
       "pid %d holds it and is stopped: a process stopped in the middle of a write"},
      {"another user's live process", false, true, false, ""},
      {"another user's locker, gone, its child keeping the descriptor", true, true, false, ""},
      {"a locker of ours, gone, its child keeping the descriptor", true, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && !root) continue;
    fs::remove_all(Dir());
    std::optional<base::Result<DataDirLock>> mine(Lock());
    ASSERT_TRUE(mine->ok()) << mine->error();
    ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);  // opened before it was closed to others
    FolderHolderProcess holder(Dir().string(), c.left_to_child, c.foreign ? kNobody : -1);
    ASSERT_TRUE(holder.held());
    if (c.stopped) {
      ASSERT_TRUE(holder.Stop());
    }
    struct stat st {};
    ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
    EXPECT_THAT(FlockHolders(st), ::testing::Optional(std::vector<int>{holder.locker()}));
    const fs::path file = Dir() / "state.json";
    auto write = [&file](std::string text) {
      return [&file, text] { return base::WriteFile(file, text, 0600); };
    };

    (*mine)->EndWritesBy(std::chrono::steady_clock::now());  // no time to wait
    base::Error err = (*mine)->Guard(write("unwaited"));
    if (c.said[0] == '\0') {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(base::ReadFile(file).value_or(""), "unwaited");
      // Nor is the start held up or refused.
      mine.reset();
      base::Result<DataDirLock> next = Lock();
      EXPECT_TRUE(next.ok()) << next.error();
      continue;
    }
    EXPECT_TRUE(base::Is(err, ErrFolderBusy)) << err;
    EXPECT_FALSE(base::Is(err, ErrTaken) || base::Is(err, ErrContested)) << err;
    EXPECT_THAT(err.message(), HasSubstr(base::Sprintf(c.said, holder.holder())));
    if (!c.stopped) {
      EXPECT_THAT(err.message(), Not(HasSubstr("stopped")));
    }
    EXPECT_FALSE(fs::exists(file));
    // Given time, the write waits for the writer, and lands once it is done.
    (*mine)->EndWritesBy(std::chrono::steady_clock::time_point::max());
    std::future<base::Error> waited =
        std::async(std::launch::async, [&] { return (*mine)->Guard(write("waited")); });
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(file));
    holder.Release();
    EXPECT_FALSE(waited.get());
    EXPECT_EQ(base::ReadFile(file).value_or(""), "waited");
  }
}

// A write's whole wait for the lock is one budget, from the moment it is
// asked for: one queued behind a write of this daemon's that waits for a
// writer of ours gives up when its budget ends, rather than wait for that
// write first and then for the folder. Behind a write under way (as when
// the daemon was stopped mid-write) it waits: that write ends by itself.
TEST_F(LockTest, AQueuedWriteGivesUpOnlyBehindAWaitForTheLock) {
  const struct {
    const char* name;
    bool ahead_waits;  // the write ahead waits for a writer of ours, else it writes
  } cases[] = {
      {"behind a write that waits for a writer of ours", true},
      {"behind a write under way", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    base::Result<DataDirLock> mine = Lock();
    ASSERT_TRUE(mine.ok()) << mine.error();
    const fs::path file = Dir() / "state.json";
    std::optional<FolderHolderProcess> writer;  // a writer of ours, in another process
    if (c.ahead_waits) {
      writer.emplace(Dir().string(), false);
      ASSERT_TRUE(writer->held());
    }
    std::mutex mu;
    std::condition_variable cv;
    bool in_first = false, go_on = false;
    std::future<base::Error> first = std::async(std::launch::async, [&] {
      return mine->Guard([&] {
        std::unique_lock lock(mu);
        in_first = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go_on; });
        return base::WriteFile(file, "first", 0600);
      });
    });
    if (c.ahead_waits) {
      // The first waits for the writer (its write goes on once it has the
      // lock); most likely it is in the queue before the second.
      {
        std::lock_guard lock(mu);
        go_on = true;
      }
      std::this_thread::sleep_for(50ms);
    } else {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return in_first; });
    }
    mine->EndWritesBy(std::chrono::steady_clock::now());  // no time left to wait
    std::future<base::Error> second = std::async(std::launch::async, [&] {
      return mine->Guard([&] { return base::WriteFile(file, "second", 0600); });
    });
    if (c.ahead_waits) {
      // Whichever came first, the second does not wait for the first to end.
      ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
      EXPECT_EQ(first.wait_for(0s), std::future_status::timeout)
          << "the second waited for the first to end";
      base::Error err = second.get();
      EXPECT_TRUE(base::Is(err, ErrFolderBusy)) << err;
      writer->Release();
      EXPECT_FALSE(first.get());
      EXPECT_EQ(base::ReadFile(file).value_or(""), "first");
      continue;
    }
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    {
      std::lock_guard lock(mu);
      go_on = true;
    }
    cv.notify_all();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_EQ(base::ReadFile(file).value_or(""), "second");
  }
}

}  // namespace
}  // namespace tv::daemonstate
