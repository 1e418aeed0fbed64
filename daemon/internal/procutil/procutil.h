#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/error.h"
#include "base/task.h"

// Package procutil starts child processes whose end nobody waits for in line,
// and reaps each on a background task so that no finished child is left as a
// zombie.
namespace tv::procutil {

// ExitFunc receives how a child ended: no error for status 0, else the
// base::ExitError or another failure of the wait.
using ExitFunc = std::function<void(const base::Error&)>;

// StartAndReapThen starts cmd and returns at once. A start failure is returned
// and nothing else happens (on_exit is not called). Otherwise one background
// task waits for the child, without a time limit and without ever killing it,
// then calls on_exit (when given) on that task. The caller may keep cmd for
// the child's pid (to signal it with kill); the task keeps cmd alive until the
// child has ended and owns every other use of it from then on.
base::Error StartAndReapThen(std::shared_ptr<base::Command> cmd, ExitFunc on_exit);

// Reapers is the process-wide group of tasks that wait for children outliving
// their starters. It is never destroyed: children such as terminal windows and
// session bridges outlive the daemon, and joining their reapers at exit would
// hold the process open. At exit the reapers get a moment (one whose child
// just ended may still be on its way out); the others end with the process.
base::TaskGroup& Reapers();

// StartAndReap is StartAndReapThen without a callback.
base::Error StartAndReap(std::shared_ptr<base::Command> cmd);

// ChildEnv is the daemon's environment less its API token, for the programs
// it starts: a tool, a bridge or an agent has no business with the daemon's
// API.
std::vector<std::string> ChildEnv();

}  // namespace tv::procutil
