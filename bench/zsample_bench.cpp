// One bridge sampling pass of the sandbox provider over 50 live sessions,
// with a runtime that answers canned 80x24 screens at once: the cost of the
// provider's own work per pass (classification, hold, observation, records
// encoding) and the records-file writes it causes.
#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/testing.h"
#include "persist/persist.h"
#include "provider/zorvane/provider.h"
#include "provider/zorvane/provider_testing.h"

namespace {

using namespace tv;
using namespace tv::provider::zorvane;
using tv::provider::zorvane::testing::ProviderPeer;

constexpr int kSessions = 50;

// Screen draws an 80x24 screen of the agent waiting at its input box, or
// working with a spinner line; frame moves the spinner.
sbridge::Snapshot Screen(bool working, int frame) {
  static const char* const kSpinner[] = {"⠂", "⠄", "⠆", "⠇"};
  sbridge::Snapshot s;
  std::string rows[24];
  rows[0] = " ✻ Welcome to Claude Code!";
  for (int i = 2; i < 16; ++i) {
    rows[i] = "⏺ Read(src/parser/module_" + std::to_string(i) + ".cpp) ... 214 lines";
  }
  if (working) rows[17] = "✶ Reticulating… (12s · ↓ 1.2k tokens · esc to interrupt)";
  rows[18] = std::string(80, '-');
  rows[19] = "❯ ";
  rows[20] = std::string(80, '-');
  rows[21] = "  ? for shortcuts";
  for (const std::string& r : rows) s.screen += r + "\n";
  s.osc_title = working ? std::string(kSpinner[frame % 4]) + " Claude Code" : "✳ Claude Code";
  return s;
}

class CannedRuntime final : public BridgeRuntime {
 public:
  std::vector<std::string> AttachCommand(const std::string& t) override { return {t}; }
  base::Error Available(const base::Context&, const std::string&) override { return {}; }
  base::Error SendInput(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Error SendKey(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Result<sbridge::Snapshot> Snapshot(const base::Context&, const std::string& t) override {
    // Every other session works; the spinner moves with each pass.
    const bool working = (t.back() & 1) != 0;
    return Screen(working, frame.load());
  }
  base::Error Start(const base::Context&, const std::string&, const std::string&,
                    const std::vector<std::string>&) override {
    return {};
  }
  base::Error Stop(const base::Context&, const std::string&) override { return {}; }

  std::atomic<int> frame{0};
};

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_SamplingPass(benchmark::State& state) {
  const bool spinning = state.range(0) != 0;
  base::TempDir dir;
  std::atomic<int> writes{0};
  persist::SyncDirFunc previous = persist::SetSyncDir([&](const std::string&) {
    ++writes;
    return base::Error();
  });
  auto runtime = std::make_shared<CannedRuntime>();
  std::unique_ptr<Provider> p =
      std::move(*NewWithBridge(nullptr, runtime, (dir.path() / kRecordsFile).string()));
  ProviderPeer peer(*p);
  for (int i = 0; i < kSessions; ++i) {
    BridgeRecord r;
    r.container.name = "zorvane-claude-" + std::to_string(100000000000 + i);
    r.container.tool = "claude";
    r.container.directory = "/work/p" + std::to_string(i);
    r.container.project_dir = r.container.directory;
    r.container.status = "running";
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().SetRecord(r.container.name, r);
  }
  const RuleSets agents = {{"claude", "claude"}};
  auto owns = [](const Container&) { return true; };
  const base::Context ctx = base::Background();
  // The first pass records every title.
  peer.SampleBridges(ctx, agents, owns, true);

  const int writes_before = writes;
  const double cpu_before = CPUSeconds();
  std::vector<std::string> names;
  for (const auto& [name, record] : peer.bridges().records) names.push_back(name);
  for (auto _ : state) {
    if (spinning) ++runtime->frame;
    if (state.range(1) != 0) {
      peer.SampleBridges(ctx, agents, owns, true);
    } else {
      for (const std::string& name : names) peer.SampleBridge(ctx, name, agents, true);
    }
  }
  const double cpu = CPUSeconds() - cpu_before;
  const double passes = static_cast<double>(state.iterations());
  state.counters["writes_per_pass"] = (writes - writes_before) / passes;
  state.counters["cpu_ms_per_pass"] = cpu * 1e3 / passes;
  // Share of one core when a pass runs every 0.5 seconds.
  state.counters["core_pct_at_500ms"] = cpu / passes / 0.5 * 100;
  persist::SetSyncDir(previous);
}
// fanout 0 samples on the caller's thread: the pass's own work without the
// threads of the fan-out.
BENCHMARK(BM_SamplingPass)
    ->ArgNames({"spinning", "fanout"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The classification share of a pass: the same 50 screens classified on
// one thread.
void BM_Classify50(benchmark::State& state) {
  const sbridge::Snapshot idle = Screen(false, 0);
  const sbridge::Snapshot working = Screen(true, 0);
  for (auto _ : state) {
    for (int i = 0; i < kSessions; ++i) {
      benchmark::DoNotOptimize(hostbridge::Classify("claude", i % 2 != 0 ? working : idle));
    }
  }
}
BENCHMARK(BM_Classify50)->Unit(benchmark::kMillisecond);

}  // namespace
