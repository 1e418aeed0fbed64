// Restarting sessions with new settings, against a scripted tool: what a
// restart refuses, what it runs, and how it ends when it fails, is
// interrupted or loses its session on the way.

#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/testing.h"
#include "provider/errors.h"
#include "provider/zorvane/provider.h"
#include "provider/zorvane/zorvane_testing.h"

namespace tv::provider::zorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakeRecord;
using ::testing::MatchesRegex;
using testing::ProviderPeer;
using testing::StubCLI;
using testing::StubRuntime;

const std::string kBase = "zorvane-claude-0123456789ab";
const std::string kDir = "/work/p";

// ScriptedCLI keeps what Run and Stop were asked; Run answers like the tool
// (the base, "-" and the session name) unless on_run says otherwise. Hooks
// run without the lock, so they may call back into the provider.
class ScriptedCLI : public StubCLI {
 public:
  using RunHook = std::function<base::Result<std::string>(const base::Context&, const RunOpts&)>;

  base::Result<std::string> Run(const base::Context& ctx, const std::string& dir,
                                const RunOpts& opts) override {
    RunHook hook;
    {
      std::lock_guard lock(mu);
      runs.push_back(opts);
      run_dirs.push_back(dir);
      hook = on_run;
    }
    if (hook) return hook(ctx, opts);
    return Named(opts);
  }
  base::Error Stop(const base::Context& ctx, const std::string& name) override {
    {
      std::lock_guard lock(mu);
      stopped.push_back(name);
    }
    return StubCLI::Stop(ctx, name);
  }

  static std::string Named(const RunOpts& opts) {
    return opts.session_name.empty() ? kBase : kBase + "-" + opts.session_name;
  }
  std::vector<RunOpts> Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
  std::vector<std::string> Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  std::mutex mu;
  RunHook on_run;
  std::vector<RunOpts> runs;
  std::vector<std::string> run_dirs;
  std::vector<std::string> stopped;
};

// HookedRuntime runs on_start when a bridge starts.
class HookedRuntime : public StubRuntime {
 public:
  base::Error Start(const base::Context& ctx, const std::string& target, const std::string& dir,
                    const std::vector<std::string>& argv) override {
    if (on_start) on_start();
    return StubRuntime::Start(ctx, target, dir, argv);
  }
  std::function<void()> on_start;
};

class RestartTest : public testing::ProviderTest {
 protected:
  RestartTest() {
    base::Result<std::unique_ptr<Provider>> p = NewWithBridge(tool_, runtime_, path_);
    EXPECT_TRUE(p.ok()) << p.error().message();
    p_ = std::move(*p);
    // Session names the test can spell out.
    peer().SetRandom([](size_t n) { return base::Result<std::string>(std::string(n, '\xab')); });
  }

  void Put(const BridgeRecord& record) {
    std::lock_guard lock(peer().bridges().mu);
    peer().bridges().SetRecord(record.container.name, record);
  }
  static BridgeRecord Record(const std::string& name) {
    BridgeRecord r = MakeRecord(name, kDir);
    r.container.project_dir = "/work";
    return r;
  }
  static SessionRef Ref(const std::string& id) {
    SessionRef ref;
    ref.session_id = id;
    return ref;
  }
  base::Result<RestartFunc> Prepare(const std::string& id, bool fresh,
                                    const std::string& option = "claude") {
    return p_->PrepareRestart(ctx_, RestartSessionRequest{.session = Ref(id),
                                                          .working_dir = kDir,
                                                          .option_id = option,
                                                          .config = {},
                                                          .fresh = fresh});
  }
  // Restart prepares and runs one restart on ctx.
  base::Error Restart(const std::string& id, bool fresh, const base::Context& ctx) {
    base::Result<RestartFunc> fn = Prepare(id, fresh);
    if (!fn.ok()) return fn.error();
    return (*fn)(ctx);
  }
  std::optional<BridgeRecord> RecordOf(const std::string& id) { return peer().BridgeRecordFor(id); }
  bool Restarting(const std::string& id) {
    std::lock_guard lock(peer().bridges().mu);
    return peer().bridges().restarting.contains(id);
  }
  std::optional<domain::Session> Observed(const std::string& id) {
    std::lock_guard lock(peer().bridges().mu);
    auto it = peer().bridges().observed.find(id);
    if (it == peer().bridges().observed.end()) return std::nullopt;
    return it->second;
  }
  // Shown is what the session shows now: its projection while it restarts.
  domain::Session Shown(const std::string& id) {
    std::lock_guard lock(peer().bridges().mu);
    if (auto it = peer().bridges().restarting.find(id); it != peer().bridges().restarting.end()) {
      return it->second.session;
    }
    auto seen = peer().bridges().observed.find(id);
    if (seen != peer().bridges().observed.end()) return seen->second;
    auto rec = peer().bridges().records.find(id);
    return rec != peer().bridges().records.end() ? BridgeSession(rec->second) : domain::Session{};
  }

  std::shared_ptr<ScriptedCLI> tool_ = std::make_shared<ScriptedCLI>();
  std::shared_ptr<HookedRuntime> runtime_ = std::make_shared<HookedRuntime>();
  ProviderPeer peer() { return ProviderPeer(*p_); }

  std::unique_ptr<Provider> p_;
  const std::string fresh_name_ = "tv-abababababababab";
};

TEST_F(RestartTest, CheckRestartTakesOnlyContainerNamesOfTheRequestedTool) {
  struct Case {
    const char* why;
    std::string name;
    std::string option;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the base alone", kBase, "claude", true},
      {"an empty option is claude", kBase + "-3", "", true},
      {"a session name after the base", kBase + "-tv-0123", "claude", true},
      {"upper-case hex digits", "zorvane-claude-0123456789AB", "claude", false},
      {"eleven digits", "zorvane-claude-0123456789a", "claude", false},
      {"eleven digits and a name", "zorvane-claude-0123456789a-x", "claude", false},
      {"a bare trailing dash", kBase + "-", "claude", false},
      {"no dash before the name", kBase + "x", "claude", false},
      {"another tool's option", kBase, "codex", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Put(Record(c.name));
    base::Error err = p_->CheckRestart(Ref(c.name), c.option);
    if (c.ok) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_TRUE(base::Is(err, ErrSessionNotRestartable)) << err;
      EXPECT_THAT(err.message(), HasSubstr("is not the name of an Zorvane")) << err;
    }
  }
  EXPECT_EQ(p_->CheckRestart(Ref(kBase), "codex").message(),
            "session cannot be restarted: \"" + kBase +
                "\" is not the name of an Zorvane codex container");
  base::Error unknown = p_->CheckRestart(Ref("zorvane-claude-aaaaaaaaaaaa"), "claude");
  EXPECT_TRUE(base::Is(unknown, ErrSessionNotRestartable));
  EXPECT_EQ(unknown.message(), "session cannot be restarted: unknown Zorvane session");
  EXPECT_EQ(tool_->lists.load(), 0) << "CheckRestart must not call the tool";
}

TEST_F(RestartTest, OnlyAnUnnamedOrNumberedContainerRestartedFreshGetsANewName) {
  struct Case {
    std::string name;
    bool fresh;
    std::string target;
    std::string session_name;
  };
  const std::vector<Case> cases = {
      {kBase, true, kBase + "-" + fresh_name_, fresh_name_},
      {kBase, false, kBase, ""},
      {kBase + "-3", true, kBase + "-" + fresh_name_, fresh_name_},
      {kBase + "-3", false, kBase + "-3", "3"},
      {kBase + "-tv-0011", true, kBase + "-tv-0011", "tv-0011"},
      {kBase + "-3a", true, kBase + "-3a", "3a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.fresh ? " fresh" : " continued"));
    base::Result<RestartName> names = peer().RestartNames(c.name, "claude", c.fresh);
    ASSERT_TRUE(names.ok()) << names.error();
    EXPECT_EQ(names->target, c.target);
    EXPECT_EQ(names->session_name, c.session_name);
  }
}

TEST_F(RestartTest, ContinuingIsRefusedBesideAnotherSessionOfTheSameTool) {
  struct Case {
    const char* why;
    std::string option;
    std::vector<std::string> neighbours;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a claude neighbour", "claude", {"codex", "claude"}, true},
      {"an empty option is claude", "", {"claude"}, true},
      {"an empty neighbour is claude", "claude", {""}, true},
      {"only other tools", "claude", {"codex"}, false},
      {"alone", "codex", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    base::Error err = p_->ContinueRefusal(c.option, kDir, c.neighbours);
    EXPECT_EQ(base::Is(err, ErrCannotContinue), c.refused) << err;
  }
  EXPECT_EQ(p_->ContinueRefusal("claude", kDir, {"claude"}).message(),
            "cannot continue the session's conversation: another claude session works in "
            "/work/p, and continuing picks up the latest claude conversation there, which may be "
            "that session's; restart it fresh");
}

TEST_F(RestartTest, AnEndedSessionRunningAgainIsRefusedAndNothingChanges) {
  struct Case {
    const char* why;
    domain::SessionState state;
    std::string listed_status;  // "" lists nothing
    base::Error list_err;
    std::string want;  // "" when allowed
  };
  const std::vector<Case> cases = {
      {"started again by hand", domain::kStateStopped, "running", {},
       "This session is running again, started outside Tessavine. It shows here as running in a "
       "moment."},
      {"the listing fails", domain::kStateDone, "", base::Error::New("boom"),
       "session cannot be restarted: cannot tell whether it is running again: boom"},
      {"listed but exited", domain::kStateError, "exited", {}, ""},
      {"a live session is not listed", domain::SessionState(), "", base::Error::New("boom"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    BridgeRecord record = Record(kBase);
    record.state = c.state;
    Put(record);
    tool_->listed.clear();
    if (!c.listed_status.empty()) {
      tool_->listed.push_back(testing::MakeContainer(kBase, kDir));
      tool_->listed.back().status = c.listed_status;
    }
    tool_->list_err = c.list_err;
    base::Result<RestartFunc> fn = Prepare(kBase, false);
    if (c.want.empty()) {
      EXPECT_TRUE(fn.ok()) << fn.error();
    } else {
      ASSERT_FALSE(fn.ok());
      EXPECT_TRUE(base::Is(fn.error(), ErrSessionNotRestartable)) << fn.error();
      EXPECT_EQ(fn.error().message(), c.want);
    }
    EXPECT_EQ(RecordOf(kBase), record) << "preparing changes nothing";
    EXPECT_FALSE(Restarting(kBase));
  }
  EXPECT_TRUE(base::Is(ErrRunningAgain, ErrSessionNotRestartable));
  EXPECT_TRUE(tool_->Runs().empty());
}

TEST_F(RestartTest, ContinuingKeepsTheContainerAndAttachesItAgain) {
  const std::string id = kBase + "-tv-0011";
  BridgeRecord record = Record(id);
  record.last_title = "old title";
  Put(record);
  {
    std::lock_guard lock(peer().bridges().mu);
    peer().bridges().observed[id] = BridgeSession(record);
    peer().bridges().outdated[id] = {"ports"};
  }
  domain::Session during;
  tool_->on_run = [&](const base::Context&, const RunOpts& opts) -> base::Result<std::string> {
    during = Shown(id);
    return ScriptedCLI::Named(opts);
  };

  EXPECT_FALSE(Restart(id, false, ctx_));

  std::vector<RunOpts> runs = tool_->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].continue_run);
  EXPECT_EQ(runs[0].session_name, "tv-0011");
  EXPECT_EQ(runs[0].tool, "claude");
  EXPECT_TRUE(runs[0].background);
  EXPECT_EQ(tool_->run_dirs, std::vector<std::string>{kDir});
  // While the tool ran, the session showed the restart in its place.
  EXPECT_EQ(during.state, domain::kStateStarting);
  EXPECT_EQ(during.title, "claude session");
  ASSERT_EQ(during.details.size(), 1u);
  EXPECT_EQ(during.details[0].value, id);

  EXPECT_THAT(tool_->Stopped(), ElementsAre(id));
  EXPECT_EQ(runtime_->bridge_stops.load(), 1);
  EXPECT_EQ(runtime_->starts.load(), 1);
  std::optional<BridgeRecord> now = RecordOf(id);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->state.empty());
  EXPECT_EQ(now->container.project_dir, "/work");
  EXPECT_EQ(now->container.directory, kDir);
  EXPECT_TRUE(now->replaces.empty());
  EXPECT_FALSE(Restarting(id));
  std::lock_guard lock(peer().bridges().mu);
  EXPECT_FALSE(peer().bridges().outdated.contains(id));
}

TEST_F(RestartTest, AFreshRestartOfAnUnnamedContainerReplacesIt) {
  Put(Record(kBase));
  const std::string target = kBase + "-" + fresh_name_;
  std::optional<BridgeRecord> registered;
  runtime_->on_start = [&] { registered = RecordOf(target); };

  EXPECT_FALSE(Restart(kBase, true, ctx_));

  ASSERT_EQ(tool_->Runs().size(), 1u);
  EXPECT_FALSE(tool_->Runs()[0].continue_run);
  EXPECT_EQ(tool_->Runs()[0].session_name, fresh_name_);
  // Registered as a replacement first, then completed.
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->replacing_from, kBase);
  EXPECT_FALSE(RecordOf(kBase));
  std::optional<BridgeRecord> now = RecordOf(target);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->replaces, kBase);
  EXPECT_TRUE(now->replacing_from.empty());
  EXPECT_EQ(BridgeSession(*now).replaces, kBase);
  EXPECT_FALSE(Restarting(kBase));
}

TEST_F(RestartTest, AToolThatCannotContinueStartsFreshOnceWithOneProgressSink) {
  Put(Record(kBase));
  tool_->on_run = [&](const base::Context&, const RunOpts& opts) -> base::Result<std::string> {
    if (opts.continue_run) {
      opts.progress("building the image");
      return base::Error::New(
          "zorvane continue: tool \"claude\" defines neither continue_args nor resume_args");
    }
    // The first run's line reaches the preview through the same sink.
    EXPECT_TRUE(base::WaitUntil(
        [&] { return Shown(kBase).preview.find("building the image") != std::string::npos; }))
        << Shown(kBase).preview;
    opts.progress("ready");
    return ScriptedCLI::Named(opts);
  };

  EXPECT_FALSE(Restart(kBase, false, ctx_));

  std::vector<RunOpts> runs = tool_->Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].continue_run);
  EXPECT_FALSE(runs[1].continue_run);
  EXPECT_EQ(runs[1].session_name, "");
  std::optional<BridgeRecord> now = RecordOf(kBase);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->state.empty());
  EXPECT_FALSE(CannotContinue(base::Error()));
}

TEST_F(RestartTest, AContainerUnderAnotherNameIsStoppedAndTheSessionFails) {
  const std::string id = kBase + "-tv-0011";
  Put(Record(id));
  const std::string other = kBase + "-other";
  tool_->on_run = [&](const base::Context&, const RunOpts&) -> base::Result<std::string> {
    return other;
  };

  EXPECT_FALSE(Restart(id, false, ctx_)) << "the failure shows on the session";

  EXPECT_THAT(tool_->Stopped(), ElementsAre(id, other));
  const std::string want = "start zorvane container: zorvane started the session as \"" + other +
                           "\" instead of \"" + id + "\"";
  std::optional<BridgeRecord> now = RecordOf(id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, domain::kStateError);
  EXPECT_EQ(now->error, want);
  domain::Session shown = Shown(id);
  EXPECT_EQ(shown.state, domain::kStateError);
  EXPECT_EQ(shown.error, want);
  EXPECT_FALSE(Restarting(id));
  EXPECT_FALSE(RecordOf(other));
  EXPECT_EQ(runtime_->starts.load(), 0);
}

TEST_F(RestartTest, ASecondRestartIsRefusedWhileTheFirstRuns) {
  Put(Record(kBase));
  base::Result<RestartFunc> second = Prepare(kBase, false);
  ASSERT_TRUE(second.ok()) << second.error();
  base::Error refused;
  tool_->on_run = [&](const base::Context& ctx, const RunOpts& opts) -> base::Result<std::string> {
    refused = (*second)(ctx);
    return ScriptedCLI::Named(opts);
  };
  EXPECT_FALSE(Restart(kBase, false, ctx_));
  EXPECT_TRUE(base::Is(refused, ErrSessionStarting)) << refused;
  EXPECT_THAT(refused.message(), HasSubstr(": the session is already restarting"));
  EXPECT_EQ(tool_->Runs().size(), 1u);
}

TEST_F(RestartTest, AFailedStopLeavesALiveSessionAsItWasButNotAnEndedOne) {
  struct Case {
    const char* why;
    domain::SessionState state;
    bool goes_on;
  };
  const std::vector<Case> cases = {
      {"live: its container may still run", domain::SessionState(), false},
      {"ended: its container is gone already", domain::kStateStopped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    tool_->runs.clear();
    BridgeRecord record = Record(kBase);
    record.state = c.state;
    Put(record);
    const domain::Session seen = BridgeSession(record);
    {
      std::lock_guard lock(peer().bridges().mu);
      peer().bridges().observed[kBase] = seen;
    }
    tool_->stop_err = base::Error::New("boom");
    base::Error err = Restart(kBase, true, ctx_);
    tool_->stop_err = base::Error();
    EXPECT_FALSE(Restarting(kBase));
    if (c.goes_on) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(tool_->Runs().size(), 1u);
      continue;
    }
    EXPECT_EQ(err.message(), "stop zorvane container: boom");
    EXPECT_TRUE(tool_->Runs().empty());
    EXPECT_EQ(RecordOf(kBase), record);
    std::optional<domain::Session> back = Observed(kBase);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, seen.state);
    EXPECT_EQ(runtime_->bridge_stops.load(), 0);
  }
}

TEST_F(RestartTest, ASessionRemovedDuringTheRunRegistersNothingAndStopsTheTarget) {
  struct Case {
    const char* why;
    std::string id;
    bool fresh;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"under its own name", kBase + "-tv-0011", false, kBase + "-tv-0011"},
      {"under a new name", kBase, true, kBase + "-" + fresh_name_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Put(Record(c.id));
    const int starts = runtime_->starts;
    size_t stops_at_removal = 0;
    tool_->on_run = [&](const base::Context& ctx,
                        const RunOpts& opts) -> base::Result<std::string> {
      EXPECT_FALSE(p_->RemoveSession(ctx, Ref(c.id)));
      stops_at_removal = tool_->Stopped().size();
      return ScriptedCLI::Named(opts);
    };
    EXPECT_FALSE(Restart(c.id, c.fresh, ctx_));
    EXPECT_EQ(runtime_->starts.load(), starts) << "no bridge for a removed session";
    EXPECT_FALSE(RecordOf(c.id));
    EXPECT_FALSE(RecordOf(c.target));
    EXPECT_FALSE(Restarting(c.id));
    std::vector<std::string> stopped = tool_->Stopped();
    ASSERT_GT(stopped.size(), stops_at_removal);
    EXPECT_EQ(stopped.back(), c.target) << "the container the tool started is stopped";
  }
}

TEST_F(RestartTest, AnInterruptedRestartKeepsItsProjectionAndDropsANewContainer) {
  {
    SCOPED_TRACE("cancelled while the tool runs");
    const std::string id = kBase + "-tv-0011";
    Put(Record(id));
    auto [ctx, cancel] = base::WithCancel(ctx_);
    tool_->on_run = [&](const base::Context&, const RunOpts&) -> base::Result<std::string> {
      cancel();
      return base::Error::New("zorvane continue: cancelled after 1s");
    };
    base::Error err = Restart(id, false, ctx);
    EXPECT_TRUE(base::Is(err, ErrRestartInterrupted)) << err;
    EXPECT_TRUE(Restarting(id)) << "the projection stays";
    EXPECT_EQ(Shown(id).state, domain::kStateStarting);
    std::optional<BridgeRecord> now = RecordOf(id);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->state.empty()) << "no failure shows on an interrupted restart";
  }
  {
    SCOPED_TRACE("cancelled after the new container was registered");
    tool_->on_run = nullptr;
    Put(Record(kBase));
    const std::string target = kBase + "-" + fresh_name_;
    auto [ctx, cancel] = base::WithCancel(ctx_);
    runtime_->on_start = [&] { cancel(); };
    base::Error err = Restart(kBase, true, ctx);
    EXPECT_TRUE(base::Is(err, ErrRestartInterrupted)) << err;
    EXPECT_FALSE(RecordOf(target)) << "the new record is dropped";
    EXPECT_EQ(tool_->Stopped().back(), target);
    EXPECT_TRUE(RecordOf(kBase)) << "the old session stays for recovery to settle";
    EXPECT_TRUE(Restarting(kBase));
  }
}

}  // namespace
}  // namespace tv::provider::zorvane
