#pragma once
// An attach client (the bridge's or tmux's) on a pseudo-terminal the
// benchmark owns, as a user's terminal runs it; shared by the benchmarks
// that compare the bridge with tmux.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/command.h"
#include "base/pty.h"

namespace tv::bench {

using namespace std::chrono_literals;

// CpuNs is the CPU time of all of pid's threads.
inline int64_t CpuNs(int pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Attached is an attach client running on a pseudo-terminal this process
// owns, as a user's terminal would run it.
class Attached {
 public:
  explicit Attached(std::vector<std::string> argv) : cmd_(std::move(argv)) {
    base::Result<base::Pty> pty = base::OpenPty();
    if (!pty.ok()) std::abort();
    master_ = std::move(pty->master);
    winsize ws{24, 80, 0, 0};
    ::ioctl(master_.get(), TIOCSWINSZ, &ws);
    ::fcntl(master_.get(), F_SETFL, ::fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
    cmd_.stdin_io = base::Stdio::Terminal(pty->slave_path);
    cmd_.stdout_io = base::Stdio::Terminal(pty->slave_path);
    cmd_.stderr_io = base::Stdio::Terminal(pty->slave_path);
    cmd_.new_session = true;
    cmd_.cancel_signal = SIGTERM;
    const char* home = std::getenv("HOME");
    cmd_.env = std::vector<std::string>{"TERM=xterm-256color", "PATH=/usr/bin:/bin",
                                        std::string("HOME=") + (home != nullptr ? home : "/")};
    if (cmd_.Start()) std::abort();
    // Attached once the client has put its terminal into raw mode and the
    // first screen has been drawn (nothing more arrives for a while).
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until;) {
      termios t{};
      if (::tcgetattr(master_.get(), &t) == 0 && (t.c_lflag & ECHO) == 0) break;
      std::this_thread::sleep_for(10ms);
    }
    while (Drain(300)) continue;
  }
  ~Attached() {
    ::kill(cmd_.pid(), SIGTERM);
    (void)cmd_.Wait();
  }

  int pid() const { return cmd_.pid(); }

  // EchoUs writes c and returns the microseconds until c comes back, or -1
  // when it does not within a second.
  double EchoUs(char c) {
    while (Drain(0)) continue;
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(master_.get(), &c, 1) != 1) return -1;
    const auto until = t0 + 1s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd fd{master_.get(), POLLIN, 0};
      if (::poll(&fd, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n > 0 && std::memchr(buf, c, static_cast<size_t>(n)) != nullptr) {
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
            .count();
      }
    }
    return -1;
  }

  // OutputSeconds writes one byte and returns the seconds until marker has
  // come through, or -1 when it does not within a minute.
  double OutputSeconds(std::string_view marker) {
    while (Drain(0)) continue;
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(master_.get(), "\r", 1) != 1) return -1;
    std::string tail;
    std::string buf(65536, '\0');
    while (std::chrono::steady_clock::now() < t0 + 60s) {
      pollfd fd{master_.get(), POLLIN, 0};
      if (::poll(&fd, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(master_.get(), buf.data(), buf.size());
      if (n <= 0) continue;
      tail.append(buf.data(), static_cast<size_t>(n));
      if (tail.find(marker) != std::string::npos) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
    }
    return -1;
  }

 private:
  // Drain reads what is waiting within ms milliseconds; false when nothing was.
  bool Drain(int ms) {
    pollfd fd{master_.get(), POLLIN, 0};
    if (::poll(&fd, 1, ms) <= 0) return false;
    char buf[65536];
    return ::read(master_.get(), buf, sizeof buf) > 0;
  }

  base::Command cmd_;
  base::UniqueFd master_;
};

inline double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace tv::bench
