// The server: Boost.Beast's HTTP/1.1 parser on Boost.Asio, one coroutine per
// connection on a few network threads, handlers on pools by lane (or on the
// network thread itself, for those that never block). This file starts and
// ends it; conn.h names the files that do the rest.
#include "api/http/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "api/http/conn.h"

namespace tv::api::http {
namespace {

using namespace internal;

}  // namespace

Server::State::State(const ServerOptions& opts)
    : options(opts),
      trusted_io(static_cast<int>(std::max<size_t>(1, opts.trusted_network_threads))),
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

base::WorkerPool& Server::State::PoolOf(Lane lane) {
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

base::Result<std::unique_ptr<Server>> Server::Listen(const base::Context& ctx,
                                                     std::string_view host, int port,
                                                     Handler handler, ServerOptions options) {
  base::Result<std::unique_ptr<Server>> server = Bind(ctx, host, port, options);
  if (server.ok()) (*server)->Serve(std::move(handler));
  return server;
}

namespace {

// RaiseFileLimit lifts the soft limit of open descriptors to the hard one,
// once at the start (every connection holds one); one lowered later stays
// as it is set, and the cap follows it.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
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
  st->owner_uid = options.owner.value_or(geteuid());
  RaiseFileLimit();
  st->RefreshCap();
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto fail = [&](std::string_view step) -> base::Error {
    int err = ErrnoOf(ec);
    if (err == 0) return base::Errorf("listen tcp %s: %s: %s", address, step, ec.message());
    return base::Errorf("listen tcp %s: %s: %w", address, step, base::ErrnoError(err));
  };
  st->protocol = endpoint.protocol();
  st->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  // Plain SO_REUSEADDR: SO_REUSEPORT would let a second daemon bind the same
  // port and share its connections.
  st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  st->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  st->acceptor.listen(SOMAXCONN, ec);
  if (ec) return fail("listen");
  // Accepted by hand once the listener is ready: a batch ends where the
  // backlog does.
  st->acceptor.non_blocking(true, ec);
  if (ec) return fail("listen");
  tcp::endpoint bound = st->acceptor.local_endpoint(ec);
  if (ec) return fail("bind");
  st->port = bound.port();
  std::memcpy(&st->listen_addr, bound.data(), std::min<size_t>(bound.size(), sizeof st->listen_addr));
  st->listen_one_address = !bound.address().is_unspecified();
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
  if (st->options.trusted_network_threads > 0) {
    st->trusted_guard.emplace(st->trusted_io.get_executor());
    for (size_t i = 0; i < st->options.trusted_network_threads; ++i)
      st->io_threads.Go("api-net-trust", [st](const base::Context&) { st->trusted_io.run(); });
  }
  st->accept_guard.emplace(st->accept_io.get_executor());
  st->io_threads.Go("api-accept", [st](const base::Context&) { st->accept_io.run(); });
  st->StartAccepting();
  asio::co_spawn(st->accept_strand, st->WatchLimit(), [](const std::exception_ptr&) {});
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
  st->trusted_guard.reset();
  st->accept_guard.reset();
  st->io.stop();
  st->trusted_io.stop();
  st->accept_io.stop();
  st->io_threads.Wait();
  // The listener's context goes before the connections that outlive the
  // threads: their end must not wake it.
  st->full.store(false);
}

const std::string& Server::addr() const { return state_->addr; }
int Server::port() const { return state_->port; }

size_t Server::connections() const {
  std::lock_guard lock(state_->conns_mu);
  return state_->all.size();
}

size_t Server::descriptors() const { return state_->fds.load(); }

size_t Server::waiting() const {
  std::lock_guard lock(state_->conns_mu);
  size_t n = 0;
  for (const std::list<Conn*>& rank : state_->ranks) n += rank.size();
  return n;
}

size_t Server::untrusted_buffered() const {
  std::lock_guard lock(state_->conns_mu);
  return state_->buffered;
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
    std::unique_lock lock(st->mu);
    if (st->shut_down) {
      // One grace only: a later call (the destructor's) waits for the first
      // to end, never through a grace of its own.
      st->cv.wait(lock, [st] { return st->shutdown_done; });
      return st->shutdown_err;
    }
    st->shut_down = true;
  }
  auto shut = [st, grace]() -> base::Error {
    st->cancel();
    if (!st->serving) {
      ErrorCode ec;
      st->acceptor.close(ec);
      return {};
    }
    asio::post(st->accept_strand, [st] {
      ErrorCode ec;
      st->acceptor.close(ec);
      st->room_wake.cancel();
      st->limit_look.cancel();
    });
    // Connections that wait go now; the others end with their request
    // (their contexts have ended).
    {
      std::vector<std::shared_ptr<Conn>> waiting;  // released before the wait below
      {
        std::lock_guard lock(st->conns_mu);
        for (const std::list<Conn*>& rank : st->ranks)
          for (Conn* c : rank)
            if (std::shared_ptr<Conn> sp = c->weak_from_this().lock())
              waiting.push_back(std::move(sp));
      }
      for (const std::shared_ptr<Conn>& c : waiting) c->Kill();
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
  };
  base::Error err = shut();
  std::lock_guard lock(st->mu);
  st->shutdown_done = true;
  st->shutdown_err = err;
  st->cv.notify_all();
  return err;
}

}  // namespace tv::api::http
