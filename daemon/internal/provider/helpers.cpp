/*
 * Holds shared machinery for providers. Fanout runs indexed calls on the caller and on helpers
 * from a fixed pool, and reports the first exception. WatchLoop polls a detect function and tells
 * a sink when it finds a change. SettingsHolder reads an optional settings store under a mutex and
 * falls back to defaults. StartupSink keeps the last progress lines and publishes them from a
 * ticker. FolderSet memoises real paths so that members compare after symbolic links are resolved.
 */
#include "provider/helpers.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <exception>

#include "base/filepath.h"
#include "base/workerpool.h"
#include "git/git.h"

namespace tv::provider {

namespace {

// FanoutHelpers are the process's few helper threads for Fanout, started as
// they are wanted and kept, so a sweep over many sessions every half second
// starts no thread. Never destroyed, so never joined.
base::WorkerPool& FanoutHelpers() {
  // Allocated once and never deleted, so the helper threads outlive every Fanout; initialising a
  // function-local static is thread-safe.
  static base::WorkerPool* const pool = new base::WorkerPool({
      .name = "fanout",
      .max_threads = kCaptureConcurrency - 1,  // the caller is one more
      .min_threads = kCaptureConcurrency - 1,
  });
  return *pool;
}

}  // namespace

void Fanout(int count, int limit, const std::function<void(int index)>& call) {
  if (count <= 0) return;
  // The caller works too, so every Fanout ends even when no helper is free
  // (a Fanout inside a call of another included).
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    const std::function<void(int)>* call;  // only touched while an index is held
    int count = 0;
    int next = 0;              // guarded by mu
    int done = 0;              // guarded by mu
    std::exception_ptr first;  // guarded by mu
  };
  // State lives in a shared_ptr because a helper may still read next after Fanout has returned;
  // call is only used for a claimed index, and those all finish before the wait below ends.
  auto st = std::make_shared<State>();
  st->call = &call;
  st->count = count;
  auto work = [st] {
    std::unique_lock lock(st->mu);
    while (st->next < st->count) {
      // The index is claimed under the lock but the call runs unlocked, so claimed calls run in
      // parallel, in index order of claiming.
      const int index = st->next++;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*st->call)(index);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      // Only the first exception is kept; later ones are dropped, and done still counts a throwing
      // call.
      if (failure && !st->first) st->first = failure;
      if (++st->done == st->count) st->cv.notify_all();
    }
  };
  // For count 12 and limit 3 this is 2 helpers plus the caller; a limit of 0 or less gives 0
  // helpers. A post that fails leaves more indexes to the caller's own loop.
  const int helpers = std::min(count, limit > 0 ? limit : 1) - 1;
  for (int i = 0; i < helpers; ++i) (void)FanoutHelpers().Post(work);
  work();
  std::unique_lock lock(st->mu);
  // This waits for every call to finish, not for the helpers to leave their loops.
  st->cv.wait(lock, [&] { return st->done == st->count; });
  if (st->first) std::rethrow_exception(st->first);
}

void WatchLoop(const base::Context& ctx, Sink& sink,
               const std::function<base::Duration()>& interval, base::Duration fallback,
               const std::function<bool(const base::Context&)>& detect) {
  // The period is recomputed before every wait, so a change to the settings takes effect on the
  // next sleep.
  auto period = [&] {
    if (interval) {
      base::Duration d = interval();
      if (d > base::Duration::zero()) return d;
    }
    return fallback;
  };
  while (!base::SleepFor(ctx, period())) {
    if (detect(ctx)) sink.Changed();
  }
}

void SettingsHolder::SetSettings(std::shared_ptr<settings::Store> settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

std::shared_ptr<settings::Store> SettingsHolder::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

base::Duration SettingsHolder::RefreshInterval() const {
  // The store pointer is copied under mu_ and read outside it, so a SetSettings that happens
  // meanwhile does not free it.
  std::shared_ptr<settings::Store> s = Settings();
  if (s == nullptr) return base::Duration::zero();
  return s->Get().providers.RefreshInterval();
}

std::pair<base::Context, base::Context::CancelFunc> SettingsHolder::CaptureContext(
    const base::Context& ctx) const {
  constexpr base::Duration kMin = std::chrono::milliseconds(500);
  constexpr base::Duration kMax = std::chrono::seconds(1);
  base::Duration timeout = kMin;
  // For example, a 0.1 s interval becomes 500 ms, 0.75 s stays as it is, and 10 s becomes 1 s.
  if (Settings() != nullptr) timeout = std::clamp(RefreshInterval(), kMin, kMax);
  return base::WithTimeout(ctx, timeout);
}

terminal::Preference SettingsHolder::TerminalPreference() const {
  std::shared_ptr<settings::Store> s = Settings();
  return s == nullptr ? settings::Defaults().terminal : s->Get().terminal;
}

std::vector<settings::OpenWithEntry> SettingsHolder::OpenWithEntries() const {
  std::shared_ptr<settings::Store> s = Settings();
  return s == nullptr ? settings::Defaults().open_with.entries : s->Get().open_with.entries;
}

StartupSink::StartupSink(int keep, base::Duration interval,
                         std::function<void(const std::string&)> publish)
    : keep_(static_cast<size_t>(std::max(keep, 1))),
      interval_(interval),
      publish_(std::move(publish)) {}

StartupSink::~StartupSink() { Close(); }

void StartupSink::Line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (lines_.size() >= keep_) lines_.pop_front();
  lines_.emplace_back(line);
  dirty_ = true;
  // The ticker waits for a first line: most launches print none, and a
  // thread each would slow a burst of them down.
  if (ticking_) return;
  ticking_ = true;
  // The lambda captures this; the destructor calls Close, which cancels and waits for the ticker
  // before members go away.
  ticker_.Go("startup-sink", [this](const base::Context& ctx) {
    while (!base::SleepFor(ctx, interval_)) Flush();
  });
}

void StartupSink::Flush() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    // dirty is cleared under the lock, so a Line that arrives while publish runs sets it again,
    // and the next tick or Close publishes that line.
    if (!dirty_) return;
    dirty_ = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines_[i];
    }
  }
  if (publish_) publish_(text);
}

void StartupSink::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // closed_ is set first, so any later Line is ignored; the ticker is then stopped and awaited,
    // so the final Flush never runs alongside a tick's Flush.
    closed_ = true;
  }
  ticker_.Cancel();
  ticker_.Wait();
  Flush();
}

std::unique_ptr<StartupSink> NewStartupSink(std::function<void(const std::string&)> publish) {
  return std::make_unique<StartupSink>(kStartupTailLines, kStartupFlushInterval,
                                       std::move(publish));
}

FolderSet::FolderSet(const std::vector<std::vector<std::string>>& folder_lists) {
  for (const std::vector<std::string>& list : folder_lists) {
    for (const std::string& folder : list) Add(folder);
  }
}

std::string FolderSet::RealPath(const std::string& folder) {
  auto it = resolved_.find(folder);
  // The first lookup of a folder calls git::RealPath; later lookups reuse the stored result.
  if (it == resolved_.end()) it = resolved_.emplace(folder, git::RealPath(folder)).first;
  return it->second;
}

std::string FolderSet::Key(const std::string& folder) {
  if (folder.empty()) return "";
  if (base::IsAbs(folder)) return RealPath(folder);
  // A relative folder is cleaned but not resolved: "a/../b" gives "b".
  return base::Clean(folder);
}

// Unlike Key, Has and Add always go through RealPath, even for relative folders.
bool FolderSet::Has(const std::string& folder) { return members_.contains(RealPath(folder)); }

void FolderSet::Add(const std::string& folder) { members_.insert(RealPath(folder)); }

}  // namespace tv::provider
