/*
 * Tests the screen classifier in two layers: evaluate runs one RuleSet parsed from inline TOML
 * against a Snapshot, and Detect resolves a Snapshot's agent label through the shared registry
 * before evaluating and cutting the preview tail. The helpers MustParse and Screen build those
 * inputs, and most tests loop over a case table under SCOPED_TRACE so a failing expectation names
 * its case. The tests pin how rule states map to session states and confidence, priority and tie
 * order, overlay merging, the gate keys, tail trimming, concurrent registry use and the Detail
 * JSON round trip.
 */
#include "detect/detect.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "detect/manifest.h"

namespace tv::detect {
namespace {

// A parse failure is recorded as a non-fatal expectation carrying the parser's error, and an empty
// RuleSet comes back so the test keeps running and its later expectations fail instead of
// crashing.
RuleSet MustParse(std::string_view toml) {
  base::Result<RuleSet> set = parseRuleSet(toml);
  EXPECT_TRUE(set.ok()) << set.error();
  return set.ok() ? std::move(*set) : RuleSet{};
}

// Builds a Snapshot whose agent is the arbitrary "x", since evaluate is handed the RuleSet
// directly; the title and progress fields, third and fourth as in the Detect calls below, stay
// empty.
Snapshot Screen(std::string screen) { return Snapshot{"x", std::move(screen), "", ""}; }

// The table fixes the mapping: working→running, blocked→waiting and idle→idle are confident, while
// unknown or an empty state still read as idle but not confident; with no match the result is
// idle, not confident, with an empty rule id.
TEST(EvaluateTest, StateMapping) {
  struct Case {
    const char* state;  // of the one rule, which matches "hit"
    const char* screen;
    const char* want_state;
    bool want_confident;
    const char* want_rule;
  };
  const Case cases[] = {
      {"working", "hit", "running", true, "r"},
      {"blocked", "hit", "waiting", true, "r"},
      {"idle", "hit", "idle", true, "r"},
      {"unknown", "hit", "idle", false, "r"},
      {"", "hit", "idle", false, "r"},
      {"working", "miss", "idle", false, ""},  // no rule matched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + "/" + c.screen);
    // Every generated rule carries visible_blocker = true, so the check at 49 shows that the flag
    // only surfaces when the mapped state is waiting.
    RuleSet set = MustParse(base::Sprintf(
        "id = 'm'\n[[rules]]\nid = 'r'\nstate = %q\nvisible_blocker = true\ncontains = ['hit']\n",
        c.state));
    Result r = evaluate(set, Screen(c.screen));
    EXPECT_EQ(r.state.value(), c.want_state);
    EXPECT_EQ(r.confident, c.want_confident);
    EXPECT_EQ(r.matched_rule, c.want_rule);
    EXPECT_EQ(r.visible_blocker, std::string_view(c.want_state) == "waiting");
    EXPECT_FALSE(r.visible_idle);
    EXPECT_FALSE(r.skip_state_update);
  }
}

// Three rules match "a": low at 1 and two at 950; the tie goes to the one listed first. "a b" also
// matches later_higher at 951, which wins despite its later place. "c" matches only the rule at
// -3.
TEST(EvaluateTest, HighestPriorityWinsAndEarlierWinsTies) {
  RuleSet set = MustParse(R"(
id = "m"
[[rules]]
id = "low"
state = "idle"
priority = 1
contains = ["a"]
[[rules]]
id = "first950"
state = "blocked"
priority = 950
contains = ["a"]
[[rules]]
id = "second950"
state = "working"
priority = 950
contains = ["a"]
[[rules]]
id = "later_higher"
state = "working"
priority = 951
contains = ["b"]
[[rules]]
id = "negative"
state = "idle"
priority = -3
contains = ["c"]
)");
  EXPECT_EQ(evaluate(set, Screen("a")).matched_rule, "first950");
  EXPECT_EQ(evaluate(set, Screen("a b")).matched_rule, "later_higher");
  EXPECT_EQ(evaluate(set, Screen("c")).matched_rule, "negative");  // alone, it still decides
}

// The overlay adds a rule with the same priority and the same gate as the base rule; since ties go
// to the earlier rule and "vendored" still wins, the merge must place overlay rules after the base
// ones.
TEST(EvaluateTest, OverlayRuleNeverDisplacesEqualPriority) {
  RuleSet set = MustParse(R"(
id = "codex"
[[rules]]
id = "vendored"
state = "working"
priority = 950
contains = ["hooks"]
)");
  base::Result<RuleSet> merged = applyOverlay(set, R"(
id = "codex"
[[rules]]
id = "ours"
state = "blocked"
priority = 950
contains = ["hooks"]
)");
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(evaluate(*merged, Screen("hooks")).matched_rule, "vendored");
}

// visible_blocker survives only for blocked and visible_idle only where the state maps to idle
// (unknown included), while skip_state_update passes through whatever the state.
TEST(EvaluateTest, VisibleFlagsFollowTheState) {
  struct Case {
    const char* rule;
    bool want_blocker;
    bool want_idle;
    bool want_skip;
  };
  const Case cases[] = {
      {"state = 'working'\nvisible_blocker = true\nvisible_idle = true", false, false, false},
      {"state = 'blocked'\nvisible_blocker = true\nvisible_idle = true", true, false, false},
      {"state = 'idle'\nvisible_blocker = true\nvisible_idle = true", false, true, false},
      {"state = 'unknown'\nvisible_idle = true", false, true, false},
      {"state = 'unknown'\nskip_state_update = true", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    RuleSet set =
        MustParse(base::Sprintf("id = 'm'\n[[rules]]\nid = 'r'\n%s\ncontains = ['x']\n", c.rule));
    Result r = evaluate(set, Screen("x"));
    EXPECT_EQ(r.visible_blocker, c.want_blocker);
    EXPECT_EQ(r.visible_idle, c.want_idle);
    EXPECT_EQ(r.skip_state_update, c.want_skip);
  }
}

// contains is case-insensitive, including non-ASCII folding, and needs every string. regex keeps
// case unless (?i), is unanchored, and treats ^ as the start of the text unless (?m). line_regex
// tests each newline-separated piece, including the empty piece after a final newline. all, any
// and not nest as sub-gates.
TEST(GateTest, Matching) {
  struct Case {
    const char* name;
    const char* gate;  // the rule's gate keys
    const char* screen;
    bool want;
  };
  const Case cases[] = {
      {"contains ignores case", "contains = ['Esc To Interrupt']", "ESC TO INTERRUPT", true},
      {"contains folds non-ASCII", "contains = ['ÉTÉ']", "un été", true},
      {"every contains string", "contains = ['a', 'z']", "abc", false},
      {"an empty contains string", "contains = ['']", "", true},
      {"regex keeps case", "regex = ['Esc']", "esc", false},
      {"regex with (?i)", "regex = ['(?i)Esc']", "esc", true},
      {"regex is not anchored", "regex = ['b']", "abc", true},
      {"^ is the start of the text", "regex = ['^b']", "a\nb", false},
      {"(?m) makes it a line start", "regex = ['(?m)^b']", "a\nb", true},
      {"line_regex anchors per line", "line_regex = ['^b$']", "a\nb\nc", true},
      {"line_regex needs one line", "line_regex = ['^a.*c$']", "a\nb\nc", false},
      {"an empty line", "line_regex = ['^$']", "a\n\nb", true},
      {"the piece after a final newline", "line_regex = ['^$']", "a\n", true},
      {"no empty line", "line_regex = ['^$']", "a\nb", false},
      {"an empty text is one empty line", "line_regex = ['^$']\nregion = 'prompt_box_body'", "a",
       true},
      {"all", "contains = ['a']\nall = [{contains = ['b']}, {regex = ['c']}]", "abc", true},
      {"all fails", "contains = ['a']\nall = [{contains = ['b']}, {regex = ['d']}]", "abc", false},
      {"any", "contains = ['a']\nany = [{contains = ['q']}, {contains = ['b']}]", "ab", true},
      {"any fails", "contains = ['a']\nany = [{contains = ['q']}, {contains = ['r']}]", "ab",
       false},
      {"not", "contains = ['a']\nnot = [{contains = ['b']}]", "ab", false},
      {"not passes", "contains = ['a']\nnot = [{contains = ['q']}]", "ab", true},
      {"double negation", "contains = ['a']\nnot = [{not = [{contains = ['b']}]}]", "ab", true},
      {"translated \\s", R"(regex = ['a\sb'])", "a\u00a0b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleSet set =
        MustParse(base::Sprintf("id = 'm'\n[[rules]]\nid = 'r'\nstate = 'idle'\n%s\n", c.gate));
    // Each case only asks whether the single rule "r" decided, so an idle result without a match
    // counts as false.
    EXPECT_EQ(evaluate(set, Screen(c.screen)).matched_rule == "r", c.want);
  }
}

// None of these labels resolves in the registry; case matters, and the empty label is covered too.
// A miss still passes the title through, and the tail is still computed: blank lines go and the
// final newline is trimmed, so "one\n\ntwo\n" becomes "one\ntwo".
TEST(DetectTest, UnknownLabels) {
  for (const char* label : {"Claude", "", "hermes", "kimi", "no-such-agent"}) {
    SCOPED_TRACE(label);
    Result r = Detect(Snapshot{label, "one\n\ntwo\n", "✳ Title", "1;-1"});
    EXPECT_EQ(r.state, domain::kStateUnknown);
    EXPECT_FALSE(r.confident);
    EXPECT_EQ(r.matched_rule, "");
    EXPECT_FALSE(r.visible_blocker || r.visible_idle || r.skip_state_update);
    EXPECT_EQ(r.title, "✳ Title");
    EXPECT_EQ(r.tail, "one\ntwo");
  }
}

TEST(DetectTest, AliasUsesTheRuleSetAndItsTail) {
  // Output line, blank, spinner status line, rule, empty prompt, rule, footer. live_turn_working
  // reads the last non-empty line above the prompt box, which here is the spinner line.
  const std::string screen =
      "● Reading files\n"
      "\n"
      "✻ Herding… (8m 39s · ↓ 834 tokens)\n"
      "────────────────\n"
      "❯\n"
      "────────────────\n"
      "  ⏵⏵ accept edits on\n";
  for (const char* label : {"claude", "claude-code"}) {
    SCOPED_TRACE(label);
    Result r = Detect(Snapshot{label, screen, "", ""});
    EXPECT_EQ(r.state, domain::kStateRunning);
    EXPECT_TRUE(r.confident);
    EXPECT_EQ(r.matched_rule, "live_turn_working");
    // The spinner line and everything from the last rule down are chrome.
    EXPECT_EQ(r.tail, "● Reading files");
  }
}

TEST(DetectTest, AWaitingDialogBelowTheInputLineIsItsOwnTail) {
  // The dialog begins with its own rule line and has no input box below it, so the rule-set tail
  // cannot cut at an input box.
  const std::string dialog = "────────────────────\n"
                             " Do you trust the files in this folder?\n"
                             " ❯ 1. Yes, proceed\n"
                             "   2. No, exit\n"
                             "\n"
                             " Enter to confirm · Esc to exit\n";
  struct Case {
    const char* name;
    std::string screen;
    domain::SessionState state;
    std::string tail;
  } cases[] = {
      // Nothing above the first-run dialog's rule: its lines are the tail.
      {"dialog alone", dialog, domain::kStateWaiting,
       " Do you trust the files in this folder?\n ❯ 1. Yes, proceed\n   2. No, exit\n"
       " Enter to confirm · Esc to exit"},
      // With content above the rule the tail keeps to it.
      {"dialog under output", "● Read the files\n" + dialog, domain::kStateWaiting,
       "● Read the files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Detect(Snapshot{"claude", c.screen, "", ""});
    EXPECT_EQ(r.state, c.state) << r.matched_rule;
    EXPECT_EQ(r.tail, c.tail);
  }
  // An idle screen with nothing above its input box keeps an empty tail.
  Result idle = Detect(Snapshot{"claude", "────────\n❯\n────────\n  ? for shortcuts\n", "", ""});
  EXPECT_EQ(idle.state, domain::kStateIdle);
  EXPECT_EQ(idle.tail, "");
}

TEST(DetectTest, CodexTailStopsAtTheLastPrompt) {
  // The tail ends before the last prompt-marker line, the empty current prompt, and keeps the
  // earlier prompt and its answer with the blank line removed.
  Result r = Detect(Snapshot{"codex", "› question\n• answer\n\n› \n  footer\n", "", ""});
  EXPECT_EQ(r.tail, "› question\n• answer");
}

TEST(DetectTest, TailKeepsTheLast24Lines) {
  std::string screen;
  for (int i = 1; i <= 30; ++i) screen += base::Sprintf("line %d\n\n", i);
  Result r = Detect(Snapshot{"gemini", screen, "", ""});
  std::vector<std::string> lines = base::Split(r.tail, "\n");
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines.front(), "line 7");
  EXPECT_EQ(lines.back(), "line 30");
}

TEST(DetectTest, ScreenTail) {
  // Whitespace-only lines (space, tab) are dropped before the last n are taken: n = 5 keeps all
  // three, n = 2 keeps b and c, and an all-blank screen gives "".
  EXPECT_EQ(ScreenTail("a\n \nb\nc\n", 5), "a\nb\nc");
  EXPECT_EQ(ScreenTail("a\n \nb\nc\n", 2), "b\nc");
  EXPECT_EQ(ScreenTail(" \n\t\n", 5), "");
}

// Eight threads call Detect at once so the registry is first built under contention. Each thread
// writes only its own pre-sized slot, so the vector needs no lock, and join comes before any read.
TEST(DetectTest, ManyThreadsShareTheRegistry) {
  std::vector<std::thread> threads;
  std::vector<std::string> rules(8);
  for (size_t i = 0; i < rules.size(); ++i) {
    threads.emplace_back([&rules, i] {
      // The screen holds nothing decisive, so the title alone must decide through the rule
      // osc_title_blocked.
      rules[i] = Detect(Snapshot{"codex", "x\n", "[ ! ] Action Required", ""}).matched_rule;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& rule : rules) EXPECT_EQ(rule, "osc_title_blocked");
}

TEST(DetailTest, JsonForm) {
  struct Case {
    Detail detail;
    const char* json;
  };
  const Case cases[] = {
      {{"", false, false}, R"({"confident":false})"},
      {{"r", true, true}, R"({"matchedRule":"r","confident":true,"visibleBlocker":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ToJson(c.detail).dump(), c.json);
    base::Result<Detail> back = FromJson(base::Json::parse(c.json));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.detail);
  }
  // FromJson fails on a non-boolean confident and on anything that is not an object.
  EXPECT_FALSE(FromJson(base::Json::parse(R"({"confident":"yes"})")).ok());
  EXPECT_FALSE(FromJson(base::Json::parse(R"([])")).ok());

  Result result;
  result.matched_rule = "m";
  result.confident = true;
  result.visible_blocker = true;
  result.visible_idle = true;
  // visible_idle is set here but has no field in Detail, so detail() carries only the rule,
  // confident and visible_blocker.
  EXPECT_EQ(result.detail(), (Detail{"m", true, true}));
}

}  // namespace
}  // namespace tv::detect
