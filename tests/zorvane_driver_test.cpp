// The sandbox tool driver against the zorvane stand-in: the calls the
// provider makes, answered by a tool that follows the contract.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentmodel/agentmodel.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "provider/zorvane/zorvane.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

using provider::zorvane::Container;
using provider::zorvane::RunOpts;

const std::string kFakes = TV_FAKES;

class DriverTest : public ::testing::Test {
 protected:
  DriverTest()
      : home_env_("ZORVANE_FAKE_HOME", home_.path().string()),
        path_env_("PATH", kFakes + ":" + base::Getenv("PATH")) {}

  // Creates the parent directories first, so nested knob names such as "fail/config" can be
  // written. A failed ASSERT here only returns from this helper, and the calling test keeps
  // running.
  void Knob(const std::string& rel, std::string_view text) {
    ASSERT_FALSE(base::MkdirAll((home_.path() / rel).parent_path(), 0755));
    ASSERT_FALSE(base::WriteFile(home_.path() / rel, text));
  }

  // Builds the expected container-name prefix: "zorvane-", the tool, "-", then the first 12 hex
  // characters of the SHA-256 of the project path. For tool "claude" that is "zorvane-claude-"
  // followed by 12 hex digits.
  std::string Base(const std::string& tool) const {
    return "zorvane-" + tool + "-" + base::SHA256Hex(project_.path().string()).substr(0, 12);
  }

  // Declared before home_env_, so it is constructed first and its path exists when the constructor
  // exports it. Moving it below would read an unconstructed TempDir.
  base::TempDir home_;
  base::TempDir project_;
  base::ScopedEnv home_env_;
  base::ScopedEnv path_env_;
  // Created after both ScopedEnv members, so it starts with the per-test home and the changed PATH
  // already in place.
  std::unique_ptr<provider::zorvane::RealCLI> cli_ = provider::zorvane::NewCLI();
  const base::Context ctx_ = base::Background();
};

TEST_F(DriverTest, AvailableRunListExecStop) {
  // Available returns a base::Error that tests false on success. Each test checks it before making
  // other calls.
  ASSERT_FALSE(cli_->Available(ctx_));
  EXPECT_EQ(cli_->AttachCommand("c"),
            (std::vector<std::string>{kFakes + "/zorvane", "attach", "c"}));

  // The callback takes this lock, so appends cannot race if progress lines are delivered from more
  // than one thread.
  std::mutex mu;
  std::vector<std::string> progress;
  RunOpts opts;
  opts.tool = "claude";
  opts.session_name = "tv-0123456789abcdef";
  opts.background = true;
  opts.tool_args = {"--model", "claude-opus-5"};
  opts.env = {{"TV_TOKEN", "t0k3n"}};
  opts.extra_flags = {"--allow-domain", "example.org"};
  opts.progress = [&](const std::string& line) {
    std::lock_guard lock(mu);
    progress.push_back(line);
  };
  base::Result<std::string> name = cli_->Run(ctx_, project_.path().string(), opts);
  ASSERT_TRUE(name.ok()) << name.error().message();
  // Run appends "-" and the session name to the prefix, giving Base("claude") +
  // "-tv-0123456789abcdef".
  EXPECT_EQ(*name, Base("claude") + "-tv-0123456789abcdef");
  EXPECT_THAT(progress, Contains("✔ Image ready"));
  EXPECT_THAT(progress, Contains("[+] Building image zorvane-claude 50%")) << "CR splits a redraw";
  // No progress line may still hold an escape character.
  for (const std::string& line : progress) EXPECT_THAT(line, Not(HasSubstr("\x1b")));

  base::Result<std::vector<Container>> listed = cli_->ListSessions(ctx_, project_.path().string());
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  const Container& c = (*listed)[0];
  EXPECT_EQ(c.name, *name);
  EXPECT_EQ(c.tool, "claude");
  EXPECT_EQ(c.directory, project_.path().string());
  EXPECT_EQ(c.status, "running");
  EXPECT_EQ(c.session_name, "tv-0123456789abcdef");
  EXPECT_TRUE(c.background);
  ASSERT_TRUE(c.options.has_value());
  // Options record only the names of passed variables, so "TV_TOKEN" appears here but its value
  // "t0k3n" does not.
  EXPECT_EQ(c.options->at("pass_env").text(), R"(["TV_TOKEN"])");
  EXPECT_EQ(c.options->at("allow_domains").text(), R"(["example.org"])");

  // Model discovery runs the agent's list-models command in its container.
  base::Result<std::string> models = cli_->ExecOutput(
      ctx_, project_.path().string(), "tv-0123456789abcdef", "claude", {"opencode", "models"});
  ASSERT_TRUE(models.ok()) << models.error().message();
  EXPECT_THAT(agentmodel::ParseList(*models),
              ElementsAre("anthropic/claude-sonnet-5", "openai/gpt-5.6", "opencode/big-pickle"));
  // With an empty session name the command still finds the claude container, and it sees the
  // TV_TOKEN value set through opts.env at Run.
  base::Result<std::string> env = cli_->ExecOutput(ctx_, project_.path().string(), "", "claude",
                                                   {"sh", "-c", "echo $TV_TOKEN"});
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_THAT(*env, HasSubstr("t0k3n"));

  // After Stop, ListSessions drops the container, while ListAllSessions still reports it with
  // status "exited".
  ASSERT_FALSE(cli_->Stop(ctx_, *name));
  listed = cli_->ListSessions(ctx_, project_.path().string());
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(*listed, IsEmpty());
  listed = cli_->ListAllSessions(ctx_, project_.path().string());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, "exited");

  // Stopping a name that was never started gives an error rather than success.
  base::Error unknown = cli_->Stop(ctx_, *name + "-nope");
  EXPECT_THAT(unknown.message(), HasSubstr("no such container"));
}

TEST_F(DriverTest, ConfigToolsAndFeatures) {
  ASSERT_FALSE(cli_->Available(ctx_));
  // A config knob sets a global port; Config then reports both the value and its source, "global".
  Knob("config.json", R"({"global": {"ports": ["8080"]}})");
  base::Result<provider::zorvane::ResolvedConfig> config =
      cli_->Config(ctx_, project_.path().string(), "codex", {"--pass-env", "+A"});
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_TRUE(config->valid);
  EXPECT_THAT(config->options.List("ports"), ElementsAre("8080"));
  EXPECT_EQ(config->options.Source("ports"), "global");
  EXPECT_THAT(config->options.List("pass_env"), ElementsAre("A"));

  base::Result<std::vector<provider::zorvane::Tool>> tools = cli_->Tools(ctx_);
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  EXPECT_THAT(*tools, ElementsAre(provider::zorvane::Tool{"claude", "Claude Code"},
                                  provider::zorvane::Tool{"codex", "Codex"}));
  base::Result<std::vector<provider::zorvane::sandboxschema::Feature>> features =
      cli_->Features(ctx_, project_.path().string());
  ASSERT_TRUE(features.ok()) << features.error().message();
  ASSERT_EQ(features->size(), 2u);
  EXPECT_EQ((*features)[0].name, "python");
}

TEST_F(DriverTest, ContractFailuresFromTheKnobs) {
  // Each case writes one knob and expects Available to fail with a message containing want.
  // schema-version appears twice with different texts, and each text gives its own error.
  const struct {
    const char* knob;
    const char* text;
    const char* want;
  } cases[] = {
      {"no-probe", "", "--pass-env +NAME does not add to the configured list; update Zorvane"},
      {"schema-version", "2", "unsupported output (schemaVersion \"2\", kind \"config\")"},
      {"schema-version", "", "output is not versioned; update Zorvane"},
      {"fail/config", "config is broken", "exit status 1\nconfig is broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    // A fresh home for each case keeps knobs from earlier cases out. PATH still comes from the
    // fixture.
    base::TempDir home;
    base::ScopedEnv env("ZORVANE_FAKE_HOME", home.path().string());
    ASSERT_FALSE(base::MkdirAll((home.path() / c.knob).parent_path(), 0755));
    ASSERT_FALSE(base::WriteFile(home.path() / c.knob, c.text));
    // A new CLI is built while this case's home override is active, instead of reusing the
    // fixture's cli_.
    std::unique_ptr<provider::zorvane::RealCLI> cli = provider::zorvane::NewCLI();
    base::Error err = cli->Available(ctx_);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
  }
}

TEST_F(DriverTest, ContinueRefusedAndRenamedRuns) {
  ASSERT_FALSE(cli_->Available(ctx_));
  // With this knob present, a Run that asks to continue must be refused.
  Knob("no-continue", "");
  RunOpts opts;
  opts.tool = "claude";
  opts.background = true;
  opts.continue_run = true;
  base::Result<std::string> refused = cli_->Run(ctx_, project_.path().string(), opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("defines neither continue_args"));

  // The knob names the container the run should report. Run returns that name as given, not one
  // derived from Base.
  Knob("rename-on-run", "zorvane-claude-000000000000-other\n");
  // Clears the continue request, so this second run is not refused for the same reason.
  opts.continue_run = false;
  base::Result<std::string> renamed = cli_->Run(ctx_, project_.path().string(), opts);
  ASSERT_TRUE(renamed.ok()) << renamed.error().message();
  EXPECT_EQ(*renamed, "zorvane-claude-000000000000-other");
}

}  // namespace
}  // namespace tv
