/*
 * Turns a rule's region string into a RegionSpec, then cuts from a screen snapshot the text that a
 * rule's gate is matched against. Lines splits the screen into views and lazily caches the indexes
 * of the last horizontal rules and Codex prompt lines, so it needs the screen text to outlive it.
 * Its index methods return -1 when a line is absent. regionText maps each RegionKind onto those
 * indexes, and region builds a fresh Lines on each call. The line predicates (blank, rule, prompt,
 * block marker, spinner) are plain string tests shared with the rest of the package.
 */
#include "detect/regions.h"

#include <string>

#include "base/strings.h"
#include "base/unicode.h"
#include "detect/detect.h"

namespace tv::detect {

namespace {

// A multi-byte UTF-8 character, so a rule line's first visible byte is never ASCII;
// isHorizontalRule relies on this for its fast rejection.
constexpr std::string_view kRule = "─";  // U+2500

// The region names without a count.
struct NamedRegion {
  std::string_view name;
  RegionKind kind;
};
// These names must match the trimmed spec exactly. Counted forms such as bottom_lines(n) are
// parsed separately in parseRegion.
constexpr NamedRegion kNamedRegions[] = {
    {"whole_recent", RegionKind::kWholeRecent},
    {"osc_title", RegionKind::kOSCTitle},
    {"osc_progress", RegionKind::kOSCProgress},
    {"prompt_box_body", RegionKind::kPromptBoxBody},
    {"above_prompt_box", RegionKind::kAbovePromptBox},
    {"last_non_empty_above_prompt_box", RegionKind::kLastNonEmptyAbovePromptBox},
    {"after_last_horizontal_rule", RegionKind::kAfterLastHorizontalRule},
    {"after_last_prompt_marker", RegionKind::kAfterLastPromptMarker},
    {"before_current_prompt_marker", RegionKind::kBeforeCurrentPromptMarker},
    {"current_prompt_block_marker", RegionKind::kCurrentPromptBlockMarker},
    {"after_current_prompt_block_marker", RegionKind::kAfterCurrentPromptBlockMarker},
    {"whole_recent_without_current_prompt_marker",
     RegionKind::kWholeRecentWithoutCurrentPromptMarker},
};

// The count between "<prefix>" and a final ")", or nullopt.
std::optional<std::string_view> countText(std::string_view spec, std::string_view prefix) {
  // There is no trimming here, so parseRegion trims first. "bottom_lines()" yields an empty count,
  // which the callers reject.
  if (!spec.starts_with(prefix) || !spec.ends_with(")")) return std::nullopt;
  spec.remove_prefix(prefix.size());
  spec.remove_suffix(1);
  return spec;
}

// The nearest block-marker line above the current prompt line, or -1.
int currentBlockMarker(Lines& lines) {
  // With no current prompt, prompt is -1 and the loop never runs, so the result is -1 as well.
  const int prompt = lines.currentCodexPromptIndex();
  for (int i = prompt - 1; i >= 0; --i) {
    if (codexBlockMarkerLine(lines.line(i))) return i;
  }
  return -1;
}

}  // namespace

// The leading '-' is refused before ParseInt so that a negative value can never be cast into a
// huge uint64_t. Any other text ParseInt rejects also gives nullopt.
std::optional<uint64_t> regionCount(std::string_view spec, std::string_view name) {
  std::optional<std::string_view> count = countText(spec, std::string(name) + "(");
  if (!count || count->starts_with("-")) return std::nullopt;
  base::Result<int64_t> n = base::ParseInt(*count, 10, 64);
  if (!n.ok()) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

std::optional<uint64_t> topRegionCount(std::string_view spec) {
  std::optional<std::string_view> count = countText(spec, "top_non_empty_lines(");
  // Stricter than regionCount: 1 to 5 digits with no leading zero, so "0" and "007" are refused.
  // Five digits cannot overflow the loop below.
  if (!count || count->empty() || count->size() > 5 || (*count)[0] == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : *count) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // The count is capped at maxTopRegionLineCount: for example, "top_non_empty_lines(20)" yields 20
  // if that is within the cap.
  if (n > maxTopRegionLineCount) return std::nullopt;
  return n;
}

// Named regions are tried first, then the counted forms. Anything else gives a default-constructed
// RegionSpec, which validRegionSpec and regionText read as kInvalid.
RegionSpec parseRegion(std::string_view spec) {
  spec = base::TrimSpace(spec);
  for (const NamedRegion& r : kNamedRegions) {
    if (spec == r.name) return {r.kind, 0};
  }
  if (std::optional<uint64_t> n = regionCount(spec, "bottom_non_empty_lines")) {
    return {RegionKind::kBottomNonEmptyLines, *n};
  }
  if (std::optional<uint64_t> n = regionCount(spec, "bottom_lines")) {
    return {RegionKind::kBottomLines, *n};
  }
  if (std::optional<uint64_t> n = topRegionCount(spec)) return {RegionKind::kTopNonEmptyLines, *n};
  return {};
}

// Spaces and the bytes from '\t' to '\r' are blank without decoding. The first byte at or above
// 0x80 hands the whole line to TrimSpace, so Unicode spaces also count as blank.
bool isBlank(std::string_view line) {
  // Screens are mostly ASCII: settle the common cases without decoding.
  for (char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return base::TrimSpace(line).empty();
    if (b != ' ' && (b < '\t' || b > '\r')) return false;
  }
  return true;
}

bool isHorizontalRule(std::string_view line) {
  // Most lines start with an ASCII character after their indentation.
  const size_t first = line.find_first_not_of(" \t\n\v\f\r");
  // A blank line, or one whose first visible byte is ASCII, cannot start with kRule.
  if (first == std::string_view::npos || static_cast<unsigned char>(line[first]) < 0x80) {
    return false;
  }
  std::string_view t = base::TrimSpace(line);
  int k = 0;
  while (t.starts_with(kRule)) {
    t.remove_prefix(kRule.size());
    ++k;
  }
  if (k == 0) return false;
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t')) t.remove_prefix(1);
  // A line of rule characters alone, with trailing spaces or tabs, is a rule. Text after them is
  // allowed only after at least three: "── x" is not a rule, "─── Title" is.
  return t.empty() || k >= 3;
}

// Only an unindented "›", alone or followed by a space, counts as a prompt line.
bool codexPromptLine(std::string_view line) { return line == "›" || line.starts_with("› "); }

bool codexBlockMarkerLine(std::string_view line) {
  return line.starts_with("•") || line.starts_with("■") || line.starts_with("✗") ||
         line.starts_with("✓");
}

// True when the first code point after trimming lies in U+2722 to U+274F.
bool isSpinnerLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty()) return false;
  const char32_t r = base::DecodeRune(t).first;
  return r >= 0x2722 && r <= 0x274F;
}

bool isEmptyPromptLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return t == "❯" || t == "›";
}

// Splits on '\n' only, so a '\r' stays in its line. A final newline does not add an empty last
// line, and empty text has no lines: "a\n\nb\n" gives "a", "", "b".
Lines::Lines(std::string_view text) : text_(text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines_.push_back(text.substr(pos));
      break;
    }
    lines_.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// Out-of-range indexes clamp to the text's start or end, which lets from and before take -1 or
// size() without checks.
size_t Lines::start(int i) const {
  if (i <= 0) return 0;
  if (i >= size()) return text_.size();
  // Lines are views into text_, so a line's start is its offset.
  return static_cast<size_t>(lines_[static_cast<size_t>(i)].data() - text_.data());
}

// Scans upward once, remembering the lowest rule line and then the next one above it, and stops as
// soon as both are known. Without a second rule, second_last_rule_ stays -1.
void Lines::scanRules() {
  if (rules_scanned_) return;
  rules_scanned_ = true;
  for (int i = size() - 1; i >= 0; --i) {
    if (!isHorizontalRule(line(i))) continue;
    if (last_rule_ < 0) {
      last_rule_ = i;
    } else {
      second_last_rule_ = i;
      return;
    }
  }
}

int Lines::promptBoxTopBorderIndex() {
  scanRules();
  return second_last_rule_;
}

// The bottom border is reported only when a top border exists, since a single rule line does not
// form a box.
int Lines::promptBoxBottomBorderIndex() {
  // The first rule line below the second-last one is the last one.
  scanRules();
  return second_last_rule_ < 0 ? -1 : last_rule_;
}

int Lines::lastHorizontalRuleIndex() {
  scanRules();
  return last_rule_;
}

int Lines::lastCodexPromptIndex() {
  // The index is computed on first use and kept, including -1 for no prompt line.
  if (!last_prompt_) {
    last_prompt_ = -1;
    for (int i = size() - 1; i >= 0; --i) {
      if (codexPromptLine(line(i))) {
        last_prompt_ = i;
        break;
      }
    }
  }
  return *last_prompt_;
}

// The last prompt line counts as current only if no block-marker line follows it below; otherwise
// the result is -1. With no prompt at all, the loop guard skips the scan.
int Lines::currentCodexPromptIndex() {
  if (!current_prompt_) {
    const int prompt = lastCodexPromptIndex();
    current_prompt_ = prompt;
    for (int i = prompt + 1; prompt >= 0 && i < size(); ++i) {
      if (codexBlockMarkerLine(line(i))) {
        current_prompt_ = -1;
        break;
      }
    }
  }
  return *current_prompt_;
}

// Each result is a view into the screen text or into title or progress. Regions anchored on a
// missing line fall back to the whole text or to an empty view, depending on the kind.
std::string_view regionText(Lines& lines, std::string_view title, std::string_view progress,
                            RegionSpec spec) {
  const std::string_view s = lines.text();
  const int n = lines.size();
  switch (spec.kind) {
    case RegionKind::kInvalid:
      return {};
    case RegionKind::kWholeRecent:
      return s;
    case RegionKind::kOSCTitle:
      return title;
    case RegionKind::kOSCProgress:
      return progress;
    case RegionKind::kPromptBoxBody: {
      const int top = lines.promptBoxTopBorderIndex();
      if (top < 0) return {};
      const int bottom = lines.promptBoxBottomBorderIndex();
      const std::string_view from = lines.from(top + 1);
      return from.substr(0, from.size() - lines.from(bottom).size());
    }
    case RegionKind::kAbovePromptBox: {
      const int top = lines.promptBoxTopBorderIndex();
      return top < 0 ? s : lines.before(top);
    }
    case RegionKind::kLastNonEmptyAbovePromptBox: {
      int top = lines.promptBoxTopBorderIndex();
      // Without a prompt box, the search starts from the last screen line.
      if (top < 0) top = n;
      for (int i = top - 1; i >= 0; --i) {
        if (!isBlank(lines.line(i))) return lines.line(i);
      }
      return {};
    }
    case RegionKind::kAfterLastHorizontalRule: {
      const int rule = lines.lastHorizontalRuleIndex();
      return rule < 0 ? s : lines.from(rule + 1);
    }
    case RegionKind::kAfterLastPromptMarker: {
      const int prompt = lines.lastCodexPromptIndex();
      return prompt < 0 ? s : lines.from(prompt + 1);
    }
    case RegionKind::kBeforeCurrentPromptMarker: {
      const int prompt = lines.currentCodexPromptIndex();
      return prompt < 0 ? s : lines.before(prompt);
    }
    case RegionKind::kCurrentPromptBlockMarker: {
      const int marker = currentBlockMarker(lines);
      return marker < 0 ? std::string_view() : lines.line(marker);
    }
    case RegionKind::kAfterCurrentPromptBlockMarker: {
      const int marker = currentBlockMarker(lines);
      return marker < 0 ? std::string_view() : lines.from(marker);
    }
    case RegionKind::kWholeRecentWithoutCurrentPromptMarker:
      // The whole text is returned only when no current prompt exists; otherwise the region is
      // empty.
      return lines.currentCodexPromptIndex() >= 0 ? std::string_view() : s;
    case RegionKind::kBottomLines: {
      const auto total = static_cast<uint64_t>(n);
      const uint64_t first = spec.count >= total ? 0 : total - spec.count;
      return lines.from(static_cast<int>(first));
    }
    case RegionKind::kBottomNonEmptyLines: {
      int found = -1;
      uint64_t counted = 0;
      // Walks up until count non-blank lines are seen, or to the top. The region starts at the
      // last one found and keeps any blank lines between. With fewer non-blank lines than count,
      // it starts at the topmost non-blank line.
      for (int i = n - 1; i >= 0; --i) {
        if (isBlank(lines.line(i))) continue;
        found = i;
        if (++counted == spec.count) break;
      }
      return found < 0 ? std::string_view() : lines.from(found);
    }
    case RegionKind::kTopNonEmptyLines: {
      int found = -1;
      uint64_t counted = 0;
      for (int i = 0; i < n; ++i) {
        if (isBlank(lines.line(i))) continue;
        found = i;
        if (++counted == spec.count) break;
      }
      // The mirror of the bottom case: the region ends after the count-th non-blank line from the
      // top, found + 1 keeping that line.
      return found < 0 ? std::string_view() : lines.before(found + 1);
    }
  }
  // Reached only for a kind value that the switch does not list.
  return {};
}

// The flag tells an invalid spec apart from a valid region that happens to be empty. A new Lines
// per call keeps cached indexes from carrying over between snapshots.
std::pair<std::string_view, bool> region(const Snapshot& snapshot, std::string_view spec) {
  const RegionSpec parsed = parseRegion(spec);
  Lines lines(snapshot.screen);
  return {regionText(lines, snapshot.osc_title, snapshot.osc_progress, parsed),
          parsed.kind != RegionKind::kInvalid};
}

bool validRegionSpec(std::string_view spec) {
  return parseRegion(spec).kind != RegionKind::kInvalid;
}

// Collects up to count of the last lines that are neither blank nor rejected by skip, then joins
// them top to bottom with '\n'. The lines need not be adjacent, so the result is a new string, and
// a count of zero or less gives "".
std::string bottomContentLines(std::string_view content, int count,
                               bool (*skip)(std::string_view line)) {
  Lines lines(content);
  std::vector<std::string_view> taken;
  for (int i = lines.size() - 1; i >= 0 && static_cast<int>(taken.size()) < count; --i) {
    const std::string_view line = lines.line(i);
    if (isBlank(line) || (skip != nullptr && skip(line))) continue;
    taken.push_back(line);
  }
  std::string out;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (it != taken.rbegin()) out += '\n';
    out.append(*it);
  }
  return out;
}

}  // namespace tv::detect
