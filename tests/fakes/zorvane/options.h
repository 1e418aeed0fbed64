#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // records hold JSON values by value

#include "base/json.h"
#include "base/result.h"

// Command-line flags and the layered configuration of the stand-in.
namespace tv::zorvane {

// Flags are the flags of one call, in the order given.
struct Flags {
  std::string tool;  // --tool; "" when not given
  std::string name;  // --name
  bool background = false;
  bool json = false;
  bool all = false;
  // Option flags: option name to every value given for it, in order.
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> rest;  // what follows "--", or the positional words
};

// ParseFlags reads args (after the sub-command). allowed lists the non-option
// flags the sub-command takes ("--tool", "--name", "--background", "--json",
// "--all"); an unknown flag is an error.
base::Result<Flags> ParseFlags(const std::vector<std::string>& args,
                               const std::vector<std::string>& allowed);

// Resolved is the answer of `config --json`: option name to {"value", "source"}.
struct Resolved {
  base::Json options;  // object
  bool valid = true;
  std::string error;
};

// Resolve layers defaults, config.json's "global", "projects"[root] and
// "tools"[tool], then the flags. A list flag replaces the list with all its
// occurrences; "--pass-env +NAME" appends NAME (unless plus_is_literal).
Resolved Resolve(const base::Json& config, const std::string& root, const std::string& tool,
                 const Flags& flags, bool plus_is_literal);

// Values gives option name to value of a resolution.
base::Json Values(const Resolved& r);

}  // namespace tv::zorvane
