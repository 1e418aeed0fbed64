/*
 * Checks that region names resolve to the expected slices of a snapshot and that the line
 * predicates accept the right lines. Each test builds a Snapshot whose second field is the screen
 * text and whose third and fourth are the window title and progress value. It then asks region for
 * names through ExpectRegions, which requires every name to be valid and compares the returned
 * text exactly. Invalid names are checked on their own, because they must come back as "" and also
 * fail validRegionSpec.
 */
#include "detect/regions.h"

#include <gtest/gtest.h>

#include "detect/detect.h"

namespace tv::detect {
namespace {

struct RegionCase {
  const char* spec;
  const char* want;
};

void ExpectRegions(const Snapshot& snapshot, std::initializer_list<RegionCase> cases) {
  for (const RegionCase& c : cases) {
    // SCOPED_TRACE puts the region name into any failure message, so a failing entry in a long
    // list can be told apart from the others.
    SCOPED_TRACE(c.spec);
    auto [text, valid] = region(snapshot, c.spec);
    EXPECT_TRUE(valid);
    EXPECT_EQ(text, c.want);
  }
}

// A claude-like screen: transcript, a spinner line, the prompt box between
// two rules, and a footer.
constexpr const char* kBoxScreen =
    "● Done.\n"
    "\n"
    "✻ Herding… (8s)\n"
    "   \n"
    "──────────\n"
    "❯ hello\n"
    "  more\n"
    "──────────\n"
    "  footer\n";

// The prompt box lies between the two rule lines. Its body is the lines between them, and
// above_prompt_box is everything before the top rule. last_non_empty_above_prompt_box passes over
// the blank "   " line and comes back without its newline.
TEST(RegionTest, PromptBoxForms) {
  Snapshot s{"", kBoxScreen, "title", "1;-1"};
  ExpectRegions(s, {
                       {"whole_recent", kBoxScreen},
                       {"  whole_recent\t", kBoxScreen},  // trimmed before it is read
                       {"osc_title", "title"},
                       {"osc_progress", "1;-1"},
                       {"prompt_box_body", "❯ hello\n  more\n"},
                       {"above_prompt_box", "● Done.\n\n✻ Herding… (8s)\n   \n"},
                       {"last_non_empty_above_prompt_box", "✻ Herding… (8s)"},
                       {"after_last_horizontal_rule", "  footer\n"},
                   });
}

// With a single rule there is no box, so the body is empty and above_prompt_box falls back to the
// whole screen. Its last non-empty line is therefore "b", which sits below the rule.
// after_last_horizontal_rule needs no box, and with no rule at all it is the whole screen.
TEST(RegionTest, SingleRuleIsNoPromptBox) {
  const char* screen = "a\n──\nb\n";
  Snapshot s{"", screen, "", ""};
  ExpectRegions(s, {
                       {"prompt_box_body", ""},
                       {"above_prompt_box", screen},
                       {"last_non_empty_above_prompt_box", "b"},
                       {"after_last_horizontal_rule", "b\n"},
                   });
  Snapshot none{"", "a\nb\n", "", ""};
  ExpectRegions(none, {{"after_last_horizontal_rule", "a\nb\n"}});
}

TEST(RegionTest, HorizontalRules) {
  struct Case {
    const char* line;
    bool want;
  };
  // A rule line may have white space around it, and it may have a title after at least three rule
  // characters. ASCII hyphens never count.
  const Case cases[] = {
      {"─", true},
      {"  ──  ", true},
      {"─── Worked for 5s ───", true},  // three rule characters, then a title
      {"── title", false},              // two, then a title
      {"──\t ", true},
      {"-----", false},
      {"", false},
      {"x──", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(isHorizontalRule(c.line), c.want);
  }
}

// A codex-like screen: an earlier prompt, output, the composer prompt.
constexpr const char* kCodexScreen =
    "› first question\n"
    "• answer\n"
    "  detail\n"
    "• Working (5s • esc to interrupt)\n"
    "\n"
    "› typed text\n"
    "  footer\n";

// Both "›" lines are prompt lines, and the second is the current prompt. The block marker region
// is the last marker line above it, "• Working", not "• answer". The after form runs from that
// marker to the end. whole_recent_without_current_prompt_marker is empty here because a current
// prompt exists.
TEST(RegionTest, CodexPromptForms) {
  Snapshot s{"", kCodexScreen, "", ""};
  ExpectRegions(s,
                {
                    {"after_last_prompt_marker", "  footer\n"},
                    {"before_current_prompt_marker",
                     "› first question\n• answer\n  detail\n• Working (5s • esc to interrupt)\n\n"},
                    {"current_prompt_block_marker", "• Working (5s • esc to interrupt)"},
                    {"after_current_prompt_block_marker",
                     "• Working (5s • esc to interrupt)\n\n› typed "
                     "text\n  footer\n"},
                    {"whole_recent_without_current_prompt_marker", ""},
                });
}

// A block marker line below the last prompt means that prompt is not current. The before form is
// then the whole screen and both marker forms are empty, while after_last_prompt_marker still cuts
// at the last prompt.
TEST(RegionTest, BlockMarkerBelowPromptMeansNoCurrentPrompt) {
  const char* screen = "› ask\n✓ done\nrest\n";
  Snapshot s{"", screen, "", ""};
  ExpectRegions(s, {
                       {"whole_recent_without_current_prompt_marker", screen},
                       {"before_current_prompt_marker", screen},
                       {"current_prompt_block_marker", ""},
                       {"after_current_prompt_block_marker", ""},
                       {"after_last_prompt_marker", "✓ done\nrest\n"},
                   });
}

TEST(RegionTest, PromptLines) {
  struct Case {
    const char* screen;
    const char* after_last_prompt_marker;
  };
  // A prompt line starts in column 0 with the marker, followed by a space or by nothing at all.
  const Case cases[] = {
      {"›\nx\n", "x\n"},           // "›" alone is a prompt line
      {" › a\nx\n", " › a\nx\n"},  // a leading space makes it none
      {"›a\nx\n", "›a\nx\n"},      // no space after the marker
      {"a\n› b", ""},              // last line without its newline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    Snapshot s{"", c.screen, "", ""};
    EXPECT_EQ(region(s, "after_last_prompt_marker").first, c.after_last_prompt_marker);
  }
}

// In "a\n\nb\n" the non-empty lines are a and b. bottom_non_empty_lines(N) starts at the Nth
// non-empty line from the bottom and keeps the blank lines after it, so N=2 gives the whole text.
// A count of 0, or one above the number of lines, gives everything from the first non-empty line.
// A "+" sign and leading zeros parse for these forms.
TEST(RegionTest, CountedForms) {
  Snapshot s{"", "a\n\nb\n", "", ""};
  ExpectRegions(s, {
                       {"bottom_non_empty_lines(2)", "a\n\nb\n"},
                       {"bottom_non_empty_lines(1)", "b\n"},
                       {"bottom_non_empty_lines(9)", "a\n\nb\n"},
                       {"bottom_non_empty_lines(0)", "a\n\nb\n"},
                       {"bottom_non_empty_lines(+1)", "b\n"},
                       {"bottom_non_empty_lines(0001)", "b\n"},
                       {"bottom_lines(1)", "b\n"},
                       {"bottom_lines(2)", "\nb\n"},
                       {"bottom_lines(0)", ""},
                       {"bottom_lines(9223372036854775807)", "a\n\nb\n"},
                       {"top_non_empty_lines(1)", "a\n"},
                       {"top_non_empty_lines(2)", "a\n\nb\n"},
                       {"top_non_empty_lines(65535)", "a\n\nb\n"},
                   });
  // Leading blank lines show the two directions. bottom_non_empty_lines(0) drops them, while
  // top_non_empty_lines(1) keeps them and ends just after the first non-empty line, "x".
  Snapshot leading{"", "\n  \nx\ny\n\n", "", ""};
  ExpectRegions(leading, {
                             {"bottom_non_empty_lines(0)", "x\ny\n\n"},
                             {"top_non_empty_lines(1)", "\n  \nx\n"},
                         });
  // Lines of only spaces or tabs count as blank, so on this screen every non-empty form is empty.
  Snapshot blank{"", " \n\t\n", "", ""};
  ExpectRegions(blank, {
                           {"bottom_non_empty_lines(3)", ""},
                           {"top_non_empty_lines(3)", ""},
                           {"last_non_empty_above_prompt_box", ""},
                       });
}

// Names are case-sensitive and must match exactly: no space inside the parentheses, nothing after
// them and no sign on zero. bottom_lines takes counts up to 9223372036854775807 but not one more.
// top_non_empty_lines rejects 0, leading zeros, a sign and values above 65535.
TEST(RegionTest, InvalidSpecs) {
  const char* const cases[] = {
      "",
      "Whole_recent",
      "middle",
      "bottom_lines(-1)",
      "bottom_lines(-0)",
      "bottom_lines()",
      "bottom_lines(1",
      "bottom_lines(1) x",
      "bottom_lines( 1)",
      "bottom_lines(9223372036854775808)",
      "bottom_non_empty_lines(x)",
      "top_non_empty_lines(0)",
      "top_non_empty_lines(01)",
      "top_non_empty_lines(+1)",
      "top_non_empty_lines(65536)",
      "top_non_empty_lines()",
  };
  for (const char* spec : cases) {
    SCOPED_TRACE(spec);
    Snapshot s{"", "a\n", "t", "p"};
    auto [text, valid] = region(s, spec);
    EXPECT_FALSE(valid);
    EXPECT_EQ(text, "");
    EXPECT_FALSE(validRegionSpec(spec));
  }
}

// An empty screen is still a valid screen, so every form gives "" rather than failing.
TEST(RegionTest, EmptyScreen) {
  Snapshot s{"", "", "", ""};
  for (const char* spec :
       {"whole_recent", "prompt_box_body", "above_prompt_box", "after_last_prompt_marker",
        "bottom_non_empty_lines(3)", "bottom_lines(3)", "top_non_empty_lines(3)"}) {
    SCOPED_TRACE(spec);
    auto [text, valid] = region(s, spec);
    EXPECT_TRUE(valid);
    EXPECT_EQ(text, "");
  }
}

// Lines come back untrimmed and joined without a trailing newline. Blank lines are passed over,
// nullptr means no skip function, and a count of 0 takes nothing.
TEST(TailTest, BottomContentLines) {
  EXPECT_EQ(bottomContentLines("a\n\n b \nc\n  \n", 2, nullptr), " b \nc");
  EXPECT_EQ(bottomContentLines("a\nb\n", 5, nullptr), "a\nb");
  EXPECT_EQ(bottomContentLines(" \n\n", 5, nullptr), "");
  EXPECT_EQ(bottomContentLines("a\nb\n", 0, nullptr), "");
  // Skipped lines do not count towards the number taken.
  EXPECT_EQ(bottomContentLines("a\nb\n✻ spin\n──\n", 2,
                               [](std::string_view line) {
                                 return isSpinnerLine(line) || isHorizontalRule(line);
                               }),
            "a\nb");
}

// Spinner glyphs form a range whose top is U+274F. Blank also takes in the no-break and
// ideographic spaces besides ASCII white space. Codex block markers must start the line.
TEST(TailTest, LinePredicates) {
  EXPECT_TRUE(isSpinnerLine("  ✢ Working"));
  EXPECT_TRUE(isSpinnerLine("❏"));   // U+274F, the top of the range
  EXPECT_FALSE(isSpinnerLine("✡"));  // U+2721, just below it
  EXPECT_FALSE(isSpinnerLine("   "));
  EXPECT_TRUE(isEmptyPromptLine(" ❯ "));
  EXPECT_TRUE(isEmptyPromptLine("›"));
  EXPECT_FALSE(isEmptyPromptLine("❯ typed"));
  EXPECT_TRUE(isBlank(" \t\u00a0\u3000"));
  EXPECT_FALSE(isBlank(" x"));
  for (const char* marker : {"• a", "■ a", "✗ a", "✓ a"}) EXPECT_TRUE(codexBlockMarkerLine(marker));
  EXPECT_FALSE(codexBlockMarkerLine(" • a"));
}

}  // namespace
}  // namespace tv::detect
