/*
 * Builds the built-in agent catalog that Defaults returns. It is a File stamped with the current
 * schema version, holding a fixed list of agents and a table of preset model entries. The helpers
 * in the anonymous namespace fill Setting and Agent records, and Make derives each setting id from
 * the agent id and a key, so the same key under two agents gives two distinct ids. Agents with
 * settings are built one at a time, and the rest come from a table of id, binary and display name.
 * Agents and models keep the order they are pushed in, which is the order Encode writes them.
 */
#include <string>
#include <vector>

#include "agentcatalog/agentcatalog.h"

namespace tv::agentcatalog {
namespace {

using agentspec::Agent;
using agentspec::Setting;

// Common start for every setting. The id is "agent-setting-<agent>-<key>", so agent "pi" and key
// "model" give "agent-setting-pi-model". The agent field is set to the owning agent id, which
// ValidateFile later requires to match the agent the setting is listed under.
Setting Make(const std::string& agent, const std::string& key) {
  Setting s;
  s.id = "agent-setting-" + agent + "-" + key;
  s.agent = agent;
  return s;
}

// Sets role "model". The caller chooses how the value reaches the CLI: as a flag with its
// argument, or through an environment variable named in arg.
Setting ModelSetting(const std::string& agent, std::string description, std::string delivery,
                     std::string arg) {
  Setting s = Make(agent, "model");
  s.field = "model";
  s.role = "model";
  s.type = "string";
  s.title = "Model";
  s.description = std::move(description);
  s.delivery = std::move(delivery);
  s.delivery_arg = std::move(arg);
  return s;
}

// Identical for every agent that has one except for the agent id: role "title", delivered by the
// --name flag.
Setting TitleSetting(const std::string& agent) {
  Setting s = Make(agent, "title");
  s.field = "title";
  s.role = "title";
  s.type = "string";
  s.title = "Session title";
  s.description = "The session name, taken from the session rather than the form.";
  s.delivery = "flag";
  s.delivery_arg = "--name";
  return s;
}

// arg defaults to empty, which suits positional delivery. ValidateSetting requires a non-blank
// argument for flag-style deliveries, so a flag caller must pass one, as the "-i" call below does.
Setting PromptSetting(const std::string& agent, std::string delivery, std::string arg = "") {
  Setting s = Make(agent, "prompt");
  s.field = "prompt";
  s.role = "prompt";
  s.type = "string";
  s.title = "Initial prompt";
  s.description = "Optional task to start the session with.";
  s.format = "textarea";
  s.delivery = std::move(delivery);
  s.delivery_arg = std::move(arg);
  return s;
}

// Positional description of a setting without a role, filled by brace initialisation in Defaults.
// Every member except choices is a const char*, so two rows swapped in an initialiser list still
// compile. The order of values in each row must follow the member order here.
struct Plain {
  const char* key;
  const char* field;
  const char* type;
  const char* title;
  const char* description;
  std::vector<std::string> choices;
  // Empty string where the setting has no default.
  const char* default_value;
  const char* delivery;
  const char* arg;
  // Only the "assign" row sets this. It is copied into delivery_key, while arg carries the flag,
  // and ValidateSetting requires both for an assign delivery. Other rows leave it empty.
  const char* assign_key;
};

// Copies a Plain row field by field. Unlike the model, title and prompt helpers, it never assigns
// role.
Setting PlainSetting(const std::string& agent, const Plain& p) {
  Setting s = Make(agent, p.key);
  s.field = p.field;
  s.type = p.type;
  s.title = p.title;
  s.description = p.description;
  s.choices = p.choices;
  s.default_value = p.default_value;
  s.delivery = p.delivery;
  s.delivery_arg = p.arg;
  s.delivery_key = p.assign_key;
  return s;
}

// id, binary and display are the three fields ValidateAgent requires to be non-blank. Every other
// member keeps the Agent default.
Agent MakeAgent(std::string id, std::string binary, std::string display) {
  Agent a;
  a.id = std::move(id);
  a.binary = std::move(binary);
  a.display = std::move(display);
  return a;
}

// Shared by the three reasoning-level settings below, which have different keys and choices.
const char* const kEffortText = "How much reasoning the model spends per turn.";

}  // namespace

File Defaults() {
  File file;
  // Stamped with kSchemaVersion, so Upgrade in Store::Load has nothing to do when it later reads a
  // file written from these defaults.
  file.schema_version = kSchemaVersion;

  Agent claude = MakeAgent("claude", "claude", "Claude Code");
  // session_id_flag, resume_flag and transcript are set only for this first agent.
  claude.session_id_flag = "--session-id";
  claude.resume_flag = "--resume";
  claude.transcript = true;
  // Field names must differ within one agent, since ValidateFile and FieldTaken reject a second
  // setting with the same field. The ids differ because every key in the list differs.
  claude.settings = {
      ModelSetting("claude",
                   "Which Claude model the session runs. Leave unset for the CLI's own choice.",
                   "flag", "--model"),
      PlainSetting("claude", {"effort",
                              "effort",
                              "string",
                              "Reasoning effort",
                              kEffortText,
                              {"low", "medium", "high", "xhigh", "max"},
                              "",
                              "flag",
                              "--effort",
                              ""}),
      PlainSetting("claude",
                   {"permission-mode",
                    "permissionMode",
                    "string",
                    "Permission mode",
                    "How the session asks before acting. bypassPermissions skips all prompts.",
                    {"default", "plan", "acceptEdits", "dontAsk", "auto", "bypassPermissions"},
                    "default",
                    "flag",
                    "--permission-mode",
                    ""}),
      TitleSetting("claude"),
      PromptSetting("claude", "positional"),
  };
  // Moved in rather than copied. This local is not used again.
  file.agents.push_back(std::move(claude));

  Agent codex = MakeAgent("codex", "codex", "Codex");
  // The reasoning-effort row is the only one using the assign delivery: "-c" is the flag and
  // "model_reasoning_effort" the key to assign.
  codex.settings = {
      ModelSetting("codex", "Which model Codex runs. Leave unset for the CLI's own choice.", "flag",
                   "--model"),
      PlainSetting("codex", {"reasoning-effort",
                             "reasoningEffort",
                             "string",
                             "Reasoning effort",
                             kEffortText,
                             {"low", "medium", "high", "xhigh"},
                             "",
                             "assign",
                             "-c",
                             "model_reasoning_effort"}),
      PlainSetting("codex", {"approval",
                             "approval",
                             "string",
                             "Approval policy",
                             "When Codex asks before running a command.",
                             {"untrusted", "on-request", "never"},
                             "",
                             "flag",
                             "-a",
                             ""}),
      PlainSetting("codex",
                   {"sandbox",
                    "sandbox",
                    "string",
                    "Sandbox",
                    "How much of the machine Codex may touch. danger-full-access removes the "
                    "sandbox.",
                    {"read-only", "workspace-write", "danger-full-access"},
                    "",
                    "flag",
                    "-s",
                    ""}),
      PromptSetting("codex", "positional"),
  };
  file.agents.push_back(std::move(codex));

  Agent gemini = MakeAgent("gemini", "gemini", "Gemini");
  // This agent's prompt is delivered as a flag, not positionally, so PromptSetting is given the
  // "-i" argument explicitly.
  gemini.settings = {
      ModelSetting("gemini", "Which model Gemini runs. Leave unset for the CLI's own choice.",
                   "flag", "--model"),
      PlainSetting("gemini", {"approval-mode",
                              "approvalMode",
                              "string",
                              "Approval mode",
                              "When Gemini asks before acting. yolo auto-approves everything.",
                              {"default", "auto_edit", "yolo", "plan"},
                              "",
                              "flag",
                              "--approval-mode",
                              ""}),
      PromptSetting("gemini", "flag", "-i"),
  };
  file.agents.push_back(std::move(gemini));

  Agent opencode = MakeAgent("opencode", "opencode", "OpenCode");
  // list_models is set only for this agent and the next. Their model descriptions say the choices
  // are what the CLI itself reported, and neither has rows in the models table below.
  opencode.list_models = {"models"};
  opencode.settings = {
      ModelSetting("opencode",
                   "Model as provider/model. The choices are the ones opencode itself reported; "
                   "leave unset for its default.",
                   "flag", "--model"),
  };
  file.agents.push_back(std::move(opencode));

  Agent pi = MakeAgent("pi", "pi", "Pi");
  pi.list_models = {"--list-models"};
  pi.settings = {
      ModelSetting("pi",
                   "Model as provider/id, optionally :<thinking>. The choices are the ones pi "
                   "itself reported; leave unset for its default.",
                   "flag", "--model"),
      PlainSetting("pi", {"thinking",
                          "thinking",
                          "string",
                          "Thinking level",
                          kEffortText,
                          {"off", "minimal", "low", "medium", "high", "xhigh", "max"},
                          "",
                          "flag",
                          "--thinking",
                          ""}),
      TitleSetting("pi"),
      PromptSetting("pi", "positional"),
  };
  file.agents.push_back(std::move(pi));

  // The catalog id differs from the binary name here, as it does for two of the plain agents
  // below. Setting ids, setting agent fields and model rows all use the id.
  Agent vibe = MakeAgent("mistral-vibe", "vibe", "Mistral Vibe");
  // The model is passed through the VIBE_ACTIVE_MODEL environment variable. auto-approve is the
  // only boolean setting, delivered as "bool-flag" with default "false".
  vibe.settings = {
      ModelSetting("mistral-vibe",
                   "Alias of a model configured for vibe (its active_model). Its CLI cannot list "
                   "them, so type one; leave unset for its default.",
                   "env", "VIBE_ACTIVE_MODEL"),
      PlainSetting("mistral-vibe", {"auto-approve",
                                    "autoApprove",
                                    "boolean",
                                    "Auto-approve tool calls",
                                    "Allow every tool call without asking (vibe --auto-approve).",
                                    {},
                                    "false",
                                    "bool-flag",
                                    "--auto-approve",
                                    ""}),
      PromptSetting("mistral-vibe", "positional"),
  };
  file.agents.push_back(std::move(vibe));

  // The agents without settings.
  const char* const plain[][3] = {
      {"amp", "amp", "Amp"},
      {"agy", "agy", "Antigravity"},
      {"cline", "cline", "Cline"},
      {"copilot", "copilot", "GitHub Copilot"},
      {"cursor", "cursor-agent", "Cursor"},
      {"devin", "devin", "Devin"},
      {"droid", "droid", "Droid"},
      {"grok", "grok", "Grok"},
      {"kiro", "kiro-cli", "Kiro"},
      {"letta", "letta", "Letta"},
      {"maki", "maki", "Maki"},
      {"muse", "muse", "Muse"},
      {"qodercli", "qodercli", "Qoder CLI"},
      {"qwen", "qwen", "Qwen Code"},
  };
  // Each three-element row is unpacked into id, binary and display. These agents get no settings,
  // so only ValidateAgent's checks apply to them.
  for (const auto& [id, binary, display] : plain)
    file.agents.push_back(MakeAgent(id, binary, display));

  // Each row is id, agent id and model name, with ids following "agent-model-<agent>-<model>". The
  // agent must be one pushed above, or ValidateFile fails with ErrUnknownAgent when the file is
  // next loaded. Each (agent, model) pair may appear once.
  const char* const models[][3] = {
      {"agent-model-claude-opus-5", "claude", "claude-opus-5"},
      {"agent-model-claude-sonnet-5", "claude", "claude-sonnet-5"},
      {"agent-model-claude-haiku-4-5", "claude", "claude-haiku-4-5"},
      {"agent-model-claude-fable-5", "claude", "claude-fable-5"},
      {"agent-model-codex-gpt-5.6", "codex", "gpt-5.6"},
      {"agent-model-codex-gpt-5.5", "codex", "gpt-5.5"},
      {"agent-model-codex-gpt-5.4", "codex", "gpt-5.4"},
      {"agent-model-gemini-3-pro-preview", "gemini", "gemini-3-pro-preview"},
      {"agent-model-gemini-2.5-flash", "gemini", "gemini-2.5-flash"},
  };
  for (const auto& [id, agent, model] : models) {
    // Designated initialisers name the three fields. Any other Model member keeps its default.
    file.models.push_back(Model{.id = id, .agent = agent, .model = model});
  }
  return file;
}

}  // namespace tv::agentcatalog
