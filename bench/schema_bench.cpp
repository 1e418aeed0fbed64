// A session option schema with warm caches: the session form asks for one
// schema per tool profile each time it opens, and none of them may run the
// sandbox tool again within the caches' lifetimes.

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "agentspec/agentspec.h"
#include "provider/zorvane/provider.h"
#include "provider/zorvane/provider_testing.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace {

using namespace tv;
using namespace tv::provider::zorvane;
using tv::provider::zorvane::testing::ProviderPeer;

// CountingCLI answers from memory and counts its calls.
class CountingCLI final : public CLI {
 public:
  // Only Config, ExecOutput, Features and ListSessions raise this count, and ListAllSessions
  // reaches it through ListSessions, so any tool command the provider sends while computing a
  // schema shows up here.
  std::atomic<int> calls{0};

  std::vector<std::string> AttachCommand(const std::string&) override { return {}; }
  base::Error Available(const base::Context&) override { return {}; }
  // Returns the same parsed options on every call, each with the layer it came from, marked valid
  // with an empty error.
  base::Result<ResolvedConfig> Config(const base::Context&, const std::string&, const std::string&,
                                      const std::vector<std::string>&) override {
    ++calls;
    base::Json options = base::Json::parse(R"({
      "features": {"value": ["git"], "source": "global"},
      "ports": {"value": ["3000"], "source": "project"},
      "allow_all_network": {"value": false, "source": "global"},
      "allow_domains": {"value": ["example.com"], "source": "global"},
      "host_config": {"value": "passthrough", "source": "tool_override"}})");
    return ResolvedConfig{.options = *sandboxschema::EffectiveConfigFromJson(options),
                          .valid = true,
                          .error = ""};
  }
  // Answers any command with three newline-separated names, whatever the arguments.
  base::Result<std::string> ExecOutput(const base::Context&, const std::string&, const std::string&,
                                       const std::string&, const std::vector<std::string>&) override {
    ++calls;
    return std::string("model-a\nmodel-b\nmodel-c\n");
  }
  base::Result<std::vector<sandboxschema::Feature>> Features(const base::Context&,
                                                             const std::string&) override {
    ++calls;
    return std::vector<sandboxschema::Feature>{{"git", "Git", "Version control"},
                                               {"node", "Node.js", "JavaScript runtime"}};
  }
  // Delegates so that a call through either listing method is counted exactly once.
  base::Result<std::vector<Container>> ListAllSessions(const base::Context& ctx,
                                                       const std::string& dir) override {
    return ListSessions(ctx, dir);
  }
  base::Result<std::vector<Container>> ListSessions(const base::Context&,
                                                    const std::string& dir) override {
    ++calls;
    // One running container whose directory and project directory echo the requested folder.
    Container c;
    c.name = "zorvane-opencode-1";
    c.tool = "opencode";
    c.directory = dir;
    c.project_dir = dir;
    c.status = "running";
    return std::vector<Container>{c};
  }
  base::Error OpenIDE(const base::Context&, const std::string&, const std::string&,
                      const std::string&) override {
    return {};
  }
  // Run, like OpenIDE, Stop and Tools, is left uncounted, so it never changes the warm baseline.
  base::Result<std::string> Run(const base::Context&, const std::string&, const RunOpts&) override {
    return std::string("x");
  }
  base::Error Stop(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::vector<Tool>> Tools(const base::Context&) override {
    return std::vector<Tool>{{"opencode", "OpenCode"}};
  }
};

// Gives back the same agent for any requested id, and lists only that agent.
class OneAgent final : public agentspec::Source {
 public:
  std::optional<agentspec::Agent> Agent(std::string_view) const override { return agent; }
  std::vector<agentspec::Agent> Agents() const override { return {agent}; }
  agentspec::Agent agent;
};

// Fills the caches with one untimed call, notes the call count, then times repeated schema
// requests. The run is marked failed if the count has moved by the end.
void BM_ListedSchemaWarm(benchmark::State& state) {
  auto cli = std::make_shared<CountingCLI>();
  Provider p;
  ProviderPeer peer(p);
  peer.SetCLI(cli);
  p.SetStore(store::New({store::testing::MakeProject("p1", "/tmp")}, nullptr));
  auto specs = std::make_shared<OneAgent>();
  specs->agent = agentspec::Agent{.id = "opencode", .binary = "opencode", .list_models = {"models"}};
  // Adds three string settings delivered as flags. For field "agent", the id is "opencode.agent",
  // the flag is "--agent", and the role is empty. Only "model" gets the model role.
  for (const char* field : {"model", "agent", "variant"}) {
    specs->agent.settings.push_back(agentspec::Setting{
        .id = std::string("opencode.") + field,
        .agent = "opencode",
        .field = field,
        .role = std::string_view(field) == "model" ? "model" : "",
        .type = "string",
        .title = field,
        .delivery = std::string(agentspec::kFlag),
        .delivery_arg = std::string("--") + field});
  }
  p.SetAgentSpecs(specs);
  const provider::WorkstreamRef ref{.project_id = "p1", .workstream_id = "w1"};
  (void)peer.ListedSchema(base::Background(), ref, "opencode");
  // Baseline for the check after the loop. A warm request should add nothing to it.
  const int warm = cli->calls.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer.ListedSchema(base::Background(), ref, "opencode"));
  }
  // Compared once after the whole loop, so one uncached request in any iteration is enough to fail
  // the run.
  if (cli->calls.load() != warm) state.SkipWithError("a warm schema ran a tool command");
}
BENCHMARK(BM_ListedSchemaWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
