/*
 * Tests the jsonschema validator in two parts. When the public JSON Schema Test Suite is
 * installed, its draft 7 files are run, skipping any group whose schema goes beyond the supported
 * keywords. Table-driven cases then cover compile errors, failure kinds, pointers and parameters,
 * failure order, UTF-8 length counting and deeply nested instances. KindName and Brief turn each
 * failure into a "kind@pointer[params]" string, so expected results compare as plain text.
 * MustCompile records a failed compile but keeps the table loops going, and every validation case
 * also checks that Valid agrees with whether Validate returned an empty list.
 */
#include "jsonschema/jsonschema.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv::jsonschema {
namespace {

using base::Json;

// Maps each Kind to the keyword spelling used in Brief strings; kFalseSchema prints as "false" so
// a rejected `false` schema reads "false@/a[]".
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kFalseSchema:
      return "false";
    case Kind::kType:
      return "type";
    case Kind::kConst:
      return "const";
    case Kind::kEnum:
      return "enum";
    case Kind::kMinimum:
      return "minimum";
    case Kind::kMaximum:
      return "maximum";
    case Kind::kMinLength:
      return "minLength";
    case Kind::kMaxLength:
      return "maxLength";
    case Kind::kPattern:
      return "pattern";
    case Kind::kRequired:
      return "required";
    case Kind::kAdditionalProperties:
      return "additionalProperties";
    case Kind::kUniqueItems:
      return "uniqueItems";
    case Kind::kOneOf:
      return "oneOf";
  }
  // Reached only for a value outside the enumerators, since every enumerator returns inside the
  // switch; "?" keeps the function defined for it.
  return "?";
}

// Brief prints a failure list as "kind@pointer[params]" lines for comparison.
std::vector<std::string> Brief(const std::vector<Failure>& failures) {
  // For example {kType, "/a", {"string", "null"}} becomes "type@/a[string|null]"; a root failure
  // has pointer "", giving "type@[string]", and no params give "[]".
  std::vector<std::string> out;
  for (const auto& f : failures) {
    std::string s = std::string(KindName(f.kind)) + "@" + f.pointer + "[";
    // The "|" separator is added only before the second and later parameters.
    for (size_t i = 0; i < f.params.size(); ++i) s += (i ? "|" : "") + f.params[i];
    out.push_back(s + "]");
  }
  return out;
}

// On a compile error EXPECT_TRUE marks the test failed without stopping it, and the returned
// default Schema accepts everything, so the case's expected failures then show up as mismatches.
Schema MustCompile(std::string_view text) {
  auto s = Schema::Compile(text);
  EXPECT_TRUE(s.ok()) << text << ": " << s.error();
  return s.ok() ? *s : Schema();
}

// ---- The official test suite, draft 7 files of the keywords we support.

// The keywords we support; each has a suite file of its name.
const std::vector<std::string> kSupported = {"type",
                                             "properties",
                                             "required",
                                             "additionalProperties",
                                             "patternProperties",
                                             "items",
                                             "enum",
                                             "const",
                                             "oneOf",
                                             "minimum",
                                             "maximum",
                                             "minLength",
                                             "maxLength",
                                             "pattern",
                                             "uniqueItems"};
// Keywords the suite schemas may carry that the validator must not assert; InSubset passes over
// these and any "x-" key instead of excluding the group.
const std::set<std::string> kAnnotations = {
    "title",    "description", "default", "examples", "enumNames",
    "readOnly", "$schema",     "$id",     "format",
};

// InSubset reports whether a suite schema uses only keywords we support
// (and only the one-schema form of items).
bool InSubset(const Json& schema) {
  // Both boolean schemas, true and false, are always in the subset.
  if (schema.is_boolean()) return true;
  // Any other non-object value is outside the subset; for "items" this excludes the list form,
  // since an array fails here.
  if (!schema.is_object()) return false;
  for (const auto& [key, value] : schema.items()) {
    if (kAnnotations.contains(key) || key.starts_with("x-")) continue;
    // Any key that is neither an annotation nor supported, such as "$ref" or "allOf", puts the
    // whole group outside the subset and its tests are skipped.
    if (std::find(kSupported.begin(), kSupported.end(), key) == kSupported.end()) return false;
    if (key == "properties" || key == "patternProperties") {
      if (!value.is_object()) return false;
      for (const auto& [name, sub] : value.items()) {
        if (!InSubset(sub)) return false;
      }
    } else if (key == "additionalProperties" || key == "items") {
      // These keywords hold one schema, which must itself be in the subset.
      if (!InSubset(value)) return false;
    } else if (key == "oneOf") {
      if (!value.is_array()) return false;
      for (const auto& sub : value) {
        if (!InSubset(sub)) return false;
      }
    }
  }
  return true;
}

TEST(SuiteTest, Draft7KeywordsOfTheSubset) {
  // A fixed system install path; the test skips rather than fails when the suite package is
  // absent.
  const std::filesystem::path dir = "/usr/share/json-schema-test-suite/tests/draft7";
  if (!std::filesystem::is_directory(dir))
    GTEST_SKIP() << dir << " is missing (json-schema-test-suite)";
  std::vector<std::string> files = kSupported;
  // Two files beyond the keyword files: boolean_schema for true/false schemas, and default for a
  // keyword that must never be asserted.
  files.insert(files.end(), {"boolean_schema", "default"});
  int run = 0, skipped = 0, mismatches = 0;
  for (const auto& name : files) {
    std::ifstream in(dir / (name + ".json"));
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    Json groups = Json::parse(text.str());
    for (const auto& group : groups) {
      std::string where = name + ": " + group["description"].get<std::string>();
      if (!InSubset(group["schema"])) {
        // Skipped counts test cases rather than groups, so it adds up with run in the printed
        // summary.
        skipped += static_cast<int>(group["tests"].size());
        continue;
      }
      // The group schema is written back to text with dump because Compile reads only schema text.
      auto schema = Schema::Compile(group["schema"].dump());
      // A group inside the subset must compile; a refusal counts as a mismatch and the group's
      // tests are not run.
      if (!schema.ok()) {
        ADD_FAILURE() << where << ": " << schema.error();
        ++mismatches;
        continue;
      }
      for (const auto& test : group["tests"]) {
        ++run;
        bool want = test["valid"].get<bool>();
        auto failures = schema->Validate(test["data"]);
        bool valid = schema->Valid(test["data"]);
        // Both entry points must agree with the suite's verdict, since Valid may take a different,
        // faster path than Validate.
        if (failures.empty() != want || valid != want) {
          ++mismatches;
          ADD_FAILURE() << where << " / " << test["description"].get<std::string>()
                        << ": want valid=" << want << ", Validate gave " << failures.size()
                        << " failures, Valid gave " << valid;
        }
      }
    }
  }
  std::cout << "suite: " << run << " cases run, " << skipped << " skipped, " << mismatches
            << " mismatches\n";
  // The floor of 200 cases makes the test fail if the subset filter or a missing file leaves
  // almost nothing to run.
  EXPECT_GT(run, 200);
  EXPECT_EQ(mismatches, 0);
}

// ---- Our own cases.

TEST(CompileTest, RefusesWhatItCannotCheck) {
  struct Case {
    const char* name;
    const char* schema;
    const char* error;  // a part of the error text
  };
  // Each case must be refused, and its error must contain the given text.
  const Case cases[] = {
      {"$ref", R"({"properties": {"a": {"$ref": "#/definitions/x"}}})",
       R"("$ref" at "#/properties/a/$ref")"},
      {"allOf", R"({"allOf": [{}]})", R"(unsupported keyword "allOf")"},
      {"unknown keyword", R"({"exclusiveMinimum": 1})", "exclusiveMinimum"},
      {"items as a list", R"({"items": [{}, {}]})", "list form of items"},
      {"pattern RE2 refuses", R"({"pattern": "(a"})", "pattern \"(a\" refused"},
      {"lookahead RE2 refuses", R"js({"patternProperties": {"(?=x)": {}}})js", "refused"},
      {"unknown type", R"({"type": "text"})", R"(unknown type "text")"},
      {"negative length", R"({"minLength": -1})", "non-negative"},
      {"fractional length", R"({"maxLength": 1.5})", "non-negative"},
      {"empty oneOf", R"({"oneOf": []})", "oneOf"},
      {"schema of the wrong kind", R"({"properties": {"a": 3}})", "object or a boolean"},
      {"duplicate key", R"({"type": "string", "type": "null"})", "duplicate key"},
      {"not JSON", R"({"type": )", "reading schema"},
      {"trailing text", R"({} {})", "reading schema"},
      {"too deep", nullptr, "deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null schema selects a generated text of 100000 nested arrays, which Compile must refuse
    // with a message containing "deeper".
    std::string text = c.schema ? c.schema : std::string(100000, '[') + std::string(100000, ']');
    auto s = Schema::Compile(text);
    ASSERT_FALSE(s.ok());
    // Only a substring of the message is checked, so the rest of the wording is free to change.
    EXPECT_THAT(s.error().message(), testing::HasSubstr(c.error));
  }
}

// "format": "email" is not checked, so "not an address" passes, and "x-source" may hold a "$ref"
// member without triggering the unsupported-keyword error.
TEST(CompileTest, AnnotationsAreNeverAsserted) {
  auto s = MustCompile(R"({"type": "string", "format": "email", "title": "t", "description": "d",
      "default": 5, "examples": [1], "enumNames": ["x"], "readOnly": true, "x-source": {"$ref": 1},
      "$schema": "https://json-schema.org/draft/2020-12/schema", "$id": "mem://workstream-type"})");
  EXPECT_TRUE(s.Valid(Json("not an address")));
  EXPECT_TRUE(s.Validate(Json("not an address")).empty());
}

TEST(ValidateTest, LeafFailuresPointersAndParameters) {
  struct Case {
    const char* name;
    const char* schema;
    const char* instance;
    std::vector<std::string> want;
  };
  // Worked examples: with required order b, a, c and only "a" present, b and c are reported in
  // that order. Under additionalProperties false, "a" is covered by properties and "x-y" by "^x-",
  // leaving b and c in instance order. The literals 9007199254740992 and 9007199254740993 round to
  // the same double, so the maximum failure needs an exact comparison. "é😀" is 2 code points in 6
  // bytes of UTF-8, so both length bounds fail.
  const Case cases[] = {
      {"type list keeps the schema's order",
       R"({"type": ["string", "null"]})",
       "3",
       {"type@[string|null]"}},
      {"integer accepts 1.0", R"({"type": "integer"})", "1.0", {}},
      {"pointer escapes ~ and /",
       R"({"properties": {"a/b": {"properties": {"c~d": {"type": "string"}}}}})",
       R"({"a/b": {"c~d": 1}})",
       {"type@/a~1b/c~0d[string]"}},
      {"minimum keeps its text", R"({"minimum": 0.25})", "0.1", {"minimum@[0.25]"}},
      {"minimum holds at the bound", R"({"minimum": 0.25})", "0.25", {}},
      {"maximum keeps exponent text", R"({"maximum": 1e3})", "1001", {"maximum@[1e3]"}},
      {"large bound compares exactly",
       R"({"maximum": 9007199254740992})",
       "9007199254740993",
       {"maximum@[9007199254740992]"}},
      {"unsigned bound", R"({"maximum": 18446744073709551615})", "18446744073709551615", {}},
      {"enum plain forms",
       R"({"enum": ["a", 0.25, 1e3, null, true, [1, 2.50], {"k": "v"}]})",
       R"("z")",
       {R"(enum@[a|0.25|1e3|null|true|[1,2.50]|{"k":"v"}])"}},
      {"enum matches 1 with 1.0", R"({"enum": [1.0]})", "1", {}},
      {"const 1 equals 1.0", R"({"const": {"a": [1]}})", R"({"a": [1.0]})", {}},
      {"const differs", R"({"const": "x"})", R"("y")", {"const@[]"}},
      {"required names in schema order",
       R"({"required": ["b", "a", "c"]})",
       R"({"a": 1})",
       {"required@[b|c]"}},
      {"required at a nested object",
       R"({"properties": {"o": {"required": ["x/y"]}}})",
       R"({"o": {}})",
       {"required@/o[x/y]"}},
      {"additionalProperties false is one failure in instance order",
       R"({"properties": {"a": {}}, "patternProperties": {"^x-": {}}, "additionalProperties": false})",
       R"({"b": 1, "a": 1, "x-y": 2, "c": 3})",
       {"additionalProperties@[b|c]"}},
      {"additionalProperties schema checks each extra member",
       R"({"additionalProperties": {"type": "string"}})",
       R"({"a": 1, "b": "ok", "c": null})",
       {"type@/a[string]", "type@/c[string]"}},
      {"patternProperties searches unanchored",
       R"({"patternProperties": {"o": {"type": "string"}}})",
       R"({"foo": 1, "bar": 2})",
       {"type@/foo[string]"}},
      {"false schema", R"({"properties": {"a": false}})", R"({"a": 1})", {"false@/a[]"}},
      {"oneOf with no match is one leaf",
       R"({"oneOf": [{"type": "string", "minLength": 3}, {"type": "integer"}]})",
       R"("ab")",
       {"oneOf@[0]"}},
      {"oneOf with two matches",
       R"({"oneOf": [{"type": "number"}, {"minimum": 0}, {"type": "string"}]})",
       "5",
       {"oneOf@[2]"}},
      {"lengths count code points",
       R"({"minLength": 3, "maxLength": 1})",
       R"("é😀")",
       {"minLength@[3]", "maxLength@[1]"}},
      {"a length of 2.0 prints as 2", R"({"maxLength": 2.0})", R"("abc")", {"maxLength@[2]"}},
      {"pattern searches unanchored", R"({"pattern": "b+"})", R"("abc")", {}},
      {"pattern mismatch", R"({"pattern": "^b+$"})", R"("abc")", {"pattern@[]"}},
      {"uniqueItems: 1 equals 1.0, members in any order",
       R"({"uniqueItems": true})",
       R"([1, {"a": 1, "b": 2}, "x", {"b": 2, "a": 1.0}])",
       {"uniqueItems@[]"}},
      {"uniqueItems: false and 0 differ",
       R"({"uniqueItems": true})",
       R"([false, 0, [false], [0]])",
       {}},
      {"document order: own failures, then members, then items",
       R"({"type": "object", "required": ["zz"], "properties": {"list": {"items": {"type": "integer"}},
           "name": {"type": "string"}}})",
       R"({"name": 1, "list": [1, "x", 2.0, "y"]})",
       {"required@[zz]", "type@/name[string]", "type@/list/1[integer]", "type@/list/3[integer]"}},
      {"every failure at one location",
       R"({"type": "string", "enum": ["a"], "oneOf": [{"type": "string"}]})",
       "1",
       {"type@[string]", "enum@[a]", "oneOf@[0]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MustCompile(c.schema);
    Json instance = Json::parse(c.instance);
    auto failures = s.Validate(instance);
    // Brief strings must match the expected list exactly and in order, which checks document order
    // as well as content.
    EXPECT_THAT(Brief(failures), testing::ElementsAreArray(c.want));
    EXPECT_EQ(s.Valid(instance), c.want.empty());
    // Every failure must carry its own English message, whatever its kind.
    for (const auto& f : failures) EXPECT_FALSE(f.message.empty());
  }
}

TEST(ValidateTest, InvalidUTF8CountsEachBadByte) {
  // Each invalid byte counts as one code point, so "a\xff\xfe" has length 3 and meets minLength 3,
  // and "^a" matches its first byte; "\xff\xfe" has length 2 and does not start with "a".
  auto s = MustCompile(R"({"minLength": 3, "pattern": "^a"})");
  auto failures = s.Validate(Json(std::string("a\xff\xfe", 3)));
  EXPECT_TRUE(failures.empty()) << Brief(failures).size();
  EXPECT_THAT(Brief(s.Validate(Json(std::string("\xff\xfe", 2)))),
              testing::ElementsAre("minLength@[3]", "pattern@[]"));
}

// A hostile instance nests far deeper than any schema: comparing, hashing
// and walking it must not recurse per level.
TEST(ValidateTest, DeeplyNestedInstancesDoNotOverflow) {
  // A depth of 200000 levels; comparing, hashing or walking one level per call frame at this depth
  // would exhaust the stack.
  constexpr int kDepth = 200000;
  std::string deep = std::string(kDepth, '[') + "1" + std::string(kDepth, ']');
  std::string deep2 = std::string(kDepth, '[') + "2" + std::string(kDepth, ']');
  Json a = Json::parse(deep);
  // The first and third members are equal, so uniqueItems fails once; each member is an array, so
  // items passes for all three.
  Json list = Json::array({Json::parse(deep), Json::parse(deep2), Json::parse(deep)});

  auto unique = MustCompile(R"({"uniqueItems": true, "items": {"type": "array"}})");
  EXPECT_THAT(Brief(unique.Validate(list)), testing::ElementsAre("uniqueItems@[]"));

  auto constant = MustCompile(R"({"const": [[1]], "enum": [[[1]], 5]})");
  // Neither [[1]] nor 5 equals the deep array, so both const and enum fail; the enum values print
  // as compact JSON, giving "[[1]]|5".
  EXPECT_THAT(Brief(constant.Validate(a)), testing::ElementsAre("const@[]", "enum@[[[1]]|5]"));
  EXPECT_FALSE(constant.Valid(a));
}

TEST(ValidateTest, DefaultSchemaAndTrueAcceptEverything) {
  // A default-constructed Schema accepts any instance.
  EXPECT_TRUE(Schema().Valid(Json::parse(R"({"a": 1})")));
  auto s = MustCompile("true");
  EXPECT_TRUE(s.Validate(Json::parse("[1, {}]")).empty());
  auto f = MustCompile("false");
  // A `false` schema rejects even null and reports at the root pointer "".
  EXPECT_THAT(Brief(f.Validate(Json(nullptr))), testing::ElementsAre("false@[]"));
}

}  // namespace
}  // namespace tv::jsonschema
