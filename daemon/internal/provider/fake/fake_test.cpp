/*
 * Tests drive the in-memory demo provider through its public calls: seeding from Config, discovery
 * by project ID or path, workstream and session creation with their shared counter, refusals,
 * restarts, open modes, the simulator, and finally the Service with a registry and store. Most
 * tests build a fresh provider with New and a Config whose sleep hook is a SleepLog, so every wait
 * is recorded rather than timed, and the context can be made to end after a chosen number of
 * waits. CountingSink counts change notifications from Watch. Find and DiscoveredIDs wrap
 * SessionState and DiscoverSessions, record failures with EXPECT, and return empty values so a
 * test can keep going.
 */
#include "provider/fake/fake.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"
#include "base/task.h"
#include "base/testing.h"
#include "persist/persist.h"
#include "provider/errors.h"
#include "provider/registry.h"
#include "provider/service.h"
#include "store/store.h"
#include "provider/validate.h"

namespace tv::provider::fake {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wraps a JSON literal for request configs; the result of FromText is dereferenced directly, so
// callers pass only literals that parse.
base::RawJson Raw(std::string_view text) { return *base::RawJson::FromText(text); }

// Counts Changed calls from the provider; count is atomic because in the concurrency test Watch
// notifies from a task thread while the test reads it.
class CountingSink : public Sink {
 public:
  void Changed() override { ++count; }
  std::atomic<int> count{0};
};

// SleepLog records every wait instead of waiting; waits after the first
// `allowed` ones report an ended context.
struct SleepLog {
  // Every duration the provider asked to wait, in call order.
  std::vector<base::Duration> waits;
  // Waits up to this count report the full time passed; with allowed = 2, waits one and two return
  // true and the third returns false, as if the context ended.
  size_t allowed = SIZE_MAX;
  std::vector<std::string>* events = nullptr;  // also logs "wait 100ms" here
  // The returned lambda captures this, so the SleepLog must outlive every use of the hook by the
  // provider.
  Sleeper Hook() {
    return [this](const base::Context&, base::Duration d) {
      waits.push_back(d);
      // Durations are logged in whole milliseconds, so 1900 ms spread over 19 lines shows as "wait
      // 100ms".
      if (events != nullptr)
        events->push_back(
            "wait " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
            "ms");
      return waits.size() <= allowed;
    };
  }
};

// Lists keys in iteration order; the assertions below expect schema order, such as "features"
// before "dirs", not alphabetical order.
std::vector<std::string> Keys(const base::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Only the session ID is set in the ref; project and workstream are left empty. A failed lookup
// yields a default Session so later expectations fail instead of crashing.
domain::Session Find(Provider& p, const std::string& id) {
  base::Result<domain::Session> s = p.SessionState(base::Background(), {"", "", id});
  EXPECT_TRUE(s.ok()) << id;
  return s.ok() ? *s : domain::Session{};
}

// Sets only working_dir and sessions, the fields New reads from a seed; each session carries just
// its ID.
domain::Workstream SeedWorkstream(std::string dir, std::vector<std::string> session_ids) {
  domain::Workstream ws;
  ws.working_dir = std::move(dir);
  for (std::string& id : session_ids) {
    domain::Session s;
    s.id = std::move(id);
    ws.sessions.push_back(s);
  }
  return ws;
}

// Collects the IDs of discovered sessions in the order the provider returns them; a failed call
// counts as a test failure and gives an empty list.
std::vector<std::string> DiscoveredIDs(Provider& p, const ProjectRef& project) {
  base::Result<std::vector<DiscoveredSession>> found =
      p.DiscoverSessions(base::Background(), project);
  EXPECT_TRUE(found.ok());
  std::vector<std::string> ids;
  if (found.ok())
    for (const DiscoveredSession& d : *found) ids.push_back(d.session.id);
  return ids;
}

// Seeds cover a workstream without a folder, one with a folder but no sessions, and one folder
// shared by two projects.
TEST(NewTest, SeedsBucketsByFolder) {
  Config config;
  config.seed["a"] = {SeedWorkstream("", {"no-dir"}), SeedWorkstream("/w/empty", {}),
                      SeedWorkstream("/w/shared", {"a-1", "a-2"})};
  config.seed["b"] = {SeedWorkstream("/w/shared", {"b-1"})};
  // std::map iterates "a" before "b", so project "a" claims the shared bucket first and "b-1" is
  // added to it.
  auto p = New(std::move(config));
  // One bucket for the shared folder, whose project is the one taken first.
  EXPECT_THAT(DiscoveredIDs(*p, {"a", ""}), ElementsAre("a-1", "a-2", "b-1"));
  // Project "b" owns no bucket, and an empty project path matches no folder, so nothing is found.
  EXPECT_TRUE(DiscoveredIDs(*p, {"b", ""}).empty());
  // A seeded session whose workstream has no folder is not kept at all.
  EXPECT_FALSE(p->SessionState(base::Background(), {"", "", "no-dir"}).ok());

  // Removing the workstream of a folder drops its bucket and sessions.
  ASSERT_FALSE(p->Remove(base::Background(), {"a", ""}, SeedWorkstream("/w/shared", {}), {}));
  EXPECT_TRUE(DiscoveredIDs(*p, {"a", ""}).empty());
}

TEST(DiscoverTest, BelongsByIDTextOrResolvedPath) {
  // The symlink named link points at real, whose ws subfolder holds the seeded bucket.
  base::TempDir tmp;
  const std::filesystem::path real = tmp.path() / "real";
  std::filesystem::create_directories(real / "ws");
  std::filesystem::create_directory_symlink(real, tmp.path() / "link");

  Config config;
  // The tilde path is stored as written; nothing expands it, so only a textual match can find it.
  config.seed["seeded"] = {SeedWorkstream((real / "ws").string(), {"abs"}),
                           SeedWorkstream("~/Git/p/.ws/x", {"tilde"})};
  auto p = New(std::move(config));
  struct Case {
    const char* name;
    ProjectRef project;
    std::vector<std::string> want;
  };
  // "by project ID" finds both buckets although "/elsewhere" matches neither folder; "by text"
  // works because real is a textual prefix of real/ws.
  const Case cases[] = {
      {"by project ID", {"seeded", "/elsewhere"}, {"abs", "tilde"}},
      {"by text", {"other", real.string()}, {"abs"}},
      // The project path is a link to the bucket's parent: only resolving finds it.
      {"by resolved path", {"other", (tmp.path() / "link").string()}, {"abs"}},
      {"tilde by text only", {"other", "~/Git/p"}, {"tilde"}},
      {"nothing", {"other", "/nowhere"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiscoveredIDs(*p, c.project), c.want);
  }
}

// Two sessions are created first so they take counter values 1 and 2, leaving 3 for the first
// workstream.
TEST(CreateTest, NamesFoldersAndRefusals) {
  std::vector<std::string> seen;
  Config config;
  // The hook records each request's name; an unnamed request shows as an empty string.
  config.on_create = [&](const CreateRequest& r) { seen.push_back(r.name); };
  auto p = New(std::move(config));
  const base::Context ctx = base::Background();
  CreateSessionRequest sreq{{"p1", "ws-1"}, "/src/p1", "claude", {}, nullptr};
  ASSERT_TRUE(p->CreateSession(ctx, sreq).ok());
  ASSERT_TRUE(p->CreateSession(ctx, sreq).ok());

  CreateRequest req;
  req.project = {"p1", "/src/p1"};
  req.config = Raw(R"({"branch":"feature","copyEnv":true})");
  std::vector<std::string> progress;
  req.on_progress = [&](std::string_view line) { progress.push_back(std::string(line)); };
  base::Result<domain::Workstream> ws = p->Create(ctx, req);
  ASSERT_TRUE(ws.ok()) << ws.error();
  EXPECT_EQ(ws->name, "workstream-3");
  // The folder is the project path plus "/.fake-ws-" and the counter value.
  EXPECT_EQ(ws->working_dir, "/src/p1/.fake-ws-3");
  EXPECT_EQ(ws->strategy_id, "worktree");
  EXPECT_THAT(progress, ElementsAre("Fake provider working\u2026"));

  // A given name replaces the generated one, yet the counter still advances, so the folder ends in
  // 4.
  req.name = "mine";
  ws = p->Create(ctx, req);
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws->name, "mine");
  EXPECT_EQ(ws->working_dir, "/src/p1/.fake-ws-4");
  EXPECT_THAT(seen, ElementsAre("", "mine"));

  // A configuration the create schema refuses reaches neither hook nor counter.
  for (const char* bad : {R"({})", R"({"branch":""})", R"({"branch":"x","extra":1})"}) {
    SCOPED_TRACE(bad);
    req.config = Raw(bad);
    base::Result<domain::Workstream> refused = p->Create(ctx, req);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(FieldErrors(refused.error()).has_value());
  }
  // Still two calls, so none of the refused creates reached on_create.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(CreateTest, CreateErrComesBack) {
  const base::Error boom = base::Error::New("boom");
  Config config;
  config.create_err = boom;
  auto p = New(std::move(config));
  CreateRequest req;
  // The config is valid, so the refusal can only come from create_err.
  req.config = Raw(R"({"branch":"main"})");
  base::Result<domain::Workstream> ws = p->Create(base::Background(), req);
  ASSERT_FALSE(ws.ok());
  // base::Is matches the configured error itself, not a copy with the same text.
  EXPECT_TRUE(base::Is(ws.error(), boom));
}

// The simulator, restarts and requests from other threads share the
// provider; run under the thread sanitizer this finds unguarded state.
TEST(ConcurrencyTest, SimulatorBesideRequests) {
  Config config;
  config.simulate = true;
  config.sim_project = "p1";
  config.sim_working_dir = "/src/p1";
  // A one millisecond interval makes the simulator step many times during the request loop.
  config.sim_interval = std::chrono::milliseconds(1);
  auto p = New(std::move(config));
  auto sink = std::make_shared<CountingSink>();
  base::TaskGroup tasks;
  // Watch blocks until its context ends, so it runs on a task that Cancel stops later.
  tasks.Go("fake-sim", [&](const base::Context& ctx) { p->Watch(ctx, sink); });

  const base::Context ctx = base::Background();
  for (int i = 0; i < 50; ++i) {
    CreateSessionRequest req{{"p1", "ws-1"}, "/src/p1", "codex", {}, nullptr};
    base::Result<domain::Session> s = p->CreateSession(ctx, req);
    ASSERT_TRUE(s.ok());
    const SessionRef ref{"p1", "ws-1", s->id};
    ASSERT_FALSE(p->Prompt(ctx, ref, "ls"));
    // session_startup is unset here, so the restart returns without a real wait.
    base::Result<RestartFunc> restart = p->PrepareRestart(ctx, {ref, "/src/p1", "", {}, false});
    ASSERT_TRUE(restart.ok());
    ASSERT_FALSE((*restart)(ctx));
    (void)p->Prompt(ctx, {"p1", "", "sess-demo-1"}, "hi");  // may be gone already
    (void)DiscoveredIDs(*p, {"p1", "/src"});
  }
  tasks.Cancel();
  // Join waits at most ten seconds, so a Watch that ignored cancellation fails the test instead of
  // hanging.
  ASSERT_TRUE(tasks.Join(std::chrono::seconds(10)));  // Watch ends with its context
  // At least one simulator step must have notified the sink before the cancel.
  EXPECT_GT(sink->count, 0);
}

TEST(SessionOptionsTest, SandboxedSchemaOrderInheritedAndSources) {
  const std::vector<SessionSchemaOption>& options = SessionOptions();
  // The sandboxed option is the fourth in offer order.
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[3].id, "sandboxed");
  EXPECT_EQ(options[3].label, "Sandboxed demo");
  base::Json schema = options[3].schema.ToJson();
  EXPECT_THAT(Keys(schema["properties"]), ElementsAre("model", "zorvane"));
  const base::Json& group = schema["properties"]["zorvane"]["properties"];
  EXPECT_THAT(Keys(group), ElementsAre("features", "dirs", "ports", "bridgePorts",
                                       "allowAllNetwork", "allowDomains", "hostConfig"));
  // x-source and x-inherited are extra schema annotations the web app can show next to each
  // field's default or inherited values.
  EXPECT_EQ(group["features"]["default"], base::Json::array({"devtools", "node-dev"}));
  EXPECT_EQ(group["features"]["x-source"], "Zorvane defaults");
  EXPECT_EQ(group["features"]["items"]["oneOf"].size(), 3u);
  EXPECT_EQ(group["dirs"]["x-inherited"],
            base::Json::parse(R"({"source":"Zorvane global config",)"
                              R"("values":[{"path":"/home/demo/shared","readonly":true}]})"));
  EXPECT_EQ(group["ports"]["x-inherited"],
            base::Json::parse(R"({"source":"Zorvane project config","values":["3000"]})"));
  EXPECT_EQ(group["hostConfig"]["default"], false);
  EXPECT_EQ(group["hostConfig"]["x-source"], "Zorvane defaults");
}

TEST(SessionOptionsTest, SandboxedSchemaThroughTheValidator) {
  // The schema text goes through the same ValidateConfig the provider uses for session configs.
  const std::string schema = SessionOptions()[3].schema.text();
  struct Case {
    const char* config;
    bool ok;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"model":"opus","zorvane":{"features":["devtools"],"ports":["3000","8080:80"]}})", true},
      {R"({"zorvane":{"ports":["127.0.0.1:8080:80","[::1]:80:80","*:80:80","0:80"]}})", true},
      {R"({"zorvane":{"ports":["65536"]}})", false},  // past the port range
      {R"({"zorvane":{"ports":["80:0"]}})", false},   // container port 0
      {R"({"zorvane":{"allowDomains":["example.com","a-b.example.org"]}})", true},
      {R"({"zorvane":{"allowDomains":["localhost"]}})", false},       // one label only
      {R"({"zorvane":{"allowDomains":["-a.example.com"]}})", false},  // leading hyphen
      {R"({"model":"haiku"})", false},                                // not offered when sandboxed
      {R"({"zorvane":{"features":["emacs"]}})", false},               // no such feature
      {R"({"zorvane":{"unknown":true}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    base::Error err = ValidateConfig(schema, c.config);
    // An empty Error converts to false, so !err is true exactly when the config passed.
    EXPECT_EQ(!err, c.ok) << err;
  }
}

TEST(CreateSessionTest, Refusals) {
  struct Case {
    const char* option;
    const char* config;
    std::string message;  // exact, or a part of a validation refusal
    bool validation;
  };
  const Case cases[] = {
      {"", "", R"(unknown session option "")", false},
      {"gemini", "", R"(unknown session option "gemini")", false},
      {"Claude", "", R"(unknown session option "Claude")", false},  // IDs match exactly
      {"claude", R"({"model":"o3"})", "configuration is invalid", true},
      {"codex", R"({"model":"sonnet"})", "configuration is invalid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // A fresh provider per case ensures the empty discovery at the end sees only this case's
    // attempt.
    auto p = New({});
    CreateSessionRequest req{{"p1", "ws-1"}, "/src/p1", c.option, {}, nullptr};
    // An empty config string means the request's config is left unset.
    if (*c.config != '\0') req.config = Raw(c.config);
    base::Result<domain::Session> s = p->CreateSession(base::Background(), req);
    ASSERT_FALSE(s.ok());
    // Validation refusals carry field errors and a message that contains the text; option refusals
    // are matched exactly.
    if (c.validation) {
      EXPECT_THAT(s.error().message(), HasSubstr(c.message));
      EXPECT_TRUE(FieldErrors(s.error()).has_value());
    } else {
      EXPECT_EQ(s.error().message(), c.message);
    }
    base::Result<std::vector<DiscoveredSession>> found =
        p->DiscoverSessions(base::Background(), {"p1", "/src/p1"});
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty()) << "a refused create made a session";
  }
}

TEST(CreateSessionTest, StartupReplaysTheScriptEvenly) {
  std::vector<std::string> events;  // lines and waits, in the order they came
  SleepLog sleeps;
  sleeps.events = &events;
  Config config;
  // 1900 ms over the 19 script lines gives one 100 ms wait after each line, the order want
  // encodes.
  config.session_startup = std::chrono::milliseconds(1900);
  config.sleep = sleeps.Hook();
  auto p = New(std::move(config));

  CreateSessionRequest req{{"p1", "ws-1"}, "/src/p1", "claude", {}, nullptr};
  req.progress = [&](std::string_view line) { events.push_back(std::string(line)); };
  base::Result<domain::Session> s = p->CreateSession(base::Background(), req);
  ASSERT_TRUE(s.ok()) << s.error();

  std::vector<std::string> want;
  for (const std::string& line : StartupScript()) {
    want.push_back(line);
    want.push_back("wait 100ms");
  }
  EXPECT_EQ(StartupScript().size(), 19u);
  EXPECT_EQ(events, want);
  // The script ends with "starting container", the last line a session start shows.
  EXPECT_EQ(StartupScript()[18], "starting container");
  EXPECT_EQ(s->title, "Claude Code");
  // After the replay the new session is idle and titled after the chosen agent.
  EXPECT_EQ(s->state, domain::kStateIdle);

  // Without a progress callback the session is made at once.
  events.clear();
  // With no progress callback, events stays empty, showing that no line was sent and no wait was
  // logged.
  req.progress = nullptr;
  ASSERT_TRUE(p->CreateSession(base::Background(), req).ok());
  EXPECT_TRUE(events.empty());
}

TEST(CreateSessionTest, WorkstreamsAndSessionsShareTheCounter) {
  auto p = New({});
  CreateRequest ws_req;
  ws_req.project = {"p1", "/src/p1"};
  // A valid config with branch main; the workstream keeps that branch.
  ws_req.config = Raw(R"({"branch":"main"})");
  base::Result<domain::Workstream> ws = p->Create(base::Background(), ws_req);
  ASSERT_TRUE(ws.ok()) << ws.error();
  EXPECT_EQ(ws->name, "workstream-1");
  EXPECT_EQ(ws->working_dir, "/src/p1/.fake-ws-1");
  EXPECT_EQ(ws->branch, "main");

  CreateSessionRequest req{{"p1", "ws-1"}, ws->working_dir, "codex", {}, nullptr};
  base::Result<domain::Session> s = p->CreateSession(base::Background(), req);
  ASSERT_TRUE(s.ok()) << s.error();
  // The workstream took counter value 1, so the first session gets 2.
  EXPECT_EQ(s->id, "sess-fake-2");

  base::Result<std::vector<DiscoveredSession>> found =
      p->DiscoverSessions(base::Background(), {"other", "/src/p1"});  // by path
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].working_dir, "/src/p1/.fake-ws-1");
}

TEST(ContinueRefusalTest, Table) {
  struct Case {
    const char* option;
    std::vector<std::string> neighbours;
    bool refused;
  };
  const Case cases[] = {
      {"", {""}, true},  // both stand for the first option
      {"claude", {"codex", "claude"}, true},
      {"codex", {"claude"}, false},
      {"nosuch", {"nosuch"}, false},  // an unknown option is allowed
      {"claude", {}, false},
  };
  // One provider serves every case; ContinueRefusal reads only its arguments, not session state.
  auto p = New({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    base::Error err = p->ContinueRefusal(c.option, "/src/p1", c.neighbours);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err;
    if (c.refused) {
      EXPECT_TRUE(base::Is(err, ErrCannotContinue));
    }
  }
  // The message names the working directory it was given.
  EXPECT_EQ(p->ContinueRefusal("", "/src/p1", {""}).message(),
            "cannot continue the session's conversation: another Claude Code session works in "
            "/src/p1, and continuing may pick up its conversation; restart it fresh");
}

TEST(RestartTest, CancelledWaitLeavesTheSessionStarting) {
  SleepLog sleeps;
  // With allowed = 0 even the first wait reports an ended context.
  sleeps.allowed = 0;  // the context ends during the wait
  Config config;
  config.session_startup = std::chrono::seconds(5);
  config.sleep = sleeps.Hook();
  auto p = New(std::move(config));
  CreateSessionRequest req{{"p1", "ws-1"}, "/src/p1", "claude", {}, nullptr};
  // No progress callback, so creating makes no wait; the one wait logged later belongs to the
  // restart.
  base::Result<domain::Session> s = p->CreateSession(base::Background(), req);
  ASSERT_TRUE(s.ok());

  base::Result<RestartFunc> restart =
      p->PrepareRestart(base::Background(), {{"p1", "ws-1", s->id}, "/src/p1", "claude", {}, true});
  ASSERT_TRUE(restart.ok()) << restart.error();
  // The hook ignores ctx; its false return alone makes the restart report an interruption.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err = (*restart)(ctx);
  cancel();
  EXPECT_TRUE(base::Is(err, ErrRestartInterrupted)) << err;
  // The restart waits the full session_startup in one call, unlike the per-line waits of a
  // start-up replay.
  EXPECT_THAT(sleeps.waits, ElementsAre(std::chrono::seconds(5)));
  // An interrupted restart leaves the session in the starting state rather than rolling it back.
  EXPECT_EQ(Find(*p, s->id).state, domain::kStateStarting);

  // A restart that runs its course brings back a session removed meanwhile.
  sleeps.allowed = SIZE_MAX;
  restart =
      p->PrepareRestart(base::Background(), {{"p1", "ws-1", s->id}, "/src/p1", "", {}, false});
  ASSERT_TRUE(restart.ok());
  // The session is removed after the restart was prepared but before it runs.
  ASSERT_FALSE(p->RemoveSession(base::Background(), {"p1", "ws-1", s->id}));
  EXPECT_FALSE((*restart)(base::Background()));
  EXPECT_EQ(Find(*p, s->id).state, domain::kStateRunning);

  // An unknown session fails when the restart is prepared, not when it runs.
  base::Result<RestartFunc> missing =
      p->PrepareRestart(base::Background(), {{"p1", "ws-1", "sess-x"}, "", "", {}, false});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrSessionNotFound));
}

TEST(OpenTest, ModesShellsAndLinks) {
  Config config;
  // The seed is built by editing the Config in place; sess-1 lives in the "/src/p1" bucket.
  config.seed["p1"] = {domain::Workstream{}};
  config.seed["p1"][0].working_dir = "/src/p1";
  config.seed["p1"][0].sessions = {domain::Session{}};
  config.seed["p1"][0].sessions[0].id = "sess-1";
  auto p = New(std::move(config));
  const base::Context ctx = base::Background();
  const SessionRef ref{"p1", "ws-1", "sess-1"};

  base::Result<OpenResult> open = p->Open(ctx, ref, "terminal");
  ASSERT_TRUE(open.ok());
  // Terminal mode succeeds with an empty JSON object and opens nothing.
  EXPECT_EQ(open->data.text(), "{}");
  // Any other mode is the caller's mistake (400), checked before the lookup.
  base::Result<OpenResult> bad = p->Open(ctx, {"p1", "ws-1", "nosuch"}, "session-shell:x");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(bad.error(), ErrUnknownOpenMode));
  EXPECT_EQ(bad.error().message(), R"(unsupported open mode "session-shell:x")");
  // With a valid mode the same missing session gives the not-found message.
  EXPECT_EQ(p->Open(ctx, {"p1", "ws-1", "nosuch"}, "terminal").error().message(),
            R"(session "nosuch" not found)");

  ASSERT_FALSE(p->StopSession(ctx, ref));
  domain::Session stopped = Find(*p, "sess-1");
  // A stopped session offers no links.
  EXPECT_TRUE(p->Links(stopped).empty());
  base::Result<OpenResult> shell = p->OpenShell(ctx, ref);  // stopped still has its shell
  ASSERT_TRUE(shell.ok());
  EXPECT_EQ(shell->data.text(), R"({"target":"container","container":"fake","shell":"bash"})");
  base::Result<std::string> url = p->LinkURL(ctx, ref, "web-ide");
  ASSERT_TRUE(url.ok());
  // The link URL carries the session ID as a query value.
  EXPECT_EQ(*url, "http://127.0.0.1:3000/?fake=sess-1");
  // An unknown link ID and an unknown session both give ErrNoLink.
  EXPECT_TRUE(base::Is(p->LinkURL(ctx, ref, "docs").error(), ErrNoLink));
  EXPECT_TRUE(base::Is(p->LinkURL(ctx, {"p1", "", "gone"}, "web-ide").error(), ErrNoLink));
  EXPECT_TRUE(base::Is(p->OpenShell(ctx, {"p1", "", "gone"}).error(), ErrNoShellEnvironment));

  ASSERT_FALSE(p->StartSession(ctx, ref));
  // Starting the session again brings back its single web-ide link.
  EXPECT_THAT(p->Links(Find(*p, "sess-1")), ElementsAre(Link{"web-ide", "Web IDE"}));
}

TEST(SimulatorTest, StoppedMidRunLeavesTheSessionWaiting) {
  // Steps run at 0, 100 and 200 ms; the context ends at 250 ms, during the
  // third wait.
  SleepLog sleeps;
  // Waits one and two pass and the third reports an ended context, so Watch returns by itself and
  // can be called on this thread.
  sleeps.allowed = 2;
  Config config;
  config.simulate = true;
  config.sim_project = "proj-release-tools";
  config.sim_working_dir = "~/Git/release-tools/.ws/release-notes-1.4";
  config.sim_interval = std::chrono::milliseconds(100);
  config.sleep = sleeps.Hook();
  auto p = New(std::move(config));
  auto sink = std::make_shared<CountingSink>();
  p->Watch(base::Background(), sink);

  // Three steps ran (add, retitle, waiting), each notifying the sink once.
  EXPECT_EQ(sink->count, 3);
  EXPECT_EQ(sleeps.waits.size(), 3u);
  domain::Session s = Find(*p, "sess-demo-1");
  EXPECT_EQ(s.state, domain::kStateWaiting);
  // The title comes from step 2 and the state from step 3; the run ended before step 4.
  EXPECT_EQ(s.title, "Demo run #1 \u00b7 editing files");
  EXPECT_EQ(s.preview, "$ demo build\n... run #1: editing files");
  EXPECT_EQ(s.agent, "Demo");
  base::Result<std::vector<DiscoveredSession>> found =
      p->DiscoverSessions(base::Background(), {"proj-release-tools", "/home/x/Git/release-tools"});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].working_dir, "~/Git/release-tools/.ws/release-notes-1.4");
}

TEST(SimulatorTest, StepsAndEchoes) {
  Config config;
  config.simulate = true;
  config.sim_project = "p1";
  config.sim_working_dir = "/src/p1";
  auto p = New(std::move(config));
  const base::Context ctx = base::Background();
  const SessionRef ref{"p1", "", "sess-demo-1"};

  // Without Watch there is no sink: echoes still change the preview.
  p->SimulateStep(1, 1);
  EXPECT_EQ(Find(*p, "sess-demo-1").state, domain::kStateRunning);
  // Stop, prompt and key each append a line to the preview: the prompt as "> ls" and the key as
  // "[key: enter]".
  ASSERT_FALSE(p->StopSession(ctx, ref));
  ASSERT_FALSE(p->Prompt(ctx, ref, "ls"));
  ASSERT_FALSE(p->SendKey(ctx, ref, "enter"));
  EXPECT_EQ(Find(*p, "sess-demo-1").preview,
            "$ demo build\n... run #1: running\n> ls\n[key: enter]");
  p->SimulateStep(1, 2);
  p->SimulateStep(1, 3);
  // Step 3 sets waiting regardless of the earlier stop.
  EXPECT_EQ(Find(*p, "sess-demo-1").state, domain::kStateWaiting);  // the stop is overwritten
  p->SimulateStep(1, 4);
  EXPECT_EQ(Find(*p, "sess-demo-1").state, domain::kStateIdle);
  p->SimulateStep(1, 5);
  // Step 5 removed the session, so its state lookup fails.
  EXPECT_FALSE(p->SessionState(ctx, ref).ok());

  EXPECT_EQ(p->Prompt(ctx, ref, "ls").message(),
            R"(session "sess-demo-1" not found in project "p1")");

  // An empty preview takes the line alone.
  CreateSessionRequest req{{"p1", "ws-1"}, "/src/p1", "opencode", {}, nullptr};
  base::Result<domain::Session> s = p->CreateSession(ctx, req);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(p->Prompt(ctx, {"p1", "", s->id}, "ls"));
  EXPECT_EQ(Find(*p, s->id).preview, "> ls");
}

TEST(SimulatorTest, WatchWithoutSimulateReturnsAtOnce) {
  SleepLog sleeps;
  Config config;
  config.sleep = sleeps.Hook();
  auto p = New(std::move(config));
  auto sink = std::make_shared<CountingSink>();
  // Without simulate, Watch neither sleeps nor stores the sink.
  p->Watch(base::Background(), sink);
  EXPECT_TRUE(sleeps.waits.empty());
  // The step still runs, but with no stored sink nobody is notified.
  p->SimulateStep(1, 1);
  EXPECT_EQ(sink->count, 0);  // no sink was stored
}

// Through the Service: the demo provider's start-up script in the
// placeholder's preview, then the real session.
TEST(ServiceTest, StartupScriptShowsInThePlaceholderThenTheSessionArrives) {
  // The last wait of the start-up holds until the test has seen the whole
  // script in the placeholder's preview; every other wait passes at once.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Counts every wait; the 19th is the one after the last script line.
  int waits = 0;
  Config config;
  config.session_startup = std::chrono::milliseconds(1900);
  // The hook ignores its context and duration and always reports the full time passed.
  config.sleep = [&](const base::Context&, base::Duration) {
    std::unique_lock lock(mu);
    // Bounded, so that a failing test cannot hang the job forever.
    if (++waits == kStartupLines) cv.wait_for(lock, std::chrono::minutes(1), [&] { return released; });
    return true;
  };
  auto demo = New(std::move(config));

  base::TempDir dir;
  // Points the persist layer's home at the temporary folder for this test; it is reset at the end.
  persist::SetHomeDir((dir.path() / "data").string());  // the core provider's folders
  domain::Project project;
  project.id = "proj-1";
  project.name = "one";
  project.path = dir.path().string();
  domain::Workstream ws;
  ws.id = "ws-1";
  ws.name = "one";
  ws.provider = "core";
  ws.working_dir = project.path;
  project.workstreams.push_back(ws);
  // The store keeps one project with one core workstream whose folder is the project path.
  auto projects = store::New({project}, std::make_shared<persist::MemorySaver>());
  auto registry = NewRegistry();
  ASSERT_FALSE(registry->RegisterSessionProvider(demo));
  registry->InjectStore(projects);
  // The demo provider is registered only as a session provider, then the store is injected before
  // the service is built.
  auto service = NewService(projects, registry, base::Duration::zero());

  // The request names provider "fake" and option "claude".
  CreateSessionInput in{"proj-1", "ws-1", "fake", "claude", {}};
  base::Result<domain::Session> placeholder = service->CreateSession(base::Background(), in);
  ASSERT_TRUE(placeholder.ok()) << placeholder.error();
  // The service answers at once with a placeholder whose ID starts with "starting-", while the
  // start-up runs elsewhere.
  EXPECT_THAT(placeholder->id, ::testing::StartsWith("starting-"));

  std::string script;
  // Joins the script lines with newlines, the form the placeholder's preview should reach.
  for (const std::string& line : StartupScript()) script += (script.empty() ? "" : "\n") + line;
  auto session = [&](const std::string& id) -> std::optional<domain::Session> {
    base::Result<domain::Workstream> now = projects->Workstream("proj-1", "ws-1");
    if (!now.ok()) return std::nullopt;
    for (const domain::Session& s : now->sessions)
      if (s.id == id) return s;
    return std::nullopt;
  };
  // The preview can reach the full script because the last wait is still held, so the real session
  // cannot yet have replaced the placeholder.
  EXPECT_TRUE(base::WaitUntil([&] {
    std::optional<domain::Session> p = session(placeholder->id);
    return p && p->preview == script;
  }));
  {
    // Setting released under the mutex before notifying lets the held wait see it and return.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // The fresh provider's first counter value gives "sess-fake-1", which then replaces the
  // placeholder in the workstream.
  EXPECT_TRUE(base::WaitUntil([&] { return session("sess-fake-1") && !session(placeholder->id); }));
  // The service is shut down before the home folder is reset.
  service->Shutdown(base::Background());
  persist::SetHomeDir("");
}

}  // namespace
}  // namespace tv::provider::fake
