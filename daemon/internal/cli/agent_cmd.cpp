// The agent command group: agents, their launch settings and their models.

#include "cli/agent_cmd.h"

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "cli/client.h"

namespace tv::cli {

namespace {

// The verb every sub-command registers under and the group name passed to DispatchGroup.
constexpr std::string_view kVerb = "agent";

// PathSegment escapes an ID for one segment of a request path, so that a
// slash or a question mark in it cannot reach another route.
std::string PathSegment(std::string_view id) {
  // Letters, digits and the listed punctuation pass through unchanged; every other byte becomes
  // %XX. For example, "a/b?c" becomes "a%2Fb%3Fc" ('/' is 0x2F: high nibble 2, low nibble F). '%'
  // itself becomes %25, so an ID cannot carry a ready-made escape.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : id) {
    // The cast keeps bytes above 0x7F non-negative, which std::isalnum requires; those bytes are
    // always escaped.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::string_view("-_.~$&+,:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// ObjectOf turns the flag record's keys into a JSON object, keys in byte order.
base::Json ObjectOf(const std::map<std::string, base::Json>& keys) {
  // An explicit object, so an empty map sends {} rather than null, and body.empty() in the set
  // commands sees no keys.
  base::Json body = base::Json::object();
  for (const auto& [key, value] : keys) body[key] = value;
  return body;
}

base::Error DecodingError(const base::Error& err) {
  // Marks the failure as one of reading the daemon's answer, not of sending the request.
  return base::Errorf("decoding the daemon's response: %w", err);
}

// SendRow sends one change and prints the ID in its answer, or "done".
base::Error SendRow(ClientCall& call, std::string_view method, const std::string& path,
                    const base::Json* body) {
  // A failed request returns its error as is and prints nothing.
  base::Result<std::string> answer = RequestJSON(call.ctx, call.client, method, path, body);
  if (!answer.ok()) return answer.error();
  std::ostream& out = *call.env->stdout_stream;
  // A blank answer, white space only, counts as no answer.
  const bool empty = base::TrimSpace(*answer).empty();
  if (call.options.as_json) {
    // JSON mode prints the answer as received, and prints nothing at all for a blank one.
    if (!empty) WriteRaw(out, *answer);
    return {};
  }
  std::string id;
  if (!empty) {
    // An answer that does not parse, or is not an object, is not an error here; the change already
    // succeeded, so "done" is printed.
    base::Result<base::Json> j = base::ParseJsonStrict(*answer);
    if (j.ok() && j->is_object()) {
      base::JsonReader r(*j);
      r.Read("id", id);
      // When the reader reports an error, for instance because "id" is absent, the partly read id
      // is dropped and "done" is printed instead.
      if (r.Finish()) id.clear();
    }
  }
  out << (id.empty() ? "done" : id) << '\n';
  return {};
}

base::Error AgentListRun(ClientCall& call) {
  if (base::Error err = call.None()) return err;
  base::Result<std::string> payload = RequestJSON(call.ctx, call.client, "GET", "/api/agents");
  if (!payload.ok()) return payload.error();
  // JSON mode prints the payload without decoding it, so a malformed answer is not detected on
  // this path.
  if (call.options.as_json) {
    WriteRaw(*call.env->stdout_stream, *payload);
    return {};
  }
  base::Result<base::Json> j = DecodePayload(*payload);
  if (!j.ok()) return j.error();
  std::vector<agentspec::Agent> agents;
  base::JsonReader r(*j);
  r.ReadList("agents", agents, [](const base::Json& v) { return agentspec::AgentFromJson(v, false); });
  if (base::Error err = r.Finish()) return DecodingError(err);
  std::vector<std::vector<std::string>> rows;
  for (const agentspec::Agent& a : agents) {
    // RESUMABLE is yes only when the agent has a resume flag; SETTINGS shows how many settings it
    // has, not the settings themselves.
    rows.push_back({a.id, a.binary, a.display, YesNo(!a.resume_flag.empty()), YesNo(a.transcript),
                    base::Join(a.list_models, " "), std::to_string(a.settings.size())});
  }
  WriteTable(*call.env->stdout_stream,
             {"ID", "BINARY", "DISPLAY", "RESUMABLE", "TRANSCRIPT", "LIST-MODELS", "SETTINGS"}, rows);
  return {};
}

// Selected is what a list command picked from an answer: each record decoded
// and as the daemon sent it.
template <typename T>
struct Selected {
  // rows and raw run in step: raw[i] is the serialized record that rows[i] was decoded from, so
  // JSON output shows exactly the selected records.
  std::vector<T> rows;
  std::vector<std::string> raw;
};

// AgentSettings gives the settings of the agent named agent_ref, or of
// every agent when it is empty.
base::Result<Selected<agentspec::Setting>> AgentSettings(ClientCall& call,
                                                         const std::string& agent_ref) {
  // Settings arrive nested inside the full agent list, and filtering by agent happens here on the
  // client.
  base::Result<std::string> payload = RequestJSON(call.ctx, call.client, "GET", "/api/agents");
  if (!payload.ok()) return payload.error();
  base::Result<base::Json> j = DecodePayload(*payload);
  if (!j.ok()) return j.error();
  // Each setting is kept as raw JSON so it can be decoded for the table and also reprinted for
  // --json.
  struct AgentSettingsRaw {
    std::string id;
    std::vector<base::Json> settings;
  };
  std::vector<AgentSettingsRaw> agents;
  base::JsonReader r(*j);
  r.ReadList("agents", agents, [](const base::Json& v) -> base::Result<AgentSettingsRaw> {
    AgentSettingsRaw a;
    base::JsonReader ar(v);
    // The settings callback accepts any JSON value unchanged; real validation waits for
    // SettingFromJson below.
    ar.Read("id", a.id).ReadList("settings", a.settings,
                                 [](const base::Json& s) -> base::Result<base::Json> { return s; });
    if (base::Error err = ar.Finish()) return err;
    return a;
  });
  if (base::Error err = r.Finish()) return DecodingError(err);
  Selected<agentspec::Setting> out;
  for (const AgentSettingsRaw& a : agents) {
    // An empty agent_ref keeps every agent; an ID that matches no agent gives an empty list, not
    // an error.
    if (!agent_ref.empty() && a.id != agent_ref) continue;
    for (const base::Json& s : a.settings) {
      base::Result<agentspec::Setting> row = agentspec::SettingFromJson(s, false);
      // A single malformed setting fails the whole listing, even in JSON mode.
      if (!row.ok()) return DecodingError(row.error());
      out.rows.push_back(std::move(*row));
      out.raw.push_back(base::DumpJson(s));
    }
  }
  return out;
}

struct ModelRow {
  std::string id, agent, model;
};

// The reads are chained and Finish reports any failure among them, so a missing field fails the
// whole row.
base::Result<ModelRow> ModelRowFromJson(const base::Json& v) {
  ModelRow m;
  base::JsonReader r(v);
  r.Read("id", m.id).Read("agent", m.agent).Read("model", m.model);
  if (base::Error err = r.Finish()) return err;
  return m;
}

// The sub-commands, each a function of the flags it registered (if any).

ClientCommand AgentList() {
  return {.verb = std::string(kVerb),
          .name = "list",
          .summary = "List the agents the daemon can launch and what it knows about each",
          .run = AgentListRun};
}

ClientCommand AgentAdd() {
  // The flag record is shared by the setup and run lambdas: setup registers its fields on the
  // FlagSet, and run later reads the parsed values through the same object.
  auto flags = std::make_shared<AgentFlags>();
  return {.verb = std::string(kVerb),
          .name = "add",
          .args = "<agent-id>",
          .summary = "Describe a new launchable agent",
          .setup = [flags](base::FlagSet& fs) { flags->Register(fs); },
          .run = [flags](ClientCall& call) -> base::Error {
            // One yields the single positional argument, or an error naming what was expected.
            base::Result<std::string> id = call.One("an agent id");
            if (!id.ok()) return id.error();
            // For add, the ID travels in the body and the request goes to the collection path.
            base::Json body = flags->Body(*id);
            return SendRow(call, "POST", "/api/agents", &body);
          }};
}

ClientCommand AgentSet() {
  auto flags = std::make_shared<AgentFlags>();
  return {.verb = std::string(kVerb),
          .name = "set",
          .args = "<agent-id>",
          .summary = "Change what the daemon knows about an agent, leaving unmentioned fields alone",
          .setup = [flags](base::FlagSet& fs) { flags->Register(fs); },
          .run = [flags](ClientCall& call) -> base::Error {
            base::Result<std::string> id = call.One("an agent id");
            if (!id.ok()) return id.error();
            // The ID goes in the path, so the body gets none and carries only the flags that were
            // given.
            base::Json body = flags->Body("");
            // With no flags given the body is {}; this is refused as a usage error instead of
            // sending a request that changes nothing.
            if (body.empty()) return MakeUsageError("name at least one field to change");
            return SendRow(call, "PATCH", "/api/agents/" + PathSegment(*id), &body);
          }};
}

// Remove makes a sub-command that deletes the record named by its argument.
ClientCommand Remove(std::string name, std::string alias, std::string args, std::string summary,
                     std::string what, std::string prefix) {
  return {.verb = std::string(kVerb),
          .name = std::move(name),
          .aliases = {std::move(alias)},
          .args = std::move(args),
          .summary = std::move(summary),
          .run = [what = std::move(what), prefix = std::move(prefix)](ClientCall& call) -> base::Error {
            // what names the expected argument in the usage error.
            base::Result<std::string> id = call.One(what);
            if (!id.ok()) return id.error();
            // prefix ends with a slash, and the escaped ID is appended to it; DELETE carries no
            // body.
            return SendRow(call, "DELETE", prefix + PathSegment(*id), nullptr);
          }};
}

ClientCommand AgentRemove() {
  // For example, "agent remove foo" sends DELETE /api/agents/foo; "delete" works as an alias.
  return Remove("remove", "delete", "<agent-id>",
                "Stop describing an agent, removing its session settings with it", "an agent id",
                "/api/agents/");
}

ClientCommand AgentSettingList() {
  // Filled by --agent; empty means every agent.
  auto agent = std::make_shared<std::string>();
  return {.verb = std::string(kVerb),
          .name = "setting-list",
          .summary = "List the launch settings a new session offers, per agent",
          .setup = [agent](base::FlagSet& fs) {
            fs.String(agent.get(), "agent", "", "only this agent's settings");
          },
          .run = [agent](ClientCall& call) -> base::Error {
            if (base::Error err = call.None()) return err;
            base::Result<Selected<agentspec::Setting>> settings = AgentSettings(call, *agent);
            if (!settings.ok()) return settings.error();
            std::ostream& out = *call.env->stdout_stream;
            // JSON mode prints only the selected raw settings, so --agent filters the JSON output
            // as well.
            if (call.options.as_json) {
              WriteRawList(out, settings->raw);
              return {};
            }
            std::vector<std::vector<std::string>> rows;
            for (const agentspec::Setting& s : settings->rows) {
              // DeliveryOf folds the three delivery fields into one column, and the choices are
              // joined with commas as --choices takes them.
              rows.push_back({s.id, s.agent, s.field, s.role, s.type, DeliveryOf(s),
                              base::Join(s.choices, ","), s.default_value});
            }
            WriteTable(out, {"ID", "AGENT", "FIELD", "ROLE", "TYPE", "DELIVERY", "CHOICES", "DEFAULT"},
                       rows);
            return {};
          }};
}

ClientCommand AgentSettingAdd() {
  auto flags = std::make_shared<SettingFlags>();
  return {.verb = std::string(kVerb),
          .name = "setting-add",
          .summary = "Add a launch setting to an agent's create form",
          .setup = [flags](base::FlagSet& fs) { flags->Register(fs, true); },
          .run = [flags](ClientCall& call) -> base::Error {
            if (base::Error err = call.None()) return err;
            // The body holds only the flags that were given; this command does not check for
            // required ones.
            base::Json body = flags->Body();
            return SendRow(call, "POST", "/api/agent-settings", &body);
          }};
}

ClientCommand AgentSettingSet() {
  auto flags = std::make_shared<SettingFlags>();
  return {.verb = std::string(kVerb),
          .name = "setting-set",
          .args = "<setting-id>",
          .summary = "Change one launch setting, leaving unmentioned fields alone",
          .setup = [flags](base::FlagSet& fs) { flags->Register(fs, false); },
          .run = [flags](ClientCall& call) -> base::Error {
            base::Result<std::string> id = call.One("a setting id");
            if (!id.ok()) return id.error();
            base::Json body = flags->Body();
            // As with agent set, an empty change is refused before any request is sent.
            if (body.empty()) return MakeUsageError("name at least one field to change");
            return SendRow(call, "PATCH", "/api/agent-settings/" + PathSegment(*id), &body);
          }};
}

ClientCommand AgentSettingRemove() {
  return Remove("setting-remove", "setting-delete", "<setting-id>",
                "Remove a launch setting from an agent's create form", "a setting id",
                "/api/agent-settings/");
}

ClientCommand AgentModelList() {
  auto agent = std::make_shared<std::string>();
  return {.verb = std::string(kVerb),
          .name = "model-list",
          .summary = "List the models each agent offers in a new session's Model field",
          .setup = [agent](base::FlagSet& fs) {
            fs.String(agent.get(), "agent", "", "only this agent's models");
          },
          .run = [agent](ClientCall& call) -> base::Error {
            if (base::Error err = call.None()) return err;
            base::Result<std::string> payload =
                RequestJSON(call.ctx, call.client, "GET", "/api/agent-models");
            if (!payload.ok()) return payload.error();
            std::ostream& out = *call.env->stdout_stream;
            // Unfiltered JSON goes out exactly as the daemon sent it; with --agent the entries
            // have to be decoded in order to filter them.
            if (call.options.as_json && agent->empty()) {
              WriteRaw(out, *payload);
              return {};
            }
            base::Result<base::Json> j = DecodePayload(*payload);
            if (!j.ok()) return j.error();
            std::vector<base::Json> entries;
            base::JsonReader r(*j);
            // Entries are kept raw here and decoded one at a time below, so each can also be
            // reprinted.
            r.ReadList("entries", entries, [](const base::Json& e) -> base::Result<base::Json> { return e; });
            if (base::Error err = r.Finish()) return DecodingError(err);
            Selected<ModelRow> models;
            for (const base::Json& e : entries) {
              base::Result<ModelRow> row = ModelRowFromJson(e);
              if (!row.ok()) return DecodingError(row.error());
              // The filter runs after decoding, so a malformed entry that belongs to another agent
              // still fails the listing.
              if (!agent->empty() && row->agent != *agent) continue;
              models.rows.push_back(std::move(*row));
              models.raw.push_back(base::DumpJson(e));
            }
            if (call.options.as_json) {
              // The selected entries are wrapped under "entries", the key they were read from, so
              // filtered JSON has the same shape as the unfiltered answer.
              WriteRawEnvelope(out, "entries", models.raw);
              return {};
            }
            std::vector<std::vector<std::string>> rows;
            for (const ModelRow& m : models.rows) rows.push_back({m.id, m.agent, m.model});
            WriteTable(out, {"ID", "AGENT", "MODEL"}, rows);
            return {};
          }};
}

ClientCommand AgentModelAdd() {
  return {.verb = std::string(kVerb),
          .name = "model-add",
          .args = "<agent-id> <model>",
          .summary = "Offer another model for an agent",
          .run = [](ClientCall& call) -> base::Error {
            // Two demands exactly two positional arguments, named in its error.
            base::Result<std::pair<std::string, std::string>> args = call.Two("an agent id", "a model");
            if (!args.ok()) return args.error();
            // Gives {"agent": <agent-id>, "model": <model>}.
            base::Json body = ObjectOf({{"agent", args->first}, {"model", args->second}});
            return SendRow(call, "POST", "/api/agent-models", &body);
          }};
}

ClientCommand AgentModelSet() {
  return {.verb = std::string(kVerb),
          .name = "model-set",
          .args = "<model-id> <model>",
          .summary = "Correct an offered model, keeping its place in the menu",
          .run = [](ClientCall& call) -> base::Error {
            base::Result<std::pair<std::string, std::string>> args =
                call.Two("a model row id", "a model");
            if (!args.ok()) return args.error();
            // Only the model text changes; the row ID goes in the path.
            base::Json body = ObjectOf({{"model", args->second}});
            return SendRow(call, "PATCH", "/api/agent-models/" + PathSegment(args->first), &body);
          }};
}

ClientCommand AgentModelRemove() {
  // "model-delete" is accepted as an alias.
  return Remove("model-remove", "model-delete", "<model-id>", "Stop offering a model",
                "a model row id", "/api/agent-models/");
}

std::vector<ClientCommand> AgentSubcommands() {
  // Each factory call makes fresh flag records, so every call to AgentSubcommands yields commands
  // that share no parsed state.
  return {AgentList(),         AgentAdd(),        AgentSet(),           AgentRemove(),
          AgentSettingList(),  AgentSettingAdd(), AgentSettingSet(),    AgentSettingRemove(),
          AgentModelList(),    AgentModelAdd(),   AgentModelSet(),      AgentModelRemove()};
}

int RunAgent(const Env& env, const std::vector<std::string>& args) {
  // The sentence is the group's help text; args go to DispatchGroup, which picks the sub-command.
  return DispatchGroup(env, kVerb,
                       "Read and change which agents can be launched and what a new session of "
                       "each offers.",
                       AgentSubcommands(), args);
}

// FlagKey is one flag of a change and the body key it fills.
struct FlagKey {
  // flag is the command-line name, key the camelCase JSON key the daemon reads.
  std::string_view flag, key;
};

// GivenKeys collects the body keys of the flags in table that fs saw, each
// with value(flag).
std::map<std::string, base::Json> GivenKeys(const base::FlagSet* fs,
                                            std::span<const FlagKey> table,
                                            const std::function<base::Json(std::string_view)>& value) {
  std::map<std::string, base::Json> keys;
  // A null fs, when Register never ran, yields no keys.
  if (fs == nullptr) return keys;
  for (const FlagKey& f : table) {
    // Only flags given on the command line are sent, so an explicitly empty value such as
    // --resume-flag= sends "" while an omitted flag is left out; this is what lets set leave
    // unmentioned fields alone.
    if (fs->IsSet(f.flag)) keys.emplace(f.key, value(f.flag));
  }
  return keys;
}

}  // namespace

void AgentFlags::Register(base::FlagSet& set) {
  // The FlagSet is remembered so that Body can later ask which flags were given; it must outlive
  // every call to Body.
  fs = &set;
  set.String(&binary, "binary", "", "the executable to run (and the detect rule-set label)");
  set.String(&display, "display", "", "the user-facing agent name");
  set.String(&session_id_flag, "session-id-flag", "", "flag that hands the CLI a session id we generate");
  set.String(&resume_flag, "resume-flag", "",
             "flag that resumes that session id; empty means the agent cannot be resumed");
  set.String(&list_models, "list-models", "",
             "argv suffix that makes the CLI print its models, e.g. --list-models");
  set.Bool(&transcript, "transcript", false,
           "the agent writes a Claude-format JSONL transcript, so a resume can tell whether it answered");
}

base::Json AgentFlags::Body(std::string_view id) const {
  static constexpr FlagKey kTable[] = {
      {"binary", "binary"},         {"display", "display"},
      {"session-id-flag", "sessionIdFlag"}, {"resume-flag", "resumeFlag"},
      {"list-models", "listModels"}, {"transcript", "transcript"},
  };
  // Every flag in kTable but "transcript" is matched by name, so the final fallback serves only
  // that flag.
  std::map<std::string, base::Json> keys = GivenKeys(fs, kTable, [this](std::string_view flag) {
    if (flag == "binary") return base::Json(binary);
    if (flag == "display") return base::Json(display);
    if (flag == "session-id-flag") return base::Json(session_id_flag);
    if (flag == "resume-flag") return base::Json(resume_flag);
    // The argv suffix is sent as a JSON array split by base::Fields; the list command joins it
    // back with spaces.
    if (flag == "list-models") return base::Json(base::Fields(list_models));
    return base::Json(transcript);
  });
  // Only add passes a non-empty id, which then joins the body.
  if (!id.empty()) keys["id"] = std::string(id);
  return ObjectOf(keys);
}

void SettingFlags::Register(base::FlagSet& set, bool with_agent) {
  fs = &set;
  // The agent flag exists only when with_agent is true, so Body never sees it set for setting-set.
  if (with_agent) set.String(&agent, "agent", "", "the agent this setting belongs to; required");
  set.String(&field, "field", "", "the session-config property name the client submits");
  set.String(&role, "role", "", "the daemon's own meaning: \"model\", \"prompt\", \"title\", or empty");
  set.String(&value_type, "type", "", "\"string\" or \"boolean\"");
  set.String(&title, "title", "", "the label the create form shows");
  set.String(&description, "description", "", "the help text the create form shows");
  set.String(&format, "format", "", "rendering hint, e.g. \"textarea\" for a multi-line box");
  set.String(&choices, "choices", "", "comma-separated enum values; empty means free text");
  set.String(&default_value, "default", "", "the schema default; empty leaves the field unset");
  set.String(&delivery, "delivery", "",
             "how the value reaches the agent: flag, bool-flag, assign, env or positional");
  set.String(&delivery_arg, "delivery-arg", "", "the flag or variable name the delivery uses");
  set.String(&delivery_key, "delivery-key", "",
             "the key an assign delivery sets, e.g. model_reasoning_effort");
}

base::Json SettingFlags::Body() const {
  // "choices" appears in kTable but not in values; the lambda handles it before values.at, which
  // would throw for any flag missing from the map.
  static constexpr FlagKey kTable[] = {
      {"agent", "agent"},       {"field", "field"},       {"role", "role"},
      {"type", "type"},         {"title", "title"},       {"description", "description"},
      {"format", "format"},     {"choices", "choices"},   {"default", "default"},
      {"delivery", "delivery"}, {"delivery-arg", "deliveryArg"}, {"delivery-key", "deliveryKey"},
  };
  const std::map<std::string_view, const std::string*> values = {
      {"agent", &agent},       {"field", &field},       {"role", &role},
      {"type", &value_type},   {"title", &title},       {"description", &description},
      {"format", &format},     {"default", &default_value}, {"delivery", &delivery},
      {"delivery-arg", &delivery_arg}, {"delivery-key", &delivery_key},
  };
  return ObjectOf(GivenKeys(fs, kTable, [&](std::string_view flag) {
    // The choices string goes out as an array; for example, "low, high,,medium" becomes ["low",
    // "high", "medium"].
    if (flag == "choices") return base::Json(SplitList(choices));
    return base::Json(*values.at(flag));
  }));
}

std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(value, ",")) {
    // Each piece is trimmed of Unicode white space and empty pieces are dropped, so an empty value
    // gives an empty list.
    std::string_view trimmed = base::TrimSpace(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string YesNo(bool value) { return value ? "yes" : "no"; }

std::string DeliveryOf(const agentspec::Setting& setting) {
  if (!setting.delivery_key.empty()) {
    // When a key is set, for example with delivery "assign", arg "-c" and key
    // "model_reasoning_effort", the result reads "assign -c model_reasoning_effort=".
    return base::Sprintf("%s %s %s=", setting.delivery, setting.delivery_arg, setting.delivery_key);
  }
  // Without a key: "flag" with "--model" gives "flag --model"; with neither arg nor key, the
  // delivery stands alone.
  if (!setting.delivery_arg.empty()) return setting.delivery + " " + setting.delivery_arg;
  return setting.delivery;
}

Command AgentCommand() {
  // The top-level "agent" command, whose run hands its arguments to RunAgent.
  return {.name = "agent",
          .summary = "Read and change the agents, their session settings and their models",
          .run = RunAgent};
}

}  // namespace tv::cli
