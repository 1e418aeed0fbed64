#include "api/http/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/task.h"

namespace tv::api::http {
namespace {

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
    if (stream_) return false;
    if (status_ == 0) status_ = 200;
    stream_ = std::move(fn);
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
  std::function<void()> after_;
};

// The writer of a stream: every write goes to the client at once.
class SinkWriter final : public ResponseWriter {
 public:
  explicit SinkWriter(httplib::DataSink* sink) : sink_(sink) {}
  Header& header() override { return ignored_; }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view data) override {
    if (sink_ == nullptr) return ErrBodyNotAllowed();
    if (data.empty()) return {};
    if (!sink_->is_writable() || !sink_->write(data.data(), data.size()))
      return base::Error::New("write to client failed: connection closed");
    return {};
  }
  bool Flush() override { return sink_ != nullptr; }
  bool Stream(StreamFunc) override { return false; }

 private:
  static base::Error ErrBodyNotAllowed() {
    static const base::Error err =
        base::Error::New("http: request method or response status code does not allow body");
    return err;
  }

  httplib::DataSink* sink_;  // null: HEAD, or the header never went out
  Header ignored_;
};

// A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d; show it as
// a.b.c.d, as an IPv4 socket would.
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

}  // namespace

struct Server::State {
  httplib::Server svr;
  Handler handler;
  std::string addr;
  int port = 0;
  base::Context ctx;
  base::Context::CancelFunc cancel;
  base::TaskGroup tasks;
  std::mutex mu;
  std::condition_variable_any cv;
  bool listening_done = false;  // guarded by mu
  bool serving = false;         // Serve was called
  bool shut_down = false;       // guarded by mu: Shutdown was called

  void Serve(const httplib::Request& hreq, httplib::Response& hres);
};

void Server::State::Serve(const httplib::Request& hreq, httplib::Response& hres) {
  auto req = std::make_shared<Request>();
  req->method = hreq.method;
  std::string_view target = hreq.target;
  size_t q = target.find('?');
  req->raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
  if (req->raw_path.empty() || req->raw_path.front() != '/' ||
      !PathUnescape(req->raw_path, req->path)) {
    hres.status = 400;
    hres.set_content("400 Bad Request", "text/plain; charset=utf-8");
    return;
  }
  for (const auto& [name, value] : hreq.headers) req->header.Add(name, value);
  req->body = hreq.body;
  req->remote_ip = PlainIP(hreq.remote_addr);
  req->remote_port = hreq.remote_port;
  req->remote_addr = JoinHostPort(req->remote_ip, hreq.remote_port);
  req->local_ip = PlainIP(hreq.local_addr);
  req->local_port = hreq.local_port;
  req->ctx = ctx;

  auto w = std::make_shared<BufferedWriter>();
  try {
    handler(*w, *req);
  } catch (...) {
    // The fault was logged on its way out (the request log); the client
    // learns only that the request failed.
    hres.status = 500;
    hres.set_header("Connection", "close");
    hres.set_content("Internal Server Error\n", "text/plain; charset=utf-8");
    return;
  }
  hres.status = w->status_ == 0 ? 200 : w->status_;
  std::string content_type = w->header_.Get("Content-Type");
  for (const auto& [name, value] : w->header_.fields()) {
    if (strcasecmp(name.c_str(), "Content-Type") != 0) hres.set_header(name, value);
  }
  if (!w->stream_) {
    if (content_type.empty() && !w->body_.empty()) content_type = "text/plain; charset=utf-8";
    if (!content_type.empty()) hres.set_header("Content-Type", content_type);
    if (!w->after_) {
      hres.body = std::move(w->body_);
      return;
    }
    // The library releases a content provider once the answer is written:
    // that is the moment the after-written action waits for.
    auto body = std::make_shared<std::string>(std::move(w->body_));
    hres.set_content_provider(
        body->size(), content_type,
        [body](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, length);
        },
        [w](bool) { w->after_(); });
    return;
  }
  // The stream runs once the header is out; when it cannot (HEAD, a failed
  // write of the header) it still runs, with a writer that refuses bytes, so
  // that it always ends and leaves its log line.
  if (content_type.empty()) content_type = "text/plain; charset=utf-8";
  auto ran = std::make_shared<bool>(false);
  auto run = [req, w, ran](httplib::DataSink* sink) -> bool {
    *ran = true;
    SinkWriter out(sink);
    // On a failed write the stream still runs: its own writes fail at once
    // and it ends the way it always ends.
    if (!w->body_.empty()) (void)out.Write(w->body_);
    try {
      w->stream_(out);
    } catch (...) {
      return false;  // drops the connection
    }
    return true;
  };
  hres.set_chunked_content_provider(
      content_type,
      [run](size_t, httplib::DataSink& sink) {
        bool ok = run(&sink);
        if (ok) sink.done();
        return ok;
      },
      [run, ran, w](bool) {
        if (!*ran) run(nullptr);
        if (w->after_) w->after_();
      });
}

base::Result<std::unique_ptr<Server>> Server::Listen(const base::Context& ctx,
                                                     std::string_view host, int port,
                                                     Handler handler, ServerOptions options) {
  base::Result<std::unique_ptr<Server>> server = Bind(ctx, host, port, options);
  if (server.ok()) (*server)->Serve(std::move(handler));
  return server;
}

base::Result<std::unique_ptr<Server>> Server::Bind(const base::Context& ctx, std::string_view host,
                                                   int port, ServerOptions options) {
  std::string address = JoinHostPort(host, port);
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, h.c_str(), buf) != 1 && inet_pton(AF_INET6, h.c_str(), buf) != 1)
    return base::Errorf("listen tcp %s: %q is not an IP address", address, h);
  if (port < 0 || port > 65535) return base::Errorf("listen tcp %s: invalid port", address);

  auto st = std::make_unique<State>();
  std::tie(st->ctx, st->cancel) = base::WithCancel(ctx);
  httplib::Server& svr = st->svr;
  size_t threads = options.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_keep_alive_max_count(options.keep_alive_max);
  svr.set_read_timeout(options.read_timeout);
  svr.set_write_timeout(options.write_timeout);
  svr.set_payload_max_length(options.max_body);
  // Headers and body leave in separate writes: without this a kept-alive
  // client waits for the delayed ACK on every answer.
  svr.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which lets a second daemon bind
  // the same port and share its connections: plain SO_REUSEADDR, so a
  // restart can rebind at once and a second bind fails.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A request without Content-Length or chunked coding has no body; the
  // library would instead read one until the client closes (or the read
  // time-out passes).
  State* raw = st.get();
  svr.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    // The library has no table for these methods; they carry no body.
    if (req.method == "TRACE" || req.method == "CONNECT" || req.method == "PRI") {
      raw->Serve(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto dispatch = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->Serve(req, res);
  };
  // Every method reaches the one dispatcher; HEAD goes to the GET table.
  svr.Get(".*", dispatch);
  svr.Post(".*", dispatch);
  svr.Put(".*", dispatch);
  svr.Patch(".*", dispatch);
  svr.Delete(".*", dispatch);
  svr.Options(".*", dispatch);

  errno = 0;
  int bound = port;
  bool ok;
  if (port == 0) {
    bound = svr.bind_to_any_port(h);
    ok = bound > 0;
  } else {
    ok = svr.bind_to_port(h, port);
  }
  if (!ok) {
    int err = errno;
    if (err == 0) return base::Errorf("listen tcp %s: bind failed", address);
    return base::Errorf("listen tcp %s: bind: %w", address, base::ErrnoError(err));
  }
  st->port = bound;
  st->addr = JoinHostPort(h, bound);
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

void Server::Serve(Handler handler) {
  State* st = state_.get();
  st->handler = std::move(handler);
  st->serving = true;
  st->tasks.Go("api-listen", [st](const base::Context&) {
    st->svr.listen_after_bind();
    std::lock_guard lock(st->mu);
    st->listening_done = true;
    st->cv.notify_all();
  });
  // stop() does nothing until the loop runs: wait for it (or its failure).
  for (int i = 0; i < 5000 && !st->svr.is_running(); ++i) {
    {
      std::lock_guard lock(st->mu);
      if (st->listening_done) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Server::~Server() {
  if (state_ == nullptr) return;
  (void)Shutdown(std::chrono::seconds(5));
  state_->tasks.Wait();
}

const std::string& Server::addr() const { return state_->addr; }
int Server::port() const { return state_->port; }

base::Error Server::Wait(const base::Context& ctx) {
  std::unique_lock lock(state_->mu);
  if (!ctx.Wait(state_->cv, lock, [this] { return state_->listening_done; })) return {};
  if (state_->shut_down) return {};
  return base::Errorf("serving %s: the listener stopped", state_->addr);
}

base::Error Server::Shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(state_->mu);
    state_->shut_down = true;
  }
  state_->cancel();
  if (!state_->serving) return {};
  state_->svr.stop();
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, grace, [this] { return state_->listening_done; }))
    return base::Errorf("shutting down %s: %w", state_->addr, base::DeadlineExceeded);
  return {};
}

}  // namespace tv::api::http
