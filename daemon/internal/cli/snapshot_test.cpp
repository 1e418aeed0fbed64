/*
 * Tests the decoding of the daemon's project tree and the lookups built on it. DecodeSnapshot
 * turns one JSON text into a Snapshot whose projects, workstreams and sessions each keep their own
 * raw text beside the typed fields. The decode tests check that text, the unescaping of strings,
 * the error messages for bad input, and agreement with base::ParseJsonStrict on mangled input. The
 * resolution tests decode one shared tree, then ask FindProject, FindWorkstream and FindSession
 * for records by ID or name, checking the ID found or the exact error text and whether it is a
 * UsageError. The last tests cover EnabledCapabilities, ParseConfigFlag and BodyWithConfig.
 */
#include "cli/snapshot.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"
#include "base/strings.h"

namespace tv::cli {
namespace {

using ::testing::HasSubstr;

// A tree written the way a person would, with spaces and line breaks, and
// keys that no field names: raw must keep every object exactly.
const std::string kSession1 =
    R"({ "id": "s-1", "title": "fix bug", "agent": "claude", "provider": "demo",
        "state": "running", "future": {"nested": [1, 2.5e3, null]} })";
// Compact where kSession1 is spaced, so one sessions array mixes both styles and each element's
// raw must still match its own constant.
const std::string kSession2 = R"({"id":"s-2","title":"  ","agent":"codex","state":"stopped"})";
// Built by joining the session constants, so they sit inside it byte for byte; the test expects
// each session's raw to equal its constant, which holds only if raw is cut from the input rather
// than written out again.
const std::string kWorkstream1 =
    R"({"id": "ws-1", "name": "main", "provider": "core", "strategyId": "in-place",
      "strategy": "In place", "branch": "main", "workingDir": "/src/alpha",
      "state": "ready", "runtimeState": "idle", "effectiveState": "ready",
      "statusMessage": "", "openModes": [{"id": "terminal", "label": "Terminal"}],
      "materialized": true, "sessions": [)" +
    kSession1 + ",\n  " + kSession2 + "]}";
// A null sessions member, which the test expects to decode as an empty list rather than an error.
const std::string kWorkstream2 = R"({"id":"ws-2","name":"feature","sessions":null})";
const std::string kProjectA = R"({"id":"proj-a","name":"alpha","path":"/src/alpha",
  "gitBacked":true,"state":"ok","effectiveState":"ready","color":"#fff","workstreams":[)" +
                              kWorkstream1 + ", " + kWorkstream2 + "]}";
const std::string kProjectB = R"({"id":"proj-b","name":"beta","workstreams":[
  {"id":"ws-3","name":"main","sessions":[{"id":"s-3","title":"fix bug","state":"waiting"}]}]})";
// Leading and trailing line breaks lie outside any project, so comparing snap->raw with kTree
// checks that the top level keeps its surrounding whitespace too.
const std::string kTree = "{\n \"version\": 3,\n \"projects\": [" + kProjectA + ",\n" + kProjectB +
                          "]\n}\n";

// Checks raw text at every level (snapshot, both projects, both workstreams of alpha, both
// sessions) alongside a sample of typed fields, including camelCase keys such as gitBacked and
// runtimeState.
TEST(DecodeSnapshotTest, EveryLevelKeepsItsTextVerbatim) {
  base::Result<Snapshot> snap = DecodeSnapshot(kTree);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  EXPECT_EQ(snap->raw, kTree);
  ASSERT_EQ(snap->projects.size(), 2u);
  const APIProject& a = snap->projects[0];
  EXPECT_EQ(a.raw, kProjectA);
  EXPECT_EQ(a.id, "proj-a");
  EXPECT_EQ(a.path, "/src/alpha");
  EXPECT_TRUE(a.git_backed);
  EXPECT_EQ(a.effective, "ready");
  ASSERT_EQ(a.workstreams.size(), 2u);
  const APIWorkstream& w = a.workstreams[0];
  EXPECT_EQ(w.raw, kWorkstream1);
  EXPECT_EQ(w.strategy_id, "in-place");
  EXPECT_EQ(w.runtime_state, "idle");
  EXPECT_TRUE(w.materialized);
  ASSERT_EQ(w.open_modes.size(), 1u);
  EXPECT_EQ(w.open_modes[0].label, "Terminal");
  ASSERT_EQ(w.sessions.size(), 2u);
  EXPECT_EQ(w.sessions[0].raw, kSession1);
  EXPECT_EQ(w.sessions[0].state, "running");
  EXPECT_EQ(w.sessions[1].raw, kSession2);
  EXPECT_EQ(a.workstreams[1].raw, kWorkstream2);
  // "sessions":null gives no sessions, the same as an empty array.
  EXPECT_TRUE(a.workstreams[1].sessions.empty());
  EXPECT_EQ(snap->projects[1].raw, kProjectB);
}

// Each case is wrapped as {"title": ...} and decoded as a lone session, so only string unescaping
// decides the outcome; bad surrogates and bad UTF-8 become U+FFFD instead of failing.
TEST(DecodeSnapshotTest, StringsAreUnescapedAsJSONSays) {
  struct Case {
    std::string json_text;  // a title as written in JSON
    std::string want;
  } cases[] = {
      {R"("caf\u00e9 \"q\" \\ \/ \t")", "caf\u00e9 \"q\" \\ / \t"},
      {R"("\ud83d\ude00")", "\U0001F600"},          // a surrogate pair is one code point
      {R"("\ud83d!")", "\uFFFD!"},                   // a lone high surrogate
      {R"("\ud83d\u0041")", "\uFFFDA"},              // followed by a plain escape
      {"\"bad \xff byte\"", "bad \uFFFD byte"},     // invalid UTF-8
      {"\"\xc3\xa9t\xc3\xa9\"", "\u00e9t\u00e9"},  // valid UTF-8 stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_text);
    // The fragment is spliced in as written, so the escapes reach the decoder undecoded.
    base::Result<APISession> s = DecodeSession(R"({"title":)" + c.json_text + "}");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->title, c.want);
  }
}

// Each body must fail, and its message must contain the fragment; the cases cover empty input, a
// wrong top-level type, mistyped fields at each level, trailing data, malformed tokens and nesting
// deep enough to need a depth limit.
TEST(DecodeSnapshotTest, MalformedAnswersAreRefused) {
  struct Case {
    std::string body;
    std::string want;  // part of the error
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "cannot unmarshal array"},
      {R"({"projects":{}})", "cannot unmarshal object into field \"projects\" of type array"},
      {R"({"projects":[{"name":5}]})", "cannot unmarshal number into field \"name\" of type string"},
      {R"({"projects":[{"gitBacked":"yes"}]})", "of type bool"},
      {R"({"projects":[{"workstreams":[{"sessions":[7]}]}]})", "cannot unmarshal number into a session"},
      {R"({"projects":[]} x)", "invalid character 'x' after top-level value"},
      {R"({"projects":[})", "invalid character '}'"},
      {R"({"projects":[{"id":"a)", "unexpected end of JSON input"},
      {"{\"projects\":[{\"id\":\"a\nb\"}]}", "in string literal"},
      {R"({"projects":[{"id":"\q"}]})", "in string escape code"},
      {R"({"projects":[{"x":01}]})", "after object key:value pair"},
      {R"({"projects":[{"x":-}]})", "in numeric literal"},
      {R"({"projects":[{"x":tru}]})", "in literal true"},
      {R"({"projects":[{"x":1.}]})", "after decimal point"},
      {R"({'projects':[]})", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"projects":[{"x":)" + std::string(100000, '['), "exceeded max depth"},  // no stack overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    // Matching on a substring leaves the rest of each message, such as offsets, free to change.
    base::Result<Snapshot> snap = DecodeSnapshot(c.body);
    ASSERT_FALSE(snap.ok());
    EXPECT_THAT(snap.error().message(), HasSubstr(c.want));
  }
}

// Every truncation of a tree, and every byte of it replaced by one that
// matters to JSON, is judged as the JSON library judges it: accepted only
// when it is JSON, and refused when it is JSON only for a mistyped member.
TEST(DecodeSnapshotTest, AgreesWithTheJSONLibraryOnMangledTrees) {
  // A compact tree reaching every level, with escapes, an exponent, null, an empty object and an
  // unknown key, so that mangling it hits every kind of token.
  const std::string tree =
      R"({"projects":[{"id":"p","name":"n\u00e9","gitBacked":true,"workstreams":[{"id":"w",)"
      R"("openModes":[{"id":"t","label":"T"}],"materialized":false,"sessions":[{"id":"s",)"
      R"("title":"a\"b","x":[1,-2.5e+3,null,{}]}]}]}],"n":0})";
  // If ours accepts, the library must too, and each project's raw must parse alone; if ours
  // refuses JSON the library accepts, the error must be a type mismatch. When both refuse, any
  // message passes.
  auto judge = [](const std::string& text) {
    SCOPED_TRACE(text);
    base::Result<Snapshot> ours = DecodeSnapshot(text);
    const bool json = base::ParseJsonStrict(text).ok();
    if (ours.ok()) {
      EXPECT_TRUE(json);
      for (const APIProject& p : ours->projects) EXPECT_TRUE(base::ParseJsonStrict(p.raw).ok());
    } else if (json) {
      EXPECT_THAT(ours.error().message(), HasSubstr("cannot unmarshal"));
    }
  };
  // Every proper prefix, from the empty string up to the tree minus its last byte.
  for (size_t n = 0; n < tree.size(); ++n) judge(tree.substr(0, n));
  // The NUL is appended separately because a string built from a C literal stops at the first
  // '\0'.
  const std::string bytes = std::string("\"}],:\\x0 -.e{[n\xff") + '\0';
  // Each position gets each substitute byte in turn, one change per trial.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (char b : bytes) {
      std::string mangled = tree;
      mangled[i] = b;
      judge(mangled);
    }
  }
}

// A top-level null, a null projects member and whitespace around the value all decode to no
// projects.
TEST(DecodeSnapshotTest, NullsLeaveFieldsEmpty) {
  for (std::string body : {"null", R"({"projects":null})", R"( {"projects":[]} )"}) {
    SCOPED_TRACE(body);
    base::Result<Snapshot> snap = DecodeSnapshot(body);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    EXPECT_TRUE(snap->projects.empty());
  }
  base::Result<Snapshot> snap =
      DecodeSnapshot(R"({"projects":[{"id":null,"name":"n","gitBacked":null,"workstreams":null}]})");
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  EXPECT_EQ(snap->projects[0].id, "");
  EXPECT_EQ(snap->projects[0].name, "n");
}

// A tree for resolution: "proj-b" is also the name of the first project;
// the name "main" is a workstream of both; "fix bug" a session of both.
Snapshot ResolutionTree() {
  // Projects listed in this order make "proj-b" first match proj-c by name, then proj-b by ID.
  base::Result<Snapshot> snap = DecodeSnapshot(R"({"projects":[
    {"id":"proj-c","name":"proj-b","workstreams":[]},
    {"id":"proj-a","name":"alpha","workstreams":[
      {"id":"ws-1","name":"main","branch":"feature","sessions":[
        {"id":"s-1","title":"fix bug","agent":"claude"},
        {"id":"s-2","title":"review","agent":"codex"}]},
      {"id":"ws-2","name":"feature","sessions":[]}]},
    {"id":"proj-b","name":"beta","workstreams":[
      {"id":"ws-3","name":"main","sessions":[{"id":"s-3","title":"fix bug"}]}]}]})");
  // ASSERT macros need a void function, so a bad fixture aborts instead.
  if (!snap.ok()) std::abort();
  return std::move(*snap);
}

// Either id or error is set; usage says whether the error must be a UsageError.
struct Want {
  std::string id = {};     // the record found, or
  std::string error = {};  // the error's text
  bool usage = false;
};

// With an expected error, err must be set, its message must match exactly and its UsageError type
// must match usage; otherwise err must be empty and the found ID must match.
void Check(const base::Error& err, std::string_view id, const Want& want) {
  if (!want.error.empty()) {
    ASSERT_TRUE(err) << "found " << id;
    EXPECT_EQ(err.message(), want.error);
    EXPECT_EQ(base::As<UsageError>(err) != nullptr, want.usage);
    return;
  }
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(id, want.id);
}

TEST(ResolveTest, Projects) {
  const Snapshot snap = ResolutionTree();
  struct Case {
    std::string ref;
    Want want;
  } cases[] = {
      {"proj-b", {"proj-b"}},  // the ID wins over an earlier name
      {"alpha", {"proj-a"}},
      {"Alpha", {"", "no project matches \"Alpha\" \u2014 run \"tessavine project list\" to see "
                     "the ones the daemon knows"}},
      {" alpha", {"", "no project matches \" alpha\" \u2014 run \"tessavine project list\" to see "
                      "the ones the daemon knows"}},
      {"   ", {"", "a project is required", true}},
      {"", {"", "a project is required", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    base::Result<const APIProject*> p = snap.FindProject(c.ref);
    // A failed lookup reports an empty ID so that Check sees only the error.
    Check(p.ok() ? base::Error() : p.error(), p.ok() ? (*p)->id : "", c.want);
  }
}

// Workstream cases leave session false; session cases may scope by project, workstream or both,
// and an ambiguous workstream scope fails with the workstream's own error.
TEST(ResolveTest, WorkstreamsAndSessions) {
  const Snapshot snap = ResolutionTree();
  struct Case {
    std::string ref, project, workstream;  // workstream scope for sessions
    bool session = false;
    Want want;
  } cases[] = {
      {"main", "", "", false,
       {"", "2 workstreams are named \"main\" (ws-1, ws-3) \u2014 name one by ID"}},
      {"main", "beta", "", false, {"ws-3"}},
      {"main", "proj-a", "", false, {"ws-1"}},
      {"feature", "", "", false, {"ws-2"}},  // by name, never by branch
      {"ws-3", "", "", false, {"ws-3"}},
      {"main", "gamma", "", false,
       {"", "no project matches \"gamma\" \u2014 run \"tessavine project list\" to see the ones "
            "the daemon knows"}},
      {"main", " ", "", false, {"", "a project is required", true}},
      {"fix bug", "", "", true,
       {"", "2 sessions are named \"fix bug\" (s-1, s-3) \u2014 name one by ID"}},
      {"fix bug", "", "ws-3", true, {"s-3"}},
      {"fix bug", "alpha", "main", true, {"s-1"}},
      {"fix bug", "", "main", true,
       {"", "2 workstreams are named \"main\" (ws-1, ws-3) \u2014 name one by ID"}},
      {"claude", "", "", true,  // by title, never by agent
       {"", "no session matches \"claude\" \u2014 run \"tessavine session list\" to see the ones "
            "the daemon knows"}},
      {"s-2", "", "", true, {"s-2"}},
      {"", "", "", true, {"", "a session is required", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref + " in " + c.project + "/" + c.workstream);
    if (c.session) {
      base::Result<SessionEntry> e = snap.FindSession(c.ref, c.project, c.workstream);
      Check(e.ok() ? base::Error() : e.error(), e.ok() ? e->session->id : "", c.want);
    } else {
      base::Result<WorkstreamEntry> e = snap.FindWorkstream(c.ref, c.project);
      Check(e.ok() ? base::Error() : e.error(), e.ok() ? e->workstream->id : "", c.want);
    }
  }
}

// Sessions come in project, then workstream, order; proj-c has no workstreams and adds nothing.
TEST(ResolveTest, ListsInSnapshotOrderAndEmptyTrees) {
  const Snapshot snap = ResolutionTree();
  base::Result<std::vector<SessionEntry>> all = snap.Sessions("", "");
  ASSERT_TRUE(all.ok());
  std::vector<std::string> ids;
  for (const SessionEntry& e : *all) ids.push_back(e.project->id + "/" + e.session->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"proj-a/s-1", "proj-a/s-2", "proj-b/s-3"}));

  base::Result<Snapshot> empty = DecodeSnapshot(R"({"projects":[]})");
  ASSERT_TRUE(empty.ok());
  // On an empty tree the list calls succeed with empty results, so dereferencing them here is
  // sound.
  EXPECT_TRUE(empty->Workstreams("")->empty());
  EXPECT_TRUE(empty->Sessions("", "")->empty());
  EXPECT_FALSE(empty->FindProject("x").ok());
  EXPECT_FALSE(empty->FindSession("x", "", "").ok());
}

// "false" and "null" drop out; "true", even padded as " true ", gives the bare key; a JSON string
// is unquoted ("x" gives label=x); other values follow as key=value, in key order.
TEST(EnabledCapabilitiesTest, SortedKeysWithTheirValues) {
  std::map<std::string, std::string> caps = {
      {"startStop", "false"},        {"detectsWaiting", "true"},
      {"maxConcurrentSessions", "3"}, {"openModes", R"(["terminal"])"},
      {"oneOffPrompt", "null"},      {"label", R"("x")"},
      {"sessionRestart", " true "},
  };
  EXPECT_EQ(base::Join(EnabledCapabilities(caps), " "),
            "detectsWaiting label=x maxConcurrentSessions=3 openModes=[\"terminal\"] "
            "sessionRestart");
}

// Blank input means no config; valid JSON of any shape comes back trimmed; anything else is a
// UsageError with a fixed message.
TEST(ParseConfigFlagTest, TrimmedJSONOrUsageError) {
  struct Case {
    std::string flag;
    std::optional<std::string> want;
    bool bad = false;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"( {"strategy":"worktree"} )", R"({"strategy":"worktree"})"},
      {"[]", "[]"},  // the daemon judges the shape
      {R"({"strategy":)", std::nullopt, true},
      {"{} {}", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    base::Result<std::optional<std::string>> got = ParseConfigFlag(c.flag);
    if (c.bad) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "-config is not valid JSON");
      EXPECT_NE(base::As<UsageError>(got.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BodyWithConfigTest, ConfigComesFirstAsWritten) {
  base::Json fields = base::Json::object();
  // Empty fields give an object holding only config.
  EXPECT_EQ(BodyWithConfig(fields, std::string("[1]")), R"({"config":[1]})");
  fields["fresh"] = false;
  // Without config the fields are written unchanged.
  EXPECT_EQ(BodyWithConfig(fields, std::nullopt), R"({"fresh":false})");
  // A number no double holds reaches the daemon digit for digit.
  EXPECT_EQ(BodyWithConfig(fields, std::string(R"({"n":123456789012345678901234567890})")),
            R"({"config":{"n":123456789012345678901234567890},"fresh":false})");
}

}  // namespace
}  // namespace tv::cli
