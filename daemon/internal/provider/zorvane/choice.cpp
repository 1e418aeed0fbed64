/*
 * Converts a session's sandbox choice between three forms: the "zorvane" member of a launch
 * configuration, the tool's command-line flags, and the options a running container reports.
 * SandboxOf parses the member through SandboxChoiceFromJson, and Config writes it back through
 * ToJson. SandboxFlags compares a choice with the resolved base configuration and emits flags only
 * for what differs, using ExtendList to restate configured list entries ahead of new ones.
 * SandboxChoiceFromOptions works in the other direction and keeps only options that differ from
 * the base, so its result sent through Config and SandboxOf again gives the same choice.
 */
#include "provider/zorvane/choice.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/unicode.h"

namespace tv::provider::zorvane {

namespace {

using base::Json;
using sandboxschema::Dir;
using sandboxschema::EffectiveConfig;

// Null becomes an empty list and a null item becomes an empty string; any other non-string item,
// or a value that is not an array, fails the whole list, so ["a",null] gives {"a",""} while
// ["a",1] gives nothing.
std::optional<std::vector<std::string>> StringList(const Json& v) {
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : v) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Decode parses the option as JSON; nothing when missing or not JSON.
std::optional<Json> Decode(const std::map<std::string, base::RawJson>& options,
                           const std::string& name) {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  base::Result<Json> parsed = base::ParseJsonStrict(it->second.text());
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// A missing, unparsable or null option and a list with non-string items all give nullopt, which
// callers treat as absent; "[]" still gives an empty list, which for features means none.
std::optional<std::vector<std::string>> DecodeList(
    const std::map<std::string, base::RawJson>& options, const std::string& name) {
  std::optional<Json> v = Decode(options, name);
  if (!v || v->is_null()) return std::nullopt;
  return StringList(*v);
}

// Without gives list less every entry that base holds.
std::vector<std::string> Without(const std::vector<std::string>& list,
                                 const std::vector<std::string>& base) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    // Linear search with list order kept; repeats within list are all kept unless base holds them.
    if (std::find(base.begin(), base.end(), s) == base.end()) out.push_back(s);
  }
  return out;
}

// more is taken by value, so the temporaries ExtendList returns are moved in rather than copied.
void Append(std::vector<std::string>& out, std::vector<std::string> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// A present but empty features list, or allow_all_network set to false, still makes the choice
// non-empty.
bool SandboxChoice::IsEmpty() const {
  return !features && !allow_all_network && !host_config && dirs.empty() && ports.empty() &&
         bridge_ports.empty() && allow_domains.empty();
}

Json ToJson(const SandboxChoice& c) {
  Json out = Json::object();
  if (c.features) out["features"] = *c.features;
  if (!c.dirs.empty()) {
    Json dirs = Json::array();
    for (const Dir& d : c.dirs) dirs.push_back(sandboxschema::ToJson(d));
    out["dirs"] = std::move(dirs);
  }
  if (!c.ports.empty()) out["ports"] = c.ports;
  if (!c.bridge_ports.empty()) out["bridgePorts"] = c.bridge_ports;
  if (c.allow_all_network) out["allowAllNetwork"] = *c.allow_all_network;
  if (!c.allow_domains.empty()) out["allowDomains"] = c.allow_domains;
  if (c.host_config) out["hostConfig"] = *c.host_config;
  return out;
}

base::Result<SandboxChoice> SandboxChoiceFromJson(const Json& json) {
  // Null is rejected here too; SandboxOf filters a null member before calling.
  if (!json.is_object()) return base::Error::New("json: cannot unmarshal the sandbox group");
  SandboxChoice c;
  base::JsonReader r(json);
  // Finish reports a failure from any of these reads, so one mistyped member such as "ports":3000
  // rejects the whole group, as the tests check.
  r.Read("features", c.features)
      .ReadList("dirs", c.dirs, sandboxschema::DirFromJson)
      .Read("ports", c.ports)
      .ReadList("bridgePorts", c.bridge_ports, base::JsonInt)
      .Read("allowAllNetwork", c.allow_all_network)
      .Read("allowDomains", c.allow_domains)
      .Read("hostConfig", c.host_config);
  if (base::Error err = r.Finish()) return err;
  return c;
}

std::string SandboxChoice::Config() const {
  // "{}" carries no "zorvane" member, so SandboxOf on it gives nullopt rather than an empty
  // choice.
  if (IsEmpty()) return "{}";
  Json out = Json::object();
  out["zorvane"] = ToJson(*this);
  return base::DumpJson(out);
}

std::optional<SandboxChoice> SandboxOf(std::string_view config) {
  // Blank, unparsable, non-object, missing or null member and an invalid group all give nullopt;
  // {"zorvane":{}} gives an empty choice.
  if (base::TrimSpace(config).empty()) return std::nullopt;
  base::Result<Json> parsed = base::ParseJsonStrict(config);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("zorvane");
  if (it == parsed->end() || it->is_null()) return std::nullopt;
  base::Result<SandboxChoice> choice = SandboxChoiceFromJson(*it);
  if (!choice.ok()) return std::nullopt;
  return std::move(*choice);
}

// The comparison is exact after sorting and deduplicating copies: {node,git,node} equals
// {git,node}, but "a" and " a" differ.
bool SameSet(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  auto norm = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  return norm(first) == norm(second);
}

std::vector<std::string> ExtendList(std::string_view flag,
                                    const std::vector<std::string>& configured,
                                    const std::vector<std::string>& extras) {
  std::vector<std::string> added;
  for (const std::string& extra : extras) {
    // Extras are trimmed but configured entries are not, so a configured " 1" does not match an
    // extra "1".
    std::string e(base::TrimSpace(extra));
    if (e.empty()) continue;
    if (std::find(configured.begin(), configured.end(), e) != configured.end()) continue;
    if (std::find(added.begin(), added.end(), e) != added.end()) continue;
    added.push_back(std::move(e));
  }
  // Without a new extra no flag is given, since restating only the configured list would change
  // nothing.
  if (added.empty()) return {};
  std::vector<std::string> out;
  // Configured entries, repeats included, come first because a list flag replaces the tool's whole
  // list: configured {3000} with extras {3000,4000} gives -p 3000 -p 4000.
  for (const std::string& c : configured) {
    out.emplace_back(flag);
    out.push_back(c);
  }
  for (std::string& a : added) {
    out.emplace_back(flag);
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

// AsPath writes a folder so that the tool cannot read it as a flag: a path
// beginning with "-" becomes the same relative path behind "./".
std::string AsPath(std::string path) { return path.starts_with('-') ? "./" + path : path; }

// Configured folders are escaped the same way as the chosen ones, so ExtendList matches them: a
// base "--x" becomes "./--x".
std::vector<std::string> AsPaths(std::vector<std::string> paths) {
  for (std::string& p : paths) p = AsPath(std::move(p));
  return paths;
}

}  // namespace

std::vector<std::string> SandboxFlags(const SandboxChoice& choice,
                                      const sandboxschema::Base& base) {
  const EffectiveConfig& cfg = base.config;
  std::vector<std::string> flags;
  // Compared as sets; an empty list is sent as "none", others are joined with commas in the
  // choice's order.
  if (choice.features && !SameSet(*choice.features, cfg.List("features"))) {
    flags.emplace_back("--features");
    flags.push_back(choice.features->empty() ? "none" : base::Join(*choice.features, ","));
  }
  std::vector<std::string> writable;
  std::vector<std::string> readonly;
  for (const Dir& d : choice.dirs) {
    // Paths are trimmed and blanks skipped before escaping, so " /data " is sent as "/data".
    std::string path(base::TrimSpace(d.path));
    if (path.empty()) continue;
    (d.Writable() ? writable : readonly).push_back(AsPath(std::move(path)));
  }
  Append(flags, ExtendList("--add-dir", AsPaths(cfg.List("add_dirs")), writable));
  Append(flags,
         ExtendList("--add-readonly-dir", AsPaths(cfg.List("add_readonly_dirs")), readonly));
  Append(flags, ExtendList("-p", cfg.List("ports"), choice.ports));
  std::vector<std::string> bridge;
  // Bridge ports become decimal text so they can match the base's strings: 8080 matches "8080".
  for (int64_t port : choice.bridge_ports) bridge.push_back(std::to_string(port));
  Append(flags, ExtendList("--bridge-port", cfg.List("bridge_ports"), bridge));
  const bool base_all = cfg.Bool("allow_all_network");
  // Given only when the choice sets a value that differs from the base; "=false" is needed to turn
  // off a base that allows all network.
  if (choice.allow_all_network && *choice.allow_all_network != base_all) {
    flags.emplace_back(*choice.allow_all_network ? "--allow-all-network"
                                                 : "--allow-all-network=false");
  }
  // Domains are sent only when the effective setting, the choice's or else the base's, keeps the
  // network restricted; otherwise they are dropped.
  if (!choice.allow_all_network.value_or(base_all)) {
    Append(flags, ExtendList("--allow-domain", cfg.List("allow_domains"), choice.allow_domains));
  }
  // The base counts as on only when it is exactly "passthrough", so a base of "auto" against a
  // chosen true gives "--host-config passthrough".
  if (choice.host_config && *choice.host_config != (cfg.String("host_config") == "passthrough")) {
    flags.emplace_back("--host-config");
    flags.emplace_back(*choice.host_config ? "passthrough" : "none");
  }
  return flags;
}

SandboxChoice SandboxChoiceFromOptions(const std::map<std::string, base::RawJson>& options,
                                       const EffectiveConfig& base) {
  SandboxChoice c;
  // Undecodable features count as absent; a list equal to the base as a set is also left out.
  if (auto features = DecodeList(options, "features");
      features && !SameSet(*features, base.List("features"))) {
    c.features = std::move(*features);
  }
  // Writable folders are taken before read-only ones and get readonly=false; read-only ones leave
  // readonly unset, which SandboxFlags sends as read-only.
  for (const char* name : {"add_dirs", "add_readonly_dirs"}) {
    const bool writable = std::string_view(name) == "add_dirs";
    // Only exact matches with the base are removed; nothing is trimmed here.
    for (std::string& path : Without(DecodeList(options, name).value_or(std::vector<std::string>{}),
                                     base.List(name))) {
      c.dirs.push_back(Dir{.path = std::move(path),
                           .readonly = writable ? std::optional<bool>(false) : std::nullopt});
    }
  }
  c.ports = Without(DecodeList(options, "ports").value_or(std::vector<std::string>{}),
                    base.List("ports"));
  for (const std::string& s :
       Without(DecodeList(options, "bridge_ports").value_or(std::vector<std::string>{}),
               base.List("bridge_ports"))) {
    int64_t n = 0;
    // Only whole decimal numbers are kept: "x", "80x", " 80" and values out of int64 range are
    // dropped.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size()) c.bridge_ports.push_back(n);
  }
  // Only a JSON boolean counts, so "yes" is ignored; a value equal to the base is left out.
  if (std::optional<Json> v = Decode(options, "allow_all_network");
      v && v->is_boolean() && v->get<bool>() != base.Bool("allow_all_network")) {
    c.allow_all_network = v->get<bool>();
  }
  c.allow_domains = Without(DecodeList(options, "allow_domains").value_or(std::vector<std::string>{}),
                            base.List("allow_domains"));
  if (std::optional<Json> v = Decode(options, "host_config"); v && v->is_string()) {
    // Any string other than "passthrough" means off; kept only when it differs from the base's
    // setting.
    const bool on = v->get<std::string>() == "passthrough";
    if (on != (base.String("host_config") == "passthrough")) c.host_config = on;
  }
  return c;
}

}  // namespace tv::provider::zorvane
