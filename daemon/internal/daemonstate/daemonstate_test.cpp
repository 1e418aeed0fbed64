/*
 * Exercises the daemon.json record and the process check, each record test against a fresh data
 * directory. The record tests go through Write, Read and Remove, checking the folder's and file's
 * modes under the widest umask, the exact JSON text, that no temporary file stays behind, and the
 * error forms Read gives. The process tests fork children to stand for a live process whose name
 * mimics a stat line, an exited but unreaped one and a reaped one. One more test drops root to
 * check that a process it may not signal still counts as alive.
 */
#include "daemonstate/daemonstate.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/testing.h"
#include "persist/persist.h"

namespace tv::daemonstate {
namespace {

namespace fs = std::filesystem;

// Masks to the permission and special bits so results compare to 0700 or 0600; a failed stat is
// reported with EXPECT, since gtest's ASSERT needs a void function.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Points the data directory at a fresh folder for one test.
class DaemonStateTest : public ::testing::Test {
 protected:
  // Only the path is set, not the folder, so each test starts with no data directory and Write
  // must make it.
  void SetUp() override { persist::SetHomeDir((tmp_.path() / "data").string()); }
  void TearDown() override { persist::SetHomeDir(""); }
  fs::path File() const { return tmp_.path() / "data" / "daemon.json"; }

  base::TempDir tmp_;
};

TEST_F(DaemonStateTest, WriteCreatesPrivateRecordInNewFolder) {
  State s{"127.0.0.1:8420",
          4242,
          "1.2.3",
          base::Time::Date(2026, 2, 3, 4, 5, 6, 700000000, 3600),
          "",
          ""};
  // No other user may open the folder, whatever the umask lets through: one
  // that could would take its write lock.
  const mode_t umask = ::umask(0);
  // With umask 0 nothing is narrowed, so 0700 and 0600 below come from the code's own modes, not
  // from the umask.
  ASSERT_FALSE(Write(s));
  ::umask(umask);
  EXPECT_EQ(ModeOf(tmp_.path() / "data"), 0700u);
  EXPECT_EQ(ModeOf(File()), 0600u);
  base::Result<std::string> text = base::ReadFile(File());
  // Offset 3600 seconds prints as +01:00 and 700000000 ns as .7 with trailing zeros dropped; the
  // dump is indented by two and ends in a newline.
  ASSERT_TRUE(text.ok());
  // No state path, no token: no keys for them.
  EXPECT_EQ(*text,
            "{\n  \"address\": \"127.0.0.1:8420\",\n  \"pid\": 4242,\n  \"version\": \"1.2.3\",\n"
            "  \"startedAt\": \"2026-02-03T04:05:06.7+01:00\"\n}\n");
  // Only daemon.json may remain: the temporary file was renamed onto it, not left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp_.path() / "data")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"daemon.json"});

  base::Result<State> back = Read();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->address, s.address);
  EXPECT_EQ(back->pid, 4242);
  EXPECT_TRUE(back->started_at.Equal(s.started_at));
  EXPECT_EQ(back->state_path, "");
  EXPECT_EQ(back->token, "");
}

TEST_F(DaemonStateTest, RewriteKeepsModeAndCarriesTokenAndStatePath) {
  State s{"127.0.0.1:1", 1, "v", base::Time::Date(2026, 1, 1, 0, 0, 0), "", ""};
  ASSERT_FALSE(Write(s));
  ::chmod(File().c_str(), 0644);
  s.state_path = "/d/state.json";
  s.token = "abc123";
  ASSERT_FALSE(Write(s));
  EXPECT_EQ(ModeOf(File()), 0600u);
  base::Result<State> back = Read();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->state_path, "/d/state.json");
  EXPECT_EQ(back->token, "abc123");
  // The compact dump shows both optional keys once set, and a midnight UTC time printed with Z.
  EXPECT_EQ(base::DumpJson(ToJson(*back)),
            R"({"address":"127.0.0.1:1","pid":1,"version":"v","startedAt":"2026-01-01T00:00:00Z",)"
            R"("statePath":"/d/state.json","token":"abc123"})");
}

TEST_F(DaemonStateTest, ReadFailures) {
  base::Result<State> missing = Read();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error();

  // The folder is made by hand so this Read fails on the content, not on a missing file.
  ASSERT_FALSE(base::MkdirAll(File().parent_path(), 0755));
  ASSERT_FALSE(base::WriteFile(File(), "{not json"));
  base::Result<State> bad = Read();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parsing " + File().string() + ": "));

  // Keys State lacks are skipped and absent ones keep their defaults.
  ASSERT_FALSE(base::WriteFile(File(), R"({"pid":7,"future":true})"));  // unknown keys ignored
  base::Result<State> extra = Read();
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(extra->pid, 7);
}

TEST_F(DaemonStateTest, RemoveIsIdempotent) {
  ASSERT_FALSE(Write(State{}));
  EXPECT_FALSE(Remove());
  EXPECT_FALSE(fs::exists(File()));
  // The second Remove meets a missing file, which still counts as success.
  EXPECT_FALSE(Remove());
}

TEST(ProcessAliveTest, TellsLiveFromGone) {
  // A child named like a zombie's stat line ("1 (x) Z (y) S ..."), kept
  // until the test closes its pipe.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // The child's stat line reads "pid (x) Z (y) S ...", so a parser reading after the first ')'
  // would take Z for a zombie.
  const pid_t named = ::fork();
  ASSERT_GE(named, 0);
  if (named == 0) {
    ::close(hold[1]);
    char c = 0;
    // The ready byte is sent only after the rename, so the parent never checks the old name.
    if (::prctl(PR_SET_NAME, "x) Z (y") != 0 || ::write(ready[1], "1", 1) != 1) ::_exit(1);
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // A child that has exited and is left unreaped, as by a parent that
  // never waits.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so kill(pid, 0) still finds it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);

  const pid_t reaped = ::fork();
  ASSERT_GE(reaped, 0);
  if (reaped == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);

  const struct {
    const char* name;  // and the fault it catches
    pid_t pid;
    bool alive;
  } cases[] = {
      {"no pid", 0, false},
      {"a negative pid (a group to kill)", -1, false},
      {"this process", ::getpid(), true},
      {"a name holding ') Z (' (read after its first ')')", named, true},
      {"exited, not reaped (kill still finds it)", zombie, false},
      {"reaped (no process has that ID now)", reaped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProcessAlive(c.pid), c.alive);
  }
  ::close(hold[1]);
  EXPECT_EQ(::waitpid(named, nullptr, 0), named);
  EXPECT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

TEST(ProcessAliveTest, ProcessOfAnotherUserIsAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // A child that drops to nobody cannot signal init, yet must see it alive.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 2 marks a failed drop to nobody and 1 a wrong answer; the parent expects 0.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(ProcessAlive(1) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tv::daemonstate
