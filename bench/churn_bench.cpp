// Memory given back: the daemon's resident set before and after creating and
// removing 200 local sessions (fake claude agents, each in its own bridge)
// three times. The target: the after figure within 20% of the before one.
// The after figure is read kSettle after the last session is gone (the
// daemon gives freed memory back once it has been quiet for a moment);
// rss_at_end_MiB is the figure at once. rss_warm_MiB is read after a first
// session came and went, before the churn: after_over_warm leaves out what
// the daemon sets up once for good when its first session runs.
// The daemon inherits this program's environment, so allocator settings can
// be compared side by side (MALLOC_ARENA_MAX, LD_PRELOAD).
//   build/bench/churn_bench
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "fixture/daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace tv;

constexpr int kSessions = 200;
constexpr int kRounds = 3;
constexpr auto kSettle = std::chrono::seconds(5);

// StatusField is the number after field ("VmRSS:", "Threads:") in pid's
// /proc status; 0 when it cannot be read.
double StatusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
  }
  return 0;
}

// RssKiB is VmRSS of pid in KiB.
double RssKiB(int pid) { return StatusField(pid, "VmRSS:"); }

// Threads is how many threads pid has. Each one that ended but was never
// joined still holds its stack.
double Threads(int pid) { return StatusField(pid, "Threads:"); }

// Sessions lists the sessions of the project's workstreams: ID and state.
std::vector<std::pair<std::string, std::string>> Sessions(const e2e::Daemon& d,
                                                          const std::string& project) {
  std::vector<std::pair<std::string, std::string>> out;
  base::Result<e2e::Answer> a = e2e::Request(d, "GET", "/api/projects");
  if (!a.ok() || !a->json().is_object()) return out;
  for (const base::Json& p : a->json().value("projects", base::Json::array())) {
    if (p.value("id", "") != project) continue;
    for (const base::Json& w : p.value("workstreams", base::Json::array()))
      for (const base::Json& s : w.value("sessions", base::Json::array()))
        out.emplace_back(s.value("id", ""), s.value("state", ""));
  }
  return out;
}

void BM_CreateAndRemoveSessions(benchmark::State& state) {
  base::TempDir home;
  fs::create_directories(home.path() / "run");
  fs::create_directories(home.path() / "claude");
  fs::create_directories(home.path() / "proj");
  base::ScopedEnv path("PATH", std::string(TV_FAKES) + ":" + base::Getenv("PATH"));
  base::ScopedEnv run("XDG_RUNTIME_DIR", (home.path() / "run").string());
  base::ScopedEnv claude("CLAUDE_CONFIG_DIR", (home.path() / "claude").string());
  base::Result<std::unique_ptr<e2e::Daemon>> d = e2e::Daemon::Start((home.path() / "data").string());
  if (!d.ok()) {
    state.SkipWithError(d.error().message().c_str());
    return;
  }
  base::Result<e2e::Answer> added = e2e::Request(
      **d, "POST", "/api/projects", base::DumpJson({{"path", (home.path() / "proj").string()}}));
  if (!added.ok() || added->status != 201) {
    state.SkipWithError("adding the project failed");
    return;
  }
  const std::string project = added->json().value("id", "");
  const std::string ws = added->json()["workstreams"][0].value("id", "");
  const std::string sessions = "/api/projects/" + project + "/workstreams/" + ws + "/sessions";

  // Churn creates n sessions, waits until every create has ended (as a
  // session or as a failed placeholder), and removes them all.
  auto churn = [&](int n) {
    for (int i = 0; i < n; ++i) {
      (void)e2e::Request(**d, "POST", sessions, R"({"providerId":"local","optionId":"claude"})");
    }
    base::WaitUntil(
        [&] {
          auto listed = Sessions(**d, project);
          if (listed.size() < static_cast<size_t>(n)) return false;
          for (const auto& [id, st] : listed)
            if (st == "starting") return false;
          return true;
        },
        std::chrono::minutes(5));
    for (const auto& [id, st] : Sessions(**d, project)) {
      (void)e2e::Request(**d, "DELETE", sessions + "/" + id);
    }
    base::WaitUntil([&] { return Sessions(**d, project).empty(); }, std::chrono::minutes(5));
  };

  double before = 0, at_end = 0, after = 0, threads_before = 0;
  // Heap and stacks apart from the program's own pages: code the churn ran
  // for the first time stays mapped, which is no memory held.
  double anon_before = 0, anon_after = 0, file_before = 0, file_after = 0;
  // After one session has come and gone: what the first one sets up for
  // good (detection rules, helper threads) is in, nothing of the churn is.
  double warm = 0, anon_warm = 0;
  for (auto _ : state) {
    before = RssKiB((*d)->pid());
    anon_before = StatusField((*d)->pid(), "RssAnon:");
    file_before = StatusField((*d)->pid(), "RssFile:");
    threads_before = Threads((*d)->pid());
    churn(1);
    std::this_thread::sleep_for(kSettle);
    warm = RssKiB((*d)->pid());
    anon_warm = StatusField((*d)->pid(), "RssAnon:");
    for (int round = 0; round < kRounds; ++round) churn(kSessions);
    at_end = RssKiB((*d)->pid());
    std::this_thread::sleep_for(kSettle);
    after = RssKiB((*d)->pid());
    anon_after = StatusField((*d)->pid(), "RssAnon:");
    file_after = StatusField((*d)->pid(), "RssFile:");
  }
  state.counters["anon_before_MiB"] = anon_before / 1024;
  state.counters["anon_after_MiB"] = anon_after / 1024;
  state.counters["file_before_MiB"] = file_before / 1024;
  state.counters["file_after_MiB"] = file_after / 1024;
  state.counters["rss_before_MiB"] = before / 1024;
  state.counters["rss_at_end_MiB"] = at_end / 1024;
  state.counters["rss_after_MiB"] = after / 1024;
  state.counters["after_over_before"] = before > 0 ? after / before : 0;
  state.counters["anon_warm_MiB"] = anon_warm / 1024;
  state.counters["rss_warm_MiB"] = warm / 1024;
  state.counters["after_over_warm"] = warm > 0 ? after / warm : 0;
  state.counters["threads_before"] = threads_before;
  state.counters["threads_after"] = Threads((*d)->pid());
  (*d)->Stop();
}
BENCHMARK(BM_CreateAndRemoveSessions)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
