/*
 * Checks formatted text against expected strings: a table of directives through Sprintf and
 * FormatFloat, a table of durations through FormatDuration, and a few formats given to WrapsError.
 */
#include "base/format.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.h"

namespace tv::base {
namespace {

using namespace std::chrono_literals;

// Covers quoting escapes, shortest float forms, integer bases and padding, rune-counted widths,
// lists, durations, errors and the inline misuse notes.
TEST(SprintfTest, GoVerbs) {
  struct Case {
    std::string got, want;
  };
  // Each row formats while the table is built, so a failure shows the got and want strings but not
  // which row produced them.
  const Case cases[] = {
      {Sprintf("%s|%d|%t|%%", "x", -42, true), "x|-42|true|%"},
      {Sprintf("%q", "a\"b\\c\n"), R"("a\"b\\c\n")"},
      {Sprintf("%q", "\x01\x7f"), R"("\x01\x7f")"},
      {Sprintf("%q", "\xc2\xa0"), R"("\u00a0")"},  // no-break space is not printable
      {Sprintf("%q", "h\xffi"), R"("h\xffi")"},    // invalid byte
      {Sprintf("%q", "héllo 世界"), "\"héllo 世界\""},
      {Sprintf("%q", "\u2028"), R"("\u2028")"},
      {Sprintf("%q", "\U0001F600"), "\"\U0001F600\""},
      {Sprintf("%q", "\U000E0001"), R"("\U000e0001")"},
      {Sprintf("%+q", "é"), R"("\u00e9")"},
      {Sprintf("%v %v %v", 0.5, 86400.0, 1e6), "0.5 86400 1e+06"},
      {Sprintf("%g %g %g", 1e-5, 0.0001, 123456.0), "1e-05 0.0001 123456"},
      {Sprintf("%g %g", 1234567.0, 1.0 / 3), "1.234567e+06 0.3333333333333333"},
      {Sprintf("%g %g %g", 100.0, -2.5, 0.0), "100 -2.5 0"},
      {Sprintf("%g", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%.2f %f %.0f", 3.14159, 1.5, 2.5), "3.14 1.500000 2"},
      {Sprintf("%.3g %e", 3.14159, 1500.0), "3.14 1.500000e+03"},
      {FormatFloat(1.2345678901234568e20, 'f', -1), "123456789012345680000"},
      {FormatFloat(0.000123, 'f', -1) + " " + FormatFloat(-2.5, 'f', -1), "0.000123 -2.5"},
      {Sprintf("%x %X %x", 255, 255, std::string("hi")), "ff FF 6869"},
      {Sprintf("%#x %o %b", 255, 8, 5), "0xff 10 101"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 7), "   42|42   |-0042|+7"},
      {Sprintf("%-*s|%*s", 6, "ab", 4, "c"), "ab    |   c"},
      {Sprintf("%*s|", -4, "c"), "c   |"},
      {Sprintf("%-4s|%4s|", "é", "世"), "é   |   世|"},  // widths count runes
      {Sprintf("%.2s", "héllo"), "hé"},
      {Sprintf("%v", std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v %s", 1500ms, 250ms), "1.5s 250ms"},
      {Sprintf("%c%c", 'h', 0x4E16), "h世"},
      {Sprintf("%U", 0x1F600), "U+1F600"},
      {Sprintf("%v %v", Error(), Error::New("boom")), "<nil> boom"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("%v", static_cast<uint8_t>(200)), "200"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Covers each unit boundary, trailing-zero removal in fractions, negative values and the minimum
// int64 duration, whose magnitude only fits in unsigned arithmetic.
TEST(FormatDurationTest, MatchesGo) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {120s, "2m0s"},
      {3h + 1ms, "3h0m0.001s"},
      {-1500ms, "-1.5s"},
      {5000ms, "5s"},
      {std::chrono::nanoseconds(1), "1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

// Only a real verb counts: %w after flags and a width is found, while a w following a %% escape is
// literal text.
TEST(WrapsErrorTest, FindsOnlyRealVerbs) {
  EXPECT_TRUE(WrapsError("loading: %w"));
  EXPECT_TRUE(WrapsError("%s: %-5w"));
  EXPECT_FALSE(WrapsError("100%%w"));
  EXPECT_FALSE(WrapsError("%v"));
}

}  // namespace
}  // namespace tv::base
