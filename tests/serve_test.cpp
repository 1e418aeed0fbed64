// End to end: `tessavine serve` started, refused and stopped as a user or
// ensure-running would.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiclient/apiclient.h"
#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/strings.h"
#include "base/testing.h"
#include "daemonstate/daemonstate.h"
#include "fixture/daemon.h"
#include "persist/persist.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using e2e::Daemon;
using e2e::DaemonOptions;
using e2e::RunTessavine;

std::unique_ptr<Daemon> MustStart(const base::TempDir& home, DaemonOptions options = {}) {
  base::Result<std::unique_ptr<Daemon>> d = Daemon::Start(home.path().string(), options);
  if (!d.ok()) ADD_FAILURE() << d.error().message();
  return d.ok() ? std::move(*d) : nullptr;
}

std::string Environ(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServeTest, FreshHomeStartsServesAndStopsClean) {
  base::TempDir home;
  auto d = MustStart(home);
  ASSERT_TRUE(d);

  EXPECT_TRUE(fs::exists(home.path() / "agents.json"));
  EXPECT_FALSE(fs::exists(home.path() / "state.json"));  // nothing changed yet
  struct stat st {};
  ASSERT_EQ(::stat((home.path() / "daemon.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second write added the state path.
  EXPECT_EQ(d->state().state_path, (home.path() / "state.json").string());
  EXPECT_EQ(d->state().pid, d->pid());
  EXPECT_EQ(d->token().size(), 64u);

  std::string err = d->Stderr();
  EXPECT_THAT(err, HasSubstr("msg=\"API token generated for this startup\" length=64"));
  EXPECT_THAT(err, HasSubstr("msg=\"loaded persisted state\" dir=" + home.path().string() +
                             " projects=0"));
  EXPECT_THAT(err, HasSubstr("msg=\"Tessavine daemon listening\" url=" + d->base_url()));
  const std::string block = d->Stdout();
  EXPECT_THAT(block, StartsWith("running\n  address:    " + d->state().address +
                                "\n  pid:        " + std::to_string(d->pid()) + "\n"));
  EXPECT_THAT(block, HasSubstr("\n  daemon:     " + (home.path() / "daemon.json").string() +
                               "\n  state:      " + (home.path() / "state.json").string() + "\n"));
  EXPECT_THAT(err + block, Not(HasSubstr(d->token())));

  base::Result<apiclient::Client::HelloReply> hello =
      apiclient::New(d->state().address, d->token()).Hello(base::Background());
  EXPECT_TRUE(hello.ok()) << hello.error().message();

  EXPECT_EQ(d->Stop(), 0) << d->Stderr();
  EXPECT_THAT(d->Stderr(), HasSubstr("msg=\"shutting down\""));
  EXPECT_THAT(d->Stderr(), Not(HasSubstr("daemon exited")));
  EXPECT_FALSE(fs::exists(home.path() / "daemon.json"));
}

// A crash mid-write leaves temporaries of the daemon's own files behind;
// the next start removes them, and nothing else.
TEST(ServeTest, StartRemovesTemporariesLeftByACrash) {
  base::TempDir home;
  const char* const leftovers[] = {".state.json-2876135.tmp",   ".agents.json-1.tmp",
                                   "daemon-3410.json.tmp",      ".settings.json-77.tmp",
                                   "local-provider.json.tmp",   ".zorvane-provider.json-5.tmp"};
  const char* const kept[] = {".state.json-x1.tmp", "notes.tmp", ".other.json-1.tmp"};
  for (const char* name : leftovers) std::ofstream(home.path() / name) << "{\"cut";
  for (const char* name : kept) std::ofstream(home.path() / name) << "mine";
  auto d = MustStart(home);
  ASSERT_TRUE(d);
  for (const char* name : leftovers) {
    EXPECT_FALSE(fs::exists(home.path() / name)) << name;
    EXPECT_THAT(d->Stderr(), HasSubstr((home.path() / name).string())) << name;
  }
  for (const char* name : kept) EXPECT_TRUE(fs::exists(home.path() / name)) << name;
  EXPECT_EQ(d->Stop(), 0) << d->Stderr();
}

// Starting empty over a records file it cannot read would hide the sessions
// it names, leave their agents running and overwrite the file at the next
// create: the daemon refuses to start instead, and the file stays as it was.
TEST(ServeTest, DamagedRecordsFileStopsTheStart) {
  const std::string session =
      R"({"id":"sess-1","title":"Session 1","agent":"claude","target":"tv-1",)"
      R"("agentSessionId":"1","model":""})";
  const struct {
    const char* file;
    std::string whole;
  } cases[] = {
      {"local-provider.json",
       "[\n  {\n    \"projectId\": \"proj-1\",\n    \"workingDir\": \"/w\",\n"
       "    \"sessions\": [" + session + "]\n  }\n]"},
      {"zorvane-provider.json",
       R"({"version":1,"records":[{"container":{"Name":"zorvane-claude-1","Directory":"/w"}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    base::TempDir home;
    const fs::path file = home.path() / c.file;
    const std::string cut = c.whole.substr(0, c.whole.size() / 2);
    std::ofstream(file) << cut;
    e2e::Run run =
        RunTessavine({"serve", "-home-dir", home.path().string(), "-addr", "127.0.0.1:0"});
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("registering providers"));
    EXPECT_THAT(run.err, HasSubstr(file.string()));
    EXPECT_THAT(run.err, ::testing::ContainsRegex("line [0-9]+, column [0-9]+"));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), cut);
    EXPECT_FALSE(fs::exists(home.path() / "daemon.json"));
  }
}

TEST(ServeTest, PinnedTokenLeavesTheEnvironment) {
  base::TempDir home;
  const std::string pinned = "pinned-token-of-the-test-0123456789";
  DaemonOptions options;
  options.env = {"TESSAVINE_API_TOKEN=  " + pinned + "\n"};
  auto d = MustStart(home, options);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->token(), pinned);
  EXPECT_THAT(d->Stderr(), HasSubstr("msg=\"API token pinned from TESSAVINE_API_TOKEN\" length=" +
                                     std::to_string(pinned.size())));
  EXPECT_THAT(d->Stderr(), Not(HasSubstr(pinned)));
  // The value is gone even from the process's first environment block.
  EXPECT_THAT(Environ(d->pid()), Not(HasSubstr(pinned)));
  EXPECT_EQ(d->Stop(), 0);
}

// Variable is name's entry ("NAME=value") in the environment block env
// (NUL-separated, as /proc shows it); empty when absent. The loader parses
// GLIBC_TUNABLES in that block in place, ending each tunable with a NUL: the
// pieces that follow it are joined again.
std::string Variable(const std::string& env, const std::string& name) {
  std::string found;
  for (const std::string& entry : base::Split(env, std::string_view("\0", 1))) {
    if (!found.empty() && entry.starts_with("glibc.")) {
      found += ":" + entry;
    } else if (!found.empty()) {
      break;
    } else if (entry.starts_with(name + "=")) {
      found = entry;
    }
  }
  return found;
}

// BridgeUnder is the pid of a session bridge whose command line names a path
// under dir; 0 when there is none.
int BridgeUnder(const fs::path& dir) {
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    base::Result<std::string> cmdline = base::ReadFile(e.path() / "cmdline");
    if (cmdline.ok() && base::Contains(*cmdline, std::string("bridge\0serve\0", 13)) &&
        base::Contains(*cmdline, dir.string())) {
      return pid;
    }
  }
  return 0;
}

// The daemon runs with glibc's per-thread malloc caches off unless the user
// set them, and its children get the user's GLIBC_TUNABLES as they were.
// Started again for them or not, it keeps its name, which pgrep, ps -C and
// killall look for.
// A daemon whose program file is gone by the time it starts again for its
// malloc settings runs again through /proc/self/exe, and keeps its name all
// the same.
TEST(ServeTest, ADaemonWhoseFileIsGoneKeepsItsName) {
  base::TempDir dir;
  const fs::path copy = dir.path() / "tessavine";
  fs::copy_file(e2e::Tessavine(), copy);
  const fs::path wrapper = dir.path() / "run-unlinked";
  ASSERT_FALSE(base::WriteFile(wrapper.string(),
                               "#!/bin/sh\nexec 7<\"" + copy.string() + "\"\nrm \"" +
                                   copy.string() + "\"\nexec /proc/self/fd/7 \"$@\"\n"));
  fs::permissions(wrapper, fs::perms::owner_all);
  base::ScopedEnv tunables("GLIBC_TUNABLES", std::nullopt);
  DaemonOptions options;
  options.program = wrapper.string();
  auto d = Daemon::Start((dir.path() / "home").string(), options);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_FALSE(fs::exists(copy));
  base::Result<std::string> comm = base::ReadFile("/proc/" + std::to_string((*d)->pid()) + "/comm");
  EXPECT_EQ(comm.ok() ? *comm : "", "tessavine\n");
}

TEST(ServeTest, MallocTunablesReachTheDaemonButNotItsChildren) {
  const struct {
    std::optional<std::string> user;
    std::string daemon, child;
  } cases[] = {
      {std::nullopt, "GLIBC_TUNABLES=glibc.malloc.tcache_count=0", ""},
      {"glibc.malloc.perturb=0", "GLIBC_TUNABLES=glibc.malloc.perturb=0:glibc.malloc.tcache_count=0",
       "GLIBC_TUNABLES=glibc.malloc.perturb=0"},
      {"glibc.malloc.tcache_count=3", "GLIBC_TUNABLES=glibc.malloc.tcache_count=3",
       "GLIBC_TUNABLES=glibc.malloc.tcache_count=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("(unset)"));
    base::TempDir home;
    fs::create_directories(home.path() / "run");
    fs::create_directories(home.path() / "claude");
    fs::create_directories(home.path() / "proj");
    base::ScopedEnv tunables("GLIBC_TUNABLES", c.user);
    base::ScopedEnv path("PATH", std::string(TV_FAKES) + ":/usr/bin:/bin");
    base::ScopedEnv run("XDG_RUNTIME_DIR", (home.path() / "run").string());
    base::ScopedEnv claude("CLAUDE_CONFIG_DIR", (home.path() / "claude").string());
    auto d = MustStart(home);
    ASSERT_TRUE(d);
    EXPECT_EQ(Variable(Environ(d->pid()), "GLIBC_TUNABLES"), c.daemon);
    base::Result<std::string> comm = base::ReadFile("/proc/" + std::to_string(d->pid()) + "/comm");
    EXPECT_EQ(comm.ok() ? *comm : "", "tessavine\n");

    base::Result<e2e::Answer> added = e2e::Request(
        *d, "POST", "/api/projects", base::DumpJson({{"path", (home.path() / "proj").string()}}));
    ASSERT_TRUE(added.ok() && added->status == 201);
    const std::string sessions = "/api/projects/" + added->json().value("id", "") +
                                 "/workstreams/" + added->json()["workstreams"][0].value("id", "") +
                                 "/sessions";
    base::Result<e2e::Answer> created =
        e2e::Request(*d, "POST", sessions, R"({"providerId":"local","optionId":"claude"})");
    ASSERT_TRUE(created.ok() && created->status == 202);
    int bridge = 0;
    ASSERT_TRUE(base::WaitUntil([&] { return (bridge = BridgeUnder(home.path())) != 0; }));
    const std::string env = Environ(bridge);
    EXPECT_EQ(Variable(env, "GLIBC_TUNABLES"), c.child);
    // Nor the data folder's lock: no descriptor of it reaches a child.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(bridge) + "/fd", ec))
      EXPECT_NE(fs::read_symlink(fd.path(), ec), home.path() / "daemon.lock");
    EXPECT_EQ(Variable(env, "TESSAVINE_MALLOC_TUNED"), "");
    // Once started, the session is removed and takes its bridge along.
    std::string id;
    ASSERT_TRUE(base::WaitUntil([&] {
      base::Result<e2e::Answer> listed = e2e::Request(*d, "GET", "/api/projects");
      if (!listed.ok()) return false;
      const base::Json projects = listed->json();
      for (const base::Json& s : projects["projects"][0]["workstreams"][0]["sessions"])
        if (s.value("state", "") != "starting") id = s.value("id", "");
      return !id.empty();
    }));
    EXPECT_EQ(e2e::Request(*d, "DELETE", sessions + "/" + id)->status, 204);
    EXPECT_TRUE(base::WaitUntil([&] { return ::kill(bridge, 0) != 0; }));
    EXPECT_EQ(d->Stop(), 0);
  }
}

// AgentHome is a home folder whose daemons run the agent programs of its
// bin/ (first on PATH), keep their bridges' sockets in run/ and claude's
// files in claude/, and work in proj/.
struct AgentHome {
  base::TempDir home;
  const bool made = [this] {
    for (const char* dir : {"run", "claude", "proj", "bin"})
      fs::create_directories(home.path() / dir);
    return true;
  }();
  base::ScopedEnv path{"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"};
  base::ScopedEnv run{"XDG_RUNTIME_DIR", (home.path() / "run").string()};
  base::ScopedEnv config{"CLAUDE_CONFIG_DIR", (home.path() / "claude").string()};
};

// Call is d's answer to one request: status 0 and the error as the body
// when there is none.
e2e::Answer Call(const Daemon& d, const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt) {
  base::Result<e2e::Answer> a = e2e::Request(d, method, path, std::move(body));
  return a.ok() ? *a : e2e::Answer{0, a.error().message()};
}

// SessionsOf adds dir as a project of d and gives the path of its
// workstream's sessions; "" when that fails.
std::string SessionsOf(const Daemon& d, const fs::path& dir) {
  const e2e::Answer added =
      Call(d, "POST", "/api/projects", base::DumpJson({{"path", dir.string()}}));
  EXPECT_EQ(added.status, 201) << added.body;
  if (added.status != 201) return "";
  return "/api/projects/" + added.json().value("id", "") + "/workstreams/" +
         added.json()["workstreams"][0].value("id", "") + "/sessions";
}

// WriteStubbornAgent makes the claude of home/bin an agent that ignores
// SIGTERM; its parent, the program the bridge runs, notes each SIGTERM in
// home/signals, once it has said both their pids in home/agents (a line a
// start). False when it could not be written.
bool WriteStubbornAgent(const fs::path& home) {
  if (base::Error err = base::WriteFile(
          (home / "bin" / "claude").string(),
          base::Sprintf("#!/bin/sh\n"
                        "trap '' TERM\n"
                        "exec 3<&0\n"
                        "'%s/claude' \"$@\" <&3 3<&- &\n"
                        "agent=$!\n"
                        "trap 'echo term >> \"%s\"' TERM\n"
                        "echo \"$$ $agent\" >> '%s'\n"
                        "while kill -0 \"$agent\" 2>/dev/null; do wait \"$agent\"; done\n",
                        TV_FAKES, (home / "signals").string(), (home / "agents").string())))
    return false;
  std::error_code ec;
  fs::permissions(home / "bin" / "claude", fs::perms::owner_all, ec);
  return !ec;
}

// IdleSessionOf waits for the first session of d's only workstream to show
// idle and gives its ID; "" when none did within patience.
std::string IdleSessionOf(const Daemon& d, std::chrono::seconds patience) {
  std::string id;
  (void)base::WaitUntil(
      [&] {
        const base::Json projects = Call(d, "GET", "/api/projects").json();
        for (const base::Json& s : projects["projects"][0]["workstreams"][0]["sessions"])
          if (!s.value("id", "").starts_with("starting-") && s.value("state", "") == "idle")
            id = s.value("id", "");
        return !id.empty();
      },
      patience);
  return id;
}

// A session's state follows its agent's screen whatever the daemon's PATH
// holds: the agent program is needed to start a session, not to read one
// that runs (an agent's self-update takes it away for a moment; a desktop
// launcher's PATH may never have it).
TEST(ServeTest, SessionStateFollowsTheScreenWhateverPathHolds) {
  const struct {
    const char* name;
    bool back;     // the program returns once the session waits
    bool restart;  // a daemon started without it takes over the session
  } cases[] = {
      {"away while the screen changes, then back", true, false},
      {"away for good", false, false},
      {"a daemon started without it", false, true},
  };
  constexpr auto kPatience = std::chrono::seconds(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome at;
    const base::TempDir& home = at.home;
    const fs::path claude = home.path() / "bin" / "claude";
    const fs::path away = home.path() / "claude.away";
    fs::create_symlink(fs::path(TV_FAKES) / "claude", claude);
    auto d = MustStart(home);
    ASSERT_TRUE(d);
    auto call = [&](const std::string& method, const std::string& path,
                    std::optional<std::string> body = std::nullopt) {
      return Call(*d, method, path, std::move(body));
    };
    const std::string sessions = SessionsOf(*d, home.path() / "proj");
    ASSERT_FALSE(sessions.empty());
    ASSERT_EQ(call("POST", sessions, R"({"providerId":"local","optionId":"claude"})").status, 202);
    std::string id, state;
    auto settled = [&](const char* want) {
      return base::WaitUntil(
          [&] {
            const base::Json projects = call("GET", "/api/projects").json();
            for (const base::Json& s : projects["projects"][0]["workstreams"][0]["sessions"]) {
              if (s.value("id", "").starts_with("starting-")) continue;
              id = s.value("id", "");
              state = s.value("state", "");
            }
            return state == want;
          },
          kPatience);
    };
    ASSERT_TRUE(settled("idle")) << state;

    fs::rename(claude, away);
    if (c.restart) {
      ASSERT_EQ(d->Stop(), 0);
      d = MustStart(home);
      ASSERT_TRUE(d);
    }
    // A line holding "ask" keeps the fake on its approval dialog.
    const std::string session = sessions + "/" + id;
    EXPECT_EQ(call("POST", session + "/prompt", R"({"text":"please ask"})").status, 204);
    EXPECT_TRUE(settled("waiting")) << state << "\n" << d->Stderr();
    if (c.back) fs::rename(away, claude);
    EXPECT_EQ(call("POST", session + "/key", R"({"key":"escape"})").status, 204);
    EXPECT_TRUE(settled("idle")) << state << "\n" << d->Stderr();

    EXPECT_EQ(call("DELETE", session).status, 204);
    EXPECT_EQ(d->Stop(), 0) << d->Stderr();
  }
}

// A stop is seen while it runs, whoever asked and whatever the client does:
// the agent here ignores SIGTERM, so the stop lasts until the agent is
// killed, which the test does once it has looked (the bridge would at the
// end of the stop's grace). Meanwhile the session, its workstream and its
// project show "stopping" to the API, the event feed and `session list`;
// input and starts are refused; a second stop waits and answers as the
// first. Then "stopped".
TEST(ServeTest, AStopIsSeenWhileItRuns) {
  enum class Asker { kClientStays, kClientLeaves, kCommandLine };
  const struct {
    const char* name;
    Asker first;
  } cases[] = {
      {"asked over HTTP by a client that waits", Asker::kClientStays},
      {"asked over HTTP by a client that leaves after a second", Asker::kClientLeaves},
      {"asked with session stop", Asker::kCommandLine},
  };
  constexpr auto kPatience = std::chrono::seconds(60);
  AgentHome at;
  const base::TempDir& home = at.home;
  // The agent starts with SIGTERM ignored, and the fake keeps it so. Once
  // it ignores it, it leaves a file named by its pid in stubborn/: a stop
  // sent before then could end at once.
  const fs::path stubborn = home.path() / "stubborn";
  fs::create_directories(stubborn);
  ASSERT_FALSE(base::WriteFile((home.path() / "bin" / "claude").string(),
                               "#!/bin/sh\ntrap '' TERM\n: > '" + stubborn.string() +
                                   "/'$$\nexec '" + std::string(TV_FAKES) + "/claude' \"$@\"\n"));
  fs::permissions(home.path() / "bin" / "claude", fs::perms::owner_all);
  auto d = MustStart(home);
  ASSERT_TRUE(d);
  auto call = [&](const std::string& method, const std::string& path,
                  std::optional<std::string> body = std::nullopt) {
    return Call(*d, method, path, std::move(body));
  };
  auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), e2e::Tessavine());
    args.insert(args.end(), {"-home-dir", home.path().string()});
    auto cmd = std::make_unique<base::Command>(std::move(args));
    cmd->stdout_io = base::Stdio::Buffer(1 << 20);
    cmd->stderr_io = base::Stdio::Buffer(1 << 20);
    EXPECT_FALSE(cmd->Start());
    return cmd;
  };
  auto exit_code = [&](base::Command& cmd) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kPatience);
    const int code = base::ExitCode(cmd.Wait(ctx));
    cancel();
    return code;
  };
  const std::string sessions = SessionsOf(*d, home.path() / "proj");
  ASSERT_FALSE(sessions.empty());
  auto listed_sessions = [&] {
    return call("GET", "/api/projects").json()["projects"][0]["workstreams"][0]["sessions"];
  };
  // states reads the session's, its workstream's and its project's state
  // ("session/workstream runtime/workstream/project"); "" for none.
  auto states = [&](const std::string& id) {
    const base::Json p = call("GET", "/api/projects").json()["projects"][0];
    for (const base::Json& s : p["workstreams"][0]["sessions"]) {
      if (s.value("id", "") != id) continue;
      return s.value("state", "") + "/" + p["workstreams"][0].value("runtimeState", "") + "/" +
             p["workstreams"][0].value("effectiveState", "") + "/" + p.value("effectiveState", "");
    }
    return std::string();
  };
  std::unique_ptr<base::Command> events = cli({"events"});
  // Bridges outlive the daemon: the sessions go, and their agents with them,
  // however the test ends.
  base::Cleanup remove_sessions([&] {
    for (const base::Json& s : listed_sessions())
      call("DELETE", sessions + "/" + s.value("id", ""));
  });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session, idle, whose agent ignores SIGTERM.
    std::error_code ec;
    fs::remove_all(stubborn, ec);
    fs::create_directories(stubborn);
    std::set<std::string> before;
    for (const base::Json& s : listed_sessions()) before.insert(s.value("id", ""));
    ASSERT_EQ(call("POST", sessions, R"({"providerId":"local","optionId":"claude"})").status, 202);
    std::string id;
    ASSERT_TRUE(base::WaitUntil(
        [&] {
          for (const base::Json& s : listed_sessions()) {
            const std::string sid = s.value("id", "");
            if (before.contains(sid) || sid.starts_with("starting-")) continue;
            if (s.value("state", "") != "idle") continue;
            id = sid;
          }
          return !id.empty();
        },
        kPatience))
        << listed_sessions();
    int agent_pid = 0;
    ASSERT_TRUE(base::WaitUntil(
        [&] {
          for (const fs::directory_entry& e : fs::directory_iterator(stubborn, ec))
            agent_pid = std::atoi(e.path().filename().c_str());
          return agent_pid > 0;
        },
        kPatience));
    // Held by its pidfd, the agent is never mistaken for a process that
    // later takes its pid.
    base::UniqueFd agent(static_cast<int>(::syscall(SYS_pidfd_open, agent_pid, 0)));
    ASSERT_TRUE(agent) << "pidfd_open " << agent_pid << ": " << std::strerror(errno);
    const std::string session = sessions + "/" + id;
    // The lines of session stop, the session named by its title (which its
    // screen may set meanwhile) and its ID.
    const std::regex stopping("stopping session .* \\(" + id + "\\)\u2026\n");
    const std::regex stopped("stopping session (.*) \\(" + id +
                             "\\)\u2026\nstopped session \\1 \\(" + id + "\\)\n");

    // The first stop, and the second once the first is seen.
    e2e::Answer first_answer, second_answer;
    std::unique_ptr<base::Command> first_cli, second_cli;
    std::jthread first, second;
    switch (c.first) {
      case Asker::kClientStays:
        first = std::jthread([&] { first_answer = call("POST", session + "/stop"); });
        break;
      case Asker::kClientLeaves:
        first = std::jthread([&] {
          apiclient::Client client = apiclient::New(d->state().address, d->token());
          auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
          base::Result<std::unique_ptr<apiclient::Response>> res =
              client.Do(ctx, "POST", session + "/stop");
          first_answer.status = res.ok() ? (*res)->status() : -1;
          cancel();
        });
        break;
      case Asker::kCommandLine:
        first_cli = cli({"session", "stop", id});
        break;
    }
    std::string seen;
    ASSERT_TRUE(base::WaitUntil(
        [&] { return (seen = states(id)) == "stopping/stopping/stopping/stopping"; }, kPatience))
        << seen;
    // The listing starts first: a command takes longest to come up.
    std::unique_ptr<base::Command> lister = cli({"session", "list"});
    if (c.first == Asker::kClientLeaves) {
      first.join();
      EXPECT_EQ(first_answer.status, -1) << "the client did not leave before the stop ended";
    }
    if (c.first == Asker::kCommandLine) {
      second = std::jthread([&] { second_answer = call("POST", session + "/stop"); });
      EXPECT_TRUE(base::WaitUntil([&] {
        return std::regex_match(first_cli->stdout_buffer(), stopping);
      })) << first_cli->stdout_buffer();
    } else {
      second_cli = cli({"session", "stop", id});
    }
    // What runs meanwhile, while the stop is still under way.
    const std::string refused =
        "session \"" + id + "\": session is stopping; wait for the stop to finish";
    for (const auto& [what, answer] : std::vector<std::pair<std::string, e2e::Answer>>{
             {"text", call("POST", session + "/prompt", R"({"text":"hello"})")},
             {"a key", call("POST", session + "/key", R"({"key":"enter"})")},
             {"a start", call("POST", session + "/start")}}) {
      SCOPED_TRACE(what);
      EXPECT_EQ(answer.status, 409);
      EXPECT_EQ(answer.json().is_object() ? answer.json().value("error", "") : "", refused)
          << answer.body;
    }
    EXPECT_EQ(exit_code(*lister), 0) << lister->stderr_buffer();
    std::string row;
    for (const std::string& line : base::Split(lister->stdout_buffer(), "\n"))
      if (line.starts_with(id + " ")) row = line;
    EXPECT_THAT(row, HasSubstr(" stopping ")) << lister->stdout_buffer();
    EXPECT_TRUE(base::WaitUntil([&] {
      return std::regex_search(events->stdout_buffer(),
                               std::regex("\"id\":\"" + id + "\"[^{}]*\"state\":\"stopping\""));
    }));
    // All of the above ran while the agent held the stop open; now it goes,
    // killed as the bridge kills it at the end of the grace.
    EXPECT_THAT(states(id), StartsWith("stopping/"))
        << "the stop's grace ran out before the test let the agent go";
    EXPECT_EQ(::syscall(SYS_pidfd_send_signal, agent.get(), SIGKILL, nullptr, 0), 0)
        << std::strerror(errno);

    // Once the bridge is done: stopped, and both stops answer alike.
    ASSERT_TRUE(base::WaitUntil(
        [&] { return (seen = states(id)) == "stopped/unknown/stopped/stopped"; }, kPatience))
        << seen;
    if (first.joinable()) first.join();
    if (second.joinable()) second.join();
    if (c.first == Asker::kClientStays) {
      EXPECT_EQ(first_answer.status, 204) << first_answer.body;
    }
    if (first_cli) {
      EXPECT_EQ(exit_code(*first_cli), 0) << first_cli->stderr_buffer();
      EXPECT_TRUE(std::regex_match(first_cli->stdout_buffer(), stopped))
          << first_cli->stdout_buffer();
      EXPECT_EQ(second_answer.status, 204) << second_answer.body;
    } else {
      EXPECT_EQ(exit_code(*second_cli), 0) << second_cli->stderr_buffer();
      EXPECT_TRUE(std::regex_match(second_cli->stdout_buffer(), stopped))
          << second_cli->stdout_buffer();
    }
  }
  (void)events->Signal(SIGTERM);
  (void)exit_code(*events);
}

TEST(ServeTest, SecondServeIsRefusedBeforeBinding) {
  base::TempDir home;
  auto first = MustStart(home);
  ASSERT_TRUE(first);
  e2e::Run second =
      RunTessavine({"serve", "-home-dir", home.path().string(), "-addr", "127.0.0.1:0"});
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.err, HasSubstr("a daemon is already running (pid " +
                                    std::to_string(first->pid()) + ") at " +
                                    first->state().address));
  EXPECT_THAT(second.err, HasSubstr("daemon exited"));
  EXPECT_THAT(second.err, Not(HasSubstr("API token")));  // stopped before step B
  EXPECT_EQ(second.out, "");
  // The first daemon's record is untouched.
  base::Result<daemonstate::State> state = e2e::ReadState(home.path().string());
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->pid, first->pid());
  EXPECT_EQ(first->Stop(), 0);
}

TEST(ServeTest, BindAddresses) {
  const struct {
    std::vector<std::string> flags;
    int code;  // 0: it serves (and is stopped)
    std::string want;
    std::string unwanted;
  } cases[] = {
      {{"-addr", "0.0.0.0:0"}, 1, "refusing to bind non-loopback address \\\"0.0.0.0:0\\\"", ""},
      {{"-addr", ":0"}, 1, "refusing to bind non-loopback address \\\":0\\\"", ""},
      {{"-addr", "no-such-host.invalid:0"}, 1,
       "cannot verify \\\"no-such-host.invalid:0\\\" binds only loopback", ""},
      {{"-addr", "0.0.0.0:0", "-allow-public"}, 0, "BINDING A NON-LOOPBACK ADDRESS", ""},
      {{"-addr", "127.0.0.1:0", "-allow-public"}, 0, "ignoring --allow-public", "BINDING"},
      {{"-addr", "localhost:0"}, 0, "Tessavine daemon listening", "level=WARN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    base::TempDir home;
    std::vector<std::string> args = {"serve", "-home-dir", home.path().string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    if (c.code != 0) {
      e2e::Run r = RunTessavine(args);
      EXPECT_EQ(r.code, c.code);
      EXPECT_THAT(r.err, HasSubstr(c.want));
      EXPECT_FALSE(fs::exists(home.path() / "daemon.json"));
      continue;
    }
    DaemonOptions options;
    options.addr = c.flags[1];
    options.extra_args.assign(c.flags.begin() + 2, c.flags.end());
    auto d = MustStart(home, options);
    ASSERT_TRUE(d);
    EXPECT_THAT(d->Stderr(), HasSubstr(c.want));
    if (!c.unwanted.empty()) {
      EXPECT_THAT(d->Stderr(), Not(HasSubstr(c.unwanted)));
    }
    EXPECT_EQ(d->Stop(), 0);
  }
}

TEST(ServeTest, AddressInUseNamesTheAddress) {
  base::TempDir home;
  e2e::Listener taken;
  e2e::Run r = RunTessavine({"serve", "-home-dir", home.path().string(), "-addr", taken.addr()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("listen tcp " + taken.addr()));
  EXPECT_THAT(r.err, HasSubstr("address already in use"));
  EXPECT_THAT(r.err, HasSubstr("daemon exited"));
  EXPECT_FALSE(fs::exists(home.path() / "daemon.json"));

  // Another daemon's port, under another data directory: never shared.
  base::TempDir other_home;
  auto other = MustStart(other_home);
  ASSERT_TRUE(other);
  r = RunTessavine({"serve", "-home-dir", home.path().string(), "-addr", other->state().address});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("address already in use"));
  EXPECT_EQ(other->Stop(), 0);
}

TEST(ServeTest, DemoTouchesNeitherStateNorCatalog) {
  base::TempDir home;
  DaemonOptions options;
  options.demo = true;
  auto d = MustStart(home, options);
  ASSERT_TRUE(d);
  EXPECT_TRUE(fs::exists(home.path() / "daemon.json"));
  EXPECT_EQ(d->state().state_path, "");
  EXPECT_THAT(d->Stdout(), Not(HasSubstr("  state:")));
  EXPECT_THAT(d->Stderr(), HasSubstr("demo=true"));
  // Its daemon.json lies in the folder, so the folder is its alone.
  e2e::Run twin =
      RunTessavine({"serve", "-demo", "-home-dir", home.path().string(), "-addr", "127.0.0.1:0"});
  EXPECT_EQ(twin.code, 1);
  EXPECT_THAT(twin.err, HasSubstr(base::Sprintf("a daemon is already running (pid %d) at %s",
                                                d->pid(), d->state().address)));
  EXPECT_EQ(d->Stop(), 0);
  EXPECT_FALSE(fs::exists(home.path() / "state.json"));
  EXPECT_FALSE(fs::exists(home.path() / "agents.json"));
  EXPECT_FALSE(fs::exists(home.path() / "daemon.json"));
}

TEST(ServeTest, RecordOfAnotherDaemonSurvivesTheStop) {
  base::TempDir home;
  auto d = MustStart(home);
  ASSERT_TRUE(d);
  // Another daemon took the data directory over meanwhile.
  daemonstate::State other = d->state();
  other.pid = d->pid() + 1;
  persist::SetHomeDir(home.path().string());
  ASSERT_FALSE(daemonstate::Write(other));
  persist::SetHomeDir("");
  EXPECT_EQ(d->Stop(), 0);
  base::Result<daemonstate::State> left = e2e::ReadState(home.path().string());
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->pid, other.pid);
}

TEST(ServeTest, FlagsAndLevels) {
  base::TempDir home;
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string err;
  } cases[] = {
      {{"-bogus"}, {}, 2, "flag provided but not defined: -bogus"},
      {{"-h"}, {}, 0, "Usage of serve:"},
      {{"--help"}, {}, 0, "-allow-public"},
      {{"-log-level", "loud"}, {}, 2, "tessavine: invalid log level \"loud\""},
      {{}, {"TESSAVINE_LOG_LEVEL=loud"}, 2, "tessavine: invalid log level \"loud\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"serve", "-home-dir", home.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Run r = RunTessavine(args, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.err, Not(HasSubstr("daemon exited")));
    EXPECT_FALSE(fs::exists(home.path() / "daemon.json"));
  }
}

TEST(ServeTest, StoredLogLevelAppliesUnlessOneWasGiven) {
  const struct {
    const char* stored;
    std::vector<std::string> env;
    bool info_after_start;  // the "listening" line comes after the stored level applies
    const char* warning;
  } cases[] = {
      {"warn", {}, false, ""},
      {"warn", {"TESSAVINE_LOG_LEVEL=info"}, true, ""},
      {"loud", {}, true, "msg=\"ignoring invalid persisted log level\" level=loud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    base::TempDir home;
    std::ofstream(home.path() / "settings.json")
        << "{\"schemaVersion\": 2, \"logLevel\": \"" << c.stored << "\"}\n";
    DaemonOptions options;
    options.env = c.env;
    auto d = MustStart(home, options);
    ASSERT_TRUE(d);
    EXPECT_THAT(d->Stderr(), HasSubstr("loaded persisted state"));  // before the switch
    EXPECT_EQ(d->Stderr().find("Tessavine daemon listening") != std::string::npos,
              c.info_after_start);
    EXPECT_THAT(d->Stderr(), HasSubstr(c.warning));
    EXPECT_EQ(d->Stop(), 0);
  }
}

TEST(ServeTest, NativeChooserSwitch) {
  const std::pair<const char*, bool> cases[] = {{" Yes ", true}, {"on", true}, {"y", false}};
  for (const auto& [value, disabled] : cases) {
    SCOPED_TRACE(value);
    base::TempDir home;
    DaemonOptions options;
    options.env = {std::string("TESSAVINE_NO_NATIVE_DIALOG=") + value};
    auto d = MustStart(home, options);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Stderr().find("native folder chooser disabled by TESSAVINE_NO_NATIVE_DIALOG") !=
                  std::string::npos,
              disabled);
    EXPECT_EQ(d->Stop(), 0);
  }
}

TEST(ServeTest, SecondSignalDuringShutdownChangesNothing) {
  base::TempDir home;
  auto d = MustStart(home);
  ASSERT_TRUE(d);
  ::kill(d->pid(), SIGINT);
  ::kill(d->pid(), SIGINT);
  ::kill(d->pid(), SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Stderr();
  EXPECT_FALSE(fs::exists(home.path() / "daemon.json"));
}

// Connections never take the descriptors the daemon's own files, pipes and
// git need: under a hard limit of 512 descriptors, with more connections
// waiting than the limit itself, the daemon stays well below its limit and
// a token holder's requests and git refreshes go through.
TEST(ServeTest, ConnectionsLeaveTheDaemonItsOwnDescriptors) {
  constexpr int kLimit = 512, kFlood = 700;
  base::TempDir home, repo;
  {
    base::Command init({"git", "init", "-q", repo.path().string()});
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    base::Error err = init.Run(ctx);
    cancel();
    ASSERT_FALSE(err) << err.message();
  }
  DaemonOptions options;
  options.wrapper = {"prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)};
  auto d = MustStart(home, options);
  ASSERT_TRUE(d);
  base::Json add = {{"path", repo.path().string()}};
  auto added = e2e::Request(*d, "POST", "/api/projects", add.dump());
  ASSERT_TRUE(added.ok()) << added.error().message();
  ASSERT_EQ(added->status, 201) << added->body;
  const std::string project = added->json().value("id", "");

  // The daemon's descriptors, counted all along.
  std::atomic<long> most{0};
  std::atomic<bool> counting{true};
  std::thread counter([&] {
    const std::string fds = "/proc/" + std::to_string(d->pid()) + "/fd";
    while (counting) {
      std::error_code ec;
      fs::directory_iterator it(fds, ec);
      if (!ec) most = std::max<long>(most, std::distance(it, fs::directory_iterator()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  base::Cleanup stop_counting([&] {
    counting = false;
    counter.join();
  });
  std::vector<int> flood;  // silent: each waits for its head's deadline
  base::Cleanup close_flood([&flood] {
    for (int fd : flood) ::close(fd);
  });
  const std::string& addr = d->state().address;
  const int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  for (int i = 0; i < kFlood; ++i) {
    const int fd = base::DialLoopback(port);
    if (fd >= 0) flood.push_back(fd);
  }
  EXPECT_EQ(flood.size(), static_cast<size_t>(kFlood));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto hello = e2e::Request(*d, "GET", "/api/hello");
    ASSERT_TRUE(hello.ok()) << hello.error().message();
    EXPECT_EQ(hello->status, 200);
    auto refresh = e2e::Request(*d, "POST", "/api/projects/" + project + "/refresh");
    ASSERT_TRUE(refresh.ok()) << refresh.error().message();
    EXPECT_EQ(refresh->status, 204) << refresh->body;
    auto list = e2e::Request(*d, "GET", "/api/projects");
    ASSERT_TRUE(list.ok()) << list.error().message();
    const base::Json projects = list->json();
    ASSERT_TRUE(projects.contains("projects")) << list->body;
    EXPECT_TRUE(projects["projects"].at(0).value("gitBacked", false)) << list->body;
  }
  counting = false;
  counter.join();
  stop_counting.Dismiss();
  EXPECT_GT(most, 0);
  EXPECT_LE(most, kLimit - 128);
  EXPECT_THAT(d->Stderr(), Not(HasSubstr("too many open files")));
}

// Gone tells a process that has ended: no longer there, or a zombie that
// nobody reaped yet.
bool Gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  base::Result<std::string> stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->substr(paren + 1, 3) == " Z ";
}

// StateOf is the state of session id of d's only workstream; "<none>" when
// it is not listed.
std::string StateOf(const Daemon& d, const std::string& id) {
  const base::Json projects = Call(d, "GET", "/api/projects").json();
  for (const base::Json& s : projects["projects"][0]["workstreams"][0]["sessions"])
    if (s.value("id", "") == id) return s.value("state", "");
  return "<none>";
}

// StubbornSession is a daemon whose only session runs a stubborn agent (see
// WriteStubbornAgent) and has shown idle.
struct StubbornSession {
  std::unique_ptr<Daemon> d;  // null when a step failed, which failed the test
  std::string sessions;       // the path of the workstream's sessions
  std::string id;
};

StubbornSession StartStubbornSession(const AgentHome& at, std::chrono::seconds patience) {
  const fs::path& home = at.home.path();
  StubbornSession out;
  if (!WriteStubbornAgent(home)) {
    ADD_FAILURE() << "writing the stubborn agent failed";
    return out;
  }
  std::unique_ptr<Daemon> d = MustStart(at.home);
  if (!d) return out;
  out.sessions = SessionsOf(*d, home / "proj");
  if (out.sessions.empty()) return out;
  const e2e::Answer created =
      Call(*d, "POST", out.sessions, R"({"providerId":"local","optionId":"claude"})");
  EXPECT_EQ(created.status, 202) << created.body;
  if (created.status != 202) return out;
  out.id = IdleSessionOf(*d, patience);
  EXPECT_FALSE(out.id.empty()) << "no session showed idle";
  if (!out.id.empty()) out.d = std::move(d);
  return out;
}

// The daemon stopped while a session's stop waits for a stubborn agent
// leaves that stop to the bridge: it exits at once and cleanly, the client
// of the stop has its answer, the next daemon reads the session stopped
// (not resumed nor lost) and the bridge ends the agent after its grace.
TEST(ServeTest, AStopUnderWayIsLeftToTheBridgeWhenTheDaemonStops) {
  const struct {
    const char* name;
    bool over_http;     // the stop asked over HTTP, else with session stop
    bool stop_command;  // the daemon stopped with tessavine stop, else SIGTERM
  } cases[] = {
      {"SIGTERM while a client waits on POST .../stop", true, false},
      {"tessavine stop while session stop waits", false, true},
  };
  constexpr auto kPatience = std::chrono::seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome at;
    const fs::path& home = at.home.path();
    StubbornSession started = StartStubbornSession(at, kPatience);
    ASSERT_TRUE(started.d);
    std::unique_ptr<Daemon>& d = started.d;
    const std::string& sessions = started.sessions;
    const std::string& id = started.id;
    int program = 0, agent = 0;
    ASSERT_TRUE(base::WaitUntil(
        [&] {
          base::Result<std::string> pids = base::ReadFile(home / "agents");
          return pids.ok() && std::sscanf(pids->c_str(), "%d %d", &program, &agent) == 2;
        },
        kPatience));
    // However the case ends, no agent of it outlives it.
    base::Cleanup kill_agent([program] {
      if (!Gone(program)) ::kill(-program, SIGKILL);
    });
    const std::string session = sessions + "/" + id;

    e2e::Answer answer;
    std::jthread asking;
    std::unique_ptr<base::Command> session_stop;
    if (c.over_http) {
      asking = std::jthread(
          [&, daemon = d.get()] { answer = Call(*daemon, "POST", session + "/stop"); });
    } else {
      session_stop = std::make_unique<base::Command>(std::vector<std::string>{
          e2e::Tessavine(), "session", "stop", id, "-home-dir", home.string()});
      session_stop->stdout_io = base::Stdio::Buffer(1 << 16);
      session_stop->stderr_io = base::Stdio::Buffer(1 << 16);
      ASSERT_FALSE(session_stop->Start());
    }
    // The agent's parent took the SIGTERM: the bridge has the stop.
    ASSERT_TRUE(base::WaitUntil(
        [&] {
          base::Result<std::string> signals = base::ReadFile(home / "signals");
          return signals.ok() && signals->starts_with("term\n");
        },
        kPatience));

    if (c.stop_command) {
      e2e::Run stop = e2e::StopAlongside(*d);
      EXPECT_EQ(stop.code, 0) << stop.err;
      EXPECT_EQ(stop.out, base::Sprintf("stopped daemon (pid %d)\n", d->state().pid));
      EXPECT_EQ(d->Wait(), 0) << d->Stderr();
    } else {
      EXPECT_EQ(d->Stop(), 0) << d->Stderr();
    }
    EXPECT_THAT(d->Stderr(), Not(HasSubstr("ERROR")));
    if (c.over_http) {
      asking.join();
      EXPECT_EQ(answer.status, 204) << answer.body;
    } else {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kPatience);
      EXPECT_EQ(base::ExitCode(session_stop->Wait(ctx)), 0) << session_stop->stderr_buffer();
      cancel();
      EXPECT_THAT(session_stop->stdout_buffer(), HasSubstr("\nstopped session "));
    }

    d = MustStart(at.home);
    ASSERT_TRUE(d);
    std::string state;
    EXPECT_TRUE(base::WaitUntil([&] { return (state = StateOf(*d, id)) == "stopped"; }, kPatience))
        << state << "\n"
        << d->Stderr();
    EXPECT_TRUE(base::WaitUntil([&] { return Gone(program) && Gone(agent); }, kPatience));
    // Its bridge gone, the session is still stopped: nothing resumed it.
    EXPECT_EQ(StateOf(*d, id), "stopped");
    EXPECT_EQ(base::ReadFile(home / "agents").value_or(""),
              base::Sprintf("%d %d\n", program, agent));
    EXPECT_EQ(Call(*d, "DELETE", session).status, 204);
    EXPECT_EQ(d->Stop(), 0) << d->Stderr();
  }
}

// Exited tells whether the process behind pidfd has ended.
bool Exited(const base::UniqueFd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A start answered as done has started: a start of a session whose bridge
// still carries out a stop (its agent ignores SIGTERM, so the stop lasts
// the bridge's grace) waits for that stop to end and then starts a new
// agent, or is refused as stopping; it never counts the stopping bridge as
// the started session, which would leave the session with no agent.
TEST(ServeTest, AStartMeetingAStopUnderWayNeverCountsItsBridge) {
  enum class Ending { kHandedOver, kSameDaemon, kRemovalHandedOver };
  const struct {
    const char* name;
    Ending ending;
  } cases[] = {
      // The start took the old bridge's answer for its own and answered
      // done while that bridge went on ending its agent.
      {"a stop handed over at a daemon stop, started at once by the next daemon",
       Ending::kHandedOver},
      // A start while the stop runs is refused; after it, one starts anew.
      {"a stop in the same daemon, started while it runs", Ending::kSameDaemon},
      // The removed session is not brought back by its still running bridge.
      {"a removal handed over at a daemon stop", Ending::kRemovalHandedOver},
  };
  constexpr auto kPatience = std::chrono::seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome at;
    const fs::path& home = at.home.path();
    StubbornSession started = StartStubbornSession(at, kPatience);
    ASSERT_TRUE(started.d);
    std::unique_ptr<Daemon>& d = started.d;
    const std::string& sessions = started.sessions;
    const std::string& id = started.id;
    // The pids of every agent started, one line each.
    auto agents = [&] {
      std::vector<std::pair<int, int>> out;
      for (const std::string& line :
           base::Split(base::ReadFile(home / "agents").value_or(""), "\n")) {
        int program = 0, agent = 0;
        if (std::sscanf(line.c_str(), "%d %d", &program, &agent) == 2)
          out.emplace_back(program, agent);
      }
      return out;
    };
    ASSERT_TRUE(base::WaitUntil([&] { return agents().size() == 1; }, kPatience));
    const auto [program, agent] = agents()[0];
    // However the case ends, no agent of it outlives it.
    base::Cleanup kill_agents([&] {
      for (const auto& [p, a] : agents())
        if (!Gone(p)) ::kill(-p, SIGKILL);
    });
    base::UniqueFd old_program(static_cast<int>(::syscall(SYS_pidfd_open, program, 0)));
    base::UniqueFd old_agent(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
    ASSERT_TRUE(old_program && old_agent) << std::strerror(errno);
    const std::string session = sessions + "/" + id;

    e2e::Answer ended;
    std::jthread ending([&, daemon = d.get()] {
      ended = Call(*daemon, c.ending == Ending::kRemovalHandedOver ? "DELETE" : "POST",
                   c.ending == Ending::kRemovalHandedOver ? session : session + "/stop");
    });
    // The agent's parent took the SIGTERM: the bridge has the stop.
    ASSERT_TRUE(base::WaitUntil(
        [&] {
          base::Result<std::string> signals = base::ReadFile(home / "signals");
          return signals.ok() && signals->starts_with("term\n");
        },
        kPatience));
    if (c.ending != Ending::kSameDaemon) {
      EXPECT_EQ(d->Stop(), 0) << d->Stderr();
      ending.join();
      EXPECT_EQ(ended.status, 204) << ended.body;
      d = MustStart(at.home);
      ASSERT_TRUE(d);
    }

    if (c.ending == Ending::kRemovalHandedOver) {
      const e2e::Answer start = Call(*d, "POST", session + "/start");
      EXPECT_EQ(start.status, 404) << start.body;
      EXPECT_TRUE(
          base::WaitUntil([&] { return Exited(old_program) && Exited(old_agent); }, kPatience));
      EXPECT_EQ(StateOf(*d, id), "<none>");
      EXPECT_EQ(agents().size(), 1u) << "something started the removed session again";
      EXPECT_EQ(d->Stop(), 0) << d->Stderr();
      continue;
    }
    if (c.ending == Ending::kSameDaemon) {
      const e2e::Answer refused = Call(*d, "POST", session + "/start");
      EXPECT_EQ(refused.status, 409) << refused.body;
      EXPECT_THAT(refused.body, HasSubstr("session is stopping")) << refused.body;
      // Its stop ends as the bridge ends it at the end of the grace.
      EXPECT_FALSE(Exited(old_program)) << "the stop's grace ran out before the test let it go";
      EXPECT_EQ(::kill(-program, SIGKILL), 0) << std::strerror(errno);
      ending.join();
      EXPECT_EQ(ended.status, 204) << ended.body;
    }
    // Started with session start, as a user would, while the bridge left
    // the stop still runs its agent.
    EXPECT_FALSE(c.ending == Ending::kHandedOver && Exited(old_program))
        << "the stop's grace ran out before the start was asked";
    const e2e::Run start = RunTessavine({"session", "start", id, "-home-dir", home.string()});
    EXPECT_EQ(start.code, 0) << start.err;
    EXPECT_THAT(start.out, HasSubstr("started session ")) << start.err;
    // Answered as done, the start has left the old agent behind...
    EXPECT_TRUE(Exited(old_program) && Exited(old_agent))
        << "the start answered while the stopping bridge still ran its agent";
    // ...and runs a new one, which the session shows.
    ASSERT_TRUE(base::WaitUntil([&] { return agents().size() == 2; }, kPatience))
        << "no new agent was started";
    const auto [new_program, new_agent] = agents()[1];
    std::string state;
    EXPECT_TRUE(base::WaitUntil([&] { return (state = StateOf(*d, id)) == "idle"; }, kPatience))
        << state << "\n"
        << d->Stderr();
    EXPECT_FALSE(Gone(new_program) || Gone(new_agent)) << "the new agent vanished";
    EXPECT_EQ(Call(*d, "DELETE", session).status, 204);
    EXPECT_EQ(d->Stop(), 0) << d->Stderr();
  }
}

// SessionJSON is session id of d's only workstream as the API lists it;
// null when it is not listed.
base::Json SessionJSON(const Daemon& d, const std::string& id) {
  const base::Json projects = Call(d, "GET", "/api/projects").json();
  for (const base::Json& s : projects["projects"][0]["workstreams"][0]["sessions"])
    if (s.value("id", "") == id) return s;
  return nullptr;
}

// Started is the pids every start of an agent program wrote to a file, a
// line "<bridge pid> <agent pid>" each.
std::vector<std::pair<int, int>> Started(const fs::path& file) {
  std::vector<std::pair<int, int>> out;
  for (const std::string& line : base::Split(base::ReadFile(file).value_or(""), "\n")) {
    int bridge = 0, agent = 0;
    if (std::sscanf(line.c_str(), "%d %d", &bridge, &agent) == 2) out.emplace_back(bridge, agent);
  }
  return out;
}

// WriteNotedAgent makes home/bin/<name> the fake agent of that name, which
// first notes its bridge's pid and its own in home/started; body runs
// before it, in the same shell. False when it could not be written.
bool WriteNotedAgent(const fs::path& home, const std::string& name, const std::string& body = "") {
  const fs::path bin = home / "bin" / name;
  if (base::WriteFile(bin.string(),
                      base::Sprintf("#!/bin/sh\necho \"$PPID $$\" >> '%s'\n%sexec '%s/%s' \"$@\"\n",
                                    (home / "started").string(), body, TV_FAKES, name)))
    return false;
  std::error_code ec;
  fs::permissions(bin, fs::perms::owner_all, ec);
  return !ec;
}

// A start answered as started runs an agent: whatever ended a session's
// agent, the session reads stopped and says why, and `session start` starts
// a new agent in it; an agent that can resume is brought back by the daemon,
// and a start then finds it running.
TEST(ServeTest, ASessionWhoseAgentEndedStartsAnew) {
  enum class End { kAgentKilled, kBridgeTermWhileDown, kAgentKilledWhileDown };
  const struct {
    const char* name;
    const char* agent;
    End end;
    const char* why;  // "": resumed by the daemon
  } cases[] = {
      {"an agent without a resume flag killed", "codex", End::kAgentKilled,
       "the agent was ended by signal 9"},
      {"its bridge terminated while no daemon ran", "codex", End::kBridgeTermWhileDown,
       "the agent was ended by signal 15 sent through its bridge"},
      {"an agent that resumes killed while no daemon ran", "claude", End::kAgentKilledWhileDown,
       ""},
  };
  constexpr auto kPatience = std::chrono::seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome at;
    const fs::path& home = at.home.path();
    ASSERT_TRUE(WriteNotedAgent(home, c.agent));
    base::Cleanup kill_agents([&] {
      for (const auto& [bridge, agent] : Started(home / "started"))
        if (!Gone(agent)) ::kill(agent, SIGKILL);
    });
    std::unique_ptr<Daemon> d = MustStart(at.home);
    ASSERT_TRUE(d);
    const std::string sessions = SessionsOf(*d, home / "proj");
    ASSERT_FALSE(sessions.empty());
    const e2e::Answer created = Call(
        *d, "POST", sessions, base::Sprintf(R"({"providerId":"local","optionId":"%s"})", c.agent));
    ASSERT_EQ(created.status, 202) << created.body;
    const std::string id = IdleSessionOf(*d, kPatience);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(Started(home / "started").size(), 1u);
    const auto [bridge, agent] = Started(home / "started")[0];

    switch (c.end) {
      case End::kAgentKilled:
        ASSERT_EQ(::kill(agent, SIGKILL), 0);
        break;
      case End::kBridgeTermWhileDown:
        ASSERT_EQ(d->Stop(), 0) << d->Stderr();
        ASSERT_EQ(::kill(bridge, SIGTERM), 0);
        break;
      case End::kAgentKilledWhileDown:
        ASSERT_EQ(d->Stop(), 0) << d->Stderr();
        ASSERT_EQ(::kill(agent, SIGKILL), 0);
        break;
    }
    ASSERT_TRUE(base::WaitUntil([&] { return Gone(agent) && Gone(bridge); }, kPatience));
    if (c.end != End::kAgentKilled) {  // the next daemon's
      d = MustStart(at.home);
      ASSERT_TRUE(d);
    }
    base::Json seen;
    if (*c.why != '\0') {
      EXPECT_TRUE(base::WaitUntil(
          [&] {
            seen = SessionJSON(*d, id);
            return seen.is_object() && seen.value("state", "") == "stopped";
          },
          kPatience))
          << seen.dump();
      EXPECT_EQ(seen.value("error", ""), c.why) << seen.dump();
    } else {
      EXPECT_TRUE(base::WaitUntil(
          [&] { return Started(home / "started").size() == 2 && StateOf(*d, id) == "idle"; },
          kPatience))
          << "not resumed: " << StateOf(*d, id);
    }

    const e2e::Run start = RunTessavine({"session", "start", id, "-home-dir", home.string()});
    EXPECT_EQ(start.code, 0) << start.err;
    EXPECT_THAT(start.out, HasSubstr("started session ")) << start.err;
    // Answered as started, it runs an agent: a new one, or the one resumed.
    ASSERT_TRUE(base::WaitUntil([&] { return Started(home / "started").size() == 2; }, kPatience))
        << "no agent was started";
    std::string state;
    EXPECT_TRUE(base::WaitUntil([&] { return (state = StateOf(*d, id)) == "idle"; }, kPatience))
        << state << "\n"
        << d->Stderr();
    EXPECT_FALSE(Gone(Started(home / "started")[1].second)) << "the new agent vanished";
    EXPECT_EQ(Started(home / "started").size(), 2u);
    EXPECT_EQ(Call(*d, "DELETE", sessions + "/" + id).status, 204);
    EXPECT_EQ(d->Stop(), 0) << d->Stderr();
  }
}

// A stop the user asked for stays: when the bridge outlasts the stop's wait
// (the agent ignores SIGTERM and a detached child of it holds its terminal),
// the answer says that the session is still stopping, the session never
// reads running again, and neither this daemon nor the next resumes it once
// its bridge has gone.
TEST(ServeTest, AStopPastItsBudgetStaysStopped) {
  const struct {
    const char* name;
    bool restart;  // the daemon restarted while the bridge still ends
  } cases[] = {
      {"this daemon", false},
      {"the daemon restarted while the bridge still ends", true},
  };
  constexpr auto kPatience = std::chrono::seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome at;
    const fs::path& home = at.home.path();
    const fs::path detached = home / "detached";
    ASSERT_TRUE(WriteNotedAgent(
        home, "claude",
        base::Sprintf("trap '' TERM\nsetsid sh -c 'echo $$ >> \"%s\"; exec sleep 120' &\n",
                      detached.string())));
    base::Cleanup kill_all([&] {
      for (const auto& [bridge, agent] : Started(home / "started"))
        if (!Gone(agent)) ::kill(agent, SIGKILL);
      for (const std::string& line : base::Split(base::ReadFile(detached).value_or(""), "\n"))
        if (int pid = std::atoi(line.c_str()); pid > 0) ::kill(pid, SIGKILL);
    });
    std::unique_ptr<Daemon> d = MustStart(at.home);
    ASSERT_TRUE(d);
    const std::string sessions = SessionsOf(*d, home / "proj");
    ASSERT_FALSE(sessions.empty());
    const e2e::Answer created =
        Call(*d, "POST", sessions, R"({"providerId":"local","optionId":"claude"})");
    ASSERT_EQ(created.status, 202) << created.body;
    const std::string id = IdleSessionOf(*d, kPatience);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(Started(home / "started").size(), 1u);
    const int bridge = Started(home / "started")[0].first;

    const e2e::Run stop = RunTessavine({"session", "stop", id, "-home-dir", home.string()});
    EXPECT_NE(stop.code, 0) << stop.out;
    EXPECT_THAT(stop.err, HasSubstr("is still stopping: its bridge carries the stop out on its own"))
        << stop.err;
    EXPECT_THAT(StateOf(*d, id), ::testing::AnyOf("stopping", "stopped"));
    if (c.restart) {
      EXPECT_EQ(d->Stop(), 0) << d->Stderr();
      d = MustStart(at.home);
      ASSERT_TRUE(d);
    }
    ASSERT_TRUE(base::WaitUntil([&] { return Gone(bridge); }, kPatience));
    std::string state;
    EXPECT_TRUE(base::WaitUntil([&] { return (state = StateOf(*d, id)) == "stopped"; }, kPatience))
        << state;
    // A few sweeps later it has not been resumed.
    EXPECT_FALSE(base::WaitUntil([&] { return Started(home / "started").size() > 1; },
                                 std::chrono::seconds(4)))
        << "the daemon resumed the stopped session";
    EXPECT_EQ(StateOf(*d, id), "stopped");
    EXPECT_EQ(Call(*d, "DELETE", sessions + "/" + id).status, 204);
    EXPECT_EQ(d->Stop(), 0) << d->Stderr();
  }
}

}  // namespace
}  // namespace tv
