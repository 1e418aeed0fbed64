#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"
#include "domain/domain.h"
#include "git/git.h"
#include "logging/logging.h"
#include "persist/persist.h"
#include "store/store.h"

// Fixtures shared by the store's tests.
namespace tv::store::testing {

// FakeDetector answers from a fixed set of git folders and counts its calls.
class FakeDetector : public git::Detector {
 public:
  explicit FakeDetector(std::set<std::string> git_dirs) : git_dirs_(std::move(git_dirs)) {}
  bool Detect(const std::string& path) override {
    ++calls;
    return git_dirs_.count(path) > 0;
  }
  std::set<std::string> git_dirs_;
  int calls = 0;
};

// Gate stands for a hung git or disk: each call of Pass waits until its
// turn is opened (or, as a bound on a broken test, twenty seconds pass).
class Gate {
 public:
  // Pass waits and gives the call's turn, counted from 1.
  int Pass() {
    std::unique_lock l(mu_);
    const int turn = ++entered_;
    cv_.notify_all();
    cv_.wait_for(l, kHang, [&] { return opened_.contains(turn); });
    return turn;
  }
  // WaitEntered: true once n calls have come, false after twenty seconds.
  bool WaitEntered(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kHang, [&] { return entered_ >= n; });
  }
  void Open(int turn) {
    {
      std::lock_guard l(mu_);
      opened_.insert(turn);
    }
    cv_.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kHang{20};
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;       // guarded by mu_
  std::set<int> opened_;  // guarded by mu_
};

// GatedDetector is a git that hangs at its gate; the call of turn n answers
// answers[n], true when not set.
class GatedDetector : public git::Detector {
 public:
  bool Detect(const std::string&) override {
    auto it = answers.find(gate.Pass());
    return it == answers.end() || it->second;
  }
  Gate gate;
  std::map<int, bool> answers;  // set before the calls, read only by them
};

// ProbeSaver keeps what it was given, can fail, and runs a probe inside
// every Save (which the store calls without its mutex).
class ProbeSaver : public persist::Saver {
 public:
  base::Error Save(const persist::Snapshot& snapshot) override {
    ++calls;
    if (probe) probe();
    if (err) return err;
    last = snapshot;
    ++saves;
    return {};
  }
  std::function<void()> probe;
  base::Error err;
  std::optional<persist::Snapshot> last;
  int calls = 0;
  int saves = 0;
};

// LogCapture keeps the console lines of the records logged while it lives.
class LogCapture : public logging::Handler {
 public:
  LogCapture() {
    logging::SetHandler(std::shared_ptr<logging::Handler>(this, [](auto*) {}));
  }
  ~LogCapture() override { logging::SetHandler(nullptr); }
  bool Enabled(int level) const override { return level >= logging::LevelWarn; }
  base::Error Handle(const logging::Entry& e) override {
    lines.push_back(logging::ConsoleHandler::Line(e));
    return {};
  }
  std::vector<std::string> lines;
};

inline domain::Session MakeSession(std::string id, std::string title,
                                   std::string state = "running") {
  domain::Session s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.agent = "claude";
  s.provider = "local";
  s.state = domain::SessionState(std::move(state));
  return s;
}

inline domain::Workstream MakeWorkstream(std::string id, std::string name, std::string dir,
                                         std::vector<domain::Session> sessions = {}) {
  domain::Workstream w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.provider = "core";
  w.strategy_id = "worktree";
  w.working_dir = std::move(dir);
  w.runtime_state = domain::kRuntimeRunning;
  w.sessions = std::move(sessions);
  return w;
}

inline domain::Project MakeProject(std::string id, std::string path,
                                   std::vector<domain::Workstream> workstreams = {}) {
  domain::Project p;
  p.id = std::move(id);
  p.name = p.id;
  p.path = std::move(path);
  p.workstreams = std::move(workstreams);
  return p;
}

// Drain takes every event waiting in a subscriber's queue.
inline std::vector<Event> Drain(const Subscription& sub) {
  std::vector<Event> out;
  while (std::optional<Event> e = sub.events->TryPop()) out.push_back(std::move(*e));
  return out;
}

inline nlohmann::ordered_json Doc(const Event& e) { return nlohmann::ordered_json::parse(*e.data); }

// Sessions of a saved snapshot, by ID.
inline std::set<std::string> SavedSessionIDs(const persist::Snapshot& snap) {
  std::set<std::string> ids;
  for (const persist::ProjectRecord& p : snap.projects) {
    for (const persist::WorkstreamRecord& w : p.workstreams) {
      for (const persist::SessionRecord& s : w.sessions) ids.insert(s.id);
    }
  }
  return ids;
}

}  // namespace tv::store::testing
