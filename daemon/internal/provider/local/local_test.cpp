// The records file, launching decisions, options and operations that need no
// bridge, over a scripted runtime.

#include "provider/local/local.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentcatalog/agentcatalog.h"
#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "domain/domain.h"
#include "provider/errors.h"
#include "provider/local/testing_test.h"
#include "sbridge/sbridge.h"
#include "store/store.h"

namespace tv::provider::local {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ErrMessage(const base::Error& err) { return err ? err.message() : "<nil>"; }

// Target is the bridge target of a local session ("sess-" U becomes "tv-" U).
std::string Target(const domain::Session& s) { return "tv-" + s.id.substr(5); }

// Scripted answers every bridge call from fields a test sets; no bridge runs.
class Scripted final : public Runtime {
 public:
  std::vector<std::string> AttachCommand(const std::string& target) override {
    return {"attach", target};
  }
  base::Error Available(const base::Context&, const std::string& binary) override {
    if (installed.contains(binary)) return {};
    if (broken.contains(binary)) return base::Errorf("%s cannot run", binary);
    return base::Error::Wrap(base::Sprintf("%s not found on PATH", binary), base::ErrNotFound);
  }
  base::Result<std::string> Output(const base::Context&,
                                   const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu);
    ++outputs;
    auto it = listings.find(argv[0]);
    if (it == listings.end()) return base::Error::New("exit status 1");
    return it->second;
  }
  base::Error Probe(const base::Context&, const std::string& target) override {
    std::lock_guard lock(mu);
    if (probe_error) return probe_error;
    if (serving.contains(target)) return {};
    return base::Errorf("dial: %w", sbridge::ErrNotServing);
  }
  base::Error SendInput(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Error SendKey(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Error Start(const base::Context&, const std::string& target, const std::string&,
                    const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>&) override {
    if (on_start) std::exchange(on_start, nullptr)();
    std::unique_lock lock(mu);
    starts.push_back(argv);
    serving.insert(target);
    // Armed, the gate holds each start until start_gate starts are inside.
    if (start_gate > 0) {
      ++gate_inside;
      gate_cv.notify_all();
      if (!gate_cv.wait_for(lock, std::chrono::seconds(20),
                            [&] { return gate_inside >= start_gate; })) {
        return base::Error::New("the starts never ran side by side");
      }
    }
    return {};
  }
  base::Result<detect::Result> State(const base::Context&, const std::string&,
                                     const std::string& target) override {
    bool gone = false;
    {
      std::lock_guard lock(mu);
      gone = vanish && !serving.contains(target);
    }
    if (on_state) std::exchange(on_state, nullptr)();
    if (gone) return base::Errorf("dial: %w", sbridge::ErrNotServing);
    std::lock_guard lock(mu);
    return screen;
  }
  base::Error Stop(const base::Context& ctx, const std::string& target) override {
    std::unique_lock lock(mu);
    ++stops;
    if (hold_stops) {
      // A bridge whose agent ignores the stop: held until released, or
      // until the caller gives up on it.
      ++stops_held;
      gate_cv.notify_all();
      stops_timed_out |= !gate_cv.wait_for(lock, ctx.StopToken(), std::chrono::seconds(20), [&] {
        return !hold_stops;
      }) && !ctx.Done();
      if (ctx.Done()) return ctx.Err();
    }
    if (stop_error) return stop_error;
    serving.erase(target);
    return {};
  }
  // AwaitHeldStop waits until a held stop is inside Stop.
  bool AwaitHeldStop() {
    std::unique_lock lock(mu);
    return gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return stops_held > 0; });
  }
  void ReleaseStops() {
    std::lock_guard lock(mu);
    hold_stops = false;
    gate_cv.notify_all();
  }
  bool Serving(const std::string& target) {
    std::lock_guard lock(mu);
    return serving.contains(target);
  }

  // on_state runs once, inside the next capture, with no lock of the provider held;
  // on_start likewise inside the next start, before the bridge serves.
  std::function<void()> on_state;
  std::function<void()> on_start;
  bool vanish = false;  // State of a target nobody serves fails as for a bridge that is gone
  base::Error stop_error;
  detect::Result screen = [] {
    detect::Result r;
    r.state = domain::kStateIdle;
    r.confident = true;
    return r;
  }();
  std::set<std::string> installed;
  std::set<std::string> broken;  // on PATH but refusing to run
  std::map<std::string, std::string> listings;  // binary to its model list
  std::mutex mu;
  std::condition_variable_any gate_cv;
  int start_gate = 0;
  int gate_inside = 0;
  int outputs = 0;
  base::Error probe_error;
  bool hold_stops = false;  // Stop waits for ReleaseStops
  int stops = 0;
  int stops_held = 0;
  bool stops_timed_out = false;
  std::set<std::string> serving;
  std::vector<std::vector<std::string>> starts;
};

class LocalTest : public ::testing::Test {
 protected:
  std::shared_ptr<Provider> Make(std::shared_ptr<const agentspec::Source> specs = nullptr) {
    std::shared_ptr<Provider> p = New(runtime_, NewFileStore(records_));
    p->SetAgentSpecs(specs ? specs : catalog_);
    return p;
  }

  base::Result<domain::Session> Create(Provider& p, const std::string& dir,
                                       const std::string& option = "claude",
                                       const std::string& config = "") {
    CreateSessionRequest req;
    req.workstream = {"p1", "ws-1"};
    req.working_dir = dir;
    req.option_id = option;
    if (!config.empty()) req.config = *base::RawJson::FromText(config);
    return p.CreateSession(ctx_, req);
  }

  std::string Records() {
    base::Result<std::string> text = base::ReadFile(records_);
    return text.ok() ? *text : "<none>";
  }

  base::TempDir state_;
  const std::string records_ = (state_.path() / kRecordsFile).string();
  const base::Context ctx_ = base::Background();
  std::shared_ptr<Scripted> runtime_ = std::make_shared<Scripted>();
  std::shared_ptr<agentcatalog::Store> catalog_ =
      agentcatalog::Store::NewMemory(agentcatalog::Defaults());
};

TEST_F(LocalTest, LegacyRecordsAreAdoptedAndWrittenAsTheGoldenFile) {
  base::Result<std::string> legacy = base::ReadFile("testdata/legacy.json");
  ASSERT_TRUE(legacy.ok());
  ASSERT_FALSE(base::WriteFile(records_, *legacy));
  std::shared_ptr<Provider> p = Make();
  base::Result<std::string> golden = base::ReadFile("testdata/adopted.golden.json");
  ASSERT_TRUE(golden.ok());
  EXPECT_EQ(Records(), *golden);
  struct stat st{};
  ASSERT_EQ(::stat(records_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(records_ + ".tmp"));

  // Nothing left to adopt: the file is not written again.
  ASSERT_FALSE(base::WriteFile(records_, *legacy));
  std::shared_ptr<Provider> none = Make(std::make_shared<testing::FixedAgents>(
      std::vector<agentspec::Agent>{}));
  EXPECT_EQ(Records(), *legacy);
}

TEST_F(LocalTest, MissingRecordsStartEmptyAndPruningAllWritesAnEmptyList) {
  std::shared_ptr<Provider> p = Make();
  EXPECT_FALSE(p->load_error());
  base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {"p1", "/x"});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());

  ASSERT_FALSE(base::WriteFile(records_, "[{\"projectId\":\"p1\",\"workingDir\":\"/w\"}]"));
  p = Make();
  ASSERT_FALSE(p->Prune(ctx_, {"p1"}));
  EXPECT_EQ(Records(), "[{\"projectId\":\"p1\",\"workingDir\":\"/w\"}]") << "nothing dropped";
  ASSERT_FALSE(p->Prune(ctx_, {}));
  EXPECT_EQ(Records(), "[]");
  p = Make();
  EXPECT_FALSE(p->load_error()) << "what the provider writes loads again";
}

// Records that are not what the provider writes are refused with the path
// and what is wrong, and no later call writes over them: they may be the
// only copy of the sessions.
TEST_F(LocalTest, RecordsThatAreNotAListOfWorkspacesAreRefusedAndKept) {
  const struct {
    const char* name;
    std::string text;
    std::string says;
  } cases[] = {
      {"an empty file, as a crash may leave", "", "the file is empty"},
      {"blank lines", "\n \n", "the file is empty"},
      {"null", "null", "the records are null, not an array"},
      {"a number", "5", "the records are number, not an array"},
      {"an object", "{}", "the records are object, not an array"},
      {"a workspace that is not an object", "[5]", "a workspace is not an object"},
      {"a mistyped member", "[{\"projectId\": 5}]", "member \"projectId\" is not a string"},
      {"cut short", "[{\"projectId\": \"p1\"", "parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(records_, c.text));
    std::shared_ptr<Provider> p = Make(catalog_);
    ASSERT_TRUE(p->load_error());
    EXPECT_THAT(p->load_error().message(), HasSubstr("parsing \"" + records_ + "\": "));
    EXPECT_THAT(p->load_error().message(), HasSubstr(c.says));
    base::Result<domain::Session> s = Create(*p, "/w");
    EXPECT_FALSE(s.ok()) << "a session that cannot be recorded is not made";
    EXPECT_FALSE(p->Prune(ctx_, {}));
    p->Upkeep(ctx_);
    EXPECT_EQ(Records(), c.text);
  }
}

// Unrecorded, a session's agent would outlive the daemon with no one to see
// or stop it: a create whose record cannot be written stops what it started.
TEST_F(LocalTest, CreateWhoseRecordCannotBeWrittenStopsItsBridge) {
  std::shared_ptr<Provider> p = Make();
  fs::create_directories(records_ + ".tmp");  // every save fails
  base::Result<domain::Session> s = Create(*p, "/w");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("recording the session: writing \"" + records_));
  EXPECT_EQ(runtime_->starts.size(), 1u);
  EXPECT_TRUE(runtime_->serving.empty()) << "the bridge it started is still there";
  base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {"p1", "/w"});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

// A change whose save failed reaches the file with the next upkeep, without
// waiting for another change.
TEST_F(LocalTest, UpkeepSavesRecordsAFailedSaveLeft) {
  std::shared_ptr<Provider> p = Make();
  base::Result<domain::Session> s = Create(*p, "/w");
  ASSERT_TRUE(s.ok()) << ErrMessage(s.error());
  fs::create_directories(records_ + ".tmp");
  base::Error stop = p->StopSession(ctx_, {"p1", "ws-1", s->id});
  EXPECT_TRUE(base::Is(stop, store::ErrNotSaved)) << ErrMessage(stop);
  EXPECT_THAT(ErrMessage(stop), HasSubstr("stopped but not saved: writing \"" + records_));
  EXPECT_THAT(Records(), Not(HasSubstr("\"stopped\": true")));
  p->Upkeep(ctx_);
  EXPECT_THAT(Records(), Not(HasSubstr("\"stopped\": true"))) << "the disk is still full";
  fs::remove(records_ + ".tmp");
  p->Upkeep(ctx_);
  EXPECT_THAT(Records(), HasSubstr("\"stopped\": true"));
}

TEST_F(LocalTest, SessionsShareAWorkspaceByCleanedFolderAndNumberTheirTitles) {
  std::shared_ptr<Provider> p = Make();
  base::Result<domain::Session> one = Create(*p, "/w/one/");
  base::Result<domain::Session> two = Create(*p, "/w//one/./");
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(one->title, "Session 1");
  EXPECT_EQ(two->title, "Session 2");
  EXPECT_EQ(one->agent, "Claude Code");
  EXPECT_EQ(one->state.value(), "idle");
  ASSERT_FALSE(p->RemoveSession(ctx_, {"p1", "ws-1", one->id}));
  base::Result<domain::Session> three = Create(*p, "/w/one");
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->title, "Session 2");

  base::Result<std::vector<PersistedWorkspace>> stored = FileStore(records_).Load();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].working_dir, "/w/one");
  ASSERT_EQ((*stored)[0].sessions.size(), 2u);
  const PersistedSession& s = (*stored)[0].sessions[0];
  EXPECT_EQ(s.id, two->id);
  EXPECT_EQ(s.target, "tv-" + s.agent_session_id);
  EXPECT_EQ(s.id, "sess-" + s.agent_session_id);
  EXPECT_EQ(s.agent_id, "claude");
  EXPECT_TRUE(s.config.empty());
  EXPECT_THAT(Records(), Not(HasSubstr("\"config\"")));
  EXPECT_THAT(Records(), HasSubstr("\"model\": \"\""));
}

TEST_F(LocalTest, CreatesLaunchSideBySide) {
  // Each start waits until all three are inside: creates that launch one
  // after another never get there.
  std::shared_ptr<Provider> p = Make();
  runtime_->start_gate = 3;
  std::vector<base::Result<domain::Session>> made(3, base::Error::New("not run"));
  {
    std::vector<std::jthread> creates;
    for (size_t i = 0; i < made.size(); ++i)
      creates.emplace_back([&, i] { made[i] = Create(*p, "/w"); });
  }
  std::set<std::string> titles;
  for (const auto& m : made) {
    ASSERT_TRUE(m.ok()) << m.error().message();
    titles.insert(m->title);
  }
  EXPECT_THAT(titles, ElementsAre("Session 1", "Session 2", "Session 3"));
  base::Result<std::vector<PersistedWorkspace>> stored = FileStore(records_).Load();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].sessions.size(), 3u);
}

TEST_F(LocalTest, CreateRefusesBeforeLaunching) {
  std::shared_ptr<Provider> p = Make();
  struct Case {
    const char* dir;
    const char* option;
    const char* config;
    const char* want;
  } cases[] = {
      {"", "nobody", "", "local provider requires a working directory"},
      {"/w", "nobody", "", "unknown session option \"nobody\""},
      {"/w", "claude", R"({"effort": "enormous"})", "configuration is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<domain::Session> s = Create(*p, c.dir, c.option, c.config);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), HasSubstr(c.want));
  }
  EXPECT_TRUE(runtime_->starts.empty());
  EXPECT_TRUE(FieldErrors(Create(*p, "/w", "claude", R"({"effort": "enormous"})").error()));
}

TEST_F(LocalTest, AProbeThatDoesNotAnswerStartsNothing) {
  std::shared_ptr<Provider> p = Make();
  base::Result<domain::Session> s = Create(*p, "/w");
  ASSERT_TRUE(s.ok());
  const SessionRef ref{"p1", "ws-1", s->id};
  ASSERT_FALSE(p->StopSession(ctx_, ref));
  const base::Error timeout = base::Error::New("dial: i/o timeout");
  runtime_->probe_error = timeout;
  base::Error err = p->StartSession(ctx_, ref);
  EXPECT_TRUE(base::Is(err, ErrBridgeUnanswered)) << ErrMessage(err);
  EXPECT_TRUE(base::Is(err, timeout)) << ErrMessage(err);
  EXPECT_EQ(runtime_->starts.size(), 1u) << "only the create started";
  EXPECT_THAT(Records(), HasSubstr("\"stopped\": true")) << "a failed start changes nothing";

  // Another daemon's bridge already serves the target: success, no launch.
  runtime_->probe_error = {};
  runtime_->serving.insert("tv-" + s->id.substr(5));
  ASSERT_FALSE(p->StartSession(ctx_, ref));
  EXPECT_EQ(runtime_->starts.size(), 1u);
}

TEST_F(LocalTest, StartResumesTheConversationWhenOneExists) {
  std::shared_ptr<Provider> p = Make();
  p->SetConversationCheck([](std::string_view) { return true; });
  base::Result<domain::Session> s = Create(*p, "/w", "claude");
  ASSERT_TRUE(s.ok());
  const std::string uuid = s->id.substr(5);
  ASSERT_FALSE(p->StopSession(ctx_, {"p1", "ws-1", s->id}));
  ASSERT_FALSE(p->StartSession(ctx_, {"p1", "ws-1", s->id}));
  ASSERT_EQ(runtime_->starts.size(), 2u);
  EXPECT_THAT(runtime_->starts[0], ElementsAre("claude", "--session-id", uuid, "--name",
                                               "Session 1"));
  EXPECT_THAT(runtime_->starts[1], ElementsAre("claude", "--resume", uuid));
  ASSERT_FALSE(p->StartSession(ctx_, {"p1", "ws-1", s->id}));
  EXPECT_EQ(runtime_->starts.size(), 2u) << "a running session is left alone";
}

TEST_F(LocalTest, OpenRefusesOtherModesFirst) {
  std::shared_ptr<Provider> p = Make();
  base::Result<OpenResult> r = p->Open(ctx_, {"p1", "ws-1", "sess-none"}, "browser");
  EXPECT_TRUE(base::Is(r.error(), ErrUnknownOpenMode));
  EXPECT_EQ(r.error().message(), R"(unsupported open mode "browser")");
  r = p->Open(ctx_, {"p1", "ws-1", "sess-none"}, "terminal");
  EXPECT_TRUE(base::Is(r.error(), ErrSessionNotFound));
  EXPECT_EQ(r.error().message(), R"(session "sess-none" not found)");
}

TEST_F(LocalTest, ArgvKeepsEnvironmentSettingsOffTheCommandLine) {
  agentspec::Agent agent;
  agent.id = "vibe";
  agent.binary = "vibe";
  for (const char* name : {"B", "A"}) {
    agentspec::Setting s;
    s.id = std::string("s-") + name;
    s.agent = "vibe";
    s.field = name;
    s.type = "string";
    s.delivery = "env";
    s.delivery_arg = std::string("VAR_") + name;
    agent.settings.push_back(s);
  }
  agentspec::Launch launch;
  launch.config = R"({"A": "alpha", "B": "beta"})";
  LaunchCommand cmd = Argv(agent, launch);
  EXPECT_THAT(cmd.argv, ElementsAre("vibe"));
  EXPECT_EQ(cmd.env, (std::map<std::string, std::string>{{"VAR_A", "alpha"}, {"VAR_B", "beta"}}));
}

TEST_F(LocalTest, ConversationsAreLookedForOnlyUnderSafeIDs) {
  base::TempDir config;
  base::ScopedEnv env("CLAUDE_CONFIG_DIR", "  " + config.path().string() + "\n");
  fs::create_directories(config.path() / "projects" / "-w-one");
  ASSERT_FALSE(base::WriteFile(config.path() / "projects" / "-w-one" / "abc.jsonl", "{}\n"));
  ASSERT_FALSE(base::WriteFile(config.path() / "projects" / "a]b.jsonl", "{}\n"));
  struct Case {
    const char* id;
    bool want;
  } cases[] = {{"abc", true},     {" abc ", true},  {"abd", false},    {"", false},
               {"../abc", false}, {"a*", false},    {"a?c", false},    {"[a]bc", false},
               {"a\\bc", false},  {"-w-one/abc", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(HasConversation(c.id), c.want);
  }
  base::ScopedEnv blank("CLAUDE_CONFIG_DIR", "   ");
  base::ScopedEnv home("HOME", config.path().string());
  base::Result<std::string> dir = ClaudeConfigDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, config.path().string() + "/.claude");
}

TEST_F(LocalTest, UUIDsAreVersionFour) {
  for (int i = 0; i < 20; ++i) {
    base::Result<std::string> id = NewUUID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

TEST_F(LocalTest, AvailabilityAndOptionsFollowInstalledAgents) {
  auto agent = [](const char* id) {
    agentspec::Agent a;
    a.id = id;
    a.binary = std::string(id) + "-bin";
    a.display = std::string("The ") + id;
    return a;
  };
  agentspec::Agent again = agent("d");  // a second agent of a program is looked for once
  again.binary = "a-bin";
  auto four = std::make_shared<testing::FixedAgents>(
      std::vector<agentspec::Agent>{agent("a"), agent("b"), again, agent("c")});
  std::shared_ptr<Provider> p = Make(four);
  base::Result<bool> avail = p->Available(ctx_);
  EXPECT_EQ(ErrMessage(avail.error()),
            "no agent CLI found on the daemon's PATH (looked for a-bin, b-bin, c-bin)");
  // A program that is there but cannot run is not "not found": the last
  // agent's own reason stands.
  runtime_->broken = {"a-bin"};
  avail = p->Available(ctx_);
  EXPECT_EQ(ErrMessage(avail.error()), "c-bin not found on PATH");
  runtime_->broken.clear();
  runtime_->installed = {"b-bin"};
  avail = p->Available(ctx_);
  ASSERT_TRUE(avail.ok());
  EXPECT_TRUE(*avail);
  base::Result<std::vector<SessionSchemaOption>> options = p->SessionSchemas(ctx_, {});
  ASSERT_TRUE(options.ok());
  ASSERT_EQ(options->size(), 1u);
  EXPECT_EQ((*options)[0].id, "b");
  EXPECT_EQ((*options)[0].label, "The b");

  std::shared_ptr<Provider> empty =
      Make(std::make_shared<testing::FixedAgents>(std::vector<agentspec::Agent>{}));
  EXPECT_EQ(ErrMessage(empty->Available(ctx_).error()), "no local agent available");
}

TEST_F(LocalTest, ListedModelsAndFailuresAreCachedForAMinute) {
  runtime_->installed = {"opencode", "pi"};
  runtime_->listings["opencode"] = "anthropic/listed-model\n";
  std::shared_ptr<Provider> p = Make();
  p->SetModelCatalog(std::make_shared<testing::FixedModels>(
      std::map<std::string, std::vector<std::string>>{{"pi", {"pi/catalogued"}},
                                                      {"opencode", {"oc/catalogued"}}}));
  auto now = agentmodel::Cache::Clock::now();
  p->SetModelClock([&now] { return now; });
  auto schema_of = [&](const std::string& id) {
    base::Result<std::vector<SessionSchemaOption>> options = p->SessionSchemas(ctx_, {});
    for (const SessionSchemaOption& o : *options)
      if (o.id == id) return o.schema.text();
    return std::string("<no option>");
  };
  EXPECT_THAT(schema_of("opencode"), HasSubstr("anthropic/listed-model"));
  EXPECT_THAT(schema_of("opencode"), Not(HasSubstr("oc/catalogued")));
  EXPECT_THAT(schema_of("pi"), HasSubstr("pi/catalogued")) << "the failing list falls back";
  const int runs = runtime_->outputs;
  EXPECT_EQ(runs, 2) << "one run per binary";
  now += std::chrono::seconds(59);
  EXPECT_THAT(schema_of("pi"), HasSubstr("pi/catalogued"));
  EXPECT_EQ(runtime_->outputs, runs) << "neither command runs again within the minute";
  now += std::chrono::seconds(2);
  (void)schema_of("pi");
  EXPECT_EQ(runtime_->outputs, runs + 2);
}

TEST_F(LocalTest, ACaptureOvertakenByAStopIsDiscardedWithItsMarks) {
  std::shared_ptr<Provider> p = Make();
  base::Result<domain::Session> s = Create(*p, "/w");
  ASSERT_TRUE(s.ok());
  const SessionRef ref{"p1", "ws-1", s->id};
  runtime_->screen.state = domain::kStateRunning;
  runtime_->screen.title = "A New Title";
  runtime_->on_state = [&] { ASSERT_FALSE(p->StopSession(ctx_, ref)); };
  base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {"p1", "/w"});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].session.state.value(), "stopped");
  EXPECT_EQ((*found)[0].session.title, "Session 1") << "the capture's title is void too";
  EXPECT_EQ((*found)[0].working_dir, "/w");

  // The next sweep sees the stop and publishes no screen of the old bridge.
  found = p->DiscoverWatchedSessions(ctx_, {"p1", "/w"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)[0].session.state.value(), "stopped");
}

TEST_F(LocalTest, AGoneCaptureOvertakenByARestartLeavesTheFreshSessionAlive) {
  std::shared_ptr<Provider> p = Make();
  base::Result<domain::Session> s = Create(*p, "/w");
  ASSERT_TRUE(s.ok());
  const SessionRef ref{"p1", "ws-1", s->id};
  const std::string target = Target(*s);
  // Started again after a stop, its bridge then vanishes: the capture marks
  // the relaunched session gone, while a stop and a start overtake it.
  ASSERT_FALSE(p->StopSession(ctx_, ref));
  ASSERT_FALSE(p->StartSession(ctx_, ref));
  runtime_->vanish = true;
  runtime_->serving.erase(target);
  runtime_->on_state = [&] {
    ASSERT_FALSE(p->StopSession(ctx_, ref));
    ASSERT_FALSE(p->StartSession(ctx_, ref));
  };
  base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {"p1", "/w"});
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(runtime_->Serving(target));

  // The next sweep sees the freshly started bridge, not a gone session.
  found = p->DiscoverSessions(ctx_, {"p1", "/w"});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].session.state.value(), "idle");
  EXPECT_FALSE(p->Prompt(ctx_, ref, "hello")) << "the session is not gone";
}

TEST_F(LocalTest, ARelaunchThatLostToAStopIsStoppedAgain) {
  std::shared_ptr<Provider> p = Make();
  base::Result<domain::Session> s = Create(*p, "/w");
  ASSERT_TRUE(s.ok());
  const SessionRef ref{"p1", "ws-1", s->id};
  const std::string target = Target(*s);
  runtime_->vanish = true;
  runtime_->serving.erase(target);
  // The capture relaunches the vanished bridge; the user stops the session
  // while that start runs.
  runtime_->on_start = [&] { ASSERT_FALSE(p->StopSession(ctx_, ref)); };
  base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {"p1", "/w"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(runtime_->starts.size(), 2u) << "the capture relaunched it";
  EXPECT_FALSE(runtime_->Serving(target)) << "the stopped session has no bridge left";
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].session.state.value(), "stopped");
}

// Sleeping tells whether thread tid of this process sleeps in a wait.
bool Sleeping(pid_t tid) {
  if (tid == 0) return false;
  const std::string stat = testing::ProcFile(::getpid(), "task/" + std::to_string(tid) + "/stat");
  const size_t name_end = stat.rfind(')');  // the state follows the name
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// A stop whose bridge does not end holds up only its own session: the other
// sessions take input and are captured, while the stopping one shows as
// stopping and refuses what it cannot take. A second stop waits for the
// first and answers as it does; the first runs to its end even when its
// caller leaves.
TEST_F(LocalTest, AStubbornStopHoldsUpOnlyItsOwnSession) {
  const struct {
    const char* name;
    bool caller_leaves;
    base::Error stop_error;
  } cases[] = {
      {"the stop ends well", false, {}},
      {"its caller leaves while it runs", true, {}},
      {"the stop fails", false, base::Error::New("bridge does not answer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(records_);
    runtime_ = std::make_shared<Scripted>();
    runtime_->stop_error = c.stop_error;
    std::shared_ptr<Provider> p = Make();
    base::Result<domain::Session> a = Create(*p, "/w");
    base::Result<domain::Session> b = Create(*p, "/w");
    ASSERT_TRUE(a.ok() && b.ok());
    const SessionRef stopping{"p1", "ws-1", a->id};
    const SessionRef other{"p1", "ws-1", b->id};
    {
      std::lock_guard lock(runtime_->mu);
      runtime_->hold_stops = true;
    }
    auto state_of = [&](const std::string& id) {
      base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {"p1", "/w"});
      if (!found.ok()) return std::string("<") + found.error().message() + ">";
      for (const DiscoveredSession& d : *found)
        if (d.session.id == id) return d.session.state.value();
      return std::string("<none>");
    };
    auto [caller, leave] = base::WithCancel(ctx_);
    base::Error first = base::Error::New("not run");
    std::jthread stop([&, caller = caller] { first = p->StopSession(caller, stopping); });
    ASSERT_TRUE(runtime_->AwaitHeldStop());
    if (c.caller_leaves) leave();

    EXPECT_FALSE(p->Prompt(ctx_, other, "hello"));
    EXPECT_FALSE(p->SendKey(ctx_, other, "enter"));
    EXPECT_EQ(state_of(a->id), "stopping");
    EXPECT_EQ(state_of(b->id), "idle");
    struct Refusal {
      const char* what;
      std::function<base::Error()> call;
    } refusals[] = {
        {"text", [&] { return p->Prompt(ctx_, stopping, "hello"); }},
        {"a key", [&] { return p->SendKey(ctx_, stopping, "enter"); }},
        {"a start", [&] { return p->StartSession(ctx_, stopping); }},
        {"a terminal", [&] { return p->Open(ctx_, stopping, "terminal").error(); }},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.what);
      base::Error err = r.call();
      EXPECT_TRUE(base::Is(err, ErrSessionStopping)) << ErrMessage(err);
      EXPECT_THAT(ErrMessage(err), HasSubstr(a->id));
    }
    // The second stop is let go only once it waits: nothing else takes the
    // provider's lock meanwhile, so a sleeping thread waits for the first.
    base::Error second = base::Error::New("not run");
    std::atomic<pid_t> second_tid = 0;
    std::atomic<bool> second_done = false;
    std::jthread again([&] {
      second_tid = ::gettid();
      second = p->StopSession(ctx_, stopping);
      second_done = true;
    });
    ASSERT_TRUE(base::WaitUntil([&] { return second_done || Sleeping(second_tid); }));
    EXPECT_FALSE(second_done) << "the second stop did not wait: " << ErrMessage(second);

    runtime_->ReleaseStops();
    stop.join();
    again.join();
    EXPECT_FALSE(runtime_->stops_timed_out) << "something waited for the held stop";
    EXPECT_EQ(runtime_->stops, 1) << "only the first stop reached the bridge";
    EXPECT_EQ(ErrMessage(second), ErrMessage(first)) << "the second answers as the first";
    if (c.stop_error) {
      EXPECT_TRUE(base::Is(first, c.stop_error)) << ErrMessage(first);
      EXPECT_EQ(state_of(a->id), "idle") << "a failed stop leaves no mark behind";
      EXPECT_FALSE(p->Prompt(ctx_, stopping, "hello"));
    } else {
      EXPECT_FALSE(first) << ErrMessage(first);
      EXPECT_EQ(state_of(a->id), "stopped");
      EXPECT_TRUE(base::Is(p->Prompt(ctx_, stopping, "hello"), ErrSessionStopped));
      EXPECT_THAT(Records(), HasSubstr("\"stopped\": true"));
    }
  }
}

// A bridge left to carry out a stop (the wait for it was cut) may still
// answer when the session is started: the start waits for it to go and
// starts a new agent, or is refused as stopping, and never counts it as the
// session started. Once a launch of ours serves the session, a start keeps
// that bridge.
TEST_F(LocalTest, AStartCountsABridgeLeftToStopOnlyOnceItHasGone) {
  const std::string uuid = "0b9e1a7e-3f1c-4d2a-9c4e-5a6b7c8d9e0f";
  const std::string id = "sess-" + uuid, target = "tv-" + uuid;
  const base::Error handed_over = base::Errorf("sbridge stop %q: %w: %w", target,
                                               sbridge::ErrStopHandedOver, base::DeadlineExceeded);
  const struct {
    const char* name;
    bool cut_here;        // stopped here, the stop cut by its budget; else the
                          // records hold a stop left at the last daemon's end
    bool bridge_answers;  // that bridge still answers at the start
    bool outlasts;        // and outlasts the start's wait
    bool opened;          // the session is opened (relaunched) before the start
    int stops, starts;    // what the start asks of the bridges
  } cases[] = {
      // Taken for running, the session was left alone and lost its agent.
      {"a stop cut by its budget, its bridge still on it", true, true, false, false, 1, 1},
      // The start counted the ending bridge as the one it started.
      {"a stop left at the last daemon's end, its bridge still on it", false, true, false, false, 1,
       1},
      // Answered as done, the start would leave the session to that bridge.
      {"the same, its bridge outlasting the start's wait", false, true, true, false, 1, 0},
      // A mark kept past the relaunch would have the start stop a live agent.
      {"the same, the session opened once its bridge had gone", false, false, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_ = std::make_shared<Scripted>();
    std::string session_id = id, session_target = target;
    std::shared_ptr<Provider> p;
    if (c.cut_here) {
      fs::remove(records_);
      p = Make();
      base::Result<domain::Session> s = Create(*p, "/w");
      ASSERT_TRUE(s.ok());
      session_id = s->id;
      session_target = Target(*s);
      runtime_->stop_error = handed_over;
      base::Error stopped = p->StopSession(ctx_, {"p1", "ws-1", session_id});
      EXPECT_TRUE(base::Is(stopped, sbridge::ErrStopHandedOver)) << ErrMessage(stopped);
    } else {
      ASSERT_FALSE(base::WriteFile(
          records_, base::Sprintf(R"([{"projectId": "p1", "workingDir": "/w", "sessions": [{)"
                                  R"("id": "%s", "title": "Session 1", "agent": "claude", )"
                                  R"("agentId": "claude", "target": "%s", "agentSessionId": "%s", )"
                                  R"("model": "", "stopped": true, "stopHandedOver": true}]}])",
                                  id, target, uuid)));
      if (c.bridge_answers) runtime_->serving.insert(target);
      p = Make();
    }
    EXPECT_THAT(Records(), HasSubstr("\"stopHandedOver\": true"));
    const SessionRef ref{"p1", "ws-1", session_id};
    runtime_->stop_error = c.outlasts ? handed_over : base::Error();
    if (c.opened) {
      p->SetTerminal(
          std::make_unique<testing::RecordingLauncher>(std::make_shared<testing::Launches>()));
      base::Result<OpenResult> opened = p->Open(ctx_, ref, "terminal");
      ASSERT_TRUE(opened.ok()) << ErrMessage(opened.error());
      ASSERT_TRUE(runtime_->Serving(session_target)) << "the open relaunched nothing";
    }
    const int stops = runtime_->stops;
    const size_t starts = runtime_->starts.size();
    base::Error err = p->StartSession(ctx_, ref);
    EXPECT_EQ(runtime_->stops - stops, c.stops);
    EXPECT_EQ(runtime_->starts.size() - starts, static_cast<size_t>(c.starts));
    if (c.outlasts) {
      EXPECT_TRUE(base::Is(err, ErrSessionStopping)) << ErrMessage(err);
      EXPECT_THAT(ErrMessage(err), HasSubstr(session_id));
      EXPECT_THAT(Records(), HasSubstr("\"stopHandedOver\": true"));
      continue;
    }
    EXPECT_FALSE(err) << ErrMessage(err);
    EXPECT_TRUE(runtime_->Serving(session_target));
    EXPECT_FALSE(p->Prompt(ctx_, ref, "hello")) << "the started session takes no input";
    EXPECT_THAT(Records(), Not(HasSubstr("stopHandedOver")));
  }
}

// A stop that outlasts its wait once the bridge has it is the user's all the
// same: it is answered as still stopping, the session shows stopping while
// the bridge answers and stopped once it has gone, and no sweep of this
// daemon or the next resumes it.
TEST_F(LocalTest, AStopPastItsWaitLeavesTheSessionStopped) {
  const struct {
    const char* name;
    bool next_daemon;    // the bridge goes while the next daemon runs
    bool older_records;  // the records of an earlier build: marked, not stopped
  } cases[] = {
      // The session was left running, and the sweep resumed its agent.
      {"this daemon", false, false},
      {"the next daemon", true, false},
      {"records an earlier build left", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(records_);
    runtime_ = std::make_shared<Scripted>();
    runtime_->vanish = true;
    std::shared_ptr<Provider> p = Make();
    base::Result<domain::Session> s = Create(*p, "/w");
    ASSERT_TRUE(s.ok());
    const SessionRef ref{"p1", "ws-1", s->id};
    runtime_->stop_error = base::Errorf("sbridge stop %q: %w: %w", Target(*s),
                                        sbridge::ErrStopHandedOver, base::DeadlineExceeded);
    base::Error stop = p->StopSession(ctx_, ref);
    EXPECT_TRUE(base::Is(stop, ErrSessionStopping)) << ErrMessage(stop);
    EXPECT_THAT(ErrMessage(stop), HasSubstr("is still stopping: its bridge carries the stop out on "
                                            "its own and ends the agent with SIGKILL"));
    EXPECT_THAT(Records(), HasSubstr("\"stopped\": true"));
    EXPECT_THAT(Records(), HasSubstr("\"stopHandedOver\": true"));
    auto state_of = [&] {
      base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {"p1", "/w"});
      return found.ok() && found->size() == 1 ? found->front().session.state.value()
                                              : std::string("<none>");
    };
    EXPECT_EQ(state_of(), "stopping") << "its bridge still answers";
    EXPECT_TRUE(base::Is(p->Prompt(ctx_, ref, "hello"), ErrSessionStopped));
    if (c.older_records) {
      std::string text = Records();
      text.replace(text.find("\"stopped\": true"), std::string("\"stopped\": true").size(),
                   "\"title2\": \"\"");
      ASSERT_FALSE(base::WriteFile(records_, text));
    }
    if (c.next_daemon) p = Make();
    {
      std::lock_guard lock(runtime_->mu);
      runtime_->serving.erase(Target(*s));
    }
    for (int sweep = 0; sweep < 3; ++sweep) EXPECT_EQ(state_of(), "stopped");
    EXPECT_EQ(runtime_->starts.size(), 1u) << "a sweep resumed the stopped session";
    EXPECT_TRUE(base::Is(p->Prompt(ctx_, ref, "hello"), ErrSessionStopped));
  }
}

// Opening a session meets a bridge left to carry out a stop as a start does,
// and an open that launches an agent is a start the session shows; a start
// that cannot take the stop's mark off the records launches nothing, so that
// the mark never ends a live agent later.
TEST_F(LocalTest, AnOpenOrStartAfterAStopLeftToItsBridge) {
  const std::string uuid = "7c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
  const std::string id = "sess-" + uuid, target = "tv-" + uuid;
  const base::Error handed_over = base::Errorf("sbridge stop %q: %w: %w", target,
                                               sbridge::ErrStopHandedOver, base::DeadlineExceeded);
  enum class Do { kOpen, kStart };
  const struct {
    const char* name;
    Do act;
    bool marked;          // the records hold a stop left to its bridge
    bool outlasts;        // that bridge outlasts the wait
    bool records_broken;  // the records cannot be written
    bool launches;        // a new agent runs afterwards
  } cases[] = {
      // The open attached to the ending bridge and answered done.
      {"an open while the bridge ends", Do::kOpen, true, false, false, true},
      {"an open while the bridge outlasts the wait", Do::kOpen, true, true, false, false},
      // The relaunch left the session stopped, refusing its input.
      {"an open of a stopped session", Do::kOpen, false, false, false, true},
      // The mark stayed on disk beside a live agent, which the next start ended.
      {"a start whose records cannot drop the mark", Do::kStart, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records_ + ".tmp");
    runtime_ = std::make_shared<Scripted>();
    ASSERT_FALSE(base::WriteFile(
        records_, base::Sprintf(R"([{"projectId": "p1", "workingDir": "/w", "sessions": [{)"
                                R"("id": "%s", "title": "Session 1", "agent": "claude", )"
                                R"("agentId": "claude", "target": "%s", "agentSessionId": "%s", )"
                                R"("model": "", "stopped": true%s}]}])",
                                id, target, uuid, c.marked ? R"(, "stopHandedOver": true)" : "")));
    if (c.marked) runtime_->serving.insert(target);
    runtime_->stop_error = c.outlasts ? handed_over : base::Error();
    std::shared_ptr<Provider> p = Make();
    auto windows = std::make_shared<testing::Launches>();
    p->SetTerminal(std::make_unique<testing::RecordingLauncher>(windows));
    if (c.records_broken) fs::create_directories(records_ + ".tmp");
    const SessionRef ref{"p1", "ws-1", id};
    base::Error err = c.act == Do::kOpen ? p->Open(ctx_, ref, "terminal").error()
                                         : p->StartSession(ctx_, ref);
    EXPECT_EQ(runtime_->starts.size(), c.launches ? 1u : 0u);
    {
      std::lock_guard lock(windows->mu);
      EXPECT_EQ(windows->windows.size(), c.launches ? 1u : 0u);
    }
    if (c.launches) {
      EXPECT_FALSE(err) << ErrMessage(err);
      EXPECT_FALSE(p->Prompt(ctx_, ref, "hello")) << "the session still reads stopped";
      EXPECT_THAT(Records(), Not(HasSubstr("\"stopped\"")));
      EXPECT_THAT(Records(), Not(HasSubstr("stopHandedOver")));
      continue;
    }
    EXPECT_TRUE(err);
    if (c.outlasts) {
      EXPECT_TRUE(base::Is(err, ErrSessionStopping)) << ErrMessage(err);
      EXPECT_THAT(Records(), HasSubstr("\"stopHandedOver\": true"));
    }
    if (c.records_broken) {
      EXPECT_THAT(ErrMessage(err), HasSubstr("not starting a new agent while the records still "
                                             "hold its stop"));
      fs::remove_all(records_ + ".tmp");
      ASSERT_FALSE(p->StartSession(ctx_, ref));
      EXPECT_EQ(runtime_->starts.size(), 1u);
      EXPECT_THAT(Records(), Not(HasSubstr("stopHandedOver")));
    }
  }
}

// SavedLater is a store whose saves wait while held, as on a slow disk or
// behind the data directory's write lock.
class SavedLater final : public Store {
 public:
  explicit SavedLater(std::string path) : file_(std::move(path)) {}
  base::Result<std::vector<PersistedWorkspace>> Load() override { return file_.Load(); }
  base::Error Save(const std::vector<PersistedWorkspace>& workspaces) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_; });
    --waiting_;
    return file_.Save(workspaces);
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  bool AwaitWaiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ > 0; });
  }

 private:
  FileStore file_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
  int waiting_ = 0;    // guarded by mu_
};

// A save that waits for the disk holds up only what waits for that save: the
// other sessions take text and keys, and sweeps read them, meanwhile.
TEST_F(LocalTest, ASlowSaveHoldsUpNothingElse) {
  auto store = std::make_unique<SavedLater>(records_);
  SavedLater* saves = store.get();
  std::shared_ptr<Provider> p = New(runtime_, std::move(store));
  p->SetAgentSpecs(catalog_);
  base::Result<domain::Session> a = Create(*p, "/w");
  base::Result<domain::Session> b = Create(*p, "/w");
  ASSERT_TRUE(a.ok() && b.ok());
  saves->Hold(true);
  base::Error stopped = base::Error::New("not run");
  std::jthread stop([&] { stopped = p->StopSession(ctx_, {"p1", "ws-1", a->id}); });
  ASSERT_TRUE(saves->AwaitWaiting());

  const SessionRef other{"p1", "ws-1", b->id};
  std::atomic<bool> done = false;
  base::Error prompt, key;
  std::string state;
  std::jthread others([&] {
    prompt = p->Prompt(ctx_, other, "hello");
    key = p->SendKey(ctx_, other, "enter");
    base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {"p1", "/w"});
    for (const DiscoveredSession& d : found.value_or(std::vector<DiscoveredSession>{}))
      if (d.session.id == b->id) state = d.session.state.value();
    done = true;
  });
  EXPECT_TRUE(base::WaitUntil([&] { return done.load(); }, std::chrono::seconds(20)))
      << "the other session waited for the held save";
  saves->Hold(false);
  others.join();
  stop.join();
  EXPECT_FALSE(prompt) << ErrMessage(prompt);
  EXPECT_FALSE(key) << ErrMessage(key);
  EXPECT_EQ(state, "idle");
  EXPECT_FALSE(stopped) << ErrMessage(stopped);
  EXPECT_THAT(Records(), HasSubstr("\"stopped\": true"));
}

// A removal during a stop waits for it and then removes the session.
TEST_F(LocalTest, ARemovalDuringAStopRemovesTheSessionOnceTheStopEnds) {
  std::shared_ptr<Provider> p = Make();
  base::Result<domain::Session> s = Create(*p, "/w");
  ASSERT_TRUE(s.ok());
  const SessionRef ref{"p1", "ws-1", s->id};
  {
    std::lock_guard lock(runtime_->mu);
    runtime_->hold_stops = true;
  }
  base::Error stopped = base::Error::New("not run");
  base::Error removed = base::Error::New("not run");
  {
    std::jthread stop([&] { stopped = p->StopSession(ctx_, ref); });
    ASSERT_TRUE(runtime_->AwaitHeldStop());
    std::jthread remove([&] { removed = p->RemoveSession(ctx_, ref); });
    runtime_->ReleaseStops();
  }
  EXPECT_FALSE(stopped) << ErrMessage(stopped);
  EXPECT_FALSE(removed) << ErrMessage(removed);
  EXPECT_TRUE(base::Is(p->StopSession(ctx_, ref), ErrSessionNotFound));
  EXPECT_THAT(Records(), Not(HasSubstr(s->id)));
}

TEST_F(LocalTest, RemoveGoesOnWhenTheStopFails) {
  std::shared_ptr<Provider> p = Make();
  base::Result<domain::Session> s = Create(*p, "/w");
  ASSERT_TRUE(s.ok());
  runtime_->stop_error = base::Error::New("bridge does not answer");
  EXPECT_FALSE(p->RemoveSession(ctx_, {"p1", "ws-1", s->id}));
  base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {"p1", "/w"});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  EXPECT_THAT(Records(), Not(HasSubstr(s->id)));
}

TEST_F(LocalTest, PruneStopsTheBridgesOfTheProjectsItForgets) {
  std::shared_ptr<Provider> p = Make();
  auto create = [&](const std::string& project, const std::string& dir) {
    CreateSessionRequest req;
    req.workstream = {project, "ws"};
    req.working_dir = dir;
    req.option_id = "claude";
    base::Result<domain::Session> s = p->CreateSession(ctx_, req);
    EXPECT_TRUE(s.ok());
    return s.ok() ? Target(*s) : "";
  };
  const std::string kept = create("p1", "/a");
  const std::string orphan = create("p2", "/b");
  const std::string unstoppable = create("p3", "/c");
  ASSERT_FALSE(p->Prune(ctx_, {"p1", "p3"}));
  EXPECT_TRUE(runtime_->Serving(kept));
  EXPECT_FALSE(runtime_->Serving(orphan)) << "a forgotten session's bridge is stopped";

  // A stop that fails is logged, and the project is forgotten anyway.
  runtime_->stop_error = base::Error::New("bridge does not answer");
  ASSERT_FALSE(p->Prune(ctx_, {"p1"}));
  EXPECT_TRUE(runtime_->Serving(unstoppable));
  for (const char* project : {"p2", "p3"}) {
    base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {project, "/"});
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty()) << project;
  }
  EXPECT_THAT(Records(), Not(HasSubstr("\"p2\"")));
  EXPECT_THAT(Records(), Not(HasSubstr("\"p3\"")));
}

TEST_F(LocalTest, InvalidUTF8OnScreenNeverBreaksTheJSON) {
  std::shared_ptr<Provider> p = Make();
  base::Result<domain::Session> s = Create(*p, "/w");
  ASSERT_TRUE(s.ok());
  runtime_->screen.tail = "ok \xff\xfe bad \xc3";
  runtime_->screen.title = "T\xffitle \xe2\x82";
  base::Result<std::vector<DiscoveredSession>> found = p->DiscoverSessions(ctx_, {"p1", "/w"});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  std::string text = base::DumpJson(domain::ToJson((*found)[0].session));
  EXPECT_TRUE(base::ParseJsonStrict(text).ok()) << text;
  ASSERT_FALSE(p->StopSession(ctx_, {"p1", "ws-1", s->id}));  // writes the new title
  EXPECT_TRUE(base::ParseJsonStrict(Records()).ok()) << Records();
}

// Changes counts the sink's calls.
class Changes final : public Sink {
 public:
  void Changed() override { count.fetch_add(1); }
  std::atomic<int> count{0};
};

TEST_F(LocalTest, WatchReportsTheFirstSweepAndARemoval) {
  std::shared_ptr<Provider> p = Make();
  base::Result<domain::Session> s = Create(*p, "/w");
  ASSERT_TRUE(s.ok());
  auto sink = std::make_shared<Changes>();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread watch([&, ctx = ctx] { p->Watch(ctx, sink); });
  EXPECT_TRUE(base::WaitUntil([&] { return sink->count.load() >= 1; }));
  const int seen = sink->count.load();
  ASSERT_FALSE(p->RemoveSession(ctx_, {"p1", "ws-1", s->id}));
  EXPECT_TRUE(base::WaitUntil([&] { return sink->count.load() > seen; }));
  cancel();
  watch.join();
}

}  // namespace
}  // namespace tv::provider::local
