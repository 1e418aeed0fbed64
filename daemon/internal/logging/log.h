#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

// Package logging is the process-wide structured log: a message and key/value
// attributes at a level. Every package logs through the calls below. Until
// serve runs Configure, records at info and above go to standard error as
// plain lines ("2006/01/02 15:04:05 INFO msg key=value").
namespace tv::logging {

// Levels are signed integers; higher is more severe.
inline constexpr int LevelVerbose = -8;
inline constexpr int LevelDebug = -4;
inline constexpr int LevelInfo = 0;
inline constexpr int LevelWarn = 4;
inline constexpr int LevelError = 8;

struct Attr;

// Value is one attribute value: text, a signed or unsigned integer, a float,
// a bool, a duration, a time, an error (shown by its message) or a group of
// further attributes. Every such type converts to it implicitly; a type with a
// String() member is shown as that text.
class Value {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kDuration, kTime, kError, kGroup };

  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
  Value(const std::string& s) : kind_(Kind::kString), text_(s) {}
  Value(std::string&& s) : kind_(Kind::kString), text_(std::move(s)) {}
  Value(const char* s) : kind_(Kind::kString), text_(s == nullptr ? "" : s) {}
  Value(const std::filesystem::path& p) : kind_(Kind::kString), text_(p.string()) {}
  Value(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : kind_(Kind::kInt), int_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : kind_(Kind::kUint), uint_(v) {}
  template <std::floating_point T>
  Value(T v) : kind_(Kind::kFloat), float_(static_cast<double>(v)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(const base::Time& t) : kind_(Kind::kTime), time_(t) {}
  Value(const base::Error& err);
  template <typename T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  Value(const T& v) : kind_(Kind::kString), text_(v.String()) {}

  // GroupOf makes a group value; Group below is the usual way to write one.
  static Value GroupOf(std::vector<Attr> attrs);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // string; an error's message
  int64_t int_value() const { return int_; }         // int, bool, nanoseconds
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const base::Time& time_value() const { return time_; }
  bool bool_value() const { return int_ != 0; }
  std::chrono::nanoseconds duration_value() const { return std::chrono::nanoseconds(int_); }
  const std::vector<Attr>& group() const;  // empty unless a group

 private:
  Value() = default;

  Kind kind_ = Kind::kString;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  base::Time time_;
  std::shared_ptr<const std::vector<Attr>> group_;
};

// Attr is one key/value pair of a record.
struct Attr {
  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  std::string key;
  Value value;
};

using Attrs = std::vector<Attr>;

// Group nests attrs under key: the console shows them as key.inner=value, the
// log hub as a nested object. A group with an empty key is spliced in place.
Attr Group(std::string_view key, Attrs attrs);

// Enabled reports whether a record at level would be written.
bool Enabled(int level);

// Log writes one record at level with msg and attrs, when the level is enabled.
void Log(int level, std::string_view msg, const Attrs& attrs = {});

inline void Verbose(std::string_view msg, const Attrs& attrs = {}) {
  Log(LevelVerbose, msg, attrs);
}
inline void Debug(std::string_view msg, const Attrs& attrs = {}) { Log(LevelDebug, msg, attrs); }
inline void Info(std::string_view msg, const Attrs& attrs = {}) { Log(LevelInfo, msg, attrs); }
inline void Warn(std::string_view msg, const Attrs& attrs = {}) { Log(LevelWarn, msg, attrs); }
inline void Error(std::string_view msg, const Attrs& attrs = {}) { Log(LevelError, msg, attrs); }

}  // namespace tv::logging
