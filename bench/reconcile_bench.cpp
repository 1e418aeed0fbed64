// A full reconcile pass and one watch-loop check over 20 git projects of 10
// worktree workstreams each, with the core provider as the only provider.
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/command.h"
#include "base/context.h"
#include "base/testing.h"
#include "provider/core.h"
#include "provider/reconciler.h"
#include "provider/registry.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tv;

// Puts git in front of args and runs it with dir as the working directory. The result is
// discarded.
void Git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  base::Command cmd(args);
  cmd.dir = dir.string();
  (void)cmd.Run(base::Background());
}

// Builds 20 repositories, each holding one empty commit on main and ten worktrees on branches b0
// to b9. Each repository is recorded as a git-backed project with core workstreams. The store, the
// registered core provider and a Reconciler built with a zero duration all live here.
struct Fixture {
  base::TempDir tmp;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<provider::Registry> registry = provider::NewRegistry();
  std::shared_ptr<provider::Core> core;
  std::shared_ptr<provider::Reconciler> reconciler;

  // Points git at no global or system config and sets a fixed identity, so commits succeed without
  // user settings. These variables are set for the whole process and are never restored.
  Fixture() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "B", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "b@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "B", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "b@example.com", 1);
    std::vector<domain::Project> projects;
    for (int p = 0; p < 20; ++p) {
      const fs::path repo = tmp.path() / ("p" + std::to_string(p));
      fs::create_directories(repo);
      Git(repo, {"init", "-q", "-b", "main"});
      // The empty commit gives main a commit that worktree add can branch from.
      Git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
      domain::Project project;
      project.id = "proj-" + std::to_string(p);
      project.path = repo.string();
      project.git_backed = true;
      for (int w = 0; w < 10; ++w) {
        const std::string branch = "b" + std::to_string(w);
        // Worktrees sit beside the repositories in tmp, for example p3-b7 for project 3 and branch
        // b7.
        const fs::path wt = tmp.path() / ("p" + std::to_string(p) + "-" + branch);
        Git(repo, {"worktree", "add", "-q", "-b", branch, wt.string()});
        domain::Workstream ws;
        ws.id = "ws-" + std::to_string(p) + "-" + std::to_string(w);
        ws.name = branch;
        ws.provider = "core";
        ws.branch = branch;
        ws.working_dir = wt.string();
        project.workstreams.push_back(ws);
      }
      projects.push_back(project);
    }
    store = store::New(projects, nullptr);
    core = std::make_shared<provider::Core>((tmp.path() / "managed").string());
    (void)registry->RegisterWorkstreamProvider(core);
    reconciler = std::make_shared<provider::Reconciler>(store, registry, base::Duration::zero());
  }
};

// A function-local static, so the costly git setup runs once, on first use, and both benchmarks
// share the same repositories and reconciler.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// RUSAGE_CHILDREN covers only children that have ended and been waited for, here the finished git
// processes. Seconds and microseconds are summed separately for user and system time.
double ChildCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_FullPass(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) f.reconciler->Reconcile(base::Background());
}
BENCHMARK(BM_FullPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// One period of the core provider's watch loop: list every project's folders
// afresh and refresh workstreams until a branch moved (none does here).
void BM_DetectorPeriod(benchmark::State& state) {
  Fixture& f = Shared();
  // Read before the loop, so the difference afterwards covers only the git work of the timed
  // periods.
  const double child_before = ChildCpuSeconds();
  for (auto _ : state) {
    std::vector<domain::Project> projects = f.store->Projects();
    benchmark::DoNotOptimize(f.reconciler->FoldersChanged(base::Background(), projects, f.core,
                                                          "core"));
    benchmark::DoNotOptimize(f.reconciler->BranchMoved(base::Background(), projects, "core",
                                                       *f.core));
  }
  // Git children's CPU per period, beside the process time the benchmark shows.
  state.counters["git_cpu_ms_per_period"] =
      (ChildCpuSeconds() - child_before) * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DetectorPeriod)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
