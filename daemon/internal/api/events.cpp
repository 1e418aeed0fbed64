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

// StateStream is GET /api/events: the store's snapshot, then every change
// and every in-app notification.
class StateStream final : public http::EventStream {
 public:
  StateStream(std::shared_ptr<store::Store> projects, std::shared_ptr<notify::Hub> hub,
              base::Duration heartbeat)
      : EventStream(heartbeat), projects_(std::move(projects)), hub_(std::move(hub)) {}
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
    return Send(EventFrame(projects_->Snapshot()));
  }
  bool Pump() override {
    return http::DrainQueue(*notes_.notifications,
                            [&](const notify::Notification& n) {
                              return Send(NotificationFrame(n));
                            }) &&
           http::DrainQueue(*changes_.events,
                            [&](const store::Event& e) { return Send(EventFrame(e)); });
  }

  std::shared_ptr<store::Store> projects_;
  std::shared_ptr<notify::Hub> hub_;
  store::Subscription changes_;
  notify::Hub::Subscription notes_;
};

// LogStream is GET /api/logs: a heartbeat at once, then every record.
class LogStream final : public http::EventStream {
 public:
  LogStream(logging::Hub hub, base::Duration heartbeat)
      : EventStream(heartbeat), hub_(std::move(hub)) {}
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
    return http::DrainQueue(*sub_.records, [&](const std::shared_ptr<const logging::Record>& rec) {
      return Send(LogFrame(*rec));
    });
  }

  logging::Hub hub_;
  logging::Hub::Subscription sub_;
};

http::Handler EventsHandler(const Deps& deps) {
  std::shared_ptr<store::Store> projects = deps.store;
  std::shared_ptr<notify::Hub> hub = deps.notifications;
  base::Duration heartbeat = deps.heartbeat;
  return [projects, hub, heartbeat](http::ResponseWriter& w, http::Request&) {
    if (!projects || !hub) {
      JsonError(w, "event streaming is not available", 503);
      return;
    }
    if (!http::StartEventStream(w, std::make_shared<StateStream>(projects, hub, heartbeat)))
      StreamingUnsupported(w);
  };
}

http::Handler LogsHandler(const Deps& deps) {
  std::optional<logging::Hub> logs = deps.logs;
  base::Duration heartbeat = deps.heartbeat;
  return [logs, heartbeat](http::ResponseWriter& w, http::Request&) {
    if (!logs) {
      JsonError(w, "log streaming is not available", 503);
      return;
    }
    if (!http::StartEventStream(w, std::make_shared<LogStream>(*logs, heartbeat)))
      StreamingUnsupported(w);
  };
}

}  // namespace

void RegisterEventRoutes(Registry& registry) {
  Register(registry, "GET /api/events", EventsHandler);
  Register(registry, "GET /api/logs", LogsHandler);
}

}  // namespace tv::api
