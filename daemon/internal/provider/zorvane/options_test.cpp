/*
 * Drives the provider through ProviderPeer against fake tool binaries found on PATH, with an
 * injected clock so cache lifetimes can be stepped with Advance. Knob writes files under the fake
 * home. The tests expect a file such as fail/features to make the matching command fail. Calls
 * counts what the fake wrote to calls.log. The tests cover how the sandbox base and listed schemas
 * are cached, launch option checks and flags, sensitive folders, and how model discovery is
 * cached. They also cover the free helpers RunningContainerFor and ResolveDir, and how a recorded
 * container's options read back as a configuration.
 */
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentspec/agentspec.h"
#include "base/executable.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/strings.h"
#include "base/testing.h"
#include "provider/errors.h"
#include "provider/zorvane/provider.h"
#include "provider/zorvane/provider_testing.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace tv::provider::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// TV_BUILD_DIR wins when set; otherwise the build folder is taken as four levels above the folder
// holding the test executable, and the fakes live under its tests/fakes.
std::string FakesDir() {
  std::string build = base::Getenv("TV_BUILD_DIR");
  if (build.empty()) {
    base::Result<std::string> self = base::Executable();
    build = base::Join(base::Dir(*self), "..", "..", "..", "..");
  }
  return build + "/tests/fakes";
}

// CatalogOf serves a fixed agent list; Agent returns the first agent whose id matches, or nullopt
// when none does.
class CatalogOf final : public agentspec::Source {
 public:
  explicit CatalogOf(std::vector<agentspec::Agent> agents) : agents_(std::move(agents)) {}
  std::optional<agentspec::Agent> Agent(std::string_view id) const override {
    for (const agentspec::Agent& a : agents_) {
      if (a.id == id) return a;
    }
    return std::nullopt;
  }
  std::vector<agentspec::Agent> Agents() const override { return agents_; }

 private:
  std::vector<agentspec::Agent> agents_;
};

// ModelCatalog answers the same single model for any agent, so a test can tell a catalog answer
// from models discovered inside a container.
class ModelCatalog final : public agentmodel::Catalog {
 public:
  std::vector<std::string> Models(std::string_view) const override { return {"catalog-model"}; }
};

// Flag builds a string setting delivered as a command-line flag, with id "agent.field" (for
// example "opencode.model") and an empty role unless one is given.
agentspec::Setting Flag(std::string agent, std::string field, std::string arg,
                        std::string role = "") {
  return agentspec::Setting{.id = agent + "." + field,
                            .agent = agent,
                            .field = field,
                            .role = std::move(role),
                            .type = "string",
                            .title = field,
                            .delivery = std::string(agentspec::kFlag),
                            .delivery_arg = std::move(arg)};
}

// The default list_models of {"models"} lets the agent be asked for models inside a container;
// passing {} gives an agent with no listing arguments.
agentspec::Agent OpenCode(std::vector<std::string> list_models = {"models"}) {
  return agentspec::Agent{.id = "opencode",
                          .binary = "opencode",
                          .display = "OpenCode",
                          .list_models = std::move(list_models),
                          .settings = {Flag("opencode", "model", "--model", "model"),
                                       Flag("opencode", "agentName", "--agent")}};
}

// SandboxTest runs the provider against the stand-in tool in one project.
class SandboxTest : public ::testing::Test {
 protected:
  // The project's data folder and the user home's src folder must exist because the LaunchOpts
  // cases resolve "data" and "~/src" to them. Every clock hook reads now_, so a single Advance
  // ages the config, features and tick caches together. tools.json enables claude and opencode as
  // the tools on offer.
  SandboxTest() {
    fs::create_directories(project_);
    fs::create_directories(user_home_ / "src");
    fs::create_directories(fs::path(project_) / "data");
    peer_.SetCLI(NewCLI());
    p_.SetStore(store::New({store::testing::MakeProject("p1", project_)}, nullptr));
    peer_.bases().configs.now = [this] { return now_; };
    peer_.bases().features.now = [this] { return now_; };
    peer_.SetTicks([this] { return now_; });
    Knob("tools.json", R"({"schemaVersion":"1","kind":"tool","extensions":[)"
                       R"({"name":"claude","displayName":"Claude Code","enabled":true},)"
                       R"({"name":"opencode","displayName":"OpenCode","enabled":true}]})");
  }

  // Knob creates any missing parent folders and overwrites an existing file, so a test can change
  // a knob mid-way.
  void Knob(const std::string& rel, const std::string& text) {
    fs::create_directories((home_.path() / rel).parent_path());
    std::ofstream(home_.path() / rel) << text;
  }
  // Drop deletes a knob, which for a fail/ file lets the matching command succeed again.
  void Drop(const std::string& rel) { fs::remove(home_.path() / rel); }

  // Calls counts the calls of the tool whose arguments begin with sub.
  int Calls(const std::string& sub) {
    // Only the first argument is matched, as the JSON fragment "args":["sub"; a missing calls.log
    // reads as empty and counts 0.
    int n = 0;
    for (std::string_view line : base::Split(base::ReadFile(home_.path() / "calls.log").value_or(""), "\n")) {
      if (line.find(R"("args":[")" + sub + "\"") != std::string_view::npos) ++n;
    }
    return n;
  }

  // Advance moves the shared fake clock forward.
  void Advance(base::Duration d) { now_ += d; }

  // The returned value is the generated session name, not the result of Run; a failed run only
  // records a test failure.
  std::string StartContainer(const std::string& tool) {
    RunOpts opts;
    opts.tool = tool;
    opts.background = true;
    opts.session_name = peer_.NewSessionName();
    base::Result<std::string> name = peer_.cli()->Run(ctx_, project_, opts);
    EXPECT_TRUE(name.ok()) << name.error().message();
    return opts.session_name;
  }

  // Members are built in declaration order: project_ and user_home_ need root_ first, and the
  // environment overrides are in place before p_ and peer_ exist. HOME points at root_/home, so
  // "~" resolves there, and PATH puts the fakes first. now_ starts at one hour rather than at the
  // clock's epoch.
  base::TempDir home_;
  base::TempDir root_;
  const std::string project_ = (root_.path() / "proj").string();
  const fs::path user_home_ = root_.path() / "home";
  base::ScopedEnv home_env_{"ZORVANE_FAKE_HOME", home_.path().string()};
  base::ScopedEnv user_env_{"HOME", user_home_.string()};
  base::ScopedEnv path_env_{"PATH", FakesDir() + ":" + base::Getenv("PATH")};
  base::Clock::time_point now_{std::chrono::hours(1)};
  const base::Context ctx_ = base::Background();
  const WorkstreamRef ref_{.project_id = "p1", .workstream_id = "w1"};
  Provider p_;
  testing::ProviderPeer peer_{p_};
};

// While features fail, the failure is served from the cache for 5 seconds. At 4999 ms the count
// stays 1, and at exactly 5000 ms features is asked again. Config is asked only once across these
// calls.
TEST_F(SandboxTest, FailedFeaturesServedFromTheCacheForFiveSeconds) {
  Knob("fail/features", "no features today");
  base::Result<sandboxschema::Base> base = peer_.SandboxBase(ctx_, project_, "claude");
  ASSERT_FALSE(base.ok());
  EXPECT_THAT(base.error().message(), HasSubstr("no features today"));
  Drop("fail/features");
  Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(peer_.SandboxBase(ctx_, project_, "claude").ok());
  EXPECT_EQ(Calls("features"), 1);
  Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(peer_.SandboxBase(ctx_, project_, "claude").ok());
  EXPECT_EQ(Calls("features"), 2);
  EXPECT_EQ(Calls("config"), 1);

  // An answer lives 30 seconds; forgetting the base asks again.
  Advance(std::chrono::seconds(29));
  // After a success the answer is still cached 29 seconds later, with no new features call;
  // ForgetBase drops it so that both features and config are asked again.
  ASSERT_TRUE(peer_.SandboxBase(ctx_, project_, "claude").ok());
  EXPECT_EQ(Calls("features"), 2);
  peer_.ForgetBase(project_, "claude");
  ASSERT_TRUE(peer_.SandboxBase(ctx_, project_, "claude").ok());
  EXPECT_EQ(Calls("features"), 3);
  EXPECT_EQ(Calls("config"), 2);
}

// A tool profile with an agent lists the agent's settings, the models found by one exec in the
// running container, and the zorvane group. The strict SessionSchema returns the same text.
TEST_F(SandboxTest, SchemaCarriesSettingsModelsAndTheGroup) {
  p_.SetAgentSpecs(std::make_shared<CatalogOf>(std::vector<agentspec::Agent>{OpenCode()}));
  StartContainer("opencode");
  const std::string schema = peer_.ListedSchema(ctx_, ref_, "opencode").text();
  EXPECT_THAT(schema, HasSubstr(R"("agentName")"));
  EXPECT_THAT(schema, HasSubstr("anthropic/claude-sonnet-5"));
  EXPECT_THAT(schema, HasSubstr(R"("zorvane":{)"));
  EXPECT_THAT(schema, Not(HasSubstr("did not report")));
  EXPECT_EQ(Calls("exec"), 1);
  base::Result<base::RawJson> strict = p_.SessionSchema(ctx_, ref_, "opencode");
  ASSERT_TRUE(strict.ok()) << strict.error().message();
  EXPECT_EQ(strict->text(), schema);

  // Warm caches: no tool command at all.
  const int before = base::Split(base::ReadFile(home_.path() / "calls.log").value_or(""), "\n").size();
  EXPECT_EQ(peer_.ListedSchema(ctx_, ref_, "opencode").text(), schema);
  EXPECT_EQ(base::Split(base::ReadFile(home_.path() / "calls.log").value_or(""), "\n").size(),
            static_cast<size_t>(before));
}

// With config failing and no agent spec for claude, the listed schema is an object holding only
// the fallback group. The strict SessionSchema refuses instead of falling back.
TEST_F(SandboxTest, FallbackGroupWhenTheToolDoesNotAnswer) {
  Knob("fail/config", "broken config");
  const std::string schema = peer_.ListedSchema(ctx_, ref_, "claude").text();
  EXPECT_EQ(schema,
            std::string(R"({"type":"object","additionalProperties":false,"properties":{"zorvane":)") +
                kUnavailableSandboxSchema + "}}")
      << "a tool profile without an agent gets the group alone";

  base::Result<base::RawJson> strict = p_.SessionSchema(ctx_, ref_, "claude");
  ASSERT_FALSE(strict.ok());
  EXPECT_THAT(strict.error().message(), HasSubstr("Zorvane did not report its container settings: "));

  // A tool that is not offered fails as ErrOptionNotOffered and quotes its name in the message.
  base::Result<base::RawJson> other = p_.SessionSchema(ctx_, ref_, "nope");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(base::Is(other.error(), ErrOptionNotOffered));
  EXPECT_THAT(other.error().message(), HasSubstr(R"(("nope"))"));

  // When the tool list itself fails, the error is ErrProviderUnavailable, not ErrOptionNotOffered.
  Knob("fail/tools", "no tools");
  base::Result<base::RawJson> down = p_.SessionSchema(ctx_, ref_, "claude");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(base::Is(down.error(), ErrProviderUnavailable));
  EXPECT_THAT(down.error().message(), HasSubstr("could not list Zorvane's tools; try again ("));
}

// Each refusal names the JSON pointer of the bad field, for example /zorvane/dirs/2/path for the
// third folder. The test expects " data " with spaces to be accepted. A NUL inside a path makes
// the whole path fail rather than reading it as "data".
TEST_F(SandboxTest, LaunchOptsRefusesByFieldPointer) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<FieldMap> fields;
  };
  const Case cases[] = {
      {"missing folder at index 2",
       R"({"zorvane":{"dirs":[{"path":"~/src"},{"path":" data "},{"path":"gone"}]}})",
       FieldMap{{"/zorvane/dirs/2/path", "is not a directory on this machine"}}},
      {"a NUL byte cuts no path short", R"({"zorvane":{"dirs":[{"path":"data\u0000/x"}]}})",
       FieldMap{{"/zorvane/dirs/0/path", "is not a directory on this machine"}}},
      {"home itself and an absolute folder", R"({"zorvane":{"dirs":[{"path":"~"},{"path":")" +
                                                 project_ + R"("}]}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<RunOpts> opts = peer_.LaunchOpts(ctx_, project_, "claude", c.config);
    // A case with no expected field errors must launch successfully: here "~" and the absolute
    // project folder both exist.
    if (!c.fields) {
      EXPECT_TRUE(opts.ok()) << opts.error().message();
      continue;
    }
    ASSERT_FALSE(opts.ok());
    EXPECT_EQ(opts.error().message(), "configuration is invalid");
    EXPECT_EQ(FieldErrors(opts.error()), c.fields);
  }

  // The group schema refuses what the tool could not take.
  base::Result<RunOpts> bad =
      peer_.LaunchOpts(ctx_, project_, "claude", R"({"zorvane":{"ports":["x"]}})");
  // A port "x" is refused by the group schema at /zorvane/ports/0, before any launch flags are
  // built.
  ASSERT_FALSE(bad.ok());
  std::optional<FieldMap> fields = FieldErrors(bad.error());
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->count("/zorvane/ports/0"), 1u) << bad.error().message();

  // Without the tool's settings only an empty choice can start.
  Knob("fail/config", "broken");
  // ForgetBase is needed because the earlier calls cached a working base; without it the failing
  // config knob would not be read.
  peer_.ForgetBase(project_, "claude");
  base::Result<RunOpts> down =
      peer_.LaunchOpts(ctx_, project_, "claude", R"({"zorvane":{"ports":["80"]}})");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(base::Is(down.error(), ErrProviderUnavailable));
  EXPECT_THAT(down.error().message(),
              HasSubstr("Zorvane did not report its container settings, so the session's own "
                        "cannot be applied; try again ("));
  // An empty zorvane group still starts without the tool's settings, and produces no extra flags.
  base::Result<RunOpts> plain = peer_.LaunchOpts(ctx_, project_, "claude", R"({"zorvane":{}})");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_THAT(plain->extra_flags, IsEmpty());

  // Creates, restarts and drift checks alike: a tool name never reads as a flag.
  base::Result<RunOpts> flag = peer_.LaunchOpts(ctx_, project_, "--name=x", "");
  // A tool name that looks like a flag fails as ErrOptionNotOffered, since it is not among the
  // listed tools.
  ASSERT_FALSE(flag.ok());
  EXPECT_TRUE(base::Is(flag.error(), ErrOptionNotOffered)) << flag.error().message();
}

// The global config's port comes first and the session's port is appended after it. The session's
// hostConfig false turns the global passthrough into --host-config none. The tool arguments follow
// the OpenCode agent's settings in declaration order.
TEST_F(SandboxTest, LaunchOptsDeliversSettingsAndFlags) {
  p_.SetAgentSpecs(std::make_shared<CatalogOf>(std::vector<agentspec::Agent>{
      OpenCode(), agentspec::Agent{.id = "second", .binary = "x", .zorvane_tool = "opencode"}}));
  Knob("config.json", R"({"global":{"ports":["3000"],"host_config":"passthrough"}})");
  base::Result<RunOpts> opts = peer_.LaunchOpts(
      ctx_, project_, "opencode",
      R"({"model":"m1","agentName":"plan","zorvane":{"ports":["4000"],"hostConfig":false}})");
  ASSERT_TRUE(opts.ok()) << opts.error().message();
  EXPECT_EQ(opts->tool, "opencode");
  EXPECT_TRUE(opts->background);
  EXPECT_FALSE(opts->continue_run);
  EXPECT_THAT(opts->tool_args, ElementsAre("--model", "m1", "--agent", "plan"))
      << "the first agent naming a tool supplies the arguments";
  EXPECT_THAT(opts->extra_flags,
              ElementsAre("-p", "3000", "-p", "4000", "--host-config", "none"));
  EXPECT_THAT(opts->sensitive_dirs, IsEmpty());
}

// The link to the workstreams root checks that paths are compared after symlinks are resolved. The
// root itself is not sensitive, a link to the root is not, and neither is a missing folder under
// the root.
TEST_F(SandboxTest, SensitiveInsideTheWorkstreamsFolderOnly) {
  const fs::path root = root_.path() / "ws";
  fs::create_directories(root / "a");
  fs::create_directory_symlink(root, root_.path() / "ws-link");
  peer_.SetWorkstreamsRoot([&]() -> base::Result<std::string> { return root.string(); });
  struct Case {
    std::string dir;
    bool sensitive;
  };
  const Case cases[] = {
      {(root / "a").string(), true},
      {(root_.path() / "ws-link" / "a").string(), true},
      {root.string(), false},
      {(root_.path() / "ws-link").string(), false},
      {project_, false},
      {(root / "missing").string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    std::vector<std::string> got = peer_.SensitiveDirsFor(c.dir);
    EXPECT_EQ(got, c.sensitive ? std::vector<std::string>{c.dir} : std::vector<std::string>{});
  }
}

TEST_F(SandboxTest, ModelsFromARunningContainerAreCached) {
  p_.SetModelCatalog(std::make_shared<ModelCatalog>());
  const agentspec::Agent agent = OpenCode();
  // No running container: the catalog's models, nothing cached.
  EXPECT_THAT(peer_.OfferedModels(ctx_, "p1", agent), ElementsAre("catalog-model"));
  EXPECT_THAT(peer_.OfferedModels(ctx_, "p1", agent), ElementsAre("catalog-model"));
  EXPECT_EQ(Calls("ps"), 2);

  StartContainer("opencode");
  // Models found in the running container are cached: 59 seconds later the same list comes back
  // without another exec.
  EXPECT_THAT(peer_.DiscoverModels(ctx_, "p1", agent),
              ElementsAre("anthropic/claude-sonnet-5", "openai/gpt-5.6", "opencode/big-pickle"));
  EXPECT_EQ(Calls("exec"), 1);
  Advance(std::chrono::seconds(59));
  EXPECT_THAT(peer_.DiscoverModels(ctx_, "p1", agent),
              ElementsAre("anthropic/claude-sonnet-5", "openai/gpt-5.6", "opencode/big-pickle"));
  EXPECT_EQ(Calls("exec"), 1);

  // A failed listing is remembered as an empty list.
  const agentspec::Agent failing{.id = "opencode", .binary = "false", .list_models = {"x"}};
  EXPECT_THAT(peer_.OfferedModels(ctx_, "p1", failing), ElementsAre("catalog-model"));
  EXPECT_EQ(Calls("exec"), 2);
  EXPECT_THAT(peer_.OfferedModels(ctx_, "p1", failing), ElementsAre("catalog-model"));
  EXPECT_EQ(Calls("exec"), 2);
  Advance(std::chrono::seconds(61));
  (void)peer_.OfferedModels(ctx_, "p1", failing);
  EXPECT_EQ(Calls("exec"), 3);

  // Without list-models arguments no container is asked.
  EXPECT_THAT(peer_.OfferedModels(ctx_, "p1", OpenCode({})), ElementsAre("catalog-model"));
  EXPECT_EQ(Calls("exec"), 3);
}

// The expected result is c, so "Running (healthy)" counts as running and the first match in list
// order wins over d. The exited container is skipped.
TEST(RunningContainerForTest, FirstRunningOfTheTool) {
  auto c = [](std::string name, std::string tool, std::string status) {
    Container out;
    out.name = std::move(name);
    out.tool = std::move(tool);
    out.status = std::move(status);
    return out;
  };
  const std::vector<Container> listed = {c("a", "codex", "running"), c("b", "claude", "exited"),
                                         c("c", "claude", "Running (healthy)"),
                                         c("d", "claude", "running")};
  std::optional<Container> got = RunningContainerFor(listed, "claude");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "c");
  EXPECT_FALSE(RunningContainerFor(listed, "opencode").has_value());
}

// "~" and "~/..." use HOME, and a relative path is joined to working_dir and normalised. An
// absolute path is returned unchanged, keeping its "./". "~user" is not expanded and reads as a
// relative path.
TEST(ResolveDirTest, HomeRelativeAndAbsolute) {
  base::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(ResolveDir("~", "/w"), "/home/u");
  EXPECT_EQ(ResolveDir("~/src", "/w"), "/home/u/src");
  EXPECT_EQ(ResolveDir("data/../x", "/w"), "/w/x");
  EXPECT_EQ(ResolveDir("/abs/./y", "/w"), "/abs/./y");
  EXPECT_EQ(ResolveDir("~user", "/w"), "/w/~user");
}

// The container is written into the bridge records under bridges().mu. The global config already
// has port 3000, so the observed config lists only 5000. add_dirs comes back as dirs entries with
// readonly false. A session id with no record gives nullopt.
TEST_F(SandboxTest, ObservedLaunchConfig) {
  Knob("config.json", R"({"global":{"ports":["3000"]}})");
  Container c;
  c.name = "zorvane-claude-1";
  c.tool = "claude";
  c.directory = project_;
  c.status = "running";
  c.options = std::map<std::string, base::RawJson>{
      {"ports", *base::RawJson::FromText(R"(["3000","5000"])")},
      {"add_dirs", *base::RawJson::FromText(R"(["/src"])")}};
  {
    std::lock_guard<std::mutex> lock(peer_.bridges().mu);
    peer_.bridges().records[c.name].container = c;
  }
  const SessionRef ref{.project_id = "p1", .workstream_id = "w1", .session_id = c.name};
  std::optional<base::RawJson> got = p_.ObservedLaunchConfig(ctx_, ref, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text(), R"({"zorvane":{"dirs":[{"path":"/src","readonly":false}],"ports":["5000"]}})");
  EXPECT_FALSE(p_.ObservedLaunchConfig(ctx_, {.project_id = "p1", .workstream_id = "w1", .session_id = "other"}, "").has_value());
}

}  // namespace
}  // namespace tv::provider::zorvane
