#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

// Package workstream makes the working directory of a new workstream by
// filesystem strategy (the project folder itself, a git linked worktree, or a
// copy of the project folder) and discards it again. It keeps no state.
namespace tv::provider::workstream {

// Strategy names how a workstream's folder is made; any other text is an
// unknown strategy.
using Strategy = std::string_view;
inline constexpr Strategy kStrategyCopy = "copy";
inline constexpr Strategy kStrategyInPlace = "in-place";
inline constexpr Strategy kStrategyWorktree = "worktree";

// Prepare makes the working directory and returns it: the project folder for
// "in-place" (dest_dir ignored), dest_dir for "worktree" (a new worktree on
// branch, a new branch starting at base_ref or the default base when the
// branch does not exist) and for "copy". Checks run in a fixed order and the
// first failure is returned; nothing is undone on failure. The git queries
// are bounded by ctx and 5 seconds each, the worktree add by ctx alone; the
// copy runs to its end.
base::Result<std::string> Prepare(const base::Context& ctx, Strategy strategy,
                                  std::string_view project_dir, std::string_view branch,
                                  std::string_view base_ref, std::string_view dest_dir,
                                  bool git_backed);

// Discard removes what Prepare made in dir: the worktree for "worktree"
// (bounded by ctx alone), the folder tree for "copy", nothing for any other
// strategy. A copy below
// workstreams_root (a managed folder) must still lie below it once the links
// on the way are resolved; one elsewhere (a destination the user typed) is
// held to its own parent folder. A copy that holds the project folder is
// refused, and a link standing at dir is removed as a link, never followed.
base::Error Discard(const base::Context& ctx, Strategy strategy, std::string_view project_dir,
                    std::string_view dir, std::string_view workstreams_root);

}  // namespace tv::provider::workstream
