#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/jsonutil.h"
#include "base/jsonwriter.h"
#include "base/result.h"
#include "base/time.h"

// Package domain holds the one data model every part of the daemon exchanges:
// projects, their workstreams and sessions, the two state vocabularies and the
// rules that derive aggregate states. Pure code: no I/O, no mutable state.
namespace tv::domain {

// SessionState is what a session is doing, as its provider observes it. It is
// an open string type: values outside the listed ones can occur and are kept.
class SessionState {
 public:
  SessionState() = default;
  explicit SessionState(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  std::string String() const { return value_; }  // for Sprintf
  bool empty() const { return value_.empty(); }

  // Busy: running, waiting or starting.
  bool Busy() const;
  // Terminal: done, stopped or error.
  bool Terminal() const;
  // Ended: done or stopped (an error is not an end).
  bool Ended() const;
  // Valid: one of the eight listed values.
  bool Valid() const;

  bool operator==(const SessionState&) const = default;
  bool operator==(std::string_view other) const { return value_ == other; }

 private:
  std::string value_;
};

inline const SessionState kStateIdle{"idle"};
inline const SessionState kStateRunning{"running"};
inline const SessionState kStateWaiting{"waiting"};
inline const SessionState kStateStarting{"starting"};
inline const SessionState kStateStopped{"stopped"};
inline const SessionState kStateDone{"done"};
inline const SessionState kStateError{"error"};
inline const SessionState kStateUnknown{"unknown"};
// kStateStopping is a session whose stop or removal runs. Not one of the
// observed states: its provider reports it while its bridge comes down, and
// Recompute shows it on the workstream as the runtime state of that name.
inline const SessionState kStateStopping{"stopping"};

// RuntimeState is a workstream's own lifecycle as its provider reports it,
// independent of its sessions. Also an open string type.
class RuntimeState {
 public:
  RuntimeState() = default;
  explicit RuntimeState(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  std::string String() const { return value_; }
  bool empty() const { return value_.empty(); }

  // Rank is the state's place in runtimePrecedence; 0 (like "idle") for a
  // value not listed there.
  int Rank() const;
  // ValidRuntime: one of the eight listed values.
  bool ValidRuntime() const;

  bool operator==(const RuntimeState&) const = default;
  bool operator==(std::string_view other) const { return value_ == other; }

 private:
  std::string value_;
};

inline const RuntimeState kRuntimeIdle{"idle"};
inline const RuntimeState kRuntimeUnknown{"unknown"};
inline const RuntimeState kRuntimeStopped{"stopped"};
inline const RuntimeState kRuntimeRunning{"running"};
inline const RuntimeState kRuntimeStopping{"stopping"};
inline const RuntimeState kRuntimeStarting{"starting"};
inline const RuntimeState kRuntimeCreating{"creating"};
inline const RuntimeState kRuntimeError{"error"};

// StatePrecedence is statePrecedence: the session states in aggregation
// order, "error" first, "stopped" last ("done" is not listed).
std::span<const SessionState, 7> StatePrecedence();
// RuntimePrecedence is runtimePrecedence: the runtime states by rank, index =
// rank, "idle" 0 to "error" 7.
std::span<const RuntimeState, 8> RuntimePrecedence();

// Aggregate is "idle" for no states; else the first entry of StatePrecedence
// that occurs in states; "done" when none does.
SessionState Aggregate(std::span<const SessionState> states);
// AggregateRuntime is "idle" for no states; else the highest-ranked one, the
// earlier winning on equal rank.
RuntimeState AggregateRuntime(std::span<const RuntimeState> states);
// EffectiveState is the runtime state when that is error, stopped, creating,
// starting or stopping; otherwise the session aggregate.
std::string EffectiveState(const RuntimeState& runtime, const SessionState& aggregate);

// SessionCapabilities says what a user interface may do with a session.
struct SessionCapabilities {
  bool live = false;       // its screen can be shown and text sent to it
  bool take_over = false;  // it runs elsewhere and can be taken over
  std::string stop_warning;
  std::string take_over_warning;
  std::string note;
  std::string opens_in;  // for example "ide"
};

// SessionDetail is one label/value line shown with a session.
struct SessionDetail {
  std::string label;
  std::string value;
};

struct Session {
  std::string id;  // "starting-" + 16 hex digits for a placeholder
  std::string title;
  std::string agent;
  std::string provider;
  SessionState state;
  std::optional<base::Time> ended_at;
  bool ended = false;  // derived
  std::string preview;
  std::string error;
  base::RawJson provider_data;
  base::RawJson observation_data;
  std::string placeholder_id;
  bool placeholder = false;
  bool restartable = false;
  std::vector<std::string> outdated_settings;
  std::optional<SessionCapabilities> capabilities;
  std::vector<SessionDetail> details;
  std::string replaces;  // never serialised: the earlier session this one takes over from
};

// OpenMode is one way to open a workstream; see the mode helpers below.
struct OpenMode {
  std::string id;
  std::string label;
  bool opens_in_browser = false;
  bool is_default = false;  // "default"
};

struct Action {
  std::string id;
  std::string label;
  std::string description;
};

struct Workstream {
  std::string id;  // "ws-", "creating-" (placeholder) or "disc-" + hex
  std::string name;
  std::string provider;
  std::string provider_label;
  std::string strategy_id;
  std::string strategy;  // derived
  std::string branch;
  std::string working_dir;
  bool in_project_folder = false;  // derived
  SessionState state;              // derived
  RuntimeState runtime_state;      // set by the provider; "unknown" when it left it empty
  std::string effective;           // derived
  std::string status_message;
  base::RawJson provider_data;
  base::RawJson creator_data;
  std::vector<OpenMode> open_modes;
  std::vector<Action> actions;
  std::vector<Session> sessions;
  std::string placeholder_id;
  bool create_failed = false;
  bool folder_missing = false;
};

// UntrackedWorktree is a folder with sessions that belong to no workstream.
struct UntrackedWorktree {
  std::string name;
  std::string branch;
  std::string path;
  int64_t session_count = 0;      // derived: LiveCount of sessions
  std::vector<Session> sessions;  // never serialised
};

struct Project {
  std::string id;  // "proj-" + 16 hex digits
  std::string name;
  std::string path;
  bool git_backed = false;
  SessionState state;          // derived
  RuntimeState runtime_state;  // derived
  std::string effective;       // derived
  std::vector<Workstream> workstreams;
  std::vector<UntrackedWorktree> untracked_worktrees;

  // Recompute fills every derived field of the project, its workstreams,
  // their sessions and its untracked worktrees. Run it after every change.
  // A workstream with a stopping session has the runtime state "stopping"
  // unless its own ranks higher; with none left, a "stopping" goes back to
  // "unknown" (no provider sets it on a workstream itself).
  void Recompute();
};

// LaunchConfig is how a session was launched, kept for restarts.
struct LaunchConfig {
  std::string provider_id;
  std::string option_id;
  base::RawJson config;  // written as null when empty
};

// JSON forms, keys in declaration order. Lists that are never omitted are
// written as [] when empty; FromJson takes null for an empty list. WriteJson
// streams compact JSON (the hot path of every published state); ToJson gives
// the same document as a Json value.
void WriteJson(base::JsonWriter& w, const SessionCapabilities& c);
void WriteJson(base::JsonWriter& w, const SessionDetail& d);
void WriteJson(base::JsonWriter& w, const Session& s);
void WriteJson(base::JsonWriter& w, const OpenMode& m);
void WriteJson(base::JsonWriter& w, const Action& a);
void WriteJson(base::JsonWriter& w, const Workstream& ws);
void WriteJson(base::JsonWriter& w, const UntrackedWorktree& u);
void WriteJson(base::JsonWriter& w, const Project& p);
void WriteJson(base::JsonWriter& w, const LaunchConfig& c);

base::Json ToJson(const SessionCapabilities& c);
base::Json ToJson(const SessionDetail& d);
base::Json ToJson(const Session& s);
base::Json ToJson(const OpenMode& m);
base::Json ToJson(const Action& a);
base::Json ToJson(const Workstream& w);
base::Json ToJson(const UntrackedWorktree& u);
base::Json ToJson(const Project& p);
base::Json ToJson(const LaunchConfig& c);

base::Result<SessionCapabilities> SessionCapabilitiesFromJson(const base::Json& j);
base::Result<SessionDetail> SessionDetailFromJson(const base::Json& j);
base::Result<Session> SessionFromJson(const base::Json& j);
base::Result<OpenMode> OpenModeFromJson(const base::Json& j);
base::Result<Action> ActionFromJson(const base::Json& j);
base::Result<Workstream> WorkstreamFromJson(const base::Json& j);
base::Result<UntrackedWorktree> UntrackedWorktreeFromJson(const base::Json& j);
base::Result<Project> ProjectFromJson(const base::Json& j);
base::Result<LaunchConfig> LaunchConfigFromJson(const base::Json& j);

// SameFolder compares two paths after lexical cleaning, byte for byte (so
// case-sensitively); false when either is empty.
bool SameFolder(std::string_view dir, std::string_view other);
// EncodableTime reports whether t's year, in its own zone, lies in 0 to 9999:
// the range RFC 3339 text holds and the state file's reader accepts. An end
// time outside it is dropped where it comes in and never written.
bool EncodableTime(const base::Time& t);
// StrategyLabel: "copy" shows "folder", "in-place" "in place"; others as given.
std::string StrategyLabel(std::string_view strategy_id);
// LiveCount counts the sessions neither done nor stopped (errors count).
int64_t LiveCount(std::span<const Session> sessions);
// AllTerminal: every session is terminal; true for none.
bool AllTerminal(std::span<const Session> sessions);

// Open-mode IDs: "terminal", "open-with:<entry>", "session-shell:<session>",
// "link:<link>".
inline constexpr std::string_view kTerminalMode = "terminal";
std::string OpenWithModeFor(std::string_view entry_id);
std::string SessionShellModeFor(std::string_view session_id);
std::string LinkModeFor(std::string_view link_id);
// Each gives the ID after its prefix when mode has the prefix and something
// follows it.
std::optional<std::string> IsOpenWithMode(std::string_view mode);
std::optional<std::string> IsSessionShellMode(std::string_view mode);
std::optional<std::string> IsLinkMode(std::string_view mode);

// Placeholder IDs mark work in flight; they live only in memory.
inline constexpr std::string_view kCreatingPrefix = "creating-";
inline constexpr std::string_view kStartingPrefix = "starting-";

}  // namespace tv::domain
