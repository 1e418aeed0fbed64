#include "provider/zorvane/output.h"

#include <cstring>

#include <re2/re2.h>

#include "logging/log.h"
#include "provider/zorvane/zorvane.h"

namespace tv::provider::zorvane {

namespace {

constexpr size_t kReadPiece = 16384;

// The pattern is ASCII only: read as Latin-1, every byte is one character,
// and an invalid UTF-8 byte is simply not BEL or ESC, as in a UTF-8 engine
// that sees it as U+FFFD.
const RE2& AnsiEscape() {
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return new RE2(
        R"(\x1b\[[0-9;?]*[a-zA-Z]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][B0]|\x1b[=><])", opts);
  }();
  return *re;
}

// UTF8Length gives the length of the valid UTF-8 sequence at s[0] (s not
// empty, s[0] >= 0x80), or 0 when the byte starts no valid sequence.
size_t UTF8Length(std::string_view s) {
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// DropControls drops C0 controls but TAB, and DEL, and replaces invalid
// UTF-8 bytes, appending to out.
void DropControls(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c >= 0x20 && c != 0x7F) || c == '\t') out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t n = UTF8Length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

void Emit(std::string_view line, const LineFunc& on_line) {
  std::string cleaned = StripANSI(line);
  if (!cleaned.empty()) on_line(std::move(cleaned));
}

}  // namespace

std::string StripANSI(std::string_view line) {
  std::string out;
  if (std::memchr(line.data(), 0x1b, line.size()) == nullptr) {
    DropControls(line, out);
  } else {
    std::string text(line);
    RE2::GlobalReplace(&text, AnsiEscape(), "");
    DropControls(text, out);
  }
  const size_t end = out.find_last_not_of(" \t");
  out.resize(end == std::string::npos ? 0 : end + 1);
  return out;
}

void ScanOutput(const ByteReader& read, const LineFunc& on_line) {
  std::string pending;  // the start of a line not ended yet, under kMaxOutputLine bytes
  std::string buf(kReadPiece, '\0');
  for (;;) {
    base::Result<size_t> got = read(buf.data(), buf.size());
    if (!got.ok()) {
      logging::Debug("reading provider output stopped early; draining the rest",
                     {{"error", got.error()}});
      for (;;) {
        base::Result<size_t> more = read(buf.data(), buf.size());
        if (!more.ok() || *more == 0) return;
      }
    }
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    while (!chunk.empty()) {
      // A line never grows past kMaxOutputLine, whatever the reads look like.
      const size_t room = kMaxOutputLine - pending.size();
      const std::string_view window = chunk.substr(0, room);
      const size_t end = window.find_first_of("\r\n");
      if (end == std::string_view::npos && window.size() < room) {
        pending.append(window);
        break;
      }
      const size_t take = end == std::string_view::npos ? room : end;
      if (pending.empty()) {
        Emit(chunk.substr(0, take), on_line);
      } else {
        pending.append(chunk.substr(0, take));
        Emit(pending, on_line);
        pending.clear();
      }
      chunk.remove_prefix(end == std::string_view::npos ? take : take + 1);
    }
  }
  Emit(pending, on_line);
}

size_t TailWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
  return data.size();
}

std::string TailWriter::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

}  // namespace tv::provider::zorvane
