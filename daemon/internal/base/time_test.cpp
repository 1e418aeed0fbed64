/*
 * Checks the base time library against exact expected text: parsing and formatting of durations,
 * layout formatting at UTC and at fixed offsets, calendar fields, RFC 3339 parsing with its error
 * messages, arithmetic with saturation, the local zone taken from TZ, and the clocks. Most tests
 * are tables walked in a loop, with SCOPED_TRACE naming the input so a failure points at its row.
 * A Time is built with Date, FromUnix or parsing, then viewed through UTC, In or Local before it
 * is formatted. One test changes the process TZ through ScopedTZ and relies on tzset making the C
 * library read it again.
 */
#include "base/time.h"

#include <time.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tv::base {
namespace {

using namespace std::chrono_literals;

// Expected values below are byte-exact, messages included: durations and
// times are stored and compared as text.

TEST(ParseDurationTest, GoCases) {
  // One row of the table: a success row leaves err null and gives want, and an error row gives the
  // message compared whole.
  struct Case {
    const char* in;
    int64_t want;     // nanoseconds, when err is null
    const char* err;  // the exact message
  };
  // Worked example: "1h30m" is 3600 s plus 1800 s, which is 5400 s or 5400000000000 ns. The edges
  // are the int64 range: INT64_MIN parses because the negative range is one larger, but INT64_MAX
  // plus one fails as an invalid duration. "1e3s" reports "e" as the unit because the unit runs on
  // until the next number starts.
  const Case cases[] = {
      {"1h30m", 5400000000000, nullptr},
      {"300ms", 300000000, nullptr},
      {"1.5s", 1500000000, nullptr},
      {"-2m", -120000000000, nullptr},
      {"0", 0, nullptr},
      {"+0", 0, nullptr},
      {"-0", 0, nullptr},
      {"1\u00b5s", 1000, nullptr},  // micro sign
      {"1\u03bcs", 1000, nullptr},  // Greek mu
      {"2us", 2000, nullptr},
      {"1.s", 1000000000, nullptr},
      {".5s", 500000000, nullptr},
      {"1h2m3.5s", 3723500000000, nullptr},
      {"0.1ns", 0, nullptr},                               // fraction below a nanosecond truncates
      {"1.0000000000000000000001s", 1000000000, nullptr},  // overlong fraction stops adding
      {"1.23456789123h", 4444444408428, nullptr},          // fraction through a double, truncated
      {"9223372036854775807ns", INT64_MAX, nullptr},
      {"-9223372036854775808ns", INT64_MIN, nullptr},
      {"2562047h47m16.854775807s", INT64_MAX, nullptr},
      {"10", 0, "time: missing unit in duration \"10\""},
      {"", 0, "time: invalid duration \"\""},
      {"-", 0, "time: invalid duration \"-\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"- 1s", 0, "time: invalid duration \"- 1s\""},
      {"1x", 0, "time: unknown unit \"x\" in duration \"1x\""},
      {"1e3s", 0, "time: unknown unit \"e\" in duration \"1e3s\""},
      // Non-ASCII bytes are quoted as \x escapes.
      {"1.5\u00b5", 0, "time: unknown unit \"\\xc2\\xb5\" in duration \"1.5\\xc2\\xb5\""},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"2562047h47m16.854775808s", 0, "time: invalid duration \"2562047h47m16.854775808s\""},
  };
  // SCOPED_TRACE tags each failure with the input, since the loop body is shared by all rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Duration> d = ParseDuration(c.in);
    if (c.err == nullptr) {
      // The streamed error is only evaluated when the assertion fails, so success rows never read
      // an error.
      ASSERT_TRUE(d.ok()) << d.error();
      EXPECT_EQ(d->count(), c.want);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), c.err);
    }
  }
  // A NUL byte inside the unit is quoted too.
  Result<Duration> nul = ParseDuration(std::string_view("3h\0", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "time: unknown unit \"h\\x00\" in duration \"3h\\x00\"");
}

// Each value is formatted with FormatDuration and parsed back, and must come back unchanged,
// including both ends of the nanosecond range.
TEST(ParseDurationTest, RoundTripsFormatDuration) {
  for (Duration d :
       std::initializer_list<Duration>{Duration(1), Duration(1500), 250ms, 1500ms, -2min,
                                       90min + 1ns, Duration(INT64_MIN), Duration(INT64_MAX)}) {
    SCOPED_TRACE(FormatDuration(d));
    Result<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, d);
  }
}

TEST(TimeFormatTest, LayoutsInSeveralZones) {
  // The base instant is Friday 2026-01-02 03:04:05.123456789 UTC; each row looks at it in one zone
  // through one layout.
  const Time t = Time::Date(2026, 1, 2, 3, 4, 5, 123456789);
  struct Case {
    // -1 chooses UTC(), which prints the name "UTC" for MST; offset 0 instead goes through In(0),
    // which has no abbreviation.
    int offset;  // -1: UTC proper
    const char* layout;
    const char* want;
  };
  // Worked example for -12600, which is -3h30m: 03:04:05 minus 3:30 is 23:34:05 on the previous
  // day, so the weekday becomes Thursday, the day 1 and the year day 001. For -3208, which is -(53
  // min 28 s), 03:04:05 becomes 02:10:37, and the forms without seconds show only -00:53.
  const Case cases[] = {
      {-1, "2006-01-02T15:04:05Z07:00", "2026-01-02T03:04:05Z"},
      {-1, "2006-01-02T15:04:05.999999999Z07:00", "2026-01-02T03:04:05.123456789Z"},
      {-1, "2006-01-02T15:04:05.000Z07:00", "2026-01-02T03:04:05.123Z"},
      {-1, "Jan _2 15:04:05", "Jan  2 03:04:05"},
      {-1, "2006-01-02 15:04:05.000", "2026-01-02 03:04:05.123"},
      {-1, "Mon", "Fri"},
      {-1, "MST", "UTC"},
      {-1, "Monday January 2 3:4:5 PM pm 06 002 __2", "Friday January 2 3:4:5 AM am 26 002   2"},
      {-1, "-0700 -07:00 -07 Z0700 Z07 -070000 -07:00:00 Z070000 Z07:00:00",
       "+0000 +00:00 +00 Z Z +000000 +00:00:00 Z Z"},
      {-1, ".000000 .999 ,000 .9", ".123456 .123 ,123 .1"},
      // "Jan" and "Mon" before a lower-case letter are literal; "_2006" is "_" and a year.
      {-1, "Janet Mondays 2006_2006 _2006", "Janet Fridays 2026_2026 _2026"},
      {-1, "15:04:05.999999999.0000000000", "03:04:05.123456789.123456789"},
      {-1, "Mon Jan _2 15:04:05 MST 2006", "Fri Jan  2 03:04:05 UTC 2026"},
      {-1, "3:04PM", "3:04AM"},
      {-1, "05.00 05.99", "05.12 05.12"},
      {19800, "2006-01-02T15:04:05.999999999Z07:00", "2026-01-02T08:34:05.123456789+05:30"},
      {19800, "MST", "+0530"},
      {19800, "-0700 -07:00 -07 Z0700 Z07 -070000 -07:00:00 Z070000 Z07:00:00",
       "+0530 +05:30 +05 +0530 +05 +053000 +05:30:00 +053000 +05:30:00"},
      {-12600, "2006-01-02T15:04:05Z07:00", "2026-01-01T23:34:05-03:30"},
      {-12600, "Monday January 2 3:4:5 PM pm 06 002 __2",
       "Thursday January 1 11:34:5 PM pm 26 001   1"},
      {-12600, "MST", "-0330"},
      // A local-mean-time offset with seconds.
      {-3208, "2006-01-02T15:04:05Z07:00", "2026-01-02T02:10:37-00:53"},
      {-3208, "-0700 -07:00 -07 Z0700 Z07 -070000 -07:00:00 Z070000 Z07:00:00",
       "-0053 -00:53 -00 -0053 -00 -005328 -00:53:28 -005328 -00:53:28"},
      // A fixed zero offset still prints Z for the ISO forms, but has no name.
      {0, "2006-01-02T15:04:05Z07:00", "2026-01-02T03:04:05Z"},
      {0, "MST", "+0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + c.layout);
    // The offset chooses the view, but the instant formatted is always t.
    const Time in = c.offset == -1 ? t.UTC() : t.In(c.offset);
    EXPECT_EQ(in.Format(c.layout), c.want);
  }
}

// Each row checks one instant through two text forms, the calendar fields, the Unix seconds and a
// custom layout, so any disagreement between them shows up.
TEST(TimeTest, CalendarFields) {
  struct Case {
    Time t;
    const char* rfc3339nano;
    const char* string;
    int year, month, day;
    Weekday weekday;
    int yday;
    int64_t unix;
    const char* custom;  // "Mon Jan _2 __2 3PM 06"
  };
  // The year days follow the leap rules: 1900 is divisible by 100 but not by 400, so it is not a
  // leap year and March 1 is day 31+28+1=60; 2000 is a leap year, so December 31 is day 366. In
  // the carry row, month 14 of 2025 is February 2026, day 0 goes back to January 31, hour 25 moves
  // to February 1 01:00, and minute -1 leaves 00:59.
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC", 1, 1, 1, Weekday::kMonday,
       1, -62135596800, "Mon Jan  1   1 12AM 01"},
      {Time::Date(2024, 2, 29, 23, 0, 0, 500000000), "2024-02-29T23:00:00.5Z",
       "2024-02-29 23:00:00.5 +0000 UTC", 2024, 2, 29, Weekday::kThursday, 60, 1709247600,
       "Thu Feb 29  60 11PM 24"},
      {Time::Date(2000, 12, 31, 12, 0, 0), "2000-12-31T12:00:00Z", "2000-12-31 12:00:00 +0000 UTC",
       2000, 12, 31, Weekday::kSunday, 366, 978264000, "Sun Dec 31 366 12PM 00"},
      {Time::Date(1969, 12, 31, 23, 59, 59, 999999999), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31 23:59:59.999999999 +0000 UTC", 1969, 12, 31, Weekday::kWednesday, 365, -1,
       "Wed Dec 31 365 11PM 69"},
      {Time::Date(-5, 3, 1, 0, 0, 0), "-0005-03-01T00:00:00Z", "-0005-03-01 00:00:00 +0000 UTC", -5,
       3, 1, Weekday::kWednesday, 60, -62319888000, "Wed Mar  1  60 12AM 05"},
      {Time::Date(10000, 1, 1, 0, 0, 0), "10000-01-01T00:00:00Z", "10000-01-01 00:00:00 +0000 UTC",
       10000, 1, 1, Weekday::kSaturday, 1, 253402300800, "Sat Jan  1   1 12AM 00"},
      {Time::Date(1900, 3, 1, 0, 0, 0), "1900-03-01T00:00:00Z", "1900-03-01 00:00:00 +0000 UTC",
       1900, 3, 1, Weekday::kThursday, 60, -2203891200, "Thu Mar  1  60 12AM 00"},
      // Out-of-range fields carry over into the next larger field.
      {Time::Date(2025, 14, 0, 25, -1, 0), "2026-02-01T00:59:00Z", "2026-02-01 00:59:00 +0000 UTC",
       2026, 2, 1, Weekday::kSunday, 32, 1769907540, "Sun Feb  1  32 12AM 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339nano);
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.rfc3339nano);
    EXPECT_EQ(c.t.String(), c.string);
    EXPECT_EQ(c.t.Year(), c.year);
    EXPECT_EQ(c.t.Month(), c.month);
    EXPECT_EQ(c.t.Day(), c.day);
    EXPECT_EQ(c.t.Weekday(), c.weekday);
    EXPECT_EQ(c.t.YearDay(), c.yday);
    EXPECT_EQ(c.t.Unix(), c.unix);
    EXPECT_EQ(c.t.Format("Mon Jan _2 __2 3PM 06"), c.custom);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // IsZero compares only seconds and nanoseconds, so moving the zero time into another zone keeps
  // it zero.
  EXPECT_TRUE(Time().In(3600).IsZero());  // the instant decides, not the zone
  EXPECT_EQ(WeekdayName(Weekday::kSaturday), "Saturday");
  EXPECT_EQ(MonthName(9), "September");
}

TEST(ParseRFC3339Test, Accepts) {
  struct Case {
    const char* in;
    const char* rfc3339nano;
    int offset;
    int64_t unix_nano;
  };
  // The offset row shows the instant moving: 03:04:05+05:30 is 19800 s earlier than 03:04:05Z,
  // giving 1767323045-19800=1767303245 s. "-00:00" comes back as offset 0 and prints Z, and a
  // comma before the fraction prints as a dot.
  const Case cases[] = {
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z", 0, 1767323045123456789},
      {"2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.5Z", 0, 1767323045500000000},
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", 0, 1767323045000000000},
      {"2026-01-02T03:04:05+05:30", "2026-01-02T03:04:05+05:30", 19800, 1767303245000000000},
      {"2026-01-02T03:04:05,5Z", "2026-01-02T03:04:05.5Z", 0, 1767323045500000000},
      {"2026-01-02T3:04:05Z", "2026-01-02T03:04:05Z", 0, 1767323045000000000},  // one-digit hour
      {"2026-01-02T03:04:05-00:00", "2026-01-02T03:04:05Z", 0, 1767323045000000000},
      {"2026-01-02T03:04:05+24:00", "2026-01-02T03:04:05+24:00", 86400, 1767236645000000000},
      {"2024-02-29T03:04:05Z", "2024-02-29T03:04:05Z", 0, 1709175845000000000},
      // Digits past the ninth are dropped.
      {"2026-01-02T03:04:05.1234567891234Z", "2026-01-02T03:04:05.123456789Z", 0,
       1767323045123456789},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.rfc3339nano);
    EXPECT_EQ(t->Offset(), c.offset);
    EXPECT_EQ(t->UnixNano(), c.unix_nano);
  }
  // Year 0 parses even though it lies before the zero time, which is year 1.
  Result<Time> year0 = ParseRFC3339("0000-01-01T00:00:00Z");
  ASSERT_TRUE(year0.ok());
  EXPECT_EQ(year0->Year(), 0);
  EXPECT_TRUE(year0->Before(Time()));
}

TEST(ParseRFC3339Test, RejectsWithGoMessages) {
  // Shared middle of the mismatch messages: the remaining input is quoted first, then the layout
  // element that was expected there.
  const std::string as = " as \"2006-01-02T15:04:05.999999999Z07:00\": cannot parse ";
  struct Case {
    const char* in;
    std::string err;
  };
  // Two kinds of message appear: a layout mismatch, which names the rest of the input and the
  // element expected, or a field out of range, which names only the field. Input bytes are quoted
  // with escaped quotes and \x escapes for non-ASCII bytes.
  const Case cases[] = {
      {"2026-01-02", "parsing time \"2026-01-02\"" + as + "\"\" as \"T\""},
      {"2026-1-02T03:04:05Z",
       "parsing time \"2026-1-02T03:04:05Z\"" + as + "\"1-02T03:04:05Z\" as \"01\""},
      {"2026-13-02T03:04:05Z", "parsing time \"2026-13-02T03:04:05Z\": month out of range"},
      {"2026-00-02T03:04:05Z", "parsing time \"2026-00-02T03:04:05Z\": month out of range"},
      {"2026-02-29T03:04:05Z", "parsing time \"2026-02-29T03:04:05Z\": day out of range"},
      {"2026-01-02T24:04:05Z", "parsing time \"2026-01-02T24:04:05Z\": hour out of range"},
      {"2026-01-02T03:60:05Z", "parsing time \"2026-01-02T03:60:05Z\": minute out of range"},
      {"2026-01-02T03:04:60Z", "parsing time \"2026-01-02T03:04:60Z\": second out of range"},
      {"2026-01-02T03:04:05", "parsing time \"2026-01-02T03:04:05\"" + as + "\"\" as \"Z07:00\""},
      {"2026-01-02T03:04:05Zjunk",
       "parsing time \"2026-01-02T03:04:05Zjunk\": extra text: \"junk\""},
      // Extra text is checked before the day of the month.
      {"2026-02-30T03:04:05Zx", "parsing time \"2026-02-30T03:04:05Zx\": extra text: \"x\""},
      {"2026-01-02T03:04:05+0530",
       "parsing time \"2026-01-02T03:04:05+0530\"" + as + "\"+0530\" as \"Z07:00\""},
      {"2026-01-02t03:04:05Z",
       "parsing time \"2026-01-02t03:04:05Z\"" + as + "\"t03:04:05Z\" as \"T\""},
      {"2026-01-02T03:04:05.Z",
       "parsing time \"2026-01-02T03:04:05.Z\"" + as + "\".Z\" as \"Z07:00\""},
      {"2026-01-02T03:04:05z",
       "parsing time \"2026-01-02T03:04:05z\"" + as + "\"z\" as \"Z07:00\""},
      {"\"2026-01-02T03:04:05Z\"", "parsing time \"\\\"2026-01-02T03:04:05Z\\\"\"" + as +
                                       "\"\\\"2026-01-02T03:04:05Z\\\"\" as \"2006\""},
      {"2026-01-02T03:04:05Z\u00e9",
       "parsing time \"2026-01-02T03:04:05Z\\xc3\\xa9\": extra text: \"\\xc3\\xa9\""},
      {"2026-01-02T03:04:05+25:00",
       "parsing time \"2026-01-02T03:04:05+25:00\": time zone offset hour out of range"},
      {"", "parsing time \"\"" + as + "\"\" as \"2006\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> t = ParseRFC3339(c.in);
    // The streamed value is only evaluated when the assertion fails, which means t holds a Time,
    // so t-> is never reached on an error.
    ASSERT_FALSE(t.ok()) << t->FormatRFC3339Nano();
    EXPECT_EQ(t.error().message(), c.err);
  }
}

// Besides the instant, the fixed offsets must survive the round trip: 19800 is +05:30 and
// -(9*3600+30*60)=-34200 is -09:30.
TEST(TimeTest, RoundTripsThroughText) {
  for (const Time& t : {Time(), Time::Date(2026, 1, 2, 3, 4, 5, 123456789),
                        Time::Date(2026, 1, 2, 3, 4, 5, 100, 19800),
                        Time::Date(1999, 12, 31, 23, 59, 59, 0, -(9 * 3600 + 30 * 60))}) {
    SCOPED_TRACE(t.FormatRFC3339Nano());
    Result<Time> back = ParseRFC3339(t.FormatRFC3339Nano());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->Offset(), t.Offset());
    EXPECT_EQ(back->FormatRFC3339Nano(), t.FormatRFC3339Nano());
  }
}

// FromUnix normalises nanoseconds into the second: (-1 s, -5 ns) becomes second -2 plus 999999995
// ns, and (0, 1000000007) becomes 1 s plus 7 ns.
TEST(TimeTest, ArithmeticNormalisesAndSaturates) {
  const Time a = Time::Date(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(a.Add(-1500ms).FormatRFC3339Nano(), "2026-01-02T03:04:03.5Z");
  EXPECT_EQ(a.Add(1500ms).Sub(a), 1500ms);
  EXPECT_EQ(a.Add(-1ns).Sub(a), -1ns);
  EXPECT_EQ(Time::FromUnix(-1, -5).UTC().FormatRFC3339Nano(), "1969-12-31T23:59:58.999999995Z");
  EXPECT_EQ(Time::FromUnix(0, 1000000007).UTC().FormatRFC3339Nano(),
            "1970-01-01T00:00:01.000000007Z");
  EXPECT_EQ(Time::FromUnixNano(-1).UTC().FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  // Sub saturates; zero time to 2026 is beyond 292 years of nanoseconds.
  EXPECT_EQ(a.Sub(Time()), Duration(INT64_MAX));
  EXPECT_EQ(Time().Sub(a), Duration(INT64_MIN));
  EXPECT_EQ(FormatDuration(a.Sub(Time())), "2562047h47m16.854775807s");
  // The zero time also lies before 1678, so UnixNano clamps to INT64_MIN.
  EXPECT_EQ(Time().UnixNano(), INT64_MIN);
  EXPECT_EQ(a.UnixMilli(), 1767323045000);

  // b shows the same instant an hour east; equality and ordering ignore the zone.
  const Time b = a.In(3600);
  EXPECT_TRUE(a.Equal(b));  // same instant, other zone
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.Before(a.Add(1ns)));
  EXPECT_TRUE(a.Add(1ns).After(b));
  EXPECT_LT(Time(), a);

  // Seven extra nanoseconds check that FromSys and ToSys keep sub-second precision in both
  // directions.
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) + 7ns;
  EXPECT_EQ(Time::FromSys(sys).ToSys(), sys);
  EXPECT_EQ(Time::FromSys(sys).UTC().FormatRFC3339Nano(), "2026-01-02T03:04:05.000000007Z");
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  // tzset makes the C library read TZ again; without it the local zone could keep the old rules.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts the earlier TZ back, or removes it if there was none, and calls tzset again so later
  // tests see the process zone.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset at construction.
  std::optional<std::string> old_;
};

// Worked example: 03:04:05 UTC at +3600 is 04:04:05 CET. At 00:59 UTC the local time is 01:59 CET;
// one minute later, at 01:00 UTC, the offset becomes 7200 and the time shows 03:00 CEST, because
// Add looks the local zone up again.
TEST(TimeTest, LocalZoneComesFromTZ) {
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");  // Central Europe, without tzdata
  const Time winter = Time::Date(2026, 1, 2, 3, 4, 5).Local();
  EXPECT_EQ(winter.Offset(), 3600);
  EXPECT_EQ(winter.Format("2006-01-02 15:04:05 MST -07:00"), "2026-01-02 04:04:05 CET +01:00");
  EXPECT_EQ(winter.FormatRFC3339(), "2026-01-02T04:04:05+01:00");

  // 2026-03-29 01:00 UTC: clocks go from 02:00 to 03:00; Add looks the zone up again.
  const Time before = Time::Date(2026, 3, 29, 0, 59, 0).Local();
  EXPECT_EQ(before.Format("15:04 MST"), "01:59 CET");
  EXPECT_EQ(before.Add(1min).Format("15:04 MST"), "03:00 CEST");

  // A parsed offset that matches the local zone takes its name.
  Result<Time> parsed = ParseRFC3339("2026-07-01T12:00:00+02:00");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Format("MST"), "CEST");
  Result<Time> other = ParseRFC3339("2026-07-01T12:00:00+01:00");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Format("MST"), "+0100");

  // FromUnix gives the local zone, and in January that offset is 3600.
  EXPECT_EQ(Time::FromUnix(1767323045).Offset(), 3600);
  EXPECT_EQ(Now().Offset(), Now().Local().Offset());
}

TEST(ClockTest, FakeClockIsSetAndAdvanced) {
  // Advancing by 90 s moves 03:04:05 to 03:05:35; setting the zero time checks that Set replaces
  // the value outright.
  FakeClock clock(Time::Date(2026, 1, 2, 3, 4, 5));
  const WallClock& wall = clock;
  EXPECT_EQ(wall.Now().FormatRFC3339(), "2026-01-02T03:04:05Z");
  clock.Advance(90s);
  EXPECT_EQ(wall.Now().FormatRFC3339(), "2026-01-02T03:05:35Z");
  clock.Set(Time());
  EXPECT_TRUE(wall.Now().IsZero());

  // Readers on other threads see whole values.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&wall] {
      for (int j = 0; j < 1000; ++j) EXPECT_EQ(wall.Now().Nanosecond() % 1000, 0);
    });
  }
  for (int j = 0; j < 1000; ++j) clock.Advance(1us);
}

// The shared SystemWallClock read after Now must not come out earlier, and the year check catches
// a clock that is not set at all.
TEST(ClockTest, SystemClockIsNow) {
  const Time before = Now();
  const Time now = SystemWallClock().Now();
  EXPECT_FALSE(now.Before(before));
  EXPECT_GE(now.Year(), 2024);
}

}  // namespace
}  // namespace tv::base
