// End to end: the provider drives real `tessavine bridge serve` processes
// running the fake agents of tests/fakes.

#include <signal.h>
#include <cerrno>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentcatalog/agentcatalog.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/strings.h"
#include "base/testing.h"
#include "logging/logging.h"
#include "provider/errors.h"
#include "provider/local/local.h"
#include "provider/local/testing_test.h"
#include "sbridge/sbridge.h"

namespace tv::provider::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::AgentUnder;
using testing::BridgesAt;
using testing::BuildDir;
using testing::CountingRuntime;
using testing::ProcFile;

// Formats an error for a failure message; an empty error, which tests false, prints as "<nil>"
// instead of an empty message.
std::string Message(const base::Error& err) { return err ? err.message() : "<nil>"; }

// An agent that fails as it starts: "failing-agent" on a PATH the test sets.
constexpr const char* kFailingAgent = "failing-agent";

// Collects the warnings logged while it lives, from any thread.
class WarnCapture : public logging::Handler {
 public:
  // Installed with logging::SetHandler and removed with SetHandler(nullptr), so it only sees what
  // is logged between the two calls.
  WarnCapture() = default;
  // Only warnings and above reach Handle, so lines() holds no info or debug entries.
  bool Enabled(int level) const override { return level >= logging::LevelWarn; }
  // Stores each entry in the console handler's one-line form, so tests can match on the same text
  // a console would show.
  base::Error Handle(const logging::Entry& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back(logging::ConsoleHandler::Line(e));
    return {};
  }
  // Returns a copy taken under the lock, so the caller can scan it while other threads keep
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The built-in catalog, with one setting of claude's delivered as a variable,
// and the failing agent.
std::shared_ptr<agentcatalog::Store> Catalog() {
  // Starts from the built-in agents, so "claude" and "codex" resolve as they would in the daemon.
  agentcatalog::File file = agentcatalog::Defaults();
  // Its binary is kFailingAgent, found through PATH; a test puts a script of that name first on
  // PATH.
  agentspec::Agent failing;
  failing.id = "failing";
  failing.binary = kFailingAgent;
  failing.display = "Failing";
  file.agents.push_back(failing);
  // Only claude gets the extra setting; other agents keep their defaults.
  for (agentspec::Agent& a : file.agents) {
    if (a.id != "claude") continue;
    agentspec::Setting s;
    s.id = "agent-setting-claude-secret";
    s.agent = "claude";
    s.field = "secret";
    s.type = "string";
    s.title = "Secret";
    // Delivered through the environment variable TV_LOCAL_SECRET;
    // EnvironmentSettingReachesTheAgentButNoCommandLine checks it reaches the agent's environment
    // and no command line.
    s.delivery = "env";
    s.delivery_arg = "TV_LOCAL_SECRET";
    a.settings.push_back(s);
  }
  return agentcatalog::Store::NewMemory(std::move(file));
}

// Runs a provider against real bridge processes in temporary directories. Members are built in
// declaration order: the temp dirs first, then the environment overrides that point at them, then
// records_ and runtime_, which read state_, and provider_ last, in the constructor body.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    // The claude config dir must exist before any agent starts; Transcript later looks under its
    // "projects" folder.
    fs::create_directories(claude_.path());
    provider_ = MakeProvider();
  }
  // Removes what the last provider left; the error is ignored because a test may already have
  // removed its sessions.
  ~BridgeTest() override { (void)provider_->Prune(ctx_, {}); }

  // Each call builds a fresh provider over the same runtime_ and records file, standing for the
  // next daemon to start; terminal windows it opens are recorded into the shared launches_.
  std::shared_ptr<Provider> MakeProvider() {
    std::shared_ptr<Provider> p = New(runtime_, NewFileStore(records_));
    p->SetAgentSpecs(specs_);
    p->SetTerminal(std::make_unique<testing::RecordingLauncher>(launches_));
    return p;
  }

  // Every session goes into workstream ws-1 of project p1 with the project dir as working dir;
  // config is parsed only when given. A failed create is a non-fatal expectation and returns an
  // empty session, so the test goes on and fails later with more context.
  domain::Session Create(const std::string& option, const std::string& config = "") {
    CreateSessionRequest req;
    req.workstream = {"p1", "ws-1"};
    req.working_dir = project_.path().string();
    req.option_id = option;
    if (!config.empty()) req.config = *base::RawJson::FromText(config);
    base::Result<domain::Session> s = provider_->CreateSession(ctx_, req);
    EXPECT_TRUE(s.ok()) << Message(s.error());
    return s.ok() ? *s : domain::Session{};
  }

  // Builds the reference to a session made by Create: project p1, workstream ws-1.
  SessionRef Ref(const domain::Session& s) { return {"p1", "ws-1", s.id}; }

  // Runs a full, non-watched discovery of project p1, which captures every session; nullopt when
  // discovery fails or the id is not among the results.
  std::optional<domain::Session> Discover(const std::string& id) {
    base::Result<std::vector<DiscoveredSession>> found =
        provider_->DiscoverSessions(ctx_, {"p1", project_.path().string()});
    if (!found.ok()) return std::nullopt;
    for (const DiscoveredSession& d : *found)
      if (d.session.id == id) return d.session;
    return std::nullopt;
  }

  // Settled captures until one capture decides: a read a busy machine keeps
  // past the capture's deadline shows the session unknown, and changes
  // nothing until the next. The last session seen.
  std::optional<domain::Session> Settled(const std::string& id) {
    std::optional<domain::Session> seen;
    // Stops at the first capture whose state is known; after WaitUntil's default deadline the
    // last, possibly unknown, session is returned.
    base::WaitUntil([&] {
      seen = Discover(id);
      return seen && seen->state != domain::kStateUnknown;
    });
    return seen;
  }

  // WaitState captures until the session shows state; the last session seen.
  domain::Session WaitState(const std::string& id, std::string_view state) {
    domain::Session last;
    base::WaitUntil(
        [&] {
          if (std::optional<domain::Session> s = Discover(id)) last = *s;
          return last.state == state;
        },
        20s);
    EXPECT_EQ(last.state.value(), state) << "preview:\n" << last.preview;
    return last;
  }

  // The bridge target is the session id with its "sess-" prefix swapped for "tv-": "sess-1234"
  // gives "tv-1234".
  std::string Target(const domain::Session& s) {
    return "tv-" + s.id.substr(std::string("sess-").size());
  }
  // The socket path the runtime uses for that target; BridgesAt finds bridge processes by it.
  std::string Sock(const domain::Session& s) { return runtime_->Location(Target(s)); }

  // Bridge is the one bridge process serving the session.
  testing::Proc Bridge(const domain::Session& s) {
    // More or fewer than one bridge fails the expectation; none returns an empty Proc whose pid is
    // not positive.
    std::vector<testing::Proc> bridges = BridgesAt(Sock(s));
    EXPECT_EQ(bridges.size(), 1u);
    return bridges.empty() ? testing::Proc{} : bridges.front();
  }

  // Kill ends the session's bridge and its agent as a crash would.
  void Kill(const domain::Session& s) {
    testing::Proc bridge = Bridge(s);
    ASSERT_GT(bridge.pid, 0);
    // The agent is looked up before any kill, while the bridge pid still names a live process with
    // the agent under it.
    std::optional<testing::Proc> agent = AgentUnder(bridge.pid);
    ::kill(bridge.pid, SIGKILL);
    if (agent) ::kill(agent->pid, SIGKILL);
    // Gone, not merely dying: an exiting process drops its command line
    // before it closes its sockets.
    auto gone = [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
    // Waits until both processes no longer exist, so later captures cannot see a half-dead bridge.
    ASSERT_TRUE(base::WaitUntil([&] { return gone(bridge.pid) && (!agent || gone(agent->pid)); }));
  }

  // "" when the records file cannot be read, so callers can compare text directly.
  std::string Records() {
    base::Result<std::string> text = base::ReadFile(records_);
    return text.ok() ? *text : "";
  }

  // Finds the fake agent's transcript <uuid>.jsonl in any subfolder of claude_/projects. The error
  // code keeps a missing "projects" folder from throwing, giving "" instead.
  std::string Transcript(const domain::Session& s) {
    const std::string uuid = s.id.substr(std::string("sess-").size());
    std::error_code ec;
    for (const fs::directory_entry& d : fs::directory_iterator(claude_.path() / "projects", ec)) {
      base::Result<std::string> text = base::ReadFile(d.path() / (uuid + ".jsonl"));
      if (text.ok()) return *text;
    }
    return "";
  }

  base::TempDir state_;
  base::TempDir xdg_;
  base::TempDir project_;
  base::TempDir claude_;
  // The fake agents' folder comes first on PATH, so agent binaries resolve to the fakes.
  base::ScopedEnv path_env_{"PATH", BuildDir() + "/tests/fakes:" + base::Getenv("PATH")};
  // Bridge sockets and other runtime files go under this temp dir, not the user's.
  base::ScopedEnv xdg_env_{"XDG_RUNTIME_DIR", xdg_.path().string()};
  base::ScopedEnv claude_env_{"CLAUDE_CONFIG_DIR", claude_.path().string()};
  const base::Context ctx_ = base::Background();
  // The records file the provider loads and saves; every provider from MakeProvider shares it.
  const std::string records_ = (state_.path() / kRecordsFile).string();
  std::shared_ptr<agentcatalog::Store> specs_ = Catalog();
  // A counting wrapper around a hostbridge runtime that runs the built tessavine executable; tests
  // read its start count and make its stops fail on demand.
  std::shared_ptr<CountingRuntime> runtime_ = std::make_shared<CountingRuntime>(
      hostbridge::New(state_.path().string()).WithExe(BuildDir() + "/tessavine"));
  // Shared with every RecordingLauncher, so windows opened by any provider land in one list.
  std::shared_ptr<testing::Launches> launches_ = std::make_shared<testing::Launches>();
  std::shared_ptr<Provider> provider_;
};

// A removal whose stop fails drops the record all the same; the bridge it
// leaves is then one no record names, and the sweep after the removal stops
// it. A recorded bridge beside it stays.
TEST_F(BridgeTest, BridgeAFailedStopLeftIsStoppedByTheSweep) {
  domain::Session gone = Create("claude");
  domain::Session kept = Create("claude");
  const std::string sock = Sock(gone);
  ASSERT_EQ(BridgesAt(sock).size(), 1u);
  // With no grace period, the first Upkeep stops an unrecorded bridge instead of waiting.
  provider_->SetOrphanGrace(0s);
  // Only the next stop fails: the one RemoveSession makes.
  runtime_->FailStops(1);
  // The removal reports no error although its stop failed.
  ASSERT_FALSE(provider_->RemoveSession(ctx_, Ref(gone)));
  EXPECT_EQ(BridgesAt(sock).size(), 1u) << "the stop was meant to fail";
  provider_->Upkeep(ctx_);
  EXPECT_TRUE(base::WaitUntil([&] { return BridgesAt(sock).empty(); }));
  EXPECT_EQ(BridgesAt(Sock(kept)).size(), 1u);
  // Two creates and no relaunch: the sweep started nothing.
  EXPECT_EQ(runtime_->starts(), 2);
}

// Whatever the records file holds at the next start, no live agent is
// stopped for it: records that are not a list of workspaces are refused and
// kept as they are, and a bridge no record names (a crash between a start
// and its record, a file emptied by hand) is left running and reported once.
TEST_F(BridgeTest, LiveBridgesSurviveWhateverTheRecordsHold) {
  domain::Session live = Create("claude");
  ASSERT_EQ(BridgesAt(Sock(live)).size(), 1u);
  // Starts a bridge straight through the runtime, so no record names it.
  ASSERT_FALSE(runtime_->Start(ctx_, "tv-unrecorded", project_.path().string(), {"claude"}, {}));
  const std::string unrecorded = runtime_->Location("tv-unrecorded");
  ASSERT_EQ(BridgesAt(unrecorded).size(), 1u);
  const std::string saved = Records();
  const struct {
    const char* name;
    std::string text;
    bool loads;
    int reported;  // bridges logged as left running
  } cases[] = {
      {"empty", "", false, 0},          {"null", "null", false, 0},   {"a number", "5", false, 0},
      {"no workspaces", "[]", true, 2}, {"as saved", saved, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(records_, c.text));
    auto warnings = std::make_shared<WarnCapture>();
    logging::SetHandler(warnings);
    // Replacing the provider stands for a daemon restart over whatever the file now holds.
    provider_ = MakeProvider();  // the next daemon's
    EXPECT_EQ(!provider_->load_error(), c.loads) << Message(provider_->load_error());
    provider_->SetOrphanGrace(0s);
    // Two upkeeps, yet the count must still equal c.reported: an unnamed bridge is reported once,
    // not on every sweep.
    provider_->Upkeep(ctx_);
    provider_->Upkeep(ctx_);
    logging::SetHandler(nullptr);
    EXPECT_EQ(BridgesAt(Sock(live)).size(), 1u);
    EXPECT_EQ(BridgesAt(unrecorded).size(), 1u);
    // Neither a refused load nor the sweep rewrites the file.
    EXPECT_EQ(Records(), c.text);
    int reported = 0;
    for (const std::string& line : warnings->lines())
      reported += line.find("leaving running a bridge that no session names") != std::string::npos;
    EXPECT_EQ(reported, c.reported);
  }
  // Cleans up the bridge no record named.
  EXPECT_FALSE(runtime_->Stop(ctx_, "tv-unrecorded"));
}

// Earlier builds wrote null for a provider without sessions: with no bridge
// running that loses nothing and loads as none; once one runs, it is refused.
TEST_F(BridgeTest, NullRecordsLoadOnlyWhileNoBridgeRuns) {
  // First phase: null records with no bridge running load as an empty list.
  ASSERT_FALSE(base::WriteFile(records_, "null"));
  provider_ = MakeProvider();
  EXPECT_FALSE(provider_->load_error()) << Message(provider_->load_error());
  domain::Session live = Create("claude");
  // The create rewrites the file, so it holds the new session's id instead of null.
  EXPECT_THAT(Records(), HasSubstr(live.id)) << "the records are written again";

  // Second phase: null again, but now a bridge runs; the load is refused and the bridge and file
  // stay as they are.
  ASSERT_FALSE(base::WriteFile(records_, "null"));
  provider_ = MakeProvider();
  ASSERT_TRUE(provider_->load_error());
  EXPECT_THAT(provider_->load_error().message(), HasSubstr("the records are null"));
  EXPECT_EQ(BridgesAt(Sock(live)).size(), 1u);
  EXPECT_EQ(Records(), "null");
  // Stops the live bridge, which no provider now records.
  EXPECT_FALSE(runtime_->Stop(ctx_, Target(live)));
}

TEST_F(BridgeTest, StatesReadFromTheAgentsScreens) {
  struct Case {
    const char* agent;
    const char* display;
  } cases[] = {{"claude", "Claude Code"}, {"codex", "Codex"}};
  // The agent works on while the test holds it, not for a time that slow
  // captures on a busy machine could miss.
  base::TempDir hold_dir;
  const fs::path hold = hold_dir.path() / "hold";
  // The fake agent reads this variable; the test creates the file before a prompt and removes it
  // to let the work end.
  base::ScopedEnv hold_env("FAKE_AGENT_WORK_HOLD", hold.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    domain::Session s = Create(c.agent);
    EXPECT_EQ(s.state.value(), "idle");
    EXPECT_EQ(s.agent, c.display) << "the display name, not the binary";
    // Its title is "Session 1" because it is the only session in its folder.
    EXPECT_EQ(s.title, "Session 1") << "the only session of its folder";
    WaitState(s.id, "idle");

    // The hold exists before the prompt, so the running state lasts until the test removes it.
    ASSERT_FALSE(base::WriteFile(hold, ""));
    ASSERT_FALSE(provider_->Prompt(ctx_, Ref(s), "do some work"));
    WaitState(s.id, "running");
    fs::remove(hold);
    WaitState(s.id, "idle");

    // This prompt is expected to bring the session to waiting, with a confident detection in its
    // observation data.
    ASSERT_FALSE(provider_->Prompt(ctx_, Ref(s), "please ask before you act"));
    domain::Session waiting = WaitState(s.id, "waiting");
    EXPECT_THAT(waiting.observation_data.text(), HasSubstr(R"("confident":true)"));
    ASSERT_FALSE(base::WriteFile(hold, ""));
    // Enter answers the waiting screen and the agent goes back to work, held again by the hold
    // file.
    ASSERT_FALSE(provider_->SendKey(ctx_, Ref(s), "enter"));
    WaitState(s.id, "running");
    fs::remove(hold);
    ASSERT_FALSE(provider_->RemoveSession(ctx_, Ref(s)));
  }
}

TEST_F(BridgeTest, PromptArrivesByteForByte) {
  domain::Session s = Create("claude");
  // Quotes, shell metacharacters, a backslash, a percent sign and non-ASCII text must all reach
  // the agent unchanged.
  const std::string text = "héllo \"wörld\" $HOME `x` \\ 100% ✻ end";
  ASSERT_FALSE(provider_->Prompt(ctx_, Ref(s), text));
  std::string transcript;
  // Polls until the fake agent has written its transcript line for this session.
  ASSERT_TRUE(base::WaitUntil([&] { return !(transcript = Transcript(s)).empty(); }));
  base::Result<base::Json> line = base::ParseJson(transcript);
  ASSERT_TRUE(line.ok()) << transcript;
  // The transcript's message content must equal the prompt exactly.
  EXPECT_EQ((*line)["message"]["content"].get<std::string>(), text);
}

TEST_F(BridgeTest, KilledBridgeResumesOnceThenIsGone) {
  struct Case {
    const char* name;
    bool with_transcript;
    const char* flag;
  } cases[] = {{"with a transcript: resume", true, "--resume"},
               {"without one: the same session ID", false, "--session-id"}};
  // Both cases kill the bridge twice: the first loss is relaunched once, the second is final.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Session s = Create("claude");
    const std::string uuid = s.id.substr(std::string("sess-").size());
    WaitState(s.id, "idle");
    if (c.with_transcript) {
      ASSERT_FALSE(provider_->Prompt(ctx_, Ref(s), "remember this"));
      // A transcript on disk makes the relaunch use --resume; without one it reuses the id with
      // --session-id.
      ASSERT_TRUE(base::WaitUntil([&] { return !Transcript(s).empty(); }));
    }
    // Taken after the create, so starts + 1 counts only the relaunch.
    const int starts = runtime_->starts();
    Kill(s);

    std::optional<domain::Session> seen = Settled(s.id);
    ASSERT_TRUE(seen);
    // Relaunched, so a capture must not report it stopped.
    EXPECT_NE(seen->state.value(), "stopped") << seen->observation_data.text();
    EXPECT_EQ(runtime_->starts(), starts + 1) << "relaunched once";
    testing::Proc bridge = Bridge(s);
    std::optional<testing::Proc> agent;
    // The new bridge's agent may appear a moment after the bridge, so the test waits for it.
    ASSERT_TRUE(base::WaitUntil([&] { return (agent = AgentUnder(bridge.pid)).has_value(); }));
    const std::vector<std::string>& argv = agent->argv;
    auto flag = std::find(argv.begin(), argv.end(), c.flag);
    ASSERT_NE(flag, argv.end()) << base::Join(argv, " ");
    ASSERT_NE(flag + 1, argv.end());
    // Whichever flag was chosen, its value is the session's UUID, the id after "sess-".
    EXPECT_EQ(*(flag + 1), uuid);

    // Vanishing again before any capture saw it alive: gone for good.
    Kill(s);
    seen = Settled(s.id);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->state.value(), "stopped");
    // A gone session reports this fixed observation, marking the detection not confident.
    EXPECT_EQ(seen->observation_data.text(), R"({"confident":false,"gone":true})");
    EXPECT_EQ(runtime_->starts(), starts + 1) << "no second relaunch";
    // A second capture keeps it gone and starts nothing more.
    seen = Settled(s.id);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->observation_data.text(), R"({"confident":false,"gone":true})");
    EXPECT_EQ(runtime_->starts(), starts + 1);
    EXPECT_EQ(seen->error, "the agent's bridge ended without leaving an exit record");
    base::Error prompt = provider_->Prompt(ctx_, Ref(s), "anyone?");
    EXPECT_TRUE(base::Is(prompt, ErrSessionGone)) << Message(prompt);

    // Starting it brings it back.
    ASSERT_FALSE(provider_->StartSession(ctx_, Ref(s)));
    WaitState(s.id, "idle");
  }
}

// Whatever ended an agent that is not resumed, the session reads stopped
// with the reason, takes no input, and a start launches a new agent in it,
// also when the start comes before any capture saw the agent end.
TEST_F(BridgeTest, AnAgentEndedAnyWayReadsStoppedWithWhyAndStartsAnew) {
  // The ways an agent can end; each case gives the stopped error expected for it, and the last
  // starts before any capture.
  enum class End { kAgentSignal, kCtrlC, kBridgeTermNoDaemon, kBridgeKilled };
  const struct {
    const char* name;
    End end;
    bool captured;  // a capture saw the end before the start
    const char* why;
  } cases[] = {
      {"the agent killed", End::kAgentSignal, true, "the agent was ended by signal 9"},
      {"Ctrl-C typed into an agent that does not catch it", End::kCtrlC, true,
       "the agent was ended by signal 2"},
      {"its bridge terminated while no daemon ran", End::kBridgeTermNoDaemon, true,
       "the agent was ended by signal 15 sent through its bridge"},
      {"its bridge killed", End::kBridgeKilled, true,
       "the agent's bridge ended without leaving an exit record"},
      {"the agent killed, started before any capture", End::kAgentSignal, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Session s = Create("codex");  // an agent without a resume flag
    WaitState(s.id, "idle");
    testing::Proc bridge = Bridge(s);
    std::optional<testing::Proc> agent;
    ASSERT_TRUE(base::WaitUntil([&] { return (agent = AgentUnder(bridge.pid)).has_value(); }));
    auto gone = [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
    // Each arm ends the agent differently; all then wait until both bridge and agent are gone.
    switch (c.end) {
      case End::kAgentSignal:
        ASSERT_EQ(::kill(agent->pid, SIGKILL), 0);
        break;
      case End::kCtrlC:
        // Sends a Ctrl-C byte as a prompt; the fake agent does not catch it.
        ASSERT_FALSE(provider_->Prompt(ctx_, Ref(s), "\x03"));
        break;
      case End::kBridgeTermNoDaemon:
        // Dropping the provider means no daemon runs while the bridge gets SIGTERM; a new one is
        // made once both processes are gone.
        provider_.reset();
        ASSERT_EQ(::kill(bridge.pid, SIGTERM), 0);
        break;
      case End::kBridgeKilled:
        Kill(s);
        break;
    }
    ASSERT_TRUE(base::WaitUntil([&] { return gone(bridge.pid) && gone(agent->pid); }));
    if (!provider_) provider_ = MakeProvider();  // the next daemon's
    // Only a capture that saw the end reports stopped, the reason and ErrSessionGone; the last
    // case skips straight to the start.
    if (c.captured) {
      domain::Session stopped = WaitState(s.id, "stopped");
      EXPECT_EQ(stopped.error, c.why);
      EXPECT_EQ(stopped.observation_data.text(), R"({"confident":false,"gone":true})");
      base::Error prompt = provider_->Prompt(ctx_, Ref(s), "anyone?");
      EXPECT_TRUE(base::Is(prompt, ErrSessionGone)) << Message(prompt);
    }
    const int starts = runtime_->starts();
    ASSERT_FALSE(provider_->StartSession(ctx_, Ref(s)));
    // The start must launch exactly one new agent whichever way the last one ended.
    EXPECT_EQ(runtime_->starts(), starts + 1) << "the start launched no agent";
    domain::Session idle = WaitState(s.id, "idle");
    // The reason is cleared once the new agent runs.
    EXPECT_EQ(idle.error, "");
    EXPECT_EQ(BridgesAt(Sock(s)).size(), 1u);
    ASSERT_FALSE(provider_->Prompt(ctx_, Ref(s), "hello again"));
    ASSERT_FALSE(provider_->RemoveSession(ctx_, Ref(s)));
  }
}

TEST_F(BridgeTest, AgentQuittingByItselfEndsStoppedAndPersisted) {
  domain::Session s = Create("claude");
  WaitState(s.id, "idle");
  EXPECT_THAT(Records(), Not(HasSubstr("\"stopped\"")));
  // The fake agent quits by itself on "/exit", and its bridge ends with it.
  ASSERT_FALSE(provider_->Prompt(ctx_, Ref(s), "/exit"));
  ASSERT_TRUE(base::WaitUntil([&] { return BridgesAt(Sock(s)).empty(); }));
  const int starts = runtime_->starts();
  WaitState(s.id, "stopped");
  // An agent that quit by itself is not relaunched, unlike one whose bridge vanished.
  EXPECT_EQ(runtime_->starts(), starts) << "an agent that quit is not resumed";
  EXPECT_EQ(Discover(s.id).value_or(domain::Session{}).error, "") << "quitting well is no failure";
  // The stopped flag is saved, so the next daemon does not relaunch it.
  EXPECT_THAT(Records(), HasSubstr("\"stopped\": true"));

  // The next daemon reads it as stopped.
  std::shared_ptr<Provider> next = MakeProvider();
  base::Result<domain::Session> again = next->SessionState(ctx_, Ref(s));
  ASSERT_TRUE(again.ok());
  // Before its first capture a loaded session reports idle; the capture below then finds it
  // stopped.
  EXPECT_EQ(again->state.value(), "idle") << "loaded sessions are idle until captured";
  provider_ = next;
  WaitState(s.id, "stopped");
  EXPECT_EQ(runtime_->starts(), starts);
}

TEST_F(BridgeTest, AnAgentFailingAtStartEndsStoppedAndSaysWhy) {
  base::TempDir bin;
  const std::string script = (bin.path() / kFailingAgent).string();
  // The agent fails only once the create has answered: one that dies before
  // its bridge serves fails the create itself, with the same reason.
  const std::string go = (bin.path() / "go").string();
  // The script loops until the go file exists, then prints one error line and exits with status 3.
  ASSERT_FALSE(base::WriteFile(script, "#!/bin/sh\nwhile [ ! -e '" + go +
                                           "' ]; do sleep 0.05; done\n"
                                           "echo 'error: no API key for http://127.0.0.1:9'\nexit 3\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  base::ScopedEnv path("PATH", bin.path().string() + ":" + base::Getenv("PATH"));
  auto warnings = std::make_shared<WarnCapture>();
  logging::SetHandler(warnings);
  domain::Session s = Create("failing");
  // Released only after the create has returned, so the failure shows in a capture.
  ASSERT_FALSE(base::WriteFile(go, ""));
  domain::Session stopped = WaitState(s.id, "stopped");
  logging::SetHandler(nullptr);
  // Built from the exit status and the agent's last output line.
  const std::string why = "the agent exited with status 3: error: no API key for http://127.0.0.1:9";
  EXPECT_EQ(stopped.error, why);
  EXPECT_THAT(stopped.preview, HasSubstr("error: no API key"));
  // The failure is also logged once, with target, session and exit summary.
  EXPECT_THAT(warnings->lines(),
              Contains(HasSubstr("msg=\"session's agent exited with a failure\" target=" + Target(s) +
                                 " session=" + s.id + " exit=\"status 3: error: no API key")));
  // Captured again as stopped, and by the next daemon: the reason stays.
  EXPECT_EQ(Discover(s.id).value_or(domain::Session{}).error, why);
  // A new provider reads the stopped flag and the exit record again, keeping the same reason.
  provider_ = MakeProvider();
  EXPECT_EQ(WaitState(s.id, "stopped").error, why);
}

TEST_F(BridgeTest, StopWritesStoppedAndStartBringsItBack) {
  domain::Session s = Create("claude");
  WaitState(s.id, "idle");
  ASSERT_FALSE(provider_->StopSession(ctx_, Ref(s)));
  EXPECT_THAT(Records(), HasSubstr("\"stopped\": true"));
  EXPECT_TRUE(base::WaitUntil([&] { return BridgesAt(Sock(s)).empty(); }));
  // The runtime itself confirms nothing serves the target any more.
  base::Error probe = runtime_->Probe(ctx_, Target(s));
  EXPECT_TRUE(base::Is(probe, sbridge::ErrNotServing)) << Message(probe);
  // A stop the user asked for leaves the error empty.
  EXPECT_EQ(WaitState(s.id, "stopped").error, "") << "a stop is no failure";
  base::Error prompt = provider_->Prompt(ctx_, Ref(s), "hello");
  EXPECT_TRUE(base::Is(prompt, ErrSessionStopped)) << Message(prompt);
  // Stopping an already stopped session succeeds.
  EXPECT_FALSE(provider_->StopSession(ctx_, Ref(s))) << "stopping again succeeds";

  ASSERT_FALSE(provider_->StartSession(ctx_, Ref(s)));
  // The start clears the saved stopped flag.
  EXPECT_THAT(Records(), Not(HasSubstr("\"stopped\"")));
  WaitState(s.id, "idle");
  EXPECT_EQ(BridgesAt(Sock(s)).size(), 1u);
}

TEST_F(BridgeTest, EnvironmentSettingReachesTheAgentButNoCommandLine) {
  const std::string secret = "s3cr3t-value-91";
  // Sets the claude setting delivered through TV_LOCAL_SECRET.
  domain::Session s = Create("claude", R"({"secret":")" + secret + R"("})");
  testing::Proc bridge = Bridge(s);
  ASSERT_GT(bridge.pid, 0);
  std::optional<testing::Proc> agent;
  ASSERT_TRUE(base::WaitUntil([&] { return (agent = AgentUnder(bridge.pid)).has_value(); }));

  // Neither the bridge's nor the agent's command line may contain the value.
  EXPECT_THAT(ProcFile(bridge.pid, "cmdline"), Not(HasSubstr(secret)));
  EXPECT_THAT(ProcFile(agent->pid, "cmdline"), Not(HasSubstr(secret)));
  std::string environ = ProcFile(agent->pid, "environ");
  // Environment entries are NUL-separated, so the trailing '\0' checks the whole value and nothing
  // after it.
  EXPECT_THAT(environ, HasSubstr(std::string("TV_LOCAL_SECRET=") + secret + '\0'));
  // The value is saved in the records so a restart can deliver it again.
  EXPECT_THAT(Records(), HasSubstr(secret)) << "the configuration is kept for restarts";
}

TEST_F(BridgeTest, ConcurrentResumesOfOneTargetMakeOneBridge) {
  domain::Session s = Create("claude");
  WaitState(s.id, "idle");
  // With its bridge killed, the next capture of the session tries a relaunch.
  Kill(s);
  const int starts = runtime_->starts();
  // Both sweeps learn that nobody serves before either relaunches.
  runtime_->ArmStateGate(2);
  // Two discoveries race on the same vanished target; the gate holds both until each has seen that
  // nothing serves.
  std::thread other([&] { (void)Discover(s.id); });
  (void)Discover(s.id);
  other.join();
  // Only one relaunch starts a bridge, and only one bridge serves the socket.
  EXPECT_EQ(runtime_->starts(), starts + 1);
  EXPECT_EQ(BridgesAt(Sock(s)).size(), 1u);
  // Disarms the gate, so the final wait is not held.
  runtime_->ArmStateGate(0);
  WaitState(s.id, "idle");
}

TEST_F(BridgeTest, OpenAttachesATerminalTitledOutsideTheCommand) {
  domain::Session s = Create("claude");
  // An unknown mode is refused even for a session id that does not exist, with the mode quoted in
  // the message.
  base::Result<OpenResult> bad = provider_->Open(ctx_, {"p1", "ws-1", "sess-none"}, "x");
  EXPECT_TRUE(base::Is(bad.error(), ErrUnknownOpenMode));
  EXPECT_EQ(bad.error().message(), R"(unsupported open mode "x")");

  base::Result<OpenResult> opened = provider_->Open(ctx_, Ref(s), "terminal");
  ASSERT_TRUE(opened.ok()) << Message(opened.error());
  EXPECT_EQ(opened->mode, "terminal");
  // The returned data names the bridge target.
  EXPECT_EQ(opened->data.text(), R"({"target":")" + Target(s) + R"("})");
  // The recording launcher writes windows under this mutex.
  std::lock_guard lock(launches_->mu);
  ASSERT_EQ(launches_->windows.size(), 1u);
  // The session title goes to the window title; the command holds the socket but not the title.
  EXPECT_EQ(launches_->windows[0].title, "Session 1");
  EXPECT_THAT(base::Join(launches_->windows[0].cmd, " "), HasSubstr(Sock(s)));
  EXPECT_THAT(base::Join(launches_->windows[0].cmd, " "), Not(HasSubstr("Session 1")));
}

TEST_F(BridgeTest, OpenResumesAVanishedBridgeOnceBeforeAttaching) {
  domain::Session s = Create("claude");
  WaitState(s.id, "idle");
  Kill(s);
  const int starts = runtime_->starts();
  // Open relaunches the vanished bridge before opening a terminal.
  base::Result<OpenResult> opened = provider_->Open(ctx_, Ref(s), "terminal");
  ASSERT_TRUE(opened.ok()) << Message(opened.error());
  EXPECT_EQ(runtime_->starts(), starts + 1);
  EXPECT_EQ(BridgesAt(Sock(s)).size(), 1u);

  Kill(s);
  // A second loss after the one relaunch is final: Open fails and starts nothing.
  opened = provider_->Open(ctx_, Ref(s), "terminal");
  EXPECT_TRUE(base::Is(opened.error(), ErrSessionGone)) << Message(opened.error());
  EXPECT_EQ(runtime_->starts(), starts + 1);
  std::lock_guard lock(launches_->mu);
  // Only the first Open launched a window.
  EXPECT_EQ(launches_->windows.size(), 1u);
}

TEST_F(BridgeTest, OpenAfterTheAgentQuitMarksItStopped) {
  domain::Session s = Create("claude");
  ASSERT_FALSE(provider_->Prompt(ctx_, Ref(s), "/exit"));
  // Waits until nothing serves and the bridge has left an exit record, so Open sees a quit and not
  // a crash.
  ASSERT_TRUE(base::WaitUntil([&] {
    return base::Is(runtime_->Probe(ctx_, Target(s)), sbridge::ErrNotServing) &&
           runtime_->LastExit(Target(s), "").has_value();
  }));
  base::Result<OpenResult> opened = provider_->Open(ctx_, Ref(s), "terminal");
  EXPECT_TRUE(base::Is(opened.error(), ErrSessionStopped)) << Message(opened.error());
  // Open saved the session as stopped, and no terminal was launched.
  EXPECT_THAT(Records(), HasSubstr("\"stopped\": true"));
  std::lock_guard lock(launches_->mu);
  EXPECT_TRUE(launches_->windows.empty());
}

}  // namespace
}  // namespace tv::provider::local
