// One capture sweep of the local provider over 20 live sessions: the fake
// claude agent in real `tessavine bridge serve` processes, captured eight at
// a time through the bridge runtime and classified.
//   build/bench/local_bench
// Sweep reports the wall time of one sweep and the daemon-side CPU it takes
// as a share of one core at the default refresh period of 0.5 s.
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "agentcatalog/agentcatalog.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "provider/local/local.h"

namespace tv {
namespace {

constexpr int kSessions = 20;
constexpr double kPeriodSeconds = 0.5;

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void Sweep(benchmark::State& state) {
  base::TempDir data, xdg, project, claude;
  base::ScopedEnv path("PATH", std::string(TV_FAKES) + ":" + base::Getenv("PATH"));
  base::ScopedEnv run("XDG_RUNTIME_DIR", xdg.path().string());
  base::ScopedEnv conf("CLAUDE_CONFIG_DIR", claude.path().string());
  auto runtime = std::make_shared<provider::local::HostRuntime>(
      hostbridge::New(data.path().string()).WithExe(TV_TESSAVINE));
  auto p = provider::local::New(
      runtime, provider::local::NewFileStore((data.path() / "local-provider.json").string()));
  p->SetAgentSpecs(agentcatalog::Store::NewMemory(agentcatalog::Defaults()));
  const base::Context ctx = base::Background();
  for (int i = 0; i < kSessions; ++i) {
    provider::CreateSessionRequest req;
    req.workstream = {"p1", "ws-1"};
    req.working_dir = project.path().string();
    req.option_id = "claude";
    base::Result<domain::Session> s = p->CreateSession(ctx, req);
    if (!s.ok()) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
  }
  const provider::ProjectRef ref{"p1", project.path().string()};
  (void)p->DiscoverSessions(ctx, ref);  // the first captures classify afresh

  const double cpu_before = CPUSeconds();
  for (auto _ : state) {
    base::Result<std::vector<provider::DiscoveredSession>> found = p->DiscoverSessions(ctx, ref);
    benchmark::DoNotOptimize(found);
  }
  const double cpu_per_sweep = (CPUSeconds() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_sweep"] = cpu_per_sweep * 1e3;
  state.counters["core_share_pct_at_0.5s"] = cpu_per_sweep / kPeriodSeconds * 100;
  (void)p->Prune(ctx, {});
}
BENCHMARK(Sweep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace tv
