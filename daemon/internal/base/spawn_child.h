#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "base/error.h"

// The spawn path Command takes while the process runs with a raised limit on
// open descriptors: posix_spawn has no way to hand the child another limit,
// so the child is cloned here and sets the original limit before exec.
namespace tv::base::spawn_child {

// Action is one step on the child's standard descriptors, in order.
struct Action {
  enum class Kind { kOpen, kDup2 };
  Kind kind;
  int target;                  // the descriptor the step fills
  int fd = -1;                 // kDup2: the descriptor copied to target
  const char* path = nullptr;  // kOpen: opened onto target
  int flags = 0;
  mode_t mode = 0;
};

// Plan is everything the child does between clone and exec; every pointer
// stays valid until Spawn returns.
struct Plan {
  const char* path;
  int keep_fd = -1;  // left open past the closing of the rest, for path to name
  char* const* argv;
  char* const* envp;
  const Action* actions = nullptr;
  size_t action_count = 0;
  const char* dir = nullptr;  // chdir target, or null
  bool new_session = false;
  bool new_process_group = false;
  rlimit nofile;  // RLIMIT_NOFILE set in the child
};

// Spawn starts the child as posix_spawn does: 0 and *pid set, or the errno of
// what failed before exec (clone, an open, chdir, exec), the child reaped.
int Spawn(pid_t* pid, const Plan& plan);

// OriginalNofile is the soft limit the process started with, when
// RaiseOpenFileLimit has raised it; nullopt otherwise (and always in a
// ThreadSanitizer build, which cannot take the cloned path).
std::optional<rlimit> OriginalNofile();

}  // namespace tv::base::spawn_child
