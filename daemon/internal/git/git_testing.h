#pragma once

#include <stdlib.h>

// Test helpers for tests that run real git.
namespace tv::git::testing {

// IsolateGit gives every git run of this process the same fixed identity and
// no user or system configuration; call it before the first repository is made.
inline void IsolateGit() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Test", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "Test", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES",
                           "GIT_CONFIG_COUNT"}) {
    ::unsetenv(name);
  }
}

}  // namespace tv::git::testing
