// The zorvane stand-in and the fake agents, run as the provider and the
// bridge run them: the tool contract, container names, listings, the
// layered configuration, the knobs, and attach under a real bridge.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentcatalog/agentcatalog.h"
#include "agentspec/agentspec.h"
#include "base/command.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "base/testing.h"
#include "detect/detect.h"
#include "sbridge/sbridge.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using namespace std::string_literals;

using base::Json;
using base::WaitUntil;

const std::string kFakes = TV_FAKES;

struct Ran {
  int code = -1;
  std::string out, err;
};

// Tool is one stand-in state folder and the environment its calls get.
class Tool {
 public:
  // Starts from the test process's own environment, points ZORVANE_FAKE_HOME at this Tool's
  // temporary home so each Tool has its own state folder, and puts kFakes first on PATH so agents
  // launched by bare name resolve there. CLAUDE_CONFIG_DIR under home keeps agent transcripts
  // inside the same folder, where the screens test reads them back.
  Tool() {
    env = base::Environ();
    base::SetEnvEntry(env, "ZORVANE_FAKE_HOME", home.path().string());
    base::SetEnvEntry(env, "PATH", kFakes + ":" + base::Getenv("PATH"));
    base::SetEnvEntry(env, "CLAUDE_CONFIG_DIR", (home.path() / "claude-config").string());
  }

  // The zorvane path is prepended here, so callers pass only the subcommand and its flags; dir is
  // the folder the tool treats as the caller's project, and stdin_text is the call's whole input.
  Ran Call(const fs::path& dir, std::vector<std::string> args, std::string stdin_text = "") {
    args.insert(args.begin(), kFakes + "/zorvane");
    base::Command cmd(std::move(args));
    cmd.env = env;
    cmd.dir = dir.string();
    cmd.stdin_io = base::Stdio::String(std::move(stdin_text));
    cmd.stdout_io = base::Stdio::Buffer();
    cmd.stderr_io = base::Stdio::Buffer();
    // The 60 second limit keeps a hung call from stalling the suite; cancel releases the context
    // once Run has returned.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    Ran r;
    r.code = base::ExitCode(cmd.Run(ctx));
    cancel();
    r.out = cmd.stdout_buffer();
    r.err = cmd.stderr_buffer();
    return r;
  }

  // Knob writes a knob file (a relative path under the state folder).
  void Knob(const std::string& rel, std::string_view text) {
    // Parent folders are made first so nested knobs such as fail/ps or status/NAME can be written;
    // a non-empty error fails the test, and since Knob returns void the ASSERT leaves only Knob,
    // not the calling test.
    ASSERT_FALSE(base::MkdirAll((home.path() / rel).parent_path(), 0755));
    ASSERT_FALSE(base::WriteFile(home.path() / rel, text));
  }

  // Run starts a background container and gives its name.
  std::string Run(const fs::path& dir, std::vector<std::string> flags = {}) {
    // With --background the call returns once the container is up, and the name is the last
    // non-blank line of standard output, after any progress text.
    flags.insert(flags.begin(), {"run", "--background"});
    Ran r = Call(dir, flags);
    EXPECT_EQ(r.code, 0) << r.err;
    return LastLine(r.out);
  }

  // With all set, exited containers are listed too. If the output does not parse, a failure is
  // recorded and null JSON is returned, so callers that loop over it see no entries.
  Json Ps(const fs::path& dir, bool all) {
    Ran r = Call(dir, all ? std::vector<std::string>{"ps", "--json", "--all"}
                          : std::vector<std::string>{"ps", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    base::Result<Json> j = base::ParseJson(r.out);
    EXPECT_TRUE(j.ok()) << r.out;
    return j.ok() ? *j : Json();
  }

  // Searches the --all listing so exited containers are found too; an empty string means no
  // container has that exact name.
  std::string StatusOf(const fs::path& dir, const std::string& name) {
    for (const Json& c : Ps(dir, true))
      if (c["name"] == name) return c["status"].get<std::string>();
    return "";
  }

  // Reads containers/NAME.json straight from the state folder rather than through a subcommand,
  // which exposes fields such as agentArgs, agents and background; a missing or unparsable file
  // gives null JSON, whose size is 0.
  Json Record(const std::string& name) {
    base::Result<std::string> text = base::ReadFile(home.path() / "containers" / (name + ".json"));
    if (!text.ok()) return Json();
    base::Result<Json> j = base::ParseJson(*text);
    return j.ok() ? *j : Json();
  }

  // Trailing lines that are empty or hold only spaces and carriage returns are dropped first, so
  // "a\nname\n\n" gives "name" and all-blank output gives "".
  static std::string LastLine(const std::string& out) {
    std::vector<std::string> lines = base::SplitLines(out);
    while (!lines.empty() && base::Trim(lines.back(), " \r").empty()) lines.pop_back();
    return lines.empty() ? "" : lines.back();
  }

  // The folder ZORVANE_FAKE_HOME points at; Knob, Record and the calls.log reads all resolve under
  // it.
  base::TempDir home;
  // NAME=VALUE entries as SetEnvEntry writes them; tests set or unset entries between calls, and a
  // change affects only later calls.
  std::vector<std::string> env;
};

// Expected base name of a container for a tool and project root: the first 12 hex digits of the
// SHA-256 of the root's path string. Suffixes such as -2 or -fix are appended to it.
std::string Base(const std::string& tool, const fs::path& root) {
  return "zorvane-" + tool + "-" + base::SHA256Hex(root.string()).substr(0, 12);
}

void Git(const fs::path& dir, std::vector<std::string> args) {
  // The -c identity lets commit succeed without any global git user; a failure or the 30 second
  // timeout fails the test with git's standard error.
  args.insert(args.begin(),
              {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
  base::Command cmd(std::move(args));
  cmd.stderr_io = base::Stdio::Buffer();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  base::Error err = cmd.Run(ctx);
  cancel();
  ASSERT_FALSE(err) << err.message() << cmd.stderr_buffer();
}

// A real git repository with one commit and a linked worktree.
struct Repo {
  // The linked worktree sits beside main, not inside it, so the tool must map it back to main's
  // root through git rather than by folder nesting. The empty commit is needed because worktree
  // add needs a commit to check out.
  Repo() {
    fs::create_directories(main / "sub");
    Git(main, {"init", "-q"});
    Git(main, {"commit", "-q", "--allow-empty", "-m", "one"});
    Git(main, {"worktree", "add", "-q", linked.string()});
  }
  base::TempDir dir;
  // dir is declared before main and linked, so it exists by the time their initializers read its
  // path.
  fs::path main = dir.path() / "repo";
  fs::path linked = dir.path() / "linked";
};

// Each entry under options is an object with value and source, looked up by option name.
Json Options(const Json& config_doc) { return config_doc["options"]; }

// Runs from /tmp, outside any project: a + entry on the command line appends to the global
// pass_env list, and calls.log gets one JSON line per call holding the working folder and the
// arguments exactly as given.
TEST(ZorvaneFakeTest, ContractProbeFromTmp) {
  Tool tool;
  tool.Knob("config.json", R"({"global": {"pass_env": ["HOME_TOKEN"]}})");
  Ran r = tool.Call("/tmp", {"config", "--json", "--pass-env", "+TESSAVINE_CONTRACT_PROBE"});
  ASSERT_EQ(r.code, 0) << r.err;
  base::Result<Json> doc = base::ParseJson(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ((*doc)["schemaVersion"], "1");
  EXPECT_EQ((*doc)["kind"], "config");
  EXPECT_EQ((*doc)["valid"], true);
  EXPECT_EQ(Options(*doc)["pass_env"]["value"], Json({"HOME_TOKEN", "TESSAVINE_CONTRACT_PROBE"}));
  EXPECT_EQ(Options(*doc)["pass_env"]["source"], "cli");
  base::Result<std::string> log = base::ReadFile(tool.home.path() / "calls.log");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(*log,
            R"({"dir":"/tmp","args":["config","--json","--pass-env","+TESSAVINE_CONTRACT_PROBE"]})"
            "\n");
}

TEST(ZorvaneFakeTest, NamesAreStablePerProjectToolAndName) {
  Tool tool;
  Repo repo;
  const std::string base = Base("claude", repo.main);
  // The main worktree, a folder below it and a linked worktree share a root.
  EXPECT_EQ(tool.Run(repo.main), base);
  // Each further run from the same root, while the earlier ones still run, takes the next number:
  // -2, then -3.
  EXPECT_EQ(tool.Run(repo.main / "sub"), base + "-2");
  EXPECT_EQ(tool.Run(repo.linked), base + "-3");
  // Another tool under the same root gets its own base with no suffix.
  EXPECT_EQ(tool.Run(repo.main, {"--tool", "codex"}), Base("codex", repo.main));

  // Stopping the base frees that name, so the next unnamed run takes the bare base again instead
  // of -4.
  ASSERT_EQ(tool.Call(repo.main, {"stop", base}).code, 0);
  EXPECT_EQ(tool.StatusOf(repo.main, base), "exited");
  EXPECT_EQ(tool.Run(repo.main), base) << "a stopped name is free again";

  // --name appends to the base after a dash; a second run with the same name while it still runs
  // exits 1 and names the clash.
  EXPECT_EQ(tool.Run(repo.main, {"--name", "fix"}), base + "-fix");
  Ran again = tool.Call(repo.main, {"run", "--background", "--name", "fix"});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr(base + "-fix is already running"));
  ASSERT_EQ(tool.Call(repo.main, {"stop", base + "-fix"}).code, 0);
  EXPECT_EQ(tool.Run(repo.main, {"--name", "fix"}), base + "-fix");

  // An unnamed continue targets the base: refused while it runs, taken once stopped.
  EXPECT_EQ(tool.Call(repo.main, {"continue", "--background"}).code, 1);
  ASSERT_EQ(tool.Call(repo.main, {"stop", base}).code, 0);
  // Arguments after -- are recorded after the tool's continue flag in agentArgs.
  Ran cont = tool.Call(repo.main, {"continue", "--background", "--", "--model", "m"});
  ASSERT_EQ(cont.code, 0) << cont.err;
  EXPECT_EQ(Tool::LastLine(cont.out), base);
  EXPECT_EQ(tool.Record(base)["agentArgs"], Json({"--continue", "--model", "m"}));

  // A folder outside git is its own root.
  base::TempDir plain;
  EXPECT_EQ(tool.Run(plain.path()), Base("claude", plain.path()));

  Json linked;
  // The listing from the main worktree includes the container started in the linked one:
  // projectDir is the shared root, while worktree keeps the folder the run was started from.
  for (const Json& c : tool.Ps(repo.main, false))
    if (c["name"] == base + "-3") linked = c;
  EXPECT_EQ(linked["projectDir"], repo.main.string());
  EXPECT_EQ(linked["worktree"], repo.linked.string());
}

TEST(ZorvaneFakeTest, StopOfAnUnknownNameFails) {
  Tool tool;
  // The name has the base shape but was never run, so stop reports it as unknown and exits 1.
  Ran r = tool.Call("/tmp", {"stop", "zorvane-claude-000000000000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("no such container: zorvane-claude-000000000000"));
}

TEST(ZorvaneFakeTest, PsListsTheProjectsContainersRunningUnlessAll) {
  Tool tool;
  // Two temporary folders act as two projects; ps lists only containers whose project is the
  // calling folder.
  base::TempDir a, b;
  const std::string first = tool.Run(a.path(), {"--name", "one", "--allow-domain", "x.org"});
  const std::string second = tool.Run(a.path(), {"--name", "two"});
  const std::string elsewhere = tool.Run(b.path());
  // A stopped container keeps its record with status exited, so only the --all listing still shows
  // it.
  ASSERT_EQ(tool.Call(a.path(), {"stop", second}).code, 0);

  Json running = tool.Ps(a.path(), false);
  ASSERT_EQ(running.size(), 1u) << running.dump();
  EXPECT_EQ(running[0]["name"], first);
  EXPECT_EQ(running[0]["tool"], "claude");
  EXPECT_EQ(running[0]["projectDir"], a.path().string());
  // A folder outside git has no worktree, reported as an empty string rather than a missing field.
  EXPECT_EQ(running[0]["worktree"], "");
  EXPECT_EQ(running[0]["status"], "running");
  // sessionName holds only the --name value, without the base prefix.
  EXPECT_EQ(running[0]["sessionName"], "one");
  EXPECT_EQ(running[0]["background"], true);
  EXPECT_EQ(running[0]["options"]["allow_domains"], Json({"x.org"}));

  Json all = tool.Ps(a.path(), true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], first);
  EXPECT_EQ(all[1]["name"], second);
  EXPECT_EQ(all[1]["status"], "exited");
  // The other project's listing holds just its own single container.
  EXPECT_EQ(tool.Ps(b.path(), true).size(), 1u);
  EXPECT_EQ(tool.Ps(b.path(), true)[0]["name"], elsewhere);
}

TEST(ZorvaneFakeTest, ConfigLayersAndListFlags) {
  Tool tool;
  base::TempDir project;
  const std::string root = project.path().string();
  // Layers are global, per project (keyed by the project folder's path string, so only calls from
  // that folder see it) and per tool. No tool entry exists for claude, so its features come from
  // the project layer, while --tool codex picks the codex entry over it.
  tool.Knob("config.json", Json{{"global",
                                 {{"allow_domains", {"g.org"}},
                                  {"ports", {"8080"}},
                                  {"pass_env", {"A"}},
                                  {"host_config", "passthrough"}}},
                                {"projects", {{root, {{"ports", {"9090"}}, {"features", {"py"}}}}}},
                                {"tools", {{"codex", {{"features", {"node"}}}}}}}
                               .dump());
  // why labels each case in failure output. The pass_env cases show that a plain name clears the
  // list yet a + entry is still added, even when given earlier, so "+C" then "B" gives B, C; a +
  // entry already present is not added twice.
  const struct {
    const char* why;
    std::vector<std::string> flags;
    const char* option;
    Json value;
    const char* source;
  } cases[] = {
      {"untouched default", {}, "allow_all_network", false, "default"},
      {"global", {}, "allow_domains", {"g.org"}, "global"},
      {"project over global", {}, "ports", {"9090"}, "project"},
      {"project for another tool", {}, "features", {"py"}, "project"},
      {"tool over project", {"--tool", "codex"}, "features", {"node"}, "tool_override"},
      {"flag over all", {"--tool", "codex", "--features", "a,b"}, "features", {"a", "b"}, "cli"},
      {"features none", {"--features", "none"}, "features", Json::array(), "cli"},
      {"a list flag replaces with every occurrence",
       {"--allow-domain", "x.org", "--allow-domain", "y.org"},
       "allow_domains",
       {"x.org", "y.org"},
       "cli"},
      {"+NAME appends",
       {"--pass-env", "+B", "--pass-env", "+C"},
       "pass_env",
       {"A", "B", "C"},
       "cli"},
      {"a plain name replaces, +NAME still appends",
       {"--pass-env", "+C", "--pass-env", "B"},
       "pass_env",
       {"B", "C"},
       "cli"},
      {"+NAME already there", {"--pass-env", "+A"}, "pass_env", {"A"}, "cli"},
      {"bool flag", {"--allow-all-network"}, "allow_all_network", true, "cli"},
      {"bool flag false", {"--allow-all-network=false"}, "allow_all_network", false, "cli"},
      {"string flag", {"--host-config", "none"}, "host_config", "none", "cli"},
  };
  // Each case runs config --json from the project folder with only its own flags, so no case sees
  // another's, and the document must stay valid throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> args = {"config", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = tool.Call(project.path(), args);
    ASSERT_EQ(r.code, 0) << r.err;
    base::Result<Json> doc = base::ParseJson(r.out);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(Options(*doc)[c.option]["value"], c.value);
    EXPECT_EQ(Options(*doc)[c.option]["source"], c.source);
    EXPECT_EQ((*doc)["valid"], true);
  }

  // A container records the options as resolved when it started.
  const std::string name = tool.Run(project.path(), {"-p", "1", "-p", "2"});
  // -p given twice replaces the project's 9090 with 1 and 2, while allow_domains, not given, keeps
  // the global value.
  EXPECT_EQ(tool.Ps(project.path(), false)[0]["options"]["ports"], Json({"1", "2"}));
  EXPECT_EQ(tool.Ps(project.path(), false)[0]["options"]["allow_domains"], Json({"g.org"}));
  EXPECT_EQ(tool.Ps(project.path(), false)[0]["name"], name);

  // A bad port value still exits 0, with the problem reported inside the document as valid false;
  // an unknown flag is a usage error with exit 2.
  Ran bad = tool.Call(project.path(), {"config", "--json", "--bridge-port", "http"});
  ASSERT_EQ(bad.code, 0);
  EXPECT_THAT(bad.out, HasSubstr(R"("valid": false)"));
  EXPECT_THAT(bad.out, HasSubstr("not a port number"));
  EXPECT_EQ(tool.Call(project.path(), {"config", "--json", "--bogus"}).code, 2);
}

// Progress goes to both streams with carriage returns and escape sequences, which is why a caller
// must take the name from the last line of standard output, as LastLine does.
TEST(ZorvaneFakeTest, RunPrintsProgressOnBothStreamsAndTheNameLast) {
  Tool tool;
  base::TempDir project;
  Ran r = tool.Call(project.path(), {"run", "--background"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("\r"));
  EXPECT_THAT(r.err, HasSubstr("\x1b["));
  EXPECT_THAT(r.out, HasSubstr("\x1b["));
  EXPECT_THAT(r.out, EndsWith("\n" + Base("claude", project.path()) + "\n"));
}

TEST(ZorvaneFakeTest, ABackgroundRunLeavesNothingInTheCallersGroup) {
  Tool tool;
  base::TempDir project;
  base::Command run({kFakes + "/zorvane", "run", "--background", "--name", "g"});
  run.env = tool.env;
  run.dir = project.path().string();
  // new_process_group makes the run lead a group whose id is its pid.
  run.new_process_group = true;
  run.stdout_io = base::Stdio::Buffer();  // Wait returns once nothing holds the pipe
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  ASSERT_FALSE(run.Run(ctx));
  cancel();
  // kill with a negative pid and signal 0 probes that whole group without signalling it; ESRCH
  // means no process is left in it, so the background container did not stay in the caller's
  // group.
  EXPECT_EQ(kill(-run.pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ZorvaneFakeTest, PassEnvValuesReachTheContainerNeverTheLog) {
  Tool tool;
  base::TempDir project;
  // The secret is in the Tool environment only for the run, then unset, so the later exec calls
  // can print it only if the container kept it from the run.
  base::SetEnvEntry(tool.env, "SECRET_TOKEN", "s3cr3t-value");
  const std::string name = tool.Run(project.path(), {"--pass-env", "+SECRET_TOKEN", "--", "-x"});
  EXPECT_EQ(tool.Record(name)["agentArgs"], Json({"-x"}));
  base::UnsetEnvEntry(tool.env, "SECRET_TOKEN");

  // exec finds it by session name and tool, by exact name, or by tool alone.
  for (const std::vector<std::string>& find :
       {std::vector<std::string>{"--tool", "claude"}, std::vector<std::string>{"--name", name}}) {
    // Each lookup runs sh inside the container; the output must show the kept value and the
    // project folder as working folder.
    std::vector<std::string> args = {"exec"};
    args.insert(args.end(), find.begin(), find.end());
    args.insert(args.end(), {"--", "sh", "-c", "echo \"$SECRET_TOKEN in $(pwd)\""});
    Ran r = tool.Call(project.path(), args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "s3cr3t-value in " + project.path().string() + "\n");
  }
  // No codex container runs in this project, so exec by that tool finds nothing and exits 1.
  Ran none = tool.Call(project.path(), {"exec", "--tool", "codex", "--", "true"});
  EXPECT_EQ(none.code, 1);

  // calls.log keeps the +SECRET_TOKEN flag as typed, but never the value the container received.
  base::Result<std::string> log = base::ReadFile(tool.home.path() / "calls.log");
  ASSERT_TRUE(log.ok());
  EXPECT_THAT(*log, HasSubstr("+SECRET_TOKEN"));
  EXPECT_THAT(*log, Not(HasSubstr("s3cr3t-value")));
}

TEST(ZorvaneFakeTest, Knobs) {
  base::TempDir project;
  // Each knob is a file under the state folder. The cases show fail/NAME making that subcommand
  // exit 1 with the file's text on standard error, schema-version replacing the reported version
  // even when empty, rename-on-run's text becoming the run's printed name, and tools.json and
  // features.json printed as given, even when not JSON.
  const struct {
    const char* knob;
    const char* text;
    std::vector<std::string> args;
    int code;
    const char* in_out;  // expected in standard output
    const char* in_err;  // expected in standard error
  } cases[] = {
      {"fail/ps", "ps broke\n", {"ps", "--json"}, 1, "", "ps broke"},
      {"fail/tools", "no tools\n", {"tools", "list", "--json"}, 1, "", "no tools"},
      {"schema-version", "2\n", {"config", "--json"}, 0, R"("schemaVersion": "2")", ""},
      {"schema-version", "", {"features", "list", "--json"}, 0, R"("schemaVersion": "")", ""},
      {"no-probe", "", {"config", "--json", "--pass-env", "+P"}, 0, R"("+P")", ""},
      {"no-continue", "", {"continue", "--background"}, 1, "", "defines neither continue_args"},
      {"rename-on-run",
       "zorvane-claude-000000000000-x\n",
       {"run", "--background"},
       0,
       "zorvane-claude-000000000000-x\n",
       ""},
      {"tools.json",
       R"({"schemaVersion":"1","kind":"tool","extensions":[]})",
       {"tools", "list", "--json"},
       0,
       R"("extensions":[])",
       ""},
      {"features.json", "not json", {"features", "list", "--json"}, 0, "not json", ""},
  };
  // A new Tool per case keeps one knob from leaking into the next; an empty in_out or in_err
  // matches any output, so each case checks only the stream it names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    Tool tool;
    tool.Knob(c.knob, c.text);
    Ran r = tool.Call(project.path(), c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.in_out));
    EXPECT_THAT(r.err, HasSubstr(c.in_err));
  }
}

TEST(ZorvaneFakeTest, StatusAndDelayKnobs) {
  Tool tool;
  base::TempDir project;
  const std::string name = tool.Run(project.path());
  // status/NAME overrides the status ps reports for that one container; the trailing newline is
  // not part of the reported status.
  tool.Knob("status/" + name, "Running (healthy)\n");
  EXPECT_EQ(tool.StatusOf(project.path(), name), "Running (healthy)");

  // run-delay-ms slows a run by at least that many milliseconds; only the lower bound is checked,
  // since the call itself takes extra time.
  tool.Knob("run-delay-ms", "300");
  auto start = std::chrono::steady_clock::now();
  Ran r = tool.Call(project.path(), {"run", "--background", "--name", "slow"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(ZorvaneFakeTest, DefaultToolsAndFeatures) {
  Tool tool;
  // By default exactly two tool extensions are enabled, in that order. The vellum subcommands
  // accept a container name and exit 0, yet vellum is refused as a --tool value.
  Ran tools = tool.Call("/tmp", {"tools", "list", "--json"});
  base::Result<Json> doc = base::ParseJson(tools.out);
  ASSERT_TRUE(doc.ok()) << tools.out;
  EXPECT_EQ((*doc)["kind"], "tool");
  std::vector<std::string> enabled;
  for (const Json& e : (*doc)["extensions"])
    if (e["enabled"] == true) enabled.push_back(e["name"]);
  EXPECT_THAT(enabled, ElementsAre("claude", "codex"));
  Ran features = tool.Call("/tmp", {"features", "list", "--json"});
  EXPECT_THAT(features.out, HasSubstr(R"("kind": "feature")"));
  EXPECT_EQ(tool.Call("/tmp", {"vellum", "zorvane-claude-000000000000"}).code, 0);
  EXPECT_EQ(tool.Call("/tmp", {"vellum-next", "zorvane-claude-000000000000"}).code, 0);
  EXPECT_EQ(tool.Call("/tmp", {"run", "--background", "--tool", "vellum"}).code, 1);
}

// Bridge is one `tessavine bridge serve` running argv, started as the
// daemon starts it: in a session of its own.
class Bridge {
 public:
  // sock is declared before cmd_, so it is already set when Argv reads it during cmd_'s
  // initialization. The bridge gets a session of its own. A start failure only records a test
  // failure and leaves the object in place, so later waits on it simply time out.
  Bridge(const fs::path& dir, const std::vector<std::string>& env, std::vector<std::string> argv)
      : sock((dir / "b.sock").string()), cmd_(Argv(dir, std::move(argv))) {
    cmd_.env = env;
    cmd_.dir = dir.string();
    cmd_.new_session = true;
    cmd_.stderr_io = base::Stdio::Buffer();
    if (base::Error err = cmd_.Start()) ADD_FAILURE() << err.message();
  }

  sbridge::Snapshot Snap() {
    // An empty Snapshot stands in when the dump fails, for example before the bridge has bound its
    // socket, so WaitState just keeps polling.
    base::Result<sbridge::Snapshot> snap = sbridge::Dump(base::Background(), sock);
    return snap.ok() ? *snap : sbridge::Snapshot{};
  }
  // WaitState waits until the screen classifies as want for agent.
  bool WaitState(const std::string& agent, const std::string& want, std::string* screen) {
    // Each poll stores the screen in *screen, so after a timeout the caller can print the last
    // screen seen; only a confident match of the wanted state ends the wait, and the fourth Detect
    // field is left empty.
    return WaitUntil([&] {
      sbridge::Snapshot s = Snap();
      *screen = s.screen;
      detect::Result r = detect::Detect({agent, s.screen, s.osc_title, ""});
      return r.state == want && r.confident;
    });
  }
  // sbridge::Send gives an error value that is false on success, so the negation yields true when
  // the text went through.
  bool Send(std::string_view text) { return !sbridge::Send(base::Background(), sock, text); }
  int Exit() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    // After Kill, the killed-bridge test expects -1 here, while a bridge whose command ended
    // reports that command's code.
    int code = base::ExitCode(cmd_.Wait(ctx));
    cancel();
    return code;
  }
  void Kill() { (void)cmd_.Signal(SIGKILL); }
  std::string Stderr() const { return cmd_.stderr_buffer(); }

  const std::string sock;

 private:
  std::vector<std::string> Argv(const fs::path& dir, std::vector<std::string> argv) {
    // The bridge's own flags come before --, and everything after it is the command it runs; the
    // exit file sits in the same folder as the socket.
    std::vector<std::string> all = {
        TV_TESSAVINE, "bridge", "serve", "--sock", sock, "--exit-file", (dir / "b.exit").string(),
        "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }
  base::Command cmd_;
};

bool Gone(pid_t pid) {
  // A missing /proc entry, or the Z state that follows the command name's closing parenthesis,
  // counts as gone, since an exited child not yet reaped keeps its stat file.
  base::Result<std::string> stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.ok() || stat->find(") Z ") != std::string::npos;
}

TEST(ZorvaneFakeTest, AttachUnderABridgeEndsWhenStopped) {
  Tool tool;
  base::TempDir project, elsewhere;
  fs::create_directories(project.path() / "sub");
  // The variable exists only around the run, and the bridge attaches from an unrelated folder, so
  // whatever the agent has must come from the recorded run.
  base::SetEnvEntry(tool.env, "ZF_PASSED", "passed-value");
  const std::string name = tool.Run(project.path() / "sub",
                                    {"--pass-env", "+ZF_PASSED", "--", "--model", "claude-opus-5"});
  base::UnsetEnvEntry(tool.env, "ZF_PASSED");
  Bridge bridge(elsewhere.path(), tool.env, {kFakes + "/zorvane", "attach", name});
  std::string screen;
  ASSERT_TRUE(bridge.WaitState("claude", "idle", &screen)) << screen << bridge.Stderr();
  EXPECT_THAT(screen, HasSubstr("Welcome to Claude Code"));
  // After attach the record lists one agent with its pid, which the checks below read under /proc.
  ASSERT_EQ(tool.Record(name)["agents"].size(), 1u);

  // The agent runs with the recorded arguments and environment, in the run's folder.
  const std::string proc =
      "/proc/" + std::to_string(tool.Record(name)["agents"][0]["pid"].get<int>());
  base::Result<std::string> cmdline = base::ReadFile(proc + "/cmdline");
  ASSERT_TRUE(cmdline.ok());
  // cmdline holds the arguments each ended by a NUL byte; the s suffix keeps the embedded NULs in
  // the expected string.
  EXPECT_EQ(*cmdline, "claude\0--model\0claude-opus-5\0"s);
  base::Result<std::string> environ = base::ReadFile(proc + "/environ");
  ASSERT_TRUE(environ.ok());
  // Bounding the entry with NULs makes it match a whole environment entry, not the tail of
  // another.
  EXPECT_THAT(*environ, HasSubstr("\0ZF_PASSED=passed-value\0"s));
  std::error_code ec;
  // The working folder is the one run was called from, not the one attach was called from.
  EXPECT_EQ(fs::read_symlink(proc + "/cwd", ec), project.path() / "sub");

  // Stopping ends the attached agent, so the bridge exits by itself; any code other than -1 shows
  // the wait finished in time.
  Ran stop = tool.Call(elsewhere.path(), {"stop", name});
  ASSERT_EQ(stop.code, 0) << stop.err;
  EXPECT_NE(bridge.Exit(), -1);
  EXPECT_EQ(tool.StatusOf(project.path() / "sub", name), "exited");
  EXPECT_EQ(tool.Record(name)["agents"].size(), 0u);

  // Once exited, the container refuses a new attach.
  Ran again = tool.Call(elsewhere.path(), {"attach", name});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("is not running"));
}

TEST(ZorvaneFakeTest, AKilledBridgeLeavesTheContainerRunning) {
  Tool tool;
  base::TempDir project;
  const std::string name = tool.Run(project.path(), {"--tool", "codex"});
  Bridge bridge(project.path(), tool.env, {kFakes + "/zorvane", "attach", name});
  std::string screen;
  ASSERT_TRUE(bridge.WaitState("codex", "idle", &screen)) << screen << bridge.Stderr();
  Json agents = tool.Record(name)["agents"];
  ASSERT_EQ(agents.size(), 1u);
  const pid_t agent = agents[0]["pid"].get<pid_t>();

  // SIGKILL gives the bridge no chance to clean up; the agent ends only through the hang-up of its
  // terminal, its entry leaves the record, and the container itself stays running.
  bridge.Kill();
  EXPECT_EQ(bridge.Exit(), -1);
  EXPECT_TRUE(WaitUntil([&] { return Gone(agent); })) << "the hang-up ends the agent";
  EXPECT_TRUE(WaitUntil([&] { return tool.Record(name)["agents"].empty(); }));
  EXPECT_EQ(tool.StatusOf(project.path(), name), "running");

  // A running container takes a new attach, as recovery does.
  Bridge again(project.path(), tool.env, {kFakes + "/zorvane", "attach", name});
  ASSERT_TRUE(again.WaitState("codex", "idle", &screen)) << screen << again.Stderr();
  // /exit ends the agent, the bridge exits 0 with it, and the container's status turns to exited.
  ASSERT_TRUE(again.Send("/exit\r"));
  EXPECT_EQ(again.Exit(), 0);
  EXPECT_EQ(tool.StatusOf(project.path(), name), "exited") << "the agent ending ends it";
}

// Each fake agent's screens, as the built-in rules read them.
TEST(FakeAgentTest, IdleWorkingAndPermissionScreens) {
  // Each agent gets the flags its catalog entry would pass, plus a hold file path through
  // FAKE_AGENT_WORK_HOLD.
  for (const std::string agent : {"claude", "codex"}) {
    SCOPED_TRACE(agent);
    Tool tool;
    base::TempDir project;
    std::vector<std::string> argv = {kFakes + "/" + agent};
    if (agent == "claude") {
      argv.insert(argv.end(), {"--session-id", "0b6e7c1e-4a8f-4f57-9a39-3c1f0e8d2a11", "--model",
                               "claude-opus-5", "--effort", "high", "--permission-mode", "plan",
                               "--name", "fix login"});
    } else {
      argv.insert(argv.end(), {"--model", "gpt-5.6", "-c", "model_reasoning_effort=high", "-a",
                               "never", "-s", "read-only"});
    }
    // The work of a line lasts while the test holds it, not a time it may
    // miss.
    const fs::path hold = tool.home.path() / "work-hold";
    base::SetEnvEntry(tool.env, "FAKE_AGENT_WORK_HOLD", hold.string());
    Bridge bridge(project.path(), tool.env, argv);
    std::string screen;
    ASSERT_TRUE(bridge.WaitState(agent, "idle", &screen)) << screen << bridge.Stderr();
    // The hold file is made before the line is sent and removed only after running is seen, so the
    // working screen cannot go by unobserved.
    ASSERT_FALSE(base::WriteFile(hold, ""));
    ASSERT_TRUE(bridge.Send("fix the parser\r"));
    EXPECT_TRUE(bridge.WaitState(agent, "running", &screen)) << screen;
    fs::remove(hold);
    EXPECT_TRUE(bridge.WaitState(agent, "idle", &screen)) << screen;
    EXPECT_THAT(screen, HasSubstr("fix the parser"));

    // This line brings up a permission prompt, classified as waiting; the key 1 answers it, and
    // the agent reports having run the command.
    ASSERT_TRUE(bridge.Send("please ask before you run make\r"));
    EXPECT_TRUE(bridge.WaitState(agent, "waiting", &screen)) << screen;
    ASSERT_TRUE(bridge.Send("1"));
    EXPECT_TRUE(bridge.WaitState(agent, "idle", &screen)) << screen;
    EXPECT_THAT(screen, HasSubstr("Ran the command."));

    ASSERT_TRUE(bridge.Send("/exit\r"));
    EXPECT_EQ(bridge.Exit(), 0);
    // Only the claude agent writes a transcript: under CLAUDE_CONFIG_DIR/projects, in a folder
    // named from the project path with every non-alphanumeric character turned into a dash, then
    // SESSION_ID.jsonl. For example /tmp/ab.c becomes -tmp-ab-c.
    const fs::path transcript = tool.home.path() / "claude-config" / "projects";
    if (agent == "claude") {
      std::string folder = project.path().string();
      for (char& c : folder)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
      base::Result<std::string> text =
          base::ReadFile(transcript / folder / "0b6e7c1e-4a8f-4f57-9a39-3c1f0e8d2a11.jsonl");
      ASSERT_TRUE(text.ok()) << text.error().message();
      EXPECT_THAT(*text, HasSubstr("fix the parser"));
    } else {
      EXPECT_FALSE(fs::exists(transcript));
    }
  }
}

// Every argument list the built-in catalog can pass, fresh and resumed,
// with every setting given.
TEST(FakeAgentTest, TakesEveryFlagTheCatalogPasses) {
  // Every setting except title ones is given: booleans true, settings with choices their last
  // choice, the rest free text, so each flag the catalog can emit is passed at least once.
  const agentcatalog::File catalog = agentcatalog::Defaults();
  int runs = 0;
  for (const agentspec::Agent& agent : catalog.agents) {
    if (agent.id != "claude" && agent.id != "codex") continue;
    Json config = Json::object();
    for (const agentspec::Setting& s : agent.settings) {
      if (s.role == "title") continue;
      if (s.type == "boolean") {
        config[s.field] = true;
      } else {
        config[s.field] = s.choices.empty() ? "some text" : s.choices.back();
      }
    }
    for (bool resume : {false, true}) {
      // Resumed delivery is tried only for agents that define a resume flag.
      if (resume && agent.resume_flag.empty()) continue;
      agentspec::Launch launch{
          .model = "m-1",
          .session_id = agent.session_id_flag.empty() && agent.resume_flag.empty()
                            ? ""
                            : "0b6e7c1e-4a8f-4f57-9a39-3c1f0e8d2a11",
          .title = "fix login",
          .config = config.dump(),
          .resume = resume};
      agentspec::Command cmd = agentspec::Deliver(agent, launch, agentspec::Host);
      SCOPED_TRACE(agent.id + " " + base::Join(cmd.args, " "));
      std::vector<std::string> argv = {kFakes + "/" + agent.binary};
      argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
      // A new folder per run serves as both working folder and CLAUDE_CONFIG_DIR, so no run sees
      // another's transcripts.
      base::TempDir dir;
      base::Command run(argv);
      run.dir = dir.path().string();
      run.env = base::Environ();
      base::SetEnvEntry(*run.env, "CLAUDE_CONFIG_DIR", dir.path().string());
      // /exit on standard input ends the agent at once; exit 0 with empty standard error shows
      // every flag was taken.
      run.stdin_io = base::Stdio::String("/exit\n");
      run.stdout_io = base::Stdio::Buffer();
      run.stderr_io = base::Stdio::Buffer();
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
      EXPECT_EQ(base::ExitCode(run.Run(ctx)), 0) << run.stderr_buffer();
      cancel();
      EXPECT_EQ(run.stderr_buffer(), "");
      ++runs;
    }
  }
  EXPECT_EQ(runs, 3) << "claude fresh and resumed, codex fresh";
}

TEST(FakeAgentTest, RefusesUnknownFlagsAndListsModels) {
  // An unknown flag is a usage error, exit 2, with the flag named in the message.
  base::Command bad({kFakes + "/claude", "--no-such-flag"});
  bad.stderr_io = base::Stdio::Buffer();
  EXPECT_EQ(base::ExitCode(bad.Run(base::Background())), 2);
  EXPECT_THAT(bad.stderr_buffer(), HasSubstr("unknown option '--no-such-flag'"));
  // opencode models prints one model per line, each ending in a newline.
  base::Command models({kFakes + "/opencode", "models"});
  base::Result<std::string> out = models.Output(base::Background());
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(*out, HasSubstr("anthropic/claude-sonnet-5\n"));
}

TEST(ZorvaneFakeTest, AForegroundRunRunsTheAgentUntilItEnds) {
  Tool tool;
  base::TempDir project;
  // Without --background the run stays attached to its standard input: the given text types one
  // line and then /exit, so the call returns only when the agent ends.
  Ran r = tool.Call(project.path(), {"run", "--tool", "claude"}, "hello\n/exit\n");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string name = Base("claude", project.path());
  // The name still appears in standard output, but not as the last line, since the agent's screen
  // follows it.
  EXPECT_THAT(r.out, HasSubstr(name + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Welcome to Claude Code"));
  EXPECT_EQ(tool.StatusOf(project.path(), name), "exited");
  EXPECT_EQ(tool.Record(name)["background"], false);
}

TEST(ZorvaneFakeTest, StopEndsAForegroundRun) {
  Tool tool;
  base::TempDir project;
  const std::string name = Base("codex", project.path());
  base::Command run({kFakes + "/zorvane", "run", "--tool", "codex"});
  run.env = tool.env;
  run.dir = project.path().string();
  // The pipe is never written or closed, so the agent waits for input until stop ends it.
  run.stdin_io = base::Stdio::Pipe();  // held open: the agent waits for input
  run.stdout_io = base::Stdio::Buffer();
  ASSERT_FALSE(run.Start());
  // Stopping before the record lists the agent could race the run's own start-up.
  ASSERT_TRUE(WaitUntil([&] { return tool.Record(name)["agents"].size() == 1; }));
  EXPECT_EQ(tool.StatusOf(project.path(), name), "running");
  Ran stop = tool.Call(project.path(), {"stop", name});
  ASSERT_EQ(stop.code, 0) << stop.err;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  // The foreground run ends with 128 plus the signal number, the shell convention for death by
  // SIGTERM, so 143 on Linux where SIGTERM is 15.
  EXPECT_EQ(base::ExitCode(run.Wait(ctx)), 128 + SIGTERM);
  cancel();
  EXPECT_EQ(tool.StatusOf(project.path(), name), "exited");
}

}  // namespace
}  // namespace tv
