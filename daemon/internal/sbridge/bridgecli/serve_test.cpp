/*
 * Tests the serve verb's helpers against real files and sockets, each test in its own TempDir:
 * ParseSize over a table of inputs, EnvWithTERM under a scoped TERM, WriteExit's record,
 * permissions and refusal to follow a planted link, and SocketKeeper's handling of live, stale,
 * deleted and replaced socket files. The socket tests compare FileIDs from StatID to tell whether
 * the file at the path is still the one the keeper bound. BindLeftover makes the stale sockets
 * they need.
 */
#include "sbridge/bridgecli/serve.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/testing.h"

namespace tv::sbridge::bridgecli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A row with cols 0 marks a refused input, and every refusal must give the same message, quoting
// the input.
TEST(ParseSizeTest, ColumnsByRows) {
  const struct {
    const char* in;
    int64_t cols, rows;  // 0 0: refused
  } cases[] = {
      {"120x40", 120, 40},
      {"+5x1", 5, 1},                           // the integer parser takes a sign
      {"2147483648x70000", 2147483648, 70000},  // 64-bit; clamped where used
      {"0x24", 0, 0},
      {"80X24", 0, 0},  // upper-case X is no separator
      {"80x", 0, 0},
      {"x24", 0, 0},
      {"80x24x2", 0, 0},
      {"-80x24", 0, 0},
      {" 80x24", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::pair<int64_t, int64_t>> got = ParseSize(c.in);
    if (c.cols == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                base::Sprintf("invalid --size %q (want COLSxROWS, e.g. 120x40)", c.in));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, std::make_pair(c.cols, c.rows));
    }
  }
}

// TERM_PROGRAM begins with "TERM" but not "TERM=", so it must survive while the one TERM entry
// moves to the end with the new value.
TEST(EnvWithTERMTest, ReplacesOnlyTERMAndPutsItLast) {
  base::ScopedEnv term("TERM", "dumb");
  base::ScopedEnv program("TERM_PROGRAM", "kept");
  EXPECT_EQ(EnvWithTERM(""), std::nullopt);
  std::optional<std::vector<std::string>> env = EnvWithTERM("xterm-256color");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->back(), "TERM=xterm-256color");
  EXPECT_EQ(std::count_if(env->begin(), env->end(),
                          [](const std::string& e) { return e.starts_with("TERM="); }),
            1);
  EXPECT_NE(std::find(env->begin(), env->end(), "TERM_PROGRAM=kept"), env->end());
  // The count matches because TERM is set here, so one entry is replaced rather than added.
  EXPECT_EQ(env->size(), base::Environ().size());
}

TEST(WriteExitTest, CompactRecordReplacesTheFile) {
  base::TempDir dir;
  const std::string path = (dir.path() / "exit.json").string();
  ASSERT_FALSE(base::WriteFile(path, "old record"));
  ASSERT_FALSE(WriteExit(path, {3, "a<b\n", false}));
  EXPECT_EQ(*base::ReadFile(path), R"({"code":3,"screen":"a\u003cb\n","ended_by_bridge":false})");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, so the file type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteExitTest, APlantedLinkIsNotFollowed) {
  base::TempDir dir;
  const std::string path = (dir.path() / "exit.json").string();
  const std::string victim = (dir.path() / "victim").string();
  ASSERT_FALSE(base::WriteFile(victim, "precious"));
  // With a link at the temporary name, WriteExit must fail naming that name, leave the link's
  // target untouched and create no record.
  fs::create_symlink(victim, path + ".tmp");
  base::Error err = WriteExit(path, {0, "", true});
  EXPECT_THAT(err.message(), HasSubstr("exit.json.tmp"));
  EXPECT_EQ(*base::ReadFile(victim), "precious");
  EXPECT_FALSE(fs::exists(path));
}

// A FIFO at the temporary name, read by someone or not, never blocks the
// bridge; the record is written in a fresh file in its place.
TEST(WriteExitTest, AFIFOAtTheTemporaryNameIsReplaced) {
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader);
    base::TempDir dir;
    const std::string path = (dir.path() / "exit.json").string();
    const std::string tmp = path + ".tmp";
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    base::UniqueFd read_end;
    // O_NONBLOCK lets the test open the read end without waiting for a writer; with reader false
    // the FIFO has no reader at all.
    if (reader) read_end.reset(::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_FALSE(WriteExit(path, {7, "s\n", false}));
    EXPECT_EQ(*base::ReadFile(path), R"({"code":7,"screen":"s\n","ended_by_bridge":false})");
    EXPECT_FALSE(fs::exists(tmp));
  }
}

TEST(WriteExitTest, AnUnwritableFolderIsAnError) {
  base::TempDir dir;
  // The "no" folder does not exist and WriteExit does not make it, so a set error is expected.
  EXPECT_TRUE(WriteExit((dir.path() / "no" / "exit.json").string(), {0, "", false}));
}

// BindLeftover leaves a socket file at path that nobody listens on.
void BindLeftover(const std::string& path) {
  // The socket is bound but never listened on and then closed, so its file stays and a dial to it
  // is refused, which Listen takes as nobody there.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

TEST(SocketKeeperTest, ALiveSocketIsRefusedAndLeftAlone) {
  base::TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  base::Result<std::unique_ptr<SocketKeeper>> first = SocketKeeper::Listen(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Recorded so the refused second Listen can be shown to have neither deleted nor rebound the
  // live socket.
  const FileID id = *StatID(path);
  base::Result<std::unique_ptr<SocketKeeper>> second = SocketKeeper::Listen(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), ErrSocketInUse));
  EXPECT_EQ(second.error().message(), "socket is served by another running bridge");
  EXPECT_EQ(*StatID(path), id);
  (*first)->Close();
  EXPECT_FALSE(fs::exists(path));  // its own socket goes with it
}

TEST(SocketKeeperTest, AStaleSocketIsReplaced) {
  base::TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  BindLeftover(path);
  // Held open, the stale file's inode cannot be handed to the new socket.
  base::UniqueFd stale(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(stale);
  struct stat st;
  base::Result<std::unique_ptr<SocketKeeper>> k = SocketKeeper::Listen(path);
  ASSERT_TRUE(k.ok()) << k.error().message();
  ASSERT_EQ(::fstat(stale.get(), &st), 0);
  // A link count of 0 on the held descriptor shows Listen deleted the stale file rather than
  // reusing it.
  EXPECT_EQ(st.st_nlink, 0u);  // deleted
  EXPECT_NE(*StatID(path), (FileID{st.st_dev, st.st_ino}));
  EXPECT_TRUE(Listening(path, std::chrono::seconds(1)));
}

// Once its socket is deleted and another bound in its place, the keeper
// never takes the new one for its own, whatever inode it was given.
TEST(SocketKeeperTest, ASocketBoundByAnotherInItsPlaceIsNotDeleted) {
  base::TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  base::Result<std::unique_ptr<SocketKeeper>> k = SocketKeeper::Listen(path);
  ASSERT_TRUE(k.ok()) << k.error().message();
  const FileID ours = *StatID(path);
  // The keeper's file is deleted and a stranger's socket bound at the same path, so Close must
  // compare the file at the path with the keeper's id_ and leave it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  BindLeftover(path);
  EXPECT_NE(*StatID(path), ours);  // the keeper still holds its own inode
  (*k)->Close();
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
}

TEST(SocketKeeperTest, RestoreRebindsADeletedSocketAndItsFolder) {
  base::TempDir dir;
  const fs::path folder = dir.path() / "run";
  fs::create_directory(folder);
  const std::string path = (folder / "s.sock").string();
  base::Result<std::unique_ptr<SocketKeeper>> k = SocketKeeper::Listen(path);
  ASSERT_TRUE(k.ok()) << k.error().message();
  // Removing the whole folder makes Restore recreate it, and the permission check expects the 0700
  // mode Restore gives it.
  fs::remove_all(folder);
  (*k)->Restore();
  EXPECT_TRUE(Listening(path, std::chrono::seconds(1)));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  (*k)->Close();
  EXPECT_FALSE(fs::exists(path));
}

TEST(SocketKeeperTest, AFileThatIsNoLongerOursIsLeftAlone) {
  base::TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  base::Result<std::unique_ptr<SocketKeeper>> k = SocketKeeper::Listen(path);
  ASSERT_TRUE(k.ok()) << k.error().message();
  // A regular file now holds the path, so Restore binds nothing and Close, finding a FileID other
  // than its own, must not delete it.
  fs::remove(path);
  ASSERT_FALSE(base::WriteFile(path, "someone else's"));
  (*k)->Restore();  // the path exists: nothing to restore
  (*k)->Close();
  EXPECT_EQ(*base::ReadFile(path), "someone else's");
}

}  // namespace
}  // namespace tv::sbridge::bridgecli
