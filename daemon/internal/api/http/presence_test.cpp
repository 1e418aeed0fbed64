// A client whose bytes end while its request runs: half-closed (it wants
// the answer) or gone.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http/server_testing.h"
#include "base/command.h"

namespace tv::api::http {
namespace {

using namespace servertest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Slow answers "/slow" after 1.5 s (past the first look at a client whose
// bytes ended), the rest at once; each says whether its context lived.
void Slow(ResponseWriter& w, Request& r) {
  if (r.path == "/slow") {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    r.ctx.WaitFor(cv, lock, std::chrono::milliseconds(1500), [] { return false; });
  }
  (void)w.Write(r.path + (r.ctx.Done() ? " cancelled" : " live"));
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A client that half-closes after its requests still gets every answer,
// and its request's context lives on, also through the one interim answer
// that asks whether it is still there: only a reset or a failed write
// tells that a client is gone.
TEST(PresenceTest, AHalfCloseAfterTheRequestsIsAnswered) {
  auto server = Start(Slow);
  Conn c(server->port());
  ASSERT_TRUE(c.Send(Get("/slow") + Get("/a") + Get("/b")));
  c.ShutWrite();
  EXPECT_TRUE(c.ReadToEnd());
  EXPECT_THAT(c.got(), StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 "));
  EXPECT_EQ(Count(c.got(), " 100 Continue"), 1u) << "one interim answer per request";
  EXPECT_THAT(c.got(), HasSubstr("/slow live"));
  EXPECT_THAT(c.got(), HasSubstr("/a live"));
  EXPECT_THAT(c.got(), HasSubstr("/b live"));
}

// Relay passes one client's connection on to a server, and half-closes
// toward the server once the client's request head has gone through, as a
// proxy that passes on its client's half-close does.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(listener_, 1) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void Run() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, kPatienceMs) <= 0) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = base::DialLoopback(target_);
    std::string head;
    bool half_closed = false, client_done = false;
    for (;;) {
      pollfd fds[2] = {{client_done ? -1 : client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, kPatienceMs) <= 0) break;
      char buf[65536];
      if (fds[0].revents != 0) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
          client_done = true;
        } else {
          (void)send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          head.append(buf, static_cast<size_t>(n));
          if (!half_closed && head.find("\r\n\r\n") != std::string::npos) {
            shutdown(server, SHUT_WR);
            half_closed = true;
          }
        }
      }
      if (fds[1].revents != 0) {
        const ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        (void)send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
    close(server);
    close(client);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The interim answer that tells a half-close from a close is one the common
// clients skip: Python's http.client, behind a relay that half-closes, reads
// the real answer.
TEST(PresenceTest, PythonsClientBehindAHalfClosingRelayGetsTheAnswer) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  auto server = Start(Slow);
  Relay relay(server->port());
  ASSERT_NE(relay.port(), 0);
  base::Command python({"/usr/bin/python3", "-c",
                        "import http.client, sys\n"
                        "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=30)\n"
                        "c.request('GET', '/slow')\n"
                        "r = c.getresponse()\n"
                        "print(r.status, r.read().decode())\n",
                        std::to_string(relay.port())});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  base::Result<std::string> out = python.Output(ctx);
  cancel();
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "200 /slow live\n");
}

}  // namespace
}  // namespace tv::api::http
