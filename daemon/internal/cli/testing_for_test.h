#pragma once

// What the package's tests share: a data directory per test, running a
// command as main does, and loopback servers that script the daemon.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/testing.h"
#include "cli/cli.h"
#include "daemonstate/daemonstate.h"
#include "persist/persist.h"

namespace tv::cli::testing {

// Held is who holds the data directory, as discovery tells it.
inline daemonstate::Holder Held(daemonstate::Holder::Kind kind, int pid) { return {kind, pid}; }

// HomeDir points the data directory at a fresh folder for one test.
class HomeDir {
 public:
  HomeDir() { persist::SetHomeDir(dir_.path().string()); }
  ~HomeDir() { persist::SetHomeDir(""); }
  std::string path() const { return dir_.path().string(); }
  std::string state_path() const { return path() + "/daemon.json"; }

 private:
  base::TempDir dir_;
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Call runs the command line args through Dispatch.
inline Outcome Call(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Env env{"1.2.3", "abc", "", nullptr, &out, &err};
  int code = Dispatch(env, args);
  return {code, out.str(), err.str()};
}

// RefusingPort holds a loopback port bound without listening: every
// connection to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      std::abort();
    addr_ = base::Sprintf("127.0.0.1:%d", ntohs(sa.sin_port));
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

// ScriptServer is a loopback HTTP server that answers every request with
// one scripted response and records what it was asked.

class ScriptServer {
 public:
  // response is written whole to every connection after its request.
  explicit ScriptServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      std::abort();
    addr_ = base::Sprintf("127.0.0.1:%d", ntohs(sa.sin_port));
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptServer() {
    if (::write(stop_[1], "x", 1) != 1) std::abort();
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // Reply is a whole HTTP/1.1 response with a body and Connection: close.
  static std::string Reply(int status, std::string_view reason, std::string_view body,
                           std::string_view type = "application/json") {
    return base::Sprintf(
        "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
        status, reason, type, static_cast<int>(body.size()), body);
  }

  const std::string& addr() const { return addr_; }
  // Requests gives the head (request line and headers) of every request so far.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(in.substr(0, in.find("\r\n\r\n")));
      }
      ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string addr_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tv::cli::testing
