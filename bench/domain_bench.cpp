// Recompute and the compact state JSON on a large tree: 50 projects x 10
// workstreams x 5 sessions.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/jsonutil.h"
#include "base/jsonwriter.h"
#include "domain/domain.h"

namespace {

using namespace tv;

// Fields whose values cycle by index (states, runtimes, strategies) mix values across the tree, so
// no single value dominates the work.
std::vector<domain::Project> BigTree() {
  const char* states[] = {"idle", "running", "waiting", "done", "stopped", "error", "starting"};
  const char* runtimes[] = {"running", "idle", "", "stopped", "creating"};
  std::vector<domain::Project> projects;
  for (int p = 0; p < 50; ++p) {
    domain::Project& project = projects.emplace_back();
    // Adding the index to a 16-digit base gives every id the same length: p = 3 yields
    // "proj-1000000000000003".
    project.id = "proj-" + std::to_string(1000000000000000 + p);
    project.name = "project " + std::to_string(p);
    project.path = "/home/dev/src/project-" + std::to_string(p);
    project.git_backed = true;
    for (int w = 0; w < 10; ++w) {
      domain::Workstream& ws = project.workstreams.emplace_back();
      // Since w stays below 10, p * 10 + w is unique per workstream: p = 2, w = 7 yields
      // "ws-2000000000000027".
      ws.id = "ws-" + std::to_string(2000000000000000 + p * 10 + w);
      ws.name = "feature-" + std::to_string(w);
      ws.provider = "core";
      ws.provider_label = "Local folders";
      // Workstream 0 works in the project folder itself; odd indexes use worktree, even ones copy.
      ws.strategy_id = w == 0 ? "in-place" : (w % 2 ? "worktree" : "copy");
      ws.branch = ws.name;
      ws.working_dir = w == 0 ? project.path : project.path + "-" + ws.name;
      // The index (p + w) % 5 also hits the empty runtime string, e.g. p = 1, w = 1.
      ws.runtime_state = domain::RuntimeState(runtimes[(p + w) % 5]);
      ws.open_modes = {{"terminal", "Terminal", false, true},
                       {"open-with:code", "VS Code", false, false}};
      ws.provider_data = *base::RawJson::FromText(R"({"base":"main","head":"abc123"})");
      for (int s = 0; s < 5; ++s) {
        domain::Session& session = ws.sessions.emplace_back();
        session.id =
            "sess-" + std::to_string(p) + "-" + std::to_string(w) + "-" + std::to_string(s);
        session.title = "Implement the thing number " + std::to_string(s);
        session.agent = "claude";
        session.provider = "local";
        session.state = domain::SessionState(states[(p + w + s) % 7]);
        session.restartable = true;
        session.capabilities = domain::SessionCapabilities{true, false, "", "", "", ""};
        session.observation_data =
            *base::RawJson::FromText(R"({"matchedRule":"claude.working","confident":true})");
      }
    }
  }
  return projects;
}

void BM_Recompute(benchmark::State& state) {
  std::vector<domain::Project> projects = BigTree();
  for (auto _ : state) {
    // The same tree is reused, so every iteration after the first recomputes a tree already
    // recomputed once.
    for (domain::Project& p : projects) p.Recompute();
    benchmark::DoNotOptimize(projects.data());
  }
  // 2500 sessions per iteration.
  state.SetItemsProcessed(state.iterations() * 50 * 10 * 5);
}
BENCHMARK(BM_Recompute);

void BM_EncodeStateJson(benchmark::State& state) {
  std::vector<domain::Project> projects = BigTree();
  // Runs once outside the timed loop, so only encoding is measured.
  for (domain::Project& p : projects) p.Recompute();
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh writer each iteration, so the growth of its buffer is timed too.
    base::JsonWriter w;
    w.BeginObject().Key("projects").BeginArray();
    for (const domain::Project& p : projects) domain::WriteJson(w, p);
    w.EndArray().EndObject();
    std::string text = w.Take();
    // Each iteration writes the same tree, so the last size stands for all of them.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeStateJson)->Unit(benchmark::kMicrosecond);

}  // namespace
