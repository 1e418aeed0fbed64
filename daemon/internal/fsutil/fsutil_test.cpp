/*
 * Tests CopyDir and RemoveCopy against real trees built inside a temporary folder. Small helpers
 * write files with exact permission bits and inspect results with lstat, so a symbolic link is
 * examined itself and not its target. Two scoped guards, Umask and RestrictDescriptors, change a
 * process-wide setting for one test and restore it in their destructors. The CopyDir tests cover
 * what is copied, left out and refused, the depth cap, the stop at an unreadable folder and
 * entries swapped by another thread during a copy. The RemoveCopy tests cover refused paths, links
 * met on the way and a tree deeper than the descriptor limit.
 */
#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/testing.h"

namespace tv::fsutil {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Umask sets the process creation mask for one test.
class Umask {
 public:
  // umask returns the previous mask, so the constructor can save it for the destructor to put
  // back; the mask applies to the whole process, including any thread running at the same time.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Creates any missing parent folders first, so one call builds a whole nested path; the ASSERTs
// only end this helper, and the calling test goes on and fails on its own checks.
void Write(const fs::path& path, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  ASSERT_FALSE(base::WriteFile(path, data, mode));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // WriteFile's mode is masked
}

std::string Read(const fs::path& path) {
  base::Result<std::string> data = base::ReadFile(path);
  // A failed read comes back as the error text in angle brackets, so a comparison fails and shows
  // the reason instead of stopping the test.
  return data.ok() ? *data : "<" + data.error().message() + ">";
}

mode_t Perm(const fs::path& path) {
  struct stat st;
  // 07777 stands for a path that could not be looked at; none of the modes the tests expect is
  // 07777, so a missing file fails the comparison.
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

bool Exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(CopyDirTest, CopiesContentsLinksAndPermissions) {
  // A fixed mask of 022 makes the modes of created files predictable, so the 0644 and 0755 checks
  // below do not depend on the environment the test runs in.
  Umask mask(022);
  base::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  Write(src / "README", "hello");
  Write(src / "bin" / "run.sh", "#!/bin/sh\n", 0755);
  Write(src / "deep" / "a" / "b" / "c.txt", "nested");
  fs::create_directory(src / "private");
  // 0700 is not what the mask would give a new folder, so finding it on the copy shows that folder
  // modes are carried over and not just recreated.
  ASSERT_EQ(::chmod((src / "private").c_str(), 0700), 0);
  fs::create_symlink("README", src / "rel-link");
  fs::create_symlink(src / "deep", src / "abs-dir-link");
  fs::create_symlink("nowhere", src / "dangling");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
  // A socket, too, is not project content.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The address is zero-filled and the length check leaves at least one byte spare, so the path
  // copied into sun_path stays null-terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (src / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const fs::path dst = tmp.path() / "out" / "copy";
  // The socket stays bound until the copy is done, so CopyDir meets a live socket file in the
  // source.
  ASSERT_FALSE(CopyDir(src.string(), dst.string(), DefaultCopyExcludes));
  ::close(sock);

  EXPECT_EQ(Read(dst / "README"), "hello");
  EXPECT_EQ(Read(dst / "deep" / "a" / "b" / "c.txt"), "nested");
  EXPECT_EQ(Perm(dst / "bin" / "run.sh"), 0755u);
  EXPECT_EQ(Perm(dst / "README"), 0644u);
  EXPECT_EQ(Perm(dst / "private"), 0700u);
  // Each link must still be a link in the copy, and its target text must match byte for byte,
  // whether the text is relative, absolute or names nothing.
  const struct {
    const char* name;
    fs::path target;
  } links[] = {
      {"rel-link", "README"},          // relative stays relative
      {"abs-dir-link", src / "deep"},  // still points into the source
      {"dangling", "nowhere"},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.name);
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dst / link.name)));
    EXPECT_EQ(fs::read_symlink(dst / link.name), link.target);
  }
  EXPECT_FALSE(Exists(dst / "pipe"));
  EXPECT_FALSE(Exists(dst / "sock"));
}

TEST(CopyDirTest, LeavesOutExcludedFoldersOnly) {
  base::TempDir tmp;
  // The source's own name is excluded, yet it is copied.
  const fs::path src = tmp.path() / "node_modules";
  Write(src / "keep.txt", "k");
  Write(src / ".git" / "HEAD", "ref: refs/heads/main\n");
  Write(src / "web" / "node_modules" / "lib" / "index.js", "x");
  Write(src / "web" / "app.js", "y");
  // Excludes name folders only, so a file called .git survives the copy.
  Write(src / "wt" / ".git", "gitdir: /elsewhere\n");  // a file, as in a linked worktree
  Write(src / "Node_Modules" / "x", "case matters");
  Write(src / "vendor" / "v.txt", "v");

  const fs::path dst = tmp.path() / "dst";
  // The list is passed in full, so "vendor" is left out only because it is named here;
  // "Node_Modules" differs from "node_modules" only in case and is kept.
  ASSERT_FALSE(CopyDir(src.string(), dst.string(), {".git", "node_modules", "vendor"}));

  EXPECT_EQ(Read(dst / "keep.txt"), "k");
  EXPECT_EQ(Read(dst / "web" / "app.js"), "y");
  EXPECT_EQ(Read(dst / "wt" / ".git"), "gitdir: /elsewhere\n");
  EXPECT_EQ(Read(dst / "Node_Modules" / "x"), "case matters");
  EXPECT_FALSE(Exists(dst / ".git"));
  EXPECT_FALSE(Exists(dst / "web" / "node_modules"));
  EXPECT_FALSE(Exists(dst / "vendor"));
}

TEST(CopyDirTest, StopsBelowSixtyFourLevels) {
  base::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  fs::path level = src;
  // Each level holds a file f whose content is its depth, so the deepest file copied shows exactly
  // where the walk stopped.
  for (int depth = 1; depth <= 70; ++depth) {
    level /= "d";
    Write(level / "f", std::to_string(depth));
  }
  const fs::path dst = tmp.path() / "dst";
  ASSERT_FALSE(CopyDir(src.string(), dst.string(), DefaultCopyExcludes));

  fs::path copied = dst;
  // After 64 steps, copied is the deepest level expected: its f reads "64", while the folder for
  // level 65 must not exist.
  for (int depth = 1; depth <= 64; ++depth) copied /= "d";
  EXPECT_EQ(Read(copied / "f"), "64");  // files in the 64th level still come
  EXPECT_FALSE(Exists(copied / "d"));
}

TEST(CopyDirTest, RefusesBadSourceOrExistingDestination) {
  base::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  Write(src / "a.txt", "a");
  fs::create_directory_symlink(src, tmp.path() / "src-link");
  fs::create_directory(tmp.path() / "empty");
  Write(tmp.path() / "file", "f");
  fs::create_symlink("nowhere", tmp.path() / "dangling");

  // Each case is checked for its exact error message, so a changed wording or a different order of
  // checks fails here.
  const struct {
    const char* why;
    fs::path src;
    fs::path dst;
    std::string want;
  } cases[] = {
      {"an empty folder is still a destination", src, tmp.path() / "empty",
       "destination \"" + (tmp.path() / "empty").string() + "\" already exists"},
      {"a file is a destination", src, tmp.path() / "file",
       "destination \"" + (tmp.path() / "file").string() + "\" already exists"},
      {"a dangling link is a destination", src, tmp.path() / "dangling",
       "destination \"" + (tmp.path() / "dangling").string() + "\" already exists"},
      {"a link to a folder is not a folder", tmp.path() / "src-link", tmp.path() / "x",
       "source \"" + (tmp.path() / "src-link").string() + "\" is not a directory"},
      {"a file is not a folder", tmp.path() / "file", tmp.path() / "x",
       "source \"" + (tmp.path() / "file").string() + "\" is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    base::Error err = CopyDir(c.src.string(), c.dst.string(), DefaultCopyExcludes);
    EXPECT_EQ(err.message(), c.want);
  }
  // Refused copies must leave no trace: the empty destination stays empty and "x" is never
  // created.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "empty"));
  EXPECT_FALSE(Exists(tmp.path() / "x"));

  base::Error err = CopyDir((tmp.path() / "missing").string(), "x", DefaultCopyExcludes);
  // A missing source keeps ErrNotExist visible through the "stat source: " wrapping, so callers
  // can test for it with base::Is.
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err;
  EXPECT_THAT(err.message(), HasSubstr("stat source: "));
}

// A copy inside its own source would walk into its output until the depth
// cap, whatever way the destination is spelled.
TEST(CopyDirTest, RefusesADestinationInsideTheSource) {
  base::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  Write(src / "sub" / "a.txt", "a");
  fs::create_directory_symlink(src, tmp.path() / "to-src");
  fs::create_directory_symlink(src / "sub", tmp.path() / "to-sub");
  // Every spelling below resolves into src once links are followed, so the check must compare
  // resolved paths and not the text as written.
  const fs::path cases[] = {
      src / "copy",                      // plainly inside
      src / "new" / "deeper" / "copy",   // below folders that do not exist yet
      tmp.path() / "to-src" / "copy",    // through a link to the source
      tmp.path() / "to-sub" / "copy",    // through a link to a folder inside it
  };
  for (const fs::path& dst : cases) {
    SCOPED_TRACE(dst);
    base::Error err = CopyDir(src.string(), dst.string(), DefaultCopyExcludes);
    EXPECT_EQ(err.message(),
              "destination \"" + dst.string() + "\" is inside the source \"" + src.string() + "\"");
  }
  // Each refused copy must fail before anything is created.
  EXPECT_FALSE(Exists(src / "copy"));
  EXPECT_FALSE(Exists(src / "new"));
  EXPECT_FALSE(Exists(src / "sub" / "copy"));
  // Beside the source, through the same links, is fine.
  EXPECT_FALSE(CopyDir((tmp.path() / "to-sub").string() + "/..", (tmp.path() / "beside").string(),
                       DefaultCopyExcludes));
}

TEST(CopyDirTest, UnreadableFolderStopsAndKeepsWhatWasCopied) {
  // The test relies on chmod 0 denying access, which does not stop root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  base::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  Write(src / "a.txt", "a");
  Write(src / "b" / "secret", "s");
  Write(src / "c.txt", "c");
  ASSERT_EQ(::chmod((src / "b").c_str(), 0), 0);

  const fs::path dst = tmp.path() / "dst";
  base::Error err = CopyDir(src.string(), dst.string(), DefaultCopyExcludes);
  ::chmod((src / "b").c_str(), 0755);
  EXPECT_TRUE(base::Is(err, base::ErrPermission)) << err;
  EXPECT_EQ(Read(dst / "a.txt"), "a");
  EXPECT_FALSE(Exists(dst / "c.txt"));  // the walk stopped at "b"
}

// Whatever is swapped in between two looks at an entry, the copy never
// carries content from outside the tree and never waits on a FIFO.
TEST(CopyDirTest, SwappedEntriesNeverBringOutsideContentOrBlock) {
  base::TempDir tmp;
  const fs::path secret = tmp.path() / "secret";
  Write(secret, "SECRET", 0600);
  const fs::path src = tmp.path() / "src";
  Write(src / "f", "inside");
  const fs::path stage = tmp.path() / "stage";  // same file system, outside src
  fs::create_directory(stage);

  std::atomic<bool> stop = false;
  // The thread keeps renaming a new entry over src/f, cycling through a link to the secret, a FIFO
  // and a regular file; rename replaces the old entry in one step, so each look CopyDir takes may
  // see a different kind.
  std::jthread swapper([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path next = stage / "next";
      switch (i % 3) {
        case 0:
          ::symlink(secret.c_str(), next.c_str());
          break;
        case 1:
          ::mkfifo(next.c_str(), 0600);
          break;
        default:
          Write(next, "inside");
      }
      ::rename(next.c_str(), (src / "f").c_str());
    }
  });
  // 3000 rounds give the swaps many chances to land between two looks at f; each copy's folder is
  // removed at the end of its round.
  for (int i = 0; i < 3000; ++i) {
    const fs::path dst = tmp.path() / ("dst" + std::to_string(i));
    (void)CopyDir(src.string(), dst.string(), DefaultCopyExcludes);  // may fail on a swap
    struct stat st;
    if (::lstat((dst / "f").c_str(), &st) != 0) continue;  // skipped as a FIFO, or failed
    // Whatever kind ends up in the copy, a regular file must hold "inside", and anything else must
    // be a link whose own text is the secret's path, never the secret's content.
    if (S_ISREG(st.st_mode)) {
      ASSERT_EQ(Read(dst / "f"), "inside");
    } else {
      ASSERT_TRUE(S_ISLNK(st.st_mode)) << std::oct << st.st_mode;
      ASSERT_EQ(fs::read_symlink(dst / "f"), secret);  // the link itself, as it was
    }
    fs::remove_all(dst);
  }
  // The swapping thread checks this flag on each pass; the jthread destructor then joins it.
  stop = true;
}

TEST(RemoveCopyTest, RefusesRootAndHomeLikePaths) {
  base::TempDir tmp;
  const std::string home = (tmp.path() / "home").string();
  fs::create_directory(home);
  // HOME ends in a slash, yet the plain home path still counts as home, so both sides are compared
  // after their text is cleaned.
  base::ScopedEnv env("HOME", home + "/");
  // "//", "" and "a/.." all reduce to a root or current-folder path, and "home/x/.." reduces to
  // home, so the refusal works on cleaned text.
  const struct {
    std::string dir;
    std::string want;
  } cases[] = {
      {"/", "refusing to remove \"/\": looks like a root path"},
      {"//", "refusing to remove \"//\": looks like a root path"},
      {".", "refusing to remove \".\": looks like a root path"},
      {"", "refusing to remove \"\": looks like a root path"},
      {"a/..", "refusing to remove \"a/..\": looks like a root path"},
      {home, "refusing to remove \"" + home + "\": looks like the home directory"},
      {home + "/", "refusing to remove \"" + home + "/\": looks like the home directory"},
      {home + "/x/..", "refusing to remove \"" + home + "/x/..\": looks like the home directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(RemoveCopy(c.dir).message(), c.want);
  }
  EXPECT_TRUE(fs::is_directory(home));
}

TEST(RemoveCopyTest, RefusesToClimbThroughALink) {
  base::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  Write(home / "proj" / "precious", "p");
  fs::create_directory(tmp.path() / "elsewhere");
  // Reads as ".../elsewhere", but the kernel lands in the home folder.
  fs::create_directory_symlink(home / "proj", tmp.path() / "elsewhere" / "link");
  base::ScopedEnv env("HOME", home.string());
  // As text, link/.. cleans to the elsewhere folder, but the kernel follows the link to home/proj
  // and goes up from there, which is home; RemoveCopy must refuse any path that climbs out through
  // "..".
  const std::string sneaky = (tmp.path() / "elsewhere" / "link" / "..").string();
  EXPECT_EQ(RemoveCopy(sneaky).message(),
            "refusing to remove \"" + sneaky + "\": the path climbs out through \"..\"");
  EXPECT_EQ(Read(home / "proj" / "precious"), "p");
}

// RestrictDescriptors lowers the soft descriptor limit for one test.
class RestrictDescriptors {
 public:
  // Only the soft limit is lowered; the hard limit is kept so the destructor can raise the soft
  // limit back.
  explicit RestrictDescriptors(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered{soft, old_.rlim_max};
    // ok_ records whether lowering worked, so a test can stop before running with an unchanged
    // limit.
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~RestrictDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

TEST(RemoveCopyTest, DepthNeedsNoMoreDescriptors) {
  base::TempDir tmp;
  const fs::path copy = tmp.path() / "copy";
  fs::create_directory(copy);
  {
    // Only one folder descriptor is held at any time, reset to the next level on each pass, so
    // building 300 levels never needs more than a few descriptors.
    base::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(::mkdirat(fd.get(), "d", 0755), 0);
      base::UniqueFd file(::openat(fd.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(file);
      fd.reset(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(fd);
    }
  }
  // err is declared outside the block so the limit is restored before the checks below run.
  base::Error err;
  {
    RestrictDescriptors limit(64);
    ASSERT_TRUE(limit.ok());
    // With a soft limit of 64, a removal that kept one descriptor open per level would run out
    // long before 300 levels.
    err = RemoveCopy(copy.string());
  }
  EXPECT_FALSE(err) << err;
  EXPECT_FALSE(Exists(copy));
}

TEST(RemoveCopyTest, RemovesTreeWithoutFollowingLinks) {
  base::TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  Write(outside / "precious", "p");
  const fs::path copy = tmp.path() / "copy";
  Write(copy / "a" / "b" / "f", "f");
  fs::create_directory_symlink(outside, copy / "a" / "to-outside");
  fs::create_symlink(outside / "precious", copy / "file-link");
  // A link named as the copy itself goes as a link.
  fs::create_directory_symlink(outside, tmp.path() / "copy-link");

  EXPECT_FALSE(RemoveCopy(copy.string()));
  EXPECT_FALSE(Exists(copy));
  // The trailing slash would normally make the kernel follow the link; RemoveCopy must still
  // remove only the link and leave the outside folder alone.
  EXPECT_FALSE(RemoveCopy((tmp.path() / "copy-link").string() + "/"));
  EXPECT_FALSE(Exists(tmp.path() / "copy-link"));
  EXPECT_EQ(Read(outside / "precious"), "p");

  // A path that never existed counts as already removed and gives no error.
  EXPECT_FALSE(RemoveCopy((tmp.path() / "never-made").string()));
}

}  // namespace
}  // namespace tv::fsutil
