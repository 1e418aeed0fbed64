/*
 * Holds a Time as Unix seconds, nanoseconds in 0 to 999999999, and a zone: UTC, the C library's
 * local zone, or a fixed offset. It provides calendar arithmetic, layout-driven formatting, RFC
 * 3339 and duration parsing, and wall clocks. Calendar fields come from Split, which shifts the
 * instant by offset_ and converts days with CivilFromDays; Date goes the other way with
 * DaysFromCivil. Format repeatedly asks NextChunk for the next layout element, copies the literal
 * text before it and appends that field. A local Time's offset and abbreviation depend on the
 * instant, so SetZone must run again whenever sec_ changes.
 */
#include "base/time.h"

#include <time.h>

#include <cstring>
#include <mutex>

#include "base/unicode.h"

namespace tv::base {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

constexpr std::string_view kLongMonthNames[] = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// TimeQuote quotes text for time errors; unlike Quote, every byte of a
// non-ASCII or control rune prints as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // A control byte is one byte wide; a non-ASCII lead byte takes the width DecodeRune reports,
      // so a two-byte rune prints as two \xNN groups.
      const size_t width = c < 0x80 ? 1 : DecodeRune(s.substr(i)).second;
      for (size_t j = 0; j < width; ++j) {
        const unsigned char b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

// Bounds-checked, so callers may probe past the end and simply get false.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Rounds toward negative infinity where C++ division truncates: FloorDiv(-1, 12) is -1 (C++
  // gives 0), FloorDiv(-12, 12) is -1, FloorDiv(7, 2) is 3.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date; month 1 to 12, any day.
int64_t DaysFromCivil(int64_t y, int m, int64_t d) {
  // Counting years from March puts the leap day last, so doy needs no leap test; January and
  // February belong to the previous such year.
  y -= m <= 2;
  // Eras are 400 years of 146097 days; the - 399 makes the division floor for negative years,
  // keeping yoe in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * mp + 2) / 5 is the day count of the months from March up to month mp, with mp being 0
  // for March: March gives 0, April 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 makes 1970-01-01 day 0: there y is 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 is 719468.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t z) {
  // Moves the count to days since the start of era 0, undoing the subtraction in DaysFromCivil.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The three subtractions remove the leap days of the 4-, 100- and 400-year cycles, so division
  // by 365 gives the year of the era, 0 to 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the next calendar year, undoing the March-based count. Day 0 traces
  // to yoe 369, doy 306, mp 10, giving month 1, day 1, year 1970.
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, since it indexes kDays.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

struct ZoneAt {
  int32_t offset = 0;
  // Room for six characters and the terminating NUL; all zeros means no abbreviation.
  std::array<char, 7> abbr = {};
};

// The local zone in force at an instant, from the C library (TZ, or
// /etc/localtime). tzset makes a changed TZ count, as localtime(3) does.
ZoneAt LocalZoneAt(int64_t unix_sec) {
  ZoneAt z;
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
  bool ok;
  {
    // tzset rewrites the C library's zone globals; one caller at a time.
    static std::mutex mu;
    std::lock_guard lock(mu);
    tzset();
    ok = localtime_r(&t, &tm) != nullptr;
  }
  // When the C library cannot convert the instant, offset 0 with the UTC name is used.
  if (!ok) {
    std::memcpy(z.abbr.data(), "UTC", 4);
    return z;
  }
  z.offset = static_cast<int32_t>(tm.tm_gmtoff);
  // An abbreviation of seven or more characters is dropped, leaving abbr empty, so Format writes
  // the MST element as a numeric offset.
  if (tm.tm_zone != nullptr && std::strlen(tm.tm_zone) < z.abbr.size()) {
    std::memcpy(z.abbr.data(), tm.tm_zone, std::strlen(tm.tm_zone) + 1);
  }
  return z;
}

// AppendInt writes x in decimal, zero-padded to width digits after any sign.
void AppendInt(std::string& b, int64_t x, int width) {
  // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN, where signed negation
  // would overflow.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = 0 - u;
  }
  // 24 bytes hold the 20 digits of any uint64_t; digits are produced lowest first and copied out
  // backwards.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // Width 0 pads nothing: AppendInt(b, 7, 2) writes 07, AppendInt(b, -5, 3) writes -005,
  // AppendInt(b, 123, 2) writes 123.
  for (int pad = width - n; pad > 0; --pad) b += '0';
  while (n > 0) b += digits[--n];
}

// The elements of a layout ("Jan", "2006", "15", ".000", "Z07:00", ...).
enum class Std {
  // Returned by NextChunk when no element remains in the layout.
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

struct Chunk {
  size_t prefix = 0;  // literal bytes before the element
  Std std = Std::kNone;
  size_t size = 0;  // bytes of the element itself
  int digits = 0;   // fraction digits
  char separator = '.';
};

bool StartsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// NextChunk finds the first layout element of layout.
Chunk NextChunk(std::string_view layout) {
  // substr clamps at the end, so a word running past the layout compares unequal instead of
  // failing.
  auto at = [&](size_t i, std::string_view word) { return layout.substr(i, word.size()) == word; };
  auto found = [](size_t i, Std std, size_t size) { return Chunk{i, std, size, 0, '.'}; };
  for (size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    const size_t left = layout.size() - i;
    switch (c) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return found(i, Std::kLongMonth, 7);
          // Jan followed by a lowercase letter, as in Janet, is literal text, and the scan moves
          // on to the next byte.
          if (!StartsWithLowerCase(layout.substr(i + 3))) return found(i, Std::kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return found(i, Std::kLongWeekDay, 6);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return found(i, Std::kWeekDay, 3);
        }
        if (at(i, "MST")) return found(i, Std::kTZ, 3);
        break;
      case '0':
        if (left >= 2 && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit: 01 month, 02 day, 03 12-hour, 04 minute, 05 second, 06
          // two-digit year.
          static constexpr Std k0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return found(i, k0x[layout[i + 1] - '1'], 2);
        }
        // 00 followed by 2 is the zero-padded day of the year; other 00 text is literal.
        if (at(i, "002")) return found(i, Std::kZeroYearDay, 3);
        break;
      case '1':
        if (left >= 2 && layout[i + 1] == '5') return found(i, Std::kHour, 2);
        // A lone 1 is the unpadded month, so every 1 not starting 15 is an element.
        return found(i, Std::kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return found(i, Std::kLongYear, 4);
        // Every 2 not starting 2006 is the unpadded day.
        return found(i, Std::kDay, 1);
      case '_':
        if (left >= 2 && layout[i + 1] == '2') {
          // "_2006" is a literal underscore and the year.
          if (at(i + 1, "2006")) return found(i + 1, Std::kLongYear, 4);
          return found(i, Std::kUnderDay, 2);
        }
        // Reached for __2 or a lone underscore; __2 is the space-padded day of the year.
        if (at(i, "__2")) return found(i, Std::kUnderYearDay, 3);
        break;
      case '3':
        return found(i, Std::kHour12, 1);
      case '4':
        return found(i, Std::kMinute, 1);
      case '5':
        return found(i, Std::kSecond, 1);
      case 'P':
        if (left >= 2 && layout[i + 1] == 'M') return found(i, Std::kPM, 2);
        break;
      case 'p':
        if (left >= 2 && layout[i + 1] == 'm') return found(i, Std::kpm, 2);
        break;
      case '-':
        // Longer forms are tried first because each shorter one is a prefix of them; otherwise -07
        // would match inside -0700.
        if (at(i, "-070000")) return found(i, Std::kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return found(i, Std::kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return found(i, Std::kNumTZ, 5);
        if (at(i, "-07:00")) return found(i, Std::kNumColonTZ, 6);
        if (at(i, "-07")) return found(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return found(i, Std::kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return found(i, Std::kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return found(i, Std::kISO8601TZ, 5);
        if (at(i, "Z07:00")) return found(i, Std::kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return found(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator, not followed by another digit.
        if (left >= 2 && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A digit after the run makes it literal: in .01 the dot is text, and the scan continues
          // to 01, the month.
          if (!IsDigitAt(layout, j)) {
            // size counts the separator and the run, digits only the run: .000 gives size 4 and
            // digits 3.
            return Chunk{i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j - i,
                         static_cast<int>(j - (i + 1)), c};
          }
        }
        break;
      default:
        break;
    }
  }
  // No element: the whole layout is prefix, which Format copies before stopping.
  return Chunk{layout.size(), Std::kNone, 0, 0, '.'};
}

// AppendNano writes the fraction of a second for the .000 elements (fixed
// digits) and the .999 elements (trailing zeros and a bare point dropped).
void AppendNano(std::string& b, int nsec, const Chunk& chunk) {
  const bool trim = chunk.std == Std::kFracSecond9;
  // A .999 element with nothing to show writes nothing, not even the separator.
  if (trim && (chunk.digits == 0 || nsec == 0)) return;
  const size_t start = b.size();
  b += chunk.separator;
  AppendInt(b, nsec, 9);
  // Truncates without rounding; nine or more layout digits keep all nine.
  if (chunk.digits < 9) b.resize(b.size() - 9 + chunk.digits);
  // Example: 120000000 ns writes .120 for .000 and .12 for .999; 5000000 ns with .9 leaves only
  // the point, which is then removed.
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    if (b.size() == start + 1) b.pop_back();  // the separator alone
  }
}

}  // namespace

std::string_view WeekdayName(Weekday d) {
  const int i = static_cast<int>(d);
  // Out of range gives an empty view.
  return i >= 0 && i < 7 ? kLongDayNames[i] : std::string_view();
}

std::string_view MonthName(int month) {
  return month >= 1 && month <= 12 ? kLongMonthNames[month - 1] : std::string_view();
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [orig] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  // 2^63 is one past INT64_MAX, so the total can reach the magnitude of INT64_MIN, which only a
  // negative duration may keep.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0 needs no unit, with or without a sign; every other number does.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0;  // the integer part
    uint64_t f = 0;  // the fraction's digits, worth f / scale
    double scale = 1;
    // Each segment is a number and then a unit: 1h30m is read as 1h, then 30m.
    if (!(s[0] == '.' || IsDigitAt(s, 0))) return invalid();
    size_t i = 0;
    for (; IsDigitAt(s, i); ++i) {
      // Checked before multiplying so v * 10 cannot wrap; the check after the add catches the
      // final digit.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;  // digits past what fits add no precision
      size_t j = 0;
      for (; IsDigitAt(s, j); ++j) {
        if (overflow) continue;
        // Fraction digits past what fits are still consumed so the unit can be found, but they no
        // longer change f or scale.
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // ".s" or "-.s"
    // The unit runs up to the next number or point, so 1h30m reads h, then m.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigitAt(s, u)) ++u;
    if (u == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") {
      // Both the micro sign and the Greek mu spell microseconds.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60000000000;
    } else if (unit_text == "h") {
      unit = 3600000000000;
    } else {
      return Error::New("time: unknown unit " + TimeQuote(unit_text) + " in duration " +
                        TimeQuote(orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    // Example: 1.5h gives v = 3600000000000 and f = 5 with scale 10, adding 1800000000000 for
    // 5400000000000 ns.
    if (f > 0) {
      // A double is exact enough here: f * unit / scale stays below 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // d may be exactly 2^63 here; 0 - d in unsigned arithmetic then cast gives INT64_MIN, which the
  // positive path below rejects.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

void Time::SetZone(Zone zone, int offset) {
  zone_ = zone;
  // Cleared first, so a fixed zone carries no abbreviation and Format writes its MST element as a
  // numeric offset.
  abbr_ = {};
  switch (zone) {
    case Zone::kUTC:
      offset_ = 0;
      std::memcpy(abbr_.data(), "UTC", 4);
      break;
    case Zone::kLocal: {
      // Resolved at sec_, so callers must set sec_ before choosing the local zone.
      const ZoneAt z = LocalZoneAt(sec_);
      offset_ = z.offset;
      abbr_ = z.abbr;
      break;
    }
    case Zone::kFixed:
      offset_ = offset;
      break;
  }
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Brings nsec into 0 to 999999999, moving whole seconds into sec: FromUnix(10, -1) gives 9 s and
  // 999999999 ns, and FromUnix(0, 2500000000) gives 2 s and 500000000 ns.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec += nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --sec;
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  // Every Time built from a Unix count is in the local zone.
  t.SetZone(Zone::kLocal, 0);
  return t;
}

Time Time::FromUnixNano(int64_t nsec) { return FromUnix(0, nsec); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  // Duration counts nanoseconds; a negative count before 1970 is normalized by FromUnix.
  return FromUnixNano(std::chrono::duration_cast<Duration>(tp.time_since_epoch()).count());
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, int offset) {
  // Carry the month into the year, then every other field is linear.
  int64_t m = month - 1;
  // Example: month 13 of 2023 gives m 12, year 2024 and January; month 0 gives December of the
  // previous year.
  int64_t y = year + FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // Day, hour, minute and second may leave their ranges: day 32 of January lands on February 1,
  // since DaysFromCivil accepts any day.
  const int64_t days = DaysFromCivil(y, static_cast<int>(m + 1), 1) + (day - 1);
  // Subtracting offset turns wall time at that offset into the Unix instant: 10:00 at offset 3600
  // is 09:00 UTC.
  int64_t s = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{min} * 60 + sec - offset;
  s += FloorDiv(nsec, kNanosPerSecond);
  Time t;
  t.sec_ = s;
  // Floor division keeps nsec_ in 0 to 999999999: nsec -1 borrows a second and leaves 999999999.
  t.nsec_ = static_cast<int32_t>(nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond);
  // Offset 0 becomes UTC with its name; every other offset is a fixed zone without an
  // abbreviation.
  t.SetZone(offset == 0 ? Zone::kUTC : Zone::kFixed, offset);
  return t;
}

int64_t Time::UnixNano() const {
  int64_t ns = 0;
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{nsec_}, &ns)) {
    // Outside int64 nanoseconds, about 292 years either side of 1970, the result saturates toward
    // the instant's side.
    return sec_ < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

int64_t Time::UnixMilli() const {
  int64_t ms = 0;
  // nsec_ is never negative, so the truncating division floors: sec -1 with 500000000 ns gives
  // -500.
  if (__builtin_mul_overflow(sec_, int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, int64_t{nsec_ / 1000000}, &ms)) {
    return sec_ < 0 ? INT64_MIN : INT64_MAX;
  }
  return ms;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  // Goes through UnixNano, so it saturates the same way.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(UnixNano())));
}

Time Time::UTC() const {
  // The instant is unchanged; only zone, offset and abbreviation differ, as in Local and In.
  Time t = *this;
  t.SetZone(Zone::kUTC, 0);
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.SetZone(Zone::kLocal, 0);
  return t;
}

Time Time::In(int offset) const {
  Time t = *this;
  t.SetZone(Zone::kFixed, offset);
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  Time t = *this;
  // Unsigned arithmetic wraps instead of overflowing (signed overflow is
  // undefined).
  t.sec_ = static_cast<int64_t>(static_cast<uint64_t>(sec_) +
                                static_cast<uint64_t>(n / kNanosPerSecond));
  // n / kNanosPerSecond and n % kNanosPerSecond share n's sign, so nsec lies between -1e9 and 2e9
  // and one carry or borrow normalizes it. For example, 900000000 ns plus 200 ms gives one more
  // second and 100000000 ns.
  int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++t.sec_;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --t.sec_;
    nsec += kNanosPerSecond;
  }
  t.nsec_ = static_cast<int32_t>(nsec);
  // A local Time takes the offset in force at the new instant, which can differ across a daylight
  // saving change; UTC and fixed zones keep theirs.
  if (zone_ == Zone::kLocal) t.SetZone(Zone::kLocal, 0);
  return t;
}

Duration Time::Sub(const Time& u) const {
  const int64_t kMin = INT64_MIN;
  const int64_t kMaxD = INT64_MAX;
  int64_t ds = 0;
  int64_t d = 0;
  // Any overflow saturates to the Duration extreme on the side given by comparing the two times.
  if (__builtin_sub_overflow(sec_, u.sec_, &ds) ||
      __builtin_mul_overflow(ds, kNanosPerSecond, &d) ||
      __builtin_add_overflow(d, int64_t{nsec_} - u.nsec_, &d)) {
    return Duration(*this < u ? kMin : kMaxD);
  }
  return Duration(d);
}

namespace {

struct Fields {
  int64_t year;
  int month, day, hour, min, sec, yday;
  Weekday wday;
};

Fields Split(int64_t unix_sec, int offset) {
  // Shifting by offset gives local seconds; floor division keeps secs in 0 to 86399 before 1970
  // too, so -1 is day -1 at 23:59:59.
  const int64_t local = unix_sec + offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  Fields f;
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  f.hour = static_cast<int>(secs / 3600);
  f.min = static_cast<int>(secs / 60 % 60);
  f.sec = static_cast<int>(secs % 60);
  // yday counts from 1 for the first of January.
  f.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  // Day 0 plus 4 indexes Thursday in the Sunday-first name table; day -1 gives 3, Wednesday.
  f.wday = static_cast<Weekday>(days + 4 - FloorDiv(days + 4, 7) * 7);  // 1970-01-01: Thursday
  return f;
}

}  // namespace

// Each accessor recomputes the whole split; Format splits once for all its fields.
int Time::Year() const { return static_cast<int>(Split(sec_, offset_).year); }
int Time::Month() const { return Split(sec_, offset_).month; }
int Time::Day() const { return Split(sec_, offset_).day; }
int Time::Hour() const { return Split(sec_, offset_).hour; }
int Time::Minute() const { return Split(sec_, offset_).min; }
int Time::Second() const { return Split(sec_, offset_).sec; }
base::Weekday Time::Weekday() const { return Split(sec_, offset_).wday; }
int Time::YearDay() const { return Split(sec_, offset_).yday; }

std::string Time::Format(std::string_view layout) const {
  const Fields f = Split(sec_, offset_);
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk chunk = NextChunk(layout);
    // The prefix is copied before the end test, so literal text after the last element is kept.
    b.append(layout.substr(0, chunk.prefix));
    if (chunk.std == Std::kNone) break;
    layout.remove_prefix(chunk.prefix + chunk.size);
    switch (chunk.std) {
      case Std::kNone:
        break;
      case Std::kYear:
        // Two digits of the absolute year: 2024 gives 24, and -45 gives 45.
        AppendInt(b, (f.year < 0 ? -f.year : f.year) % 100, 2);
        break;
      case Std::kLongYear:
        // Padded to four digits: year 33 gives 0033.
        AppendInt(b, f.year, 4);
        break;
      case Std::kMonth:
        // f.month from CivilFromDays is 1 to 12, so the index stays in range.
        b.append(kLongMonthNames[f.month - 1].substr(0, 3));
        break;
      case Std::kLongMonth:
        b.append(kLongMonthNames[f.month - 1]);
        break;
      case Std::kNumMonth:
        AppendInt(b, f.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(b, f.month, 2);
        break;
      case Std::kWeekDay:
        b.append(kLongDayNames[static_cast<int>(f.wday)].substr(0, 3));
        break;
      case Std::kLongWeekDay:
        b.append(kLongDayNames[static_cast<int>(f.wday)]);
        break;
      case Std::kDay:
        AppendInt(b, f.day, 0);
        break;
      case Std::kUnderDay:
        if (f.day < 10) b += ' ';
        AppendInt(b, f.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(b, f.day, 2);
        break;
      case Std::kUnderYearDay:
        // Padded with spaces to three columns: 5 gets two spaces, 45 one.
        if (f.yday < 100) b += f.yday < 10 ? "  " : " ";
        AppendInt(b, f.yday, 0);
        break;
      case Std::kZeroYearDay:
        AppendInt(b, f.yday, 3);
        break;
      case Std::kHour:
        AppendInt(b, f.hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12: {
        // Hours 0 and 12 both show as 12, so half past midnight is 12:30 AM.
        const int hr = f.hour % 12 == 0 ? 12 : f.hour % 12;
        AppendInt(b, hr, chunk.std == Std::kZeroHour12 ? 2 : 0);
        break;
      }
      case Std::kMinute:
        AppendInt(b, f.min, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(b, f.min, 2);
        break;
      case Std::kSecond:
        AppendInt(b, f.sec, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(b, f.sec, 2);
        break;
      case Std::kPM:
        b += f.hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        b += f.hour >= 12 ? "pm" : "am";
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumColonTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonSecondsTZ: {
        const Std s = chunk.std;
        const bool iso = s == Std::kISO8601TZ || s == Std::kISO8601ColonTZ ||
                         s == Std::kISO8601SecondsTZ || s == Std::kISO8601ShortTZ ||
                         s == Std::kISO8601ColonSecondsTZ;
        // Only the ISO forms write Z for a zero offset; the numeric forms write +0000 and the
        // like.
        if (offset_ == 0 && iso) {
          b += 'Z';
          break;
        }
        // Example: -25200 s is -420 minutes, written as -07 then 00, or -07:00 in the colon forms.
        int zone = offset_ / 60;  // minutes
        int abs_offset = offset_;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          abs_offset = -abs_offset;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        if (s == Std::kISO8601ColonTZ || s == Std::kNumColonTZ ||
            s == Std::kISO8601ColonSecondsTZ || s == Std::kNumColonSecondsTZ) {
          b += ':';
        }
        if (s != Std::kNumShortTZ && s != Std::kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (s == Std::kISO8601SecondsTZ || s == Std::kNumSecondsTz ||
            s == Std::kNumColonSecondsTZ || s == Std::kISO8601ColonSecondsTZ) {
          if (s == Std::kNumColonSecondsTZ || s == Std::kISO8601ColonSecondsTZ) b += ':';
          // Seconds of the offset: +19800 with Z07:00:00 gives +05:30:00.
          AppendInt(b, abs_offset % 60, 2);
        }
        break;
      }
      case Std::kTZ: {
        // UTC, and a local zone with a short abbreviation, print the name; a fixed zone has none.
        if (abbr_[0] != 0) {
          b.append(abbr_.data());
          break;
        }
        // No abbreviation known: the -0700 form.
        int zone = offset_ / 60;
        if (zone < 0) {
          b += '-';
          zone = -zone;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        AppendInt(b, zone % 60, 2);
        break;
      }
      case Std::kFracSecond0:
      case Std::kFracSecond9:
        AppendNano(b, nsec_, chunk);
        break;
    }
  }
  return b;
}

std::string Time::FormatRFC3339() const { return Format(kRFC3339); }
std::string Time::FormatRFC3339Nano() const { return Format(kRFC3339Nano); }
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// The steps below walk the RFC3339Nano layout element by element; what is
// accepted and each message are fixed, since callers and tests rely on them.
Result<Time> ParseRFC3339(std::string_view input) {
  std::string_view value = input;
  auto cannot = [input](std::string_view value_elem, std::string_view layout_elem) {
    return Error::New("parsing time " + TimeQuote(input) + " as " + TimeQuote(kRFC3339Nano) +
                      ": cannot parse " + TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  };
  auto out_of_range = [input](std::string_view what) {
    return Error::New("parsing time " + TimeQuote(input) + ": " + std::string(what) +
                      " out of range");
  };
  // getnum reads one or two digits, exactly two when fixed; -1 when absent.
  auto getnum = [](std::string_view& s, bool fixed) -> int {
    if (!IsDigitAt(s, 0)) return -1;
    if (!IsDigitAt(s, 1)) {
      if (fixed) return -1;
      const int n = s[0] - '0';
      s.remove_prefix(1);
      return n;
    }
    const int n = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return n;
  };
  auto literal = [&value](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  // 2006
  if (value.size() < 4 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1) || !IsDigitAt(value, 2) ||
      !IsDigitAt(value, 3)) {
    // Exactly four leading digits; a sign is rejected here.
    return cannot(value, "2006");
  }
  const int year =
      (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
  value.remove_prefix(4);
  if (!literal('-')) return cannot(value, "-");
  // 01
  std::string_view hold = value;
  // getnum takes at most two digits, so a third stays in value and fails the next literal.
  const int month = getnum(value, true);
  if (month < 0) return cannot(hold, "01");
  if (month == 0 || month > 12) return out_of_range("month");
  if (!literal('-')) return cannot(value, "-");
  // 02: checked against the month at the end
  hold = value;
  const int day = getnum(value, true);
  if (day < 0) return cannot(hold, "02");
  if (!literal('T')) return cannot(value, "T");
  // 15: one digit is accepted
  hold = value;
  const int hour = getnum(value, false);
  // A missing hour is -1, which passes this test and reaches the cannot error below.
  if (hour >= 24) return out_of_range("hour");
  if (hour < 0) return cannot(hold, "15");
  if (!literal(':')) return cannot(value, ":");
  // 04
  hold = value;
  const int min = getnum(value, true);
  if (min >= 60) return out_of_range("minute");
  if (min < 0) return cannot(hold, "04");
  if (!literal(':')) return cannot(value, ":");
  // 05
  hold = value;
  const int sec = getnum(value, true);
  if (sec < 0) return cannot(hold, "05");
  if (sec >= 60) return out_of_range("second");
  // .999999999: optional, any number of digits, those past nine dropped
  int nsec = 0;
  // A separator without a digit after it is left for the zone step, where it fails.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
    size_t n = 1;
    while (IsDigitAt(value, n)) ++n;
    int scale = 1000000000;
    // Digits past the ninth are consumed but add nothing: .5 gives 500000000, and .1234567891
    // gives 123456789.
    for (size_t i = 1; i < n && i <= 9; ++i) {
      scale /= 10;
      nsec += (value[i] - '0') * scale;
    }
    value.remove_prefix(n);
  }
  // Z07:00
  bool utc = false;
  int zone_offset = 0;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    utc = true;
  } else {
    hold = value;
    // Only the +hh:mm shape is accepted; the length test also keeps the substr calls in range.
    if (value.size() < 6 || value[3] != ':') return cannot(hold, "Z07:00");
    const char sign = value[0];
    std::string_view hh = value.substr(1, 2);
    std::string_view mm = value.substr(4, 2);
    value.remove_prefix(6);
    const int hr = getnum(hh, true);
    // Minutes are not read when the hour is malformed, so the cannot error wins over a minute
    // range error.
    const int mn = hr < 0 ? 0 : getnum(mm, true);
    // The range tests use >: offsets of 24 hours or 60 minutes pass.
    if (mn > 60) return out_of_range("time zone offset minute");  // reported before the hour
    if (hr > 24) return out_of_range("time zone offset hour");
    if (hr < 0 || mn < 0 || (sign != '+' && sign != '-')) return cannot(hold, "Z07:00");
    // -07:00 gives -25200 s.
    zone_offset = (hr * 60 + mn) * 60;
    if (sign == '-') zone_offset = -zone_offset;
  }
  if (!value.empty()) {
    return Error::New("parsing time " + TimeQuote(input) + ": extra text: " + TimeQuote(value));
  }
  // Checked last, against the parsed month and year: day 29 of month 2 passes only in leap years,
  // and day 0 never does.
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");

  // Built as UTC wall time, then moved by the offset: 10:00 at +02:00 becomes 08:00 UTC.
  Time t = Time::Date(year, month, day, hour, min, sec, nsec);
  // A Z suffix keeps the UTC zone that Date chose.
  if (utc) return t;
  t.sec_ -= zone_offset;
  // The local zone when it has this offset at that instant, else a fixed zone.
  if (LocalZoneAt(t.sec_).offset == zone_offset) {
    t.SetZone(Time::Zone::kLocal, 0);
  } else {
    t.SetZone(Time::Zone::kFixed, zone_offset);
  }
  return t;
}

Time Now() { return Time::FromSys(std::chrono::system_clock::now()); }

Time SystemClock::Now() const { return base::Now(); }

const WallClock& SystemWallClock() {
  // Created on first call; initialization of a function-local static is thread-safe in C++11 and
  // later.
  static const SystemClock clock;
  return clock;
}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  // Copied under mu_, so a Set or Advance on another thread is never seen half done.
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  // Reading and writing under one lock keeps concurrent Advance calls from losing updates.
  now_ = now_.Add(d);
}

}  // namespace tv::base
