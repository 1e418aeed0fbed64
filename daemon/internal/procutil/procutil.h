#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/command.h"
#include "base/error.h"
#include "base/fs.h"

// Package procutil starts child processes whose end nobody waits for in line,
// and reaps them so that no finished child is left as a zombie. One waiter
// thread serves every such child of the process, however many there are.
namespace tv::procutil {

// ExitFunc receives how a child ended: no error for status 0, else the
// base::ExitError or another failure of the wait.
using ExitFunc = std::function<void(const base::Error&)>;
// OutputFunc receives one chunk read from a child's output.
using OutputFunc = std::function<void(std::string_view)>;

// How long a child's output is still read after the child has exited: a
// descendant may hold the pipe open for good.
inline constexpr base::Duration kOutputAfterExit = std::chrono::seconds(1);

// Watch says what the waiter does for a child besides reaping it. Its
// functions run on the waiter's thread: they must not block.
struct Watch {
  // output, when open, is read to its end while the child runs; after the
  // exit it gets at most drain before the child is reaped.
  base::UniqueFd output{};
  OutputFunc on_output{};
  base::Duration drain = kOutputAfterExit;
  // on_exit, when given, gets the wait's result once the child is reaped.
  ExitFunc on_exit{};
};

// StartAndReapThen starts cmd and returns at once. A start failure is returned
// and nothing else happens (on_exit is not called). Otherwise the waiter
// waits for the child, without a time limit and without ever killing it,
// then calls on_exit (when given) on its thread. The caller may keep cmd for
// the child's pid (to signal it with kill); the waiter keeps cmd alive until
// the child has ended and owns every other use of it from then on.
base::Error StartAndReapThen(std::shared_ptr<base::Command> cmd, ExitFunc on_exit);

// StartAndReap is StartAndReapThen without a callback.
base::Error StartAndReap(std::shared_ptr<base::Command> cmd);

// Reap hands a started child to the waiter, as StartAndReapThen does, with
// watch's output read and its functions called.
void Reap(std::shared_ptr<base::Command> cmd, Watch watch);

// Waiting is the number of children the waiter holds: started, not yet
// reaped and reported.
size_t Waiting();

}  // namespace tv::procutil
