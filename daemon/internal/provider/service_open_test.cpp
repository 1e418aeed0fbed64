/*
 * Tests opening workstreams, sessions and notes on the host, against a ServiceWorld built in a
 * temporary folder. The Recorder is set up for xdg-open and xterm, and WaitRuns reads back the
 * argument lists each received. CountingOpener counts note openings, and Remote is a session
 * provider offering shells and links. The fixture's folder name holds a quote and a space, and its
 * workstream name holds a command substitution, so the tests also check that these reach programs
 * only as quoted text or separate arguments. Sessions reach the store through Reconcile after
 * Remote is registered.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "provider/errors.h"
#include "provider/service.h"
#include "provider/service_testing.h"
#include "provider/stub_testing.h"
#include "settings/settings.h"
#include "store/store.h"
#include "terminal/terminal.h"

namespace tv::provider {
namespace {

namespace fs = std::filesystem;
using testing::CountingOpener;
using testing::ProjectAt;
using testing::Recorder;
using testing::ServicePeer;
using testing::ServiceWorld;

// Returns the whole file as text, or an empty string if it cannot be opened.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Remote offers shells and links for the sessions it lists.
class Remote final : public testing::StubSessionProvider, public ShellOpener, public LinkOpener {
 public:
  explicit Remote(std::vector<DiscoveredSession> sessions)
      : StubSessionProvider("remote"), sessions_(std::move(sessions)) {}
  base::Result<std::vector<DiscoveredSession>> DiscoverSessions(const base::Context&,
                                                                const ProjectRef&) override {
    return sessions_;
  }
  base::Result<OpenResult> OpenShell(const base::Context&, const SessionRef& ref) override {
    return OpenResult{"shell", base::RawJson::FromJson({{"session", ref.session_id}})};
  }
  std::vector<Link> Links(const domain::Session& s) override {
    // The second link has an empty id; the annotation test expects only link:app among the open
    // modes.
    return {{"app", "App of " + s.id}, {"", "nameless"}};
  }
  base::Result<std::string> LinkURL(const base::Context&, const SessionRef& ref,
                                    std::string_view id) override {
    // The URL is built from the session id and the link id, so tests see which session answered,
    // for example s-run/app.
    return "http://127.0.0.1:1/" + ref.session_id + "/" + std::string(id);
  }

 private:
  std::vector<DiscoveredSession> sessions_;
};

// Builds a discovered session of provider remote in dir, with the given id, title and state.
DiscoveredSession Live(const fs::path& dir, std::string id, std::string title,
                       const domain::SessionState& state) {
  DiscoveredSession d;
  d.working_dir = dir.string();
  d.session.id = std::move(id);
  d.session.title = std::move(title);
  d.session.provider = "remote";
  d.session.state = state;
  return d;
}

// Builds a core workstream with the in-place strategy in dir.
domain::Workstream InPlace(std::string id, std::string name, const fs::path& dir) {
  domain::Workstream ws;
  ws.id = std::move(id);
  ws.name = std::move(name);
  ws.provider = "core";
  ws.strategy_id = "in-place";
  ws.working_dir = dir.string();
  return ws;
}

class OpenTest : public ::testing::Test {
 protected:
  // The workstream's folder holds a quote and a space; its name holds what a
  // shell would act on.
  OpenTest()
      : dir_(tmp_.path() / "it's here"), recorder_(tmp_.path() / "bin", {"xdg-open", "xterm"}) {
    // ws-gone's folder is never created; MissingFolderIsNoWorkingDir relies on that.
    fs::create_directories(dir_);
    domain::Project p = ProjectAt("proj-1", dir_, false);
    p.workstreams.push_back(InPlace("ws-1", "x'$(touch PWNED)", dir_));
    p.workstreams.push_back(InPlace("ws-gone", "gone", tmp_.path() / "gone"));
    world_ = std::make_unique<ServiceWorld>(tmp_.path(), std::vector<domain::Project>{p});
    ServicePeer peer(*world_->service);
    // Fixing the preference to xterm sends every terminal launch to the recorder's xterm.
    peer.SetTerm(std::make_shared<terminal::OSLauncher>([] {
      return terminal::Preference{"xterm", ""};
    }));
    peer.SetOpener(opener_);
  }

  // Loads settings from a file in the temp folder, appends extra to the existing entries, saves
  // them and hands them to the service. The default entries stay in place.
  void UseEntries(std::vector<settings::OpenWithEntry> extra) {
    base::Result<std::shared_ptr<settings::Store>> st =
        settings::Load((tmp_.path() / "settings.json").string());
    ASSERT_TRUE(st.ok());
    settings::Settings next = (*st)->Get();
    for (auto& e : extra) next.open_with.entries.push_back(std::move(e));
    ASSERT_TRUE((*st)->Set(next).ok());
    world_->service->SetSettings(*st);
  }

  base::Result<OpenResult> OpenWs(std::string_view mode, std::string ws = "ws-1") {
    return world_->service->OpenWorkstream(base::Background(), {"proj-1", ws}, mode);
  }

  base::TempDir tmp_;
  fs::path dir_;
  Recorder recorder_;
  std::shared_ptr<CountingOpener> opener_ = std::make_shared<CountingOpener>();
  std::unique_ptr<ServiceWorld> world_;
};

TEST_F(OpenTest, OpenWithEntryRunsInTheFolderAndUnknownModesAreRefused) {
  // The file's existence is polled because the command may finish after OpenWorkstream returns.
  UseEntries({{"touch", "Touch", "touch OPENED", false, false}});
  base::Result<OpenResult> got = OpenWs("open-with:touch");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->mode, "open-with:touch");
  // Keys come out sorted, and the folder is JSON-escaped by dumping it.
  EXPECT_EQ(got->data.text(),
            base::Sprintf(R"({"command":"touch OPENED","target":"host","workingDir":%s})",
                          base::Json(dir_.string()).dump()));
  EXPECT_TRUE(base::WaitUntil([&] { return fs::exists(dir_ / "OPENED"); }));

  // open-with: and session-shell: with empty ids fall through to the general unknown-mode message.
  // A well-formed open-with mode with an unknown id names the missing entry instead.
  struct Case {
    const char* mode;
    const char* message;
  } cases[] = {
      {"open-with:", R"(unknown open mode: "open-with:")"},
      {"session-shell:", R"(unknown open mode: "session-shell:")"},
      {"bogus", R"(unknown open mode: "bogus")"},
      {"open-with:nope", R"(unknown open mode: no open-with entry "nope")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    base::Result<OpenResult> refused = OpenWs(c.mode);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), ErrUnknownOpenMode));
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

TEST_F(OpenTest, TerminalGetsTheFolderQuotedAndTheTitleAsAnArgument) {
  UseEntries({{"vim", "Vim", "vim .", true, false}});
  // The empty mode ends in the same plain shell as terminal, as the reported mode shows.
  for (const char* mode : {"terminal", ""}) {
    SCOPED_TRACE(mode);
    base::Result<OpenResult> got = OpenWs(mode);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->mode, "terminal");
  }
  ASSERT_TRUE(OpenWs("open-with:vim").ok());
  // Three xterm runs are expected: two plain shells and one vim line.
  std::vector<std::vector<std::string>> runs = recorder_.WaitRuns("xterm", 3);
  ASSERT_EQ(runs.size(), 3u);
  int shells = 0, lines = 0;
  for (const std::vector<std::string>& args : runs) {
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], "-title");
    // The title arrives whole, as its own argument after -title, with the substitution untouched.
    EXPECT_EQ(args[1], "x'$(touch PWNED)");
    EXPECT_EQ(args[2], "-e");
    const std::vector<std::string> cmd(args.begin() + 3, args.end());
    if (cmd == terminal::ShellIn(dir_.string())) ++shells;
    if (cmd == terminal::ShellLineIn(dir_.string(), "vim .")) ++lines;
  }
  EXPECT_EQ(shells, 2);
  EXPECT_EQ(lines, 1);
  // The folder is single-quoted, and its quote is written as '\'' so that it's here becomes
  // 'it'\''s here'.
  EXPECT_TRUE(runs[0][5].starts_with("cd '" + tmp_.path().string() + "/it'\\''s here' && "))
      << runs[0][5];
}

TEST_F(OpenTest, MissingFolderIsNoWorkingDir) {
  base::Result<OpenResult> got = OpenWs("terminal", "ws-gone");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrNoWorkingDir));
  EXPECT_NE(got.error().message().find("gone cannot be read: "), std::string::npos)
      << got.error().message();
  // OpenNote resolves the folder the same way and fails with the same error.
  base::Result<NoteResult> note =
      world_->service->OpenNote(base::Background(), {"proj-1", "ws-gone"});
  ASSERT_FALSE(note.ok());
  EXPECT_TRUE(base::Is(note.error(), ErrNoWorkingDir));
}

TEST_F(OpenTest, NoteIsCreatedOnceAndNeverRewritten) {
  base::Result<NoteResult> first =
      world_->service->OpenNote(base::Background(), {"proj-1", "ws-1"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->path, (dir_ / "NOTES.md").string());
  // The heading is the workstream name exactly as written, with no shell involved.
  EXPECT_EQ(ReadFile(dir_ / "NOTES.md"), "# x'$(touch PWNED)\n\n");
  // User text is appended so the second call can show the file is left as it is.
  std::ofstream(dir_ / "NOTES.md", std::ios::app) << "my notes\n";

  base::Result<NoteResult> second =
      world_->service->OpenNote(base::Background(), {"proj-1", "ws-1"});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(ReadFile(dir_ / "NOTES.md"), "# x'$(touch PWNED)\n\nmy notes\n");
  std::vector<std::vector<std::string>> runs = recorder_.WaitRuns("xdg-open", 2);
  ASSERT_EQ(runs.size(), 2u);
  // Both calls hand the same path to xdg-open, the second one even though nothing was created.
  for (const auto& args : runs) EXPECT_EQ(args, std::vector<std::string>{first->path});
  // No PWNED file appears, so the name never ran as shell code.
  EXPECT_FALSE(fs::exists(dir_ / "PWNED"));
}

TEST_F(OpenTest, NoteThatIsNotARegularFileIsNeverOpened) {
  std::ofstream(tmp_.path() / "secret") << "keep\n";
  // A symlink to a file outside the folder is placed at NOTES.md. The open must be refused and the
  // link target left unchanged.
  fs::create_symlink(tmp_.path() / "secret", dir_ / "NOTES.md");
  base::Result<NoteResult> link = world_->service->OpenNote(base::Background(), {"proj-1", "ws-1"});
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(base::Is(link.error(), ErrHandoffFailed));
  EXPECT_EQ(link.error().message(),
            "the desktop on the daemon host could not open this file: NOTES.md: not a regular "
            "file");
  fs::remove(dir_ / "NOTES.md");
  // A directory at the name is refused too, and the opener is called in neither case.
  fs::create_directory(dir_ / "NOTES.md");
  base::Result<NoteResult> folder =
      world_->service->OpenNote(base::Background(), {"proj-1", "ws-1"});
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(base::Is(folder.error(), ErrHandoffFailed));
  EXPECT_EQ(opener_->calls, 0);
  EXPECT_EQ(ReadFile(tmp_.path() / "secret"), "keep\n");
}

TEST_F(OpenTest, SessionShellsAndLinks) {
  auto remote = std::make_shared<Remote>(std::vector<DiscoveredSession>{
      Live(dir_, "s-run", "agent", domain::kStateRunning),
      Live(dir_, "s-wait", "agent", domain::kStateWaiting),
      Live(dir_, "s-start", "", domain::kStateStarting),
      Live(dir_, "s-stop", "old", domain::kStateStopped),
  });
  // An empty error means the registration succeeded.
  ASSERT_FALSE(world_->registry->RegisterSessionProvider(remote));
  // Reconcile brings the discovered sessions into the store, and all four land in ws-1.
  world_->service->Reconcile(base::Background());
  base::Result<domain::Workstream> ws = world_->store->Workstream("proj-1", "ws-1");
  ASSERT_TRUE(ws.ok());
  ASSERT_EQ(ws->sessions.size(), 4u);

  base::Result<OpenResult> shell = OpenWs("session-shell:s-wait");
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  EXPECT_EQ(shell->data.text(), R"({"session":"s-wait"})");
  // A starting session has no environment, so it is refused before Remote's OpenShell is reached.
  base::Result<OpenResult> starting = OpenWs("session-shell:s-start");
  ASSERT_FALSE(starting.ok());
  EXPECT_TRUE(base::Is(starting.error(), ErrNoShellEnvironment));
  EXPECT_EQ(starting.error().message(),
            "session has no live environment to open a shell in: session \"s-start\" is starting");

  // s-run is the first live session declaring app, so its URL is returned.
  base::Result<OpenResult> link = OpenWs("link:app");
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_EQ(link->mode, "link:app");
  EXPECT_EQ(link->data.text(), R"({"target":"browser","url":"http://127.0.0.1:1/s-run/app"})");
  // Live sessions with link providers exist but none declares docs, so the error is
  // ErrUnknownOpenMode rather than ErrNoLink.
  base::Result<OpenResult> undeclared = OpenWs("link:docs");
  ASSERT_FALSE(undeclared.ok());
  EXPECT_TRUE(base::Is(undeclared.error(), ErrUnknownOpenMode));

  // s-x is not a session of ws-1, so Open reports ErrSessionNotFound.
  base::Result<OpenResult> session =
      world_->service->Open(base::Background(), {"proj-1", "ws-1", "s-x"}, "terminal");
  ASSERT_FALSE(session.ok());
  EXPECT_TRUE(base::Is(session.error(), ErrSessionNotFound));
}

TEST_F(OpenTest, AnnotationOffersWhatOpenCarriesOut) {
  world_->service->Reconcile(base::Background());
  base::Result<domain::Workstream> bare = world_->store->Workstream("proj-1", "ws-1");
  ASSERT_TRUE(bare.ok());
  // Before Remote is registered, only the default terminal entry is offered, and it is marked
  // default.
  ASSERT_EQ(bare->open_modes.size(), 1u) << "the default settings offer the terminal alone";
  EXPECT_EQ(bare->open_modes[0].id, "open-with:terminal");
  EXPECT_EQ(bare->open_modes[0].label, "Terminal");
  EXPECT_TRUE(bare->open_modes[0].is_default);

  auto remote = std::make_shared<Remote>(std::vector<DiscoveredSession>{
      Live(dir_, "s-1", "agent", domain::kStateRunning),
      Live(dir_, "s-2", "agent", domain::kStateIdle),
      Live(dir_, "s-3", "", domain::kStateWaiting),
      Live(dir_, "s-4", "done", domain::kStateDone),
      Live(dir_, "s-5", "stopped", domain::kStateStopped),
  });
  ASSERT_FALSE(world_->registry->RegisterSessionProvider(remote));
  world_->service->Reconcile(base::Background());

  base::Result<domain::Workstream> ws = world_->store->Workstream("proj-1", "ws-1");
  ASSERT_TRUE(ws.ok());
  std::vector<std::string> got;
  for (const domain::OpenMode& m : ws->open_modes) {
    got.push_back(m.id + "|" + m.label + (m.opens_in_browser ? "|browser" : "") +
                  (m.is_default ? "|default" : ""));
  }
  // Open-with entries come first, then shells for the running, idle and waiting sessions, then
  // links. Done s-4 and stopped s-5 get no shell. A shell label uses the title when one is set.
  // link:app appears once, labelled from s-1, and the empty-id link is absent.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "open-with:terminal|Terminal|default",
                     "session-shell:s-1|Shell in agent (s-1)",
                     "session-shell:s-2|Shell in agent (s-2)",
                     "session-shell:s-3|Shell in s-3",
                     "link:app|App of s-1|browser",
                 }));
  ASSERT_EQ(ws->actions.size(), 1u);
  EXPECT_EQ(ws->actions[0].id, "note");
  EXPECT_EQ(ws->provider_label, "");

  base::Result<domain::Workstream> gone = world_->store->Workstream("proj-1", "ws-gone");
  ASSERT_TRUE(gone.ok());
  // ws-gone's missing folder leaves it with no open modes and no actions.
  EXPECT_TRUE(gone->open_modes.empty());
  EXPECT_TRUE(gone->actions.empty());
}

}  // namespace
}  // namespace tv::provider
