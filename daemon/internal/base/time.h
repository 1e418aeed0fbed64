#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tv::base {

using Duration = std::chrono::nanoseconds;

// ParseDuration reads a signed sequence of decimal numbers with optional
// fractions and units ("1h30m", "300ms", "-1.5s", "0"); units ns, us, µs, μs,
// ms, s, m, h. Errors read `time: invalid duration "x"`, `time: missing unit
// in duration "1"` or `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

// The day of the week; Sunday is 0.
enum class Weekday { kSunday, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };
std::string_view WeekdayName(Weekday d);  // "Sunday"
std::string_view MonthName(int month);    // 1 → "January"; "" out of range

// Time is an instant with nanosecond precision seen in a zone. The zone is
// UTC, the C library's local zone (re-read whenever the instant changes, so
// DST applies) or a fixed offset. Comparisons look at the instant only. The
// default value, the zero time, is 0001-01-01T00:00:00Z.
class Time {
 public:
  constexpr Time() = default;

  // The instant sec seconds plus nsec nanoseconds after 1970-01-01 UTC, in
  // the local zone; nsec may lie outside [0, 1e9).
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t nsec);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // Date is the time with these fields in UTC (offset 0) or at a fixed offset
  // in seconds east of UTC; values out of range carry over (October 32 is
  // November 1).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec = 0,
                   int offset = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  int64_t Unix() const { return sec_; }
  // UnixNano and UnixMilli saturate where the count does not fit in int64
  // (outside the years 1678 to 2262 for nanoseconds).
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  // ToSys saturates like UnixNano.
  std::chrono::system_clock::time_point ToSys() const;

  Time UTC() const;
  Time Local() const;
  // In shows the same instant at a fixed offset in seconds east of UTC,
  // with no zone abbreviation.
  Time In(int offset) const;
  // Offset in seconds east of UTC, and the zone's abbreviation ("" if none).
  int Offset() const { return offset_; }
  std::string_view ZoneAbbrev() const { return std::string_view(abbr_.data()); }

  Time Add(Duration d) const;
  // Sub is t - u, saturated to the Duration range (about 292 years each way).
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  bool Equal(const Time& u) const { return *this == u; }
  bool operator==(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  std::strong_ordering operator<=>(const Time& u) const {
    if (auto c = sec_ <=> u.sec_; c != 0) return c;
    return nsec_ <=> u.nsec_;
  }

  // The calendar and clock fields in the time's zone.
  int Year() const;
  int Month() const;  // 1 to 12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  base::Weekday Weekday() const;
  int YearDay() const;  // 1 to 366

  // Format writes the time by a layout spelled in the reference time "Mon Jan
  // 2 15:04:05 MST 2006", each element standing for its field: 2006 06 01 1
  // Jan January 02 _2 2 002 __2 15 03 3 04 4 05 5 PM pm
  // Mon Monday MST -0700 -07:00 -07 -070000 -07:00:00 Z0700 Z07:00 Z07 .000
  // ,000 .999; MST prints the offset as -0700 when the zone has no abbreviation.
  std::string Format(std::string_view layout) const;
  std::string FormatRFC3339() const;      // "2006-01-02T15:04:05Z07:00"
  std::string FormatRFC3339Nano() const;  // up to nine fraction digits, zeros dropped
  // String formats with the layout "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

 private:
  friend Result<Time> ParseRFC3339(std::string_view s);
  enum class Zone : uint8_t { kUTC, kLocal, kFixed };
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  void SetZone(Zone zone, int offset);

  int64_t sec_ = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec_ = 0;         // 0 to 999999999
  int32_t offset_ = 0;       // seconds east of UTC
  Zone zone_ = Zone::kUTC;
  std::array<char, 7> abbr_ = {'U', 'T', 'C', 0, 0, 0, 0};  // NUL-terminated
};

// Layouts for Format: RFC 3339, and RFC 3339 with up to nine fraction digits.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// ParseRFC3339 reads an RFC 3339 time: an optional fraction of any length
// (digits past nine are dropped), "Z" or a ±hh:mm offset, which the result
// keeps. Errors read `parsing time "x" as "2006-01-02T15:04:05.999999999Z07:00":
// cannot parse "x" as "2006"`, or name the field that is out of range.
Result<Time> ParseRFC3339(std::string_view s);

// Now is the current time in the local zone.
Time Now();

// WallClock tells the current time; code that reads the time takes one so
// tests can set it.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual Time Now() const = 0;
};

// SystemClock is the real clock: base::Now().
class SystemClock final : public WallClock {
 public:
  Time Now() const override;
};

// SystemWallClock is a process-wide SystemClock.
const WallClock& SystemWallClock();

// FakeClock tells whatever time it was set to; safe to use from many threads.
class FakeClock final : public WallClock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;  // guarded by mu_
};

}  // namespace tv::base
