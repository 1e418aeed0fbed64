// Admission: the listener, the connection cap and who goes past it (with
// the peek at unread heads), the pacing of refused clients, the budget of
// untrusted bytes, and a connection's start and end in the registry.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/conn.h"
#include "api/http/sockowner.h"
#include "logging/log.h"

namespace tv::api::http {
namespace {

using namespace internal;

// After running out of descriptors, or after a fault in the accept loop,
// accepting pauses this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// Connections taken from the backlog at once, past the one awaited.
constexpr size_t kAcceptBatch = 256;
// At the cap, up to this many of the newest connections that seem silent
// are looked at (their unread bytes, up to kPeekBytes) before one goes: a
// client whose request the network threads have not read yet is not
// silent, and one whose whole head is there without the token goes first.
constexpr size_t kPeekCandidates = 8;
constexpr size_t kPeekBytes = 8 << 10;
// A head part way for longer than this has had its time to bring its
// token: it goes before a connection that sent nothing yet. A younger one
// may be a token holder's whose token is in its next write.
constexpr auto kPartialGrace = std::chrono::milliseconds(500);
// Refused clients' next requests are read at most kRefusedRate a second in
// all; a client that would wait longer than kRefusedWait is closed instead
// (with the connection cap, that many never wait: the cap bounds the wait).
constexpr double kRefusedRate = 2000;
constexpr auto kRefusedWait = std::chrono::seconds(30);

// A fresh connection's first bytes are looked at this far for credentials.
constexpr size_t kArrivalPeekBytes = 4 << 10;

// CarriesCredentials: a line in bytes names credentials; bytes' first
// line counts only when it starts there.
bool CarriesCredentials(std::string_view bytes, bool starts_a_line) {
  if (starts_a_line && IsCredentialsLine(bytes)) return true;
  for (size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1))
    if (IsCredentialsLine(bytes.substr(at + 1))) return true;
  return false;
}

// TrustedOnArrival tells whether what a fresh connection sent already
// carries credentials the handler trusts. No other thread holds the
// connection yet, so its descriptor is asked for the peer's owner (for a
// cookie). A request without a credentials line costs one look: the
// handler's trust rests on them, as for a head part way.
bool TrustedOnArrival(int fd, const Handler& handler) {
  char buf[kArrivalPeekBytes];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  const std::string_view bytes(buf, static_cast<size_t>(n));
  if (!CarriesCredentials(bytes, /*starts_a_line=*/false)) return false;
  std::optional<Request> req = HeadSoFar(bytes);
  if (!req) return false;
  req->peer_owner = [fd] { return PeerOwner(fd); };
  Dispatch d;
  return RunCaught([&] { d = handler.DispatchOf(*req); }) && d.trusted;
}

// Unlist takes c out of the rank and buffering lists; under conns_mu.
void Unlist(Server::State& srv, Conn& c) {
  Conn::Registry& r = c.reg;
  if (r.listed) srv.ranks[static_cast<size_t>(r.rank)].erase(r.rank_it);
  r.listed = false;
  if (r.buffered > 0) {
    srv.buffering.erase(r.buffer_it);
    srv.buffered -= r.buffered;
    r.buffered = 0;
  }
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
      MakeRoom(nullptr);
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
  const bool trusted =
      options.trusted_network_threads > 0 && TrustedOnArrival(sock.native_handle(), handler);
  if (trusted) {
    // To the token holders' network threads: the socket moves before any
    // operation on it has begun.
    const tcp::endpoint local = sock.local_endpoint(ec);
    if (!ec) {
      Socket moved(asio::make_strand(trusted_io));
      const int fd = sock.release(ec);
      if (ec) return;  // closed with the socket
      moved.assign(local.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      sock = std::move(moved);
    }
  }
  auto conn = std::make_shared<Conn>(*this, std::move(sock));
  bool over;
  {
    std::lock_guard lock(conns_mu);
    conn->reg.all_it = all.insert(all.end(), conn.get());
    over = ++live > cap;
  }
  if (!trusted) conn->Arrive();
  if (over) MakeRoom(conn.get());
  asio::co_spawn(conn->strand(), conn->Run(), [conn](const std::exception_ptr&) {});
}

void Server::State::Doom(Conn& c) {
  Unlist(*this, c);
  if (c.reg.counted) --live;
  c.reg.counted = false;
}

void Server::State::MakeRoom(Conn* spare) {
  std::shared_ptr<Conn> victim;  // released after the lock: its end takes the lock
  {
    std::lock_guard lock(conns_mu);
    auto take = [&](Conn* c) {
      if (c == spare) return false;
      victim = c->weak_from_this().lock();
      if (!victim) return false;  // ending already
      Doom(*c);
      return true;
    };
    auto list = [this](Rank r) -> std::list<Conn*>& { return ranks[static_cast<size_t>(r)]; };
    bool found = false;
    for (Conn* c : list(Rank::kRefused))
      if ((found = take(c))) break;
    // Under a flood the network threads fall behind, and a new client's
    // request waits unread while its connection seems silent: the newest
    // of those are looked at (their unread bytes). One whose whole head is
    // there without the token goes next; one with the token stays, however
    // new. What a look found is kept while the connection stays listed: a
    // whole head unread stays as it is, and one with the token trusted.
    // The same for those no network thread has run yet: under a flood
    // most are the flood's, their heads whole and unread.
    auto untrusted_unread = [&](std::list<Conn*>& waiting) {
      size_t fresh = 0;
      for (auto it = waiting.rbegin(); !found && fresh < kPeekCandidates && it != waiting.rend();
           ++it) {
        Conn& c = **it;
        if (&c == spare) continue;
        if (c.reg.unread == Unread::kNothing || c.reg.unread == Unread::kPart) {
          c.reg.unread = c.PeekUnread();
          ++fresh;
        }
        if (c.reg.unread == Unread::kUntrusted) found = take(&c);
      }
    };
    std::list<Conn*>& silent = list(Rank::kSilent);
    untrusted_unread(silent);
    untrusted_unread(list(Rank::kArrived));
    // Then, in turn: one part way through a head without the token that
    // has had its time; the newest of those that sent nothing sure yet,
    // since a client sends its request as soon as it has connected, and
    // one that waited longest is about to (a silent one ends at its head's
    // deadline); a younger head part way, the longest waiting first, read
    // or not. A head part way whose rest, unread yet, names credentials
    // never goes: its token may have come and wait behind other
    // connections' reads, and once read it is judged like any other.
    size_t looks = 0;
    auto credentials_unread = [&looks](Conn& c) {
      if (c.reg.unread == Unread::kNothing && looks < kPeekCandidates) {
        ++looks;
        c.reg.unread = c.PeekRest();
      }
      return c.reg.unread == Unread::kCredentials;
    };
    std::list<Conn*>& partial = list(Rank::kPartial);
    const Clock::time_point due = Clock::now() - kPartialGrace;
    // (A taken connection leaves its list: a loop over it ends there.)
    for (Conn* c : partial)
      if (found || c->reg.since > due || (!credentials_unread(*c) && (found = take(c)))) break;
    for (auto it = silent.rbegin(); !found && it != silent.rend(); ++it)
      if ((*it)->reg.unread == Unread::kNothing || (*it)->reg.unread == Unread::kUntrusted)
        found = take(*it);
    for (Conn* c : partial)
      if (found || (!credentials_unread(*c) && (found = take(c)))) break;
    for (Conn* c : silent)
      if (found || (c->reg.unread == Unread::kPart && (found = take(c)))) break;
    for (Conn* c : list(Rank::kTrusted))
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

void Server::State::Released() {
  if (!options.on_request) return;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = last_release_note.load(std::memory_order_relaxed);
  if (now - last < std::chrono::duration_cast<Clock::duration>(kReleaseNote).count()) return;
  if (!last_release_note.compare_exchange_strong(last, now)) return;  // another thread's turn
  options.on_request();
}

namespace internal {

Unread PeekUnread(int fd, const Handler& handler, Conn* conn) {
  char buf[kPeekBytes];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return Unread::kNothing;
  const std::string_view bytes(buf, static_cast<size_t>(n));
  std::optional<Request> req = HeadSoFar(bytes);
  if (!req) return Unread::kNothing;
  // No lookup of the peer's owner here, under the registry's lock or on the
  // listener's thread: a head that only an owner's cookie makes trusted
  // counts when the owner is known already.
  if (conn != nullptr) {
    conn->Describe(*req, /*known_only=*/true);
  } else {
    req->peer_owner = [] { return std::optional<unsigned>(); };
  }
  Dispatch d;
  if (RunCaught([&] { d = handler.DispatchOf(*req); }) && d.trusted) return Unread::kTrusted;
  // Part of a head may yet be a token holder's, its token in the next write.
  return bytes.find("\r\n\r\n") != std::string_view::npos ? Unread::kUntrusted
                                                            : Unread::kPart;
}

Conn::Conn(Server::State& srv, Socket sock)
    : srv_(srv),
      sock_(std::move(sock)),
      fd_(sock_.native_handle()),
      accepted_(Clock::now()),
      deadline_timer_(sock_.get_executor(), kNever),
      wake_(sock_.get_executor(), kNever),
      beat_(sock_.get_executor(), kNever),
      probe_(sock_.get_executor(), kNever) {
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

Conn::~Conn() {
  std::lock_guard lock(srv_.conns_mu);
  srv_.Doom(*this);
  reg.open = false;
  srv_.all.erase(reg.all_it);
  srv_.conns_cv.notify_all();
}

void Conn::Kill() {
  asio::post(strand(), [self = shared_from_this()] { self->Close(); });
}

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  {
    // Marked under the lock before the descriptor closes: the peek, which
    // holds the lock, never reads a number the listener handed on since.
    std::lock_guard lock(srv_.conns_mu);
    srv_.Doom(*this);
    reg.open = false;
  }
  ErrorCode ec;
  sock_.close(ec);
  deadline_timer_.cancel();
  wake_.cancel();
  beat_.cancel();
  probe_.cancel();
  {
    std::lock_guard lock(out_mu_);
    out_failed_ = true;
    pending_.clear();
  }
  inflight_buffers_.clear();
  if (cancel_request_) cancel_request_();
  EndStream();
  srv_.Released();
}

std::optional<unsigned> Conn::PeerOwner() {
  {
    std::lock_guard lock(owner_mu_);
    if (owner_known_) return owner_;
  }
  // Asked without the lock, so that KnownPeerOwner never waits for the kernel.
  std::optional<unsigned> owner = SocketOwner(remote_ip_, remote_port_, local_ip_, local_port_);
  std::lock_guard lock(owner_mu_);
  if (!owner_known_) {
    owner_ = owner;
    owner_known_ = true;
  }
  return owner_;
}

std::optional<unsigned> Conn::KnownPeerOwner() {
  std::lock_guard lock(owner_mu_);
  return owner_known_ ? owner_ : std::nullopt;
}

void Conn::Describe(Request& req, bool known_only) {
  req.remote_ip = remote_ip_;
  req.remote_port = remote_port_;
  req.remote_addr = JoinHostPort(remote_ip_, remote_port_);
  req.local_ip = local_ip_;
  req.local_port = local_port_;
  if (known_only) {
    // The request lives under conns_mu, which keeps this connection.
    req.peer_owner = [this] { return KnownPeerOwner(); };
    return;
  }
  req.peer_owner = [weak = weak_from_this()]() -> std::optional<unsigned> {
    std::shared_ptr<Conn> c = weak.lock();
    if (!c) return std::nullopt;
    return c->PeerOwner();
  };
}

Unread Conn::PeekUnread() {
  if (!reg.open) return Unread::kNothing;
  return internal::PeekUnread(fd_, srv_.handler, this);
}

Unread Conn::PeekRest() {
  if (!reg.open) return Unread::kNothing;
  char buf[kPeekBytes];
  const ssize_t n = recv(fd_, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return Unread::kPart;
  // The rest starts where the reading stopped, most often a line's start.
  return CarriesCredentials(std::string_view(buf, static_cast<size_t>(n)), /*starts_a_line=*/true)
             ? Unread::kCredentials
             : Unread::kPart;
}

Rank Conn::RankNow() const {
  if (lingering_) return Rank::kRefused;
  if (trusted_ || head_trusted_) return Rank::kTrusted;
  if (served_) return Rank::kRefused;
  return in_head_ ? Rank::kPartial : Rank::kSilent;
}

void Conn::Arrive() {
  std::lock_guard lock(srv_.conns_mu);
  std::list<Conn*>& list = srv_.ranks[static_cast<size_t>(Rank::kArrived)];
  reg.rank = Rank::kArrived;
  reg.since = Clock::now();
  reg.rank_it = list.insert(list.end(), this);
  reg.listed = true;
}

// Room is made when a connection comes (Admit), not when one is filed: a
// flood past the cap would otherwise close connections as fast as it
// opens them, each one's own.
bool Conn::File(bool listed) {
  const Rank rank = RankNow();
  std::lock_guard lock(srv_.conns_mu);
  if (!reg.counted) return false;  // going anyway
  if (reg.listed && (!listed || reg.rank != rank)) {
    srv_.ranks[static_cast<size_t>(reg.rank)].erase(reg.rank_it);
    reg.listed = false;
  }
  reg.unread = Unread::kNothing;  // what was unread has been read since
  if (listed && !reg.listed) {
    std::list<Conn*>& list = srv_.ranks[static_cast<size_t>(rank)];
    reg.rank = rank;
    reg.since = Clock::now();
    reg.rank_it = list.insert(list.end(), this);
    reg.listed = true;
  }
  return true;
}

bool Conn::OverCap() const {
  std::lock_guard lock(srv_.conns_mu);
  return srv_.live > srv_.cap;
}

void Conn::Account() {
  // A head on its way is held partly by the parser, which took its first
  // lines, and partly in buf_.
  const size_t now = trusted_ || head_trusted_ ? 0 : buf_.size() + (in_head_ ? head_used_ : 0);
  if (now == accounted_) return;
  accounted_ = now;
  std::vector<std::shared_ptr<Conn>> over;  // released after the lock
  {
    std::lock_guard lock(srv_.conns_mu);
    if (!reg.counted) return;
    // One that grows keeps its place: the longest buffering go first.
    if (reg.buffered > 0 && now == 0) srv_.buffering.erase(reg.buffer_it);
    if (reg.buffered == 0 && now > 0)
      reg.buffer_it = srv_.buffering.insert(srv_.buffering.end(), this);
    srv_.buffered = srv_.buffered - reg.buffered + now;
    reg.buffered = now;
    while (srv_.buffered > srv_.options.untrusted_buffer_budget && !srv_.buffering.empty()) {
      Conn* c = srv_.buffering.front();
      if (std::shared_ptr<Conn> sp = c->weak_from_this().lock()) over.push_back(std::move(sp));
      srv_.Doom(*c);
    }
  }
  for (const std::shared_ptr<Conn>& c : over) c->Kill();
}

}  // namespace internal
}  // namespace tv::api::http
