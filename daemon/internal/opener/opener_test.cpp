/*
 * Tests OpenerProgram's name mapping and OSOpener against a fake xdg-open, the only one on PATH,
 * which records its argument count, first argument, pid and session id in a file moved into place
 * whole. The cases cover an empty path, a missing opener and a real start.
 */
#include "opener/opener.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/command.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/strings.h"
#include "base/testing.h"

namespace tv::opener {
namespace {

namespace fs = std::filesystem;

// WaitForFile polls for a file that a started child writes (renamed into
// place whole), for as long as a slow machine may need.
base::Result<std::string> WaitForFile(const fs::path& path) {
  // 3000 rounds of 10 ms bound the wait at about 30 seconds; if the file never appears, ReadFile's
  // error comes back instead.
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::ReadFile(path);
}

TEST(OpenerProgramTest, EachSystemHasItsOwn) {
  EXPECT_EQ(OpenerProgram("darwin"), "open");
  EXPECT_EQ(OpenerProgram("linux"), "xdg-open");
}

class OSOpenerTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path out_ = dir_.path() / "out";
  // With PATH set to bin_ alone, LookPath finds nothing until InstallFakeOpener runs.
  base::ScopedEnv path_{"PATH", bin_.string()};

  void SetUp() override { ASSERT_FALSE(base::MkdirAll(bin_, 0755)); }

  // InstallFakeOpener puts an xdg-open on PATH that records its arguments,
  // its pid and its session id.
  void InstallFakeOpener() {
    // The sixth field of /proc/$$/stat is the session id, and %% reaches the script as printf's
    // %s.
    std::string script = base::Sprintf(
        "#!/bin/sh\n"
        "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
        "printf '%%s\\n' \"$#\" \"$1\" \"$$\" \"$sid\" > %s.tmp\n"
        "/bin/mv %s.tmp %s\n",
        out_, out_, out_);
    ASSERT_FALSE(base::WriteFile(bin_ / "xdg-open", script, 0755));
  }
};

TEST_F(OSOpenerTest, EmptyPathStartsNothing) {
  InstallFakeOpener();
  OSOpener opener;
  base::Error err = opener.Open(base::Background(), "");
  EXPECT_EQ(err.message(), "no path to open");
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(OSOpenerTest, MissingOpenerIsNamed) {
  OSOpener opener;
  base::Error err = opener.Open(base::Background(), "/tmp");
  EXPECT_EQ(err.message(),
            "no desktop opener (xdg-open) on this host: exec: \"xdg-open\": executable file not "
            "found in $PATH");
  EXPECT_TRUE(base::Is(err, base::ErrNotFound));
}

TEST_F(OSOpenerTest, RunsTheOpenerInASessionOfItsOwn) {
  InstallFakeOpener();
  OSOpener opener;
  const std::string path = dir_.path().string() + "/a folder/it's $HOME";
  ASSERT_FALSE(opener.Open(base::Background(), path));
  base::Result<std::string> out = WaitForFile(out_);
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<std::string> lines = base::SplitLines(*out);
  ASSERT_EQ(lines.size(), 4u) << *out;
  EXPECT_EQ(lines[0], "1") << "the path must be the only argument";
  EXPECT_EQ(lines[1], path);
  // A process's session id equals its pid only when it leads that session, which new_session makes
  // the opener do.
  EXPECT_EQ(lines[2], lines[3]) << "the opener should lead its own session";
}

}  // namespace
}  // namespace tv::opener
