#include "provider/helpers.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

#include "base/filepath.h"
#include "git/git.h"

namespace tv::provider {

void Fanout(int count, int limit, const std::function<void(int index)>& call) {
  if (count <= 0) return;
  // A thread per call would cost more than a screen capture: min(count,
  // limit) workers, the caller one of them, take the indices in order.
  const int workers = std::min(count, limit > 0 ? limit : 1);
  std::mutex mu;
  int next = 0;              // guarded by mu
  std::exception_ptr first;  // guarded by mu
  const std::thread::id caller = std::this_thread::get_id();
  auto work = [&] {
    if (std::this_thread::get_id() != caller) pthread_setname_np(pthread_self(), "fanout");
    for (;;) {
      int index = 0;
      {
        std::lock_guard lock(mu);
        if (next >= count) return;
        index = next++;
      }
      std::exception_ptr failure;
      try {
        call(index);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        std::lock_guard lock(mu);
        if (!first) first = failure;
      }
    }
  };
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  for (int i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer workers
    }
  }
  work();
  threads.clear();  // joins
  if (first) std::rethrow_exception(first);
}

void WatchLoop(const base::Context& ctx, Sink& sink,
               const std::function<base::Duration()>& interval, base::Duration fallback,
               const std::function<bool(const base::Context&)>& detect) {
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
  std::shared_ptr<settings::Store> s = Settings();
  if (s == nullptr) return base::Duration::zero();
  return s->Get().providers.RefreshInterval();
}

std::pair<base::Context, base::Context::CancelFunc> SettingsHolder::CaptureContext(
    const base::Context& ctx) const {
  constexpr base::Duration kMin = std::chrono::milliseconds(500);
  constexpr base::Duration kMax = std::chrono::seconds(1);
  base::Duration timeout = kMin;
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
      publish_(std::move(publish)) {
  ticker_.Go("startup-sink", [this](const base::Context& ctx) {
    while (!base::SleepFor(ctx, interval_)) Flush();
  });
}

StartupSink::~StartupSink() { Close(); }

void StartupSink::Line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (lines_.size() >= keep_) lines_.pop_front();
  lines_.emplace_back(line);
  dirty_ = true;
}

void StartupSink::Flush() {
  std::string text;
  {
    std::lock_guard lock(mu_);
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
  if (it == resolved_.end()) it = resolved_.emplace(folder, git::RealPath(folder)).first;
  return it->second;
}

std::string FolderSet::Key(const std::string& folder) {
  if (folder.empty()) return "";
  if (base::IsAbs(folder)) return RealPath(folder);
  return base::Clean(folder);
}

bool FolderSet::Has(const std::string& folder) { return members_.contains(RealPath(folder)); }

void FolderSet::Add(const std::string& folder) { members_.insert(RealPath(folder)); }

}  // namespace tv::provider
