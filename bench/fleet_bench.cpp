// A fleet of agents: N sessions of one simple agent (fleet_agent) in a real
// daemon, next to the same agent in N tmux 3.3a windows, all in one run:
//   build/bench/fleet_bench --benchmark_filter=VsTmux    (200 sessions)
//   build/bench/fleet_bench --benchmark_filter=Growth    (10 to 400, the daemon alone)
// FLEET_SECONDS sets each measuring window (20 s by default).
//
// tmux A is the agent in N windows of one detached session; tmux B is A plus
// a control-mode client that runs capture-pane on every pane twice a second,
// as the daemon reads every screen at its default refresh of 0.5 s. Measured
// side by side, each over the same window:
// - creation: from the first create request until every session is live
//   (the daemon), or until every window's agent runs (tmux, one client
//   command per window, as a script would make them);
// - CPU with every agent idle, and with every agent printing a coloured line
//   every 50 ms: the daemon and its bridges, the tmux server (and for B its
//   control client); the agents themselves are left out on both sides;
// - PSS (/proc/<pid>/smaps_rollup) of the same processes, idle;
// - threads and context switches a second;
// - one bridge's PSS, RSS, threads and descriptors;
// - the daemon's CPU per session per poll (idle CPU over sessions x polls).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "base/testing.h"
#include "fixture/daemon.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr double kPollsPerSecond = 2;  // the default refresh interval, 0.5 s

int Seconds() {
  const char* env = std::getenv("FLEET_SECONDS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 20;
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// --- /proc readings -------------------------------------------------------

std::vector<pid_t> Tasks(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    out.push_back(std::atoi(t.path().filename().c_str()));
  }
  return out;
}

std::string Read(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text.ok() ? *text : "";
}

// Field is the number after key in a "Key: value" file.
int64_t Field(const std::string& text, std::string_view key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + key.size());
}

// CpuNs is the CPU a process has used, its ended threads included (clock
// ticks, scaled from the scheduler's exact figure).
int64_t CpuNs(pid_t pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f = base::Fields(stat.substr(close + 2));
  if (f.size() < 13) return 0;
  const int64_t ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());  // utime + stime
  return ticks * (1000000000 / sysconf(_SC_CLK_TCK));
}

// PerTask is a figure of each live thread, by thread ID. Differences are
// taken per thread, so a thread that ends in a window takes only its own
// share of the window with it, not its whole life's.
using PerTask = std::map<pid_t, int64_t>;

int64_t Delta(const PerTask& before, const PerTask& after) {
  int64_t n = 0;
  for (const auto& [tid, value] : after) {
    auto it = before.find(tid);
    n += value - (it == before.end() ? 0 : it->second);
  }
  return n;
}

// AddCpuNs adds the scheduler's exact figure of each thread.
void AddCpuNs(pid_t pid, PerTask& out) {
  for (pid_t t : Tasks(pid)) {
    out[t] = std::atoll(
        Read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t) + "/schedstat").c_str());
  }
}

void AddSwitches(pid_t pid, PerTask& out) {
  for (pid_t t : Tasks(pid)) {
    const std::string s =
        Read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t) + "/status");
    out[t] = Field(s, "voluntary_ctxt_switches:") + Field(s, "nonvoluntary_ctxt_switches:");
  }
}

double PssKiB(pid_t pid) { return Field(Read("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss:"); }
double RssKiB(pid_t pid) { return Field(Read("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Rss:"); }

int Fds(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

pid_t ParentOf(pid_t pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f = base::Fields(stat.substr(close + 2));
  return f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
}

// Group is the processes one side is measured by. Exact groups sum their
// threads' scheduler figures; the daemon, whose pool threads come and go,
// is read from its process totals.
struct Group {
  std::vector<pid_t> exact;
  std::vector<pid_t> whole;

  // Cpu is the exact groups' figures by thread, and the process totals
  // under thread ID 0 (they keep what ended threads used).
  PerTask Cpu() const {
    PerTask out;
    for (pid_t p : exact) AddCpuNs(p, out);
    for (pid_t p : whole) out[0] += CpuNs(p);
    return out;
  }
  PerTask Switches() const {
    PerTask out;
    for (pid_t p : exact) AddSwitches(p, out);
    for (pid_t p : whole) AddSwitches(p, out);
    return out;
  }
  double PssMiB() const {
    double n = 0;
    for (pid_t p : exact) n += PssKiB(p);
    for (pid_t p : whole) n += PssKiB(p);
    return n / 1024;
  }
};

// Window measures groups over the same stretch of time.
struct Reading {
  double core_pct = 0;
  double switches_per_s = 0;
};
std::vector<Reading> Measure(const std::vector<const Group*>& groups, int seconds) {
  std::vector<PerTask> cpu0, sw0;
  for (const Group* g : groups) {
    cpu0.push_back(g->Cpu());
    sw0.push_back(g->Switches());
  }
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double s = Since(t0);
  std::vector<Reading> out;
  for (size_t i = 0; i < groups.size(); ++i) {
    out.push_back({static_cast<double>(Delta(cpu0[i], groups[i]->Cpu())) / 1e9 / s * 100,
                   static_cast<double>(Delta(sw0[i], groups[i]->Switches())) / s});
  }
  return out;
}

// Agents lists the pids the fleet's agents left in dir.
std::vector<pid_t> Agents(const std::string& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && ::kill(pid, 0) == 0) out.push_back(pid);
  }
  return out;
}

void SignalAll(const std::string& dir, int sig) {
  for (pid_t pid : Agents(dir)) ::kill(pid, sig);
}

// --- the fleets ------------------------------------------------------------

// AgentBin is a folder holding the fleet agent under the name the daemon's
// catalog runs for "claude".
struct AgentBin {
  AgentBin() {
    std::filesystem::create_symlink(TV_FLEET_AGENT, dir.path() / "claude");
  }
  base::TempDir dir;
};

// Daemon is a real daemon with N sessions in one project.
class DaemonFleet {
 public:
  explicit DaemonFleet(const AgentBin& bin) {
    std::filesystem::create_directories(pids_.path());
    ::setenv("PATH", (bin.dir.path().string() + ":" + base::Getenv("PATH")).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run_.path().c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", claude_.path().c_str(), 1);
    ::setenv("FLEET_PIDS", pids_.path().c_str(), 1);
    auto d = e2e::Daemon::Start(home_.path().string());
    if (!d.ok()) {
      error_ = d.error().message();
      return;
    }
    daemon_ = std::move(*d);
    auto added = e2e::Request(*daemon_, "POST", "/api/projects",
                              base::DumpJson({{"path", project_.path().string()}}));
    if (!added.ok() || added->status >= 300) {
      error_ = "adding the project failed: " + (added.ok() ? added->body : added.error().message());
      return;
    }
    base::Json p = added->json();
    project_id_ = p.value("id", "");
    base::WaitUntil([&] { return !(ws_id_ = Workstream()).empty(); }, 20s);
    if (ws_id_.empty()) error_ = "the project has no workstream";
  }
  ~DaemonFleet() {
    for (pid_t bridge : Bridges()) ::kill(bridge, SIGTERM);  // each ends its agent
    SignalAll(pids_.path().string(), SIGKILL);
    if (daemon_) daemon_->Stop();
  }

  const std::string& error() const { return error_; }

  // Create asks for n sessions and returns the seconds until all are live.
  double Create(int n) {
    const std::string path =
        "/api/projects/" + project_id_ + "/workstreams/" + ws_id_ + "/sessions";
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = e2e::Request(*daemon_, "POST", path, R"({"providerId":"local","optionId":"claude"})");
      if (!r.ok() || r->status != 202) {
        error_ = "create failed: " + (r.ok() ? r->body : r.error().message());
        return -1;
      }
    }
    requests_s_ = Since(t0);
    for (;;) {
      auto [live, failed] = Live();
      if (live + failed >= n) {
        if (failed > 0) error_ = base::Sprintf("%d sessions failed to start", failed);
        break;
      }
      if (Since(t0) > 120) {
        error_ = base::Sprintf("only %d of %d sessions live after 120 s", live, n);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return Since(t0);
  }

  std::vector<pid_t> Bridges() const {
    std::vector<pid_t> out;
    for (pid_t agent : Agents(pids_.path().string())) out.push_back(ParentOf(agent));
    return out;
  }
  pid_t daemon_pid() const { return daemon_->pid(); }
  // requests_s is how long the last Create's requests took to be answered.
  double requests_s() const { return requests_s_; }
  std::string pids() const { return pids_.path().string(); }

 private:
  std::string Workstream() {
    auto r = e2e::Request(*daemon_, "GET", "/api/projects");
    if (!r.ok()) return "";
    for (const base::Json& p : r->json().value("projects", base::Json::array())) {
      if (p.value("id", "") != project_id_) continue;
      for (const base::Json& w : p.value("workstreams", base::Json::array())) return w.value("id", "");
    }
    return "";
  }
  // Live counts promoted sessions that run, and placeholders that failed.
  std::pair<int, int> Live() {
    auto r = e2e::Request(*daemon_, "GET", "/api/projects");
    int live = 0, failed = 0;
    if (!r.ok()) return {0, 0};
    for (const base::Json& p : r->json().value("projects", base::Json::array())) {
      for (const base::Json& w : p.value("workstreams", base::Json::array())) {
        for (const base::Json& s : w.value("sessions", base::Json::array())) {
          const std::string id = s.value("id", ""), state = s.value("state", "");
          if (state == "error") ++failed;
          else if (id.starts_with("sess-") && state != "starting") ++live;
        }
      }
    }
    return {live, failed};
  }

  base::TempDir home_, run_, claude_, project_, pids_;
  std::unique_ptr<e2e::Daemon> daemon_;
  std::string project_id_, ws_id_, error_;
  double requests_s_ = 0;
};

// TmuxFleet is one tmux server with the agent in N windows of one session,
// made one client command at a time; with watch, a control-mode client
// captures every pane twice a second.
class TmuxFleet {
 public:
  TmuxFleet(const AgentBin& bin, bool watch) : agent_((bin.dir.path() / "claude").string()), watch_(watch) {
    std::ofstream(dir_.path() / "tmux.conf") << "set -g status off\nset -g history-limit 2000\n";
    std::filesystem::create_directories(pids_.path());
  }
  ~TmuxFleet() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (control_) {
      control_->stdin_pipe().reset();
      (void)control_->Signal(SIGTERM);
      (void)control_->Wait();
    }
    Tmux({"kill-server"});
    SignalAll(pids_.path().string(), SIGKILL);
  }

  double Create(int n) {
    const Clock::time_point t0 = Clock::now();
    Tmux({"new-session", "-d", "-s", "f", "-x", "80", "-y", "24", agent_});
    for (int i = 1; i < n; ++i) Tmux({"new-window", "-t", "f", agent_});
    base::WaitUntil([&] { return static_cast<int>(Agents(pids_.path().string()).size()) >= n; },
                    120s);
    const double took = Since(t0);
    server_ = std::atoi(Tmux({"display", "-p", "-t", "f", "#{pid}"}).c_str());
    if (watch_) StartWatcher();
    return took;
  }

  Group group() const {
    Group g{{server_}, {}};
    if (control_) g.exact.push_back(control_->pid());
    return g;
  }
  pid_t server() const { return server_; }
  std::string pids() const { return pids_.path().string(); }

 private:
  std::string Tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-S", (dir_.path() / "t.sock").string(), "-f",
                                     (dir_.path() / "tmux.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    base::Command cmd(argv);
    std::vector<std::string> env = base::Environ();
    env.push_back("FLEET_PIDS=" + pids_.path().string());
    cmd.env = env;
    base::Result<std::string> out = cmd.Output(base::Background());
    return out.ok() ? *out : "";
  }

  void StartWatcher() {
    std::vector<std::string> panes =
        base::Fields(Tmux({"list-panes", "-a", "-F", "#{pane_id}"}));
    control_ = std::make_unique<base::Command>(std::vector<std::string>{
        "tmux", "-S", (dir_.path() / "t.sock").string(), "-C", "attach", "-t", "f"});
    control_->stdin_io = base::Stdio::Pipe();
    control_->stdout_io = base::Stdio::Pipe();
    if (control_->Start()) std::abort();
    std::string batch;
    for (const std::string& p : panes) batch += "capture-pane -p -t " + p + "\n";
    watcher_ = std::thread([this, batch] {
      const int in = control_->stdin_pipe().get(), out = control_->stdout_pipe().get();
      std::string buf(1 << 16, '\0');
      Clock::time_point next = Clock::now();
      while (!stop_) {
        if (Clock::now() >= next) {
          (void)base::WriteAll(in, batch);
          next += 500ms;
        }
        pollfd p{out, POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 100))) > 0 &&
            ::read(out, buf.data(), buf.size()) <= 0) {
          break;
        }
      }
    });
  }

  base::TempDir dir_, pids_;
  std::string agent_;
  bool watch_;
  pid_t server_ = 0;
  std::unique_ptr<base::Command> control_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
};

Group DaemonGroup(const DaemonFleet& d) { return {d.Bridges(), {d.daemon_pid()}}; }

// PrintThreads lists pid's threads by name on stderr, when FLEET_THREADS is set.
void PrintThreads(pid_t pid) {
  if (std::getenv("FLEET_THREADS") == nullptr) return;
  std::map<std::string, int> names;
  for (pid_t t : Tasks(pid)) {
    ++names[std::string(base::Trim(Read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t) + "/comm"), " \n"))];
  }
  for (const auto& [name, count] : names) std::fprintf(stderr, "thread %-16s x%d\n", name.c_str(), count);
}

// OneBridge reports one bridge's memory, threads and descriptors.
void OneBridge(benchmark::State& state, const DaemonFleet& d) {
  std::vector<pid_t> bridges = d.Bridges();
  if (bridges.empty()) return;
  const pid_t b = bridges[bridges.size() / 2];
  state.counters["bridge_pss_KiB"] = PssKiB(b);
  state.counters["bridge_rss_KiB"] = RssKiB(b);
  state.counters["bridge_threads"] = static_cast<double>(Tasks(b).size());
  state.counters["bridge_fds"] = Fds(b);
}

// Skipped reports a fleet that could not start or create its sessions.
bool Skipped(benchmark::State& state, const DaemonFleet& tv) {
  if (tv.error().empty()) return false;
  state.SkipWithError(tv.error().c_str());
  return true;
}

void BM_FleetVsTmux(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int seconds = Seconds();
  AgentBin bin;
  for (auto _ : state) {
    DaemonFleet tv(bin);
    if (Skipped(state, tv)) return;
    TmuxFleet a(bin, false), b(bin, true);
    const double tv_create = tv.Create(n);
    if (Skipped(state, tv)) return;
    const double a_create = a.Create(n);
    (void)b.Create(n);
    std::this_thread::sleep_for(5s);  // first screens read, states settled

    const Group tg = DaemonGroup(tv), ag = a.group(), bg = b.group();
    const Group daemon_only{{}, {tv.daemon_pid()}};
    std::vector<Reading> idle = Measure({&tg, &ag, &bg, &daemon_only}, seconds);
    const double tv_pss = tg.PssMiB(), a_pss = ag.PssMiB(), b_pss = bg.PssMiB();
    const double daemon_pss = daemon_only.PssMiB();
    const double daemon_threads = static_cast<double>(Tasks(tv.daemon_pid()).size());
    PrintThreads(tv.daemon_pid());
    const double daemon_fds = Fds(tv.daemon_pid());
    OneBridge(state, tv);

    for (const std::string& dir : {tv.pids(), a.pids(), b.pids()}) SignalAll(dir, SIGUSR1);
    std::this_thread::sleep_for(2s);
    std::vector<Reading> printing = Measure({&tg, &ag, &bg, &daemon_only}, seconds);
    for (const std::string& dir : {tv.pids(), a.pids(), b.pids()}) SignalAll(dir, SIGUSR2);

    state.counters["sessions"] = n;
    state.counters["create_s"] = tv_create;
    state.counters["create_requests_s"] = tv.requests_s();
    state.counters["tmux_create_s"] = a_create;
    state.counters["create_ratio"] = tv_create / a_create;
    state.counters["idle_cpu_pct"] = idle[0].core_pct;
    state.counters["idle_daemon_cpu_pct"] = idle[3].core_pct;
    state.counters["tmuxA_idle_cpu_pct"] = idle[1].core_pct;
    state.counters["tmuxB_idle_cpu_pct"] = idle[2].core_pct;
    state.counters["idle_ratio_B"] = idle[0].core_pct / idle[2].core_pct;
    state.counters["print_cpu_pct"] = printing[0].core_pct;
    state.counters["print_daemon_cpu_pct"] = printing[3].core_pct;
    state.counters["tmuxA_print_cpu_pct"] = printing[1].core_pct;
    state.counters["tmuxB_print_cpu_pct"] = printing[2].core_pct;
    state.counters["print_ratio_A"] = printing[0].core_pct / printing[1].core_pct;
    state.counters["pss_MiB"] = tv_pss;
    state.counters["daemon_pss_MiB"] = daemon_pss;
    state.counters["tmuxA_pss_MiB"] = a_pss;
    state.counters["tmuxB_pss_MiB"] = b_pss;
    state.counters["pss_ratio_B"] = tv_pss / b_pss;
    state.counters["daemon_threads"] = daemon_threads;
    state.counters["daemon_fds"] = daemon_fds;
    state.counters["idle_switches_per_s"] = idle[0].switches_per_s;
    state.counters["idle_daemon_switches_per_s"] = idle[3].switches_per_s;
    state.counters["tmuxB_idle_switches_per_s"] = idle[2].switches_per_s;
    state.counters["poll_us_per_session"] =
        idle[3].core_pct / 100 * 1e6 / (n * kPollsPerSecond);
  }
}
BENCHMARK(BM_FleetVsTmux)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The daemon alone from 10 to 400 sessions: how each figure grows.
void BM_FleetGrowth(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int seconds = Seconds();
  AgentBin bin;
  for (auto _ : state) {
    DaemonFleet tv(bin);
    if (Skipped(state, tv)) return;
    const double create = tv.Create(n);
    if (Skipped(state, tv)) return;
    std::this_thread::sleep_for(5s);
    const Group tg = DaemonGroup(tv);
    const Group daemon_only{{}, {tv.daemon_pid()}};
    std::vector<Reading> idle = Measure({&tg, &daemon_only}, seconds);
    state.counters["sessions"] = n;
    state.counters["create_s"] = create;
    state.counters["create_requests_s"] = tv.requests_s();
    state.counters["idle_cpu_pct"] = idle[0].core_pct;
    state.counters["idle_daemon_cpu_pct"] = idle[1].core_pct;
    state.counters["idle_switches_per_s"] = idle[0].switches_per_s;
    state.counters["pss_MiB"] = tg.PssMiB();
    state.counters["daemon_pss_MiB"] = daemon_only.PssMiB();
    state.counters["daemon_threads"] = static_cast<double>(Tasks(tv.daemon_pid()).size());
    state.counters["daemon_fds"] = Fds(tv.daemon_pid());
    state.counters["poll_us_per_session"] = idle[1].core_pct / 100 * 1e6 / (n * kPollsPerSecond);
    OneBridge(state, tv);
    SignalAll(tv.pids(), SIGUSR1);
    std::this_thread::sleep_for(2s);
    std::vector<Reading> printing = Measure({&tg, &daemon_only}, seconds);
    SignalAll(tv.pids(), SIGUSR2);
    state.counters["print_cpu_pct"] = printing[0].core_pct;
    state.counters["print_daemon_cpu_pct"] = printing[1].core_pct;
  }
}
BENCHMARK(BM_FleetGrowth)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tv
