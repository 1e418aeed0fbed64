// The server's limits, over real connections on 127.0.0.1.
#include "api/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http/eventstream.h"
#include "api/http/server_testing.h"
#include "base/testing.h"

namespace tv::api::http {
namespace {

using namespace servertest;

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;


TEST(ServerTest, KeepAliveAndPipelinedRequests) {
  auto server = Start(Echo);
  Conn c(server->port());
  ASSERT_TRUE(c.Send(Get("/a")));
  EXPECT_THAT(c.Answer(), HasSubstr("\r\n\r\nGET /a 0"));
  ASSERT_TRUE(c.Send(Get("/b") + Get("/c")));
  EXPECT_THAT(c.Answer(), HasSubstr("GET /b 0"));
  EXPECT_THAT(c.Answer(), HasSubstr("GET /c 0"));
}

// Each row is a head the server must refuse as it comes, whatever follows.
TEST(ServerTest, HeadLimits) {
  ServerOptions options;
  options.max_header_fields = 10;
  options.max_header_bytes = 4096;
  auto server = Start(Echo, options);
  std::string many;
  for (int i = 0; i < 11; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string request;
    std::string status;
    const char* why;
  } cases[] = {
      {Get("/", many), "431", "one field too many"},
      {Get("/", "X-Big: " + std::string(5000, 'b') + "\r\n"), "431", "too many header bytes"},
      {"GET /\r\n\r\n", "400", "a malformed request line is refused at once"},
      {"GET relative HTTP/1.1\r\nHost: h\r\n\r\n", "400", "a target that is no path"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400", "a length and a chunked coding together"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Conn c(server->port());
    ASSERT_TRUE(c.Send(k.request));
    EXPECT_TRUE(c.ReadToEnd()) << "the connection ends";
    EXPECT_THAT(c.got(), StartsWith("HTTP/1.1 " + k.status + " "));
  }
  Conn fine(server->port());
  ASSERT_TRUE(fine.Send(Get("/", "X-1: v\r\n")));
  EXPECT_THAT(fine.Answer(), StartsWith("HTTP/1.1 200 "));
}

// A head that trickles in is cut at its deadline, however steadily bytes
// come; meanwhile other clients are served.
TEST(ServerTest, SlowHeadIsCutAtItsDeadline) {
  ServerOptions options;
  options.head_timeout = std::chrono::milliseconds(300);
  auto server = Start(Echo, options);
  Conn slow(server->port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
  bool cut = false;
  // 2000 bytes, one per 10 ms: 20 s, far past the 300 ms deadline. A send
  // fails soon after the server hung up.
  for (int i = 0; i < 2000 && !cut; ++i) {
    cut = !slow.Send("X");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (i % 20 == 0) {
      Conn other(server->port());
      ASSERT_TRUE(other.Send(Get("/other")));
      EXPECT_THAT(other.Answer(), HasSubstr("GET /other 0"));
    }
  }
  EXPECT_TRUE(cut) << "the head was still being read after 20 s";
  slow.ReadToEnd();
  EXPECT_EQ(slow.got(), "") << "no answer to a head that never came";
}

// A connection that sends nothing is closed: before its first request at
// the head's deadline, after an answer at the idle time-out. Each row sets
// the other limit far out, so only its own can end the connection.
TEST(ServerTest, SilentConnectionsAreClosed) {
  struct Case {
    std::chrono::milliseconds head, idle;
    bool first_request;
    const char* why;
  } cases[] = {
      {std::chrono::milliseconds(300), std::chrono::hours(1), false, "no request at all"},
      {std::chrono::hours(1), std::chrono::milliseconds(300), true, "nothing after an answer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    ServerOptions options;
    options.head_timeout = k.head;
    options.idle_timeout = k.idle;
    auto server = Start(Echo, options);
    Conn c(server->port());
    ASSERT_TRUE(c.connected());
    if (k.first_request) {
      ASSERT_TRUE(c.Send(Get("/once")));
      EXPECT_THAT(c.Answer(), HasSubstr("GET /once 0"));
    }
    EXPECT_TRUE(c.ReadToEnd()) << "the silent connection was kept";
    EXPECT_EQ(c.got(), "");
    EXPECT_TRUE(base::WaitUntil([&] { return server->connections() == 0; }));
  }
}

// Connections made before the server answers any wait in a backlog far
// deeper than a handful: all of them are established at once, none waits
// for the client's retry of its opening.
TEST(ServerTest, ListenBacklogHoldsABurst) {
  constexpr int kBurst = 300;
  auto bound = Server::Bind(base::Background(), "127.0.0.1", 0);
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  std::unique_ptr<Server> server = std::move(*bound);
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // A connection past a full backlog stays half open (its opening is
  // dropped) for as long as nobody accepts: the patience ends the wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  int established = 0;
  for (int fd : fds) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      ++established;
  }
  EXPECT_EQ(established, kBurst);
  for (int fd : fds) close(fd);
}

TEST(ServerTest, BodiesAreReadOnlyWhenAskedAndCappedAsTheyCome) {
  ServerOptions options;
  options.max_body = 64 << 10;
  auto server = Start(Echo, options);
  auto chunked = [](bool token) {
    return std::string("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n") +
           (token ? "X-Token: yes\r\n" : "") + "\r\n";
  };
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
  struct Case {
    bool token;
    std::string status;
    const char* why;
  } cases[] = {
      {false, "401", "refused on the head: the body is never read"},
      {true, "413", "past the cap as it is read"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Conn c(server->port());
    ASSERT_TRUE(c.Send(chunked(k.token)));
    // Up to 256 MiB: the server answers and hangs up long before.
    size_t sent = 0;
    while (sent < (256u << 20) && c.Send(chunk)) sent += chunk.size();
    EXPECT_LT(sent, 256u << 20) << "the server kept reading";
    c.ReadToEnd();
    EXPECT_THAT(c.got(), StartsWith("HTTP/1.1 " + k.status + " "));
  }
  // A body within the cap, with a form's type: read as it is, whatever its
  // type.
  std::string text(30000, 'p');
  Conn form(server->port());
  ASSERT_TRUE(form.Send("POST /form HTTP/1.1\r\nHost: h\r\nX-Token: yes\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: 30000\r\n\r\n" +
                        text));
  EXPECT_THAT(form.Answer(), HasSubstr("POST /form 30000"));
  // Too long by its length: refused before a byte is read.
  Conn big(server->port());
  ASSERT_TRUE(big.Send("POST /big HTTP/1.1\r\nHost: h\r\nX-Token: yes\r\nContent-Length: " +
                       std::to_string((64 << 10) + 1) + "\r\n\r\n"));
  EXPECT_THAT(big.Answer(), StartsWith("HTTP/1.1 413 "));
}

// A client that goes, by a reset or by closing (its bytes end, and it
// resets the interim answer that tells a half-close from a close), ends its
// request's context.
TEST(ServerTest, AClientThatGoesEndsTheRequestContext) {
  const struct {
    const char* name;
    void (Conn::*leave)();
  } cases[] = {{"reset", &Conn::Reset}, {"closed", &Conn::Close}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable_any cv;
    bool started = false, ended = false;
    auto server = Start([&](ResponseWriter&, Request& r) {
      {
        std::lock_guard lock(mu);
        started = true;
      }
      cv.notify_all();
      std::mutex wait_mu;
      std::condition_variable_any wait_cv;
      std::unique_lock wait_lock(wait_mu);
      // A slow handler: it waits for its context, up to the patience.
      r.ctx.WaitFor(wait_cv, wait_lock, std::chrono::milliseconds(kPatienceMs),
                    [] { return false; });
      {
        std::lock_guard lock(mu);
        ended = r.ctx.Done();
      }
      cv.notify_all();
    });
    Conn client(server->port());
    ASSERT_TRUE(client.Send(Get("/slow")));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(
          cv.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return started; }));
    }
    (client.*c.leave)();
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return ended; }))
        << "the handler's context did not end when its client went";
  }
}

// At the cap a new client is still served: one of the idle connections is
// closed for it, and the others go on.
TEST(ServerTest, PastTheCapAnIdleConnectionMakesRoom) {
  ServerOptions options;
  options.max_connections = 3;
  auto server = Start(Echo, options);
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Conn>(server->port()));
    ASSERT_TRUE(idle.back()->Send(Get("/first")));
    ASSERT_THAT(idle.back()->Answer(), HasSubstr("GET /first 0"));
  }
  Conn fresh(server->port());
  ASSERT_TRUE(fresh.Send(Get("/new")));
  EXPECT_THAT(fresh.Answer(), HasSubstr("GET /new 0"));
  ASSERT_TRUE(base::WaitUntil([&] { return server->connections() == 3; }));
  int closed = 0;
  for (auto& c : idle) {
    if (c->Closed(0)) {
      ++closed;
      continue;
    }
    ASSERT_TRUE(c->Send(Get("/still")));
    EXPECT_THAT(c->Answer(), HasSubstr("GET /still 0"));
  }
  EXPECT_EQ(closed, 1);
}

// FloodStream sends frames as fast as it is woken, counting what it sent.
class FloodStream final : public EventStream {
 public:
  explicit FloodStream(base::Duration heartbeat = std::chrono::hours(1)) : EventStream(heartbeat) {}
  ~FloodStream() override { released->store(true); }
  bool Open() override {
    Watch(queue);
    return Send("data: open\n\n");
  }
  bool Pump() override {
    return DrainQueue(queue, [&](const std::string& frame) { return Send(frame); });
  }
  base::Queue<std::string> queue{16};
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

TEST(ServerTest, AStalledStreamIsDroppedAndNeverBlocksThePublisher) {
  ServerOptions options;
  options.stream_backlog = 64 << 10;
  options.write_timeout = std::chrono::milliseconds(500);
  std::shared_ptr<FloodStream> stream;
  std::mutex mu;
  auto server = Start(
      [&](ResponseWriter& w, Request&) {
        auto s = std::make_shared<FloodStream>();
        {
          std::lock_guard lock(mu);
          stream = s;
        }
        ASSERT_TRUE(StartEventStream(w, s));
      },
      options);
  Conn stalled(server->port(), 4096);
  ASSERT_TRUE(stalled.Send(Get("/events")));
  ASSERT_TRUE(stalled.Read()) << "the header and the first frame";
  std::shared_ptr<std::atomic<bool>> released;
  {
    std::lock_guard lock(mu);
    ASSERT_NE(stream, nullptr);
    released = stream->released;
  }
  // The client reads nothing more. Publishing never waits for it: the queue
  // refuses what the stream cannot take, and the stream is ended.
  const std::string frame = "data: " + std::string(100000, 'x') + "\n\n";
  int refused = 0;
  for (int i = 0; i < 2000 && !released->load(); ++i) {
    std::shared_ptr<FloodStream> s;
    {
      std::lock_guard lock(mu);
      s = stream;
    }
    if (!s->queue.TryPush(frame)) ++refused;
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mu);
    stream.reset();
  }
  EXPECT_TRUE(base::WaitUntil([&] { return released->load(); },
                              std::chrono::milliseconds(kPatienceMs)))
      << "the stream was not ended";
  EXPECT_TRUE(base::WaitUntil([&] { return server->connections() == 0; },
                              std::chrono::milliseconds(kPatienceMs)))
      << "the stalled client's connection was kept";
  EXPECT_GT(refused, 0);
}

TEST(ServerTest, ShutdownDoesNotWaitForAStalledStream) {
  ServerOptions options;
  options.stream_backlog = 64 << 10;
  auto server = Start(
      [&](ResponseWriter& w, Request&) {
        auto s = std::make_shared<FloodStream>();
        for (int i = 0; i < 16; ++i) (void)s->queue.TryPush("data: " + std::string(60000, 'y') + "\n\n");
        ASSERT_TRUE(StartEventStream(w, s));
      },
      options);
  Conn stalled(server->port(), 4096);
  ASSERT_TRUE(stalled.Send(Get("/events")));
  ASSERT_TRUE(stalled.Read());
  EXPECT_FALSE(server->Shutdown(std::chrono::seconds(10)))
      << "the stalled client held the shutdown up";
}


// A handler that says it never blocks is answered on a network thread, so
// it is served while every handler thread is taken; one with a body to read
// still goes to the pool (reading it on a network thread would stall it).
TEST(ServerTest, NonBlockingHandlersAnswerWhileThePoolIsBusy) {
  Held held;
  Handler handler(
      [&held](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") held.Enter();
        if (base::Error err = r.ReadBody()) {
          w.WriteHeader(400);
          return;
        }
        (void)w.Write(ThreadName() + " " + r.body);
      },
      [](const Request& r) { return r.path != "/slow"; });
  ServerOptions options;
  options.handler_threads = 1;
  auto server = Start(handler, options);

  Conn slow(server->port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  ASSERT_TRUE(held.WaitInside(1));
  Conn quick(server->port());
  ASSERT_TRUE(quick.Send(Get("/quick")));
  EXPECT_THAT(quick.Answer(), HasSubstr("\r\n\r\napi-net "));
  Conn with_body(server->port());
  ASSERT_TRUE(with_body.Send("POST /quick HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  held.Release();
  EXPECT_THAT(with_body.Answer(), HasSubstr("\r\n\r\napi-handler hello"));
  EXPECT_THAT(slow.Answer(), HasSubstr("\r\n\r\napi-handler "));
}

// Handler threads start as blocked handlers need them, never past the cap,
// and end once idle, down to the floor.
TEST(ServerTest, HandlerThreadsGrowWithBlockedHandlersAndEndWhenIdle) {
  Held held;
  ServerOptions options;
  options.handler_threads = 4;
  options.handler_floor = 1;
  options.handler_idle = std::chrono::milliseconds(20);
  auto server = Start(
      [&held](ResponseWriter& w, Request&) {
        held.Enter();
        (void)w.Write("done");
      },
      options);
  EXPECT_EQ(server->handler_threads(), 0u);
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Conn>(server->port()));
    ASSERT_TRUE(clients.back()->Send(Get("/slow")));
  }
  ASSERT_TRUE(held.WaitInside(4));
  EXPECT_EQ(server->handler_threads(), 4u);
  held.Release();
  for (auto& c : clients) EXPECT_THAT(c->Answer(), HasSubstr("\r\n\r\ndone"));
  EXPECT_EQ(held.most(), 4);
  EXPECT_TRUE(base::WaitUntil([&] { return server->handler_threads() == 1; }))
      << server->handler_threads() << " handler threads stayed";
}

// Gated is a handler in the API's manner: "X-Token: yes" is a trusted
// client, and a request without it is refused at once on the network
// thread; "/block" may block for long; "/hold" and "/block" wait in held
// until it is released; every handled path is noted in order.
struct Gated {
  Held held;
  std::mutex mu;
  std::vector<std::string> order;       // guarded by mu
  std::vector<std::string> classified;  // guarded by mu: the paths read, as they were

  Handler Make() {
    auto fn = [this](ResponseWriter& w, Request& r) {
      const bool trusted = r.header.Get("X-Token") == "yes";
      if (!trusted && r.path != "/open") {
        w.WriteHeader(401);
        (void)w.Write("unauthorized " + ThreadName());
        return;
      }
      {
        std::lock_guard lock(mu);
        order.push_back(r.path);
      }
      if (r.path == "/hold" || r.path == "/block") held.Enter();
      (void)w.Write(r.path + " " + ThreadName());
    };
    auto classify = [this](const Request& r) {
      {
        std::lock_guard lock(mu);
        classified.push_back(r.path);
      }
      Dispatch d;
      d.trusted = r.header.Get("X-Token") == "yes";
      d.runs_inline = !d.trusted && r.path != "/open";
      if (r.path == "/block") d.lane = Lane::kBlocking;
      if (r.path == "/input") d.lane = Lane::kInput;
      if (r.path == "/chooser") d.lane = Lane::kChooser;
      return d;
    };
    return Handler(fn, Handler::Classify(classify));
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu);
    return order;
  }
  // Classified reports whether n requests for path have been read and classified;
  // their work is handed to a thread right after.
  bool Classified(std::string_view path, size_t n) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(classified.begin(), classified.end(), path)) == n;
  }
};

std::string Trusted(std::string_view path) { return Get(path, "X-Token: yes\r\n"); }

// However many threads hang in blocking calls, a refusal is answered on the
// network thread and a trusted quick request on a thread of its own pool.
TEST(ServerTest, RefusalsAndQuickWorkAreAnsweredWhileHandlerThreadsAreHeld) {
  Gated gated;
  ServerOptions options;
  options.handler_threads = 2;
  options.blocking_threads = 2;
  auto server = Start(gated.Make(), options);
  std::vector<std::unique_ptr<Conn>> blocked;
  for (int i = 0; i < 4; ++i) {  // two run, two wait
    blocked.push_back(std::make_unique<Conn>(server->port()));
    ASSERT_TRUE(blocked.back()->Send(Trusted("/block")));
  }
  ASSERT_TRUE(gated.held.WaitInside(2));

  Conn quick(server->port());
  ASSERT_TRUE(quick.Send(Trusted("/quick")));
  EXPECT_THAT(quick.Answer(), HasSubstr("\r\n\r\n/quick api-handler"));

  // Now every handler thread of both pools is held.
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Conn>(server->port()));
    ASSERT_TRUE(held.back()->Send(Trusted("/hold")));
  }
  ASSERT_TRUE(gated.held.WaitInside(4));
  Conn refused(server->port());
  ASSERT_TRUE(refused.Send(Get("/anything")));
  EXPECT_THAT(refused.Answer(), AllOf(StartsWith("HTTP/1.1 401 "), HasSubstr("api-net")));
  // One with a body is refused without reading it, and its connection ends.
  Conn with_body(server->port());
  ASSERT_TRUE(with_body.Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
                             std::string(1000, 'b')));
  EXPECT_TRUE(with_body.ReadToEnd());
  EXPECT_THAT(with_body.got(), StartsWith("HTTP/1.1 401 "));

  gated.held.Release();
  for (auto& c : blocked) EXPECT_THAT(c->Answer(), HasSubstr("/block api-blocking"));
  for (auto& c : held) EXPECT_THAT(c->Answer(), HasSubstr("/hold api-handler"));
}

// Each lane has threads of its own: with every thread of the blocking lane
// hung (git, providers), a session's input and the folder chooser still run.
TEST(ServerTest, EachLaneRunsWhileAnotherIsHeld) {
  Gated gated;
  ServerOptions options;
  options.blocking_threads = 2;
  auto server = Start(gated.Make(), options);
  std::vector<std::unique_ptr<Conn>> blocked;
  for (int i = 0; i < 3; ++i) {  // two run, one waits
    blocked.push_back(std::make_unique<Conn>(server->port()));
    ASSERT_TRUE(blocked.back()->Send(Trusted("/block")));
  }
  ASSERT_TRUE(gated.held.WaitInside(2));
  for (const char* path : {"/input", "/chooser"}) {
    SCOPED_TRACE(path);
    Conn c(server->port());
    ASSERT_TRUE(c.Send(Trusted(path)));
    EXPECT_THAT(c.Answer(), HasSubstr(std::string("\r\n\r\n") + path + " api-" + (path + 1)));
  }
  gated.held.Release();
  for (auto& c : blocked) EXPECT_THAT(c->Answer(), HasSubstr("/block api-blocking"));
}

// Work waiting for a handler thread: a trusted client's goes first.
TEST(ServerTest, TrustedWorkGoesBeforeOtherWaitingWork) {
  Gated gated;
  ServerOptions options;
  options.handler_threads = 1;
  auto server = Start(gated.Make(), options);
  Conn holder(server->port());
  ASSERT_TRUE(holder.Send(Trusted("/hold")));
  ASSERT_TRUE(gated.held.WaitInside(1));
  std::vector<std::unique_ptr<Conn>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<Conn>(server->port()));
    ASSERT_TRUE(others.back()->Send(Get("/open")));  // untrusted, not refused
  }
  ASSERT_TRUE(base::WaitUntil([&] { return gated.Classified("/open", 3); }));
  Conn trusted(server->port());
  ASSERT_TRUE(trusted.Send(Trusted("/first")));
  ASSERT_TRUE(base::WaitUntil([&] { return gated.Classified("/first", 1); }));
  gated.held.Release();
  EXPECT_THAT(trusted.Answer(), HasSubstr("/first"));
  for (auto& c : others) EXPECT_THAT(c->Answer(), HasSubstr("/open"));
  EXPECT_EQ(gated.Order(),
            (std::vector<std::string>{"/hold", "/first", "/open", "/open", "/open"}));
}

// Past the cap, the connection that goes is one that was refused or has
// been part way through its head for a while, then one that sent nothing,
// and a trusted one only when nothing else is left.
TEST(ServerTest, PastTheCapUntrustedConnectionsGoFirst) {
  Gated gated;
  ServerOptions options;
  options.max_connections = 4;
  auto server = Start(gated.Make(), options);
  Conn trusted(server->port());
  ASSERT_TRUE(trusted.Send(Trusted("/a")));
  ASSERT_THAT(trusted.Answer(), HasSubstr("/a"));
  // Part way through a head, and for longer than a token holder's next
  // write takes (see below).
  Conn partial(server->port());
  ASSERT_TRUE(partial.Send("GET /c HTTP/1.1\r\n"));
  Conn refused(server->port());
  ASSERT_TRUE(refused.Send(Get("/b")));
  ASSERT_THAT(refused.Answer(), StartsWith("HTTP/1.1 401 "));
  Conn silent(server->port());
  ASSERT_TRUE(base::WaitUntil([&] { return server->waiting() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  std::vector<std::unique_ptr<Conn>> newer;
  auto one_more = [&] {
    newer.push_back(std::make_unique<Conn>(server->port()));
    ASSERT_TRUE(newer.back()->Send(Trusted("/new")));
    ASSERT_THAT(newer.back()->Answer(), HasSubstr("/new"));
  };
  // Each step lets one more connection in; which are gone after it.
  struct Step {
    std::vector<Conn*> gone, kept;
    const char* why;
  } steps[] = {
      {{}, {&silent, &trusted}, "refused, or part way through a head"},
      {{&refused, &partial}, {&silent, &trusted}, "refused, and part way through a head"},
      {{&silent}, {&trusted}, "nothing sent yet"},
      {{&trusted}, {}, "trusted, when nothing else is left"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    one_more();
    for (Conn* c : step.gone) EXPECT_TRUE(c->Closed(kPatienceMs));
    for (Conn* c : step.kept) EXPECT_FALSE(c->Closed(0));
  }
}

// Under a flood the network threads fall behind: a new client's request
// waits unread while its connection seems silent. At the cap, one whose
// unread head carries the token stays, though it is the newest; also when
// only part of its head has come.
TEST(ServerTest, PastTheCapAnUnreadTrustedRequestStays) {
  struct Case {
    std::string sent, rest;
    const char* why;
  } cases[] = {
      {Get("/t", "Authorization: Bearer good\r\n"), "", "a whole head"},
      {"GET /t HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer good\r\n", "\r\n",
       "part of a head, the token in it"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Held held;
    auto fn = [&held](ResponseWriter& w, Request& r) {
      if (r.path == "/stall") held.Enter();
      if (r.header.Get("Authorization") != "Bearer good") w.WriteHeader(401);
      (void)w.Write(r.path);
    };
    auto classify = [](const Request& r) {
      Dispatch d;
      d.trusted = r.header.Get("Authorization") == "Bearer good";
      d.runs_inline = true;
      return d;
    };
    ServerOptions options;
    options.max_connections = 4;
    options.network_threads = 1;
    // "/stall" holds the one network thread on purpose.
    auto server = Start(Handler(fn, Handler::Classify(classify)), options, /*check_inline=*/false);
    Conn untrusted(server->port()), trusted(server->port());
    ASSERT_TRUE(base::WaitUntil([&] { return server->waiting() == 2; }));
    // The one network thread is held: what is sent from here on stays unread.
    Conn stall(server->port());
    ASSERT_TRUE(stall.Send(Get("/stall")));
    ASSERT_TRUE(held.WaitInside(1));
    ASSERT_TRUE(untrusted.Send(Get("/u")));
    ASSERT_TRUE(trusted.Send(k.sent));
    // The fourth is taken in; the fifth waits at the cap, and one goes for
    // it (it closes once the thread is let go).
    Conn fourth(server->port()), fifth(server->port());
    ASSERT_TRUE(
        base::WaitUntil([&] { return server->connections() == 4 && server->waiting() == 2; }));
    held.Release();

    ASSERT_TRUE(trusted.Send(k.rest));
    EXPECT_THAT(trusted.Answer(), AllOf(StartsWith("HTTP/1.1 200 "), HasSubstr("/t")));
    EXPECT_TRUE(untrusted.Closed(kPatienceMs));
  }
}

// A stream's frames and heartbeats never wait for a handler thread.
TEST(ServerTest, AStreamBeatsWhileEveryHandlerThreadIsHeld) {
  Gated gated;
  Handler gates = gated.Make();
  Handler handler(
      [&gates](ResponseWriter& w, Request& r) {
        if (r.path == "/events") {
          ASSERT_TRUE(
              StartEventStream(w, std::make_shared<FloodStream>(std::chrono::milliseconds(100))));
          return;
        }
        gates(w, r);
      },
      Handler::Classify([&gates](const Request& r) { return gates.DispatchOf(r); }));
  ServerOptions options;
  options.handler_threads = 1;
  options.blocking_threads = 1;
  auto server = Start(handler, options);
  Conn stream(server->port());
  ASSERT_TRUE(stream.Send(Trusted("/events")));
  ASSERT_TRUE(stream.Read()) << "the stream opened, on the one handler thread";
  Conn hold(server->port()), block(server->port());
  ASSERT_TRUE(hold.Send(Trusted("/hold")));
  ASSERT_TRUE(block.Send(Trusted("/block")));
  ASSERT_TRUE(gated.held.WaitInside(2));
  auto beats = [&] {
    size_t n = 0;
    for (size_t at = stream.got().find("event: heartbeat"); at != std::string::npos;
         at = stream.got().find("event: heartbeat", at + 1))
      ++n;
    return n;
  };
  while (beats() < 3 && stream.Read()) {
  }
  EXPECT_GE(beats(), 3u) << stream.got();
  gated.held.Release();
}

// Only chunked, once and last, frames a body: anything else is refused
// before a byte of it is taken, and the connection ends, so what follows the
// head is never read as a request of its own.
TEST(ServerTest, TransferEncodingsOtherThanChunkedLastAreRefused) {
  auto server = Start(Echo);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string head;
    std::string body;
    std::string answer;
    const char* why;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n", smuggled, "HTTP/1.1 400 ", "no chunked at all"},
      {"Transfer-Encoding: chunked, gzip\r\n", smuggled, "HTTP/1.1 400 ", "chunked not last"},
      {"Transfer-Encoding: chunked, identity\r\n", smuggled, "HTTP/1.1 400 ", "identity last"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", smuggled, "HTTP/1.1 400 ",
       "gzip last across two fields"},
      {"Transfer-Encoding: chunked, chunked\r\n", smuggled, "HTTP/1.1 400 ", "chunked twice"},
      {"Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 ", "a coding under the chunks"},
      {"Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 ",
       "names ignore case"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Conn c(server->port());
    ASSERT_TRUE(
        c.Send("POST /te HTTP/1.1\r\nHost: h\r\nX-Token: yes\r\n" + k.head + "\r\n" + k.body));
    std::string answer = c.Answer();
    EXPECT_THAT(answer, StartsWith(k.answer));
    if (k.answer == "HTTP/1.1 200 ") {
      EXPECT_THAT(answer, HasSubstr("POST /te 5"));
      continue;
    }
    EXPECT_TRUE(c.ReadToEnd());
    EXPECT_THAT(c.got(), Not(HasSubstr("smuggled")));
  }
  Conn old(server->port());
  ASSERT_TRUE(
      old.Send("POST /te HTTP/1.0\r\nHost: h\r\nX-Token: yes\r\n"
               "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_TRUE(old.ReadToEnd());
  EXPECT_THAT(old.got(), StartsWith("HTTP/1.1 400 ")) << "HTTP/1.0 has no transfer codings";
}

// What a chunked body carries besides its data is capped: refused and the
// connection closed, whether it comes in one line or in many.
TEST(ServerTest, ChunkExtensionsAndTrailersCountAgainstTheirCap) {
  ServerOptions options;
  options.max_chunk_overhead = 4096;
  auto server = Start(Echo, options);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "1;ext=" + std::string(40, 'e') + "\r\nx\r\n";
  struct Case {
    std::string chunks;
    bool refused;
    const char* why;
  } cases[] = {
      {"5;" + std::string(8 << 20, 'e') + "\r\nhello\r\n0\r\n\r\n", true, "one huge extension"},
      {many + "0\r\n\r\n", true, "many small extensions"},
      {"5\r\nhello\r\n0\r\nX-Trailer: " + std::string(64 << 10, 't') + "\r\n\r\n", true,
       "a huge trailer"},
      {"5;a=b\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", false, "a small extension and trailer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Conn c(server->port());
    ASSERT_TRUE(c.Send(
        "POST /up HTTP/1.1\r\nHost: h\r\nX-Token: yes\r\nTransfer-Encoding: chunked\r\n\r\n"));
    (void)c.Send(k.chunks);  // the server may hang up part way
    if (!k.refused) {
      EXPECT_THAT(c.Answer(), AllOf(StartsWith("HTTP/1.1 200 "), HasSubstr("POST /up 5")));
      continue;
    }
    EXPECT_TRUE(c.ReadToEnd());
    EXPECT_THAT(c.got(), AllOf(StartsWith("HTTP/1.1 400 "), HasSubstr("chunk lines")));
  }
}

}  // namespace
}  // namespace tv::api::http
