// Every built-in rule against a screen drawn the way its agent draws it.
//
// A fixture is one file under testdata/<rule-set id>/ (testdata/any/ for
// screens run against every rule set): "key: value" header lines, a line
// "---", then the screen, one row per line. Keys:
//   agent     the label to classify with ("*" for every rule set)
//   title     the window title (optional)
//   progress  the captured OSC 9;4 value (optional)
//   rule      the rule that must decide, or "-" for no rule at all
//   state     that rule's state in the manifest
//   not       a rule state the result must not map to
//   expect    the rule state the result must map to, whichever rule decides
//   version   the agent's version that drew the screen (lab captures)
//   size      the terminal's COLSxROWS (lab captures; default 80x24)
// Rows lose their trailing spaces, as the capture's rows do. The lab
// (scripts/agents-lab) writes its captures as lab_*.screen with `expect` set
// from what its stand-in model endpoint knew, not from the screen.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "detect/detect.h"
#include "detect/manifest.h"

namespace tv::detect {
namespace {

constexpr int kMaxRows = 24;
constexpr int kMaxLabRows = 40;

struct Fixture {
  std::string path;
  std::map<std::string, std::string> header;
  Snapshot snapshot;
  int rows = 0;
  std::string error;  // a malformed file

  std::string get(const std::string& key) const {
    auto it = header.find(key);
    return it == header.end() ? "" : it->second;
  }
};

Fixture ParseFixture(const std::string& path, std::string_view text) {
  Fixture f;
  f.path = path;
  bool in_header = true;
  for (const std::string& line : base::SplitLines(text)) {
    if (in_header) {
      if (line == "---") {
        in_header = false;
        continue;
      }
      base::CutResult kv = base::Cut(line, ":");
      static const std::set<std::string> kKeys = {"agent", "title", "progress", "rule",
                                                  "state", "not",   "expect",   "version",
                                                  "size"};
      if (!kv.found || !kKeys.contains(std::string(kv.before))) {
        f.error = "bad header line: " + line;
        return f;
      }
      std::string_view value = kv.after;
      if (value.starts_with(" ")) value.remove_prefix(1);
      f.header[std::string(kv.before)] = std::string(value);
      continue;
    }
    f.snapshot.screen += std::string(base::TrimRight(line, " ")) + "\n";
    ++f.rows;
  }
  if (in_header) f.error = "no --- line";
  f.snapshot.agent = f.get("agent");
  f.snapshot.osc_title = f.get("title");
  f.snapshot.osc_progress = f.get("progress");
  return f;
}

std::vector<Fixture> LoadFixtures() {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("testdata", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".screen") {
      paths.push_back(it->path().string());
    }
  }
  EXPECT_FALSE(ec) << ec.message();
  std::sort(paths.begin(), paths.end());
  std::vector<Fixture> fixtures;
  for (const std::string& path : paths) {
    base::Result<std::string> text = base::ReadFile(path);
    EXPECT_TRUE(text.ok()) << path << ": " << text.error();
    if (text.ok()) fixtures.push_back(ParseFixture(path, *text));
  }
  return fixtures;
}

const std::vector<RuleSet>& AllRuleSets() {
  static const std::vector<RuleSet> sets = [] {
    base::Result<std::vector<RuleSet>> loaded = loadRuleSets(manifestFiles());
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return loaded.ok() ? std::move(*loaded) : std::vector<RuleSet>{};
  }();
  return sets;
}

const RuleSet* SetFor(std::string_view label) {
  for (const RuleSet& set : AllRuleSets()) {
    if (set.id == label) return &set;
    if (std::find(set.aliases.begin(), set.aliases.end(), label) != set.aliases.end()) return &set;
  }
  return nullptr;
}

// Classify goes through Detect for registered agents. The agents whose state
// comes from their hooks have no registered rule set, so their manifests are
// evaluated directly.
Result Classify(const RuleSet& set, const Snapshot& snapshot) {
  if (enabledRuleSets().by_label.contains(snapshot.agent)) return Detect(snapshot);
  return evaluate(set, snapshot);
}

domain::SessionState Mapped(std::string_view rule_state) {
  if (rule_state == "working") return domain::kStateRunning;
  if (rule_state == "blocked") return domain::kStateWaiting;
  return domain::kStateIdle;
}

void Check(const Fixture& f, const RuleSet& set, const Snapshot& snapshot) {
  const Result r = Classify(set, snapshot);
  if (const std::string want = f.get("expect"); !want.empty()) {
    EXPECT_EQ(r.state.value(), Mapped(want).value())
        << "decided by " << (r.matched_rule.empty() ? "-" : r.matched_rule);
  }
  const std::string want_rule = f.get("rule");
  if (want_rule == "-") {
    EXPECT_EQ(r.matched_rule, "");
  } else if (!want_rule.empty()) {
    EXPECT_EQ(r.matched_rule, want_rule);
    auto rule = std::find_if(set.rules.begin(), set.rules.end(),
                             [&](const CompiledRule& c) { return c.id == want_rule; });
    ASSERT_NE(rule, set.rules.end()) << "no rule " << want_rule << " in " << set.id;
    EXPECT_EQ(rule->state, f.get("state")) << "the fixture's state is not the rule's";
    if (r.matched_rule == want_rule) {
      EXPECT_EQ(r.state, Mapped(rule->state));
      EXPECT_EQ(r.confident,
                rule->state == "working" || rule->state == "blocked" || rule->state == "idle");
      EXPECT_EQ(r.visible_blocker, rule->visible_blocker && rule->state == "blocked");
      EXPECT_EQ(r.visible_idle, rule->visible_idle && r.state == domain::kStateIdle);
      EXPECT_EQ(r.skip_state_update, rule->skip_state_update);
    }
  }
  if (const std::string banned = f.get("not"); !banned.empty()) {
    EXPECT_NE(r.state, Mapped(banned)) << "decided by " << r.matched_rule;
  }
}

TEST(FixtureTest, EveryFixtureDecidesAsWritten) {
  const std::vector<Fixture> fixtures = LoadFixtures();
  ASSERT_FALSE(fixtures.empty()) << "run from the package folder";
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.path);
    ASSERT_EQ(f.error, "");
    const int max_rows = f.get("size").empty() ? kMaxRows : kMaxLabRows;
    EXPECT_LE(f.rows, max_rows) << "a screen has at most " << max_rows << " rows";
    EXPECT_TRUE(!f.get("rule").empty() || !f.get("not").empty() || !f.get("expect").empty())
        << "the fixture expects nothing";
    if (f.get("agent") == "*") {
      for (const RuleSet& set : AllRuleSets()) {
        SCOPED_TRACE(set.id);
        Snapshot snapshot = f.snapshot;
        snapshot.agent = set.id;
        Check(f, set, snapshot);
      }
      continue;
    }
    const RuleSet* set = SetFor(f.get("agent"));
    ASSERT_NE(set, nullptr) << "no manifest for agent " << f.get("agent");
    Check(f, *set, f.snapshot);
  }
}

// The lab's captures, counted per agent: how many read right and how many
// read as waiting when the agent was not. Prints the figures the lab reports.
TEST(FixtureTest, LabCapturesNeverReadWaitingWrongly) {
  struct Figures {
    int total = 0, right = 0, false_waiting = 0;
  };
  std::map<std::string, Figures> by_agent;
  for (const Fixture& f : LoadFixtures()) {
    if (f.get("version").empty() || f.get("expect").empty()) continue;
    const RuleSet* set = SetFor(f.get("agent"));
    ASSERT_NE(set, nullptr) << f.path;
    const Result r = Classify(*set, f.snapshot);
    Figures& fig = by_agent[set->id];
    ++fig.total;
    if (r.state == Mapped(f.get("expect"))) ++fig.right;
    if (std::getenv("TV_LAB_VERBOSE") != nullptr) {
      std::printf("%-60s %-8s %-8s %s\n", f.path.c_str(), f.get("expect").c_str(),
                  r.state.value().c_str(), r.matched_rule.c_str());
    }
    if (r.state == domain::kStateWaiting && f.get("expect") != "blocked") {
      ++fig.false_waiting;
      ADD_FAILURE() << f.path << " reads as waiting (" << r.matched_rule << ")";
    }
  }
  for (const auto& [id, fig] : by_agent) {
    std::printf("lab %-10s %3d captures, %3d read right, %d false waiting\n", id.c_str(), fig.total,
                fig.right, fig.false_waiting);
  }
}

// A waiting agent waits for the user to answer what it shows: the preview
// (the tail) must hold those lines, also where the question sits below the
// last rule line, as first-run dialogs have it.
TEST(FixtureTest, AWaitingScreenShowsItsQuestionInTheTail) {
  for (const Fixture& f : LoadFixtures()) {
    const RuleSet* set = SetFor(f.get("agent"));
    if (set == nullptr) continue;
    const Result r = Classify(*set, f.snapshot);
    if (r.state != domain::kStateWaiting) continue;
    EXPECT_NE(r.tail, "") << f.path;
  }
}

TEST(FixtureTest, EveryRuleHasAFixture) {
  std::set<std::pair<std::string, std::string>> covered;  // rule-set id, rule id
  for (const Fixture& f : LoadFixtures()) {
    const RuleSet* set = SetFor(f.get("agent"));
    if (set == nullptr) continue;
    covered.emplace(set->id, f.get("rule"));
    // A capture read right covers the rule that decided it.
    if (const std::string want = f.get("expect"); !want.empty()) {
      const Result r = Classify(*set, f.snapshot);
      if (r.state == Mapped(want)) covered.emplace(set->id, r.matched_rule);
    }
  }
  for (const RuleSet& set : AllRuleSets()) {
    for (const CompiledRule& rule : set.rules) {
      EXPECT_TRUE(covered.contains({set.id, rule.id})) << set.id << " " << rule.id;
    }
  }
}

}  // namespace
}  // namespace tv::detect
