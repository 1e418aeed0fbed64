#pragma once

// How the daemon keeps its heap from staying at its high-water mark: glibc's
// malloc set for a long-lived process whose many threads mostly wait, and the
// free pages given back after each burst of changes.

#include <chrono>
#include <functional>

#include "base/context.h"

namespace tv::store {
class Store;
}

namespace tv::cli {

// kTrimQuiet is how long the store stays unchanged after a change before the
// free memory is given back: a burst of creates or removals is one trim.
inline constexpr base::Duration kTrimQuiet = std::chrono::seconds(2);

// TuneMalloc sets glibc's malloc for the daemon; a setting of the user's own
// in the environment wins. Called before any thread exists; the bridge and
// the client never call it.
void TuneMalloc();

// TrimHeap gives the free pages of every malloc arena back to the system.
void TrimHeap();

// GiveBackFreedMemory runs until ctx ends: once the store has been quiet for
// quiet after one or more changes, it calls trim (TrimHeap by default).
void GiveBackFreedMemory(const base::Context& ctx, store::Store& projects,
                         base::Duration quiet = kTrimQuiet,
                         const std::function<void()>& trim = TrimHeap);

}  // namespace tv::cli
