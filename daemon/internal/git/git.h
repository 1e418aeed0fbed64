#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

// Package git answers the daemon's questions about git repositories by
// running the git program (each query bounded by 5 seconds, less when the
// caller's context is shorter), reads HEAD files directly where only a branch
// name is wanted, and compares paths and branch names without a repository.
// Nothing is cached; every call is safe from any thread.
namespace tv::git {

// Detector tells whether a folder lies inside a git work tree; the project
// store takes one so that tests can stand in for git.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual bool Detect(const std::string& path) = 0;
};

// NewDetector returns the stateless detector that asks git; a failed query
// counts as "not inside a work tree".
std::shared_ptr<Detector> NewDetector();

// Ref is one entry of a ref listing.
struct Ref {
  std::string name;          // short name as git abbreviates it: "main", "origin/main", "v1"
  std::string branch;        // local branch name for refs/heads/*, else empty
  bool checked_out = false;  // some worktree has this branch checked out
};

// LinkedWorktree is one worktree of a repository other than the main one.
struct LinkedWorktree {
  std::string path;      // as git lists it
  std::string branch;    // local branch checked out there; empty when detached
  bool missing = false;  // the folder is gone (or git reports it prunable)
  bool deleted = false;  // prunable while the folder containing it still exists
};

// ListRefs lists local branches, then remote-tracking branches and tags (at
// most 200 per group, newest first). Symbolic refs and names beginning with
// "-" are left out. A failed listing is returned unchanged.
base::Result<std::vector<Ref>> ListRefs(const base::Context& ctx, std::string_view dir);
// HasCommits is false without an error for a repository without commits.
base::Result<bool> HasCommits(const base::Context& ctx, std::string_view dir);
// BranchExists reports whether the local branch exists.
base::Result<bool> BranchExists(const base::Context& ctx, std::string_view dir,
                                std::string_view branch);
// CurrentBranch asks git for the checked-out branch; "" when HEAD is detached.
base::Result<std::string> CurrentBranch(const base::Context& ctx, std::string_view dir);
// Resolves reports whether ref names a commit; any failure gives false.
bool Resolves(const base::Context& ctx, std::string_view dir, std::string_view ref);
// DefaultBaseRef is the short name of the first of origin's HEAD, origin/main,
// origin/master, main, master, init.defaultBranch and the current branch that
// names a commit; "" when none does.
std::string DefaultBaseRef(const base::Context& ctx, std::string_view dir);
// HeadBranch reads the branch from dir's own HEAD file ("" when detached),
// asking git only when the file names no plain local branch. HEAD and a
// ".git" file are read only when they are regular files of at most 64 KiB.
base::Result<std::string> HeadBranch(const base::Context& ctx, std::string_view dir);
// EnclosingHeadBranch is HeadBranch of the nearest folder at or above dir
// that has a ".git"; "no repository at or above <dir>" when none has.
base::Result<std::string> EnclosingHeadBranch(const base::Context& ctx, std::string_view dir);
// LinkedWorktrees lists the repository's worktrees other than the main one,
// in git's order.
base::Result<std::vector<LinkedWorktree>> LinkedWorktrees(const base::Context& ctx,
                                                          std::string_view dir);
// BranchWorktree is the path of the first worktree (the main one included)
// that has branch checked out and is not deleted; "" when none.
base::Result<std::string> BranchWorktree(const base::Context& ctx, std::string_view dir,
                                         std::string_view branch);
// BranchCheckedOutInWorktree reports whether BranchWorktree finds a path.
base::Result<bool> BranchCheckedOutInWorktree(const base::Context& ctx, std::string_view dir,
                                              std::string_view branch);

// WorktreeAdd adds a worktree at worktree_path checking out branch (when
// existing_branch) or a new branch started at base_ref (HEAD when empty).
// Stale registrations of the same path or branch are cleared first. It runs
// without a time limit; a failure carries git's own "fatal:"/"error:" text.
// A branch or base ref beginning with "-" is refused before git runs. When
// ctx ends, git and everything it started (hooks) are killed and the error
// is ctx's.
base::Error WorktreeAdd(const base::Context& ctx, std::string_view repo_dir,
                        std::string_view worktree_path, std::string_view branch,
                        std::string_view base_ref, bool existing_branch);
// WorktreeRemove force-removes the worktree at worktree_path; a path neither
// registered nor present counts as removed. It runs without a time limit,
// bound to ctx as WorktreeAdd is.
base::Error WorktreeRemove(const base::Context& ctx, std::string_view repo_dir,
                           std::string_view worktree_path);

// RealPath makes path absolute and resolves the symbolic links of its longest
// existing leading part; the rest, which does not exist yet, is kept as is.
std::string RealPath(std::string_view path);
// SamePath compares the RealPath of both, byte for byte.
bool SamePath(std::string_view first, std::string_view second);

// ValidateBranchName accepts ASCII letters and digits at both ends and ".",
// "_", "/", "-" between them, without "..", "//" or ".lock".
base::Error ValidateBranchName(std::string_view name);
// BranchNameFrom suggests a branch name from free text ("Add login page!" is
// "add-login-page"); the result may be empty.
std::string BranchNameFrom(std::string_view text);

}  // namespace tv::git
