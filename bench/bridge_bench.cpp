// The bridge process end to end: `cat` of 64 MB of coloured output through
// `tessavine bridge serve`, next to the same file through a bare
// pseudo-terminal that is only drained and through a tmux 3.3a session, and
// the bridge's resident memory.
//   build/bench/bridge_bench
// Medians over repeated runs (each figure's _median line):
//   build/bench/bridge_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// CatThroughBridge reports the three rates and the bridge's ratios to the
// other two (above 1: the bridge is faster).
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/testing.h"
#include "sbridge/sbridge.h"

extern char** environ;

namespace tv {
namespace {

using namespace std::chrono_literals;
constexpr size_t kFileBytes = 64 << 20;

// ColouredLines is what a coding agent or a build prints: lines of words in
// 16-, 256- and true-colour spans with bold and resets, some wide
// characters and symbols, and diff-style prefixes.
std::string ColouredLines(size_t bytes) {
  std::mt19937 rng(7);
  const char* const words[] = {"func",     "return", "err",  "nil",  "ctx",
                               "agent",    "screen", "PASS", "FAIL", "src/main.cpp:42:",
                               "warning:", "->",     "{",    "}",    "✓",
                               "→",        "中文",   "…",    "==",   "TODO"};
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    switch (rng() % 4) {
      case 0:
        out += "\x1b[32m+\x1b[0m ";
        break;
      case 1:
        out += "\x1b[31m-\x1b[0m ";
        break;
      default:
        break;
    }
    int width = 0, target = 40 + static_cast<int>(rng() % 60);
    while (width < target) {
      switch (rng() % 6) {
        case 0:
          out += base::Sprintf("\x1b[%dm", 31 + rng() % 7);
          break;
        case 1:
          out += base::Sprintf("\x1b[38;5;%dm", rng() % 256);
          break;
        case 2:
          out += base::Sprintf("\x1b[1;38;2;%d;%d;%dm", rng() % 256, rng() % 256, rng() % 256);
          break;
        case 3:
          out += "\x1b[0m";
          break;
        default:
          break;
      }
      const char* w = words[rng() % std::size(words)];
      out += w;
      out += ' ';
      width += static_cast<int>(std::string_view(w).size()) + 1;
    }
    out += "\x1b[0m\n";
  }
  return out;
}

// TestFile writes the coloured file once per run.
const std::string& TestFile() {
  static base::TempDir dir;
  static const std::string path = [] {
    std::string p = (dir.path() / "coloured.txt").string();
    if (base::Error err = base::WriteFile(p, ColouredLines(kFileBytes))) std::abort();
    return p;
  }();
  return path;
}

// BarePty runs `cat path` on a new 80x24 pseudo-terminal and drains it.
void BarePty(const std::string& path) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  winsize ws{24, 80, 0, 0};
  ::ioctl(master, TIOCSWINSZ, &ws);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&fa, slave, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "cat", &fa, &attr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(slave);
  std::string buf(32768, '\0');
  while (::read(master, buf.data(), buf.size()) > 0) continue;  // EIO once cat has gone
  ::close(master);
  int status;
  ::waitpid(pid, &status, 0);
}

void Bridge(const std::string& sock, const std::string& path) {
  base::Command cmd({TV_TESSAVINE, "bridge", "serve", "--sock", sock, "--", "cat", path});
  if (base::Error err = cmd.Run(base::Background())) std::abort();
}

// Tmux runs `cat path` in a new detached 80x24 tmux session and returns once
// cat has ended (its shell tells the waiting client).
void Tmux(const base::TempDir& dir, const std::string& path) {
  const std::string conf = (dir.path() / "tmux.conf").string();
  if (base::WriteFile(conf, "set -g status off\n")) std::abort();
  const std::vector<std::string> tmux = {"tmux", "-S", (dir.path() / "t.sock").string(), "-f",
                                         conf};
  std::vector<std::string> start = tmux, wait = tmux;
  start.insert(start.end(), {"new-session", "-d", "-x", "80", "-y", "24",
                             "cat '" + path + "'; tmux wait-for -S done"});
  wait.insert(wait.end(), {"wait-for", "done"});
  if (base::Command(start).Run(base::Background())) std::abort();
  (void)base::Command(wait).Run(base::Background());
}

void BM_CatThroughBridge(benchmark::State& state) {
  const std::string& path = TestFile();
  base::TempDir dir;
  const std::string sock = (dir.path() / "b.sock").string();
  double bare_seconds = 0, bridge_seconds = 0, tmux_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    BarePty(path);
    auto t1 = std::chrono::steady_clock::now();
    Bridge(sock, path);
    auto t2 = std::chrono::steady_clock::now();
    Tmux(dir, path);
    auto t3 = std::chrono::steady_clock::now();
    bare_seconds += std::chrono::duration<double>(t1 - t0).count();
    bridge_seconds += std::chrono::duration<double>(t2 - t1).count();
    tmux_seconds += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double mb = static_cast<double>(kFileBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["bare_MBps"] = mb / bare_seconds;
  state.counters["bridge_MBps"] = mb / bridge_seconds;
  state.counters["tmux_MBps"] = mb / tmux_seconds;
  state.counters["bridge_over_bare"] = bare_seconds / bridge_seconds;
  state.counters["bridge_over_tmux"] = tmux_seconds / bridge_seconds;
  state.SetBytesProcessed(static_cast<int64_t>(kFileBytes) * state.iterations());
}
BENCHMARK(BM_CatThroughBridge)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ResidentKiB reads a VmRSS-like line of /proc/<pid>/status.
double ResidentKiB(pid_t pid, std::string_view key) {
  base::Result<std::string> status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return -1;
  size_t at = status->find(key);
  return at == std::string::npos ? -1 : std::atof(status->c_str() + at + key.size());
}

// The bridge with an 80x24 screen full of coloured text, idle, and again
// after 64 MB have passed through it.
void BM_BridgeResidentMemory(benchmark::State& state) {
  const std::string& big = TestFile();
  base::TempDir dir;
  const std::string small = (dir.path() / "screen.txt").string();
  if (base::WriteFile(small, ColouredLines(80 * 24))) std::abort();
  for (auto _ : state) {
    for (const auto& [name, file] :
         {std::pair{"rss_screen_KiB", small}, {"rss_after_64MB_KiB", big}}) {
      const std::string sock = (dir.path() / "m.sock").string();
      base::Command cmd({TV_TESSAVINE, "bridge", "serve", "--sock", sock, "--", "sh", "-c",
                         "cat '" + file + "'; echo; echo END-OF-FILE; exec sleep 60"});
      if (cmd.Start()) std::abort();
      for (auto until = std::chrono::steady_clock::now() + 60s;
           std::chrono::steady_clock::now() < until;) {
        base::Result<sbridge::Snapshot> snap = sbridge::Dump(base::Background(), sock);
        if (snap.ok() && snap->screen.find("END-OF-FILE") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
      }
      state.counters[name] = ResidentKiB(cmd.pid(), "VmRSS:");
      if (std::string(name) == "rss_after_64MB_KiB") {
        state.counters["peak_rss_64MB_KiB"] = ResidentKiB(cmd.pid(), "VmHWM:");
      }
      (void)sbridge::Stop(base::Background(), sock);
      (void)cmd.Wait();
    }
  }
}
BENCHMARK(BM_BridgeResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tv
