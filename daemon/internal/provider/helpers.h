#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "base/time.h"
#include "provider/contract.h"
#include "settings/settings.h"
#include "terminal/terminal.h"

namespace tv::provider {

// kCaptureConcurrency is the most screen captures a session provider runs at once.
inline constexpr int kCaptureConcurrency = 8;

// Fanout runs call(0) ... call(count - 1) at most limit at a time (one at a
// time when limit is 0 or less), on the caller's thread and on up to
// limit - 1 helpers of a process-wide pool of kCaptureConcurrency - 1
// threads, and returns when every call has returned. Calls start in index
// order; results travel through whatever each call writes (its own slot of
// a result list). A call that throws still frees its slot; the first
// exception is rethrown once all calls are done. When no helper is free the
// calls run on the caller's thread.
void Fanout(int count, int limit, const std::function<void(int index)>& call);

// WatchLoop runs on the caller's thread until ctx ends: it waits one period,
// calls detect(ctx) and, when that is true, sink.Changed(); and again. The
// period is interval() when interval is set and gives more than zero, else
// fallback, computed before every wait; it counts from the end of the
// previous check. A ctx that ends during detect ends the loop after it.
void WatchLoop(const base::Context& ctx, Sink& sink,
               const std::function<base::Duration()>& interval, base::Duration fallback,
               const std::function<bool(const base::Context&)>& detect);

// SettingsHolder gives a provider the few settings it reads; a provider
// derives from it to be SettingsAware and get the store by injection.
class SettingsHolder : public SettingsAware {
 public:
  void SetSettings(std::shared_ptr<settings::Store> settings) override;

  // RefreshInterval is "providers.refreshIntervalSec" as a duration; 0
  // without a settings store (WatchLoop then uses its fallback).
  base::Duration RefreshInterval() const;
  // CaptureContext derives from ctx a context for one screen capture, with a
  // timeout of the refresh interval clamped to 0.5 to 1 second (0.5 s
  // without a settings store).
  std::pair<base::Context, base::Context::CancelFunc> CaptureContext(
      const base::Context& ctx) const;
  // The settings' current values, or the defaults without a store.
  terminal::Preference TerminalPreference() const;
  std::vector<settings::OpenWithEntry> OpenWithEntries() const;

 private:
  std::shared_ptr<settings::Store> Settings() const;

  mutable std::mutex mu_;
  std::shared_ptr<settings::Store> settings_;  // guarded by mu_
};

// The sink every session start uses: the last 30 lines, at most every 250 ms.
inline constexpr int kStartupTailLines = 30;
inline constexpr base::Duration kStartupFlushInterval = std::chrono::milliseconds(250);

// StartupSink turns a stream of start-up progress lines into a throttled
// preview text: a ticker publishes the last keep lines, joined by "\n", at
// most once per interval and only when a line came since the last
// publication. publish never runs with the sink's mutex held, so it may take
// other locks, and never two at a time.
class StartupSink {
 public:
  // keep is at least 1. The ticker starts with the first line.
  StartupSink(int keep, base::Duration interval, std::function<void(const std::string&)> publish);
  ~StartupSink();  // Close
  StartupSink(const StartupSink&) = delete;
  StartupSink& operator=(const StartupSink&) = delete;

  // Line adds one progress line (the oldest kept line goes when keep are
  // held); ignored after Close. Usable as a CreateSessionRequest's progress.
  void Line(std::string_view line);
  // Close stops the ticker and publishes the lines added since the last
  // publication; nothing is published after it returns. A second Close does
  // nothing.
  void Close();

 private:
  void Flush();

  const size_t keep_;
  const base::Duration interval_;
  const std::function<void(const std::string&)> publish_;
  std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_; oldest first
  bool dirty_ = false;             // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool ticking_ = false;           // guarded by mu_
  base::TaskGroup ticker_;
};

// NewStartupSink makes a running sink that keeps kStartupTailLines lines and
// publishes at most every kStartupFlushInterval.
std::unique_ptr<StartupSink> NewStartupSink(std::function<void(const std::string&)> publish);

// FolderSet compares folders by their real path (symbolic links resolved),
// resolving each folder once. Used by one thread at a time.
class FolderSet {
 public:
  FolderSet() = default;
  // Holds the real path of every folder of every list.
  explicit FolderSet(const std::vector<std::vector<std::string>>& folder_lists);

  // RealPath is the memoised real path of folder.
  std::string RealPath(const std::string& folder);
  // Key is "" for an empty folder, the real path for an absolute one and
  // the cleaned path, unresolved, for a relative one.
  std::string Key(const std::string& folder);
  // Has: the real path of folder (also for a relative one) is a member.
  bool Has(const std::string& folder);
  void Add(const std::string& folder);

 private:
  std::map<std::string, std::string> resolved_;
  std::set<std::string> members_;
};

}  // namespace tv::provider
