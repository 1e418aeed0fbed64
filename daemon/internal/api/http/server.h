#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tv::api::http {

// The server's limits. No client, however slow or however many, holds a
// thread: connections wait on a few network threads, and handlers run on a
// bounded pool (or on a network thread, when the handler says it never
// blocks).

// kNetworkThreads run every connection's reads, writes and time-outs, but
// for those of clients whose first request came with the token (or the
// owner's cookie) already when they were taken in: kTrustedNetworkThreads
// of their own run those, so that under a flood of other clients a token
// holder's request never waits behind theirs.
inline constexpr size_t kNetworkThreads = 2;
inline constexpr size_t kTrustedNetworkThreads = 1;
// kHandlerThreads is the most threads that run handlers; further requests
// wait for a free one, a trusted client's before the others'. The other
// lanes (see Lane) have pools of their own: requests that may block for
// long (git, providers) kBlockingThreads, a session's input kInputThreads,
// the native folder chooser kChooserThreads. However many requests of one
// lane hang, the other lanes are still answered, and together they keep
// the daemon's thread count bounded whatever the number of sessions.
// Handler threads start as requests need them; one idle for kHandlerIdle
// ends, down to kHandlerFloor (quick lane only), so a quiet daemon keeps
// few stacks.
inline constexpr size_t kHandlerThreads = 12;
inline constexpr size_t kBlockingThreads = 8;
inline constexpr size_t kInputThreads = 4;
inline constexpr size_t kChooserThreads = 2;
inline constexpr size_t kHandlerFloor = 2;
inline constexpr std::chrono::seconds kHandlerIdle{20};
// Each deadline belongs to one phase and ends with it; none bounds a
// handler, which runs as long as its own work (a request's ctx ends when
// its client goes). kHeadTimeout bounds the whole request head, from its
// first byte (from the connection's start for its first request), however
// slowly it trickles in.
inline constexpr std::chrono::seconds kHeadTimeout{20};
// kIdleTimeout closes a kept-alive connection that sends no next request,
// counted from the end of the last answer.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// kBodyTimeout bounds the reading of a whole request body.
inline constexpr std::chrono::seconds kBodyTimeout{20};
// kWriteTimeout drops a client that takes no bytes of a write for this long;
// one that keeps taking bytes, however slowly, is never cut.
inline constexpr std::chrono::seconds kWriteTimeout{20};
// kLingerTime: a connection closed with request bytes unread (after a
// refusal, or a body left unread) reads and drops what still comes for this
// long, so that the client reads the answer rather than a reset. A
// lingering connection holds no buffer, and it is the first to go at the
// cap.
inline constexpr std::chrono::seconds kLingerTime{2};
// kMaxHeaderFields and kMaxHeaderBytes cap a request head (431 past them).
inline constexpr size_t kMaxHeaderFields = 128;
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
// kMaxBody caps every request body, chunked or not (413 past it).
inline constexpr size_t kMaxBody = 1 << 20;
// kMaxChunkOverhead caps what a chunked body carries besides its data: the
// chunk-size lines with their extensions, and the trailer (400 past it, and
// the connection closes).
inline constexpr size_t kMaxChunkOverhead = 16 << 10;
// kMaxConnections caps open connections; a lower descriptor limit lowers
// the cap, so that kReservedFiles descriptors are always left for the
// daemon's own files, pipes, children and bridges. The limit is the one in
// force now: read again as clients come in and every few seconds, so that
// one lowered on a running daemon lowers the cap (and connections past it
// that may go are closed). A client is taken in only below the cap: at the
// cap it waits in the listener's backlog while a connection that waits is
// closed for it. From a little below the cap on, each client taken in has
// a connection that waits closed for it, and one whose whole head came
// without trusted credentials is closed as it arrives, unanswered, unless
// its peer's socket is the server's own user's: the kernel is asked whose
// each connection's peer is, and the owner's rank with the token holders'
// whatever they carry (a first page load has no cookie yet). Connections that wait go in this order: one that
// lingers or whose requests were all refused (not trusted), the longest
// waiting first; one of the newest that sent nothing we read yet, or that no
// network thread has run yet, whose whole head waits unread without trusted
// credentials (a look at its unread bytes); one part way through a head
// whose lines so far carry no trusted credentials, for half a second or
// more (the longest waiting first); one that has sent nothing for at least
// kSilentGrace, the longest silent first; then a younger head part way (its
// token may be in its next write), unread or not; never a head part way
// whose unread rest brings trusted credentials; and one that carried a
// trusted request, or whose head so far is trusted, only when no other is
// left, not even one too young to go (the longest waiting first).
// Credentials count only when their value is right. A connection whose
// handler or stream runs is never closed for room, and one refused while
// clients wait at the cap does not linger. Requests of a client whose last
// one was not trusted are read at a bounded rate, all such clients
// together.
inline constexpr size_t kMaxConnections = 4096;
// kReservedFiles is how many descriptors, of the process's limit, are never
// given to connections (half the limit when it is below twice as many).
inline constexpr size_t kReservedFiles = 256;
// kSilentGrace is how long a new connection may send nothing before it may
// be closed for room: a client between its connect and its first write
// (a browser's early connection, a client on a busy machine) gets its
// moment.
inline constexpr std::chrono::milliseconds kSilentGrace{50};
// kUntrustedBufferBudget bounds the bytes buffered, all together, by
// connections that have not shown trusted credentials (heads on their way,
// requests sent ahead): past it the longest buffering of them are closed.
inline constexpr size_t kUntrustedBufferBudget = 16 << 20;
// kStreamBacklog is how far a streaming client may fall behind, in bytes
// not yet taken by the kernel: past it the stream ends and the client goes.
// Bytes shared with other streams (SharedBytes) count once they are sent.
inline constexpr size_t kStreamBacklog = 1 << 20;
// kStreamCatchUp is the backlog past which a stream's writer reports
// Backlogged, so that its pump holds back until the client catches up.
inline constexpr size_t kStreamCatchUp = 64 << 10;

// ServerOptions are the limits of a Server; the defaults are the daemon's.
struct ServerOptions {
  size_t network_threads = kNetworkThreads;
  size_t trusted_network_threads = kTrustedNetworkThreads;
  size_t handler_threads = kHandlerThreads;
  size_t blocking_threads = kBlockingThreads;
  size_t input_threads = kInputThreads;
  size_t chooser_threads = kChooserThreads;
  size_t handler_floor = kHandlerFloor;
  std::chrono::milliseconds handler_idle = kHandlerIdle;
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  size_t max_header_fields = kMaxHeaderFields;
  size_t max_header_bytes = kMaxHeaderBytes;
  size_t max_body = kMaxBody;
  size_t max_chunk_overhead = kMaxChunkOverhead;
  std::chrono::milliseconds linger_time = kLingerTime;
  size_t max_connections = kMaxConnections;
  // owner is the user whose clients rank first at the cap, whatever they
  // carry (the user of the peer's socket, as the kernel tells it); unset:
  // the process's effective user.
  std::optional<unsigned> owner;
  std::chrono::milliseconds silent_grace = kSilentGrace;
  size_t untrusted_buffer_budget = kUntrustedBufferBudget;
  size_t stream_backlog = kStreamBacklog;
  size_t stream_catch_up = kStreamCatchUp;
  // on_request runs on a network thread after every answered request, and
  // when connections close (at most one call per kReleaseNote), answered
  // or not: for a memory trim after a burst. It must be quick and never
  // block.
  std::function<void()> on_request;
  // inline_limit, when above zero, times every handler that runs inline on
  // a network thread (Dispatch::runs_inline): one that takes longer held
  // every connection of that thread, a fault of its Classify, and
  // on_slow_inline is told (a logged error when it is unset). Off in the
  // daemon; the server's tests turn it on.
  std::chrono::milliseconds inline_limit{0};
  std::function<void(const Request& r, std::chrono::nanoseconds took)> on_slow_inline;
};

// kReleaseNote is how often at most closing connections call on_request;
// far below the trim's wait for quiet, so the trim after a burst of closes
// comes after the last of them.
inline constexpr std::chrono::milliseconds kReleaseNote{100};

// Server serves one Handler on one TCP listener. Every request's ctx ends
// when its client goes, when the context given to Listen ends, or at
// Shutdown.
class Server {
 public:
  // Listen binds host:port (host a numeric IP address, port 0 for any free
  // one) and starts serving handler. Errors name the address and the system's
  // reason ("listen tcp 127.0.0.1:80: bind: permission denied").
  static base::Result<std::unique_ptr<Server>> Listen(const base::Context& ctx,
                                                      std::string_view host, int port,
                                                      Handler handler, ServerOptions options = {});
  // Bind is Listen in two steps, for a handler that needs the bound address:
  // connections wait in the backlog until Serve starts answering them.
  static base::Result<std::unique_ptr<Server>> Bind(const base::Context& ctx, std::string_view host,
                                                    int port, ServerOptions options = {});
  // Serve starts answering with handler; call it once, after Bind.
  void Serve(Handler handler);
  // ~Server runs Shutdown with a grace of 5 seconds unless it ran already
  // (a second grace is never waited), closes what is left and waits for
  // the handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // addr is the bound address, "host:port" with the actual port.
  const std::string& addr() const;
  int port() const;
  // connections is how many connections are open now; handler_threads how
  // many handler threads exist now, in every lane.
  size_t connections() const;
  // descriptors is how many connections' descriptors are open now (one
  // closed may still be a connection a moment longer).
  size_t descriptors() const;
  size_t handler_threads() const;
  // waiting is how many open connections may be closed for room now (they
  // wait for a request or a head's end, or linger); untrusted_buffered the
  // bytes counted against untrusted_buffer_budget.
  size_t waiting() const;
  size_t untrusted_buffered() const;

  // Wait blocks while the server serves: an empty Error once ctx ends (or
  // Shutdown ran), the server's error when it stopped serving on its own.
  base::Error Wait(const base::Context& ctx);
  // Shutdown stops accepting, ends every request's ctx (so streams end) and
  // waits up to grace for the requests in flight. DeadlineExceeded when some
  // were still running; their connections are then closed, and the
  // destructor waits for their handlers. It runs once: a later call gives
  // the first one's answer at once.
  base::Error Shutdown(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tv::api::http
