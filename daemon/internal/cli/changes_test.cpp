// Every command that changes something, against a daemon that made the
// change but could not save it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/stub_daemon_for_test.h"
#include "cli/testing_for_test.h"

namespace tv::cli {
namespace {

using testing::HomeDir;
using testing::kStubTree;
using testing::Ran;
using testing::RunCli;
using testing::StubDaemon;

// A change answered 500 "... but not saved ..." is a failure: the command
// prints the daemon's words and exits non-zero, never its line of success.
TEST(ChangesTest, ANotSavedAnswerFailsTheCommandWithItsWords) {
  // The stub returns this text as its error, and the command must repeat it verbatim after its
  // prefix.
  const std::string kNotSaved =
      "renamed but not saved: no space left on device; it stays in memory and is saved once the "
      "disk has room";
  // The cases expect the names alpha and main to resolve, through the stub tree, to the proj-a and
  // ws-1 in these routes.
  const std::string ws1 = "/api/projects/proj-a/workstreams/ws-1";
  const struct {
    std::vector<std::string> args;
    std::string route;
    // Only session stop prints a progress line before sending, and that line is expected even when
    // the change fails.
    std::string before = "";  // printed before the request
  } rows[] = {
      {{"session", "stop", "s-1"},
       "POST " + ws1 + "/sessions/s-1/stop",
       "stopping session fix bug (s-1)\u2026\n"},
      {{"session", "start", "s-2"}, "POST " + ws1 + "/sessions/s-2/start"},
      {{"session", "restart", "s-2"}, "POST " + ws1 + "/sessions/s-2/restart"},
      {{"session", "remove", "s-1"}, "DELETE " + ws1 + "/sessions/s-1"},
      {{"session", "rename", "s-1", "new title"}, "PATCH " + ws1 + "/sessions/s-1"},
      {{"session", "rename", "s-1", "-clear"}, "DELETE " + ws1 + "/sessions/s-1/title"},
      {{"workstream", "rename", "main", "other", "-project", "alpha"}, "PATCH " + ws1},
      {{"workstream", "remove", "main", "-project", "alpha"}, "DELETE " + ws1},
      {{"project", "rename", "alpha", "other"}, "PATCH /api/projects/proj-a"},
      {{"project", "remove", "alpha"}, "DELETE /api/projects/proj-a"},
      {{"project", "refresh", "alpha"}, "POST /api/projects/proj-a/refresh"},
      {{"config", "set", "logLevel", "debug"}, "PATCH /api/config"},
      {{"settings", "set", "sessions.previewLines", "5"}, "PUT /api/settings"},
      {{"agent", "set", "claude", "-display", "Claude"}, "PATCH /api/agents/claude"},
      {{"agent", "remove", "claude"}, "DELETE /api/agents/claude"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(base::Join(row.args, " "));
    // A fresh home and stub per row keep one row's recorded changes out of the next.
    HomeDir home;
    StubDaemon stub;
    stub.Tree(kStubTree);
    stub.Answer("GET /api/settings", 200, R"({"sessions":{"previewLines":20}})");
    // Only the row's own route fails; every other request gets the stub's normal answers.
    stub.Answer(row.route, 500, R"({"error":")" + kNotSaved + R"("})");
    Ran r = RunCli(stub, row.args);
    EXPECT_EQ(r.code, kExitFailed) << r.out;
    EXPECT_EQ(r.err, "tessavine: " + kNotSaved + "\n");
    EXPECT_EQ(r.out, row.before) << "a line of success";
    // This proves the failure came from the daemon's answer, not from an earlier refusal.
    EXPECT_FALSE(stub.Changes().empty()) << "the command never reached the daemon";
  }
}

}  // namespace
}  // namespace tv::cli
