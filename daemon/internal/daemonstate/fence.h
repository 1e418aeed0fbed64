#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "daemonstate/daemonstate.h"
#include "persist/persist.h"

namespace tv::daemonstate {

// How long a check or a write waits for a daemon that is starting in the
// folder to settle (it records itself, or finds this one and leaves, within
// its probe of this one), and how often it looks meanwhile.
inline constexpr auto kContestedWait = std::chrono::seconds(10);
inline constexpr auto kContestedLook = std::chrono::milliseconds(50);
// How often KeepUp makes sure daemon.lock and daemon.json name this daemon.
inline constexpr auto kKeepEvery = std::chrono::seconds(1);

// Fence is a daemon's one way into its data directory: every file it writes
// there goes through Write (persist's writers through the gate Install
// sets), each write holding the folder's write lock from the check that the
// folder is still this daemon's to the write's end. Once another daemon
// holds the folder, lost is called (at once, by whichever check finds it)
// and nothing more is written. Copies share the lock; safe for concurrent use.
class Fence {
 public:
  using LostFunc = std::function<void(const base::Error&)>;
  Fence(DataDirLock lock, LostFunc lost) : lock_(std::move(lock)), lost_(std::move(lost)) {}

  // Check is DataDirLock::Keep, except that while a daemon on its way up
  // holds the folder (ErrContested) it waits, at most kContestedWait (and
  // not past the lock's WritesEnd), for that daemon to record itself (then
  // ErrTaken) or leave (then none).
  base::Error Check() const;
  // Write runs write under the folder's write lock once Check's question,
  // asked inside it, finds the folder this daemon's; it waits as Check does
  // while the folder is contested, without the lock. Check's error, or
  // write's; nothing is written on a refusal. write must not write through
  // the fence again.
  base::Error Write(const persist::WriteFunc& write) const;
  // Install makes every persist::Gated write of this process go through
  // Write until the returned function is called.
  [[nodiscard]] std::function<void()> Install() const;
  // KeepUp keeps the folder this daemon's until ctx ends: about every
  // kKeepEvery daemon.lock must still name its hold (taken back when not)
  // and daemon.json record (written again when not). It returns once
  // another daemon, recorded, holds the folder (lost is called).
  void KeepUp(const base::Context& ctx, const State& record) const;

  const DataDirLock& lock() const { return lock_; }

 private:
  // UntilSettled runs attempt until it gives anything but ErrContested, or
  // kContestedWait has passed; lost hears of ErrTaken.
  base::Error UntilSettled(const std::function<base::Error()>& attempt) const;

  const DataDirLock lock_;
  const LostFunc lost_;
};

}  // namespace tv::daemonstate
