/*
 * Fence wraps a DataDirLock so that checks and writes keep retrying while the folder is contested,
 * and reports a taken folder through lost_. Check and Write both go through UntilSettled, which
 * retries Keep or Guard until the result is not ErrContested or the deadline passes. Install
 * routes persist's write gate through this Fence's Write and returns a function that puts the
 * previous gate back. KeepUp runs every kKeepEvery until its context ends, keeping the lock and
 * rewriting daemon.json when it no longer names this daemon.
 */
#include "daemonstate/fence.h"

#include <algorithm>
#include <string>
#include <thread>

#include "logging/logging.h"

namespace tv::daemonstate {

base::Error Fence::UntilSettled(const std::function<base::Error()>& attempt) const {
  // The deadline is the sooner of kContestedWait from now and WritesEnd, so a daemon's exit also
  // cuts the retries short.
  const auto until = std::min(std::chrono::steady_clock::now() + kContestedWait, lock_.WritesEnd());
  for (;;) {
    base::Error err = attempt();
    if (base::Is(err, ErrTaken)) lost_(err);
    // Only ErrContested is retried; success or any other error returns at once, and at the
    // deadline the last contested error is returned.
    if (!base::Is(err, ErrContested) || std::chrono::steady_clock::now() >= until) return err;
    std::this_thread::sleep_for(kContestedLook);
  }
}

base::Error Fence::Check() const {
  return UntilSettled([this] { return lock_.Keep(); });
}

base::Error Fence::Write(const persist::WriteFunc& write) const {
  // lost is heard outside the lock: what it sets off may write (and be refused).
  return UntilSettled([this, &write] { return lock_.Guard(write); });
}

std::function<void()> Fence::Install() const {
  // The gate holds its own copy, so it stays usable after this Fence is gone.
  Fence self = *this;
  persist::WriteGate before =
      persist::SetWriteGate([self](const persist::WriteFunc& write) { return self.Write(write); });
  return [before = std::move(before)] { (void)persist::SetWriteGate(before); };
}

void Fence::KeepUp(const base::Context& ctx, const State& record) const {
  std::string last;  // the problem logged last: a lasting one is logged once
  auto note = [&last](const char* what, const base::Error& err) {
    if (err.message() != last) logging::Warn(what, {{"error", err}});
    last = err.message();
  };
  while (!base::SleepFor(ctx, kKeepEvery)) {
    base::Error err = lock_.Keep();
    if (base::Is(err, ErrTaken)) {
      lost_(err);
      return;
    }
    if (err) {
      note("keeping the data directory", err);
      continue;
    }
    base::Result<State> current = Read();
    if (current.ok() && current->pid == record.pid) {
      // Clearing last lets a problem that comes back later be logged again.
      last.clear();
      continue;
    }
    // Looked at again under the lock: a daemon that took the folder since
    // keeps its record.
    bool rewrote = false;
    err = lock_.Guard([&rewrote, &record]() -> base::Error {
      base::Result<State> now = Read();
      if (now.ok() && now->pid == record.pid) return {};
      rewrote = true;
      return daemonstate::Write(record);
    });
    if (base::Is(err, ErrTaken)) {
      lost_(err);
      return;
    }
    if (err) {
      note("writing daemon.json again", err);
      continue;
    }
    last.clear();
    // rewrote stays false when, by the time the lock was held, daemon.json named this pid again.
    if (rewrote)
      logging::Warn("daemon.json was missing or named another process; wrote it again",
                    {{"pid", record.pid}});
  }
}

}  // namespace tv::daemonstate
