#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

// The tool's progress output as lines, and a sink that keeps only the
// newest bytes of a stream.
namespace tv::provider::zorvane {

// ByteReader reads at most n bytes into buf: the count read, 0 at the end of
// the stream, or an error.
using ByteReader = std::function<base::Result<size_t>(char* buf, size_t n)>;
// LineFunc receives one cleaned, non-empty line.
using LineFunc = std::function<void(std::string&& line)>;

// ScanOutput reads a stream to its end and hands each line to on_line. A line
// ends at CR or LF, or after kMaxOutputLine bytes wherever that cut falls;
// lines empty after StripANSI are dropped. After a read error the rest of
// the stream is read and thrown away, so the writer never blocks.
void ScanOutput(const ByteReader& read, const LineFunc& on_line);

// StripANSI cleans one line: escape sequences removed, control characters
// (below U+0020 but TAB, and U+007F) dropped, invalid UTF-8 as U+FFFD,
// trailing spaces and tabs trimmed.
std::string StripANSI(std::string_view line);

// TailWriter keeps the last limit bytes written to it; safe across threads.
class TailWriter {
 public:
  explicit TailWriter(size_t limit) : limit_(limit) {}
  // Write keeps data's newest bytes and reports it all as written.
  size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  const size_t limit_;
  std::string buf_;  // guarded by mu_
};

}  // namespace tv::provider::zorvane
