#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/apiclient.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/cli.h"

// The events command: the daemon's server-sent-event feed relayed as one
// compact JSON object a line.
namespace tv::cli {

// EventsCommand is `events`.
Command EventsCommand();

// StreamEvents relays GET /api/events to out until the stream ends ("the
// daemon's event stream ended"), reading or writing fails, or ctx ends (its
// error). heartbeats also relays the idle "heartbeat" events.
base::Error StreamEvents(const base::Context& ctx, const apiclient::Client& client,
                         std::ostream& out, bool heartbeats);

// EmitEvent writes one event as {"event","id","data"} and a line feed in one
// write: an unnamed event with data is "message", one with neither is
// dropped, and so is "heartbeat" unless heartbeats. Data lines joined by a
// line feed go out compacted when they are JSON, else as a JSON string.
base::Error EmitEvent(std::ostream& out, std::string_view name, std::string_view id,
                      const std::vector<std::string>& data, bool heartbeats);

// CompactJSON gives text without insignificant white space, with <, >, &,
// U+2028 and U+2029 inside strings escaped; nullopt when text is not one
// JSON value.
std::optional<std::string> CompactJSON(std::string_view text);

}  // namespace tv::cli
