/*
 * Tests the launch package without the real daemon. FakeRunner records the arguments it gets and
 * returns a preset answer, so ResolveURL can be fed any output or error. EnsureArgs gets a
 * map-backed getenv, while other tests set or clear variables with ScopedEnv for their scope.
 * TessavineBinaryBeside and ExecRunner use temporary directories, shell scripts and PATH, so they
 * run real processes.
 */
#include "desktop/internal/launch/launch.h"

#include <sys/stat.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/testing.h"

namespace tv::desktop::launch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// FakeRunner stands in for the command-line program.
class FakeRunner : public Runner {
 public:
  // The default empty string is an answer ResolveURL cannot parse.
  base::Result<std::string> answer = std::string();
  // args holds the arguments of the last call only.
  std::vector<std::string> args;
  base::Result<std::string> Run(const std::vector<std::string>& a) override {
    args = a;
    return answer;
  }
};

TEST(EnsureArgsTest, OnlyNonEmptyVariables) {
  // Builds a getenv from a map; names not in it read as "".
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* name) {
      auto it = m.find(name);
      return it == m.end() ? std::string() : it->second;
    };
  };
  // A variable set to "" adds no flag.
  EXPECT_THAT(EnsureArgs(env({{"TESSAVINE_HOME_DIR", ""}})),
              ElementsAre("ensure-running", "--json"));
  // -home-dir always comes before -addr; that order comes from EnsureArgs, not from the map.
  EXPECT_THAT(EnsureArgs(env({{"TESSAVINE_HOME_DIR", "/d"}, {"TESSAVINE_ADDR", "127.0.0.1:9"}})),
              ElementsAre("ensure-running", "--json", "-home-dir", "/d", "-addr", "127.0.0.1:9"));
  EXPECT_THAT(EnsureArgs(env({{"TESSAVINE_ADDR", "h:1"}})),
              ElementsAre("ensure-running", "--json", "-addr", "h:1"));
}

TEST(ResolveURLTest, Answers) {
  struct Case {
    const char* out;
    const char* want_url;  // nullptr: an error
    const char* want_err;
  };
  // The extra "spawned" field is ignored; text before the JSON, an empty answer and a numeric url
  // all fail parsing.
  const Case cases[] = {
      {"{\n  \"url\": \"http://127.0.0.1:8420/\",\n  \"spawned\": true\n}\n",
       "http://127.0.0.1:8420/", ""},
      {R"({"url":"","spawned":false})", nullptr, "ensure-running returned an empty URL"},
      {R"({"spawned":false})", nullptr, "ensure-running returned an empty URL"},
      {"starting\n{\"url\":\"http://x/\"}", nullptr, "parsing ensure-running output: "},
      {"", nullptr, "parsing ensure-running output: "},
      {R"({"url":7})", nullptr, "parsing ensure-running output: "},
  };
  // Both variables unset, so every case must pass exactly the two fixed arguments.
  base::ScopedEnv home("TESSAVINE_HOME_DIR", std::nullopt);
  base::ScopedEnv addr("TESSAVINE_ADDR", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    FakeRunner runner;
    runner.answer = std::string(c.out);
    base::Result<std::string> url = ResolveURL(runner);
    EXPECT_THAT(runner.args, ElementsAre("ensure-running", "--json"));
    if (c.want_url != nullptr) {
      ASSERT_TRUE(url.ok()) << url.error().message();
      EXPECT_EQ(*url, c.want_url);
    } else {
      ASSERT_FALSE(url.ok());
      // Only the prefix is fixed; the parser's own detail follows it.
      EXPECT_THAT(url.error().message(), ::testing::StartsWith(c.want_err));
    }
  }
}

TEST(ResolveURLTest, FailingRunKeepsItsStandardError) {
  base::ScopedEnv home("TESSAVINE_HOME_DIR", "/data");
  base::ScopedEnv addr("TESSAVINE_ADDR", std::nullopt);
  // Shaped like an ExecRunner failure, trailing newline included.
  const base::Error cause = base::Error::New("exit status 1: tessavine: daemon did not start\n");
  FakeRunner runner;
  runner.answer = cause;
  base::Result<std::string> url = ResolveURL(runner);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(),
            "ensuring daemon is running: exit status 1: tessavine: daemon did not start\n");
  // The cause stays in the chain, so the prefix wraps the error rather than flattening it.
  EXPECT_TRUE(base::Is(url.error(), cause));
  EXPECT_THAT(runner.args, ElementsAre("ensure-running", "--json", "-home-dir", "/data"));
}

TEST(CutStderrTest, KeepsBothEnds) {
  EXPECT_EQ(CutStderr("short\n"), "short\n");
  const std::string whole(2 * kStderrKeep, 'a');
  // 2 * kStderrKeep bytes fill head and tail exactly: zero left out, no note.
  EXPECT_EQ(CutStderr(whole), whole) << "exactly both ends: nothing left out";
  const std::string big =
      std::string(kStderrKeep, 'h') + std::string(1000, 'm') + std::string(kStderrKeep, 't');
  const std::string cut = CutStderr(big);
  EXPECT_EQ(cut, std::string(kStderrKeep, 'h') + "\n[... 1000 bytes left out ...]\n" +
                     std::string(kStderrKeep, 't'));
}

// WriteProgram makes an executable script at path.
void WriteProgram(const std::string& path, const std::string& body) {
  // WriteFile returns an error on failure, which is falsy on success; chmod then sets 0755
  // whatever mode the file was created with.
  ASSERT_FALSE(base::WriteFile(path, "#!/bin/sh\n" + body, 0755));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(TessavineBinaryTest, PrefersTheFileBesideTheProgram) {
  base::TempDir dir;
  const std::string beside = base::Join(dir.path().string(), "app");
  const std::string onpath = base::Join(dir.path().string(), "bin");
  ASSERT_FALSE(base::MkdirAll(beside, 0755));
  ASSERT_FALSE(base::MkdirAll(onpath, 0755));
  WriteProgram(base::Join(onpath, "tessavine"), "exit 0\n");
  base::ScopedEnv path("PATH", onpath);

  // The desktop path need not exist; only its directory is looked in.
  const std::string desktop = base::Join(beside, "tessavine-desktop");
  EXPECT_EQ(*TessavineBinaryBeside(desktop), base::Join(onpath, "tessavine"))
      << "nothing beside it: PATH";
  WriteProgram(base::Join(beside, "tessavine"), "exit 0\n");
  EXPECT_EQ(*TessavineBinaryBeside(desktop), base::Join(beside, "tessavine"));

  base::ScopedEnv empty("PATH", "");
  // Empty PATH and no file beside a program in a missing directory leave nothing to find.
  base::Result<std::string> none = TessavineBinaryBeside(base::Join(onpath, "x", "y"));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), base::ErrNotFound));
}

TEST(ExecRunnerTest, RunsTheProgramOnPath) {
  // The test program has no tessavine beside it, so PATH decides.
  base::TempDir dir;
  const std::string bin = dir.path().string();
  // With "ok" it prints the JSON and exits 0; otherwise 70000 'e' bytes plus a 21-byte line go to
  // standard error, 70021 in all, so 4485 bytes fall between the kept ends, and it exits 3.
  WriteProgram(
      base::Join(bin, "tessavine"),
      "if [ \"$1\" = ok ]; then printf '{\"url\":\"http://h/\"}'; exit 0; fi\n"
      "head -c 70000 /dev/zero | tr '\\0' e >&2; echo 'tessavine: no daemon' >&2; exit 3\n");
  // /usr/bin and /bin stay on PATH so sh, head and tr are found.
  base::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  ExecRunner runner;
  EXPECT_EQ(*runner.Run({"ok"}), "{\"url\":\"http://h/\"}");
  base::Result<std::string> failed = runner.Run({"fail"});
  ASSERT_FALSE(failed.ok());
  const std::string text = failed.error().message();
  EXPECT_THAT(text, ::testing::StartsWith("exit status 3: eee"));
  EXPECT_THAT(text, HasSubstr("bytes left out"));
  EXPECT_THAT(text, ::testing::EndsWith("eeetessavine: no daemon\n"));
  // The exit code survives the standard-error wrapping.
  EXPECT_EQ(base::ExitCode(failed.error()), 3);
}

}  // namespace
}  // namespace tv::desktop::launch
