// The settings and config command groups.

#include "cli/settings_cmd.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "cli/client.h"

namespace tv::cli {

namespace {

// The settings document is read with GET and written back whole with PUT, while the runtime config
// is read with GET and changed one key at a time with PATCH.
constexpr std::string_view kSettingsPath = "/api/settings";
constexpr std::string_view kConfigPath = "/api/config";

// DecodeDocument reads a settings document from the daemon's answer.
base::Result<base::Json> DecodeDocument(std::string_view payload) {
  base::Result<base::Json> j = DecodePayload(payload);
  if (!j.ok()) return j.error();
  // Normalizing here means every number is a double and every object's members are sorted before
  // any command reads, prints or rewrites the document.
  return GenericJSON(*j);
}

// DecodeObject reads an answer that must be one object (null reads as an
// empty one).
base::Result<base::Json> DecodeObject(std::string_view payload) {
  base::Result<base::Json> j = DecodeDocument(payload);
  if (!j.ok()) return j.error();
  // A null answer becomes an empty object, so a listing prints nothing and a key lookup reports an
  // unknown key with an empty list.
  if (j->is_null()) return base::Json::object();
  if (!j->is_object()) {
    // For an array answer the message reads "decoding the daemon's response: expected a JSON
    // object, got array".
    return base::Errorf("decoding the daemon's response: %w",
                        base::Errorf("expected a JSON object, got %s", std::string(j->type_name())));
  }
  return j;
}

// The tests show that "." splits into two empty names, so ValueAt(doc, ".") reaches doc[""][""].
std::vector<std::string> Segments(std::string_view key) { return base::Split(key, "."); }

// An object with members recurses, and anything else, including {}, null and lists, becomes one
// entry printed by ScalarText. Sorting each level rather than the finished keys keeps a group
// together, so "x.a" and "x.b" come before "x-y" even though '-' sorts below '.'. A scalar root
// gives one entry with an empty key.
void Flatten(const base::Json& value, const std::string& key, std::vector<SettingEntry>& out) {
  if (value.is_object() && !value.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, member] : value.items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // The empty key at the root keeps top-level names free of a leading period.
      Flatten(value[name], key.empty() ? name : key + "." + name, out);
    }
    return;
  }
  out.push_back({key, ScalarText(value)});
}

base::Error SettingsGet(ClientCall& call) {
  // At most one key is allowed, and the error reports the surplus arguments starting at the
  // second.
  if (call.args.size() > 1) return SurplusArgsError(std::span(call.args).subspan(1));
  base::Result<std::string> payload = RequestJSON(call.ctx, call.client, "GET", kSettingsPath);
  if (!payload.ok()) return payload.error();
  base::Result<base::Json> doc = DecodeDocument(*payload);
  if (!doc.ok()) return doc.error();
  std::ostream& out = *call.env->stdout_stream;
  // With a key, the value may be a leaf or a whole group. -json prints it with DumpJson, so "text"
  // stays quoted. Plain output uses ScalarText, which prints a string bare and a group as compact
  // JSON.
  if (!call.args.empty()) {
    const base::Json* value = ValueAt(*doc, call.args[0]);
    if (value == nullptr) return UnknownSettingError(call.args[0], *doc);
    if (call.options.as_json) {
      WriteRaw(out, base::DumpJson(*value));
    } else {
      out << ScalarText(*value) << '\n';
    }
    return {};
  }
  if (call.options.as_json) {
    // The raw payload keeps the daemon's member order rather than the normalized document's order.
    WriteRaw(out, *payload);
    return {};
  }
  for (const SettingEntry& e : FlattenSettings(*doc)) out << e.key << '=' << e.value << '\n';
  return {};
}

base::Error SettingsSet(ClientCall& call) {
  base::Result<std::pair<std::string, std::string>> kv = call.Two("a settings key", "a value");
  if (!kv.ok()) return kv.error();
  const auto& [key, text] = *kv;
  // This is a read-modify-write: the whole document is fetched, one value is replaced, and the
  // whole document is sent back with PUT.
  base::Result<std::string> payload = RequestJSON(call.ctx, call.client, "GET", kSettingsPath);
  if (!payload.ok()) return payload.error();
  base::Result<base::Json> doc = DecodeDocument(*payload);
  if (!doc.ok()) return doc.error();
  const base::Json* current = ValueAt(*doc, key);
  // Only existing keys can be set. A key that names a group has an object as its current value, so
  // CoerceLike parses the text as JSON.
  if (current == nullptr) return UnknownSettingError(key, *doc);
  // The text takes the current value's JSON type. For example, with a current value of 3, the text
  // "1e1" becomes 10.0.
  base::Result<base::Json> next = CoerceLike(*current, text);
  // The usage error is prefixed with the key, as in "b.n: \"many\" is not a number".
  if (!next.ok()) return MakeUsageError(base::Sprintf("%s: %v", key, next.error()));
  // ValueAt has already found every segment, so each step here lands on an existing member.
  SetValueAt(*doc, key, *next);
  // Nothing goes out that JSON cannot say: the writer would turn it into null.
  if (base::Error err = CheckEncodable(*doc)) {
    return base::Errorf("encoding the request for %s: %w", kSettingsPath, err);
  }
  base::Result<std::string> stored = RequestJSON(call.ctx, call.client, "PUT", kSettingsPath, &*doc);
  if (!stored.ok()) return stored.error();
  // Plain output shows the value that was sent, formatted by ScalarText, not what the daemon
  // stored. -json shows the daemon's answer to the PUT.
  if (call.options.as_json) {
    WriteRaw(*call.env->stdout_stream, *stored);
  } else {
    *call.env->stdout_stream << key << '=' << ScalarText(*next) << '\n';
  }
  return {};
}

base::Error ConfigGet(ClientCall& call) {
  if (call.args.size() > 1) return SurplusArgsError(std::span(call.args).subspan(1));
  base::Result<std::string> payload = RequestJSON(call.ctx, call.client, "GET", kConfigPath);
  if (!payload.ok()) return payload.error();
  base::Result<base::Json> config = DecodeObject(*payload);
  if (!config.ok()) return config.error();
  std::ostream& out = *call.env->stdout_stream;
  if (!call.args.empty()) {
    const std::string& key = call.args[0];
    // Config keys are top-level names matched exactly as typed, with no dotted paths. Known keys
    // are listed in the sorted order of the normalized object.
    if (!config->contains(key)) {
      std::vector<std::string> keys;
      for (const auto& [name, value] : config->items()) keys.push_back(name);
      return MakeUsageError(base::Sprintf("no runtime config is named %q \u2014 known keys: %s", key,
                                          base::Join(keys, ", ")));
    }
    // -json has no effect when a single key is asked for: the value always prints through
    // ScalarText.
    out << ScalarText((*config)[key]) << '\n';
    return {};
  }
  if (call.options.as_json) {
    WriteRaw(out, *payload);
    return {};
  }
  // The listing is not flattened, so a nested value prints as compact JSON on a single line.
  for (const auto& [name, value] : config->items()) out << name << '=' << ScalarText(value) << '\n';
  return {};
}

base::Error ConfigSet(ClientCall& call) {
  base::Result<std::pair<std::string, std::string>> kv = call.Two("a config key", "a value");
  if (!kv.ok()) return kv.error();
  const auto& [key, text] = *kv;
  base::Json body = base::Json::object();
  // The value always goes out as a JSON string, and the daemon is left to convert and validate it.
  body[key] = text;
  base::Result<std::string> answer = RequestJSON(call.ctx, call.client, "PATCH", kConfigPath, &body);
  if (!answer.ok()) return answer.error();
  std::ostream& out = *call.env->stdout_stream;
  if (call.options.as_json) {
    WriteRaw(out, *answer);
    return {};
  }
  // The daemon's canonical name when it names the key as typed.
  base::Result<base::Json> config = DecodeObject(*answer);
  if (config.ok() && config->contains(key)) {
    out << key << '=' << ScalarText((*config)[key]) << '\n';
  } else {
    out << key << '=' << text << '\n';
  }
  return {};
}

// The args strings appear in the usage text, as in "settings get [key] [flags]".
std::vector<ClientCommand> SettingsSubcommands() {
  return {
      {.verb = "settings",
       .name = "get",
       .args = "[key]",
       .summary = "Print all settings as dotted keys, or the value of one key",
       .run = SettingsGet},
      {.verb = "settings",
       .name = "set",
       .args = "<key> <value>",
       .summary = "Change one setting (the daemon validates and persists it)",
       .run = SettingsSet},
  };
}

std::vector<ClientCommand> ConfigSubcommands() {
  return {
      {.verb = "config",
       .name = "get",
       .args = "[key]",
       .summary = "Print the live runtime config, or the value of one key",
       .run = ConfigGet},
      {.verb = "config",
       .name = "set",
       .args = "<key> <value>",
       .summary = "Change one runtime config value, effective immediately",
       .run = ConfigSet},
  };
}

int RunSettings(const Env& env, const std::vector<std::string>& args) {
  return DispatchGroup(env, "settings", "Read and change the settings the daemon persists for all its clients.",
                       SettingsSubcommands(), args);
}

int RunConfig(const Env& env, const std::vector<std::string>& args) {
  return DispatchGroup(env, "config", "Read and change the daemon's live runtime configuration.",
                       ConfigSubcommands(), args);
}

}  // namespace

base::Json GenericJSON(const base::Json& value) {
  // Converting every number to a double makes 1 and 1.0 the same value, so ScalarText prints both
  // as "1".
  if (value.is_number()) return value.get<double>();
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const base::Json& item : value) out.push_back(GenericJSON(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> names;
  for (const auto& [name, member] : value.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  base::Json out = base::Json::object();
  for (const std::string& name : names) out[name] = GenericJSON(value[name]);
  return out;
}

std::vector<SettingEntry> FlattenSettings(const base::Json& document) {
  std::vector<SettingEntry> out;
  Flatten(document, "", out);
  return out;
}

// Only objects are walked into, and lookup is case-sensitive. A missing member, or a step into a
// list or scalar such as "a.l.0", returns nullptr.
const base::Json* ValueAt(const base::Json& document, std::string_view key) {
  const base::Json* at = &document;
  for (const std::string& name : Segments(key)) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

void SetValueAt(base::Json& document, std::string_view key, base::Json value) {
  std::vector<std::string> names = Segments(key);
  base::Json* at = &document;
  for (size_t i = 0; i + 1 < names.size(); ++i) at = &(*at)[names[i]];
  (*at)[names.back()] = std::move(value);
}

base::Result<base::Json> CoerceLike(const base::Json& current, std::string_view text) {
  if (current.is_boolean()) {
    // The tests show that "T", "0", "False" and "TRUE" are accepted, while "yes" and "tRUE" are
    // refused.
    base::Result<bool> b = base::ParseBool(text);
    if (!b.ok()) return base::Errorf("%q is not a boolean (true or false)", text);
    return base::Json(*b);
  }
  if (current.is_number()) {
    // The tests show that hex such as "0x1p-2" is accepted and "1e400" is refused, but "NaN" and
    // "Inf" parse. CheckEncodable later stops those before they are sent.
    base::Result<double> f = base::ParseFloat(text);
    if (!f.ok()) return base::Errorf("%q is not a number", text);
    return base::Json(*f);
  }
  if (current.is_string()) return base::Json(std::string(text));
  // A list or object setting accepts any valid JSON, so a current value of {} with the text "7"
  // yields 7.
  base::Result<base::Json> parsed = base::ParseJsonStrict(text);
  if (current.is_null()) {
    // A null setting has no type to follow, so text that is not JSON is kept as a string.
    if (!parsed.ok()) return base::Json(std::string(text));
    return GenericJSON(*parsed);
  }
  if (!parsed.ok()) return base::Errorf("this setting holds a JSON value; %q is not valid JSON", text);
  return GenericJSON(*parsed);
}

std::string ScalarText(const base::Json& value) {
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Shortest fixed notation avoids exponents: 1e21 prints as "1000000000000000000000" and 1e-7 as
  // "0.0000001".
  if (value.is_number()) return base::FormatFloat(value.get<double>(), 'f', -1);
  if (value.is_string()) return value.get<std::string>();
  return base::DumpJson(GenericJSON(value));
}

base::Error UnknownSettingError(std::string_view key, const base::Json& document) {
  std::vector<std::string> keys;
  // The keys come from FlattenSettings, so only leaves are listed, in the same grouped order; an
  // empty list or object counts as a leaf.
  for (const SettingEntry& e : FlattenSettings(document)) keys.push_back(e.key);
  return MakeUsageError(base::Sprintf("no setting is named %q \u2014 known settings: %s", key,
                                      base::Join(keys, ", ")));
}

base::Error CheckEncodable(const base::Json& value) {
  // Only floating-point values can be non-finite. The tests show the messages "NaN", "+Inf" and
  // "-Inf".
  if (value.is_number_float()) {
    double f = value.get<double>();
    if (!std::isfinite(f)) return base::Errorf("json: unsupported value: %s", base::FormatFloat(f, 'g', -1));
    return {};
  }
  if (value.is_array() || value.is_object()) {
    // Iterating an object visits its member values, so nested groups and lists are checked at
    // every depth.
    for (const base::Json& item : value) {
      if (base::Error err = CheckEncodable(item)) return err;
    }
  }
  return {};
}

Command SettingsCommand() {
  return {.name = "settings", .summary = "Read and change the daemon's user settings", .run = RunSettings};
}

Command ConfigCommand() {
  return {.name = "config",
          .summary = "Read and change the daemon's live runtime config (log level)",
          .run = RunConfig};
}

}  // namespace tv::cli
