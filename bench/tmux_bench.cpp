// The bridge next to tmux 3.3a in one run, on the same screen:
//   build/bench/tmux_bench   (TV_IDLE_SECONDS sets the idle window, 30 by default)
// Medians over repeated runs (each figure's _median line):
//   build/bench/tmux_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// - server CPU per screen read, changed and unchanged, against
//   `capture-pane` (see BM_BridgeVsTmux);
// - 200 sessions polled at 2 Hz: the CPU of one poll (bridge side plus the
//   daemon's read, compare, parse and classify) times 400 a second;
// - context switches of one idle bridge and of the idle tmux server;
// - 64 MB of coloured output shown through each attach, as a rate and as
//   the CPU the server and the attach client spent on it.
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
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <time.h>

#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/pty.h"
#include "base/strings.h"
#include "base/testing.h"
#include "attached.h"
#include "hostbridge/hostbridge.h"
#include "sbridge/capture/capture.h"
#include "sbridge/sbridge.h"

namespace tv {
namespace {

using bench::Attached;
using bench::CpuNs;
using namespace std::chrono_literals;
constexpr int kUnchangedReads = 2000;
constexpr int kTmuxReads = 300;  // every capture-pane is a client process
constexpr int kChangedReads = 300;  // parses and classifications

// Screen is agent-like output filling a cols x rows screen.
std::string Screen(int cols, int rows) {
  std::string s;
  for (int r = 0; r < rows - 1; r++) {
    std::string line = base::Sprintf("\x1b[38;5;%dm%3d\x1b[0m \xe2\x94\x82 ", 16 + r, r);
    while (static_cast<int>(line.size()) < cols + 20) line += "agent writes tests for chunk ";
    s += line.substr(0, static_cast<size_t>(cols) + 10) + "\r\n";
  }
  return s;
}

// Switches is the context switches of all of pid's threads.
int64_t Switches(int pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", ec)) {
    base::Result<std::string> status = base::ReadFile((t.path() / "status").string());
    if (!status.ok()) continue;
    for (const std::string& line : base::Split(*status, "\n")) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return total;
}

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string Run(const std::vector<std::string>& argv) {
  base::Command cmd(argv);
  base::Result<std::string> out = cmd.Output(base::Background());
  return out.ok() ? *out : "";
}

// Pair is one bridge and one tmux session, both running a shell that shows
// the same screen and then echoes what it is sent (the program's echo, as an
// agent's prompt does, not the terminal's). With a big file, the first byte
// sent prints it instead, then a marker.
constexpr std::string_view kEndMarker = "END-OF-OUTPUT";
struct Pair {
  Pair(int cols, int rows, const std::string& big = "") : cols(cols), rows(rows) {
    const std::string file = (dir.path() / "screen").string();
    if (base::WriteFile(file, Screen(cols, rows))) std::abort();
    std::ofstream(dir.path() / "tmux.conf") << "set -g status off\n";
    std::string script = "stty -opost; cat '" + file + "'; stty raw -echo; ";
    if (!big.empty()) {
      script += "head -c1 >/dev/null; cat '" + big + "'; printf '" + std::string(kEndMarker) + "'; ";
    }
    script += "exec cat";
    bridge = std::make_unique<base::Command>(std::vector<std::string>{
        TV_TESSAVINE, "bridge", "serve", "--sock", sock, "--size",
        base::Sprintf("%dx%d", cols, rows), "--", "sh", "-c", script});
    if (bridge->Start()) std::abort();
    Tmux({"new-session", "-d", "-s", "b", "-x", std::to_string(cols), "-y", std::to_string(rows),
          "sh -c \"" + script + "\""});
    tmux_pid = std::atoi(Tmux({"display", "-p", "-t", "b", "#{pid}"}).c_str());
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      base::Result<sbridge::Snapshot> snap = sbridge::Dump(base::Background(), sock);
      if (snap.ok() && snap->screen.find("agent") != std::string::npos) break;
    }
    std::this_thread::sleep_for(300ms);
  }
  ~Pair() {
    (void)sbridge::Stop(base::Background(), sock);
    (void)bridge->Wait();
    Tmux({"kill-server"});
  }
  std::string Tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = TmuxArgv();
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }
  std::vector<std::string> TmuxArgv() {
    return {"tmux", "-S", tmux_sock, "-f",
            (dir.path() / "tmux.conf").string()};
  }

  int cols, rows;
  base::TempDir dir;
  std::string sock = (dir.path() / "b.sock").string();
  std::string tmux_sock = (dir.path() / "t.sock").string();
  std::unique_ptr<base::Command> bridge;
  int tmux_pid = 0;
};

// Per is the CPU of pid per call of fn, in microseconds.
template <typename Fn>
double Per(int pid, int n, Fn fn) {
  const int64_t before = CpuNs(pid);
  for (int i = 0; i < n; i++) fn(i);
  return static_cast<double>(CpuNs(pid) - before) / n / 1000.0;
}

// BuildUs is the CPU, in microseconds, of building the dump answer of a
// screen that changed by one character, in the capture alone.
double BuildUs(int cols, int rows) {
  auto cap = sbridge::capture::Capture::New(cols, rows);
  cap->Feed(Screen(cols, rows));
  constexpr int kBuilds = 2000;
  int64_t ns = 0;
  for (int i = 0; i < kBuilds; i++) {
    cap->Feed(i % 60 == 59 ? "\r\n" : "x");
    const int64_t t0 = ThreadCpuNs();
    benchmark::DoNotOptimize(cap->SnapshotJSON());
    ns += ThreadCpuNs() - t0;
  }
  return static_cast<double>(ns) / kBuilds / 1000.0;
}

// One screen read on the server side. Unchanged: dumps of the bridge process
// against capture-pane calls, each measured as the server's CPU. Changed:
// the unchanged round trip plus the cost of building the answer again,
// measured in the capture alone (taking the cost of the input away from a
// measured input-and-read was lost in the noise); capture-pane keeps nothing
// between calls, so its cost is the same either way.
//
// One poll adds the daemon side: reading the answer and comparing it with
// the last one; when it changed, parsing and classifying it. 200 sessions
// at 2 Hz make 400 polls a second.
void BM_BridgeVsTmux(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  Pair p(cols, rows);
  const int bpid = p.bridge->pid();
  for (auto _ : state) {
    std::string last;
    int64_t read_ns = 0;
    const double dump = Per(bpid, kUnchangedReads, [&](int) {
      const int64_t t0 = ThreadCpuNs();
      base::Result<std::string> answer = sbridge::DumpAnswer(base::Background(), p.sock);
      if (answer.ok() && *answer != last) last = std::move(*answer);
      read_ns += ThreadCpuNs() - t0;
    });
    const double capture = Per(p.tmux_pid, kTmuxReads, [&](int) {
      p.Tmux({"capture-pane", "-p", "-t", "b"});
    });
    const double changed = dump + BuildUs(cols, rows);
    int64_t classify_ns = 0;
    for (int i = 0; i < kChangedReads; i++) {
      const int64_t t0 = ThreadCpuNs();
      base::Result<sbridge::Snapshot> snap = sbridge::ParseDumpAnswer(p.sock, last);
      if (snap.ok()) benchmark::DoNotOptimize(hostbridge::Classify("claude", *snap));
      classify_ns += ThreadCpuNs() - t0;
    }
    const double daemon_read = static_cast<double>(read_ns) / kUnchangedReads / 1000.0;
    const double daemon_classify = static_cast<double>(classify_ns) / kChangedReads / 1000.0;
    state.counters["unchanged_dump_us"] = dump;
    state.counters["capture_pane_us"] = capture;
    state.counters["unchanged_ratio"] = dump / capture;
    state.counters["changed_dump_us"] = changed;
    state.counters["changed_ratio"] = changed / capture;
    const double unchanged_poll = dump + daemon_read;
    const double changed_poll = changed + daemon_read + daemon_classify;
    state.counters["poll_unchanged_us"] = unchanged_poll;
    state.counters["poll_changed_us"] = changed_poll;
    state.counters["200x2Hz_unchanged_core_pct"] = unchanged_poll * 400 / 1e6 * 100;
    state.counters["200x2Hz_changed_core_pct"] = changed_poll * 400 / 1e6 * 100;
  }
}
BENCHMARK(BM_BridgeVsTmux)->Args({80, 24})->Args({200, 60})->Iterations(1)->Unit(
    benchmark::kMillisecond);

// Context switches of an idle bridge (one session, nothing attached, nobody
// polling) and of the idle tmux server over the same window.
void BM_IdleWakeups(benchmark::State& state) {
  const char* env = std::getenv("TV_IDLE_SECONDS");
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 30;
  Pair p(80, 24);
  for (auto _ : state) {
    const int64_t b0 = Switches(p.bridge->pid()), t0 = Switches(p.tmux_pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    state.counters["bridge_switches"] = static_cast<double>(Switches(p.bridge->pid()) - b0);
    state.counters["tmux_switches"] = static_cast<double>(Switches(p.tmux_pid) - t0);
    state.counters["seconds"] = seconds;
  }
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond);

// 64 MB of agent-like coloured output shown on an attached 80x24 terminal,
// from the first byte the agent is sent until its last line has reached the
// terminal, through the bridge and then through tmux.
void BM_OutputThroughAttach(benchmark::State& state) {
  constexpr size_t kBytes = 64 << 20;
  base::TempDir dir;
  const std::string big = (dir.path() / "big").string();
  {
    const std::string screen = Screen(80, 24);
    std::string data;
    data.reserve(kBytes + screen.size());
    while (data.size() < kBytes) data += screen;
    if (base::WriteFile(big, data)) std::abort();
  }
  for (auto _ : state) {
    Pair p(80, 24, big);
    double bridge_s = 0, tmux_s = 0;
    int64_t bridge_cpu = 0, tmux_cpu = 0;  // server and attach client
    {
      Attached bridge({TV_TESSAVINE, "bridge", "attach", "--sock", p.sock});
      const int64_t before = CpuNs(p.bridge->pid()) + CpuNs(bridge.pid());
      bridge_s = bridge.OutputSeconds(kEndMarker);
      bridge_cpu = CpuNs(p.bridge->pid()) + CpuNs(bridge.pid()) - before;
    }
    {
      std::vector<std::string> tmux_argv = p.TmuxArgv();
      tmux_argv.insert(tmux_argv.end(), {"attach", "-t", "b"});
      Attached tmux(tmux_argv);
      const int64_t before = CpuNs(p.tmux_pid) + CpuNs(tmux.pid());
      tmux_s = tmux.OutputSeconds(kEndMarker);
      tmux_cpu = CpuNs(p.tmux_pid) + CpuNs(tmux.pid()) - before;
    }
    state.counters["bridge_MBps"] = bridge_s > 0 ? kBytes / 1e6 / bridge_s : -1;
    state.counters["tmux_MBps"] = tmux_s > 0 ? kBytes / 1e6 / tmux_s : -1;
    state.counters["bridge_over_tmux"] = bridge_s > 0 && tmux_s > 0 ? tmux_s / bridge_s : -1;
    // CPU seconds of the server and the attach client for the 64 MB: the
    // figure a loaded machine disturbs least.
    state.counters["bridge_cpu_s"] = static_cast<double>(bridge_cpu) / 1e9;
    state.counters["tmux_cpu_s"] = static_cast<double>(tmux_cpu) / 1e9;
    state.counters["cpu_tmux_over_bridge"] =
        bridge_cpu > 0 ? static_cast<double>(tmux_cpu) / static_cast<double>(bridge_cpu) : -1;
  }
}
BENCHMARK(BM_OutputThroughAttach)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tv
