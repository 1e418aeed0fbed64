#pragma once

// The parts of a screen that rules look at, and the line vocabulary behind
// them. Internal to package detect. Every region is a substring of the
// snapshot's texts, so regions are views that live as long as the snapshot.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::detect {

struct Snapshot;

enum class RegionKind : uint8_t {
  kInvalid,
  kWholeRecent,
  kOSCTitle,
  kOSCProgress,
  kPromptBoxBody,
  kAbovePromptBox,
  kLastNonEmptyAbovePromptBox,
  kAfterLastHorizontalRule,
  kAfterLastPromptMarker,
  kBeforeCurrentPromptMarker,
  kCurrentPromptBlockMarker,
  kAfterCurrentPromptBlockMarker,
  kWholeRecentWithoutCurrentPromptMarker,
  kBottomLines,
  kBottomNonEmptyLines,
  kTopNonEmptyLines,
};

// RegionSpec is a region name read once: its kind and, for the counted
// forms, its count.
struct RegionSpec {
  RegionKind kind = RegionKind::kInvalid;
  uint64_t count = 0;
  bool operator==(const RegionSpec&) const = default;
};

// parseRegion reads a region name (trimmed of white space first); kInvalid
// for a name the engine does not know or a count that does not parse.
RegionSpec parseRegion(std::string_view spec);
// regionCount reads "<name>(N)": N decimal, optional "+", not negative.
std::optional<uint64_t> regionCount(std::string_view spec, std::string_view name);
// topRegionCount reads "top_non_empty_lines(N)": 1 to maxTopRegionLineCount,
// digits only, no leading zero.
std::optional<uint64_t> topRegionCount(std::string_view spec);
inline constexpr uint64_t maxTopRegionLineCount = 65535;

// Line predicates of the vocabulary.
bool isBlank(std::string_view line);
bool isHorizontalRule(std::string_view line);
bool codexPromptLine(std::string_view line);
bool codexBlockMarkerLine(std::string_view line);
bool isSpinnerLine(std::string_view line);
bool isEmptyPromptLine(std::string_view line);

// Lines cuts a screen text into lines and answers the questions the regions
// ask of it, each computed at most once. For one thread at a time.
class Lines {
 public:
  explicit Lines(std::string_view text);

  std::string_view text() const { return text_; }
  int size() const { return static_cast<int>(lines_.size()); }
  std::string_view line(int i) const { return lines_[static_cast<size_t>(i)]; }
  // The text from the start of line i to the end, and up to it.
  std::string_view from(int i) const { return text_.substr(start(i)); }
  std::string_view before(int i) const { return text_.substr(0, start(i)); }

  int promptBoxTopBorderIndex();  // -1 without a prompt box
  int promptBoxBottomBorderIndex();
  int lastHorizontalRuleIndex();
  int lastCodexPromptIndex();
  int currentCodexPromptIndex();

 private:
  // lineStartOffset, clamped to the text.
  size_t start(int i) const;
  void scanRules();

  std::string_view text_;
  std::vector<std::string_view> lines_;
  bool rules_scanned_ = false;
  int last_rule_ = -1;
  int second_last_rule_ = -1;
  std::optional<int> last_prompt_;
  std::optional<int> current_prompt_;
};

// regionText is the text of a region of a screen; title and progress are
// the snapshot's window title and progress value. "" for kInvalid.
std::string_view regionText(Lines& lines, std::string_view title, std::string_view progress,
                            RegionSpec spec);
// region is the text of the named region of a snapshot and whether the name
// is valid.
std::pair<std::string_view, bool> region(const Snapshot& snapshot, std::string_view spec);
bool validRegionSpec(std::string_view spec);

// bottomContentLines is the last count lines of content that are neither
// blank nor accepted by skip, in screen order, joined by newlines.
std::string bottomContentLines(std::string_view content, int count,
                               bool (*skip)(std::string_view line));

}  // namespace tv::detect
