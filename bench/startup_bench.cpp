// Start-up of `tessavine serve` over a state.json of N projects: the time
// from starting the program to its first answer on /api/hello. Each project
// has a folder of its own and one in-place workstream, as a project added
// through the API has; no provider has sessions. The targets: 1,000
// projects within 2 s, 20,000 within 30 s.
//   build/bench/startup_bench [--benchmark_filter=/1000]
// TV_BENCH_TESSAVINE names another build of the program to compare with.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "apiclient/apiclient.h"
#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/testing.h"
#include "daemonstate/daemonstate.h"
#include "persist/persist.h"

namespace {

namespace fs = std::filesystem;
using namespace tv;
using Clock = std::chrono::steady_clock;

// WriteState writes home/state.json with n projects, each over a folder of
// its own under home/projects.
void WriteState(const fs::path& home, int n) {
  persist::Snapshot snap = persist::EmptySnapshot();
  for (int i = 0; i < n; ++i) {
    const fs::path dir = home / "projects" / ("p" + std::to_string(i));
    fs::create_directories(dir);
    persist::ProjectRecord p{base::Sprintf("proj-%016x", i), "p" + std::to_string(i),
                             dir.string(), false, {}};
    persist::WorkstreamRecord w;
    w.id = base::Sprintf("ws-%016x", i);
    w.name = p.name;
    w.provider = "core";
    w.strategy_id = "in-place";
    w.working_dir = dir.string();
    w.creator_data = *base::RawJson::FromText(R"({"strategy":"in-place"})");
    p.workstreams.push_back(std::move(w));
    snap.projects.push_back(std::move(p));
  }
  base::Result<std::string> data = persist::EncodeState(snap);
  if (!data.ok() || base::WriteFile(home / "state.json", *data, 0600)) std::abort();
}

// StartToHello starts serve over home and gives the seconds until /api/hello
// answers; the daemon is stopped before it returns.
double StartToHello(const fs::path& home) {
  fs::remove(home / "daemon.json");
  std::string exe = base::Getenv("TV_BENCH_TESSAVINE");
  if (exe.empty()) exe = TV_TESSAVINE;
  base::Command cmd({exe, "serve", "-home-dir", home.string(), "-addr", "127.0.0.1:0"});
  std::vector<std::string> env = base::Environ();
  base::SetEnvEntry(env, "XDG_RUNTIME_DIR", (home / "run").string());
  cmd.env = env;
  cmd.stdout_io = base::Stdio::Null();
  cmd.stderr_io = base::Stdio::Null();
  const Clock::time_point start = Clock::now();
  if (cmd.Start()) std::abort();
  double seconds = -1;
  persist::SetHomeDir(home.string());
  for (;;) {
    base::Result<daemonstate::State> state = daemonstate::Read();
    if (state.ok() && state->pid == cmd.pid()) {
      if (apiclient::New(state->address, state->token).Hello(base::Background()).ok()) {
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        break;
      }
    }
    if (Clock::now() - start > std::chrono::minutes(10)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)cmd.Signal(SIGTERM);
  (void)cmd.Wait(base::Background());
  return seconds;
}

void BM_StartToHello(benchmark::State& state) {
  base::TempDir home;
  fs::create_directories(home.path() / "run");
  WriteState(home.path(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const double seconds = StartToHello(home.path());
    if (seconds < 0) {
      state.SkipWithError("the daemon did not answer within ten minutes");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["projects"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_StartToHello)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
