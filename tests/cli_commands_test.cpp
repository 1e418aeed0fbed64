// End to end: the project, provider, workstream and session commands of the
// built program against a real daemon.

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiclient/apiclient.h"
#include "base/command.h"
#include "base/format.h"
#include "base/ip.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "base/testing.h"
#include "fixture/daemon.h"

namespace tv {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// CliDaemon is a daemon in a home of its own and the command line pointed at it.
class CliDaemon {
 public:
  // The daemon starts in home_, which exists before this body runs. On failure the error is
  // recorded as a non-fatal test failure and daemon_ stays null, so every test's ASSERT_TRUE(d)
  // stops before any method reaches through daemon_.
  explicit CliDaemon(bool demo) {
    e2e::DaemonOptions options;
    options.demo = demo;
    base::Result<std::unique_ptr<e2e::Daemon>> d = e2e::Daemon::Start(home_.path().string(), options);
    if (!d.ok()) {
      ADD_FAILURE() << d.error().message();
      return;
    }
    daemon_ = std::move(*d);
  }
  // This is true only once the daemon started. It is explicit so it works in ASSERT_TRUE but not
  // in arithmetic or comparisons.
  explicit operator bool() const { return daemon_ != nullptr; }

  // Run runs tessavine with args and this daemon's -home-dir.
  e2e::Run Run(std::vector<std::string> args) const {
    // The flag goes after the caller's arguments, so every command, subcommands included, is
    // pointed at this daemon's home.
    args.push_back("-home-dir");
    args.push_back(home_.path().string());
    return e2e::RunTessavine(std::move(args));
  }
  // RunInput is Run with input as standard input.
  e2e::Run RunInput(std::vector<std::string> args, std::string input) const {
    // base::Command takes the whole argv, so the program path goes first here, whereas Run leaves
    // that to e2e::RunTessavine.
    args.insert(args.begin(), e2e::Tessavine());
    args.push_back("-home-dir");
    args.push_back(home_.path().string());
    base::Command cmd(std::move(args));
    cmd.stdin_io = base::Stdio::String(std::move(input));
    // Each captured stream holds up to 1 << 20 = 1048576 bytes.
    cmd.stdout_io = base::Stdio::Buffer(1 << 20);
    cmd.stderr_io = base::Stdio::Buffer(1 << 20);
    // A hung command is ended after 60 seconds. cancel runs once Run returns, to release the
    // context.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    e2e::Run run;
    // The exit status is recorded rather than asserted, so callers can expect the usage code 2 or
    // the failure code 1.
    run.code = base::ExitCode(cmd.Run(ctx));
    cancel();
    run.out = cmd.stdout_buffer();
    run.err = cmd.stderr_buffer();
    return run;
  }

  // Get is the body of GET path, asked directly.
  std::string Get(const std::string& path) const {
    // Get goes around the command line, using the daemon's own address and token, so -json output
    // can be compared with the raw answer. A failed request or read gives "", which makes that
    // comparison fail. daemon_ must be set, so call it only after the ASSERT_TRUE(d) check.
    apiclient::Client client = apiclient::New(daemon_->state().address, daemon_->token());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    base::Result<std::unique_ptr<apiclient::Response>> res = client.Do(ctx, "GET", path);
    std::string body;
    if (res.ok()) {
      base::Result<std::string> text = (*res)->ReadAll();
      if (text.ok()) body = *text;
    }
    cancel();
    return body;
  }

  std::string home() const { return home_.path().string(); }
  // Folders live under work_, apart from the daemon's home. create_directories does nothing for a
  // folder that exists, so the same name gives back the same path.
  std::string dir(const std::string& name) const {
    std::filesystem::path p = work_.path() / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

 private:
  // daemon_ is declared last, so it is destroyed first, before the two directories it works in.
  base::TempDir home_, work_;
  std::unique_ptr<e2e::Daemon> daemon_;
};

// GitInit makes dir a git repository without reading the user's git setup.
void GitInit(const std::string& dir) {
  base::Command git({"git", "init", "-q", dir});
  // The environment is replaced as a whole. Global and system git config are shut out, PATH is
  // kept minimal, and HOME is the repository itself, so git finds no user files.
  git.env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/bin:/bin",
             "HOME=" + dir};
  // base::Error is true on failure, so a failed git init stops the calling test.
  ASSERT_FALSE(git.Run(base::Background()));
}

// ProjectID is the ID in an "added project NAME (ID) at PATH" line.
std::string ProjectID(const std::string& added) {
  // For "added project plain (proj-X) at /p", open is the index of " (". Then open + 2 lands on
  // 'p', and the length close - open - 2 ends just before ')'. If either marker is missing, the
  // result is "", which the equality checks that follow then reject.
  size_t open = added.find(" (proj-");
  size_t close = added.find(") at ");
  if (open == std::string::npos || close == std::string::npos) return "";
  return added.substr(open + 2, close - open - 2);
}

TEST(ProjectCommandsE2ETest, AddRenameRefreshRemove) {
  CliDaemon d(false);
  ASSERT_TRUE(d);
  e2e::Run empty = d.Run({"project", "list"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  // With no projects, the list prints its header alone.
  EXPECT_EQ(empty.out, "ID  NAME  STATE  WORKSTREAMS  PATH\n");

  const std::string plain = d.dir("plain");
  const std::string repo = d.dir("repo");
  e2e::Run added = d.Run({"project", "add", plain});
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string plain_id = ProjectID(added.out);
  EXPECT_EQ(added.out, "added project plain (" + plain_id + ") at " + plain + "\n");
  // The ID is "proj-" followed by 16 lowercase hex digits.
  EXPECT_THAT(plain_id, MatchesRegex("proj-[0-9a-f]{16}"));
  added = d.Run({"project", "add", repo, "-name", "The repo"});
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string repo_id = ProjectID(added.out);
  EXPECT_EQ(added.out, "added project The repo (" + repo_id + ") at " + repo + "\n");

  // -json is the daemon's own answer, byte for byte.
  e2e::Run json = d.Run({"project", "list", "-json"});
  // The CLI's output equals the daemon's body with its trailing newlines trimmed and exactly one
  // added back.
  EXPECT_EQ(json.out, std::string(base::TrimRight(d.Get("/api/projects"), "\n")) + "\n");

  // git init runs after the add, so only refresh can find that the folder is now git-backed.
  GitInit(repo);
  // refresh accepts a project name here and an ID in the next call.
  EXPECT_EQ(d.Run({"project", "refresh", "The repo"}).out,
            "refreshed project The repo (" + repo_id + "): git-backed\n");
  EXPECT_EQ(d.Run({"project", "refresh", plain_id}).out,
            "refreshed project plain (" + plain_id + "): not git-backed\n");
  // rename takes the old name first. The project is "Plain" from here on.
  EXPECT_EQ(d.Run({"project", "rename", "plain", "Plain"}).out,
            "renamed project plain to Plain (" + plain_id + ")\n");
  // A folder moved away is told as such, not as one without git.
  const std::string moved = d.dir("moved") + "/here";
  std::filesystem::rename(plain, moved);
  e2e::Run gone = d.Run({"project", "refresh", "Plain"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "tessavine: the folder of project \"Plain\" is gone: stat " + plain +
                          ": no such file or directory\n");
  // The folder is put back so the later add and remove see it in place.
  std::filesystem::rename(moved, plain);

  // Adding a path that is already a project fails with 1.
  e2e::Run again = d.Run({"project", "add", plain});
  EXPECT_EQ(again.code, 1);
  // "x" is created by d.dir but "nope" is not, so the path does not exist.
  e2e::Run missing = d.Run({"project", "add", d.dir("x") + "/nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "tessavine: path does not exist\n");

  EXPECT_EQ(d.Run({"project", "remove", "Plain"}).out, "removed project Plain (" + plain_id + ")\n");
  // delete is accepted like remove, and with -json it prints nothing on success.
  e2e::Run del = d.Run({"project", "delete", repo_id, "-json"});
  EXPECT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(del.out, "");
  EXPECT_EQ(d.Run({"project", "list"}).out, "ID  NAME  STATE  WORKSTREAMS  PATH\n");
  // Removing a project leaves its folder on disk.
  EXPECT_TRUE(std::filesystem::exists(plain));  // its files stay
}

// The demo daemon's tree, from the seed: proj-tessavine holds ws-tv-docs
// (sessions running, waiting and stopped); proj-notes has no workstream;
// the fake and core providers both create workstreams.

TEST(ProviderCommandsE2ETest, ListWithCapabilities) {
  CliDaemon d(true);
  ASSERT_TRUE(d);
  e2e::Run list = d.Run({"provider", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  // The columns are padded to the widest cell. A provider with no reason shows "-", and its
  // capabilities are printed space-separated.
  EXPECT_EQ(list.out,
            "ID    LABEL          STATE      REASON  CAPABILITIES\n"
            "fake  Fake Provider  available  -       maxConcurrentSessions=3 oneOffPrompt "
            "openModes=[\"terminal\"] sessionRestart sessionStartStop\n");
  EXPECT_EQ(d.Run({"provider", "list", "-json"}).out,
            std::string(base::TrimRight(d.Get("/api/providers"), "\n")) + "\n");
}

TEST(WorkstreamCommandsE2ETest, CreateOpenNoteRemove) {
  CliDaemon d(true);
  ASSERT_TRUE(d);
  // The demo offers two workstream providers: one must be named.
  e2e::Run several = d.Run({"workstream", "create", "-project", "notes", "-name", "scratch"});
  // A missing required flag is a usage error (code 2), and the message lists each candidate as id
  // (label).
  EXPECT_EQ(several.code, 2);
  EXPECT_THAT(several.err, StartsWith("tessavine: -provider is required when a project offers "
                                      "several: fake (Fake Provider), core (Default)\n"));
  e2e::Run created = d.Run(
      {"workstream", "create", "-project", "notes", "-name", "scratch", "-provider", "fake",
       "-config", "{\"branch\":\"scratch\"}"});
  ASSERT_EQ(created.code, 0) << created.err;
  // The workstream ID is not known in advance, so the regex accepts any text after "creating-".
  EXPECT_THAT(created.out, MatchesRegex("creating workstream scratch \\(creating-[^)]+\\) in notes "
                                        "via fake\nfollow it with \"tessavine workstream list\" or "
                                        "\"tessavine events\"\n"));
  // Malformed -config JSON is a usage error (code 2).
  e2e::Run bad = d.Run({"workstream", "create", "-project", "notes", "-config", "{\"a\":"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, StartsWith("tessavine: -config is not valid JSON\n"));

  // An unknown open mode fails with 1, and the error lists the modes that are on offer.
  e2e::Run nope = d.Run({"workstream", "open", "docs pass", "-mode", "nope"});
  EXPECT_EQ(nope.code, 1);
  EXPECT_THAT(nope.err, HasSubstr(" \u2014 modes on offer: "));

  // Removing a workstream with running sessions fails and names each session with its state.
  e2e::Run busy = d.Run({"workstream", "remove", "docs pass"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_THAT(busy.err, HasSubstr("  Update the API reference (running)\n"));
  EXPECT_THAT(busy.err, HasSubstr("tessavine: retry with --force to stop them and remove anyway\n"));
  // delete with -force goes ahead past the running sessions. -keep-files is passed as well.
  e2e::Run forced = d.Run({"workstream", "delete", "docs pass", "-force", "-keep-files"});
  EXPECT_EQ(forced.out, "removed workstream docs pass (ws-tv-docs)\n") << forced.err;
}

TEST(SessionCommandsE2ETest, ListAgentsAndNew) {
  CliDaemon d(true);
  ASSERT_TRUE(d);
  e2e::Run list = d.Run({"session", "list", "-project", "tessavine", "-workstream", "docs pass"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, StartsWith("ID "));
  // The session ID and name sit in space-padded columns.
  EXPECT_THAT(list.out, ContainsRegex("sess-tv-docs-lint +Fix docs lint "));
  e2e::Run agents = d.Run({"session", "agents", "-workstream", "ws-tv-docs"});
  EXPECT_THAT(agents.out, StartsWith("AGENT      LABEL           PROVIDER  PROVIDER LABEL\n"
                                     "claude     Claude Code     fake      Fake Provider\n"));
  // With no -agent, the candidates are listed as provider/agent (label).
  e2e::Run several = d.Run({"session", "new", "-workstream", "ws-tv-docs"});
  EXPECT_EQ(several.code, 2);
  EXPECT_THAT(several.err, StartsWith("tessavine: -agent is required when a workstream offers "
                                      "several: fake/claude (Claude Code), fake/codex (Codex), "
                                      "fake/opencode (OpenCode), fake/sandboxed (Sandboxed demo)\n"));
  // A bare agent name is accepted when one provider offers it.
  e2e::Run created = d.Run({"session", "new", "-workstream", "ws-tv-docs", "-agent", "codex"});
  EXPECT_EQ(created.out, "creating a codex session in docs pass via fake\nfollow it with "
                         "\"tessavine session list\" or \"tessavine events\"\n")
      << created.err;
  // A project without workstreams lists an empty JSON array.
  e2e::Run none = d.Run({"session", "list", "-project", "notes", "-json"});
  EXPECT_EQ(none.out, "[]\n");
}

TEST(SessionCommandsE2ETest, ControlPromptRenameRemove) {
  CliDaemon d(true);
  ASSERT_TRUE(d);
  // line asserts a zero exit and returns stdout, for the commands that must succeed.
  auto line = [&](std::vector<std::string> args) {
    e2e::Run r = d.Run(std::move(args));
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  // A session can be named by its display name as well as by its ID.
  EXPECT_EQ(line({"session", "start", "Fix docs lint"}), "started session Fix docs lint (sess-tv-docs-lint)\n");
  // The words are joined with a space into "café now": 8 characters, although 'é' takes two bytes
  // in UTF-8, which would make 9 bytes.
  EXPECT_EQ(line({"session", "prompt", "sess-tv-docs-live", "caf\u00e9", "now"}),
            "sent 8 characters to session Update the API reference (sess-tv-docs-live)\n");
  // With no prompt words, the prompt comes from stdin. "from stdin\r\n\n" counts 10 characters, so
  // the trailing CR and LF are dropped.
  e2e::Run piped = d.RunInput({"session", "prompt", "sess-tv-docs-live"}, "from stdin\r\n\n");
  EXPECT_EQ(piped.out, "sent 10 characters to session Update the API reference (sess-tv-docs-live)\n")
      << piped.err;
  EXPECT_EQ(line({"session", "key", "sess-tv-docs-live", "enter"}),
            "sent enter to session Update the API reference (sess-tv-docs-live)\n");
  // An unknown key name fails with 1 and quotes the key.
  e2e::Run key = d.Run({"session", "key", "sess-tv-docs-live", "pgup"});
  EXPECT_EQ(key.code, 1);
  EXPECT_THAT(key.err, StartsWith("tessavine: \"pgup\": unknown key"));
  EXPECT_EQ(line({"session", "rename", "sess-tv-docs-live", "API docs"}),
            "renamed session sess-tv-docs-live to API docs\n");
  // -clear finds the session by the name set just before, then drops it.
  EXPECT_EQ(line({"session", "rename", "-clear", "API docs"}),
            "cleared the name of session sess-tv-docs-live\n");
  // stop prints a line when it begins and another when the session has stopped.
  EXPECT_EQ(line({"session", "stop", "sess-tv-docs-live"}),
            "stopping session Update the API reference (sess-tv-docs-live)\u2026\n"
            "stopped session Update the API reference (sess-tv-docs-live)\n");
  EXPECT_EQ(line({"session", "restart", "sess-tv-docs-live", "-fresh"}),
            "restarting session Update the API reference (sess-tv-docs-live)\n");
  EXPECT_EQ(line({"session", "remove", "Check broken links"}),
            "removed session Check broken links (sess-tv-docs-links)\n");
  EXPECT_EQ(line({"session", "delete", "sess-tv-docs-toc", "-json"}), "");

  // Stdin of only a newline leaves an empty prompt, which is a usage error.
  e2e::Run empty = d.RunInput({"session", "prompt", "sess-tv-docs-ask"}, "\n");
  EXPECT_EQ(empty.code, 2);
  // The session "nobody" does not exist, yet the JSON error is what is reported, so -config is
  // checked first.
  e2e::Run malformed = d.Run({"session", "restart", "nobody", "-config", "{"});
  EXPECT_EQ(malformed.code, 2);
  EXPECT_THAT(malformed.err, StartsWith("tessavine: -config is not valid JSON\n"));
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// `events | head -1`: once head has its line and goes, events notices at
// once (the daemon sends nothing more here), says why and fails.
TEST(EventsCommandE2ETest, EndsWhenItsReaderGoes) {
  // The plain daemon is used, so the event stream stays quiet after its first line.
  CliDaemon d(/*demo=*/false);
  ASSERT_TRUE(d);
  // bash receives the program as $0 and the home as $1. head's output is thrown away, and
  // PIPESTATUS[0] prints the exit status of events rather than that of head.
  base::Command pipeline({"/bin/bash", "-c",
                          "\"$0\" events -home-dir \"$1\" | head -1 >/dev/null; "
                          "echo \"${PIPESTATUS[0]}\"",
                          e2e::Tessavine(), d.home()});
  pipeline.stdout_io = base::Stdio::Buffer(1 << 16);
  pipeline.stderr_io = base::Stdio::Buffer(1 << 16);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  base::Error err = pipeline.Run(ctx);
  cancel();
  // The pipeline ends with echo, so it succeeds whatever events returns. The status of events is
  // checked through stdout.
  ASSERT_FALSE(err) << err.message() << "\n" << pipeline.stderr_buffer();
  // events must exit 1 once its reader is gone.
  EXPECT_EQ(pipeline.stdout_buffer(), "1\n") << "the exit status of events";
  EXPECT_THAT(pipeline.stderr_buffer(), HasSubstr("tessavine: writing the event: broken pipe"));
}

// The token from the environment with -addr, where another user listens
// (the daemon there died and nobody took its port): that listener gets the
// request line of each command, and neither the token nor a body; each
// command says what listens there and ends as when no daemon runs.
TEST(ForeignListenerE2ETest, EnvironmentTokenGoesToNoOtherUser) {
  // Port 0 lets the system pick a free port, and addr() reports the one chosen.
  auto stranger = e2e::Stranger::Start("127.0.0.1:0");
  ASSERT_TRUE(stranger.ok()) << stranger.error();
  // The check needs a listener owned by a different uid. Run as the same user, it proves nothing.
  if ((*stranger)->uid() == ::geteuid()) GTEST_SKIP() << "needs root and the user nobody";
  base::TempDir home, project;
  const std::string addr = (*stranger)->addr();
  // The token is a fixed string so the listener's input can be searched for it.
  const std::string token = "pinned-token-of-the-daemon";
  const std::string want = base::Sprintf(
      "tessavine: no daemon is running at http://%s (%s belongs to another user (uid %d); no token "
      "or request body was sent to it)\n"
      "tessavine: start a daemon with \"tessavine serve\"",
      addr, addr, (*stranger)->uid());
  const std::vector<std::vector<std::string>> commands = {
      {"project", "list"}, {"project", "add", project.path().string()}, {"events"}};
  // args is a copy, so the flags added below do not change commands.
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    args.insert(args.end(), {"-addr", addr, "-home-dir", home.path().string()});
    // The token comes from TESSAVINE_API_TOKEN, with no daemon.json in the empty home.
    e2e::Run run = e2e::RunTessavine(args, {"TESSAVINE_API_TOKEN=" + token});
    // Code 3 is what each command ends with here, the same as when no daemon runs.
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(want));
  }
  // One connection is expected per command, three in all.
  ASSERT_TRUE(base::WaitUntil([&] { return (*stranger)->Connections() == 3; }))
      << (*stranger)->Connections();
  // The listener must hold only the request line and Host header of each of the three commands, in
  // order: no other header and no body.
  const std::string host = "HTTP/1.1\r\nHost: " + addr + "\r\n";
  EXPECT_EQ((*stranger)->Received(),
            "GET /api/projects " + host + "POST /api/projects " + host + "GET /api/events " + host);
  EXPECT_THAT((*stranger)->Received(), Not(HasSubstr(token)));
  // The project path would only travel in the POST body, so its absence shows no body was sent.
  EXPECT_THAT((*stranger)->Received(), Not(HasSubstr(project.path().string())));
}

// OwnSpellings are the first address of this machine's interfaces other
// than loopback, of each family, and the machine's host name when it
// resolves to an address of this machine: spellings of this machine that
// no text rule knows.
std::vector<std::string> OwnSpellings(bool v6) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    // seen is indexed by family == AF_INET6 (0 for IPv4, 1 for IPv6), which keeps only the first
    // usable address of each family.
    bool seen[2] = {false, false};
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      const int family = i->ifa_addr->sa_family;
      // Interfaces with other families are skipped, and IPv6 is skipped when the listener is IPv4
      // only.
      if ((family != AF_INET && family != AF_INET6) || (family == AF_INET6 && !v6)) continue;
      char text[NI_MAXHOST];
      // NI_NUMERICHOST gives the address as digits, never as a name from a lookup.
      if (::getnameinfo(i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6),
                        text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        continue;
      std::optional<base::IP> ip = base::ParseIP(text);  // no zone: not link-local
      if (!ip || base::IsLoopback(*ip) || seen[family == AF_INET6]) continue;
      seen[family == AF_INET6] = true;
      // IPv6 goes in brackets so that ":port" can be appended after it.
      out.push_back(family == AF_INET6 ? "[" + std::string(text) + "]" : text);
    }
    ::freeifaddrs(list);
  }
  // One byte is left out of the size given to gethostname, so the zeroed buffer always ends in a
  // terminator.
  char name[256] = {};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = v6 ? AF_UNSPEC : AF_INET;
  addrinfo* found = nullptr;
  if (::gethostname(name, sizeof name - 1) == 0 &&
      ::getaddrinfo(name, nullptr, &hints, &found) == 0) {
    // here starts true only when the lookup found something. It then stays true only if every
    // resolved address is on this machine.
    bool here = found != nullptr;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      std::optional<base::IP> ip = base::IPOf(a->ai_addr, a->ai_addrlen);
      here = here && ip && base::OnThisMachine(*ip);
    }
    ::freeaddrinfo(found);
    if (here) out.emplace_back(name);
  }
  return out;
}

// However the address of this machine is written, another user's listener
// there gets the request line and neither the token nor the body, and the
// command ends as when no daemon runs.
TEST(ForeignListenerE2ETest, EverySpellingOfThisMachineIsVetted) {
  // On every address, both families, where the machine has IPv6.
  auto stranger = e2e::Stranger::Start("[::]:0");
  // A listener on "[::]" means the machine has IPv6. Otherwise the listener falls back to all IPv4
  // addresses.
  const bool v6 = stranger.ok();
  if (!v6) stranger = e2e::Stranger::Start("0.0.0.0:0");
  ASSERT_TRUE(stranger.ok()) << stranger.error();
  if ((*stranger)->uid() == ::geteuid()) GTEST_SKIP() << "needs root and the user nobody";
  const std::string& addr = (*stranger)->addr();
  // The port is the text after the last ':', which also works for a bracketed IPv6 address such as
  // "[::]:PORT".
  const std::string port = addr.substr(addr.rfind(':') + 1);
  std::vector<std::string> hosts = {"0.0.0.0", "127.1", "2130706433", "0x7f000001",
                                    "127.000.000.001"};
  if (v6) hosts.insert(hosts.end(), {"[::ffff:127.0.0.1]", "[0:0:0:0:0:0:0:1]", "[::]"});
  // The machine's own interface addresses and host name are added to the fixed spellings.
  for (const std::string& own : OwnSpellings(v6)) hosts.push_back(own);
  base::TempDir home, project;
  const std::string token = "pinned-token-of-the-daemon";
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    const std::string at = host + ":" + port;
    e2e::Run run =
        e2e::RunTessavine({"project", "add", project.path().string(), "-addr", at, "-home-dir",
                           home.path().string()},
                          {"TESSAVINE_API_TOKEN=" + token});
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "");
    // The error quotes the address as given, then names the resolved listener and its owner.
    EXPECT_THAT(run.err, StartsWith("tessavine: no daemon is running at http://" + at + " ("));
    EXPECT_THAT(run.err, HasSubstr(base::Sprintf(":%s belongs to another user (uid %d); no token "
                                                 "or request body was sent to it)\n",
                                                 port, (*stranger)->uid())));
  }
  // Each host makes at least one connection, so the check waits for at least as many connections
  // as hosts rather than an exact count.
  ASSERT_TRUE(base::WaitUntil([&] {
    return (*stranger)->Connections() >= static_cast<int>(hosts.size());
  })) << (*stranger)->Connections();
  EXPECT_THAT((*stranger)->Received(), Not(HasSubstr(token)));
  EXPECT_THAT((*stranger)->Received(), Not(HasSubstr(project.path().string())));
}

// localhost is two addresses: when another user holds the port on
// 127.0.0.1 and the daemon listens on [::1], the command goes on to the
// daemon, and the other user's listener has the request line alone.
TEST(ForeignListenerE2ETest, LocalhostGoesOnPastAnotherUsersListener) {
  base::TempDir home;
  e2e::DaemonOptions options;
  // Port 0 lets the system choose the daemon's port on IPv6 loopback.
  options.addr = "[::1]:0";
  auto d = e2e::Daemon::Start(home.path().string(), options);
  // Without IPv6 loopback there is nothing to test, so the test is skipped.
  if (!d.ok()) GTEST_SKIP() << "no daemon on [::1]: " << d.error();
  const std::string& recorded = (*d)->state().address;
  const std::string port = recorded.substr(recorded.rfind(':') + 1);
  // The other user takes the same port number on IPv4 loopback.
  auto stranger = e2e::Stranger::Start("127.0.0.1:" + port);
  ASSERT_TRUE(stranger.ok()) << stranger.error();
  if ((*stranger)->uid() == ::geteuid()) GTEST_SKIP() << "needs root and the user nobody";
  base::TempDir elsewhere;  // no daemon.json: the token comes from the environment
  // localhost is given as the address, so the command meets both listeners on the same port.
  e2e::Run run = e2e::RunTessavine(
      {"project", "list", "-json", "-addr", "localhost:" + port, "-home-dir",
       elsewhere.path().string()},
      {"TESSAVINE_API_TOKEN=" + (*d)->token()});
  // The command succeeds through the daemon on [::1] and prints its project list.
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\"projects\""));
  // The other user's listener sees exactly one connection.
  ASSERT_TRUE(base::WaitUntil([&] { return (*stranger)->Connections() == 1; }));
  // That connection carries the request line and Host header only, never the token or a body.
  EXPECT_EQ((*stranger)->Received(),
            "GET /api/projects HTTP/1.1\r\nHost: localhost:" + port + "\r\n");
}

}  // namespace
}  // namespace tv
