/*
 * Reads a sub-command's flags into raw strings per option, then resolves each option by layering
 * defaults, config.json sections and those flags, recording where each value came from. ParseFlags
 * only collects strings. Resolve turns them into JSON according to each option's Kind, checks some
 * with Problem, and keeps only the first error found. kOptions drives the defaults, the flag
 * lookup and the order of resolution. Values then drops the source information.
 */
#include "zorvane/options.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"

namespace tv::zorvane {
namespace {

// Kind decides both an option's default and how its flag strings become JSON in Resolve.
enum class Kind { kList, kFeatures, kBool, kString };

struct OptionDef {
  const char* name;
  const char* flag;
  Kind kind;
};

// The options the tool resolves, with the flag that sets each.
constexpr OptionDef kOptions[] = {
    {"features", "--features", Kind::kFeatures},
    {"add_dirs", "--add-dir", Kind::kList},
    {"add_readonly_dirs", "--add-readonly-dir", Kind::kList},
    {"ports", "-p", Kind::kList},
    {"bridge_ports", "--bridge-port", Kind::kList},
    {"allow_all_network", "--allow-all-network", Kind::kBool},
    {"allow_domains", "--allow-domain", Kind::kList},
    {"host_config", "--host-config", Kind::kString},
    {"pass_env", "--pass-env", Kind::kList},
    {"add_sensitive_dirs", "--add-sensitive-dir", Kind::kList},
};

// Booleans default to false and host_config to "none"; list and feature options start as empty
// arrays.
base::Json Default(const OptionDef& def) {
  switch (def.kind) {
    case Kind::kBool:
      return false;
    case Kind::kString:
      return "none";
    default:
      return base::Json::array();
  }
}

// The match is exact, so a flag such as "--add-dir=x" must be cut at "=" before it is looked up.
const OptionDef* ByFlag(std::string_view flag) {
  for (const OptionDef& def : kOptions)
    if (flag == def.flag) return &def;
  return nullptr;
}

bool IsPort(std::string_view s) {
  base::Result<int64_t> n = base::ParseInt(s, 10, 32);
  // The digit check refuses signs and spaces whatever ParseInt accepts; only 1 to 65535 pass, so
  // "0" and "65536" fail.
  return n.ok() && *n >= 1 && *n <= 65535 && s.find_first_not_of("0123456789") == s.npos;
}

bool IsEnvName(std::string_view s) {
  // A leading digit is refused, so "9X" fails while "_X9" passes.
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Problem checks a flag-given value; "" when it is fine.
std::string Problem(const OptionDef& def, const base::Json& value) {
  const std::string name = def.name;
  // Options are told apart by name, and host_config's value is read as a JSON string.
  if (name == "host_config") {
    std::string v = value.get<std::string>();
    if (v != "passthrough" && v != "none")
      return base::Sprintf("%s %q: want passthrough or none", def.flag, v);
  }
  if (name == "bridge_ports" || name == "pass_env") {
    for (const base::Json& v : value) {
      const std::string s = v.get<std::string>();
      if (name == "bridge_ports" && !IsPort(s))
        return base::Sprintf("%s %q: not a port number", def.flag, s);
      if (name == "pass_env" && !IsEnvName(s))
        return base::Sprintf("%s %q: not a variable name", def.flag, s);
    }
  }
  // An empty result means the value passed.
  return "";
}

}  // namespace

base::Result<Flags> ParseFlags(const std::vector<std::string>& args,
                               const std::vector<std::string>& allowed) {
  Flags f;
  // The allowed list gates the fixed flags; its "options" entry enables the whole option table.
  auto takes = [&](std::string_view flag) {
    return std::find(allowed.begin(), allowed.end(), flag) != allowed.end();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--" goes to rest verbatim, even words that look like flags.
    if (arg == "--") {
      f.rest.insert(f.rest.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // A lone "-" and words without a dash are positional.
    if (!arg.starts_with("-") || arg == "-") {
      f.rest.push_back(arg);
      continue;
    }
    // "--tool=x" gives flag "--tool" with inline value "x"; without "=", the value is taken from
    // the next argument.
    base::CutResult kv = base::Cut(arg, "=");
    const std::string flag(kv.before);
    std::optional<std::string> inline_value;
    if (kv.found) inline_value = std::string(kv.after);
    // Taking the next argument advances i, so the loop does not read that value again as a flag.
    auto value = [&]() -> base::Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: %s", flag);
      return args[++i];
    };
    if (flag == "--background" || flag == "--json" || flag == "--all") {
      // These switches take no value, so "--json=1" is reported as an unknown flag.
      if (!takes(flag) || inline_value) return base::Errorf("unknown flag: %s", arg);
      (flag == "--background" ? f.background : flag == "--json" ? f.json : f.all) = true;
      continue;
    }
    if (flag == "--tool" || flag == "--name") {
      if (!takes(flag)) return base::Errorf("unknown flag: %s", arg);
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      (flag == "--tool" ? f.tool : f.name) = *v;
      continue;
    }
    const OptionDef* def = ByFlag(flag);
    // Option flags are refused unless the sub-command allows "options".
    if (def == nullptr || !takes("options")) return base::Errorf("unknown flag: %s", arg);
    if (def->kind == Kind::kBool) {
      // A boolean option never consumes the next argument; "true" or the inline text is parsed
      // later by Resolve.
      f.options[def->name].push_back(inline_value.value_or("true"));
      continue;
    }
    base::Result<std::string> v = value();
    if (!v.ok()) return v.error();
    f.options[def->name].push_back(*v);
  }
  return f;
}

Resolved Resolve(const base::Json& config, const std::string& root, const std::string& tool,
                 const Flags& flags, bool plus_is_literal) {
  Resolved r;
  r.options = base::Json::object();
  for (const OptionDef& def : kOptions)
    r.options[def.name] = {{"value", Default(def)}, {"source", "default"}};

  // Each layer replaces whole entries, and names outside kOptions are added as they stand.
  auto layer = [&](const base::Json* values, const char* source) {
    if (values == nullptr || !values->is_object()) return;
    for (const auto& [name, value] : values->items())
      r.options[name] = {{"value", value}, {"source", source}};
  };
  auto member = [](const base::Json& j, const std::string& key) -> const base::Json* {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  // Later layers win: global, then the project keyed by root, then the tool.
  layer(member(config, "global"), "global");
  if (const base::Json* projects = member(config, "projects"))
    layer(member(*projects, root), "project");
  if (const base::Json* tools = member(config, "tools"))
    layer(member(*tools, tool), "tool_override");

  for (const OptionDef& def : kOptions) {
    auto given = flags.options.find(def.name);
    // An option with no flag keeps its layered value and source.
    if (given == flags.options.end() || given->second.empty()) continue;
    const std::vector<std::string>& values = given->second;
    base::Json value;
    switch (def.kind) {
      case Kind::kBool: {
        // The last occurrence wins; a value that does not parse becomes false, and only the first
        // error is kept.
        base::Result<bool> b = base::ParseBool(values.back());
        if (!b.ok() && r.valid) {
          r.valid = false;
          r.error = base::Sprintf("%s=%s: not a boolean", def.flag, values.back());
        }
        value = b.ok() && *b;
        break;
      }
      case Kind::kString:
        value = values.back();
        break;
      case Kind::kFeatures:
        value = base::Json::array();
        // "none" gives an empty list, and empty pieces are dropped, so "a,,b" gives ["a","b"].
        if (values.back() != "none")
          for (const std::string& f : base::Split(values.back(), ","))
            if (!f.empty()) value.push_back(f);
        break;
      case Kind::kList: {
        value = base::Json::array();
        std::vector<std::string> appended;
        for (const std::string& v : values) {
          // "+NAME" entries are set aside so they extend the list rather than replace it.
          if (std::string_view(def.name) == "pass_env" && !plus_is_literal && v.starts_with("+")) {
            appended.push_back(v.substr(1));
          } else {
            value.push_back(v);
          }
        }
        // Only "+NAME" occurrences: they add to the configured list.
        if (value.empty()) {
          // With configured ["A"] and flags "+B" and "+A", the result is ["A","B"], since
          // duplicates are skipped.
          const base::Json& configured = r.options[def.name]["value"];
          if (configured.is_array()) value = configured;
        }
        for (const std::string& v : appended)
          if (std::find(value.begin(), value.end(), base::Json(v)) == value.end())
            value.push_back(v);
        break;
      }
    }
    // Problem checks the final value, so configured items merged into pass_env are checked as
    // well.
    if (std::string problem = Problem(def, value); !problem.empty() && r.valid) {
      r.valid = false;
      r.error = problem;
    }
    // The flag's value is recorded with source "cli" even when it failed a check.
    r.options[def.name] = {{"value", value}, {"source", "cli"}};
  }
  return r;
}

base::Json Values(const Resolved& r) {
  base::Json values = base::Json::object();
  for (const auto& [name, entry] : r.options.items()) values[name] = entry["value"];
  return values;
}

}  // namespace tv::zorvane
