// One request's life: its deadlines, its framing by HTTP version and Host,
// its answer's writes, and the server's end.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http/server_testing.h"

namespace tv::api::http {
namespace {

using namespace servertest;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A request runs as long as its handler: once its head is whole, neither
// the head's deadline nor the idle one (both short here) cuts it, on a new
// connection or on one kept alive and idle before it.
TEST(RequestTest, ALongRequestOutlivesTheHeadAndIdleDeadlines) {
  struct Case {
    bool kept_alive;
    const char* why;
  } cases[] = {{false, "the connection's first request"}, {true, "after an idle spell"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    ServerOptions options;
    options.head_timeout = std::chrono::seconds(1);
    options.idle_timeout = std::chrono::seconds(1);
    auto server = Start(
        [](ResponseWriter& w, Request& r) {
          if (r.path == "/long") {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            r.ctx.WaitFor(cv, lock, std::chrono::milliseconds(2500), [] { return false; });
          }
          (void)w.Write(r.path + (r.ctx.Done() ? " cancelled" : " live"));
        },
        options);
    Conn c(server->port());
    if (k.kept_alive) {
      ASSERT_TRUE(c.Send(Get("/quick")));
      EXPECT_THAT(c.Answer(), HasSubstr("/quick live"));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(c.Send(Get("/long")));
    EXPECT_THAT(c.Answer(), HasSubstr("\r\n\r\n/long live"));
  }
}

// OncePump writes a shared frame and one of its own, then ends.
class OncePump final : public Pump {
 public:
  std::optional<base::Clock::time_point> Run(ResponseWriter& out, const Waker&) override {
    (void)out.WriteShared(std::make_shared<const std::string>("shared"));
    (void)out.Write("own");
    return std::nullopt;
  }
};

// RFC 9112 by HTTP version and Host: no chunks and no interim answer to
// HTTP/1.0 (a stream ends with the connection), one Host on HTTP/1.1, and
// an absolute target whose authority stands for Host.
TEST(RequestTest, FramingByVersionAndHost) {
  auto server = Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/stream") {
      (void)w.Stream([](ResponseWriter& out) {
        (void)out.Write("one");
        (void)out.Write("two");
      });
      return;
    }
    if (r.path == "/pump") {
      (void)w.StreamAsync(std::make_shared<OncePump>());
      return;
    }
    if (base::Error err = r.ReadBody()) {
      w.WriteHeader(400);
      return;
    }
    (void)w.Write(r.method + " " + r.path + " host=" + r.header.Get("Host") + " body=" + r.body);
  });
  const std::string close = "Connection: close\r\n";
  struct Case {
    std::string request;
    std::string starts, ends;
    const char* why;
  } cases[] = {
      {"GET /stream HTTP/1.0\r\n\r\n", "HTTP/1.1 200 ", "\r\n\r\nonetwo", "a stream to HTTP/1.0"},
      {"GET /pump HTTP/1.0\r\n\r\n", "HTTP/1.1 200 ", "\r\n\r\nsharedown",
       "a pump's shared frames to HTTP/1.0"},
      {"GET /stream HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ",
       "\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n", "a stream to HTTP/1.1 is chunked"},
      {"GET /pump HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 ",
       "\r\n\r\n6\r\nshared\r\n3\r\nown\r\n0\r\n\r\n", "and so are shared frames"},
      {"POST /up HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 ", "POST /up host= body=hello", "HTTP/1.0 expects no 100"},
      {"POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n" + close +
           "\r\nhello",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 ", "POST /up host=h body=hello",
       "HTTP/1.1 does"},
      {"GET /old HTTP/1.0\r\n\r\n", "HTTP/1.1 200 ", "GET /old host= body=",
       "HTTP/1.0 needs no Host"},
      {"GET /none HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", "", "HTTP/1.1 without Host"},
      {"GET /two HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 ", "", "two Host fields"},
      {"GET http://127.0.0.1:8420/api/hello?x=1 HTTP/1.1\r\nHost: other\r\n" + close + "\r\n",
       "HTTP/1.1 200 ", "GET /api/hello host=127.0.0.1:8420 body=",
       "an absolute target: its path, its authority for Host"},
      {"GET HTTP://h HTTP/1.1\r\nHost: h\r\n" + close + "\r\n", "HTTP/1.1 200 ",
       "GET / host=h body=", "an absolute target without a path"},
      {"GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 ", "",
       "an authority with user information"},
      {"GET ftp://h/x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 ", "", "not an http URL"},
      {"GET http://h/x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", "",
       "an absolute target still needs Host on HTTP/1.1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Conn c(server->port());
    ASSERT_TRUE(c.Send(k.request));
    EXPECT_TRUE(c.ReadToEnd());
    EXPECT_THAT(c.got(), StartsWith(k.starts));
    EXPECT_THAT(c.got(), EndsWith(k.ends));
    if (k.request.find("HTTP/1.0") != std::string::npos) {
      EXPECT_THAT(c.got(), Not(HasSubstr("Transfer-Encoding")));
      EXPECT_THAT(c.got(), Not(HasSubstr(" 100 ")));
    }
  }
}

// The write deadline counts time without progress: a client that keeps
// taking bytes, however slowly, gets a long answer whole; one that takes
// nothing is dropped.
TEST(RequestTest, WritesAreCutOnlyWithoutProgress) {
  const std::string big(16 << 20, 'b');
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a slow reader" : "a client that reads nothing");
    ServerOptions options;
    // The slow reader's whole answer takes many times its deadline (thousands
    // of 5 ms steps through a small buffer), so a deadline on the whole write
    // would still cut it; a busy machine may hold up one step for a second.
    options.write_timeout = std::chrono::seconds(reads ? 5 : 1);
    auto server = Start([&big](ResponseWriter& w, Request&) { (void)w.Write(big); }, options);
    Conn c(server->port(), 4096);
    ASSERT_TRUE(c.Send(Get("/big")));
    if (!reads) {
      EXPECT_TRUE(base::WaitUntil([&] { return server->connections() == 0; },
                                  std::chrono::milliseconds(kPatienceMs)));
      continue;
    }
    // A few KiB (what the small buffer holds) every 5 ms: each step far
    // within the deadline.
    size_t got = 0;
    const size_t want = big.size() + Get("").size();  // at least
    for (;;) {
      pollfd p{c.fd(), POLLIN, 0};
      if (poll(&p, 1, kPatienceMs) <= 0) break;
      char buf[32 << 10];
      const ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(got, want) << "the answer was cut";
  }
}

// Shutdown waits through one grace: a second call, as the destructor makes,
// gives the first one's answer at once, though a handler still runs.
TEST(RequestTest, ShutdownWaitsThroughOneGrace) {
  Held held;
  auto server = Start([&held](ResponseWriter& w, Request&) {
    held.Enter();
    (void)w.Write("late");
  });
  Conn c(server->port());
  ASSERT_TRUE(c.Send(Get("/held")));
  ASSERT_TRUE(held.WaitInside(1));
  EXPECT_TRUE(base::Is(server->Shutdown(std::chrono::milliseconds(100)), base::DeadlineExceeded));
  EXPECT_TRUE(base::Is(server->Shutdown(std::chrono::hours(1)), base::DeadlineExceeded))
      << "the second call waited for the handler";
  held.Release();
}

// A handler marked to run inline that blocks is reported (the server's
// tests fail on it).
TEST(RequestTest, AnInlineHandlerThatBlocksIsReported) {
  std::mutex mu;
  std::vector<std::string> slow;  // guarded by mu
  ServerOptions options;
  options.inline_limit = std::chrono::milliseconds(150);
  options.on_slow_inline = [&](const Request& r, std::chrono::nanoseconds) {
    std::lock_guard lock(mu);
    slow.push_back(r.path);
  };
  Handler handler(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/sleeps") std::this_thread::sleep_for(std::chrono::milliseconds(600));
        (void)w.Write(r.path);
      },
      [](const Request&) { return true; });
  auto server = Start(handler, options);
  Conn c(server->port());
  ASSERT_TRUE(c.Send(Get("/sleeps")));
  EXPECT_THAT(c.Answer(), HasSubstr("\r\n\r\n/sleeps"));
  std::lock_guard lock(mu);
  EXPECT_THAT(slow, Contains("/sleeps"));
}

}  // namespace
}  // namespace tv::api::http
