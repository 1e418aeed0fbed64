#include "detect/detect.h"

#include <cstdint>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "detect/lower.h"
#include "detect/manifest.h"
#include "detect/regions.h"

namespace tv::detect {

namespace {

bool search(std::string_view text, const re2::RE2& re) {
  return re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

// anyLineMatches cuts text at every newline; every piece counts, the empty
// one after a final newline too, and an empty text is one empty line.
bool anyLineMatches(std::string_view text, const re2::RE2& re) {
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    const std::string_view piece =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (search(piece, re)) return true;
    if (nl == std::string_view::npos) return false;
    pos = nl + 1;
  }
}

bool isClaudeChrome(std::string_view line) {
  return isHorizontalRule(line) || isEmptyPromptLine(line) || isSpinnerLine(line);
}

// contentTail is the screen's content above the agent's input area. An agent
// waiting for an answer may draw its question below that line instead (a
// first-run dialog has nothing above it): with nothing above, a waiting
// screen's tail is taken from the whole screen.
std::string contentTail(const RuleSet& set, Lines& lines, bool waiting) {
  std::string_view content = lines.text();
  bool (*skip)(std::string_view) = nullptr;
  if (set.id == "codex") {
    if (const int prompt = lines.lastCodexPromptIndex(); prompt >= 0) content = lines.before(prompt);
  } else if (set.id == "claude") {
    if (const int rule = lines.lastHorizontalRuleIndex(); rule >= 0) content = lines.before(rule);
    skip = isClaudeChrome;
  }
  std::string tail = bottomContentLines(content, TailLines, skip);
  if (tail.empty() && waiting) tail = bottomContentLines(lines.text(), TailLines, skip);
  return tail;
}

// One region's text in this snapshot, and its lower-cased form once a rule
// needs it. Regions are pure functions of the snapshot, so rules on the same
// region share them.
struct RegionCache {
  RegionSpec spec;
  std::string_view text;
  bool lowered = false;
  std::string own_lower;
  std::string_view lower;
};

// Lowering keeps the regions' lower-cased forms. Most regions are parts of
// the screen, so the screen is lower-cased once and cut like the region
// whenever lower-casing kept every byte offset.
class Lowering {
 public:
  explicit Lowering(std::string_view screen) : screen_(screen) {}

  std::string_view of(RegionCache& region) {
    if (region.lowered) return region.lower;
    region.lowered = true;
    const std::string_view text = region.text;
    if (text.empty()) return region.lower = {};
    // Addresses compared as integers: the title is a different object.
    const auto start = reinterpret_cast<uintptr_t>(text.data());
    const auto screen = reinterpret_cast<uintptr_t>(screen_.data());
    if (start >= screen && start + text.size() <= screen + screen_.size()) {
      if (!screen_done_) {
        screen_done_ = true;
        screen_aligned_ = toLowerInto(screen_lower_, screen_);
      }
      if (screen_aligned_) {
        return region.lower = std::string_view(screen_lower_).substr(start - screen, text.size());
      }
    }
    toLowerInto(region.own_lower, text);
    return region.lower = region.own_lower;
  }

 private:
  std::string_view screen_;
  bool screen_done_ = false;
  bool screen_aligned_ = false;
  std::string screen_lower_;
};

}  // namespace

Result evaluate(const RuleSet& set, const Snapshot& snapshot) {
  Lines lines(snapshot.screen);
  Lowering lowering(snapshot.screen);
  std::vector<RegionCache> regions;
  regions.reserve(set.rules.size());  // never moves, so views into it stay valid
  const CompiledRule* chosen = nullptr;
  for (const CompiledRule& rule : set.rules) {
    // A rule that cannot outrank the chosen one cannot change the result.
    if (chosen != nullptr && rule.priority <= chosen->priority) continue;
    RegionCache* region = nullptr;
    for (RegionCache& r : regions) {
      if (r.spec == rule.region_spec) region = &r;
    }
    if (region == nullptr) {
      region = &regions.emplace_back();
      region->spec = rule.region_spec;
      region->text = regionText(lines, snapshot.osc_title, snapshot.osc_progress, rule.region_spec);
    }
    const std::string_view lower = rule.gate.needs_lower ? lowering.of(*region) : "";
    if (rule.gate.matches(region->text, lower)) chosen = &rule;
  }

  Result result;
  result.state = domain::kStateIdle;
  if (chosen != nullptr) {
    if (chosen->state == "working") {
      result.state = domain::kStateRunning;
      result.confident = true;
    } else if (chosen->state == "blocked") {
      result.state = domain::kStateWaiting;
      result.confident = true;
    } else if (chosen->state == "idle") {
      result.confident = true;
    }
    result.matched_rule = chosen->id;
    result.visible_blocker = chosen->visible_blocker && result.state == domain::kStateWaiting;
    result.visible_idle = chosen->visible_idle && result.state == domain::kStateIdle;
    result.skip_state_update = chosen->skip_state_update;
  }
  result.title = snapshot.osc_title;
  result.tail = contentTail(set, lines, result.state == domain::kStateWaiting);
  return result;
}

bool CompiledGate::matches(std::string_view text, std::string_view lower) const {
  for (const std::string& s : contains) {
    if (lower.find(s) == std::string_view::npos) return false;
  }
  for (const auto& re : regex) {
    if (!search(text, *re)) return false;
  }
  for (const auto& re : line_regex) {
    if (!anyLineMatches(text, *re)) return false;
  }
  for (const CompiledGate& g : all) {
    if (!g.matches(text, lower)) return false;
  }
  if (!any.empty()) {
    bool one = false;
    for (const CompiledGate& g : any) {
      if (g.matches(text, lower)) {
        one = true;
        break;
      }
    }
    if (!one) return false;
  }
  for (const CompiledGate& g : not_) {
    if (g.matches(text, lower)) return false;
  }
  return true;
}

Result Detect(const Snapshot& snapshot) {
  const Registry& registry = enabledRuleSets();
  auto it = registry.by_label.find(snapshot.agent);
  if (it == registry.by_label.end()) {
    Result result;
    result.state = domain::kStateUnknown;
    result.title = snapshot.osc_title;
    result.tail = ScreenTail(snapshot.screen, TailLines);
    return result;
  }
  return evaluate(*it->second, snapshot);
}

std::string ScreenTail(std::string_view screen, int count) {
  return bottomContentLines(screen, count, nullptr);
}

base::Json ToJson(const Detail& detail) {
  base::Json json = base::Json::object();
  if (!detail.matched_rule.empty()) json["matchedRule"] = detail.matched_rule;
  json["confident"] = detail.confident;
  if (detail.visible_blocker) json["visibleBlocker"] = true;
  return json;
}

base::Result<Detail> FromJson(const base::Json& json) {
  if (!json.is_object())
    return base::Errorf("detection detail: want an object, got %s", json.type_name());
  Detail detail;
  if (auto it = json.find("matchedRule"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error::New("detection detail: matchedRule is not a string");
    detail.matched_rule = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"confident", &detail.confident},
                            std::pair{"visibleBlocker", &detail.visible_blocker}}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_boolean()) return base::Errorf("detection detail: %s is not a boolean", key);
    *field = it->get<bool>();
  }
  return detail;
}

}  // namespace tv::detect
