#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

// Helpers for the tests of every package.
namespace tv::base {

// TempDir is a fresh folder under the system's temporary folder, removed with
// everything in it when the TempDir goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// WaitUntil polls cond every 10 ms until it holds or patience runs out, and
// returns its last answer: for conditions that come true in another process.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds patience = std::chrono::seconds(20));

// IsolateGit makes every git this process and its children run read no user
// or system configuration and commit as one fixed author, whatever the
// machine's user has set up. Every test program's main runs it before any
// test; it touches the environment, so only while no other thread runs.
void IsolateGit();

// DialLoopback connects a TCP socket to 127.0.0.1:port, with a receive
// buffer of rcvbuf bytes when given (a small one stalls a reader sooner);
// -1 on failure.
int DialLoopback(int port, int rcvbuf = 0);

}  // namespace tv::base
