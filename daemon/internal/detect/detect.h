#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "domain/domain.h"

// Package detect tells from an agent's screen whether the agent is working,
// blocked on the user or idle, by the rule manifests built into the program,
// and smooths the stream of answers for one session (Hold).
namespace tv::detect {

// Snapshot is one captured screen of an agent.
struct Snapshot {
  std::string agent;         // a manifest id or alias: "claude", "claude-code"
  std::string screen;        // one line per row, each ending in a newline
  std::string osc_title;     // the window title, trailing newlines removed
  std::string osc_progress;  // the capture's progress value, "" for none
};

// Detail is the part of a Result that callers keep in their session records.
struct Detail {
  std::string matched_rule;      // "matchedRule", omitted when empty
  bool confident = false;        // "confident", always written
  bool visible_blocker = false;  // "visibleBlocker", omitted when false

  bool operator==(const Detail&) const = default;
};
base::Json ToJson(const Detail& detail);
// FromJson reads what ToJson writes; a member of the wrong type is an error.
base::Result<Detail> FromJson(const base::Json& json);

// Result is the classification of one screen.
struct Result {
  // "running", "waiting" or "idle"; "unknown" for an agent without rules.
  domain::SessionState state;
  bool confident = false;    // a working, blocked or idle rule decided
  std::string matched_rule;  // the deciding rule's id, "" when none
  bool visible_blocker = false;
  bool visible_idle = false;
  bool skip_state_update = false;  // the screen says nothing about the state
  std::string title;               // the snapshot's title, unchanged
  std::string tail;                // up to TailLines content lines

  Detail detail() const { return {matched_rule, confident, visible_blocker}; }
};

// TailLines is the length of Result::tail.
inline constexpr int TailLines = 24;

// Detect classifies one screen by the rule set registered for its agent
// label (exact, case-sensitive). Never fails; the first call loads the
// built-in manifests and stops the program if they are defective. Safe to
// call from many threads at once.
Result Detect(const Snapshot& snapshot);

// ScreenTail is the last count non-blank lines of screen, top to bottom,
// joined by newlines (24 for previews, 5 for exit summaries).
std::string ScreenTail(std::string_view screen, int count);

using Clock = std::chrono::steady_clock;
// How long idle must be seen after "running" before "idle" is published.
inline constexpr std::chrono::milliseconds IdleConfirmAfter{300};
// The longest polling interval for which the idle hold applies.
inline constexpr std::chrono::seconds IdleHoldMaxInterval{1};

// Hold turns one session's stream of Results into the state to publish:
// "running" turns "idle" only after IdleConfirmAfter of idle sightings. A
// default Hold is fresh. Not locked: its owner serialises Observe.
struct Hold {
  domain::SessionState state;      // last published; empty when fresh
  std::string rule_set;            // label of the last observation
  Clock::time_point idle_since{};  // start of the held idle run; {} when none

  // Observe takes the result of classifying with label rule_set, captured
  // at now by a caller polling every interval, and returns the state to
  // publish. A new label starts afresh.
  domain::SessionState Observe(std::string_view label, const Result& result, Clock::time_point now,
                               Clock::duration interval);
};

// CleanTitle makes a window title fit for display: control and bidi
// characters dropped, a leading spinner word dropped, "" when nothing
// readable remains.
std::string CleanTitle(std::string_view raw);

}  // namespace tv::detect
