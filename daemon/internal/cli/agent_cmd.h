#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentspec/agentspec.h"
#include "base/flag.h"
#include "base/json.h"
#include "cli/cli.h"

// The agent command: the daemon's agent catalog, the launch settings each
// agent's new-session form offers and the models offered per agent.
namespace tv::cli {

// AgentCommand is `agent` with its twelve sub-commands.
Command AgentCommand();

// AgentFlags are the flags of `agent add` and `agent set`.
struct AgentFlags {
  std::string binary, display, session_id_flag, resume_flag, list_models;
  bool transcript = false;
  const base::FlagSet* fs = nullptr;  // the set they were registered in

  void Register(base::FlagSet& set);
  // Body holds "id" when id is not empty and one key for each flag given on
  // the command line, an empty value included; nothing for the others.
  base::Json Body(std::string_view id) const;
};

// SettingFlags are the flags of `agent setting-add` and `agent setting-set`
// (the second has no -agent: a setting never moves).
struct SettingFlags {
  std::string agent, field, role, value_type, title, description, format, choices, default_value,
      delivery, delivery_arg, delivery_key;
  const base::FlagSet* fs = nullptr;

  void Register(base::FlagSet& set, bool with_agent);
  base::Json Body() const;
};

// SplitList cuts a comma-separated value into trimmed pieces, dropping the
// blank ones; never null.
std::vector<std::string> SplitList(std::string_view value);
// YesNo is "yes" or "no".
std::string YesNo(bool value);
// DeliveryOf shows how a setting reaches its agent: "assign -c key=", "flag
// --model", or the delivery alone.
std::string DeliveryOf(const agentspec::Setting& setting);

}  // namespace tv::cli
