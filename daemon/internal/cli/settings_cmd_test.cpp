/*
 * Tests the helpers directly on documents built by Doc, then runs whole commands through Call
 * against a ScriptServer that answers every request with one canned reply and records each request
 * it receives. The command tests check the exit code, stdout, the start of stderr and, for
 * settings set, how many requests went out and which methods they used. One server is shared by
 * all cases in a test, so request counts accumulate from case to case.
 */
#include "cli/settings_cmd.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"
#include "cli/client.h"
#include "cli/testing_for_test.h"

namespace tv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Call;
using testing::HomeDir;
using testing::ScriptServer;

// A parse failure is recorded and yields null. Otherwise the result is normalized the same way the
// daemon's answers are, with double numbers and sorted keys.
base::Json Doc(std::string_view text) {
  base::Result<base::Json> j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << j.error();
  return GenericJSON(j.ok() ? *j : base::Json());
}

TEST(FlattenSettingsTest, GroupByGroupEachLevelSorted) {
  // The document mixes an empty object, a null, a list and a hyphenated name so that each leaf
  // rule and the per-level sort show up in the output.
  base::Json doc = Doc(R"({"x-y":"s","x":{"b":1,"a":true},"w":[1,"<"],"e":{},"n":null})");
  std::vector<std::string> lines;
  for (const SettingEntry& e : FlattenSettings(doc)) lines.push_back(e.key + "=" + e.value);
  // A whole-text sort would put "x-y" before "x.a": the hyphen sorts below the period.
  EXPECT_THAT(lines, ::testing::ElementsAre("e={}", "n=", "w=[1,\"\\u003c\"]", "x.a=true", "x.b=1",
                                            "x-y=s"));
  // A scalar root flattens to a single entry whose key is empty.
  std::vector<SettingEntry> scalar = FlattenSettings(Doc("5"));
  ASSERT_EQ(scalar.size(), 1u);
  EXPECT_EQ(scalar[0].key, "");
  EXPECT_EQ(scalar[0].value, "5");
}

TEST(ScalarTextTest, Forms) {
  struct Case {
    std::string json, want;
  };
  // "1.0" prints as "1" because whole doubles print without a fraction. The nested object comes
  // back with its keys sorted and "<&>" escaped.
  const Case cases[] = {
      {"null", ""},
      {"true", "true"},
      {"1", "1"},
      {"1.0", "1"},
      {"0.25", "0.25"},
      {"1e21", "1000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"-2.5", "-2.5"},
      {"\"a \\\"b\\\"\"", "a \"b\""},
      {R"({"z":1,"a":{"d":"<&>","c":2.0}})", R"({"a":{"c":2,"d":"\u003c\u0026\u003e"},"z":1})"},
      {"[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ScalarText(Doc(c.json)), c.want);
  }
}

TEST(CoerceLikeTest, ByTheCurrentType) {
  struct Case {
    std::string current, text;
    std::string want;  // the JSON of the result, or the error text
    bool ok;
  };
  // String settings keep "true" and "5" as strings. A null setting parses JSON when it can and
  // otherwise keeps the text. A list setting may take an object, whose keys come back sorted.
  const Case cases[] = {
      {"true", "T", "true", true},
      {"true", "0", "false", true},
      {"false", "False", "false", true},
      {"false", "TRUE", "true", true},
      {"true", "yes", "\"yes\" is not a boolean (true or false)", false},
      {"true", "tRUE", "\"tRUE\" is not a boolean (true or false)", false},
      {"1", "2.5", "2.5", true},
      {"1", "0x1p-2", "0.25", true},
      {"1", "1e3", "1000", true},
      {"1", "abc", "\"abc\" is not a number", false},
      {"1", "1e400", "\"1e400\" is not a number", false},
      {"\"s\"", "true", "\"true\"", true},
      {"\"s\"", "5", "\"5\"", true},
      {"null", "5", "5", true},
      {"null", "{\"b\":[1]}", "{\"b\":[1]}", true},
      {"null", "plain", "\"plain\"", true},
      {"[1]", "{\"z\":1,\"a\":2}", "{\"a\":2,\"z\":1}", true},
      {"{}", "7", "7", true},
      {"[1]", "x", "this setting holds a JSON value; \"x\" is not valid JSON", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " <- " + c.text);
    base::Result<base::Json> got = CoerceLike(Doc(c.current), c.text);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? base::DumpJson(*got) : got.error().message(), c.want);
  }
  // These texts parse as non-finite doubles. Only CheckEncodable refuses them later.
  for (std::string text : {"NaN", "nan", "Inf", "-infinity"}) {
    SCOPED_TRACE(text);
    base::Result<base::Json> got = CoerceLike(Doc("1"), text);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(std::isfinite(got->get<double>()));
  }
}

TEST(ValueAtTest, WalksObjectsOnly) {
  // Including an empty member name shows that "." is two empty segments and addresses doc[""][""].
  base::Json doc = Doc(R"({"a":{"b":{"c":1},"l":[1]},"":{"":2}})");
  ASSERT_NE(ValueAt(doc, "a.b.c"), nullptr);
  EXPECT_EQ(base::DumpJson(*ValueAt(doc, "a.b")), R"({"c":1})");
  EXPECT_EQ(ValueAt(doc, "a.x"), nullptr);
  EXPECT_EQ(ValueAt(doc, "a.b.c.d"), nullptr);  // through a number
  EXPECT_EQ(ValueAt(doc, "a.l.0"), nullptr);    // lists are leaves
  EXPECT_EQ(ValueAt(doc, "A.b"), nullptr);      // case matters
  ASSERT_NE(ValueAt(doc, "."), nullptr);
  EXPECT_EQ(base::DumpJson(*ValueAt(doc, ".")), "2");

  // Replacing a list with an object shows that SetValueAt ignores the old value's type.
  SetValueAt(doc, "a.b.c", base::Json("x"));
  SetValueAt(doc, "a.l", Doc(R"({"k":true})"));
  EXPECT_EQ(base::DumpJson(doc), R"({"":{"":2},"a":{"b":{"c":"x"},"l":{"k":true}}})");
}

TEST(UnknownSettingErrorTest, ListsEveryLeaf) {
  // "c" holds an empty list and still counts as a leaf. The order c, g.a, g.b follows
  // FlattenSettings.
  base::Error err = UnknownSettingError("nope", Doc(R"({"g":{"b":1,"a":2},"c":[]})"));
  EXPECT_NE(base::As<UsageError>(err), nullptr);
  EXPECT_EQ(err.message(), "no setting is named \"nope\" \u2014 known settings: c, g.a, g.b");
}

TEST(CheckEncodableTest, NonFiniteNumbers) {
  // A document with no non-finite number yields an error that converts to false.
  EXPECT_FALSE(CheckEncodable(Doc(R"({"a":[1,2.5,{"b":null}]})")));
  base::Json doc = Doc(R"({"a":{"b":1}})");
  struct Case {
    double value;
    std::string want;
  };
  const Case cases[] = {{std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
                        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
                        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SetValueAt(doc, "a.b", base::Json(c.value));
    EXPECT_EQ(CheckEncodable(doc).message(), c.want);
  }
}

// The members are deliberately unsorted, so the plain listing shows sorting while the -json
// outputs echo the daemon's order.
constexpr std::string_view kSettings =
    R"({"b":{"on":true,"n":3},"a":"text","list":[{"k":"v"}]})";

TEST(SettingsCommandTest, Get) {
  HomeDir home;
  ScriptServer server(ScriptServer::Reply(200, "OK", kSettings));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // "b" prints a whole group as compact JSON. A single key with -json is printed through DumpJson,
  // so "a" comes out quoted.
  const Case cases[] = {
      {{}, "a=text\nb.n=3\nb.on=true\nlist=[{\"k\":\"v\"}]\n"},
      {{"-json"}, std::string(kSettings) + "\n"},
      {{"b"}, "{\"n\":3,\"on\":true}\n"},
      {{"a"}, "text\n"},
      {{"a", "-json"}, "\"text\"\n"},
      {{"b.n", "-json"}, "3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"settings", "get", "-addr", server.addr()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::Outcome got = Call(args);
    EXPECT_EQ(got.code, kExitOK) << got.err;
    EXPECT_EQ(got.out, c.out);
  }
  testing::Outcome got = Call({"settings", "get", "-addr", server.addr(), "b.x"});
  EXPECT_EQ(got.code, kExitUsage);
  // The usage error lists every leaf key and is followed by the subcommand's usage text.
  EXPECT_THAT(got.err, StartsWith("tessavine: no setting is named \"b.x\" \u2014 known settings: a, "
                                  "b.n, b.on, list\n\nUsage: tessavine settings get [key] [flags]\n"));
  got = Call({"settings", "get", "-addr", server.addr(), "a", "b"});
  EXPECT_EQ(got.code, kExitUsage);
  EXPECT_THAT(got.err, StartsWith("tessavine: unexpected argument \"b\"\n"));
}

// Every case fails before the PUT. Coercion, encoding and unknown-key failures cost one GET each,
// while argument errors send nothing at all.
TEST(SettingsCommandTest, SetRefusedBeforeSending) {
  HomeDir home;
  ScriptServer server(ScriptServer::Reply(200, "OK", kSettings));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
    size_t requests;  // the GET alone when the PUT never went out
  };
  const Case cases[] = {
      {{"b.on", "yes"}, kExitUsage, "tessavine: b.on: \"yes\" is not a boolean (true or false)\n\n", 1},
      {{"b.n", "many"}, kExitUsage, "tessavine: b.n: \"many\" is not a number\n\n", 1},
      {{"b.n", "NaN"}, kExitFailed,
       "tessavine: encoding the request for /api/settings: json: unsupported value: NaN\n", 1},
      {{"--", "b.n", "-Inf"}, kExitFailed,  // a dash starts a flag before "--"
      
       "tessavine: encoding the request for /api/settings: json: unsupported value: -Inf\n", 1},
      {{"zz", "1"}, kExitUsage, "tessavine: no setting is named \"zz\"", 1},
      {{"b.n"}, kExitUsage, "tessavine: a value is required\n\n", 0},
      {{}, kExitUsage, "tessavine: a settings key is required\n\n", 0},
      {{"a", "b", "c"}, kExitUsage, "tessavine: unexpected argument \"c\"\n\n", 0},
  };
  // before holds the shared server's running request count, so each case checks only the requests
  // it added.
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"settings", "set", "-addr", server.addr()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::Outcome got = Call(args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, "");
    EXPECT_THAT(got.err, StartsWith(c.err));
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), before + c.requests);
    for (size_t i = before; i < requests.size(); ++i) EXPECT_THAT(requests[i], StartsWith("GET "));
    before = requests.size();
  }
}

TEST(SettingsCommandTest, SetPrintsTheValueSent) {
  HomeDir home;
  ScriptServer server(ScriptServer::Reply(200, "OK", kSettings));
  // "1e1" against the number 3 is stored and printed as 10.
  testing::Outcome got = Call({"settings", "set", "-addr", server.addr(), "b.n", "1e1"});
  EXPECT_EQ(got.code, kExitOK) << got.err;
  EXPECT_EQ(got.out, "b.n=10\n");
  got = Call({"settings", "set", "-addr", server.addr(), "a", "5", "-json"});
  // With -json the server's canned reply to the PUT is printed, which here is kSettings unchanged.
  EXPECT_EQ(got.out, std::string(kSettings) + "\n");
  std::vector<std::string> requests = server.Requests();
  // Two sets make four requests, GET then PUT each time, so requests[1] is the first PUT.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_THAT(requests[1], StartsWith("PUT /api/settings HTTP/1.1\r\n"));
}

TEST(ConfigCommandTest, GetAndSet) {
  HomeDir home;
  // The same object answers both GET and PATCH, so a set reads its printed value from it.
  ScriptServer server(ScriptServer::Reply(200, "OK", R"({"logLevel":"warn","a":1})"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Setting "warning" prints "warn" because the reply holds "warn". "LOGLEVEL" is absent from the
  // reply, so the sent text is echoed. get with one key ignores -json and prints warn bare.
  const Case cases[] = {
      {{"get"}, kExitOK, "a=1\nlogLevel=warn\n", ""},
      {{"get", "-json"}, kExitOK, "{\"logLevel\":\"warn\",\"a\":1}\n", ""},
      {{"get", "logLevel", "-json"}, kExitOK, "warn\n", ""},
      {{"get", "level"}, kExitUsage, "",
       "tessavine: no runtime config is named \"level\" \u2014 known keys: a, logLevel\n\n"},
      {{"set", "logLevel", "warning"}, kExitOK, "logLevel=warn\n", ""},
      {{"set", "LOGLEVEL", "warning"}, kExitOK, "LOGLEVEL=warning\n", ""},
      {{"set", "logLevel", "warning", "-json"}, kExitOK, "{\"logLevel\":\"warn\",\"a\":1}\n", ""},
      {{"set", "logLevel"}, kExitUsage, "", "tessavine: a value is required\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-addr", server.addr()});
    testing::Outcome got = Call(args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_THAT(got.err, StartsWith(c.err));
  }
  // On a 400 reply the message from the error body becomes stderr, and the command fails.
  ScriptServer refusing(ScriptServer::Reply(400, "Bad Request", R"({"error":"unknown level \"\""})"));
  testing::Outcome got = Call({"config", "set", "-addr", refusing.addr(), "other", "x"});
  EXPECT_EQ(got.code, kExitFailed);
  EXPECT_EQ(got.err, "tessavine: unknown level \"\"\n");
}

}  // namespace
}  // namespace tv::cli
