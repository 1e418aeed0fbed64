#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

// Test helpers: the log lines a test captures.
namespace tv::api::testing {

// Logged is one log line as a test captured it.
struct Logged {
  int level = 0;
  std::string msg;
  logging::Attrs attrs;

  const logging::Value* Find(std::string_view key) const {
    for (const logging::Attr& a : attrs)
      if (a.key == key) return &a.value;
    return nullptr;
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const logging::Attr& a : attrs) keys.push_back(a.key);
    return keys;
  }
};

// CaptureLog keeps every line from its level on.
class CaptureLog final : public logging::Handler {
 public:
  explicit CaptureLog(int level) : level_(level) {}
  bool Enabled(int level) const override { return level >= level_; }
  base::Error Handle(const logging::Entry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(Logged{e.level, std::string(e.msg), {e.attrs.begin(), e.attrs.end()}});
    cv_.notify_all();
    return {};
  }
  // Requests waits for n "api request" lines (bounded, so a missing line
  // fails instead of hanging).
  std::vector<Logged> All() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<Logged> Requests(size_t n) {
    std::unique_lock lock(mu_);
    auto count = [&] {
      return static_cast<size_t>(
          std::count_if(entries_.begin(), entries_.end(),
                        [](const Logged& l) { return l.msg == "api request"; }));
    };
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count() >= n; });
    std::vector<Logged> out;
    for (const Logged& l : entries_)
      if (l.msg == "api request") out.push_back(l);
    return out;
  }

 private:
  int level_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Logged> entries_;
};

}  // namespace tv::api::testing
