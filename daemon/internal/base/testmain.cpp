// The main of every test program: gtest, git without the user's settings
// (base::IsolateGit), and after each test a check that the test left none of
// its processes running. Every process a test starts inherits a mark in its
// environment (detached bridges, their agents and the sandbox tool's
// containers too), so the check finds exactly this program's leftovers and
// never another test run's on the same machine.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/testing.h"

namespace {

using namespace std::chrono_literals;

constexpr char kMarkName[] = "TV_TEST_PROCESS_MARK";
constexpr size_t kMaxProcFile = 1 << 20;
// A stopped bridge or agent may take a moment to go on a loaded machine.
constexpr auto kGrace = 10s;

std::string ReadProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= kMaxProcFile) break;
  }
  ::close(fd);
  return out;
}

// Running reports whether the process can still do anything: a zombie or a
// dead process holds nothing but its entry.
bool Running(const std::string& dir) {
  std::string stat = ReadProcFile(dir + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

struct Leftover {
  pid_t pid = 0;
  std::string command;
};

// Marked lists the live processes, other than this one, whose environment
// holds entry ("NAME=value").
std::vector<Leftover> Marked(const std::string& entry) {
  std::vector<Leftover> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == self) continue;
    const std::string dir = "/proc/" + name;
    std::string env = ReadProcFile(dir + "/environ");
    if (!(env.starts_with(entry + '\0') || env.find('\0' + entry + '\0') != std::string::npos))
      continue;
    if (!Running(dir)) continue;
    std::string command = ReadProcFile(dir + "/cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    out.push_back({static_cast<pid_t>(std::stol(name)), command});
  }
  ::closedir(proc);
  return out;
}

// LeakCheck fails a test that leaves a marked process behind, and ends those
// processes so the next test starts clean.
class LeakCheck final : public ::testing::EmptyTestEventListener {
 public:
  explicit LeakCheck(std::string entry) : entry_(std::move(entry)) {}

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::vector<Leftover> left;
    if (tv::base::WaitUntil([&] { return (left = Marked(entry_)).empty(); }, kGrace)) return;
    std::string list;
    for (const Leftover& l : left) {
      list += "  " + std::to_string(l.pid) + ": " + l.command + "\n";
      ::kill(l.pid, SIGKILL);
    }
    ADD_FAILURE() << "the test left " << left.size() << " process(es) running:\n" << list;
    (void)tv::base::WaitUntil([&] { return Marked(entry_).empty(); }, kGrace);
  }

 private:
  std::string entry_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // Set before any thread or child exists, so every child inherits it.
  const std::string mark = std::to_string(::getpid()) + "-" + tv::base::RandomHex(8);
  ::setenv(kMarkName, mark.c_str(), 1);
  // Whatever order the fixtures run in, every repository a test makes
  // commits without the machine's git identity or settings.
  tv::base::IsolateGit();
  ::testing::UnitTest::GetInstance()->listeners().Append(
      new LeakCheck(std::string(kMarkName) + "=" + mark));
  return RUN_ALL_TESTS();
}
