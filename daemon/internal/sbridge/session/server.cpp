#include "sbridge/session/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/queue.h"
#include "base/strings.h"
#include "sbridge/capture/capture.h"
#include "sbridge/session/server_client.h"

namespace tv::sbridge::session {

namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;
// Resets a terminal's background colour (OSC 111).
constexpr std::string_view kResetBackground = "\x1b]111\x07";
// Pause before accepting again when descriptors or memory ran out.
constexpr int kAcceptBackoffMs = 50;
// Time the error line of a send that ran out of time gets to be written.
constexpr base::Duration kLateAnswerTimeout = std::chrono::seconds(1);
// Longest grace a stop may ask for.
constexpr base::Duration kMaxStopGrace = std::chrono::hours(24);

// CopyToAgent copies conn's input to the agent until the end of the stream
// (success) or a failure of either side.
base::Error CopyToAgent(proto::Conn& conn, Session::Writer to) {
  std::string buf(kCopyBufferSize, '\0');
  for (;;) {
    base::Result<size_t> n = conn.Read(buf.data(), buf.size());
    if (!n.ok()) return base::Is(n.error(), base::ErrEOF) ? base::Error() : n.error();
    base::Result<size_t> w = to.Write(std::string_view(buf.data(), *n));
    if (!w.ok()) return w.error();
  }
}

}  // namespace

// Watcher is one watch connection: its client wants kChanged once the
// screen's seq is no longer the one it armed with.
struct Server::Watcher {
  std::shared_ptr<proto::Conn> conn;
  bool armed = false;  // guarded by watch_mu_
  uint64_t gen = 0;    // the Generation armed with; guarded by watch_mu_
  std::string in;      // a line begun; the accept thread's own
};

// Worker is one thread of the server's; finished ones are joined by the
// next Spawn or at Shutdown.
struct Server::Worker {
  std::jthread thread;
  bool done = false;  // guarded by workers_mu_
};

Server::Server(Session& session)
    : sess_(session),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      watched_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

Server::~Server() { Shutdown(); }

void Server::Serve(std::shared_ptr<proto::Listener> listener) {
  bool start = false;
  {
    std::lock_guard lock(conns_mu_);
    if (shut_) {
      listener->Close();
      return;
    }
    std::erase_if(listeners_, [](const auto& l) { return l->closed(); });
    listeners_.insert(listener);
    current_ = listener;
    start = !accepting_;
    accepting_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (start && !Spawn("sbridge-accept", false, [this] { AcceptLoop(); })) {
    listener->Close();
    std::lock_guard lock(conns_mu_);
    listeners_.erase(listener);
    current_.reset();
    accepting_ = false;
  }
}

void Server::AcceptLoop() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Watcher>> polled;
  bool backoff = false;  // out of descriptors: accept again a little later
  for (;;) {
    std::shared_ptr<proto::Listener> ln;
    {
      std::lock_guard lock(conns_mu_);
      if (shut_) break;
      ln = current_;
    }
    AdoptWatchers();
    fds.assign(1, {wake_.get(), POLLIN, 0});
    const bool listening = ln && !ln->closed() && !backoff;
    if (listening) fds.push_back({ln->fd(), POLLIN, 0});
    {
      std::lock_guard lock(watch_mu_);
      polled = watchers_;
    }
    for (const auto& w : polled) fds.push_back({w->conn->fd(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), backoff ? kAcceptBackoffMs : -1);
    backoff = false;
    if (n < 0) continue;  // EINTR, or no memory: the next round tries again
    if (fds[0].revents != 0) {
      uint64_t drained;
      (void)!::read(wake_.get(), &drained, sizeof drained);
    }
    const size_t first_watcher = listening ? 2 : 1;
    if (listening && fds[1].revents != 0) {
      base::Result<std::unique_ptr<proto::Conn>> conn = ln->TryAccept();
      if (!conn.ok() || !*conn) {
        backoff = conn.ok();  // nothing after all, or no descriptor: look again shortly
      } else {
        std::shared_ptr<proto::Conn> c = std::move(*conn);
        // Past the cap, or with no thread to be had, it is closed at once.
        if (!AnswerInline(c)) (void)Spawn("sbridge-conn", true, [this, c] { Handle(c); });
      }
    }
    std::vector<std::shared_ptr<Watcher>> gone;
    for (size_t k = 0; k < polled.size(); ++k) {
      if (fds[first_watcher + k].revents != 0 && !ReadWatcher(*polled[k])) gone.push_back(polled[k]);
    }
    if (!gone.empty()) {
      bool none = false;
      {
        std::lock_guard lock(watch_mu_);
        for (const auto& w : gone) {
          w->conn->Shutdown();
          std::erase(watchers_, w);
        }
        none = watchers_.empty();
      }
      if (none) SetWatched(false);
    }
  }
  std::lock_guard lock(conns_mu_);
  accepting_ = false;
}

void Server::AddWatcher(std::shared_ptr<proto::Conn> conn) {
  {
    std::lock_guard lock(watch_mu_);
    pending_watchers_.push_back(std::move(conn));
  }
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Server::AdoptWatchers() {
  std::vector<std::shared_ptr<proto::Conn>> adopt;
  bool any = false;
  {
    std::lock_guard lock(watch_mu_);
    adopt.swap(pending_watchers_);
    for (std::shared_ptr<proto::Conn>& conn : adopt) {
      if (watchers_.size() >= kMaxWatchers) {
        watchers_.front()->conn->Shutdown();
        watchers_.erase(watchers_.begin());
      }
      auto w = std::make_shared<Watcher>();
      w->conn = std::move(conn);
      watchers_.push_back(std::move(w));
    }
    any = !watchers_.empty();
  }
  if (any) SetWatched(true);
}

bool Server::ReadWatcher(Watcher& w) {
  char buf[proto::kMaxLineLen];
  const ssize_t n = ::recv(w.conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (n < 0) return true;
  w.in.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = w.in.find('\n')) != std::string::npos;) {
    std::string_view line(w.in.data(), nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() == 2 && fields[0] == proto::kArm) {
      std::lock_guard lock(watch_mu_);
      Arm(w, fields[1]);
    } else if (fields.size() == 1 && fields[0] == proto::kRestore && restore_) {
      restore_();
    }  // anything else is ignored
    w.in.erase(0, nl + 1);
  }
  return w.in.size() < proto::kMaxLineLen;  // a line that long is no line of ours
}

void Server::Arm(Watcher& w, std::string_view seq) {
  capture::Capture& cap = sess_.Capture();
  std::optional<uint64_t> gen = cap.GenerationOf(seq);
  w.armed = false;
  if (gen && *gen == cap.Generation()) {
    w.armed = true;
    w.gen = *gen;
    return;
  }
  // Changed already (or a seq of another bridge): say so at once.
  const std::string line = std::string(proto::kChanged) + "\n";
  if (::send(w.conn->fd(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    w.conn->Shutdown();  // the accept thread sees it end and drops it
  }
}

void Server::Notify() {
  std::lock_guard lock(watch_mu_);
  bool armed = false;
  for (const auto& w : watchers_) armed = armed || w->armed;
  if (!armed) return;
  const uint64_t gen = sess_.Capture().Generation();
  const std::string line = std::string(proto::kChanged) + "\n";
  for (const auto& w : watchers_) {
    if (!w->armed || w->gen == gen) continue;
    w->armed = false;
    if (::send(w->conn->fd(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size())) {
      w->conn->Shutdown();
    }
  }
}

void Server::OnRestore(std::function<void()> restore) { restore_ = std::move(restore); }

bool Server::Watched() const {
  std::lock_guard lock(watch_mu_);
  return !watchers_.empty();
}

void Server::SetWatched(bool watched) {
  {
    std::lock_guard lock(watch_mu_);
    if (watched_ == watched) return;
    watched_ = watched;
  }
  const uint64_t one = 1;
  (void)!::write(watched_fd_.get(), &one, sizeof one);
}

void Server::DrainWatched() {
  uint64_t n;
  (void)!::read(watched_fd_.get(), &n, sizeof n);
}

bool Server::Spawn(const char* name, bool conn, std::function<void()> fn) {
  std::list<Worker> reaped;  // joined once the lock is released
  std::lock_guard lock(workers_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) reaped.splice(reaped.end(), workers_, it);
    it = next;
  }
  if (conn && live_conns_ >= kMaxConnections) return false;
  auto it = workers_.emplace(workers_.end());
  try {
    it->thread = std::jthread([this, it, name, conn, fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), name);
      fn();
      std::lock_guard done_lock(workers_mu_);
      it->done = true;
      --live_;
      if (conn) --live_conns_;
      workers_cv_.notify_all();
    });
  } catch (const std::system_error&) {  // no thread to be had
    workers_.erase(it);
    return false;
  }
  ++live_;
  if (conn) ++live_conns_;
  return true;
}

void Server::JoinWorkers() {
  std::list<Worker> all;  // joined once the lock is released
  std::unique_lock lock(workers_mu_);
  workers_cv_.wait(lock, [this] { return live_ == 0; });
  all.swap(workers_);
}

bool Server::Track(proto::Conn* conn) {
  std::lock_guard lock(conns_mu_);
  conns_.insert(conn);
  return !shut_;
}

void Server::Untrack(proto::Conn* conn) {
  std::lock_guard lock(conns_mu_);
  conns_.erase(conn);
}

void Server::Shutdown() {
  std::vector<std::shared_ptr<proto::Listener>> listeners;
  {
    std::lock_guard lock(conns_mu_);
    shut_ = true;
    listeners.assign(listeners_.begin(), listeners_.end());
    for (proto::Conn* c : conns_) c->Shutdown();
  }
  for (const auto& l : listeners) l->Close();
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  {
    std::lock_guard lock(watch_mu_);
    for (const auto& w : watchers_) w->conn->Shutdown();
    for (const auto& c : pending_watchers_) c->Shutdown();
  }
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(client_);
  }
  if (c) Drop(*c);
  cancel_();
  JoinWorkers();
}

void Server::Handle(const std::shared_ptr<proto::Conn>& conn) {
  if (!Track(conn.get())) conn->Shutdown();
  base::Cleanup untrack([this, &conn] { Untrack(conn.get()); });

  conn->SetDeadline(base::Clock::now() + kHandshakeTimeout);
  base::Result<proto::Handshake> hs = proto::ReadHandshake(*conn);
  if (!hs.ok()) {
    // Past the deadline the answer can no longer be written: the client
    // only sees the connection close.
    if (!base::Is(hs.error(), base::ErrIOTimeout)) {
      (void)proto::WriteErr(*conn, "unsupported handshake");
    }
    return;
  }
  const std::string& kind = hs->kind;
  if (kind == proto::kDump) {
    conn->SetDeadline(base::Clock::now() + kHandshakeTimeout);
    (void)conn->Write(sess_.Capture().DumpAnswer(hs->since));
  } else if (kind == proto::kSend) {
    const base::Clock::time_point deadline = base::Clock::now() + kSendTimeout;
    conn->SetDeadline(deadline);
    HandleSend(*conn, deadline);
  } else if (kind == proto::kStop) {
    conn->SetDeadline(base::Clock::time_point::max());
    (void)proto::WriteOK(*conn);
    if (!stopped_.exchange(true)) {
      const base::Duration grace = std::min<base::Duration>(
          std::chrono::milliseconds(std::max<int64_t>(hs->grace_ms, 0)), kMaxStopGrace);
      if (!Spawn("sbridge-stop", false, [this, grace] { sess_.Terminate(grace, ctx_); })) {
        sess_.Terminate(grace, ctx_);
      }
    }
    // The connection lives until the client or the bridge goes.
    char buf[512];
    while (conn->Read(buf, sizeof buf).ok()) continue;
  } else if (kind == proto::kAttach || kind == proto::kAttachTerminal) {
    HandleAttach(conn, *hs);
  } else if (kind == proto::kResize) {
    sess_.Resize(hs->cols, hs->rows);
    Notify();
    (void)proto::WriteOK(*conn);
  } else if (kind == proto::kWatch) {
    conn->SetDeadline(base::Clock::time_point::max());
    if (!proto::WriteOK(*conn)) AddWatcher(conn);
  }
}

bool Server::AnswerInline(const std::shared_ptr<proto::Conn>& conn) {
  const int64_t wait_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kInlineHandshakeWait).count();
  struct pollfd pfd{conn->fd(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(wait_ms)) != 1 || (pfd.revents & POLLIN) == 0) return false;
  char buf[proto::kMaxLineLen];
  const ssize_t n = ::recv(conn->fd(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
  if (nl == nullptr) return false;
  std::string_view line(buf, static_cast<size_t>(nl - buf));
  if (line.ends_with('\r')) line.remove_suffix(1);
  base::Result<proto::Handshake> hs = proto::ParseHandshake(line);
  if (!hs.ok() || (hs->kind != proto::kDump && hs->kind != proto::kWatch)) return false;
  const size_t take = static_cast<size_t>(nl - buf) + 1;
  if (::recv(conn->fd(), buf, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) return true;
  if (hs->kind == proto::kWatch) {
    if (::send(conn->fd(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) == 3) AddWatcher(conn);
    return true;
  }
  std::string answer = sess_.Capture().DumpAnswer(hs->since);
  const ssize_t sent = ::send(conn->fd(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && errno != EAGAIN) return true;
  const size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
  if (done == answer.size()) return true;
  // A screen larger than the socket's buffer: the rest is written by a
  // thread, as any other connection is served.
  (void)Spawn("sbridge-conn", true, [this, conn, rest = answer.substr(done)] {
    if (!Track(conn.get())) conn->Shutdown();
    base::Cleanup untrack([this, &conn] { Untrack(conn.get()); });
    conn->SetDeadline(base::Clock::now() + kHandshakeTimeout);
    (void)conn->Write(rest);
  });
  return true;
}

void Server::HandleSend(proto::Conn& conn, base::Clock::time_point deadline) {
  auto [ctx, cancel] = base::WithDeadline(ctx_, deadline);
  base::Error err = CopyToAgent(conn, sess_.InputWriter(ctx));
  cancel();
  if (err) {
    // Also a send that ran out of time is told why before it is closed.
    conn.SetWriteDeadline(base::Clock::now() + kLateAnswerTimeout);
    (void)proto::WriteErr(conn, "send failed");
  } else {
    (void)proto::WriteOK(conn);
  }
}

void Server::HandleAttach(const std::shared_ptr<proto::Conn>& conn, const proto::Handshake& hs) {
  auto c = std::make_shared<Client>(conn, hs.cols > 0 && hs.rows > 0, ctx_);
  if (hs.kind == proto::kAttachTerminal) {
    // Still within the handshake's deadline.
    base::Result<base::UniqueFd> received = conn->RecvFd();
    base::Result<std::unique_ptr<HandedTerminal>> tty =
        received.ok() ? HandedTerminal::Open(received->get(), conn->fd())
                      : base::Result<std::unique_ptr<HandedTerminal>>(ErrNoTerminal);
    if (!tty.ok()) {
      (void)proto::WriteErr(*conn, "attach-tty: " + tty.error().message());
      return;
    }
    c->tty = std::move(*tty);
    c->looked_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!c->looked_fd) {
      (void)proto::WriteErr(*conn, "attach-tty: " + base::ErrnoError(errno).message());
      return;
    }
  }
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(client_, c);
  }
  // From here on output is queued for the new client; the old one drains first.
  if (previous) Finish(previous, kTakeoverNotice, kTakeoverDrainTimeout);

  conn->SetDeadline(base::Clock::time_point::max());
  // A client dropped meanwhile (its queue filled during the takeover) ends here.
  if (c->quit.Done() || proto::WriteOK(*conn)) {
    Detach(c);
    return;
  }
  // Output broadcast since registration is queued ahead; the repaint draws
  // the whole screen over it.
  bool repainted = false;
  {
    std::lock_guard lock(c->out_mu);
    repainted = QueueRepaintLocked(*c);
    c->started = repainted;
  }
  if (!repainted) {
    Detach(c);
    return;
  }
  if (!Spawn("sbridge-attach", false, [this, c] { WriteLoop(c); }) ||
      (c->tty && !Spawn("sbridge-watch", false, [this, c] { WatchPlace(c); }))) {
    Detach(c);
    return;
  }
  AdoptSize(hs.cols, hs.rows);
  // Keystrokes an agent does not take in time end the attach, as a client
  // that does not read its output does.
  if (c->tty) {
    (void)CopyTerminalToAgent(*c, sess_.InputWriter(c->quit, kAttachWriteDeadline));
  } else {
    (void)CopyToAgent(*conn, sess_.InputWriter(c->quit, kAttachWriteDeadline));
  }
  Detach(c);
}

void Server::WriteLoop(const std::shared_ptr<Client>& c) {
  while (std::optional<std::string> chunk = c->ch.Pop(c->quit)) {
    if (chunk->empty()) break;  // the end marker
    const base::Clock::time_point deadline = base::Clock::now() + kAttachWriteDeadline;
    base::Error err;
    if (c->tty) {
      const ClientPlace place = Place(*c);
      if (place == ClientPlace::kGone) err = base::ErrClosed;
      if (place == ClientPlace::kFront) err = WriteTerminal(*c, *chunk, deadline);
    } else {
      c->conn->SetWriteDeadline(deadline);
      err = c->conn->Write(*chunk);
    }
    if (err) {
      Drop(*c);
      break;
    }
    std::lock_guard lock(c->out_mu);
    c->queued--;
  }
  // The terminal goes back to its owner with its own background, as the
  // client of a copied attach leaves it.
  if (c->tty && sess_.Capture().BackgroundSet()) {
    std::lock_guard lock(c->out_mu);
    if (LookLocked(*c) == ClientPlace::kFront) {
      (void)!::write(c->tty->fd(), kResetBackground.data(), kResetBackground.size());
    }
  }
  c->done.Set();
}

bool Server::Send(Client& c, std::string_view chunk, bool direct, uint64_t generation) {
  std::lock_guard lock(c.out_mu);
  // Fed before the last repaint was taken, the chunk is drawn by it already,
  // unless it did more than the repaint shows (a mode, the title, colours):
  // then it is drawn twice rather than lost.
  if (generation != 0 && generation <= c.painted && capture::RepaintShows(chunk)) return true;
  // While the client is away its terminal is left alone; the end marker
  // still goes through.
  if (c.tty && !chunk.empty() && c.paused.load()) return true;
  // Written here only with nothing queued ahead: the output keeps its order.
  if (direct && c.started && c.queued == 0 && !chunk.empty()) {
    if (c.tty) {
      const ClientPlace place = PlaceLocked(c);
      if (place == ClientPlace::kGone) return false;
      if (place == ClientPlace::kAway) return true;
    }
    const ssize_t n =
        c.tty ? ::write(c.tty->fd(), chunk.data(), chunk.size())
              : ::send(c.conn->fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (n > 0) chunk.remove_prefix(static_cast<size_t>(n));
    if (chunk.empty()) return true;
  }
  if (!c.ch.TryPush(std::string(chunk))) return false;
  c.queued++;
  return true;
}

bool Server::QueueRepaintLocked(Client& c) {
  if (c.tty && c.paused.load()) return true;  // drawn when the client is back
  // Taken with out_mu held, the repaint goes out ahead of every chunk fed
  // after it; a chunk fed before it and broadcast after it is in it already
  // (Send drops it by its Generation).
  uint64_t generation = 0;
  std::string repaint = sess_.Capture().RepaintBytes(&generation);
  if (repaint.empty()) return true;  // the emulation failed; an empty chunk would end c
  if (!c.ch.TryPush(std::move(repaint))) return false;
  c.queued++;
  c.painted = generation;
  return true;
}

void Server::AdoptSize(int64_t cols, int64_t rows) {
  if (cols <= 0 || rows <= 0) return;
  // The agent must see a change to redraw for the new terminal, also when
  // the size stays the same.
  const auto [c, r] = capture::ClampSize(cols, rows);
  if (sess_.Size() == std::make_pair(c, r)) {
    sess_.Resize(c, r > 1 ? r - 1 : r + 1);
    (void)base::SleepFor(ctx_, kSizeJiggleDelay);
  }
  sess_.Resize(c, r);
  Notify();
}

void Server::Broadcast(std::string_view chunk, uint64_t generation) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = client_;
  }
  if (c && !Send(*c, chunk, true, generation)) Detach(c);
  Notify();
}

void Server::Finish(const std::shared_ptr<Client>& c, std::string_view farewell,
                    base::Duration timeout) {
  bool room = farewell.empty() || Send(*c, farewell, false);
  if (room && Send(*c, "", false)) (void)c->done.WaitFor(ctx_, timeout);
  Drop(*c);
}

void Server::Detach(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard lock(mu_);
    if (client_ == c) client_.reset();
  }
  Drop(*c);
}

void Server::Drop(Client& c) {
  std::call_once(c.drop_once, [&c] {
    c.quit_fn();
    c.conn->Shutdown();  // the handler's input copy ends and detaches
  });
}

void Server::FinishAttach(base::Duration timeout) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(client_);
  }
  if (c) Finish(c, "", timeout);
}

bool Server::NoClientAttached() const {
  std::lock_guard lock(mu_);
  return client_ == nullptr;
}

bool Server::NoTerminalAttached() const {
  std::lock_guard lock(mu_);
  // A client away sees none of the queries.
  return client_ == nullptr || !client_->terminal || client_->paused.load();
}

}  // namespace tv::sbridge::session
