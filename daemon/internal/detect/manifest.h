#pragma once

// Rule manifests: strict decoding, validation, compilation into matchers,
// overlays and the registry of agent labels. Internal to package detect.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"
#include "base/result.h"
#include "detect/regions.h"

namespace re2 {
class RE2;
}

namespace tv::detect {

// Limits of one manifest file; they bound the work of one evaluation.
inline constexpr int64_t engineVersion = 3;
inline constexpr size_t maxRulesPerManifest = 128;
inline constexpr int maxGateDepth = 8;  // the rule's own gate has depth 0
inline constexpr int maxTotalGates = 512;
inline constexpr size_t maxMatchersPerGate = 32;
inline constexpr int maxTotalMatchers = 1024;
inline constexpr size_t maxMatcherChars = 512;  // code points, as written
inline constexpr int64_t topNonEmptyLinesEngineVersion = 3;

// Gate is a condition on a region's text, as written in a manifest.
struct Gate {
  std::vector<std::string> contains;
  std::vector<std::string> regex;
  std::vector<std::string> line_regex;
  std::vector<Gate> all;
  std::vector<Gate> any;
  std::vector<Gate> not_;  // `not` is a C++ keyword
};

// RawRule is one decoded rule; its own gate's keys stand in the rule's table.
struct RawRule : Gate {
  std::string id;
  std::string state;
  int64_t priority = 0;
  std::string region;
  bool visible_idle = false;
  bool visible_blocker = false;
  bool visible_working = false;
  bool skip_state_update = false;
};

// RawRuleSet is one decoded manifest file.
struct RawRuleSet {
  std::string id;
  std::string version;
  int64_t min_engine_version = 0;
  std::string updated_at;
  std::vector<std::string> aliases;
  std::vector<RawRule> rules;
};

// GateTotals counts over one manifest file while it is validated.
struct GateTotals {
  int gates = 0;
  int matchers = 0;
};

// CompiledGate holds the matchers ready to run; patterns are shared
// read-only and safe to match from many threads at once.
struct CompiledGate {
  std::vector<std::string> contains;  // lower-cased
  std::vector<std::shared_ptr<const re2::RE2>> regex;
  std::vector<std::shared_ptr<const re2::RE2>> line_regex;
  std::vector<CompiledGate> all;
  std::vector<CompiledGate> any;
  std::vector<CompiledGate> not_;
  bool needs_lower = false;  // some gate in this tree has contains strings

  // Reports whether the gate holds for text; lower is text lower-cased, and
  // is only read when needs_lower is set.
  bool matches(std::string_view text, std::string_view lower) const;
};

struct CompiledRule {
  std::string id;
  std::string state;
  int64_t priority = 0;
  std::string region;  // as written, "whole_recent" when it was empty
  RegionSpec region_spec;
  bool visible_blocker = false;
  bool visible_idle = false;
  bool skip_state_update = false;
  CompiledGate gate;
};

// RuleSet is one loaded manifest with its overlays applied; never changed
// once built.
struct RuleSet {
  std::string id;
  std::vector<std::string> aliases;
  std::vector<CompiledRule> rules;  // evaluation order
};

base::Result<RawRuleSet> decodeRuleSet(std::string_view data);
base::Error validateManifest(const RawRuleSet& raw);
base::Error validateRule(const RawRuleSet& raw, const RawRule& rule, GateTotals& totals);
base::Error validateGate(const Gate& gate, std::string_view context, int depth, bool negated,
                         GateTotals& totals);
base::Result<std::vector<CompiledRule>> compileRules(const std::vector<RawRule>& rules);

// translateRegex rewrites the manifests' pattern dialect (\s as Unicode white
// space, \p{Alphabetic}, \u and \U escapes) into RE2 syntax.
std::string translateRegex(std::string_view pattern);
struct Escape {
  std::string replacement;
  size_t consumed = 0;
  bool ok = false;  // false: not one of the rewritten forms
};
// translateEscape rewrites the escape at the start of rest (rest[0] is '\').
Escape translateEscape(std::string_view rest, bool in_class);
// isHex reports whether text is one or more hex digits.
bool isHex(std::string_view text);

// parseRuleSet decodes, validates and compiles one vendored manifest.
base::Result<RuleSet> parseRuleSet(std::string_view data);
// applyOverlay appends the rules of an overlay file to a loaded rule set.
base::Result<RuleSet> applyOverlay(const RuleSet& base_set, std::string_view data);
// loadRuleSets loads manifests/ruziz/*.toml of files, then merges each
// manifests/local/*.toml into the rule set it names.
base::Result<std::vector<RuleSet>> loadRuleSets(const base::EmbedFS& files);

// Agents whose state comes from their hooks, never from the screen.
inline constexpr std::string_view hookAuthorityLabels[] = {
    "pi", "omp", "mastracode", "hermes", "opencode", "kilo", "kimi"};
// The agents whose rule sets are registered.
inline constexpr std::string_view runtimeScreenAgent[] = {
    "agy",    "amp",  "claude", "cline", "codex", "copilot", "cursor",   "devin", "droid",
    "gemini", "grok", "kiro",   "letta", "maki",  "muse",    "qodercli", "qwen"};

// Registry maps agent labels to the registered rule sets.
struct Registry {
  std::deque<RuleSet> sets;  // registered, in load order; a deque keeps addresses
  std::map<std::string, const RuleSet*, std::less<>> by_label;
};

// buildRegistry loads files and registers the screen-detected agents; a
// label claimed twice is an error.
base::Result<std::unique_ptr<Registry>> buildRegistry(const base::EmbedFS& files);
// registryOrDie is buildRegistry that stops the program on failure: the
// files are part of the program, so a failure marks a defective build.
std::unique_ptr<Registry> registryOrDie(const base::EmbedFS& files);
// enabledRuleSets is the registry of the built-in manifests, built once on
// first use by whichever thread comes first; read-only afterwards.
const Registry& enabledRuleSets();

struct Snapshot;
struct Result;
// evaluate classifies a snapshot by one rule set: the matching rule of
// highest priority decides, the earliest on a tie.
Result evaluate(const RuleSet& set, const Snapshot& snapshot);

// The manifests built into the program (generated by tv_embed_files).
const base::EmbedFS& manifestFiles();

}  // namespace tv::detect
