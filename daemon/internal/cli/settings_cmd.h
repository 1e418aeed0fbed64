#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/cli.h"

// The settings and config commands: the daemon's persisted user settings
// shown and changed as dotted keys, and its live runtime configuration.
namespace tv::cli {

// SettingsCommand is `settings get|set`, ConfigCommand `config get|set`.
Command SettingsCommand();
Command ConfigCommand();

// GenericJSON is value as a settings document holds it: every number a
// double, every object's members in ascending byte order.
base::Json GenericJSON(const base::Json& value);

// SettingEntry is one leaf of a settings document.
struct SettingEntry {
  std::string key;    // dotted path from the root
  std::string value;  // ScalarText of the leaf
};

// FlattenSettings lists every leaf (anything but an object with members)
// group by group, each level's members in ascending byte order.
std::vector<SettingEntry> FlattenSettings(const base::Json& document);

// ValueAt is the value (leaf or group) at a dotted key, or null when the
// key names nothing.
const base::Json* ValueAt(const base::Json& document, std::string_view key);
// SetValueAt replaces the value at a dotted key that ValueAt finds.
void SetValueAt(base::Json& document, std::string_view key, base::Json value);

// CoerceLike converts text to the JSON type of current: a boolean word, a
// number, the text itself for a string, and JSON for a list or an object
// (or for null, where text that is not JSON stays a string).
base::Result<base::Json> CoerceLike(const base::Json& current, std::string_view text);

// ScalarText is how a value prints: "" for null, numbers in the shortest
// fixed notation that reads back the same, strings bare, lists and objects
// as compact JSON with sorted keys.
std::string ScalarText(const base::Json& value);

// UnknownSettingError is the usage error for a key that names nothing,
// listing every leaf key.
base::Error UnknownSettingError(std::string_view key, const base::Json& document);

// CheckEncodable fails for a number that JSON cannot hold (NaN, infinity)
// anywhere in value: "json: unsupported value: NaN".
base::Error CheckEncodable(const base::Json& value);

}  // namespace tv::cli
