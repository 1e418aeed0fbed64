// The server: Boost.Beast's HTTP/1.1 parser on Boost.Asio, one coroutine per
// connection on a few network threads, handlers on an elastic pool (or on the
// network thread itself, for those that never block). This is the
// one file that knows the library.
#include "api/http/server.h"

#include <arpa/inet.h>
#include <strings.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/http/sockowner.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/workerpool.h"
#include "logging/log.h"

namespace tv::api::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

constexpr Clock::time_point kNever = Clock::time_point::max();
// Descriptors kept free of connections, for files, pipes and the bridges.
constexpr size_t kReservedFds = 256;
// A connection closed with request bytes unread first reads (and drops) this
// much for this long, so that the client sees the answer rather than a reset.
constexpr size_t kLingerBytes = 256 << 10;
constexpr auto kLingerTime = std::chrono::seconds(2);
// After running out of descriptors, or after a fault in the accept loop,
// accepting pauses this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// At the cap, this many of the connections that seem silent are looked at
// (their unread bytes, up to kPeekBytes) before one goes: a client whose
// request the network threads have not read yet is not silent.
constexpr size_t kPeekCandidates = 8;
constexpr size_t kPeekBytes = 8 << 10;
// Connections taken from the backlog at once, past the one awaited.
constexpr size_t kAcceptBatch = 256;
// Refused clients' next requests are read at most kRefusedRate a second in
// all; a client that would wait longer than kRefusedWait is closed instead
// (with the connection cap, that many never wait: the cap bounds the wait).
constexpr double kRefusedRate = 2000;
constexpr auto kRefusedWait = std::chrono::seconds(30);
constexpr std::string_view kFinalChunk = "0\r\n\r\n";
// At shutdown a stream's last bytes get this long to go out.
constexpr auto kShutdownDrain = std::chrono::seconds(1);
// A client whose bytes end while its request runs may have half-closed (it
// still wants the answer) or gone. Once the request has run kProbeAfter,
// an interim answer every kProbeEvery tells the two apart: a client that
// has gone answers it with a reset. Clients of HTTP/1.1 skip interim
// answers they do not expect.
constexpr auto kProbeAfter = std::chrono::milliseconds(500);
constexpr auto kProbeEvery = std::chrono::milliseconds(500);
constexpr std::string_view kProbe = "HTTP/1.1 102 Processing\r\n\r\n";

const base::Error ErrClientGone = base::Error::New("write to client failed: connection closed");
const base::Error ErrClientBehind =
    base::Error::New("write to client refused: the client is too far behind");
const base::Error ErrBodyNotAllowed =
    base::Error::New("http: request method or response status code does not allow body");

// The answer of a handler, held until it returns.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int code) override {
    if (status_ == 0) status_ = code;
  }
  base::Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return {};
  }
  bool Flush() override { return false; }
  bool Stream(StreamFunc fn) override {
    if (stream_ || pump_) return false;
    if (status_ == 0) status_ = 200;
    stream_ = std::move(fn);
    return true;
  }
  bool StreamAsync(std::shared_ptr<Pump> pump) override {
    if (stream_ || pump_ || !pump) return false;
    if (status_ == 0) status_ = 200;
    pump_ = std::move(pump);
    return true;
  }
  bool AfterWritten(std::function<void()> fn) override {
    if (after_) return false;
    after_ = std::move(fn);
    return true;
  }

  Header header_;
  int status_ = 0;
  std::string body_;
  StreamFunc stream_;
  std::shared_ptr<Pump> pump_;
  std::function<void()> after_;
};

// An IPv4 peer of a dual-stack socket is shown in its IPv4 form.
std::string PlainIP(const std::string& ip) {
  constexpr std::string_view kMapped = "::ffff:";
  if (ip.size() > kMapped.size() && ip.compare(0, kMapped.size(), kMapped) == 0 &&
      ip.find('.') != std::string::npos) {
    in_addr v4{};
    std::string rest = ip.substr(kMapped.size());
    if (inet_pton(AF_INET, rest.c_str(), &v4) == 1) return rest;
  }
  return ip;
}

std::string StatusLine(int code) {
  std::string_view reason;
  if (code >= 100 && code <= 999) {
    bhttp::status s = bhttp::int_to_status(static_cast<unsigned>(code));
    if (s != bhttp::status::unknown) reason = bhttp::obsolete_reason(s);
  }
  std::string line = "HTTP/1.1 " + std::to_string(code) + " ";
  if (reason.empty()) {
    line += "status code " + std::to_string(code);
  } else {
    line += reason;
  }
  return line + "\r\n";
}

// HeaderText is a field as it goes out: line breaks in a value would start
// a field (or a body) of the client's choosing, so they become blanks.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out += "\r\n";
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

void AppendChunk(std::string& out, std::string_view data) {
  out += base::Sprintf("%x\r\n", data.size());
  out += data;
  out += "\r\n";
}

// RunCaught runs fn; false when an exception left it.
bool RunCaught(const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    return false;
  }
}

int ErrnoOf(const ErrorCode& ec) {
  return ec.category() == boost::system::system_category() ||
                 ec.category() == boost::system::generic_category()
             ? ec.value()
             : 0;
}

class Conn;

}  // namespace

struct Server::State {
  ServerOptions options;
  Handler handler;
  std::string addr;
  int port = 0;
  size_t cap = 0;  // the connection cap in force
  base::Context ctx;
  base::Context::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable_any cv;
  bool serving = false;         // Serve was called
  bool listening_done = false;  // guarded by mu: the accept loop has ended
  bool shut_down = false;       // guarded by mu: Shutdown was called
  base::Error listen_err;       // guarded by mu

  // Connections. Every open one is in all; those waiting for a request are
  // also in one of idle, by how soon they go when there are too many
  // (EvictRank), the longest waiting first.
  mutable std::mutex conns_mu;
  std::condition_variable_any conns_cv;
  std::list<Conn*> all;      // guarded by conns_mu
  std::list<Conn*> idle[3];  // guarded by conns_mu
  size_t evicted = 0;        // guarded by conns_mu: in all, but closing already

  base::TaskGroup io_threads;
  // Declared last, so destroyed first: what they still hold (connections)
  // refers to the members above. The handlers' queue goes before the
  // network's, whose sockets and timers the connections hold.
  asio::io_context io;
  base::WorkerPool handlers;
  base::WorkerPool blocking;  // Lane::kBlocking, and blocking streams
  base::WorkerPool input;     // Lane::kInput
  base::WorkerPool chooser;   // Lane::kChooser
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_guard;
  // The listener has a thread of its own: however busy the connections keep
  // the network threads, a new client is taken in at once.
  asio::io_context accept_io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_guard;
  Strand accept_strand{asio::make_strand(accept_io)};  // the acceptor's operations
  tcp::acceptor acceptor{accept_io};

  // Refused clients' next requests are paced, all together, so that a flood
  // of them cannot take every turn of the network threads. Guarded by mu.
  Clock::time_point next_refused_turn{};

  explicit State(const ServerOptions& opts)
      : options(opts),
        io(static_cast<int>(std::max<size_t>(1, opts.network_threads))),
        handlers({.name = "api-handler",
                  .max_threads = std::max<size_t>(1, opts.handler_threads),
                  .min_threads = opts.handler_floor,
                  .idle_time = opts.handler_idle}),
        blocking({.name = "api-blocking",
                  .max_threads = std::max<size_t>(1, opts.blocking_threads),
                  .min_threads = 0,
                  .idle_time = opts.handler_idle}),
        input({.name = "api-input",
               .max_threads = std::max<size_t>(1, opts.input_threads),
               .min_threads = 0,
               .idle_time = opts.handler_idle}),
        chooser({.name = "api-chooser",
                 .max_threads = std::max<size_t>(1, opts.chooser_threads),
                 .min_threads = 0,
                 .idle_time = opts.handler_idle}) {}

  base::WorkerPool& PoolOf(Lane lane) {
    switch (lane) {
      case Lane::kBlocking:
        return blocking;
      case Lane::kInput:
        return input;
      case Lane::kChooser:
        return chooser;
      case Lane::kQuick:
        break;
    }
    return handlers;
  }

  void StartAccepting();
  asio::awaitable<void> Accept();
  void Admit(Socket sock);
  // RefusedTurn is when the next request of a client that was not trusted
  // may be read: turns go at kRefusedRate a second, to all such clients.
  // nullopt, and no turn taken, when that is more than kRefusedWait away.
  std::optional<Clock::time_point> RefusedTurn();
  void EvictOldestIdle(const Conn* spare);
  void CloseAll();
  void ListenerEnded(base::Error err);
};

namespace {

// Conn is one connection: its coroutine reads requests, hands each to the
// handler pool and writes the answer. Everything on the connection runs on
// its strand, except the pushing of stream bytes (Push), which any thread
// may do.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::State& srv, Socket sock)
      : srv_(srv),
        sock_(std::move(sock)),
        timer_(sock_.get_executor(), kNever),
        done_(sock_.get_executor(), kNever),
        drained_(sock_.get_executor(), kNever),
        beat_(sock_.get_executor(), kNever),
        pace_(sock_.get_executor(), kNever),
        probe_(sock_.get_executor(), kNever),
        accepted_(Clock::now()),
        fd_(sock_.native_handle()) {
    on_chunk_ = [this](std::uint64_t size, boost::beast::string_view ext, ErrorCode& ec) {
      OnChunkHeader(size, std::string_view(ext.data(), ext.size()), ec);
    };
    ErrorCode ec;
    tcp::endpoint peer = sock_.remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = PlainIP(peer.address().to_string());
      remote_port_ = peer.port();
    }
    tcp::endpoint local = sock_.local_endpoint(ec);
    if (!ec) {
      local_ip_ = PlainIP(local.address().to_string());
      local_port_ = local.port();
    }
  }
  ~Conn();

  Strand strand() { return sock_.get_executor(); }
  // PeerOwner is the owner of the peer's socket, looked up the first time it
  // is asked for (any thread); by the addresses, never by the descriptor,
  // which a closed connection may have handed on.
  std::optional<unsigned> PeerOwner();
  // Describe fills req with the connection's addresses and its owner lookup.
  void Describe(Request& req);
  // UnreadHeadTrusted tells whether the client's next head, sent but not read yet,
  // carries a trusted request; any thread, under srv_.conns_mu.
  bool UnreadHeadTrusted();
  asio::awaitable<void> Run();
  // Close ends the connection at once: every pending operation ends, and so
  // does a stream. Strand only.
  void Close();
  // Kill has Close run on the strand; any thread.
  void Kill() {
    asio::post(strand(), [self = shared_from_this()] { self->Close(); });
  }

  // The registry's bookkeeping, guarded by srv_.conns_mu.
  std::list<Conn*>::iterator all_it;
  std::list<Conn*>::iterator idle_it;
  bool idle = false;
  bool evicted = false;
  int rank = 1;  // the list of srv_.idle it is in, or would be

  // Push queues bytes for the client (any thread); bounded pushes are
  // refused once the client is kStreamBacklog behind.
  base::Error Push(std::string_view data, bool chunk, bool bounded);
  // PushShared queues data as one chunk without copying it (any thread);
  // bounded as Push.
  base::Error PushShared(const SharedBytes& data);
  // Backlogged reports whether more than stream_catch_up waits to go out;
  // then the pump is woken once it no longer does (any thread).
  bool Backlogged();
  // End ends a running stream (any thread).
  void EndStream();
  // WakePump has the stream's pump run soon (any thread).
  void WakePump();

 private:
  enum class BodyState { kNone, kUnread, kReading, kRead, kFailed };

  asio::awaitable<bool> Serve();
  // The coroutines take no argument by value that needs destroying: g++ 12
  // may destroy a temporary of a co_await expression twice.
  asio::awaitable<bool> RunOnHandlerThread(const std::function<void()>& fn, Lane lane,
                                           bool urgent);
  asio::awaitable<void> WriteAll(const std::string& data);
  asio::awaitable<void> WriteSimple(int status, std::string_view text);
  asio::awaitable<void> Linger();
  asio::awaitable<void> StreamBody(const std::shared_ptr<BufferedWriter>& w, Request& req,
                                   bool head);
  asio::awaitable<void> ReadBodyAsync(Request* req, std::shared_ptr<std::promise<base::Error>> p);

  // ReadBody is Request::ReadBody: it runs on a handler thread and waits for
  // the strand to read the body.
  base::Error ReadBody(Request& req);
  void StartBodyRead(Request* req, std::shared_ptr<std::promise<base::Error>> p);

  void SetIdle(bool idle);
  // EvictRank is how soon the connection goes when there are too many: 0 one
  // that was refused or sends a head, 1 one that has sent nothing yet, 2 one
  // that carried a trusted request. SetRank files it again. Strand only.
  int EvictRank() const { return trusted_ ? 2 : (served_ || in_head_) ? 0 : 1; }
  void SetRank();
  // Framing checks the head's body framing before anything runs: 0, or the
  // status of a refusal after which the connection cannot go on.
  int Framing() const;
  void OnChunkHeader(std::uint64_t size, std::string_view extensions, ErrorCode& ec);
  // SetDeadline closes the connection at t unless set again before; the
  // one timer is re-armed only when t comes earlier than its expiry.
  void SetDeadline(Clock::time_point t);
  void ArmTimer();
  // Watch looks out for the client's leaving while a handler or stream runs.
  void Watch();
  void StopWatch();
  void ClientGone();
  // Probe sends an interim answer, and finds a client gone by the reset an
  // earlier one brought.
  void Probe();
  void ProbeAfter(Clock::duration d);
  void Kick();
  void PumpStep();
  void FinishPump();

  Server::State& srv_;
  Socket sock_;
  Timer timer_;    // the deadline's watchdog
  Timer done_;     // cancelled when a handler-thread task ends
  Timer drained_;  // cancelled when everything pushed has been written
  Timer beat_;     // a pump's next run
  Timer pace_;     // an untrusted client's turn for its next request
  Timer probe_;    // the next interim answer to a client whose bytes ended
  Clock::time_point accepted_;
  const int fd_;  // the socket's, for a look at unread bytes from any thread
  std::string remote_ip_, local_ip_;
  int remote_port_ = 0, local_port_ = 0;
  std::mutex owner_mu_;
  bool owner_known_ = false;        // guarded by owner_mu_
  std::optional<unsigned> owner_;   // guarded by owner_mu_

  // Strand state.
  bool trusted_ = false;  // a request of this connection was trusted
  bool paced_ = false;    // its last request was not trusted
  bool served_ = false;   // it carried a request
  bool in_head_ = false;  // bytes of a head have come, not yet the whole head
  bool closed_ = false;
  bool timed_out_ = false;
  Clock::time_point deadline_ = kNever;
  Clock::time_point timer_at_ = kNever;  // kNever: not armed
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // The parser keeps a reference to its chunk callback.
  std::function<void(std::uint64_t, boost::beast::string_view, ErrorCode&)> on_chunk_;
  size_t chunk_overhead_ = 0;  // of the body being read
  BodyState body_ = BodyState::kNone;
  base::Error body_err_;
  bool task_done_ = true;
  bool watching_ = false;
  bool watch_pending_ = false;
  bool peer_gone_ = false;
  bool may_probe_ = false;  // a handler runs and no byte of its answer went out
  base::Context::CancelFunc cancel_request_;
  bool writing_ = false;

  // Piece is bytes of the connection's own, or bytes shared with others.
  struct Piece {
    std::string own;
    SharedBytes shared;
    std::string_view bytes() const { return shared ? std::string_view(*shared) : own; }
  };
  std::vector<Piece> inflight_;                       // strand: the write in flight
  std::vector<asio::const_buffer> inflight_buffers_;  // strand: its buffers

  // The bytes for the client, pushed from any thread.
  std::mutex out_mu_;
  std::vector<Piece> pending_;  // guarded by out_mu_
  size_t queued_ = 0;           // guarded by out_mu_: pending_ and the write in flight
  bool kick_posted_ = false;    // guarded by out_mu_
  bool out_failed_ = false;     // guarded by out_mu_: nothing more goes out
  bool wake_on_drain_ = false;  // guarded by out_mu_: a pump waits for the backlog to shrink
  size_t stream_backlog_ = 0;   // fixed per stream

  // A running pump, shared with handler threads.
  std::mutex pump_mu_;
  std::shared_ptr<Pump> pump_;     // guarded by pump_mu_: released after Done
  bool pump_running_ = false;      // guarded by pump_mu_
  bool pump_again_ = false;        // guarded by pump_mu_
  bool pump_ended_ = false;        // guarded by pump_mu_
  bool pump_finished_ = false;     // strand: Done has run
  bool pump_refuses_ = false;      // a HEAD answer: the writer takes nothing
  std::optional<base::OnCancel> pump_on_cancel_;
};

// StreamWriter hands a stream's writes to its connection as chunks.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(std::weak_ptr<Conn> conn, bool refuse) : conn_(std::move(conn)), refuse_(refuse) {}
  Header& header() override { return ignored_; }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view data) override {
    if (refuse_) return ErrBodyNotAllowed;
    if (data.empty()) return {};
    std::shared_ptr<Conn> conn = conn_.lock();
    if (!conn) return ErrClientGone;
    return conn->Push(data, /*chunk=*/true, /*bounded=*/true);
  }
  base::Error WriteShared(const SharedBytes& data) override {
    if (refuse_) return ErrBodyNotAllowed;
    if (!data || data->empty()) return {};
    std::shared_ptr<Conn> conn = conn_.lock();
    if (!conn) return ErrClientGone;
    return conn->PushShared(data);
  }
  bool Flush() override { return !refuse_; }
  bool Backlogged() override {
    std::shared_ptr<Conn> conn = conn_.lock();
    return conn && conn->Backlogged();
  }
  bool Stream(StreamFunc) override { return false; }

 private:
  std::weak_ptr<Conn> conn_;
  bool refuse_;
  Header ignored_;
};

Conn::~Conn() {
  std::lock_guard lock(srv_.conns_mu);
  if (idle) srv_.idle[rank].erase(idle_it);
  if (evicted) --srv_.evicted;
  srv_.all.erase(all_it);
  srv_.conns_cv.notify_all();
}

void Conn::SetIdle(bool now_idle) {
  bool over = false;
  {
    std::lock_guard lock(srv_.conns_mu);
    if (now_idle == idle) return;
    idle = now_idle;
    if (idle) {
      rank = EvictRank();
      idle_it = srv_.idle[rank].insert(srv_.idle[rank].end(), this);
      over = srv_.all.size() - srv_.evicted > srv_.cap;
    } else {
      srv_.idle[rank].erase(idle_it);
    }
  }
  if (over) srv_.EvictOldestIdle(nullptr);
}

void Conn::SetRank() {
  std::lock_guard lock(srv_.conns_mu);
  int now = EvictRank();
  if (now == rank) return;
  if (idle) {
    srv_.idle[rank].erase(idle_it);
    idle_it = srv_.idle[now].insert(srv_.idle[now].end(), this);
  }
  rank = now;
}

// FromHead fills req's method, target and header from a parsed head; false
// when the target is not a path.
bool FromHead(const bhttp::request<bhttp::string_body>& msg, Request& req) {
  req.method = std::string(msg.method_string().data(), msg.method_string().size());
  std::string_view target(msg.target().data(), msg.target().size());
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  if (req.raw_path.empty() || req.raw_path.front() != '/' || !PathUnescape(req.raw_path, req.path))
    return false;
  for (const auto& field : msg) {
    req.header.Add(std::string(field.name_string().data(), field.name_string().size()),
                   std::string(field.value().data(), field.value().size()));
  }
  return true;
}

std::optional<unsigned> Conn::PeerOwner() {
  std::lock_guard lock(owner_mu_);
  if (!owner_known_) {
    owner_ = SocketOwner(remote_ip_, remote_port_, local_ip_, local_port_);
    owner_known_ = true;
  }
  return owner_;
}

void Conn::Describe(Request& req) {
  req.remote_ip = remote_ip_;
  req.remote_port = remote_port_;
  req.remote_addr = JoinHostPort(remote_ip_, remote_port_);
  req.local_ip = local_ip_;
  req.local_port = local_port_;
  req.peer_owner = [weak = weak_from_this()]() -> std::optional<unsigned> {
    std::shared_ptr<Conn> c = weak.lock();
    if (!c) return std::nullopt;
    return c->PeerOwner();
  };
}

bool Conn::UnreadHeadTrusted() {
  char buf[kPeekBytes];
  const ssize_t n = recv(fd_, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  bhttp::request_parser<bhttp::string_body> parser;  // the head alone: not eager
  parser.header_limit(static_cast<std::uint32_t>(kPeekBytes));
  parser.eager(false);
  ErrorCode ec;
  parser.put(asio::buffer(buf, static_cast<size_t>(n)), ec);
  if (!parser.is_header_done()) return false;
  Request req;
  if (!FromHead(parser.get(), req)) return false;
  Describe(req);
  req.has_body = !parser.is_done();
  Dispatch d;
  return RunCaught([&] { d = srv_.handler.DispatchOf(req); }) && d.trusted;
}

void Conn::SetDeadline(Clock::time_point t) {
  deadline_ = t;
  if (t < timer_at_) ArmTimer();
}

void Conn::ArmTimer() {
  if (closed_ || deadline_ == kNever) return;
  timer_at_ = deadline_;
  timer_.expires_at(deadline_);
  // A waiting timer or watch does not keep the connection: its end ends them.
  timer_.async_wait([weak = weak_from_this(), at = timer_at_](ErrorCode ec) {
    std::shared_ptr<Conn> self = weak.lock();
    if (ec || !self || self->timer_at_ != at) return;  // re-armed, or closed
    self->timer_at_ = kNever;
    if (self->deadline_ == kNever) return;
    if (Clock::now() >= self->deadline_) {
      self->timed_out_ = true;
      self->Close();
      return;
    }
    self->ArmTimer();  // the deadline moved on meanwhile
  });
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

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  ErrorCode ec;
  sock_.close(ec);
  timer_.cancel();
  done_.cancel();
  drained_.cancel();
  beat_.cancel();
  pace_.cancel();
  probe_.cancel();
  {
    std::lock_guard lock(out_mu_);
    out_failed_ = true;
    pending_.clear();
  }
  inflight_buffers_.clear();
  if (cancel_request_) cancel_request_();
  EndStream();
}

// StopWatch ends the watch. Its wait is dropped now, so that the next
// request's bytes do not first wake it in vain; that takes cancelling every
// operation on the socket, so it waits for its completion while a stream's
// write is in flight (a body is never being read here).
void Conn::StopWatch() {
  watching_ = false;
  if (!watch_pending_ || writing_ || closed_) return;
  ErrorCode ec;
  sock_.cancel(ec);
}

void Conn::ClientGone() {
  peer_gone_ = true;
  if (cancel_request_) cancel_request_();
  EndStream();
}

void Conn::Watch() {
  if (!watching_ || watch_pending_ || closed_ || body_ == BodyState::kUnread ||
      body_ == BodyState::kReading)
    return;
  watch_pending_ = true;
  sock_.async_wait(tcp::socket::wait_read, [weak = weak_from_this()](ErrorCode ec) {
    std::shared_ptr<Conn> self = weak.lock();
    if (!self) return;
    self->watch_pending_ = false;
    if (!self->watching_ || self->closed_) return;
    if (ec == asio::error::operation_aborted) {
      // Dropped by StopWatch, and a new watch began meanwhile.
      self->Watch();
      return;
    }
    if (ec) {
      self->ClientGone();
      return;
    }
    char c;
    ssize_t n = ::recv(self->fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      self->ClientGone();  // a reset
    } else if (n < 0) {
      self->Watch();
    } else if (n == 0 && self->may_probe_) {
      self->ProbeAfter(kProbeAfter);
    }
    // Bytes of a next request: the client is still there, and what it sent
    // waits for the loop. The end of its bytes (n == 0) may be a half-close
    // after its last request, which still wants its answers: only a reset
    // or a failed write tells that a client has gone. The watch ends here.
  });
}

void Conn::ProbeAfter(Clock::duration d) {
  probe_.expires_after(d);
  probe_.async_wait([weak = weak_from_this()](ErrorCode ec) {
    std::shared_ptr<Conn> self = weak.lock();
    if (!ec && self) self->Probe();
  });
}

void Conn::Probe() {
  if (closed_ || !may_probe_) return;
  // The reset an earlier probe brought: past the end of the client's bytes
  // recv tells nothing more, the socket's error and state do.
  int err = 0;
  socklen_t len = sizeof err;
  tcp_info info{};
  socklen_t info_len = sizeof info;
  if ((::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) ||
      (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0 &&
       info.tcpi_state == TCP_CLOSE)) {
    ClientGone();
    return;
  }
  // Only into an empty send queue, where it goes whole: a part of it would
  // corrupt the answer that follows.
  int unsent = -1;
  if (!writing_ && ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent == 0 &&
      ::send(fd_, kProbe.data(), kProbe.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
      errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ClientGone();
    return;
  }
  ProbeAfter(kProbeEvery);
}

base::Error Conn::Push(std::string_view data, bool chunk, bool bounded) {
  bool kick = false;
  {
    std::lock_guard lock(out_mu_);
    if (out_failed_) return ErrClientGone;
    if (bounded && queued_ > stream_backlog_) return ErrClientBehind;
    if (pending_.empty() || pending_.back().shared) pending_.emplace_back();
    std::string& out = pending_.back().own;
    size_t before = out.size();
    if (chunk) {
      AppendChunk(out, data);
    } else {
      out.append(data);
    }
    queued_ += out.size() - before;
    if (!kick_posted_) kick = kick_posted_ = true;
  }
  if (kick) asio::post(strand(), [self = shared_from_this()] { self->Kick(); });
  return {};
}

base::Error Conn::PushShared(const SharedBytes& data) {
  bool kick = false;
  {
    std::lock_guard lock(out_mu_);
    if (out_failed_) return ErrClientGone;
    if (queued_ > stream_backlog_) return ErrClientBehind;
    if (pending_.empty() || pending_.back().shared) pending_.emplace_back();
    pending_.back().own += base::Sprintf("%x\r\n", data->size());
    queued_ += pending_.back().own.size();
    pending_.push_back(Piece{.own = {}, .shared = data});
    pending_.push_back(Piece{.own = "\r\n", .shared = nullptr});
    queued_ += data->size() + 2;
    if (!kick_posted_) kick = kick_posted_ = true;
  }
  if (kick) asio::post(strand(), [self = shared_from_this()] { self->Kick(); });
  return {};
}

bool Conn::Backlogged() {
  std::lock_guard lock(out_mu_);
  if (out_failed_ || queued_ <= srv_.options.stream_catch_up) return false;
  wake_on_drain_ = true;
  return true;
}

void Conn::Kick() {
  {
    std::lock_guard lock(out_mu_);
    kick_posted_ = false;
    if (writing_ || closed_) return;
    if (pending_.empty()) {
      drained_.cancel();
      return;
    }
    inflight_.swap(pending_);
    pending_.clear();
  }
  inflight_buffers_.clear();
  for (const Piece& p : inflight_) inflight_buffers_.push_back(asio::buffer(p.bytes()));
  writing_ = true;
  SetDeadline(Clock::now() + srv_.options.write_timeout);
  asio::async_write(sock_, inflight_buffers_, [self = shared_from_this()](ErrorCode ec, size_t) {
    self->writing_ = false;
    self->SetDeadline(kNever);
    size_t written = 0;
    for (const Piece& p : self->inflight_) written += p.bytes().size();
    bool wake = false;
    {
      std::lock_guard lock(self->out_mu_);
      self->queued_ -= std::min(self->queued_, written);
      if (self->wake_on_drain_ && self->queued_ <= self->srv_.options.stream_catch_up) {
        self->wake_on_drain_ = false;
        wake = true;
      }
    }
    self->inflight_buffers_.clear();
    self->inflight_.clear();
    if (ec) {
      self->Close();
      return;
    }
    if (wake) self->WakePump();
    self->Kick();
  });
}

void Conn::WakePump() {
  {
    std::lock_guard lock(pump_mu_);
    if (pump_ended_ || !pump_) return;
    if (pump_running_) {
      pump_again_ = true;
      return;
    }
    pump_running_ = true;
  }
  asio::post(strand(), [self = shared_from_this()] { self->PumpStep(); });
}

// PumpStep runs the pump on the connection's strand (a network thread: a
// pump never blocks, and so never waits for a handler thread), again while
// wakes came during the run, then arms the heartbeat timer or ends the
// stream.
void Conn::PumpStep() {
  std::shared_ptr<Pump> pump;
  {
    std::lock_guard lock(pump_mu_);
    pump = pump_;
  }
  StreamWriter out(weak_from_this(), pump_refuses_);
  Waker wake = [weak = weak_from_this()] {
    if (std::shared_ptr<Conn> c = weak.lock()) c->WakePump();
  };
  std::optional<Clock::time_point> next;
  for (;;) {
    try {
      next = pump->Run(out, wake);
    } catch (...) {
      next.reset();
    }
    std::lock_guard lock(pump_mu_);
    if (!next) pump_ended_ = true;
    if (pump_ended_ || !pump_again_) {
      pump_running_ = false;
      break;
    }
    pump_again_ = false;
  }
  bool ended;
  {
    std::lock_guard lock(pump_mu_);
    ended = pump_ended_;
  }
  if (ended) {
    FinishPump();
    return;
  }
  Clock::time_point at = *next;
  asio::post(strand(), [self = shared_from_this(), at] {
    if (self->closed_ || at == kNever) return;
    self->beat_.expires_at(at);
    self->beat_.async_wait([self](ErrorCode ec) {
      if (!ec) self->WakePump();
    });
  });
}

void Conn::EndStream() {
  bool finish = false;
  {
    std::lock_guard lock(pump_mu_);
    if (!pump_ || pump_ended_) return;
    pump_ended_ = true;
    finish = !pump_running_;
  }
  if (finish) asio::post(strand(), [self = shared_from_this()] { self->FinishPump(); });
}

// FinishPump runs Done on the strand (it lets go of the pump's
// subscriptions, which takes their hubs' short locks), releases the pump and
// tells the connection.
void Conn::FinishPump() {
  std::shared_ptr<Pump> pump;
  {
    std::lock_guard lock(pump_mu_);
    pump.swap(pump_);
  }
  if (!pump) return;
  try {
    pump->Done();
  } catch (...) {
  }
  pump.reset();
  asio::post(strand(), [self = shared_from_this()] {
    self->pump_finished_ = true;
    self->done_.cancel();
  });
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
  if (closed_) {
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
  if (expect.size() == 12 && strncasecmp(expect.data(), "100-continue", 12) == 0) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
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
      self->done_.cancel();
    });
  };
  base::WorkerPool& pool = srv_.PoolOf(lane);
  const bool posted = urgent ? pool.PostFirst(std::move(task)) : pool.Post(std::move(task));
  if (!posted) {  // the server is going away
    ok = false;
    task_done_ = true;
  }
  while (!task_done_) {
    ErrorCode ec;
    done_.expires_at(kNever);
    co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  StopWatch();
  co_return ok;
}

asio::awaitable<void> Conn::WriteAll(const std::string& data) {
  if (closed_) co_return;
  ErrorCode ec;
  SetDeadline(Clock::now() + srv_.options.write_timeout);
  co_await asio::async_write(sock_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  SetDeadline(kNever);
  if (ec) Close();
}

asio::awaitable<void> Conn::WriteSimple(int status, std::string_view text) {
  std::string out = StatusLine(status);
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Content-Length", std::to_string(text.size()));
  AppendField(out, "Connection", "close");
  out += "\r\n";
  out += text;
  co_await WriteAll(out);
}

// Linger ends a connection whose client may still be sending: our side is
// shut first, and what arrives is read and dropped for a little while, so
// that the client reads our answer instead of a reset.
asio::awaitable<void> Conn::Linger() {
  if (closed_) co_return;
  ErrorCode ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  SetDeadline(Clock::now() + kLingerTime);
  size_t dropped = 0;
  char scratch[16 << 10];
  while (!ec && !closed_ && dropped < kLingerBytes) {
    size_t n = co_await sock_.async_read_some(asio::buffer(scratch),
                                              asio::redirect_error(asio::use_awaitable, ec));
    dropped += n;
  }
  Close();
}

}  // namespace

asio::awaitable<void> Server::State::Accept() {
  for (;;) {
    ErrorCode ec;
    const Strand strand = asio::make_strand(io);
    Socket sock =
        co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      Admit(std::move(sock));
      // Take in whatever else waits in the backlog now: a client behind a
      // flood of connections waits for few turns.
      acceptor.non_blocking(true, ec);
      for (size_t i = 0; i < kAcceptBatch && !ec; ++i) {
        Socket more = acceptor.accept(asio::make_strand(io), ec);
        if (!ec) Admit(std::move(more));
      }
      continue;
    }
    if (ec == asio::error::operation_aborted) break;
    {
      std::lock_guard lock(mu);
      if (shut_down) break;
    }
    int err = ErrnoOf(ec);
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors: make room, and pause rather than spin.
      EvictOldestIdle(nullptr);
      asio::steady_timer pause(accept_io, kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (err == ECONNABORTED || err == EPROTO || err == EPERM || err == EINTR) continue;
    ListenerEnded(base::Errorf("serving %s: the listener stopped: %s", addr, ec.message()));
    co_return;
  }
  ListenerEnded({});
}

// StartAccepting runs the accept loop. A fault that leaves it (a failed
// allocation) is logged, and accepting goes on after a pause.
void Server::State::StartAccepting() {
  asio::co_spawn(accept_strand, Accept(), [this](const std::exception_ptr& fault) {
    if (!fault) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    {
      std::lock_guard lock(mu);
      if (shut_down) {
        listening_done = true;
        cv.notify_all();
        return;
      }
    }
    logging::Error("api server: the accept loop failed; accepting again",
                   {{"addr", addr}, {"error", what}});
    auto pause = std::make_shared<asio::steady_timer>(accept_strand, kAcceptPause);
    pause->async_wait([this, pause](ErrorCode) { StartAccepting(); });
  });
}

std::optional<Clock::time_point> Server::State::RefusedTurn() {
  const auto step = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / kRefusedRate));
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu);
  Clock::time_point turn = std::max(now, next_refused_turn);
  if (turn - now > kRefusedWait) return std::nullopt;
  next_refused_turn = turn + step;
  return turn;
}

void Server::State::ListenerEnded(base::Error err) {
  std::lock_guard lock(mu);
  listening_done = true;
  listen_err = std::move(err);
  cv.notify_all();
}

// The socket comes with a strand of its own: every operation on the
// connection runs on it.
void Server::State::Admit(Socket sock) {
  ErrorCode ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>(*this, std::move(sock));
  bool over;
  {
    std::lock_guard lock(conns_mu);
    conn->all_it = all.insert(all.end(), conn.get());
    over = all.size() - evicted > cap;
  }
  if (over) EvictOldestIdle(conn.get());
  asio::co_spawn(conn->strand(), conn->Run(), [conn](const std::exception_ptr&) {});
}

void Server::State::EvictOldestIdle(const Conn* spare) {
  std::shared_ptr<Conn> victim;
  {
    std::lock_guard lock(conns_mu);
    auto take = [&](Conn* c) {
      if (c == spare) return false;
      victim = c->weak_from_this().lock();
      if (!victim) return false;
      idle[c->rank].erase(c->idle_it);
      c->idle = false;
      c->evicted = true;
      ++evicted;
      return true;
    };
    // The longest waiting first, except among those that sent nothing yet:
    // there the newest goes first, since a client sends its request as soon
    // as it has connected, and one that waited longest is about to (a silent
    // one ends at its head's deadline).
    // Under a flood the network threads may not have read a new client's
    // request yet: one whose unread head carries a trusted request stays.
    bool found = false;
    for (Conn* c : idle[0])
      if ((found = take(c))) break;
    size_t peeked = 0;
    for (auto it = idle[1].rbegin(); !found && it != idle[1].rend(); ++it) {
      if (peeked < kPeekCandidates && *it != spare) {
        ++peeked;
        if ((*it)->UnreadHeadTrusted()) continue;
      }
      found = take(*it);
    }
    for (Conn* c : idle[2])
      if (found || (found = take(c))) break;
  }
  if (victim) victim->Kill();
}

void Server::State::CloseAll() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(conns_mu);
    for (Conn* c : all)
      if (std::shared_ptr<Conn> sp = c->weak_from_this().lock()) open.push_back(std::move(sp));
  }
  for (const std::shared_ptr<Conn>& c : open) c->Kill();
}

namespace {

// Run's spawner keeps the connection alive while it runs; the coroutines it
// awaits rely on that.
asio::awaitable<void> Conn::Run() {
  Clock::time_point head_deadline = accepted_ + srv_.options.head_timeout;
  bool first = true;
  // A head is first read without waiting: a network thread never blocks.
  ErrorCode nb;
  sock_.non_blocking(true, nb);
  if (nb) {
    Close();
    co_return;
  }
  while (!closed_ && !srv_.ctx.Done()) {
    SetIdle(true);
    ErrorCode ec;
    if (paced_) {
      const std::optional<Clock::time_point> turn = srv_.RefusedTurn();
      if (!turn) break;  // too many ahead of it
      pace_.expires_at(*turn);
      co_await pace_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) break;
      ec = {};
    }
    if (buf_.size() == 0) {
      // Nothing of the next request yet: wait without holding a buffer.
      if (buf_.capacity() > (16 << 10)) buf_.shrink_to_fit();
      SetDeadline(first ? head_deadline : Clock::now() + srv_.options.idle_timeout);
      co_await sock_.async_wait(tcp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) break;
    }
    if (!first) head_deadline = Clock::now() + srv_.options.head_timeout;
    first = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.options.max_header_bytes));
    parser_->body_limit(boost::none);  // checked when the body is read
    parser_->on_chunk_header(on_chunk_);
    chunk_overhead_ = 0;
    // A head that has come whole is taken in this same turn: once its bytes
    // leave the socket, the connection must not wait in the queue of a busy
    // network thread looking part way through a head, first to go at the
    // cap. Only a head still coming is awaited.
    bhttp::read_header(sock_, buf_, *parser_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      in_head_ = true;
      SetRank();
      SetDeadline(head_deadline);
      co_await bhttp::async_read_header(sock_, buf_, *parser_,
                                        asio::redirect_error(asio::use_awaitable, ec));
      in_head_ = false;
      SetDeadline(kNever);
    }
    if (ec || closed_) {
      if (closed_ || timed_out_ || ec == bhttp::error::end_of_stream ||
          ec == bhttp::error::partial_message ||
          ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category())
        break;
      SetIdle(false);
      if (ec == bhttp::error::header_limit) {
        co_await WriteSimple(431, "431 Request Header Fields Too Large");
      } else {
        co_await WriteSimple(400, "400 Bad Request");
      }
      co_await Linger();
      break;
    }
    SetIdle(false);
    if (static_cast<size_t>(std::distance(parser_->get().begin(), parser_->get().end())) >
        srv_.options.max_header_fields) {
      co_await WriteSimple(431, "431 Request Header Fields Too Large");
      co_await Linger();
      break;
    }
    if (int status = Framing(); status != 0) {
      // The body's end is unknown, so nothing after this head can be read.
      served_ = true;
      co_await WriteSimple(status, status == 501 ? "501 Not Implemented" : "400 Bad Request");
      co_await Linger();
      break;
    }
    const bool keep = co_await Serve();
    if (!keep) break;
  }
  SetIdle(false);
  Close();
}

asio::awaitable<bool> Conn::Serve() {
  auto& msg = parser_->get();
  auto req = std::make_shared<Request>();
  if (!FromHead(msg, *req)) {
    co_await WriteSimple(400, "400 Bad Request");
    co_await Linger();
    co_return false;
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
  req->has_body = body_ == BodyState::kUnread;
  const Handler& handler = srv_.handler;
  Dispatch dispatch;
  if (!RunCaught([&] { dispatch = handler.DispatchOf(*req); })) dispatch = Dispatch{};
  served_ = true;
  if (dispatch.trusted && !trusted_) trusted_ = true;
  paced_ = !dispatch.trusted;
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
  auto w = std::make_shared<BufferedWriter>();
  const std::function<void()> task = [&handler, w, req] { handler(*w, *req); };
  // A handler that never blocks runs here, saving two thread hand-overs and
  // never waiting for a thread; a trusted client's work goes first.
  bool ok;
  if (dispatch.runs_inline) {
    ok = RunCaught(task);
  } else {
    // HTTP/1.0 clients take no interim answers.
    may_probe_ = msg.version() >= 11;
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
    co_await Linger();
    co_return false;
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
  const bool streaming = w->stream_ || w->pump_;
  if (streaming) {
    if (content_type.empty()) content_type = "text/plain; charset=utf-8";
    AppendField(out, "Content-Type", content_type);
    if (!head) AppendField(out, "Transfer-Encoding", "chunked");
    AppendField(out, "Connection", "close");  // a stream ends its connection
    out += "\r\n";
    {
      std::lock_guard lock(out_mu_);
      stream_backlog_ = srv_.options.stream_backlog;
    }
    (void)Push(out, /*chunk=*/false, /*bounded=*/false);
    co_await StreamBody(w, *req, head);
    if (w->after_) (void)srv_.blocking.Post(std::move(w->after_));
    co_return false;
  }

  if (content_type.empty() && !w->body_.empty()) content_type = "text/plain; charset=utf-8";
  if (!content_type.empty()) AppendField(out, "Content-Type", content_type);
  if (BodyAllowed(status)) AppendField(out, "Content-Length", std::to_string(w->body_.size()));
  if (!keep) AppendField(out, "Connection", "close");
  out += "\r\n";
  if (!head && BodyAllowed(status)) out += w->body_;
  co_await WriteAll(out);
  if (w->after_) (void)srv_.blocking.Post(std::move(w->after_));
  if (!keep) {
    if (body_ == BodyState::kUnread || body_ == BodyState::kFailed || buf_.size() > 0) {
      co_await Linger();
    }
    co_return false;
  }
  co_return !closed_;
}

// StreamBody sends a streaming answer's body: a pump on the handler threads
// as it is woken, or a blocking stream function on one handler thread. The
// connection ends with the stream.
asio::awaitable<void> Conn::StreamBody(const std::shared_ptr<BufferedWriter>& w, Request& req,
                                       bool head) {
  ErrorCode ec;
  if (w->pump_) {
    {
      std::lock_guard lock(pump_mu_);
      pump_ = w->pump_;
    }
    w->pump_.reset();
    pump_refuses_ = head;
    pump_finished_ = false;
    // The daemon's shutdown (or the request's end) ends the stream.
    pump_on_cancel_.emplace(req.ctx, [weak = weak_from_this()] {
      if (std::shared_ptr<Conn> c = weak.lock()) c->EndStream();
    });
    watching_ = true;
    Watch();
    WakePump();
    while (!pump_finished_) {
      done_.expires_at(kNever);
      co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) {
        // Done still runs, on a handler thread; wait for it so that the
        // pump never outlives its connection's end by much.
        EndStream();
      }
    }
    pump_on_cancel_.reset();
    StopWatch();
  } else {
    const std::function<void()> task = [fn = std::move(w->stream_), weak = weak_from_this(),
                                        head] {
      StreamWriter out(weak, head);
      fn(out);
    };
    // It holds its thread as long as it streams.
    (void)co_await RunOnHandlerThread(task, Lane::kBlocking, trusted_);
  }
  if (closed_) co_return;
  if (!head) (void)Push(kFinalChunk, /*chunk=*/false, /*bounded=*/false);
  // Wait until everything has gone out (each write has its deadline; at
  // shutdown the whole wait has a short one).
  bool bounded = false;
  for (;;) {
    {
      std::lock_guard lock(out_mu_);
      if (out_failed_ || (queued_ == 0 && !writing_)) break;
    }
    if (!bounded && srv_.ctx.Done()) {
      bounded = true;
      SetDeadline(Clock::now() + kShutdownDrain);
    }
    drained_.expires_at(kNever);
    co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(const base::Context& ctx,
                                                     std::string_view host, int port,
                                                     Handler handler, ServerOptions options) {
  base::Result<std::unique_ptr<Server>> server = Bind(ctx, host, port, options);
  if (server.ok()) (*server)->Serve(std::move(handler));
  return server;
}

namespace {

// RaiseFileLimit lifts the soft limit of open descriptors to the hard one
// (every connection holds one) and gives the soft limit in force.
size_t RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(lim.rlim_cur);
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Bind(const base::Context& ctx, std::string_view host,
                                                   int port, ServerOptions options) {
  std::string address = JoinHostPort(host, port);
  std::string h(host);
  ErrorCode ec;
  asio::ip::address ip = asio::ip::make_address(h, ec);
  if (ec) return base::Errorf("listen tcp %s: %q is not an IP address", address, h);
  if (port < 0 || port > 65535) return base::Errorf("listen tcp %s: invalid port", address);
  // A write to a client that went away fails with EPIPE instead of ending
  // the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  auto st = std::make_unique<State>(options);
  std::tie(st->ctx, st->cancel) = base::WithCancel(ctx);
  size_t files = RaiseFileLimit();
  st->cap = std::min(options.max_connections,
                     files > 2 * kReservedFds ? files - kReservedFds : files / 2);
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto fail = [&](std::string_view step) -> base::Error {
    int err = ErrnoOf(ec);
    if (err == 0) return base::Errorf("listen tcp %s: %s: %s", address, step, ec.message());
    return base::Errorf("listen tcp %s: %s: %w", address, step, base::ErrnoError(err));
  };
  st->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  // Plain SO_REUSEADDR: SO_REUSEPORT would let a second daemon bind the same
  // port and share its connections.
  st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  st->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  st->acceptor.listen(SOMAXCONN, ec);
  if (ec) return fail("listen");
  tcp::endpoint bound = st->acceptor.local_endpoint(ec);
  if (ec) return fail("bind");
  st->port = bound.port();
  st->addr = JoinHostPort(PlainIP(bound.address().to_string()), st->port);
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

void Server::Serve(Handler handler) {
  State* st = state_.get();
  st->handler = std::move(handler);
  st->serving = true;
  st->io_guard.emplace(st->io.get_executor());
  for (size_t i = 0; i < std::max<size_t>(1, st->options.network_threads); ++i)
    st->io_threads.Go("api-net", [st](const base::Context&) { st->io.run(); });
  st->accept_guard.emplace(st->accept_io.get_executor());
  st->io_threads.Go("api-accept", [st](const base::Context&) { st->accept_io.run(); });
  st->StartAccepting();
}

Server::~Server() {
  if (state_ == nullptr) return;
  State* st = state_.get();
  (void)Shutdown(std::chrono::seconds(5));
  if (!st->serving) return;
  // Handlers first: one may wait for the network threads (reading a body).
  st->CloseAll();
  for (base::WorkerPool* pool : {&st->handlers, &st->blocking, &st->input, &st->chooser})
    pool->Close();
  for (base::WorkerPool* pool : {&st->handlers, &st->blocking, &st->input, &st->chooser})
    pool->Wait();
  st->io_guard.reset();
  st->accept_guard.reset();
  st->io.stop();
  st->accept_io.stop();
  st->io_threads.Wait();
}

const std::string& Server::addr() const { return state_->addr; }
int Server::port() const { return state_->port; }

size_t Server::connections() const {
  std::lock_guard lock(state_->conns_mu);
  return state_->all.size();
}

size_t Server::handler_threads() const {
  return state_->handlers.threads() + state_->blocking.threads() + state_->input.threads() +
         state_->chooser.threads();
}

base::Error Server::Wait(const base::Context& ctx) {
  std::unique_lock lock(state_->mu);
  if (!ctx.Wait(state_->cv, lock, [this] { return state_->listening_done; })) return {};
  if (state_->shut_down) return {};
  if (state_->listen_err) return state_->listen_err;
  return base::Errorf("serving %s: the listener stopped", state_->addr);
}

base::Error Server::Shutdown(std::chrono::milliseconds grace) {
  State* st = state_.get();
  {
    std::lock_guard lock(st->mu);
    if (st->shut_down && !st->serving) return {};
    st->shut_down = true;
  }
  st->cancel();
  if (!st->serving) {
    ErrorCode ec;
    st->acceptor.close(ec);
    return {};
  }
  asio::post(st->accept_strand, [st] {
    ErrorCode ec;
    st->acceptor.close(ec);
  });
  // Connections that wait for a request go now; the others end with their
  // request (their contexts have ended).
  {
    std::vector<std::shared_ptr<Conn>> idle;  // released before the wait below
    {
      std::lock_guard lock(st->conns_mu);
      for (const std::list<Conn*>& rank : st->idle)
        for (Conn* c : rank)
          if (std::shared_ptr<Conn> sp = c->weak_from_this().lock()) idle.push_back(std::move(sp));
    }
    for (const std::shared_ptr<Conn>& c : idle) c->Kill();
  }
  std::unique_lock lock(st->conns_mu);
  bool drained = st->conns_cv.wait_for(lock, grace, [st] { return st->all.empty(); });
  lock.unlock();
  {
    std::unique_lock l(st->mu);
    st->cv.wait_for(l, std::chrono::seconds(1), [st] { return st->listening_done; });
    st->listening_done = true;
    st->cv.notify_all();
  }
  if (!drained) {
    st->CloseAll();
    return base::Errorf("shutting down %s: %w", st->addr, base::DeadlineExceeded);
  }
  return {};
}

}  // namespace tv::api::http
