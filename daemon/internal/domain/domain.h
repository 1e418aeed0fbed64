#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace tv::domain
