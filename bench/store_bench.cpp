// The project store's publication on a large tree (50 projects x 10
// workstreams x 5 sessions) to many subscribers.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/jsonutil.h"
#include "domain/domain.h"
#include "persist/persist.h"
#include "store/store.h"

namespace {

using namespace tv;

domain::Workstream BigWorkstream(const std::string& project_path, int p, int w) {
  const char* states[] = {"idle", "running", "waiting", "done", "stopped"};
  domain::Workstream ws;
  ws.id = "ws-" + std::to_string(2000000000000000 + p * 10 + w);
  ws.name = "feature-" + std::to_string(w);
  ws.provider = "core";
  ws.provider_label = "Local folders";
  ws.strategy_id = w == 0 ? "in-place" : "worktree";
  ws.branch = ws.name;
  ws.working_dir = w == 0 ? project_path : project_path + "-" + ws.name;
  ws.runtime_state = domain::kRuntimeRunning;
  ws.open_modes = {{"terminal", "Terminal", false, true}};
  ws.provider_data = *base::RawJson::FromText(R"({"base":"main","head":"abc123"})");
  for (int s = 0; s < 5; ++s) {
    domain::Session& session = ws.sessions.emplace_back();
    session.id = "sess-" + std::to_string(p) + "-" + std::to_string(w) + "-" + std::to_string(s);
    session.title = "Implement the thing number " + std::to_string(s);
    session.agent = "claude";
    session.provider = "local";
    session.state = domain::SessionState(states[(p + w + s) % 5]);
    session.restartable = true;
    session.capabilities = domain::SessionCapabilities{true, false, "", "", "", ""};
    session.observation_data =
        *base::RawJson::FromText(R"({"matchedRule":"claude.working","confident":true})");
  }
  return ws;
}

std::vector<domain::Project> BigTree(int projects, int workstreams) {
  std::vector<domain::Project> out;
  for (int p = 0; p < projects; ++p) {
    domain::Project& project = out.emplace_back();
    project.id = "proj-" + std::to_string(1000000000000000 + p);
    project.name = "project " + std::to_string(p);
    project.path = "/home/dev/src/project-" + std::to_string(p);
    project.git_backed = true;
    for (int w = 0; w < workstreams; ++w) {
      project.workstreams.push_back(BigWorkstream(project.path, p, w));
    }
  }
  return out;
}

// Each iteration is one change that publishes the whole tree to every
// subscriber; the subscribers' reading is left out of the time. Arguments:
// projects of 10 x 5, subscribers. The one-project runs show the fan-out
// alone, the fifty-project runs the encoding of the whole tree added.
void BM_PublishToSubscribers(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(1));
  auto s = store::New(BigTree(static_cast<int>(state.range(0)), 10), nullptr);
  std::vector<store::Subscription> subs;
  for (int i = 0; i < subscribers; ++i) subs.push_back(s->Subscribe());
  const std::string project = "proj-1000000000000000";
  const std::string ws = "ws-2000000000000003";
  int n = 0;
  for (auto _ : state) {
    if (s->SetStatusMessage(project, ws, std::to_string(++n))) {
      state.SkipWithError("failed");
      break;
    }
    state.PauseTiming();
    bool missed = false;
    for (store::Subscription& sub : subs) missed |= !sub.events->TryPop().has_value();
    if (missed) {
      state.SkipWithError("a subscriber missed an event");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * subscribers,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PublishToSubscribers)
    ->ArgNames({"projects", "subscribers"})
    ->Args({1, 0})
    ->Args({1, 100})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Args({50, 100})
    ->Unit(benchmark::kMicrosecond);

// A durable change: the snapshot goes to a saver, then the event out.
void BM_DurableChangeToSubscribers(benchmark::State& state) {
  auto s = store::New(BigTree(50, 10), std::make_shared<persist::MemorySaver>());
  std::vector<store::Subscription> subs;
  for (int i = 0; i < 100; ++i) subs.push_back(s->Subscribe());
  int n = 0;
  for (auto _ : state) {
    if (s->RenameProject("proj-1000000000000007", std::to_string(++n))) {
      state.SkipWithError("failed");
      break;
    }
    state.PauseTiming();
    for (store::Subscription& sub : subs) (void)sub.events->TryPop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DurableChangeToSubscribers)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A provider pass over one 10 x 5 project merged into a store of the given
// number of such projects. Arguments: projects, and whether one session's
// state changes in every pass (a save and an event) or nothing does (no
// save, no event: a failure ends the benchmark).
void BM_ReplaceProjection(benchmark::State& state) {
  auto saver = std::make_shared<persist::MemorySaver>();
  auto s = store::New(BigTree(static_cast<int>(state.range(0)), 10), saver);
  const bool change = state.range(1) != 0;
  store::Subscription sub = s->Subscribe();
  const std::string project = "proj-1000000000000000";
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The pass reads the store as it is now, as the reconciler does.
    std::vector<domain::Workstream> read = s->Project(project)->workstreams;
    std::vector<domain::Workstream> next = read;
    if (change) {
      next[3].sessions[2].state = ++n % 2 ? domain::kStateWaiting : domain::kStateIdle;
    }
    const int saves = saver->saves;
    state.ResumeTiming();
    if (s->ReplaceProjection(project, std::move(read), std::move(next), {})) {
      state.SkipWithError("merge failed");
      break;
    }
    state.PauseTiming();
    const bool published = sub.events->TryPop().has_value();
    if (published != change || (saver->saves != saves) != change) {
      state.SkipWithError(change ? "a change was not saved and published"
                                 : "an unchanged projection was saved or published");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReplaceProjection)
    ->ArgNames({"projects", "changed"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
