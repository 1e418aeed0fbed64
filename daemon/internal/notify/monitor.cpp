/*
 * Turns successive JSON snapshots of the project tree into "waiting" and "finished" notifications.
 * ParseSessions flattens a snapshot into one SessionInfo per session. Baseline fills tracks_ from
 * it without notifying, while Observe compares each later snapshot with tracks_ and records when
 * each state was left, so Dispatch can drop a quick return. RunOnce subscribes, takes a baseline
 * from a snapshot, then observes each event until the subscription ends, and Run repeats that
 * until the context is done. Dispatch reads the configuration on each decision and hands one
 * Notification to the channels its style names.
 */
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "notify/notify.h"

namespace tv::notify {

struct SessionInfo {
  std::string project_id, project_name, workstream_id, workstream_name;
  std::string session_id, session_title, agent, state;

  // Joins the three ids with NUL separators so ids that concatenate alike stay distinct:
  // ("ab","c") and ("a","bc") give different keys.
  std::string Key() const {
    std::string k = project_id;
    k.push_back('\0');
    k += workstream_id;
    k.push_back('\0');
    k += session_id;
    return k;
  }
};

namespace {

// Adapts a shared store::Store to StateSource by forwarding both calls unchanged.
class StoreStateSource final : public StateSource {
 public:
  explicit StoreStateSource(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  store::Event Snapshot() override { return store_->Snapshot(); }
  store::Subscription Subscribe() override { return store_->Subscribe(); }

 private:
  std::shared_ptr<store::Store> store_;
};

// Only these three states are tracked as live; any other, such as "stopped" or "error", clears the
// live state instead.
bool IsLive(std::string_view state) {
  return state == "idle" || state == "running" || state == "waiting";
}

// Yields "" when the key is missing or not a string, so an absent field never fails a parse.
std::string Text(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Any structural mismatch discards the whole snapshot and returns an empty list after one warning,
// so Observe then drops every track and each session starts over silently; a missing or null
// workstream or session list only skips that level.
std::vector<SessionInfo> ParseSessions(const std::string& data) {
  std::vector<SessionInfo> out;
  // Passing false for allow_exceptions makes nlohmann return a discarded value instead of throwing
  // on bad JSON.
  base::Json doc = base::Json::parse(data, nullptr, false);
  auto fail = [&](std::string_view why) {
    logging::Warn("notify: parsing state snapshot", {{"error", why}});
    return std::vector<SessionInfo>{};
  };
  if (doc.is_discarded() || !doc.is_object()) return fail("invalid JSON");
  auto projects = doc.find("projects");
  if (projects == doc.end() || !projects->is_array()) return fail("no project list");
  for (const base::Json& p : *projects) {
    if (!p.is_object()) return fail("a project is not an object");
    auto wss = p.find("workstreams");
    if (wss == p.end() || wss->is_null()) continue;
    if (!wss->is_array()) return fail("workstreams is not a list");
    for (const base::Json& w : *wss) {
      if (!w.is_object()) return fail("a workstream is not an object");
      auto sessions = w.find("sessions");
      if (sessions == w.end() || sessions->is_null()) continue;
      if (!sessions->is_array()) return fail("sessions is not a list");
      for (const base::Json& s : *sessions) {
        if (!s.is_object()) return fail("a session is not an object");
        out.push_back(SessionInfo{Text(p, "id"), Text(p, "name"), Text(w, "id"), Text(w, "name"),
                                  Text(s, "id"), Text(s, "title"), Text(s, "agent"),
                                  Text(s, "state")});
      }
    }
  }
  return out;
}

// A non-live state is stored as empty, so the first change away from it is silent: a baseline of
// "starting" followed by "waiting" raises nothing.
Monitor::Track BaselineTrack(const SessionInfo& s) {
  return Monitor::Track{IsLive(s.state) ? s.state : "", {}};
}

// NotableKind is the notification a change between live states raises.
std::string NotableKind(const std::string& from, const std::string& to) {
  if (from.empty()) return "";
  if (to == "waiting") return "waiting";
  // Only running→idle or waiting→idle counts as a finish; idle→idle never gets here because
  // Observe calls this only on a change.
  if (to == "idle" && (from == "running" || from == "waiting")) return "finished";
  return "";
}

// Joins project and workstream names with a middle dot, falls back to whichever one is set, and to
// the fixed product name when neither is.
std::string LocationText(const SessionInfo& s) {
  if (!s.project_name.empty() && !s.workstream_name.empty())
    return s.project_name + " \u00b7 " + s.workstream_name;
  if (!s.project_name.empty()) return s.project_name;
  if (!s.workstream_name.empty()) return s.workstream_name;
  return "Tessavine";
}

}  // namespace

std::shared_ptr<StateSource> StoreSource(std::shared_ptr<store::Store> s) {
  return std::make_shared<StoreStateSource>(std::move(s));
}

Monitor::Monitor(std::shared_ptr<StateSource> source, std::shared_ptr<Delivery> in_app,
                 std::shared_ptr<Delivery> native, ConfigFunc config)
    : source_(std::move(source)),
      in_app_(std::move(in_app)),
      native_(std::move(native)),
      config_(std::move(config)),
      now_([] { return base::Clock::now(); }) {
  if (!config_) config_ = [] { return Config{"native", "default", {}, base::Duration(0)}; };
}

// RunOnce returns true only when the subscription ended while ctx is still live, so each loop pass
// is a resubscription with a new silent baseline.
void Monitor::Run(const base::Context& ctx) {
  while (RunOnce(ctx)) logging::Debug("notify monitor resubscribing after a dropped subscription");
}

bool Monitor::RunOnce(const base::Context& ctx) {
  // Subscribing before taking the snapshot means a change made after the snapshot is already
  // queued on the subscription rather than missed.
  store::Subscription sub = source_->Subscribe();
  {
    // Not kept past the baseline: it is the whole state of its time.
    store::Event snap = source_->Snapshot();
    Baseline(snap.data ? *snap.data : "");
  }
  for (;;) {
    // Pop yields nothing once the queue is closed or ctx ends; either way the subscription is
    // cancelled before returning.
    std::optional<store::Event> ev = sub.events->Pop(ctx);
    if (!ev) {
      sub.cancel();
      // True asks Run to resubscribe; false ends Run because ctx is done.
      return !ctx.Done();
    }
    Observe(ctx, ev->data ? *ev->data : "");
  }
}

void Monitor::Baseline(const std::string& data) {
  // Clearing first drops sessions absent from this snapshot along with every left_at stamp from
  // before.
  tracks_.clear();
  for (const SessionInfo& s : ParseSessions(data)) tracks_[s.Key()] = BaselineTrack(s);
}

void Monitor::Observe(const base::Context& ctx, const std::string& data) {
  // next is built from this snapshot only, so tracks_ ends up holding exactly the sessions present
  // now.
  std::map<std::string, Track> next;
  for (const SessionInfo& s : ParseSessions(data)) {
    std::string key = s.Key();
    auto it = tracks_.find(key);
    if (it == tracks_.end()) {
      next[key] = BaselineTrack(s);  // new to us: silent
      continue;
    }
    Track t = std::move(it->second);
    const std::string& p = t.live;
    // "unknown" leaves the track untouched, so running, unknown, idle still raises "finished".
    if (s.state != "unknown" && s.state != p) {
      if (!p.empty()) {
        // The lookup is for the state being entered: it says when the session last left it, which
        // Dispatch compares with the quiet period.
        auto stamp = t.left_at.find(s.state);
        std::optional<base::Clock::time_point> left_at;
        if (stamp != t.left_at.end()) left_at = stamp->second;
        std::string kind = IsLive(s.state) ? NotableKind(p, s.state) : "";
        // Every change away from a live state records its time, whether or not it raises anything;
        // waiting→running stamps waiting.
        t.left_at[p] = now_();
        if (!kind.empty()) Dispatch(ctx, s, kind, left_at);
      }
      // A non-live target clears live, so after "stopped" the next change starts from empty and is
      // silent.
      t.live = IsLive(s.state) ? s.state : "";
    }
    next[key] = std::move(t);
  }
  tracks_ = std::move(next);  // a session that vanished loses its track
}

void Monitor::Dispatch(const base::Context& ctx, const SessionInfo& s, const std::string& kind,
                       std::optional<base::Clock::time_point> left_at) {
  // The configuration is read on every decision, so a settings change applies from the next
  // transition.
  Config cfg = config_();
  // Returning here, before seq_ is advanced, means an off style uses up no id.
  if (cfg.style.empty() || cfg.style == "none") return;
  if (!cfg.Rule(kind).notify) return;
  // Example: with quiet 8s, a session that left waiting at T and returns at T+3s is suppressed
  // because 3s < 8s; at exactly T+8s it is delivered.
  if (cfg.quiet > base::Duration::zero() && left_at && now_() - *left_at < cfg.quiet) {
    logging::Debug("notify: suppressed a return to a state the session just left",
                   {{"kind", kind}, {"session", s.session_id}, {"quiet", cfg.quiet}});
    return;
  }
  std::string subject = !s.session_title.empty() ? s.session_title
                        : !s.agent.empty()       ? s.agent
                                                 : "A session";
  Notification n;
  // fetch_add returns the old count, so ids start at ntf-1. An unknown style still takes an id,
  // even though ChannelsFor gives it no channels.
  n.id = "ntf-" + std::to_string(seq_.fetch_add(1) + 1);
  n.kind = kind;
  n.title = subject + (kind == "finished" ? " finished" : " is waiting for input");
  n.body = LocationText(s);
  n.sound = cfg.SoundFor(kind);
  n.project_id = s.project_id;
  n.project_name = s.project_name;
  n.workstream_id = s.workstream_id;
  n.session_id = s.session_id;
  n.session_title = s.session_title;
  n.agent = s.agent;
  for (const std::string& name : ChannelsFor(cfg.style)) {
    // Any channel name other than "native" goes to in_app_; a null channel is skipped.
    const std::shared_ptr<Delivery>& d = name == "native" ? native_ : in_app_;
    if (d) d->Deliver(ctx, n);
  }
}

}  // namespace tv::notify
