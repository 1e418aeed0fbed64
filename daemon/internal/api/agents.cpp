/*
 * HTTP handlers that list, create, update and delete agent descriptions, their settings and model
 * catalog entries, all held in one shared catalog store. Each builder captures the catalog pointer
 * from Deps, and each request answers 503 when that pointer is null. A body is first decoded into
 * a struct of optional members, so an absent member stays distinct from a given one. Given strings
 * are trimmed, and blank required members are gathered into a map keyed by JSON pointer. Store
 * errors are mapped to HTTP statuses by AgentSpecStatus or AgentModelStatus.
 */
#include <optional>

#include <nlohmann/json.hpp>

#include "agentcatalog/agentcatalog.h"
#include "api/internal.h"
#include "base/jsonutil.h"
#include "base/unicode.h"

namespace tv::api {
namespace {

constexpr std::string_view kNoCatalog = "the agent descriptions are unavailable";
constexpr std::string_view kNoModels = "the model catalog is unavailable";
// kEmpty is the per-field message placed under each JSON pointer in field error answers.
constexpr std::string_view kEmpty = "must not be empty";

using Fields = std::map<std::string, std::string>;
using OptString = std::optional<std::string>;
using OptList = std::optional<std::vector<std::string>>;

// Clean trims every element and drops the empty ones; a list left empty
// counts as no list at all.
OptList Clean(const OptList& list) {
  // An absent list stays absent, which lets update handlers tell "not given" from "given".
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& s : *list) {
    std::string t = Trimmed(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  // For example, ["", "  "] gives nullopt, while [" a ", ""] gives ["a"].
  if (out.empty()) return std::nullopt;
  return out;
}

// Every member is optional so that a partial PATCH body leaves unmentioned members of the stored
// agent alone.
struct AgentBody {
  OptString id, binary, rule_set_id, zorvane_tool, display, session_id_flag, resume_flag;
  std::optional<bool> transcript;
  OptList list_models;
};

// Maps the camelCase JSON names onto AgentBody; a body that is not an object gives nullopt, which
// callers answer with "invalid JSON".
std::optional<AgentBody> ReadAgentBody(const std::string& text) {
  std::optional<base::Json> doc = DecodeBodyObject(text);
  if (!doc) return std::nullopt;
  AgentBody b;
  base::JsonReader r(*doc);
  r.Read("id", b.id)
      .Read("binary", b.binary)
      .Read("ruleSetId", b.rule_set_id)
      .Read("zorvaneTool", b.zorvane_tool)
      .Read("display", b.display)
      .Read("sessionIdFlag", b.session_id_flag)
      .Read("resumeFlag", b.resume_flag)
      .Read("transcript", b.transcript)
      .Read("listModels", b.list_models);
  // When Finish reports an error, the whole body is rejected, even if every member read so far was
  // fine.
  if (r.Finish()) return std::nullopt;
  return b;
}

struct SettingBody {
  OptString agent, field, role, type, title, description, format, default_value, delivery,
      delivery_arg, delivery_key;
  OptList choices;
};

// The JSON member "default" lands in default_value.
std::optional<SettingBody> ReadSettingBody(const std::string& text) {
  std::optional<base::Json> doc = DecodeBodyObject(text);
  if (!doc) return std::nullopt;
  SettingBody b;
  base::JsonReader r(*doc);
  r.Read("agent", b.agent)
      .Read("field", b.field)
      .Read("role", b.role)
      .Read("type", b.type)
      .Read("title", b.title)
      .Read("description", b.description)
      .Read("format", b.format)
      .Read("choices", b.choices)
      .Read("default", b.default_value)
      .Read("delivery", b.delivery)
      .Read("deliveryArg", b.delivery_arg)
      .Read("deliveryKey", b.delivery_key);
  if (r.Finish()) return std::nullopt;
  return b;
}

struct ModelBody {
  OptString agent, model;
};

// Only "agent" and "model" are read; UpdateModel later ignores the agent.
std::optional<ModelBody> ReadModelBody(const std::string& text) {
  std::optional<base::Json> doc = DecodeBodyObject(text);
  if (!doc) return std::nullopt;
  ModelBody b;
  base::JsonReader r(*doc);
  r.Read("agent", b.agent).Read("model", b.model);
  if (r.Finish()) return std::nullopt;
  return b;
}

// SetIfGiven sets out to the trimmed value when the member was given.
void SetIfGiven(std::string& out, const OptString& v) {
  // A given but blank value still overwrites out with an empty string; callers that need a value
  // check for that afterwards.
  if (v) out = Trimmed(*v);
}

// Maps catalog errors for agents and settings to statuses; anything unrecognised becomes 500.
int AgentSpecStatus(const base::Error& err) {
  if (base::Is(err, agentcatalog::ErrNotFound)) return 404;
  if (base::Is(err, agentcatalog::ErrDuplicate)) return 409;
  // An unknown agent counts as bad input here, for example a setting that names an agent the
  // catalog lacks.
  if (base::Is(err, agentcatalog::ErrInvalid) || base::Is(err, agentcatalog::ErrUnknownAgent))
    return 400;
  return 500;
}

// Here an unknown agent is also 400, but a missing entry is ErrModelNotFound rather than
// ErrNotFound.
int AgentModelStatus(const base::Error& err) {
  if (base::Is(err, agentcatalog::ErrUnknownAgent)) return 400;
  if (base::Is(err, agentcatalog::ErrModelNotFound)) return 404;
  if (base::Is(err, agentcatalog::ErrModelDuplicate)) return 409;
  return 500;
}

base::Json ModelJson(const agentcatalog::Model& m) {
  base::Json j = base::Json::object();
  j["id"] = m.id;
  j["agent"] = m.agent;
  j["model"] = m.model;
  return j;
}

using Catalog = std::shared_ptr<agentcatalog::Store>;

http::Handler ListAgents(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request&) {
    if (!cat) return JsonError(w, kNoCatalog, 503);
    base::Json agents = base::Json::array();
    // Each agent is rendered by agentspec::ToJson, in the order Agents returns them.
    for (const agentspec::Agent& a : cat->Agents()) agents.push_back(agentspec::ToJson(a));
    WriteJSON(w, 200, base::Json{{"agents", std::move(agents)}});
  };
}

http::Handler CreateAgent(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request& r) {
    if (!cat) return JsonError(w, kNoCatalog, 503);
    std::optional<AgentBody> b = ReadAgentBody(r.body);
    if (!b) return JsonError(w, "invalid JSON", 400);
    agentspec::Agent a;
    SetIfGiven(a.id, b->id);
    SetIfGiven(a.binary, b->binary);
    SetIfGiven(a.rule_set_id, b->rule_set_id);
    SetIfGiven(a.zorvane_tool, b->zorvane_tool);
    SetIfGiven(a.display, b->display);
    SetIfGiven(a.session_id_flag, b->session_id_flag);
    SetIfGiven(a.resume_flag, b->resume_flag);
    // An absent transcript means false, and an absent or all-blank listModels means an empty list.
    a.transcript = b->transcript.value_or(false);
    a.list_models = Clean(b->list_models).value_or(std::vector<std::string>{});
    Fields fields;
    // All three checks run before answering, so one 400 names every missing field at once.
    if (a.id.empty()) fields["/id"] = kEmpty;
    if (a.binary.empty()) fields["/binary"] = kEmpty;
    if (a.display.empty()) fields["/display"] = kEmpty;
    if (!fields.empty())
      return JsonErrorFields(w, "an agent needs an id, a binary and a display name", fields, 400);
    // Nothing is stored unless validation passed; the 201 echoes the agent as it was inserted.
    if (base::Error err = cat->InsertAgent(a))
      return JsonError(w, err.message(), AgentSpecStatus(err));
    WriteJSON(w, 201, agentspec::ToJson(a));
  };
}

// The id comes only from the path: a body "id" is read but never applied here.
http::Handler UpdateAgent(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request& r) {
    if (!cat) return JsonError(w, kNoCatalog, 503);
    std::optional<AgentBody> b = ReadAgentBody(r.body);
    if (!b) return JsonError(w, "invalid JSON", 400);
    // The lookup runs only after the body parses, so a malformed body gets 400 even for an unknown
    // agentId.
    base::Result<agentspec::Agent> found = cat->AgentByID(r.PathValue("agentId"));
    if (!found.ok()) return JsonError(w, found.error().message(), AgentSpecStatus(found.error()));
    agentspec::Agent a = std::move(*found);
    // These members accept a blank value and are then stored empty, unlike binary and display
    // below.
    SetIfGiven(a.rule_set_id, b->rule_set_id);
    SetIfGiven(a.zorvane_tool, b->zorvane_tool);
    SetIfGiven(a.session_id_flag, b->session_id_flag);
    SetIfGiven(a.resume_flag, b->resume_flag);
    Fields fields;
    // required keeps the stored value when the member is absent, and records a field error instead
    // of overwriting when it is given but blank.
    auto required = [&fields](std::string& out, const OptString& v, const char* pointer) {
      if (!v) return;
      std::string t = Trimmed(*v);
      if (t.empty()) {
        fields[pointer] = kEmpty;
      } else {
        out = std::move(t);
      }
    };
    required(a.binary, b->binary, "/binary");
    required(a.display, b->display, "/display");
    if (b->transcript) a.transcript = *b->transcript;
    // A given listModels that is all blank clears the list, while an absent one keeps it.
    if (b->list_models) a.list_models = Clean(b->list_models).value_or(std::vector<std::string>{});
    // a already holds the optional changes, but it is discarded here, so no partial update reaches
    // the store.
    if (!fields.empty())
      return JsonErrorFields(w, "an agent needs a binary and a display name", fields, 400);
    if (base::Error err = cat->UpdateAgent(a))
      return JsonError(w, err.message(), AgentSpecStatus(err));
    WriteJSON(w, 200, agentspec::ToJson(a));
  };
}

http::Handler DeleteAgent(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request& r) {
    if (!cat) return JsonError(w, kNoCatalog, 503);
    if (base::Error err = cat->DeleteAgent(r.PathValue("agentId")))
      return JsonError(w, err.message(), AgentSpecStatus(err));
    // A successful delete answers 204 with no body.
    w.WriteHeader(204);
  };
}

// ApplySetting sets every given member but the agent.
void ApplySetting(agentspec::Setting& s, const SettingBody& b) {
  SetIfGiven(s.field, b.field);
  SetIfGiven(s.role, b.role);
  SetIfGiven(s.type, b.type);
  SetIfGiven(s.title, b.title);
  SetIfGiven(s.description, b.description);
  SetIfGiven(s.format, b.format);
  SetIfGiven(s.default_value, b.default_value);
  SetIfGiven(s.delivery, b.delivery);
  SetIfGiven(s.delivery_arg, b.delivery_arg);
  SetIfGiven(s.delivery_key, b.delivery_key);
  if (b.choices) s.choices = Clean(b.choices).value_or(std::vector<std::string>{});
}

http::Handler CreateSetting(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request& r) {
    if (!cat) return JsonError(w, kNoCatalog, 503);
    std::optional<SettingBody> b = ReadSettingBody(r.body);
    if (!b) return JsonError(w, "invalid JSON", 400);
    agentspec::Setting s;
    s.id = GenerateID("agent-setting");
    // The "string" default is set before ApplySetting, so a given type replaces it; a blank given
    // type leaves it empty.
    s.type = "string";
    SetIfGiven(s.agent, b->agent);
    ApplySetting(s, *b);
    // Only emptiness is checked here; any error from InsertSetting, such as ErrUnknownAgent, is
    // mapped to a status.
    if (s.agent.empty())
      return JsonErrorFields(w, "a setting needs the agent it belongs to",
                             {{"/agent", std::string(kEmpty)}}, 400);
    // The generated id is sent back in the 201 body, because the caller never supplies one.
    if (base::Error err = cat->InsertSetting(s))
      return JsonError(w, err.message(), AgentSpecStatus(err));
    WriteJSON(w, 201, agentspec::ToJson(s));
  };
}

// No member is required on update: given blank strings are stored empty, and absent ones keep
// their stored values.
http::Handler UpdateSetting(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request& r) {
    if (!cat) return JsonError(w, kNoCatalog, 503);
    std::optional<SettingBody> b = ReadSettingBody(r.body);
    if (!b) return JsonError(w, "invalid JSON", 400);
    base::Result<agentspec::Setting> found = cat->SettingByID(r.PathValue("settingId"));
    if (!found.ok()) return JsonError(w, found.error().message(), AgentSpecStatus(found.error()));
    agentspec::Setting s = std::move(*found);
    // ApplySetting never touches the agent, so a setting stays with the agent it was created for.
    ApplySetting(s, *b);
    if (base::Error err = cat->UpdateSetting(s))
      return JsonError(w, err.message(), AgentSpecStatus(err));
    WriteJSON(w, 200, agentspec::ToJson(s));
  };
}

http::Handler DeleteSetting(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request& r) {
    if (!cat) return JsonError(w, kNoCatalog, 503);
    if (base::Error err = cat->DeleteSetting(r.PathValue("settingId")))
      return JsonError(w, err.message(), AgentSpecStatus(err));
    w.WriteHeader(204);
  };
}

http::Handler ListModels(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request&) {
    // kNoModels is the message here even though the pointer is the same catalog the agent routes
    // use.
    if (!cat) return JsonError(w, kNoModels, 503);
    base::Json entries = base::Json::array();
    for (const agentcatalog::Model& m : cat->ListModels()) entries.push_back(ModelJson(m));
    WriteJSON(w, 200, base::Json{{"entries", std::move(entries)}});
  };
}

http::Handler CreateModel(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request& r) {
    if (!cat) return JsonError(w, kNoModels, 503);
    std::optional<ModelBody> b = ReadModelBody(r.body);
    if (!b) return JsonError(w, "invalid JSON", 400);
    agentcatalog::Model m;
    SetIfGiven(m.agent, b->agent);
    SetIfGiven(m.model, b->model);
    Fields fields;
    if (m.agent.empty()) fields["/agent"] = kEmpty;
    if (m.model.empty()) fields["/model"] = kEmpty;
    if (!fields.empty())
      return JsonErrorFields(w, "a catalog entry needs an agent and a model", fields, 400);
    // The id is generated only after validation succeeds, so a rejected body uses up no id.
    m.id = GenerateID("agent-model");
    if (base::Error err = cat->InsertModel(m))
      return JsonError(w, err.message(), AgentModelStatus(err));
    WriteJSON(w, 201, ModelJson(m));
  };
}

http::Handler UpdateModel(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request& r) {
    if (!cat) return JsonError(w, kNoModels, 503);
    std::optional<ModelBody> b = ReadModelBody(r.body);
    if (!b) return JsonError(w, "invalid JSON", 400);
    // A given agent is ignored: an entry never moves to another agent.
    std::string model = b->model ? Trimmed(*b->model) : std::string();
    // A missing model and a blank one get the same 400.
    if (model.empty())
      return JsonErrorFields(w, "model must not be empty", {{"/model", std::string(kEmpty)}}, 400);
    // The store applies the change and returns the entry, so the answer reflects what was stored,
    // including its unchanged agent.
    base::Result<agentcatalog::Model> m = cat->UpdateModel(r.PathValue("entryId"), model);
    if (!m.ok()) return JsonError(w, m.error().message(), AgentModelStatus(m.error()));
    WriteJSON(w, 200, ModelJson(*m));
  };
}

// The entry is keyed by the generated id in the path, not by the agent or model name.
http::Handler DeleteModel(const Deps& deps) {
  Catalog cat = deps.agent_catalog;
  return [cat](http::ResponseWriter& w, http::Request& r) {
    if (!cat) return JsonError(w, kNoModels, 503);
    if (base::Error err = cat->DeleteModel(r.PathValue("entryId")))
      return JsonError(w, err.message(), AgentModelStatus(err));
    w.WriteHeader(204);
  };
}

}  // namespace

// The brace names in these patterns must match the PathValue keys the handlers read ("agentId",
// "settingId", "entryId"); settings have no list route of their own.
void RegisterAgentRoutes(Registry& registry) {
  Register(registry, "GET /api/agents", ListAgents);
  Register(registry, "POST /api/agents", CreateAgent);
  Register(registry, "PATCH /api/agents/{agentId}", UpdateAgent);
  Register(registry, "DELETE /api/agents/{agentId}", DeleteAgent);
  Register(registry, "POST /api/agent-settings", CreateSetting);
  Register(registry, "PATCH /api/agent-settings/{settingId}", UpdateSetting);
  Register(registry, "DELETE /api/agent-settings/{settingId}", DeleteSetting);
  Register(registry, "GET /api/agent-models", ListModels);
  Register(registry, "POST /api/agent-models", CreateModel);
  Register(registry, "PATCH /api/agent-models/{entryId}", UpdateModel);
  Register(registry, "DELETE /api/agent-models/{entryId}", DeleteModel);
}

}  // namespace tv::api
