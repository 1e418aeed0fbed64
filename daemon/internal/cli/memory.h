#pragma once

// How the daemon keeps its heap from staying at its high-water mark: glibc's
// malloc set for a long-lived process whose many threads mostly wait, and the
// free pages given back after each burst of changes or requests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tv::store {
class Store;
}

namespace tv::cli {

// kTrimQuiet is how long the store stays unchanged after a change before the
// free memory is given back: a burst of creates or removals is one trim.
inline constexpr base::Duration kTrimQuiet = std::chrono::seconds(2);

// DaemonTunables is the GLIBC_TUNABLES the daemon runs with, given the
// user's own (absent or empty when there are none): theirs with glibc's
// per-thread caches of freed chunks turned off, or nullopt when they set
// those caches themselves. A thread that mostly waits keeps its cached
// chunks for good, and they pin pages the trim cannot give back; the
// caches can only be set before the program starts.
std::optional<std::string> DaemonTunables(std::optional<std::string_view> user);

// TuneMalloc sets glibc's malloc for the daemon; a setting of the user's own
// in the environment wins. Where DaemonTunables asks for a change, it first
// runs the program again (the same process and arguments) with them, and
// then hands the children the user's GLIBC_TUNABLES back. Called before any
// thread exists; the bridge and the client never call it.
void TuneMalloc();

// TrimHeap gives the free pages of every malloc arena back to the system.
void TrimHeap();

// Activity tells the trim that work was done besides the store's changes
// (requests answered). Poke never blocks and may be called from any thread,
// as often as work is done.
class Activity {
 public:
  void Poke();
  // Wait blocks until a poke (true, and the poke is taken) or ctx's end.
  bool Wait(const base::Context& ctx);
  // WaitFor is Wait bounded also by d.
  bool WaitFor(const base::Context& ctx, base::Duration d);

 private:
  std::atomic<bool> poked_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// GiveBackFreedMemory runs until ctx ends: once the store has been quiet for
// quiet after one or more changes, it calls trim (TrimHeap by default).
void GiveBackFreedMemory(const base::Context& ctx, store::Store& projects,
                         base::Duration quiet = kTrimQuiet,
                         const std::function<void()>& trim = TrimHeap);
// GiveBackFreedMemory with work: a burst of pokes of work (requests that
// changed nothing) is followed by a trim as a burst of changes is.
void GiveBackFreedMemory(const base::Context& ctx, store::Store& projects, Activity& work,
                         base::Duration quiet = kTrimQuiet,
                         const std::function<void()>& trim = TrimHeap);

}  // namespace tv::cli
