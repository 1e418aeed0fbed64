/*
 * Tests the three functions of validate.h through tables of cases, each tagged with SCOPED_TRACE
 * so a failing row names itself. RatString rows pair decimal text with the fraction expected back,
 * including text that must come back unchanged. ValidateConfig cases go through Check, which turns
 * the returned error into an Outcome and expects every refusal to be a ValidationError.
 * WithoutDefaults cases all run against the shared kSchema, whose "sandbox" group holds defaults
 * of several kinds, and a separate test feeds schemas it cannot read.
 */
#include "provider/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/errors.h"

namespace tv::provider {
namespace {

TEST(RatStringTest, ExactFractions) {
  // Each row is {input, expected}. "12.5e-1" is 125/10 × 1/10 = 125/100 = 5/4.
  // "18446744073709551617.5" is 2^64 + 1 plus a half, so (2^64 + 1) × 2 + 1 = 36893488147419103235
  // over 2, beyond any 64-bit integer. "1." and "abc" count as not decimal numbers, and
  // "1e999999999" has an exponent out of reach, so all three come back as given.
  const char* const cases[][2] = {
      {"0.25", "1/4"},
      {"0.5", "1/2"},
      {"10", "10"},
      {"1e3", "1000"},
      {"-1.5", "-3/2"},
      {"2.50", "5/2"},
      {"0", "0"},
      {"-0.0", "0"},
      {"1E-2", "1/100"},
      {"0.125", "1/8"},
      {"3.0", "3"},
      {"12.5e-1", "5/4"},
      {"0.1", "1/10"},
      {"1e+2", "100"},
      {"0.2", "1/5"},
      {"18446744073709551617.5", "36893488147419103235/2"},
      {"abc", "abc"},
      {"1.", "1."},
      {"1e999999999", "1e999999999"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(RatString(in), want);
  }
}

// Fields runs ValidateConfig and gives the refusal's message and fields.
struct Outcome {
  // ok is true when ValidateConfig returned no error; message and fields are filled only on a
  // refusal.
  bool ok = false;
  std::string message;
  // Keys are JSON Pointers. The map is absent for refusals that carry no fields, such as an
  // invalid schema or configuration text that is not JSON.
  std::optional<FieldMap> fields;
};
Outcome Check(std::string_view schema, std::string_view config) {
  base::Error err = ValidateConfig(schema, config);
  Outcome out;
  out.ok = !err;
  if (err) {
    // A failed expectation here does not stop the function, so the message and fields are still
    // filled and checked by the caller.
    EXPECT_NE(base::As<ValidationError>(err), nullptr) << err;
    out.message = err.message();
    out.fields = FieldErrors(err);
  }
  return out;
}

TEST(ValidateConfigTest, AcceptsAndRefusesWholeDocuments) {
  EXPECT_TRUE(Check("", R"({"anything": 1})").ok);
  // With a blank schema even text that is not JSON passes.
  EXPECT_TRUE(Check(" \n\t", "not even json").ok);
  EXPECT_TRUE(Check(R"({"type":"object"})", "  ").ok);  // blank config is {}

  // A $ref to "#/x", which the schema does not contain, makes the schema itself invalid, as does
  // the unparsable "{" below.
  Outcome bad_schema = Check(R"({"$ref": "#/x"})", "{}");
  EXPECT_EQ(bad_schema.message, "workstream type has an invalid schema");
  EXPECT_FALSE(bad_schema.fields.has_value());
  EXPECT_EQ(Check("{", "{}").message, "workstream type has an invalid schema");

  Outcome bad_config = Check(R"({"type":"object"})", "{");
  EXPECT_EQ(bad_config.message, "configuration is not valid JSON");
  EXPECT_FALSE(bad_config.fields.has_value());
  // Text after a complete document makes the configuration invalid JSON.
  EXPECT_EQ(Check(R"({"type":"object"})", "{} x").message, "configuration is not valid JSON");
}

TEST(ValidateConfigTest, Reasons) {
  struct Case {
    const char* name;
    const char* schema;
    const char* config;
    FieldMap want;
  };
  // Worked cases: four "é" are eight UTF-8 bytes but four characters, so maxLength 3 fails; 1 and
  // 1.0 count as the same entry; "1.50" in the enum prints as written, not as 1.5; the names
  // "a/b", "c~d" and "~1" become "a~1b", "c~0d" and "~01" under "/s".
  const Case cases[] = {
      {"a blank configuration misses its required member",
       R"({"required":["branch"]})",
       "",
       {{"/branch", "required"}}},
      {"type words in the schema's order",
       R"({"properties":{"name":{"type":["string","null"]}}})",
       R"({"name": 3})",
       {{"/name", "must be text or empty"}}},
      {"a type name outside the table stays as it is",
       R"({"properties":{"n":{"type":["integer","boolean","array"]}}})",
       R"({"n": "x"})",
       {{"/n", "must be a whole number or true or false or a list"}}},
      {"the whole configuration is keyed /",
       R"({"type":"object"})",
       "[]",
       {{"/", "must be an object"}}},
      {"a minimum of 0.25 reads 1/4",
       R"({"properties":{"cpu":{"minimum":0.25}}})",
       R"({"cpu": 0.1})",
       {{"/cpu", "must be at least 1/4"}}},
      {"a maximum of 2.5 reads 5/2",
       R"({"properties":{"cpu":{"maximum":2.5}}})",
       R"({"cpu": 3})",
       {{"/cpu", "must be at most 5/2"}}},
      {"pattern",
       R"({"properties":{"b":{"pattern":"^[a-z]+$"}}})",
       R"({"b": "A"})",
       {{"/b", "is not in the expected form"}}},
      {"maxLength counts characters",
       R"({"properties":{"b":{"maxLength":3}}})",
       R"({"b": "\u00e9\u00e9\u00e9\u00e9"})",
       {{"/b", "must be at most 3 characters"}}},
      {"minLength 1 reads as required",
       R"({"properties":{"b":{"minLength":1}}})",
       R"({"b": ""})",
       {{"/b", "required"}}},
      {"minLength above 1",
       R"({"properties":{"b":{"minLength":3}}})",
       R"({"b": "ab"})",
       {{"/b", "must be at least 3 characters"}}},
      {"uniqueItems",
       R"({"properties":{"m":{"uniqueItems":true}}})",
       R"({"m": [1, 1.0]})",
       {{"/m", "lists the same entry twice"}}},
      {"unknown members are named together",
       R"({"properties":{"a":{}},"additionalProperties":false})",
       R"({"x":1,"a":2,"y":3})",
       {{"/", "unknown settings: x, y"}}},
      {"enum values print as written",
       R"({"properties":{"e":{"enum":["a",1.50,null]}}})",
       R"({"e": "b"})",
       {{"/e", "must be one of a, 1.50, null"}}},
      {"a failed oneOf keeps its reason against a later failure at the same key",
       R"({"properties":{"m":{"oneOf":[{"const":"aa"},{"const":"bb"}],"maxLength":2}}})",
       R"({"m": "ccc"})",
       {{"/m", "is not one of the choices on offer"}}},
      {"a failed oneOf keeps its reason against a failure found after it at the same key",
       R"({"properties":{"m":{"oneOf":[{"const":"aa"},{"const":"bb"}]}},)"
       R"("patternProperties":{"^m$":{"maxLength":2}}})",
       R"({"m": "ccc"})",
       {{"/m", "is not one of the choices on offer"}}},
      {"missing names are escaped for a pointer, under their object's pointer",
       R"({"properties":{"s":{"required":["a/b","c~d","~1"]}}})",
       R"({"s": {}})",
       {{"/s/a~1b", "required"}, {"/s/c~0d", "required"}, {"/s/~01", "required"}}},
      {"failures in several members",
       R"({"properties":{"a":{"type":"string"},"b":{"maximum":1}},"required":["c"]})",
       R"({"a": 1, "b": 2})",
       {{"/a", "must be text"}, {"/b", "must be at most 1"}, {"/c", "required"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Check(c.schema, c.config);
    // ASSERT ends the whole test on the first case that passes, since its fields would be
    // meaningless.
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.message, "configuration is invalid");
    ASSERT_TRUE(out.fields.has_value());
    EXPECT_EQ(*out.fields, c.want);
  }
}

// "x" matches both branches (a string, at least one character), so oneOf fails for two matches;
// the reason is then the validator's own text, pinned only as present, non-empty and not the
// custom one.
TEST(ValidateConfigTest, OneOfWithTwoMatchesUsesTheValidatorsText) {
  Outcome out = Check(R"({"properties":{"m":{"oneOf":[{"type":"string"},{"minLength":1}]}}})",
                      R"({"m": "x"})");
  ASSERT_TRUE(out.fields.has_value());
  ASSERT_EQ(out.fields->count("/m"), 1u);
  EXPECT_NE(out.fields->at("/m"), "is not one of the choices on offer");
  EXPECT_FALSE(out.fields->at("/m").empty());
}

// "image" is required, so it stays even at its default. The test cases treat "mounts"
// (uniqueItems) and "ports" (enum items) as set-like, "env" as a plain list, and "limits" as a
// nested group.
constexpr const char* kSchema = R"({
  "type": "object",
  "properties": {
    "agent": {"type": "string", "default": "claude"},
    "sandbox": {
      "type": "object",
      "required": ["image"],
      "properties": {
        "image": {"type": "string", "default": "base"},
        "network": {"type": "string", "default": "off"},
        "cpus": {"type": "number", "default": 2},
        "mounts": {"type": "array", "uniqueItems": true, "default": ["a", "b"]},
        "ports": {"type": "array", "items": {"enum": [80, 443]}, "default": [80, 443]},
        "env": {"type": "array", "default": ["X", "Y"]},
        "limits": {"type": "object", "properties": {"mem": {"type": "integer", "default": 4}}}
      }
    }
  }
})";

TEST(WithoutDefaultsTest, Strips) {
  struct Case {
    const char* name;
    const char* config;
    const char* previous;
    const char* want;
  };
  // First case: "network":"off" equals its default and is absent from previous, so it goes;
  // "agent" is not inside a group, so it stays at its default. Second case: previous set "network"
  // to "off", so nothing changes and the input comes back byte for byte. Repeated members: the
  // last "cpus" of the last "sandbox" is 2, the default, leaving {}.
  const Case cases[] = {
      {"a default not set before goes; the result is compact with sorted keys",
       R"({"sandbox": {"network": "off", "cpus": 4}, "agent": "claude"})", "",
       R"({"agent":"claude","sandbox":{"cpus":4}})"},
      {"a value set before stays, and the input comes back byte for byte",
       R"({"sandbox": {"network": "off", "cpus": 4}, "agent": "claude"})",
       R"({"sandbox": {"network": "off"}})",
       R"({"sandbox": {"network": "off", "cpus": 4}, "agent": "claude"})"},
      {"a previous value that differs does not keep it", R"({"sandbox": {"network": "off"}})",
       R"({"sandbox": {"network": "on"}})", R"({"sandbox":{}})"},
      {"a nested group of defaults disappears, the top-level one stays as {}",
       R"({"sandbox": {"limits": {"mem": 4}, "network": "off"}})", "", R"({"sandbox":{}})"},
      {"an empty nested group goes too", R"({"sandbox": {"limits": {}, "cpus": 3}})", "",
       R"({"sandbox":{"cpus":3}})"},
      {"a set-like list in another order is the default",
       R"({"sandbox": {"mounts": ["b", "a", "a"], "ports": [443, 80], "cpus": 1}})", "",
       R"({"sandbox":{"cpus":1}})"},
      {"a plain list keeps its order", R"({"sandbox": {"env": ["Y", "X"]}})", "",
       R"({"sandbox": {"env": ["Y", "X"]}})"},
      {"numbers compare by value", R"({"sandbox": {"cpus": 2.0, "z": 1}})", "",
       R"({"sandbox":{"z":1}})"},
      {"kept members keep their spelling, compacted, with <, > and & escaped",
       R"({"sandbox": {"network": "off", "ratio": 1.50, "t": "<a&b>", "l": [ 1e3 , {"b": 1, "a": 2} ]}, "agent": "x"})",
       "",
       R"({"agent":"x","sandbox":{"l":[1e3,{"b":1,"a":2}],"ratio":1.50,"t":"\u003ca\u0026b\u003e"}})"},
      {"a repeated member counts once, with its last value",
       R"({"sandbox": {"cpus": 3, "cpus": 2}, "sandbox": {"cpus": 5, "cpus": 2}})", "",
       R"({"sandbox":{}})"},
      {"a required member stays", R"({"sandbox": {"image": "base"}})", "",
       R"({"sandbox": {"image": "base"}})"},
      {"top-level members that are not groups stay", R"({"agent": "claude"})", "",
       R"({"agent": "claude"})"},
      {"a nested group that is not an object stays",
       R"({"sandbox": {"limits": null, "network": "off"}})", "", R"({"sandbox":{"limits":null}})"},
      {"a group that is not an object is left", R"({"sandbox": 5})", "", R"({"sandbox": 5})"},
      {"an unreadable configuration comes back as it is", R"({"sandbox": )", "", R"({"sandbox": )"},
      {"so does one that is not an object", "[1]", "", "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithoutDefaults(kSchema, c.config, c.previous), c.want);
  }
}

// Each schema here is unreadable to WithoutDefaults: blank, unparsable, a boolean schema, a group
// given as true, and "required" given as a string instead of a list.
TEST(WithoutDefaultsTest, UnreadableSchemaLeavesConfig) {
  const char* config = R"({"sandbox": {"network": "off"}})";
  for (const char* schema :
       {"", "{", "true", R"({"properties": {"sandbox": true}})",
        R"({"properties": {"sandbox": {"type": "object", "required": "image"}}})"}) {
    SCOPED_TRACE(schema);
    EXPECT_EQ(WithoutDefaults(schema, config, ""), config);
  }
}

}  // namespace
}  // namespace tv::provider
