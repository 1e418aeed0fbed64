/*
 * Derives the state of workstreams and projects from their sessions, and encodes and decodes the
 * records as JSON. Session states combine by the earliest entry of one precedence table that any
 * item reaches; runtime states combine by the highest rank in another. EffectiveState then lets
 * some runtime states override the session aggregate. Recompute fills every derived field of a
 * project in place, so it must run after sessions or runtime states change and before WriteJson,
 * which writes those fields as they stand. ToJson goes through the same writers, and each FromJson
 * reads the keys its WriteJson writes.
 */
#include "domain/domain.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/filepath.h"

namespace tv::domain {
namespace {

// Earlier entries win when session states combine, so an error in any session outranks waiting,
// and so on down to stopped. Done is not listed, and AggregateBy returns it only when no item has
// a listed state.
const std::array<SessionState, 7> kStatePrecedence = {
    kStateError,    kStateWaiting, kStateUnknown, kStateRunning,
    kStateStarting, kStateIdle,    kStateStopped,
};

// Runtime states rank by their position here, and the highest rank wins when they combine. This
// table therefore runs the opposite way from kStatePrecedence: idle is 0 and error is 7.
const std::array<RuntimeState, 8> kRuntimePrecedence = {
    kRuntimeIdle,     kRuntimeUnknown,  kRuntimeStopped,  kRuntimeRunning,
    kRuntimeStopping, kRuntimeStarting, kRuntimeCreating, kRuntimeError,
};

// The index of state in the precedence table, or the table's size.
size_t PrecedenceIndex(const SessionState& state) {
  for (size_t i = 0; i < kStatePrecedence.size(); ++i) {
    if (kStatePrecedence[i] == state) return i;
  }
  return kStatePrecedence.size();
}

// AggregateBy is Aggregate over the states that get(item) gives.
template <typename Range, typename Get>
SessionState AggregateBy(const Range& items, Get get) {
  // No items count as idle, not done. For example, {done, idle} reaches idle at index 5 and gives
  // idle, while {done, done} finds no listed state and gives done.
  if (std::empty(items)) return kStateIdle;
  size_t best = kStatePrecedence.size();
  for (const auto& item : items) {
    best = std::min(best, PrecedenceIndex(get(item)));
    // Index 0 is error, which nothing can beat, so the scan stops early.
    if (best == 0) break;
  }
  return best < kStatePrecedence.size() ? kStatePrecedence[best] : kStateDone;
}

// AggregateRuntimeBy is AggregateRuntime over the states that get(item) gives.
template <typename Range, typename Get>
RuntimeState AggregateRuntimeBy(const Range& items, Get get) {
  // An empty range gives idle. Otherwise the first item always sets best, so the final dereference
  // has a target. The strict > keeps the first of equal ranks. For example, {running, error} ranks
  // 3 and 7 and gives error.
  if (std::empty(items)) return kRuntimeIdle;
  const RuntimeState* best = nullptr;
  int best_rank = 0;
  for (const auto& item : items) {
    const RuntimeState& s = get(item);
    if (int rank = s.Rank(); best == nullptr || rank > best_rank) {
      best = &s;
      best_rank = rank;
    }
  }
  return *best;
}

}  // namespace

// Busy, Terminal and Ended compare the raw text, so a value outside their lists is none of them.
// Error is terminal but not ended.
bool SessionState::Busy() const {
  return value_ == "running" || value_ == "waiting" || value_ == "starting";
}

bool SessionState::Terminal() const {
  return value_ == "done" || value_ == "stopped" || value_ == "error";
}

bool SessionState::Ended() const { return value_ == "done" || value_ == "stopped"; }

// Done is valid even though it is absent from the precedence table.
bool SessionState::Valid() const {
  return *this == kStateDone || std::find(kStatePrecedence.begin(), kStatePrecedence.end(),
                                          *this) != kStatePrecedence.end();
}

// A value not in the table ranks 0, the same as idle.
int RuntimeState::Rank() const {
  for (size_t i = 0; i < kRuntimePrecedence.size(); ++i) {
    if (kRuntimePrecedence[i] == *this) return static_cast<int>(i);
  }
  return 0;
}

bool RuntimeState::ValidRuntime() const {
  return std::find(kRuntimePrecedence.begin(), kRuntimePrecedence.end(), *this) !=
         kRuntimePrecedence.end();
}

std::span<const SessionState, 7> StatePrecedence() { return kStatePrecedence; }

std::span<const RuntimeState, 8> RuntimePrecedence() { return kRuntimePrecedence; }

SessionState Aggregate(std::span<const SessionState> states) {
  return AggregateBy(states, [](const SessionState& s) -> const SessionState& { return s; });
}

RuntimeState AggregateRuntime(std::span<const RuntimeState> states) {
  return AggregateRuntimeBy(states, [](const RuntimeState& s) -> const RuntimeState& { return s; });
}

// Error, stopped, creating, starting and stopping replace the session aggregate. Idle, unknown,
// running and any other value defer to it. For example, runtime running with aggregate waiting
// gives "waiting".
std::string EffectiveState(const RuntimeState& runtime, const SessionState& aggregate) {
  if (runtime == kRuntimeError || runtime == kRuntimeStopped || runtime == kRuntimeCreating ||
      runtime == kRuntimeStarting || runtime == kRuntimeStopping) {
    return runtime.value();
  }
  return aggregate.value();
}

}  // namespace tv::domain

// ---- Records ----

namespace tv::domain {
namespace {

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// At least one character must follow the prefix. "link:" alone gives nullopt, while "link:x" gives
// "x".
std::optional<std::string> AfterPrefix(std::string_view mode, std::string_view prefix) {
  if (mode.size() <= prefix.size() || !HasPrefix(mode, prefix)) return std::nullopt;
  return std::string(mode.substr(prefix.size()));
}

// PutRaw and PutText leave the key out entirely for an empty value, so the encoded object has no
// such key.
void PutRaw(base::JsonWriter& w, std::string_view key, const base::RawJson& raw) {
  if (!raw.empty()) w.Key(key).Raw(raw);
}

void PutText(base::JsonWriter& w, std::string_view key, const std::string& text) {
  if (!text.empty()) w.Key(key).String(text);
}

// List always writes its key, with [] when there are no items.
template <typename T>
void List(base::JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.Key(key).BeginArray();
  for (const T& item : items) WriteJson(w, item);
  w.EndArray();
}

// ViaWriter builds the Json value from the one encoder, so the two forms
// never drift apart.
template <typename T>
base::Json ViaWriter(const T& record) {
  base::JsonWriter w;
  WriteJson(w, record);
  return *base::ParseJson(w.text());
}

// ReadState reads a state member into one of the two string types.
template <typename State>
void ReadState(base::JsonReader& r, std::string_view key, State& out) {
  // The current value is copied to a string for Read, and the state is rebuilt from whatever text
  // results.
  std::string text = out.value();
  r.Read(key, text);
  out = State(std::move(text));
}

}  // namespace

void Project::Recompute() {
  for (Workstream& w : workstreams) {
    w.strategy = StrategyLabel(w.strategy_id);
    // In-place workstreams always count as in the project folder. Others compare folders, and an
    // empty working_dir never matches.
    w.in_project_folder = w.strategy_id == "in-place" || SameFolder(w.working_dir, path);
    // An empty runtime state becomes unknown, which ranks 1.
    if (w.runtime_state.empty()) w.runtime_state = kRuntimeUnknown;
    bool stopping = false;
    // Each session's ended flag is refreshed here. Any session in the stopping state marks the
    // whole workstream as stopping.
    for (Session& s : w.sessions) {
      s.ended = s.state.Ended();
      stopping = stopping || s.state == kStateStopping;
    }
    // The mark is derived afresh each time, so it goes with the last stop.
    if (stopping && w.runtime_state.Rank() < kRuntimeStopping.Rank()) {
      w.runtime_state = kRuntimeStopping;
    } else if (!stopping && w.runtime_state == kRuntimeStopping) {
      w.runtime_state = kRuntimeUnknown;
    }
    // The workstream's state is the aggregate of its sessions, and a workstream with no sessions
    // gets idle.
    w.state =
        AggregateBy(w.sessions, [](const Session& s) -> const SessionState& { return s.state; });
    w.effective = EffectiveState(w.runtime_state, w.state);
  }
  // Untracked worktrees count sessions that have not ended, and sessions in error are included in
  // that count.
  for (UntrackedWorktree& u : untracked_worktrees) u.session_count = LiveCount(u.sessions);
  // Project state combines the workstream states just computed, not the sessions directly, so the
  // workstream loop above must come first.
  state =
      AggregateBy(workstreams, [](const Workstream& w) -> const SessionState& { return w.state; });
  // With no workstreams the runtime aggregate is idle.
  runtime_state = AggregateRuntimeBy(
      workstreams, [](const Workstream& w) -> const RuntimeState& { return w.runtime_state; });
  effective = EffectiveState(runtime_state, state);
}

// A year outside 0 to 9999 does not fit a four-digit RFC 3339 year, so WriteJson leaves endedAt
// out for such times.
bool EncodableTime(const base::Time& t) { return t.Year() >= 0 && t.Year() <= 9999; }

bool SameFolder(std::string_view dir, std::string_view other) {
  // An empty path never matches, not even another empty one.
  if (dir.empty() || other.empty()) return false;
  return base::Clean(dir) == base::Clean(other);
}

// Only "copy" and "in-place" get new labels; any other id is shown unchanged.
std::string StrategyLabel(std::string_view strategy_id) {
  if (strategy_id == "copy") return "folder";
  if (strategy_id == "in-place") return "in place";
  return std::string(strategy_id);
}

// Sessions in error are not ended, so they count as live.
int64_t LiveCount(std::span<const Session> sessions) {
  int64_t n = 0;
  for (const Session& s : sessions) {
    if (!s.state.Ended()) ++n;
  }
  return n;
}

// Returns true for no sessions, as std::all_of does on an empty range.
bool AllTerminal(std::span<const Session> sessions) {
  return std::all_of(sessions.begin(), sessions.end(),
                     [](const Session& s) { return s.state.Terminal(); });
}

// Each mode builder has a matching Is...Mode parser, so IsLinkMode(LinkModeFor("a")) gives "a". An
// empty id does not round-trip, because the parser needs text after the prefix.
std::string OpenWithModeFor(std::string_view entry_id) {
  return "open-with:" + std::string(entry_id);
}
std::string SessionShellModeFor(std::string_view session_id) {
  return "session-shell:" + std::string(session_id);
}
std::string LinkModeFor(std::string_view link_id) { return "link:" + std::string(link_id); }

std::optional<std::string> IsOpenWithMode(std::string_view mode) {
  return AfterPrefix(mode, "open-with:");
}
std::optional<std::string> IsSessionShellMode(std::string_view mode) {
  return AfterPrefix(mode, "session-shell:");
}
std::optional<std::string> IsLinkMode(std::string_view mode) { return AfterPrefix(mode, "link:"); }

void WriteJson(base::JsonWriter& w, const SessionCapabilities& c) {
  w.BeginObject().Key("live").Bool(c.live).Key("takeOver").Bool(c.take_over);
  PutText(w, "stopWarning", c.stop_warning);
  PutText(w, "takeOverWarning", c.take_over_warning);
  PutText(w, "note", c.note);
  PutText(w, "opensIn", c.opens_in);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const SessionDetail& d) {
  w.BeginObject().Key("label").String(d.label).Key("value").String(d.value).EndObject();
}

// id, title, agent, state, ended and restartable are always written. placeholder appears only when
// true, endedAt only when set and encodable, and capabilities, details and outdatedSettings only
// when present or non-empty.
void WriteJson(base::JsonWriter& w, const Session& s) {
  w.BeginObject();
  w.Key("id").String(s.id).Key("title").String(s.title).Key("agent").String(s.agent);
  PutText(w, "provider", s.provider);
  w.Key("state").String(s.state.value());
  if (s.ended_at && EncodableTime(*s.ended_at))
    w.Key("endedAt").String(s.ended_at->FormatRFC3339Nano());
  w.Key("ended").Bool(s.ended);
  PutText(w, "preview", s.preview);
  PutText(w, "error", s.error);
  PutRaw(w, "providerData", s.provider_data);
  PutRaw(w, "observationData", s.observation_data);
  PutText(w, "placeholderId", s.placeholder_id);
  if (s.placeholder) w.Key("placeholder").Bool(true);
  w.Key("restartable").Bool(s.restartable);
  if (!s.outdated_settings.empty()) {
    w.Key("outdatedSettings").BeginArray();
    for (const std::string& name : s.outdated_settings) w.String(name);
    w.EndArray();
  }
  if (s.capabilities) {
    w.Key("capabilities");
    WriteJson(w, *s.capabilities);
  }
  if (!s.details.empty()) List(w, "details", s.details);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const OpenMode& m) {
  w.BeginObject()
      .Key("id")
      .String(m.id)
      .Key("label")
      .String(m.label)
      .Key("opensInBrowser")
      .Bool(m.opens_in_browser)
      .Key("default")
      .Bool(m.is_default)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const Action& a) {
  w.BeginObject().Key("id").String(a.id).Key("label").String(a.label);
  PutText(w, "description", a.description);
  w.EndObject();
}

// Unlike a session's details, the openModes, actions and sessions lists are always present, empty
// or not. inProjectFolder, createFailed and folderMissing appear only when true.
void WriteJson(base::JsonWriter& w, const Workstream& ws) {
  w.BeginObject();
  w.Key("id").String(ws.id).Key("name").String(ws.name).Key("provider").String(ws.provider);
  PutText(w, "providerLabel", ws.provider_label);
  w.Key("strategyId").String(ws.strategy_id).Key("strategy").String(ws.strategy);
  PutText(w, "branch", ws.branch);
  PutText(w, "workingDir", ws.working_dir);
  if (ws.in_project_folder) w.Key("inProjectFolder").Bool(true);
  w.Key("state").String(ws.state.value());
  w.Key("runtimeState").String(ws.runtime_state.value());
  w.Key("effectiveState").String(ws.effective);
  PutText(w, "statusMessage", ws.status_message);
  PutRaw(w, "providerData", ws.provider_data);
  PutRaw(w, "creatorData", ws.creator_data);
  List(w, "openModes", ws.open_modes);
  List(w, "actions", ws.actions);
  List(w, "sessions", ws.sessions);
  PutText(w, "placeholderId", ws.placeholder_id);
  if (ws.create_failed) w.Key("createFailed").Bool(true);
  if (ws.folder_missing) w.Key("folderMissing").Bool(true);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const UntrackedWorktree& u) {
  w.BeginObject().Key("name").String(u.name);
  PutText(w, "branch", u.branch);
  w.Key("path").String(u.path).Key("sessionCount").Int(u.session_count).EndObject();
}

void WriteJson(base::JsonWriter& w, const Project& p) {
  w.BeginObject();
  w.Key("id").String(p.id).Key("name").String(p.name).Key("path").String(p.path);
  w.Key("gitBacked").Bool(p.git_backed);
  w.Key("state").String(p.state.value());
  w.Key("runtimeState").String(p.runtime_state.value());
  w.Key("effectiveState").String(p.effective);
  List(w, "workstreams", p.workstreams);
  List(w, "untrackedWorktrees", p.untracked_worktrees);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const LaunchConfig& c) {
  w.BeginObject().Key("providerId").String(c.provider_id).Key("optionId").String(c.option_id);
  w.Key("config").Raw(c.config);  // null when empty
  w.EndObject();
}

base::Json ToJson(const SessionCapabilities& c) { return ViaWriter(c); }
base::Json ToJson(const SessionDetail& d) { return ViaWriter(d); }
base::Json ToJson(const Session& s) { return ViaWriter(s); }
base::Json ToJson(const OpenMode& m) { return ViaWriter(m); }
base::Json ToJson(const Action& a) { return ViaWriter(a); }
base::Json ToJson(const Workstream& w) { return ViaWriter(w); }
base::Json ToJson(const UntrackedWorktree& u) { return ViaWriter(u); }
base::Json ToJson(const Project& p) { return ViaWriter(p); }
base::Json ToJson(const LaunchConfig& c) { return ViaWriter(c); }

// Each FromJson starts from a default record and reads each key into its field. It returns the
// record only if the reader's Finish reports no error.
base::Result<SessionCapabilities> SessionCapabilitiesFromJson(const base::Json& j) {
  SessionCapabilities c;
  base::JsonReader r(j);
  r.Read("live", c.live)
      .Read("takeOver", c.take_over)
      .Read("stopWarning", c.stop_warning)
      .Read("takeOverWarning", c.take_over_warning)
      .Read("note", c.note)
      .Read("opensIn", c.opens_in);
  if (base::Error err = r.Finish()) return err;
  return c;
}

base::Result<SessionDetail> SessionDetailFromJson(const base::Json& j) {
  SessionDetail d;
  base::JsonReader r(j);
  r.Read("label", d.label).Read("value", d.value);
  if (base::Error err = r.Finish()) return err;
  return d;
}

base::Result<Session> SessionFromJson(const base::Json& j) {
  Session s;
  base::JsonReader r(j);
  r.Read("id", s.id).Read("title", s.title).Read("agent", s.agent).Read("provider", s.provider);
  ReadState(r, "state", s.state);
  r.Read("endedAt", s.ended_at)
      .Read("ended", s.ended)
      .Read("preview", s.preview)
      .Read("error", s.error)
      .Read("providerData", s.provider_data)
      .Read("observationData", s.observation_data)
      .Read("placeholderId", s.placeholder_id)
      .Read("placeholder", s.placeholder)
      .Read("restartable", s.restartable)
      .Read("outdatedSettings", s.outdated_settings);
  // capabilities is set only when the key exists, so a session written without capabilities reads
  // back with none instead of a default set.
  SessionCapabilities caps;
  if (r.Has("capabilities")) {
    r.Read("capabilities", caps, SessionCapabilitiesFromJson);
    s.capabilities = caps;
  }
  r.ReadList("details", s.details, SessionDetailFromJson);
  if (base::Error err = r.Finish()) return err;
  return s;
}

base::Result<OpenMode> OpenModeFromJson(const base::Json& j) {
  OpenMode m;
  base::JsonReader r(j);
  r.Read("id", m.id)
      .Read("label", m.label)
      .Read("opensInBrowser", m.opens_in_browser)
      .Read("default", m.is_default);
  if (base::Error err = r.Finish()) return err;
  return m;
}

base::Result<Action> ActionFromJson(const base::Json& j) {
  Action a;
  base::JsonReader r(j);
  r.Read("id", a.id).Read("label", a.label).Read("description", a.description);
  if (base::Error err = r.Finish()) return err;
  return a;
}

// Derived fields such as strategy, inProjectFolder and effectiveState are read back as stored,
// because nothing here calls Recompute.
base::Result<Workstream> WorkstreamFromJson(const base::Json& j) {
  Workstream w;
  base::JsonReader r(j);
  r.Read("id", w.id)
      .Read("name", w.name)
      .Read("provider", w.provider)
      .Read("providerLabel", w.provider_label)
      .Read("strategyId", w.strategy_id)
      .Read("strategy", w.strategy)
      .Read("branch", w.branch)
      .Read("workingDir", w.working_dir)
      .Read("inProjectFolder", w.in_project_folder);
  ReadState(r, "state", w.state);
  ReadState(r, "runtimeState", w.runtime_state);
  r.Read("effectiveState", w.effective)
      .Read("statusMessage", w.status_message)
      .Read("providerData", w.provider_data)
      .Read("creatorData", w.creator_data)
      .ReadList("openModes", w.open_modes, OpenModeFromJson)
      .ReadList("actions", w.actions, ActionFromJson)
      .ReadList("sessions", w.sessions, SessionFromJson)
      .Read("placeholderId", w.placeholder_id)
      .Read("createFailed", w.create_failed)
      .Read("folderMissing", w.folder_missing);
  if (base::Error err = r.Finish()) return err;
  return w;
}

base::Result<UntrackedWorktree> UntrackedWorktreeFromJson(const base::Json& j) {
  UntrackedWorktree u;
  base::JsonReader r(j);
  r.Read("name", u.name)
      .Read("branch", u.branch)
      .Read("path", u.path)
      .Read("sessionCount", u.session_count);
  if (base::Error err = r.Finish()) return err;
  return u;
}

base::Result<Project> ProjectFromJson(const base::Json& j) {
  Project p;
  base::JsonReader r(j);
  r.Read("id", p.id).Read("name", p.name).Read("path", p.path).Read("gitBacked", p.git_backed);
  ReadState(r, "state", p.state);
  ReadState(r, "runtimeState", p.runtime_state);
  r.Read("effectiveState", p.effective)
      .ReadList("workstreams", p.workstreams, WorkstreamFromJson)
      .ReadList("untrackedWorktrees", p.untracked_worktrees, UntrackedWorktreeFromJson);
  if (base::Error err = r.Finish()) return err;
  return p;
}

base::Result<LaunchConfig> LaunchConfigFromJson(const base::Json& j) {
  LaunchConfig c;
  base::JsonReader r(j);
  r.Read("providerId", c.provider_id).Read("optionId", c.option_id).Read("config", c.config);
  if (base::Error err = r.Finish()) return err;
  return c;
}

}  // namespace tv::domain
