// The bridge process end to end, next to a bare pseudo-terminal that is only
// drained and a tmux 3.3a session, in one run:
// - BM_Burst/<form>: `cat` of a file through a cooked terminal (onlcr on,
//   as agents have it) in each common line-end form, plain and coloured,
//   and an agent-like stream (spinner redraws, cursor moves, titles);
//   counters give the three rates and the bridge's ratios to the other two
//   (above 1: the bridge is faster);
// - BM_Echo: keystroke echo through `bridge attach` and `tmux attach`, p50
//   and p99, alone and with a watcher that reads the screen on every change
//   as the daemon does (watcher:1), with keys back to back and at typing
//   speed (gap_ms: 15 or 100 ms of quiet before each key);
// - the bridge's resident memory.
//   build/bench/bridge_bench
// Keep runs comparable on a shared machine:
//   taskset -c 4-7 build/bench/bridge_bench
// TV_BENCH_TESSAVINE names another build's tessavine to measure (an older
// one, to compare in turns on the same machine); bench/echo_compare.sh runs
// BM_Echo that way for several builds in interleaved rounds.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "attached.h"
#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/testing.h"
#include "sbridge/proto/proto.h"
#include "sbridge/sbridge.h"

extern char** environ;

namespace tv {
namespace {

using namespace std::chrono_literals;
constexpr size_t kFileBytes = 64 << 20;
constexpr size_t kBurstBytes = 32 << 20;

// Tessavine is the program measured.
std::string Tessavine() {
  const char* other = std::getenv("TV_BENCH_TESSAVINE");
  return other != nullptr && *other != '\0' ? other : TV_TESSAVINE;
}

// ColouredLines is what a coding agent or a build prints: lines of words in
// 16-, 256- and true-colour spans with bold and resets, some wide
// characters and symbols, and diff-style prefixes.
std::string ColouredLines(size_t bytes, std::string_view end = "\n") {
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
    out += "\x1b[0m";
    out += end;
  }
  return out;
}

// PlainLines is text without colours: words of source code and logs.
std::string PlainLines(size_t bytes, std::string_view end) {
  std::mt19937 rng(11);
  const char* const words[] = {
      "func", "return",           "err",      "nil", "ctx", "agent", "screen",
      "PASS", "src/main.cpp:42:", "warning:", "{",   "}",   "TODO"};
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    const size_t target = out.size() + 20 + rng() % 70;
    while (out.size() < target) {
      out += words[rng() % std::size(words)];
      out += ' ';
    }
    out += end;
  }
  return out;
}

// AgentStream is what a coding agent's renderer writes while it works: a
// spinner line redrawn in place with the elapsed time, the title set on
// each tick, a status block rewritten by moving the cursor up, coloured
// lines of its answer, boxes, synchronised updates, all ended by "\r\n".
std::string AgentStream(size_t bytes) {
  std::mt19937 rng(5);
  const char* const spin[] = {"\xe2\xa0\x8b", "\xe2\xa0\x99", "\xe2\xa0\xb9", "\xe2\xa0\xb8"};
  std::string out;
  out.reserve(bytes + 512);
  for (int tick = 0; out.size() < bytes; tick++) {
    out += "\x1b[?2026h";
    out += base::Sprintf("\x1b]0;%s Working\x07", spin[tick % 4]);
    for (int k = rng() % 4; k > 0; k--) {
      out += base::Sprintf(
          "\x1b[38;5;%dm\xe2\x97\x8f\x1b[0m Read \x1b[1msrc/file_%d.cpp\x1b[22m "
          "(%d lines) \xe2\x80\xa6 ok\r\n",
          rng() % 256, tick, rng() % 900);
    }
    out += "\x1b[3A\r\x1b[2K";
    out +=
        base::Sprintf("\x1b[33m%s\x1b[0m Thinking\xe2\x80\xa6 (%ds \xc2\xb7 esc to interrupt)\r\n",
                      spin[tick % 4], tick / 10);
    out += "\x1b[2K\xe2\x95\xad";
    for (int c = 0; c < 60; c++) out += "\xe2\x94\x80";
    out += "\xe2\x95\xae\r\n\x1b[2K\xe2\x94\x82 > \x1b[7m \x1b[27m\x1b[56C\xe2\x94\x82\r\n";
    out += "\x1b[2K\xe2\x95\xb0";
    for (int c = 0; c < 60; c++) out += "\xe2\x94\x80";
    out += "\xe2\x95\xaf\r\n\x1b[?2026l";
  }
  return out;
}

struct Form {
  const char* name;
  std::string (*make)(size_t bytes);
};
// The forms a burst comes in: each file's line end, as a program writes it
// (the terminal adds a CR before each LF).
const Form kForms[] = {
    {"lf", [](size_t b) { return PlainLines(b, "\n"); }},
    {"crlf", [](size_t b) { return PlainLines(b, "\r\n"); }},
    {"crcrlf", [](size_t b) { return PlainLines(b, "\r\r\n"); }},
    {"sgr_lf", [](size_t b) { return ColouredLines(b, "\n"); }},
    {"sgr_crlf", [](size_t b) { return ColouredLines(b, "\r\n"); }},
    {"agent", [](size_t b) { return AgentStream(b); }},
};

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
  base::Command cmd({Tessavine(), "bridge", "serve", "--sock", sock, "--", "cat", path});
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

// BurstFile writes form's file once per run.
const std::string& BurstFile(const base::TempDir& dir, const Form& form) {
  static std::map<std::string, std::string> files;
  std::string& path = files[form.name];
  if (path.empty()) {
    path = (dir.path() / (std::string(form.name) + ".txt")).string();
    if (base::Error err = base::WriteFile(path, form.make(kBurstBytes))) std::abort();
  }
  return path;
}

// A burst of one form through the bare terminal, the bridge and tmux, in
// turns, three times.
void BM_Burst(benchmark::State& state, const Form* form) {
  static base::TempDir files;
  const std::string& path = BurstFile(files, *form);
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
  const double mb =
      static_cast<double>(kBurstBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["bare_MBps"] = mb / bare_seconds;
  state.counters["bridge_MBps"] = mb / bridge_seconds;
  state.counters["tmux_MBps"] = mb / tmux_seconds;
  state.counters["bridge_over_bare"] = bare_seconds / bridge_seconds;
  state.counters["bridge_over_tmux"] = tmux_seconds / bridge_seconds;
  state.SetBytesProcessed(static_cast<int64_t>(kBurstBytes) * state.iterations());
}
const bool kBurstsRegistered = [] {
  for (const Form& form : kForms) {
    benchmark::RegisterBenchmark((std::string("BM_Burst/") + form.name).c_str(), BM_Burst, &form)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// Output runs argv with args appended and returns its output ("" on failure).
std::string Output(std::vector<std::string> argv, const std::vector<std::string>& args) {
  argv.insert(argv.end(), args.begin(), args.end());
  base::Result<std::string> out = base::Command(argv).Output(base::Background());
  return out.ok() ? *out : "";
}

// Watcher reads the bridge's screen as the daemon does: a watch armed with
// the seq of the screen last read, and on each change a dump at the next
// half-second sweep.
class Watcher {
 public:
  explicit Watcher(std::string sock) : sock_(std::move(sock)) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

 private:
  void Run(std::stop_token stop) {
    base::Result<std::unique_ptr<sbridge::proto::Conn>> conn =
        sbridge::proto::Dial(sock_, std::chrono::seconds(3));
    if (!conn.ok()) std::abort();
    sbridge::proto::Conn& c = **conn;
    c.SetDeadline(base::Clock::now() + 3s);
    if (sbridge::proto::WriteHandshake(c, {.kind = std::string(sbridge::proto::kWatch)}) ||
        sbridge::proto::ReadResponse(c)) {
      std::abort();
    }
    c.SetDeadline(base::Clock::time_point::max());
    auto sweep = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      base::Result<std::string> answer = sbridge::DumpAnswer(base::Background(), sock_);
      if (!answer.ok()) return;
      if (c.Write(std::string(sbridge::proto::kArm) + " " + sbridge::AnswerSeq(*answer) + "\n")) {
        return;
      }
      bool changed = false;
      while (!changed && !stop.stop_requested()) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buf[64];
        base::Result<size_t> n = c.Read(buf, sizeof buf);
        if (!n.ok()) return;
        changed = true;
      }
      while (sweep < std::chrono::steady_clock::now()) sweep += 500ms;
      std::this_thread::sleep_until(sweep);
    }
  }

  std::string sock_;
  std::jthread thread_;
};

// A keystroke from the user's terminal through the attach client, the
// server and the agent's echo (a program in raw mode, as an agent's prompt
// is), back to the user's terminal; bridge and tmux take turns, keystroke
// by keystroke, on the same 80x24 screen. The first argument 1 has a
// watcher read the bridge's screen as the daemon does; the second is the
// quiet before each key in milliseconds: 0 sends them back to back, 15 and
// 100 as a person types (whatever either side does after a quiet spell is
// then paid by every key).
void BM_Echo(benchmark::State& state) {
  const auto gap = std::chrono::milliseconds(state.range(1));
  // About a minute of keys for each gap.
  const int keys = gap.count() == 0 ? 2000 : gap.count() <= 20 ? 1000 : 300;
  base::TempDir dir;
  const std::string screen = (dir.path() / "screen").string();
  if (base::WriteFile(screen, ColouredLines(80 * 20, "\r\n"))) std::abort();
  std::ofstream(dir.path() / "tmux.conf") << "set -g status off\n";
  const std::string script = "stty -opost; cat '" + screen + "'; stty raw -echo; exec cat";
  const std::string sock = (dir.path() / "b.sock").string();
  base::Command bridge_cmd(
      {Tessavine(), "bridge", "serve", "--sock", sock, "--", "sh", "-c", script});
  if (bridge_cmd.Start()) std::abort();
  const std::vector<std::string> tmux = {"tmux", "-S", (dir.path() / "t.sock").string(), "-f",
                                         (dir.path() / "tmux.conf").string()};
  std::vector<std::string> start = tmux, attach = tmux, kill = tmux;
  start.insert(start.end(), {"new-session", "-d", "-s", "b", "-x", "80", "-y", "24",
                             "sh -c \"" + script + "\""});
  attach.insert(attach.end(), {"attach", "-t", "b"});
  kill.push_back("kill-server");
  if (base::Command(start).Run(base::Background())) std::abort();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    base::Result<sbridge::Snapshot> snap = sbridge::Dump(base::Background(), sock);
    if (snap.ok() && snap->screen.find("TODO") != std::string::npos) break;
  }
  {
    std::optional<Watcher> watcher;
    if (state.range(0) == 1) watcher.emplace(sock);
    bench::Attached bridge({Tessavine(), "bridge", "attach", "--sock", sock});
    bench::Attached tmux_client(attach);
    const int tmux_pid = std::atoi(Output(tmux, {"display", "-p", "-t", "b", "#{pid}"}).c_str());
    for (auto _ : state) {
      // The CPU of each side's processes: server and attach client.
      const auto cpu = [&] {
        return std::make_pair(bench::CpuNs(bridge_cmd.pid()) + bench::CpuNs(bridge.pid()),
                              bench::CpuNs(tmux_pid) + bench::CpuNs(tmux_client.pid()));
      };
      const auto cpu0 = cpu();
      std::vector<double> b, t;
      int lost = 0;
      for (int i = 0; i < keys; i++) {
        // Letters that no escape sequence of either ends in, so that the
        // first sight of one is its echo.
        const char c = "kvwy"[i % 4];
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
        const double bu = bridge.EchoUs(c);
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
        const double tu = tmux_client.EchoUs(c);
        if (bu < 0 || tu < 0) {
          lost++;
          continue;
        }
        b.push_back(bu);
        t.push_back(tu);
      }
      state.counters["bridge_p50_us"] = bench::Percentile(b, 0.5);
      state.counters["bridge_p99_us"] = bench::Percentile(b, 0.99);
      state.counters["tmux_p50_us"] = bench::Percentile(t, 0.5);
      state.counters["tmux_p99_us"] = bench::Percentile(t, 0.99);
      state.counters["p50_ratio"] = bench::Percentile(b, 0.5) / bench::Percentile(t, 0.5);
      state.counters["p99_ratio"] = bench::Percentile(b, 0.99) / bench::Percentile(t, 0.99);
      state.counters["lost"] = lost;
      const auto cpu1 = cpu();
      state.counters["bridge_cpu_us_per_key"] =
          static_cast<double>(cpu1.first - cpu0.first) / 1000.0 / keys;
      state.counters["tmux_cpu_us_per_key"] =
          static_cast<double>(cpu1.second - cpu0.second) / 1000.0 / keys;
    }
  }
  (void)sbridge::Stop(base::Background(), sock);
  (void)bridge_cmd.Wait();
  (void)base::Command(kill).Run(base::Background());
}
BENCHMARK(BM_Echo)
    ->ArgNames({"watcher", "gap_ms"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 15})
    ->Args({0, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
      base::Command cmd({Tessavine(), "bridge", "serve", "--sock", sock, "--", "sh", "-c",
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
