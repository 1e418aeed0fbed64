#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing.h"
#include "sbridge/proto/proto.h"

namespace tv::sbridge::proto {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SocketPath makes the folders for a socket path of exactly length bytes
// under dir, with a base name of at least name bytes.
std::string SocketPath(const base::TempDir& dir, size_t length, size_t name = 10) {
  std::string folder = dir.path().string() + "/";
  while (folder.size() + 31 + name <= length) folder += std::string(30, 'd') + "/";
  fs::create_directories(folder);
  return folder + std::string(length - folder.size(), 's');
}

// DetoursTo lists the "tv-dial-" folders in /tmp whose link leads to folder.
std::vector<std::string> DetoursTo(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/tmp", ec)) {
    if (!e.path().filename().string().starts_with("tv-dial-")) continue;
    if (fs::read_symlink(e.path() / "socket-dir", ec) == folder) found.push_back(e.path());
  }
  return found;
}

// Serves one connection: reads a line and echoes it back.
std::jthread EchoOnce(Listener& ln) {
  return std::jthread([&ln] {
    base::Result<std::unique_ptr<Conn>> c = ln.Accept();
    if (!c.ok()) return;
    base::Result<std::string> line = ReadLine(**c);
    if (line.ok()) (void)(*c)->Write(*line + "\n");
  });
}

void ExpectEcho(Conn& conn) {
  ASSERT_FALSE(conn.Write("ping\n"));
  base::Result<std::string> line = ReadLine(conn);
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(*line, "ping");
}

// ReadLine looks ahead in whole reads yet consumes nothing behind the
// newline: what follows a handshake is the payload.
TEST(ReadLineTest, StopsAtTheNewline) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;  // the line, or the error's text
    std::string rest;  // read after it
  } cases[] = {
      {"one write", {"sbridge-1 send\npayload"}, "sbridge-1 send", "payload"},
      {"a byte at a time", {"s", "b", "\r", "\n", "x"}, "sb", "x"},
      {"two lines", {"a\nb\n"}, "a", "b\n"},
      {"the longest line", {std::string(255, 'x') + "\nz"}, std::string(255, 'x'), "z"},
      {"too long", {std::string(256, 'x') + "\n"}, "line exceeds 256 bytes", "\n"},
      {"too long in pieces", {std::string(200, 'x'), std::string(100, 'x')},
       "line exceeds 256 bytes", std::string(44, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Conn reader{base::UniqueFd(fds[0])}, writer{base::UniqueFd(fds[1])};
    reader.SetDeadline(base::Clock::now() + std::chrono::seconds(20));
    std::jthread feed([&] {
      for (const std::string& w : c.writes) {
        (void)writer.Write(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      (void)writer.CloseWrite();
    });
    base::Result<std::string> line = ReadLine(reader);
    EXPECT_EQ(line.ok() ? *line : line.error().message(), c.want);
    feed.join();
    std::string rest;
    char buf[512];
    for (base::Result<size_t> n = reader.Read(buf, sizeof buf); n.ok();
         n = reader.Read(buf, sizeof buf)) {
      rest.append(buf, *n);
    }
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(SocketTest, ListenAndDialPathsOfEveryLength) {
  for (size_t length : {30, 100, 101, 107, 108, 200, 300}) {
    SCOPED_TRACE(length);
    base::TempDir dir;
    const std::string path = SocketPath(dir, length);
    ASSERT_EQ(path.size(), length);
    base::Result<std::unique_ptr<Listener>> ln = Listen(path);
    ASSERT_TRUE(ln.ok()) << ln.error();
    EXPECT_EQ((*ln)->path(), path);

    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the socket is left in its folder: the private bind folder is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()),
                            fs::directory_iterator()),
              1);

    std::jthread server = EchoOnce(**ln);
    base::Result<std::unique_ptr<Conn>> c = Dial(path, std::chrono::seconds(5));
    ASSERT_TRUE(c.ok()) << c.error();
    ExpectEcho(**c);
    // The folder of a long path's detour through /tmp is gone again.
    EXPECT_THAT(DetoursTo(fs::path(path).parent_path()), ::testing::IsEmpty());
  }
}

// A base name too long for the detour tells which way a path is dialled:
// 100 bytes go directly, 101 through /tmp.
TEST(SocketTest, LongPathsAreDialledThroughTmp) {
  base::TempDir dir;
  const std::string direct = SocketPath(dir, 100, 70);
  ASSERT_EQ(direct.size(), 100u);
  base::Result<std::unique_ptr<Listener>> ln = Listen(direct);
  ASSERT_TRUE(ln.ok()) << ln.error();
  std::jthread server = EchoOnce(**ln);
  base::Result<std::unique_ptr<Conn>> c = Dial(direct, std::chrono::seconds(5));
  ASSERT_TRUE(c.ok()) << c.error();
  ExpectEcho(**c);

  const std::string detour = direct + "s";
  ln = Listen(detour);
  ASSERT_TRUE(ln.ok()) << ln.error();
  c = Dial(detour, std::chrono::seconds(5));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), base::Sprintf("socket name %q is too long to dial",
                                               fs::path(detour).filename().string()));
}

TEST(SocketTest, ListenDoesNotReplaceAFile) {
  base::TempDir dir;
  const std::string path = (dir.path() / "sock").string();
  base::Result<std::unique_ptr<Listener>> first = Listen(path);
  ASSERT_TRUE(first.ok()) << first.error();
  base::Result<std::unique_ptr<Listener>> second = Listen(path);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr(": bind: address already in use"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SocketTest, ListenErrors) {
  base::TempDir dir;
  base::Result<std::unique_ptr<Listener>> ln = Listen((dir.path() / "missing/sock").string());
  ASSERT_FALSE(ln.ok());
  EXPECT_THAT(ln.error().message(), HasSubstr(": bind: no such file or directory"));

  std::string long_missing = (dir.path() / std::string(120, 'm') / "sock").string();
  ln = Listen(long_missing);
  ASSERT_FALSE(ln.ok());
  EXPECT_THAT(ln.error().message(),
              StartsWith("socket path exceeds 100 bytes and its directory is not enterable: "));
}

TEST(SocketTest, DialErrors) {
  base::TempDir dir;
  // Nobody there: the file is missing.
  base::Result<std::unique_ptr<Conn>> c =
      Dial((dir.path() / "none").string(), std::chrono::seconds(1));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrNotExist)) << c.error();

  // A socket file without a listener refuses.
  const std::string path = (dir.path() / "stale").string();
  {
    base::Result<std::unique_ptr<Listener>> ln = Listen(path);
    ASSERT_TRUE(ln.ok());
  }
  c = Dial(path, std::chrono::seconds(1));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(base::Errno(c.error()), ECONNREFUSED) << c.error();
}

TEST(SocketTest, CloseWakesAccept) {
  base::TempDir dir;
  base::Result<std::unique_ptr<Listener>> ln = Listen((dir.path() / "sock").string());
  ASSERT_TRUE(ln.ok());
  base::Error err;
  std::thread acceptor([&] {
    base::Result<std::unique_ptr<Conn>> c = (*ln)->Accept();
    err = c.ok() ? base::Error() : c.error();
  });
  (*ln)->Close();
  acceptor.join();
  EXPECT_TRUE(base::Is(err, base::ErrClosed)) << err;
  // The socket file stays.
  EXPECT_TRUE(fs::exists(dir.path() / "sock"));
}

}  // namespace
}  // namespace tv::sbridge::proto
