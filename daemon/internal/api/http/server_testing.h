#pragma once

// What the server's tests share: a raw client connection, requests and
// handlers of their own, and a server on a free port.

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/http/server.h"
#include "base/testing.h"

namespace tv::api::http::servertest {

inline constexpr int kPatienceMs = 20000;  // a hang fails the test, it does not block the run

// Conn is a raw client connection.
class Conn {
 public:
  explicit Conn(int port, int rcvbuf = 0) : fd_(base::DialLoopback(port, rcvbuf)) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Send is false once the server has gone.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Read waits for more bytes: false at the server's end (or a hang).
  bool Read() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kPatienceMs) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Answer reads one whole answer with a Content-Length; "" when none came.
  std::string Answer() {
    for (;;) {
      size_t end = got_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        size_t cl = got_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::stoul(got_.substr(cl + 16));
        if (got_.size() >= end + 4 + len) {
          std::string answer = got_.substr(0, end + 4 + len);
          got_.erase(0, end + 4 + len);
          return answer;
        }
      }
      if (!Read()) return "";
    }
  }
  // ReadToEnd reads until the server closes; false on a hang.
  bool ReadToEnd() {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      if (poll(&p, 1, kPatienceMs) <= 0) return false;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& got() const { return got_; }
  // Closed reports whether the server has closed the connection, waiting up
  // to wait_ms for it (bytes it sent before are kept).
  bool Closed(int wait_ms) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got_.append(buf, static_cast<size_t>(n));
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // ShutWrite half-closes: the server reads the end of the client's bytes.
  void ShutWrite() { shutdown(fd_, SHUT_WR); }
  // Close closes as a program that exits does: the end of the bytes first.
  void Close() {
    close(fd_);
    fd_ = -1;
  }
  // Reset closes with a reset instead of the end of the bytes.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

inline std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "\r\n";
}

// Echo answers with the method, path and (for POST, when the header says
// "X-Token: yes") the body it read.
inline void Echo(ResponseWriter& w, Request& r) {
  if (r.method == "POST") {
    if (r.header.Get("X-Token") != "yes") {
      w.WriteHeader(401);
      (void)w.Write("unauthorized");
      return;
    }
    if (base::Error err = r.ReadBody()) {
      w.WriteHeader(base::Is(err, ErrBodyTooLarge) ? 413 : 400);
      (void)w.Write(err.message());
      return;
    }
  }
  (void)w.Write(r.method + " " + r.path + " " + std::to_string(r.body.size()));
}

// Start serves handler on a free port. Unless check_inline is false, a
// handler that runs inline on a network thread and takes long fails the
// test: its Classify said it never blocks. Unless options name the owner,
// the test's clients are another user's, as the clients that the server
// ranks by what they carry are.
inline std::unique_ptr<Server> Start(Handler handler, ServerOptions options = {},
                                     bool check_inline = true) {
  if (!options.owner) options.owner = ::geteuid() + 1;
  if (check_inline && options.inline_limit.count() == 0) {
    options.inline_limit = std::chrono::seconds(2);
    options.on_slow_inline = [](const Request& r, std::chrono::nanoseconds took) {
      ADD_FAILURE() << "the inline handler of " << r.path << " ran "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    };
  }
  auto server = Server::Listen(base::Background(), "127.0.0.1", 0, std::move(handler), options);
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? std::move(*server) : nullptr;
}

// Held holds the handlers that enter it until Release, counting how many
// are inside at once.
class Held {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    most_ = std::max(most_, ++inside_);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [this] { return released_; });
    --inside_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return inside_ == n; });
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, most_ = 0;
  bool released_ = false;
};

// ThreadName is the name of the thread that calls it.
inline std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace tv::api::http::servertest
