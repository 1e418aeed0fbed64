#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tv::apiclient {

// The caps on what a peer may send before the body: another local user may
// hold the daemon's port, so nothing it sends grows without bound.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;     // status lines and headers together
inline constexpr size_t kMaxChunkLine = 4 * 1024;      // a chunk's size line, extensions included
inline constexpr size_t kMaxTrailerBytes = 64 * 1024;  // the headers after the last chunk

// ResponseParser reads an HTTP/1.1 answer from bytes as they arrive, cut at
// any point: the status and headers, then the body with its framing
// (Content-Length, chunked, or until the peer closes) taken off.
class ResponseParser {
 public:
  // head: the request was HEAD, so the answer has no body whatever it says.
  explicit ResponseParser(bool head) : head_(head) {}

  // Feed takes the next bytes from the peer and appends the body bytes among
  // them to *body. An error is for good: the answer is malformed.
  base::Error Feed(std::string_view data, std::string* body);
  // Eof tells that the peer closed: an error when the answer is unfinished.
  base::Error Eof();

  bool header_done() const { return state_ > State::kHeaders; }
  bool done() const { return state_ == State::kDone; }
  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  enum class State {
    kStatusLine,
    kHeaders,
    kBody,
    kUntilClose,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailers,
    kDone
  };

  base::Error HeadLine(std::string_view line);
  base::Error EndOfHead();

  const bool head_;
  State state_ = State::kStatusLine;
  std::string pending_;  // an unfinished line
  size_t head_bytes_ = 0;
  size_t trailer_bytes_ = 0;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  uint64_t remaining_ = 0;  // of the body (kBody) or of the chunk (kChunkData)
};

}  // namespace tv::apiclient
