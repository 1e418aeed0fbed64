/*
 * Decodes, encodes, validates and repairs UTF-8 held in string_views, and classifies, case-maps,
 * folds, measures and decomposes single runes, with utf8proc supplying the category, case, width
 * and normalization tables. DecodeRune is the base step: every function that walks bytes advances
 * by its width and treats {kRuneError, 1} as one invalid byte, while a genuine U+FFFD in the input
 * decodes with width 3 and counts as valid. SimpleFoldKey is built from ToUpperRune and
 * ToLowerRune, and EqualFold and FoldString both go through it, so they agree on which runes
 * match. Values above U+10FFFF are screened out before any utf8proc call.
 */
#include "base/unicode.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace tv::base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // Width 0 only for empty input, so loops that step by width must test for emptiness themselves,
  // as every caller here does.
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0xF5 to 0xFF would
  // exceed U+10FFFF, so they fall to the error branch together with stray continuation bytes 0x80
  // to 0xBF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence consumes only its lead byte, so each continuation byte that follows is
  // examined again and reported as its own error.
  if (s.size() < need) return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Width 1 rather than i, so the byte that broke the sequence is decoded afresh as the start of
    // the next rune.
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Examples: E0 80 80 assembles to 0, below min 0x800 (overlong); ED A0 80 gives 0xD800
  // (surrogate); F4 90 80 80 gives 0x110000. Each is rejected with width 1.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need};
}

std::pair<char32_t, size_t> DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t start = s.size() - 1;
  // A rune is at most four bytes, so at most three continuation bytes are walked back over; limit
  // keeps start from going below size minus 4.
  const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [r, width] = DecodeRune(s.substr(start));
  // The rune found must end exactly at the end of s. For "\xE2\x82" the walk stops at 0,
  // DecodeRune reports a truncation of width 1, 0 + 1 != 2, so only the last byte is reported
  // invalid.
  if (start + width != s.size()) return {kRuneError, 1};
  return {r, width};
}

void EncodeRune(std::string& out, char32_t r) {
  // For example, 0xD800 or 0x110000 is written as EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    // r is at most 0x10FFFF here, so r >> 18 is at most 4 and the lead byte stays within F0 to F4.
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII bytes skip the call to DecodeRune.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(s.substr(i));
    // Only width 1 marks an invalid byte; a real U+FFFD decodes with width 3 and passes.
    if (r == kRuneError && width == 1) return false;
    i += width;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  // Valid input is copied unchanged, without being rebuilt rune by rune.
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // Each replaced byte grows from one byte to three, so the extra 8 covers four replacements
  // before a reallocation.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s.substr(i));
    if (r == kRuneError && width == 1) {
      // One U+FFFD for each bad byte: the truncated "\xE2\x82" becomes two replacement characters.
      EncodeRune(out, kRuneError);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    // DecodeRune never gives width 0 on non-empty input, so the loop always advances; an invalid
    // byte counts as one rune.
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).second;
  }
  return n;
}

namespace {

utf8proc_category_t Category(char32_t r) {
  // utf8proc takes a signed 32-bit code point, so values past the Unicode range are reported as
  // unassigned here and never reach it.
  if (r > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

}  // namespace

std::string_view GeneralCategory(char32_t r) {
  // Out-of-range values are looked up as U+FFFF, a noncharacter, so they report "Cn".
  return utf8proc_category_string(static_cast<utf8proc_int32_t>(r > 0x10FFFF ? 0xFFFF : r));
}

bool IsPrint(char32_t r) {
  // Space is category Zs, which the switch leaves out; other Zs runes such as U+00A0 are not
  // printable but are graphic.
  if (r == ' ') return true;
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Only Zs is added; the line and paragraph separators U+2028 and U+2029 are neither printable nor
// graphic.
bool IsGraphic(char32_t r) { return IsPrint(r) || Category(r) == UTF8PROC_CATEGORY_ZS; }

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The eleven spaces from U+2000 to U+200A are matched as a range.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsControl(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_CC; }

bool IsLetter(char32_t r) {
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_ND; }

bool IsBidiControl(char32_t r) {
  // The Arabic letter mark, the LRM and RLM marks, the five embeddings and overrides U+202A to
  // U+202E and the four isolates U+2066 to U+2069.
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // An invalid byte decodes to U+FFFD, which is not space, so trimming stops at it.
    if (!IsSpace(r) || (r == kRuneError && width == 1)) break;
    s.remove_prefix(width);
  }
  while (!s.empty()) {
    // Decoding from the end removes a multi-byte space such as U+3000 as a whole three-byte rune.
    auto [r, width] = DecodeLastRune(s);
    if (!IsSpace(r) || (r == kRuneError && width == 1)) break;
    s.remove_suffix(width);
  }
  return s;
}

char32_t ToLowerRune(char32_t r) {
  // ASCII is mapped inline: 'A' (0x41) + 32 is 'a' (0x61).
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Out-of-range values come back unchanged instead of going to utf8proc.
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

char32_t SimpleFoldKey(char32_t r) {
  // Upper then lower joins the whole orbit: K, k and KELVIN SIGN; s, S and LONG S;
  // the three sigmas; title-case digraphs. The Turkish dotted and dotless i
  // are the exception: their case mappings lead to I and i, but simple
  // folding leaves each in an orbit of its own.
  if (r == 0x130 || r == 0x131) return r;
  // Traces: U+212A KELVIN SIGN upper-cases to itself and lower-cases to 'k'; U+017F LONG S goes to
  // 'S' and then 's'; final sigma U+03C2 goes to U+03A3 and then U+03C3.
  return ToLowerRune(ToUpperRune(r));
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    // Invalid bytes decode to U+FFFD with width 1, so any invalid byte matches any other invalid
    // byte or a real U+FFFD.
    auto [ra, wa] = DecodeRune(a);
    auto [rb, wb] = DecodeRune(b);
    a.remove_prefix(wa);
    b.remove_prefix(wb);
    if (ra == rb) continue;
    if (SimpleFoldKey(ra) != SimpleFoldKey(rb)) return false;
  }
  // Both sides must run out together, so a proper prefix does not match.
  return a.empty() && b.empty();
}

namespace {

// MapRunes applies f to every rune of s; invalid bytes pass unchanged.
template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    if (r == kRuneError && width == 1) {
      // The raw byte is copied through, so the output keeps invalid bytes where ReplaceInvalidUTF8
      // would replace them.
      out += s[0];
    } else {
      EncodeRune(out, f(r));
    }
    s.remove_prefix(width);
  }
  return out;
}

}  // namespace

std::string FoldString(std::string_view s) { return MapRunes(s, SimpleFoldKey); }

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }

int RuneWidth(char32_t r) {
  // NUL and out-of-range values count as zero columns without consulting utf8proc.
  if (r == 0 || r > 0x10FFFF) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
}

size_t DisplayWidth(std::string_view s) {
  size_t w = 0;
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // An invalid byte adds the width of U+FFFD, because that is what it decodes to.
    w += static_cast<size_t>(RuneWidth(r));
    s.remove_prefix(width);
  }
  return w;
}

std::string NFKD(std::string_view s) {
  // Invalid bytes are replaced first so that utf8proc_map receives well-formed UTF-8.
  std::string valid = ReplaceInvalidUTF8(s);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
      static_cast<utf8proc_ssize_t>(valid.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE));
  // utf8proc_map returns a negative error code on failure; the repaired but undecomposed text is
  // returned in that case.
  if (n < 0) return valid;
  // utf8proc_map allocates the result with malloc; owned frees it after the copy on the next line.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace tv::base
