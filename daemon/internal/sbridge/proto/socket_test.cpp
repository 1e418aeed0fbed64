#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "sbridge/proto/proto.h"

namespace tv::sbridge::proto {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SocketPath makes the folders for a socket path of exactly length bytes
// under dir.
std::string SocketPath(const base::TempDir& dir, size_t length) {
  std::string path = dir.path().string();
  std::string folder = path + "/";
  while (folder.size() + 40 < length) folder += std::string(30, 'd') + "/";
  fs::create_directories(folder);
  return folder + std::string(length - folder.size(), 's');
}

// DialFolders counts the "tv-dial-" folders made and removed in /tmp while fn
// runs.
std::pair<int, int> DialFolders(const std::function<void()>& fn) {
  base::UniqueFd in(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  EXPECT_TRUE(in);
  EXPECT_GE(inotify_add_watch(in.get(), "/tmp", IN_CREATE | IN_DELETE | IN_ONLYDIR), 0);
  fn();
  int made = 0, removed = 0;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0 && std::string(ev->name).starts_with("tv-dial-")) {
        if (ev->mask & IN_CREATE) made++;
        if (ev->mask & IN_DELETE) removed++;
      }
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return {made, removed};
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
    auto [made, removed] = DialFolders([&] {
      base::Result<std::unique_ptr<Conn>> c = Dial(path, std::chrono::seconds(5));
      ASSERT_TRUE(c.ok()) << c.error();
      ExpectEcho(**c);
    });
    // Paths over 100 bytes go through a folder under /tmp that is gone again.
    EXPECT_EQ(made, length > kMaxSunPath ? 1 : 0);
    EXPECT_EQ(removed, made);
  }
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

  // A base name too long for the /tmp detour.
  std::string long_name = SocketPath(dir, 40) + std::string(90, 'n');
  c = Dial(long_name, std::chrono::seconds(1));
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), StartsWith("socket name \"ssssss"));
  EXPECT_THAT(c.error().message(), HasSubstr("is too long to dial"));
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
