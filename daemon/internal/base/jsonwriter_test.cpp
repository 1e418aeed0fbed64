/*
 * Checks that AppendJsonString matches DumpJson on quotes, control bytes, <, >, &, invalid UTF-8,
 * line separators and non-ASCII text. Also checks that a nested document built with every
 * JsonWriter call comes out exactly as expected.
 */
#include "base/jsonwriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"

namespace tv::base {
namespace {

TEST(JsonWriterTest, MatchesDumpJson) {
  const std::string strings[] = {"",           "plain",    "a\"b\\c",     "<tag> & more",
                                 "\n\r\t\b\f", "\x01\x1f", "\xff broken", "line\u2028sep\u2029",
                                 "héllo ✓"};
  for (const std::string& s : strings) {
    SCOPED_TRACE(s);
    std::string out;
    AppendJsonString(out, s);
    EXPECT_EQ(out, DumpJson(Json(s)));
  }

  JsonWriter w;
  w.BeginObject()
      .Key("id")
      .String("x")
      .Key("n")
      .Int(-5)
      .Key("u")
      .Uint(18446744073709551615u)
      .Key("ok")
      .Bool(false)
      .Key("none")
      .Null()
      .Key("list")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Raw(*RawJson::FromText(R"({ "a" : [1, 2] })"))
      .Raw(RawJson())
      .EndArray()
      .Key("last")
      .String("<end>")
      .EndObject();
  // Commas appear only between elements, never after a key. The raw object comes out compacted,
  // and the default RawJson becomes null.
  EXPECT_EQ(w.text(), R"({"id":"x","n":-5,"u":18446744073709551615,"ok":false,"none":null,)"
                      R"("list":[{},[],{"a":[1,2]},null],"last":"\u003cend\u003e"})");
  // Parsing and dumping again must give the same text, so the output is valid JSON in DumpJson's
  // own form.
  Result<Json> parsed = ParseJson(w.text());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(DumpJson(*parsed), w.text());
}

}  // namespace
}  // namespace tv::base
