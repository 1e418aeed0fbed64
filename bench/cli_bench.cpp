// What one project, workstream or session command spends on the daemon's
// tree: decoding GET /api/projects (every object's text sliced out) and
// resolving a name in it, for 50 projects x 10 workstreams x 5 sessions.
// And what a command's first request costs on a fresh connection to a
// server on this machine, with the check of who listens there (the
// kernel's answer for the server's socket) and without, the address
// written as 127.0.0.1 or as the machine's host name (looked up first).

#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "api/http/server.h"
#include "apiclient/apiclient.h"
#include "base/format.h"
#include "cli/commands.h"
#include "cli/snapshot.h"

namespace {

std::string Tree() {
  std::string out = R"({"projects":[)";
  for (int p = 0; p < 50; ++p) {
    if (p > 0) out += ',';
    out += tv::base::Sprintf(
        R"({"id":"proj-%016x","name":"project %d","path":"/home/dev/src/project-%d","gitBacked":true,)"
        R"("state":"ok","effectiveState":"ready","createdAt":"2026-01-01T00:00:00Z","workstreams":[)",
        p, p, p);
    for (int w = 0; w < 10; ++w) {
      if (w > 0) out += ',';
      out += tv::base::Sprintf(
          R"({"id":"ws-%d-%d","name":"stream %d","provider":"core","strategyId":"worktree",)"
          R"("strategy":"Git worktree","branch":"feature/%d","workingDir":"/home/dev/src/p%d/w%d",)"
          R"("state":"ready","runtimeState":"idle","effectiveState":"ready","statusMessage":"",)"
          R"("openModes":[{"id":"terminal","label":"Terminal"},{"id":"vscode","label":"VS Code"}],)"
          R"("materialized":true,"sessions":[)",
          p, w, w, w, p, w);
      for (int s = 0; s < 5; ++s) {
        if (s > 0) out += ',';
        out += tv::base::Sprintf(
            R"({"id":"sess-%d-%d-%d","title":"task \u00e9 %d","agent":"claude","provider":"demo",)"
            R"("state":"running","startedAt":"2026-01-01T00:00:00Z","needsAttention":false})",
            p, w, s, s);
      }
      out += "]}";
    }
    out += "]}";
  }
  return out + "]}";
}

void BM_DecodeSnapshot(benchmark::State& state) {
  const std::string body = Tree();
  for (auto _ : state) {
    tv::base::Result<tv::cli::Snapshot> snap = tv::cli::DecodeSnapshot(body);
    if (!snap.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(snap);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeSnapshot);

// The lookup of a session command: the last session by title within a
// workstream named with its project, the worst walk there is.
void BM_FindSession(benchmark::State& state) {
  tv::base::Result<tv::cli::Snapshot> snap = tv::cli::DecodeSnapshot(Tree());
  if (!snap.ok()) state.SkipWithError("decode failed");
  for (auto _ : state) {
    auto entry = snap->FindSession("task \u00e9 4", "project 49", "stream 9");
    if (!entry.ok()) state.SkipWithError("not found");
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_FindSession);

// Decoding and one lookup: what a command adds to its round trips.
void BM_DecodeAndResolve(benchmark::State& state) {
  const std::string body = Tree();
  for (auto _ : state) {
    tv::base::Result<tv::cli::Snapshot> snap = tv::cli::DecodeSnapshot(body);
    auto entry = snap->FindSession("sess-49-9-4", "", "");
    if (!entry.ok()) state.SkipWithError("not found");
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_DecodeAndResolve);

// HelloServer answers every request as a daemon answers GET /api/hello.
int HelloServerPort() {
  static tv::api::http::Server* server = [] {
    auto fn = [](tv::api::http::ResponseWriter& w, tv::api::http::Request&) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"message":"hi","version":"bench"})");
    };
    auto classify = [](const tv::api::http::Request&) {
      return tv::api::http::Dispatch{.runs_inline = true, .lane = tv::api::http::Lane::kQuick};
    };
    auto listening = tv::api::http::Server::Listen(
        tv::base::Background(), "127.0.0.1", 0,
        tv::api::http::Handler(fn, tv::api::http::Handler::Classify(classify)));
    if (!listening.ok()) std::abort();
    return listening->release();
  }();
  return server->port();
}

// BM_FirstRequest/vetted:V/by_name:N: GET /api/hello on a fresh client and
// connection, the listener checked (V) or not, the host written as the
// machine's name (N, when it names this machine) or as 127.0.0.1.
void BM_FirstRequest(benchmark::State& state) {
  const bool vetted = state.range(0) != 0, by_name = state.range(1) != 0;
  char name[256] = {};
  if (by_name && gethostname(name, sizeof name - 1) != 0) state.SkipWithError("no host name");
  const std::string addr = tv::base::Sprintf("%s:%d", by_name ? name : "127.0.0.1",
                                             HelloServerPort());
  for (auto _ : state) {
    tv::apiclient::Client client = tv::apiclient::New(addr, "token");
    if (vetted) client.SetPeerCheck(tv::cli::VetDaemonSocket);
    auto hello = client.Hello(tv::base::Background());
    if (!hello.ok()) {
      state.SkipWithError(hello.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_FirstRequest)->ArgNames({"vetted", "by_name"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
