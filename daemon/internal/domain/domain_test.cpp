/*
 * Tests the domain model as plain functions and values: the state predicates, the two precedence
 * tables and the aggregation built on them, then Project::Recompute over whole projects. After
 * that come the folder comparison, the open-mode IDs and the session counters. Last is the JSON
 * form, checked three ways: empty records, a full project against a hand-written document, and
 * reading that document back. Each test builds its own values, so no state passes between tests
 * and they run in any order.
 */
#include "domain/domain.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv::domain {
namespace {

// Each row gives the expected answer of all four predicates for one string, so a state added to
// one predicate set but not another shows up as a single failing row.
TEST(SessionStateTest, Predicates) {
  struct Case {
    const char* state;
    bool busy, terminal, ended, valid;
  };
  // Only the exact lowercase spellings count as valid; the empty string and "Running" fail every
  // predicate, including Valid.
  const Case cases[] = {
      {"idle", false, false, false, true},     {"running", true, false, false, true},
      {"waiting", true, false, false, true},   {"starting", true, false, false, true},
      {"stopped", false, true, true, true},    {"done", false, true, true, true},
      {"error", false, true, false, true},  // an error is terminal but not an end
      {"unknown", false, false, false, true},  {"", false, false, false, false},
      {"Running", false, false, false, false},  // no case folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    SessionState s(c.state);
    EXPECT_EQ(s.Busy(), c.busy);
    EXPECT_EQ(s.Terminal(), c.terminal);
    EXPECT_EQ(s.Ended(), c.ended);
    EXPECT_EQ(s.Valid(), c.valid);
  }
}

// The order vector is checked three ways at once: Rank equals its index, every entry is
// ValidRuntime, and RuntimePrecedence lists the same strings at the same positions.
TEST(RuntimeStateTest, RanksAndValidity) {
  const std::vector<std::string> order = {"idle",     "unknown",  "stopped",  "running",
                                          "stopping", "starting", "creating", "error"};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(RuntimeState(order[i]).Rank(), static_cast<int>(i));
    EXPECT_TRUE(RuntimeState(order[i]).ValidRuntime());
    EXPECT_EQ(RuntimePrecedence()[i].value(), order[i]);
  }
  // An unlisted value shares rank 0 with idle, so in AggregateRuntime it can tie with idle rather
  // than lose outright.
  EXPECT_EQ(RuntimeState("paused").Rank(), 0);  // unlisted ranks like idle
  EXPECT_FALSE(RuntimeState("paused").ValidRuntime());
  EXPECT_FALSE(RuntimeState("").ValidRuntime());
}

// Takes the names by value so each can be moved into its SessionState.
std::vector<SessionState> States(std::vector<std::string> names) {
  std::vector<SessionState> out;
  for (std::string& n : names) out.emplace_back(std::move(n));
  return out;
}

TEST(AggregateTest, FirstOfPrecedenceElseDone) {
  struct Case {
    std::vector<std::string> states;
    const char* want;
  };
  // Aggregate walks StatePrecedence and returns the first entry found among the states, so
  // {"idle","running","error","waiting"} gives "error" because error heads the table. Any input
  // that holds none of the seven listed states, such as "", "paused" or only "done", falls through
  // to "done".
  const Case cases[] = {
      {{}, "idle"},
      {{"idle", "stopped"}, "idle"},  // idle comes before stopped
      {{"done", "stopped"}, "stopped"},
      {{"done", "done"}, "done"},
      {{""}, "done"},        // an empty state is not in the table
      {{"paused"}, "done"},  // nor an unlisted one
      {{"running", "waiting", "running"}, "waiting"},
      {{"idle", "running", "error", "waiting"}, "error"},
      {{"running", "unknown"}, "unknown"},
      {{"starting", "idle"}, "starting"},
      {{"idle", "running"}, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.states));
    EXPECT_EQ(Aggregate(States(c.states)).value(), c.want);
  }
}

TEST(AggregateRuntimeTest, HighestRankEarlierWinsTies) {
  struct Case {
    std::vector<std::string> states;
    const char* want;
  };
  // Ties keep the first state seen: "idle" then "paused" gives "idle", and the reverse gives
  // "paused", since both rank 0.
  const Case cases[] = {
      {{}, "idle"},
      {{"running", "creating", "idle"}, "creating"},
      {{"idle", "paused"}, "idle"},    // both rank 0: the earlier wins
      {{"paused", "idle"}, "paused"},  // and so the unlisted string can win
      {{"stopped", "unknown"}, "stopped"},
      {{"error", "creating"}, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.states));
    std::vector<RuntimeState> states;
    for (const std::string& s : c.states) states.emplace_back(s);
    EXPECT_EQ(AggregateRuntime(states).value(), c.want);
  }
}

// Only the lifecycle runtime states error, stopped, creating, starting and stopping replace the
// session aggregate. Running, idle, unknown and the empty string let the sessions speak, so
// runtime "running" with aggregate "waiting" shows "waiting".
TEST(EffectiveStateTest, RuntimeOverridesOnlyLifecycleStates) {
  struct Case {
    const char* runtime;
    const char* aggregate;
    const char* want;
  };
  const Case cases[] = {
      {"error", "running", "error"},
      {"stopped", "running", "stopped"},
      {"creating", "idle", "creating"},
      {"starting", "idle", "starting"},
      {"stopping", "waiting", "stopping"},
      {"running", "waiting", "waiting"},
      {"idle", "running", "running"},
      {"unknown", "idle", "idle"},
      {"", "done", "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runtime) + "/" + c.aggregate);
    EXPECT_EQ(EffectiveState(RuntimeState(c.runtime), SessionState(c.aggregate)), c.want);
  }
}

}  // namespace
}  // namespace tv::domain

namespace tv::domain {
namespace {

// Sets only id and state; every other field keeps its default, which the JSON tests rely on when
// they expect optional keys to be left out.
Session MakeSession(std::string id, std::string state) {
  Session s;
  s.id = std::move(id);
  s.state = SessionState(std::move(state));
  return s;
}

// Session IDs are "s0", "s1" and so on in the order of states.
Workstream MakeWorkstream(std::string runtime, std::vector<std::string> states) {
  Workstream w;
  w.runtime_state = RuntimeState(std::move(runtime));
  for (size_t i = 0; i < states.size(); ++i) {
    w.sessions.push_back(MakeSession("s" + std::to_string(i), states[i]));
  }
  return w;
}

TEST(RecomputeTest, WorkstreamAndProjectStates) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> workstreams;  // runtime, sessions
    std::vector<std::string> want_ws;  // state/runtime/effective per workstream
    std::string want_project;          // state/runtime/effective
  };
  // Each expectation reads state/runtime/effective. Two cases show how a stopping session is
  // handled. With runtime "creating" (rank 6) over sessions {"stopping"}, creating outranks
  // stopping (rank 4) and stays, while the session aggregate is "done" because stopping is not in
  // StatePrecedence. With runtime "stopping" and no stopping session left, the runtime falls back
  // to "unknown", so EffectiveState passes the "stopped" aggregate through.
  const std::vector<Case> cases = {
      {"no workstreams", {}, {}, "idle/idle/idle"},
      {"empty runtime becomes unknown", {{"", {}}}, {"idle/unknown/idle"}, "idle/unknown/idle"},
      {"idle before stopped",
       {{"running", {"idle", "stopped"}}},
       {"idle/running/idle"},
       "idle/running/idle"},
      {"only done", {{"idle", {"done", "done"}}}, {"done/idle/done"}, "done/idle/done"},
      {"done workstream plus an empty one",
       {{"idle", {"done"}}, {"idle", {}}},
       {"done/idle/done", "idle/idle/idle"},
       "idle/idle/idle"},
      {"running runtime shows waiting session",
       {{"running", {"running", "waiting"}}},
       {"waiting/running/waiting"},
       "waiting/running/waiting"},
      {"stopped runtime hides running session",
       {{"stopped", {"running"}}},
       {"running/stopped/stopped"},
       "running/stopped/stopped"},
      {"creating wins the project whatever sessions do",
       {{"running", {"waiting"}}, {"creating", {}}, {"idle", {"error"}}},
       {"waiting/running/waiting", "idle/creating/creating", "error/idle/error"},
       "error/creating/creating"},
      {"unlisted runtime after idle loses the tie",
       {{"idle", {}}, {"paused", {}}},
       {"idle/idle/idle", "idle/paused/idle"},
       "idle/idle/idle"},
      {"unlisted runtime before idle wins the tie",
       {{"paused", {}}, {"idle", {}}},
       {"idle/paused/idle", "idle/idle/idle"},
       "idle/paused/idle"},
      {"a stopping session shows on its workstream and project",
       {{"", {"idle", "stopping"}}, {"running", {"running"}}},
       {"idle/stopping/stopping", "running/running/running"},
       "running/stopping/stopping"},
      {"a stop does not hide a workstream's own later state",
       {{"creating", {"stopping"}}, {"error", {"stopping"}}},
       {"done/creating/creating", "done/error/error"},
       "done/error/error"},
      {"the stop's mark goes with the last stopping session",
       {{"stopping", {"stopped"}}},
       {"stopped/unknown/stopped"},
       "stopped/unknown/stopped"},
  };
  // A fresh Project is built for each case, so no derived field can carry over from an earlier
  // row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.path = "/p";
    for (const auto& [runtime, states] : c.workstreams)
      p.workstreams.push_back(MakeWorkstream(runtime, states));
    // Recompute runs once after all workstreams are added; the project's own states are then
    // aggregated from the workstreams it just recomputed.
    p.Recompute();
    for (size_t i = 0; i < c.want_ws.size(); ++i) {
      const Workstream& w = p.workstreams[i];
      EXPECT_EQ(w.state.value() + "/" + w.runtime_state.value() + "/" + w.effective, c.want_ws[i])
          << i;
    }
    EXPECT_EQ(p.state.value() + "/" + p.runtime_state.value() + "/" + p.effective, c.want_project);
  }
}

// Each input sets a derived field to a wrong value first, so a Recompute that only fills empty
// fields would fail here.
TEST(RecomputeTest, DerivedFieldsOverwriteWhatCallersSet) {
  Project p;
  p.path = "/work/app";
  p.state = kStateError;  // stale: recomputed away
  // Sessions done, stopped, error, idle should end up ended true, true, false, false: an error is
  // not an end, and the ended=true set on the idle session below is reset.
  Workstream a = MakeWorkstream("running", {"done", "stopped", "error", "idle"});
  a.strategy_id = "copy";
  a.working_dir = "/work/app-copy";
  a.in_project_folder = true;
  // This stale flag must be cleared, not kept.
  a.sessions[3].ended = true;
  Workstream b;
  b.strategy_id = "in-place";  // in the project folder without a working dir
  Workstream c;
  c.strategy_id = "worktree";
  // After lexical cleaning "/work/app/" equals the project path "/work/app"; "/work/App" below
  // does not, because SameFolder compares bytes.
  c.working_dir = "/work/app/";  // the trailing separator does not matter
  Workstream d;
  d.strategy_id = "worktree";
  d.working_dir = "/work/App";  // letter case does
  // Workstream b has an in-place strategy and no working dir, yet it is expected to count as in
  // the project folder.
  p.workstreams = {a, b, c, d};
  UntrackedWorktree u;
  u.sessions = {MakeSession("x", "error"), MakeSession("y", "done"), MakeSession("z", "idle")};
  p.untracked_worktrees = {u};
  p.Recompute();

  const Workstream& ra = p.workstreams[0];
  EXPECT_EQ(ra.strategy, "folder");
  EXPECT_FALSE(ra.in_project_folder);
  std::vector<bool> ended;
  for (const Session& s : ra.sessions) ended.push_back(s.ended);
  EXPECT_EQ(ended, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(p.workstreams[1].strategy, "in place");
  EXPECT_TRUE(p.workstreams[1].in_project_folder);
  EXPECT_EQ(p.workstreams[2].strategy, "worktree");
  EXPECT_TRUE(p.workstreams[2].in_project_folder);
  EXPECT_FALSE(p.workstreams[3].in_project_folder);
  // The untracked sessions are error, done and idle; LiveCount skips only done and stopped, so the
  // count is 2.
  EXPECT_EQ(p.untracked_worktrees[0].session_count, 2);
  // Recompute fills session_count on an untracked worktree but leaves the ended flags of its
  // sessions alone.
  EXPECT_FALSE(p.untracked_worktrees[0].sessions[1].ended);  // untracked sessions untouched
  // The project state comes from workstream a, whose error session tops the precedence, and it
  // replaces the stale kStateError set earlier.
  EXPECT_EQ(p.state, kStateError);
}

TEST(SameFolderTest, LexicalComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // The empty path never matches, not even another empty path. A relative path never equals its
  // absolute spelling, and "..", "." and doubled separators are cleaned away before the
  // comparison.
  const Case cases[] = {
      {"", "", false},           {"/a", "", false},           {"/a/b", "/a/b/", true},
      {"/a//b", "/a/./b", true}, {"/a/c/../b", "/a/b", true}, {"/a/B", "/a/b", false},
      {"a/b", "/a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SameFolder(c.a, c.b), c.want);
  }
}

TEST(OpenModeTest, PrefixesNeedAnID) {
  EXPECT_EQ(OpenWithModeFor("code"), "open-with:code");
  EXPECT_EQ(SessionShellModeFor("sess-1"), "session-shell:sess-1");
  EXPECT_EQ(LinkModeFor("docs"), "link:docs");
  struct Case {
    std::optional<std::string> (*is)(std::string_view);
    const char* mode;
    std::optional<std::string> want;
  };
  // The ID after the prefix may itself contain colons ("a:b"); a bare prefix, or a mode without
  // the colon such as "link", yields nullopt.
  const Case cases[] = {
      {IsOpenWithMode, "open-with:code", "code"},
      {IsOpenWithMode, "open-with:", std::nullopt},  // the bare prefix is no mode
      {IsOpenWithMode, "terminal", std::nullopt},
      {IsSessionShellMode, "session-shell:a:b", "a:b"},
      {IsSessionShellMode, "link:x", std::nullopt},
      {IsLinkMode, "link:x", "x"},
      {IsLinkMode, "link", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(c.is(c.mode), c.want);
  }
}

TEST(SessionListTest, LiveCountAndAllTerminal) {
  std::vector<Session> none;
  EXPECT_EQ(LiveCount(none), 0);
  EXPECT_TRUE(AllTerminal(none));
  std::vector<Session> ended = {MakeSession("a", "done"), MakeSession("b", "error")};
  // The error session counts as live and also as terminal, so one list gives LiveCount 1 and
  // AllTerminal true.
  EXPECT_EQ(LiveCount(ended), 1);  // an error still counts as live
  EXPECT_TRUE(AllTerminal(ended));
  ended.push_back(MakeSession("c", "idle"));
  EXPECT_FALSE(AllTerminal(ended));
}

TEST(JsonTest, EmptyRecordsOmitWhatMayBeOmitted) {
  struct Case {
    const char* name;
    base::Json json;
    const char* want;
  };
  // The expected strings show which keys are always written (IDs, names, states, the boolean
  // flags, and lists as []) and which are dropped when empty. Session capabilities are left out
  // entirely when absent, and an empty LaunchConfig still writes config as null.
  const Case cases[] = {
      {"session", ToJson(Session{}),
       R"({"id":"","title":"","agent":"","state":"","ended":false,"restartable":false})"},
      {"workstream", ToJson(Workstream{}),
       R"({"id":"","name":"","provider":"","strategyId":"","strategy":"","state":"",)"
       R"("runtimeState":"","effectiveState":"","openModes":[],"actions":[],"sessions":[]})"},
      {"project", ToJson(Project{}),
       R"({"id":"","name":"","path":"","gitBacked":false,"state":"","runtimeState":"",)"
       R"("effectiveState":"","workstreams":[],"untrackedWorktrees":[]})"},
      {"untracked", ToJson(UntrackedWorktree{}), R"({"name":"","path":"","sessionCount":0})"},
      {"capabilities", ToJson(SessionCapabilities{}), R"({"live":false,"takeOver":false})"},
      {"open mode", ToJson(OpenMode{}),
       R"({"id":"","label":"","opensInBrowser":false,"default":false})"},
      {"action", ToJson(Action{}), R"({"id":"","label":""})"},
      {"launch config", ToJson(LaunchConfig{}), R"({"providerId":"","optionId":"","config":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::DumpJson(c.json), c.want);
  }
}

// Sets every field to a non-default value so that each optional key appears in the JSON; Recompute
// then fills the derived ones.
Project FullProject() {
  Session s;
  s.id = "sess-1";
  s.title = "fix <bug>";
  s.agent = "claude";
  s.provider = "local";
  s.state = kStateStopped;
  // 120000000 nanoseconds print as ".12" with the trailing zeros trimmed, and the -5 hour offset
  // is kept as "-05:00" rather than converted to UTC.
  s.ended_at = base::Time::Date(2026, 3, 4, 5, 6, 7, 120000000, -5 * 3600);
  s.preview = "p";
  s.error = "e";
  // Raw JSON is stored from text with spaces; the expected document shows it re-emitted compact,
  // as {"a":[1,2]}.
  s.provider_data = *base::RawJson::FromText(R"({ "a" : [1, 2] })");
  s.observation_data = *base::RawJson::FromText("true");
  s.placeholder_id = "starting-0123456789abcdef";
  s.placeholder = true;
  s.restartable = true;
  s.outdated_settings = {"model"};
  s.capabilities = SessionCapabilities{true, true, "sw", "tw", "n", "ide"};
  s.details = {{"Model", "opus"}};
  // replaces is set but absent from the expected JSON, because that field is never serialised.
  s.replaces = "sess-0";
  Workstream w;
  w.id = "ws-1";
  w.name = "main";
  w.provider = "core";
  w.provider_label = "Core";
  w.strategy_id = "in-place";
  w.branch = "main";
  w.working_dir = "/p";
  w.runtime_state = kRuntimeRunning;
  w.status_message = "ok";
  w.provider_data = *base::RawJson::FromText("{}");
  w.creator_data = *base::RawJson::FromText("[1]");
  w.open_modes = {{"terminal", "Terminal", false, true}};
  w.actions = {{"sync", "Sync", "pull and push"}};
  w.sessions = {s};
  w.placeholder_id = "creating-x";
  w.create_failed = true;
  w.folder_missing = true;
  Project p;
  p.id = "proj-1";
  p.name = "P";
  p.path = "/p";
  p.git_backed = true;
  p.workstreams = {w};
  // The untracked worktree holds one idle session, so its sessionCount is written as 1 while the
  // session list itself is not written.
  p.untracked_worktrees = {{"wt", "feature", "/p-wt", 0, {MakeSession("u", "idle")}}};
  p.Recompute();
  return p;
}

// FullProject as the API shows it, written out by hand.
constexpr std::string_view kFullProjectJson =
    R"({"id":"proj-1","name":"P","path":"/p","gitBacked":true,"state":"stopped",)"
    R"("runtimeState":"running","effectiveState":"stopped","workstreams":[{"id":"ws-1",)"
    R"("name":"main","provider":"core","providerLabel":"Core","strategyId":"in-place",)"
    R"("strategy":"in place","branch":"main","workingDir":"/p","inProjectFolder":true,)"
    R"("state":"stopped","runtimeState":"running","effectiveState":"stopped",)"
    R"("statusMessage":"ok","providerData":{},"creatorData":[1],"openModes":[{"id":"terminal",)"
    R"("label":"Terminal","opensInBrowser":false,"default":true}],"actions":[{"id":"sync",)"
    R"("label":"Sync","description":"pull and push"}],"sessions":[{"id":"sess-1",)"
    R"("title":"fix \u003cbug\u003e","agent":"claude","provider":"local","state":"stopped",)"
    R"("endedAt":"2026-03-04T05:06:07.12-05:00","ended":true,"preview":"p","error":"e",)"
    R"("providerData":{"a":[1,2]},"observationData":true,)"
    R"("placeholderId":"starting-0123456789abcdef","placeholder":true,"restartable":true,)"
    R"("outdatedSettings":["model"],"capabilities":{"live":true,"takeOver":true,)"
    R"("stopWarning":"sw","takeOverWarning":"tw","note":"n","opensIn":"ide"},)"
    R"("details":[{"label":"Model","value":"opus"}]}],"placeholderId":"creating-x",)"
    R"("createFailed":true,"folderMissing":true}],"untrackedWorktrees":[{"name":"wt",)"
    R"("branch":"feature","path":"/p-wt","sessionCount":1}]})";

TEST(JsonTest, FullProjectKeysInOrder) {
  base::JsonWriter streamed;
  WriteJson(streamed, FullProject());
  EXPECT_EQ(streamed.text(), base::DumpJson(ToJson(FullProject())));
  EXPECT_EQ(streamed.text(), kFullProjectJson);
}

TEST(JsonTest, ProjectRoundTrips) {
  // Read from the literal text, not from our own writer: a key the reader
  // spells differently from the document would be lost here.
  const Project p = FullProject();
  // The document is read from its literal text, so a key spelled differently by the reader than in
  // the document is lost and the comparison below fails.
  base::Result<base::Json> parsed = base::ParseJson(kFullProjectJson);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  base::Result<Project> back = ProjectFromJson(*parsed);
  ASSERT_TRUE(back.ok()) << back.error();
  // Dumping the result again must reproduce the literal exactly, so every field, derived ones
  // included, survives the read.
  EXPECT_EQ(base::DumpJson(ToJson(*back)), kFullProjectJson);
  // The end time is compared with Equal on the instant, a check separate from the text form.
  EXPECT_TRUE(
      back->workstreams[0].sessions[0].ended_at->Equal(*p.workstreams[0].sessions[0].ended_at));
  // Wrong shapes are reported with the path that leads to them.
  base::Result<Project> bad =
      ProjectFromJson(*base::ParseJson(R"({"workstreams":[{"sessions":[{"title":3}]}]})"));
  // The error message must name the full path to the bad value, list indices included, not just
  // the key.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("workstreams[0].sessions[0].title"), std::string::npos)
      << bad.error();
}

}  // namespace
}  // namespace tv::domain
