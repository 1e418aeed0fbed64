/*
 * Builds the JSON Schema for a session's container settings and grafts a settings group into an
 * agent's session schema. EffectiveConfig holds each option as raw JSON text plus the name of the
 * layer that set it. Its List, Bool, String and Source accessors decode that text on demand and
 * fall back to empty values. The *Prop helpers read those accessors to fill each property's
 * default, x-source and x-inherited annotations. Schema assembles the properties into a dumped
 * string, and With places a group under kGroupName in another schema, or returns that schema
 * unchanged together with an error.
 */
#include "provider/zorvane/sandboxschema/sandboxschema.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tv::provider::zorvane::sandboxschema {

namespace {

using base::Json;

// The retired settings a stored choice may still carry: accepted, ignored.
const char* const kRetiredSettings[] = {"^playwrightMcp$"};

// Obj writes a plain map: members in ascending byte order of their names.
Json Obj(std::vector<std::pair<std::string, Json>> members) {
  // std::sort is not stable, so the order is fixed by key alone; callers pass distinct keys.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// Ordered writes its members in the order given (orderedProps).
Json Ordered(std::vector<std::pair<std::string, Json>> members) {
  Json out = Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

Json Strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// Any source token not listed here, including the empty string that Source returns for an absent
// option, is labelled as the defaults.
std::string SourceLabel(std::string_view source) {
  if (source == "cli") return "Zorvane command line";
  if (source == "global") return "Zorvane global config";
  if (source == "project") return "Zorvane project config";
  if (source == "tool_override") return "Zorvane tool settings";
  return "Zorvane defaults";
}

// ListSource labels the source of a list that several options feed: the one
// label they share, "Zorvane config" when they differ, "" when all are empty.
std::string ListSource(const EffectiveConfig& config,
                       std::initializer_list<std::string_view> names) {
  // For example, add_dirs set in the project config and add_readonly_dirs set globally yield
  // "Zorvane config"; if only add_dirs is non-empty, the result is "Zorvane project config". Empty
  // lists never count, so an unset option cannot force the mixed label.
  std::string label;
  for (std::string_view name : names) {
    if (config.List(name).empty()) continue;
    std::string l = SourceLabel(config.Source(name));
    if (label.empty()) {
      label = std::move(l);
    } else if (label != l) {
      return "Zorvane config";
    }
  }
  return label;
}

// Builds the x-inherited annotation: the values the lower config layers already supply, shown next
// to the label of where they came from.
Json Inherited(Json values, std::string source) {
  return Obj({{"values", std::move(values)}, {"source", std::move(source)}});
}

// Returns nothing for an absent option, an empty raw value or text that fails strict parsing, so
// each accessor treats all three as unset.
std::optional<Json> Decode(const EffectiveConfig& config, std::string_view name) {
  auto it = config.options.find(std::string(name));
  if (it == config.options.end() || it->second.value.empty()) return std::nullopt;
  base::Result<Json> parsed = base::ParseJsonStrict(it->second.value.text());
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

Json FeaturesProp(const Base& base) {
  Json choices = Json::array();
  for (const Feature& f : base.features) {
    std::vector<std::pair<std::string, Json>> choice = {
        {"const", f.name}, {"title", f.display_name.empty() ? f.name : f.display_name}};
    if (!f.description.empty()) choice.emplace_back("description", f.description);
    choices.push_back(Obj(std::move(choice)));
  }
  return Obj({
      {"type", "array"},
      {"title", "Features"},
      {"description",
       "Tools installed into the container image. Changing them rebuilds the image on start, "
       "which can take a few minutes."},
      {"uniqueItems", true},
      {"items", Obj({{"type", "string"}, {"oneOf", std::move(choices)}})},
      {"default", Strings(base.config.List("features"))},
      {"x-source", SourceLabel(base.config.Source("features"))},
  });
}

// The user's own list defaults to empty; directories from the config layers are reported
// separately under x-inherited, so they are not copied into the user's list.
Json DirsProp(const EffectiveConfig& config) {
  std::vector<std::pair<std::string, Json>> members = {
      {"type", "array"},
      {"title", "Directories"},
      {"description",
       "Host directories mounted into the container, in addition to the workstream."},
      {"items",
       Obj({{"type", "object"},
            {"title", "Directory"},
            {"additionalProperties", false},
            {"required", Json::array({"path"})},
            {"properties",
             Ordered({{"path", Obj({{"type", "string"},
                                    {"title", "Path"},
                                    {"minLength", 1},
                                    {"format", "directory"}})},
                      {"readonly",
                       Obj({{"type", "boolean"}, {"title", "Read-only"}, {"default", true}})}})}})},
      {"default", Json::array()},
  };
  // Writable directories come first, then read-only ones. Both pass an explicit readonly flag, so
  // ToJson writes "readonly" for every entry, including false.
  Json inherited = Json::array();
  for (const std::string& path : config.List("add_dirs"))
    inherited.push_back(ToJson(Dir{path, false}));
  for (const std::string& path : config.List("add_readonly_dirs")) {
    inherited.push_back(ToJson(Dir{path, true}));
  }
  // The annotation is left out entirely when neither list has entries, rather than written with an
  // empty array.
  if (!inherited.empty()) {
    members.emplace_back(
        "x-inherited",
        Inherited(std::move(inherited), ListSource(config, {"add_dirs", "add_readonly_dirs"})));
  }
  return Obj(std::move(members));
}

Json PortsProp(const EffectiveConfig& config) {
  std::vector<std::pair<std::string, Json>> members = {
      {"type", "array"},
      {"title", "Open from your browser"},
      {"description", "Container ports published to the host, e.g. 3000 or 8080:80."},
      {"uniqueItems", true},
      {"items", Obj({{"type", "string"}, {"pattern", std::string(kPortPattern)}})},
      {"default", Json::array()},
  };
  // The ports are passed on as the config strings; they are not matched against kPortPattern here.
  if (std::vector<std::string> ports = config.List("ports"); !ports.empty()) {
    members.emplace_back("x-inherited", Inherited(Strings(ports), ListSource(config, {"ports"})));
  }
  return Obj(std::move(members));
}

Json BridgePortsProp(const EffectiveConfig& config) {
  std::vector<std::pair<std::string, Json>> members = {
      {"type", "array"},
      {"title", "Reach host services"},
      {"description",
       "Host ports the container can reach on localhost, e.g. a database running on your "
       "machine."},
      {"uniqueItems", true},
      {"items", Obj({{"type", "integer"}, {"minimum", 1}, {"maximum", 65535}})},
      {"default", Json::array()},
  };
  // For example, a config list of ["5432", "abc"] yields the inherited value [5432], because "abc"
  // fails to parse and is dropped.
  Json ports = Json::array();
  for (const std::string& entry : config.List("bridge_ports")) {
    // Decimal, sign allowed; what does not parse is skipped.
    base::Result<int64_t> n = base::ParseInt(entry, 10, 0);
    if (n.ok()) ports.push_back(*n);
  }
  if (!ports.empty()) {
    members.emplace_back("x-inherited",
                         Inherited(std::move(ports), ListSource(config, {"bridge_ports"})));
  }
  return Obj(std::move(members));
}

// Unlike the list properties, the config value becomes the default itself, and x-source names its
// layer.
Json AllowAllNetworkProp(const EffectiveConfig& config) {
  return Obj({
      {"type", "boolean"},
      {"title", "Allow all network access"},
      {"description",
       "The container can reach any host. Zorvane also stops shielding your agent tokens, so "
       "the agent sees the real ones."},
      {"default", config.Bool("allow_all_network")},
      {"x-source", SourceLabel(config.Source("allow_all_network"))},
  });
}

Json AllowDomainsProp(const EffectiveConfig& config) {
  std::vector<std::pair<std::string, Json>> members = {
      {"type", "array"},
      {"title", "Extra allowed domains"},
      {"description",
       "Domains the container may reach, in addition to Zorvane's allowlist for the agent and "
       "its features."},
      {"uniqueItems", true},
      {"items",
       Obj({{"type", "string"}, {"pattern", std::string(kDomainPattern)}, {"maxLength", 253}})},
      {"default", Json::array()},
      {"x-disabled-when", Obj({{"allowAllNetwork", true}})},
  };
  if (std::vector<std::string> domains = config.List("allow_domains"); !domains.empty()) {
    members.emplace_back("x-inherited",
                         Inherited(Strings(domains), ListSource(config, {"allow_domains"})));
  }
  return Obj(std::move(members));
}

Json HostConfigProp(const EffectiveConfig& config) {
  return Obj({
      {"type", "boolean"},
      {"title", "Pass through my host agent config"},
      {"description",
       "Use the agent's configuration from your machine instead of the container's own."},
      {"default", config.String("host_config") == "passthrough"},
      {"x-source", SourceLabel(config.Source("host_config"))},
  });
}

// True for an empty view as well as for one made only of spaces, tabs and line breaks.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::vector<std::string> EffectiveConfig::List(std::string_view name) const {
  std::optional<Json> value = Decode(*this, name);
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const Json& item : *value) {
    // One non-string item voids the whole list: ["a", 1] yields an empty vector, not ["a"].
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool EffectiveConfig::Bool(std::string_view name) const {
  std::optional<Json> value = Decode(*this, name);
  // False unless the stored value decodes to the JSON literal true; the strings "true" and 1 both
  // give false.
  return value && value->is_boolean() && value->get<bool>();
}

std::string EffectiveConfig::String(std::string_view name) const {
  std::optional<Json> value = Decode(*this, name);
  if (!value || !value->is_string()) return "";
  return value->get<std::string>();
}

std::string EffectiveConfig::Source(std::string_view name) const {
  auto it = options.find(std::string(name));
  // An absent option yields an empty source, which SourceLabel reports as the defaults.
  return it == options.end() ? "" : it->second.source;
}

base::Result<EffectiveConfig> EffectiveConfigFromJson(const Json& json) {
  EffectiveConfig config;
  // A null document means no options were stored and gives an empty config rather than an error.
  if (json.is_null()) return config;
  if (!json.is_object()) {
    return base::JsonFieldErrorAt(base::JsonFieldError::Kind::kValue, "",
                                  "expected object, got " + std::string(json.type_name()));
  }
  for (const auto& item : json.items()) {
    ConfigOption option;
    base::JsonReader r(item.value());
    r.Read("value", option.value).Read("source", option.source);
    // The failing option's key is nested into the error so the message points at that member.
    if (base::Error err = r.Finish()) return base::NestJsonError(item.key(), err);
    config.options.insert_or_assign(item.key(), std::move(option));
  }
  return config;
}

Json ToJson(const EffectiveConfig& config) {
  Json out = Json::object();
  for (const auto& [name, option] : config.options) {
    Json entry = Json::object();
    // The raw value is written back as JSON, so FromJson followed by ToJson keeps each option's
    // value and source.
    entry["value"] = option.value.ToJson();
    entry["source"] = option.source;
    out[name] = std::move(entry);
  }
  return out;
}

base::Result<Feature> FeatureFromJson(const Json& json) {
  Feature f;
  base::JsonReader r(json);
  r.Read("name", f.name).Read("displayName", f.display_name).Read("description", f.description);
  if (base::Error err = r.Finish()) return err;
  return f;
}

Json ToJson(const Feature& feature) {
  Json out = Json::object();
  out["name"] = feature.name;
  out["displayName"] = feature.display_name;
  out["description"] = feature.description;
  return out;
}

base::Result<Dir> DirFromJson(const Json& json) {
  Dir d;
  base::JsonReader r(json);
  r.Read("path", d.path).Read("readonly", d.readonly);
  if (base::Error err = r.Finish()) return err;
  return d;
}

Json ToJson(const Dir& dir) {
  Json out = Json::object();
  out["path"] = dir.path;
  // An unset readonly is left out, so DirFromJson reads the entry back as unset rather than false.
  if (dir.readonly) out["readonly"] = *dir.readonly;
  return out;
}

std::string Schema(const Base& base) {
  const EffectiveConfig& config = base.config;
  std::vector<std::pair<std::string, Json>> props;
  // Features are offered only when the base lists some and the config does not mark the image as
  // slim; otherwise the property is omitted from the schema.
  if (!base.features.empty() && !config.Bool("slim"))
    props.emplace_back("features", FeaturesProp(base));
  props.emplace_back("dirs", DirsProp(config));
  props.emplace_back("ports", PortsProp(config));
  props.emplace_back("bridgePorts", BridgePortsProp(config));
  props.emplace_back("allowAllNetwork", AllowAllNetworkProp(config));
  props.emplace_back("allowDomains", AllowDomainsProp(config));
  props.emplace_back("hostConfig", HostConfigProp(config));

  // Each retired name maps to the empty schema, which accepts any value. Combined with
  // additionalProperties false, this lets stored choices that still carry the old setting
  // validate.
  Json retired = Json::object();
  for (const char* pattern : kRetiredSettings) retired[pattern] = Json::object();
  return base::DumpJson(Obj({
      {"type", "object"},
      {"title", "Container"},
      {"description", "Zorvane's container settings for this session."},
      {"additionalProperties", false},
      {"properties", Ordered(std::move(props))},
      {"patternProperties", std::move(retired)},
  }));
}

Merged With(std::string_view schema, std::string_view group) {
  // An empty or whitespace-only schema gets a fresh wrapper whose only property holds the group
  // text. The group is appended verbatim, without being parsed.
  if (Blank(schema)) {
    std::string out = R"({"type":"object","additionalProperties":false,"properties":{"zorvane":)";
    out.append(group);
    out += "}}";
    return {std::move(out), {}};
  }
  // Every failure returns the caller's schema untouched together with the error, so callers can
  // still use the schema without the group.
  auto refuse = [&schema](base::Error err) { return Merged{std::string(schema), std::move(err)}; };

  base::Result<Json> doc = base::ParseJsonStrict(schema);
  if (!doc.ok())
    return refuse(base::Errorf("the session schema is not a JSON object: %w", doc.error()));
  if (!doc->is_object()) {
    return refuse(base::Errorf(
        "the session schema is not a JSON object: %w",
        base::Errorf("json: cannot unmarshal %s into an object", std::string(doc->type_name()))));
  }
  base::Result<Json> parsed_group = base::ParseJsonStrict(group);
  // The group's parse error is returned as is, without the wrapping message the schema errors get.
  if (!parsed_group.ok()) return refuse(parsed_group.error());

  // Properties keep their document order; the group goes last.
  Json props = Json::object();
  if (auto it = doc->find("properties"); it != doc->end()) {
    if (!it->is_object()) {
      return refuse(base::Errorf("the session schema's properties are unreadable: %w",
                                 base::Error::New("properties is not an object")));
    }
    props = *it;
  }
  // The merge refuses to overwrite an existing agent property of the same name, so no agent
  // setting is silently replaced.
  if (props.contains(kGroupName)) {
    return refuse(base::Errorf("an agent setting is named %q, like the sandbox group", kGroupName));
  }
  props[std::string(kGroupName)] = std::move(*parsed_group);

  // The top-level members come out in ascending byte order.
  std::vector<std::pair<std::string, Json>> members;
  // All top-level members except properties are copied unchanged; properties is then re-added
  // holding the merged set.
  for (const auto& item : doc->items()) {
    if (item.key() != "properties") members.emplace_back(item.key(), item.value());
  }
  members.emplace_back("properties", std::move(props));
  return {base::DumpJson(Obj(std::move(members))), {}};
}

}  // namespace tv::provider::zorvane::sandboxschema
