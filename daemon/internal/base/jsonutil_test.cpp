/*
 * Tests pin down the exact bytes DumpJson writes, the offsets, messages and depth limit of
 * ParseJson and ParseJsonStrict, the compact text RawJson keeps, and how JsonReader fills records
 * and reports errors. Server and Config are sample records read by ServerFromJson and
 * ConfigFromJson. Each chains reader calls and ends with Finish or FinishStrict. ConfigFromJson
 * uses ServerFromJson both for one nested record and for list elements, so a path such as
 * "servers[1].port" comes from the outer reader lengthening the inner reader's error.
 */
#include "base/jsonutil.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv::base {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Expected texts below are byte-exact: peers and stored files compare them.

TEST(DumpJsonTest, StringsEscapeAsGo) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Each input is also used as an object key below, so one table checks both string values and
  // keys.
  const Case cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      // \b and \f in short form; DEL stays raw.
      {std::string("\n\r\t\b\f\x00\x1f\x7f", 8), "\"\\n\\r\\t\\b\\f\\u0000\\u001f\x7f\""},
      {"\"\\/", R"("\"\\/")"},
      {"h\xffi", R"("h\ufffdi")"},                  // invalid byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"é世\U0001F600", "\"é世\U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DumpJson(Json(c.in)), c.want);
    // Keys get the same escaping.
    Json obj = Json::object();
    // Setting a key on an empty object gives it one member, so the whole dump is just the escaped
    // key followed by ":1".
    obj[c.in] = 1;
    EXPECT_EQ(DumpJson(obj), std::string("{") + c.want + ":1}");
  }
}

TEST(DumpJsonTest, NumbersAsGo) {
  struct Case {
    double in;
    const char* want;
  };
  // The cases sit around the form switches: 1e20 is written out in full while 1e21 switches to
  // exponent form, and 0.000001 stays plain while 1e-7 switches. Whole doubles such as 5.0 and 2.0
  // lose their fraction.
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},  // "e-07" is cleaned to "e-7"
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5.0, "5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-2.5e300, "-2.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e6, "1000000"},
      {12345678.9, "12345678.9"},
      // JSON has no NaN or infinity: null.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DumpJson(Json(c.in)), c.want);
  }
  EXPECT_EQ(DumpJson(Json(int64_t{-42})), "-42");
  EXPECT_EQ(DumpJson(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  // The two bytes 1 and 2 encode to four base64 characters, and empty bytes give an empty string
  // rather than null.
  EXPECT_EQ(DumpJson(Json::binary({1, 2})), R"("AQI=")");  // bytes as base64 text
  EXPECT_EQ(DumpJson(Json::binary({})), R"("")");
}

// Two-space indented and compact forms of the same members, byte for byte.
TEST(DumpJsonTest, IndentedAndCompactAreByteExact) {
  // White space inside the source text is dropped, so the raw member dumps the same as an object
  // built in place.
  Result<RawJson> raw = RawJson::FromText(R"({ "r" : [1, 2] })");
  ASSERT_TRUE(raw.ok()) << raw.error();
  Json inner = Json::object();
  inner["z"] = "<";
  inner["list"] = Json::array({1, "two", nullptr, true, Json::array(), Json::object()});
  inner["obj"] = Json::object({{"k", 1}});
  inner["arr"] = Json::array();
  inner["raw"] = raw->ToJson();
  Json outer = Json::object();
  // Members come out in insertion order, not sorted, so "b" comes before "a".
  outer["b"] = "x";  // inserted first, written first
  outer["a"] = 2.0;
  outer["inner"] = inner;
  outer["empty"] = nullptr;
  EXPECT_EQ(DumpJson(outer, 2),
            R"({
  "b": "x",
  "a": 2,
  "inner": {
    "z": "\u003c",
    "list": [
      1,
      "two",
      null,
      true,
      [],
      {}
    ],
    "obj": {
      "k": 1
    },
    "arr": [],
    "raw": {
      "r": [
        1,
        2
      ]
    }
  },
  "empty": null
})");
  EXPECT_EQ(DumpJson(outer),
            R"({"b":"x","a":2,"inner":{"z":"\u003c","list":[1,"two",null,true,[],{}],)"
            R"("obj":{"k":1},"arr":[],"raw":{"r":[1,2]}},"empty":null})");
  // Empty containers stay on one line even with indent set, matching the [] and {} inside the list
  // above.
  EXPECT_EQ(DumpJson(Json::object(), 2), "{}");
  EXPECT_EQ(DumpJson(Json::array(), 2), "[]");
}

TEST(ParseJsonTest, ReadsFirstValueOnly) {
  size_t end = 0;
  // The "}" inside the string must not end the object, so the scan has to track strings and not
  // only count brackets.
  Result<Json> j = ParseJson(R"(  {"a":[1,"}"]} trailing)", &end);
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(DumpJson(*j), R"({"a":[1,"}"]})");
  // Two leading spaces plus the 13 characters of the object give an offset of 15, which points at
  // the space before "trailing".
  EXPECT_EQ(end, 15u);

  struct Case {
    const char* in;
    const char* value;
  };
  // In each case, what follows the first value is left unread; "true," shows that even a separator
  // after the value causes no error.
  const Case cases[] = {
      {"123 456", "123"}, {R"("a\"b" x)", R"("a\"b")"}, {"[1] [2]", "[1]"}, {"true,", "true"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Json> v = ParseJson(c.in);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(DumpJson(*v), c.value);
  }
}

TEST(ParseJsonTest, StrictRefusesTrailingData) {
  // Trailing spaces, newlines and tabs count as white space and are accepted.
  Result<Json> ok = ParseJsonStrict(" {\"a\":1} \n\t");
  ASSERT_TRUE(ok.ok()) << ok.error();

  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1} x)",
       "invalid JSON at line 1, column 9: invalid character 'x' after top-level value"},
      {"{\"a\":1}\n'",
       "invalid JSON at line 2, column 1: invalid character '\\'' after top-level value"},
      {"1 2", "invalid JSON at line 1, column 3: invalid character '2' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Json> j = ParseJsonStrict(c.in);
    ASSERT_FALSE(j.ok());
    EXPECT_TRUE(Is(j.error(), ErrInvalidJson));
    EXPECT_EQ(j.error().message(), c.want);
  }
}

TEST(ParseJsonTest, SyntaxErrorsTellWhere) {
  struct Case {
    const char* in;
    const char* where;  // the message starts with this
    const char* what;   // and holds this
  };
  // An empty input and an all-space input both fail at end of input; the column is one past the
  // last character read, so "   " reports column 4.
  const Case cases[] = {
      {"{x", "invalid JSON at line 1, column 2: ", "object key"},
      {"{\n  \"a\": 1,\n  \"b\": }", "invalid JSON at line 3, column 8: ", "unexpected '}'"},
      {"[1,", "invalid JSON at line 1, column 4: ", "unexpected end of input"},
      {"", "invalid JSON at line 1, column 1: ", "unexpected end of input"},
      {"   ", "invalid JSON at line 1, column 4: ", "unexpected end of input"},
      {"]", "invalid JSON at line 1, column 1: ", "unexpected ']'"},
      {"nul", "invalid JSON at line 1, column ", "invalid literal"},
      {"1e999", "invalid JSON", "number overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Json> j = ParseJson(c.in);
    // The value is printed only when the assertion fails, which means parsing succeeded and *j is
    // valid.
    ASSERT_FALSE(j.ok()) << DumpJson(*j);
    EXPECT_TRUE(Is(j.error(), ErrInvalidJson));
    EXPECT_THAT(j.error().message(), ::testing::StartsWith(c.where));
    EXPECT_THAT(j.error().message(), HasSubstr(c.what));
  }
}

TEST(ParseJsonTest, DepthIsLimitedAsInGo) {
  // 10000 nested arrays are the most accepted. The 10001st '[' is refused at its own column,
  // 10001.
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseJson(ok).ok());
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  Result<Json> j = ParseJson(deep);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().message(),
            "invalid JSON at line 1, column 10001: invalid character '[' exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("[\"" + std::string(20000, '[') + "\"]").ok());
}

TEST(ParseJsonTest, GoLeniencies) {
  // The last of duplicate keys wins.
  Result<Json> dup = ParseJsonStrict(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup.ok()) << dup.error();
  EXPECT_EQ((*dup)["a"], 3);
  // Invalid UTF-8 inside strings reads as U+FFFD.
  Result<Json> bad = ParseJsonStrict("{\"k\xff\":\"h\xffi\"}");
  ASSERT_TRUE(bad.ok()) << bad.error();
  EXPECT_EQ(DumpJson(*bad), "{\"k\xef\xbf\xbd\":\"h\xef\xbf\xbdi\"}");
}

// Each row is read back as the library's own reader builds it: nesting,
// member order, and a repeated name replacing the value in its first place.
TEST(ParseJsonTest, BuildsWhatTheLibraryBuilds) {
  // Rows mix repeated keys at the top level, inside nested objects and inside array elements, plus
  // a top-level string, so replacement in the first position is checked at every depth.
  const char* cases[] = {
      R"({"a":{"b":[1,{"c":null}],"d":[]},"e":{},"f":[[],[{}]]})",
      R"({"a":{"x":1},"b":2,"a":"s"})",
      R"({"a":1,"b":{"c":1,"c":[true,false],"d":2},"a":{"z":[3]}})",
      R"([{"a":1,"a":2},{"a":3},1.5,"t",-7,18446744073709551615])",
      R"("just a string")",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<Json> j = ParseJson(text);
    ASSERT_TRUE(j.ok()) << j.error();
    // The library's own parse of the same text is the reference, and both sides go through
    // DumpJson so their bytes can be compared.
    EXPECT_EQ(DumpJson(*j), DumpJson(Json::parse(text)));
  }
}

TEST(RawJsonTest, KeepsCompactTextAndEmbedsAsValue) {
  Result<RawJson> raw = RawJson::FromText(" {\"b\": [1, 2.50, \"<\"], \"a\": null} ");
  ASSERT_TRUE(raw.ok()) << raw.error();
  // 2.50 is stored as 2.5 and "<" is escaped, so the kept text is DumpJson's compact form rather
  // than the input.
  EXPECT_EQ(raw->text(), R"({"b":[1,2.5,"\u003c"],"a":null})");
  Json rec = Json::object();
  rec["data"] = raw->ToJson();
  EXPECT_EQ(DumpJson(rec), R"({"data":{"b":[1,2.5,"\u003c"],"a":null}})");
  // Embedding and reading back gives an equal RawJson, because equality compares only the kept
  // text.
  EXPECT_EQ(RawJson::FromJson(rec["data"]), *raw);

  EXPECT_TRUE(RawJson().empty());
  EXPECT_TRUE(RawJson().ToJson().is_null());
  // FromText needs exactly one value, so text after the first value fails here even though
  // ParseJson would accept it.
  Result<RawJson> two = RawJson::FromText("1 2");
  ASSERT_FALSE(two.ok());
  EXPECT_TRUE(Is(two.error(), ErrInvalidJson));
  EXPECT_FALSE(RawJson::FromText("").ok());
}

struct Server {
  std::string host;
  int port = 0;
  std::vector<std::string> tags;
};

// Require runs before FinishStrict, so a missing host is reported, and FinishStrict refuses any
// member other than host, port and tags.
Result<Server> ServerFromJson(const Json& j) {
  Server s;
  JsonReader r(j);
  r.Require("host").Read("host", s.host).Read("port", s.port).Read("tags", s.tags);
  if (Error err = r.FinishStrict()) return err;
  return s;
}

struct Config {
  std::string name = "default";
  bool enabled = false;
  int64_t big = 0;
  double ratio = 0;
  Duration wait{};
  Time at;
  std::optional<std::string> note;
  std::optional<int> limit = 7;
  RawJson data;
  Server primary;
  std::vector<Server> servers;
  std::map<std::string, std::string> labels;
};

// The strict flag picks the finish call; the nested ServerFromJson is strict in both modes, so
// unknown members inside servers are refused either way.
Result<Config> ConfigFromJson(const Json& j, bool strict) {
  Config c;
  JsonReader r(j);
  r.Read("name", c.name)
      .Read("enabled", c.enabled)
      .Read("big", c.big)
      .Read("ratio", c.ratio)
      .Read("wait", c.wait)
      .Read("at", c.at)
      .Read("note", c.note)
      .Read("limit", c.limit)
      .Read("data", c.data)
      .Read("primary", c.primary, ServerFromJson)
      .ReadList("servers", c.servers, ServerFromJson)
      .ReadMap("labels", c.labels, JsonString);
  // The reader's error is returned as it is, so its JsonFieldError node stays reachable through
  // As.
  if (Error err = strict ? r.FinishStrict() : r.Finish()) return err;
  return c;
}

TEST(JsonReaderTest, ReadsARecordAsGoUnmarshals) {
  // "Host" inside the second server still matches host by case folding, and FinishStrict accepts
  // it because that member was read.
  Result<Json> j = ParseJsonStrict(R"({
    "NAME": "n1", "name": "n2",
    "enabled": true, "big": 9007199254740993, "ratio": 2,
    "wait": 1500000000, "at": "2026-01-02T03:04:05.5+05:30",
    "note": "hi", "limit": null, "data": {"x": [1]},
    "primary": {"host": "a", "port": 80},
    "servers": [{"host": "b", "tags": ["t1", "t2"]}, {"Host": "c"}],
    "labels": {"k": "v"}
  })");
  ASSERT_TRUE(j.ok()) << j.error();
  Result<Config> c = ConfigFromJson(*j, true);
  ASSERT_TRUE(c.ok()) << c.error();
  // Both "NAME" and "name" match the key; the later one in the text sets the field.
  EXPECT_EQ(c->name, "n2");  // case-folded keys match; the last wins
  EXPECT_TRUE(c->enabled);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the exact value shows the integer
  // was read without going through a double.
  EXPECT_EQ(c->big, 9007199254740993);  // not through a double
  EXPECT_EQ(c->ratio, 2.0);
  // 1500000000 integer nanoseconds is 1500 ms.
  EXPECT_EQ(c->wait, 1500ms);
  EXPECT_EQ(c->at.FormatRFC3339Nano(), "2026-01-02T03:04:05.5+05:30");
  EXPECT_EQ(c->note, "hi");
  // limit starts at 7, and the explicit null clears it.
  EXPECT_FALSE(c->limit.has_value());  // null resets an optional
  EXPECT_EQ(c->data.text(), R"({"x":[1]})");
  EXPECT_EQ(c->primary.port, 80);
  ASSERT_EQ(c->servers.size(), 2u);
  EXPECT_EQ(c->servers[0].tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(c->servers[1].host, "c");
  EXPECT_EQ(c->labels.at("k"), "v");

  // Absent and null members leave the defaults.
  Result<Json> sparse = ParseJsonStrict(R"({"name": null, "data": null})");
  ASSERT_TRUE(sparse.ok());
  Result<Config> d = ConfigFromJson(*sparse, true);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->name, "default");
  // An absent limit keeps its default of 7, while a null name also keeps "default".
  EXPECT_EQ(d->limit, 7);
  EXPECT_TRUE(d->at.IsZero());
  EXPECT_EQ(d->data.text(), "null");               // a raw member keeps null as text
  EXPECT_TRUE(ConfigFromJson(Json(), true).ok());  // null reads as an empty object
}

TEST(JsonReaderTest, ErrorsNameThePath) {
  struct Case {
    const char* in;
    bool strict;
    const char* want;
  };
  // A number in exponent form is refused as an int even when it is whole (1e2 is reported as 100).
  // 18446744073709551615 is beyond int64. 3000000000 is beyond the int32 maximum of 2147483647.
  const Case cases[] = {
      {R"({"name": 5})", false, R"(json: field "name": expected string, got number 5)"},
      {R"({"big": 1.5})", false, R"(json: field "big": expected int, got number 1.5)"},
      {R"({"big": 1e2})", false, R"(json: field "big": expected int, got number 100)"},
      {R"({"big": 18446744073709551615})", false,
       R"(json: field "big": expected int, got number 18446744073709551615)"},
      {R"({"limit": 3000000000})", false,
       R"(json: field "limit": expected int32, got number 3000000000)"},
      {R"({"enabled": "yes"})", false, R"(json: field "enabled": expected bool, got string)"},
      {R"({"at": "yesterday"})", false,
       R"(json: field "at": parsing time "yesterday" as "2006-01-02T15:04:05.999999999Z07:00": )"
       R"(cannot parse "yesterday" as "2006")"},
      {R"({"primary": []})", false, R"(json: field "primary": expected object, got array)"},
      {R"({"primary": {"port": 1}})", false, R"(json: missing field "primary.host")"},
      {R"({"servers": [{"host": "a"}, {"host": "b", "port": "x"}]})", false,
       R"(json: field "servers[1].port": expected int, got string)"},
      {R"({"servers": [{"host": "a", "tags": [1]}]})", false,
       R"(json: field "servers[0].tags[0]": expected string, got number 1)"},
      {R"({"servers": {}})", false, R"(json: field "servers": expected array, got object)"},
      {R"({"labels": {"k": true}})", false, R"(json: field "labels.k": expected string, got bool)"},
      {R"({"colour": 1})", true, R"(json: unknown field "colour")"},
      {R"({"colour": 1})", false, nullptr},
      {R"({"servers": [{"host": "a", "colour": 1}]})", true,
       R"(json: unknown field "servers[0].colour")"},
      {"[]", false, "json: expected object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Json> j = ParseJsonStrict(c.in);
    ASSERT_TRUE(j.ok()) << j.error();
    Result<Config> r = ConfigFromJson(*j, c.strict);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // Every failure, including a top-level array, carries a JsonFieldError node, not only a
    // message.
    EXPECT_NE(As<JsonFieldError>(r.error()), nullptr);
  }
}

TEST(JsonReaderTest, NestedErrorsStayIdentifiable) {
  static const Error kBadPort = Error::New("bad port");
  // The element reader returns its own error, not a JsonFieldError, so the list reader wraps it at
  // the step "[1]".
  auto port_from_json = [](const Json& j) -> Result<int> {
    Result<int64_t> n = JsonInt(j);
    if (!n.ok()) return n.error();
    // %w wraps kBadPort, so Is still finds it after the reader adds the path.
    if (*n == 0) return Errorf("%w: zero", kBadPort);
    return static_cast<int>(*n);
  };
  std::vector<int> ports;
  const Json j = Json::parse(R"({"ports": [1, 0]})");
  JsonReader r(j);
  r.ReadList("ports", ports, port_from_json);
  Error err = r.Finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), R"(json: field "ports[1]": bad port: zero)");
  EXPECT_TRUE(Is(err, kBadPort));
  // The list is built apart and moved in only on success, so the failure at the second element
  // leaves ports empty even though the first element parsed.
  EXPECT_TRUE(ports.empty());  // a failed list leaves the field alone
}

}  // namespace
}  // namespace tv::base
