#include "apiclient/apiclient.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/transfer.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/task.h"
#include "base/testing.h"
#include "persist/persist.h"

namespace tv::apiclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using internal::GoMethod;

// Server is an HTTP server on 127.0.0.1 with a free port, run on its own thread.
class Server {
 public:
  httplib::Server http;

  void Start() {
    port_ = http.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { http.listen_after_bind(); });
  }
  ~Server() {
    http.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::thread thread_;
};

TEST(ClientTest, RequestCarriesTheTokenAndNoHeaderOfOurs) {
  Server s;
  httplib::Headers seen;
  std::string seen_body;
  s.http.Post("/api/x", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    seen_body = req.body;
    res.status = 201;
    res.set_header("X-Answer", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  s.Start();

  base::Result<std::unique_ptr<Response>> resp =
      New(s.addr(), "secret-token").Do(base::Background(), "POST", "/api/x", "{\"a\":1}");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 201);
  EXPECT_EQ((*resp)->Header("x-answer"), "yes");
  EXPECT_EQ(*(*resp)->ReadAll(), "{\"ok\":true}");
  EXPECT_EQ(seen_body, "{\"a\":1}");
  EXPECT_EQ(seen.find("Authorization")->second, "Bearer secret-token");
  for (const char* absent : {"Content-Type", "Accept", "Expect"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(seen.count(absent), 0u);
  }

  base::Result<std::unique_ptr<Response>> bare =
      New(s.addr(), "").Do(base::Background(), "POST", "/api/x");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(seen.count("Authorization"), 0u);
}

// A streamed answer: one chunk, then nothing until the test lets the second go.
TEST(ClientTest, BodyArrivesAsItIsWrittenAndCancelEndsTheWaitAtOnce) {
  Server s;
  std::atomic<bool> release{false};
  s.http.Get("/api/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("first\n", 6);
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
      sink.write("second\n", 7);
      sink.done();
      return true;
    });
  });
  s.Start();
  Client c = New(s.addr(), "");

  base::Result<std::unique_ptr<Response>> resp = c.Do(base::Background(), "GET", "/api/events");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(*(*resp)->Read(), "first\n");  // while the server still holds the rest
  release = true;
  EXPECT_EQ(*(*resp)->ReadAll(), "second\n");

  release = false;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  resp = c.Do(ctx, "GET", "/api/events");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*(*resp)->Read(), "first\n");
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  base::Result<std::string> blocked = (*resp)->Read();
  canceller.join();
  release = true;
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(base::Is(blocked.error(), base::Canceled)) << blocked.error().message();
  EXPECT_THAT(blocked.error().message(), StartsWith("Get \"http://" + s.addr() + "/api/events\""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the server's 30 s
}

// Whatever answers on the daemon's port cannot make the client take in an
// answer without end.
TEST(ClientTest, ReadAllStopsAtTheCap) {
  Server s;
  const std::string chunk(1 << 20, 'x');
  s.http.Get("/api/projects", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       // Bounded, so that the test ends whatever the client does.
                                       if (offset > 2 * kMaxAnswer) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  });
  // The library's own 5 s write limit would cut the answer short while a
  // busy machine keeps the client from reading: the cap must end it.
  s.http.set_write_timeout(std::chrono::seconds(60));
  s.Start();
  base::Result<std::unique_ptr<Response>> resp =
      New(s.addr(), "").Do(base::Background(), "GET", "/api/projects");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  base::Result<std::string> all = (*resp)->ReadAll();
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(base::Is(all.error(), ErrAnswerTooLarge)) << all.error().message();
}

TEST(ClientTest, HelloAnswers) {
  Server s;
  std::string body;
  int status = 200;
  s.http.Get("/api/hello", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  s.Start();
  const struct {
    int status;
    std::string body;
    std::string want;  // the version, or the error's start
    bool ok;
  } cases[] = {
      {200, R"({"message":"hi","version":"1.2.3"})", "1.2.3", true},
      {200, R"({"message":"hi"})", "", true},  // a missing field stays empty
      {503, R"({"message":"hi","version":"1"})", "GET /api/hello: status 503", false},
      {200, "<html>", "decoding /api/hello: ", false},
      {200, R"({"version":7})", "decoding /api/hello: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    status = c.status;
    body = c.body;
    base::Result<Client::HelloReply> reply = New(s.addr(), "").Hello(base::Background());
    ASSERT_EQ(reply.ok(), c.ok) << (reply.ok() ? "" : reply.error().message());
    if (c.ok) {
      EXPECT_EQ(reply->version, c.want);
    } else {
      EXPECT_THAT(reply.error().message(), StartsWith(c.want));
    }
  }
}

TEST(ClientTest, HelloGivesUpAfterTwoSeconds) {
  Server s;
  std::atomic<bool> release{false};
  s.http.Get("/api/hello", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("{}", "application/json");
  });
  s.Start();
  auto start = std::chrono::steady_clock::now();
  base::Result<Client::HelloReply> reply = New(s.addr(), "").Hello(base::Background());
  release = true;
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(base::Is(reply.error(), base::DeadlineExceeded)) << reply.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ClientTest, RefusedConnectionSaysSo) {
  // A port held by a socket that never listens refuses every connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  base::Result<std::unique_ptr<Response>> resp = New(addr, "").Do(base::Background(), "GET", "/x");
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), HasSubstr("connection refused"));
  ::close(fd);
}

TEST(ClientTest, LoopbackIsNeverProxied) {
  Server s;
  s.http.Get("/api/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"message":"hi","version":"v"})", "application/json");
  });
  s.Start();
  // A proxy that refuses every connection: going through it would fail.
  base::ScopedEnv lower("http_proxy", "http://127.0.0.1:1");
  base::ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:1");
  base::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:1");
  base::ScopedEnv none("NO_PROXY", std::nullopt);
  base::ScopedEnv none_lower("no_proxy", std::nullopt);
  std::string port = s.addr().substr(s.addr().find(':'));
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    base::Result<Client::HelloReply> reply = New(host + port, "").Hello(base::Background());
    EXPECT_TRUE(reply.ok()) << reply.error().message();
  }
}

// OneShot takes one connection on 127.0.0.1, records what arrives on it
// until the end of a request head or of the connection, and answers 200.
class OneShot {
 public:
  OneShot() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) return;
      char buf[4096];
      while (SoFar().find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
        arrived_.notify_all();
      }
      std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  ~OneShot() { Received(); }
  int port() const { return port_; }
  // SoFar gives what has come so far.
  std::string SoFar() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // WaitForBytes waits until something has come (30 s at most) and gives it.
  std::string WaitForBytes() const {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, 30s, [this] { return !received_.empty(); });
    return received_;
  }
  // Received waits for the connection to end and gives what came on it.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return SoFar();
  }

 private:
  base::UniqueFd listener_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::string received_;  // guarded by mu_
  std::thread thread_;
};

// The check sees the very socket the request then goes out on, before the
// token or the body; a refusal is the request's error, and the peer has at
// most the request line. Which connections are vetted is told by where
// they go, not by how the address is written.
TEST(ClientTest, PeerCheckVetsEveryConnectionToThisMachine) {
  base::ScopedEnv none("no_proxy", std::nullopt);
  base::ScopedEnv none_upper("NO_PROXY", std::nullopt);
  const base::Error refused = base::Error::New("not the daemon");
  const struct {
    const char* host;
    bool proxy;  // the peer is a proxy on this machine, in front of an address elsewhere
    const char* why;
  } cases[] = {
      {"127.0.0.1", false, "a loopback literal"},
      {"0.0.0.0", false, "the unspecified address, which connects here"},
      {"2130706433", false, "a numeric IPv4 form of 127.0.0.1"},
      {"198.51.100.7", true, "through a proxy here: curl, which sends nothing first"},
  };
  for (const auto& k : cases) {
    for (bool refuse : {true, false}) {
      SCOPED_TRACE(std::string(k.why) + (refuse ? ", refused" : ", accepted"));
      OneShot peer;
      // A proxy that refuses every connection stands in the way of a direct
      // request: one to this machine must never take it.
      const std::string proxy_port = k.proxy ? std::to_string(peer.port()) : "1";
      base::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + proxy_port);
      int checked_port = 0;
      const std::string authority =
          std::string(k.host) + ":" + (k.proxy ? "8080" : std::to_string(peer.port()));
      Client c = New(authority, "secret");
      c.SetPeerCheck([&](const base::Context&, int fd) -> base::Error {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
          checked_port = ntohs(addr.sin_port);
        return refuse ? refused : base::Error();
      });
      base::Result<std::unique_ptr<Response>> resp =
          c.Do(base::Background(), "POST", "/api/x", "{\"a\":1}");
      EXPECT_EQ(checked_port, peer.port());
      if (refuse) {
        ASSERT_FALSE(resp.ok());
        EXPECT_TRUE(base::Is(resp.error(), refused)) << resp.error().message();
        EXPECT_EQ(resp.error().message(), "not the daemon");
        EXPECT_EQ(peer.Received(),
                  k.proxy ? "" : "POST /api/x HTTP/1.1\r\nHost: " + authority + "\r\n");
      } else {
        ASSERT_TRUE(resp.ok()) << resp.error().message();
        EXPECT_EQ((*resp)->status(), 200);
        EXPECT_THAT(peer.Received(), HasSubstr("\r\nAuthorization: Bearer secret\r\n"));
        EXPECT_THAT(peer.Received(),
                    HasSubstr(k.proxy ? "POST http://" + authority + "/api/x " : "POST /api/x "));
      }
    }
  }
}

// While the check runs, the peer has the request line already, and the
// token only once the check has passed: a server short of room must not
// take the connection for one that sends nothing.
TEST(ClientTest, RequestLineArrivesBeforeThePeerCheckEnds) {
  OneShot peer;
  const std::string authority = "127.0.0.1:" + std::to_string(peer.port());
  Client c = New(authority, "secret");
  std::string during_check;
  c.SetPeerCheck([&](const base::Context&, int) -> base::Error {
    during_check = peer.WaitForBytes();
    return {};
  });
  base::Result<std::unique_ptr<Response>> resp =
      c.Do(base::Background(), "PATCH", "/api/x", "{\"a\":1}");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(during_check, "PATCH /api/x HTTP/1.1\r\nHost: " + authority + "\r\n");
  EXPECT_THAT(peer.Received(), StartsWith("PATCH /api/x HTTP/1.1\r\nHost: " + authority +
                                          "\r\nAuthorization: Bearer secret\r\n"));
}

// Peer is a raw TCP peer on 127.0.0.1 that answers one connection with
// scripted bytes, then closes it or, when hold is set, keeps it open until
// the test ends.
class Peer {
 public:
  Peer(std::vector<std::string> pieces, bool hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    thread_ = std::thread([this, pieces = std::move(pieces), hold] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      for (const std::string& piece : pieces) {
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(5ms);  // apart, as far as the network keeps them so
      }
      if (hold) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 30s, [this] { return done_; });
      }
      ::close(fd);
    });
  }
  ~Peer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& addr() const { return addr_; }

 private:
  int listener_ = -1;
  std::string addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(ClientTest, RawAnswers) {
  const std::string cap_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n";
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string method;
    int status;  // 0: Do fails
    std::string body;
    std::string error;  // a part of the error's text; empty: the body ends well
  } cases[] = {
      {"chunked, split at odd places",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chu", "nked\r\n\r\n5\r", "\nhel", "lo\r\n0",
        "f\r\n, chunked world\r", "\n0\r\n", "\r\n"},
       "GET",
       200,
       "hello, chunked world",
       ""},
      {"length",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"},
       "GET",
       404,
       "nope",
       ""},
      {"until close",
       {"HTTP/1.1 200 OK\r\n\r\nuntil", " the end"},
       "GET",
       200,
       "until the end",
       ""},
      {"HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, "HEAD", 200, "", ""},
      {"header past the cap", {cap_head}, "GET", 0, "", "larger than 65536 bytes"},
      {"peer closes mid-body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "12345"},
       "GET",
       200,
       "12345",
       "transfer closed with 5 bytes remaining"},
      {"peer closes mid-chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc"},
       "GET",
       200,
       "abc",
       "outstanding read data"},
      {"peer closes at once", {}, "GET", 0, "", "empty reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.pieces, false);
    std::string url = "http://" + peer.addr() + "/api/x";
    base::Result<std::unique_ptr<Response>> resp =
        New(peer.addr(), "").Do(base::Background(), c.method, "/api/x");
    if (c.status == 0) {
      ASSERT_FALSE(resp.ok());
      EXPECT_THAT(resp.error().message(), StartsWith(GoMethod(c.method) + " \"" + url + "\": "));
      EXPECT_THAT(resp.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ((*resp)->status(), c.status);
    std::string body;
    base::Error err;
    while (true) {
      base::Result<std::string> chunk = (*resp)->Read();
      if (!chunk.ok()) {
        err = chunk.error();
        break;
      }
      if (chunk->empty()) break;
      body += *chunk;
    }
    EXPECT_EQ(body, c.body);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
    }
  }
}

// The context ends while the client waits on a peer that sends nothing more:
// the wait stops at once, whether it waits for the header or for the body.
TEST(ClientTest, ContextEndsTheWaitOnASilentPeer) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool deadline;  // ended by its deadline, not a cancel
  } cases[] = {
      {"waiting for the header", {"HTTP/1.1 200 OK\r\n"}, false},
      {"waiting for the body",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"},
       false},
      {"deadline while waiting for the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.pieces, /*hold=*/true);
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Background(), 200ms)
                                    : base::WithCancel(base::Background());
    std::thread canceller;
    if (!c.deadline)
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    base::Error err;
    base::Result<std::unique_ptr<Response>> resp = New(peer.addr(), "").Do(ctx, "GET", "/api/x");
    if (!resp.ok()) {
      err = resp.error();
    } else {
      base::Result<std::string> all = (*resp)->ReadAll();
      ASSERT_FALSE(all.ok());
      err = all.error();
    }
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_TRUE(base::Is(err, c.deadline ? base::DeadlineExceeded : base::Canceled))
        << err.message();
    EXPECT_THAT(err.message(), StartsWith("Get \"http://" + peer.addr() + "/api/x\": "));
  }
}

TEST(ClientTest, UnsafeRequestIsNotSent) {
  Peer peer({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false);
  for (auto [path, token] : {std::pair{"/api/x\r\nX-Injected: 1", "t"},
                             {"/api/x", "t\r\nX-Injected: 1"},
                             {"/api x", "t"}}) {
    SCOPED_TRACE(path);
    base::Result<std::unique_ptr<Response>> resp =
        New(peer.addr(), token).Do(base::Background(), "GET", path);
    EXPECT_FALSE(resp.ok());
  }
}

TEST(DiscoverTest, ClientForTheRecordedDaemon) {
  base::TempDir dir;
  persist::SetHomeDir(dir.path().string());
  EXPECT_FALSE(Discover().ok());
  daemonstate::State state;
  state.address = "127.0.0.1:4242";
  state.pid = 77;
  state.token = "t";
  ASSERT_FALSE(daemonstate::Write(state));
  auto found = Discover();
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->first.base_url, "http://127.0.0.1:4242");
  EXPECT_EQ(found->second.pid, 77);
  persist::SetHomeDir("");
}

}  // namespace
}  // namespace tv::apiclient
