// Admission: the listener, the connection cap and who goes past it (with
// the peek at unread heads), the pacing of refused clients, the budget of
// untrusted bytes, and a connection's start and end in the registry.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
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
// At the cap the listener looks this often for clients waiting and for a
// connection that may go (a silent one comes of age), besides whenever a
// descriptor closes.
constexpr auto kRoomLook = std::chrono::milliseconds(10);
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
// While no client comes in, the descriptor limit is read again this often
// (each client taken in reads it too).
constexpr auto kLimitLook = std::chrono::seconds(2);

// NamesCredentials: a line of bytes after the first names credentials.
bool NamesCredentials(std::string_view bytes) {
  for (size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1))
    if (IsCredentialsLine(bytes.substr(at + 1))) return true;
  return false;
}

// Judge asks handler's Classify whether req, what a client sent but no
// network thread read yet, is trusted.
bool Judge(Request& req, const Handler& handler, const Describer& describe) {
  describe(req);
  Dispatch d;
  return RunCaught([&] { d = handler.DispatchOf(req); }) && d.trusted;
}

// Described tells what is known of conn without asking the kernel (nothing
// without conn).
Describer Described(Conn* conn) {
  return [conn](Request& req) {
    if (conn != nullptr) {
      conn->Describe(req, /*known_only=*/true);
    } else {
      req.peer_owner = [] { return std::optional<unsigned>(); };
    }
  };
}

// Backlog is how many clients wait in the listener's backlog to be taken
// in, as the kernel tells of a listening socket (1 when it cannot).
size_t Backlog(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 1;
  return info.tcpi_unacked;
}

// OnArrival is what a fresh connection sent already says of it (up to
// kArrivalPeekBytes); owner is its peer's user, as looked up already (for
// a cookie). A request without a credentials line costs one look; unless
// judged (room is short), kPart then stands for anything but trusted.
Unread OnArrival(int fd, const Handler& handler, bool judged, std::optional<unsigned> owner) {
  char buf[kArrivalPeekBytes];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return Unread::kNothing;
  const std::string_view bytes(buf, static_cast<size_t>(n));
  if (!NamesCredentials(bytes)) {
    // The handler's trust rests on credentials: without them a whole head
    // is untrusted, whatever it asks.
    if (!judged) return Unread::kPart;
    return bytes.find("\r\n\r\n") != std::string_view::npos ? Unread::kUntrusted : Unread::kPart;
  }
  return UnreadSays(bytes, handler,
                    [owner](Request& req) { req.peer_owner = [owner] { return owner; }; });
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
    RefreshCap();
    if (fds.load() >= cap) {
      co_await WaitForRoom();
      if (!acceptor.is_open()) break;
      continue;
    }
    ErrorCode ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    // Take in what waits in the backlog, within the cap as it is now (the
    // limit may have come down during the wait): a client behind a flood of
    // connections waits for few turns. Taken as bare descriptors, with the
    // peer's address: one that goes as it arrives costs little.
    RefreshCap();
    int err = ec ? ErrnoOf(ec) : 0;
    for (size_t i = 0; err == 0 && i < kAcceptBatch && fds.load() < cap; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        err = errno;
        break;
      }
      Admit(fd, peer);
    }
    if (err == 0 || err == EAGAIN || err == EWOULDBLOCK) continue;
    {
      std::lock_guard lock(mu);
      if (shut_down) break;
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors: make room, and pause rather than spin.
      MakeRoom(1);
      asio::steady_timer pause(accept_io, kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (err == ECONNABORTED || err == EPROTO || err == EPERM || err == EINTR) continue;
    ListenerEnded(
        base::Errorf("serving %s: the listener stopped: %w", addr, base::ErrnoError(err)));
    co_return;
  }
  ListenerEnded({});
}

asio::awaitable<void> Server::State::WaitForRoom() {
  for (;;) {
    const size_t waiting_clients = Backlog(acceptor.native_handle());
    // Set before fds is read: a descriptor that closes after the read
    // wakes the wait below.
    full.store(waiting_clients > 0);
    RefreshCap();
    if (fds.load() < cap || !acceptor.is_open()) break;
    MakeRoomFor(waiting_clients);
    ErrorCode ec;
    room_wake.expires_after(kRoomLook);
    co_await room_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  full.store(false);
}

void Server::State::MakeRoomFor(size_t waiting_clients) {
  size_t closing, open;
  {
    std::lock_guard lock(conns_mu);
    open = fds.load();
    closing = open > live ? open - live : 0;
  }
  // Past a cap that came down with the limit, the daemon's own files are
  // short of room: those past it go as well.
  const size_t past = open > cap ? open - cap : 0;
  const size_t want = std::min(waiting_clients + past, kRoomAhead);
  if (closing < want) MakeRoom(want - closing);
}

void Server::State::RefreshCap() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    if (cap != 0) return;  // as it was
    lim.rlim_cur = 1024;   // the usual default
  }
  const size_t files = lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(lim.rlim_cur);
  const size_t was = cap;
  cap = std::min(options.max_connections,
                 files > 2 * kReservedFiles ? files - kReservedFiles : files / 2);
  // Room is made a little below the cap: the connections chosen to go
  // close on the network threads, meanwhile new clients still come in.
  room_at = cap - std::min(kRoomAhead, cap / 16);
  if (was != 0 && was != cap)
    logging::Info("api server: the descriptor limit changed; connections are capped anew",
                  {{"addr", addr}, {"limit", files == SIZE_MAX ? -1 : static_cast<int64_t>(files)},
                   {"connections", static_cast<int64_t>(cap)}});
}

asio::awaitable<void> Server::State::WatchLimit() {
  for (;;) {
    ErrorCode ec;
    // Past the cap, those that go are seen off as they close.
    if (fds.load() > cap)
      limit_look.expires_after(kRoomLook);
    else
      limit_look.expires_after(kLimitLook);
    co_await limit_look.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open()) co_return;
    RefreshCap();
    MakeRoomFor(0);
  }
}

void Server::State::Closed() {
  fds.fetch_sub(1);
  if (full.load()) asio::post(accept_strand, [this] { room_wake.cancel(); });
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

void Server::State::Admit(int fd, const sockaddr_storage& peer) {
  bool crowded;  // past the room threshold with this one
  {
    std::lock_guard lock(conns_mu);
    crowded = live >= room_at;
  }
  // Who the peer is, as the kernel tells it for its socket (one targeted
  // query): the owner's connections rank first whatever they carry, so that
  // a first page load, which has no cookie yet, gets through a flood. The
  // two ends come from the accept and the listener where they can: each
  // system call counts under a flood.
  sockaddr_storage near = listen_addr;
  socklen_t len = sizeof near;
  if (!listen_one_address && ::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &len) != 0)
    near.ss_family = AF_UNSPEC;
  const std::optional<unsigned> owner = PeerOwnerOf(peer, near);
  const bool owners = owner && *owner == owner_uid;
  const Unread says = !owners && (crowded || options.trusted_network_threads > 0)
                          ? OnArrival(fd, handler, crowded, owner)
                          : Unread::kNothing;
  if (crowded && says == Unread::kUntrusted) {
    // A whole head without trusted credentials would be among the first to
    // go: it goes as it arrives, before it holds anything, and the backlog
    // drains at the listener's pace, not at the network threads'.
    ::close(fd);
    return;
  }
  // A token holder's, or the owner's, goes to the token holders' network
  // threads. The socket comes with a strand of its own: every operation on
  // the connection runs on it.
  const bool trusted =
      options.trusted_network_threads > 0 && (owners || says == Unread::kTrusted);
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Socket sock(asio::make_strand(trusted ? trusted_io : io));
  ErrorCode ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<Conn>(*this, std::move(sock), owner);
  {
    std::lock_guard lock(conns_mu);
    conn->reg.all_it = all.insert(all.end(), conn.get());
    ++live;
  }
  if (!trusted) conn->Arrive();
  if (crowded) MakeRoom(1, conn.get());
  asio::co_spawn(conn->strand(), conn->Run(), [conn](const std::exception_ptr&) {});
}

void Server::State::Doom(Conn& c) {
  Unlist(*this, c);
  if (c.reg.counted) --live;
  c.reg.counted = false;
  if (c.reg.reading) --reading;
  c.reg.reading = false;
}

size_t Server::State::MakeRoom(size_t n, Conn* spare) {
  std::vector<std::shared_ptr<Conn>> victims;  // released after the lock: their end takes it
  {
    std::lock_guard lock(conns_mu);
    const std::uint64_t turn = ++turns;
    const Clock::time_point now = Clock::now();
    auto list = [this](Rank r) -> std::list<Conn*>& { return ranks[static_cast<size_t>(r)]; };
    auto done = [&] { return victims.size() >= n; };
    auto take = [&](Conn& c) {
      if (&c == spare) return;
      std::shared_ptr<Conn> sp = c.weak_from_this().lock();
      if (!sp) return;  // ending already
      Doom(c);
      victims.push_back(std::move(sp));
    };
    // Walk calls fn on a list's connections, the longest listed first, until
    // fn says stop or enough were taken; one taken leaves the list, so the
    // walk steps on before fn runs.
    auto walk = [&](std::list<Conn*>& l, const auto& fn) {
      for (auto it = l.begin(); it != l.end() && !done();) {
        Conn& c = **it++;
        if (!fn(c)) break;
      }
    };
    // Look is what c's unread bytes say (of a head to come, or of the rest
    // of one part way). Nothing, or part of a head, may have grown since an
    // earlier look: those are looked at again, once a turn, within budget;
    // nullopt when that is spent. A whole head without the token, or
    // trusted credentials, stay as they are until read.
    auto look = [&](Conn& c, bool rest, size_t& budget) -> std::optional<Unread> {
      Conn::Registry& r = c.reg;
      if (r.unread != Unread::kNothing && r.unread != Unread::kPart) return r.unread;
      if (r.looked == turn) return r.unread;
      if (budget == 0) return std::nullopt;
      --budget;
      r.unread = rest ? c.PeekRest() : c.PeekUnread();
      r.looked = turn;
      return r.unread;
    };
    size_t looks = kPeekCandidates + 2 * n;

    // One that lingers, or whose requests were all refused.
    walk(list(Rank::kRefused), [&](Conn& c) {
      take(c);
      return true;
    });
    // Under a flood the network threads fall behind, and a new client's
    // request waits unread while its connection seems silent: the newest of
    // those, and of those no network thread has run yet (under a flood most
    // are the flood's, their heads whole and unread), are looked at. One
    // whose whole head is there without the token goes next.
    for (Rank rank : {Rank::kSilent, Rank::kArrived}) {
      std::list<Conn*>& waiting = list(rank);
      std::vector<Conn*> heads;
      size_t fresh = kPeekCandidates;
      for (auto it = waiting.rbegin(); !done() && fresh > 0 && it != waiting.rend(); ++it)
        if (look(**it, /*rest=*/false, fresh) == Unread::kUntrusted) heads.push_back(*it);
      for (Conn* c : heads)
        if (!done()) take(*c);
    }
    // One part way through a head without trusted credentials that has had
    // its time to bring them. One whose unread rest brings them never goes:
    // its token came and waits behind other connections' reads.
    walk(list(Rank::kPartial), [&](Conn& c) {
      if (c.reg.since > now - kPartialGrace) return false;  // the rest are younger
      if (look(c, /*rest=*/true, looks) == Unread::kPart) take(c);
      return true;
    });
    // One that has sent nothing for silent_grace, the one silent longest
    // first, of those run and those not run yet (each list in the order
    // listed). A client sends its request once connected: a younger one
    // gets its moment, and a token holder's is not taken for silent before
    // its head came.
    bool young = false;
    {
      std::list<Conn*>& silent = list(Rank::kSilent);
      std::list<Conn*>& arrived = list(Rank::kArrived);
      const Clock::time_point due = now - options.silent_grace;
      auto si = silent.begin(), ai = arrived.begin();
      while (!done() && (si != silent.end() || ai != arrived.end())) {
        const bool from_silent =
            ai == arrived.end() || (si != silent.end() && (*si)->reg.since <= (*ai)->reg.since);
        Conn& c = from_silent ? **si++ : **ai++;
        if (c.reg.since > due) {  // and so are all after it
          young = true;
          break;
        }
        std::optional<Unread> unread = look(c, /*rest=*/false, looks);
        if (unread == Unread::kNothing || unread == Unread::kUntrusted) take(c);
      }
    }
    // A younger head part way (its token may be in its next write), read
    // or unread, the longest waiting first.
    walk(list(Rank::kPartial), [&](Conn& c) {
      if (look(c, /*rest=*/true, looks) == Unread::kPart) take(c);
      return true;
    });
    for (Rank rank : {Rank::kSilent, Rank::kArrived}) {
      walk(list(rank), [&](Conn& c) {
        if (look(c, /*rest=*/false, looks) == Unread::kPart) take(c);
        return true;
      });
    }
    // A token holder's, only when no other is left, not even one too young
    // to go yet, or one out of the lists to read what came (the end of a
    // client that closed, say): that one may go soon instead.
    if (!young && reading == 0) {
      walk(list(Rank::kTrusted), [&](Conn& c) {
        take(c);
        return true;
      });
    }
  }
  for (const std::shared_ptr<Conn>& c : victims) c->Kill();
  return victims.size();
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

Unread UnreadSays(std::string_view bytes, const Handler& handler, const Describer& describe) {
  // Only whole lines are read: a credentials line cut short by the end of
  // bytes is not judged, whatever its value so far.
  std::optional<Request> req = HeadSoFar(bytes);
  if (!req) return Unread::kNothing;
  if (Judge(*req, handler, describe)) return Unread::kTrusted;
  // Part of a head may yet be a token holder's, its token in the next write.
  return bytes.find("\r\n\r\n") != std::string_view::npos ? Unread::kUntrusted
                                                            : Unread::kPart;
}

Unread RestSays(std::string_view bytes, const Handler& handler, const Describer& describe) {
  std::optional<Request> req = CredentialsSoFar(bytes);
  return req && Judge(*req, handler, describe) ? Unread::kTrusted : Unread::kPart;
}

// No lookup of the peer's owner in these, under the registry's lock or on
// the listener's thread: a head that only an owner's cookie makes trusted
// counts when the owner is known already.
Unread PeekUnread(int fd, const Handler& handler, Conn* conn) {
  char buf[kPeekBytes];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return Unread::kNothing;
  return UnreadSays(std::string_view(buf, static_cast<size_t>(n)), handler, Described(conn));
}

Unread PeekRest(int fd, const Handler& handler, Conn* conn) {
  char buf[kPeekBytes];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return Unread::kPart;
  return RestSays(std::string_view(buf, static_cast<size_t>(n)), handler, Described(conn));
}

Conn::Conn(Server::State& srv, Socket sock, std::optional<unsigned> owner)
    : srv_(srv),
      owners_(owner && *owner == srv.owner_uid),
      sock_(std::move(sock)),
      fd_(sock_.native_handle()),
      accepted_(Clock::now()),
      deadline_timer_(sock_.get_executor(), kNever),
      wake_(sock_.get_executor(), kNever),
      beat_(sock_.get_executor(), kNever),
      probe_(sock_.get_executor(), kNever) {
  srv_.fds.fetch_add(1);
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
  if (owner) {  // not asked again; one not found may be asked later
    owner_ = owner;
    owner_known_ = true;
  }
}

Conn::~Conn() {
  {
    std::lock_guard lock(srv_.conns_mu);
    srv_.Doom(*this);
    reg.open = false;
    srv_.all.erase(reg.all_it);
    srv_.conns_cv.notify_all();
  }
  if (!closed_) {  // it never ran
    ErrorCode ec;
    sock_.close(ec);
    srv_.Closed();
  }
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
  srv_.Closed();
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
  return internal::PeekRest(fd_, srv_.handler, this);
}

Rank Conn::RankNow() const {
  if (lingering_) return Rank::kRefused;
  if (trusted_ || head_trusted_ || owners_) return Rank::kTrusted;
  if (served_) return Rank::kRefused;
  return in_head_ ? Rank::kPartial : Rank::kSilent;
}

void Conn::Arrive() {
  // The owner's ranks with the token holders' from the start.
  const Rank rank = owners_ ? Rank::kTrusted : Rank::kArrived;
  std::lock_guard lock(srv_.conns_mu);
  std::list<Conn*>& list = srv_.ranks[static_cast<size_t>(rank)];
  reg.rank = rank;
  reg.since = Clock::now();
  reg.rank_it = list.insert(list.end(), this);
  reg.listed = true;
}

// Room is made when a client waits at the cap (WaitForRoom), not when a
// connection is filed: a flood past the cap would otherwise close
// connections as fast as it opens them, each one's own.
bool Conn::File(bool listed, bool reading) {
  const Rank rank = RankNow();
  std::lock_guard lock(srv_.conns_mu);
  if (!reg.counted) return false;  // going anyway
  reading = reading && !listed;
  if (reg.reading != reading) {
    if (reading)
      ++srv_.reading;
    else
      --srv_.reading;
    reg.reading = reading;
  }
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

bool Conn::OverCap() const { return srv_.full.load(); }

void Conn::Account() {
  // A head on its way is held partly by the parser, which took its first
  // lines, and partly in buf_.
  const size_t now =
      trusted_ || head_trusted_ || owners_ ? 0 : buf_.size() + (in_head_ ? head_used_ : 0);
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
