/*
 * Tests the zoom package against its header: Next and Clamp through case tables, the Store's
 * fallbacks on load and its in-place save, where DefaultStore looks under the environment, and the
 * page script per system. Every table case carries a fault text in SCOPED_TRACE, so a failed
 * expectation names its case. The last test is built only when TV_NODE is defined: it runs the
 * script under node with a harness and looks for its pass line.
 */
#include "desktop/internal/zoom/zoom.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/context.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/testing.h"

namespace tv::desktop::zoom {
namespace {

TEST(NextTest, Steps) {
  struct Case {
    int step;
    double current;
    double want;
    const char* fault;
  };
  // The level is rounded to a whole percent before the step: 0.994 is 99.4 %, which rounds to 99,
  // and one step gives 1.09. 0.995 rounds to 100 and gives 1.1. 1.234 gives 123 and then 133, so a
  // step never snaps to a multiple of ten.
  const Case cases[] = {
      {1, 1.0, 1.1, "a step in"},
      {-1, 1.0, 0.9, "a step out"},
      {1, 3.0, 3.0, "the top is kept"},
      {-1, 0.5, 0.5, "the bottom is kept"},
      {0, 2.7, 1.0, "reset"},
      {5, 1.0, 1.1, "only the sign of the step counts"},
      {-7, 1.0, 0.9, "only the sign of a negative step counts"},
      {1, 0.994, 1.09, "99.4 rounds down"},
      {1, 0.995, 1.1, "99.5 rounds up"},
      {1, 1.234, 1.33, "a level off the grid stays off it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so a sum such as 1.0 plus 0.1 still
    // matches 1.1.
    EXPECT_DOUBLE_EQ(Next(c.step, c.current), c.want);
  }
}

TEST(ClampTest, Bounds) {
  EXPECT_DOUBLE_EQ(Clamp(0.2), 0.5);
  EXPECT_DOUBLE_EQ(Clamp(5), 3.0);
  EXPECT_DOUBLE_EQ(Clamp(1.7), 1.7);
}

TEST(StoreTest, LoadTable) {
  base::TempDir dir;
  struct Case {
    const char* contents;  // nullptr: no file
    double want;
    const char* fault;
  };
  // Zero, negative and unparsable values fall back to 1.0 and are not clamped, while a positive
  // level out of range is clamped: 5 gives 3.0 but 0 gives 1.0. Trailing text makes the whole file
  // unparsable.
  const Case cases[] = {
      {R"({"zoom":1.2})", 1.2, "a saved level"},
      {R"({"zoom":5})", 3.0, "too large is clamped"},
      {R"({"zoom":0.2})", 0.5, "too small is clamped"},
      {R"({"zoom":0})", 1.0, "zero"},
      {R"({"zoom":-1})", 1.0, "negative"},
      {R"({})", 1.0, "no zoom member"},
      {R"({"zoom":"big"})", 1.0, "not a number"},
      {"garbage", 1.0, "not JSON"},
      {R"({"zoom":1.2} trailing)", 1.0, "text after the object"},
      {nullptr, 1.0, "a missing file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case gets its own name (f0.json, f1.json, ...), so the last case finds no file at all
    // and no file left by an earlier case.
    const std::string path = base::Join(dir.path().string(), "f" + std::to_string(n++) + ".json");
    if (c.contents != nullptr) {
      ASSERT_FALSE(base::WriteFile(path, c.contents));
    }
    EXPECT_DOUBLE_EQ(Store{path}.Load(), c.want);
  }
}

TEST(StoreTest, SaveWritesCompactInPlace) {
  base::TempDir dir;
  // Folders a and b do not exist yet, so the first Save has to make them.
  const Store store{base::Join(dir.path().string(), "a", "b", "desktop.json")};
  ASSERT_FALSE(store.Save(1.2));
  EXPECT_EQ(*base::ReadFile(store.path), R"({"zoom":1.2})");
  struct stat before;
  ASSERT_EQ(::stat(store.path.c_str(), &before), 0);
  // The mask drops the file-type bits from st_mode and keeps only the permissions.
  EXPECT_EQ(before.st_mode & 0777, 0644u);

  ASSERT_FALSE(store.Save(1.0));
  EXPECT_EQ(*base::ReadFile(store.path), R"({"zoom":1})") << "a whole level is written as 1";
  struct stat after;
  ASSERT_EQ(::stat(store.path.c_str(), &after), 0);
  // An unchanged inode shows the second save rewrote the file in place, with no temporary file
  // renamed over it.
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, not replaced";
  EXPECT_DOUBLE_EQ(store.Load(), 1.0);
}

TEST(StoreTest, SaveReportsAFolderItCannotMake) {
  base::TempDir dir;
  const std::string blocker = base::Join(dir.path().string(), "file");
  // A regular file stands where a folder must be made, so making the folder fails and Save has to
  // return an error.
  ASSERT_FALSE(base::WriteFile(blocker, "x"));
  EXPECT_TRUE(Store{base::Join(blocker, "desktop.json")}.Save(1.1));
}

TEST(DefaultStoreTest, ConfigFolder) {
  {
    base::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    base::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(DefaultStore()->path, "/cfg/tessavine-desktop/desktop.json");
  }
  {
    // An empty XDG_CONFIG_HOME counts as unset, so the .config folder under HOME is used.
    base::ScopedEnv xdg("XDG_CONFIG_HOME", "");
    base::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(DefaultStore()->path, "/home/u/.config/tessavine-desktop/desktop.json");
  }
  {
    base::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    base::ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(DefaultStore().ok()) << "no configuration folder";
  }
}

TEST(ScriptTest, ModifierPerSystem) {
  EXPECT_THAT(Script("darwin"), ::testing::HasSubstr("var useMeta = true;"));
  EXPECT_THAT(Script("linux"), ::testing::HasSubstr("var useMeta = false;"));
}

#ifdef TV_NODE
TEST(ScriptTest, RunsInAPageWithARecordingZoomFunction) {
  for (const char* goos : {"linux", "darwin"}) {
    SCOPED_TRACE(goos);
    base::TempDir dir;
    const std::string script = base::Join(dir.path().string(), "zoom.js");
    ASSERT_FALSE(base::WriteFile(script, Script(goos)));
    base::Command node({TV_NODE, TV_SCRIPT_HARNESS, script, goos});
    // Output is buffered up to 1 MiB, and standard error is merged into it, so a failure message
    // shows everything node printed.
    node.stdout_io = base::Stdio::Buffer(1 << 20);
    node.stderr_io = base::Stdio::SameAsStdout();
    base::Error err = node.Run(base::Background());
    EXPECT_FALSE(err) << err.message() << "\n" << node.stdout_buffer();
    EXPECT_THAT(node.stdout_buffer(), ::testing::HasSubstr("cases pass"));
  }
}
#endif

}  // namespace
}  // namespace tv::desktop::zoom
