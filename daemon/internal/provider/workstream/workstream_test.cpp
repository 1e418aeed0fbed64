/*
 * Tests Prepare and Discard against real git repositories in a temporary folder. PrepareTest
 * isolates git once per suite and gives each test a committed repository "app" holding a README,
 * and DiscardTest adds a managed workstreams root beside it. The Prepare tests pin the order in
 * which refusals come, show that in-place ignores the destination, check where worktree branches
 * start, and check which folders a copy skips. The Discard tests check that only copy and worktree
 * remove anything, and that a copy is refused when links lead out of its root or when it holds the
 * project.
 */
#include "provider/workstream/workstream.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/testing.h"
#include "provider/workstream/testrepo.h"

namespace tv::provider::workstream {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testrepo::Git;

class PrepareTest : public ::testing::Test {
 protected:
  // Shuts out the user's and the system's git configuration once for the whole suite, before any
  // repository is made.
  static void SetUpTestSuite() { testrepo::IsolateGit(); }
  void SetUp() override {
    project_ = tmp_.path() / "app";
    // One commit on main gives new worktree branches something to start at.
    testrepo::InitRepo(project_);
    // An untracked file that the copy and discard tests look for in the copy or in the surviving
    // project.
    ASSERT_FALSE(base::WriteFile(project_ / "README", "hello\n"));
  }
  // Names a path beside the project, inside the same temporary folder.
  std::string Path(const std::string& name) const { return (tmp_.path() / name).string(); }

  base::TempDir tmp_;
  fs::path project_;
};

// Each case passes every check before the one it fails, and its expected prefix names that check,
// so together the cases pin Prepare's order. For example, the a..b case uses a repository with no
// commit yet and still gets the branch-name error.
TEST_F(PrepareTest, RefusalsInOrder) {
  const fs::path empty = tmp_.path() / "empty";
  testrepo::InitRepo(empty, false);
  // An existing folder, which the copy refuses as its destination.
  fs::create_directories(Path("taken"));
  struct Case {
    const char* why;
    std::string strategy, project, branch, base_ref, dest;
    bool git_backed;
    std::string want;
  };
  const std::string project = project_.string();
  const Case cases[] = {
      {"unknown strategy", "zip", project, "", "", Path("d"), true,
       "unknown filesystem strategy \"zip\""},
      {"copy needs a destination", "copy", project, "", "", "", false,
       "copy strategy requires a destination directory"},
      {"copy refuses an existing destination", "copy", project, "", "", Path("taken"), false,
       "copy project: destination"},
      {"worktree needs git before a branch", "worktree", project, "", "", Path("d"), false,
       "worktree strategy requires a git-backed project"},
      {"worktree needs a branch", "worktree", project, "", "", Path("d"), true,
       "worktree strategy requires a branch name"},
      {"branch checked before the repository", "worktree", empty.string(), "a..b", "", Path("d"),
       true, "branch name \"a..b\" contains forbidden pattern \"..\""},
      {"no commit yet", "worktree", empty.string(), "feature", "", Path("d"), true,
       "worktree strategy requires at least one commit"},
      {"destination checked after git", "worktree", project, "feature", "", "", true,
       "worktree strategy requires a destination directory"},
      {"the project folder counts as another worktree", "worktree", project, "main", "", Path("d"),
       true, "branch \"main\" is checked out in another worktree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    base::Result<std::string> dir = Prepare(base::Background(), c.strategy, c.project, c.branch,
                                            c.base_ref, c.dest, c.git_backed);
    ASSERT_FALSE(dir.ok());
    EXPECT_THAT(dir.error().message(), StartsWith(c.want));
    // No failing case may leave d behind, whichever check stopped it.
    EXPECT_FALSE(fs::exists(Path("d")));
  }
}

TEST_F(PrepareTest, InPlaceIgnoresTheDestination) {
  base::Result<std::string> dir =
      Prepare(base::Background(), kStrategyInPlace, project_.string(), "x", "", Path("dest"), true);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, project_.string());
  EXPECT_FALSE(fs::exists(Path("dest")));
}

TEST_F(PrepareTest, WorktreeOnNewAndExistingBranches) {
  // old is made at the first commit and then main moves on, so the fresh worktree's HEAD shows
  // which base it took.
  Git(project_, {"branch", "old"});
  Git(project_, {"commit", "-q", "--allow-empty", "-m", "second"});
  const std::string first = Git(project_, {"rev-parse", "old"});

  // A new branch starts at the base ref; an existing one ignores it, even a bad one.
  base::Result<std::string> fresh = Prepare(base::Background(), kStrategyWorktree,
                                            project_.string(), "fresh", "old", Path("a"), true);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  // fresh started at old's commit, not at main's newer head.
  EXPECT_EQ(Git(Path("a"), {"rev-parse", "HEAD"}), first);
  EXPECT_EQ(Git(Path("a"), {"symbolic-ref", "--short", "HEAD"}), "fresh");

  base::Result<std::string> reused = Prepare(base::Background(), kStrategyWorktree,
                                             project_.string(), "old", "nowhere", Path("b"), true);
  ASSERT_TRUE(reused.ok()) << reused.error().message();
  EXPECT_EQ(*reused, Path("b"));
  EXPECT_EQ(Git(Path("b"), {"symbolic-ref", "--short", "HEAD"}), "old");

  // old is now checked out in b, so a second worktree on it is refused.
  base::Result<std::string> again =
      Prepare(base::Background(), kStrategyWorktree, project_.string(), "old", "", Path("c"), true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "branch \"old\" is checked out in another worktree");

  // A new branch from a ref that does not exist gets past the checks and fails inside the worktree
  // add.
  base::Result<std::string> bad = Prepare(base::Background(), kStrategyWorktree, project_.string(),
                                          "other", "nowhere", Path("c"), true);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("could not create the worktree: "));
}

TEST_F(PrepareTest, CopyLeavesOutGitAndNodeModules) {
  // node_modules is expected to be left out by the default copy excludes, as .git is.
  fs::create_directories(project_ / "node_modules" / "x");
  base::Result<std::string> dir =
      Prepare(base::Background(), kStrategyCopy, project_.string(), "", "", Path("copy"), false);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_TRUE(fs::exists(Path("copy") + "/README"));
  EXPECT_FALSE(fs::exists(Path("copy") + "/.git"));
  EXPECT_FALSE(fs::exists(Path("copy") + "/node_modules"));
}

class DiscardTest : public PrepareTest {
 protected:
  void SetUp() override {
    PrepareTest::SetUp();
    root_ = Path("root");
    fs::create_directories(root_);
  }
  std::string root_;
};

TEST_F(DiscardTest, LeavesOtherStrategiesAlone) {
  // Covers an empty and an unknown strategy too; each passes the project folder as dir, and the
  // folder must survive.
  for (const char* strategy : {"in-place", "", "zip"}) {
    SCOPED_TRACE(strategy);
    EXPECT_FALSE(
        Discard(base::Background(), strategy, project_.string(), project_.string(), root_));
    EXPECT_TRUE(fs::exists(project_ / "README"));
  }
}

TEST_F(DiscardTest, RemovesWorktreesAndCopies) {
  const std::string worktree = root_ + "/app-wt";
  ASSERT_TRUE(
      Prepare(base::Background(), kStrategyWorktree, project_.string(), "wt", "", worktree, true)
          .ok());
  // Discard gives an empty error on success, which tests false.
  EXPECT_FALSE(Discard(base::Background(), kStrategyWorktree, project_.string(), worktree, root_));
  EXPECT_FALSE(fs::exists(worktree));
  // The worktree is also unregistered from the project, not just deleted from disk.
  EXPECT_THAT(Git(project_, {"worktree", "list"}), ::testing::Not(HasSubstr("app-wt")));

  // A managed copy under the root, and one typed elsewhere, both go.
  for (const std::string& copy : {root_ + "/app-copy", Path("elsewhere/mine")}) {
    SCOPED_TRACE(copy);
    // The typed copy's parent must exist, because a copy outside the root is held to its parent.
    fs::create_directories(fs::path(copy).parent_path());
    ASSERT_TRUE(
        Prepare(base::Background(), kStrategyCopy, project_.string(), "", "", copy, false).ok());
    EXPECT_FALSE(Discard(base::Background(), kStrategyCopy, project_.string(), copy, root_));
    EXPECT_FALSE(fs::exists(copy));
  }
  EXPECT_TRUE(fs::exists(project_ / "README"));
}

TEST_F(DiscardTest, NeverFollowsALinkAtTheCopysRoot) {
  const fs::path outside = Path("precious");
  fs::create_directories(outside);
  ASSERT_FALSE(base::WriteFile(outside / "keep", "x"));
  for (const std::string& link : {root_ + "/app-copy", Path("typed")}) {
    SCOPED_TRACE(link);
    fs::create_directory_symlink(outside, link);
    EXPECT_FALSE(Discard(base::Background(), kStrategyCopy, project_.string(), link, root_));
    // symlink_status looks at the link itself; checking exists through the link would only report
    // on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(outside / "keep"));
  }
}

TEST_F(DiscardTest, RefusesCopiesThatReachOutsideOrHoldTheProject) {
  const fs::path outside = Path("precious");
  fs::create_directories(outside / "inner");
  // escape sits under the root but points outside it, so a path through it passes the textual
  // check and fails once resolved.
  fs::create_directory_symlink(outside, root_ + "/escape");
  struct Case {
    const char* why;
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {"a link on the way leads out of the root", root_ + "/escape/inner", "is not inside"},
      {"the project folder itself", project_.string(), "the project folder"},
      {"a folder that holds the project", tmp_.path().string(), "the project folder"},
  };
  // The third case lies outside the root and is held to its own parent, yet it is refused because
  // the project lies inside it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    base::Error err = Discard(base::Background(), kStrategyCopy, project_.string(), c.dir, root_);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
  }
  // Neither the escape's target nor the project may lose anything to the refused calls.
  EXPECT_TRUE(fs::exists(outside / "inner"));
  EXPECT_TRUE(fs::exists(project_ / "README"));
}

}  // namespace
}  // namespace tv::provider::workstream
