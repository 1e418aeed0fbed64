/*
 * Tests RealCLI against a shell script named zorvane that the fixture puts first on PATH; each
 * script logs its arguments to calls.log and may write files that the test then reads back. The
 * tests cover how Run builds its arguments and environment, cleans its progress lines, enforces
 * its limits and kills its process group. They also cover when the contract check is remembered or
 * run again, and how Config, Features, Tools and ps answers are parsed. Stop, ExecOutput and
 * OpenIDE are tested last. GroupMembers and Alive read /proc to prove that processes were killed
 * or left running.
 */
#include "provider/zorvane/zorvane.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/strings.h"
#include "base/testing.h"
#include "logging/logging.h"

namespace tv::provider::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// GroupMembers lists the live (not zombie) processes of process group pgid.
std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  // Non-numeric entries such as "self" give atoi 0 and are skipped below.
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    base::Result<std::string> stat =
        base::ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
    // A process that exits between readdir and this read is simply skipped.
    if (!stat.ok()) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // After ')' the fields are state, ppid and pgrp, so "123 (sh) S 1 123 ..." gives fields[0] "S"
    // and fields[2] "123".
    std::vector<std::string> fields = base::Fields(std::string_view(*stat).substr(close + 1));
    if (fields.size() > 2 && fields[0] != "Z" && std::atoi(fields[2].c_str()) == pgid) {
      members.push_back(pid);
    }
  }
  ::closedir(proc);
  return members;
}

// Alive is false once the stat file is gone or the state after ") " is Z, so a zombie counts as
// dead.
bool Alive(pid_t pid) {
  base::Result<std::string> stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && stat->substr(close + 2, 1) != "Z";
}

// FakeToolTest puts a scripted "zorvane" first on PATH. Scripts note their
// calls in calls.log and may write files next to it.
class FakeToolTest : public ::testing::Test {
 protected:
  // PATH gets bin_ in front so the script wins over any real tool, and the API token is set so a
  // test can prove it never reaches the tool; each ScopedEnv restores its variable when the test
  // ends.
  FakeToolTest()
      : bin_((dir_.path() / "bin").string()),
        path_("PATH", bin_ + ":" + base::Getenv("PATH")),
        token_("TESSAVINE_API_TOKEN", "s3cret-token") {
    fs::create_directories(bin_);
    fs::create_directories(work());
  }

  // Install puts in a script whose body runs after the call is logged.
  void Install(const std::string& body) {
    // "$*" joins the arguments with single spaces, so each Calls() entry is one call as a plain
    // string such as "stop c1".
    const std::string script =
        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + Path("calls.log") + "\n" + body + "\n";
    // A fresh file each time: a new identity for the contract check.
    const std::string tmp = bin_ + "/.zorvane.tmp";
    // Writing under a temporary name and renaming means the PATH lookup never finds a half-written
    // script; the ASSERTs return only from Install.
    ASSERT_FALSE(base::WriteFile(tmp, script, 0755));
    ASSERT_EQ(::rename(tmp.c_str(), (bin_ + "/zorvane").c_str()), 0);
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string work() const { return Path("work"); }
  std::string Read(const std::string& name) const {
    base::Result<std::string> text = base::ReadFile(Path(name));
    return text.ok() ? *text : "";
  }
  // One entry per tool call, in call order.
  std::vector<std::string> Calls() const { return base::SplitLines(Read("calls.log")); }

  base::TempDir dir_;
  std::string bin_;
  base::ScopedEnv path_;
  base::ScopedEnv token_;
  // A fresh RealCLI per test, so no contract check result carries over between tests.
  std::unique_ptr<RealCLI> cli_ = NewCLI();
};

// Durations print in Go's format, and Run's error texts embed them: 5m / 4 is 75s, printed
// "1m15s".
TEST(DurationTest, LimitsPrintAsGo) {
  EXPECT_EQ(base::Sprintf("%s", kRunTimeout), "45m0s");
  EXPECT_EQ(base::Sprintf("%s", kRunIdleTimeout), "5m0s");
  EXPECT_EQ(base::Sprintf("%s", base::Duration(kRunIdleTimeout) / 4), "1m15s");
}

// env is a std::map, so +A comes before +B although B was given first; the values "1" and "2"
// never appear.
TEST(RunOptsTest, SessionFlagsOrder) {
  RunOpts opts;
  opts.env = {{"B", "2"}, {"A", "1"}};
  opts.sensitive_dirs = {"D"};
  opts.extra_flags = {"--port", "3000"};
  EXPECT_THAT(opts.SessionFlags(), ElementsAre("--pass-env", "+A", "--pass-env", "+B",
                                               "--add-sensitive-dir", "D", "--port", "3000"));
}

// --- Run ---------------------------------------------------------------------

struct Collected {
  // Run may call progress from its stdout and stderr readers at once, hence the lock.
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
};

TEST_F(FakeToolTest, RunPassesArgumentsAndEnvironment) {
  // The script records A, B and the token variable ("unset" when absent) plus its working
  // directory, then prints a container name.
  Install("printf '%s|%s|%s\\n' \"$A\" \"$B\" \"${TESSAVINE_API_TOKEN-unset}\" > " + Path("env") +
          "\npwd > " + Path("pwd") + "\necho zorvane-claude-0123456789ab");
  RunOpts opts;
  opts.tool = "claude";
  opts.session_name = "tv-1";
  opts.background = true;
  opts.env = {{"B", "two words"}, {"A", "1"}};
  opts.sensitive_dirs = {"/secret"};
  opts.extra_flags = {"--slim"};
  opts.tool_args = {"--model", "x"};
  // The daemon's own A is set to show that an env entry overrides it.
  base::ScopedEnv daemon_a("A", "from-daemon");
  base::Result<std::string> name = cli_->Run(base::Background(), work(), opts);
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "zorvane-claude-0123456789ab");
  // The order is tool, name and background, then SessionFlags, then "--" and the tool arguments.
  EXPECT_THAT(Calls(),
              ElementsAre("run --tool claude --name tv-1 --background --pass-env +A "
                          "--pass-env +B --add-sensitive-dir /secret --slim -- --model x"));
  // The entry wins over the daemon's own variable; the API token never reaches the tool.
  EXPECT_EQ(Read("env"), "1|two words|unset\n");
  // Run starts the tool in project_dir.
  EXPECT_EQ(Read("pwd"), work() + "\n");

  // With default options apart from continue_run, the call is just "continue", with no "--" since
  // tool_args is empty.
  opts = RunOpts{};
  opts.continue_run = true;
  ASSERT_TRUE(cli_->Run(base::Background(), work(), opts).ok());
  EXPECT_EQ(Calls().back(), "continue");
}

TEST_F(FakeToolTest, RunReportsCleanLinesAndTakesTheLastAsName) {
  // The script writes carriage-return progress to stderr, colored text to stdout, an escape-only
  // stderr line, 20000 x's without a newline, and then the name followed by blank, space-only and
  // escape-only lines.
  Install(R"(printf 'Building\r 10%%\r 50%%\r100%%\r\n' >&2
printf '\033[32mStep 1/2\033[0m\r\n'
printf '\033[2K\033[1G\r   \n' >&2
head -c 20000 /dev/zero | tr '\0' x
printf '\nzorvane-c1\n\n  \n\033[0m\n')");
  Collected progress;
  RunOpts opts;
  opts.progress = [&progress](const std::string& line) { progress.Add(line); };
  base::Result<std::string> name = cli_->Run(base::Background(), work(), opts);
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "zorvane-c1");  // trailing blank lines are no name

  // Two streams interleave: compare each one's order.
  std::vector<std::string> out, err;
  // Stderr lines are the ones starting "Building" or holding '%'; everything else came from
  // stdout.
  for (const std::string& line : progress.lines) {
    (line.starts_with("Building") || line.find('%') != std::string::npos ? err : out)
        .push_back(line);
  }
  // Each \r ends a line, so "Building\r 10%" yields two lines; the escape-only stderr line yields
  // nothing.
  EXPECT_THAT(err, ElementsAre("Building", " 10%", " 50%", "100%"));
  // The 20000 x's are cut at kMaxOutputLine into 8192 + 8192 + 3616, and the color escapes are
  // stripped from "Step 1/2".
  EXPECT_THAT(out, ElementsAre("Step 1/2", std::string(8192, 'x'), std::string(8192, 'x'),
                               std::string(3616, 'x'), "zorvane-c1"));
}

TEST_F(FakeToolTest, RunFailures) {
  struct Case {
    const char* name;
    const char* script;
    bool continue_run;
    std::string want;
  };
  std::string tail;
  // The script prints err 1 to err 25, and only the last 20 (6 to 25) follow the status, each
  // after a newline.
  for (int i = 6; i <= 25; ++i) tail += "\nerr " + std::to_string(i);
  // Stdout such as "echo name" never reaches a failure's error text, and stderr that is blank
  // after its escapes are stripped adds no suffix.
  const Case cases[] = {
      {"no container name", "printf '\\033[0m\\n  \\n'; echo progress >&2", false,
       "zorvane run produced no container name"},
      {"no name, continue", "true", true, "zorvane continue produced no container name"},
      {"the last 20 stderr lines",
       "i=1; while [ $i -le 25 ]; do echo \"err $i\" >&2; i=$((i+1)); done; echo out; exit 1",
       false, "zorvane run: exit status 1" + tail},
      {"no stderr, no suffix", "echo name; exit 1", false, "zorvane run: exit status 1"},
      {"blank stderr, no suffix", "printf '\\033[0m\\n' >&2; exit 2", false,
       "zorvane run: exit status 2"},
  };
  // One fixture serves every case; Install replaces the script between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.script);
    RunOpts opts;
    opts.continue_run = c.continue_run;
    base::Result<std::string> name = cli_->Run(base::Background(), work(), opts);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().message(), c.want);
  }
}

TEST_F(FakeToolTest, RunGivesUpWhenSilent) {
  // Escape-only lines keep coming but are no sign of life. The group is
  // noted first, and the limit leaves a loaded machine time to start the
  // script; the escapes go on far longer than the limit.
  Install(R"(echo $$ > )" + Path("pgid") + R"(
echo starting
sleep 30 &
i=0; while [ $i -lt 600 ]; do printf '\033[2K\r'; printf '\033[0m\n' >&2; sleep 0.05; i=$((i+1)); done
echo too-late)");
  // A 3s idle limit against 600 escape lines at 0.05s apart, about 30s, far past the limit.
  cli_->run_idle_timeout_override = std::chrono::seconds(3);
  base::Result<std::string> name = cli_->Run(base::Background(), work(), RunOpts{});
  ASSERT_FALSE(name.ok());
  EXPECT_THAT(name.error().message(), StartsWith("zorvane run: gave up after 3s with no output "
                                                 "at all, having run for "));
  EXPECT_THAT(name.error().message(),
              HasSubstr("s (the daemon's limit on how long zorvane may go silent, not an error "
                        "from it) — whatever it was doing had stopped reporting progress"));
  // The script's $$ serves as the group ID: the tool is expected to lead its own process group.
  const pid_t pgid = std::atoi(Read("pgid").c_str());
  ASSERT_GT(pgid, 0);
  // The background sleep 30 would outlive the script, so an empty group shows that Run killed the
  // whole group.
  EXPECT_TRUE(base::WaitUntil([&] { return GroupMembers(pgid).empty(); }));
}

TEST_F(FakeToolTest, RunPastItsDeadline) {
  Install("echo 'pulling image' >&2; exec sleep 30");
  // Long enough for the script's first line to arrive on a loaded machine.
  cli_->run_timeout_override = std::chrono::seconds(2);
  base::Result<std::string> name = cli_->Run(base::Background(), work(), RunOpts{});
  ASSERT_FALSE(name.ok());
  // The stderr received before the deadline follows the message after a newline.
  EXPECT_EQ(name.error().message(),
            "zorvane run: gave up after 2s (the daemon's limit for this call, not an error "
            "from zorvane) — a first container image build can take longer than that; Docker "
            "keeps the layers it finished, so retrying resumes from them\npulling image");
}

TEST_F(FakeToolTest, CancelledRunLeavesNoProcessOfItsGroup) {
  // One sleep keeps the script's pipes and one detaches from them, so the group kill must reach a
  // process that holds no pipe.
  Install("echo $$ > " + Path("pgid") + R"(
sleep 30 &
sleep 30 > /dev/null 2>&1 &
echo building
wait)");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RunOpts opts;
  // Cancelling from inside progress shows that Run reacts to ctx while its output is still being
  // read.
  opts.progress = [cancel = cancel](const std::string& line) {
    if (line == "building") cancel();
  };
  base::Result<std::string> name = cli_->Run(ctx, work(), opts);
  ASSERT_FALSE(name.ok());
  // The message carries the elapsed whole seconds, whatever they are.
  EXPECT_THAT(name.error().message(), MatchesRegex("zorvane run: cancelled after [0-9]+s"));
  const pid_t pgid = std::atoi(Read("pgid").c_str());
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(base::WaitUntil([&] { return GroupMembers(pgid).empty(); }))
      << GroupMembers(pgid).size() << " left";
}

TEST_F(FakeToolTest, SuccessfulRunLeavesWhatTheToolLeftBehind) {
  // $! is the detached background sleep; with its output on /dev/null it holds no pipe Run would
  // wait on.
  Install("sleep 30 > /dev/null 2>&1 &\necho $! > " + Path("left") + "\necho zorvane-c2");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::string> name = cli_->Run(ctx, work(), RunOpts{});
  ASSERT_TRUE(name.ok()) << name.error().message();
  cancel();  // released after the call: kills nothing
  const pid_t left = std::atoi(Read("left").c_str());
  ASSERT_GT(left, 0);
  // A kill would have been sent inside cancel(); a second is ample for it to land.
  EXPECT_FALSE(base::WaitUntil([&] { return !Alive(left); }, std::chrono::seconds(1)));
  ::kill(left, SIGKILL);
}

// --- Available and the contract check -----------------------------------------

std::string ConfigAnswer(const std::string& version, const std::string& kind,
                         const std::string& pass_env) {
  // The quoted heredoc stops the shell from expanding the JSON; pass_env is spliced in as raw
  // JSON, so a caller can pass a non-list.
  return "cat <<'EOF'\n{\"schemaVersion\":\"" + version + "\",\"kind\":\"" + kind +
         "\",\"options\":{\"pass_env\":{\"value\":" + pass_env +
         ",\"source\":\"cli\"}},\"valid\":true}\nEOF";
}

TEST_F(FakeToolTest, ContractCheckHoldsUntilTheFileChanges) {
  base::TempDir tmp;
  // TMPDIR is redirected so the test can see that the contract check runs in the temporary
  // directory.
  base::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  Install("pwd > " + Path("pwd") + "\n" +
          ConfigAnswer("1", "config", R"(["HOME","TESSAVINE_CONTRACT_PROBE"])"));
  // A false error means available; the second call reuses the remembered pass, so calls.log holds
  // one check only.
  EXPECT_FALSE(cli_->Available(base::Background()));
  EXPECT_FALSE(cli_->Available(base::Background()));
  EXPECT_THAT(Calls(), ElementsAre("config --json --pass-env +TESSAVINE_CONTRACT_PROBE"));
  EXPECT_EQ(Read("pwd"), tmp.path().string() + "\n");
  // AttachCommand uses the absolute path found on PATH.
  EXPECT_EQ(cli_->AttachCommand("c1"),
            (std::vector<std::string>{bin_ + "/zorvane", "attach", "c1"}));

  // A new file is checked again; a wrong answer then holds until it changes.
  Install(ConfigAnswer("1", "config", R"(["HOME"])"));
  const std::string wrong =
      "zorvane config --json: --pass-env +NAME does not add to the configured list; update "
      "Zorvane";
  EXPECT_EQ(cli_->Available(base::Background()).message(), wrong);
  EXPECT_EQ(cli_->Available(base::Background()).message(), wrong);
  // One check for each installed file, two in all: the wrong answer is remembered too.
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(FakeToolTest, ContractCheckRetriesAFailedRunAfterFiveSeconds) {
  base::Clock::time_point now = base::Clock::now();
  // A fake clock decides when a failed check may run again.
  cli_->now = [&now] { return now; };
  Install("echo 'cannot reach docker' >&2; exit 1");
  const std::string want = "zorvane config --json: exit status 1\ncannot reach docker";
  EXPECT_EQ(cli_->Available(base::Background()).message(), want);
  // 4999ms after the failure the remembered error is returned without running the tool.
  now += std::chrono::milliseconds(4999);
  EXPECT_EQ(cli_->Available(base::Background()).message(), want);
  EXPECT_EQ(Calls().size(), 1u);
  // At exactly 5000ms the check runs again.
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(cli_->Available(base::Background()).message(), want);
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(FakeToolTest, ContractCheckCutOffIsNotRemembered) {
  Install(ConfigAnswer("1", "config", R"(["TESSAVINE_CONTRACT_PROBE"])"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call: the check starts no process, and its error is not remembered.
  cancel();
  EXPECT_EQ(cli_->Available(ctx).message(), "zorvane config --json: context canceled");
  // A live context then runs the check and passes.
  EXPECT_FALSE(cli_->Available(base::Background()));
  EXPECT_EQ(Calls().size(), 1u);  // the cut-off check started nothing
}

// A check that hangs holds up no other caller beyond its own context, and
// the one in flight is not run twice.
TEST_F(FakeToolTest, ContractCheckInFlightHoldsNoLock) {
  // The script marks that it started, then waits up to 400 × 0.05s = 20s for the go file before
  // answering.
  Install("touch " + Path("started") + "\n" + "i=0; while [ ! -e " + Path("go") +
          " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n" +
          ConfigAnswer("1", "config", R"(["TESSAVINE_CONTRACT_PROBE"])"));
  // Preset to an error, so a pass must overwrite it.
  base::Error first = base::Error::New("not run");
  std::jthread check([&] { first = cli_->Available(base::Background()); });
  // From here on a check is in flight.
  ASSERT_TRUE(base::WaitUntil([&] { return fs::exists(Path("started")); }));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // A second caller with a cancelled context gets its own context error at once, so no lock is
  // held while the first check runs the tool.
  EXPECT_EQ(cli_->Available(ctx).message(), "zorvane config --json: context canceled");
  ASSERT_FALSE(base::WriteFile(Path("go"), "", 0644));
  check.join();
  // The in-flight check passes, is remembered, and the tool ran only once.
  EXPECT_FALSE(first) << first.message();
  EXPECT_FALSE(cli_->Available(base::Background()));
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(FakeToolTest, ContractCheckAnswers) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  // The "not JSON" case checks only the prefix, since the parser's own text follows it.
  const Case cases[] = {
      {"not versioned", ConfigAnswer("", "config", "[]"),
       "zorvane config --json: output is not versioned; update Zorvane"},
      {"version 2", ConfigAnswer("2", "config", "[]"),
       R"(zorvane config --json: unsupported output (schemaVersion "2", kind "config"); update Zorvane)"},
      {"another kind", ConfigAnswer("1", "feature", "[]"),
       R"(zorvane config --json: unsupported output (schemaVersion "1", kind "feature"); update Zorvane)"},
      {"not JSON", "echo 'Usage: zorvane'", "zorvane config --json: parsing its JSON: "},
      {"pass_env not a list", ConfigAnswer("1", "config", R"("TESSAVINE_CONTRACT_PROBE")"),
       "zorvane config --json: --pass-env +NAME does not add to the configured list; update "
       "Zorvane"},
  };
  // Each Install makes a new file, so each case is checked afresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.script);
    base::Error err = cli_->Available(base::Background());
    EXPECT_THAT(err.message(), StartsWith(c.want));
  }
}

TEST_F(FakeToolTest, NotOnPath) {
  // PATH points at a directory that was never created.
  base::ScopedEnv path("PATH", Path("empty"));
  EXPECT_EQ(cli_->Available(base::Background()).message(), "zorvane binary not found on PATH");
}

// --- Config, Features, Tools ---------------------------------------------------

TEST_F(FakeToolTest, ConfigReadsOptionsWhateverValidSays) {
  // The answer says valid false and has an unknown "extra" field.
  Install(R"(cat <<'EOF'
{"schemaVersion":"1","kind":"config","options":{"ports":{"value":["3000"],"source":"project"}},"valid":false,"error":"bad port","extra":1}
EOF)");
  base::Result<ResolvedConfig> config =
      cli_->Config(base::Background(), work(), "claude", {"--pass-env", "+A"});
  ASSERT_TRUE(config.ok()) << config.error().message();
  // valid false is no error: the options are still read, and the tool's reason is kept.
  EXPECT_FALSE(config->valid);
  EXPECT_EQ(config->error, "bad port");
  EXPECT_THAT(config->options.List("ports"), ElementsAre("3000"));
  EXPECT_EQ(config->options.Source("ports"), "project");
  // Only the config call was logged, so Config itself runs no contract check; flags follow
  // "--tool" as given.
  EXPECT_THAT(Calls(), ElementsAre("config --json --tool claude --pass-env +A"));
}

// These errors are labelled "config", unlike the contract check's "config --json".
TEST_F(FakeToolTest, AnswerFailures) {
  struct Case {
    const char* name;
    std::string script;
    std::string want_config, want_features, want_tools;
  };
  const Case cases[] = {
      {"exit with stderr", "echo 'no docker' >&2; exit 3",
       "zorvane config: exit status 3\nno docker",
       "zorvane features list: exit status 3\nno docker",
       "zorvane tools list: exit status 3\nno docker"},
      {"not versioned", R"(echo '{"kind":"config"}')",
       "zorvane config: output is not versioned; update Zorvane",
       "zorvane features list: output is not versioned; update Zorvane",
       "zorvane tools list: output is not versioned; update Zorvane"},
      {"version 2", R"(echo '{"schemaVersion":"2","kind":"x"}')",
       R"(zorvane config: unsupported output (schemaVersion "2", kind "x"); update Zorvane)",
       R"(zorvane features list: unsupported output (schemaVersion "2", kind "x"); update Zorvane)",
       R"(zorvane tools list: unsupported output (schemaVersion "2", kind "x"); update Zorvane)"},
      {"not JSON", "echo nope", "zorvane config: parsing its JSON: ",
       "zorvane features list: parsing its JSON: ", "zorvane tools list: parsing its JSON: "},
  };
  // The script ignores its arguments, so all three methods see the same answer; stderr follows the
  // status after a newline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.script);
    EXPECT_THAT(cli_->Config(base::Background(), work(), "", {}).error().message(),
                StartsWith(c.want_config));
    EXPECT_THAT(cli_->Features(base::Background(), work()).error().message(),
                StartsWith(c.want_features));
    EXPECT_THAT(cli_->Tools(base::Background()).error().message(), StartsWith(c.want_tools));
  }
}

TEST_F(FakeToolTest, FeaturesAndTools) {
  // The script answers according to its first argument.
  Install(R"(case "$1" in
features) echo '{"schemaVersion":"1","kind":"feature","extensions":[{"name":"node","displayName":"Node.js","description":"JS"},{"name":"go"}]}' ;;
tools) echo '{"schemaVersion":"1","kind":"tool","extensions":[{"name":"claude","displayName":"Claude Code","enabled":true},{"name":"codex","enabled":true},{"name":"off","displayName":"Off","enabled":false},{"name":"","displayName":"Nameless","enabled":true}]}' ;;
esac)");
  base::Result<std::vector<sandboxschema::Feature>> features =
      cli_->Features(base::Background(), work());
  ASSERT_TRUE(features.ok()) << features.error().message();
  ASSERT_EQ(features->size(), 2u);
  EXPECT_EQ((*features)[0].display_name, "Node.js");
  EXPECT_EQ((*features)[1].name, "go");
  base::Result<std::vector<Tool>> tools = cli_->Tools(base::Background());
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  // Disabled and nameless profiles are dropped, and a missing displayName falls back to the name,
  // as with codex.
  EXPECT_THAT(*tools, ElementsAre(Tool{"claude", "Claude Code"}, Tool{"codex", "codex"}));

  // With no usable profile the list is empty and no error is returned.
  Install(
      R"(echo '{"schemaVersion":"1","kind":"tool","extensions":[{"name":"off","enabled":false},{"displayName":"Nameless","enabled":true}]}')");
  tools = cli_->Tools(base::Background());
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  EXPECT_TRUE(tools->empty());
}

// --- ps and stop -------------------------------------------------------------------

TEST_F(FakeToolTest, ListingContainers) {
  Install(R"(cat <<'EOF'
[{"name":"c1","tool":"claude","projectDir":"/p","worktree":"/p/wt","status":"running","sessionName":"tv-1","background":true,"options":{"ports":["3000"]}},
 {"name":"c2","tool":"code","projectDir":"/q","worktree":"","status":"exited","options":null}]
EOF)");
  base::Result<std::vector<Container>> list = cli_->ListAllSessions(base::Background(), work());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const Container& c1 = (*list)[0];
  // directory takes worktree when set; c2's empty worktree falls back to projectDir.
  EXPECT_EQ(c1.directory, "/p/wt");
  EXPECT_EQ(c1.project_dir, "/p");
  EXPECT_EQ(c1.session_name, "tv-1");
  EXPECT_TRUE(c1.background);
  ASSERT_TRUE(c1.options.has_value());
  // Option values are kept as their raw JSON text.
  EXPECT_EQ(c1.options->at("ports").text(), R"(["3000"])");
  EXPECT_EQ((*list)[1].directory, "/q");
  // "options": null leaves options empty.
  EXPECT_FALSE((*list)[1].options.has_value());
  // ListAllSessions adds --all.
  EXPECT_THAT(Calls(), ElementsAre("ps --json --all"));

  // The records file keeps the container as it is.
  base::Result<Container> back = ContainerFromJson(ToJson(c1));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c1);
  back = ContainerFromJson(ToJson((*list)[1]));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (*list)[1]);
}

TEST_F(FakeToolTest, ListingAnswers) {
  struct Case {
    const char* name;
    const char* script;
    std::string want;  // "" for an empty list
  };
  const Case cases[] = {
      {"null is empty", "echo null", ""},
      {"an object", R"(echo '{"name":"c1"}')", "zorvane ps: parsing its JSON: "},
      {"exit with stderr", "echo 'daemon down' >&2; exit 2",
       "zorvane ps --json: exit status 2: daemon down"},
      {"exit without stderr", "exit 2", "zorvane ps --json: exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.script);
    base::Result<std::vector<Container>> list = cli_->ListSessions(base::Background(), work());
    if (c.want.empty()) {
      ASSERT_TRUE(list.ok()) << list.error().message();
      EXPECT_TRUE(list->empty());
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_THAT(list.error().message(), StartsWith(c.want));
      // A parse error ends in ": " and the parser's text, so only a longer message is required
      // there.
      if (c.want.ends_with(": "))
        EXPECT_GT(list.error().message().size(), c.want.size());
      else
        EXPECT_EQ(list.error().message(), c.want);
    }
  }
  // A cancelled context yields the context error under the "ps --json" label.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(cli_->ListSessions(ctx, work()).error().message(),
            "zorvane ps --json: context canceled");
}

TEST_F(FakeToolTest, StopReportsTheCombinedOutput) {
  Install("echo 'stopping c1'; echo 'no such container' >&2; exit 1");
  // Stop reports stdout and stderr together, with the final newline kept.
  EXPECT_EQ(cli_->Stop(base::Background(), "c1").message(),
            "zorvane stop c1: exit status 1\nstopping c1\nno such container\n");
  Install("true");
  // A zero exit gives no error.
  EXPECT_FALSE(cli_->Stop(base::Background(), "c1"));
  EXPECT_EQ(Calls().back(), "stop c1");
}

// --- ExecOutput ---------------------------------------------------------------------

TEST_F(FakeToolTest, ExecRunsOnItsOwnTerminal) {
  // /dev/tty opens only for a process with a controlling terminal.
  Install(R"(test -t 0 && test -t 1 && test -t 2 && echo ctty > /dev/tty
read -r _ _ _ _ _ sid _ < /proc/$$/stat; [ "$sid" = "$$" ] && echo leader
printf '\033[1mmodel-a\033[0m\n')");
  base::Result<std::string> out =
      cli_->ExecOutput(base::Background(), work(), "tv-1", "claude", {"claude", "models"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The pseudo-terminal turns each \n into \r\n, and escapes come back raw.
  EXPECT_EQ(*out, "ctty\r\nleader\r\n\x1b[1mmodel-a\x1b[0m\r\n");
  EXPECT_EQ(Calls().back(), "exec --name tv-1 --tool claude -- claude models");

  (void)cli_->ExecOutput(base::Background(), work(), "", "", {"ls"});
  EXPECT_EQ(Calls().back(), "exec -- ls");
}

TEST_F(FakeToolTest, ExecOutputLimit) {
  // The call is "exec -- N", so $3 is the byte count to print.
  Install("head -c \"$3\" /dev/zero | tr '\\0' x");
  base::Result<std::string> out = cli_->ExecOutput(base::Background(), work(), "", "", {"1048576"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Exactly kMaxExecOutput bytes are accepted.
  EXPECT_EQ(out->size(), 1048576u);
  out = cli_->ExecOutput(base::Background(), work(), "", "", {"1048577"});
  ASSERT_FALSE(out.ok());
  // One byte more fails, and the argv appears in brackets.
  EXPECT_EQ(out.error().message(), "zorvane exec [1048577]: output over 1048576 bytes");
}

TEST_F(FakeToolTest, ExecFailures) {
  // Stdout like "partial" is not part of the error.
  Install("echo partial; exit 3");
  EXPECT_EQ(cli_->ExecOutput(base::Background(), work(), "", "", {"a", "b"}).error().message(),
            "zorvane exec [a b]: exit status 3");

  Install("echo $$ > " + Path("pgid") + "\nsleep 30 &\nexec sleep 30");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  // A context deadline gives "gave up" with the context's reason.
  EXPECT_EQ(cli_->ExecOutput(ctx, work(), "", "", {"x"}).error().message(),
            "zorvane exec [x]: gave up: context deadline exceeded");
  const pid_t pgid = std::atoi(Read("pgid").c_str());
  ASSERT_GT(pgid, 0);
  // The background sleep is gone too, so the group was killed.
  EXPECT_TRUE(base::WaitUntil([&] { return GroupMembers(pgid).empty(); }));
}

// --- OpenIDE ---------------------------------------------------------------------------

TEST_F(FakeToolTest, OpenIDEIgnoresTheContext) {
  // Writing then moving means Read never sees a partial file.
  Install("pwd > " + Path("ide.tmp") + " && mv " + Path("ide.tmp") + " " + Path("ide"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // A cancelled context still succeeds: OpenIDE returns once the tool starts, so the test waits
  // for the file.
  ASSERT_FALSE(cli_->OpenIDE(ctx, work(), "code", "c1"));
  EXPECT_TRUE(base::WaitUntil([&] { return !Read("ide").empty(); }));
  EXPECT_EQ(Read("ide"), work() + "\n");
  // The call is the IDE profile, then the container.
  EXPECT_EQ(Calls().back(), "code c1");

  base::ScopedEnv path("PATH", Path("empty"));
  // With the tool off PATH the start fails and the error begins "zorvane code: ".
  EXPECT_THAT(cli_->OpenIDE(ctx, work(), "code", "c1").message(), StartsWith("zorvane code: "));
}

// CapturedLog collects the process's log lines while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    // Replaces the process-wide log handler at Info level; the destructor clears it again.
    logging::SetHandler(std::make_shared<logging::ConsoleHandler>(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          return base::Error();
        },
        logging::NewLevel(logging::LevelInfo)));
  }
  ~CapturedLog() { logging::SetHandler(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(FakeToolTest, OpenIDELogsAFailureWithItsStderrTail) {
  CapturedLog log;
  // 5000 bytes of noise, then the reason: only the last 4096 bytes are kept.
  Install("head -c 5000 /dev/zero | tr '\\0' a >&2; echo ' unknown profile' >&2; exit 4");
  ASSERT_FALSE(cli_->OpenIDE(base::Background(), work(), "cursor", "c1"));
  // OpenIDE returns before the tool exits, so its failure is logged later.
  ASSERT_TRUE(base::WaitUntil([&] { return !log.Lines().empty(); }));
  const std::string line = log.Lines()[0];
  EXPECT_THAT(line, HasSubstr("msg=\"the zorvane IDE command exited with an error\" ide=cursor "
                              "container=c1 error=\"exit status 4\" stderr=\""));
  // 4079 a's, the 16-byte reason and echo's newline make the 4096 bytes kept.
  EXPECT_THAT(line, HasSubstr(std::string(4096 - 17, 'a') + " unknown profile\""));
  // One more 'a' would exceed the 4096 bytes, so it must be gone.
  EXPECT_THAT(line, Not(HasSubstr(std::string(4096 - 16, 'a'))));
}

}  // namespace
}  // namespace tv::provider::zorvane
