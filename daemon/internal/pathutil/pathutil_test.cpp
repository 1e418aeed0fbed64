#include "pathutil/pathutil.h"

#include <gtest/gtest.h>

#include "base/scoped_env.h"

namespace tv::pathutil {
namespace {

struct ResolveCase {
  const char* raw;
  const char* base;  // nullptr: Resolve, else ResolveFrom against it
  const char* want;  // the clean path, or the exact error text
  bool ok;
};

void RunResolveCases(const std::vector<ResolveCase>& cases) {
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " from " + (c.base ? c.base : "(none)"));
    base::Result<std::string> got = c.base ? ResolveFrom(c.raw, c.base) : Resolve(c.raw);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(ResolveTest, ExpandsCleansAndRequiresAbsolute) {
  base::ScopedEnv home("HOME", "/home/u");
  RunResolveCases({
      {"~", nullptr, "/home/u", true},
      {"~/x/../y", nullptr, "/home/u/y", true},
      {"/a//b/./c/", nullptr, "/a/b/c", true},
      // Only the caller's own home folder expands; ~bob is a relative name.
      {"~other/x", nullptr, "path must be absolute (got \"~other/x\")", false},
      {"relative/dir", nullptr, "path must be absolute (got \"relative/dir\")", false},
      // White space is not trimmed, so a padded absolute path is relative.
      {" /a", nullptr, "path must be absolute (got \" /a\")", false},
      {"", nullptr, "path must be absolute (got \"\")", false},
  });
}

TEST(ResolveTest, TildeWithoutHomeFails) {
  base::ScopedEnv home("HOME", std::nullopt);
  base::Result<std::string> got = Resolve("~/x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "cannot expand ~: $HOME is not defined");
  // A path that needs no home folder still resolves.
  EXPECT_EQ(Resolve("/x").value_or(""), "/x");
}

TEST(ResolveFromTest, JoinsOnlyUnanchoredPaths) {
  base::ScopedEnv home("HOME", "/home/u");
  RunResolveCases({
      {"child", "/base", "/base/child", true},
      {"../up", "/base/sub", "/base/up", true},
      {"/abs", "/base", "/abs", true},
      {"", "/base/", "/base", true},
      {"~/x", "/base", "/home/u/x", true},
      {"child", "rel", "path must be absolute (got \"rel/child\")", false},
      {"child", "", "path must be absolute (got \"child\")", false},
  });
}

TEST(IsAnchoredTest, TildeOrSlashFirst) {
  EXPECT_TRUE(IsAnchored("~"));
  EXPECT_TRUE(IsAnchored("~bob/x"));
  EXPECT_TRUE(IsAnchored("/"));
  EXPECT_FALSE(IsAnchored(" /a"));
  EXPECT_FALSE(IsAnchored("a/~"));
  EXPECT_FALSE(IsAnchored(""));
}

TEST(WithinTest, LexicalContainment) {
  const struct {
    const char* path;
    const char* dir;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/", "/a/b", true},
      {"/a/b/c", "/a/b", true}, {"/a/b/../b/c", "/a/b", true},
      {"/a/bc", "/a/b", false},  // a shared name prefix is not containment
      {"/a", "/a/b", false},    {"/a/b/..", "/a/b", false},
      {"/x", "/", true},        {"a/b", "a", true},
      {"..x/y", ".", true},  // "..x" is a name, not a step up
      {"rel", "/a", false},     {"/a/rel", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.dir);
    EXPECT_EQ(Within(c.path, c.dir), c.want);
  }
}

}  // namespace
}  // namespace tv::pathutil
