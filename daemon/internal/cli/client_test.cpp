/*
 * Tests the command-line client: how a group of subcommands is dispatched (usage, help words,
 * aliases, flags mixed with positionals), how positional arguments are checked, and how failures
 * to reach the daemon or its error answers are reported. They also cover which address receives
 * the recorded API token, loopback detection, cleaning text for the terminal and for tables, the
 * raw JSON writers and HTTP status phrases. A fake two-command "widget" group built by Widgets is
 * run through DispatchGroup by Group, which returns the exit code and both captured streams as an
 * Outcome. Dispatch tests run under a HomeDir and point -addr at a ScriptServer, which replays one
 * canned HTTP reply and keeps the head of each request it received.
 */
#include "cli/client.h"


#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "cli/testing_for_test.h"
#include "daemonstate/daemonstate.h"
#include "daemonstate/holder_for_test.h"
#include "persist/persist.h"

namespace tv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::HomeDir;
using testing::Outcome;
using testing::ScriptServer;

// The two advice lines that follow every "no daemon" failure; NoDaemonRecorded and
// ConnectionRefused both compare against this text, so any change to that wording must be made
// here as well.
const std::string kHints =
    "tessavine: start a daemon with \"tessavine serve\", or name a running one with --addr "
    "host:port\n"
    "tessavine: a daemon started with a different -home-dir publishes its own state file; pass "
    "that -home-dir\n";


// The "widget" group: list takes no argument and prints a table or the raw
// answer; remove takes one name and has aliases.
bool force_flag = false;

// seen, when given, receives the positional arguments that remove was run with, so a test can
// check what is left after flag parsing. list comes first in the table, and kGroupUsage depends on
// that order because the usage listing is not sorted.
std::vector<ClientCommand> Widgets(std::vector<std::string>* seen = nullptr) {
  return {
      {.verb = "widget",
       .name = "list",
       .aliases = {"ls"},
       .summary = "List widgets",
       .run =
           [](ClientCall& call) -> base::Error {
             // None rejects any positional argument, so a surplus word fails before a request is
             // built; SurplusWordIsAUsageErrorAfterFlagsParsed checks that the server then saw
             // nothing.
             if (base::Error err = call.None()) return err;
             // Transport failures, deadline failures and daemon error answers all come back as
             // this result's error and are returned unchanged, which is why the DaemonErrors cases
             // expect nothing on stdout.
             base::Result<std::string> body = RequestJSON(call.ctx, call.client, "GET", "/api/widgets");
             if (!body.ok()) return body.error();
             // With -json the body is passed through without being parsed, so only the table path
             // can fail on a body that is not JSON; UndecodableAnswer uses that path for this
             // reason.
             if (call.options.as_json) {
               WriteRaw(*call.env->stdout_stream, *body);
               return {};
             }
             base::Result<base::Json> j = DecodePayload(*body);
             if (!j.ok()) return j.error();
             std::vector<std::vector<std::string>> rows;
             // Each element must carry a string name and a string state; rows keep the order the
             // daemon sent.
             for (const auto& w : *j) rows.push_back({w["name"].get<std::string>(), w["state"].get<std::string>()});
             WriteTable(*call.env->stdout_stream, {"NAME", "STATE"}, rows);
             return {};
           }},
      {.verb = "widget",
       .name = "remove",
       .aliases = {"delete", "rm"},
       .args = "<widget>",
       .summary = "Remove a widget",
       .setup = [](base::FlagSet& fs) { fs.Bool(&force_flag, "force", false, "stop its sessions first"); },
       .run =
           [seen](ClientCall& call) -> base::Error {
             // The arguments are recorded before One checks how many there are, so a test also
             // sees what was passed on a run that fails the check.
             if (seen != nullptr) *seen = call.args;
             // One requires exactly one positional argument; a word such as "-odd" that comes
             // after "--" reaches this point as a name.
             base::Result<std::string> name = call.One("widget");
             if (!name.ok()) return name.error();
             base::Result<std::string> body =
                 RequestJSON(call.ctx, call.client, "DELETE", "/api/widgets/" + *name);
             return body.ok() ? base::Error() : body.error();
           }},
  };
}

// Env is built positionally: a fixed version string, empty or null fields, and the two captured
// streams. A fresh command table is built on every call, so nothing carries over between runs
// except the file-level force_flag.
Outcome Group(std::vector<std::string> args, std::vector<std::string>* seen = nullptr) {
  std::ostringstream out, err;
  Env env{"1.2.3", "abc", "", nullptr, &out, &err};
  std::vector<ClientCommand> commands = Widgets(seen);
  int code = DispatchGroup(env, "widget", "Manage widgets", commands, args);
  return {code, out.str(), err.str()};
}

// The listing column is as wide as the longest listing; table order, not sorted.
const std::string kGroupUsage =
    "Usage: tessavine widget <command> [flags]\n\nManage widgets\n\nCommands:\n"
    "  list (ls)" + std::string(12, ' ') + "List widgets\n"
    "  remove (delete, rm)  Remove a widget\n"
    "\nRun \"tessavine widget <command> -h\" for command-specific flags.\n";

// Across these cases, no words, "help", "-h" and "--help" print the group usage to stdout and exit
// OK. An unknown word prints the error and then the usage to stderr, with the usage exit code.
TEST(DispatchGroupTest, UsageHelpAndUnknownWords) {
  const std::string& usage = kGroupUsage;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, kExitOK, usage, ""},
      {{"help"}, kExitOK, usage, ""},
      {{"-h"}, kExitOK, usage, ""},
      {{"--help"}, kExitOK, usage, ""},
      {{"bogus"}, kExitUsage, "", "tessavine: unknown subcommand \"bogus\"\n\n" + usage},
      // The flag parser's help words are sub-command words only.
      {{"-help"}, kExitUsage, "", "tessavine: unknown subcommand \"-help\"\n\n" + usage},
  };
  // SCOPED_TRACE labels each failure with the case's words joined by spaces.
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Outcome got = Group(c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// Each help spelling is given after a subcommand that is reached through an alias and has a
// positional before it. Help goes to stderr, not stdout, and still exits OK. The client options
// and the command's own -force flag are merged and listed in name order.
TEST(DispatchGroupTest, SubcommandHelpListsFlagsInNameOrder) {
  for (std::string word : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(word);
    Outcome got = Group({"delete", "x", word});
    EXPECT_EQ(got.code, kExitOK);
    EXPECT_EQ(got.out, "");
    EXPECT_THAT(got.err, StartsWith("Usage: tessavine widget remove <widget> [flags]\n\nRemove a widget\n\nFlags:\n"));
    // Positions come from find, and only neighbouring names are compared. A name that is missing
    // gives npos, which fails the comparison where it appears on the left.
    size_t addr = got.err.find("-addr"), force = got.err.find("-force"), home = got.err.find("-home-dir"),
           json = got.err.find("-json"), timeout = got.err.find("-timeout");
    EXPECT_LT(addr, force);
    EXPECT_LT(force, home);
    EXPECT_LT(home, json);
    EXPECT_LT(json, timeout);
    // A non-zero default is shown in the help text, but a false boolean default is not.
    EXPECT_THAT(got.err, HasSubstr("how long to wait for the daemon to answer (default 30s)"));
    EXPECT_THAT(got.err, ::testing::Not(HasSubstr("(default false)")));
  }
  // An unknown flag after a subcommand is a usage error that names the flag and is followed by
  // that subcommand's own usage.
  Outcome bad = Group({"list", "-bogus"});
  EXPECT_EQ(bad.code, kExitUsage);
  EXPECT_THAT(bad.err, HasSubstr("-bogus"));
  EXPECT_THAT(bad.err, HasSubstr("Usage: tessavine widget list [flags]"));
}

// Flags may come before, between or after positionals, with one or two dashes, and with "=value"
// or a separate value. The first "--" ends flag parsing and is dropped; any later "--" is kept as
// a positional, and a lone "-" is always positional.
TEST(ParseInterspersedTest, FlagsAnywhereAndDashes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    bool json;
    std::string addr;
  } cases[] = {
      {{"-json", "a", "b"}, {"a", "b"}, true, ""},
      {{"a", "-json", "b"}, {"a", "b"}, true, ""},
      {{"a", "b", "--json", "--addr=h:1"}, {"a", "b"}, true, "h:1"},
      {{"a", "-addr", "h:2", "b"}, {"a", "b"}, false, "h:2"},
      {{"a", "--", "-json", "--", "b"}, {"a", "-json", "--", "b"}, false, ""},
      {{"-", "-json"}, {"-"}, true, ""},
      {{"--"}, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    base::FlagSet fs("t");
    // Output is discarded so that parse errors do not print during the test.
    fs.SetOutput([](std::string_view) {});
    ClientOptions options;
    // Register binds -json and -addr to the options' fields; the test then reads the results both
    // from those fields and from fs.IsSet.
    options.Register(fs);
    base::Result<std::vector<std::string>> got = ParseInterspersed(fs, c.args);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.positional);
    EXPECT_EQ(options.as_json, c.json);
    EXPECT_EQ(options.addr, c.addr);
    EXPECT_EQ(fs.IsSet("json"), c.json);
  }
  // A value that is not a valid duration makes the whole parse fail; it is not taken as a
  // positional.
  base::FlagSet fs("t");
  fs.SetOutput([](std::string_view) {});
  ClientOptions options;
  options.Register(fs);
  EXPECT_FALSE(ParseInterspersed(fs, std::vector<std::string>{"a", "-timeout", "soon"}).ok());
}

// Each missing argument error names the first missing argument by its label. A surplus error
// quotes the first extra word with escapes, so "c\n" shows as "c\\n".
TEST(ArgumentChecksTest, NoneOneTwo) {
  auto call = [](std::vector<std::string> args) {
    ClientCall c;
    c.args = std::move(args);
    return c;
  };
  EXPECT_FALSE(call({}).None());
  EXPECT_EQ(call({"x", "y"}).None().message(), "unexpected argument \"x\"");
  EXPECT_EQ(call({}).One("name").error().message(), "name is required");
  EXPECT_EQ(*call({"a"}).One("name"), "a");
  EXPECT_EQ(call({"a", "b", "c"}).One("name").error().message(), "unexpected argument \"b\"");
  EXPECT_EQ(call({}).Two("p", "s").error().message(), "p is required");
  EXPECT_EQ(call({"a"}).Two("p", "s").error().message(), "s is required");
  EXPECT_EQ(*call({"a", "b"}).Two("p", "s"), (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_EQ(call({"a", "b", "c\n"}).Two("p", "s").error().message(), "unexpected argument \"c\\n\"");
  // The error for a missing argument is a UsageError that base::As can find.
  EXPECT_NE(base::As<UsageError>(call({}).One("x").error()), nullptr);
}

// Flags after the surplus word are parsed first, so the error still comes with the list usage and
// no request is sent. The later runs use the same server for the -json alias, the table form, and
// rm with "--".
TEST(ClientDispatchTest, SurplusWordIsAUsageErrorAfterFlagsParsed) {
  HomeDir home;
  ScriptServer server(ScriptServer::Reply(200, "OK", R"([{"name":"a","state":"up"}])"));
  Outcome got = Group({"list", "word", "-json", "-addr", server.addr()});
  EXPECT_EQ(got.code, kExitUsage);
  EXPECT_THAT(got.err, StartsWith("tessavine: unexpected argument \"word\"\n\nUsage: tessavine widget list [flags]\n"));
  EXPECT_THAT(server.Requests(), IsEmpty());

  got = Group({"ls", "-json", "-addr", server.addr()});
  EXPECT_EQ(got.code, kExitOK) << got.err;
  // The raw body is printed with one newline added.
  EXPECT_EQ(got.out, "[{\"name\":\"a\",\"state\":\"up\"}]\n");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_THAT(server.Requests()[0], StartsWith("GET /api/widgets HTTP/1.1\r\n"));

  got = Group({"list", "-addr", server.addr()});
  // The NAME column is as wide as its widest cell (NAME, 4) plus a two-space gap, so "a" is
  // followed by five spaces.
  EXPECT_EQ(got.out, "NAME  STATE\na     up\n");

  std::vector<std::string> seen;
  got = Group({"rm", "-addr", server.addr(), "--", "-odd"}, &seen);
  EXPECT_EQ(got.code, kExitOK) << got.err;
  EXPECT_EQ(seen, std::vector<std::string>{"-odd"});
  // back() is the newest request; the earlier list requests stay in the server's record.
  EXPECT_THAT(server.Requests().back(), StartsWith("DELETE /api/widgets/-odd HTTP/1.1\r\n"));
}

// With no -addr and no daemon.json under the home directory, the exit code is kExitNoDaemon and
// the message names the state file's path, followed by the hints.
TEST(ClientDispatchTest, NoDaemonRecorded) {
  HomeDir home;
  Outcome got = Group({"list"});
  EXPECT_EQ(got.code, kExitNoDaemon);
  EXPECT_EQ(got.err, "tessavine: no daemon is running for " + home.path() + "/daemon.json\n" + kHints);
}

// A port where connections are refused gives the same exit code as a missing record, along with
// the URL that was tried and the hints.
TEST(ClientDispatchTest, ConnectionRefused) {
  HomeDir home;
  testing::RefusingPort refusing;
  const std::string& addr = refusing.addr();
  Outcome got = Group({"list", "-addr", addr});
  EXPECT_EQ(got.code, kExitNoDaemon);
  EXPECT_THAT(got.err, StartsWith("tessavine: cannot reach the daemon at http://" + addr + ": "));
  EXPECT_THAT(got.err, ::testing::EndsWith(kHints));
}

// A zero or negative -timeout leaves a deadline that has already passed, so the request fails as
// "deadline exceeded" with kExitFailed and not as a usage error.
TEST(ClientDispatchTest, ZeroTimeoutLeavesNoTime) {
  HomeDir home;
  ScriptServer server(ScriptServer::Reply(200, "OK", "[]"));
  for (std::string t : {"0", "-1s"}) {
    SCOPED_TRACE(t);
    Outcome got = Group({"list", "-addr", server.addr(), "-timeout", t});
    EXPECT_EQ(got.code, kExitFailed);
    EXPECT_EQ(got.err, "tessavine: the daemon at http://" + server.addr() +
                           " did not answer in time (context deadline exceeded); retry with a "
                           "longer --timeout\n");
  }
}

// A body that is not JSON, or whose "error" is not a string, falls back to the status line. Field
// errors are sorted by byte order, so "/Zone" comes before "/name". Control and bidi characters
// become U+FFFD, and a blank session title falls back to its id. A 409 with reason sessionsRunning
// adds the --force advice, and a 401 adds the token advice.
TEST(ClientDispatchTest, DaemonErrors) {
  HomeDir home;
  struct Case {
    std::string name, response, err;
  } cases[] = {
      {"html 502", ScriptServer::Reply(502, "Bad Gateway", "<html><body>oops</body></html>", "text/html"),
       "tessavine: the daemon answered 502 Bad Gateway\n"},
      {"fields in byte order",
       ScriptServer::Reply(400, "Bad Request",
                           R"({"error":"invalid widget","fields":{"/name":"is empty","/Zone":"bad\u001b[31m"}})"),
       "tessavine: invalid widget\n  /Zone: bad\uFFFD[31m\n  /name: is empty\n"},
      {"busy sessions",
       ScriptServer::Reply(409, "Conflict",
                           R"({"error":"sessions still run","reason":"sessionsRunning","sessions":[)"
                           R"({"id":"s1","title":"  ","state":"working"},{"id":"s2","title":"Fix\u202ebug","state":"idle"}]})"),
       "tessavine: sessions still run\n  s1 (working)\n  Fix\uFFFDbug (idle)\n"
       "tessavine: retry with --force to stop them and remove anyway\n"},
      {"401", ScriptServer::Reply(401, "Unauthorized", R"({"error":"unauthorized"})"),
       "tessavine: unauthorized\ntessavine: the daemon rejected the API token; daemon.json's "
       "token goes only to the exact address recorded there, so with any other --addr set "
       "TESSAVINE_API_TOKEN to the daemon's token\n"},
      {"error of the wrong type", ScriptServer::Reply(500, "Internal Server Error", R"({"error":5})"),
       "tessavine: the daemon answered 500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.response);
    Outcome got = Group({"list", "-addr", server.addr()});
    EXPECT_EQ(got.code, kExitFailed);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
  }
}

// A 200 answer that is not JSON fails while decoding on the table path, with kExitFailed.
TEST(ClientDispatchTest, UndecodableAnswer) {
  HomeDir home;
  ScriptServer server(ScriptServer::Reply(200, "OK", "not json"));
  Outcome got = Group({"list", "-addr", server.addr()});
  EXPECT_EQ(got.code, kExitFailed);
  EXPECT_THAT(got.err, StartsWith("tessavine: decoding the daemon's response: "));
}

// The record names the pid of a HolderProcess so the record's pid is accepted as the holder.
// Across the cases, the recorded token is sent only to the recorded address, whether it is found
// or given with -addr. A trimmed environment token is used first for any other address, a blank
// variable counts as unset, and the token never appears in the output.
TEST(ClientDispatchTest, TokenGoesOnlyToTheRecordedAddress) {
  HomeDir home;
  daemonstate::testing::HolderProcess daemon;
  ScriptServer recorded(ScriptServer::Reply(200, "OK", "[]"));
  ScriptServer other(ScriptServer::Reply(200, "OK", "[]"));
  daemonstate::State state;
  state.address = recorded.addr();
  state.pid = daemon.pid();  // the daemon that holds the data directory
  state.token = "recorded-token";
  // Write returns an error; a false value means the record was written.
  ASSERT_FALSE(daemonstate::Write(state));
  const std::string port = recorded.addr().substr(recorded.addr().find(':') + 1);
  struct Case {
    std::string name;
    const ScriptServer* server;
    std::string addr;  // -addr; empty: daemon.json
    std::optional<std::string> env;
    std::string want;  // the Authorization header, "" for none
  } cases[] = {
      {"discovered", &recorded, "", std::nullopt, "Bearer recorded-token"},
      {"the recorded address", &recorded, recorded.addr(), std::nullopt, "Bearer recorded-token"},
      {"another loopback port", &other, other.addr(), std::nullopt, ""},
      {"the variable first", &other, other.addr(), " env-token\n", "Bearer env-token"},
      {"a blank variable", &other, other.addr(), "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For each case the variable is set to the given text, or unset when nullopt, and restored
    // when the scope ends.
    base::ScopedEnv env("TESSAVINE_API_TOKEN", c.env);
    std::vector<std::string> args = {"list"};
    if (!c.addr.empty()) args.insert(args.end(), {"-addr", c.addr});
    Outcome got = Group(args);
    EXPECT_EQ(got.code, kExitOK) << got.err;
    ASSERT_FALSE(c.server->Requests().empty());
    std::string head = c.server->Requests().back();
    if (c.want.empty()) {
      EXPECT_THAT(head, ::testing::Not(HasSubstr("Authorization")));
    } else {
      EXPECT_THAT(head, HasSubstr("\r\nAuthorization: " + c.want));
    }
    // The recorded token must not leak into stdout or stderr in any case.
    EXPECT_THAT(got.out + got.err, ::testing::Not(HasSubstr("recorded-token")));
  }
  // From here to the end the variable stays unset. Hosts are compared as text without case, not
  // resolved, so "LOCALHOST" does not match a record written as an IP address but "LocalHost"
  // matches "localhost".
  base::ScopedEnv unset("TESSAVINE_API_TOKEN", std::nullopt);
  EXPECT_EQ(TokenForExplicitAddr("LOCALHOST:" + port), "");  // recorded as 127.0.0.1
  state.address = "localhost:" + port;
  ASSERT_FALSE(daemonstate::Write(state));
  EXPECT_EQ(TokenForExplicitAddr("LocalHost:" + port), "recorded-token");
  EXPECT_EQ(TokenForExplicitAddr("example.com:" + port), "");
}

// The address must be host:port. Any 127.x.x.x, "localhost" in any case and a bracketed ::1 count
// as loopback. A missing port, an unbracketed IPv6 address or a name that only starts with
// "localhost" does not.
TEST(IsLoopbackAddrTest, Hosts) {
  struct Case {
    std::string addr;
    bool want;
  } cases[] = {{"127.0.0.1:1", true},  {"127.9.9.9:1", true},    {"LOCALHOST:1", true},
               {"[::1]:1", true},      {"10.0.0.1:1", false},    {"example.com:1", false},
               {"127.0.0.1", false},   {"::1:1", false},         {"localhost.evil:1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsLoopbackAddr(c.addr), c.want);
  }
}

// Inert replaces C0 and C1 controls, DEL, bidi controls and each invalid UTF-8 byte with U+FFFD,
// and keeps spaces and valid non-ASCII text. TableCell instead turns tabs, CR and LF into spaces,
// and shows an empty or blank-only cell as "-".
TEST(InertTest, ControlsBidiAndBadBytes) {
  struct Case {
    std::string in, inert, cell;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\x1b[2Jb", "a\uFFFD[2Jb", "a\uFFFD[2Jb"},
      {"tab\there", "tab\uFFFDhere", "tab here"},
      {"two\r\nlines", "two\uFFFD\uFFFDlines", "two  lines"},
      {"del\x7f c1\u0085", "del\uFFFD c1\uFFFD", "del\uFFFD c1\uFFFD"},
      {"rtl\u202eevil\u2066\u200f\u061c", "rtl\uFFFDevil\uFFFD\uFFFD\uFFFD", "rtl\uFFFDevil\uFFFD\uFFFD\uFFFD"},
      {"bad\xff\xfe", "bad\uFFFD\uFFFD", "bad\uFFFD\uFFFD"},
      {"", "", "-"},
      {"   ", "   ", "-"},
      {"\t\n", "\uFFFD\uFFFD", "-"},
      {"ünïcode 漢字", "ünïcode 漢字", "ünïcode 漢字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Inert(c.in), c.inert);
    EXPECT_EQ(TableCell(c.in), c.cell);
  }
}

// Widths are counted in code points, so "漢字" counts as 2. NAME is widest at 11 ("longer-name"),
// giving 13 with the gap, so "漢字" gets 11 spaces. STATE is widest at 8 for the cleaned escape
// cell, so "ok" gets 8 spaces. The last column is never padded, and blank cells print "-".
TEST(WriteTableTest, WidthInCodePointsLastCellUnpadded) {
  std::ostringstream w;
  WriteTable(w, {"NAME", "STATE", "NOTE"},
             {{"漢字", "ok", ""}, {"longer-name", "\x1b[31mred", "last cell"}, {"x", "   ", "y"}});
  const std::string pad2(2, ' ');
  EXPECT_EQ(w.str(),
            "NAME" + std::string(9, ' ') + "STATE" + std::string(5, ' ') + "NOTE\n" +
            "漢字" + std::string(11, ' ') + "ok" + std::string(8, ' ') + "-\n" +
            "longer-name" + pad2 + "\uFFFD[31mred" + pad2 + "last cell\n" +
            "x" + std::string(12, ' ') + "-" + std::string(9, ' ') + "y\n");
}

// WriteRaw trims trailing newlines and adds one, and it writes nothing for a body that is only a
// newline. WriteRawList trims each element and joins them inside brackets, giving "[]" when the
// list is empty. WriteRawEnvelope wraps the list under the given key.
TEST(RawWritersTest, Forms) {
  std::ostringstream w;
  WriteRaw(w, "{\"a\":1}\n\n");
  WriteRaw(w, "\n");
  WriteRawList(w, std::vector<std::string>{" {\"a\":1}\n", "{\"b\":2}"});
  WriteRawList(w, std::vector<std::string>{});
  WriteRawEnvelope(w, "entries", std::vector<std::string>{"{\"c\":3}"});
  EXPECT_EQ(w.str(), "{\"a\":1}\n[{\"a\":1},{\"b\":2}]\n[]\n{\"entries\":[{\"c\":3}]}\n");
}

// Known codes give their standard reason phrase; an unknown code such as 599 gives an empty
// string.
TEST(StatusTextTest, StandardPhrases) {
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace tv::cli
