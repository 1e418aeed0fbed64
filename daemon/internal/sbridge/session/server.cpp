#include "sbridge/session/server.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/queue.h"

namespace tv::sbridge::session {

namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;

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

// Client is the attached terminal: an empty chunk in ch marks the end.
struct Server::Client {
  Client(std::shared_ptr<proto::Conn> c, bool term, const base::Context& parent)
      : conn(std::move(c)), terminal(term) {
    std::tie(quit, quit_fn) = base::WithCancel(parent);
  }

  std::shared_ptr<proto::Conn> conn;
  const bool terminal;  // a positive size: a real terminal answers queries itself
  base::Queue<std::string> ch{kAttachQueueLen};
  base::Context quit;  // ends when the client is dropped
  base::Context::CancelFunc quit_fn;
  base::Event done;  // set when the writer task has ended
  std::once_flag drop_once;
};

Server::Server(Session& session) : sess_(session) {}

Server::~Server() { Shutdown(); }

void Server::Serve(std::shared_ptr<proto::Listener> listener) {
  {
    std::lock_guard lock(conns_mu_);
    if (shut_) {
      listener->Close();
      return;
    }
    listeners_.insert(listener);
  }
  tasks_.Go("sbridge-accept", [this, listener](const base::Context&) {
    for (;;) {
      base::Result<std::unique_ptr<proto::Conn>> conn = listener->Accept();
      if (!conn.ok()) break;
      std::shared_ptr<proto::Conn> c = std::move(*conn);
      tasks_.Go("sbridge-conn", [this, c](const base::Context&) { Handle(c); });
    }
    std::lock_guard lock(conns_mu_);
    listeners_.erase(listener);
  });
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
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(client_);
  }
  if (c) Drop(*c);
  tasks_.Cancel();
  tasks_.Wait();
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
    (void)conn->Write(sess_.Capture().SnapshotJSON());
  } else if (kind == proto::kSend) {
    conn->SetDeadline(base::Clock::now() + kSendTimeout);
    HandleSend(*conn);
  } else if (kind == proto::kStop) {
    conn->SetDeadline(base::Clock::time_point::max());
    (void)proto::WriteOK(*conn);
    if (!stopped_.exchange(true)) {
      const auto grace = std::chrono::milliseconds(hs->grace_ms);
      tasks_.Go("sbridge-stop",
                [this, grace](const base::Context& ctx) { sess_.Terminate(grace, ctx); });
    }
    // The connection lives until the client or the bridge goes.
    char buf[512];
    while (conn->Read(buf, sizeof buf).ok()) continue;
  } else if (kind == proto::kAttach) {
    HandleAttach(conn, *hs);
  } else if (kind == proto::kResize) {
    sess_.Resize(hs->cols, hs->rows);
    (void)proto::WriteOK(*conn);
  }
}

void Server::HandleSend(proto::Conn& conn) {
  if (CopyToAgent(conn, sess_.InputWriter())) {
    (void)proto::WriteErr(conn, "send failed");
  } else {
    (void)proto::WriteOK(conn);
  }
}

void Server::HandleAttach(const std::shared_ptr<proto::Conn>& conn, const proto::Handshake& hs) {
  auto c = std::make_shared<Client>(conn, hs.cols > 0 && hs.rows > 0, tasks_.context());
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
  if (!c->ch.TryPush(sess_.Capture().RepaintBytes())) {
    Detach(c);
    return;
  }
  tasks_.Go("sbridge-attach", [this, c](const base::Context&) { WriteLoop(c); });
  AdoptSize(hs.cols, hs.rows);
  (void)CopyToAgent(*conn, sess_.InputWriter());
  Detach(c);
}

void Server::WriteLoop(const std::shared_ptr<Client>& c) {
  while (std::optional<std::string> chunk = c->ch.Pop(c->quit)) {
    if (chunk->empty()) break;  // the end marker
    c->conn->SetWriteDeadline(base::Clock::now() + kAttachWriteDeadline);
    if (c->conn->Write(*chunk)) {
      Drop(*c);
      break;
    }
  }
  c->done.Set();
}

void Server::AdoptSize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  // The agent must see a change to redraw for the new terminal, also when
  // the size stays the same.
  if (sess_.Size() == std::make_pair(cols, rows)) {
    sess_.Resize(cols, rows - 1);
    (void)base::SleepFor(tasks_.context(), kSizeJiggleDelay);
  }
  sess_.Resize(cols, rows);
}

void Server::Broadcast(std::string_view chunk) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = client_;
  }
  if (c && !c->ch.TryPush(std::string(chunk))) Detach(c);
}

void Server::Finish(const std::shared_ptr<Client>& c, std::string_view farewell,
                    base::Duration timeout) {
  bool room = farewell.empty() || c->ch.TryPush(std::string(farewell));
  if (room && c->ch.TryPush(std::string())) (void)c->done.WaitFor(tasks_.context(), timeout);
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

bool Server::NoTerminalAttached() const {
  std::lock_guard lock(mu_);
  return client_ == nullptr || !client_->terminal;
}

}  // namespace tv::sbridge::session
