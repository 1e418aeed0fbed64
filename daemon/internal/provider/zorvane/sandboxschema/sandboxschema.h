#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/jsonutil.h"
#include "base/result.h"

// Package sandboxschema turns the sandbox tool's resolved configuration and
// its installable features into the JSON Schema of the option group
// "zorvane" (the container settings of a sandboxed session), and adds that
// group to an agent's session-option schema. It keeps no state and does no
// input or output.
namespace tv::provider::zorvane::sandboxschema {

// GroupName is the property under which the sandbox group joins a schema.
inline constexpr std::string_view kGroupName = "zorvane";

// ConfigOption is one resolved option of the tool: its value as the tool
// reports it, and where that value comes from ("cli", "global", "project",
// "tool_override"; anything else counts as the tool's defaults).
struct ConfigOption {
  base::RawJson value;  // key "value"; empty when absent
  std::string source;   // key "source"
};

// EffectiveConfig maps option names to their resolved values (the "options"
// object of the tool's config answer). Missing or malformed values read as
// empty: the readers below never fail.
struct EffectiveConfig {
  std::map<std::string, ConfigOption> options;

  // List decodes the option as a list of strings; empty when missing or not one.
  std::vector<std::string> List(std::string_view name) const;
  // Bool decodes the option as a boolean; false when missing or not one.
  bool Bool(std::string_view name) const;
  // String decodes the option as a string; empty when missing or not one.
  std::string String(std::string_view name) const;
  // Source gives the option's source, "" when missing.
  std::string Source(std::string_view name) const;
};

// FromJson reads an "options" object; null reads as no options.
base::Result<EffectiveConfig> EffectiveConfigFromJson(const base::Json& json);
base::Json ToJson(const EffectiveConfig& config);

// Feature is one installable container feature.
struct Feature {
  std::string name;          // key "name"
  std::string display_name;  // key "displayName"
  std::string description;   // key "description"
};

base::Result<Feature> FeatureFromJson(const base::Json& json);
base::Json ToJson(const Feature& feature);

// Dir is one extra host folder of a sandbox choice. An absent readonly means
// read-only.
struct Dir {
  std::string path;              // key "path"
  std::optional<bool> readonly;  // key "readonly", left out when absent

  // Writable is true only when readonly is present and false.
  bool Writable() const { return readonly.has_value() && !*readonly; }
};

base::Result<Dir> DirFromJson(const base::Json& json);
base::Json ToJson(const Dir& dir);

// Base is what Schema builds the group from.
struct Base {
  EffectiveConfig config;
  std::vector<Feature> features;
};

// PortPattern and DomainPattern check the items of "ports" and
// "allowDomains" (RE2 syntax, searched as written).
inline constexpr std::string_view kPortPattern =
    R"(^(\[[^\]]*\]:|\*:|[0-9]{1,3}(\.[0-9]{1,3}){3}:)?((0|0*([1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])):)?0*([1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])$)";
inline constexpr std::string_view kDomainPattern =
    R"(^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)";

// Schema gives the sandbox group as compact JSON. It cannot fail: missing or
// malformed options count as absent.
std::string Schema(const Base& base);

// Merged is the result of With: the schema, and the refusal when there is one
// (then schema is the input, unchanged).
struct Merged {
  std::string schema;
  base::Error err;
};

// With adds group as the last property "zorvane" of schema. A blank schema
// becomes a minimal object schema holding only the group. Refusals: a schema
// that is not a JSON object, unreadable properties, and a property already
// named "zorvane".
Merged With(std::string_view schema, std::string_view group);

}  // namespace tv::provider::zorvane::sandboxschema
