/*
 * Simulates a provider whose sessions come and go on their own, and echoes input into a session's
 * preview. Watch stores the sink and then runs numbered demo runs without end. Each run takes five
 * steps, one per sim_interval: add the session, retitle it, mark it waiting, mark it idle, then
 * remove it. Every step and every echo changes the buckets under mu_ and then reports the change
 * to the sink outside the lock.
 */
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "provider/fake/fake.h"

namespace tv::provider::fake {
namespace {

std::string SimPreview(int n, std::string_view what) {
  // For example, SimPreview(3, "running") gives "$ demo build\n... run #3: running".
  return base::Sprintf("$ demo build\n... run #%d: %s", n, what);
}

}  // namespace

void Provider::NotifyChanged() {
  // The sink is copied under mu_ and Changed runs after the lock is released, so a Changed that
  // calls back into a method taking mu_ does not deadlock.
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink) sink->Changed();
}

void Provider::Watch(const base::Context& ctx, std::shared_ptr<Sink> sink) {
  // Without simulate it returns at once and stores no sink.
  if (!config_.simulate) return;
  {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }
  // n counts runs without end; the loop only stops when Sleep reports false or ctx is done, which
  // can happen in the middle of a run.
  for (int n = 1;; ++n) {
    for (int step = 1; step <= 5; ++step) {
      SimulateStep(n, step);
      if (!Sleep(ctx, config_.sim_interval) || ctx.Done()) return;
    }
  }
}

void Provider::SimulateStep(int n, int step) {
  // The id ties the five steps of one run together: run 4 always uses "sess-demo-4".
  const std::string id = base::Sprintf("sess-demo-%d", n);
  {
    std::lock_guard lock(mu_);
    // A session the user removed meanwhile is left alone; the change is
    // still reported.
    domain::Session* s = FindSession(id);
    switch (step) {
      case 1: {
        domain::Session added;
        added.id = id;
        added.title = base::Sprintf("Demo run #%d", n);
        added.agent = "Demo";
        added.state = domain::kStateRunning;
        added.preview = SimPreview(n, "running");
        // No check for an existing id is made here, so the new session is simply appended to the
        // configured project's bucket.
        BucketFor(config_.sim_project, config_.sim_working_dir).sessions.push_back(added);
        break;
      }
      case 2:
        if (s != nullptr) {
          s->title = base::Sprintf("Demo run #%d \u00b7 editing files", n);
          s->preview = SimPreview(n, "editing files");
        }
        break;
      case 3:
        if (s != nullptr) s->state = domain::kStateWaiting;
        break;
      case 4:
        if (s != nullptr) s->state = domain::kStateIdle;
        break;
      case 5:
        // Only the first match in the first bucket holding it is erased; if the session is gone
        // already, nothing is removed.
        for (auto& b : buckets_) {
          auto it = std::find_if(b->sessions.begin(), b->sessions.end(),
                                 [&](const domain::Session& x) { return x.id == id; });
          if (it != b->sessions.end()) {
            b->sessions.erase(it);
            break;
          }
        }
        break;
      default:
        return;
    }
  }
  NotifyChanged();
}

base::Error Provider::EchoIntoPreview(const SessionRef& ref, const std::string& line) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(mu_);
    domain::Session* s = FindSession(ref.session_id);
    if (s == nullptr)
      return base::Errorf("session %q not found in project %q", ref.session_id, ref.project_id);
    // An empty preview becomes the line itself; otherwise the line goes after a newline, so "a"
    // followed by Prompt("ls") gives "a\n> ls".
    s->preview = s->preview.empty() ? line : s->preview + "\n" + line;
    sink = sink_;
  }
  if (sink) sink->Changed();
  return {};
}

base::Error Provider::Prompt(const base::Context&, const SessionRef& ref, std::string_view text) {
  return EchoIntoPreview(ref, "> " + std::string(text));
}

base::Error Provider::SendKey(const base::Context&, const SessionRef& ref, std::string_view key) {
  return EchoIntoPreview(ref, "[key: " + std::string(key) + "]");
}

}  // namespace tv::provider::fake
