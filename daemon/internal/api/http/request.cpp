// One request's life on a connection: its head (with a look at one still
// coming), its framing and body, the handler's run, the answer, and the
// connection's deadlines; Linger at the end of a connection that refused.
#include <linux/sockios.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "api/http/conn.h"
#include "base/format.h"
#include "base/strings.h"
#include "logging/log.h"

namespace tv::api::http::internal {
namespace {

// A connection closed with request bytes unread drops at most this much
// while it lingers.
constexpr size_t kLingerBytes = 256 << 10;
// A head still coming is judged by its lines this often at most, each look
// reading all of them: a head of many credential lines costs little.
constexpr int kHeadLooks = 4;

// DropSome reads and drops what waits on fd, through one scratch buffer per
// network thread (not in a coroutine's frame, which a lingering connection
// would hold); -errno when nothing could be read.
ssize_t DropSome(int fd) {
  thread_local char scratch[16 << 10];
  const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
  return n < 0 ? -errno : n;
}

}  // namespace

size_t WriteProgress::operator()(const ErrorCode& ec, size_t transferred) {
  if (ec) return 0;
  if (transferred > sent) {
    conn->written_ += transferred - sent;
    sent = transferred;
    conn->SetDeadline(conn->WriteDeadline());
  }
  return 65536;  // asio's own step
}

Clock::time_point Conn::WriteDeadline() const {
  return std::min(Clock::now() + srv_.options.write_timeout, drain_by_);
}

size_t Conn::Taken() const {
  int unacked = 0;
  if (::ioctl(fd_, SIOCOUTQ, &unacked) != 0 || unacked < 0) return taken_;
  return written_ - std::min(written_, static_cast<size_t>(unacked));
}

// A write goes on while its client takes bytes, however slowly: what the
// kernel holds for it frees room for the write only by large steps, so the
// client's progress is read from the kernel when the deadline comes.
void Conn::WriteBegins() {
  write_deadline_ = true;
  taken_ = Taken();
  SetDeadline(WriteDeadline());
}

void Conn::WriteEnds() {
  write_deadline_ = false;
  SetDeadline(drain_by_);
}

void Conn::SetDeadline(Clock::time_point t) {
  deadline_ = t;
  if (t < timer_at_) ArmTimer();
}

void Conn::ArmTimer() {
  if (closed_ || deadline_ == kNever) return;
  timer_at_ = deadline_;
  deadline_timer_.expires_at(deadline_);
  // A waiting timer does not keep the connection: its end ends the wait.
  // One that fired just before Close cancelled it still runs, and must not
  // look at the descriptor, which may be another connection's by now.
  deadline_timer_.async_wait([weak = weak_from_this(), at = timer_at_](ErrorCode ec) {
    std::shared_ptr<Conn> self = weak.lock();
    if (ec || !self || self->closed_ || self->timer_at_ != at) return;  // re-armed, or closed
    self->timer_at_ = kNever;
    if (self->deadline_ == kNever) return;
    const Clock::time_point now = Clock::now();
    if (now >= self->deadline_ && self->write_deadline_ && now < self->drain_by_) {
      const size_t taken = self->Taken();
      if (taken > self->taken_) {  // slow, not stalled
        self->taken_ = taken;
        self->deadline_ = self->WriteDeadline();
      }
    }
    if (now >= self->deadline_) {
      self->timed_out_ = true;
      self->Close();
      return;
    }
    self->ArmTimer();  // the deadline moved on meanwhile
  });
}

// Run's spawner keeps the connection alive while it runs; the coroutines it
// awaits rely on that.
asio::awaitable<void> Conn::Run() {
  // A head is first read without waiting: a network thread never blocks.
  ErrorCode ec;
  sock_.non_blocking(true, ec);
  // Nor is anything read of one chosen to go while it waited to run.
  if (ec || !File(false, /*reading=*/true)) {
    Close();
    co_return;
  }
  Clock::time_point head_deadline = accepted_ + srv_.options.head_timeout;
  bool first = true;
  while (!closed_ && !srv_.ctx.Done()) {
    // Listed only while it waits: one being read now is neither silent nor
    // a head part way, and is not to go as one.
    if (paced_) {
      File(true);
      if (!co_await Pace()) break;
    }
    if (buf_.size() == 0 && !Arrived()) {
      // Nothing of the next request yet: wait without holding a buffer.
      buf_.shrink_to_fit();
      Account();
      File(true);
      SetDeadline(first ? head_deadline : Clock::now() + srv_.options.idle_timeout);
      co_await sock_.async_wait(tcp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) break;
    }
    if (!File(false, /*reading=*/true)) break;
    if (!first) head_deadline = Clock::now() + srv_.options.head_timeout;
    first = false;
    Next next = co_await ReadHead(head_deadline);
    if (next == Next::kKeep) next = co_await Serve();
    parser_.reset();  // nothing of an answered request is kept while the next is awaited
    if (next == Next::kLinger) co_await Linger();
    if (next != Next::kKeep) break;
  }
  File(false);
  Close();
}

// Arrived tells whether bytes of the client's wait unread, to be read at
// once rather than after the readiness the kernel reported when they came:
// under a flood of requests that report waits behind every other
// connection's. Not while clients without the token hold much of their
// budget: under a flood of large heads, reading them as they come only
// holds more of them at once.
bool Conn::Arrived() const {
  {
    std::lock_guard lock(srv_.conns_mu);
    if (srv_.buffered > srv_.options.untrusted_buffer_budget / 2) return false;
  }
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Pace waits for the turn of a client whose last request was not trusted;
// false when the connection is to close instead.
asio::awaitable<bool> Conn::Pace() {
  const std::optional<Clock::time_point> turn = srv_.RefusedTurn();
  if (!turn) co_return false;  // too many ahead of it
  while (!closed_ && Clock::now() < *turn) {
    ErrorCode ec;
    wake_.expires_at(*turn);
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !closed_;
}

asio::awaitable<Conn::Next> Conn::ReadHead(Clock::time_point deadline) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(srv_.options.max_header_bytes));
  parser_->body_limit(boost::none);  // checked when the body is read
  parser_->on_chunk_header(on_chunk_);
  chunk_overhead_ = 0;
  head_used_ = 0;
  looked_ = buffered_creds_ = creds_judged_ = 0;
  looks_ = 0;
  head_trusted_ = false;
  ErrorCode ec;
  for (;;) {
    // What has come is taken in this same turn: once a head's bytes leave
    // the socket, the connection must not wait in the queue of a busy
    // network thread looking part way through a head. Only a head still
    // coming is awaited.
    const size_t used = bhttp::read_header(sock_, buf_, *parser_, ec);
    head_used_ += used;
    if (used > 0) looked_ = buffered_creds_ = 0;  // buf_'s lines moved: read them again
    if (ec != asio::error::would_block && ec != asio::error::try_again) break;
    ec = {};
    if (!in_head_) {
      in_head_ = true;
      SetDeadline(deadline);
    }
    LookAtHead();
    Account();
    File(true);  // part way: ranked by what its lines so far carry
    co_await sock_.async_wait(tcp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) break;
  }
  // The head's deadline ends with it: the handler runs as long as its own
  // work, and the idle deadline starts after the answer.
  in_head_ = false;
  SetDeadline(kNever);
  if (closed_) co_return Next::kClose;
  File(false);
  Account();
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category())
      co_return Next::kClose;
    const bool too_big = ec == bhttp::error::header_limit;
    co_await WriteSimple(too_big ? 431 : 400,
                         too_big ? "431 Request Header Fields Too Large" : "400 Bad Request");
    co_return Next::kLinger;
  }
  if (static_cast<size_t>(std::distance(parser_->get().begin(), parser_->get().end())) >
      srv_.options.max_header_fields) {
    co_await WriteSimple(431, "431 Request Header Fields Too Large");
    co_return Next::kLinger;
  }
  if (int status = Framing(); status != 0) {
    // The body's end is unknown, so nothing after this head can be read.
    served_ = true;
    co_await WriteSimple(status, status == 501 ? "501 Not Implemented" : "400 Bad Request");
    co_return Next::kLinger;
  }
  co_return Next::kKeep;
}

void Conn::LookAtHead() {
  if (head_trusted_ || looks_ >= kHeadLooks) return;
  const Message& parsed = parser_->get();
  const std::string_view bytes(static_cast<const char*>(buf_.data().data()), buf_.size());
  // The parser takes a head's first lines as they come, and once a line
  // was cut short leaves the rest in buf_ until the head is whole: only the
  // lines that came whole there since the last look are read.
  size_t at = looked_;
  for (size_t end; (end = bytes.find("\r\n", at)) != std::string_view::npos; at = end + 2)
    if (IsCredentialsLine(bytes.substr(at, end - at))) ++buffered_creds_;
  looked_ = at;
  const size_t creds = parsed.count(bhttp::field::authorization) +
                       parsed.count(bhttp::field::cookie) + buffered_creds_;
  if (creds <= creds_judged_) return;
  creds_judged_ = creds;
  ++looks_;
  std::optional<Request> req = HeadSoFar(bytes, &parsed);
  if (!req) return;
  Describe(*req);
  Dispatch d;
  head_trusted_ = RunCaught([&] { d = srv_.handler.DispatchOf(*req); }) && d.trusted;
}

int Conn::Framing() const {
  const auto& msg = parser_->get();
  std::vector<std::string> codings;
  bool announced = false;
  for (const auto& field : msg) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    announced = true;
    for (const std::string& part :
         base::Split(std::string_view(field.value().data(), field.value().size()), ",")) {
      std::string_view coding = part;
      coding = coding.substr(0, coding.find(';'));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(base::ToLowerASCII(coding));
    }
  }
  if (!announced) return 0;
  // Only chunked, applied once and last, tells where the body ends; with a
  // length as well, or on HTTP/1.0, the framing is in doubt.
  if (msg.version() < 11 || codings.empty() || codings.back() != "chunked" ||
      std::count(codings.begin(), codings.end(), "chunked") > 1 ||
      msg.find(bhttp::field::content_length) != msg.end())
    return 400;
  return codings.size() > 1 ? 501 : 0;  // a coding under the chunks that we do not undo
}

void Conn::OnChunkHeader(std::uint64_t size, std::string_view extensions, ErrorCode& ec) {
  size_t digits = 1;
  for (std::uint64_t s = size; s >= 16; s /= 16) ++digits;
  chunk_overhead_ += digits + extensions.size() + 4;  // the size line and the data's CRLF
  if (chunk_overhead_ > srv_.options.max_chunk_overhead) ec = bhttp::error::bad_chunk_extension;
}

asio::awaitable<Conn::Next> Conn::Serve() {
  const Message& msg = parser_->get();
  auto req = std::make_shared<Request>();
  if (!FromHead(msg, *req)) {
    served_ = true;
    co_await WriteSimple(400, "400 Bad Request");
    co_return Next::kLinger;
  }
  Describe(*req);
  base::Context::CancelFunc cancel;
  std::tie(req->ctx, cancel) = base::WithCancel(srv_.ctx);
  cancel_request_ = cancel;
  struct EndRequest {
    Conn& c;
    base::Context::CancelFunc cancel;
    ~EndRequest() {
      cancel();
      c.cancel_request_ = nullptr;
    }
  } end_request{*this, cancel};

  body_ = parser_->is_done() ? BodyState::kNone : BodyState::kUnread;
  body_err_ = {};
  peer_gone_ = false;
  interim_sent_ = false;
  req->has_body = body_ == BodyState::kUnread;
  const Handler& handler = srv_.handler;
  Dispatch dispatch;
  if (!RunCaught([&] { dispatch = handler.DispatchOf(*req); })) dispatch = Dispatch{};
  served_ = true;
  if (dispatch.trusted) trusted_ = true;
  paced_ = !dispatch.trusted && !owners_;
  Account();  // a trusted connection's bytes count against no budget
  struct Answered {
    const std::function<void()>& hook;
    ~Answered() {
      if (hook) hook();
    }
  } answered{srv_.options.on_request};
  if (body_ == BodyState::kUnread) {
    if (dispatch.runs_inline) {
      // The body arrives on this very thread: an inline handler cannot wait
      // for it, and the connection closes with the body unread.
      req->body_reader = [](Request&) -> base::Error {
        return base::Errorf("reading the request body: %s", "not available to this handler");
      };
    } else {
      std::weak_ptr<Conn> weak = weak_from_this();
      req->body_reader = [weak](Request& r) -> base::Error {
        std::shared_ptr<Conn> c = weak.lock();
        if (!c) return base::Errorf("reading the request body: %w", ErrClientGone);
        return c->ReadBody(r);
      };
    }
  }
  const bool head = req->method == "HEAD";
  // RFC 9112: an HTTP/1.0 client gets no chunks and no interim answers.
  const bool v11 = msg.version() >= 11;
  auto w = std::make_shared<BufferedWriter>();
  const std::function<void()> task = [&handler, w, req] { handler(*w, *req); };
  // A handler that never blocks runs here, saving two thread hand-overs and
  // never waiting for a thread; a trusted client's work goes first.
  bool ok;
  if (dispatch.runs_inline) {
    const bool timed = srv_.options.inline_limit.count() > 0;
    const Clock::time_point start = timed ? Clock::now() : Clock::time_point();
    ok = RunCaught(task);
    if (timed) CheckInline(*req, Clock::now() - start);
  } else {
    may_probe_ = v11;
    ok = co_await RunOnHandlerThread(task, dispatch.lane, dispatch.trusted);
    may_probe_ = false;
    probe_.cancel();
  }
  // A body left unread keeps the connection from carrying another request.
  bool keep = msg.keep_alive() && !peer_gone_ && !closed_ &&
              (body_ == BodyState::kNone || body_ == BodyState::kRead) && !srv_.ctx.Done();
  if (!ok) {
    // The fault was logged on its way out (the request log); the client
    // learns only that the request failed.
    co_await WriteSimple(500, "Internal Server Error\n");
    co_return Next::kLinger;
  }

  const int status = w->status_ == 0 ? 200 : w->status_;
  std::string out = StatusLine(status);
  std::string content_type = w->header_.Get("Content-Type");
  for (const auto& [name, value] : w->header_.fields()) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0 ||
        strcasecmp(name.c_str(), "Content-Length") == 0 ||
        strcasecmp(name.c_str(), "Transfer-Encoding") == 0 ||
        strcasecmp(name.c_str(), "Connection") == 0)
      continue;
    AppendField(out, name, value);
  }
  if (w->stream_ || w->pump_) {
    if (content_type.empty()) content_type = "text/plain; charset=utf-8";
    AppendField(out, "Content-Type", content_type);
    // To HTTP/1.0 the stream's end is the connection's.
    if (!head && v11) AppendField(out, "Transfer-Encoding", "chunked");
    AppendField(out, "Connection", "close");  // a stream ends its connection
    out += "\r\n";
    {
      std::lock_guard lock(out_mu_);
      stream_backlog_ = srv_.options.stream_backlog;
      chunked_ = v11;
    }
    (void)Push(out, /*chunk=*/false, /*bounded=*/false);
    co_await StreamBody(w, *req, head);
    if (w->after_) (void)srv_.blocking.Post(std::move(w->after_));
    co_return Next::kClose;
  }

  if (content_type.empty() && !w->body_.empty()) content_type = "text/plain; charset=utf-8";
  if (!content_type.empty()) AppendField(out, "Content-Type", content_type);
  if (BodyAllowed(status)) AppendField(out, "Content-Length", std::to_string(w->body_.size()));
  if (!keep) {
    AppendField(out, "Connection", "close");
  } else if (!v11) {
    AppendField(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  if (!head && BodyAllowed(status)) out += w->body_;
  co_await WriteAll(out);
  if (w->after_) (void)srv_.blocking.Post(std::move(w->after_));
  if (!keep) {
    const bool unread = body_ == BodyState::kUnread || body_ == BodyState::kFailed || buf_.size() > 0;
    co_return unread ? Next::kLinger : Next::kClose;
  }
  co_return closed_ ? Next::kClose : Next::kKeep;
}

void Conn::CheckInline(const Request& req, Clock::duration took) {
  if (took <= srv_.options.inline_limit) return;
  if (srv_.options.on_slow_inline) {
    srv_.options.on_slow_inline(req, took);
    return;
  }
  logging::Error("api server: a handler marked to run inline held its network thread",
                 {{"method", req.method}, {"path", req.path}, {"took", took}});
}

base::Error Conn::ReadBody(Request& req) {
  auto p = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> f = p->get_future();
  asio::post(strand(), [self = shared_from_this(), req = &req, p] { self->StartBodyRead(req, p); });
  return f.get();
}

void Conn::StartBodyRead(Request* req, std::shared_ptr<std::promise<base::Error>> p) {
  switch (body_) {
    case BodyState::kNone:
    case BodyState::kRead:
    case BodyState::kFailed:
      p->set_value(body_err_);
      return;
    case BodyState::kReading:  // a second reader while the first waits
      p->set_value(base::Errorf("reading the request body: %s", "read already in progress"));
      return;
    case BodyState::kUnread:
      break;
  }
  if (closed_ || !parser_) {
    body_ = BodyState::kFailed;
    body_err_ = base::Errorf("reading the request body: %w", ErrClientGone);
    p->set_value(body_err_);
    return;
  }
  boost::optional<uint64_t> length = parser_->content_length();
  if (length && *length > srv_.options.max_body) {
    body_ = BodyState::kFailed;
    body_err_ = ErrBodyTooLarge;
    p->set_value(body_err_);
    return;
  }
  body_ = BodyState::kReading;
  asio::co_spawn(strand(), ReadBodyAsync(req, std::move(p)),
                 [self = shared_from_this()](const std::exception_ptr&) {});
}

asio::awaitable<void> Conn::ReadBodyAsync(Request* req,
                                          std::shared_ptr<std::promise<base::Error>> p) {
  ErrorCode ec;
  SetDeadline(Clock::now() + srv_.options.body_timeout);
  auto expect = parser_->get()[bhttp::field::expect];
  // HTTP/1.0 has no interim answers: its client sends the body regardless.
  if (parser_->get().version() >= 11 && expect.size() == 12 &&
      strncasecmp(expect.data(), "100-continue", 12) == 0) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    interim_sent_ = true;
    co_await asio::async_write(sock_, asio::buffer(kContinue),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) {
    parser_->body_limit(srv_.options.max_body);
    // A chunk-size line, or the trailer, must be whole in the buffer to be
    // read: its cap bounds them.
    buf_.max_size(std::max(buf_.size(), srv_.options.max_chunk_overhead));
    co_await bhttp::async_read(sock_, buf_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
    buf_.max_size(std::numeric_limits<size_t>::max());
  }
  SetDeadline(kNever);
  if (ec == bhttp::error::body_limit) {
    body_err_ = ErrBodyTooLarge;
  } else if (ec == bhttp::error::buffer_overflow ||
             (ec == bhttp::error::bad_chunk_extension &&
              chunk_overhead_ > srv_.options.max_chunk_overhead)) {
    body_err_ = base::Errorf("reading the request body: chunk lines and trailer over %d bytes",
                             srv_.options.max_chunk_overhead);
  } else if (timed_out_) {
    body_err_ = base::Errorf("reading the request body: no complete body within %v",
                             base::Duration(srv_.options.body_timeout));
  } else if (ec) {
    body_err_ = base::Errorf("reading the request body: %s", ec.message());
  } else {
    req->body = std::move(parser_->get().body());
  }
  body_ = body_err_ ? BodyState::kFailed : BodyState::kRead;
  Account();
  Watch();
  p->set_value(body_err_);
}

asio::awaitable<bool> Conn::RunOnHandlerThread(const std::function<void()>& fn, Lane lane,
                                               bool urgent) {
  bool ok = true;
  task_done_ = false;
  watching_ = true;
  Watch();
  std::function<void()> task = [self = shared_from_this(), &fn, &ok] {
    ok = RunCaught(fn);
    asio::post(self->strand(), [self] {
      self->task_done_ = true;
      self->wake_.cancel();
    });
  };
  base::WorkerPool& pool = srv_.PoolOf(lane);
  const bool posted = urgent ? pool.PostFirst(std::move(task)) : pool.Post(std::move(task));
  if (!posted) {  // the server is going away
    ok = false;
    task_done_ = true;
  }
  // The wait must not end when the connection closes (closed_): the task
  // holds fn and ok by reference, both in this coroutine's frame (and fn
  // holds the request and its writer), so leaving before the task has ended
  // would free them under a running handler. Close ends the request's ctx
  // instead, which a handler that may run long watches.
  while (!task_done_) {
    ErrorCode ec;
    wake_.expires_at(kNever);
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  StopWatch();
  co_return ok;
}

asio::awaitable<void> Conn::WriteAll(const std::string& data) {
  if (closed_) co_return;
  ErrorCode ec;
  WriteBegins();
  co_await asio::async_write(sock_, asio::buffer(data), WriteProgress{this},
                             asio::redirect_error(asio::use_awaitable, ec));
  WriteEnds();
  if (ec) Close();
}

asio::awaitable<void> Conn::WriteSimple(int status, std::string_view text) {
  std::string out = StatusLine(status);
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  // As every answer of the handler: never shown in another page's frame.
  AppendField(out, "Content-Security-Policy", "frame-ancestors 'none'");
  AppendField(out, "X-Frame-Options", "DENY");
  AppendField(out, "Content-Length", std::to_string(text.size()));
  AppendField(out, "Connection", "close");
  out += "\r\n";
  out += text;
  co_await WriteAll(out);
}

// Linger ends a connection whose client may still be sending: our side is
// shut first, and what arrives is read and dropped for a little while, so
// that the client reads our answer instead of a reset. Nothing of the
// request is held meanwhile, and the connection is the first to go at the
// cap.
asio::awaitable<void> Conn::Linger() {
  if (closed_) co_return;
  ErrorCode ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  parser_.reset();
  buf_.clear();
  buf_.shrink_to_fit();
  Account();
  // While clients wait at the cap it would be the first to go: it goes at
  // once.
  if (OverCap()) {
    Close();
    co_return;
  }
  lingering_ = true;
  File(true);
  SetDeadline(Clock::now() + srv_.options.linger_time);
  size_t dropped = 0;
  while (!closed_ && dropped < kLingerBytes) {
    const ssize_t n = DropSome(fd_);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (n != -EAGAIN && n != -EWOULDBLOCK && n != -EINTR)) break;
    co_await sock_.async_wait(tcp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  File(false);
  Close();
}

}  // namespace tv::api::http::internal
