/*
 * Converts the agent catalog between its File form and indented JSON text, and checks that a File
 * is consistent. Encode writes schemaVersion, agents and models. Decode reads them back through
 * strict readers and refuses anything but JSON white space after the value. ValidateFile runs
 * ValidateAgent and ValidateSetting on each record, then the rules that span records: unique agent
 * ids, tool names and setting ids, unique fields per agent, and unique model ids and (agent,
 * model) pairs tied to known agents. Errors wrap ErrInvalid, ErrDuplicate, ErrUnknownAgent or
 * ErrModelDuplicate with %w.
 */
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentcatalog/agentcatalog.h"
#include "base/jsonutil.h"
#include "base/unicode.h"

namespace tv::agentcatalog {
namespace {

using agentspec::Agent;
using agentspec::Setting;

// A value of only spaces counts as missing, so " " fails the same checks as "".
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Json ToJson(const Model& m) {
  base::Json j = base::Json::object();
  j["id"] = m.id;
  j["agent"] = m.agent;
  j["model"] = m.model;
  return j;
}

// If FinishStrict reports an error, it is returned instead of the partly filled Model.
base::Result<Model> ModelFromJson(const base::Json& json) {
  Model m;
  base::JsonReader r(json);
  r.Read("id", m.id).Read("agent", m.agent).Read("model", m.model);
  if (base::Error err = r.FinishStrict()) return err;
  return m;
}

// Adapter with the single-argument shape that ReadList takes, with strict mode fixed on.
base::Result<Agent> StrictAgent(const base::Json& json) {
  return agentspec::AgentFromJson(json, /*strict=*/true);
}

}  // namespace

// Indented two spaces and ending in a newline. Agents and models are written in vector order.
std::string Encode(const File& file) {
  base::Json j = base::Json::object();
  j["schemaVersion"] = file.schema_version;
  base::Json agents = base::Json::array();
  for (const Agent& a : file.agents) agents.push_back(agentspec::ToJson(a));
  j["agents"] = std::move(agents);
  base::Json models = base::Json::array();
  for (const Model& m : file.models) models.push_back(ToJson(m));
  j["models"] = std::move(models);
  return base::DumpJson(j, 2) + "\n";
}

base::Result<File> Decode(std::string_view text) {
  // ParseJson sets end to the offset just past the parsed value, which the trailing-data check
  // below relies on.
  size_t end = 0;
  base::Result<base::Json> json = base::ParseJson(text, &end);
  if (!json.ok()) return json.error();
  File file;
  base::JsonReader r(*json);
  r.Read("schemaVersion", file.schema_version)
      .ReadList("agents", file.agents, StrictAgent)
      .ReadList("models", file.models, ModelFromJson);
  if (base::Error err = r.FinishStrict()) return err;
  // JSON's white space only: a form feed or U+00A0 is data.
  if (text.substr(end).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    // So "{...}\n" decodes, but "{...} {}" fails here.
    return base::Error::New("unexpected data after the catalog");
  }
  return file;
}

// Checks id, binary and display in that order and reports the first blank one. Uniqueness is left
// to ValidateFile and the Store.
base::Error ValidateAgent(const Agent& agent) {
  if (Blank(agent.id)) return base::Errorf("%w: an agent needs an id", ErrInvalid);
  if (Blank(agent.binary)) {
    return base::Errorf("%w: agent %q needs a binary to run", ErrInvalid, agent.id);
  }
  if (Blank(agent.display)) {
    return base::Errorf("%w: agent %q needs a display name", ErrInvalid, agent.id);
  }
  return {};
}

// Checks one setting on its own. Whether its agent exists and whether its id or field is unique
// are checked by ValidateFile and the Store.
base::Error ValidateSetting(const Setting& s) {
  if (Blank(s.id)) return base::Errorf("%w: a setting needs an id", ErrInvalid);
  if (Blank(s.field)) {
    return base::Errorf("%w: setting %q needs a config field name", ErrInvalid, s.id);
  }
  if (Blank(s.title)) return base::Errorf("%w: setting %q needs a title", ErrInvalid, s.id);
  if (s.type != "string" && s.type != "boolean") {
    return base::Errorf("%w: setting %q has value type %q, which is neither %q nor %q", ErrInvalid,
                        s.id, s.type, "string", "boolean");
  }
  // An empty role is allowed and is what rows built by PlainSetting carry.
  if (!s.role.empty() && s.role != agentspec::kRoleModel && s.role != agentspec::kRoleTitle &&
      s.role != agentspec::kRolePrompt) {
    return base::Errorf("%w: setting %q has role %q, which the daemon does not know", ErrInvalid,
                        s.id, s.role);
  }
  // Flag, bool-flag and env need one name in delivery_arg. Assign needs both delivery_arg and
  // delivery_key. Positional needs neither, and any other delivery is rejected.
  if (s.delivery == agentspec::kFlag || s.delivery == agentspec::kBoolFlag ||
      s.delivery == agentspec::kEnv) {
    if (Blank(s.delivery_arg)) {
      return base::Errorf("%w: setting %q delivers by %q, which needs a flag or variable name",
                          ErrInvalid, s.id, s.delivery);
    }
  } else if (s.delivery == agentspec::kAssign) {
    if (Blank(s.delivery_arg) || Blank(s.delivery_key)) {
      return base::Errorf(
          "%w: setting %q delivers by %q, which needs both a flag and a key to assign", ErrInvalid,
          s.id, s.delivery);
    }
  } else if (s.delivery != agentspec::kPositional) {
    return base::Errorf("%w: setting %q delivers by %q, which is not a delivery the daemon knows",
                        ErrInvalid, s.id, s.delivery);
  }
  return {};
}

// Returns the first error found while walking agents in order, so the second of two duplicates is
// the one reported. setting_ids spans all agents, while fields is rebuilt for each agent: two
// agents may each have a "model" field, but no two settings may share an id.
base::Error ValidateFile(const File& file) {
  std::set<std::string, std::less<>> agent_ids, tools, setting_ids;
  for (const Agent& agent : file.agents) {
    if (base::Error err = ValidateAgent(agent)) return err;
    if (agent_ids.contains(agent.id)) return base::Errorf("%w: agent %q", ErrDuplicate, agent.id);
    // Agents with different ids can still clash on the name ZorvaneToolName gives, so that name is
    // checked as well.
    if (tools.contains(agent.ZorvaneToolName())) {
      return base::Errorf("%w: Zorvane tool %q", ErrDuplicate, agent.ZorvaneToolName());
    }
    agent_ids.insert(agent.id);
    tools.insert(agent.ZorvaneToolName());
    std::set<std::string, std::less<>> fields;
    for (const Setting& s : agent.settings) {
      if (base::Error err = ValidateSetting(s)) return err;
      // Catches a setting listed under one agent while its own agent field names another.
      if (s.agent != agent.id) {
        return base::Errorf("%w: setting %q names agent %q but is listed under %q", ErrInvalid,
                            s.id, s.agent, agent.id);
      }
      if (setting_ids.contains(s.id)) return base::Errorf("%w: setting %q", ErrDuplicate, s.id);
      if (fields.contains(s.field)) {
        return base::Errorf("%w: %s already has a %q setting", ErrDuplicate, agent.id, s.field);
      }
      setting_ids.insert(s.id);
      fields.insert(s.field);
    }
  }
  // Models are checked only after every agent has been seen, so a model may refer to an agent
  // listed anywhere in the file.
  std::set<std::string, std::less<>> model_ids;
  std::set<std::pair<std::string, std::string>> offered;
  for (const Model& m : file.models) {
    if (!agent_ids.contains(m.agent)) {
      return base::Errorf("%w: model %q belongs to %q", ErrUnknownAgent, m.id, m.agent);
    }
    if (model_ids.contains(m.id)) return base::Errorf("%w: id %q", ErrModelDuplicate, m.id);
    // insert's second is false when the pair was already present, so one call both checks and
    // records it. Two rows with agent "a" and model "m" under different ids fail here.
    if (!offered.insert({m.agent, m.model}).second) {
      return base::Errorf("%w: %s offers %q twice", ErrModelDuplicate, m.agent, m.model);
    }
    model_ids.insert(m.id);
  }
  return {};
}

}  // namespace tv::agentcatalog
