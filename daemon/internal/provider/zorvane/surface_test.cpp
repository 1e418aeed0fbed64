// The provider surface against a stub tool, a stub bridge runtime and a
// recording terminal launcher; the factory against a real data folder.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "provider/errors.h"
#include "provider/zorvane/provider.h"
#include "provider/zorvane/register.h"
#include "provider/zorvane/zorvane_testing.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace tv::provider::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakeContainer;
using testing::ProviderPeer;
using testing::StubCLI;
using testing::StubRuntime;
using testing::WithContainer;

using namespace std::chrono_literals;

// RecordingLauncher keeps every window it was asked to open.
class RecordingLauncher : public terminal::Launcher {
 public:
  struct Window {
    std::vector<std::string> cmd;
    std::string title;
  };
  // Every launch succeeds, and the command and title are recorded in call order.
  base::Error Launch(const base::Context&, const std::vector<std::string>& cmd,
                     std::string_view title) override {
    windows.push_back({cmd, std::string(title)});
    return base::Error();
  }
  std::vector<Window> windows;
};

// SurfaceCLI counts runs and IDE openings and lists the tools it is given.
class SurfaceCLI : public StubCLI {
 public:
  // Each opening is stored as dir, ide, container, so tests can match it with nested ElementsAre.
  base::Error OpenIDE(const base::Context&, const std::string& dir, const std::string& ide,
                      const std::string& container) override {
    ides.push_back({dir, ide, container});
    return base::Error();
  }
  // Every run succeeds under the container name "zrv-new". It sends one progress line so tests can
  // see callbacks forwarded.
  base::Result<std::string> Run(const base::Context&, const std::string&,
                                const RunOpts& opts) override {
    runs.push_back(opts);
    if (opts.progress) opts.progress("pulling image");
    return std::string("zrv-new");
  }
  base::Result<std::vector<Tool>> Tools(const base::Context&) override {
    // A set tools_err takes precedence over the configured tool list.
    if (tools_err) return tools_err;
    return tools;
  }

  std::vector<std::vector<std::string>> ides;
  std::vector<RunOpts> runs;
  std::vector<Tool> tools;
  base::Error tools_err;
};

// InputRuntime keeps the text and keys sent to each bridge.
class InputRuntime : public StubRuntime {
 public:
  base::Error SendInput(const base::Context&, const std::string& target,
                        const std::string& text) override {
    // Text and keys share one vector as "target|kind|payload", so tests see both kinds in the
    // order they were sent.
    sent.push_back(target + "|text|" + text);
    return base::Error();
  }
  base::Error SendKey(const base::Context&, const std::string& target,
                      const std::string& key) override {
    sent.push_back(target + "|key|" + key);
    return base::Error();
  }
  std::vector<std::string> sent;
};

class SurfaceTest : public ::testing::Test {
 protected:
  // The provider is built over the stub CLI and runtime, and then its launcher is replaced through
  // the peer. The store knows one project, "p1", at proj_.
  SurfaceTest() {
    fs::create_directories(proj_);
    base::Result<std::unique_ptr<Provider>> made = NewWithBridge(cli_, runtime_, "");
    EXPECT_TRUE(made.ok());
    p_ = std::move(*made);
    auto launcher = std::make_unique<RecordingLauncher>();
    term_ = launcher.get();
    peer().SetTerm(std::move(launcher));
    p_->SetStore(store::New({store::testing::MakeProject("p1", proj_)}, nullptr));
  }

  void Put(BridgeRecord r) {
    const std::string id = r.container.name;
    // The bridges mutex is taken around SetRecord, the same lock the provider takes when it reads
    // records.
    std::lock_guard lock(peer().bridges().mu);
    peer().bridges().SetRecord(id, std::move(r));
  }

  BridgeRecord Record(const std::string& name, const std::string& tool = "claude") {
    // Each test record is a container in proj_, with "claude" as its tool unless another is given.
    return WithContainer(MakeContainer(name, proj_, tool));
  }

  SessionRef Ref(const std::string& id) const {
    return SessionRef{.project_id = "p1", .workstream_id = "", .session_id = id};
  }

  base::TempDir dir_;
  // The project path contains a space. The shell test later checks that the working directory
  // still comes through as this exact path.
  const std::string proj_ = (dir_.path() / "my project").string();
  std::shared_ptr<SurfaceCLI> cli_ = std::make_shared<SurfaceCLI>();
  std::shared_ptr<InputRuntime> runtime_ = std::make_shared<InputRuntime>();
  ProviderPeer peer() { return ProviderPeer(*p_); }

  std::unique_ptr<Provider> p_;
  RecordingLauncher* term_ = nullptr;
  const base::Context ctx_ = base::Background();
};

TEST_F(SurfaceTest, IdentityAndCapabilities) {
  EXPECT_EQ(p_->ID(), "zorvane");
  EXPECT_EQ(p_->Label(), "Orvenda Zorvane");
  EXPECT_EQ(base::DumpJson(ToJson(p_->Capabilities())),
            R"({"openModes":["terminal"],"maxConcurrentSessions":0,"detectsWaiting":false})");
}

TEST_F(SurfaceTest, OpenRefusesOtherModes) {
  Put(Record("c"));
  // An unknown mode fails with ErrUnknownOpenMode before any window opens.
  base::Result<OpenResult> r = p_->Open(ctx_, Ref("c"), "ide");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(unsupported open mode "ide")");
  EXPECT_TRUE(base::Is(r.error(), ErrUnknownOpenMode)) << "the API answers a bad request";
  EXPECT_TRUE(term_->windows.empty());
}

TEST_F(SurfaceTest, OpenAttachesUnlessTheBridgeIsNotServing) {
  struct Case {
    std::string name;
    base::Error probe;
    std::string want_err;
  };
  // Only ErrNotServing blocks attaching, even when wrapped by "dial: %w". Any other probe error
  // still opens the terminal.
  const std::vector<Case> cases = {
      {"serving", base::Error(), ""},
      {"probe failed otherwise", base::Error::New("read timeout"), ""},
      {"not serving", base::Errorf("dial: %w", sbridge::ErrNotServing),
       "cannot open zorvane terminal: dial: no bridge serving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    term_->windows.clear();
    runtime_->snapshot_err = c.probe;
    BridgeRecord r = Record("c");
    Put(r);
    base::Result<OpenResult> got = p_->Open(ctx_, Ref("c"), "terminal");
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_err);
      EXPECT_TRUE(term_->windows.empty());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->mode, "terminal");
    EXPECT_EQ(got->data.text(), R"({"status":"launched"})");
    ASSERT_EQ(term_->windows.size(), 1u);
    // The window runs the record's target wrapped by HoldOnFailure, and is titled with the
    // container name.
    EXPECT_EQ(term_->windows[0].cmd, terminal::HoldOnFailure({r.Target()}));
    EXPECT_EQ(term_->windows[0].title, "c");
  }
}

TEST_F(SurfaceTest, IDESessionsOpenTheIDEAndRefuseInput) {
  // A "vellum" session opens the IDE in both the bridged and the foreground case, reporting mode
  // "ide". Only the bridged case is checked for refusing prompts and keys.
  for (bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "bridged");
    cli_->ides.clear();
    BridgeRecord r = Record("ide-c", "vellum");
    r.foreground = foreground;
    Put(r);
    base::Result<OpenResult> got = p_->Open(ctx_, Ref("ide-c"), "terminal");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->mode, "ide");
    EXPECT_EQ(got->data.text(), R"({"container":"ide-c","ide":"vellum","target":"ide"})");
    EXPECT_THAT(cli_->ides, ElementsAre(ElementsAre(proj_, "vellum", "ide-c")));
    if (!foreground) {
      EXPECT_TRUE(base::Is(p_->Prompt(ctx_, Ref("ide-c"), "hi"), ErrCapabilityUnsupported));
      EXPECT_TRUE(base::Is(p_->SendKey(ctx_, Ref("ide-c"), "enter"), ErrCapabilityUnsupported));
    }
  }
  BridgeRecord ended = Record("ide-c", "vellum");
  ended.state = domain::kStateStopped;
  Put(ended);
  // Once the record is stopped, opening fails with ErrSessionStopped, and no terminal window is
  // opened at any point in this test.
  EXPECT_TRUE(base::Is(p_->Open(ctx_, Ref("ide-c"), "terminal").error(), ErrSessionStopped));
  EXPECT_TRUE(term_->windows.empty());
}

TEST_F(SurfaceTest, ForegroundSessionsOpenAShellUntilTheyEnd) {
  BridgeRecord r = Record("fg");
  r.foreground = true;
  Put(r);
  base::Result<OpenResult> got = p_->Open(ctx_, Ref("fg"), "terminal");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->mode, "terminal");
  EXPECT_EQ(got->data.text(), R"({"container":"fg","shell":"bash","target":"container"})");
  ASSERT_EQ(term_->windows.size(), 1u);
  // A foreground session opens bash through the tool's exec command in the project folder, named
  // by container and tool.
  EXPECT_EQ(term_->windows[0].cmd,
            terminal::HoldOnStartupFailureIn(
                proj_, {"zorvane", "exec", "--name", "fg", "--tool", "claude", "--", "bash"}));

  // Once the session is done, both Open and OpenShell are refused, as OpenShell is for an unknown
  // id. The window count stays at the single one opened earlier.
  r.state = domain::kStateDone;
  Put(r);
  EXPECT_TRUE(base::Is(p_->Open(ctx_, Ref("fg"), "terminal").error(), ErrSessionStopped));
  EXPECT_TRUE(base::Is(p_->OpenShell(ctx_, Ref("fg")).error(), ErrNoShellEnvironment));
  EXPECT_TRUE(base::Is(p_->OpenShell(ctx_, Ref("nobody")).error(), ErrNoShellEnvironment));
  EXPECT_EQ(term_->windows.size(), 1u);
}

// The container name reaches the shell script as one literal argument: the
// quoting is all that stands between the tool's names and /bin/sh.
TEST_F(SurfaceTest, OpenShellPassesAHostileContainerNameLiterally) {
  // The name mixes quotes, command substitution, backticks, a semicolon and an escaped space.
  const std::string name = R"(a'b "c" $(touch pwned) `touch pwned2`; d\ e)";
  Put(Record(name));
  ASSERT_TRUE(p_->OpenShell(ctx_, Ref(name)).ok());
  ASSERT_EQ(term_->windows.size(), 1u);

  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path args = dir_.path() / "args";
  {
    std::ofstream tool(bin / "zorvane");
    tool << "#!/bin/sh\npwd > '" << (dir_.path() / "cwd").string() << "'\nprintf '%s\\n' \"$@\" > '"
         << args.string() << "'\n";
  }
  // owner_all makes the script executable, so it is found through PATH.
  fs::permissions(bin / "zorvane", fs::perms::owner_all);
  base::Command sh(term_->windows[0].cmd);
  sh.env = std::vector<std::string>{"PATH=" + bin.string() + ":/usr/bin:/bin"};
  sh.dir = dir_.path().string();
  // Run returns an error that is falsy on success. The 30-second timeout bounds the shell.
  ASSERT_FALSE(sh.Run(base::WithTimeout(ctx_, 30s).first));

  base::Result<std::string> got = base::ReadFile(args.string());
  ASSERT_TRUE(got.ok());
  // The whole name comes back as a single argument, proving the quoting held.
  EXPECT_EQ(*got, "exec\n--name\n" + name + "\n--tool\nclaude\n--\nbash\n");
  EXPECT_EQ(*base::ReadFile((dir_.path() / "cwd").string()), proj_ + "\n");
  // None of the marker files exist, in either folder, so no part of the name was run as a command.
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned2"));
  EXPECT_FALSE(fs::exists(fs::path(proj_) / "pwned"));
}

TEST_F(SurfaceTest, PromptAndKeysReachTheBridgeByteForByte) {
  Put(Record("c"));
  // The text holds a newline, a tab, a non-ASCII letter, an escape sequence and "$(x)". It must
  // reach the runtime unchanged.
  const std::string text = "line one\n\tü \x1b[A $(x)";
  ASSERT_FALSE(p_->Prompt(ctx_, Ref("c"), text));
  ASSERT_FALSE(p_->SendKey(ctx_, Ref("c"), "ctrl-c"));
  const std::string target = Record("c").Target();
  EXPECT_THAT(runtime_->sent, ElementsAre(target + "|text|" + text, target + "|key|ctrl-c"));

  BridgeRecord fg = Record("fg");
  fg.foreground = true;
  Put(fg);
  // Foreground sessions refuse prompts, and an unknown session reports "not found".
  EXPECT_TRUE(base::Is(p_->Prompt(ctx_, Ref("fg"), "x"), ErrCapabilityUnsupported));
  EXPECT_THAT(p_->SendKey(ctx_, Ref("gone"), "x").message(), HasSubstr("not found"));
}

TEST_F(SurfaceTest, SessionSchemasFallBackToClaude) {
  struct Case {
    std::string name;
    std::vector<Tool> tools;
    base::Error err;
    std::vector<std::string> want;  // id/label
  };
  // A listing error and an empty listing both fall back to the single default tool. A real listing
  // keeps its order and labels.
  const std::vector<Case> cases = {
      {"failed", {}, base::Error::New("boom"), {"claude/Claude"}},
      {"empty", {}, base::Error(), {"claude/Claude"}},
      {"listed", {{"codex", "Codex"}, {"claude", "Claude Code"}}, base::Error(),
       {"codex/Codex", "claude/Claude Code"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_->tools = c.tools;
    cli_->tools_err = c.err;
    base::Result<std::vector<SessionSchemaOption>> got =
        p_->SessionSchemas(ctx_, WorkstreamRef{.project_id = "p1", .workstream_id = ""});
    ASSERT_TRUE(got.ok());
    std::vector<std::string> ids;
    for (const SessionSchemaOption& o : *got) {
      ids.push_back(o.id + "/" + o.label);
      // Every option, including the fallback, carries a non-empty schema.
      EXPECT_FALSE(o.schema.empty());
    }
    EXPECT_EQ(ids, c.want);
  }
}

TEST_F(SurfaceTest, CreateSession) {
  // An empty request is refused before anything runs.
  base::Result<domain::Session> none =
      p_->CreateSession(ctx_, CreateSessionRequest{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "zorvane provider requires a working directory");
  EXPECT_TRUE(cli_->runs.empty());

  std::vector<std::string> lines;
  // An empty option id runs the default tool under a generated "tv-" session name. The stub's
  // progress line reaches the caller's callback.
  base::Result<domain::Session> made = p_->CreateSession(
      ctx_, CreateSessionRequest{.workstream = {},
                                 .working_dir = proj_,
                                 .option_id = "",
                                 .config = {},
                                 .progress = [&](std::string_view l) { lines.emplace_back(l); }});
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->id, "zrv-new");
  ASSERT_EQ(cli_->runs.size(), 1u);
  EXPECT_EQ(cli_->runs[0].tool, "claude");
  EXPECT_THAT(cli_->runs[0].session_name, ::testing::StartsWith("tv-"));
  EXPECT_THAT(lines, ElementsAre("pulling image"));
  std::optional<BridgeRecord> r = peer().BridgeRecordFor("zrv-new");
  ASSERT_TRUE(r);
  // The stored record matches the container built in CreateSession field for field.
  EXPECT_EQ(r->container, (Container{.name = "zrv-new",
                                     .tool = "claude",
                                     .directory = proj_,
                                     .project_dir = "",
                                     .status = "running",
                                     .session_name = "",
                                     .background = true,
                                     .options = std::nullopt}));
  EXPECT_EQ(runtime_->starts, 1);

  // Removal drops the record and stops the container once.
  ASSERT_FALSE(p_->RemoveSession(ctx_, Ref("zrv-new")));
  EXPECT_FALSE(peer().BridgeRecordFor("zrv-new"));
  EXPECT_EQ(cli_->stops, 1);
}

TEST_F(SurfaceTest, CreateSessionRunsOnlyAToolTheSandboxToolLists) {
  cli_->tools = {Tool{.name = "claude", .label = "Claude"}, Tool{.name = "codex", .label = "Codex"}};
  auto request = [&](const std::string& option) {
    CreateSessionRequest req;
    req.working_dir = proj_;
    req.option_id = option;
    return req;
  };
  struct Case {
    const char* option;
    base::Error want;
  } cases[] = {
      {"--name=x", ErrOptionNotOffered},  // would reach the tool as a flag of its own
      {"-h", ErrOptionNotOffered},
      {"gemini", ErrOptionNotOffered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    base::Result<domain::Session> refused = p_->CreateSession(ctx_, request(c.option));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), c.want)) << refused.error().message();
  }
  // When the listing fails, even a normally listed id is refused with ErrProviderUnavailable and
  // nothing runs.
  cli_->tools_err = base::Error::New("exit status 1");
  base::Result<domain::Session> unlisted = p_->CreateSession(ctx_, request("codex"));
  EXPECT_TRUE(base::Is(unlisted.error(), ErrProviderUnavailable));
  EXPECT_TRUE(cli_->runs.empty());

  // With the listing back, the same id runs.
  cli_->tools_err = base::Error();
  base::Result<domain::Session> made = p_->CreateSession(ctx_, request("codex"));
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_EQ(cli_->runs.size(), 1u);
  EXPECT_EQ(cli_->runs[0].tool, "codex");
}

// The inventory's period through the factory, from the environment.
TEST_F(SurfaceTest, InventoryPeriodFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    base::Duration want;
  };
  const std::vector<Case> cases = {
      {" 1500 ", 1500ms}, {"0", 30s}, {"-5", 30s}, {"soon", 30s}, {std::nullopt, 30s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    // ScopedEnv sets the variable for this iteration only; nullopt stands for unset.
    base::ScopedEnv env(kInventoryEnv, c.value);
    base::Result<std::shared_ptr<Provider>> p = NewProvider(dir_.path().string());
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(InventoryPeriod(ProviderPeer(**p).inventory_every()), c.want);
  }
}

// A records file that is not what the provider writes is refused, and left
// as it is: it may be the only copy of the sessions.
TEST_F(SurfaceTest, FactoryRefusesRecordsNotAsItWritesThem) {
  const struct {
    std::string text;
    std::string says;
  } cases[] = {
      {"", "read zorvane bridge records"},
      {"null", "unsupported zorvane bridge records version 0"},
      {"[]", "read zorvane bridge records"},
      {"5", "read zorvane bridge records"},
      {R"({"version":2,"records":[]})", "unsupported zorvane bridge records version 2"},
  };
  const std::string path = (dir_.path() / kRecordsFile).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(base::WriteFile(path, c.text));
    base::Result<std::shared_ptr<Provider>> p = NewProvider(dir_.path().string());
    ASSERT_FALSE(p.ok());
    EXPECT_THAT(p.error().message(), HasSubstr(c.says));
    base::Result<std::string> kept = base::ReadFile(path);
    // The file must still hold exactly what was written; "<gone>" marks a file that was removed.
    EXPECT_EQ(kept.ok() ? *kept : "<gone>", c.text);
  }
}

}  // namespace
}  // namespace tv::provider::zorvane
