/*
 * Exercises the manifest pipeline through tables of small cases: strict TOML decoding, validation
 * against the limits in manifest.h, regex dialect translation, compilation, overlay loading and
 * the agent-label registry. Each table row gives a name, an input and the expected error message
 * or its start, and runs under SCOPED_TRACE so a failure names its row. Inputs are either TOML
 * text or RawRuleSet values built by the helpers below, which start from a rule that already
 * validates so that each case changes one thing. Loader and registry cases build an in-memory
 * EmbedFS from path and text pairs.
 */
#include "detect/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/strings.h"

namespace tv::detect {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A rule that passes validation on its own: a known state and one positive matcher ("x"). Cases
// mutate a copy to trigger exactly one error.
RawRule Rule(std::string id) {
  RawRule rule;
  rule.id = std::move(id);
  rule.state = "working";
  rule.contains = {"x"};
  return rule;
}

// Wraps rules in a manifest with id "m" and min_engine_version left at 0, so no engine requirement
// is declared.
RawRuleSet Manifest(std::vector<RawRule> rules) {
  RawRuleSet raw;
  raw.id = "m";
  raw.rules = std::move(rules);
  return raw;
}

// Nested builds a gate chain of the given depth below the rule's own gate,
// each level in the list named by kind ("all", "any" or "not").
RawRule Nested(int depth, std::string_view kind) {
  // g always points at the innermost gate. Each new level goes into a list of the gate just
  // pushed, never into a vector that already holds g, so earlier pointers are not invalidated.
  // Every level carries contains = {"y"} so that only its depth can fail validation.
  RawRule rule = Rule("r");
  Gate* g = &rule;
  for (int i = 0; i < depth; ++i) {
    std::vector<Gate>& list = kind == "all" ? g->all : kind == "any" ? g->any : g->not_;
    list.push_back(Gate{{"y"}, {}, {}, {}, {}, {}});
    g = &list.back();
  }
  return rule;
}

// Maps success to "<ok>" so tables can list passing and failing cases with one string comparison.
std::string Message(const base::Error& err) { return err ? err.message() : "<ok>"; }

// Unknown keys are collected and reported together, in document order, with nested keys given by
// their dotted path. A type or syntax error instead reports the line and the last key, and wins
// over stray keys in the same file.
TEST(DecodeTest, StrictDecodingErrors) {
  struct Case {
    const char* name;
    const char* toml;
    const char* want;  // the whole message, or its start
  };
  const Case cases[] = {
      {"stray key in a rule", "id = 'm'\n[[rules]]\nid = 'r'\ncolour = 'red'\n",
       "unknown fields: rules.colour"},
      {"stray top-level key", "id = 'm'\ncolour = 1\n[[rules]]\nid = 'r'\n",
       "unknown fields: colour"},
      {"all stray keys in document order, nested ones by path",
       "zeta = 1\nid = 'm'\n[[rules]]\nid = 'r'\nshade = 2\nall = [{contains = ['a'], tint = "
       "3}]\n[[rules]]\nid = 's'\nalpha = 4\n",
       "unknown fields: zeta, rules.shade, rules.all.tint, rules.alpha"},
      {"keys under a stray table are reported too", "id = 'm'\n[extra]\na = 1\n",
       "unknown fields: extra, extra.a"},
      {"a sub-table gate with a stray key",
       "id = 'm'\n[[rules]]\nid = 'r'\n[[rules.not]]\ncontains = ['a']\nhue = 1\n",
       "unknown fields: rules.not.hue"},
      {"wrong type", "id = 'm'\n[[rules]]\nid = 'r'\npriority = 'high'\n",
       "toml: line 4 (last key \"rules.priority\"): incompatible types: TOML value has type "
       "string; destination has type integer"},
      {"a string where a list belongs", "id = 'm'\naliases = 'a'\n",
       "toml: line 2 (last key \"aliases\"): incompatible types"},
      {"a number inside a list of strings", "id = 'm'\n[[rules]]\nid = 'r'\nregex = ['a', 1]\n",
       "toml: line 4 (last key \"rules.regex\"): incompatible types: TOML value has type integer"},
      {"rules as a table", "id = 'm'\n[rules]\nid = 'r'\n", "toml: line 2 (last key \"rules\")"},
      {"a type error wins over stray keys", "colour = 1\nid = 2\n", "toml: line 2"},
      {"syntax error", "id = 'm'\n[[rules]\n", "toml: line 2"},
  };
  // StartsWith lets a case give only the stable start of a long TOML library message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<RawRuleSet> raw = decodeRuleSet(c.toml);
    ASSERT_FALSE(raw.ok());
    EXPECT_THAT(raw.error().message(), StartsWith(c.want));
  }
}

// Upper-case keys such as ID, Version and PRIORITY decode into their fields. Inline tables and
// [[rules.not]] sub-tables both fill gate lists, and [[rules.not.not]] nests under the last not
// element.
TEST(DecodeTest, ReadsEveryFieldAndFoldsKeyCase) {
  base::Result<RawRuleSet> raw = decodeRuleSet(R"(
ID = "m"
Version = "1.2"
min_engine_version = 2
updated_at = "2026-01-01"
aliases = ["a", "b c"]

[[rules]]
id = "r"
state = "blocked"
PRIORITY = -5
region = "osc_title"
visible_idle = true
visible_blocker = true
visible_working = true
skip_state_update = false
contains = ["c"]
regex = ["re"]
line_regex = ["lr"]
all = [{ contains = ["a1"] }]
any = [{ regex = ["y1"] }, { line_regex = ["y2"] }]

[[rules.not]]
contains = ["n1"]
[[rules.not.not]]
contains = ["n2"]
)");
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(raw->id, "m");
  EXPECT_EQ(raw->version, "1.2");
  EXPECT_EQ(raw->min_engine_version, 2);
  EXPECT_EQ(raw->updated_at, "2026-01-01");
  EXPECT_EQ(raw->aliases, (std::vector<std::string>{"a", "b c"}));
  ASSERT_EQ(raw->rules.size(), 1u);
  const RawRule& r = raw->rules[0];
  EXPECT_EQ(r.state, "blocked");
  EXPECT_EQ(r.priority, -5);
  EXPECT_EQ(r.region, "osc_title");
  EXPECT_TRUE(r.visible_idle && r.visible_blocker && r.visible_working);
  EXPECT_FALSE(r.skip_state_update);
  EXPECT_EQ(r.contains, std::vector<std::string>{"c"});
  EXPECT_EQ(r.regex, std::vector<std::string>{"re"});
  EXPECT_EQ(r.line_regex, std::vector<std::string>{"lr"});
  ASSERT_EQ(r.all.size(), 1u);
  EXPECT_EQ(r.all[0].contains, std::vector<std::string>{"a1"});
  ASSERT_EQ(r.any.size(), 2u);
  EXPECT_EQ(r.any[1].line_regex, std::vector<std::string>{"y2"});
  ASSERT_EQ(r.not_.size(), 1u);
  ASSERT_EQ(r.not_[0].not_.size(), 1u);
  EXPECT_EQ(r.not_[0].not_[0].contains, std::vector<std::string>{"n2"});
}

// The folded key comes first and the exact one second; the value of the exact-case key is the one
// kept.
TEST(DecodeTest, ExactKeyWinsOverFoldedOne) {
  base::Result<RawRuleSet> raw = decodeRuleSet("ID = 'folded'\nid = 'exact'\n");
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(raw->id, "exact");
}

TEST(ValidateTest, RulesAndLimits) {
  // Builds the baseline one-rule manifest and applies one change to it.
  auto with = [](auto change) {
    RawRuleSet raw = Manifest({Rule("r")});
    change(raw);
    return raw;
  };
  auto many_rules = [](size_t n) {
    std::vector<RawRule> rules;
    for (size_t i = 0; i < n; ++i) rules.push_back(Rule("r"));
    return Manifest(rules);
  };
  auto matchers = [](size_t n) {
    RawRule rule = Rule("r");
    // Spreads n matchers over the three kinds, with the remainder going to contains. For n = 33
    // that is 11 contains, 11 regex and 11 line_regex; for n = 32 it is 12, 10 and 10. assign
    // replaces the baseline "x".
    rule.contains.assign(n / 3 + n % 3, "c");
    rule.regex.assign(n / 3, "x");
    rule.line_regex.assign(n / 3, "y");
    return Manifest({rule});
  };
  // gates(n): n gates in the file, each rule's own gate counted.
  auto gates = [](int n) {
    std::vector<RawRule> rules;
    // The rule's own gate plus 7 nested levels gives 8 gates per rule, and 64 rules give exactly
    // 512 gates, the file limit.
    for (int i = 0; i < 64; ++i) rules.push_back(Nested(7, "all"));  // 8 gates each
    // One extra gate anywhere makes 513. Only this comparison reads n, so the helper yields 512 or
    // 513 gates.
    if (n > 512) rules.back().all[0].any.push_back(Gate{{"z"}, {}, {}, {}, {}, {}});
    return Manifest(rules);
  };
  // total(n): n matchers over the file, 32 to a rule.
  auto total = [](int n) {
    std::vector<RawRule> rules;
    // Chunks of 32 keep every rule at the per-rule limit of maxMatchersPerGate, so only the file
    // total can fail. For n = 1025 that is 32 full rules plus one rule with a single contains.
    for (int left = n; left > 0; left -= 32) {
      RawRule rule = Rule("r");
      rule.contains.assign(static_cast<size_t>(std::min(left, 32)), "c");
      rules.push_back(rule);
    }
    return Manifest(rules);
  };
  auto long_matcher = [](size_t n) {
    RawRule rule = Rule("r");
    // "é" takes two bytes in UTF-8, so 512 of them are 1024 bytes. The limit must count code
    // points for the 512 case to pass.
    rule.regex = {base::Repeat("é", n)};  // code points, not bytes
    return Manifest({rule});
  };

  struct Case {
    const char* name;
    RawRuleSet raw;
    const char* want;
  };
  const Case cases[] = {
      {"blank id", with([](RawRuleSet& m) { m.id = " \t"; }), "manifest id must not be empty"},
      {"engine too new", with([](RawRuleSet& m) { m.min_engine_version = 4; }),
       "manifest \"m\" requires engine 4, this engine is 3"},
      {"engine at the limit", with([](RawRuleSet& m) { m.min_engine_version = 3; }), "<ok>"},
      {"no rules", Manifest({}), "manifest must contain at least one rule"},
      {"128 rules", many_rules(128), "<ok>"},
      {"129 rules", many_rules(129), "manifest contains 129 rules, max is 128"},
      {"blank rule id", with([](RawRuleSet& m) { m.rules[0].id = " "; }),
       "rule \" \": rule id must not be empty"},
      {"state is case-sensitive", with([](RawRuleSet& m) { m.rules[0].state = "Working"; }),
       "rule \"r\": unknown state \"Working\""},
      {"no state", with([](RawRuleSet& m) { m.rules[0].state = ""; }), "<ok>"},
      {"skip with a real state", with([](RawRuleSet& m) {
         // skip_state_update is only accepted together with state "unknown".
         m.rules[0].skip_state_update = true;
         m.rules[0].state = "idle";
       }),
       "rule \"r\": skip_state_update requires state = \"unknown\""},
      {"skip with evidence", with([](RawRuleSet& m) {
         // Even with state "unknown", any visible_* flag makes skip_state_update invalid.
         m.rules[0].skip_state_update = true;
         m.rules[0].state = "unknown";
         m.rules[0].visible_working = true;
       }),
       "rule \"r\": skip_state_update with visible state evidence"},
      {"unknown region", with([](RawRuleSet& m) { m.rules[0].region = "middle"; }),
       "rule \"r\": unknown region \"middle\""},
      {"top lines without a declared engine",
       with([](RawRuleSet& m) { m.rules[0].region = "top_non_empty_lines(20)"; }), "<ok>"},
      {"top lines needing engine 3", with([](RawRuleSet& m) {
         // The leading space shows the region is trimmed before the top_non_empty_lines check. A
         // declared engine below 3 then fails, while the undeclared 0 of the previous case passes.
         m.min_engine_version = 2;
         m.rules[0].region = " top_non_empty_lines(20)";
       }),
       "rule \"r\": uses top_non_empty_lines but min_engine_version is below 3"},
      {"top lines at engine 3", with([](RawRuleSet& m) {
         m.min_engine_version = 3;
         m.rules[0].region = "top_non_empty_lines(20)";
       }),
       "<ok>"},
      {"depth 8", Manifest({Nested(8, "all")}), "<ok>"},
      {"depth 9 under all", Manifest({Nested(9, "all")}),
       "rule \"r\": all gate exceeds max gate depth 8"},
      {"depth 9 under any", Manifest({Nested(9, "any")}),
       "rule \"r\": any gate exceeds max gate depth 8"},
      {"depth 9 under not", Manifest({Nested(9, "not")}),
       "rule \"r\": not gate exceeds max gate depth 8"},
      {"32 direct matchers", matchers(32), "<ok>"},
      {"33 direct matchers", matchers(33), "rule \"r\": rule has 33 direct matchers, max is 32"},
      {"512 gates", gates(512), "<ok>"},
      {"513 gates", gates(513), "rule \"r\": manifest exceeds max gate count 512"},
      {"1024 matchers", total(1024), "<ok>"},
      {"1025 matchers", total(1025), "rule \"r\": manifest exceeds max matcher count 1024"},
      {"512 code points", long_matcher(512), "<ok>"},
      {"513 code points", long_matcher(513), "rule \"r\": rule matcher exceeds max length 512"},
  };
  // Each case is validated as a whole manifest, so per-rule errors carry the rule id prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(validateManifest(c.raw)), c.want);
  }
}

// A rule, and each all element, needs a positive matcher. A not element needs only some matcher,
// even if that is just a nested not. An any list counts as a rule's positive part.
TEST(ValidateTest, PositiveMatchers) {
  auto rule_with = [](auto change) {
    RawRule rule = Rule("r");
    change(rule);
    return Manifest({rule});
  };
  const Gate contains_a{{"a"}, {}, {}, {}, {}, {}};
  struct Case {
    const char* name;
    RawRuleSet raw;
    const char* want;
  };
  const Case cases[] = {
      {"a not holding only a nested not", rule_with([&](RawRule& r) {
         // A not gate whose only content is another not is accepted.
         r.not_ = {Gate{{}, {}, {}, {}, {}, {contains_a}}};
       }),
       "<ok>"},
      {"a rule with only a not", rule_with([&](RawRule& r) {
         r.contains.clear();
         r.not_ = {contains_a};
       }),
       "rule \"r\": rule must contain a positive matcher"},
      {"an empty not element", rule_with([](RawRule& r) { r.not_ = {Gate{}}; }),
       "rule \"r\": not gate must contain a matcher"},
      {"an empty all element", rule_with([](RawRule& r) { r.all = {Gate{}}; }),
       "rule \"r\": all gate must contain a positive matcher"},
      {"negation is not inherited", rule_with([&](RawRule& r) {
         // An all gate nested in a not is checked as positive again: being under a negation does
         // not relax its rule.
         r.not_ = {Gate{{}, {}, {}, {Gate{}}, {}, {}}};
       }),
       "rule \"r\": all gate must contain a positive matcher"},
      {"a rule whose positive part is an any list", rule_with([&](RawRule& r) {
         r.contains.clear();
         r.any = {contains_a};
       }),
       "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(validateManifest(c.raw)), c.want);
  }
}

TEST(TranslateRegexTest, Rewrites) {
  const char* const cases[][2] = {
      {R"(a\s+b)", R"(a[\s\v\p{Z}\x{85}]+b)"},  // the quantifier takes the whole class
      {R"([\s,])", R"([\s\v\p{Z}\x{85},])"},
      {R"([]\s])", R"([]\s\v\p{Z}\x{85}])"},  // a class opening with ']' goes on
      {R"([^]\s])", R"([^]\s\v\p{Z}\x{85}])"},
      {R"([a]\s)", R"([a][\s\v\p{Z}\x{85}])"},  // ']' closes an ordinary class
      {R"(\S)", R"([^\s\v\p{Z}\x{85}])"},
      {R"([\S])", R"([\S])"},
      {R"(\p{Alphabetic}+)", R"([\p{L}\p{Nl}]+)"},
      {R"([\p{Alphabetic}_])", R"([\p{L}\p{Nl}_])"},
      {R"(\u00e9)", R"(\x{00e9})"},
      {R"(\u{00e9})", R"(\x{00e9})"},
      {R"(\U0001F600)", R"(\x{0001F600})"},
      {R"(\U{1F600})", R"(\x{1F600})"},
      {R"(\u{})", R"(\u{})"},
      {R"(\u12)", R"(\u12)"},
      {R"(\u{12)", R"(\u{12)"},
      {R"(\u{zz}1234)", R"(\u{zz}1234)"},  // a brace means only the braced form is tried
      {R"(\\s)", R"(\\s)"},
      {R"(\d\.)", R"(\d\.)"},
      {R"(a\)", R"(a\)"},
      {R"([[:alpha:]\s])", R"([[:alpha:][\s\v\p{Z}\x{85}]])"},  // the first ']' ends the class
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(translateRegex(in), want);
  }
  // An empty string is not hex: one or more digits are required.
  EXPECT_TRUE(isHex("09afAF"));
  EXPECT_FALSE(isHex(""));
  EXPECT_FALSE(isHex("0g"));
}

// Compiles the translated patterns with RE2 to show that the rewritten \s accepts a no-break
// space, a vertical tab and an em space, which the plain RE2 \s does not.
TEST(TranslateRegexTest, RewrittenPatternsMatchUnicode) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {R"(^a\sb$)", "a\u00a0b", true},  // no-break space
      {R"(^a\sb$)", "a\vb", true},      {R"(^a\sb$)", "a\u2003b", true},
      {R"(^a\Sb$)", "a\u00a0b", false}, {R"(^\p{Alphabetic}+$)", "été", true},
      {R"(^\u00e9$)", "é", true},       {R"(^\U{1F600}$)", "\U0001F600", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Each translated pattern must still compile; ok() guards against a rewrite producing invalid
    // RE2 syntax.
    re2::RE2 re(translateRegex(c.pattern));
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, re), c.want);
  }
}

TEST(CompileTest, BadPatternNamesTheRule) {
  // The C++ '\\' yields a TOML literal 'a\', whose trailing backslash translateRegex leaves alone
  // and RE2 rejects. The error carries the id of the rule it came from.
  base::Result<RuleSet> set = parseRuleSet("id = 'm'\n[[rules]]\nid = 'r'\nregex = ['a\\']\n");
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.error().message(), StartsWith("rule \"r\": "));
  // A bad pattern inside a nested all gate is still reported under its rule's id, followed by
  // RE2's own message.
  set = parseRuleSet("id = 'm'\n[[rules]]\nid = 'q'\nall = [{regex = ['(']}]\n");
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.error().message(), StartsWith("rule \"q\": missing )"));
}

// Compilation lower-cases contains strings, non-ASCII letters included, and sets needs_lower on a
// gate tree that has any contains strings. An empty region is stored as "whole_recent". A written
// region is kept untrimmed while region_spec is parsed from its trimmed form.
TEST(CompileTest, KeepsFieldsAndLowersContains) {
  base::Result<RuleSet> set = parseRuleSet(R"(
id = "m"
aliases = ["m2"]
[[rules]]
id = "r"
state = "blocked"
priority = 7
visible_blocker = true
visible_idle = true
contains = ["ÉTÉ Mixed"]
any = [{ contains = ["A"] }]
[[rules]]
id = "s"
state = "unknown"
skip_state_update = true
region = " bottom_lines(3) "
regex = ["x"]
)");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->id, "m");
  EXPECT_EQ(set->aliases, std::vector<std::string>{"m2"});
  ASSERT_EQ(set->rules.size(), 2u);
  const CompiledRule& r = set->rules[0];
  EXPECT_EQ(r.region, "whole_recent");
  EXPECT_EQ(r.priority, 7);
  EXPECT_TRUE(r.visible_blocker && r.visible_idle);
  EXPECT_EQ(r.gate.contains, std::vector<std::string>{"été mixed"});
  EXPECT_EQ(r.gate.any[0].contains, std::vector<std::string>{"a"});
  EXPECT_TRUE(r.gate.needs_lower);
  const CompiledRule& s = set->rules[1];
  EXPECT_EQ(s.region, " bottom_lines(3) ");  // stored as written
  EXPECT_EQ(s.region_spec, (RegionSpec{RegionKind::kBottomLines, 3}));
  EXPECT_TRUE(s.skip_state_update);
  EXPECT_FALSE(s.gate.needs_lower);
}

// A vendored manifest with one rule, "weak_blocker", used as the base for the overlay cases.
constexpr const char* kCodex = R"(
id = "codex"
[[rules]]
id = "weak_blocker"
state = "blocked"
contains = ["a"]
)";

// Builds an overlay for manifest id with one blocked rule per comma-separated rule id; %q writes
// the values as quoted strings.
std::string Overlay(std::string_view id, std::string_view rule_ids) {
  std::string text = base::Sprintf("id = %q\n", id);
  for (const std::string& rule : base::Split(rule_ids, ",")) {
    text += base::Sprintf("[[rules]]\nid = %q\nstate = \"blocked\"\ncontains = [\"b\"]\n", rule);
  }
  return text;
}

// Overlay failures are prefixed "overlay <path>: " and vendored ones "parsing <path>: ". Overlays
// are decoded and validated as full manifests, and their rule ids must not repeat either the
// vendored rules or each other.
TEST(LoadTest, OverlaysAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* want;
  };
  const Case cases[] = {
      {"overlay for no vendored manifest",
       {{"manifests/ruziz/codex.toml", kCodex},
        {"manifests/local/nope.toml", Overlay("nope", "x")}},
       "overlay manifests/local/nope.toml: no vendored manifest \"nope\""},
      {"overlay naming another manifest",
       {{"manifests/ruziz/codex.toml", kCodex},
        {"manifests/local/codex.toml", Overlay("claude", "x")}},
       "overlay manifests/local/codex.toml: overlay for \"claude\" applied to \"codex\""},
      {"overlay rule colliding with a vendored one",
       {{"manifests/ruziz/codex.toml", kCodex},
        {"manifests/local/codex.toml", Overlay("codex", "weak_blocker")}},
       "overlay manifests/local/codex.toml: overlay rule \"weak_blocker\" collides with another "
       "rule"},
      {"two overlay rules with one id",
       {{"manifests/ruziz/codex.toml", kCodex},
        {"manifests/local/codex.toml", Overlay("codex", "x,x")}},
       "overlay manifests/local/codex.toml: overlay rule \"x\" collides with another rule"},
      {"overlay with a stray key",
       {{"manifests/ruziz/codex.toml", kCodex},
        {"manifests/local/codex.toml", "id = 'codex'\nshade = 1\n"}},
       "overlay manifests/local/codex.toml: unknown fields: shade"},
      {"overlay without rules",
       {{"manifests/ruziz/codex.toml", kCodex}, {"manifests/local/codex.toml", "id = 'codex'\n"}},
       "overlay manifests/local/codex.toml: manifest must contain at least one rule"},
      {"overlay with a bad pattern",
       {{"manifests/ruziz/codex.toml", kCodex},
        {"manifests/local/codex.toml",
         "id = 'codex'\n[[rules]]\nid = 'x'\nstate = 'idle'\nregex = ['(']\n"}},
       "overlay manifests/local/codex.toml: rule \"x\": missing )"},
      {"vendored manifest failing validation",
       {{"manifests/ruziz/codex.toml", kCodex},
        {"manifests/ruziz/claude.toml",
         "id = 'claude'\n[[rules]]\nid = 'r'\ncontains = ['a']\nnot = [{}]\n"}},
       "parsing manifests/ruziz/claude.toml: rule \"r\": not gate must contain a matcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copy builds an in-memory file set from the path and text pairs.
    base::Result<std::vector<RuleSet>> sets = loadRuleSets(base::EmbedFS::Copy(c.files));
    ASSERT_FALSE(sets.ok());
    EXPECT_THAT(sets.error().message(), StartsWith(c.want));
  }
}

TEST(LoadTest, OrderAndOverlayMerge) {
  // Besides the two manifests, the set holds a non-.toml file in the vendored folder and a file
  // outside the manifests folders. Both are skipped, or the "garbage" text would fail decoding.
  base::EmbedFS files = base::EmbedFS::Copy({
      {"manifests/ruziz/b.toml",
       "id = 'copilot'\naliases = ['ghcs']\n[[rules]]\nid = "
       "'one'\ncontains = ['a']\n"},
      {"manifests/ruziz/a.toml", kCodex},
      {"manifests/ruziz/notes.txt", "not a manifest"},
      {"manifests/local/copilot.toml",
       "id = 'copilot'\naliases = ['ignored']\nversion = 'x'\n[[rules]]\nid = 'two'\ncontains = "
       "['b']\n"},
      {"elsewhere/x.toml", "garbage"},
  });
  base::Result<std::vector<RuleSet>> sets = loadRuleSets(files);
  ASSERT_TRUE(sets.ok()) << sets.error();
  ASSERT_EQ(sets->size(), 2u);
  // Sets come out in path order, so a.toml (codex) precedes b.toml (copilot).
  EXPECT_EQ((*sets)[0].id, "codex");  // by path: a.toml first
  const RuleSet& copilot = (*sets)[1];
  // The overlay applies to the vendored set whose id matches, even though that set lives in
  // b.toml.
  EXPECT_EQ(copilot.id, "copilot");  // chosen by id, not file name
  // Only the overlay's rules are merged: its aliases and version are dropped, and its rules follow
  // the vendored ones.
  EXPECT_EQ(copilot.aliases, std::vector<std::string>{"ghcs"});
  ASSERT_EQ(copilot.rules.size(), 2u);
  EXPECT_EQ(copilot.rules[0].id, "one");
  EXPECT_EQ(copilot.rules[1].id, "two");

  // Without any manifest folder there is nothing to load, and no error.
  base::Result<std::vector<RuleSet>> none = loadRuleSets(base::EmbedFS());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Only sets whose id is in runtimeScreenAgent are registered. kimi is listed among the
// hook-authority labels instead, and zed is not admitted by its alias "amp". A registered set is
// reachable by its id and by each alias.
TEST(RegistryTest, RegistersOnlyScreenAgentsByTheirLabels) {
  base::EmbedFS files = base::EmbedFS::Copy({
      {"manifests/ruziz/claude.toml",
       "id = 'claude'\naliases = ['claude-code']\n[[rules]]\nid = 'r'\ncontains = ['a']\n"},
      {"manifests/ruziz/kimi.toml",
       "id = 'kimi'\naliases = ['kimi-code']\n[[rules]]\nid = 'r'\ncontains = ['a']\n"},
      // Only the id decides: an alias among the screen agents does not admit it.
      {"manifests/ruziz/zed.toml",
       "id = 'zed'\naliases = ['amp']\n[[rules]]\nid = "
       "'r'\ncontains = ['a']\n"},
  });
  base::Result<std::unique_ptr<Registry>> registry = buildRegistry(files);
  ASSERT_TRUE(registry.ok()) << registry.error();
  ASSERT_EQ((*registry)->sets.size(), 1u);
  std::vector<std::string> labels;
  // by_label is a std::map, so the labels are collected in sorted order. Every label must point
  // into sets, whose deque storage keeps the addresses stable.
  for (const auto& [label, set] : (*registry)->by_label) {
    labels.push_back(label);
    EXPECT_EQ(set, &(*registry)->sets[0]);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"claude", "claude-code"}));
}

// Two screen agents that both claim the alias "shared", for the clash tests.
base::EmbedFS Clash() {
  return base::EmbedFS::Copy({
      {"manifests/ruziz/amp.toml",
       "id = 'amp'\naliases = ['shared']\n[[rules]]\nid = 'r'\ncontains = ['a']\n"},
      {"manifests/ruziz/maki.toml",
       "id = 'maki'\naliases = ['shared']\n[[rules]]\nid = 'r'\ncontains = ['a']\n"},
  });
}

// Registry errors are prefixed "detect: ", and a load failure keeps the loader's own "parsing
// <path>: " prefix inside it.
TEST(RegistryTest, LabelClaimedTwiceIsAnError) {
  base::Result<std::unique_ptr<Registry>> registry = buildRegistry(Clash());
  ASSERT_FALSE(registry.ok());
  EXPECT_EQ(registry.error().message(),
            "detect: agent label \"shared\" is claimed by two manifests");

  base::Result<std::unique_ptr<Registry>> broken =
      buildRegistry(base::EmbedFS::Copy({{"manifests/ruziz/amp.toml", "id = 'amp'\n"}}));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(),
            "detect: parsing manifests/ruziz/amp.toml: manifest must contain at least one rule");
}

// registryOrDie must abort with the same message buildRegistry returns.
TEST(RegistryDeathTest, DefectiveFilesStopTheProgram) {
  EXPECT_DEATH(registryOrDie(Clash()),
               "detect: agent label \"shared\" is claimed by two manifests");
}

}  // namespace
}  // namespace tv::detect
