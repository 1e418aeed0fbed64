// The session commands against a scripted daemon.

#include <fcntl.h>
#include <unistd.h>

#include <istream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "cli/snapshot.h"
#include "cli/stub_daemon_for_test.h"
#include "cli/testing_for_test.h"

namespace tv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::HomeDir;
using testing::kStubTree;
using testing::Ran;
using testing::RunCli;
using testing::StubDaemon;

// Runs the session commands through the CLI against a StubDaemon that serves kStubTree. Answer
// registers a canned status and body for a "METHOD path" route. The tests compare the request
// lines the stub records in Changes(), with JSON bodies appended, and use an empty Requests() to
// show that a refusal sent nothing. Case tables drive most tests, and SCOPED_TRACE names the
// failing case.
const std::string kWs1 = "/api/projects/proj-a/workstreams/ws-1";
// Session routes built from the stub tree: s-1 and s-2 in ws-1 of proj-a, and s-3 in a workstream
// of another project.
const std::string kS1 = kWs1 + "/sessions/s-1";
const std::string kS2 = kWs1 + "/sessions/s-2";
const std::string kS3 = "/api/projects/proj-b/workstreams/ws-3/sessions/s-3";

// Checks that the usage lists the sub-commands in registration order, and that remove shows its
// alias in parentheses.
TEST(SessionCommandTest, GroupUsageListsTheSubcommandsInOrder) {
  Ran r = RunCli(StubDaemon(), {"session", "-h"});
  EXPECT_EQ(r.code, kExitOK);
  EXPECT_THAT(r.out, HasSubstr("Commands:\n"
                               "  list             List sessions, across every workstream or within one\n"
                               "  agents           "));
  EXPECT_THAT(r.out, HasSubstr("  rename           Rename a session, or -clear to restore the "
                               "provider's own name\n"
                               "  remove (delete)  Remove a session in any state"));
}

TEST(SessionCommandTest, ListTableAndJSON) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  // Without -workstream, sessions from every project are listed. s-2's blank title appears as "-"
  // in the table, and s-3's title appears as Inert renders it.
  EXPECT_EQ(RunCli(stub, {"session", "list"}).out,
            "ID   TITLE       AGENT   STATE    WORKSTREAM  PROJECT\n"
            "s-1  fix bug     claude  running  main        alpha\n"
            "s-2  -           codex   stopped  main        alpha\n"
            "s-3  evil\uFFFD\uFFFD[31m  claude  waiting  main        beta\n");
  // The JSON keeps each session exactly as the daemon sent it: the blank "  " title and the
  // unmodelled "extra" field both survive.
  EXPECT_EQ(RunCli(stub, {"session", "list", "-workstream", "ws-1", "-json"}).out,
            R"([{"id":"s-1","title":"fix bug","agent":"claude","provider":"demo","state":"running","extra":1},)"
            R"({"id":"s-2","title":"  ","agent":"codex","provider":"demo","state":"stopped"}])"
            "\n");
  // A workstream with no sessions gives "[]" with -json and only the header row without it.
  EXPECT_EQ(RunCli(stub, {"session", "list", "-workstream", "ws-2", "-json"}).out, "[]\n");
  EXPECT_EQ(RunCli(stub, {"session", "list", "-workstream", "ws-2"}).out,
            "ID  TITLE  AGENT  STATE  WORKSTREAM  PROJECT\n");
}

// One provider offering two options, so a create with no -agent is ambiguous.
const std::string kTwoOptions =
    R"([{"providerId":"demo","label":"Demo","options":[{"id":"claude","label":"Claude","schema":{}},{"id":"codex","label":"Codex"}]}])";
// Two providers offering the same option ID, so -agent alone is ambiguous and -provider is needed.
const std::string kSharedOption =
    R"([{"providerId":"demo","label":"Demo","options":[{"id":"claude","label":"Claude"}]},)"
    R"({"providerId":"zorvane","label":"Zorvane","options":[{"id":"claude","label":"Claude boxed"}]}])";

TEST(SessionCommandTest, AgentsTable) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  stub.Answer("GET " + kWs1 + "/session-schemas", 200, kSharedOption);
  // The workstream and project are named here rather than given by ID; -project narrows the
  // lookup.
  EXPECT_EQ(RunCli(stub, {"session", "agents", "-workstream", "main", "-project", "alpha"}).out,
            "AGENT   LABEL         PROVIDER  PROVIDER LABEL\n"
            "claude  Claude        demo      Demo\n"
            "claude  Claude boxed  zorvane   Zorvane\n");
  EXPECT_EQ(RunCli(stub, {"session", "agents", "-workstream", "ws-1", "-json"}).out,
            kSharedOption + "\n");
  Ran missing = RunCli(stub, {"session", "agents"});
  EXPECT_EQ(missing.code, kExitUsage);
  EXPECT_THAT(missing.err, StartsWith("tessavine: -workstream is required\n"));
}

// With no agent on offer, the empty table is followed by why each session
// provider is unavailable; an available one adds nothing.
TEST(SessionCommandTest, AgentsSaysWhyNoneIsOffered) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  stub.Answer("GET " + kWs1 + "/session-schemas", 200, "[]");
  // Reasons sit under a nested status object. The available provider is skipped, and the other two
  // print in the order received, labelled by their label.
  stub.Answer("GET /api/providers", 200, R"json([
    {"id":"zorvane","label":"Zorvane","status":{"state":"unavailable","reason":"zorvane binary not found on PATH"}},
    {"id":"demo","label":"Demo","status":{"state":"available"}},
    {"id":"local","label":"Local System","status":{"state":"unavailable",
     "reason":"no agent CLI found on the daemon's PATH (looked for claude, codex)"}}])json");
  Ran r = RunCli(stub, {"session", "agents", "-workstream", "ws-1"});
  EXPECT_EQ(r.code, kExitOK) << r.err;
  EXPECT_EQ(r.out,
            "AGENT  LABEL  PROVIDER  PROVIDER LABEL\n"
            "\n"
            "Zorvane: zorvane binary not found on PATH\n"
            "Local System: no agent CLI found on the daemon's PATH (looked for claude, codex)\n");
  // The JSON answer stays the daemon's own.
  EXPECT_EQ(RunCli(stub, {"session", "agents", "-workstream", "ws-1", "-json"}).out, "[]\n");
}

TEST(SessionCommandTest, NewPicksTheOption) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  const std::string placeholder = R"({"id":"starting-1","state":"starting"})";
  stub.Answer("POST " + kWs1 + "/sessions", 202, placeholder);
  struct Case {
    std::string schemas;
    std::vector<std::string> flags;
    int code;
    std::string out_or_err;
    // Each case selects the schemas the stub serves. An empty body means the create must not be
    // posted at all.
    std::string body = {};  // sent, or "" for no create
  } cases[] = {
      {R"([{"providerId":"demo","options":[{"id":"claude","label":"Claude"}]}])", {}, kExitOK,
       "creating a claude session in main via demo\nfollow it with \"tessavine session list\" or "
       "\"tessavine events\"\n",
       R"({"optionId":"claude","providerId":"demo"})"},
      {kTwoOptions, {}, kExitUsage,
       "tessavine: -agent is required when a workstream offers several: demo/claude (Claude), "
       "demo/codex (Codex)\n"},
      {kTwoOptions, {"-agent", "codex", "-config", "   "}, kExitOK, "creating a codex session",
       R"({"optionId":"codex","providerId":"demo"})"},
      {kSharedOption, {"-agent", "claude"}, kExitUsage,
       "tessavine: -agent is required when a workstream offers several: demo/claude (Claude), "
       "zorvane/claude (Claude boxed)\n"},
      {kSharedOption, {"-agent", "claude", "-provider", "zorvane", "-config", R"( {"model":"opus"})"},
       kExitOK, "creating a claude session in main via zorvane\n",
       R"({"config":{"model":"opus"},"optionId":"claude","providerId":"zorvane"})"},
      {kSharedOption, {"-agent", "gemini", "-provider", "demo"}, kExitFailed,
       "tessavine: no session option \"gemini\" is offered in this workstream \u2014 on offer: "
       "demo/claude, zorvane/claude\n"},
      {"[]", {"-agent", "gemini"}, kExitFailed,
       "tessavine: no session option \"gemini\" is offered in this workstream\n"},
      {"[]", {}, kExitFailed,
       "tessavine: no provider offers a session in this workstream (a session provider reports "
       "itself unavailable when its agent CLI is not installed)\n"},
  };
  // Each case gets a fresh stub, so Changes() holds only that case's requests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schemas + " " + base::Join(c.flags, " "));
    StubDaemon one;
    one.Tree(kStubTree);
    one.Answer("GET " + kWs1 + "/session-schemas", 200, c.schemas);
    one.Answer("POST " + kWs1 + "/sessions", 202, placeholder);
    std::vector<std::string> args = {"session", "new", "-workstream", "ws-1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = RunCli(one, args);
    EXPECT_EQ(r.code, c.code);
    // Successful cases are matched on stdout and failures on stderr, by prefix only.
    EXPECT_THAT(c.code == kExitOK ? r.out : r.err, StartsWith(c.out_or_err));
    std::vector<std::string> want = {"GET " + kWs1 + "/session-schemas"};
    // The expected body lists its keys in sorted order (config, optionId, providerId), which is
    // how the JSON object is serialized.
    if (!c.body.empty()) want.push_back("POST " + kWs1 + "/sessions " + c.body);
    EXPECT_EQ(one.Changes(), want);
  }
}

TEST(SessionCommandTest, NewWithJSONPrintsThePlaceholder) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  const std::string placeholder = R"({"id":"starting-1","state":"starting"})";
  stub.Answer("GET " + kWs1 + "/session-schemas", 200,
              R"([{"providerId":"demo","options":[{"id":"claude"}]}])");
  stub.Answer("POST " + kWs1 + "/sessions", 202, placeholder);
  // With -json, the daemon's 202 placeholder is printed unchanged.
  EXPECT_EQ(RunCli(stub, {"session", "new", "-workstream", "ws-1", "-json"}).out, placeholder + "\n");
  // An unparsable -config is a usage error, reported before the option is resolved.
  Ran bad = RunCli(stub, {"session", "new", "-workstream", "ws-1", "-config", "{"});
  EXPECT_EQ(bad.code, kExitUsage);
  EXPECT_THAT(bad.err, StartsWith("tessavine: -config is not valid JSON\n"));
}

TEST(SessionCommandTest, ActionsPrintTheirLines) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  // All cases share one stub, so Changes() accumulates across them in the order the cases run.
  for (const std::string& route : {"POST " + kS1 + "/start", "POST " + kS2 + "/stop",
                                   "DELETE " + kS1, "DELETE " + kS3}) {
    stub.Answer(route, 204);
  }
  stub.Answer("POST " + kS2 + "/restart", 202, R"({"id":"s-2","state":"starting"})");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"session", "start", "fix bug", "-workstream", "main", "-project", "alpha"},
       "started session fix bug (s-1)\n"},
      // A blank title shows the ID; the stop says it runs before it waits.
      {{"session", "stop", "s-2"}, "stopping session s-2 (s-2)\u2026\nstopped session s-2 (s-2)\n"},
      {{"session", "stop", "s-2", "-json"}, ""},
      {{"session", "restart", "s-2"}, "restarting session s-2 (s-2)\n"},
      {{"session", "restart", "s-2", "-fresh", "-config", R"({"model":"opus"})"},
       "restarting session s-2 (s-2)\n"},
      {{"session", "restart", "s-2", "-json"}, "{\"id\":\"s-2\",\"state\":\"starting\"}\n"},
      {{"session", "remove", "s-1"}, "removed session fix bug (s-1)\n"},
      {{"session", "delete", "s-3"}, "removed session evil\uFFFD\uFFFD[31m (s-3)\n"},
      {{"session", "start", "s-1", "-json"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Ran r = RunCli(stub, c.args);
    EXPECT_EQ(r.code, kExitOK) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Both stop cases post /stop, since -json silences the output but still sends the request. Each
  // restart sends fresh, and config only when given.
  EXPECT_THAT(stub.Changes(),
              ElementsAre("POST " + kS1 + "/start", "POST " + kS2 + "/stop",
                          "POST " + kS2 + "/stop", "POST " + kS2 + R"(/restart {"fresh":false})",
                          "POST " + kS2 + R"(/restart {"config":{"model":"opus"},"fresh":true})",
                          "POST " + kS2 + R"(/restart {"fresh":false})", "DELETE " + kS1,
                          "DELETE " + kS3, "POST " + kS1 + "/start"));
}

TEST(SessionCommandTest, PromptText) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  stub.Answer("POST " + kS1 + "/prompt", 204);
  struct Case {
    std::vector<std::string> words;
    std::string stdin_text;
    std::string sent;  // the JSON of the text
    std::string out;
  } cases[] = {
      {{"hello", "world"}, "ignored", R"("hello world")",
       "sent 11 characters to session fix bug (s-1)\n"},
      {{}, "  line one\nline two\r\n\n", R"("  line one\nline two")", "sent 19 characters"},
      {{"caf\u00e9"}, "", "\"caf\u00e9\"", "sent 4 characters"},  // one code point, two bytes
  };
  // The same stub serves every case, so back() is the request that case made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<std::string> args = {"session", "prompt", "s-1"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Ran r = RunCli(stub, args, c.stdin_text);
    EXPECT_EQ(r.code, kExitOK) << r.err;
    EXPECT_THAT(r.out, StartsWith(c.out));
    EXPECT_EQ(stub.Changes().back(), "POST " + kS1 + "/prompt {\"text\":" + c.sent + "}");
  }
}

TEST(SessionCommandTest, PromptRefusalsSendNothing) {
  // There is no Tree on this stub; each refusal must happen before any lookup, which Requests()
  // confirms at the end.
  HomeDir home;
  StubDaemon stub;
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int code;
    std::string err;
  } cases[] = {
      {{"session", "prompt"}, "x", kExitUsage, "tessavine: a session is required\n"},
      {{"session", "prompt", "s-1"}, "", kExitUsage,
       "tessavine: prompt text (as arguments or on stdin) is required\n"},
      {{"session", "prompt", "s-1"}, " \r\n\r\n", kExitUsage,
       "tessavine: prompt text (as arguments or on stdin) is required\n"},
      {{"session", "prompt", "s-1", " "}, "", kExitUsage,
       "tessavine: prompt text (as arguments or on stdin) is required\n"},
      // An endless pipe is cut at 1 MiB, not read to its end.
      {{"session", "prompt", "s-1"}, std::string((1 << 20) + 1, 'y'), kExitFailed,
       "tessavine: text is too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Ran r = RunCli(stub, c.args, c.stdin_text);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, StartsWith(c.err));
  }
  EXPECT_THAT(stub.Requests(), IsEmpty());
}

TEST(SessionCommandTest, UnreadableStdinFailsBeforeAnyRequest) {
  HomeDir home;
  StubDaemon stub;
  base::TempDir dir;
  // An open directory descriptor; reading from it fails, which stands in for an unreadable stdin.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // Past the descriptor limit: never open, as a closed standard input.
  const int closed = ::getdtablesize();
  struct Case {
    const char* name;
    int fd;
    std::string err;
  } cases[] = {
      {"a folder", folder,
       "tessavine: reading the prompt from stdin: read /dev/stdin: is a directory\n"},
      {"a closed input", closed,
       "tessavine: reading the prompt from stdin: read /dev/stdin: bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard input is replaced by an istream over the chosen descriptor. Dispatch is called
    // directly, with the stub's address passed through -addr.
    FdReader reader(c.fd);
    std::istream in(&reader);
    std::ostringstream out, err;
    Env env{"1.2.3", "abc", "", &in, &out, &err};
    EXPECT_EQ(Dispatch(env, {"session", "prompt", "s-1", "-addr", stub.addr()}), kExitFailed);
    EXPECT_EQ(err.str(), c.err);
  }
  ::close(folder);
  EXPECT_THAT(stub.Requests(), IsEmpty());
}

TEST(SessionCommandTest, KeyRenameOpen) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  stub.Answer("POST " + kS1 + "/key", 204);
  // The same route is answered twice. The expectations below need the first key request to get 204
  // and the second the 400, whose error text becomes the CLI's message.
  stub.Answer("POST " + kS1 + "/key", 400, R"({"error":"\"pgup\": unknown key"})");
  stub.Answer("PATCH " + kS1, 204);
  stub.Answer("DELETE " + kS1 + "/title", 204);
  const std::string opened = R"({"mode":"web","data":{"url":"http://127.0.0.1:9/s"}})";
  stub.Answer("POST " + kS1 + "/open", 200, opened);

  EXPECT_EQ(RunCli(stub, {"session", "key", "s-1", "enter"}).out, "sent enter to session fix bug (s-1)\n");
  Ran refused = RunCli(stub, {"session", "key", "s-1", "pgup"});
  EXPECT_EQ(refused.code, kExitFailed);
  EXPECT_EQ(refused.err, "tessavine: \"pgup\": unknown key\n");
  EXPECT_EQ(RunCli(stub, {"session", "rename", "fix bug", "Fix the bug"}).out,
            "renamed session s-1 to Fix the bug\n");
  EXPECT_EQ(RunCli(stub, {"session", "rename", "-clear", "s-1"}).out, "cleared the name of session s-1\n");
  // Without -json, open prints the session label and mode, then the URL from the answer; with
  // -json, the answer itself.
  EXPECT_EQ(RunCli(stub, {"session", "open", "s-1"}).out, "opened fix bug in mode web\nhttp://127.0.0.1:9/s\n");
  EXPECT_EQ(RunCli(stub, {"session", "open", "s-1", "-mode", "terminal", "-json"}).out, opened + "\n");
  EXPECT_THAT(stub.Changes(),
              ElementsAre("POST " + kS1 + R"(/key {"key":"enter"})",
                          "POST " + kS1 + R"(/key {"key":"pgup"})",
                          "PATCH " + kS1 + R"( {"title":"Fix the bug"})", "DELETE " + kS1 + "/title",
                          "POST " + kS1 + R"(/open {"mode":""})",
                          "POST " + kS1 + R"(/open {"mode":"terminal"})"));
}

// Each refusal is a usage error whose message is followed by the usage text, and none reaches the
// daemon.
TEST(SessionCommandTest, UsageErrorsComeFirst) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"session", "restart", "nobody", "-config", "{"}, "-config is not valid JSON"},
      {{"session", "rename", "-clear", "a", "b"}, "unexpected argument \"b\""},
      {{"session", "rename", "s-1"}, "a new title is required"},
      {{"session", "key", "s-1"}, "a key is required"},
      {{"session", "start"}, "a session is required"},
      {{"session", "list", "x"}, "unexpected argument \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Ran r = RunCli(stub, c.args);
    EXPECT_EQ(r.code, kExitUsage);
    // The blank line and "Usage:" after the message show that the usage text follows every one of
    // these errors.
    EXPECT_THAT(r.err, StartsWith("tessavine: " + c.err + "\n\nUsage: tessavine session "));
  }
  EXPECT_THAT(stub.Requests(), IsEmpty());
}

}  // namespace
}  // namespace tv::cli
