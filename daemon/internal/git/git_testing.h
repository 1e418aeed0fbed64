#pragma once

#include "base/testing.h"

// Test helpers for tests that run real git.
namespace tv::git::testing {

// IsolateGit shuts out the user's and the system's git configuration and sets
// a fixed author (base::IsolateGit). Every test program's main has run it
// before the first test, so a repository made in any fixture, in any order,
// commits without the machine's git identity.
using base::IsolateGit;

}  // namespace tv::git::testing
