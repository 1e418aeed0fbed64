#pragma once

// The server's insides, shared by its sources and included by no other
// package: the library's types (Boost.Asio and Beast, costly to compile),
// the server's state and one connection. The sources split by role:
// server.cpp (start and end), admission.cpp (listener, cap, eviction, the
// peek, pacing, budget), request.cpp and head.cpp (one request's life:
// head, framing, body, answer), stream.cpp (push, pump, shared frames) and
// presence.cpp (half-close, probes).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/http/http.h"
#include "api/http/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/workerpool.h"

namespace tv::api::http {
namespace internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;
using Message = bhttp::request<bhttp::string_body>;
using Parser = bhttp::request_parser<bhttp::string_body>;

inline constexpr Clock::time_point kNever = Clock::time_point::max();
// kRoomAhead is how many connections may be closing for room at once: the
// network threads, which close them, take many in a turn, and a few
// waiting clients cost no more than a few connections. Room is made from
// this far below the cap (a sixteenth of a small cap), so that clients
// still come in while those close.
inline constexpr size_t kRoomAhead = 64;

inline const base::Error ErrClientGone =
    base::Error::New("write to client failed: connection closed");
inline const base::Error ErrClientBehind =
    base::Error::New("write to client refused: the client is too far behind");
inline const base::Error ErrBodyNotAllowed =
    base::Error::New("http: request method or response status code does not allow body");

// Rank is the list of a connection that waits, for the choice of which goes
// when there are too many (see MakeRoom): refused or lingering, part way
// through a head, silent, trusted, or taken in and not run yet.
enum class Rank { kRefused, kPartial, kSilent, kTrusted, kArrived };
inline constexpr size_t kRanks = 5;

// The head's text, as it goes out and as it comes in (head.cpp).
std::string StatusLine(int code);
// AppendField adds a field; line breaks in a value, which would start a
// field (or a body) of the client's choosing, become blanks.
void AppendField(std::string& out, std::string_view name, std::string_view value);
void AppendChunk(std::string& out, std::string_view data);
bool BodyAllowed(int status);
// PlainIP shows an IPv4 peer of a dual-stack socket in its IPv4 form.
std::string PlainIP(const std::string& ip);
// FromHead fills req's method, target and header from a whole parsed head;
// false (a 400) when the target is neither a path nor an absolute http URL,
// or the Host fields break RFC 9112 (more than one; none on HTTP/1.1). An
// absolute target's authority replaces the Host the handler sees.
bool FromHead(const Message& msg, Request& req);
// HeadSoFar reads what a head, whole or not, says so far, Host unchecked:
// the request line and fields the parser took already (parsed, when it has
// taken the request line), then the whole lines in bytes. nullopt when not
// even the request line has come, or it is malformed.
std::optional<Request> HeadSoFar(std::string_view bytes, const Message* parsed = nullptr);
// CredentialsSoFar is a stand-in request (GET /) that holds the
// credentials fields of bytes, the rest of a head whose first lines were
// read: whole lines only, up to the head's end. nullopt when there are none.
std::optional<Request> CredentialsSoFar(std::string_view bytes);
// IsCredentialsLine: the field line names Authorization or Cookie.
bool IsCredentialsLine(std::string_view line);
// RunCaught runs fn; false when an exception left it.
bool RunCaught(const std::function<void()>& fn);
int ErrnoOf(const ErrorCode& ec);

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
  bool Stream(StreamFunc fn) override;
  bool StreamAsync(std::shared_ptr<Pump> pump) override;
  bool AfterWritten(std::function<void()> fn) override;

  Header header_;
  int status_ = 0;
  std::string body_;
  StreamFunc stream_;
  std::shared_ptr<Pump> pump_;
  std::function<void()> after_;
};

class Conn;

// Unread is what a client's next head, sent but not read yet, says of it:
// nothing yet (no bytes, or not a whole request line), part of a head
// without trusted credentials (a token holder's may bring them in its next
// write), a whole head without them, or trusted credentials (whole or not).
// Of the unread rest of a head part way: kTrusted or kPart. Credentials
// count only when the handler trusts their value, and only on a whole line:
// a value cut short by what has come may yet go on.
enum class Unread { kNothing, kPart, kUntrusted, kTrusted };
// Describer fills a request judged before it is read with what is known
// of its connection (addresses, the peer's owner when looked up already).
using Describer = std::function<void(Request& req)>;
// UnreadSays is what bytes, a client's next head sent but not read yet,
// say of it, by handler's Classify.
Unread UnreadSays(std::string_view bytes, const Handler& handler, const Describer& describe);
// RestSays is what bytes, the unread rest of a head part way, say of it:
// kTrusted when the credentials on its whole lines are trusted, else kPart.
Unread RestSays(std::string_view bytes, const Handler& handler, const Describer& describe);
// PeekUnread and PeekRest look at the unread bytes of socket fd (up to a
// few KiB) as the two above do; the owner of the peer is known only from
// conn's earlier lookup (none without conn). Quick: they never block.
Unread PeekUnread(int fd, const Handler& handler, Conn* conn);
Unread PeekRest(int fd, const Handler& handler, Conn* conn);

// WriteProgress is the completion condition of a connection's writes: each
// time bytes go out, the write deadline starts again, so only a client that
// takes nothing for write_timeout is dropped. It runs on the strand.
struct WriteProgress {
  Conn* conn;
  size_t sent = 0;
  size_t operator()(const ErrorCode& ec, size_t transferred);
};

}  // namespace internal

// State is the server's, shared by its connections.
struct Server::State {
  using Conn = internal::Conn;
  using Clock = internal::Clock;
  using Strand = internal::Strand;
  using Socket = internal::Socket;

  ServerOptions options;
  Handler handler;  // set by Serve, before any connection is read
  std::string addr;
  int port = 0;
  // The most connection descriptors open at once, and past room_at each
  // connection taken in has another go: both follow the descriptor limit as
  // it is now (RefreshCap). Accept strand only, once serving.
  size_t cap = 0;
  size_t room_at = 0;
  // owner_uid is the server's own user: connections whose peer's socket is
  // that user's (as the kernel tells) rank first, whatever they carry.
  unsigned owner_uid = 0;  // const
  // The listener's address; listen_one_address: it is not a wildcard, so
  // every connection's own end is that address.
  sockaddr_storage listen_addr{};  // const
  bool listen_one_address = false;  // const
  base::Context ctx;
  base::Context::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable_any cv;
  bool serving = false;                 // Serve was called (before any thread starts)
  bool listening_done = false;          // guarded by mu: the accept loop has ended
  bool shut_down = false;               // guarded by mu: Shutdown has begun
  bool shutdown_done = false;           // guarded by mu: and ended, with shutdown_err
  base::Error shutdown_err;             // guarded by mu
  base::Error listen_err;               // guarded by mu
  Clock::time_point next_refused_turn;  // guarded by mu (see RefusedTurn)

  // The registry of connections, all guarded by conns_mu. Every connection
  // from Admit to its destructor is in all; one that may be closed for room
  // is also in ranks[its rank], the longest waiting first; one that has not
  // shown trusted credentials and holds bytes is in buffering, the longest
  // buffering first.
  mutable std::mutex conns_mu;
  std::condition_variable_any conns_cv;  // all shrank
  std::list<Conn*> all;
  std::list<Conn*> ranks[internal::kRanks];
  std::list<Conn*> buffering;
  size_t live = 0;          // open and not chosen to go
  size_t reading = 0;       // of those, out of the lists to read a head
  size_t buffered = 0;      // the bytes of the connections in buffering
  std::uint64_t turns = 0;  // MakeRoom's calls
  // The connections' descriptors still open, those chosen to go included:
  // the listener takes a client in only while fewer than cap are, so the
  // daemon's own files, pipes and children always have the rest.
  std::atomic<size_t> fds{0};
  // full: the listener waits at the cap for room (see WaitForRoom).
  std::atomic<bool> full{false};
  // When closing connections last called on_request (steady clock ticks).
  std::atomic<Clock::rep> last_release_note{0};

  base::TaskGroup io_threads;
  // Declared last, so destroyed first: what they still hold (connections)
  // refers to the members above. The handlers' queue goes before the
  // network's, whose sockets and timers the connections hold.
  // The token holders' network threads (see kTrustedNetworkThreads); before
  // io, so destroyed after it.
  internal::asio::io_context trusted_io;
  internal::asio::io_context io;
  base::WorkerPool handlers;  // Lane::kQuick
  base::WorkerPool blocking;  // Lane::kBlocking, and blocking streams
  base::WorkerPool input;     // Lane::kInput
  base::WorkerPool chooser;   // Lane::kChooser
  using WorkGuard = internal::asio::executor_work_guard<internal::asio::io_context::executor_type>;
  std::optional<WorkGuard> io_guard;
  std::optional<WorkGuard> trusted_guard;
  // The listener has a thread of its own: however busy the connections keep
  // the network threads, a new client is taken in at once.
  internal::asio::io_context accept_io{1};
  std::optional<WorkGuard> accept_guard;
  Strand accept_strand{internal::asio::make_strand(accept_io)};  // the acceptor's operations
  internal::tcp::acceptor acceptor{accept_io};
  internal::tcp protocol = internal::tcp::v4();  // the acceptor's
  // room_wake ends the listener's wait for room early (a descriptor closed).
  internal::Timer room_wake{accept_strand, internal::kNever};
  // limit_look wakes WatchLimit.
  internal::Timer limit_look{accept_strand, internal::kNever};

  explicit State(const ServerOptions& opts);
  base::WorkerPool& PoolOf(Lane lane);

  // admission.cpp
  void StartAccepting();
  internal::asio::awaitable<void> Accept();
  // WaitForRoom returns once fewer than cap connection descriptors are
  // open. While clients wait in the backlog, waiting connections go for
  // them (MakeRoom), up to kRoomAhead closing at once; a client is taken in
  // only once a descriptor has closed.
  internal::asio::awaitable<void> WaitForRoom();
  // Admit takes in fd, a client's connection just accepted (non-blocking)
  // from peer, or closes it at once (see room_at). The peer's user is asked of the
  // kernel for every connection: the owner's are never closed as they
  // arrive, and rank with the token holders'.
  void Admit(int fd, const sockaddr_storage& peer);
  // RefreshCap sets cap and room_at from the descriptor limit as it is now
  // (and max_connections). Accept strand.
  void RefreshCap();
  // MakeRoomFor has connections closed for waiting clients and for the
  // descriptors open past the cap, up to kRoomAhead closing at once.
  // Accept strand.
  void MakeRoomFor(size_t waiting_clients);
  // WatchLimit re-reads the descriptor limit every few seconds, whether
  // clients come in or not: a limit lowered lowers the cap all the same, and
  // connections past it that may go are closed.
  internal::asio::awaitable<void> WatchLimit();
  // RefusedTurn is when the next request of a client that was not trusted
  // may be read: turns go at kRefusedRate a second, to all such clients.
  // nullopt, and no turn taken, when that is more than kRefusedWait away.
  std::optional<Clock::time_point> RefusedTurn();
  // MakeRoom chooses up to n waiting connections other than spare to go,
  // in the order of kMaxConnections, and has them closed; it gives how many
  // it chose (none when none may go now).
  size_t MakeRoom(size_t n, Conn* spare = nullptr);
  // Closed notes that a connection's descriptor has closed.
  void Closed();
  // Doom takes c out of the count and the lists: it is about to close.
  // Under conns_mu.
  void Doom(Conn& c);
  void CloseAll();
  void ListenerEnded(base::Error err);
  // Released notes a closed connection: on_request, at most every
  // kReleaseNote.
  void Released();
};

namespace internal {

// Conn is one connection. Its coroutine (Run) reads requests, hands each to
// a handler and writes the answer. Each member says what guards it:
//   const   set before the connection runs, then only read (any thread);
//   strand  touched only on the connection's strand (its coroutine, its
//           timers' and operations' handlers, what is posted to it);
//   conns   srv_.conns_mu; out: out_mu_; pump: pump_mu_; owner: owner_mu_.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // owner: the peer's user, when the kernel told it already.
  Conn(Server::State& srv, Socket sock, std::optional<unsigned> owner);
  ~Conn();

  Strand strand() { return sock_.get_executor(); }
  // Arrive lists a connection just taken in as not run yet. Before Run, on
  // the listener's thread.
  void Arrive();
  asio::awaitable<void> Run();
  // Close ends the connection at once: every pending operation ends, and so
  // does a stream. Strand only.
  void Close();
  // Kill has Close run on the strand; any thread.
  void Kill();

  // PeerOwner is the owner of the peer's socket, looked up the first time it
  // is asked for (any thread, never under conns_mu); by the addresses, never
  // by the descriptor, which a closed connection may have handed on.
  std::optional<unsigned> PeerOwner();
  // KnownPeerOwner is PeerOwner when it was looked up already, else nullopt:
  // it never asks the kernel (any thread).
  std::optional<unsigned> KnownPeerOwner();
  // PeekUnread is what the client's next head, sent but not read yet, says
  // (see Unread). Under conns_mu, on a connection still open.
  Unread PeekUnread();
  // PeekRest is what the unread rest of a head part way says: kCredentials
  // when a line of it names them, else kPart. Under conns_mu.
  Unread PeekRest();

  // Push queues bytes for the client (any thread), as a chunk when chunk is
  // set and the answer is chunked; bounded pushes are refused once the
  // client is stream_backlog behind.
  base::Error Push(std::string_view data, bool chunk, bool bounded);
  // PushShared queues data as one chunk without copying it (any thread);
  // bounded as Push.
  base::Error PushShared(const SharedBytes& data);
  // Backlogged reports whether more than stream_catch_up waits to go out;
  // then the pump is woken once it no longer does (any thread).
  bool Backlogged();
  // EndStream ends a running stream (any thread).
  void EndStream();
  // WakePump has the stream's pump run soon (any thread).
  void WakePump();

  // The registry's bookkeeping of this connection; conns.
  struct Registry {
    std::list<Conn*>::iterator all_it;
    std::list<Conn*>::iterator rank_it;    // while listed
    std::list<Conn*>::iterator buffer_it;  // while buffered > 0
    bool listed = false;                   // in srv.ranks[rank]
    Rank rank = Rank::kSilent;
    Clock::time_point since;           // listed at rank since
    Unread unread = Unread::kNothing;  // what a look at its unread bytes found, while listed
    std::uint64_t looked = 0;          // the MakeRoom turn of that look
    bool open = true;     // Close has not run: the descriptor is still this connection's
    bool counted = true;  // in srv.live: open, and not chosen to go
    size_t buffered = 0;  // counted in srv.buffered
    bool reading = false;  // counted in srv.reading: out of the lists to read a head
  } reg;

  // Describe fills req with the connection's addresses and its owner
  // lookup (known_only: KnownPeerOwner, for a request that lives under
  // conns_mu only).
  void Describe(Request& req, bool known_only = false);

  friend struct WriteProgress;

 private:
  enum class Next { kKeep, kClose, kLinger };  // what follows a request
  enum class BodyState { kNone, kUnread, kReading, kRead, kFailed };

  // request.cpp: the coroutines take no argument by value that needs
  // destroying: g++ 12 may destroy a temporary of a co_await expression
  // twice.
  bool Arrived() const;
  asio::awaitable<bool> Pace();
  asio::awaitable<Next> ReadHead(Clock::time_point deadline);
  asio::awaitable<Next> Serve();
  asio::awaitable<bool> RunOnHandlerThread(const std::function<void()>& fn, Lane lane,
                                           bool urgent);
  asio::awaitable<void> WriteAll(const std::string& data);
  asio::awaitable<void> WriteSimple(int status, std::string_view text);
  asio::awaitable<void> Linger();
  asio::awaitable<void> ReadBodyAsync(Request* req, std::shared_ptr<std::promise<base::Error>> p);
  // ReadBody is Request::ReadBody: it runs on a handler thread and waits for
  // the strand to read the body.
  base::Error ReadBody(Request& req);
  void StartBodyRead(Request* req, std::shared_ptr<std::promise<base::Error>> p);
  // Framing checks the head's body framing before anything runs: 0, or the
  // status of a refusal after which the connection cannot go on.
  int Framing() const;
  void OnChunkHeader(std::uint64_t size, std::string_view extensions, ErrorCode& ec);
  // LookAtHead judges a head still coming by its lines so far, once a line
  // with credentials has come whole (a few times at most).
  void LookAtHead();
  // SetDeadline closes the connection at t unless set again before; the
  // one timer is re-armed only when t comes earlier than its expiry.
  void SetDeadline(Clock::time_point t);
  void ArmTimer();
  // WriteDeadline is when a write that makes no progress from now on ends.
  Clock::time_point WriteDeadline() const;
  // WriteBegins and WriteEnds bracket a write: its deadline moves on
  // whenever the client took bytes since the last look.
  void WriteBegins();
  void WriteEnds();
  // Taken is how many of the bytes written the client has taken (acked).
  size_t Taken() const;
  void CheckInline(const Request& req, Clock::duration took);

  // admission.cpp: RankNow is the rank its state gives; File lists it at
  // that rank (or takes it out of the lists); Account counts what it
  // buffers against the untrusted budget. Strand only.
  Rank RankNow() const;
  // reading: taken out of the lists to read a head, which may end it.
  bool File(bool listed, bool reading = false);  // false when it was chosen to go
  bool OverCap() const;  // clients wait at the cap to be taken in
  void Account();

  // stream.cpp
  asio::awaitable<void> StreamBody(const std::shared_ptr<BufferedWriter>& w, Request& req,
                                   bool head);
  void Kick();
  void PumpStep();
  void FinishPump();

  // presence.cpp: Watch looks out for the client's leaving while a handler
  // or stream runs; Probe sends the request's one interim answer, and finds
  // a client gone by the reset that brought.
  void Watch();
  void StopWatch();
  void ClientGone();
  void Probe();
  void ProbeAfter(Clock::duration d);

  Server::State& srv_;                      // const
  const bool owners_;                       // const: the peer is the server's own user
  Socket sock_;                             // strand
  const int fd_;                            // const: sock_'s, for a look from any thread
  const Clock::time_point accepted_;        // const
  std::string remote_ip_, local_ip_;        // const
  int remote_port_ = 0, local_port_ = 0;    // const

  // The timers; strand. deadline_timer_ closes the connection at deadline_;
  // wake_ wakes the coroutine when what it waits for may have changed (a
  // handler's task ended, every pushed byte went out, a pump finished, a
  // paced turn came); beat_ is a pump's next run; probe_ the presence check.
  Timer deadline_timer_;
  Timer wake_;
  Timer beat_;
  Timer probe_;
  Clock::time_point deadline_ = kNever;  // strand
  Clock::time_point timer_at_ = kNever;  // strand: when deadline_timer_ fires; kNever: unarmed
  Clock::time_point drain_by_ = kNever;  // strand: at shutdown, a stream's last write ends by then
  bool write_deadline_ = false;  // strand: deadline_ is a write's, moved on by the client's progress
  size_t written_ = 0;           // strand: bytes the writes handed to the kernel
  size_t taken_ = 0;             // strand: of them, what the client had taken at the last look

  // The connection's standing; strand.
  bool closed_ = false;
  bool timed_out_ = false;     // a deadline closed it
  bool served_ = false;        // it carried a request
  bool trusted_ = false;       // one of its requests was trusted
  bool paced_ = false;         // its last request was not trusted
  bool in_head_ = false;       // part of a head has come, not yet the whole
  bool head_trusted_ = false;  // the head coming carries trusted credentials
  bool lingering_ = false;     // in Linger
  size_t accounted_ = 0;       // what reg.buffered holds for it

  // The request being read; strand.
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;  // the head and body being read
  // The parser keeps a reference to its chunk callback.
  std::function<void(std::uint64_t, boost::beast::string_view, ErrorCode&)> on_chunk_;
  size_t chunk_overhead_ = 0;  // of the body being read
  size_t head_used_ = 0;       // bytes of the head the parser took from buf_
  size_t looked_ = 0;          // LookAtHead has read buf_'s lines up to here,
  size_t buffered_creds_ = 0;  // found this many lines with credentials there,
  size_t creds_judged_ = 0;    // judged the head with this many in all,
  int looks_ = 0;              // this often
  BodyState body_ = BodyState::kNone;
  base::Error body_err_;
  base::Context::CancelFunc cancel_request_;  // ends the running request's ctx
  bool task_done_ = true;  // no handler-thread task of it runs

  // Presence while a handler or stream runs; strand.
  bool watching_ = false;
  bool watch_pending_ = false;
  bool peer_gone_ = false;
  bool may_probe_ = false;     // a handler runs and no byte of its answer went out
  bool interim_sent_ = false;  // the request had its one interim answer

  // Output. The write in flight is strand's; what waits for it is out's.
  struct Piece {  // bytes of the connection's own, or shared with others
    std::string own;
    SharedBytes shared;
    std::string_view bytes() const { return shared ? std::string_view(*shared) : own; }
  };
  bool writing_ = false;                              // strand
  std::vector<Piece> inflight_;                       // strand
  std::vector<asio::const_buffer> inflight_buffers_;  // strand
  std::mutex out_mu_;
  std::vector<Piece> pending_;  // out
  size_t queued_ = 0;           // out: pending_ and the write in flight
  bool kick_posted_ = false;    // out
  bool out_failed_ = false;     // out: nothing more goes out
  bool wake_on_drain_ = false;  // out: a pump waits for the backlog to shrink
  size_t stream_backlog_ = 0;   // out: set once a stream starts
  bool chunked_ = true;         // out: the stream's bytes go as chunks (not to HTTP/1.0)

  // A running pump, shared with the threads that wake it.
  std::mutex pump_mu_;
  std::shared_ptr<Pump> pump_;  // pump: released after Done
  bool pump_running_ = false;   // pump
  bool pump_again_ = false;     // pump
  bool pump_ended_ = false;     // pump
  bool pump_finished_ = false;  // strand: Done has run
  bool pump_refuses_ = false;   // strand: a HEAD answer, whose writer takes nothing
  std::optional<base::OnCancel> pump_on_cancel_;  // strand

  std::mutex owner_mu_;
  bool owner_known_ = false;       // owner
  std::optional<unsigned> owner_;  // owner
};

// StreamWriter hands a stream's writes to its connection.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(std::weak_ptr<Conn> conn, bool refuse) : conn_(std::move(conn)), refuse_(refuse) {}
  Header& header() override { return ignored_; }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view data) override;
  base::Error WriteShared(const SharedBytes& data) override;
  bool Flush() override { return !refuse_; }
  bool Backlogged() override;
  bool Stream(StreamFunc) override { return false; }

 private:
  std::weak_ptr<Conn> conn_;
  bool refuse_;
  Header ignored_;
};

}  // namespace internal
}  // namespace tv::api::http
