/*
 * Turns an agent's settings and one launch into a session-form JSON Schema, a command tail with
 * environment, or a refusal, and converts agents and settings to and from JSON. Schema and Deliver
 * both walk the settings in order, filtered by the delivery kinds a provider supports. Deliver and
 * CheckLaunch share ParseForm, ValueOf and OptionLike, so CheckLaunch refuses exactly the flag
 * values that Deliver silently leaves out. The model and title come from the launch itself; every
 * other value is read from the parsed form.
 */
#include "agentspec/agentspec.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tv::agentspec {
namespace {

// Value is one setting's delivered text and whether it counts as present.
struct Value {
  std::string text;
  bool present = false;
};

// The form as an object, or nothing: empty, invalid or not an object.
std::optional<base::Json> ParseForm(std::string_view config) {
  // An empty or blank form is not parsed at all, and no setting read from it is present.
  if (base::TrimSpace(config).empty()) return std::nullopt;
  // Strict parsing refuses trailing data, so text such as "{...} x" makes the whole form absent.
  base::Result<base::Json> parsed = base::ParseJsonStrict(config);
  if (!parsed.ok()) return std::nullopt;
  // A null form counts as an empty object, not as absent, so later lookups simply find no keys.
  if (parsed->is_null()) return base::Json::object();
  if (!parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// configValue. For a boolean the text is "true" whenever the key is there;
// it counts only for the literal true.
Value ConfigValue(const Setting& setting, const std::optional<base::Json>& form) {
  if (!form) return {};
  auto it = form->find(setting.field);
  if (it == form->end()) return {};
  // The text is "true" even when the JSON value is false, but present is set only for the literal
  // true. So a bool-flag is added only for true, while ModelOf can still return "true".
  if (setting.type == "boolean") return {"true", it->is_boolean() && it->get<bool>()};
  // A number, array or other non-string value for a string setting counts as not present.
  if (!it->is_string()) return {};
  std::string text = it->get<std::string>();
  // An empty string counts as absent, so it delivers nothing.
  const bool present = !text.empty();
  return {std::move(text), present};
}

// valueOf.
Value ValueOf(const Setting& setting, const Launch& launch, const std::optional<base::Json>& form) {
  // The model comes from launch.model, never from the form, even when the form has the model
  // field.
  if (setting.role == kRoleModel) return {launch.model, !launch.model.empty()};
  if (setting.role == kRoleTitle) {
    // A resumed run keeps its earlier title, so none is sent.
    if (launch.resume) return {};
    return {launch.title, !launch.title.empty()};
  }
  // The prompt is dropped on resume whether it comes from the form or not.
  if (setting.role == kRolePrompt && launch.resume) return {};
  return ConfigValue(setting, form);
}

// A value the program would take for an option of its own: free text (not
// one of the setting's choices) that begins with "-".
bool OptionLike(const Setting& setting, const std::string& value) {
  // Matching one of the setting's own choices exempts a value, so a choice such as "-1" is
  // delivered as it stands.
  return !value.empty() && value.front() == '-' &&
         std::find(setting.choices.begin(), setting.choices.end(), value) == setting.choices.end();
}

std::string Encode(const base::Json& value) { return base::DumpJson(value); }

// property: one setting's schema object, keys in a fixed order.
std::string Property(const Setting& setting, std::span<const std::string> models) {
  base::Json prop = base::Json::object();
  prop["type"] = setting.type;
  prop["title"] = setting.title;
  if (!setting.description.empty()) prop["description"] = setting.description;
  if (!setting.format.empty()) prop["format"] = setting.format;
  if (setting.type == "string") {
    // The offered models replace the setting's choices only for the model role and only when the
    // list is non-empty. Otherwise the choices, if any, become the enum.
    const bool use_models = setting.role == kRoleModel && !models.empty();
    base::Json list = base::Json::array();
    if (use_models) {
      for (const std::string& m : models) list.push_back(m);
    } else {
      for (const std::string& c : setting.choices) list.push_back(c);
    }
    // An empty list adds no "enum" key, so the field accepts free text.
    if (!list.empty()) prop["enum"] = std::move(list);
  }
  if (!setting.default_value.empty()) {
    if (setting.type == "boolean") {
      // For a boolean, only the text "true" gives true; "yes" or any other text gives false.
      prop["default"] = setting.default_value == "true";
    } else {
      prop["default"] = setting.default_value;
    }
  }
  return Encode(prop);
}

}  // namespace

// Both accessors return a reference to a member, which is valid only while the agent lives.
const std::string& Agent::DetectionID() const { return rule_set_id.empty() ? id : rule_set_id; }

const std::string& Agent::ZorvaneToolName() const {
  return zorvane_tool.empty() ? id : zorvane_tool;
}

std::optional<Setting> Agent::ModelSetting() const {
  for (const Setting& s : settings) {
    // The first model setting is returned as a copy; any later one is ignored.
    if (s.role == kRoleModel) return s;
  }
  return std::nullopt;
}

std::vector<std::string> ListModelsArgv(const Agent& agent) {
  // An agent without list-models arguments yields no argv, not just the bare binary.
  if (agent.list_models.empty()) return {};
  std::vector<std::string> argv{agent.binary};
  argv.insert(argv.end(), agent.list_models.begin(), agent.list_models.end());
  return argv;
}

Kinds::Kinds(std::initializer_list<std::string_view> kinds) {
  // The views are copied into owned strings, so the initializer's storage need not outlive the
  // set.
  for (std::string_view k : kinds) kinds_.emplace_back(k);
}

bool Kinds::Can(std::string_view kind) const {
  return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
}

std::string Describe(const Command& command) {
  std::vector<std::string> parts;
  if (command.env) {
    // Environment variables come first as name=<redacted>, then each argument quoted, all joined
    // by spaces.
    for (const auto& [name, value] : *command.env) parts.push_back(name + "=<redacted>");
  }
  for (const std::string& arg : command.args) parts.push_back(base::Quote(arg));
  return base::Join(parts, " ");
}

std::optional<std::string> Schema(const Agent& agent, std::span<const std::string> models,
                                  const Kinds& kinds) {
  std::string entries;
  for (const Setting& s : agent.settings) {
    // A title is never a form field, because ValueOf takes it from the launch. Settings the
    // provider cannot deliver are left off the form.
    if (s.role == kRoleTitle || !kinds.Can(s.delivery)) continue;
    // Only string and boolean settings get a property, so a "number" setting is skipped.
    if (s.type != "string" && s.type != "boolean") continue;
    if (!entries.empty()) entries += ',';
    // The field name goes through the JSON encoder, so it is quoted and escaped like any JSON
    // string.
    entries += Encode(base::Json(s.field));
    entries += ':';
    entries += Property(s, models);
  }
  // No qualifying setting gives nothing, not an empty object schema.
  if (entries.empty()) return std::nullopt;
  // The wrapper forbids extra properties, so the form can only carry these fields.
  return R"({"type":"object","additionalProperties":false,"properties":{)" + entries + "}}";
}

Command Deliver(const Agent& agent, const Launch& launch, const Kinds& kinds) {
  Command cmd;
  if (!launch.session_id.empty()) {
    // On resume the resume flag is used, otherwise the session-id flag. An empty flag, such as
    // resume for a non-resumable agent, sends no identity at all.
    const std::string& flag = launch.resume ? agent.resume_flag : agent.session_id_flag;
    if (!flag.empty()) cmd.args = {flag, launch.session_id};
  }
  // The form is parsed once and shared by every setting in the loop.
  const std::optional<base::Json> form = ParseForm(launch.config);
  std::vector<std::string> positional;
  bool positional_option_like = false;
  for (const Setting& s : agent.settings) {
    if (!kinds.Can(s.delivery)) continue;
    Value v = ValueOf(s, launch, form);
    if (!v.present) continue;
    if (s.delivery == kFlag) {
      // Skipping here rather than failing keeps Deliver infallible; CheckLaunch reports the same
      // value.
      if (OptionLike(s, v.text)) continue;  // refused by CheckLaunch
      cmd.args.push_back(s.delivery_arg);
      cmd.args.push_back(std::move(v.text));
    } else if (s.delivery == kBoolFlag) {
      // Only presence matters: a boolean setting needs the literal true, a string setting any
      // non-empty text.
      cmd.args.push_back(s.delivery_arg);
    } else if (s.delivery == kAssign) {
      cmd.args.push_back(s.delivery_arg);
      cmd.args.push_back(s.delivery_key + "=" + v.text);
    } else if (s.delivery == kEnv) {
      // The map is created on the first env value, so env stays absent when there is none. A later
      // setting naming the same variable overwrites the earlier one.
      if (!cmd.env) cmd.env.emplace();
      (*cmd.env)[s.delivery_arg] = std::move(v.text);
    } else if (s.delivery == kPositional) {
      // Positional values are gathered and appended after all other arguments, in settings order.
      // One option-like value is enough to put "--" before all of them.
      positional_option_like = positional_option_like || OptionLike(s, v.text);
      positional.push_back(std::move(v.text));
    }
  }
  // After "--" the program reads every word as an operand, even "-x".
  if (positional_option_like) cmd.args.push_back("--");
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(positional.begin()),
                  std::make_move_iterator(positional.end()));
  return cmd;
}

base::Error CheckLaunch(const Agent& agent, const Launch& launch, const Kinds& kinds) {
  const std::optional<base::Json> form = ParseForm(launch.config);
  for (const Setting& s : agent.settings) {
    // Only flag deliveries are checked, because option-like positional values are made safe by the
    // "--" in Deliver.
    if (s.delivery != kFlag || !kinds.Can(s.delivery)) continue;
    const Value v = ValueOf(s, launch, form);
    if (v.present && OptionLike(s, v.text)) {
      // Only the first offending setting is reported. For example, the message reads: model
      // "--dangerously-skip" followed by ErrOptionLike's text, wrapped so that base::Is matches
      // it.
      return base::Errorf("%s %q: %w", s.title, v.text, ErrOptionLike);
    }
  }
  return {};
}

// Unlike Deliver, this reads the model field from the form, not from a launch. Without a model
// setting, or without a present string value, it gives "".
std::string ModelOf(const Agent& agent, std::string_view config) {
  std::optional<Setting> setting = agent.ModelSetting();
  if (!setting) return "";
  return ConfigValue(*setting, ParseForm(config)).text;
}

}  // namespace tv::agentspec

namespace tv::agentspec {
namespace {

// A list the catalog keeps absent when empty: written as null.
base::Json ListOrNull(const std::vector<std::string>& list) {
  // An empty list becomes JSON null, so writing and reading back round-trips to the same empty
  // vector.
  if (list.empty()) return nullptr;
  return base::Json(list);
}

base::Error Finish(const base::JsonReader& r, bool strict) {
  // Finish checks the reads collected by the reader; strict additionally refuses keys that were
  // never read.
  return strict ? r.FinishStrict() : r.Finish();
}

}  // namespace

base::Json ToJson(const Setting& s) {
  // Keys are written in the order they are assigned here, as the JSON key-order test shows.
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["agent"] = s.agent;
  j["field"] = s.field;
  j["role"] = s.role;
  j["type"] = s.type;
  j["title"] = s.title;
  j["description"] = s.description;
  j["format"] = s.format;
  j["choices"] = ListOrNull(s.choices);
  j["default"] = s.default_value;
  j["delivery"] = s.delivery;
  j["deliveryArg"] = s.delivery_arg;
  j["deliveryKey"] = s.delivery_key;
  return j;
}

base::Json ToJson(const Agent& a) {
  base::Json j = base::Json::object();
  j["id"] = a.id;
  j["binary"] = a.binary;
  // ruleSetId and zorvaneTool are written only when set, between binary and display.
  if (!a.rule_set_id.empty()) j["ruleSetId"] = a.rule_set_id;
  if (!a.zorvane_tool.empty()) j["zorvaneTool"] = a.zorvane_tool;
  j["display"] = a.display;
  j["sessionIdFlag"] = a.session_id_flag;
  j["resumeFlag"] = a.resume_flag;
  j["transcript"] = a.transcript;
  j["listModels"] = ListOrNull(a.list_models);
  base::Json settings = base::Json::array();
  // Settings are always an array, even when empty, unlike listModels.
  for (const Setting& s : a.settings) settings.push_back(ToJson(s));
  j["settings"] = std::move(settings);
  return j;
}

base::Result<Setting> SettingFromJson(const base::Json& json, bool strict) {
  Setting s;
  base::JsonReader r(json);
  // Every Read names a key that ToJson writes, so strict reading accepts ToJson's own output.
  r.Read("id", s.id)
      .Read("agent", s.agent)
      .Read("field", s.field)
      .Read("role", s.role)
      .Read("type", s.type)
      .Read("title", s.title)
      .Read("description", s.description)
      .Read("format", s.format)
      .Read("choices", s.choices)
      .Read("default", s.default_value)
      .Read("delivery", s.delivery)
      .Read("deliveryArg", s.delivery_arg)
      .Read("deliveryKey", s.delivery_key);
  // The first recorded error, if any, is returned in place of the setting.
  if (base::Error err = Finish(r, strict)) return err;
  return s;
}

base::Result<Agent> AgentFromJson(const base::Json& json, bool strict) {
  Agent a;
  base::JsonReader r(json);
  r.Read("id", a.id)
      .Read("binary", a.binary)
      .Read("ruleSetId", a.rule_set_id)
      .Read("zorvaneTool", a.zorvane_tool)
      .Read("display", a.display)
      .Read("sessionIdFlag", a.session_id_flag)
      .Read("resumeFlag", a.resume_flag)
      .Read("transcript", a.transcript)
      .Read("listModels", a.list_models)
      .ReadList("settings", a.settings,
                [strict](const base::Json& v) { return SettingFromJson(v, strict); });
  if (base::Error err = Finish(r, strict)) return err;
  return a;
}

}  // namespace tv::agentspec
