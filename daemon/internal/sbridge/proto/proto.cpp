/*
 * Builds and parses the handshake line and the "ok"/"err" response lines exchanged over a Conn. A
 * client sends WriteHandshake and the server parses it with ReadHandshake (ParseHandshake). The
 * server then answers with WriteOK or WriteErr, and the client reads that with ReadResponse. Both
 * readers go through ReadLine, which peeks before it reads, so bytes after the newline (such as
 * attach-tty's descriptor byte) stay in the socket.
 */
#include "sbridge/proto/proto.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace tv::sbridge::proto {

// For example, stop with grace_ms 500 gives "sbridge-1 stop 500", and attach at 80x24 gives
// "sbridge-1 attach 80 24"; since is added only for a dump, and only when it is not empty.
std::string Handshake::String() const {
  std::string line = base::Sprintf("%s %s", kToken, kind);
  if (kind == kDump && !since.empty()) line += " " + since;
  if (kind == kStop) line += base::Sprintf(" %d", grace_ms);
  if (kind == kAttach || kind == kAttachTerminal || kind == kResize) {
    line += base::Sprintf(" %d %d", cols, rows);
  }
  return line;
}

namespace {

// HandshakeNumber reads a 64-bit decimal number; users clamp it to their range.
base::Result<int64_t> HandshakeNumber(std::string_view field) {
  base::Result<int64_t> n = base::ParseInt(field, 10, 64);
  // Wrapping with ErrBadHandshake lets callers tell grammar failures from read errors.
  if (!n.ok()) return base::Errorf("%w: %s", ErrBadHandshake, n.error());
  return n;
}

base::Error Expect(std::string_view kind, const std::vector<std::string>& fields, size_t want) {
  if (fields.size() == want) return {};
  return base::Errorf("%w: %s wants %d fields, got %d", ErrBadHandshake, kind, want, fields.size());
}

bool IsSeq(std::string_view field) {
  // Accepts only ASCII letters, digits and '-', from 1 to kMaxSeqLen bytes.
  if (field.empty() || field.size() > kMaxSeqLen) return false;
  for (const char c : field) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace

base::Result<Handshake> ParseHandshake(std::string_view line) {
  std::vector<std::string> fields = base::Fields(line);
  if (fields.size() < 2 || fields[0] != kToken) {
    return base::Errorf("%w: unsupported protocol in %q", ErrBadHandshake, line);
  }
  Handshake h{.kind = fields[1]};
  // A third dump field that is not a seq is dropped without an error.
  if (h.kind == kDump && fields.size() >= 3 && IsSeq(fields[2])) h.since = fields[2];
  if (h.kind == kDump || h.kind == kSend || h.kind == kWatch) return h;  // the rest is ignored
  if (h.kind == kStop) {
    if (base::Error err = Expect(h.kind, fields, 3)) return err;
    base::Result<int64_t> grace = HandshakeNumber(fields[2]);
    if (!grace.ok()) return grace.error();
    h.grace_ms = *grace;
    return h;
  }
  // These kinds need exactly four fields; "sbridge-1 resize 80 24" gives cols 80 and rows 24.
  if (h.kind == kAttach || h.kind == kAttachTerminal || h.kind == kResize) {
    if (base::Error err = Expect(h.kind, fields, 4)) return err;
    base::Result<int64_t> cols = HandshakeNumber(fields[2]);
    if (!cols.ok()) return cols.error();
    base::Result<int64_t> rows = HandshakeNumber(fields[3]);
    if (!rows.ok()) return rows.error();
    h.cols = *cols;
    h.rows = *rows;
    return h;
  }
  return base::Errorf("%w: unknown request kind %q", ErrBadHandshake, h.kind);
}

base::Error WriteHandshake(Conn& conn, const Handshake& handshake) {
  return conn.Write(handshake.String() + "\n");
}

base::Result<Handshake> ReadHandshake(Conn& conn) {
  base::Result<std::string> line = ReadLine(conn);
  if (!line.ok()) return line.error();
  return ParseHandshake(*line);
}

base::Error NewResponseError(std::string msg) {
  auto node = std::make_shared<ResponseError>();
  // The copy into message must come before msg takes the string by move.
  node->message = msg;
  node->msg = std::move(msg);
  return base::Error(std::move(node));
}

base::Error WriteOK(Conn& conn) { return conn.Write("ok\n"); }

base::Error WriteErr(Conn& conn, std::string_view message) {
  // Newlines become spaces so the error stays one line for the peer's ReadLine.
  return conn.Write("err " + base::ReplaceAll(message, "\n", " ") + "\n");
}

base::Error ReadResponse(Conn& conn) {
  base::Result<std::string> line = ReadLine(conn);
  if (!line.ok()) return line.error();
  if (*line == "ok") return {};
  if (line->starts_with("err ")) return NewResponseError(line->substr(4));
  return base::Errorf("unexpected response %q", *line);
}

base::Result<std::string> ReadLine(Conn& conn) {
  std::string line;
  char buf[kMaxLineLen];
  while (line.size() < kMaxLineLen) {
    // The peek asks only for what the line still has room for, so line never grows past
    // kMaxLineLen.
    base::Result<size_t> n = conn.Peek(buf, kMaxLineLen - line.size());
    if (!n.ok()) return n.error();
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', *n));
    // Takes up to and including the newline, or all peeked bytes when there is none.
    const size_t take = nl != nullptr ? static_cast<size_t>(nl - buf) + 1 : *n;
    // Only this reader consumes, so the peeked bytes are all there.
    for (size_t got = 0; got < take;) {
      // Read may return fewer bytes than asked, so it loops until take bytes are consumed.
      base::Result<size_t> r = conn.Read(buf + got, take - got);
      if (!r.ok()) return r.error();
      got += *r;
    }
    if (nl != nullptr) {
      // Drops the newline and one carriage return, so "ok\r\n" reads as "ok".
      line.append(buf, take - 1);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    line.append(buf, take);
  }
  return base::Errorf("line exceeds %d bytes", kMaxLineLen);
}

}  // namespace tv::sbridge::proto
