#include "provider/workstream/workstream.h"

#include <string>

#include "base/filepath.h"
#include "fsutil/fsutil.h"
#include "git/git.h"
#include "pathutil/pathutil.h"

namespace tv::provider::workstream {

namespace {

base::Result<std::string> PrepareCopy(std::string_view project_dir, std::string_view dest_dir) {
  if (dest_dir.empty()) return base::Errorf("copy strategy requires a destination directory");
  if (base::Error err = fsutil::CopyDir(project_dir, dest_dir, fsutil::DefaultCopyExcludes)) {
    return base::Errorf("copy project: %w", err);
  }
  return std::string(dest_dir);
}

base::Result<std::string> PrepareWorktree(const base::Context& ctx, std::string_view project_dir,
                                          std::string_view branch, std::string_view base_ref,
                                          std::string_view dest_dir, bool git_backed) {
  if (!git_backed) return base::Errorf("worktree strategy requires a git-backed project");
  if (branch.empty()) return base::Errorf("worktree strategy requires a branch name");
  if (base::Error err = git::ValidateBranchName(branch)) return err;
  base::Result<bool> has_commits = git::HasCommits(ctx, project_dir);
  if (!has_commits.ok()) return base::Errorf("checking repository: %w", has_commits.error());
  if (!*has_commits) return base::Errorf("worktree strategy requires at least one commit");
  base::Result<bool> exists = git::BranchExists(ctx, project_dir, branch);
  if (!exists.ok()) return base::Errorf("checking branch: %w", exists.error());
  if (dest_dir.empty()) return base::Errorf("worktree strategy requires a destination directory");

  base::Error added;
  if (*exists) {
    // The project folder's own checkout counts as another worktree here.
    base::Result<std::string> holder = git::BranchWorktree(ctx, project_dir, branch);
    if (!holder.ok()) return base::Errorf("checking worktree: %w", holder.error());
    if (!holder->empty()) {
      return base::Errorf("branch %q is checked out in another worktree", branch);
    }
    added = git::WorktreeAdd(ctx, project_dir, dest_dir, branch, "", true);
  } else {
    // An empty start lets the new branch begin at the project folder's commit.
    std::string start(base_ref);
    if (start.empty()) start = git::DefaultBaseRef(ctx, project_dir);
    added = git::WorktreeAdd(ctx, project_dir, dest_dir, branch, start, false);
  }
  if (added) return base::Errorf("could not create the worktree: %w", added);
  return std::string(dest_dir);
}

// CopyRoot is the folder a copy at dir is held to: the workstreams root for a
// managed folder below it, else the copy's parent, which the create made the
// copy in (the destination itself did not exist before).
std::string CopyRoot(std::string_view workstreams_root, const std::string& dir) {
  const std::string root = base::Clean(workstreams_root);
  if (!workstreams_root.empty() && dir != root && pathutil::Within(dir, root)) return root;
  return base::Dir(dir);
}

// RemoveCopyWithin removes the copy at dir, refusing one outside root. The
// working directory comes from stored state, so it is checked where the
// kernel will reach it: a link on the way down could lead anywhere, while a
// link at dir itself is only unlinked.
base::Error RemoveCopyWithin(std::string_view root, std::string_view project_dir,
                             std::string_view dir) {
  const std::string cleaned = base::Clean(dir);
  const std::string top = base::Clean(root);
  if (!base::IsAbs(cleaned) || cleaned == top || !pathutil::Within(cleaned, top)) {
    return base::Errorf("refusing to remove %q: it is not inside %q", dir, root);
  }
  const std::string parent = git::RealPath(base::Dir(cleaned));
  if (!pathutil::Within(parent, git::RealPath(top))) {
    return base::Errorf("refusing to remove %q: it is not inside %q", dir, root);
  }
  const std::string target = base::Join(parent, base::Base(cleaned));
  if (!project_dir.empty() && pathutil::Within(git::RealPath(project_dir), target)) {
    return base::Errorf("refusing to remove %q: the project folder %q lies inside it", dir,
                        project_dir);
  }
  return fsutil::RemoveCopy(target);
}

}  // namespace

base::Result<std::string> Prepare(const base::Context& ctx, Strategy strategy,
                                  std::string_view project_dir, std::string_view branch,
                                  std::string_view base_ref, std::string_view dest_dir,
                                  bool git_backed) {
  if (strategy == kStrategyCopy) return PrepareCopy(project_dir, dest_dir);
  if (strategy == kStrategyInPlace) return std::string(project_dir);
  if (strategy == kStrategyWorktree) {
    return PrepareWorktree(ctx, project_dir, branch, base_ref, dest_dir, git_backed);
  }
  return base::Errorf("unknown filesystem strategy %q", strategy);
}

base::Error Discard(const base::Context& ctx, Strategy strategy, std::string_view project_dir,
                    std::string_view dir, std::string_view workstreams_root) {
  if (strategy == kStrategyCopy) {
    const std::string cleaned = base::Clean(dir);
    return RemoveCopyWithin(CopyRoot(workstreams_root, cleaned), project_dir, dir);
  }
  if (strategy == kStrategyWorktree) return git::WorktreeRemove(ctx, project_dir, dir);
  return {};
}

}  // namespace tv::provider::workstream
