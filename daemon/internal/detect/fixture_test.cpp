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
// (scripts/agents-lab) writes its captures under <agent>/lab/<version>/ with
// `expect` set from what its stand-in model endpoint knew, not from the
// screen. testdata/alike.txt names the captures whose screen shows nothing
// that tells their state from another one (and no title does either): each
// line is a path pattern under testdata/, the state such a screen reads as,
// and why. Those must read as that state, and never as a false waiting.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fnmatch.h>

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

struct Alike {
  std::string pattern;  // under testdata/, fnmatch syntax
  std::string state;    // the rule state such a screen reads as
  std::string why;
};

std::vector<Alike> LoadAlike() {
  std::vector<Alike> alike;
  base::Result<std::string> text = base::ReadFile("testdata/alike.txt");
  EXPECT_TRUE(text.ok()) << text.error();
  if (!text.ok()) return alike;
  for (const std::string& line : base::SplitLines(*text)) {
    if (line.empty() || line.starts_with("#")) continue;
    base::CutResult first = base::Cut(line, " ");
    base::CutResult second = base::Cut(first.after, " ");
    EXPECT_TRUE(first.found && second.found && !second.after.empty()) << "bad line: " << line;
    alike.push_back({std::string(first.before), std::string(second.before),
                     std::string(second.after)});
  }
  return alike;
}

// The entry of testdata/alike.txt that names a fixture, or null.
const Alike* AlikeFor(const std::vector<Alike>& alike, const std::string& path) {
  const std::string rel = path.starts_with("testdata/") ? path.substr(9) : path;
  for (const Alike& a : alike) {
    if (fnmatch(a.pattern.c_str(), rel.c_str(), FNM_PATHNAME) == 0) return &a;
  }
  return nullptr;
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
  std::vector<Fixture> fixtures = LoadFixtures();
  ASSERT_FALSE(fixtures.empty()) << "run from the package folder";
  const std::vector<Alike> alike = LoadAlike();
  std::set<std::string> used;
  for (Fixture& f : fixtures) {
    SCOPED_TRACE(f.path);
    if (const Alike* a = AlikeFor(alike, f.path); a != nullptr && !f.get("version").empty()) {
      used.insert(a->pattern);
      f.header["expect"] = a->state;
    }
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
  for (const Alike& a : alike) {
    EXPECT_TRUE(used.contains(a.pattern)) << "alike.txt names no capture: " << a.pattern;
  }
}

// The lab's captures, counted per agent and version: how many read right,
// how many read right from the screen alone (the title is missing in many
// terminals and in pasted screens), and how many read as waiting when the
// agent was not. Prints the figures the lab reports.
TEST(FixtureTest, LabCapturesNeverReadWaitingWrongly) {
  struct Figures {
    int total = 0, right = 0, right_untitled = 0, false_waiting = 0, alike = 0;
  };
  const std::vector<Alike> alike = LoadAlike();
  std::map<std::pair<std::string, std::string>, Figures> by_version;
  Figures all;
  const bool verbose = std::getenv("TV_LAB_VERBOSE") != nullptr;
  for (const Fixture& f : LoadFixtures()) {
    if (f.get("version").empty() || f.get("expect").empty()) continue;
    const RuleSet* set = SetFor(f.get("agent"));
    ASSERT_NE(set, nullptr) << f.path;
    const domain::SessionState want = Mapped(f.get("expect"));
    Snapshot untitled = f.snapshot;
    untitled.osc_title.clear();
    const Result r = Classify(*set, f.snapshot);
    const Result u = Classify(*set, untitled);
    Figures& fig = by_version[{set->id, f.get("version")}];
    for (Figures* each : {&fig, &all}) {
      ++each->total;
      if (r.state == want) ++each->right;
      if (u.state == want) ++each->right_untitled;
      if (AlikeFor(alike, f.path) != nullptr) ++each->alike;
    }
    if (verbose) {
      std::printf("%-64s %-8s %-8s %-8s %s / %s\n", f.path.c_str(), f.get("expect").c_str(),
                  r.state.value().c_str(), u.state.value().c_str(), r.matched_rule.c_str(),
                  u.matched_rule.c_str());
    }
    for (const Result* each : {&r, &u}) {
      if (each->state == domain::kStateWaiting && want != domain::kStateWaiting) {
        ++fig.false_waiting;
        ++all.false_waiting;
        ADD_FAILURE() << f.path << " reads as waiting (" << each->matched_rule << ")"
                      << (each == &u ? " without its title" : "");
      }
    }
  }
  std::printf("lab %-9s %-8s %8s %10s %13s %13s %6s\n", "agent", "version", "captures",
              "read right", "without title", "false waiting", "alike");
  for (const auto& [key, fig] : by_version) {
    std::printf("lab %-9s %-8s %8d %10d %13d %13d %6d\n", key.first.c_str(), key.second.c_str(),
                fig.total, fig.right, fig.right_untitled, fig.false_waiting, fig.alike);
  }
  std::printf("lab %-9s %-8s %8d %10d %13d %13d %6d\n", "all", "", all.total, all.right,
              all.right_untitled, all.false_waiting, all.alike);
  // Read from the screen alone, at least 95 in 100 captures come out right.
  EXPECT_GE(all.right_untitled * 100, all.total * 95)
      << all.right_untitled << " of " << all.total << " read right without their titles";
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
