#pragma once

// A seam into the thread that ends contexts at their deadline, so tests can
// show what happens when no thread can be had.

#include <functional>
#include <stop_token>
#include <thread>

namespace tv::base {

// ThreadStarter starts body on a new thread, throwing std::system_error when
// no thread can be had (as std::jthread does).
using ThreadStarter = std::function<std::jthread(std::function<void(std::stop_token)>)>;

// SetDeadlineThreadStarterForTesting stops the deadline thread (deadlines
// already set wait for the next one) and has the next one started by start;
// null restores the default.
void SetDeadlineThreadStarterForTesting(ThreadStarter start);

}  // namespace tv::base
