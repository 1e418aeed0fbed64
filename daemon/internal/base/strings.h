#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

// String and number-text helpers that code keeps needing. Functions that
// return part of their input return a view into it: keep the input alive.
namespace tv::base {

// Split cuts s around every sep: Split("", ",") is {""}, Split("a,", ",") is {"a", ""};
// an empty sep splits after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// SplitN is Split with at most n pieces, the last holding the rest; n == 0
// gives none and n < 0 all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Fields splits s around runs of Unicode white space; it never gives "".
std::vector<std::string> Fields(std::string_view s);
// SplitLines splits s into lines: "\n" ends a line, a "\r" before it is
// dropped, and a final newline adds no empty line.
std::vector<std::string> SplitLines(std::string_view s);
// Join puts sep between the elements; no elements give "".
std::string Join(std::span<const std::string> elems, std::string_view sep);
std::string Join(std::span<const std::string_view> elems, std::string_view sep);

std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Trim, TrimLeft and TrimRight drop the runes found in cutset from the ends.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// TrimRightSpace drops trailing Unicode white space.
std::string_view TrimRightSpace(std::string_view s);

inline bool Contains(std::string_view s, std::string_view substr) {
  return s.find(substr) != std::string_view::npos;
}
// Replace swaps the first n non-overlapping old for new (all when n < 0); an
// empty old matches before every rune and at the end.
std::string Replace(std::string_view s, std::string_view old, std::string_view with, int n);
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with);
std::string Repeat(std::string_view s, size_t count);

// Cut splits s around the first sep: {before, after, true}, or {s, "", false}.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);

// ASCII-only case mapping; other bytes are kept.
std::string ToUpperASCII(std::string_view s);
std::string ToLowerASCII(std::string_view s);

// The causes of the number parsers' errors: every number error wraps one.
inline const Error ErrSyntax = Error::New("invalid syntax");
inline const Error ErrRange = Error::New("value out of range");

// ParseInt reads an optional sign and digits in base 2..36; base 0 takes the
// base from the prefix (0x, 0o, 0b, a leading 0 for octal, else decimal) and
// allows "_" between digits. The value must fit in bits (0 means 64). Errors
// read `strconv.ParseInt: parsing "x": invalid syntax`.
Result<int64_t> ParseInt(std::string_view s, int base, int bits);
// ParseUint is ParseInt without a sign.
Result<uint64_t> ParseUint(std::string_view s, int base, int bits);
// Atoi reads a decimal int, sign allowed, no prefixes or separators.
Result<int> Atoi(std::string_view s);
// ParseFloat reads a number rounded to bits 32 or 64: decimal and hex
// (0x1p-2) forms, "_" between digits, "inf", "infinity", "nan" in any case.
// Overflow fails with ErrRange; underflow gives zero.
Result<double> ParseFloat(std::string_view s, int bits = 64);
// ParseBool accepts 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

}  // namespace tv::base
