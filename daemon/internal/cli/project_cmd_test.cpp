// The project, provider and workstream commands against a scripted daemon.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(ProjectCommandTest, ListTableAndJSON) {
  HomeDir home;
  StubDaemon stub;
  // With no projects the table is the header alone, its columns two spaces apart.
  stub.Tree(R"({"projects":[]})");
  Ran empty = RunCli(stub, {"project", "list"});
  EXPECT_EQ(empty.code, kExitOK) << empty.err;
  EXPECT_EQ(empty.out, "ID  NAME  STATE  WORKSTREAMS  PATH\n");

  StubDaemon full;
  // The tree ends in two extra newlines, yet the -json output below ends in exactly one, so the
  // raw text is not echoed byte for byte.
  full.Tree(kStubTree + "\n\n");
  // Columns pad to their widest cell plus two spaces. "proj-a" is 6 wide, so "ID" is followed by 4
  // padding spaces and 2 gap spaces.
  Ran table = RunCli(full, {"project", "list"});
  EXPECT_EQ(table.out,
            "ID      NAME   STATE  WORKSTREAMS  PATH\n"
            "proj-a  alpha  ready  2            /src/alpha\n"
            "proj-b  beta   ready  1            /src/beta\n");
  Ran json = RunCli(full, {"project", "list", "-json"});
  EXPECT_EQ(json.out, kStubTree + "\n");
}

TEST(ProjectCommandTest, AddSendsNameAndPathAndPrintsWhatTheDaemonStored) {
  HomeDir home;
  StubDaemon stub;
  const std::string created =
      R"({"id":"proj-1","name":"tool","path":"/home/u/tool","gitBacked":true,"workstreams":[]})";
  // One scripted 201 answer serves all three adds. The printed path /home/u/tool therefore comes
  // from the daemon, not from the argument "tool".
  stub.Answer("POST /api/projects", 201, created);
  Ran plain = RunCli(stub, {"project", "add", "tool"});
  EXPECT_EQ(plain.code, kExitOK) << plain.err;
  EXPECT_EQ(plain.out, "added project tool (proj-1) at /home/u/tool\n");
  // -name after the path still binds, and its spaces reach the daemon untouched.
  Ran named = RunCli(stub, {"project", "add", "/home/u/tool", "-name", " Tool "});
  EXPECT_EQ(named.code, kExitOK) << named.err;
  Ran json = RunCli(stub, {"project", "add", "x", "-json"});
  EXPECT_EQ(json.out, created + "\n");
  // Without -name the body carries an empty name, and the path is sent as typed, relative or not.
  EXPECT_THAT(stub.Requests(),
              ElementsAre(R"(POST /api/projects {"name":"","path":"tool"})",
                          R"(POST /api/projects {"name":" Tool ","path":"/home/u/tool"})",
                          R"(POST /api/projects {"name":"","path":"x"})"));

  StubDaemon refusing;
  // The daemon's error text becomes the CLI's message after the program prefix, and the exit code
  // is kExitFailed, not a usage error.
  refusing.Answer("POST /api/projects", 400, R"({"error":"path does not exist"})");
  Ran refused = RunCli(refusing, {"project", "add", "/nope"});
  EXPECT_EQ(refused.code, kExitFailed);
  EXPECT_EQ(refused.err, "tessavine: path does not exist\n");
  // A missing path is caught before any request, and the message uses the words ProjectAdd passes
  // to One.
  Ran missing = RunCli(refusing, {"project", "add"});
  EXPECT_EQ(missing.code, kExitUsage);
  EXPECT_THAT(missing.err, StartsWith("tessavine: a directory path is required\n"));
}

TEST(ProjectCommandTest, RenameRefreshRemoveByNameOrID) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  std::string refreshed = kStubTree;
  // Flips the first "gitBacked":false in the tree. 17 is that text's length (1+9+1+1+5
  // characters). Refresh's second look must see this tree to print git-backed.
  refreshed.replace(refreshed.find(R"("gitBacked":false)"), 17, R"("gitBacked":true)");
  stub.Tree(refreshed);
  stub.Answer("PATCH /api/projects/proj-a", 204);
  stub.Answer("POST /api/projects/proj-a/refresh", 204);
  stub.Answer("DELETE /api/projects/proj-b", 204);

  // Found by name. The new name is sent and printed with its spaces, hence the doubled spaces in
  // the message.
  Ran rename = RunCli(stub, {"project", "rename", "alpha", " Alpha 2 "});
  EXPECT_EQ(rename.out, "renamed project alpha to  Alpha 2  (proj-a)\n");
  Ran refresh = RunCli(stub, {"project", "refresh", "proj-a"});
  EXPECT_EQ(refresh.out, "refreshed project alpha (proj-a): git-backed\n");
  Ran remove = RunCli(stub, {"project", "remove", "beta"});
  EXPECT_EQ(remove.out, "removed project beta (proj-b)\n");
  // "delete" is an alias of remove. With -json the DELETE is still sent, but nothing is printed.
  Ran del = RunCli(stub, {"project", "delete", "proj-b", "-json"});
  EXPECT_EQ(del.code, kExitOK);
  EXPECT_THAT(del.out, IsEmpty());
  // Every command reads the tree first to turn names into IDs, and refresh reads it a second time.
  EXPECT_THAT(stub.Requests(),
              ElementsAre("GET /api/projects", R"(PATCH /api/projects/proj-a {"name":" Alpha 2 "})",
                          "GET /api/projects", "POST /api/projects/proj-a/refresh",
                          "GET /api/projects",  // the second look, for the new git state
                          "GET /api/projects", "DELETE /api/projects/proj-b",
                          "GET /api/projects", "DELETE /api/projects/proj-b"));
}

TEST(ProjectCommandTest, RefreshWithJSONReadsTheTreeOnce) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  stub.Answer("POST /api/projects/proj-b/refresh", 204);
  // With -json, refresh prints nothing and skips the second tree read.
  Ran r = RunCli(stub, {"project", "refresh", "beta", "-json"});
  EXPECT_EQ(r.code, kExitOK) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(stub.Requests(), ElementsAre("GET /api/projects", "POST /api/projects/proj-b/refresh"));
}

TEST(ProjectCommandTest, UsageAndLookupErrorsSendNoChange) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the first line
  } cases[] = {
      {{"project", "rename", "alpha"}, kExitUsage, "tessavine: a new name is required"},
      {{"project", "refresh"}, kExitUsage, "tessavine: a project is required"},
      {{"project", "remove", "a", "b"}, kExitUsage, "tessavine: unexpected argument \"b\""},
      {{"project", "list", "x"}, kExitUsage, "tessavine: unexpected argument \"x\""},
      {{"project", "remove", "  "}, kExitUsage, "tessavine: a project is required"},
      {{"project", "remove", "gamma"}, kExitFailed,
       "tessavine: no project matches \"gamma\" \u2014 run \"tessavine project list\" to see the "
       "ones the daemon knows"},
  };
  // A whitespace-only reference counts as missing, so it is a usage error like no argument. An
  // unknown name is a lookup failure (kExitFailed) whose message points at project list.
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Ran r = RunCli(stub, c.args);
    EXPECT_EQ(r.code, c.code);
    // Only the first line of stderr is compared, since usage errors go on with the usage text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
  }
  // None of the cases, not even the failed lookup, gets as far as a changing request.
  EXPECT_THAT(stub.Changes(), IsEmpty());
}

TEST(ProviderCommandTest, CapabilitiesColumn) {
  HomeDir home;
  StubDaemon stub;
  // demo's status has no reason and zorvane's capabilities are empty; the table shows "-" for both
  // empty cells.
  const std::string providers = R"([
    {"id":"demo","label":"Demo","status":{"state":"available"},
     "capabilities":{"startStop":false,"detectsWaiting":true,"maxConcurrentSessions":3,
                     "openModes":["terminal"]}},
    {"id":"zorvane","label":"Zorvane","status":{"state":"unavailable","reason":"tool missing"},
     "capabilities":{}}])";
  stub.Answer("GET /api/providers", 200, providers);
  Ran r = RunCli(stub, {"provider", "list"});
  EXPECT_EQ(r.code, kExitOK) << r.err;
  // Capabilities come out in key order. False is dropped, true shows the bare key, and other
  // values show key=raw JSON, so openModes keeps its brackets and quotes.
  EXPECT_EQ(r.out,
            "ID       LABEL    STATE        REASON        CAPABILITIES\n"
            "demo     Demo     available    -             detectsWaiting maxConcurrentSessions=3 "
            "openModes=[\"terminal\"]\n"
            "zorvane  Zorvane  unavailable  tool missing  -\n");
  // -json prints the daemon's answer unchanged plus a newline.
  EXPECT_EQ(RunCli(stub, {"provider", "list", "-json"}).out, providers + "\n");
}

// ---- workstream ----

TEST(WorkstreamCommandTest, ListTablesAndJSON) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  // Empty state, strategy and directory cells show as "-".
  Ran all = RunCli(stub, {"workstream", "list"});
  EXPECT_EQ(all.out,
            "ID    NAME     PROJECT  STATE     SESSIONS  PROVIDER  STRATEGY  DIR\n"
            "ws-1  main     alpha    ready     2         core      in-place  /src/alpha\n"
            "ws-2  feature  alpha    creating  0         core      -         -\n"
            "ws-3  main     beta     -         1         core      -         -\n");
  // -project narrows the JSON to beta's workstreams. The session title's control and direction
  // characters stay as JSON escapes in this output.
  Ran beta = RunCli(stub, {"workstream", "list", "-project", "beta", "-json"});
  EXPECT_EQ(beta.out,
            R"([{"id":"ws-3","name":"main","provider":"core","sessions":[{"id":"s-3","title":"evil\u202e\u001b[31m","agent":"claude","provider":"demo","state":"waiting"}]}])"
            "\n");
  // An unknown project fails with nothing on stdout, not with an empty table.
  Ran none = RunCli(stub, {"workstream", "list", "-project", "gamma"});
  EXPECT_EQ(none.code, kExitFailed);
  EXPECT_EQ(none.out, "");

  StubDaemon empty;
  empty.Tree(R"({"projects":[]})");
  EXPECT_EQ(RunCli(empty, {"workstream", "list"}).out,
            "ID  NAME  PROJECT  STATE  SESSIONS  PROVIDER  STRATEGY  DIR\n");
  // With no projects, -json gives an empty array rather than no output.
  EXPECT_EQ(RunCli(empty, {"workstream", "list", "-json"}).out, "[]\n");
}

// A workstream in error shows why under the table, whose columns stay as
// they are; one that only carries a passing message (not in error) does
// not, and neither does an error without a message.
TEST(WorkstreamCommandTest, ListGivesTheReasonOfAWorkstreamInError) {
  HomeDir home;
  StubDaemon stub;
  // The first message carries a newline and an escape character. ws-1 has a message but is not in
  // error, and ws-2 is in error with a message of only spaces.
  stub.Tree(R"({"projects":[{"id":"proj-a","name":"alpha","path":"/src/alpha","workstreams":[
    {"id":"creating-00aa","name":"feat","provider":"core","runtimeState":"error","effectiveState":"error",
     "createFailed":true,"statusMessage":"destination /src/alpha-feat already exists\nsee git\u001b[2J","sessions":[]},
    {"id":"ws-1","name":"main","provider":"core","runtimeState":"idle","effectiveState":"idle",
     "statusMessage":"Rebased onto main","sessions":[]},
    {"id":"ws-2","name":"odd","provider":"core","runtimeState":"error","effectiveState":"error",
     "statusMessage":"  ","sessions":[]}]}]})");
  Ran r = RunCli(stub, {"workstream", "list"});
  EXPECT_EQ(r.code, kExitOK) << r.err;
  // Only the first workstream gets a reason line, after a blank line below the table. Its newline
  // became a space and its escape character became U+FFFD, so the reason prints on one line.
  EXPECT_EQ(r.out,
            "ID             NAME  PROJECT  STATE  SESSIONS  PROVIDER  STRATEGY  DIR\n"
            "creating-00aa  feat  alpha    error  0         core      -         -\n"
            "ws-1           main  alpha    idle   0         core      -         -\n"
            "ws-2           odd   alpha    error  0         core      -         -\n"
            "\n"
            "feat (creating-00aa): destination /src/alpha-feat already exists see git\uFFFD[2J\n");
}

TEST(WorkstreamCommandTest, CreateChoosesTheOnlyProvider) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  // With a single provider on offer, create picks it without -provider.
  stub.Answer("GET /api/projects/proj-a/workstream-providers", 200,
              R"([{"id":"core","label":"Local","status":{"state":"available"}}])");
  const std::string placeholder = R"({"id":"creating-1","name":"New workstream","sessions":[]})";
  stub.Answer("POST /api/projects/proj-a/workstreams", 201, placeholder);
  Ran r = RunCli(stub, {"workstream", "create", "-project", "alpha"});
  EXPECT_EQ(r.code, kExitOK) << r.err;
  EXPECT_EQ(r.out,
            "creating workstream New workstream (creating-1) in alpha via core\n"
            "follow it with \"tessavine workstream list\" or \"tessavine events\"\n");
  // With -provider given, the provider list is not fetched, as Changes shows only one providers
  // GET. The -config JSON goes into the body as a nested object despite its surrounding spaces,
  // and -json prints the daemon's placeholder as is.
  Ran given = RunCli(stub, {"workstream", "create", "-project", "proj-a", "-provider", "other",
                         "-name", "x", "-config", " {\"strategy\":\"worktree\"} ", "-json"});
  EXPECT_EQ(given.out, placeholder + "\n");
  EXPECT_THAT(
      stub.Changes(),
      ElementsAre("GET /api/projects/proj-a/workstream-providers",
                  R"(POST /api/projects/proj-a/workstreams {"name":"","providerId":"core"})",
                  R"(POST /api/projects/proj-a/workstreams {"config":{"strategy":"worktree"},"name":"x","providerId":"other"})"));
}

TEST(WorkstreamCommandTest, CreateRefusals) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  // Two providers and no -provider is a usage error listing each as id (label), followed by usage.
  // An empty list is a plain failure instead.
  stub.Answer("GET /api/projects/proj-a/workstream-providers", 200,
              R"([{"id":"core","label":"Local"},{"id":"git","label":"Git worktree"}])");
  stub.Answer("GET /api/projects/proj-b/workstream-providers", 200, "[]");
  Ran several = RunCli(stub, {"workstream", "create", "-project", "alpha"});
  EXPECT_EQ(several.code, kExitUsage);
  EXPECT_THAT(several.err, StartsWith("tessavine: -provider is required when a project offers "
                                      "several: core (Local), git (Git worktree)\n\nUsage:"));
  Ran none = RunCli(stub, {"workstream", "create", "-project", "beta"});
  EXPECT_EQ(none.code, kExitFailed);
  EXPECT_EQ(none.err, "tessavine: no workstream provider can create in this project\n");
  EXPECT_THAT(stub.Changes(), ElementsAre("GET /api/projects/proj-a/workstream-providers",
                                          "GET /api/projects/proj-b/workstream-providers"));

  // Flag checks come before any request.
  StubDaemon quiet;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"workstream", "create", "-project", "alpha", "-config", R"({"strategy":)"},
       "-config is not valid JSON"},
      {{"workstream", "create", "-project", " "}, "-project is required"},
      {{"workstream", "providers"}, "-project is required"},
      {{"workstream", "rename", "main"}, "a new name is required"},
      {{"workstream", "note", "A", "B"}, "unexpected argument \"B\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Ran r = RunCli(quiet, c.args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_THAT(r.err, StartsWith("tessavine: " + c.err + "\n"));
  }
  // The stub saw no request at all, not even a tree read. Bad -config JSON, a blank -project and
  // wrong argument counts are all caught before anything is fetched.
  EXPECT_THAT(quiet.Requests(), IsEmpty());
}

TEST(WorkstreamCommandTest, ProvidersTable) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  // The table ignores the extra "x" field, while -json keeps it.
  const std::string answer = R"([{"id":"core","label":"Local","status":{"state":"available"},"x":1}])";
  stub.Answer("GET /api/projects/proj-b/workstream-providers", 200, answer);
  EXPECT_EQ(RunCli(stub, {"workstream", "providers", "-project", "beta"}).out,
            "ID    LABEL  STATE      REASON\ncore  Local  available  -\n");
  EXPECT_EQ(RunCli(stub, {"workstream", "providers", "-project", "beta", "-json"}).out, answer + "\n");
}

TEST(WorkstreamCommandTest, RenameRemoveNoteClearStatus) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  const std::string ws1 = "/api/projects/proj-a/workstreams/ws-1";
  stub.Answer("PATCH " + ws1, 204);
  // DELETE is scripted twice: the first call gets the 409 listing a busy session, and the second
  // gets the 204.
  stub.Answer("DELETE " + ws1, 409,
              R"({"error":"cannot remove the workstream while 1 session is still busy: fix bug","reason":"sessionsRunning","sessions":[{"id":"s-1","title":"fix bug","state":"running"}]})");
  stub.Answer("DELETE " + ws1, 204);
  stub.Answer("POST " + ws1 + "/note", 200, R"({"path":"/src/alpha/NOTES.md","created":true})");
  stub.Answer("POST " + ws1 + "/note", 200, R"({"path":"/src/alpha/NOTES.md","created":false})");
  stub.Answer("DELETE " + ws1 + "/status", 204);

  // "main" names workstreams in both alpha and beta, so -project alpha is what picks ws-1.
  EXPECT_EQ(RunCli(stub, {"workstream", "rename", "main", "Other", "-project", "alpha"}).out,
            "renamed workstream main to Other (ws-1)\n");
  Ran busy = RunCli(stub, {"workstream", "remove", "ws-1"});
  EXPECT_EQ(busy.code, kExitFailed);
  // The 409's sessions are listed under the message, each as title and state, followed by a hint
  // to retry with --force.
  EXPECT_EQ(busy.err,
            "tessavine: cannot remove the workstream while 1 session is still busy: fix bug\n"
            "  fix bug (running)\n"
            "tessavine: retry with --force to stop them and remove anyway\n");
  // -force and -keep-files go in the DELETE body; without them both are sent as false, as Changes
  // shows.
  EXPECT_EQ(RunCli(stub, {"workstream", "delete", "ws-1", "-force", "-keep-files"}).out,
            "removed workstream main (ws-1)\n");
  // The note answer's created flag chooses between "created and opened" and "opened".
  EXPECT_EQ(RunCli(stub, {"workstream", "note", "ws-1"}).out, "created and opened /src/alpha/NOTES.md\n");
  EXPECT_EQ(RunCli(stub, {"workstream", "note", "ws-1"}).out, "opened /src/alpha/NOTES.md\n");
  EXPECT_EQ(RunCli(stub, {"workstream", "clear-status", "ws-1"}).out,
            "cleared the status message on main (ws-1)\n");
  EXPECT_THAT(stub.Changes(),
              ElementsAre("PATCH " + ws1 + R"( {"name":"Other"})",
                          "DELETE " + ws1 + R"( {"force":false,"keepFiles":false})",
                          "DELETE " + ws1 + R"( {"force":true,"keepFiles":true})",
                          "POST " + ws1 + "/note", "POST " + ws1 + "/note",
                          "DELETE " + ws1 + "/status"));
}

TEST(WorkstreamCommandTest, OpenReportsTheModesOnOffer) {
  HomeDir home;
  StubDaemon stub;
  stub.Tree(kStubTree);
  const std::string ws1 = "/api/projects/proj-a/workstreams/ws-1";
  const std::string ws3 = "/api/projects/proj-b/workstreams/ws-3";
  // Both open-with calls are refused. The message then lists ws-1's open modes as id (label), or
  // says ws-3 offers none.
  stub.Answer("POST " + ws1 + "/open-with", 400, R"({"error":"unknown open mode: \"nope\""})");
  stub.Answer("POST " + ws3 + "/open-with", 400, R"({"error":"unknown open mode: \"nope\""})");
  stub.Answer("POST " + ws1 + "/open", 200,
              R"({"mode":"vscode","data":{"target":"browser","url":"http://x/y"}})");
  stub.Answer("POST " + ws3 + "/open", 200,
              R"({"mode":"terminal","data":{"target":"host","workingDir":"/src/beta"}})");

  Ran nope = RunCli(stub, {"workstream", "open", "ws-1", "-mode", "nope"});
  EXPECT_EQ(nope.code, kExitFailed);
  EXPECT_EQ(nope.err, "tessavine: unknown open mode: \"nope\" \u2014 modes on offer: terminal "
                      "(Terminal), vscode (VS Code)\n");
  Ran bare = RunCli(stub, {"workstream", "open", "ws-3", "-mode", "nope"});
  EXPECT_EQ(bare.err,
            "tessavine: unknown open mode: \"nope\" (this workstream offers no open modes)\n");
  // A browser target prints its url on a second line; a host target prints only the mode line.
  EXPECT_EQ(RunCli(stub, {"workstream", "open", "ws-1"}).out, "opened main in mode vscode\nhttp://x/y\n");
  EXPECT_EQ(RunCli(stub, {"workstream", "open", "ws-3"}).out, "opened main in mode terminal\n");
  EXPECT_THAT(stub.Changes(),
              ElementsAre("POST " + ws1 + R"(/open-with {"mode":"nope"})",
                          "POST " + ws3 + R"(/open-with {"mode":"nope"})", "POST " + ws1 + "/open",
                          "POST " + ws3 + "/open"));

  // An unreachable daemon keeps its exit code through the wrapping.
  base::Result<Snapshot> snap = DecodeSnapshot(kStubTree);
  ASSERT_TRUE(snap.ok());
  // An empty project reference searches every project.
  base::Result<WorkstreamEntry> ws = snap->FindWorkstream("ws-1", "");
  ASSERT_TRUE(ws.ok());
  base::Error wrapped = OpenModeError(MakeUnreachableError("cannot reach"), *ws);
  EXPECT_NE(base::As<UnreachableError>(wrapped), nullptr);
}

}  // namespace
}  // namespace tv::cli
