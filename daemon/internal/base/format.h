#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tv::base {

class Error;

// FormatArg is one argument of Sprintf, captured by kind. Every supported type
// converts to it implicitly; types with a String() member print that.
class FormatArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kList, kNil };

  FormatArg(std::string_view s) : kind_(Kind::kString), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kString), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::kString), text_(s == nullptr ? "" : s) {}
  FormatArg(const std::filesystem::path& p) : kind_(Kind::kString), text_(p.string()) {}
  FormatArg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  FormatArg(std::nullptr_t) : kind_(Kind::kNil) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : kind_(Kind::kInt), int_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : kind_(Kind::kUint), uint_(v) {}
  template <std::floating_point T>
  FormatArg(T v) : kind_(Kind::kFloat), float_(static_cast<double>(v)) {}
  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FormatArg(const Error& err);
  template <typename T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  FormatArg(const T& v) : kind_(Kind::kString), text_(v.String()) {}
  template <typename T>
  FormatArg(const std::vector<T>& list) : kind_(Kind::kList) {
    for (const T& item : list) list_.emplace_back(item);
  }
  template <typename T>
  FormatArg(const std::optional<T>& v) : FormatArg(v ? FormatArg(*v) : FormatArg(nullptr)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const std::vector<FormatArg>& list() const { return list_; }

 private:
  Kind kind_;
  std::string text_;  // string, or an error's message ("" for a nil error)
  int64_t int_ = 0;   // int, bool, duration in nanoseconds
  uint64_t uint_ = 0;
  double float_ = 0;
  std::vector<FormatArg> list_;
};

// SprintfArgs formats args by format with printf-like verbs and flags:
// %s %d %q %v %g %f %e %x %X %t %w %c %o %b %%, widths and precisions
// (also from arguments with *), flags - + # 0 and space. Unlike printf, %v
// prints any argument in its natural form (a duration as "1.5s", a list as
// "[a b]"), %q quotes as Quote does, %w prints an error's text, %g is the
// shortest text that reads back exactly, and a wrong or missing argument is
// shown in the output ("%!d(string=x)", "%!s(MISSING)") instead of failing.
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args);

// Sprintf is SprintfArgs with the arguments written out.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return SprintfArgs(format, list);
  }
}

// WrapsError reports whether format has a %w verb.
bool WrapsError(std::string_view format);
// WrappedArgs gives the positions of the arguments that format's %w verbs
// take (a * width or precision takes one too), in order.
std::vector<size_t> WrappedArgs(std::string_view format);

// Quote is a double-quoted literal with backslash escapes (\n, \t, \", \\,
// \x01 for other control bytes, \u00ad or \U000e0001 for unprintable runes);
// printable Unicode is kept, invalid bytes print as \xff.
std::string Quote(std::string_view s);
// QuoteASCII is Quote with every non-ASCII rune escaped as \u or \U.
std::string QuoteASCII(std::string_view s);

// FormatFloat writes x in fmt 'g', 'e' or 'f' with prec digits (prec -1 for the
// shortest text that reads back exactly); 'e' has at least two exponent
// digits, and 'g' uses 'e' when the exponent is below -4 or at least the
// precision (6 for the shortest form). NaN, +Inf and -Inf are spelled so.
std::string FormatFloat(double x, char fmt, int prec);

// FormatDuration writes d in its largest units, hours down to seconds with a
// decimal fraction ("1h2m0.5s", "2m0s"), or in ms, µs or ns below a second
// ("250ms", "1.5µs"); "0s" for zero.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tv::base
