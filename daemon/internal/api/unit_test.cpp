// Tests of the pieces that need no server: router, answers, guard rules,
// scrubbing and the lookup of a peer's owner.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http/recorder.h"
#include "api/internal.h"
#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/testing.h"
#include "provider/errors.h"
#include "store/store.h"

namespace tv::api {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

using MemoryWriter = http::Recorder;

TEST(RouterTest, MatchesLikeGoServeMux) {
  Router router;
  for (const char* p :
       {"GET /api/projects", "POST /api/projects", "PATCH /api/projects/{id}",
        "DELETE /api/projects/{id}", "POST /api/projects/{id}/refresh",
        "GET /api/projects/{projectId}/workstream-providers", "GET /a/{x}/c", "GET /a/b/c",
        "POST /a/b/{y}", "GET /a/{x}/{y}", "HEAD /h/{x}", "GET /h/{x}"}) {
    SCOPED_TRACE(p);
    // Add yields a value that tests false when the pattern is accepted and true when it is
    // refused. Each handler writes its own pattern, so a response would show which route answered.
    ASSERT_FALSE(router.Add(p, [p](http::ResponseWriter& w, http::Request&) { (void)w.Write(p); }));
  }
  struct Case {
    const char* method;
    const char* path;
    // An empty pattern marks a case with no handler. In that case only the Allow list is checked.
    const char* pattern;  // "" when no route
    // These are the wildcard names and their decoded values, in the order they appear in the
    // pattern.
    std::vector<std::pair<std::string, std::string>> values;
    // This is the expected Allow list when no handler matched. Empty means a plain 404. For
    // example, PUT /api/projects gets "GET, HEAD, POST": the registered GET also answers HEAD, and
    // the names are sorted.
    const char* allow;
    const char* why;
  } cases[] = {
      {"GET", "/a/b/c", "GET /a/b/c", {}, "", "a literal beats a wildcard"},
      {"GET", "/a/z/c", "GET /a/{x}/c", {{"x", "z"}}, "", "the wildcard binds"},
      {"GET", "/a/z/q", "GET /a/{x}/{y}", {{"x", "z"}, {"y", "q"}}, "", "two wildcards"},
      {"GET",
       "/a/b%2Fq/c",
       "GET /a/{x}/c",
       {{"x", "b/q"}},
       "",
       "an escaped slash stays in the segment"},
      {"GET", "/a/%7Bx%7D%20y/c", "GET /a/{x}/c", {{"x", "{x} y"}}, "", "values are decoded"},
      {"GET", "/%61/b/c", "GET /a/b/c", {}, "", "literals match decoded segments"},
      {"HEAD", "/a/b/c", "GET /a/b/c", {}, "", "GET answers HEAD"},
      {"HEAD", "/h/1", "HEAD /h/{x}", {{"x", "1"}}, "", "a HEAD route beats GET for HEAD"},
      {"POST", "/a/b/c", "POST /a/b/{y}", {{"y", "c"}}, "", "methods count before specificity"},
      {"GET",
       "/api/projects/p1/workstream-providers",
       "GET /api/projects/{projectId}/workstream-providers",
       {{"projectId", "p1"}},
       "",
       "deep"},
      {"PUT", "/api/projects", "", {}, "GET, HEAD, POST", "405 lists HEAD beside GET"},
      {"GET", "/api/projects/p1", "", {}, "DELETE, PATCH", "405 sorted"},
      {"GET", "/api/nothing", "", {}, "", "404"},
      {"GET", "/a//c", "", {}, "", "a wildcard never takes an empty segment"},
      {"GET", "/a/../c", "", {}, "", "nor a dot-dot"},
      {"GET", "/a/b/c/", "", {}, "", "a trailing slash is another path"},
      {"GET", "/a/%zz/c", "", {}, "", "a bad escape matches nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Router::Match m = router.Find(c.method, c.path);
    // This is the no-route branch. The handler must be null, and the Allow list alone tells a 405
    // from a 404.
    if (*c.pattern == '\0') {
      // Streaming m.pattern names the route that matched by mistake in the failure message.
      EXPECT_EQ(m.handler, nullptr) << m.pattern;
      EXPECT_EQ(m.allow, c.allow);
      continue;
    }
    // ASSERT leaves the whole test on failure, not just this case. Later cases then go unchecked
    // until this one passes.
    ASSERT_NE(m.handler, nullptr);
    EXPECT_EQ(m.pattern, c.pattern);
    EXPECT_EQ(m.values, c.values);
  }
}

// Serve runs end to end here: match, decode the wildcard, run the handler, or write the plain-text
// 404 or 405 body with its trailing newline and, for 405, the Allow header.
TEST(RouterTest, ServeAnswers404And405AndBindsValues) {
  Router router;
  ASSERT_FALSE(router.Add("GET /p/{id}", [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write("id=" + r.PathValue("id"));
  }));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET", "/p/a%20b", 200, "id=a b", ""},
      {"POST", "/p/x", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/q", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    MemoryWriter w;
    http::Request r;
    r.method = c.method;
    // Only raw_path is set. So the percent-decoding that turns "a%20b" into "a b" for PathValue
    // happens inside Serve.
    r.raw_path = c.path;
    router.Serve(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    // The 405 Allow list also carries HEAD, because a GET route answers HEAD. A 404 sets no Allow
    // header, so Get returns empty.
    EXPECT_EQ(w.header_.Get("Allow"), c.allow);
  }
}

// Each case registers every pattern but the last, and each of those must be accepted. The last
// must then be refused, so the refusal comes from that pattern alone.
TEST(RouterTest, RefusesBadDuplicateAndConflictingPatterns) {
  auto h = [](http::ResponseWriter&, http::Request&) {};
  struct Case {
    std::vector<const char*> patterns;  // the last one must be refused
    const char* why;
  } cases[] = {
      {{"GET /a/{x}", "GET /a/{y}"}, "the same shape twice"},
      {{"GET /a/{x}/c", "GET /{y}/b/c"}, "overlap with neither more specific"},
      {{"GET a"}, "no leading slash"},
      {{"/a"}, "no method"},
      {{"GET /a/{x"}, "an open brace"},
      {{"GET /a/{x}/{x}"}, "one name twice"},
      {{"GET /a//b"}, "an empty segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Router router;
    // Using i + 1 < size stops before the last pattern, which is kept for the refusal check below.
    for (size_t i = 0; i + 1 < c.patterns.size(); ++i) ASSERT_FALSE(router.Add(c.patterns[i], h));
    EXPECT_TRUE(router.Add(c.patterns.back(), h));
  }
  // A fresh router shows the limits of the refusals. The same shape under another method is
  // accepted, and so is a literal "/a/b", which is strictly narrower than "/a/{x}" and wins over
  // it.
  Router ok;  // other methods, or a strictly narrower pattern, are fine
  EXPECT_FALSE(ok.Add("GET /a/{x}", h));
  EXPECT_FALSE(ok.Add("POST /a/{x}", h));
  EXPECT_FALSE(ok.Add("GET /a/b", h));
}

TEST(RoutesTest, PatternsAreUniqueAndSortIntoMethodOrder) {
  // Routes() is the daemon's registry of endpoints. Only each entry's pattern string is read here.
  Registry routes = Routes();
  std::vector<std::string> patterns;
  for (const Endpoint& e : routes) patterns.push_back(e.pattern);
  // Sorting brings equal patterns next to each other. adjacent_find then returns end only when no
  // pattern appears twice.
  std::sort(patterns.begin(), patterns.end());
  EXPECT_EQ(std::adjacent_find(patterns.begin(), patterns.end()), patterns.end());
  EXPECT_THAT(patterns, ::testing::Contains("GET /api/hello"));
}

// TwoBusy gives two sessions in a fixed order, the second with an empty title. The busy tests
// check that both come out, that order is kept and that the empty title survives.
std::vector<provider::BusySession> TwoBusy() {
  return {{"s1", "build", domain::SessionState("running")},
          {"s2", "", domain::SessionState("waiting")}};
}

// Cases follow the precedence WriteProviderError applies. A validation error is 400 unless it
// wraps a duplicate name, which makes it 409 while keeping its fields. It beats a wrapped
// not-found. Each sentinel maps to its status even when wrapped by Errorf, and anything else is
// 500.
TEST(WriteProviderErrorTest, StatusTableInOrder) {
  const base::Error validation = provider::NewValidationError(
      "invalid configuration", provider::FieldMap{{"/model", "unknown <model>"}});
  struct Case {
    // err may wrap a sentinel. The expected status depends on what is wrapped, not on the outer
    // message.
    base::Error err;
    int status;
    // An empty body means the expected body is {"error": message}, where message is the whole
    // wrapped text. For example, "adding: " plus the sentinel's text, not the sentinel's own text.
    std::string body;
    const char* why;
  } cases[] = {
      {base::Errorf("renaming: %w", provider::NewValidationError(
                                        "name taken", provider::FieldMap{{"/name", "in use"}},
                                        store::ErrDuplicateName)),
       409, R"({"error":"renaming: name taken","fields":{"/name":"in use"}})",
       "a validation error over a duplicate name"},
      {validation, 400,
       R"({"error":"invalid configuration","fields":{"/model":"unknown \u003cmodel\u003e"}})",
       "a validation error"},
      {provider::NewValidationError("bad", provider::FieldMap{}), 400, R"({"error":"bad"})",
       "an empty field map is left out"},
      {base::Errorf("x: %w", provider::NewValidationError("bad", provider::FieldMap{{"/", "no"}},
                                                          provider::ErrSessionNotFound)),
       400, R"({"error":"x: bad","fields":{"/":"no"}})", "validation comes before not-found"},
      {provider::NewBusyError(TwoBusy()), 409, "", "busy sessions"},
      {base::Errorf("stopping s1: %w", provider::ErrSessionNotFound), 404,
       R"({"error":"stopping s1: session not found"})", "the whole text, not the sentinel's"},
      {provider::ErrProjectNotFound, 404, "", "project"},
      {provider::ErrWorkstreamNotFound, 404, "", "workstream"},
      {provider::ErrProviderNotFound, 400, "", "provider"},
      {provider::ErrCannotCreate, 400, "", "cannot create"},
      {provider::ErrInvalidKey, 400, "", "key"},
      {provider::ErrUnknownOpenMode, 400, "", "open mode"},
      {provider::ErrEmptySessionTitle, 400, "", "title"},
      {base::Errorf("adding: %w", store::ErrDuplicateName), 409, "", "duplicate name"},
      {store::ErrDuplicateWorkingDir, 409, "", "duplicate folder"},
      {store::ErrDuplicateSessionTitle, 409, "", "duplicate title"},
      {provider::ErrSessionStarting, 409, "", "starting"},
      {provider::ErrSessionNeverStarted, 409, "", "never started"},
      {provider::ErrSessionNotRestartable, 409, "", "not restartable"},
      {provider::ErrCannotContinue, 409, "", "cannot continue"},
      {provider::ErrOptionNotOffered, 409, "", "not offered"},
      {provider::ErrNotUntrackedWorktree, 409, "", "not untracked"},
      {provider::ErrConcurrencyLimit, 409, "", "limit"},
      {provider::ErrSessionStopped, 409, "", "stopped"},
      {provider::ErrSessionStopping, 409, "", "stopping"},
      {provider::ErrSessionGone, 409, "", "gone"},
      {provider::ErrNoWorkingDir, 409, "", "no folder"},
      {provider::ErrNoLink, 409, "", "no link"},
      {provider::ErrNoShellEnvironment, 409, "", "no shell"},
      {provider::ErrOpenWithFailed, 409, "", "open-with"},
      {provider::ErrHandoffFailed, 409, "", "handoff"},
      {provider::ErrWorkstreamBusy, 409, "", "busy without a list"},
      {provider::ErrCapabilityUnsupported, 501, "", "unsupported"},
      {base::Errorf("listing: %w", provider::ErrProviderUnavailable), 503, "", "unavailable"},
      {provider::ErrRestartInterrupted, 500, "", "interrupted restart"},
      {provider::ErrStartIsRestart, 500, "", "start is restart"},
      {base::Error::New("disk <full> & more"), 500,
       R"({"error":"disk \u003cfull\u003e \u0026 more"})", "anything else; HTML escaped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MemoryWriter w;
    WriteProviderError(w, c.err);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header_.Get("Content-Type"), "application/json");
    // The default expectation goes through base::DumpJson. Its HTML escaping and key order are
    // then the same as the writer's.
    std::string want =
        c.body.empty() ? base::DumpJson(base::Json{{"error", c.err.message()}}) : c.body;
    // Busy errors carry a session list that the default body can't express. The body check is
    // skipped for them, while status and Content-Type above are still checked.
    // BusyListsEverySession covers the body.
    if (c.status == 409 && c.body.empty() && !provider::BusySessions(c.err).empty()) continue;
    // Every JSON answer ends in a newline after the object.
    EXPECT_EQ(w.body, want + "\n");
  }
}

TEST(WriteProviderErrorTest, BusyListsEverySession) {
  MemoryWriter w;
  // Wrapping with Errorf shows that the busy list is still found through the wrap, and that error
  // keeps the outer text.
  base::Error err = base::Errorf("removing: %w", provider::NewBusyError(TwoBusy()));
  WriteProviderError(w, err);
  EXPECT_EQ(w.status, 409);
  base::Json body = base::Json::parse(w.body);
  EXPECT_EQ(body["error"], err.message());
  EXPECT_EQ(body["reason"], "sessionsRunning");
  // Sessions come out in the order given, each as id, title and state. s2's empty title is written
  // as "" rather than dropped.
  EXPECT_EQ(body["sessions"].dump(), R"([{"id":"s1","title":"build","state":"running"},)"
                                     R"({"id":"s2","title":"","state":"waiting"}])");
}

TEST(AnswersTest, ErrorBodiesAndIDs) {
  MemoryWriter plain;
  JsonError(plain, "a<b>&c", 418);
  EXPECT_EQ(plain.status, 418);
  EXPECT_EQ(plain.body, "{\"error\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  MemoryWriter fields;
  // The fields are given as /b then /a but come out sorted by key.
  JsonErrorFields(fields, "bad", {{"/b", "2"}, {"/a", "1"}}, 400);
  EXPECT_EQ(fields.body, R"({"error":"bad","fields":{"/a":"1","/b":"2"}})"
                         "\n");
  std::string a = GenerateID("proj");
  // An ID is the prefix, a dash and exactly 16 lowercase hex digits. The next line only checks
  // that two calls differ.
  EXPECT_THAT(a, MatchesRegex("proj-[0-9a-f]{16}"));
  EXPECT_NE(a, GenerateID("proj"));
  // "/tmp//x/../y" comes back as "/tmp/y": the doubled slash and the "x/.." pair are collapsed.
  base::Result<std::string> abs = ResolvePath("/tmp//x/../y");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, "/tmp/y");
}

// A change is answered as done only while the data directory is this
// daemon's when the change comes and again when it is answered: a save
// refused in between turns the handler's answer into 503, which says whether
// the folder is another daemon's or only contested.
TEST(FenceTest, ChangesAreRefusedWhileTheDataDirectoryTakesNone) {
  using State = DataDirState;
  const struct {
    const char* method;
    // before is what the getter reports when the wrapper first looks, that is, before the handler
    // runs.
    State before;  // when the request comes
    // The handler sets the shared state to after. This mimics a save that finds the directory
    // taken while the request is in flight.
    State after;   // once the handler has run, before its answer goes
    int want;
    const char* says;
  } cases[] = {
      {"POST", State::kOwned, State::kOwned, 201, ""},
      {"POST", State::kLost, State::kLost, 503, "another daemon holds the data directory"},
      {"POST", State::kOwned, State::kLost, 503, "another daemon holds the data directory"},
      {"DELETE", State::kOwned, State::kLost, 503, "another daemon holds the data directory"},
      {"PATCH", State::kLost, State::kLost, 503, "another daemon holds the data directory"},
      {"POST", State::kContested, State::kContested, 503, "contested"},
      {"PUT", State::kOwned, State::kContested, 503, "may not be kept; try again"},
      {"GET", State::kLost, State::kLost, 201, ""},
  };
  // The getter and the handler share state by reference. That lets the wrapper's second look see
  // the handler's change, as with a real store.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s %d %d", c.method, static_cast<int>(c.before),
                               static_cast<int>(c.after)));
    State state = c.before;
    bool ran = false;
    http::Handler h = RefuseChangesWithoutDataDir(
        [&state] { return state; },
        [&](http::ResponseWriter& w, http::Request&) {
          ran = true;
          state = c.after;  // the handler's save found the folder gone
          w.header().Set("Location", "/api/projects/p1");
          // The handler's own answer is 201 with a Location header. A passing 201 case therefore
          // means the wrapper let the handler's answer through unchanged.
          JsonError(w, "created", 201);
        });
    http::Request r;
    r.method = c.method;
    MemoryWriter w;
    h(w, r);
    EXPECT_EQ(w.status, c.want);
    // The handler runs only if the directory was owned on arrival, or for a GET. GET is never
    // refused: the last case answers 201 even though the directory stays lost.
    EXPECT_EQ(ran, c.before == State::kOwned || c.method == std::string("GET"));
    if (c.want == 503) {
      // The 503 text follows the state after the handler. Lost says another daemon holds the
      // directory. Contested on arrival says contested. Owned, then contested, says the change may
      // not be kept.
      EXPECT_THAT(w.body, ::testing::HasSubstr(c.says));
      // A lost-directory body must not mention "contested", and the other 503 bodies must not say
      // "leaving". Each wording stays with its own state.
      EXPECT_THAT(w.body, ::testing::Not(::testing::HasSubstr(
                              c.after == State::kLost ? "contested" : "leaving")));
      // The Location header the handler set is gone from a 503. The wrapper replaces the handler's
      // headers along with its status.
      EXPECT_FALSE(w.header().Has("Location"));
    }
  }
}

TEST(GuardTest, HostHeaders) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost:8420", true},       {"LOCALHOST:8420", true},
      {"127.0.0.1:8420", true},       {"127.0.0.2:8420", true},
      {"[::1]:8420", true},           {"localhost", true},
      {"[::ffff:127.0.0.1]:1", true}, {"::1", true},
      {"0.0.0.0:8420", false},        {"192.168.1.5:8420", false},
      {"localhost.:8420", false},     {"evil.localhost:8420", false},
      {"example.com:8420", false},    {"", false},
      {"[::ffff:10.0.0.1]:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostAllowed(c.host), c.allowed);
    // Both functions must agree on every host.
    EXPECT_EQ(GuardAcceptsHost(c.host), c.allowed);
  }
}

TEST(GuardTest, LoopbackOrigins) {
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8420", "127.0.0.1:8420", true},
      {"http://localhost:8420", "127.0.0.1:8420", true},
      {"https://[::1]:8420", "127.0.0.1:8420", true},
      {"HTTP://LOCALHOST:8420", "127.0.0.1:8420", true},
      {"http://127.0.0.1:3000", "127.0.0.1:8420", false},
      {"http://example.com:8420", "127.0.0.1:8420", false},
      {"null", "127.0.0.1:8420", false},
      {"file://", "127.0.0.1:8420", false},
      {"chrome-extension://abcdef", "127.0.0.1:8420", false},
      {"http://user@127.0.0.1:8420", "127.0.0.1:8420", false},
      {"http://127.0.0.1:84x0", "127.0.0.1:8420", false},
      {"http://127.0.0.1", "127.0.0.1", true},
      {"http://127.0.0.1:80", "127.0.0.1", false},
      {"http://127.0.0.1", "127.0.0.1:80", true},
      {"http://127.0.0.1:80", "127.0.0.1:80", true},
      {"https://localhost", "localhost:443", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " for " + c.host);
    EXPECT_EQ(OriginAllowed(c.origin, c.host), c.allowed);
  }
}

TEST(GuardTest, PublicOrigins) {
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://10.0.0.5:8420", true},   {"http://MyHost:8420", false},
      {"http://localhost:8420", false}, {"http://10.0.0.5", false},
      {"ftp://10.0.0.5:8420", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(SameOrigin(c.origin, "10.0.0.5:8420"), c.allowed);
  }
  // The check is case-insensitive in both directions: an upper-case origin matches a lower-case
  // Host.
  EXPECT_TRUE(SameOrigin("http://MYHOST:8420", "myhost:8420"));
}

// A key counts as secret in any case or separator style, as the cases show. "token" counts
// anywhere ("tokenCount"), and "key" counts after a word break ("sshKey", "OPENAI_KEY").
TEST(ScrubTest, SecretKeys) {
  for (const char* key : {"api_key", "apiKey", "Access-Key", "clientSecret", "secret", "token",
                          "tokenCount", "AUTHORIZATION", "password", "OPENAI_KEY", "sshKey",
                          "db_passwd", "x-private-key"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(IsSecretKey(key));
  }
  // The key a session is sent, and words that only end in "key" or "token".
  for (const char* key : {"key", "Key", "monkey", "hotkey", "sessionId", "title", "keys",
                          "keyboardLayout", ""}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(IsSecretKey(key));
  }
}

// JSON bodies are parsed and dumped again. Every value under a secret key becomes the string
// "[REDACTED]", objects and arrays included. Keys come out sorted and HTML is escaped. Text that
// isn't JSON comes back unchanged, and truncated text that won't parse is replaced by a marker.
TEST(ScrubTest, Bodies) {
  struct Case {
    std::string text;
    bool truncated;
    std::vector<std::string> extra;
    std::string want;
    const char* why;
  } cases[] = {
      {R"({"z":1,"password":{"a":1},"cfg":{"api-key":5,"keep":"<x>"},)"
       R"("list":[{"Token":[1,2],"n":"v"}]})",
       false,
       {},
       R"({"cfg":{"api-key":"[REDACTED]","keep":"\u003cx\u003e"},)"
       R"("list":[{"Token":"[REDACTED]","n":"v"}],"password":"[REDACTED]","z":1})",
       "redacted whatever the type, keys sorted, HTML escaped"},
      {R"({"env":{"OPENAI_KEY":"sk"},"options":[{"apiBase":"u","MY_VAR":"v","other":1}]})",
       false,
       {"apiBase", "MY_VAR"},
       R"({"env":{"OPENAI_KEY":"[REDACTED]"},)"
       R"("options":[{"MY_VAR":"[REDACTED]","apiBase":"[REDACTED]","other":1}]})",
       "a key suffix, and the catalog's environment settings at any depth"},
      {R"({"key":"enter","monkey":"banana"})", false, {}, R"({"key":"enter","monkey":"banana"})",
       "a key press and a key that merely ends in key"},
      {"", false, {}, "", "empty"},
      {"event: heartbeat\ndata: {}\n\n", false, {}, "event: heartbeat\ndata: {}\n\n", "not JSON"},
      {"{\"password\":\"abc", true, {}, "[REDACTED: truncated, could not scrub]", "cut JSON"},
      {"[1, 2.0, 3e2]", false, {}, "[1,2,300]", "numbers in shortest form, no .0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // c.extra is passed as the extra key names to redact beyond IsSecretKey.
    EXPECT_EQ(ScrubBody(c.text, c.truncated, c.extra), c.want);
  }
}

// The output is sorted by key, and a key's values keep their input order ("b=2+x" before "b=%26").
// Values are form-encoded: space becomes + and & becomes %26. The two access_token values turn
// into a single "[REDACTED]", which is itself percent-encoded.
TEST(ScrubTest, Query) {
  EXPECT_EQ(ScrubQuery({}), "");
  EXPECT_EQ(
      ScrubQuery(
          {{"b", "2 x"}, {"access_token", "s1"}, {"a", "1"}, {"access_token", "s2"}, {"b", "&"}}),
      "a=1&access_token=%5BREDACTED%5D&b=2+x&b=%26");
}

// Accepted is one accepted loopback connection as the server sees it.
struct Accepted {
  // The accepted connection stays on this descriptor while r describes its two ends.
  base::UniqueFd fd;
  // Only the four address fields of r are filled in, by Accept.
  http::Request r;
};

// Listener accepts loopback connections on a port of its own.
class Listener {
 public:
  // sin_port is left 0, so bind takes a port chosen by the kernel, and getsockname reads it back.
  // If any step fails, port_ stays 0, which the test checks before dialing.
  Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_.get(), 8) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // Accept waits for the next connection; nullopt after the patience.
  std::optional<Accepted> Accept() {
    pollfd p{fd_.get(), POLLIN, 0};
    // The wait is 20 seconds (20000 ms). A timeout or a poll error both give nullopt.
    if (poll(&p, 1, 20000) != 1) return std::nullopt;
    Accepted out{base::UniqueFd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)), {}};
    sockaddr_in peer{}, local{};
    socklen_t len = sizeof peer;
    // A failed accept4 leaves fd empty, and the test catches that here before getpeername runs.
    if (!out.fd || getpeername(out.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0)
      return std::nullopt;
    len = sizeof local;
    if (getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
      return std::nullopt;
    char text[INET_ADDRSTRLEN];
    // These four values identify the connection. The test later changes remote_port or remote_ip
    // to describe a connection that doesn't exist.
    out.r.remote_ip = inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    out.r.remote_port = ntohs(peer.sin_port);
    out.r.local_ip = inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    out.r.local_port = ntohs(local.sin_port);
    return out;
  }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

// The owner of the peer's socket comes from the kernel, for that socket.
TEST(PeerOwnerTest, NamesTheUserOfThePeersSocket) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  base::UniqueFd client(base::DialLoopback(listener.port()));
  ASSERT_TRUE(client);
  std::optional<Accepted> ours = listener.Accept();
  ASSERT_TRUE(ours);
  // Our own client, dialed from this process, must be owned by this process's effective user.
  EXPECT_EQ(PeerOwner(ours->r), geteuid());
  EXPECT_TRUE(PeerOwnedBy(ours->r, geteuid()));
  // geteuid() + 1 stands for any other user. The peer must not count as owned by that user.
  EXPECT_FALSE(PeerOwnedBy(ours->r, geteuid() + 1));
  http::Request gone = ours->r;
  // A port that is both ends of the connection matches no socket, so no owner is found.
  gone.remote_port = gone.local_port;  // no socket has these two ends
  EXPECT_EQ(PeerOwner(gone), std::nullopt);
  http::Request unknown = ours->r;
  // With an empty remote IP there is nothing to look up, and PeerOwner gives nullopt.
  unknown.remote_ip = "";
  EXPECT_EQ(PeerOwner(unknown), std::nullopt);

  // Another user's client, where the test may start one.
  passwd* nobody = getpwnam("nobody");
  // The second half needs root, a "nobody" account and setpriv. Without all three, the test ends
  // here having passed the first half.
  if (geteuid() != 0 || nobody == nullptr || access("/usr/bin/setpriv", X_OK) != 0) return;
  // bash opens fd 3 as a TCP connection to the listener through /dev/tcp and then sleeps. The
  // connection stays open, owned by nobody, while the owner is read.
  base::Command other({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "bash",
                       "-c",
                       base::Sprintf("exec 3<>/dev/tcp/127.0.0.1/%d; sleep 30", listener.port())});
  ASSERT_FALSE(other.Start());
  std::optional<Accepted> theirs = listener.Accept();
  // The results are collected before the child is killed. The ASSERT and EXPECTs come after kill
  // and Wait, so a failure can't return early and leave the child running.
  std::optional<unsigned> owner;
  bool ours_too = true;
  if (theirs) {
    owner = PeerOwner(theirs->r);
    ours_too = PeerOwnedBy(theirs->r, geteuid());
  }
  kill(other.pid(), SIGKILL);
  (void)other.Wait();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(owner, nobody->pw_uid);
  EXPECT_FALSE(ours_too);
}

// Values from both Cookie headers come back in header order. Blanks around a pair and surrounding
// quotes are stripped, and an empty value is kept. A value holding a backslash and a name holding
// a space are skipped.
TEST(CookieTest, ParsedByHandAcrossHeaders) {
  http::Request r;
  r.header.Add("Cookie", "a=1; tv_api_token=old; x=\"q\"");
  r.header.Add("Cookie", " tv_api_token=\"cur\" ;tv_api_token=;tv_api_token=b\\ad; bad name=1");
  EXPECT_THAT(CookieValues(r, "tv_api_token"), ElementsAre("old", "cur", ""));
  // TokenCookieValues returns the same values for tv_api_token, minus the empty one.
  EXPECT_THAT(TokenCookieValues(r), ElementsAre("old", "cur"));
  EXPECT_THAT(CookieValues(r, "x"), ElementsAre("q"));
}

// Who the peer's socket belongs to, as a hand-made request tells it.
enum class Peer { kOwn, kOther, kUnknown };

// peer_owner is a callback on the request, so these tests set the owner without a socket. kOther
// returns geteuid() + 1, which differs from this process's effective user. kUnknown returns
// nullopt.
void SetPeer(http::Request& r, Peer peer) {
  r.peer_owner = [peer]() -> std::optional<unsigned> {
    switch (peer) {
      case Peer::kOwn:
        return geteuid();
      case Peer::kOther:
        return geteuid() + 1;
      case Peer::kUnknown:
        break;
    }
    return std::nullopt;
  };
}

// A bearer token is accepted from any user and any site. Its scheme is case-insensitive and blanks
// around it are trimmed. A wrong bearer fails outright. A different scheme or an empty bearer
// falls back to the cookie. The cookie must hold the secret and come from this user, with
// Sec-Fetch-Site absent or exactly one of "same-origin" or "none".
TEST(TokenTest, Authenticated) {
  const std::string token = "0123456789abcdef";
  // The secret is the same length as the token. A length difference alone can't be what separates
  // the two in these cases.
  const std::string secret = "fedcba9876543210";  // the cookie's, as long as the token
  using enum Peer;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Peer peer;
    bool ok;
    const char* why;
  } cases[] = {
      {{{"Authorization", "bearer   " + token + "  "}}, kOwn, true, "lower-case scheme, blanks"},
      {{{"Authorization", "BEARER " + token}}, kOwn, true, "upper-case scheme"},
      {{{"Authorization", "Bearer " + token}}, kOther, true, "a bearer may be anyone"},
      {{{"Authorization", "Bearer " + token.substr(1) + "X"}}, kOwn, false, "one wrong character"},
      {{{"Authorization", "Bearer " + token + "0"}}, kOwn, false, "another length"},
      {{{"Authorization", "Bearer wrong"}, {"Cookie", "tv_api_token=" + secret}},
       kOwn,
       false,
       "a wrong bearer token is not rescued by the cookie"},
      {{{"Authorization", "Basic abc"}, {"Cookie", "tv_api_token=" + secret}},
       kOwn,
       true,
       "another scheme falls back to the cookie"},
      {{{"Authorization", "Bearer   "}, {"Cookie", "tv_api_token=" + secret}},
       kOwn,
       true,
       "an empty bearer falls back to the cookie"},
      {{{"Cookie", "tv_api_token=stale; tv_api_token=" + secret}},
       kOwn,
       true,
       "stale cookie first"},
      {{{"Cookie", "tv_api_token="}}, kOwn, false, "empty cookie"},
      {{}, kOwn, false, "nothing"},
      {{{"Authorization", "Bearer " + secret}}, kOwn, false, "the cookie secret is no bearer"},
      {{{"Authorization", "Bearer " + secret}, {"Cookie", "tv_api_token=" + secret}},
       kOwn,
       false,
       "not even beside its cookie"},
      {{{"Cookie", "tv_api_token=" + token}}, kOwn, false, "the token is no cookie value"},
      {{{"Cookie", "tv_api_token=" + secret}}, kOther, false, "a cookie from another user"},
      {{{"Cookie", "tv_api_token=" + secret}}, kUnknown, false, "a cookie from who knows whom"},
      {{{"Authorization", "Basic abc"}, {"Cookie", "tv_api_token=" + secret}},
       kOther,
       false,
       "another user's cookie behind another scheme"},
      // The cookie counts for the page's own origin and the user only.
      {{{"Cookie", "tv_api_token=" + secret}, {"Sec-Fetch-Site", "same-origin"}},
       kOwn,
       true,
       "the page's own request"},
      {{{"Cookie", "tv_api_token=" + secret}, {"Sec-Fetch-Site", "none"}},
       kOwn,
       true,
       "the user's own navigation"},
      {{{"Cookie", "tv_api_token=" + secret}, {"Sec-Fetch-Site", "same-site"}},
       kOwn,
       false,
       "a page of another loopback port"},
      {{{"Cookie", "tv_api_token=" + secret}, {"Sec-Fetch-Site", "cross-site"}},
       kOwn,
       false,
       "a page of another site"},
      {{{"Cookie", "tv_api_token=" + secret}, {"Sec-Fetch-Site", "Same-Origin"}},
       kOwn,
       false,
       "a value browsers never send"},
      {{{"Cookie", "tv_api_token=" + secret}, {"Sec-Fetch-Site", ""}},
       kOwn,
       false,
       "an empty value"},
      {{{"Cookie", "tv_api_token=" + secret},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Site", "same-site"}},
       kOwn,
       false,
       "two values"},
      {{{"Authorization", "Basic abc"},
        {"Cookie", "tv_api_token=" + secret},
        {"Sec-Fetch-Site", "same-site"}},
       kOwn,
       false,
       "behind another scheme, from another port's page"},
      {{{"Authorization", "Bearer " + token}, {"Sec-Fetch-Site", "cross-site"}},
       kOwn,
       true,
       "a bearer token counts from any site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    http::Request r;
    SetPeer(r, c.peer);
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    // The token and the secret are passed separately. Neither is accepted in the other's place, as
    // the "no bearer" and "no cookie value" cases show.
    EXPECT_EQ(Authenticated(r, token, secret), c.ok);
  }
  // An empty token never equals a non-empty one. Two empty strings compare equal.
  EXPECT_FALSE(TokenEqual("", "a"));
  EXPECT_TRUE(TokenEqual("", ""));
}

// Where each request runs: refusals and the web UI on the network thread
// (never queued behind a token holder's work, never taking a thread); a
// token holder's request there only for a route that never blocks; routes
// that may block for long apart from the quick ones.
TEST(HandlerTest, DispatchesByTokenAndRoute) {
  // Deps needs only a version, an address and a token for Handler to build the full handler.
  // DispatchOf then decides where a request runs without running it.
  Deps deps;
  deps.version = "test";
  deps.listen_addr = "127.0.0.1:1";
  deps.api_token = "0123456789abcdef";
  // The cases show the rules. A request without the token, or for the web UI, runs inline. A
  // request with the token runs inline only on a route marked quick and only with no body to read.
  // Otherwise it goes to the lane its route names.
  const http::Handler handler = Handler(deps);
  using enum http::Lane;
  struct Case {
    const char* method;
    const char* path;
    bool token;
    bool body;
    bool runs_inline;
    http::Lane lane;
    const char* why;
  } cases[] = {
      {"GET", "/api/hello", true, false, true, kQuick, "a marked route"},
      {"HEAD", "/api/hello", true, false, true, kQuick, "HEAD of a marked GET route"},
      {"GET", "/api/hello", true, true, false, kQuick, "a body to read"},
      {"GET", "/api/projects", true, false, false, kQuick, "a store holds its lock while it saves"},
      {"GET", "/api/config", true, false, false, kQuick, "quick"},
      {"GET", "/api/hello", false, false, true, kQuick, "refused: decided at once"},
      {"POST", "/api/projects", false, true, true, kQuick, "refused, body unread"},
      {"GET", "/api/providers", true, false, false, kBlocking, "asks the providers"},
      {"POST", "/api/browse/native", true, true, false, kChooser, "a dialog, apart from git"},
      {"POST", "/api/projects/p/workstreams/w/sessions", true, true, false, kBlocking,
       "starts a child"},
      {"POST", "/api/projects/p/workstreams/w/sessions/s/prompt", true, true, false, kInput,
       "input, never behind git"},
      {"POST", "/api/projects/p/workstreams/w/sessions/s/key", true, true, false, kInput, "input"},
      {"POST", "/api/projects/p/workstreams/w/sessions/s/stop", true, false, false, kBlocking,
       "a stop may wait for its bridge: never ahead of input"},
      {"DELETE", "/api/projects/p/workstreams/w/sessions/s", true, false, false, kBlocking,
       "a removal stops the bridge too"},
      {"GET", "/api/events", true, false, false, kQuick, "a stream opens on a handler thread"},
      {"POST", "/api/hello", true, false, false, kQuick, "no such route: 405"},
      {"GET", "/api/nothing", true, false, false, kQuick, "no such route: 404"},
      {"GET", "/", false, false, true, kQuick, "the web UI is in memory"},
      {"GET", "/api", false, false, true, kQuick, "a redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    http::Request r;
    r.method = c.method;
    // Both raw_path and path are set, since the dispatcher may read either.
    r.raw_path = r.path = c.path;
    r.has_body = c.body;
    // The Host header is a loopback host matching listen_addr, so the host guard doesn't refuse
    // any case.
    r.header.Add("Host", "127.0.0.1:1");
    if (c.token) r.header.Add("Authorization", "Bearer " + deps.api_token);
    http::Dispatch d = handler.DispatchOf(r);
    EXPECT_EQ(d.runs_inline, c.runs_inline);
    // A lane means something only for work handed off the network thread. Inline cases don't check
    // it.
    if (!d.runs_inline) {
      EXPECT_EQ(d.lane, c.lane);
    }
    // trusted follows the token exactly in this table, because no case here sends a cookie.
    EXPECT_EQ(d.trusted, c.token);
  }
  // The cookie counts as the token from the daemon's own user only, and
  // only with its own secret.
  Deps with_secret = deps;
  with_secret.cookie_secret = "fedcba9876543210";
  const http::Handler cookie_handler = Handler(with_secret);
  struct CookieCase {
    std::string value;
    Peer peer;
    bool trusted;
    const char* why;
    // fetch_site defaults to null, which means no Sec-Fetch-Site header. That counts the same as
    // "none" from the page's own user.
    const char* fetch_site = nullptr;  // Sec-Fetch-Site; none when null
  } cookie_cases[] = {
      {with_secret.cookie_secret, Peer::kOwn, true, "the secret, from the daemon's user"},
      {with_secret.cookie_secret, Peer::kOther, false, "the secret, from another user"},
      {deps.api_token, Peer::kOwn, false, "the token"},
      {with_secret.cookie_secret, Peer::kOwn, false, "from another loopback port's page",
       "same-site"},
  };
  for (const CookieCase& c : cookie_cases) {
    SCOPED_TRACE(c.why);
    http::Request page;
    page.method = "GET";
    page.raw_path = page.path = "/api/hello";
    page.header.Add("Cookie", "tv_api_token=" + c.value);
    if (c.fetch_site) page.header.Add("Sec-Fetch-Site", c.fetch_site);
    SetPeer(page, c.peer);
    // Only trusted is checked. It holds only for the secret, from the daemon's own user, from the
    // page's own origin.
    EXPECT_EQ(cookie_handler.DispatchOf(page).trusted, c.trusted);
  }
}

}  // namespace
}  // namespace tv::api
