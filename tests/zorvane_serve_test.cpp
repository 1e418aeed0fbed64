// End to end: the zorvane provider as `tessavine serve` builds it, driving
// the zorvane stand-in and the fake agents put first on PATH.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiclient/apiclient.h"
#include "base/command.h"
#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/strings.h"
#include "base/testing.h"
#include "fixture/daemon.h"
#include "fixture/test_daemon.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const std::string kFakes = TV_FAKES;

using e2e::Answer;

// ReadJson is the JSON document in path; null when it is absent or broken.
base::Json ReadJson(const fs::path& path) {
  // A file that cannot be opened gives a null Json instead of an error, so callers that may look
  // before a file exists, like ContainerStatus, check is_object before reading fields.
  std::ifstream in(path);
  if (!in) return base::Json();
  std::stringstream text;
  text << in.rdbuf();
  base::Result<base::Json> j = base::ParseJson(text.str());
  return j.ok() ? *j : base::Json();
}

// The daemon inherits the test's environment: the PATH given (the stand-ins
// first, or none of them), the stand-in's state folder, the fake claude's
// config folder and the bridges' socket folder, all under one temporary home.
class ZorvaneDaemon : public e2e::TestDaemon {
 public:
  // The four variables are set in the initializer list, before the body runs, so they are already
  // in the environment when Start launches the daemon; they are members and so stay set for as
  // long as this object lives.
  ZorvaneDaemon(const base::TempDir& home, const std::string& path)
      : path_env_("PATH", path),
        fake_env_("ZORVANE_FAKE_HOME", (home.path() / "zorvane-fake").string()),
        claude_env_("CLAUDE_CONFIG_DIR", (home.path() / "claude").string()),
        run_env_("XDG_RUNTIME_DIR", (home.path() / "run").string()) {
    fs::create_directories(home.path() / "run");
    fs::create_directories(home.path() / "zorvane-fake");
    fs::create_directories(home.path() / "claude");
    fs::create_directories(home.path() / "data");
    Start((home.path() / "data").string());
  }

  // Provider is the zorvane entry of GET /api/providers; null when absent.
  base::Json Provider() {
    // The body is read as an array of provider objects, and the first whose id is "zorvane" is
    // returned; a status other than 200 is reported but does not stop the search.
    Answer providers = Do("GET", "/api/providers");
    EXPECT_EQ(providers.status, 200) << providers.body;
    for (const base::Json& p : providers.json())
      if (p.value("id", "") == "zorvane") return p;
    return base::Json();
  }

  // Sessions are the sessions of project's workstream ws.
  base::Json Sessions(const std::string& project, const std::string& ws) {
    // A project without a workstreams field, or a ws that is not among them, gives an empty array,
    // so Session then returns null rather than failing.
    for (const base::Json& w : Project(project).value("workstreams", base::Json::array()))
      if (w.value("id", "") == ws) return w.value("sessions", base::Json::array());
    return base::Json::array();
  }

  // Session is one session of the workstream; null when it is not listed.
  base::Json Session(const std::string& project, const std::string& ws, const std::string& id) {
    for (const base::Json& s : Sessions(project, ws))
      if (s.value("id", "") == id) return s;
    return base::Json();
  }

 private:
  // Declared in the order the constructor initializes them.
  base::ScopedEnv path_env_, fake_env_, claude_env_, run_env_;
};

// A project over a fresh folder and its default workstream.
struct Workstream {
  // path is the REST prefix of the workstream, to which tests append "/sessions", "/sessions/<id>"
  // and so on.
  std::string project, ws, path;
};
// The folder is made first so the POST names a folder that exists; a reply other than 201 is
// reported, and the returned Workstream is still built from whatever the body holds.
Workstream AddProject(ZorvaneDaemon& d, const fs::path& folder) {
  fs::create_directories(folder);
  Answer added = d.Do("POST", "/api/projects", base::DumpJson({{"path", folder.string()}}));
  EXPECT_EQ(added.status, 201) << added.body;
  Workstream w;
  w.project = added.json().value("id", "");
  // ws is taken only when exactly one workstream comes back; otherwise it stays empty, path ends
  // in "/workstreams/", and each test catches this with ASSERT_FALSE(w.ws.empty()).
  if (added.json()["workstreams"].size() == 1)
    w.ws = added.json()["workstreams"][0].value("id", "");
  w.path = "/api/projects/" + w.project + "/workstreams/" + w.ws;
  return w;
}

// CreateClaude asks for a claude session and waits for the session named
// after its container to replace the 202's placeholder; "" when it did not.
// The reconcile pass may list the container's record before the create has
// finished, so the placeholder's going is what says the create is over.
std::string CreateClaude(ZorvaneDaemon& d, const Workstream& w) {
  // The 202 means the create goes on in the background; its body names a placeholder session that
  // the real one later replaces.
  Answer created =
      d.Do("POST", w.path + "/sessions", R"({"providerId":"zorvane","optionId":"claude"})");
  EXPECT_EQ(created.status, 202) << created.body;
  const std::string placeholder = created.json().value("id", "");
  EXPECT_THAT(placeholder, StartsWith("starting-")) << created.body;
  std::string session;
  // Each poll starts from a cleared session and keeps the last listed id that begins
  // "zorvane-claude-". For example, the listing [starting-x, zorvane-claude-abc] sets session but
  // also pending, so the wait goes on; once starting-x is gone the call returns the claude id.
  bool seen = base::WaitUntil(
      [&] {
        session.clear();
        bool pending = false;
        for (const base::Json& s : d.Sessions(w.project, w.ws)) {
          const std::string id = s.value("id", "");
          if (id.rfind("zorvane-claude-", 0) == 0) session = id;
          pending = pending || id == placeholder;
        }
        return !session.empty() && !pending;
      },
      std::chrono::seconds(60));
  // On a timeout the failure shows both the listing and the daemon's standard error, and session
  // holds whatever the last poll found, possibly "".
  EXPECT_TRUE(seen) << d.Sessions(w.project, w.ws).dump() << "\n" << d.daemon().Stderr();
  return session;
}

// Recorded: the provider's records file holds a record of container.
bool Recorded(const base::TempDir& home, const std::string& container) {
  // The records file is the provider's own store in the daemon's data folder; a missing or broken
  // file reads as null and counts as no record.
  base::Json records = ReadJson(home.path() / "data" / "zorvane-provider.json");
  for (const base::Json& r : records.value("records", base::Json::array()))
    if (r.value("container", base::Json::object()).value("Name", "") == container) return true;
  return false;
}

// Attached: the stand-in was called with `attach container`.
bool Attached(const base::TempDir& home, const std::string& container) {
  std::ifstream in(home.path() / "zorvane-fake" / "calls.log");
  const base::Json want = base::Json::array({"attach", container});
  for (std::string line; std::getline(in, line);) {
    base::Result<base::Json> call = base::ParseJson(line);
    if (call.ok() && call->value("args", base::Json()) == want) return true;
  }
  return false;
}

fs::path ContainerFile(const base::TempDir& home, const std::string& container) {
  return home.path() / "zorvane-fake" / "containers" / (container + ".json");
}

// ContainerStatus is the stand-in's status of a container; empty while its
// file is absent or half written.
std::string ContainerStatus(const base::TempDir& home, const std::string& container) {
  const base::Json record = ReadJson(ContainerFile(home, container));
  return record.is_object() ? record.value("status", "") : "";
}

std::string FakesPath() { return kFakes + ":/usr/bin:/bin"; }

TEST(ZorvaneServeTest, UnavailableWithTheDriversReasonWithoutTheTool) {
  base::TempDir home;
  ZorvaneDaemon d(home, "/usr/bin:/bin");
  ASSERT_TRUE(d);
  base::Json p = d.Provider();
  ASSERT_TRUE(p.is_object()) << d.Do("GET", "/api/providers").body;
  EXPECT_EQ(p["status"].value("state", ""), "unavailable") << p.dump();
  EXPECT_THAT(p["status"].value("reason", ""), HasSubstr("zorvane binary not found on PATH"));
  // Stop's result is the daemon's exit code; a clean shutdown must give 0, and stderr is shown
  // otherwise.
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

TEST(ZorvaneServeTest, AvailableWithTheStandInAndListsItsEnabledTools) {
  base::TempDir home;
  ZorvaneDaemon d(home, FakesPath());
  ASSERT_TRUE(d);
  base::Json p = d.Provider();
  ASSERT_TRUE(p.is_object()) << d.Do("GET", "/api/providers").body;
  EXPECT_EQ(p["status"].value("state", ""), "available") << p.dump();

  // Schemas are asked per workstream, so a project is added before the lookup.
  Workstream w = AddProject(d, home.path() / "work");
  ASSERT_FALSE(w.ws.empty());
  Answer schemas = d.Do("GET", w.path + "/session-schemas");
  ASSERT_EQ(schemas.status, 200) << schemas.body;
  base::Json zorvane;
  for (const base::Json& s : schemas.json())
    if (s.value("providerId", "") == "zorvane") zorvane = s;
  ASSERT_TRUE(zorvane.is_object()) << schemas.body;
  // The disabled vellum profile is left out; each tool's schema carries the
  // sandbox settings under their own group.
  std::vector<std::string> ids;
  // SCOPED_TRACE tags each failure with the option id it came from.
  for (const base::Json& o : zorvane["options"]) {
    SCOPED_TRACE(o.value("id", ""));
    ids.push_back(o.value("id", ""));
    EXPECT_FALSE(o.value("label", "").empty()) << o.dump();
    EXPECT_TRUE(o["schema"]["properties"].contains("zorvane")) << o.dump();
  }
  EXPECT_THAT(ids, UnorderedElementsAre("claude", "codex")) << schemas.body;
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

// The session id and the container name are the same string, so the session id is passed where
// container names are expected.
TEST(ZorvaneServeTest, SessionIsItsContainerUntilRemoved) {
  base::TempDir home;
  ZorvaneDaemon d(home, FakesPath());
  ASSERT_TRUE(d);
  Workstream w = AddProject(d, home.path() / "work");
  ASSERT_FALSE(w.ws.empty());
  const std::string session = CreateClaude(d, w);
  ASSERT_FALSE(session.empty());
  // ContainerStatus is read once, right after CreateClaude, which has already waited for the
  // session to replace its placeholder.
  EXPECT_EQ(ContainerStatus(home, session), "running");
  EXPECT_TRUE(Recorded(home, session))
      << ReadJson(home.path() / "data" / "zorvane-provider.json").dump();
  // The session's bridge holds the agent through `zorvane attach`.
  EXPECT_TRUE(base::WaitUntil([&] { return Attached(home, session); }))
      << home.path() / "zorvane-fake" / "calls.log";

  // Removing stops the container and drops the record and the session.
  Answer removed = d.Do("DELETE", w.path + "/sessions/" + session);
  EXPECT_EQ(removed.status, 204) << removed.body;
  // The DELETE returns before the record is gone, so the test waits for it to leave the records
  // file.
  EXPECT_TRUE(base::WaitUntil([&] { return !Recorded(home, session); }))
      << ReadJson(home.path() / "data" / "zorvane-provider.json").dump();
  // Checked only once the record is gone, by which time the container is expected to be no longer
  // running.
  EXPECT_NE(ContainerStatus(home, session), "running");
  EXPECT_TRUE(base::WaitUntil([&] { return d.Session(w.project, w.ws, session).is_null(); }))
      << d.Session(w.project, w.ws, session).dump();
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

// The test skips instead of failing while the provider's capabilities do not announce
// sessionStartStop.
TEST(ZorvaneServeTest, StopLeavesTheContainerExitedAndTheSessionStopped) {
  base::TempDir home;
  ZorvaneDaemon d(home, FakesPath());
  ASSERT_TRUE(d);
  if (!d.Provider()["capabilities"].value("sessionStartStop", false))
    GTEST_SKIP() << "the zorvane provider does not offer session stop and start yet";
  Workstream w = AddProject(d, home.path() / "work");
  ASSERT_FALSE(w.ws.empty());
  const std::string session = CreateClaude(d, w);
  ASSERT_FALSE(session.empty());

  Answer stopped = d.Do("POST", w.path + "/sessions/" + session + "/stop");
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  EXPECT_TRUE(base::WaitUntil([&] {
    return ContainerStatus(home, session) == "exited";
  })) << ReadJson(ContainerFile(home, session)).dump();
  EXPECT_TRUE(base::WaitUntil([&] {
    return d.Session(w.project, w.ws, session).value("state", "") == "stopped";
  })) << d.Session(w.project, w.ws, session).dump();
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

// The prompt mixes a double space, quotes, a shell command substitution and non-ASCII letters, and
// the transcript line must equal it exactly.
TEST(ZorvaneServeTest, PromptReachesTheAgentAsSent) {
  base::TempDir home;
  ZorvaneDaemon d(home, FakesPath());
  ASSERT_TRUE(d);
  Workstream w = AddProject(d, home.path() / "work");
  ASSERT_FALSE(w.ws.empty());
  const std::string session = CreateClaude(d, w);
  ASSERT_FALSE(session.empty());
  // Waiting for the attach first makes sure the bridge that carries the prompt to the agent exists
  // before anything is sent.
  ASSERT_TRUE(base::WaitUntil([&] { return Attached(home, session); }));

  // The fake claude writes each line it reads to its transcript.
  const std::string text = "fix  the \"quoted\" $(thing) — ünï";
  // The transcript files are found anywhere under the fake claude's config folder; the error_code
  // keeps a folder not yet made from throwing when the walk starts, and such a walk then sees
  // nothing.
  auto heard = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home.path() / "claude", ec)) {
      if (e.path().extension() != ".jsonl") continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        base::Result<base::Json> j = base::ParseJson(line);
        // Lines that fail to parse are skipped, and only a message whose content equals the sent
        // text counts.
        if (j.ok() && (*j)["message"].value("content", "") == text) return true;
      }
    }
    return false;
  };
  Answer prompted = d.Do("POST", w.path + "/sessions/" + session + "/prompt",
                         base::DumpJson({{"text", text}}));
  EXPECT_EQ(prompted.status, 204) << prompted.body;
  EXPECT_TRUE(base::WaitUntil(heard)) << d.daemon().Stderr();

  Answer removed = d.Do("DELETE", w.path + "/sessions/" + session);
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

// The session's state is polled through the daemon's listing, with kPatience bounding each wait.
TEST(ZorvaneServeTest, StateFollowsTheAgentsScreenAndAKeyAnswersIt) {
  base::TempDir home;
  ZorvaneDaemon d(home, FakesPath());
  ASSERT_TRUE(d);
  Workstream w = AddProject(d, home.path() / "work");
  ASSERT_FALSE(w.ws.empty());
  const std::string session = CreateClaude(d, w);
  ASSERT_FALSE(session.empty());
  const std::string s_path = w.path + "/sessions/" + session;
  // An empty string means the session is not listed at that moment.
  auto state = [&] { return d.Session(w.project, w.ws, session).value("state", ""); };
  constexpr auto kPatience = std::chrono::seconds(30);

  EXPECT_TRUE(base::WaitUntil([&] { return state() == "idle"; }, kPatience)) << state();
  // A line holding "ask" keeps the fake on its permission prompt until a key
  // answers it.
  EXPECT_EQ(d.Do("POST", s_path + "/prompt", R"({"text":"ask before you run it"})").status, 204);
  // The prompt holding "ask" must turn the session to "waiting", and the escape key must bring it
  // back to "idle".
  EXPECT_TRUE(base::WaitUntil([&] { return state() == "waiting"; }, kPatience)) << state();
  EXPECT_EQ(d.Do("POST", s_path + "/key", R"({"key":"escape"})").status, 204);
  EXPECT_TRUE(base::WaitUntil([&] { return state() == "idle"; }, kPatience)) << state();

  EXPECT_EQ(d.Do("DELETE", s_path).status, 204);
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

// The first daemon lives only inside the block, so it is gone before the second one is made over
// the same home.
TEST(ZorvaneServeTest, RestartedDaemonFindsTheLiveSessionAgain) {
  base::TempDir home;
  std::string session;
  Workstream w;
  {
    ZorvaneDaemon d(home, FakesPath());
    ASSERT_TRUE(d);
    w = AddProject(d, home.path() / "work");
    ASSERT_FALSE(w.ws.empty());
    session = CreateClaude(d, w);
    ASSERT_FALSE(session.empty());
    // A stop while the create still attaches its bridge ends the container
    // with the create, so the daemon stops only once the bridge holds it.
    EXPECT_TRUE(base::WaitUntil([&] { return Attached(home, session); }))
        << home.path() / "zorvane-fake" / "calls.log";
    // Waiting for "idle" as well as the attach means the bridge is showing the agent's screen
    // before the daemon stops.
    EXPECT_TRUE(base::WaitUntil(
        [&] { return d.Session(w.project, w.ws, session).value("state", "") == "idle"; },
        std::chrono::seconds(30)));
    EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
  }
  // The container outlives the daemon.
  EXPECT_EQ(ContainerStatus(home, session), "running");
  ZorvaneDaemon again(home, FakesPath());
  ASSERT_TRUE(again);
  // The restarted daemon finds the session again from its records and the still-running container,
  // within 60 seconds.
  EXPECT_TRUE(base::WaitUntil(
      [&] { return !again.Session(w.project, w.ws, session).is_null(); },
      std::chrono::seconds(60)))
      << again.Sessions(w.project, w.ws).dump() << "\n" << again.daemon().Stderr();
  EXPECT_TRUE(Recorded(home, session));
  // Removed, the session leaves no bridge behind the test.
  Answer removed = again.Do("DELETE", w.path + "/sessions/" + session);
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(again.daemon().Stop(), 0) << again.daemon().Stderr();
}

// --- The inventory: containers started with the tool by hand -------------------

constexpr auto kInventoryPatience = std::chrono::seconds(60);

// ByHand runs the stand-in in dir as a user would and returns the last line
// of its standard output (a run ends with the container's name).
std::string ByHand(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kFakes + "/zorvane");
  base::Command cmd(std::move(args));
  cmd.dir = dir.string();
  // The run is bounded at 30 seconds; cancel releases the context once the output has been read.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::Result<std::string> out = cmd.Output(ctx);
  cancel();
  EXPECT_TRUE(out.ok()) << out.error().message();
  if (!out.ok()) return "";
  // The whole output is trimmed first so a trailing newline leaves no empty last line;
  // "pulling\nzorvane-claude-x\n" gives "zorvane-claude-x", and an empty output gives "".
  std::vector<std::string> lines = base::SplitLines(std::string(base::Trim(*out, " \r\n")));
  return lines.empty() ? "" : std::string(base::Trim(lines.back(), " \r"));
}

void Knob(const base::TempDir& home, const std::string& rel, const std::string& text) {
  const fs::path path = home.path() / "zorvane-fake" / rel;
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Removing a knob that is absent does nothing.
void DropKnob(const base::TempDir& home, const std::string& rel) {
  fs::remove(home.path() / "zorvane-fake" / rel);
}

// A create cancelled after the tool started its container, before the tool
// said the container's name, leaves a container no record names and the
// inventory never adopts: the create stops it by the name it gave the run.
// A daemon stopped at that moment cancels the create the same way.
TEST(ZorvaneServeTest, CancelledCreateStopsTheContainerItStarted) {
  // Each pass uses its own home and daemon, so the two ways of cancelling do not share state.
  for (const bool stop_daemon : {false, true}) {
    SCOPED_TRACE(stop_daemon ? "daemon stopped" : "placeholder removed");
    base::TempDir home;
    ZorvaneDaemon d(home, FakesPath());
    ASSERT_TRUE(d);
    Workstream w = AddProject(d, home.path() / "proj");
    // The knob is in place before the POST, so the create's run meets it.
    Knob(home, "run-hold-started", "");
    Answer created =
        d.Do("POST", w.path + "/sessions", R"({"providerId":"zorvane","optionId":"claude"})");
    ASSERT_EQ(created.status, 202) << created.body;
    std::string container;
    ASSERT_TRUE(base::WaitUntil(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(home.path() / "zorvane-fake" / "containers", ec)) {
            // Not the stand-in's half-written ".<name>.json.<hex>.tmp".
            const std::string file = e.path().filename().string();
            if (!file.starts_with(".") && file.ends_with(".json")) container = e.path().stem().string();
          }
          return !container.empty();
        },
        std::chrono::seconds(60)))
        << d.daemon().Stderr();
    // The create is cancelled either by stopping the whole daemon or by removing its placeholder
    // session.
    if (stop_daemon) {
      EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
    } else {
      EXPECT_EQ(d.Do("DELETE", w.path + "/sessions/" + created.json().value("id", "")).status, 204);
    }
    EXPECT_TRUE(base::WaitUntil(
        [&] { return ContainerStatus(home, container) == "exited"; },
        std::chrono::seconds(60)))
        << ReadJson(ContainerFile(home, container)).dump() << "\n"
        << d.daemon().Stderr();
    // The daemon's standard error is still read after Stop in the stopped-daemon pass.
    EXPECT_THAT(d.daemon().Stderr(), HasSubstr("stopping the container of a failed create"));
    DropKnob(home, "run-hold-started");
  }
}

// Calls counts the stand-in's calls whose arguments begin with first (and
// second, when given).
int Calls(const base::TempDir& home, const std::string& first, const std::string& second = "") {
  std::ifstream in(home.path() / "zorvane-fake" / "calls.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    base::Result<base::Json> call = base::ParseJson(line);
    if (!call.ok()) continue;
    const base::Json args = call->value("args", base::Json::array());
    if (args.empty() || args[0] != first) continue;
    if (!second.empty() && (args.size() < 2 || args[1] != second)) continue;
    ++n;
  }
  return n;
}

// PassesGo waits until two more listings than now have run: the pass of the
// first of them has then finished.
bool PassesGo(const base::TempDir& home) {
  // With five ps calls logged so far, the wait ends at seven; the inventory period is shortened by
  // InventoryServeTest so this comes quickly.
  const int before = Calls(home, "ps");
  return base::WaitUntil([&] { return Calls(home, "ps") >= before + 2; }, kInventoryPatience);
}

// SetForeground marks a container as running in a user's terminal.
void SetForeground(const base::TempDir& home, const std::string& container) {
  // The record must already exist; it is rewritten in place with background set to false and every
  // other field kept.
  base::Json record = ReadJson(ContainerFile(home, container));
  ASSERT_TRUE(record.is_object()) << container;
  record["background"] = false;
  std::ofstream(ContainerFile(home, container)) << base::DumpJson(record);
}

// LaunchConfigs are the session launch configs the daemon's state keeps.
base::Json LaunchConfigs(const base::TempDir& home) {
  // Launch configs are keyed by session id, which the tests check with contains(session).
  return ReadJson(home.path() / "data" / "state.json")
      .value("state", base::Json::object())
      .value("launchConfigs", base::Json::object());
}

// The variable shortens the inventory period to 500 ms; as a fixture member it is set before the
// test body makes its daemon, so every daemon in these tests inherits it.
class InventoryServeTest : public ::testing::Test {
 protected:
  base::TempDir home_;
  base::ScopedEnv period_{"TESSAVINE_ZORVANE_INVENTORY_MS", "500"};
};

TEST_F(InventoryServeTest, AdoptsBackgroundContainersStartedByHand) {
  const fs::path folder = home_.path() / "work";
  fs::create_directories(folder);
  ZorvaneDaemon d(home_, FakesPath());
  ASSERT_TRUE(d);
  const std::string mine = ByHand(folder, {"run", "--background", "--name", "mine"});
  const std::string ours =
      ByHand(folder, {"run", "--background", "--name", "tv-0123456789abcdef"});
  const std::string unlisted =
      ByHand(folder, {"run", "--background", "--tool", "codex", "--name", "elsewhere"});
  // A container's name starts with "zorvane-claude-" even when --name gave another name, which the
  // check expects.
  ASSERT_THAT(mine, StartsWith("zorvane-claude-"));
  // The tool no longer lists codex.
  Knob(home_, "tools.json",
       R"({"schemaVersion":"1","kind":"tool","extensions":[)"
       R"({"name":"claude","displayName":"Claude Code","enabled":true}]})");

  // The project is added only after the containers exist, so any session in it has to come from
  // the inventory.
  Workstream w = AddProject(d, folder);
  ASSERT_FALSE(w.ws.empty());
  EXPECT_TRUE(
      base::WaitUntil([&] { return !d.Session(w.project, w.ws, mine).is_null(); }, kInventoryPatience))
      << d.Sessions(w.project, w.ws).dump() << "\n" << d.daemon().Stderr();
  EXPECT_TRUE(Recorded(home_, mine));
  EXPECT_TRUE(base::WaitUntil([&] { return Attached(home_, mine); }))
      << "an adopted background container gets a bridge";
  // A full inventory pass after the adoption makes the absent sessions and records below mean
  // something, not just that no listing has run yet.
  ASSERT_TRUE(PassesGo(home_));
  EXPECT_TRUE(d.Session(w.project, w.ws, ours).is_null()) << "a session name beginning tv-";
  EXPECT_TRUE(d.Session(w.project, w.ws, unlisted).is_null()) << "a profile the tool does not list";
  EXPECT_FALSE(Recorded(home_, ours));
  EXPECT_FALSE(Recorded(home_, unlisted));

  // The adopted container is removed through the API; the two the daemon ignored are stopped by
  // hand.
  EXPECT_EQ(d.Do("DELETE", w.path + "/sessions/" + mine).status, 204);
  (void)ByHand(folder, {"stop", ours});
  (void)ByHand(folder, {"stop", unlisted});
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

TEST_F(InventoryServeTest, ForegroundContainerEndsOnceStoppedButNotWhileItsListingFails) {
  const fs::path folder = home_.path() / "work";
  fs::create_directories(folder);
  ZorvaneDaemon d(home_, FakesPath());
  ASSERT_TRUE(d);
  const std::string fg = ByHand(folder, {"run", "--background", "--name", "term"});
  SetForeground(home_, fg);
  Workstream w = AddProject(d, folder);
  ASSERT_FALSE(w.ws.empty());

  auto session = [&] { return d.Session(w.project, w.ws, fg); };
  ASSERT_TRUE(base::WaitUntil([&] { return !session().is_null(); }, kInventoryPatience))
      << d.Sessions(w.project, w.ws).dump() << "\n" << d.daemon().Stderr();
  // A foreground session offers takeOver and is not live, and after a full pass it still has had
  // no attach.
  EXPECT_TRUE(session()["capabilities"].value("takeOver", false)) << session().dump();
  EXPECT_FALSE(session()["capabilities"].value("live", true)) << session().dump();
  ASSERT_TRUE(PassesGo(home_));
  EXPECT_FALSE(Attached(home_, fg)) << "a foreground session has no bridge";

  Knob(home_, "fail/ps", "zorvane ps: cannot reach the engine");
  // A listing that began before the knob may still see the stop; wait it out.
  ASSERT_TRUE(PassesGo(home_));
  (void)ByHand(folder, {"stop", fg});
  // A full pass with the listing failing follows the stop, and the session must not be ended on
  // that evidence.
  ASSERT_TRUE(PassesGo(home_));
  EXPECT_NE(session().value("state", ""), "done") << "a listing of its project failed";

  DropKnob(home_, "fail/ps");
  // Once listings succeed again the stopped container is seen as gone and the session turns
  // "done".
  EXPECT_TRUE(base::WaitUntil([&] { return session().value("state", "") == "done"; },
                              kInventoryPatience))
      << session().dump();
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

TEST_F(InventoryServeTest, ContainerListedUnderTwoProjectsIsAdoptedOnce) {
  // The tool lists a repository's containers in every folder of it.
  const fs::path repo = home_.path() / "repo";
  fs::create_directories(repo / "sub");
  // The git repository makes repo and repo/sub folders of one repository, so the tool lists the
  // container under both projects.
  base::Command git({"git", "init", "-q", repo.string()});
  ASSERT_FALSE(git.Run(base::Background()));
  ZorvaneDaemon d(home_, FakesPath());
  ASSERT_TRUE(d);
  const std::string c = ByHand(repo, {"run", "--background", "--name", "shared"});
  // The inner project is added first, yet the container is expected to show only under the outer
  // one.
  Workstream inner = AddProject(d, repo / "sub");
  Workstream outer = AddProject(d, repo);
  ASSERT_FALSE(inner.ws.empty());
  ASSERT_FALSE(outer.ws.empty());

  EXPECT_TRUE(base::WaitUntil([&] { return !d.Session(outer.project, outer.ws, c).is_null(); },
                              kInventoryPatience))
      << d.Do("GET", "/api/projects").body << "\n" << d.daemon().Stderr();
  ASSERT_TRUE(PassesGo(home_));
  EXPECT_TRUE(d.Session(inner.project, inner.ws, c).is_null());
  // Exactly one attach call means the container got a single bridge despite being listed twice.
  EXPECT_EQ(Calls(home_, "attach", c), 1) << "one bridge";

  EXPECT_EQ(d.Do("DELETE", outer.path + "/sessions/" + c).status, 204);
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

TEST_F(InventoryServeTest, EndedSessionRunningAgainIsLiveWithItsTitleAndNoLaunchConfig) {
  ZorvaneDaemon d(home_, FakesPath());
  ASSERT_TRUE(d);
  const fs::path folder = home_.path() / "work";
  Workstream w = AddProject(d, folder);
  ASSERT_FALSE(w.ws.empty());
  const std::string session = CreateClaude(d, w);
  ASSERT_FALSE(session.empty());
  // The title is polled until it differs from the default "claude session", and that value is kept
  // for the check after the restart.
  auto shown = [&] { return d.Session(w.project, w.ws, session); };
  std::string title;
  ASSERT_TRUE(base::WaitUntil(
      [&] {
        title = shown().value("title", "");
        return !title.empty() && title != "claude session";
      },
      kInventoryPatience))
      << shown().dump();
  // A session made through the daemon has a launch config in the daemon's state until it runs
  // again outside the daemon.
  EXPECT_TRUE(LaunchConfigs(home_).contains(session)) << LaunchConfigs(home_).dump();

  ASSERT_EQ(d.Do("POST", w.path + "/sessions/" + session + "/stop").status, 204);
  ASSERT_TRUE(base::WaitUntil([&] { return shown().value("state", "") == "stopped"; }));
  // The container file records the session name the create gave the run; running that name again
  // by hand must bring back the same container name, and so the same session.
  const std::string name = ReadJson(ContainerFile(home_, session)).value("sessionName", "");
  ASSERT_THAT(name, StartsWith("tv-"));
  ASSERT_EQ(ByHand(folder, {"run", "--background", "--name", name}), session);

  // Any state other than "stopped" counts as live again; an empty state, meaning not listed, keeps
  // the wait going.
  EXPECT_TRUE(base::WaitUntil(
      [&] {
        const std::string state = shown().value("state", "");
        return !state.empty() && state != "stopped";
      },
      kInventoryPatience))
      << shown().dump() << "\n" << d.daemon().Stderr();
  EXPECT_EQ(shown().value("title", ""), title);
  // Once the container runs again from a hand start, the daemon drops the session's launch config.
  EXPECT_TRUE(base::WaitUntil([&] { return !LaunchConfigs(home_).contains(session); }))
      << LaunchConfigs(home_).dump();

  EXPECT_EQ(d.Do("DELETE", w.path + "/sessions/" + session).status, 204);
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

TEST_F(InventoryServeTest, GlobalConfigurationChangeShowsAsOutdatedSettingsUntilUndone) {
  ZorvaneDaemon d(home_, FakesPath());
  ASSERT_TRUE(d);
  Workstream w = AddProject(d, home_.path() / "work");
  ASSERT_FALSE(w.ws.empty());
  const std::string session = CreateClaude(d, w);
  ASSERT_FALSE(session.empty());
  auto outdated = [&] {
    return d.Session(w.project, w.ws, session).value("outdatedSettings", base::Json::array());
  };
  // A full pass before the change shows that a fresh session starts with no outdated settings.
  ASSERT_TRUE(PassesGo(home_));
  EXPECT_TRUE(outdated().empty()) << outdated().dump();

  Knob(home_, "config.json",
       R"({"global":{"ports":["9000"],"allow_domains":["example.org"]}})");
  // The comparison is an exact array match, so the expected names are written in the order
  // "allow_domains", "ports".
  const base::Json want = base::Json::array({"allow_domains", "ports"});
  EXPECT_TRUE(base::WaitUntil([&] { return outdated() == want; }, kInventoryPatience))
      << outdated().dump() << "\n" << d.daemon().Stderr();

  // Removing the global configuration must clear the list again, with no change to the session
  // itself.
  DropKnob(home_, "config.json");
  EXPECT_TRUE(base::WaitUntil([&] { return outdated().empty(); }, kInventoryPatience))
      << outdated().dump();

  EXPECT_EQ(d.Do("DELETE", w.path + "/sessions/" + session).status, 204);
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

// Here the home passed to serve is the temporary folder itself, so the records file written under
// it is the one serve reads at startup.
TEST(ZorvaneServeTest, RecordsOfAnotherVersionStopServe) {
  base::TempDir home;
  base::ScopedEnv path("PATH", FakesPath());
  // ZORVANE_FAKE_HOME is set directly, as no ZorvaneDaemon is made in this test.
  base::ScopedEnv fake("ZORVANE_FAKE_HOME", home.path().string());
  {
    std::ofstream out(home.path() / "zorvane-provider.json");
    out << R"({"version":2,"records":[]})";
  }
  // Port 0 lets serve take any free port; the run is expected to exit with code 1, naming the
  // failed provider registration.
  e2e::Run run = e2e::RunTessavine(
      {"serve", "-home-dir", home.path().string(), "-addr", "127.0.0.1:0"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("registering providers")) << run.err;
}

// --- Restarts ---------------------------------------------------------------

// CallArgs are the argument lists of the stand-in's calls so far, oldest first.
std::vector<base::Json> CallArgs(const base::TempDir& home) {
  // Lines that fail to parse are skipped, and a call without args shows as an empty array.
  std::vector<base::Json> out;
  std::ifstream in(home.path() / "zorvane-fake" / "calls.log");
  for (std::string line; std::getline(in, line);) {
    base::Result<base::Json> call = base::ParseJson(line);
    if (call.ok()) out.push_back(call->value("args", base::Json::array()));
  }
  return out;
}

// RunsOf are the stand-in's `run` and `continue` calls.
std::vector<base::Json> RunsOf(const base::TempDir& home) {
  std::vector<base::Json> out;
  for (const base::Json& args : CallArgs(home))
    if (!args.empty() && (args[0] == "run" || args[0] == "continue")) out.push_back(args);
  return out;
}

// NameFlag is the value of --name in a call; "" without one.
std::string NameFlag(const base::Json& args) {
  // The bound i + 1 < size keeps a trailing "--name" with no value from being read, and such a
  // call gives "".
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--name") return args[i + 1].get<std::string>();
  return "";
}

// Only calls whose arguments are exactly ["attach", container] are counted.
int AttachCount(const base::TempDir& home, const std::string& container) {
  const base::Json want = base::Json::array({"attach", container});
  int n = 0;
  for (const base::Json& args : CallArgs(home)) n += args == want ? 1 : 0;
  return n;
}


// SessionNameOf is the session name a daemon-made container carries after
// its base "zorvane-<tool>-<12 hex>-".
std::string SessionNameOf(const std::string& container) {
  // The offset is 15, the length of "zorvane-claude-", plus 12 hex digits, and one more skips the
  // dash; "zorvane-claude-0123456789ab-tv-00ff" gives "tv-00ff", and names of 28 characters or
  // fewer give "".
  const size_t base = std::string("zorvane-claude-").size() + 12;
  return container.size() > base + 1 ? container.substr(base + 1) : "";
}

// Settled waits until the session shows a state other than "starting" and
// gives it ("" when it never did).
std::string Settled(ZorvaneDaemon& d, const Workstream& w, const std::string& id) {
  std::string state;
  // The wait's own result is ignored; a timeout leaves state "" or "starting", and both come back
  // as "".
  base::WaitUntil(
      [&] {
        state = d.Session(w.project, w.ws, id).value("state", "");
        return !state.empty() && state != "starting";
      },
      std::chrono::seconds(60));
  return state == "starting" ? "" : state;
}

// RestartServeTest starts a daemon over the stand-in with one claude session
// in a fresh project.
class RestartServeTest : public ::testing::Test {
 protected:
  // Every test starts with a running daemon, one project and one claude session; a failed ASSERT
  // here ends the test before its body runs.
  void SetUp() override {
    // Held by pointer so a test can destroy the daemon and make a new one over the same home.
    d_ = std::make_unique<ZorvaneDaemon>(home_, FakesPath());
    ASSERT_TRUE(*d_);
    w_ = AddProject(*d_, home_.path() / "work");
    ASSERT_FALSE(w_.ws.empty());
    session_ = CreateClaude(*d_, w_);
    ASSERT_FALSE(session_.empty());
  }

  ZorvaneDaemon& d() { return *d_; }
  std::string SessionPath(const std::string& id) const { return w_.path + "/sessions/" + id; }
  Answer Restart(const std::string& id, const std::string& body) {
    return d().Do("POST", SessionPath(id) + "/restart", body);
  }
  base::Json Session(const std::string& id) { return d().Session(w_.project, w_.ws, id); }
  // AttachedAgain waits until the stand-in has attached container n times.
  bool AttachedAgain(const std::string& id, int n = 2) {
    bool seen = base::WaitUntil([&] { return AttachCount(home_, id) == n; },
                                std::chrono::seconds(60));
    EXPECT_TRUE(seen) << d().daemon().Stderr();
    return seen;
  }

  // home_ is declared before d_, so the daemon is destroyed before the temporary home it uses.
  base::TempDir home_;
  std::unique_ptr<ZorvaneDaemon> d_;
  Workstream w_;
  std::string session_;
};

TEST_F(RestartServeTest, ContinuesUnderTheSameSessionAndName) {
  // Restart is tried only once the session reports itself restartable.
  ASSERT_TRUE(base::WaitUntil([&] { return Session(session_).value("restartable", false); }))
      << Session(session_).dump();

  Answer restarted = Restart(session_, "{}");
  ASSERT_EQ(restarted.status, 202) << restarted.body;
  EXPECT_EQ(restarted.json().value("state", ""), "starting") << restarted.body;
  ASSERT_TRUE(AttachedAgain(session_));
  std::vector<base::Json> runs = RunsOf(home_);
  // The first entry is the create's run, the second the restart's continue under the same session
  // name.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1][0], "continue") << runs[1].dump();
  EXPECT_EQ(NameFlag(runs[1]), SessionNameOf(session_)) << runs[1].dump();
  EXPECT_NE(Settled(d(), w_, session_), "error") << Session(session_).dump();
  // Still exactly one session in the workstream, so the restart did not add a second one beside
  // the first.
  EXPECT_EQ(d().Sessions(w_.project, w_.ws).size(), 1u) << d().Sessions(w_.project, w_.ws).dump();
  EXPECT_EQ(ReadJson(ContainerFile(home_, session_)).value("status", ""), "running");

  EXPECT_EQ(d().Do("DELETE", SessionPath(session_)).status, 204);
  EXPECT_EQ(d().daemon().Stop(), 0) << d().daemon().Stderr();
}

TEST_F(RestartServeTest, ContinuingBesideAnotherClaudeIsRefusedButAFreshRestartIsNot) {
  std::string second;
  Answer created =
      d().Do("POST", w_.path + "/sessions", R"({"providerId":"zorvane","optionId":"claude"})");
  ASSERT_EQ(created.status, 202) << created.body;
  // The second session is found here rather than with CreateClaude, which keeps whichever claude
  // id is listed last and could return session_.
  ASSERT_TRUE(base::WaitUntil(
      [&] {
        for (const base::Json& s : d().Sessions(w_.project, w_.ws)) {
          const std::string id = s.value("id", "");
          if (id.rfind("zorvane-claude-", 0) == 0 && id != session_) second = id;
        }
        return !second.empty();
      },
      std::chrono::seconds(60)))
      << d().Sessions(w_.project, w_.ws).dump();

  Answer refused = Restart(session_, "{}");
  EXPECT_EQ(refused.status, 409) << refused.body;
  const std::string text = refused.json().value("error", "");
  EXPECT_THAT(text, StartsWith("cannot continue the session's conversation: another claude "
                               "session works in "))
      << refused.body;
  EXPECT_THAT(text, HasSubstr(", and continuing picks up the latest claude conversation there, "
                              "which may be that session's; restart it fresh"));
  // Two runs are the two creates; the refused restart added none.
  EXPECT_EQ(RunsOf(home_).size(), 2u) << "a refused restart runs nothing";

  // A fresh restart of a named container keeps its name.
  Answer fresh = Restart(session_, R"({"fresh":true})");
  EXPECT_EQ(fresh.status, 202) << fresh.body;
  ASSERT_TRUE(AttachedAgain(session_));
  std::vector<base::Json> runs = RunsOf(home_);
  // The third run is a plain run, not a continue, and it reuses the session's name.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2][0], "run") << runs[2].dump();
  EXPECT_EQ(NameFlag(runs[2]), SessionNameOf(session_)) << runs[2].dump();
  EXPECT_NE(Settled(d(), w_, session_), "error") << Session(session_).dump();

  EXPECT_EQ(d().Do("DELETE", SessionPath(session_)).status, 204);
  EXPECT_EQ(d().Do("DELETE", SessionPath(second)).status, 204);
  EXPECT_EQ(d().daemon().Stop(), 0) << d().daemon().Stderr();
}

TEST_F(RestartServeTest, AToolThatCannotContinueIsRestartedFreshAfterOneInfoLine) {
  Knob(home_, "no-continue", "");
  Answer restarted = Restart(session_, "{}");
  ASSERT_EQ(restarted.status, 202) << restarted.body;
  ASSERT_TRUE(AttachedAgain(session_));
  std::vector<base::Json> runs = RunsOf(home_);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1][0], "continue");
  EXPECT_EQ(runs[2][0], "run");
  EXPECT_EQ(NameFlag(runs[2]), SessionNameOf(session_));
  EXPECT_NE(Settled(d(), w_, session_), "error") << Session(session_).dump();

  EXPECT_EQ(d().Do("DELETE", SessionPath(session_)).status, 204);
  EXPECT_EQ(d().daemon().Stop(), 0);
  const std::string log = d().daemon().Stderr();
  const std::string line =
      "the tool has no way to continue a conversation; starting the restarted session fresh";
  // Searching again from just past the first match checks that the info line was written only
  // once.
  size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(RestartServeTest, AContainerThatComesBackUnderAnotherNameIsStoppedAndTheSessionFails) {
  const std::string other = "zorvane-claude-000000000000-other";
  Knob(home_, "rename-on-run", other + "\n");

  Answer restarted = Restart(session_, "{}");
  ASSERT_EQ(restarted.status, 202) << restarted.body;
  EXPECT_TRUE(base::WaitUntil([&] { return Session(session_).value("state", "") == "error"; },
                              std::chrono::seconds(60)))
      << Session(session_).dump();
  // The session's error names both the container the tool reported and the one the restart
  // expected.
  EXPECT_EQ(Session(session_).value("error", ""),
            "start zorvane container: zorvane started the session as \"" + other +
                "\" instead of \"" + session_ + "\"");
  // The wrongly named container is stopped, never recorded and never attached.
  base::Json renamed = ReadJson(ContainerFile(home_, other));
  ASSERT_TRUE(renamed.is_object());
  EXPECT_EQ(renamed.value("status", ""), "exited");
  EXPECT_FALSE(Recorded(home_, other));
  EXPECT_EQ(AttachCount(home_, other), 0);

  EXPECT_EQ(d().Do("DELETE", SessionPath(session_)).status, 204);
  EXPECT_EQ(d().daemon().Stop(), 0) << d().daemon().Stderr();
}

TEST_F(RestartServeTest, ASessionRemovedWhileItRestartsLeavesNothingRunning) {
  // The knob holds the restart's run so the removal can land while it is still going.
  Knob(home_, "run-hold", "");
  Answer restarted = Restart(session_, "{}");
  ASSERT_EQ(restarted.status, 202) << restarted.body;
  // Two runs means the restart's continue has begun and is being held.
  ASSERT_TRUE(base::WaitUntil([&] { return RunsOf(home_).size() == 2; }))
      << d().daemon().Stderr();
  EXPECT_EQ(d().Do("DELETE", SessionPath(session_)).status, 204);
  DropKnob(home_, "run-hold");

  // The removal ends the held run and the restart registers nothing: once
  // the daemon has waited for its jobs, the container is stopped, has no
  // record and was never attached again.
  EXPECT_TRUE(Session(session_).is_null());
  // Stopping the daemon waits for its background jobs, so the checks below see their final
  // effects.
  EXPECT_EQ(d().daemon().Stop(), 0) << d().daemon().Stderr();
  int stops_after_run = 0;
  bool ran = false;
  for (const base::Json& args : CallArgs(home_)) {
    ran = ran || (!args.empty() && args[0] == "continue");
    // ran turns true at the first continue, so only stop calls made after the restart's run began
    // are counted.
    stops_after_run += ran && args == base::Json::array({"stop", session_}) ? 1 : 0;
  }
  EXPECT_GE(stops_after_run, 1) << base::Json(CallArgs(home_)).dump();
  EXPECT_EQ(ReadJson(ContainerFile(home_, session_)).value("status", ""), "exited");
  EXPECT_FALSE(Recorded(home_, session_));
  // One attach is the create's; the restart never reached its own.
  EXPECT_EQ(AttachCount(home_, session_), 1);
}

TEST_F(RestartServeTest, AStoppedDaemonInterruptsTheRestartAndTheSessionStartsAgainLater) {
  Knob(home_, "run-hold", "");
  Answer restarted = Restart(session_, "{}");
  ASSERT_EQ(restarted.status, 202) << restarted.body;
  // While the tool runs, the session's preview follows its progress.
  EXPECT_TRUE(base::WaitUntil([&] {
    // The session's preview shows the tool's progress while the run is held, and its state stays
    // "starting".
    return Session(session_).value("preview", "").find("continue: starting the container") !=
           std::string::npos;
  })) << Session(session_).dump();
  EXPECT_EQ(Session(session_).value("state", ""), "starting");
  EXPECT_EQ(d().daemon().Stop(), 0) << d().daemon().Stderr();
  EXPECT_THAT(d().daemon().Stderr(), Not(HasSubstr("restarting a session failed")));
  // Resetting before making the next daemon keeps two ZorvaneDaemon objects, and their environment
  // settings, from existing at the same time.
  d_.reset();
  DropKnob(home_, "run-hold");
  // The interrupted restart left the session on record, live, for the next
  // daemon to settle; its container was stopped and not started again.
  EXPECT_TRUE(Recorded(home_, session_));
  EXPECT_EQ(ReadJson(ContainerFile(home_, session_)).value("status", ""), "exited");

  d_ = std::make_unique<ZorvaneDaemon>(home_, FakesPath());
  ASSERT_TRUE(d());
  std::string state;
  // Any of the three ended states counts; the new daemon settles the interrupted session without
  // starting its container.
  EXPECT_TRUE(base::WaitUntil(
      [&] {
        state = Session(session_).value("state", "");
        return state == "stopped" || state == "done" || state == "error";
      },
      std::chrono::seconds(60)))
      << d().Sessions(w_.project, w_.ws).dump() << d().daemon().Stderr();

  // Starting the ended session restarts it, continuing its conversation.
  Answer started = d().Do("POST", SessionPath(session_) + "/start");
  EXPECT_EQ(started.status, 204) << started.body;
  ASSERT_TRUE(AttachedAgain(session_));
  std::vector<base::Json> runs = RunsOf(home_);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back()[0], "continue") << runs.back().dump();
  EXPECT_EQ(NameFlag(runs.back()), SessionNameOf(session_));
  EXPECT_NE(Settled(d(), w_, session_), "error") << Session(session_).dump();
  EXPECT_EQ(ReadJson(ContainerFile(home_, session_)).value("status", ""), "running");

  EXPECT_EQ(d().Do("DELETE", SessionPath(session_)).status, 204);
  EXPECT_EQ(d().daemon().Stop(), 0) << d().daemon().Stderr();
}


// --- Restarts of containers started by hand ---------------------------------

// Adopted waits until the inventory has adopted container into w.
bool Adopted(ZorvaneDaemon& d, const Workstream& w, const std::string& container) {
  return base::WaitUntil([&] { return !d.Session(w.project, w.ws, container).is_null(); },
                         kInventoryPatience);
}

TEST_F(InventoryServeTest, AFreshRestartOfAnUnnamedOrNumberedContainerReplacesItUnderANewName) {
  const fs::path folder = home_.path() / "work";
  fs::create_directories(folder);
  ZorvaneDaemon d(home_, FakesPath());
  ASSERT_TRUE(d);
  // Two runs without a name in one folder: the second's name is the first's with "-2" added.
  const std::string unnamed = ByHand(folder, {"run", "--background"});
  const std::string numbered = ByHand(folder, {"run", "--background"});
  ASSERT_EQ(numbered, unnamed + "-2");
  Workstream w = AddProject(d, folder);
  ASSERT_FALSE(w.ws.empty());

  // Each pass waits for the adoption, retitles the session, restarts it fresh and removes the
  // replacement before the next pass.
  for (const std::string& old : {unnamed, numbered}) {
    SCOPED_TRACE(old);
    ASSERT_TRUE(Adopted(d, w, old)) << d.Sessions(w.project, w.ws).dump() << d.daemon().Stderr();
    // The last four characters differ between the two names, since the numbered one ends in "-2",
    // so each pass's title is unique.
    const std::string title = "mine: " + old.substr(old.size() - 4);
    ASSERT_EQ(d.Do("PATCH", w.path + "/sessions/" + old, base::DumpJson({{"title", title}})).status,
              204);
    Answer restarted = d.Do("POST", w.path + "/sessions/" + old + "/restart", R"({"fresh":true})");
    ASSERT_EQ(restarted.status, 202) << restarted.body;

    // The new session replaces the old one, under base-tv-<16 hex>, with the
    // old one's title.
    std::string renamed;
    EXPECT_TRUE(base::WaitUntil(
        [&] {
          renamed.clear();
          bool old_listed = false;
          for (const base::Json& s : d.Sessions(w.project, w.ws)) {
            const std::string id = s.value("id", "");
            old_listed = old_listed || id == old;
            // For both containers the replacement's id is expected to start with the unnamed
            // container's name plus "-tv-", without the "-2", and to carry the title just set.
            if (id.rfind(unnamed + "-tv-", 0) == 0 && s.value("title", "") == title) renamed = id;
          }
          return !renamed.empty() && !old_listed;
        },
        std::chrono::seconds(60)))
        << d.Sessions(w.project, w.ws).dump() << "\n" << d.daemon().Stderr();
    EXPECT_THAT(renamed, MatchesRegex(unnamed + "-tv-[0-9a-f]{16}"));
    const std::vector<base::Json> runs = RunsOf(home_);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back()[0], "run") << runs.back().dump();
    // The replacement's run passes the part after the base as its name, such as "tv-" plus 16 hex
    // digits.
    EXPECT_EQ(NameFlag(runs.back()), SessionNameOf(renamed));
    EXPECT_FALSE(Recorded(home_, old));
    EXPECT_TRUE(Recorded(home_, renamed));
    // The old container is stopped and its record dropped once the new one is recorded.
    EXPECT_EQ(ReadJson(ContainerFile(home_, old)).value("status", ""), "exited");
    EXPECT_EQ(d.Do("DELETE", w.path + "/sessions/" + renamed).status, 204);
  }
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

TEST_F(InventoryServeTest, ARenamingRestartCutShortAfterRegisteringCompletesAtTheNextStart) {
  const fs::path folder = home_.path() / "work";
  fs::create_directories(folder);
  std::string old;
  Workstream w;
  {
    ZorvaneDaemon d(home_, FakesPath());
    ASSERT_TRUE(d);
    old = ByHand(folder, {"run", "--background"});
    w = AddProject(d, folder);
    ASSERT_FALSE(w.ws.empty());
    ASSERT_TRUE(Adopted(d, w, old)) << d.daemon().Stderr();
    // The adoption lists and records the session before its bridge attaches,
    // and a stop while the bridge attaches undoes it: the daemon stops only
    // once the bridge shows the agent's screen.
    ASSERT_TRUE(base::WaitUntil([&] { return Recorded(home_, old); })) << d.daemon().Stderr();
    EXPECT_TRUE(base::WaitUntil(
        [&] { return d.Session(w.project, w.ws, old).value("state", "") == "idle"; },
        std::chrono::seconds(30)))
        << d.Session(w.project, w.ws, old).dump() << "\n" << d.daemon().Stderr();
    ASSERT_EQ(d.Do("PATCH", w.path + "/sessions/" + old, R"({"title":"kept"})").status, 204);
    EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
  }
  // What a daemon that died between registering the new container and
  // completing the replacement leaves behind.
  base::ScopedEnv tool_home("ZORVANE_FAKE_HOME", (home_.path() / "zorvane-fake").string());
  (void)ByHand(folder, {"stop", old});
  const std::string renamed = ByHand(folder, {"run", "--background", "--name", "tv-0123456789abcdef"});
  const fs::path file = home_.path() / "data" / "zorvane-provider.json";
  base::Json records = ReadJson(file);
  ASSERT_TRUE(records.is_object());
  // Exactly one record, the adopted container's, is expected before the hand-made one is added.
  ASSERT_EQ(records["records"].size(), 1u) << records.dump();
  base::Json added = base::Json::object();
  // The new record copies the old container's details and changes only the name, with replaces and
  // replacingFrom both set to the old container's name.
  added["container"] = records["records"][0]["container"];
  added["container"]["Name"] = renamed;
  added["replaces"] = old;
  added["replacingFrom"] = old;
  records["records"].push_back(added);
  std::ofstream(file) << base::DumpJson(records);

  ZorvaneDaemon again(home_, FakesPath());
  ASSERT_TRUE(again);
  // Checked with no wait: the old container's record must already be gone once the new daemon is
  // up.
  EXPECT_FALSE(Recorded(home_, old));
  EXPECT_TRUE(base::WaitUntil(
      [&] {
        // The replacement must carry the old session's title "kept", and the old session must no
        // longer be listed.
        return again.Session(w.project, w.ws, renamed).value("title", "") == "kept" &&
               again.Session(w.project, w.ws, old).is_null();
      },
      std::chrono::seconds(60)))
      << again.Sessions(w.project, w.ws).dump() << "\n" << again.daemon().Stderr();
  EXPECT_EQ(again.Do("DELETE", w.path + "/sessions/" + renamed).status, 204);
  EXPECT_EQ(again.daemon().Stop(), 0) << again.daemon().Stderr();
}

}  // namespace
}  // namespace tv
