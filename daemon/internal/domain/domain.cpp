#include "domain/domain.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/filepath.h"

namespace tv::domain {
namespace {

const std::array<SessionState, 7> kStatePrecedence = {
    kStateError,    kStateWaiting, kStateUnknown, kStateRunning,
    kStateStarting, kStateIdle,    kStateStopped,
};

const std::array<RuntimeState, 8> kRuntimePrecedence = {
    kRuntimeIdle,     kRuntimeUnknown,  kRuntimeStopped,  kRuntimeRunning,
    kRuntimeStopping, kRuntimeStarting, kRuntimeCreating, kRuntimeError,
};

}  // namespace

bool SessionState::Busy() const {
  return value_ == "running" || value_ == "waiting" || value_ == "starting";
}

bool SessionState::Terminal() const {
  return value_ == "done" || value_ == "stopped" || value_ == "error";
}

bool SessionState::Ended() const { return value_ == "done" || value_ == "stopped"; }

bool SessionState::Valid() const {
  return *this == kStateDone || std::find(kStatePrecedence.begin(), kStatePrecedence.end(),
                                          *this) != kStatePrecedence.end();
}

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
  if (states.empty()) return kStateIdle;
  // The first precedence entry present wins: remember the best index seen.
  size_t best = kStatePrecedence.size();
  for (const SessionState& s : states) {
    for (size_t i = 0; i < best; ++i) {
      if (kStatePrecedence[i] == s) {
        best = i;
        break;
      }
    }
    if (best == 0) break;
  }
  return best < kStatePrecedence.size() ? kStatePrecedence[best] : kStateDone;
}

RuntimeState AggregateRuntime(std::span<const RuntimeState> states) {
  if (states.empty()) return kRuntimeIdle;
  const RuntimeState* best = &states[0];
  int best_rank = best->Rank();
  for (const RuntimeState& s : states.subspan(1)) {
    int rank = s.Rank();
    if (rank > best_rank) {
      best = &s;
      best_rank = rank;
    }
  }
  return *best;
}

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

std::optional<std::string> AfterPrefix(std::string_view mode, std::string_view prefix) {
  if (mode.size() <= prefix.size() || !HasPrefix(mode, prefix)) return std::nullopt;
  return std::string(mode.substr(prefix.size()));
}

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
  if (std::empty(items)) return kStateIdle;
  size_t best = kStatePrecedence.size();
  for (const auto& item : items) {
    best = std::min(best, PrecedenceIndex(get(item)));
    if (best == 0) break;
  }
  return best < kStatePrecedence.size() ? kStatePrecedence[best] : kStateDone;
}

void PutRaw(base::Json& j, const char* key, const base::RawJson& raw) {
  if (!raw.empty()) j[key] = raw.ToJson();
}

void PutText(base::Json& j, const char* key, const std::string& text) {
  if (!text.empty()) j[key] = text;
}

template <typename T>
base::Json List(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

// ReadState reads a state member into one of the two string types.
template <typename State>
void ReadState(base::JsonReader& r, std::string_view key, State& out) {
  std::string text = out.value();
  r.Read(key, text);
  out = State(std::move(text));
}

}  // namespace

void Project::Recompute() {
  for (Workstream& w : workstreams) {
    w.strategy = StrategyLabel(w.strategy_id);
    w.in_project_folder = w.strategy_id == "in-place" || SameFolder(w.working_dir, path);
    if (w.runtime_state.empty()) w.runtime_state = kRuntimeUnknown;
    for (Session& s : w.sessions) s.ended = s.state.Ended();
    w.state =
        AggregateBy(w.sessions, [](const Session& s) -> const SessionState& { return s.state; });
    w.effective = EffectiveState(w.runtime_state, w.state);
  }
  for (UntrackedWorktree& u : untracked_worktrees) u.session_count = LiveCount(u.sessions);
  state =
      AggregateBy(workstreams, [](const Workstream& w) -> const SessionState& { return w.state; });
  if (workstreams.empty()) {
    runtime_state = kRuntimeIdle;
  } else {
    const Workstream* best = &workstreams.front();
    int best_rank = best->runtime_state.Rank();
    for (const Workstream& w : workstreams) {
      int rank = w.runtime_state.Rank();
      if (rank > best_rank) {
        best = &w;
        best_rank = rank;
      }
    }
    runtime_state = best->runtime_state;
  }
  effective = EffectiveState(runtime_state, state);
}

bool SameFolder(std::string_view dir, std::string_view other) {
  if (dir.empty() || other.empty()) return false;
  return base::Clean(dir) == base::Clean(other);
}

std::string StrategyLabel(std::string_view strategy_id) {
  if (strategy_id == "copy") return "folder";
  if (strategy_id == "in-place") return "in place";
  return std::string(strategy_id);
}

int64_t LiveCount(std::span<const Session> sessions) {
  int64_t n = 0;
  for (const Session& s : sessions) {
    if (!s.state.Ended()) ++n;
  }
  return n;
}

bool AllTerminal(std::span<const Session> sessions) {
  return std::all_of(sessions.begin(), sessions.end(),
                     [](const Session& s) { return s.state.Terminal(); });
}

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

base::Json ToJson(const SessionCapabilities& c) {
  base::Json j = base::Json::object();
  j["live"] = c.live;
  j["takeOver"] = c.take_over;
  PutText(j, "stopWarning", c.stop_warning);
  PutText(j, "takeOverWarning", c.take_over_warning);
  PutText(j, "note", c.note);
  PutText(j, "opensIn", c.opens_in);
  return j;
}

base::Json ToJson(const SessionDetail& d) {
  base::Json j = base::Json::object();
  j["label"] = d.label;
  j["value"] = d.value;
  return j;
}

base::Json ToJson(const Session& s) {
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["agent"] = s.agent;
  PutText(j, "provider", s.provider);
  j["state"] = s.state.value();
  if (s.ended_at) j["endedAt"] = s.ended_at->FormatRFC3339Nano();
  j["ended"] = s.ended;
  PutText(j, "preview", s.preview);
  PutText(j, "error", s.error);
  PutRaw(j, "providerData", s.provider_data);
  PutRaw(j, "observationData", s.observation_data);
  PutText(j, "placeholderId", s.placeholder_id);
  if (s.placeholder) j["placeholder"] = true;
  j["restartable"] = s.restartable;
  if (!s.outdated_settings.empty()) j["outdatedSettings"] = s.outdated_settings;
  if (s.capabilities) j["capabilities"] = ToJson(*s.capabilities);
  if (!s.details.empty()) j["details"] = List(s.details);
  return j;
}

base::Json ToJson(const OpenMode& m) {
  base::Json j = base::Json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  j["opensInBrowser"] = m.opens_in_browser;
  j["default"] = m.is_default;
  return j;
}

base::Json ToJson(const Action& a) {
  base::Json j = base::Json::object();
  j["id"] = a.id;
  j["label"] = a.label;
  PutText(j, "description", a.description);
  return j;
}

base::Json ToJson(const Workstream& w) {
  base::Json j = base::Json::object();
  j["id"] = w.id;
  j["name"] = w.name;
  j["provider"] = w.provider;
  PutText(j, "providerLabel", w.provider_label);
  j["strategyId"] = w.strategy_id;
  j["strategy"] = w.strategy;
  PutText(j, "branch", w.branch);
  PutText(j, "workingDir", w.working_dir);
  if (w.in_project_folder) j["inProjectFolder"] = true;
  j["state"] = w.state.value();
  j["runtimeState"] = w.runtime_state.value();
  j["effectiveState"] = w.effective;
  PutText(j, "statusMessage", w.status_message);
  PutRaw(j, "providerData", w.provider_data);
  PutRaw(j, "creatorData", w.creator_data);
  j["openModes"] = List(w.open_modes);
  j["actions"] = List(w.actions);
  j["sessions"] = List(w.sessions);
  PutText(j, "placeholderId", w.placeholder_id);
  if (w.create_failed) j["createFailed"] = true;
  if (w.folder_missing) j["folderMissing"] = true;
  return j;
}

base::Json ToJson(const UntrackedWorktree& u) {
  base::Json j = base::Json::object();
  j["name"] = u.name;
  PutText(j, "branch", u.branch);
  j["path"] = u.path;
  j["sessionCount"] = u.session_count;
  return j;
}

base::Json ToJson(const Project& p) {
  base::Json j = base::Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["path"] = p.path;
  j["gitBacked"] = p.git_backed;
  j["state"] = p.state.value();
  j["runtimeState"] = p.runtime_state.value();
  j["effectiveState"] = p.effective;
  j["workstreams"] = List(p.workstreams);
  j["untrackedWorktrees"] = List(p.untracked_worktrees);
  return j;
}

base::Json ToJson(const LaunchConfig& c) {
  base::Json j = base::Json::object();
  j["providerId"] = c.provider_id;
  j["optionId"] = c.option_id;
  j["config"] = c.config.ToJson();  // null when empty
  return j;
}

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
