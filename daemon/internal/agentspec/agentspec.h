#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

// Package agentspec describes the agent programs that sessions run: how to
// start one, how to pin or resume its conversation, how to ask it for its
// models, and how each value of a session form reaches it.
namespace tv::agentspec {

// Kind names one way a setting's value reaches the program.
using Kind = std::string;
inline constexpr std::string_view kFlag = "flag";              // DeliveryArg, then the value
inline constexpr std::string_view kBoolFlag = "bool-flag";     // DeliveryArg alone
inline constexpr std::string_view kAssign = "assign";          // DeliveryArg, then key=value
inline constexpr std::string_view kEnv = "env";                // variable DeliveryArg
inline constexpr std::string_view kPositional = "positional";  // the value, after all else

// Setting roles.
inline constexpr std::string_view kRoleModel = "model";
inline constexpr std::string_view kRoleTitle = "title";
inline constexpr std::string_view kRolePrompt = "prompt";

// Setting is one launch setting of one agent. An empty choices list is the
// absent list (written as null): the catalog keeps settings in that form.
struct Setting {
  std::string id{};     // unique across the whole catalog
  std::string agent{};  // the ID of the owning agent
  std::string field{};  // key in the session form's JSON; unique within its agent
  std::string role{};   // "", "model", "title" or "prompt"
  std::string type{};   // "string" or "boolean"
  std::string title{};
  std::string description{};
  std::string format{};  // a JSON Schema format hint ("textarea")
  std::vector<std::string> choices{};
  std::string default_value{};  // text; for a boolean only "true" means true
  Kind delivery{};
  std::string delivery_arg{};  // flag or variable name
  std::string delivery_key{};  // for "assign": the key before "="

  bool operator==(const Setting&) const = default;
};

// Agent is one agent program. An empty list_models is the absent list
// (written as null); settings are always written as a list.
struct Agent {
  std::string id{};
  std::string binary{};        // looked up on the search path
  std::string rule_set_id{};   // omitted from JSON when empty
  std::string zorvane_tool{};  // omitted from JSON when empty
  std::string display{};
  std::string session_id_flag{};           // pins a fresh run's conversation id; "" when none
  std::string resume_flag{};               // resumes a conversation by id; "" when it cannot
  bool transcript = false;                 // keeps a record per conversation id
  std::vector<std::string> list_models{};  // arguments that print the models
  std::vector<Setting> settings{};         // in form order

  bool operator==(const Agent&) const = default;

  // The detection rule set: rule_set_id, else id.
  const std::string& DetectionID() const;
  // The sandbox tool's name for this agent: zorvane_tool, else id.
  const std::string& ZorvaneToolName() const;
  bool Resumable() const { return !resume_flag.empty(); }
  // The first setting whose role is "model".
  std::optional<Setting> ModelSetting() const;
};

// ListModelsArgv is the binary followed by the list-models arguments, or
// nothing when the agent cannot list its models.
std::vector<std::string> ListModelsArgv(const Agent& agent);

// Kinds is a set of deliveries a provider can carry out.
class Kinds {
 public:
  Kinds() = default;
  Kinds(std::initializer_list<std::string_view> kinds);
  bool Can(std::string_view kind) const;

 private:
  std::vector<std::string> kinds_;
};

// Host runs agents directly: every delivery. Appended passes arguments after
// a command another tool owns, so nothing can follow as a positional value.
inline const Kinds Host = {kFlag, kBoolFlag, kAssign, kEnv, kPositional};
inline const Kinds Appended = {kFlag, kBoolFlag, kAssign, kEnv};

// Launch holds the inputs of one start of an agent.
struct Launch {
  std::string model{};       // "" for the program's own choice
  std::string session_id{};  // the program's conversation id; "" when none is pinned
  std::string title{};
  std::string config{};  // raw JSON of the session form; may be empty
  bool resume = false;
};

// Command is what Deliver gives: the arguments after the binary and the
// environment. env values may be secrets: never log them (use Describe).
struct Command {
  std::vector<std::string> args{};
  std::optional<std::map<std::string, std::string>> env{};  // absent when no "env" value

  bool operator==(const Command&) const = default;
};

// Describe renders a command for logs: the arguments and the names of the
// environment variables, never their values.
std::string Describe(const Command& command);

// Schema renders the agent's settings as the compact JSON Schema of the
// session form, or nothing when no setting qualifies. models is the list
// offered for the model setting; it may be empty.
std::optional<std::string> Schema(const Agent& agent, std::span<const std::string> models,
                                  const Kinds& kinds);

// Deliver turns a launch into the program's argument tail and environment.
// It never fails. A free-text value that begins with "-" never reaches the
// program where it would be read as an option: positional values follow a
// "--" then, and such a flag value is left out (CheckLaunch reports it).
Command Deliver(const Agent& agent, const Launch& launch, const Kinds& kinds);

// ErrOptionLike is wrapped by CheckLaunch's errors.
inline const base::Error ErrOptionLike =
    base::Error::New("a value beginning with \"-\" would be read as an option");

// CheckLaunch refuses a launch with a free-text value (not one of the
// setting's choices) that begins with "-" and would be passed as the value of
// a flag: the program would read it as an option of its own. Providers call
// it before Deliver so the user sees why the value was refused.
base::Error CheckLaunch(const Agent& agent, const Launch& launch, const Kinds& kinds);

// ModelOf reads the chosen model out of a session form; "" when there is
// nothing to read. It never fails.
std::string ModelOf(const Agent& agent, std::string_view config);

// Source is how the providers read the agent catalog.
class Source {
 public:
  virtual ~Source() = default;
  // The agent with that id, or nothing.
  virtual std::optional<agentspec::Agent> Agent(std::string_view id) const = 0;
  // All agents in catalog order.
  virtual std::vector<agentspec::Agent> Agents() const = 0;
};

// JSON forms, keys in the order the catalog file and the HTTP API use.
base::Json ToJson(const Setting& setting);
base::Json ToJson(const Agent& agent);

// FromJson reads a record with base::JsonReader (keys match case-insensitively,
// absent and null members keep defaults); strict reading also refuses keys
// the record does not have. Errors are base::JsonFieldError
// naming the path of the offending value ("settings[0].choices").
base::Result<Setting> SettingFromJson(const base::Json& json, bool strict);
base::Result<Agent> AgentFromJson(const base::Json& json, bool strict);

}  // namespace tv::agentspec
