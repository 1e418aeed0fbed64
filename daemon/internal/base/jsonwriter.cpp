/*
 * Turns strings and scalar values into compact JSON text appended to a std::string.
 * AppendJsonString copies runs of bytes that need no escaping in one append, flushing the run
 * before each escape and at the end. JsonWriter appends each value to out_ after Separate decides
 * on a comma. first_ keeps one flag per open container, true until that container gets its first
 * element. after_key_ stops a comma between a key and its value. Each End call pops the flag its
 * Begin call pushed.
 */
#include "base/jsonwriter.h"

#include <charconv>

#include "base/jsonutil.h"
#include "base/unicode.h"

namespace tv::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // start marks where the pending run of unchanged bytes begins.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Printable ASCII other than the six special characters stays in the run.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
          break;
      }
      start = ++i;
      continue;
    }
    // A valid multibyte rune stays in the run, except U+2028 and U+2029.
    const auto [r, size] = DecodeRune(s.substr(i));
    if (r == kRuneError && size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r & 15];
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.substr(start));
  out += '"';
}

void JsonWriter::Separate() {
  // A value written right after its key takes no comma, and the flag is used up.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    // A comma goes in only if the innermost container already holds an element. At top level,
    // where first_ is empty, nothing is written.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  // 24 bytes hold the longest int64 ("-9223372036854775808") and uint64 (20 digits), so to_chars
  // fits and res.ptr marks the end.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view text) {
  Separate();
  // The text is copied as given. Empty text becomes null so the slot still holds a value.
  out_ += text.empty() ? std::string_view("null") : text;
  return *this;
}

JsonWriter& JsonWriter::Raw(const RawJson& raw) { return Raw(std::string_view(raw.text())); }

}  // namespace tv::base
