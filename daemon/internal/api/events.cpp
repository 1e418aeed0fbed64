#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http/eventstream.h"
#include "api/internal.h"
#include "base/format.h"
#include "base/jsonutil.h"
#include "logging/logging.h"
#include "notify/notify.h"
#include "store/store.h"

namespace tv::api {

std::string EventFrame(const store::Event& e) {
  return base::Sprintf("event: %s\nid: %d\ndata: %s\n\n", e.type, e.id,
                       e.data ? std::string_view(*e.data) : std::string_view());
}

std::string NotificationFrame(const notify::Notification& n) {
  return "event: notification\ndata: " + base::DumpJson(notify::ToJson(n)) + "\n\n";
}

std::string LogFrame(const logging::Record& r) {
  return base::Sprintf("event: log\nid: %d\ndata: %s\n\n", r.seq,
                       base::DumpJson(logging::ToJson(r)));
}

namespace {

void StreamingUnsupported(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(500);
  (void)w.Write("streaming unsupported\n");
}

// SharedFrames builds each frame once for all the streams that send it: a
// stalled stream holds a reference, never a copy of its own. A frame lives
// as long as a stream still has it to send.
class SharedFrames {
 public:
  // StateFrame is the frame of a state event. A snapshot with the same id
  // and the same data as a frame still held shares that one.
  http::SharedBytes StateFrame(const store::Event& e) {
    std::lock_guard lock(mu_);
    for (const Entry& entry : frames_) {
      if (entry.id != e.id) continue;
      std::shared_ptr<const std::string> data = entry.data.lock();
      http::SharedBytes frame = entry.frame.lock();
      if (data && frame && e.data && (data == e.data || *data == *e.data)) return frame;
    }
    auto frame = std::make_shared<const std::string>(EventFrame(e));
    Keep(Entry{e.id, e.data, frame, {}});
    return frame;
  }

  // LogFrame is the frame of a log record, built once per record.
  http::SharedBytes LogFrame(const std::shared_ptr<const logging::Record>& r) {
    std::lock_guard lock(mu_);
    for (const Entry& entry : frames_) {
      if (entry.record.lock() != r) continue;
      if (http::SharedBytes frame = entry.frame.lock()) return frame;
    }
    auto frame = std::make_shared<const std::string>(api::LogFrame(*r));
    Keep(Entry{r->seq, {}, frame, r});
    return frame;
  }

 private:
  // kKept bounds the list; frames that no stream holds any longer go first.
  static constexpr size_t kKept = 64;

  struct Entry {
    uint64_t id = 0;
    std::weak_ptr<const std::string> data;
    std::weak_ptr<const std::string> frame;
    std::weak_ptr<const logging::Record> record;
  };

  void Keep(Entry entry) {
    std::erase_if(frames_, [](const Entry& e) { return e.frame.expired(); });
    if (frames_.size() >= kKept) frames_.erase(frames_.begin());
    frames_.push_back(std::move(entry));
  }

  std::mutex mu_;
  std::vector<Entry> frames_;  // guarded by mu_
};

// StateStream is GET /api/events: the store's snapshot, then every change
// and every in-app notification.
class StateStream final : public http::EventStream {
 public:
  StateStream(std::shared_ptr<store::Store> projects, std::shared_ptr<notify::Hub> hub,
              std::shared_ptr<SharedFrames> frames, base::Duration heartbeat)
      : EventStream(heartbeat),
        projects_(std::move(projects)),
        hub_(std::move(hub)),
        frames_(std::move(frames)) {}
  ~StateStream() override {
    if (changes_.cancel) changes_.cancel();
    if (notes_.cancel) notes_.cancel();
  }

 private:
  bool Open() override {
    // Subscribed before the snapshot, so no change falls between the two.
    changes_ = projects_->Subscribe();
    notes_ = hub_->Subscribe();
    Watch(*changes_.events);
    Watch(*notes_.notifications);
    return Send(frames_->StateFrame(projects_->Snapshot()));
  }
  // A client that falls behind is held back here, and the store drops its
  // subscription once it is more than a queue's worth of changes behind.
  bool Pump() override {
    return Drain(*notes_.notifications,
                 [&](const notify::Notification& n) { return Send(NotificationFrame(n)); }) &&
           Drain(*changes_.events,
                 [&](const store::Event& e) { return Send(frames_->StateFrame(e)); });
  }

  std::shared_ptr<store::Store> projects_;
  std::shared_ptr<notify::Hub> hub_;
  std::shared_ptr<SharedFrames> frames_;
  store::Subscription changes_;
  notify::Hub::Subscription notes_;
};

// LogStream is GET /api/logs: a heartbeat at once, then every record.
class LogStream final : public http::EventStream {
 public:
  LogStream(logging::Hub hub, std::shared_ptr<SharedFrames> frames, base::Duration heartbeat)
      : EventStream(heartbeat), hub_(std::move(hub)), frames_(std::move(frames)) {}
  ~LogStream() override {
    if (sub_.cancel) sub_.cancel();
  }

 private:
  bool Open() override {
    sub_ = hub_.Subscribe();
    Watch(*sub_.records);
    // The client sees the stream open before the first record.
    return Send(http::EventStream::kHeartbeatFrame);
  }
  bool Pump() override {
    return Drain(*sub_.records, [&](const std::shared_ptr<const logging::Record>& rec) {
      return Send(frames_->LogFrame(rec));
    });
  }

  logging::Hub hub_;
  std::shared_ptr<SharedFrames> frames_;
  logging::Hub::Subscription sub_;
};

http::Handler EventsHandler(const Deps& deps) {
  std::shared_ptr<store::Store> projects = deps.store;
  std::shared_ptr<notify::Hub> hub = deps.notifications;
  base::Duration heartbeat = deps.heartbeat;
  auto frames = std::make_shared<SharedFrames>();
  return [projects, hub, frames, heartbeat](http::ResponseWriter& w, http::Request&) {
    if (!projects || !hub) {
      JsonError(w, "event streaming is not available", 503);
      return;
    }
    if (!http::StartEventStream(w, std::make_shared<StateStream>(projects, hub, frames, heartbeat)))
      StreamingUnsupported(w);
  };
}

http::Handler LogsHandler(const Deps& deps) {
  std::optional<logging::Hub> logs = deps.logs;
  base::Duration heartbeat = deps.heartbeat;
  auto frames = std::make_shared<SharedFrames>();
  return [logs, frames, heartbeat](http::ResponseWriter& w, http::Request&) {
    if (!logs) {
      JsonError(w, "log streaming is not available", 503);
      return;
    }
    if (!http::StartEventStream(w, std::make_shared<LogStream>(*logs, frames, heartbeat)))
      StreamingUnsupported(w);
  };
}

}  // namespace

void RegisterEventRoutes(Registry& registry) {
  Register(registry, "GET /api/events", EventsHandler);
  Register(registry, "GET /api/logs", LogsHandler);
}

}  // namespace tv::api
