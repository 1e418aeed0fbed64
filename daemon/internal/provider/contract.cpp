/*
 * Converts the provider records to and from JSON under the keys named in the header. Each ToJson
 * builds a base::Json object, leaving out the optional members when they are empty. Each FromJson
 * chains Read calls on one base::JsonReader, then returns the error Finish gives, or the filled
 * record. Nested records and list elements are parsed by their own FromJson functions passed to
 * Read and ReadList. A shared helper lets Capabilities and DescribedCaps use the same keys.
 */
#include "provider/contract.h"

#include <nlohmann/json.hpp>

namespace tv::provider {
namespace {

// Turns a stored RawJson into a Json value that can be placed inside another object.
base::Json Raw(const base::RawJson& raw) { return raw.ToJson(); }

// Starting from Json::array() makes an empty list come out as [] rather than null.
base::Json Strings(const std::vector<std::string>& list) {
  base::Json out = base::Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// ReadState reads a session state member.
void ReadState(base::JsonReader& r, std::string_view key, domain::SessionState& out) {
  // Seeding value with the current state means that whatever Read leaves in value becomes the new
  // state, including the old one if Read writes nothing.
  std::string value = out.value();
  r.Read(key, value);
  out = domain::SessionState(std::move(value));
}

// Both ToJson(Capabilities) and ToJson(DescribedCaps) call this, so the capability keys sit at the
// top level of both objects.
void AddCapabilities(base::Json& out, const Capabilities& c) {
  out["openModes"] = Strings(c.open_modes);
  out["maxConcurrentSessions"] = c.max_concurrent_sessions;
  out["detectsWaiting"] = c.detects_waiting;
}

// Returns the reader, so DescribedCapsFromJson can chain its four flags after these keys and call
// Finish once.
base::JsonReader& ReadCapabilities(base::JsonReader& r, Capabilities& c) {
  return r.Read("openModes", c.open_modes)
      .Read("maxConcurrentSessions", c.max_concurrent_sessions)
      .Read("detectsWaiting", c.detects_waiting);
}

}  // namespace

bool IsStartingPlaceholder(const domain::Session& session) {
  return session.id.starts_with("starting-");
}

base::Json ToJson(const OpenResult& r) {
  return base::Json{{"mode", r.mode}, {"data", Raw(r.data)}};
}

base::Json ToJson(const Capabilities& c) {
  base::Json out = base::Json::object();
  AddCapabilities(out, c);
  return out;
}

base::Json ToJson(const Link& l) { return base::Json{{"id", l.id}, {"label", l.label}}; }

base::Json ToJson(const Draft& d) {
  base::Json config = base::Json::object();
  for (const auto& [k, v] : d.config) config[k] = v;  // std::map: members in key order
  return base::Json{{"name", d.name}, {"config", std::move(config)}};
}

base::Json ToJson(const SessionSchemaOption& o) {
  return base::Json{{"id", o.id}, {"label", o.label}, {"schema", Raw(o.schema)}};
}

base::Json ToJson(const SessionProviderSchemas& s) {
  base::Json options = base::Json::array();
  for (const SessionSchemaOption& o : s.options) options.push_back(ToJson(o));
  return base::Json{{"providerId", s.provider_id}, {"label", s.label}, {"options", options}};
}

base::Json ToJson(const RestartSettings& s) {
  // Starts from the launch configuration's own object, so its keys stand at the top level, with
  // schema and continueRefusal added beside them.
  base::Json out = domain::ToJson(s.launch);
  out["schema"] = Raw(s.schema);
  // Left out when empty; RestartSettingsFromJson reads the key in the same pass as schema.
  if (!s.continue_refusal.empty()) out["continueRefusal"] = s.continue_refusal;
  return out;
}

base::Json ToJson(const NoteResult& n) {
  return base::Json{{"path", n.path}, {"created", n.created}};
}

base::Json ToJson(const ProviderStatus& s) {
  base::Json out = base::Json{{"state", s.state}};
  if (!s.reason.empty()) out["reason"] = s.reason;
  return out;
}

base::Json ToJson(const DescribedCaps& c) {
  base::Json out = base::Json::object();
  AddCapabilities(out, c.capabilities);
  out["startStop"] = c.start_stop;
  out["oneOffPrompt"] = c.one_off_prompt;
  out["sessionStartStop"] = c.session_start_stop;
  out["sessionRestart"] = c.session_restart;
  return out;
}

base::Json ToJson(const ProviderDescriptor& d) {
  base::Json out = base::Json::object();
  out["id"] = d.id;
  out["label"] = d.label;
  out["status"] = ToJson(d.status);
  out["capabilities"] = ToJson(d.capabilities);
  // An empty workstream schema leaves the key out entirely.
  if (!d.workstream_schema.empty()) out["workstreamSchema"] = Raw(d.workstream_schema);
  return out;
}

base::Json ToJson(const BusySession& b) {
  // The state is written as its plain string value; BusySessionFromJson rebuilds it through
  // ReadState.
  return base::Json{{"id", b.id}, {"title", b.title}, {"state", b.state.value()}};
}

base::Result<OpenResult> OpenResultFromJson(const base::Json& j) {
  OpenResult r;
  base::JsonReader reader(j);
  reader.Read("mode", r.mode).Read("data", r.data);
  // Finish reports a failure from any Read in the chain, so a bad "mode" or "data" both end here.
  if (base::Error err = reader.Finish()) return err;
  return r;
}

base::Result<Capabilities> CapabilitiesFromJson(const base::Json& j) {
  Capabilities c;
  base::JsonReader r(j);
  if (base::Error err = ReadCapabilities(r, c).Finish()) return err;
  return c;
}

base::Result<Draft> DraftFromJson(const base::Json& j) {
  Draft d;
  base::JsonReader r(j);
  // Each config value is read with base::JsonString, so config holds only string values.
  r.Read("name", d.name).ReadMap("config", d.config, base::JsonString);
  if (base::Error err = r.Finish()) return err;
  return d;
}

base::Result<SessionSchemaOption> SessionSchemaOptionFromJson(const base::Json& j) {
  SessionSchemaOption o;
  base::JsonReader r(j);
  r.Read("id", o.id).Read("label", o.label).Read("schema", o.schema);
  if (base::Error err = r.Finish()) return err;
  return o;
}

base::Result<SessionProviderSchemas> SessionProviderSchemasFromJson(const base::Json& j) {
  SessionProviderSchemas s;
  base::JsonReader r(j);
  r.Read("providerId", s.provider_id)
      .Read("label", s.label)
      .ReadList("options", s.options, SessionSchemaOptionFromJson);
  if (base::Error err = r.Finish()) return err;
  return s;
}

base::Result<RestartSettings> RestartSettingsFromJson(const base::Json& j) {
  RestartSettings s;
  // The launch configuration is read from the same object j, because its keys stand at the top
  // level; a failure there returns before schema is read.
  base::Result<domain::LaunchConfig> launch = domain::LaunchConfigFromJson(j);
  if (!launch.ok()) return launch.error();
  s.launch = std::move(*launch);
  base::JsonReader r(j);
  r.Read("schema", s.schema).Read("continueRefusal", s.continue_refusal);
  if (base::Error err = r.Finish()) return err;
  // A schema written as JSON null comes back as an empty RawJson, so an empty schema survives a
  // trip through ToJson and back.
  if (s.schema.text() == "null") s.schema = {};
  return s;
}

base::Result<NoteResult> NoteResultFromJson(const base::Json& j) {
  NoteResult n;
  base::JsonReader r(j);
  r.Read("path", n.path).Read("created", n.created);
  if (base::Error err = r.Finish()) return err;
  return n;
}

base::Result<ProviderStatus> ProviderStatusFromJson(const base::Json& j) {
  ProviderStatus s;
  base::JsonReader r(j);
  r.Read("state", s.state).Read("reason", s.reason);
  if (base::Error err = r.Finish()) return err;
  return s;
}

base::Result<DescribedCaps> DescribedCapsFromJson(const base::Json& j) {
  DescribedCaps c;
  base::JsonReader r(j);
  ReadCapabilities(r, c.capabilities)
      .Read("startStop", c.start_stop)
      .Read("oneOffPrompt", c.one_off_prompt)
      .Read("sessionStartStop", c.session_start_stop)
      .Read("sessionRestart", c.session_restart);
  if (base::Error err = r.Finish()) return err;
  return c;
}

base::Result<ProviderDescriptor> ProviderDescriptorFromJson(const base::Json& j) {
  ProviderDescriptor d;
  base::JsonReader r(j);
  r.Read("id", d.id)
      .Read("label", d.label)
      .Read("status", d.status, ProviderStatusFromJson)
      .Read("capabilities", d.capabilities, DescribedCapsFromJson)
      .Read("workstreamSchema", d.workstream_schema);
  if (base::Error err = r.Finish()) return err;
  return d;
}

base::Result<BusySession> BusySessionFromJson(const base::Json& j) {
  BusySession b;
  base::JsonReader r(j);
  r.Read("id", b.id).Read("title", b.title);
  // ReadState uses the same reader, so a bad state is reported by the Finish below.
  ReadState(r, "state", b.state);
  if (base::Error err = r.Finish()) return err;
  return b;
}

}  // namespace tv::provider
