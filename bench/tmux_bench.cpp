// The bridge next to tmux 3.3a in one run, on the same screen:
//   build/bench/tmux_bench   (TV_IDLE_SECONDS sets the idle window, 30 by default)
// - server CPU per screen read: a dump of an unchanged screen against
//   `capture-pane`; a changed one as (input + read) less input alone, for
//   both (`bridge send` + dump against `send-keys` + `capture-pane`);
// - 200 sessions polled at 2 Hz: the measured CPU of one poll (bridge side
//   plus the daemon's read, compare, parse and classify) times 400 a second;
// - context switches of one idle bridge and of the idle tmux server.
#include <chrono>
#include <cstdlib>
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
#include "base/strings.h"
#include "base/testing.h"
#include "hostbridge/hostbridge.h"
#include "sbridge/sbridge.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
constexpr int kUnchangedReads = 2000;
constexpr int kTmuxReads = 300;  // every capture-pane is a client process
constexpr int kChangedReads = 300;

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

// CpuNs is the CPU time of all of pid's threads.
int64_t CpuNs(int pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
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
// the same screen and then echoes what it is sent.
struct Pair {
  Pair(int cols, int rows) : cols(cols), rows(rows) {
    const std::string file = (dir.path() / "screen").string();
    if (base::WriteFile(file, Screen(cols, rows))) std::abort();
    std::ofstream(dir.path() / "tmux.conf") << "set -g status off\n";
    const std::string script = "stty -opost; cat '" + file + "'; stty raw; exec cat";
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
    std::vector<std::string> argv = {"tmux", "-S", tmux_sock, "-f",
                                     (dir.path() / "tmux.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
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

void BM_ServerCpuPerRead(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  Pair p(cols, rows);
  const int bpid = p.bridge->pid();
  for (auto _ : state) {
    const double dump = Per(bpid, kUnchangedReads, [&](int) {
      (void)sbridge::DumpAnswer(base::Background(), p.sock);
    });
    const double capture = Per(p.tmux_pid, kTmuxReads, [&](int) {
      p.Tmux({"capture-pane", "-p", "-t", "b"});
    });
    const double send_dump = Per(bpid, kChangedReads, [&](int i) {
      (void)sbridge::Send(base::Background(), p.sock, i % 60 == 59 ? "\r\n" : "x");
      (void)sbridge::DumpAnswer(base::Background(), p.sock);
    });
    const double send = Per(bpid, kChangedReads, [&](int i) {
      (void)sbridge::Send(base::Background(), p.sock, i % 60 == 59 ? "\r\n" : "x");
    });
    const double keys_capture = Per(p.tmux_pid, kChangedReads, [&](int i) {
      p.Tmux({"send-keys", "-t", "b", i % 60 == 59 ? "Enter" : "x"});
      p.Tmux({"capture-pane", "-p", "-t", "b"});
    });
    const double keys = Per(p.tmux_pid, kChangedReads, [&](int i) {
      p.Tmux({"send-keys", "-t", "b", i % 60 == 59 ? "Enter" : "x"});
    });
    state.counters["unchanged_dump_us"] = dump;
    state.counters["capture_pane_us"] = capture;
    state.counters["unchanged_ratio"] = dump / capture;
    state.counters["changed_dump_us"] = send_dump - send;
    state.counters["changed_capture_us"] = keys_capture - keys;
    state.counters["changed_ratio"] = (send_dump - send) / (keys_capture - keys);
  }
}
BENCHMARK(BM_ServerCpuPerRead)->Args({80, 24})->Args({200, 60})->Iterations(1)->Unit(
    benchmark::kMillisecond);

// One poll is a dump on the bridge side, and on the daemon side the read of
// the answer, its comparison with the last one and, when it changed, the
// parse and the classification. 200 sessions at 2 Hz make 400 a second.
void BM_PollLoad200At2Hz(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  Pair p(cols, rows);
  const int bpid = p.bridge->pid();
  for (auto _ : state) {
    std::string last;
    auto poll = [&](bool changed, int i) {
      if (changed) (void)sbridge::Send(base::Background(), p.sock, i % 60 == 59 ? "\r\n" : "x");
      const int64_t t0 = ThreadCpuNs();
      base::Result<std::string> answer = sbridge::DumpAnswer(base::Background(), p.sock);
      if (answer.ok() && *answer != last) {
        base::Result<sbridge::Snapshot> snap = sbridge::ParseDumpAnswer(p.sock, *answer);
        if (snap.ok()) benchmark::DoNotOptimize(hostbridge::Classify("claude", *snap));
        last = std::move(*answer);
      }
      return ThreadCpuNs() - t0;
    };
    for (bool changed : {false, true}) {
      int64_t daemon_ns = 0;
      const int n = changed ? kChangedReads : kUnchangedReads;
      const int64_t before = CpuNs(bpid);
      for (int i = 0; i < n; i++) daemon_ns += poll(changed, i);
      double bridge_us = static_cast<double>(CpuNs(bpid) - before) / n / 1000.0;
      if (changed) {  // less what the input alone costs the bridge
        bridge_us -= Per(bpid, n, [&](int i) {
          (void)sbridge::Send(base::Background(), p.sock, i % 60 == 59 ? "\r\n" : "x");
        });
      }
      const double poll_us = bridge_us + static_cast<double>(daemon_ns) / n / 1000.0;
      const std::string key = changed ? "changed" : "unchanged";
      state.counters[key + "_poll_us"] = poll_us;
      state.counters[key + "_core_pct"] = poll_us * 400 / 1e6 * 100;
    }
  }
}
BENCHMARK(BM_PollLoad200At2Hz)->Args({80, 24})->Args({200, 60})->Iterations(1)->Unit(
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

}  // namespace
}  // namespace tv
