#include <nlohmann/json.hpp>

#include "api/http/eventstream.h"
#include "api/internal.h"
#include "base/format.h"
#include "base/fs.h"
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

http::Handler EventsHandler(const Deps& deps) {
  std::shared_ptr<store::Store> projects = deps.store;
  std::shared_ptr<notify::Hub> hub = deps.notifications;
  base::Duration heartbeat = deps.heartbeat;
  return [projects, hub, heartbeat](http::ResponseWriter& w, http::Request& r) {
    if (!projects || !hub) {
      JsonError(w, "event streaming is not available", 503);
      return;
    }
    base::Context ctx = r.ctx;
    bool ok = http::StartEventStream(w, [projects, hub, heartbeat, ctx](http::ResponseWriter& out) {
      // Subscribed before the snapshot, so no change falls between the two.
      store::Subscription changes = projects->Subscribe();
      notify::Hub::Subscription notes = hub->Subscribe();
      base::Cleanup cancel([&changes, &notes] {
        changes.cancel();
        notes.cancel();
      });
      http::EventStream stream(out, ctx, heartbeat);
      stream.Watch(*changes.events);
      stream.Watch(*notes.notifications);
      if (!stream.Send(EventFrame(projects->Snapshot()))) return;
      auto send_note = [&](const notify::Notification& n) {
        return stream.Send(NotificationFrame(n));
      };
      auto send_state = [&](const store::Event& e) { return stream.Send(EventFrame(e)); };
      while (stream.Wait()) {
        if (!http::DrainQueue(*notes.notifications, send_note)) return;
        if (!http::DrainQueue(*changes.events, send_state)) return;
      }
    });
    if (!ok) StreamingUnsupported(w);
  };
}

http::Handler LogsHandler(const Deps& deps) {
  std::optional<logging::Hub> logs = deps.logs;
  base::Duration heartbeat = deps.heartbeat;
  return [logs, heartbeat](http::ResponseWriter& w, http::Request& r) {
    if (!logs) {
      JsonError(w, "log streaming is not available", 503);
      return;
    }
    base::Context ctx = r.ctx;
    bool ok = http::StartEventStream(w, [logs, heartbeat, ctx](http::ResponseWriter& out) {
      logging::Hub hub = *logs;
      logging::Hub::Subscription sub = hub.Subscribe();
      base::Cleanup cancel(sub.cancel);
      http::EventStream stream(out, ctx, heartbeat);
      stream.Watch(*sub.records);
      // The client sees the stream open before the first record.
      if (!stream.Send(http::EventStream::kHeartbeatFrame)) return;
      auto send = [&](const std::shared_ptr<const logging::Record>& rec) {
        return stream.Send(LogFrame(*rec));
      };
      while (stream.Wait()) {
        if (!http::DrainQueue(*sub.records, send)) return;
      }
    });
    if (!ok) StreamingUnsupported(w);
  };
}

}  // namespace

void RegisterEventRoutes(Registry& registry) {
  Register(registry, "GET /api/events", EventsHandler);
  Register(registry, "GET /api/logs", LogsHandler);
}

}  // namespace tv::api
