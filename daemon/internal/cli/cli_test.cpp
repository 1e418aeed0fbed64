/*
 * Tests the top-level dispatcher and usage text. Each test registers fake commands in SetUp, runs
 * an argument list through Call, and checks the exit code and the two output streams that Outcome
 * captures. Help and version words must win over command lookup, and unknown words are usage
 * errors followed by the usage text. A command receives only the words after its name, and a
 * hidden command still dispatches but stays out of the listing and its column width.
 */
#include "cli/cli.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/testing_for_test.h"

namespace tv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Call;
using testing::Outcome;

// Renders WriteUsage into a string, so expectations follow whatever the registry holds, including
// the fakes from SetUp.
std::string Usage() {
  std::ostringstream w;
  WriteUsage(w);
  return w.str();
}

class DispatchTest : public ::testing::Test {
 protected:
  // Register replaces an earlier command of the same name, so "serve" becomes a fake that records
  // its arguments in seen_ and returns 7. Seven differs from every shared exit code (0 to 3), so a
  // 7 proves the command's own return value came back.
  void SetUp() override {
    Register({"serve", "Run the daemon (serves the HTTP API and the web UI)",
              [this](const Env&, const std::vector<std::string>& args) {
                seen_ = args;
                return 7;
              }});
    Register({"ensure-running", "Ensure a daemon is running and print its URL (attach or spawn)",
              [](const Env&, const std::vector<std::string>&) { return 0; }});
    // This name is longer than every visible one, so the usage test can show that a hidden command
    // does not widen the column.
    Register({"a-very-long-hidden-name", "Hidden",
              [](const Env&, const std::vector<std::string>&) { return 5; }, true});
  }
  std::vector<std::string> seen_;
};

TEST_F(DispatchTest, HelpAndVersionWordsComeFirst) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{}, 0, Usage()},         {{"help", "anything"}, 0, Usage()}, {{"-h"}, 0, Usage()},
      {{"--help"}, 0, Usage()}, {{"--version", "x"}, 0, "1.2.3\n"}, {{"-version"}, 0, "1.2.3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Call(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DispatchTest, UnknownCommandsAreUsageErrors) {
  // "Serve" shows lookup is case-sensitive, "-help" that only the exact help spellings count, and
  // "nope\x01" that a control byte in an unknown name is handled.
  for (const char* word : {"Serve", "-help", "nope\x01"}) {
    SCOPED_TRACE(word);
    Outcome r = Call({word});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("tessavine: unknown command \""));
    EXPECT_THAT(r.err, HasSubstr("\"\n\n" + Usage()));
  }
  // The control byte appears as the escape \x01 inside the quotes, so the raw byte never reaches
  // standard error.
  EXPECT_THAT(Call({"nope\x01"}).err, StartsWith("tessavine: unknown command \"nope\\x01\"\n\n"));
}

TEST_F(DispatchTest, CommandGetsArgumentsAfterItsName) {
  Outcome r = Call({"serve", "-addr", "x"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(seen_, (std::vector<std::string>{"-addr", "x"}));
  EXPECT_EQ(Call({"a-very-long-hidden-name"}).code, 5);  // hidden still dispatches
}

TEST_F(DispatchTest, UsageListsVisibleCommandsInOneColumn) {
  std::string usage = Usage();
  EXPECT_THAT(usage,
              StartsWith("Tessavine \u2014 a lightweight control plane for AI-assisted "
                         "development.\n\nUsage:\n  tessavine <command> [flags]\n\nCommands:\n"));
  // The hidden command neither shows nor widens the column.
  EXPECT_THAT(usage, ::testing::Not(HasSubstr("a-very-long-hidden-name")));
  // Names pad to the length of "ensure-running" (14) plus two spaces, so "serve" (5) is followed
  // by 14 - 5 + 2 = 11 spaces.
  EXPECT_THAT(usage, HasSubstr("  ensure-running  Ensure a daemon"));
  EXPECT_THAT(usage, HasSubstr("  serve           Run the daemon"));
  EXPECT_THAT(usage,
              ::testing::EndsWith(
                  "\nFlags:\n  --version   Print the version and exit\n  -h, --help  Show "
                  "this help\n\nRun \"tessavine <command> -h\" for command-specific flags.\n"));
}

}  // namespace
}  // namespace tv::cli
