// End to end: one daemon per data folder, whatever happens to daemon.lock
// while it runs and whatever else locks it; a daemon that finds another in
// its folder leaves it without writing there.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/testing.h"
#include "daemonstate/daemonstate.h"
#include "daemonstate/holder_for_test.h"
#include "fixture/daemon.h"
#include "fixture/test_daemon.h"
#include "persist/persist.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using daemonstate::testing::HolderProcess;
using daemonstate::testing::HoldKind;
using e2e::RunTessavine;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kNobody = 65534;
constexpr auto kPatience = std::chrono::seconds(60);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Running tells whether pid, a child of ours, has not ended: a signal would
// have ended it, and a child that ended stays until it is reaped.
bool Running(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// The data folder lies in a project folder (a copy of the project copies
// it); another user may reach both.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    persist::SetHomeDir(home());
    Fresh();
  }
  void TearDown() override { persist::SetHomeDir(""); }

  std::string project() const { return (tmp_.path() / "proj").string(); }
  std::string home() const { return project() + "/data"; }
  std::string lock() const { return home() + "/daemon.lock"; }
  std::string state_file() const { return home() + "/state.json"; }
  // Fresh empties the project and its data folder.
  void Fresh() {
    fs::remove_all(project());
    fs::create_directories(home());
  }
  // Folder makes a folder to add as a project.
  std::string Folder(const std::string& name) {
    const std::string dir = (tmp_.path() / name).string();
    fs::create_directories(dir);
    return dir;
  }

  base::TempDir tmp_;
};

// Removed, renamed over, replaced, opened to another user, or opened and
// closed by the daemon itself: the running daemon stays the folder's one
// daemon. No second one starts, it is reported running, it gets the work
// and keeps it, and stop stops it.
TEST_F(DataFolderTest, TheDaemonKeepsItsFolderWhateverHappensToDaemonLock) {
  std::optional<HolderProcess> reader;
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"removed", [&] { fs::remove(lock()); }},
      {"renamed over",
       [&] {
         ASSERT_FALSE(base::WriteFile(home() + "/daemon.lock.saved", "", 0600));
         fs::rename(home() + "/daemon.lock.saved", lock());
       }},
      {"replaced by a new file",
       [&] {
         fs::remove(lock());
         ASSERT_FALSE(base::WriteFile(lock(), "", 0600));
       }},
      {"opened to others, and another user's reader waits",
       [&] {
         ASSERT_EQ(::chmod(lock().c_str(), 0666), 0);
         reader.emplace(HoldKind::kRead, ::geteuid() == 0 ? kNobody : -1);
         EXPECT_FALSE(reader->held());  // no lock while the daemon holds the file
         EXPECT_TRUE(base::WaitUntil([&] { return ModeOf(lock()) == 0600; }, kPatience));
       }},
      {"opened and closed by a copy of the project that holds the data folder",
       [&] {
         e2e::Run add = RunTessavine({"project", "add", project(), "-home-dir", home()});
         ASSERT_EQ(add.code, 0) << add.err;
         const std::string copy = (tmp_.path() / "copy").string();
         fs::remove_all(copy);
         e2e::Run create = RunTessavine({"workstream", "create", "-project", "proj", "-provider",
                                         "core", "-name", "copy", "-config",
                                         base::Sprintf(R"({"strategy":"copy","path":%q})", copy),
                                         "-home-dir", home()});
         ASSERT_EQ(create.code, 0) << create.err;
         // Copied in name order: once state.json is there, so is daemon.lock.
         EXPECT_TRUE(
             base::WaitUntil([&] { return fs::exists(copy + "/data/state.json"); }, kPatience));
         EXPECT_EQ(ReadFile(copy + "/data/daemon.lock"), ReadFile(lock()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto daemon = e2e::Daemon::Start(home());
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    c.change();
    e2e::ExpectTheFoldersOneDaemon(**daemon, Folder("added-" + std::to_string(&c - cases)));
    reader.reset();
  }
}

// A lock that some other program takes on daemon.lock (a script's lockf,
// another user's read lock on a file once opened to all) makes no daemon:
// status and stop name it, nothing is signalled, and serve starts anyway.
TEST_F(DataFolderTest, ALockThatIsNoDaemonsIsNamedAndLeftAlone) {
  const struct {
    const char* name;
    HoldKind kind;
    bool foreign;
    const char* lock_kind;
  } cases[] = {
      {"a script's lockf", HoldKind::kLockf, false, "write"},
      {"another user's read lock", HoldKind::kRead, true, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) continue;  // only root may act as another user
    Fresh();
    ASSERT_FALSE(base::WriteFile(lock(), "", 0600));
    if (c.foreign) {
      ASSERT_EQ(::chmod(lock().c_str(), 0666), 0);
    }
    HolderProcess holder(c.kind, c.foreign ? kNobody : -1);
    ASSERT_TRUE(holder.held());
    const std::string what = base::Sprintf("pid %d holds a %s lock on %s, and it is not a daemon",
                                           holder.pid(), c.lock_kind, lock());

    e2e::Run status = RunTessavine({"status", "-home-dir", home()});
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.out, "not running\n  " + what + "\n");
    e2e::Run stop = RunTessavine({"stop", "-home-dir", home()});
    EXPECT_EQ(stop.code, 1);
    EXPECT_EQ(stop.out, "");
    EXPECT_EQ(stop.err, "tessavine: " + what + "; nothing was signalled\n");
    EXPECT_TRUE(Running(holder.pid()));

    auto daemon = e2e::Daemon::Start(home());
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    EXPECT_THAT((*daemon)->Stderr(), HasSubstr("took the data directory with a new daemon.lock"));
    EXPECT_THAT((*daemon)->Stderr(), HasSubstr(what));
    e2e::Run running = RunTessavine({"status", "-home-dir", home()});
    EXPECT_EQ(running.code, 0) << running.out;
    e2e::Run stopped = e2e::StopAlongside(**daemon);
    EXPECT_EQ(stopped.out, base::Sprintf("stopped daemon (pid %d)\n", (*daemon)->pid()));
    EXPECT_EQ((*daemon)->Wait(), 0);
    EXPECT_TRUE(Running(holder.pid()));
  }
}

// Another daemon took the folder while both of the first one's files were
// gone (the first one stopped meanwhile, so it could not take them back):
// the first one leaves, says why, and never writes the other's state.json.
TEST_F(DataFolderTest, ADaemonThatLostItsFolderLeavesIt) {
  auto first = e2e::Daemon::Start(home());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(::kill((*first)->pid(), SIGSTOP), 0);
  fs::remove(lock());
  fs::remove(home() + "/daemon.json");
  auto second = e2e::Daemon::Start(home());
  ASSERT_TRUE(second.ok()) << second.error();
  const std::string kept = Folder("kept");
  e2e::Run add = RunTessavine({"project", "add", kept, "-home-dir", home()});
  ASSERT_EQ(add.code, 0) << add.err;
  const std::string saved = ReadFile(state_file());
  ASSERT_THAT(saved, HasSubstr(kept));

  ASSERT_EQ(::kill((*first)->pid(), SIGCONT), 0);
  // A change that reaches the first one before it leaves is never saved.
  const std::string lost = Folder("lost");
  (void)e2e::Request(**first, "POST", "/api/projects", base::Sprintf(R"({"path":%q})", lost));
  EXPECT_EQ((*first)->Wait(), 1);
  EXPECT_THAT((*first)->Stderr(),
              HasSubstr("another daemon has taken the data directory; this one stops and writes "
                        "nothing more there"));
  EXPECT_THAT((*first)->Stderr(), Not(HasSubstr("state not saved")));
  EXPECT_EQ(ReadFile(state_file()), saved);
  base::Result<daemonstate::State> record = e2e::ReadState(home());
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->pid, (*second)->pid());

  e2e::Run status = RunTessavine({"status", "-home-dir", home()});
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_THAT(status.out, HasSubstr(base::Sprintf("  pid:        %d\n", (*second)->pid())));
  EXPECT_EQ((*second)->Stop(), 0);
  EXPECT_THAT(ReadFile(state_file()), Not(HasSubstr(lost)));
}

}  // namespace
}  // namespace tv
