// Memory given back: the daemon's resident set before and after creating and
// removing 200 local sessions (fake claude agents, each in its own bridge)
// three times. The target: the after figure within 20% of the before one.
// The daemon inherits this program's environment, so allocator settings can
// be compared side by side (MALLOC_ARENA_MAX, LD_PRELOAD).
//   build/bench/churn_bench
#include <fstream>
#include <filesystem>
#include <string>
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

// RssKiB is VmRSS of pid in KiB; 0 when it cannot be read.
double RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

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

  double before = 0, after = 0;
  for (auto _ : state) {
    before = RssKiB((*d)->pid());
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kSessions; ++i) {
        (void)e2e::Request(**d, "POST", sessions, R"({"providerId":"local","optionId":"claude"})");
      }
      // Every create has ended, as a session or as a failed placeholder.
      base::WaitUntil(
          [&] {
            auto listed = Sessions(**d, project);
            if (listed.size() < static_cast<size_t>(kSessions)) return false;
            for (const auto& [id, st] : listed)
              if (st == "starting") return false;
            return true;
          },
          std::chrono::minutes(5));
      for (const auto& [id, st] : Sessions(**d, project)) {
        (void)e2e::Request(**d, "DELETE", sessions + "/" + id);
      }
      base::WaitUntil([&] { return Sessions(**d, project).empty(); }, std::chrono::minutes(5));
    }
    after = RssKiB((*d)->pid());
  }
  state.counters["rss_before_MiB"] = before / 1024;
  state.counters["rss_after_MiB"] = after / 1024;
  state.counters["after_over_before"] = before > 0 ? after / before : 0;
  (*d)->Stop();
}
BENCHMARK(BM_CreateAndRemoveSessions)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
