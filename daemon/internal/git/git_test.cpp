/*
 * Exercises the git package against real repositories built in temporary folders, running git
 * under a configuration isolated from the user and system. Scripts named git, put first on PATH,
 * stand in for a git that is slow, stalls, or lacks `worktree list -z`; their background sleeps
 * write pid files so a test can check that a whole process group was ended. GitTest gives every
 * test a fresh repository with one commit on main, and WorktreeListTest adds linked worktrees in
 * each state git reports. Most checks are tables, each row traced with SCOPED_TRACE.
 */
#include "git/git.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "base/unicode.h"
#include "logging/logging.h"
#include "git/git_testing.h"

namespace tv::git {

// Printers so failed comparisons show the records.
void PrintTo(const Ref& r, std::ostream* os) {
  *os << "{" << r.name << ", " << r.branch << ", " << r.checked_out << "}";
}
// ElementsAre and EXPECT_EQ on vectors need equality; every field takes part, so a wrong
// checked_out flag fails the comparison.
bool operator==(const Ref& a, const Ref& b) {
  return a.name == b.name && a.branch == b.branch && a.checked_out == b.checked_out;
}
void PrintTo(const LinkedWorktree& w, std::ostream* os) {
  *os << "{" << w.path << ", " << w.branch << ", missing=" << w.missing << ", deleted=" << w.deleted
      << "}";
}
// All four fields are compared, so missing and deleted are checked separately for each worktree.
bool operator==(const LinkedWorktree& a, const LinkedWorktree& b) {
  return a.path == b.path && a.branch == b.branch && a.missing == b.missing &&
         a.deleted == b.deleted;
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Git runs the same way on a developer's machine and a fresh CI box: no
// user or system configuration, a fixed identity.
class IsolatedGit : public ::testing::Environment {
 public:
  // Runs once, before the first test of the binary, so every fixture and helper below sees the
  // isolated configuration.
  void SetUp() override { testing::IsolateGit(); }
};
// Registering during static initialization puts the environment in place before the tests run;
// gtest owns the IsolatedGit object from here on.
const auto* const kIsolatedGit = ::testing::AddGlobalTestEnvironment(new IsolatedGit);

// RunGit runs git for a fixture and fails the test when git does.
std::string RunGit(const fs::path& dir, std::vector<std::string> args,
                   const std::string& date = "") {
  // With "git" prepended, args[1] is the subcommand, which the failure message names.
  args.insert(args.begin(), "git");
  base::Command cmd(args);
  cmd.dir = dir.string();
  // An empty date inherits the environment; a set one fixes both author and committer dates, which
  // makes the newest-first order of ListRefs predictable.
  if (!date.empty()) {
    std::vector<std::string> env = base::Environ();
    base::SetEnvEntry(env, "GIT_AUTHOR_DATE", date);
    base::SetEnvEntry(env, "GIT_COMMITTER_DATE", date);
    cmd.env = env;
  }
  // stdout and stderr are merged, so git's complaint appears in the failure; a failed run adds a
  // non-fatal failure and returns "" so the test carries on.
  base::Result<std::string> out = cmd.CombinedOutput(base::Background());
  if (!out.ok()) {
    ADD_FAILURE() << "git " << args[1] << " in " << dir << ": " << out.error() << "\n"
                  << cmd.stdout_buffer();
    return "";
  }
  return std::string(base::TrimSpace(*out));
}

// "-b" sets the branch HEAD names even before any commit exists, which the empty-repository test
// relies on.
void InitRepo(const fs::path& dir, const std::string& branch = "main") {
  fs::create_directories(dir);
  RunGit(dir, {"init", "-q", "-b", branch});
}

// --allow-empty commits without staging anything; the default 2020 date makes such commits older
// than the dated ones the tests add.
void Commit(const fs::path& dir, const std::string& message,
            const std::string& date = "2020-01-01T00:00:00Z") {
  RunGit(dir, {"commit", "-q", "--allow-empty", "-m", message}, date);
}

void WriteFile(const fs::path& path, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  // An ASSERT inside a void helper ends only this helper, not the calling test.
  ASSERT_FALSE(base::WriteFile(path, data, mode));
}

base::Context Ctx() { return base::Background(); }

// Path names siblings of repo inside the same temporary folder, so linked worktrees and stray
// folders lie outside the repository.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_.path() / "repo";
    InitRepo(repo_);
    Commit(repo_, "first");
  }
  fs::path Path(const std::string& name) const { return tmp_.path() / name; }

  base::TempDir tmp_;
  fs::path repo_;
};

// Dates: main 2020, feature 2021, hotfix 2022, v2 2023. Local branches come first, newest first:
// hotfix, feature, main; feature and main are checked out (wt-feature and repo). Then remote
// branches and tags are sorted together: v2 (2023), origin/main (pointing at feature, 2021), v0 (a
// lightweight tag on main, 2020). "-dash", "-t" and the symbolic origin/HEAD never appear.
TEST_F(GitTest, ListRefsPutsLocalBranchesFirstAndSkipsOddRefs) {
  RunGit(repo_, {"checkout", "-q", "-b", "feature"});
  Commit(repo_, "feature work", "2021-01-01T00:00:00Z");
  RunGit(repo_, {"checkout", "-q", "main"});
  RunGit(repo_, {"checkout", "-q", "-b", "hotfix"});
  Commit(repo_, "fix", "2022-01-01T00:00:00Z");
  RunGit(repo_, {"checkout", "-q", "main"});
  RunGit(repo_, {"worktree", "add", "-q", Path("wt-feature").string(), "feature"});
  // Names git itself would read as options, and a remote's symbolic HEAD.
  RunGit(repo_, {"update-ref", "refs/heads/-dash", "hotfix"});
  RunGit(repo_, {"update-ref", "refs/tags/-t", "main"});
  RunGit(repo_, {"update-ref", "refs/remotes/origin/main", "feature"});
  RunGit(repo_, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  RunGit(repo_, {"tag", "v0", "main"});
  RunGit(repo_, {"tag", "-a", "-m", "newest of all", "v2", "main"}, "2023-01-01T00:00:00Z");

  base::Result<std::vector<Ref>> refs = ListRefs(Ctx(), repo_.string());
  ASSERT_TRUE(refs.ok()) << refs.error();
  EXPECT_THAT(*refs, ElementsAre(Ref{"hotfix", "hotfix", false}, Ref{"feature", "feature", true},
                                 Ref{"main", "main", true}, Ref{"v2", "", false},
                                 Ref{"origin/main", "", false}, Ref{"v0", "", false}));
}

// HEAD names main but no ref exists yet: the listing is empty, HasCommits is false without error,
// no DefaultBaseRef candidate resolves, and HeadBranch still reads "main" from the HEAD file.
TEST(GitEmptyRepoTest, RepositoryWithoutCommits) {
  base::TempDir tmp;
  InitRepo(tmp.path());
  base::Result<std::vector<Ref>> refs = ListRefs(Ctx(), tmp.path().string());
  ASSERT_TRUE(refs.ok()) << refs.error();
  EXPECT_TRUE(refs->empty());
  base::Result<bool> has = HasCommits(Ctx(), tmp.path().string());
  ASSERT_TRUE(has.ok()) << has.error();
  EXPECT_FALSE(*has);
  EXPECT_EQ(DefaultBaseRef(Ctx(), tmp.path().string()), "");
  EXPECT_EQ(*HeadBranch(Ctx(), tmp.path().string()), "main");
}

TEST_F(GitTest, QueriesReportOnlyRealFailures) {
  EXPECT_EQ(*HasCommits(Ctx(), repo_.string()), true);
  EXPECT_EQ(*BranchExists(Ctx(), repo_.string(), "main"), true);
  EXPECT_EQ(*BranchExists(Ctx(), repo_.string(), "nosuch"), false);
  EXPECT_EQ(*CurrentBranch(Ctx(), repo_.string()), "main");
  EXPECT_TRUE(Resolves(Ctx(), repo_.string(), "main"));
  EXPECT_FALSE(Resolves(Ctx(), repo_.string(), "nosuch"));

  // A folder git cannot even start in is a failure, not an answer.
  const std::string gone = Path("gone").string();
  base::Result<bool> has = HasCommits(Ctx(), gone);
  EXPECT_THAT(has.error().message(), StartsWith("checking for commits: "));
  base::Result<bool> exists = BranchExists(Ctx(), gone, "main");
  EXPECT_THAT(exists.error().message(), StartsWith("checking branch \"main\": "));
  base::Result<std::string> current = CurrentBranch(Ctx(), gone);
  EXPECT_THAT(current.error().message(), StartsWith("reading the current branch: "));
}

TEST_F(GitTest, HeadBranchReadsHeadFiles) {
  RunGit(repo_, {"branch", "feature"});
  RunGit(repo_, {"worktree", "add", "-q", Path("wt-feature").string(), "feature"});
  RunGit(repo_, {"worktree", "add", "-q", "--detach", Path("wt-detached").string()});
  WriteFile(Path("relative") / ".git", "gitdir: ../repo/.git\n");
  WriteFile(Path("broken") / ".git", "not a pointer\n");
  fs::create_directories(Path("plain"));
  // A HEAD naming ".invalid" must be answered by git (which here fails).
  const fs::path odd = Path("odd");
  InitRepo(odd);
  Commit(odd, "first");
  WriteFile(odd / ".git" / "HEAD", "ref: refs/heads/.invalid\n");

  // An empty want_err means the row expects success with want as the branch.
  const struct {
    const char* dir;
    std::string want;
    std::string want_err;
  } cases[] = {
      {"repo", "main", ""},
      {"wt-feature", "feature", ""},  // .git is a file with an absolute gitdir
      {"relative", "main", ""},       // a relative gitdir is taken from the folder
      {"wt-detached", "", ""},
      {"broken", "", Path("broken/.git").string() + " names no git directory"},
      {"plain", "",
       "no repository in " + Path("plain").string() + ": stat " + Path("plain/.git").string() +
           ": no such file or directory"},
      {"odd", "", "reading the current branch: exit status 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    base::Result<std::string> branch = HeadBranch(Ctx(), Path(c.dir).string());
    if (c.want_err.empty()) {
      ASSERT_TRUE(branch.ok()) << branch.error();
      EXPECT_EQ(*branch, c.want);
    } else {
      EXPECT_EQ(branch.error().message(), c.want_err);
    }
  }
  // The "plain" error still carries ErrNotExist through its wrapping, so base::Is can tell a
  // missing repository from other failures.
  EXPECT_TRUE(base::Is(HeadBranch(Ctx(), Path("plain").string()).error(), base::ErrNotExist));
  // A detached HEAD holds a commit, so git's answer is the empty name, not an error.
  EXPECT_EQ(*CurrentBranch(Ctx(), Path("wt-detached").string()), "");
}

// Files in a project folder are planted by whatever runs there: none of them
// may block, exhaust memory or be read past 64 KiB.
TEST_F(GitTest, PlantedGitFilesNeitherBlockNorExhaustMemory) {
  // Removing HEAD after init leaves a repository whose HEAD the test replaces with something that
  // is not a regular file.
  auto repo_with_head = [&](const std::string& name) {
    const fs::path dir = Path(name);
    InitRepo(dir);
    fs::remove(dir / ".git" / "HEAD");
    return dir;
  };
  const fs::path fifo_head = repo_with_head("fifo-head");
  // Opening a FIFO without a writer would block; the expected error shows it is refused as not a
  // regular file instead.
  ASSERT_EQ(::mkfifo((fifo_head / ".git" / "HEAD").c_str(), 0600), 0);
  const fs::path zero_head = repo_with_head("zero-head");
  // /dev/zero never ends, so reading it unbounded would exhaust memory.
  fs::create_symlink("/dev/zero", zero_head / ".git" / "HEAD");
  const fs::path big_head = repo_with_head("big-head");
  // 70000 bytes of name puts the file past the 65536-byte limit.
  WriteFile(big_head / ".git" / "HEAD", "ref: refs/heads/" + std::string(70000, 'x') + "\n");
  fs::create_directories(Path("fifo-dotgit") / "sub");
  // Here .git itself is a FIFO in the parent of sub, so the upward walk of EnclosingHeadBranch
  // meets it.
  ASSERT_EQ(::mkfifo(Path("fifo-dotgit/.git").c_str(), 0600), 0);

  const struct {
    fs::path dir;
    bool enclosing;
    std::string want_err;
  } cases[] = {
      {fifo_head, false,
       "reading HEAD: read " + (fifo_head / ".git/HEAD").string() + ": not a regular file"},
      {zero_head, false,
       "reading HEAD: read " + (zero_head / ".git/HEAD").string() + ": not a regular file"},
      {big_head, false,
       "reading HEAD: read " + (big_head / ".git/HEAD").string() + ": larger than 65536 bytes"},
      {Path("fifo-dotgit") / "sub", true,
       "reading " + Path("fifo-dotgit/.git").string() + ": read " +
           Path("fifo-dotgit/.git").string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    base::Result<std::string> branch = c.enclosing ? EnclosingHeadBranch(Ctx(), c.dir.string())
                                                   : HeadBranch(Ctx(), c.dir.string());
    ASSERT_FALSE(branch.ok());
    EXPECT_EQ(branch.error().message(), c.want_err);
  }
}

// Rows: c climbs three levels to repo; src finds wt-feature's .git file; x finds nothing; sub
// stops at the nearest .git even though it is invalid, and reports that error rather than climbing
// further.
TEST_F(GitTest, EnclosingHeadBranchWalksUp) {
  RunGit(repo_, {"branch", "feature"});
  RunGit(repo_, {"worktree", "add", "-q", Path("wt-feature").string(), "feature"});
  fs::create_directories(repo_ / "a" / "b" / "c");
  fs::create_directories(Path("wt-feature") / "src");
  fs::create_directories(Path("outside") / "x");
  WriteFile(Path("broken") / ".git", "nonsense");
  fs::create_directories(Path("broken") / "sub");

  const struct {
    fs::path dir;
    std::string want;
    std::string want_err;
  } cases[] = {
      {repo_ / "a" / "b" / "c", "main", ""},
      {Path("wt-feature") / "src", "feature", ""},
      {Path("outside") / "x", "", "no repository at or above " + Path("outside/x").string()},
      {Path("broken") / "sub", "", Path("broken/.git").string() + " names no git directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    base::Result<std::string> branch = EnclosingHeadBranch(Ctx(), c.dir.string());
    if (c.want_err.empty()) {
      ASSERT_TRUE(branch.ok()) << branch.error();
      EXPECT_EQ(*branch, c.want);
    } else {
      EXPECT_EQ(branch.error().message(), c.want_err);
    }
  }
}

// A bare repository and the .git folder itself are git directories without a work tree, so both
// give false, as do a plain and a missing folder.
TEST_F(GitTest, DetectAnswersOnlyForWorkTrees) {
  RunGit(tmp_.path(), {"init", "-q", "--bare", "bare.git"});
  fs::create_directories(repo_ / "sub");
  fs::create_directories(Path("outside"));
  std::shared_ptr<Detector> detector = NewDetector();
  const struct {
    fs::path dir;
    bool want;
  } cases[] = {
      {repo_, true},
      {repo_ / "sub", true},
      {repo_ / ".git", false},
      {Path("bare.git"), false},
      {Path("outside"), false},
      {Path("missing"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(detector->Detect(c.dir.string()), c.want);
  }

  // A failed query is logged at debug level.
  std::string lines;
  // A capturing handler at debug level records what the failed query logs.
  logging::Configure(
      [&lines](std::string_view line) {
        lines += line;
        return base::Error();
      },
      logging::NewLevel(logging::LevelDebug));
  EXPECT_FALSE(detector->Detect(Path("missing").string()));
  // The handler is cleared before lines, which the lambda captures by reference, goes out of
  // scope.
  logging::SetHandler(nullptr);
  EXPECT_THAT(lines, HasSubstr("level=DEBUG msg=\"git detection: not git-backed\" path=" +
                               Path("missing").string() + " error="));
}

// Each row gets a fresh repository with one commit on init_branch, then runs its setup commands in
// order. In the last row neither origin, main, master nor a configured default exists, so the
// current branch "dev" is chosen even though "trunk" resolves.
TEST(DefaultBaseRefTest, PicksTheFirstCandidateThatNamesACommit) {
  const struct {
    const char* why;
    const char* init_branch;
    std::vector<std::vector<std::string>> setup;
    std::string want;
  } cases[] = {
      {"local main", "main", {}, "main"},
      {"local master", "master", {}, "master"},
      {"origin's HEAD comes first",
       "main",
       {{"update-ref", "refs/remotes/origin/develop", "main"},
        {"update-ref", "refs/remotes/origin/main", "main"},
        {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"}},
       "origin/develop"},
      {"origin/main before local main",
       "main",
       {{"update-ref", "refs/remotes/origin/main", "main"}},
       "origin/main"},
      {"configured default before the current branch",
       "trunk",
       {{"checkout", "-q", "-b", "dev"}, {"config", "init.defaultBranch", "trunk"}},
       "trunk"},
      {"the current branch last", "trunk", {{"checkout", "-q", "-b", "dev"}}, "dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    base::TempDir tmp;
    InitRepo(tmp.path(), c.init_branch);
    Commit(tmp.path(), "first");
    for (const auto& args : c.setup) RunGit(tmp.path(), args);
    EXPECT_EQ(DefaultBaseRef(Ctx(), tmp.path().string()), c.want);
  }
}

// States: wt-a intact; wt-b removed with its parent kept (missing and deleted); wt-c locked and
// removed, missing but never deleted since a locked worktree is not prunable; wt-d detached, so no
// branch; zz/wt-e removed with its parent (missing, not deleted).
class WorktreeListTest : public GitTest {
 protected:
  // Worktrees of every kind git lists; git sorts the linked ones by path.
  void SetUp() override {
    GitTest::SetUp();
    RunGit(repo_, {"worktree", "add", "-q", "-b", "a", Path("wt-a").string()});
    RunGit(repo_, {"worktree", "add", "-q", "-b", "b", Path("wt-b").string()});
    RunGit(repo_, {"worktree", "add", "-q", "-b", "c", Path("wt-c").string()});
    RunGit(repo_, {"worktree", "lock", Path("wt-c").string()});
    RunGit(repo_, {"worktree", "add", "-q", "--detach", Path("wt-d").string()});
    RunGit(repo_, {"worktree", "add", "-q", "-b", "e", Path("zz/wt-e").string()});
    fs::remove_all(Path("wt-b"));  // deleted, parent still there
    fs::remove_all(Path("wt-c"));  // locked, so never prunable
    fs::remove_all(Path("zz"));    // gone with its parent
  }

  std::vector<LinkedWorktree> Want() const {
    // The order follows git's path sort of the linked worktrees; the main one is left out.
    return {
        {Path("wt-a").string(), "a", false, false},   {Path("wt-b").string(), "b", true, true},
        {Path("wt-c").string(), "c", true, false},    {Path("wt-d").string(), "", false, false},
        {Path("zz/wt-e").string(), "e", true, false},
    };
  }
};

TEST_F(WorktreeListTest, ReportsMissingAndDeletedWorktrees) {
  base::Result<std::vector<LinkedWorktree>> linked = LinkedWorktrees(Ctx(), repo_.string());
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(*linked, Want());

  // "b" is still registered but deleted, so no path; "c" is missing yet not deleted, so its path
  // is still returned.
  const struct {
    const char* branch;
    std::string want;
  } cases[] = {
      {"main", repo_.string()},                 // the main worktree counts
      {"a", Path("wt-a").string()}, {"b", ""},  // deleted
      {"c", Path("wt-c").string()}, {"nosuch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    EXPECT_EQ(*BranchWorktree(Ctx(), repo_.string(), c.branch), c.want);
    EXPECT_EQ(*BranchCheckedOutInWorktree(Ctx(), repo_.string(), c.branch), !c.want.empty());
  }
}

TEST_F(WorktreeListTest, FallsBackToTheNewlineListing) {
  base::Result<std::string> real_git = base::LookPath("git");
  ASSERT_TRUE(real_git.ok()) << real_git.error();
  // A git that does not know `worktree list -z`.
  WriteFile(Path("bin") / "git",
            "#!/bin/sh\n"
            "for a in \"$@\"; do\n"
            "  if [ \"$a\" = -z ]; then echo \"error: unknown switch 'z'\" >&2; exit 129; fi\n"
            "done\n"
            "exec " +
                *real_git + " \"$@\"\n",
            0755);
  // ScopedEnv restores PATH when the test ends.
  base::ScopedEnv path("PATH", Path("bin").string() + ":" + base::Getenv("PATH"));
  base::Result<std::vector<LinkedWorktree>> linked = LinkedWorktrees(Ctx(), repo_.string());
  ASSERT_TRUE(linked.ok()) << linked.error();
  // The newline listing must give the same records as the -z one.
  EXPECT_EQ(*linked, Want());
}

TEST(LinkedWorktreesTest, FailsOutsideARepository) {
  base::TempDir tmp;
  base::Result<std::vector<LinkedWorktree>> linked = LinkedWorktrees(Ctx(), tmp.path().string());
  // git's stderr is not part of this message, only the exit status.
  EXPECT_EQ(linked.error().message(), "git worktree list: exit status 128");
}

TEST_F(GitTest, WorktreeAddAndRemove) {
  const std::string topic = Path("wt-topic").string();
  // A new branch "topic" started at main; the returned error is empty on success.
  ASSERT_FALSE(WorktreeAdd(Ctx(), repo_.string(), topic, "topic", "main", false));
  EXPECT_EQ(*CurrentBranch(Ctx(), topic), "topic");

  // Git's own words, without its "fatal: " prefix.
  EXPECT_EQ(WorktreeAdd(Ctx(), repo_.string(), Path("wt-x").string(), "main", "", true).message(),
            "'main' is already checked out at '" + repo_.string() + "'");
  EXPECT_EQ(
      WorktreeAdd(Ctx(), repo_.string(), Path("wt-y").string(), "t2", "nosuch", false).message(),
      "not a valid object name: 'nosuch'");

  // A deleted folder leaves a registration behind; adding there again works.
  fs::remove_all(topic);
  // The same path with a new branch: the stale registration of the path is cleared first.
  ASSERT_FALSE(WorktreeAdd(Ctx(), repo_.string(), topic, "topic2", "", false));
  EXPECT_EQ(*CurrentBranch(Ctx(), topic), "topic2");
  // So does checking the branch of a deleted worktree out elsewhere.
  fs::remove_all(topic);
  const std::string moved = Path("wt-moved").string();
  // The existing branch topic2 is still registered to the deleted folder; that stale registration
  // is cleared so it can be checked out at a new path.
  ASSERT_FALSE(WorktreeAdd(Ctx(), repo_.string(), moved, "topic2", "", true));
  EXPECT_EQ(*CurrentBranch(Ctx(), moved), "topic2");

  ASSERT_FALSE(WorktreeRemove(Ctx(), repo_.string(), moved));
  EXPECT_FALSE(fs::exists(moved));
  // Removal deletes the folder and the registration, leaving no linked worktree.
  EXPECT_TRUE(LinkedWorktrees(Ctx(), repo_.string())->empty());
  // Neither registered nor present: nothing to do.
  EXPECT_FALSE(WorktreeRemove(Ctx(), repo_.string(), Path("never").string()));
  // Present but not a worktree: git's complaint comes back.
  fs::create_directories(Path("plain"));
  // Unlike the other errors here, this one keeps the "fatal: " prefix and adds the command and
  // exit status.
  EXPECT_EQ(WorktreeRemove(Ctx(), repo_.string(), Path("plain").string()).message(),
            "git worktree remove: fatal: '" + Path("plain").string() +
                "' is not a working tree: exit status 128");
}

// Rows: new and existing branches starting with "-" fail ValidateBranchName's text; a base ref
// starting with "-" has its own message. No folder and no branch "ok" appear, showing git never
// ran.
TEST_F(GitTest, WorktreeAddNeverPassesNamesAsOptions) {
  const struct {
    const char* branch;
    const char* base;
    bool existing;
    std::string want;
  } cases[] = {
      {"-x", "", false, "branch name \"-x\" contains illegal characters"},
      {"--force", "", true, "branch name \"--force\" contains illegal characters"},
      {"ok", "-main", false, "invalid base ref \"-main\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    EXPECT_EQ(WorktreeAdd(Ctx(), repo_.string(), Path("wt").string(), c.branch, c.base, c.existing)
                  .message(),
              c.want);
    EXPECT_FALSE(fs::exists(Path("wt")));
  }
  EXPECT_FALSE(*BranchExists(Ctx(), repo_.string(), "ok"));
}

// GoneSoon waits (boundedly) for a process that is no child of ours to go.
bool GoneSoon(const fs::path& pid_file) {
  // The pid file is written through a temporary name and renamed, so a file that exists holds the
  // whole number.
  base::Result<std::string> pid = base::ReadFile(pid_file);
  if (!pid.ok()) return false;
  const pid_t grandchild = std::stoi(*pid);
  // The sleeper is no child of this process and cannot be waited for; kill with signal 0 fails
  // once no such process exists, polled by WaitUntil.
  return base::WaitUntil([&] { return ::kill(grandchild, 0) != 0; });
}

TEST_F(GitTest, QueriesEndAtTheirTimeLimit) {
  // A git that would answer "true", but only long after the 5-second limit,
  // and whose child keeps running unless the whole group is ended.
  const fs::path pid_file = Path("sleeper");
  // The script backgrounds a 60-second sleep, records its pid, waits for it, and only then would
  // print "true".
  WriteFile(Path("bin") / "git",
            "#!/bin/sh\nsleep 60 &\necho $! > " + pid_file.string() + ".tmp\nmv " +
                pid_file.string() + ".tmp " + pid_file.string() + "\nwait\necho true\n",
            0755);
  base::ScopedEnv path("PATH", Path("bin").string() + ":" + base::Getenv("PATH"));

  const auto start = std::chrono::steady_clock::now();
  // Detect gives false once the 5-second limit ends git; 30 seconds leaves room on a slow machine
  // while staying far below the script's 60.
  EXPECT_FALSE(NewDetector()->Detect(repo_.string()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The sleep, started by the script, is gone only when the whole process group was ended.
  EXPECT_TRUE(GoneSoon(pid_file));

  // A shorter deadline of the caller wins.
  fs::remove(pid_file);
  // 100 ms is shorter than the 5-second limit, so the caller's deadline ends the query and its
  // error is DeadlineExceeded, wrapped with the query's context.
  auto [ctx, cancel] = base::WithTimeout(Ctx(), std::chrono::milliseconds(100));
  base::Result<bool> has = HasCommits(ctx, repo_.string());
  cancel();
  EXPECT_TRUE(base::Is(has.error(), base::DeadlineExceeded)) << has.error();
  EXPECT_EQ(has.error().message(), "checking for commits: context deadline exceeded");
  // On a loaded machine git may be ended before it wrote down its child.
  if (fs::exists(pid_file)) {
    EXPECT_TRUE(GoneSoon(pid_file));
  }
}

// A repository hook (or a git) that never finishes must not hold a worktree
// change past the caller's context: git and what it started end with it.
TEST_F(GitTest, WorktreeChangesEndWithTheirContext) {
  const fs::path pid_file = Path("hook-sleeper");
  // The post-checkout hook runs during WorktreeAdd and stalls the same way the fake git does.
  WriteFile(repo_ / ".git" / "hooks" / "post-checkout",
            "#!/bin/sh\nsleep 60 &\necho $! > " + pid_file.string() + ".tmp\nmv " +
                pid_file.string() + ".tmp " + pid_file.string() + "\nwait\n",
            0755);
  // WorktreeRemove runs no hook: a git that stalls on the removal stands in.
  WriteFile(Path("bin") / "git",
            "#!/bin/sh\nif [ \"$1 $2\" = \"worktree remove\" ]; then\n  sleep 60 &\n  echo $! > " +
                pid_file.string() + ".tmp\n  mv " + pid_file.string() + ".tmp " +
                pid_file.string() + "\n  wait\nfi\nexec " + *base::LookPath("git") + " \"$@\"\n",
            0755);
  const std::string wt = Path("wt-hooked").string();
  const struct {
    const char* name;
    std::function<base::Error(const base::Context&)> change;
  } cases[] = {
      {"add",
       [&](const base::Context& ctx) {
         return WorktreeAdd(ctx, repo_.string(), wt, "hooked", "", false);
       }},
      {"remove", [&](const base::Context& ctx) { return WorktreeRemove(ctx, repo_.string(), wt); }},
  };
  base::ScopedEnv path("PATH", Path("bin").string() + ":" + base::Getenv("PATH"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    auto [ctx, cancel] = base::WithCancel(Ctx());
    base::Error err;
    // The change runs on its own thread; the test waits for the pid file, which shows the stalling
    // child has started, then cancels.
    std::jthread change([&] { err = c.change(ctx); });
    ASSERT_TRUE(base::WaitUntil([&] { return fs::exists(pid_file); }));
    cancel();
    // join before reading err, which the thread writes.
    change.join();
    EXPECT_TRUE(base::Is(err, base::Canceled)) << err;
    EXPECT_TRUE(GoneSoon(pid_file));
  }
}

TEST(RealPathTest, ResolvesTheExistingPartOnly) {
  base::TempDir tmp;
  fs::create_directories(tmp.path() / "real" / "dir");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  const std::string real = (tmp.path() / "real" / "dir").string();

  // Only link/dir exists: it resolves to real/dir and the missing x/y/z is appended unchanged. "."
  // and ".." in the existing part are resolved too.
  EXPECT_EQ(RealPath((tmp.path() / "link/dir/x/y/z").string()), real + "/x/y/z");
  EXPECT_EQ(RealPath((tmp.path() / "link/./dir/../dir").string()), real);
  EXPECT_EQ(RealPath("/tv-no-such-root-folder/a"), "/tv-no-such-root-folder/a");
  // ".." after a link climbs from where the link leads, as the kernel does.
  fs::create_directory_symlink(tmp.path() / "real" / "dir", tmp.path() / "deep");
  // deep leads to real/dir, so ".." goes to real, not back to the temporary folder.
  EXPECT_EQ(RealPath((tmp.path() / "deep/../x").string()), (tmp.path() / "real/x").string());
  EXPECT_EQ(RealPath((tmp.path() / "deep/..").string()), (tmp.path() / "real").string());
  // A relative path is taken from the current folder.
  EXPECT_EQ(RealPath("relative/x"), RealPath(fs::current_path().string()) + "/relative/x");
  // A trailing slash makes no difference; the comparison is still by bytes, so "Real" and "real"
  // differ.
  EXPECT_TRUE(SamePath((tmp.path() / "link").string(), (tmp.path() / "real/").string()));
  EXPECT_TRUE(SamePath((tmp.path() / "link/new").string(), (tmp.path() / "real/new").string()));
  EXPECT_FALSE(SamePath((tmp.path() / "real").string(), (tmp.path() / "Real").string()));
}

// The last row holds both ".." and ".lock"; ".." is reported because the patterns are checked in
// their list order.
TEST(ValidateBranchNameTest, Table) {
  const struct {
    std::string name;
    std::string want;  // "" when valid
  } cases[] = {
      {"a", ""},
      {"feature/x-1.2", ""},
      {"A_b/C", ""},
      {"", "branch name must not be empty"},
      {"-a", "branch name \"-a\" contains illegal characters"},
      {"a-", "branch name \"a-\" contains illegal characters"},
      {".a", "branch name \".a\" contains illegal characters"},
      {"a@b", "branch name \"a@b\" contains illegal characters"},
      {"a{b", "branch name \"a{b\" contains illegal characters"},
      {"a b", "branch name \"a b\" contains illegal characters"},
      {"é", "branch name \"é\" contains illegal characters"},
      {"a..b", "branch name \"a..b\" contains forbidden pattern \"..\""},
      {"a//b", "branch name \"a//b\" contains forbidden pattern \"//\""},
      {"x.lock", "branch name \"x.lock\" contains forbidden pattern \".lock\""},
      {"a..b.lock", "branch name \"a..b.lock\" contains forbidden pattern \"..\""},  // list order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateBranchName(c.name).message(), c.want);
  }
}

// Letters are lowercased and accents dropped by decomposition ("Ü" to "u", "ﬁ" to "fi", "№" to
// "no"). A run of other characters becomes one "-", while a single "_" or "." is kept; spaces
// around "/" vanish, a dot opening a component goes, and ".lock" becomes "-lock". Leading and
// trailing dashes are trimmed, so text with nothing usable left gives "".
TEST(BranchNameFromTest, Table) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"Add login page!", "add-login-page"},
      {"feature/Über Café", "feature/uber-cafe"},
      {"a__b", "a-b"},
      {"a_b", "a_b"},
      {"a.b", "a.b"},
      {"x / y", "x/y"},
      {"foo/.lock", "foo/lock"},
      {"release.lock", "release-lock"},
      {"...", ""},
      {"  --Hello--  ", "hello"},
      {"ﬁle №5", "file-no5"},  // compatibility forms decompose
      {"日本語", ""},
      {std::string("a\xff"
                   "b"),
       "a-b"},  // invalid UTF-8 is a run like any other
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BranchNameFrom(c.text), c.want);
  }
}

}  // namespace
}  // namespace tv::git
