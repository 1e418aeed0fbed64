// End to end: events, settings, config and agent run as the user runs them,
// against a real daemon.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/apiclient.h"
#include "base/command.h"
#include "base/strings.h"
#include "base/testing.h"
#include "base/unicode.h"
#include "fixture/daemon.h"

namespace tv {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using e2e::RunTessavine;

using namespace std::chrono_literals;

// Each test gets a fresh temporary home with its own daemon started in SetUp; Tv and Events aim
// every command at that home, so tests never share state.
class CliConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed start aborts the test before any command runs against a missing daemon.
    auto started = e2e::Daemon::Start(home());
    ASSERT_TRUE(started.ok()) << started.error();
    daemon_ = std::move(*started);
  }

  std::string home() const { return home_.path().string(); }

  // Tv runs tessavine with args and -home-dir of this test's daemon.
  e2e::Run Tv(std::vector<std::string> args) {
    // -home-dir goes after the caller's arguments, e.g. {"settings","get"} becomes
    // {"settings","get","-home-dir",<home>}.
    args.insert(args.end(), {"-home-dir", home()});
    return RunTessavine(std::move(args));
  }

  // Events starts `tessavine events` with extra flags.
  std::unique_ptr<base::Command> Events(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {e2e::Tessavine(), "events", "-home-dir", home()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto cmd = std::make_unique<base::Command>(std::move(argv));
    // 1 << 22 is 4 MiB for stdout and 1 << 16 is 64 KiB for stderr, room for a long event stream.
    cmd->stdout_io = base::Stdio::Buffer(1 << 22);
    cmd->stderr_io = base::Stdio::Buffer(1 << 16);
    // Start returns an error value, so false means it started; EXPECT is used because ASSERT
    // cannot appear in a function that returns a value, and the command is returned either way.
    EXPECT_FALSE(cmd->Start());
    return cmd;
  }

  static std::vector<std::string> Lines(const base::Command& cmd) {
    std::vector<std::string> lines = base::Split(cmd.stdout_buffer(), "\n");
    // Splitting "a\nb\n" gives ["a","b",""] and "a\nb" gives ["a","b"]; dropping the last element
    // leaves only finished lines in both cases.
    lines.pop_back();  // after the last line feed, or the unfinished line
    return lines;
  }

  // Notify makes the daemon publish an in-app notification.
  void Notify() {
    // The client uses the daemon's own address and token, so the POST is authorised like any other
    // API call.
    apiclient::Client client = apiclient::New(daemon_->state().address, daemon_->token());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto resp = client.Do(ctx, "POST", "/api/notifications/test", R"({"style":"in-app"})");
    ASSERT_TRUE(resp.ok()) << resp.error();
    EXPECT_EQ((*resp)->status(), 200);
    (void)(*resp)->ReadAll();
    cancel();
  }

  base::TempDir home_;
  std::unique_ptr<e2e::Daemon> daemon_;
};

TEST_F(CliConfigTest, EventsRelaysUntilSigterm) {
  // A one-millisecond -timeout does not bound the stream.
  std::unique_ptr<base::Command> events = Events({"-timeout", "1ms"});
  ASSERT_TRUE(base::WaitUntil([&] { return Lines(*events).size() >= 1; }, 60s)) << events->stderr_buffer();
  // The first relayed line must be the state event with a numeric id.
  EXPECT_THAT(Lines(*events)[0], MatchesRegex(R"(\{"event":"state","id":"[0-9]+","data":\{.*\}\})"));

  Notify();
  ASSERT_TRUE(base::WaitUntil([&] { return Lines(*events).size() >= 2; }, 60s));
  EXPECT_THAT(Lines(*events)[1], StartsWith(R"({"event":"notification","data":{)"));

  // Signal returns an error value, so false means SIGTERM was delivered.
  ASSERT_FALSE(events->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  EXPECT_FALSE(events->Wait(ctx));
  cancel();
  // SIGTERM must end events cleanly, with nothing written to stderr.
  EXPECT_EQ(events->stderr_buffer(), "");
}

TEST_F(CliConfigTest, EventsEndWithTheDaemon) {
  std::unique_ptr<base::Command> events = Events();
  ASSERT_TRUE(base::WaitUntil([&] { return Lines(*events).size() >= 1; }, 60s)) << events->stderr_buffer();
  EXPECT_EQ(daemon_->Stop(), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  base::Error err = events->Wait(ctx);
  cancel();
  // When the daemon goes away, events exits with code 1 and one fixed message.
  EXPECT_EQ(base::ExitCode(err), 1) << err;
  EXPECT_EQ(events->stderr_buffer(), "tessavine: the daemon's event stream ended\n");
}

TEST_F(CliConfigTest, SettingsGetAndSet) {
  e2e::Run all = Tv({"settings", "get"});
  ASSERT_EQ(all.code, 0) << all.err;
  std::vector<std::string> lines = base::Split(all.out, "\n");
  // at gives the index of the first line starting with prefix, or -1, so the checks below compare
  // the order of groups in the output.
  auto at = [&](std::string_view prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with(prefix)) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(at("notifications."), 0) << all.out;
  // notifications must precede openWith, and openWith must precede projects.
  EXPECT_LT(at("notifications."), at("openWith.entries=["));
  EXPECT_LT(at("openWith.entries=["), at("projects."));
  e2e::Run group = Tv({"settings", "get", "notifications"});
  EXPECT_THAT(group.out, StartsWith("{\"finished\":{"));
  EXPECT_THAT(group.out, ::testing::EndsWith("}\n"));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // err: a prefix
  };
  // Cases run in order against one daemon, so later gets see earlier sets: previewLines is set to
  // 10, the 2.5 and NaN attempts fail, and the get still prints 10. Code 2 marks input the CLI
  // rejects, code 1 a failed request.
  const Case cases[] = {
      {{"set", "notifications.finished.sound", "T"}, 0, "notifications.finished.sound=true\n", ""},
      {{"set", "notifications.finished.sound", "0"}, 0, "notifications.finished.sound=false\n", ""},
      {{"set", "notifications.finished.sound", "yes"}, 2, "",
       "tessavine: notifications.finished.sound: \"yes\" is not a boolean (true or false)\n"},
      {{"set", "workstreams.nameTemplate", "true"}, 0, "workstreams.nameTemplate=true\n", ""},
      {{"get", "workstreams.nameTemplate", "-json"}, 0, "\"true\"\n", ""},
      {{"set", "workstreams.nameTemplate", "5"}, 0, "workstreams.nameTemplate=5\n", ""},
      {{"get", "workstreams.nameTemplate"}, 0, "5\n", ""},
      {{"set", "sessions.previewLines", "10"}, 0, "sessions.previewLines=10\n", ""},
      {{"set", "sessions.previewLines", "2.5"}, 1, "", "tessavine: "},  // the daemon refuses it
      {{"set", "sessions.previewLines", "NaN"}, 1, "",
       "tessavine: encoding the request for /api/settings: json: unsupported value: NaN\n"},
      {{"get", "sessions.previewLines"}, 0, "10\n", ""},
      {{"set", "sessions.nothing", "1"}, 2, "", "tessavine: no setting is named \"sessions.nothing\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"settings"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Run got = Tv(args);
    EXPECT_EQ(got.code, c.code) << got.err;
    EXPECT_EQ(got.out, c.out);
    // err is only a prefix, and an empty prefix matches anything, so cases with "" do not check
    // stderr.
    EXPECT_THAT(got.err, StartsWith(c.err));
  }
  // The unknown key lists every leaf the daemon sent.
  e2e::Run unknown = Tv({"settings", "get", "nope"});
  // lines still holds the full listing from the first get; each key before '=' must appear in the
  // error, and empty lines are skipped.
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    EXPECT_THAT(unknown.err, HasSubstr(line.substr(0, line.find('='))));
  }
}

TEST_F(CliConfigTest, Config) {
  e2e::Run got = Tv({"config", "get"});
  EXPECT_EQ(got.code, 0) << got.err;
  // MatchesRegex must match the whole output, so exactly one config line is expected.
  EXPECT_THAT(got.out, MatchesRegex("logLevel=[a-z]+\n"));
  got = Tv({"config", "set", "logLevel", "warning"});
  EXPECT_EQ(got.code, 0) << got.err;
  // The value "warning" is stored and printed as "warn".
  EXPECT_EQ(got.out, "logLevel=warn\n");
  EXPECT_EQ(Tv({"config", "get", "logLevel", "-json"}).out, "warn\n");
  got = Tv({"config", "get", "level"});
  EXPECT_EQ(got.code, 2);
  EXPECT_THAT(got.err, StartsWith("tessavine: no runtime config is named \"level\" \u2014 known keys: logLevel\n"));
  got = Tv({"config", "set", "level", "debug"});
  // An unknown key also fails on set, and logLevel keeps its earlier value.
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(Tv({"config", "get", "logLevel"}).out, "warn\n");
}

TEST_F(CliConfigTest, Agents) {
  e2e::Run got = Tv({"agent", "add", "tool", "-binary", "tool-bin", "-display", "Tool",
                     "-resume-flag", "--resume", "-list-models", "--list  models"});
  ASSERT_EQ(got.code, 0) << got.err;
  // add prints the new agent's id.
  EXPECT_EQ(got.out, "tool\n");
  // One field changes; the others stay.
  got = Tv({"agent", "set", "tool", "-display", "Tool Two"});
  EXPECT_EQ(got.code, 0) << got.err;
  // Only the display changed; binary, flags and the model command are still listed.
  EXPECT_THAT(Tv({"agent", "list"}).out,
              ContainsRegex("\ntool +tool-bin +Tool Two +yes +no +--list models +0\n"));
  // An empty -resume-flag clears the flag, so its column turns from yes to no.
  got = Tv({"agent", "set", "tool", "-resume-flag", ""});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_THAT(Tv({"agent", "list"}).out, ContainsRegex("\ntool +tool-bin +Tool Two +no +no "));

  got = Tv({"agent", "set", "tool"});
  EXPECT_EQ(got.code, 2);
  EXPECT_THAT(got.err, StartsWith("tessavine: name at least one field to change\n"));

  got = Tv({"agent", "setting-add", "-agent", "tool", "-field", "mode", "-title", "Mode", "-type", "string",
            "-choices", " a, ,b,,c ", "-delivery", "flag", "-delivery-arg", "--mode"});
  ASSERT_EQ(got.code, 0) << got.err;
  // add prints the new setting's id, and the id is then used to find its row in the listing.
  const std::string setting = std::string(base::TrimSpace(got.out));
  EXPECT_THAT(Tv({"agent", "setting-list", "-agent", "tool"}).out,
              ContainsRegex(setting + " +tool +mode +- +string +flag --mode +a,b,c +-\n"));
  // An unknown agent gives only the header in text and an empty array with -json.
  EXPECT_EQ(Tv({"agent", "setting-list", "-agent", "nobody"}).out,
            "ID  AGENT  FIELD  ROLE  TYPE  DELIVERY  CHOICES  DEFAULT\n");
  EXPECT_EQ(Tv({"agent", "setting-list", "-agent", "nobody", "-json"}).out, "[]\n");

  got = Tv({"agent", "add", "bare"});
  EXPECT_EQ(got.code, 1);
  // An agent with no binary fails with exit 1, and the error names the /binary field.
  EXPECT_THAT(got.err, HasSubstr("  /binary: "));

  got = Tv({"agent", "remove", "tool"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "done\n");
  got = Tv({"agent", "remove", "tool"});
  // Removing an agent that is already gone exits 1.
  EXPECT_EQ(got.code, 1);  // gone already
  ASSERT_EQ(Tv({"agent", "add", "other", "-binary", "b", "-display", "B"}).code, 0);
  // delete also removes an agent, and with -json it prints nothing.
  got = Tv({"agent", "delete", "other", "-json"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "");
}

}  // namespace
}  // namespace tv
