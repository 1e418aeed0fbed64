// The router's match over the API's 54 patterns; GET /api/hello through the
// whole handler over 8 kept-alive connections, served by the daemon's
// server and, side by side, by a thread-per-connection server (cpp-httplib
// with 64 threads, as the daemon had before); the reading of request
// bodies with very many members; and what asking the kernel for a peer's
// user adds to taking in a connection (connect, accept, close: without the
// lookup, and with it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "api/api.h"
#include "api/http/recorder.h"
#include "api/http/server.h"
#include "api/http/sockowner.h"
#include "api/internal.h"
#include "base/jsonutil.h"

namespace tv::api {
namespace {

std::vector<std::string> Patterns() {
  const std::string p = "/api/projects/{projectId}";
  const std::string w = p + "/workstreams/{workstreamId}";
  const std::string s = w + "/sessions/{sessionId}";
  return {"GET /api/projects",
          "POST /api/projects",
          "PATCH /api/projects/{id}",
          "DELETE /api/projects/{id}",
          "POST /api/projects/{id}/refresh",
          "GET /api/providers",
          "GET " + p + "/workstream-providers",
          "POST " + p + "/workstreams",
          "POST " + p + "/default-workstream",
          "POST " + p + "/worktree-workstreams",
          "POST " + p + "/workstream-draft",
          "PATCH " + w,
          "DELETE " + w,
          "POST " + w + "/open",
          "POST " + w + "/open-with",
          "POST " + w + "/note",
          "DELETE " + w + "/status",
          "GET " + w + "/session-schemas",
          "POST " + w + "/sessions",
          "POST " + s + "/stop",
          "POST " + s + "/start",
          "POST " + s + "/restart",
          "GET " + s + "/launch-config",
          "POST " + s + "/prompt",
          "POST " + s + "/key",
          "PATCH " + s,
          "DELETE " + s,
          "DELETE " + s + "/title",
          "POST " + s + "/open",
          "GET /api/agents",
          "POST /api/agents",
          "PATCH /api/agents/{agentId}",
          "DELETE /api/agents/{agentId}",
          "POST /api/agent-settings",
          "PATCH /api/agent-settings/{settingId}",
          "DELETE /api/agent-settings/{settingId}",
          "GET /api/agent-models",
          "POST /api/agent-models",
          "PATCH /api/agent-models/{entryId}",
          "DELETE /api/agent-models/{entryId}",
          "GET /api/settings",
          "PUT /api/settings",
          "GET /api/config",
          "PATCH /api/config",
          "GET /api/browse",
          "POST /api/browse/native",
          "POST /api/open-url",
          "GET /api/terminal-emulators",
          "POST /api/notifications/test",
          "GET /api/hello",
          "GET /api/version",
          "POST /api/update",
          "GET /api/events",
          "GET /api/logs"};
}

void BM_RouterMatch(benchmark::State& state) {
  std::vector<std::string> patterns = Patterns();
  // The patterns are registered in sorted order rather than in the order Patterns lists them; Add
  // returning a truthy value aborts the run, so a duplicate or malformed pattern stops the
  // benchmark instead of skewing it.
  std::sort(patterns.begin(), patterns.end());
  Router router;
  for (const std::string& p : patterns)
    if (router.Add(p, [](http::ResponseWriter&, http::Request&) {})) std::abort();
  const std::pair<const char*, const char*> requests[] = {
      {"POST", "/api/projects/proj-0123456789abcdef/workstreams/ws-1/sessions/sess-42/stop"},
      {"GET", "/api/hello"},
      {"PATCH", "/api/agent-models/entry%2D7"},
      {"GET", "/api/projects/p1/workstreams/w1/session-schemas"},
      {"PUT", "/api/projects"},      // 405
      {"GET", "/api/nothing/here"},  // 404
  };
  size_t i = 0;
  for (auto _ : state) {
    // The iterations cycle through the six requests in turn, so iteration 7 takes requests[7 % 6],
    // the GET of /api/hello. The mix holds deep and shallow matches, an escaped segment, a wrong
    // method and an unknown path.
    const auto& [method, path] = requests[i++ % std::size(requests)];
    Router::Match m = router.Find(method, path);
    benchmark::DoNotOptimize(m);
  }
  // Records how many patterns the router held, so results from different pattern sets can be told
  // apart.
  state.counters["patterns"] = static_cast<double>(patterns.size());
}
// Registered with defaults, so each iteration times a single Find.
BENCHMARK(BM_RouterMatch);

// A kept-alive client of one connection.
class Client {
 public:
  // Connects in the constructor, so a Client is usable at once; a failed connect aborts the
  // process.
  explicit Client(int port) : port_(port) { Connect(); }
  ~Client() { close(fd_); }
  // Get sends one request and reads its answer; false on a broken connection.
  bool Get(const std::string& request) {
    // A short or failed send counts as a broken connection and goes through Reconnect, which
    // resends the same request on a new socket.
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return Reconnect(request);
    std::string buf;
    char chunk[4096];
    // header_end stays npos until the blank line ending the headers has arrived; want is only set
    // once it has.
    size_t header_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return Reconnect(request);
      buf.append(chunk, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = buf.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        // want is the header length, plus 4 for the CRLFCRLF, plus the Content-Length value.
        // Headers ending at offset 100 with "Content-Length: 17" give want = 121. With no
        // Content-Length, only the headers are awaited.
        size_t cl = buf.find("Content-Length: ");
        want = header_end + 4 + (cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16)));
      }
      // The loop ends once the whole response is buffered; any extra bytes in buf are dropped with
      // it.
      if (buf.size() >= want) break;
    }
    // The server said it will close this connection, so a fresh one is opened now and the next Get
    // does not fail first.
    if (buf.find("Connection: close") != std::string::npos) {
      close(fd_);
      Connect();
    }
    // The status code starts at offset 9 of a status line such as "HTTP/1.1 200 OK"; any code but
    // 200 makes Get return false.
    return buf.compare(9, 3, "200") == 0;
  }

 private:
  void Connect() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    // TCP_NODELAY keeps the kernel from holding back the small request while it waits to coalesce
    // writes.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  // Get and Reconnect recurse into each other. retries_ counts over the client's whole life, not
  // per request, so after 100 reconnects every later failure returns false.
  bool Reconnect(const std::string& request) {
    close(fd_);
    Connect();
    return ++retries_ < 100 && Get(request);
  }

  int port_;
  int fd_ = -1;
  int retries_ = 0;
};

// The token set here has to match the Bearer token in the request HelloKeepAlive sends.
Deps HelloDeps(std::string addr) {
  Deps deps;
  deps.version = "bench";
  deps.listen_addr = std::move(addr);
  deps.api_token = "bench-token";
  return deps;
}

// The daemon's server, kept for the process's life: every run shares it.
int HelloPort() {
  // A function-local static initialises exactly once, even when 8 benchmark threads call HelloPort
  // at the same moment.
  static http::Server* server = [] {
    // Port 0 has the kernel pick a free port; addr() then gives the address actually bound, which
    // the handler's deps are built with.
    auto bound = http::Server::Bind(base::Background(), "127.0.0.1", 0);
    if (!bound.ok()) std::abort();
    (*bound)->Serve(Handler(HelloDeps((*bound)->addr())));
    // release gives up ownership, so the server is never destroyed.
    return bound->release();
  }();
  return server->port();
}

// A thread-per-connection server over the same handler, for comparison.
int ThreadPerConnectionPort() {
  static int port = 0;
  static httplib::Server* server = [] {
    auto* svr = new httplib::Server;
    // Each connection is served from a pool of 64 threads.
    svr->new_task_queue = [] { return new httplib::ThreadPool(64); };
    svr->set_tcp_nodelay(true);
    // The port is written as a side effect of the lambda, which is why ThreadPerConnectionPort
    // returns port rather than reading it from server.
    port = svr->bind_to_any_port("127.0.0.1");
    auto handler = std::make_shared<http::Handler>(
        Handler(HelloDeps("127.0.0.1:" + std::to_string(port))));
    // The ".*" route catches every GET path. Each request is copied into an http::Request, run
    // through the same handler into a Recorder, and the Recorder's status, headers and body are
    // copied back.
    svr->Get(".*", [handler](const httplib::Request& hreq, httplib::Response& hres) {
      http::Request req;
      req.method = hreq.method;
      req.path = req.raw_path = hreq.path;
      for (const auto& [name, value] : hreq.headers) req.header.Add(name, value);
      req.remote_ip = hreq.remote_addr;
      req.remote_port = hreq.remote_port;
      req.remote_addr = http::JoinHostPort(hreq.remote_addr, hreq.remote_port);
      http::Recorder w;
      (*handler)(w, req);
      hres.status = w.status;
      for (const auto& [name, value] : w.header_.fields()) hres.set_header(name, value);
      hres.body = std::move(w.body);
    });
    // listen_after_bind blocks, so it runs on a detached thread. The wait below keeps the first
    // client from racing the start of its accept loop.
    std::thread([svr] { svr->listen_after_bind(); }).detach();
    while (!svr->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return svr;
  }();
  (void)server;
  return port;
}

void HelloKeepAlive(benchmark::State& state, int port) {
  // With Threads(8), each benchmark thread runs this function and makes its own Client, giving the
  // 8 kept-alive connections.
  Client client(port);
  const std::string request =
      "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench-token\r\n\r\n";
  for (auto _ : state) {
    if (!client.Get(request)) state.SkipWithError("request failed");
  }
  // kIsRate divides the iteration count by the elapsed time; Google Benchmark sums user counters
  // across threads, so this is the total rate of all 8 clients.
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HelloKeepAlive(benchmark::State& state) { HelloKeepAlive(state, HelloPort()); }
// Real time is used because the work happens in the server's threads, which the calling thread's
// CPU time would not show.
BENCHMARK(BM_HelloKeepAlive)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_HelloKeepAliveThreadPerConnection(benchmark::State& state) {
  HelloKeepAlive(state, ThreadPerConnectionPort());
}
BENCHMARK(BM_HelloKeepAliveThreadPerConnection)->Threads(8)->UseRealTime()->MinTime(2.0);

// A body of n members (half of them repeated names when dup): reading it
// must take time in proportion to its size.
void BM_ReadBodyManyMembers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool dup = state.range(1) != 0;
  std::string body = "{";
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += ",";
    // With dup, member names repeat in pairs. For n = 4 the members are "k0":0, "k0":1, "k1":2,
    // "k1":3.
    body += "\"k" + std::to_string(dup ? i / 2 : i) + "\":" + std::to_string(i);
  }
  // "name" comes last, so reading it means first passing every other member.
  body += ",\"name\":\"x\"}";
  for (auto _ : state) {
    std::string name;
    // The callback reads only "name"; all other members are left to ReadBody's handling of unknown
    // and repeated names.
    bool ok = ReadBody(body, [&](base::JsonReader& r) { r.Read("name", name); });
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// The product gives six runs: three sizes, each with unique names and with repeated ones.
BENCHMARK(BM_ReadBodyManyMembers)
    ->ArgsProduct({{20000, 60000, 180000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// A loopback listener and the connections it takes in, one at a time.
class Accepting {
 public:
  Accepting() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // addr_ starts zeroed, so sin_port is 0 and bind picks a free port; getsockname then writes
    // the chosen port back into addr_ for Take to connect to.
    auto* addr = reinterpret_cast<sockaddr_in*>(&addr_);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(addr), &len) != 0)
      std::abort();
  }
  ~Accepting() { close(listener_); }
  // Take connects a client and gives its descriptor, the server's end and
  // the client's address as accept gave it.
  struct Taken {
    int client, server;
    sockaddr_storage peer;
  };
  Taken Take() {
    // The blocking connect returns once the kernel has completed the handshake into the listener's
    // backlog, so the accept4 that follows does not wait.
    Taken t{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), -1, {}};
    if (connect(t.client, reinterpret_cast<const sockaddr*>(&addr_), sizeof(sockaddr_in)) != 0)
      std::abort();
    socklen_t len = sizeof t.peer;
    // accept4 fills peer with the client's address, the same form the server later passes to
    // PeerOwnerOf; the caller must close both descriptors.
    t.server = accept4(listener_, reinterpret_cast<sockaddr*>(&t.peer), &len, SOCK_CLOEXEC);
    if (t.server < 0) std::abort();
    return t;
  }
  const sockaddr_storage& addr() const { return addr_; }

 private:
  int listener_ = -1;
  sockaddr_storage addr_{};
};

// The lookup alone, on one connection, as the server makes it (the two
// ends known from the accept and the listener).
void BM_PeerOwnerLookup(benchmark::State& state) {
  Accepting acc;
  // One connection is reused by every iteration, so only the lookup is timed.
  Accepting::Taken t = acc.Take();
  for (auto _ : state) {
    std::optional<unsigned> owner = http::PeerOwnerOf(t.peer, acc.addr());
    // A lookup that finds no owner marks the whole run as failed rather than timing a miss.
    if (!owner) state.SkipWithError("no owner found");
    benchmark::DoNotOptimize(owner);
  }
  close(t.client);
  close(t.server);
}
BENCHMARK(BM_PeerOwnerLookup);

// A connection taken in and closed, with the lookup (1) or without (0).
void BM_AcceptPerConnection(benchmark::State& state) {
  const bool lookup = state.range(0) != 0;
  Accepting acc;
  for (auto _ : state) {
    // Each iteration pays for socket, connect, accept and both closes, so comparing lookup/0 with
    // lookup/1 isolates what the lookup adds per connection.
    Accepting::Taken t = acc.Take();
    if (lookup) {
      std::optional<unsigned> owner = http::PeerOwnerOf(t.peer, acc.addr());
      benchmark::DoNotOptimize(owner);
    }
    close(t.server);
    close(t.client);
  }
}
// Two runs, named lookup:0 and lookup:1.
BENCHMARK(BM_AcceptPerConnection)->ArgName("lookup")->Arg(0)->Arg(1);

}  // namespace
}  // namespace tv::api
