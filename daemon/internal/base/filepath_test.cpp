/*
 * Checks the lexical path helpers against tables of expected results from Go's path/filepath. Each
 * table row is traced through one or two functions under SCOPED_TRACE, so a failure names its
 * input. Only AbsTest touches the process: it reads the working directory with getcwd and compares
 * folders through std::filesystem.
 */
#include "base/filepath.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tv::base {
namespace {

// The tables pin the lexical rules, edge cases first: empty parts, repeated
// slashes, "." and ".." elements, a root that ".." cannot leave.

TEST(CleanTest, MatchesGo) {
  // Each row is {input, expected Clean result}; "..." and "..b" show that only whole "." and ".."
  // elements are special.
  const char* const cases[][2] = {
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"", "."},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../../", "../.."},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},  // nothing above the root
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},  // only "." and ".." are special
      {"a/..b/c", "a/..b/c"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Clean(in), want);
    // Cleaning the expected value again must return it unchanged, so every row also checks that
    // Clean is idempotent.
    EXPECT_EQ(Clean(want), want);  // clean paths stay as they are
  }
}

// Empty parts are skipped before joining, which is why Join("", "") is "" and not ".".
TEST(PathJoinTest, MatchesGo) {
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("/"), "/");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a/b"), "/a/b");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a", "/b"), "a/b");
  EXPECT_EQ(Join("/a", "/b"), "/a/b");
  EXPECT_EQ(Join("a/", ""), "a");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/", "a", "b"), "/a/b");
  // The arguments mix std::string, std::string_view and a C string; "a/../b/c/" cleans to "b/c".
  EXPECT_EQ(Join(std::string("a"), std::string_view("../b"), "c/"), "b/c");
}

TEST(RelTest, MatchesGo) {
  // Each row is {base, target, expected}; joining base with the result and cleaning gives target.
  const char* const cases[][3] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},  // a common prefix is not a common element
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
  };
  for (const auto& [base, target, want] : cases) {
    SCOPED_TRACE(std::string(base) + " -> " + target);
    Result<std::string> rel = Rel(base, target);
    // ASSERT returns from the whole test, so the first failing row stops the remaining rows.
    ASSERT_TRUE(rel.ok()) << rel.error();
    EXPECT_EQ(*rel, want);
  }
}

TEST(RelTest, ImpossibleLexically) {
  // A ".." base cannot be undone lexically, and mixing absolute with relative paths has no answer.
  const char* const cases[][2] = {
      {"..", "."}, {"..", "a"}, {"../..", ".."}, {"a", "/a"}, {"/a", "a"},
  };
  for (const auto& [base, target] : cases) {
    SCOPED_TRACE(std::string(base) + " -> " + target);
    Result<std::string> rel = Rel(base, target);
    ASSERT_FALSE(rel.ok());
    // The error text is pinned in full: "Rel: can't make <target> relative to <base>".
    EXPECT_EQ(rel.error().message(),
              std::string("Rel: can't make ") + target + " relative to " + base);
  }
}

TEST(ElementsTest, MatchGo) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  };
  // Dir cleans its result, so "a//b/../c.x" gives "a" while Base still gives "c.x".
  const Case cases[] = {
      {"", ".", "."},          {".", ".", "."},         {"/.", ".", "/"},
      {"/", "/", "/"},         {"////", "/", "/"},      {"/foo", "foo", "/"},
      {"x/", "x", "x"},        {"abc", "abc", "."},     {"abc/def", "def", "abc"},
      {"a/b/.x", ".x", "a/b"}, {"a/b/c.", "c.", "a/b"}, {"a//b/../c.x", "c.x", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Base(c.path), c.base);
    EXPECT_EQ(Dir(c.path), c.dir);
  }
}

TEST(ElementsTest, ExtAndSplit) {
  // Ext looks only at the last element: "a.dir/b" has none, and ".bashrc" is all extension.
  const char* const exts[][2] = {
      {"path.go", ".go"},    {"path.pb.go", ".go"}, {"a.dir/b", ""},
      {"a.dir/b.go", ".go"}, {"a.dir/", ""},        {".bashrc", ".bashrc"},
  };
  for (const auto& [path, want] : exts) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Ext(path), want);
  }
  // Split keeps every slash in dir: "//x" gives {"//", "x"}, so dir + file rebuilds the path.
  const char* const splits[][3] = {
      {"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a", "", "a"}, {"/", "/", ""}, {"//x", "//", "x"},
  };
  for (const auto& [path, dir, file] : splits) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Split(path), std::make_pair(std::string(dir), std::string(file)));
  }
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(AbsTest, ResolvesAgainstWorkingDirectory) {
  // getcwd writes into buf; a null return means it failed, and the test stops there.
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  // "x/../y/" cleans to "y", so the result should be the working directory plus "y".
  Result<std::string> abs = Abs("x/../y/");
  ASSERT_TRUE(abs.ok()) << abs.error();
  EXPECT_TRUE(IsAbs(*abs));
  EXPECT_EQ(Base(*abs), "y");
  // $PWD may spell the working folder through a link: compare the folders.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(Dir(*abs), buf, ec)) << *abs << " vs " << buf;
  // An absolute input skips the working directory and is only cleaned: "/a/./b/.." gives "/a".
  EXPECT_EQ(Abs("/a/./b/..").value(), "/a");
  // Abs("") cleans to ".", the working directory itself, compared with Abs's own spelling of it
  // from above rather than with getcwd's.
  EXPECT_EQ(Abs("").value(), Clean(Dir(*abs)));
}

}  // namespace
}  // namespace tv::base
