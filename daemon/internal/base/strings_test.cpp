/*
 * Table-driven tests for the string and number helpers of strings.h, and for EqualFold and
 * FoldString from unicode.h. Each row is checked in a loop under SCOPED_TRACE, which labels any
 * failure with that row's input. Number rows name the expected cause by pointer, null meaning
 * success, and check it through Is, so the wrapped cause is tested rather than the text. Exact
 * messages are checked in separate tests.
 */
#include "base/strings.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace tv::base {
namespace {

using Strings = std::vector<std::string>;

// The rows lean on edge cases: empty input and separators, runs of
// separators, invalid UTF-8, limits of each number type.

TEST(SplitTest, MatchesGo) {
  struct Case {
    std::string s, sep;
    int n;
    Strings want;
  };
  // An n above the rune count, 17 for three runes, is clamped by Explode. "..." in
  // "1....2....3....4" is matched from the left and the search resumes after each match, so the
  // later pieces keep a leading ".". "1 2" with n 3 gives only the two pieces that exist.
  const Case cases[] = {
      {"", "", -1, {}},
      {"abcd", "", 2, {"a", "bcd"}},
      {"abcd", "", -1, {"a", "b", "c", "d"}},
      {"☺☻☹", "", -1, {"☺", "☻", "☹"}},  // an empty sep splits runes, not bytes
      {"☺☻☹", "", 17, {"☺", "☻", "☹"}},
      {"\xff-\xff", "", -1, {"\xff", "-", "\xff"}},
      {"abcd", "a", 0, {}},
      {"abcd", "a", -1, {"", "bcd"}},
      {"abcd", "z", -1, {"abcd"}},
      {"", ",", -1, {""}},  // one empty piece, not none
      {"1,2,3,4", ",", -1, {"1", "2", "3", "4"}},
      {"1....2....3....4", "...", -1, {"1", ".2", ".3", ".4"}},  // no overlaps
      {"☺☻☹", "☹", -1, {"☺☻", ""}},
      {"1 2 3 4", " ", 3, {"1", "2", "3 4"}},  // the last piece keeps the rest
      {"1 2", " ", 3, {"1", "2"}},
      {"", "T", std::numeric_limits<int>::max() / 4, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " | " + c.sep + " | " + std::to_string(c.n));
    EXPECT_EQ(SplitN(c.s, c.sep, c.n), c.want);
    // Split is SplitN with n -1, so only the rows that ask for all pieces apply to it.
    if (c.n < 0) {
      EXPECT_EQ(Split(c.s, c.sep), c.want);
    }
  }
}

TEST(FieldsTest, UnicodeWhiteSpace) {
  // U+2000, U+2001 and U+0085 act as separators here, while U+FFFD and raw 0xFF bytes do not, so
  // they stay attached to their neighbours.
  const std::pair<std::string, Strings> cases[] = {
      {"", {}},
      {" \t ", {}},
      {"\u2000\u2001\u2002", {}},
      {"  abc  ", {"abc"}},
      {"1  2\t\t3\n4", {"1", "2", "3", "4"}},
      {"1\u20002\u20013\u00854", {"1", "2", "3", "4"}},
      {"\n™\t™\n", {"™", "™"}},
      {"\n1\uFFFD \uFFFD2\u20003\uFFFD4", {"1\uFFFD", "\uFFFD2", "3\uFFFD4"}},
      {"1\xFF\u2000\xFF"
       "2\xFF \xFF",
       {"1\xFF",
        "\xFF"
        "2\xFF",
        "\xFF"}},  // invalid bytes are not space
  };
  for (const auto& [s, want] : cases) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Fields(s), want);
  }
}

TEST(SplitLinesTest, LikeScanLines) {
  // The "a\rb\r" row shows that only the "\r" at the very end of a line is dropped, even when no
  // "\n" follows it.
  const std::pair<std::string, Strings> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},  // a final newline adds no empty line
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a\rb"}},  // a lone "\r" inside a line stays; the last one goes
      {"\n", {""}},
  };
  for (const auto& [s, want] : cases) {
    SCOPED_TRACE(s);
    EXPECT_EQ(SplitLines(s), want);
  }
}

TEST(JoinTest, ElementsAndSeparator) {
  EXPECT_EQ(Join(Strings{}, ","), "");
  EXPECT_EQ(Join(Strings{"a"}, ","), "a");
  EXPECT_EQ(Join(Strings{"a", "", "b"}, ", "), "a, , b");
  // A vector of string_view selects the second overload through its conversion to span.
  const std::vector<std::string_view> views = {"x", "y"};
  EXPECT_EQ(Join(views, "/"), "x/y");
}

TEST(TrimTest, MatchesGo) {
  struct Case {
    // One function pointer type fits every trim function, because each takes two string_views and
    // returns one.
    std::string_view (*fn)(std::string_view, std::string_view);
    const char* name;
    std::string s, arg, want;
  };
  // "☺\xc0" with cutset "☺" stays whole because TrimRight tests only the final sequence, and the
  // invalid \xc0 is not in the cutset.
  const Case cases[] = {
      {Trim, "Trim", "abba", "a", "bb"},
      {Trim, "Trim", "abba", "ab", ""},
      {TrimLeft, "TrimLeft", "abba", "a", "bba"},
      {TrimLeft, "TrimLeft", "abba", "b", "abba"},
      {TrimRight, "TrimRight", "abba", "a", "abb"},
      {Trim, "Trim", "* listitem", " *", "listitem"},
      {Trim, "Trim", "\u2C6F\u2C6F\u0250\u0250\u2C6F\u2C6F", "\u2C6F", "\u0250\u0250"},
      {Trim, "Trim", "\x80test\xff", "\xff", "test"},  // invalid bytes match an invalid cutset
      {Trim, "Trim", " Ġİ0", "0 ", "Ġİ"},              // multi-byte runes are not cut apart
      {Trim, "Trim", "abba", "", "abba"},
      {TrimRight, "TrimRight", "☺\xc0", "☺", "☺\xc0"},
      {TrimPrefix, "TrimPrefix", "aabb", "a", "abb"},  // once, not repeatedly
      {TrimPrefix, "TrimPrefix", "aabb", "b", "aabb"},
      {TrimSuffix, "TrimSuffix", "aabb", "b", "aab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "(" + c.s + ", " + c.arg + ")");
    EXPECT_EQ(c.fn(c.s, c.arg), c.want);
  }
  // The tab, U+3000 and the newline count as trailing white space, and the leading space is kept.
  EXPECT_EQ(TrimRightSpace(" a \t\u3000\n"), " a");
}

TEST(ReplaceTest, MatchesGo) {
  struct Case {
    std::string s, old, with;
    int n;
    std::string want;
  };
  // "banana" with an empty old has seven matches, one before each rune and one at the end, so n 6
  // leaves the final "a" with no "<>" after it. An n of 1000, above the three matches of "a",
  // replaces them all.
  const Case cases[] = {
      {"hello", "l", "L", 0, "hello"},
      {"hello", "l", "L", -1, "heLLo"},
      {"", "", "<>", -1, "<>"},
      {"banana", "a", "<>", 1, "b<>nana"},
      {"banana", "a", "<>", 1000, "b<>n<>n<>"},
      {"banana", "ana", "<>", -1, "b<>na"},  // no overlaps
      {"banana", "", "<>", -1, "<>b<>a<>n<>a<>n<>a<>"},
      {"banana", "", "<>", 6, "<>b<>a<>n<>a<>n<>a"},
      {"banana", "", "<>", 1, "<>banana"},
      {"☺☻☹", "", "<>", -1, "<>☺<>☻<>☹<>"},  // empty old matches between runes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " " + c.old + " " + std::to_string(c.n));
    EXPECT_EQ(Replace(c.s, c.old, c.with, c.n), c.want);
  }
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
}

TEST(CutTest, FirstSeparator) {
  // Only the first "=" splits, and the second stays in after.
  auto [before, after, found] = Cut("k=v=w", "=");
  EXPECT_EQ(before, "k");
  EXPECT_EQ(after, "v=w");
  EXPECT_TRUE(found);
  CutResult none = Cut("kv", "=");
  EXPECT_EQ(none.before, "kv");
  EXPECT_EQ(none.after, "");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(Repeat("ab", 3), "ababab");
  // The bytes of é and É are above 0x7F, so the ASCII case mappings leave them unchanged.
  EXPECT_EQ(ToUpperASCII("aZ-é"), "AZ-é");
  EXPECT_EQ(ToLowerASCII("AZ-É"), "az-É");
}

TEST(EqualFoldTest, SimpleFoldingAsGo) {
  // The dotted and dotless i of Turkish fold only in full folding, so under
  // simple folding each stands alone.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Go", "GO", true},          {"\u212a", "k", true},       {"\u017f", "S", true},
      {"\u03a3", "\u03c2", true},  {"\u1e9e", "\u00df", true},  {"\u00df", "SS", false},
      {"\u0130", "i", false},      {"\u0130", "I", false},      {"\u0131", "I", false},
      {"\u0131", "i", false},      {"\u0130", "\u0131", false}, {"a\xff", "A\xff", true},
  };
  // Each pair is checked twice, with EqualFold and by comparing FoldString results, so the two
  // must agree on every row, including "a\xff", where the invalid bytes must compare equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(FoldString(c.a) == FoldString(c.b), c.equal);
  }
}

TEST(ParseIntTest, MatchesGo) {
  struct Case {
    std::string s;
    int base, bits;
    int64_t want;
    const Error* err;  // null for success
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // "9223372036854775808" is 2^63, which reaches the positive bound and is out of range, while
  // "-9223372036854775808" equals the bound and is negated in unsigned arithmetic to kMin. "08"
  // with base 0 is octal, so 8 is a syntax fault. "ff" with bits 8 is 255, which is not below 128.
  const Case cases[] = {
      {"", 10, 64, 0, &ErrSyntax},
      {"-0", 10, 64, 0, nullptr},
      {"+1", 10, 64, 1, nullptr},
      {"-012345", 10, 64, -12345, nullptr},  // base 10: a leading 0 is not octal
      {"9223372036854775807", 10, 64, kMax, nullptr},
      {"9223372036854775808", 10, 64, 0, &ErrRange},
      {"-9223372036854775808", 10, 64, kMin, nullptr},
      {"-9223372036854775809", 10, 64, 0, &ErrRange},
      {"99999999999999999999999", 10, 64, 0, &ErrRange},
      {"2147483647", 10, 32, 2147483647, nullptr},
      {"2147483648", 10, 32, 0, &ErrRange},
      {"-2147483648", 10, 32, -2147483648LL, nullptr},
      {"-1_2_3", 10, 64, 0, &ErrSyntax},  // "_" only with base 0
      {"123%45", 10, 64, 0, &ErrSyntax},
      {"-", 10, 64, 0, &ErrSyntax},
      {"0x_1_2_3_4_5", 0, 64, 0x12345, nullptr},
      {"-0x10", 0, 64, -16, nullptr},
      {"010", 0, 64, 8, nullptr},
      {"0o10", 0, 64, 8, nullptr},
      {"0b101", 0, 64, 5, nullptr},
      {"0_1_2", 0, 64, 012, nullptr},
      {"0", 0, 64, 0, nullptr},
      {"0x", 0, 64, 0, &ErrSyntax},
      {"08", 0, 64, 0, &ErrSyntax},
      {"1__2", 0, 64, 0, &ErrSyntax},
      {"12_", 0, 64, 0, &ErrSyntax},
      {"_12", 0, 64, 0, &ErrSyntax},
      {"zZ", 36, 64, 1295, nullptr},
      {"ff", 16, 8, 0, &ErrRange},
      {"-80", 16, 8, -128, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " base " + std::to_string(c.base) + " bits " + std::to_string(c.bits));
    Result<int64_t> got = ParseInt(c.s, c.base, c.bits);
    if (c.err == nullptr) {
      // A streamed value is evaluated only when its assertion fails, so got.error() is read only
      // when got holds an error and *got only when it holds a value. ASSERT ends the test, so the
      // following check never reads the wrong side.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error();
    }
  }
}

TEST(ParseIntTest, Messages) {
  EXPECT_EQ(Atoi("x").error().message(), R"(strconv.Atoi: parsing "x": invalid syntax)");
  EXPECT_EQ(Atoi("").error().message(), R"(strconv.Atoi: parsing "": invalid syntax)");
  // 3000000000 is above 2^31 - 1, the bound Atoi applies to a 32-bit int.
  EXPECT_EQ(Atoi("3000000000").error().message(),
            R"(strconv.Atoi: parsing "3000000000": value out of range)");
  EXPECT_EQ(Atoi("0x10").error().message(), R"(strconv.Atoi: parsing "0x10": invalid syntax)");
  EXPECT_EQ(Atoi("-42").value(), -42);
  EXPECT_EQ(ParseInt("12", 1, 64).error().message(),
            R"(strconv.ParseInt: parsing "12": invalid base 1)");
  EXPECT_EQ(ParseInt("12", 10, 65).error().message(),
            R"(strconv.ParseInt: parsing "12": invalid bit size 65)");
  EXPECT_EQ(ParseUint("-1", 10, 64).error().message(),
            R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(ParseUint("18446744073709551615", 10, 64).value(),
            std::numeric_limits<uint64_t>::max());
  // One past the maximum passes the cutoff check and fails only in the last addition, which wraps.
  EXPECT_TRUE(Is(ParseUint("18446744073709551616", 10, 64).error(), ErrRange));
}

TEST(ParseFloatTest, MatchesGo) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string s;
    int bits;
    double want;
    const Error* err;
  };
  // "1e-400" underflows to zero without error. The "0.1" row compares with the float rounding
  // widened to double. "0b1" stops the mantissa at "b" and has no exponent. "infin" and "nan(1)"
  // miss the special words and then fail the syntax check. "1,5" fails because the C locale is
  // used.
  const Case cases[] = {
      {"1e23", 64, 1e23, nullptr},
      {"-.5", 64, -0.5, nullptr},
      {"5.", 64, 5, nullptr},
      {"+1.5E2", 64, 150, nullptr},
      {"1_000.5", 64, 1000.5, nullptr},
      {"0x1p-2", 64, 0.25, nullptr},
      {"0X1.8P1", 64, 3, nullptr},
      {"0x_1p0", 64, 1, nullptr},
      {"inf", 64, kInf, nullptr},
      {"-Infinity", 64, -kInf, nullptr},
      {"+INF", 64, kInf, nullptr},
      {"1e-400", 64, 0, nullptr},  // underflow is not an error
      {"1e400", 64, 0, &ErrRange},
      {"-1e400", 64, 0, &ErrRange},
      {"3.5e38", 32, 0, &ErrRange},
      {"3.5e38", 64, 3.5e38, nullptr},
      {"0.1", 32, static_cast<double>(0.1f), nullptr},  // rounded to float
      {"", 64, 0, &ErrSyntax},
      {".", 64, 0, &ErrSyntax},
      {"1e", 64, 0, &ErrSyntax},
      {"1e+", 64, 0, &ErrSyntax},
      {"1.5.", 64, 0, &ErrSyntax},
      {" 1", 64, 0, &ErrSyntax},  // no white space
      {"1 ", 64, 0, &ErrSyntax},
      {"0x1", 64, 0, &ErrSyntax},    // hex needs a p exponent
      {"0x1e3", 64, 0, &ErrSyntax},  // ...e is a digit there
      {"1__0", 64, 0, &ErrSyntax},
      {"1_", 64, 0, &ErrSyntax},
      {"infin", 64, 0, &ErrSyntax},
      {"+nan", 64, 0, &ErrSyntax},  // NaN takes no sign
      {"nan(1)", 64, 0, &ErrSyntax},
      {"1,5", 64, 0, &ErrSyntax},
      {"0b1", 64, 0, &ErrSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " bits " + std::to_string(c.bits));
    Result<double> got = ParseFloat(c.s, c.bits);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error();
    }
  }
  // NaN never compares equal to itself, so it is checked with isnan outside the table.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  EXPECT_EQ(ParseFloat("x").error().message(),
            R"(strconv.ParseFloat: parsing "x": invalid syntax)");
}

TEST(ParseBoolTest, GoSpellingsOnly) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(ParseBool(s).value());
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(ParseBool(s).value());
  }
  // Mixed case, other words, other digits and padding are all rejected.
  for (const char* s : {"", "yes", "tRUE", "2", " true"}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(Is(ParseBool(s).error(), ErrSyntax));
  }
  EXPECT_EQ(ParseBool("yes").error().message(),
            R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

}  // namespace
}  // namespace tv::base
