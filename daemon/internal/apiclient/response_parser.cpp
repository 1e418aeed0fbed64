/*
 * Turns an HTTP/1.1 answer, fed in pieces cut at any point, into a status, a header list and the
 * body with its framing removed. Feed runs a state machine. The line-based states collect bytes in
 * pending_ up to each line feed and pass the finished line, with its line end removed, to
 * HeadLine. EndOfHead picks the body's framing once a blank line ends the head, and the body
 * states copy bytes straight into the caller's string. Eof then decides whether the peer's close
 * ended the answer or cut it short.
 */
#include "apiclient/response_parser.h"

#include <algorithm>

#include "base/format.h"
#include "base/unicode.h"

namespace tv::apiclient {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A header name is a token: visible ASCII without separators.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

// At most 18 digits, so the value stays below 10^18 and cannot overflow uint64_t; an empty string,
// signs and spaces are refused, so "-1" fails.
bool ParseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

base::Error ResponseParser::Feed(std::string_view data, std::string* body) {
  // Each pass handles what the current state can take and leaves the rest of data for the next
  // state, so one piece may hold the end of the head and the start of the body.
  while (!data.empty()) {
    switch (state_) {
      case State::kDone:
        return {};  // whatever follows the answer is not ours to read
      case State::kUntilClose:
        body->append(data);
        return {};
      case State::kBody:
      case State::kChunkData: {
        // Takes no more than the body or chunk still owes: with Content-Length 2 and "hello", 2
        // bytes go to body, the state becomes kDone, and the kDone case drops "llo".
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
        body->append(data.substr(0, take));
        data.remove_prefix(take);
        remaining_ -= take;
        // A finished chunk must still be followed by its own line end, which kChunkEnd checks.
        if (remaining_ == 0) state_ = state_ == State::kBody ? State::kDone : State::kChunkEnd;
        break;
      }
      default: {
        size_t nl = data.find('\n');
        // part runs up to and including the line feed, or is the whole piece while the line is
        // unfinished.
        std::string_view part = nl == std::string_view::npos ? data : data.substr(0, nl + 1);
        size_t line_size = pending_.size() + part.size();
        if (state_ == State::kStatusLine || state_ == State::kHeaders) {
          // The cap counts what is already pending, so a line that never ends fails once it would
          // pass the cap instead of growing pending_; head_bytes_ is never reset, so interim
          // answers count too.
          if (head_bytes_ + line_size > kMaxHeadBytes)
            return base::Errorf("the answer's header is larger than %d bytes", kMaxHeadBytes);
        } else if (state_ == State::kTrailers) {
          if (trailer_bytes_ + line_size > kMaxTrailerBytes)
            return base::Errorf("the answer's trailer is larger than %d bytes", kMaxTrailerBytes);
        } else if (line_size > kMaxChunkLine) {
          return base::Errorf("a chunk's size line is longer than %d bytes", kMaxChunkLine);
        }
        pending_.append(part);
        data.remove_prefix(part.size());
        if (nl == std::string_view::npos) return {};
        std::string line = std::move(pending_);
        pending_.clear();
        if (state_ == State::kStatusLine || state_ == State::kHeaders) head_bytes_ += line.size();
        if (state_ == State::kTrailers) trailer_bytes_ += line.size();
        std::string_view text(line);
        // The line feed is dropped, then a carriage return if one precedes it, so bare line feeds
        // also end lines.
        text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (base::Error err = HeadLine(text)) return err;
      }
    }
  }
  return {};
}

// HeadLine takes one line, its line end removed, in a line-based state.
base::Error ResponseParser::HeadLine(std::string_view line) {
  switch (state_) {
    // Fixed columns: the version digit at 7, spaces at 8 and 12, and the status at 9 to 11 with a
    // first digit other than 0; the length test keeps every index in range.
    case State::kStatusLine: {
      // "HTTP/1.x 200 OK"; the reason may be empty or missing.
      if (line.size() < 12 || !line.starts_with("HTTP/1.") || !IsDigit(line[7]) || line[8] != ' ' ||
          !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) ||
          (line.size() > 12 && line[12] != ' ') || line[9] == '0')
        return base::Errorf("malformed status line %q", std::string(line.substr(0, 64)));
      // For "HTTP/1.0 404" this gives 4*100 + 0*10 + 4 = 404.
      status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
      // The headers of an interim answer are dropped along with it.
      headers_.clear();
      state_ = State::kHeaders;
      return {};
    }
    case State::kHeaders: {
      if (line.empty()) return EndOfHead();
      size_t colon = line.find(':');
      // A folded continuation line fails here: either it has no colon, or its name starts with a
      // space and is no token.
      if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
        return base::Errorf("malformed header line %q", std::string(line.substr(0, 64)));
      headers_.emplace_back(std::string(line.substr(0, colon)),
                            std::string(base::TrimSpace(line.substr(colon + 1))));
      return {};
    }
    case State::kChunkSize: {
      // Extensions after ';' and trailing blanks are ignored, so "5;x=\"1\"" gives 5 and "D "
      // gives 13.
      std::string_view size = line.substr(0, line.find(';'));
      while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
      // At most 15 hex digits, 60 bits, so n cannot overflow; a 17-digit size is refused before it
      // is read.
      if (size.empty() || size.size() > 15) return base::Error::New("invalid chunk size");
      uint64_t n = 0;
      for (char c : size) {
        int v = HexValue(c);
        if (v < 0) return base::Error::New("invalid chunk size");
        n = n * 16 + static_cast<uint64_t>(v);
      }
      remaining_ = n;
      state_ = n == 0 ? State::kTrailers : State::kChunkData;
      return {};
    }
    case State::kChunkEnd:
      // Only an empty line may follow a chunk's data.
      if (!line.empty()) return base::Error::New("a chunk runs past its size");
      state_ = State::kChunkSize;
      return {};
    case State::kTrailers:
      // Trailer lines count against kMaxTrailerBytes but are otherwise dropped.
      if (line.empty()) state_ = State::kDone;
      return {};
    default:
      return {};
  }
}

base::Error ResponseParser::EndOfHead() {
  if (status_ < 200) {  // an interim answer (100 Continue): the real one follows
    state_ = State::kStatusLine;
    return {};
  }
  // These answers have no body, whatever their headers say.
  if (head_ || status_ == 204 || status_ == 304) {
    state_ = State::kDone;
    return {};
  }
  std::string_view coding;
  bool has_length = false;
  uint64_t length = 0;
  // The last Transfer-Encoding header wins; each later Content-Length must equal the first.
  for (const auto& [name, value] : headers_) {
    if (base::EqualFold(name, "Transfer-Encoding")) {
      coding = value;
    } else if (base::EqualFold(name, "Content-Length")) {
      uint64_t n = 0;
      if (!ParseDecimal(value, &n) || (has_length && n != length))
        return base::Errorf("invalid Content-Length %q", value.substr(0, 64));
      has_length = true;
      length = n;
    }
  }
  // Transfer-Encoding overrides any Content-Length.
  if (!coding.empty()) {
    // The last coding names the framing; the others are the body's own.
    std::string_view last =
        coding.substr(coding.rfind(',') == std::string_view::npos ? 0 : coding.rfind(',') + 1);
    // For "gzip, chunked" the last coding is " chunked", which is trimmed to match; any other last
    // coding leaves the body running until close.
    state_ =
        base::EqualFold(base::TrimSpace(last), "chunked") ? State::kChunkSize : State::kUntilClose;
    return {};
  }
  if (has_length) {
    remaining_ = length;
    state_ = length == 0 ? State::kDone : State::kBody;
    return {};
  }
  // With no framing at all, the body ends when the peer closes.
  state_ = State::kUntilClose;
  return {};
}

base::Error ResponseParser::Eof() {
  switch (state_) {
    case State::kDone:
      return {};
    case State::kUntilClose:
      // For this framing, the close is the body's end.
      state_ = State::kDone;
      return {};
    case State::kStatusLine:
      // Only when no byte arrived at all: after an interim answer head_bytes_ is no longer zero,
      // so a close there counts as cut short.
      if (head_bytes_ == 0 && pending_.empty())
        return base::Error::New("empty reply from the server");
      break;
    case State::kBody:
      return base::Errorf("transfer closed with %d bytes remaining to read", remaining_);
    default:
      break;
  }
  return base::Error::New("transfer closed with outstanding read data remaining");
}

}  // namespace tv::apiclient
