/*
 * Builds a small tree with Copy and checks file reads, missing files, folders read as files,
 * directory listings at the root and below, and that a copy outlives the tree it came from.
 */
#include "base/embed.h"

#include <gtest/gtest.h>

namespace tv::base {
namespace {

EmbedFS Tree() {
  return EmbedFS::Copy({{"m/r/b.toml", "B"},
                        {"m/r/a.toml", "A"},
                        {"m/r.x/c", "C"},  // sorts between "m/r" and "m/r/" by path
                        {"m/local/x.toml", "X"},
                        {"top", "T"}});
}

TEST(EmbedFSTest, ReadFile) {
  EmbedFS fs = Tree();
  Result<std::string_view> a = fs.ReadFile("m/r/a.toml");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "A");

  Result<std::string_view> missing = fs.ReadFile("m/r/z.toml");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open m/r/z.toml: file does not exist");

  Result<std::string_view> dir = fs.ReadFile("m/r");
  EXPECT_EQ(dir.error().message(), "read m/r: is a directory");
}

TEST(EmbedFSTest, ReadDirListsNamesSortedWithFolders) {
  EmbedFS fs = Tree();
  struct Case {
    const char* dir;
    std::vector<std::pair<std::string, bool>> want;
  };
  // For "m" the scan meets "m/local", "m/r.x", "m/r/a", "m/r/b" in that order, because '.' sorts
  // before '/'. That yields local, r.x, r, r; the second r is dropped, and the name sort then puts
  // r before r.x.
  const Case cases[] = {
      {".", {{"m", true}, {"top", false}}},
      {"", {{"m", true}, {"top", false}}},
      {"m", {{"local", true}, {"r", true}, {"r.x", true}}},  // one entry per folder
      {"m/r", {{"a.toml", false}, {"b.toml", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Result<std::vector<EmbedFS::DirEntry>> got = fs.ReadDir(c.dir);
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& e : *got) names.emplace_back(e.name, e.is_dir);
    EXPECT_EQ(names, c.want);
  }
  EXPECT_TRUE(Is(fs.ReadDir("m/nope").error(), ErrNotExist));
}

TEST(EmbedFSTest, CopiesShareOwnedBytes) {
  EmbedFS copy;
  {
    // fs is destroyed at the brace; copy can still read because both share the deque that Copy
    // filled.
    EmbedFS fs = Tree();
    copy = fs;
  }
  Result<std::string_view> top = copy.ReadFile("top");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, "T");
}

}  // namespace
}  // namespace tv::base
