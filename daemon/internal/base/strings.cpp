/*
 * Implements the helpers declared in strings.h. Splitting, trimming and replacing walk UTF-8 with
 * RuneCount, DecodeRune, DecodeLastRune and IsSpace, and results returned as string_view point
 * into the input. Integer parsing is layered: ParseUnsigned handles base prefixes, digits,
 * underscores and overflow and reports a NumFault, ParseSigned adds the sign and the signed bound,
 * and FaultError turns a fault into an error that wraps ErrSyntax or ErrRange. ParseFloat checks
 * the literal itself with FloatSyntaxOK, strips underscores, and leaves the conversion to strtod_l
 * or strtof_l in a C locale made once.
 */
#include "base/strings.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/unicode.h"

namespace tv::base {

namespace {

// Matches never overlap because each search resumes after the previous one: Count("banana", "ana")
// finds index 1, searches again from 4 and returns 1. An empty sep counts RuneCount(s) + 1, one
// match before each rune and one at the end, which is what SplitN and Replace expect.
size_t Count(std::string_view s, std::string_view sep) {
  if (sep.empty()) return RuneCount(s) + 1;
  size_t n = 0;
  for (size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, i + sep.size())) ++n;
  return n;
}

// Explode splits s into its UTF-8 sequences, the last of n pieces taking the rest.
std::vector<std::string> Explode(std::string_view s, int n) {
  const size_t runes = RuneCount(s);
  // A negative n, or one past the rune count, is clamped to the rune count, so Explode("abcd", 17)
  // gives four pieces. An empty s gives count 0 and no pieces. The loop peels count - 1 single
  // runes and the rest becomes the last piece: Explode("abcd", 2) is {"a", "bcd"}.
  const size_t count = n < 0 || static_cast<size_t>(n) > runes ? runes : static_cast<size_t>(n);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i + 1 < count; ++i) {
    const size_t size = DecodeRune(s).second;
    out.emplace_back(s.substr(0, size));
    s.remove_prefix(size);
  }
  if (count > 0) out.emplace_back(s);
  return out;
}

bool InCutset(char32_t r, std::string_view cutset) {
  while (!cutset.empty()) {
    auto [c, size] = DecodeRune(cutset);
    if (c == r) return true;
    cutset.remove_prefix(size);
  }
  return false;
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

template <typename T>
std::string JoinViews(std::span<const T> elems, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += sep;
    out += elems[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  if (n == 0) return {};
  if (sep.empty()) return Explode(s, n);
  // With n < 0 the limit is the exact piece count, matches plus one. The loop stops after limit -
  // 1 cuts or when sep runs out, so a very large n costs nothing extra.
  size_t limit = n < 0 ? Count(s, sep) + 1 : static_cast<size_t>(n);
  std::vector<std::string> out;
  while (out.size() + 1 < limit) {
    const size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  // The remainder is always pushed, so a non-empty sep yields at least one piece: Split("", ",")
  // is {""}, and a trailing sep leaves a final "".
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // Offsets advance by the decoded size, so a multi-byte space such as U+2000 is skipped whole,
  // and bytes that do not decode to a space stay inside the field.
  size_t start = std::string_view::npos;  // start of the field being read
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = DecodeRune(s.substr(i));
    if (IsSpace(r)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    // substr with npos takes the rest, so an unterminated last line is kept. Only one "\r"
    // directly at the end of a line is dropped, whether or not a "\n" follows it.
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  }
  return lines;
}

std::string Join(std::span<const std::string> elems, std::string_view sep) {
  return JoinViews(elems, sep);
}

std::string Join(std::span<const std::string_view> elems, std::string_view sep) {
  return JoinViews(elems, sep);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    auto [r, size] = DecodeRune(s);
    if (!InCutset(r, cutset)) break;
    s.remove_prefix(size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    // DecodeLastRune reads the final sequence, so a multi-byte rune is tested and removed whole.
    // An invalid last byte that is not in the cutset stops the trim at once.
    auto [r, size] = DecodeLastRune(s);
    if (!InCutset(r, cutset)) break;
    s.remove_suffix(size);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, size] = DecodeLastRune(s);
    if (!IsSpace(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

std::string Replace(std::string_view s, std::string_view old, std::string_view with, int n) {
  if (old == with || n == 0) return std::string(s);
  const size_t m = Count(s, old);
  const size_t count = n < 0 || m < static_cast<size_t>(n) ? m : static_cast<size_t>(n);
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t j = start;
    // An empty old first matches at start itself and then one rune further on each pass, so each
    // pass copies one rune and then inserts with. Trace "banana", "", "<>": with n 1 one pass
    // writes "<>", start stays 0 and the tail gives "<>banana"; with -1 seven passes leave start
    // at 6 and give "<>b<>a<>n<>a<>n<>a<>".
    if (old.empty()) {
      if (i > 0) j += DecodeRune(s.substr(start)).second;
    } else {
      j = s.find(old, start);
    }
    out += s.substr(start, j - start);
    out += with;
    start = j + old.size();
  }
  out += s.substr(start);
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with) {
  return Replace(s, old, with, -1);
}

std::string Repeat(std::string_view s, size_t count) {
  std::string out;
  out.reserve(s.size() * count);
  for (size_t i = 0; i < count; ++i) out += s;
  return out;
}

CutResult Cut(std::string_view s, std::string_view sep) {
  const size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

namespace {

Error NumError(std::string_view fn, std::string_view num, const Error& cause) {
  return Errorf("strconv.%s: parsing %q: %w", fn, num, cause);
}

// UnderscoreOK reports whether each "_" in a number literal sits between
// digits (or after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // "1__2" fails at the second "_" because saw is already "_"; "12_" ends with saw at "_"; "_12"
  // fails because saw is still "^"; "0x_1" passes because the prefix sets saw to "0". Any other
  // character, such as "." or "p", sets "!", so a "_" next to it fails.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = LowerASCII(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerASCII(c) >= 'a' && LowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumFault { kNone, kSyntax, kRange, kBase, kBits };

struct Unsigned {
  uint64_t value = 0;
  NumFault fault = NumFault::kNone;
};

Unsigned ParseUnsigned(std::string_view s, int base, int bits) {
  if (s.empty()) return {0, NumFault::kSyntax};
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  // Base 0 reads 0b, 0o or 0x only when at least one more character follows. Otherwise a leading 0
  // means octal and is dropped, so "0x" fails as the octal digit "x", and "0" parses as empty
  // octal, giving 0.
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      const char p = s.size() >= 3 ? LowerASCII(s[1]) : '\0';
      if (p == 'b' || p == 'o' || p == 'x') {
        base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, NumFault::kBase};
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) return {0, NumFault::kBits};
  // cutoff is the smallest n whose product with base overflows 64 bits; for base 10 it is
  // 1844674407370955162. max is 2^bits - 1.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  const uint64_t max =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d = 0;
    const char l = LowerASCII(c);
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (l >= 'a' && l <= 'z') {
      d = l - 'a' + 10;
    } else {
      return {0, NumFault::kSyntax};
    }
    if (d >= base) return {0, NumFault::kSyntax};
    // Overflow is checked digit by digit, so a long run of digits fails as out of range before a
    // later invalid character is reached.
    if (n >= cutoff) return {max, NumFault::kRange};  // n*base overflows
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // n1 < n catches a wrap in the addition. For "18446744073709551616" the first 19 digits give
    // 1844674407370955161, which is below cutoff; times 10 that is 18446744073709551610, and
    // adding 6 wraps.
    if (n1 < n || n1 > max) return {max, NumFault::kRange};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, NumFault::kSyntax};
  return {n, NumFault::kNone};
}

Error FaultError(std::string_view fn, std::string_view num, NumFault fault, int base, int bits) {
  switch (fault) {
    case NumFault::kSyntax:
      return NumError(fn, num, ErrSyntax);
    case NumFault::kRange:
      return NumError(fn, num, ErrRange);
    case NumFault::kBase:
      return Errorf("strconv.%s: parsing %q: invalid base %d", fn, num, base);
    case NumFault::kBits:
      return Errorf("strconv.%s: parsing %q: invalid bit size %d", fn, num, bits);
    case NumFault::kNone:
      break;
  }
  return {};
}

struct Signed {
  int64_t value = 0;
  NumFault fault = NumFault::kNone;
};

Signed ParseSigned(std::string_view s, int base, int bits) {
  if (s.empty()) return {0, NumFault::kSyntax};
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const Unsigned u = ParseUnsigned(s, base, bits);
  // Base and bits faults return here, before the shift below, which needs bits between 1 and 64.
  if (u.fault != NumFault::kNone && u.fault != NumFault::kRange) return {0, u.fault};
  if (bits == 0) bits = 64;
  // cutoff is 2^(bits-1). Positive values must stay below it and negative ones may reach it: with
  // bits 8, "-80" in base 16 is 128, which is not above cutoff, so it gives -128, while "ff" is
  // 255 and fails.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && u.value >= cutoff) return {static_cast<int64_t>(cutoff - 1), NumFault::kRange};
  if (neg && u.value > cutoff) return {static_cast<int64_t>(0 - cutoff), NumFault::kRange};
  // -cutoff itself: negate in unsigned arithmetic so INT64_MIN does not overflow.
  return {neg ? static_cast<int64_t>(0 - u.value) : static_cast<int64_t>(u.value), NumFault::kNone};
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  const Unsigned u = ParseUnsigned(s, base, bits);
  if (u.fault != NumFault::kNone) return FaultError("ParseUint", s, u.fault, base, bits);
  return u.value;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  const Signed v = ParseSigned(s, base, bits);
  if (v.fault != NumFault::kNone) return FaultError("ParseInt", s, v.fault, base, bits);
  return v.value;
}

Result<int> Atoi(std::string_view s) {
  // digits leaves out the sign bit, so bits is 32 for a 32-bit int. Base 10 accepts no prefix or
  // "_", so "0x10" fails on the x.
  const Signed v = ParseSigned(s, 10, std::numeric_limits<int>::digits + 1);
  if (v.fault != NumFault::kNone) return FaultError("Atoi", s, v.fault, 10, 0);
  return static_cast<int>(v.value);
}

namespace {

size_t CommonPrefixFold(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && LowerASCII(s[n]) == word[n]) ++n;
  return n;
}

// FloatSyntaxOK checks s against the floating-point literal syntax: sign,
// decimal or 0x digits with an optional point, an exponent (e, or p for hex,
// which then needs one), "_" between digits.
bool FloatSyntaxOK(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Hex needs at least one character after "0x". A bare "0x" is read as the decimal digit 0
  // followed by "x", and it then fails the end check.
  const bool hex = i + 2 < s.size() && s[i] == '0' && LowerASCII(s[i + 1]) == 'x';
  if (hex) i += 2;
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) return false;
      saw_dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && LowerASCII(c) >= 'a' && LowerASCII(c) <= 'f')) {
      saw_digits = true;
    } else {
      // The first character that is not a digit, a point or "_" ends the mantissa. In hex, e is a
      // digit, so "0x1e3" has no p and is rejected.
      break;
    }
  }
  if (!saw_digits) return false;
  // The exponent letter must be followed by at least one decimal digit after an optional sign, so
  // "1e" and "1e+" fail.
  if (i < s.size() && LowerASCII(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hex literal needs its binary exponent
  }
  if (i != s.size()) return false;
  return !underscores || UnderscoreOK(s);
}

}  // namespace

Result<double> ParseFloat(std::string_view s, int bits) {
  std::string_view word = s;
  double sign = 1;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    sign = word[0] == '-' ? -1 : 1;
    word.remove_prefix(1);
  }
  // Only lengths 3 and 8 with a full case-insensitive match pass, so "inf" and "INFINITY" do,
  // while "infin" goes on to fail the syntax check.
  if ((word.size() == 3 || word.size() == 8) && CommonPrefixFold(word, "infinity") == word.size()) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (s.size() == 3 && CommonPrefixFold(s, "nan") == 3) {  // NaN takes no sign
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!FloatSyntaxOK(s)) return NumError("ParseFloat", s, ErrSyntax);
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  // strtod in the C locale reads exactly the syntax checked above and reports
  // overflow as an infinity.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  // For bits 32 the value is rounded to the nearest float and widened back. A value above the
  // float range, such as 3.5e38, becomes infinity and fails below.
  const double value = bits == 32 ? static_cast<double>(strtof_l(clean.c_str(), &end, c_locale))
                                  : strtod_l(clean.c_str(), &end, c_locale);
  if (end != clean.c_str() + clean.size()) return NumError("ParseFloat", s, ErrSyntax);
  // errno is not consulted, so underflow to zero succeeds and only an infinite result is a range
  // error.
  if (std::isinf(value)) return NumError("ParseFloat", s, ErrRange);
  return value;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return NumError("ParseBool", s, ErrSyntax);
}

}  // namespace tv::base
