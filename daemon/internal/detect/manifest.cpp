/*
 * Turns the .toml rule manifests of an embedded file set into a registry of compiled rule sets
 * keyed by agent label. loadRuleSets parses each vendored manifest through parseRuleSet (decode,
 * validateManifest, compileRules), then appends each local overlay's rules to the vendored set
 * named by its file. Regexes are rewritten by translateRegex before RE2 compiles them.
 * enabledRuleSets builds the registry once and aborts the process if any step fails.
 */
#include "detect/manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/unicode.h"
#include "detect/lower.h"

namespace tv::detect {

namespace {

// The not_ list is left out because a gate made only of negations has nothing positive to match.
bool hasPositivePart(const Gate& gate) {
  return !gate.contains.empty() || !gate.regex.empty() || !gate.line_regex.empty() ||
         !gate.all.empty() || !gate.any.empty();
}

// Fails on the first pattern RE2 rejects and returns its message. shared_ptr lets copies of a
// compiled gate share one compiled regex.
base::Result<std::vector<std::shared_ptr<const re2::RE2>>> compileAll(
    const std::vector<std::string>& patterns) {
  std::vector<std::shared_ptr<const re2::RE2>> out;
  out.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    re2::RE2::Options options;  // Perl-like syntax, UTF-8, case-sensitive
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(translateRegex(pattern), options);
    if (!re->ok()) return base::Error::New(re->error());
    out.push_back(std::move(re));
  }
  return out;
}

// Declared ahead because compile and compileGates call each other for nested gates.
base::Result<CompiledGate> compile(const Gate& gate);

base::Result<std::vector<CompiledGate>> compileGates(const std::vector<Gate>& gates) {
  std::vector<CompiledGate> out;
  out.reserve(gates.size());
  for (const Gate& g : gates) {
    base::Result<CompiledGate> c = compile(g);
    if (!c.ok()) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

base::Result<CompiledGate> compile(const Gate& gate) {
  CompiledGate out;
  for (const std::string& s : gate.contains) out.contains.push_back(toLower(s));
  auto regex = compileAll(gate.regex);
  if (!regex.ok()) return regex.error();
  out.regex = std::move(*regex);
  auto line_regex = compileAll(gate.line_regex);
  if (!line_regex.ok()) return line_regex.error();
  out.line_regex = std::move(*line_regex);
  // Compiles the all, any and not_ lists the same way, stopping at the first nested error.
  for (auto [from, to] : {std::pair{&gate.all, &out.all}, std::pair{&gate.any, &out.any},
                          std::pair{&gate.not_, &out.not_}}) {
    auto nested = compileGates(*from);
    if (!nested.ok()) return nested.error();
    *to = std::move(*nested);
  }
  // needs_lower is true when this gate, or any nested gate at any depth, holds a substring; those
  // substrings are stored lower-cased.
  out.needs_lower = !out.contains.empty();
  for (const auto* list : {&out.all, &out.any, &out.not_}) {
    for (const CompiledGate& g : *list) out.needs_lower = out.needs_lower || g.needs_lower;
  }
  return out;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Checks run in order: id, engine version, rule count, then each rule, whose error is wrapped with
// its id. One GateTotals shared by all rules caps gates and matchers for the whole manifest.
base::Error validateManifest(const RawRuleSet& raw) {
  if (base::TrimSpace(raw.id).empty()) return base::Error::New("manifest id must not be empty");
  if (raw.min_engine_version > engineVersion) {
    return base::Errorf("manifest %q requires engine %d, this engine is %d", raw.id,
                        raw.min_engine_version, engineVersion);
  }
  if (raw.rules.empty()) return base::Error::New("manifest must contain at least one rule");
  if (raw.rules.size() > maxRulesPerManifest) {
    return base::Errorf("manifest contains %d rules, max is %d", raw.rules.size(),
                        maxRulesPerManifest);
  }
  GateTotals totals;
  for (const RawRule& rule : raw.rules) {
    if (base::Error err = validateRule(raw, rule, totals)) {
      return base::Errorf("rule %q: %w", rule.id, err);
    }
  }
  return {};
}

base::Error validateRule(const RawRuleSet& raw, const RawRule& rule, GateTotals& totals) {
  if (base::TrimSpace(rule.id).empty()) return base::Error::New("rule id must not be empty");
  // An empty state passes. Any other value must be one of the four named states.
  if (!rule.state.empty() && rule.state != "idle" && rule.state != "blocked" &&
      rule.state != "unknown" && rule.state != "working") {
    return base::Errorf("unknown state %q", rule.state);
  }
  // A skipping rule must say unknown and carry none of the three visible flags.
  if (rule.skip_state_update) {
    if (rule.state != "unknown") {
      return base::Error::New("skip_state_update requires state = \"unknown\"");
    }
    if (rule.visible_idle || rule.visible_blocker || rule.visible_working) {
      return base::Error::New("skip_state_update with visible state evidence");
    }
  }
  // An empty region means whole_recent, the same default that compileRules applies.
  const std::string region = rule.region.empty() ? "whole_recent" : rule.region;
  if (!validRegionSpec(region)) return base::Errorf("unknown region %q", region);
  // A min_engine_version of 0 counts as unset and skips this check. Any other version below
  // topNonEmptyLinesEngineVersion is refused for such a region.
  if (base::TrimSpace(region).starts_with("top_non_empty_lines(") && raw.min_engine_version != 0 &&
      raw.min_engine_version < topNonEmptyLinesEngineVersion) {
    return base::Errorf("uses top_non_empty_lines but min_engine_version is below %d",
                        topNonEmptyLinesEngineVersion);
  }
  return validateGate(rule, "rule", 0, false, totals);
}

// Walks a gate depth first, with the root at depth 0, adding each gate and its direct matchers to
// totals before recursing.
base::Error validateGate(const Gate& gate, std::string_view context, int depth, bool negated,
                         GateTotals& totals) {
  if (depth > maxGateDepth) {
    return base::Errorf("%s exceeds max gate depth %d", context, maxGateDepth);
  }
  if (++totals.gates > maxTotalGates) {
    return base::Errorf("manifest exceeds max gate count %d", maxTotalGates);
  }
  const size_t direct = gate.contains.size() + gate.regex.size() + gate.line_regex.size();
  if (direct > maxMatchersPerGate) {
    return base::Errorf("%s has %d direct matchers, max is %d", context, direct,
                        maxMatchersPerGate);
  }
  totals.matchers += static_cast<int>(direct);
  if (totals.matchers > maxTotalMatchers) {
    return base::Errorf("manifest exceeds max matcher count %d", maxTotalMatchers);
  }
  for (const auto* list : {&gate.contains, &gate.regex, &gate.line_regex}) {
    for (const std::string& matcher : *list) {
      // Length is counted in code points, not bytes, so a three-byte glyph counts once.
      if (base::RuneCount(matcher) > maxMatcherChars) {
        return base::Errorf("%s matcher exceeds max length %d", context, maxMatcherChars);
      }
    }
  }
  // A non-negated gate needs a positive part. A gate under not_ may lack one only if it holds its
  // own not_ list; an empty not gate fails.
  if (!hasPositivePart(gate)) {
    if (negated && gate.not_.empty()) return base::Error::New("not gate must contain a matcher");
    if (!negated) return base::Errorf("%s must contain a positive matcher", context);
  }
  for (const Gate& g : gate.all) {
    if (base::Error err = validateGate(g, "all gate", depth + 1, false, totals)) return err;
  }
  for (const Gate& g : gate.any) {
    if (base::Error err = validateGate(g, "any gate", depth + 1, false, totals)) return err;
  }
  for (const Gate& g : gate.not_) {
    if (base::Error err = validateGate(g, "not gate", depth + 1, true, totals)) return err;
  }
  return {};
}

// Passes each rule to compile as its root gate and copies the other fields. The first failure is
// wrapped with the rule id.
base::Result<std::vector<CompiledRule>> compileRules(const std::vector<RawRule>& rules) {
  std::vector<CompiledRule> out;
  out.reserve(rules.size());
  for (const RawRule& rule : rules) {
    base::Result<CompiledGate> gate = compile(rule);
    if (!gate.ok()) return base::Errorf("rule %q: %w", rule.id, gate.error());
    CompiledRule c;
    c.id = rule.id;
    c.state = rule.state;
    c.priority = rule.priority;
    c.region = rule.region.empty() ? "whole_recent" : rule.region;
    c.region_spec = parseRegion(c.region);
    c.visible_blocker = rule.visible_blocker;
    c.visible_idle = rule.visible_idle;
    c.skip_state_update = rule.skip_state_update;
    c.gate = std::move(*gate);
    out.push_back(std::move(c));
  }
  return out;
}

bool isHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isHexDigit);
}

// rest starts at a backslash. The result holds the replacement, the bytes of rest consumed, and a
// flag that is set only when the escape was rewritten.
Escape translateEscape(std::string_view rest, bool in_class) {
  auto unchanged = [&rest] { return Escape{std::string(rest.substr(0, 2)), 2, false}; };
  if (rest.size() < 2) return {std::string(rest), rest.size(), false};
  const char c = rest[1];
  // Inside a class the members go in bare, because the class is already open. Outside a class they
  // get their own brackets.
  if (c == 's') {
    return {in_class ? R"(\s\v\p{Z}\x{85})" : R"([\s\v\p{Z}\x{85}])", 2, true};
  }
  if (c == 'S') {
    if (in_class) return unchanged();
    return {R"([^\s\v\p{Z}\x{85}])", 2, true};
  }
  constexpr std::string_view kAlphabetic = R"(\p{Alphabetic})";
  if (rest.starts_with(kAlphabetic)) {
    return {in_class ? R"(\p{L}\p{Nl})" : R"([\p{L}\p{Nl}])", kAlphabetic.size(), true};
  }
  if (c == 'u' || c == 'U') {
    if (rest.size() > 2 && rest[2] == '{') {
      // Only the braced form is tried once a brace follows.
      const size_t close = rest.find('}', 3);
      // With no closing brace, or non-hex text inside, only the backslash and letter are consumed,
      // and translateRegex copies the brace as plain text.
      if (close == std::string_view::npos || !isHex(rest.substr(3, close - 3))) return unchanged();
      return {"\\x{" + std::string(rest.substr(3, close - 3)) + "}", close + 1, true};
    }
    const size_t digits = c == 'u' ? 4 : 8;
    if (rest.size() < 2 + digits || !isHex(rest.substr(2, digits))) return unchanged();
    return {"\\x{" + std::string(rest.substr(2, digits)) + "}", 2 + digits, true};
  }
  return unchanged();
}

// Copies the pattern byte by byte, tracking whether it is inside a bracket class so that
// translateEscape picks the bare or the bracketed form.
std::string translateRegex(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  bool class_just_opened = false;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      Escape e = translateEscape(pattern.substr(i), in_class);
      out += e.replacement;
      i += e.consumed;
      class_just_opened = false;
      continue;
    }
    if (c == '[' && !in_class) {
      out += c;
      ++i;
      if (i < pattern.size() && pattern[i] == '^') {
        out += '^';
        ++i;
      }
      in_class = true;
      class_just_opened = true;
      continue;
    }
    if (c == ']' && in_class) {
      out += c;
      ++i;
      // A ']' first in a class is a member, not the end.
      if (!class_just_opened) in_class = false;
      class_just_opened = false;
      continue;
    }
    out += c;
    ++i;
    class_just_opened = false;
  }
  return out;
}

// The id and aliases come from the decoded manifest unchanged; only the rules are compiled.
base::Result<RuleSet> parseRuleSet(std::string_view data) {
  base::Result<RawRuleSet> raw = decodeRuleSet(data);
  if (!raw.ok()) return raw.error();
  if (base::Error err = validateManifest(*raw)) return err;
  base::Result<std::vector<CompiledRule>> rules = compileRules(raw->rules);
  if (!rules.ok()) return rules.error();
  return RuleSet{raw->id, raw->aliases, std::move(*rules)};
}

base::Result<RuleSet> applyOverlay(const RuleSet& base_set, std::string_view data) {
  base::Result<RawRuleSet> raw = decodeRuleSet(data);
  if (!raw.ok()) return raw.error();
  // An overlay must name the same id as its base set. It is checked as a whole manifest, so it
  // needs at least one rule of its own.
  if (raw->id != base_set.id) {
    return base::Errorf("overlay for %q applied to %q", raw->id, base_set.id);
  }
  if (base::Error err = validateManifest(*raw)) return err;
  std::set<std::string, std::less<>> ids;
  for (const CompiledRule& rule : base_set.rules) ids.insert(rule.id);
  // Ids are inserted as they are checked, so a duplicate within the overlay fails as well as one
  // that repeats a base rule.
  for (const RawRule& rule : raw->rules) {
    if (!ids.insert(rule.id).second) {
      return base::Errorf("overlay rule %q collides with another rule", rule.id);
    }
  }
  base::Result<std::vector<CompiledRule>> rules = compileRules(raw->rules);
  if (!rules.ok()) return rules.error();
  // Overlay aliases are not used. The result is a copy of the base set with the overlay's rules
  // appended after the base rules.
  RuleSet out = base_set;
  for (CompiledRule& rule : *rules) out.rules.push_back(std::move(rule));
  return out;
}

namespace {

// tomlFiles lists dir/*.toml in lexical order; a missing folder has none.
base::Result<std::vector<std::string>> tomlFiles(const base::EmbedFS& files, std::string_view dir) {
  auto entries = files.ReadDir(dir);
  if (!entries.ok()) {
    // A missing folder yields an empty list rather than an error. Other read errors stop loading.
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<std::string>{};
    return entries.error();
  }
  std::vector<std::string> paths;
  for (const auto& entry : *entries) {
    if (entry.name.ends_with(".toml")) paths.push_back(std::string(dir) + "/" + entry.name);
  }
  return paths;
}

}  // namespace

base::Result<std::vector<RuleSet>> loadRuleSets(const base::EmbedFS& files) {
  std::vector<RuleSet> sets;
  // Maps a vendored id to its index in sets. A later file with the same id takes over the entry,
  // but both sets stay in sets.
  std::map<std::string, size_t, std::less<>> position;
  auto ruziz = tomlFiles(files, "manifests/ruziz");
  if (!ruziz.ok()) return ruziz.error();
  for (const std::string& path : *ruziz) {
    base::Result<std::string_view> data = files.ReadFile(path);
    if (!data.ok()) return data.error();
    base::Result<RuleSet> set = parseRuleSet(*data);
    if (!set.ok()) return base::Errorf("parsing %s: %w", path, set.error());
    position[set->id] = sets.size();
    sets.push_back(std::move(*set));
  }
  auto local = tomlFiles(files, "manifests/local");
  if (!local.ok()) return local.error();
  for (const std::string& path : *local) {
    base::Result<std::string_view> data = files.ReadFile(path);
    if (!data.ok()) return data.error();
    // The overlay's id is its file name without .toml. The '/' is always present because tomlFiles
    // joined the path.
    std::string_view id = path;
    id.remove_prefix(id.rfind('/') + 1);
    id.remove_suffix(std::string_view(".toml").size());
    auto it = position.find(id);
    if (it == position.end()) return base::Errorf("overlay %s: no vendored manifest %q", path, id);
    base::Result<RuleSet> merged = applyOverlay(sets[it->second], *data);
    if (!merged.ok()) return base::Errorf("overlay %s: %w", path, merged.error());
    sets[it->second] = std::move(*merged);
  }
  return sets;
}

base::Result<std::unique_ptr<Registry>> buildRegistry(const base::EmbedFS& files) {
  base::Result<std::vector<RuleSet>> sets = loadRuleSets(files);
  if (!sets.ok()) return base::Errorf("detect: %w", sets.error());
  auto registry = std::make_unique<Registry>();
  for (RuleSet& set : *sets) {
    // Only the id decides, not the aliases.
    if (contains(hookAuthorityLabels, set.id) || !contains(runtimeScreenAgent, set.id)) continue;
    const RuleSet& kept = registry->sets.emplace_back(std::move(set));
    std::vector<std::string_view> labels = {kept.id};
    labels.insert(labels.end(), kept.aliases.begin(), kept.aliases.end());
    // The id and every alias each map to the kept set. A label already taken by an earlier set
    // fails the whole build.
    for (std::string_view label : labels) {
      if (!registry->by_label.emplace(std::string(label), &kept).second) {
        return base::Errorf("detect: agent label %q is claimed by two manifests", label);
      }
    }
  }
  return registry;
}

std::unique_ptr<Registry> registryOrDie(const base::EmbedFS& files) {
  base::Result<std::unique_ptr<Registry>> registry = buildRegistry(files);
  if (registry.ok()) return std::move(*registry);
  std::fprintf(stderr, "%s\n", registry.error().message().c_str());
  std::fflush(stderr);
  std::abort();
}

const Registry& enabledRuleSets() {
  static std::once_flag once;
  static std::unique_ptr<Registry> registry;
  // call_once builds the registry on the first call, even when callers run concurrently. Every
  // later call returns the same registry, and a failed build aborts the process.
  std::call_once(once, [] { registry = registryOrDie(manifestFiles()); });
  return *registry;
}

}  // namespace tv::detect
