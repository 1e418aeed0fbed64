#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tv::base {

// The replacement character that stands for invalid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// DecodeRune reads the first rune of s and its length in bytes:
// {kRuneError, 1} for an invalid byte, {kRuneError, 0} for an empty s.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// DecodeLastRune reads the last rune of s, with DecodeRune's conventions.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s);
// EncodeRune appends r as UTF-8; surrogates and values past U+10FFFF give U+FFFD.
void EncodeRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// ReplaceInvalidUTF8 replaces each invalid byte with U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);
// RuneCount counts runes, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Unicode character-class predicates.
bool IsPrint(char32_t r);    // L, M, N, P, S and U+0020
bool IsGraphic(char32_t r);  // IsPrint and the other space separators
bool IsSpace(char32_t r);    // the White_Space property
bool IsControl(char32_t r);  // category Cc
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);  // category Nd
bool IsBidiControl(char32_t r);
// GeneralCategory gives the two-letter Unicode category ("Lu", "Cc", "Cn").
std::string_view GeneralCategory(char32_t r);

// TrimSpace drops leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// SimpleFoldKey maps a rune to one member of its simple case-folding orbit,
// so two runes fold together when their keys are equal.
char32_t SimpleFoldKey(char32_t r);
// EqualFold reports whether a and b are equal under simple Unicode case
// folding, rune by rune (no "ß" = "SS").
bool EqualFold(std::string_view a, std::string_view b);
// FoldString maps every rune through SimpleFoldKey, for use as a map key.
std::string FoldString(std::string_view s);
// ToLower applies the simple lower-case mapping rune by rune.
std::string ToLower(std::string_view s);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

// RuneWidth is a rune's column width in a terminal (East Asian Wide and
// Fullwidth take 2, combining marks and controls 0).
int RuneWidth(char32_t r);
// DisplayWidth sums RuneWidth over s.
size_t DisplayWidth(std::string_view s);
// NFKD is the compatibility decomposition of s (invalid bytes become U+FFFD).
std::string NFKD(std::string_view s);

}  // namespace tv::base
