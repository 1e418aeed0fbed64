#include "detect/lower.h"

#include <bitset>

#include "base/unicode.h"

namespace tv::detect {

namespace {

// The code points of the Basic Multilingual Plane whose lower-case mapping
// differs from themselves, so the common caseless ones (box drawing, arrows,
// spinner glyphs, CJK) are copied without a lookup.
const std::bitset<0x10000>& cased() {
  static const std::bitset<0x10000> table = [] {
    std::bitset<0x10000> bits;
    for (char32_t r = 0x80; r < 0x10000; ++r) bits[r] = base::ToLowerRune(r) != r;
    return bits;
  }();
  return table;
}

}  // namespace

bool toLowerInto(std::string& out, std::string_view text) {
  const std::bitset<0x10000>& has_lower = cased();
  bool same_length = true;
  out.clear();
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, the bulk of a screen, go through without decoding.
    size_t j = i;
    while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80) ++j;
    const size_t run_start = out.size();
    out.append(text.substr(i, j - i));
    for (size_t k = run_start; k < out.size(); ++k) {
      if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + ('a' - 'A'));
    }
    i = j;
    if (i >= text.size()) break;
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Three-byte sequences hold the box drawing and the glyphs of agent
    // screens; read them inline.
    if (b0 >= 0xE1 && b0 <= 0xEC && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
        const char32_t r = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        if (!has_lower[r]) {
          out.append(text.substr(i, 3));
          i += 3;
          continue;
        }
      }
    }
    auto [r, width] = base::DecodeRune(text.substr(i));
    if (r == base::kRuneError && width == 1) {
      base::EncodeRune(out, base::kRuneError);  // an invalid byte becomes U+FFFD
      same_length = false;
    } else if (r < 0x10000 && !has_lower[r]) {
      out.append(text.substr(i, width));
    } else {
      const size_t before = out.size();
      base::EncodeRune(out, base::ToLowerRune(r));
      same_length = same_length && out.size() - before == width;
    }
    i += width;
  }
  return same_length;
}

}  // namespace tv::detect
