/*
 * Talks to bridge processes over Unix sockets and reads the JSON records they send back. Each
 * single request (dump, send, stop) goes through Exchange, which dials a fresh connection, ties it
 * to the caller's context and deadline, and runs a request callback on it. DumpAnswers instead
 * drives many nonblocking connections from one poll loop in Batch, and hands any path too long for
 * sockaddr_un to DumpAnswer. A dump answer is first tried by FastDumpAnswer, which accepts only
 * the bridge's exact layout, and otherwise goes to ParseRecord, which rewrites lone surrogate
 * escapes to U+FFFD before strict parsing. Exit record files are read through ParseRecord too.
 */
#include "sbridge/sbridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/jsonutil.h"
#include "base/jsonwriter.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sbridge/proto/proto.h"

namespace tv::sbridge {

namespace {

using RequestFn = std::function<base::Error(proto::Conn&)>;

// HexAt reads the four hex digits at text[i]; -1 when they are not.
int HexAt(std::string_view text, size_t i) {
  // All four characters must be present and hex; "00e9" gives 233, while "12g4" gives -1 at the
  // 'g'.
  if (i + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    const char c = text[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// SurrogateAt reads the \uXXXX escape at text[i] when it is a UTF-16
// surrogate; 0 otherwise.
unsigned SurrogateAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return 0;
  const int v = HexAt(text, i + 2);
  return v >= 0xD800 && v <= 0xDFFF ? static_cast<unsigned>(v) : 0;
}

// ParseRecord parses a record from outside. A surrogate escape that is not
// half of a pair reads as U+FFFD, where the parser would refuse the whole
// record.
base::Result<base::Json> ParseRecord(std::string_view text) {
  // repaired stays empty and copied stays 0 until a lone surrogate turns up. The common case then
  // parses text without copying it. A replacement always sets copied to at least 6, so the test
  // after the loop is exact.
  std::string repaired;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') continue;
    const unsigned v = SurrogateAt(text, i);
    if (v == 0) {
      i++;  // any other escape, "\\" included
      continue;
    }
    const unsigned low = SurrogateAt(text, i + 6);
    if (v < 0xDC00 && low >= 0xDC00) {
      i += 11;  // a whole pair
      continue;
    }
    repaired.append(text.substr(copied, i - copied));
    repaired.append("\\ufffd");
    copied = i + 6;
    i += 5;
  }
  if (copied == 0) return base::ParseJsonStrict(text);
  repaired.append(text.substr(copied));
  return base::ParseJsonStrict(repaired);
}

// ReadString decodes the JSON string starting at text[*i] (its opening
// quote) into out and moves *i past it; false on anything unusual, which
// the general parser then judges. The text is known to be valid UTF-8.
bool ReadString(std::string_view text, size_t* i, std::string& out) {
  size_t p = *i;
  if (p >= text.size() || text[p] != '"') return false;
  ++p;
  for (;;) {
    size_t run = p;
    // Copies the longest run of plain bytes in one append. The run stops at a quote, a backslash,
    // or a byte below 0x20, which strict JSON forbids unescaped inside a string.
    while (run < text.size() && text[run] != '"' && text[run] != '\\' &&
           static_cast<unsigned char>(text[run]) >= 0x20) {
      ++run;
    }
    out.append(text.substr(p, run - p));
    p = run;
    // An unterminated string or a raw control byte returns false, leaving the verdict to the
    // strict parser.
    if (p >= text.size() || static_cast<unsigned char>(text[p]) < 0x20) return false;
    if (text[p] == '"') {
      *i = p + 1;
      return true;
    }
    if (p + 1 >= text.size()) return false;
    const char e = text[p + 1];
    p += 2;
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case '/': out += '/'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: return false;
    }
    const int v = HexAt(text, p);
    if (v < 0) return false;
    p += 4;
    char32_t r = static_cast<char32_t>(v);
    if (v >= 0xD800 && v <= 0xDBFF && p + 6 <= text.size() && text[p] == '\\' &&
        text[p + 1] == 'u') {
      const int low = HexAt(text, p + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        r = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) +
            (static_cast<char32_t>(low) - 0xDC00);
        p += 6;
      }
    }
    base::EncodeRune(out, r);  // a surrogate left alone becomes U+FFFD
  }
}

// FastDumpAnswer reads a dump answer in the exact form the bridge writes it
// ({"screen":..,"osc_title":..,"osc_progress":null or ..[,"error":..]}),
// without building a JSON value: polls read one per changed screen.
// Anything else gives nullopt and goes through the general parser.
std::optional<Snapshot> FastDumpAnswer(std::string_view text) {
  // Checking UTF-8 up front is what lets ReadString copy byte runs unchecked; invalid bytes send
  // the answer to the strict parser instead.
  if (!base::ValidUTF8(text)) return std::nullopt;
  Snapshot s;
  size_t i = 0;
  // take consumes lit only when the text continues with exactly those bytes. Key order, spacing
  // and case must therefore match the bridge's output, so "SCREEN" or a repeated "screen" key
  // falls back.
  const auto take = [&](std::string_view lit) {
    if (text.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  };
  if (!take("{\"screen\":") || !ReadString(text, &i, s.screen)) return std::nullopt;
  if (!take(",\"osc_title\":") || !ReadString(text, &i, s.osc_title)) return std::nullopt;
  if (!take(",\"osc_progress\":")) return std::nullopt;
  // Any value other than null or a string, such as 5, makes ReadString fail, and the whole answer
  // goes to the general parser.
  if (!take("null")) {
    s.osc_progress.emplace();
    if (!ReadString(text, &i, *s.osc_progress)) return std::nullopt;
  }
  // error and seq are both optional. seq is read only to step over it, since AnswerSeq pulls it
  // from the raw text separately.
  if (take(",\"error\":") && !ReadString(text, &i, s.error)) return std::nullopt;
  std::string seq;
  if (take(",\"seq\":") && !ReadString(text, &i, seq)) return std::nullopt;
  if (!take("}")) return std::nullopt;
  // Only whitespace may follow the closing brace; an extra key such as "more" or trailing text
  // fails before or here.
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r')) {
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return s;
}

// Exchange runs one request on a fresh connection to sock, bounded by ctx:
// the connection is shut when ctx ends, and its deadline is ctx's.
base::Error Exchange(const base::Context& ctx, std::string_view verb, std::string_view sock,
                     const RequestFn& request) {
  base::Result<std::unique_ptr<proto::Conn>> conn = proto::DialContext(ctx, sock);
  if (!conn.ok()) {
    base::Error err = conn.error();
    // A missing socket file or a refused connection is wrapped with ErrNotServing, so callers can
    // tell that nobody is there from other dial failures.
    if (base::Is(err, base::ErrNotExist) || base::Errno(err) == ECONNREFUSED) {
      err = base::Errorf("%w: %w", ErrNotServing, err);
    }
    return base::Errorf("sbridge %s %q: %w", verb, sock, err);
  }
  proto::Conn& c = **conn;
  base::OnCancel shut(ctx, [&c] { c.Shutdown(); });
  c.SetDeadline(ctx.Deadline());
  base::Error err = request(c);
  // ctx's own error wins. A cancel that shut the connection reports as the context's error, not as
  // the read or write failure the shutdown caused.
  if (base::Error done = ctx.Err()) return done;
  if (!err) return {};
  // A failure before the deadline belongs to the request and gets the sbridge prefix; one at or
  // after the deadline is reported as DeadlineExceeded.
  if (base::Clock::now() < ctx.Deadline())
    return base::Errorf("sbridge %s %q: %w", verb, sock, err);
  return base::DeadlineExceeded;
}

// ResponseOr prefers the server's error line to a failed write of ours: the
// server may have answered and closed before taking everything.
base::Error ResponseOr(proto::Conn& conn, const base::Error& write_err) {
  base::Error resp = proto::ReadResponse(conn);
  // Only a ResponseError from the read replaces write_err; any other read failure leaves the write
  // error as the result.
  if (base::As<proto::ResponseError>(resp) != nullptr) return resp;
  return write_err;
}

// HungUp tells the ways a connection ends when its peer goes away.
bool HungUp(const base::Error& err) {
  const int e = base::Errno(err);
  return base::Is(err, base::ErrEOF) || e == ECONNRESET || e == EPIPE || e == ENOTCONN;
}

}  // namespace

base::Json ToJson(const Snapshot& snapshot) {
  base::Json j = base::Json::object();
  j["screen"] = snapshot.screen;
  j["osc_title"] = snapshot.osc_title;
  j["osc_progress"] = snapshot.osc_progress ? base::Json(*snapshot.osc_progress) : base::Json();
  if (!snapshot.error.empty()) j["error"] = snapshot.error;
  return j;
}

// Writes the keys in the fixed order FastDumpAnswer expects (screen, osc_title, osc_progress, then
// error only when set), so answers built from this text take the fast path.
std::string ToJsonText(const Snapshot& snapshot) {
  base::JsonWriter w;
  w.BeginObject().Key("screen").String(snapshot.screen);
  w.Key("osc_title").String(snapshot.osc_title).Key("osc_progress");
  if (snapshot.osc_progress) {
    w.String(*snapshot.osc_progress);
  } else {
    w.Null();
  }
  if (!snapshot.error.empty()) w.Key("error").String(snapshot.error);
  return w.EndObject().Take();
}

base::Result<Snapshot> SnapshotFromJson(const base::Json& json) {
  Snapshot s;
  base::JsonReader r(json);
  r.Read("screen", s.screen)
      .Read("osc_title", s.osc_title)
      .Read("osc_progress", s.osc_progress)
      .Read("error", s.error);
  if (base::Error err = r.Finish()) return err;
  return s;
}

base::Json ToJson(const Exit& exit) {
  base::Json j = base::Json::object();
  j["code"] = exit.code;
  j["screen"] = exit.screen;
  j["ended_by_bridge"] = exit.ended_by_bridge ? base::Json(*exit.ended_by_bridge) : base::Json();
  return j;
}

std::string ToJsonText(const Exit& exit) {
  base::JsonWriter w;
  w.BeginObject().Key("code").Int(exit.code).Key("screen").String(exit.screen);
  w.Key("ended_by_bridge");
  if (exit.ended_by_bridge) {
    w.Bool(*exit.ended_by_bridge);
  } else {
    w.Null();
  }
  return w.EndObject().Take();
}

base::Result<Exit> ExitFromJson(const base::Json& json) {
  Exit e;
  base::JsonReader r(json);
  r.Read("code", e.code).Read("screen", e.screen).Read("ended_by_bridge", e.ended_by_bridge);
  if (base::Error err = r.Finish()) return err;
  return e;
}

bool Exit::QuitOnItsOwn() const {
  // Requires the flag to be present and false, and a code below 128. Codes from 128 up are taken
  // as a death by signal, so 143 gives false even with the flag false.
  return ended_by_bridge.has_value() && !*ended_by_bridge && code < 128;
}

base::Result<std::string> DumpAnswer(const base::Context& ctx, std::string_view sock,
                                     std::string_view since) {
  // The dump budget is kDefaultTimeout on top of whatever ctx allows, and release cancels the
  // derived context on every return.
  auto [dctx, cancel] = base::WithTimeout(ctx, kDefaultTimeout);
  base::Cleanup release(cancel);
  std::string answer;
  const proto::Handshake h{.kind = std::string(proto::kDump), .since = std::string(since)};
  base::Error err = Exchange(dctx, "dump", sock, [&answer, &h](proto::Conn& conn) -> base::Error {
    if (base::Error err = proto::WriteHandshake(conn, h)) return err;
    char buf[64 << 10];
    // Reads until EOF, but asks for no more than one byte past kMaxSnapshotBytes in total. An
    // oversized answer therefore stops the loop at 8388609 bytes and is rejected below without
    // reading the rest.
    while (answer.size() <= kMaxSnapshotBytes) {
      const size_t want = std::min(sizeof buf, kMaxSnapshotBytes + 1 - answer.size());
      base::Result<size_t> n = conn.Read(buf, want);
      // EOF is the normal end of an answer: the bridge closes after writing it.
      if (!n.ok()) return base::Is(n.error(), base::ErrEOF) ? base::Error() : n.error();
      answer.append(buf, *n);
    }
    return {};
  });
  if (err) return err;
  if (answer.size() > kMaxSnapshotBytes) {
    return base::Errorf("sbridge dump %q: snapshot exceeds %d bytes", sock, kMaxSnapshotBytes);
  }
  return answer;
}

base::Result<Snapshot> ParseDumpAnswer(std::string_view sock, std::string_view answer) {
  // Anything the fast reader declines is parsed in full, so the two readers must agree on every
  // answer the fast one accepts.
  if (std::optional<Snapshot> fast = FastDumpAnswer(answer)) return *std::move(fast);
  base::Result<base::Json> json = ParseRecord(answer);
  if (!json.ok()) return base::Errorf("sbridge dump %q: decode: %w", sock, json.error());
  // A literal null is valid JSON but is rejected here rather than read as an empty snapshot.
  if (json->is_null()) return base::Errorf("sbridge dump %q: null snapshot", sock);
  base::Result<Snapshot> snap = SnapshotFromJson(*json);
  if (!snap.ok()) return base::Errorf("sbridge dump %q: decode: %w", sock, snap.error());
  return snap;
}

// Works from the end of the text without parsing it. Trailing newlines are dropped, the text must
// end with "}, and the last ,"seq":" before that starts the value. So {...,"seq":"ab-7"}\n yields
// ab-7.
std::string AnswerSeq(std::string_view answer) {
  constexpr std::string_view kKey = ",\"seq\":\"";
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.remove_suffix(1);
  if (!answer.ends_with("\"}")) return "";
  answer.remove_suffix(2);
  const size_t at = answer.rfind(kKey);
  if (at == std::string_view::npos) return "";
  std::string_view seq = answer.substr(at + kKey.size());
  // Only a nonempty value of letters, digits and dashes, at most kMaxSeqLen long, counts. A value
  // holding a quote or an escape gives "", so no unescaping is ever needed.
  if (seq.empty() || seq.size() > proto::kMaxSeqLen) return "";
  for (const char c : seq) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return "";
  }
  return std::string(seq);
}

namespace {

// Batch is the state of DumpAnswers: one entry per connection in flight.
class Batch {
 public:
  // ctx_ and requests_ are held by reference, so a Batch must not outlive them; DumpAnswers uses
  // one only as a temporary.
  Batch(const base::Context& ctx, const std::vector<DumpRequest>& requests)
      : ctx_(ctx), requests_(requests), results_(requests.size()) {}

  std::vector<base::Result<std::string>> Run() {
    for (size_t i = 0; i < requests_.size(); ++i) {
      base::Result<std::string> abs = base::Abs(requests_[i].sock);
      // A long path is dialled through a folder made for it: one at a time.
      if (!abs.ok() || abs->size() > proto::kMaxSunPath) {
        results_[i] = DumpAnswer(ctx_, requests_[i].sock, requests_[i].since);
        continue;
      }
      todo_.push_back({i, *abs});
    }
    // Each turn checks ctx first. Once it has ended, every request still waiting, retrying or in
    // flight gets ctx's error, and finished ones keep their results.
    while (!todo_.empty() || !flight_.empty() || !retry_.empty()) {
      if (base::Error err = ctx_.Err()) {
        for (const Todo& t : todo_) results_[t.index] = err;
        for (const Todo& t : retry_) results_[t.index] = err;
        for (const Flight& f : flight_) results_[f.index] = err;
        break;
      }
      // Caps the number of open connections at kMaxDumpsInFlight. A Start that finishes at once,
      // by failing, keeps no slot, so the loop can start another.
      while (flight_.size() < kMaxDumpsInFlight && !todo_.empty()) {
        Todo t = std::move(todo_.front());
        todo_.pop_front();
        Start(t);
      }
      Wait();
    }
    std::vector<base::Result<std::string>> out;
    out.reserve(results_.size());
    for (std::optional<base::Result<std::string>>& r : results_) {
      // An index left without a result reads as DeadlineExceeded.
      out.push_back(r ? std::move(*r) : base::Result<std::string>(base::DeadlineExceeded));
    }
    return out;
  }

 private:
  // How long a full listen queue is waited out before the next try.
  static constexpr int kRetryMs = 5;
  // index points into both requests_ and results_; path is the absolute socket path, short enough
  // for sun_path.
  struct Todo {
    size_t index;
    std::string path;
  };
  struct Flight {
    size_t index;
    base::UniqueFd fd;
    std::string out;  // the handshake still to write
    std::string answer;
  };

  base::Error Failed(size_t index, const base::Error& cause) {
    return base::Errorf("sbridge dump %q: %w", requests_[index].sock, cause);
  }

  void Start(const Todo& t) {
    // The socket is nonblocking, so connect returns EINPROGRESS or EAGAIN instead of waiting, and
    // the poll loop does all the waiting.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      results_[t.index] = Failed(t.index, base::Errorf("socket: %w", base::ErrnoError(errno)));
      return;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Run sends longer paths to DumpAnswer, so the path fits here. The length counts one
    // terminating zero, which the zero-initialised sa supplies.
    std::copy(t.path.begin(), t.path.end(), sa.sun_path);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + t.path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
      const int e = errno;
      if (e == EAGAIN) {  // the bridge's listen queue is full: again shortly
        retry_.push_back(t);
        return;
      }
      base::Error err = base::Errorf("dial unix %s: connect: %w", requests_[t.index].sock,
                                     base::ErrnoError(e));
      // The same ErrNotServing rule as Exchange applies, with ENOENT standing for the missing
      // file.
      if (e == ENOENT || e == ECONNREFUSED) err = base::Errorf("%w: %w", ErrNotServing, err);
      results_[t.index] = Failed(t.index, err);
      return;
    }
    const proto::Handshake h{.kind = std::string(proto::kDump), .since = requests_[t.index].since};
    // The handshake line, with its newline, is queued in out; Step sends it before any reading
    // starts.
    Flight f{t.index, std::move(fd), h.String() + "\n", {}};
    // The socket takes a short line at once: the first wait is for the answer.
    if (!Step(f, 0)) flight_.push_back(std::move(f));
  }

  // Step moves one connection on; true once it is finished.
  bool Step(Flight& f, short revents) {
    // While handshake bytes remain, the connection is in its writing phase, and a partial send
    // keeps the rest for the next POLLOUT. MSG_NOSIGNAL turns a closed peer into EPIPE instead of
    // SIGPIPE.
    if (!f.out.empty()) {
      const ssize_t n = ::send(f.fd.get(), f.out.data(), f.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        results_[f.index] = Failed(f.index, base::Errorf("write: %w", base::ErrnoError(errno)));
        return true;
      }
      if (n > 0) f.out.erase(0, static_cast<size_t>(n));
      return false;  // the answer comes later
    }
    // POLLHUP and POLLERR also lead to recv, which then reports the close or the error itself.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
    char buf[64 << 10];
    // Drains everything readable now. Each read is capped like DumpAnswer's, so the limit check
    // sees at most limit+1 bytes before failing the request.
    for (;;) {
      const size_t want = std::min(sizeof buf, kMaxSnapshotBytes + 1 - f.answer.size());
      const ssize_t n = ::recv(f.fd.get(), buf, want, MSG_DONTWAIT);
      if (n > 0) {
        f.answer.append(buf, static_cast<size_t>(n));
        if (f.answer.size() > kMaxSnapshotBytes) {
          results_[f.index] = base::Errorf("sbridge dump %q: snapshot exceeds %d bytes",
                                           requests_[f.index].sock, kMaxSnapshotBytes);
          return true;
        }
        continue;
      }
      if (n == 0) {
        // A zero read means the peer closed after its answer, so the text so far is the result,
        // even when empty.
        results_[f.index] = std::move(f.answer);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      results_[f.index] = Failed(f.index, base::Errorf("read: %w", base::ErrnoError(errno)));
      return true;
    }
  }

  void Wait() {
    std::vector<pollfd> fds;
    fds.reserve(flight_.size());
    for (const Flight& f : flight_) {
      // Each descriptor waits for POLLOUT while handshake bytes remain, and for POLLIN after that.
      // fds stays index-aligned with flight_ for this turn.
      fds.push_back({f.fd.get(), static_cast<short>(f.out.empty() ? POLLIN : POLLOUT), 0});
    }
    // A context can end without its deadline: look at it now and then.
    int timeout = std::min(ctx_.PollTimeout() < 0 ? 100 : ctx_.PollTimeout(), 100);
    // With retries pending, the poll lasts at most kRetryMs; otherwise the cap is 100 ms, or less
    // when ctx's deadline is nearer.
    if (!retry_.empty()) timeout = std::min(timeout, kRetryMs);
    // Nothing to wait on: Run's loop either starts queued requests or ends. With only retries, the
    // poll below is a plain sleep of kRetryMs.
    if (fds.empty() && retry_.empty()) return;
    const int n = ::poll(fds.data(), fds.size(), timeout);
    // A poll failure other than EINTR fails every connection in flight, while queued retries stay
    // for the next turn.
    if (n < 0 && errno != EINTR) {
      for (const Flight& f : flight_) {
        results_[f.index] = Failed(f.index, base::Errorf("poll: %w", base::ErrnoError(errno)));
      }
      flight_.clear();
      return;
    }
    std::vector<Flight> still;
    still.reserve(flight_.size());
    for (size_t k = 0; k < flight_.size(); ++k) {
      // Finished connections are dropped here, which closes their descriptors. The rest move to
      // still in their original order.
      if (n > 0 && fds[k].revents != 0 && Step(flight_[k], fds[k].revents)) continue;
      still.push_back(std::move(flight_[k]));
    }
    flight_ = std::move(still);
    if (n == 0 || fds.empty()) {  // the retries' turn
      for (Todo& t : retry_) todo_.push_back(std::move(t));
      retry_.clear();
    }
  }

  const base::Context& ctx_;
  const std::vector<DumpRequest>& requests_;
  // One slot per request, filled once that request is finished.
  std::vector<std::optional<base::Result<std::string>>> results_;
  std::deque<Todo> todo_;
  std::vector<Todo> retry_;
  std::vector<Flight> flight_;
};

}  // namespace

std::vector<base::Result<std::string>> DumpAnswers(const base::Context& ctx,
                                                   const std::vector<DumpRequest>& requests) {
  // Applies one dump budget to the whole batch, not one per request.
  auto [dctx, cancel] = base::WithTimeout(ctx, kDefaultTimeout);
  base::Cleanup release(cancel);
  return Batch(dctx, requests).Run();
}

base::Result<Snapshot> Dump(const base::Context& ctx, std::string_view sock) {
  base::Result<std::string> answer = DumpAnswer(ctx, sock);
  if (!answer.ok()) return answer.error();
  return ParseDumpAnswer(sock, *answer);
}

base::Error Send(const base::Context& ctx, std::string_view sock, std::string_view input) {
  auto [sctx, cancel] = base::WithTimeout(ctx, kSendTimeout);
  base::Cleanup release(cancel);
  // The input follows the handshake on the same stream. CloseWrite marks its end so the bridge can
  // read all of it before answering, and every failed step still tries to read the bridge's reply.
  return Exchange(sctx, "send", sock, [input](proto::Conn& conn) -> base::Error {
    if (base::Error err = proto::WriteHandshake(conn, {.kind = std::string(proto::kSend)})) {
      return ResponseOr(conn, err);
    }
    if (base::Error err = conn.Write(input)) return ResponseOr(conn, err);
    if (base::Error err = conn.CloseWrite()) return ResponseOr(conn, err);
    return proto::ReadResponse(conn);
  });
}

base::Error Stop(const base::Context& ctx, std::string_view sock) {
  base::Context sctx = ctx;
  base::Context::CancelFunc cancel = [] {};
  // Only a context with no deadline gets kStopTimeout; any deadline the caller set, near or far,
  // is kept as it is.
  if (ctx.Deadline() == base::Clock::time_point::max()) {
    std::tie(sctx, cancel) = base::WithTimeout(ctx, kStopTimeout);
  }
  base::Cleanup release(cancel);
  // grace is the time left less kStopReserve, never below 1000 ms. A 10 s budget gives about 8000
  // ms, while a 3 s budget leaves 1 s and so hits the floor.
  auto left = sctx.Deadline() - base::Clock::now() - kStopReserve;
  const int64_t grace = std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 1000,
      std::numeric_limits<int>::max());  // a far deadline must not overflow the field
  proto::Handshake h{.kind = std::string(proto::kStop), .grace_ms = static_cast<int>(grace)};
  // The request goes out whatever becomes of ctx meanwhile, within its
  // deadline: a stop is never left half asked. Written whole, it is the
  // bridge's, which reads what it was sent even from a client gone since and
  // stops unless it answers an error; ctx's end then only ends the wait.
  auto [send_ctx, release_send] = base::WithDeadline(base::Background(), sctx.Deadline());
  base::Cleanup release_send_ctx(release_send);
  // handed records that the whole request was written. It is cleared again when the bridge answers
  // an error, since the bridge then will not stop.
  bool handed = false;
  std::atomic<bool> cut = false;
  base::Error err = Exchange(send_ctx, "stop", sock, [&](proto::Conn& conn) -> base::Error {
    if (base::Error err = proto::WriteHandshake(conn, h)) return ResponseOr(conn, err);
    handed = true;
    // The caller's ctx is watched only from here on. Its end shuts the connection and sets cut,
    // which ends the wait without taking back a request already written.
    base::OnCancel leave(sctx, [&cut, &conn] {
      cut = true;
      conn.Shutdown();
    });
    if (base::Error err = proto::ReadResponse(conn)) {
      if (base::As<proto::ResponseError>(err) != nullptr) handed = false;
      return err;
    }
    char buf[512];
    for (;;) {  // the stream ends when the bridge process has gone
      base::Result<size_t> n = conn.Read(buf, sizeof buf);
      if (!n.ok()) return n.error();
    }
  });
  // A handed stop whose wait was cut or ran out reports ErrStopHandedOver. It wraps ctx's error
  // when ctx has ended, and the exchange's deadline error otherwise.
  if (handed && (cut || base::Is(err, base::DeadlineExceeded))) {
    base::Error why = sctx.Err();
    return base::Errorf("sbridge stop %q: %w: %w", sock, ErrStopHandedOver, why ? why : err);
  }
  // Finding nobody serving, or a connection closed by the peer, counts as stopped.
  if (!err || base::Is(err, ErrNotServing) || HungUp(err)) return {};
  return err;
}

bool Listening(std::string_view sock, base::Duration timeout) {
  base::Result<std::unique_ptr<proto::Conn>> conn = proto::Dial(sock, timeout);
  if (conn.ok()) return true;
  // Any other dial failure, including a timeout against a full listen queue, counts as someone
  // listening.
  return !(base::Is(conn.error(), base::ErrNotExist) || base::Errno(conn.error()) == ECONNREFUSED);
}

base::Result<Exit> ReadExit(std::string_view path) {
  // A file read error comes back without the record prefix. Records use ParseRecord, so lone
  // surrogates in the screen read as U+FFFD.
  base::Result<std::string> data = base::ReadFile(std::string(path));
  if (!data.ok()) return data.error();
  base::Result<base::Json> json = ParseRecord(*data);
  base::Result<Exit> exit = json.ok() ? ExitFromJson(*json) : base::Result<Exit>(json.error());
  if (!exit.ok()) return base::Errorf("sbridge exit record %s: %w", path, exit.error());
  return exit;
}

}  // namespace tv::sbridge
