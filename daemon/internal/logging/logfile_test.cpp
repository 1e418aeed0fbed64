// Tests of the daemon's log file: what it opens, and what it rotates.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/testing.h"
#include "logging/logging.h"

namespace tv::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kLine[] = "a line of thirty-two bytes long\n";  // 32 bytes
constexpr char kRotationFailed[] = "msg=\"log rotation failed";

// LogDir is a data directory with the names of the daemon's log.
struct LogDir {
  base::TempDir dir;
  std::string log = (dir.path() / "daemon.log").string();
  std::string old = log + ".1";
};

std::string Slurp(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text.ok() ? *text : std::string();
}

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ReturnsWithin runs fn on a thread and reports whether it returned in
// time. When it did not, a reader opens the FIFO at fifo so that an open
// blocked on it returns, and the test fails instead of hanging.
bool ReturnsWithin(const std::function<void()>& fn, const std::string& fifo) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    fn();
    done.set_value();
  });
  bool in_time = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  base::UniqueFd rescue;
  if (!in_time) rescue.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  runner.join();
  return in_time;
}

// DescriptorsUsedUp takes every descriptor the process may still open, so
// that an open fails with EMFILE, as under a flood of connections, until it
// is gone.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    base::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(null);
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);  // a few to take
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::fcntl(null.get(), F_DUPFD_CLOEXEC, 0)) >= 0;) held_.emplace_back(fd);
    EXPECT_EQ(errno, EMFILE);
    held_.push_back(std::move(null));
  }
  ~DescriptorsUsedUp() {
    held_.clear();
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0);
  }

 private:
  rlimit saved_{};
  std::vector<base::UniqueFd> held_;
};

TEST(OpenLogFileTest, OnlyARegularFileOfThisUser) {
  LogDir d;
  const std::string victim = (d.dir.path() / "victim").string();
  ASSERT_FALSE(base::WriteFile(victim, "theirs\n", 0600));
  const std::string fifo = (d.dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (d.dir.path() / "folder").string();
  fs::create_directory(folder);
  const std::string link = (d.dir.path() / "link").string();
  fs::create_symlink(victim, link);
  const std::string foreign = (d.dir.path() / "foreign").string();
  ASSERT_FALSE(base::WriteFile(foreign, "", 0666));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  struct Case {
    std::string path;
    Create create;
    const char* error;  // "": opens
    const char* why;
  } cases[] = {
      {d.log, Create::kNo, "no such file", "missing, not to be made"},
      {d.log, Create::kIfMissing, "", "missing, made"},
      {d.log, Create::kIfMissing, "", "there, opened"},
      {d.log, Create::kNo, "", "there, opened again"},
      {d.log, Create::kNew, "file exists", "the name is taken"},
      {link, Create::kIfMissing, "too many levels of symbolic links", "a link is not followed"},
      {link, Create::kNew, "file exists", "nor made through"},
      {fifo, Create::kIfMissing, "no such device", "a FIFO without a reader"},
      {folder, Create::kIfMissing, "is a directory", "a folder"},
      {foreign, Create::kNo, root ? "owned by another user" : "", "another user's file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    base::Result<base::UniqueFd> fd = OpenLogFile(c.path, c.create);
    if (*c.error == '\0') {
      ASSERT_TRUE(fd.ok()) << fd.error().message();
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "blocking again, a plain file";
      continue;
    }
    ASSERT_FALSE(fd.ok());
    EXPECT_THAT(base::ToLowerASCII(fd.error().message()), HasSubstr(c.error));
  }
  struct stat st {};
  ASSERT_EQ(::stat(d.log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(victim), "theirs\n");

  // A FIFO with a reader opens at once, and is refused.
  base::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  base::Result<base::UniqueFd> fd = OpenLogFile(fifo, Create::kNo);
  ASSERT_FALSE(fd.ok());
  EXPECT_THAT(fd.error().message(), HasSubstr("not a regular file"));
}

// The daemon's own log is rotated while lines come from many threads: no
// line is lost or torn, the old generation stays within the cap, and the
// other descriptor on the same file (standard output) moves to the new one.
TEST(OwnLogWriterTest, RotatesItsOwnFileKeepingEveryLine) {
  LogDir d;
  // As ensure-running hands the log to the daemon.
  base::Result<base::UniqueFd> err = OpenLogFile(d.log, Create::kIfMissing);
  ASSERT_TRUE(err.ok());
  base::UniqueFd out(::open(d.log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(out);
  constexpr uint64_t kCap = 16 << 10;
  ConsoleHandler console(OwnLogWriter(err->get(), d.log, kCap, {out.get()}), NewLevel(LevelInfo));
  // About 1.5 caps in all: one rotation, so both generations hold every line.
  constexpr int kThreads = 4, kLines = 70;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&console, t] {
      for (int i = 0; i < kLines; ++i) {
        Attr attrs[] = {{"t", t}, {"i", i}, {"pad", std::string(40, 'p')}};
        ASSERT_FALSE(console.Handle(Entry{base::Now(), LevelInfo, "line", attrs}));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  ASSERT_FALSE(base::WriteAll(out.get(), "from stdout\n"));

  const std::string old_text = Slurp(d.old), new_text = Slurp(d.log);
  EXPECT_FALSE(old_text.empty());
  EXPECT_LE(old_text.size(), kCap);
  EXPECT_THAT(new_text, ::testing::EndsWith("from stdout\n"));
  std::set<std::string> seen;
  for (const std::string* text : {&old_text, &new_text}) {
    for (const std::string& line : base::SplitLines(*text)) {
      if (line.empty() || line == "from stdout") continue;
      size_t at = line.find(" msg=line t=");
      ASSERT_NE(at, std::string::npos) << "torn line: " << line;
      EXPECT_TRUE(seen.insert(line.substr(at)).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  struct stat named {}, now {};
  ASSERT_EQ(::stat(d.log.c_str(), &named), 0);
  ASSERT_EQ(::fstat(err->get(), &now), 0);
  EXPECT_EQ(now.st_ino, named.st_ino) << "the writer's descriptor moved to the new file";
  EXPECT_EQ(named.st_mode & 0777, 0600u);
}

// What the daemon was handed is only written to: whatever daemon.log is
// meanwhile, nothing is renamed, nothing followed, nothing waited for.
TEST(OwnLogWriterTest, NeverRotatesWhatItWasHanded) {
  enum class AtLog { kNothing, kLinkToHanded, kFifo, kOtherFile };
  enum class Handed { kPipe, kUnlinkedLog, kFileInSharedFolder };
  struct Case {
    Handed handed;
    AtLog at_log;
    const char* why;
  } cases[] = {
      {Handed::kPipe, AtLog::kNothing, "a pipe"},
      {Handed::kUnlinkedLog, AtLog::kNothing, "daemon.log, removed since"},
      {Handed::kFileInSharedFolder, AtLog::kNothing, "a file in a sticky folder"},
      {Handed::kFileInSharedFolder, AtLog::kLinkToHanded, "daemon.log links to it"},
      {Handed::kFileInSharedFolder, AtLog::kFifo, "daemon.log is a FIFO"},
      {Handed::kFileInSharedFolder, AtLog::kOtherFile, "daemon.log is another file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LogDir d;
    base::TempDir shared_dir;
    ASSERT_EQ(::chmod(shared_dir.path().c_str(), 01777), 0);
    const std::string handed = (shared_dir.path() / "serve.log").string();
    base::UniqueFd fd, read_end;
    switch (c.handed) {
      case Handed::kPipe: {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        read_end.reset(p[0]);
        fd.reset(p[1]);
        break;
      }
      case Handed::kUnlinkedLog:
        fd.reset(::open(d.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::unlink(d.log.c_str()), 0);
        break;
      case Handed::kFileInSharedFolder:
        fd.reset(::open(handed.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        break;
    }
    ASSERT_TRUE(fd);
    switch (c.at_log) {
      case AtLog::kNothing:
        break;
      case AtLog::kLinkToHanded:
        fs::create_symlink(handed, d.log);
        break;
      case AtLog::kFifo:
        ASSERT_EQ(::mkfifo(d.log.c_str(), 0600), 0);
        break;
      case AtLog::kOtherFile:
        ASSERT_FALSE(base::WriteFile(d.log, "other\n", 0600));
        break;
    }
    ASSERT_TRUE(ReturnsWithin(
        [&] {
          Writer w = OwnLogWriter(fd.get(), d.log, 8);
          for (int i = 0; i < 4; ++i) ASSERT_FALSE(w(kLine));
        },
        d.log));
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.old)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(handed + ".1")));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    if (c.handed == Handed::kPipe) {
      char buf[256];
      EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 4 * 32);
    } else {
      EXPECT_EQ(st.st_size, 4 * 32);
      EXPECT_EQ(st.st_nlink, c.handed == Handed::kUnlinkedLog ? 0u : 1u) << "never renamed";
    }
    if (c.handed == Handed::kFileInSharedFolder) {
      EXPECT_EQ(Slurp(handed).size(), 4u * 32);
    }
    fs::file_status at = fs::symlink_status(d.log);
    switch (c.at_log) {
      case AtLog::kNothing:
        EXPECT_FALSE(fs::exists(at)) << "nothing made";
        break;
      case AtLog::kLinkToHanded:
        EXPECT_TRUE(fs::is_symlink(at));
        break;
      case AtLog::kFifo:
        EXPECT_TRUE(fs::is_fifo(at));
        break;
      case AtLog::kOtherFile:
        EXPECT_EQ(Slurp(d.log), "other\n");
        break;
    }
  }
}

// A FIFO or a link at daemon.log.1 is replaced by the rotation, never
// opened or followed.
TEST(OwnLogWriterTest, RotationReplacesWhatLiesAtTheOldName) {
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    LogDir d;
    const std::string victim = (d.dir.path() / "victim").string();
    ASSERT_FALSE(base::WriteFile(victim, "theirs\n", 0600));
    if (fifo) {
      ASSERT_EQ(::mkfifo(d.old.c_str(), 0600), 0);
    } else {
      fs::create_symlink(victim, d.old);
    }
    base::Result<base::UniqueFd> fd = OpenLogFile(d.log, Create::kIfMissing);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(ReturnsWithin(
        [&] {
          Writer w = OwnLogWriter(fd->get(), d.log, 64);
          for (int i = 0; i < 3; ++i) ASSERT_FALSE(w(kLine));
        },
        d.old));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.old)));
    EXPECT_EQ(Slurp(d.old), std::string(kLine) + kLine);
    EXPECT_EQ(Slurp(d.log), kLine);
    EXPECT_EQ(Slurp(victim), "theirs\n");
  }
}

// A rotation that cannot be made is said once, the lines go on to the old
// file, and a later rotation works once the cause has gone.
TEST(OwnLogWriterTest, FailedRotationSaysSoOnce) {
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "daemon.log.1 is a folder" : "daemon.log names another file");
    LogDir d;
    base::Result<base::UniqueFd> fd = OpenLogFile(d.log, Create::kIfMissing);
    ASSERT_TRUE(fd.ok());
    const std::string moved = (d.dir.path() / "moved.log").string();
    if (folder) {
      fs::create_directories(d.old + "/inside");
    }
    Writer w = OwnLogWriter(fd->get(), d.log, 64);
    if (!folder) {
      fs::rename(d.log, moved);
      ASSERT_FALSE(base::WriteFile(d.log, "other\n", 0600));
    }
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(w(kLine));
    const std::string written = Slurp(folder ? d.log : moved);
    EXPECT_EQ(Count(written, kRotationFailed), 1u) << written;
    EXPECT_EQ(Count(written, kLine), 20u);
    EXPECT_TRUE(fs::is_directory(d.old) == folder);
    if (!folder) {
      EXPECT_EQ(Slurp(d.log), "other\n");
      continue;
    }
    // The next try comes within another 64 bytes.
    fs::remove_all(d.old);
    std::string before_rotation = written;
    for (int i = 0; i < 4 && !fs::exists(d.old); ++i) {
      ASSERT_FALSE(w(kLine));
      if (!fs::exists(d.old)) before_rotation += kLine;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.old))) << "rotated once it could";
    EXPECT_EQ(Slurp(d.old), before_rotation);
    EXPECT_EQ(Slurp(d.log), kLine);
  }
}

// When the new log cannot be made after the old one was moved (here: no
// descriptor left), the lines go on to daemon.log.1 and each line tries
// again, so daemon.log comes back with the first line after the cause has
// gone and rotates as before. Whatever holds the name meanwhile is never
// opened, and the failure is said once.
TEST(OwnLogWriterTest, TheNewLogComesBackAfterAFailedCreation) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "then the name is taken for a while" : "no descriptor left");
    LogDir d;
    base::Result<base::UniqueFd> fd = OpenLogFile(d.log, Create::kIfMissing);
    ASSERT_TRUE(fd.ok());
    base::UniqueFd out(::open(d.log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));  // as stdout
    ASSERT_TRUE(out);
    Writer w = OwnLogWriter(fd->get(), d.log, 64, {out.get()});
    std::string moved = std::string(kLine) + kLine;
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(w(kLine));
    {
      DescriptorsUsedUp used_up;
      for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(w(kLine));
        moved += kLine;
      }
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.log))) << "moved, and none made";
    const std::string victim = (d.dir.path() / "victim").string();
    if (taken) {
      ASSERT_FALSE(base::WriteFile(victim, "theirs\n", 0600));
      fs::create_symlink(victim, d.log);
      for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(w(kLine));
        moved += kLine;
      }
      EXPECT_EQ(Slurp(victim), "theirs\n") << "never opened";
      fs::remove(d.log);
    }
    ASSERT_FALSE(w("back\n"));
    ASSERT_FALSE(base::WriteAll(out.get(), "from stdout\n"));
    const std::string old_text = Slurp(d.old);
    EXPECT_EQ(Count(old_text, kRotationFailed), 1u) << old_text;
    EXPECT_EQ(Count(old_text, kLine), Count(moved, kLine)) << old_text;
    EXPECT_EQ(Slurp(d.log), "back\nfrom stdout\n");
    struct stat named {}, now {};
    ASSERT_EQ(::lstat(d.log.c_str(), &named), 0);
    ASSERT_EQ(::fstat(fd->get(), &now), 0);
    EXPECT_EQ(now.st_ino, named.st_ino) << "the writer's descriptor moved to the new file";
    EXPECT_EQ(named.st_mode & 0777, 0600u);

    // And it rotates again at the cap, saying nothing.
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(w(kLine));
    EXPECT_EQ(Slurp(d.old), std::string("back\nfrom stdout\n") + kLine);
    EXPECT_EQ(Slurp(d.log), kLine);
  }
}

}  // namespace
}  // namespace tv::logging
