#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "detect/detect.h"

// Sampling of the bridged sessions: each live session's screen is read,
// classified and kept as its observation; a bridge that stopped answering
// is recovered, with back-off between failed attempts.
namespace tv::provider::zorvane {

// Fallback period of bridge sampling.
inline constexpr base::Duration kWatchInterval = std::chrono::seconds(2);

// Recovery timing.
inline constexpr base::Duration kRecoveryTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kRecoveryRetryMin = std::chrono::seconds(2);
inline constexpr base::Duration kRecoveryRetryMax = std::chrono::seconds(30);
inline constexpr base::Duration kStartupSettle = std::chrono::seconds(3);

// The agents map: tool name to detection rule set. A tool missing from it
// is classified under its own name.
using RuleSets = std::map<std::string, std::string>;
// Detect tells whether anything changed since its previous call.
using Detect = std::function<bool(const base::Context&)>;

// Due says whether a recovery may run now, and why not when not.
struct Due {
  bool due = false;
  base::Error err;
};

// BridgeDetail is the observation detail of a sandbox session: the
// detection detail, then "readError" when the screen could not be read.
struct BridgeDetail {
  detect::Detail detail;
  std::string read_error;
};
base::Json ToJson(const BridgeDetail& detail);

// RememberBridgeTitle is the title to keep in a record that holds previous
// when the screen shows current: previous while the two differ only in
// ways that classify alike under agent's rules.
std::string RememberBridgeTitle(std::string_view agent, const std::string& previous,
                                const std::string& current);

}  // namespace tv::provider::zorvane
