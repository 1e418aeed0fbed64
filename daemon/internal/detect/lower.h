#pragma once

#include <string>
#include <string_view>

namespace tv::detect {

// toLowerInto sets out to text with every code point replaced by its simple
// lower-case mapping (an invalid byte becomes U+FFFD), reusing out's buffer.
// It reports whether every code point kept its length in bytes, so that a
// part of text and the same bytes of out correspond.
bool toLowerInto(std::string& out, std::string_view text);

inline std::string toLower(std::string_view text) {
  std::string out;
  toLowerInto(out, text);
  return out;
}

}  // namespace tv::detect
