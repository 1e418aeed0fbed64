#include "apiclient/apiclient.h"

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/scoped_env.h"
#include "base/task.h"
#include "base/testing.h"
#include "persist/persist.h"

namespace tv::apiclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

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
