/*
 * Checks the sandbox schema package from its outputs. The port and domain patterns run through RE2
 * unanchored, the way a validator would search them. The config readers are fed malformed values.
 * Schema's JSON is parsed back to check property order, feature choices, inherited values with
 * their source labels, and boolean defaults. With is checked for where it places the group and for
 * refusals that return the input unchanged. Config, Parse and Keys build inputs and read results;
 * Keys exposes member order, which the ordering checks depend on.
 */
#include "provider/zorvane/sandboxschema/sandboxschema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/jsonutil.h"

namespace tv::provider::zorvane::sandboxschema {
namespace {

using ::testing::HasSubstr;

// A JSON Schema validator on RE2 searches the pattern as written, unanchored.
bool Matches(std::string_view pattern, std::string_view text) {
  // Error logging is off, so an invalid pattern shows up only through the re.ok() expectation
  // below, not as log noise.
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  EXPECT_TRUE(re.ok()) << re.error();
  // UNANCHORED leaves anchoring to the pattern's own ^ and $. For example, "x3000" is refused only
  // because the pattern begins with ^.
  return re.Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

TEST(PatternTest, Ports) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"3000", true},
      {"8080:80", true},
      {"127.0.0.1:8080:80", true},
      {"[::1]:80:80", true},
      {"*:80:80", true},
      {"0:80", true},    // host port 0 picks a free one
      {"65535", true},   // the top of the range
      {"00080", true},   // leading zeros
      {"65536", false},  // past the range
      {"80:0", false},   // container port 0
      {"0", false},      // container port 0 alone
      {"", false},
      {"80:80:80", false},     // a host port where an address belongs
      {"x3000", false},        // the pattern is anchored at both ends
      {"3000\n", false},       // $ is the end of text, not of a line
      {"1.2.3:80:80", false},  // an address of three parts
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE attaches the case text to any failure inside this iteration.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Matches(kPortPattern, c.text), c.ok);
  }
}

// A label is an alphanumeric first character, up to 61 middle characters, and an alphanumeric last
// character, so 63 in all. That is why label63 passes and 64 a's fail. The trailing "+" requires
// at least one dot, which refuses "localhost".
TEST(PatternTest, Domains) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string label63(63, 'a');
  const Case cases[] = {
      {"example.com", true},
      {"a.b", true},
      {"api.sub-domain.example.co.uk", true},
      {"x1.y2", true},
      {label63 + ".com", true},
      {"localhost", false},  // one label only
      {std::string(64, 'a') + ".com", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a..com", false},
      {".com", false},
      {"com.", false},
      {"exa_mple.com", false},
      {"*.example.com", false},
      {"bücher.de", false},  // only the ASCII form
      {"example.com/path", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Matches(kDomainPattern, c.text), c.ok);
  }
}

// Builds a config from triples of name, JSON text of the value, and source. The text is parsed
// into RawJson and the result dereferenced, so each text here must be valid JSON.
EffectiveConfig Config(
    std::initializer_list<std::tuple<const char*, const char*, const char*>> opts) {
  EffectiveConfig config;
  for (const auto& [name, value, source] : opts) {
    config.options[name] = ConfigOption{*base::RawJson::FromText(value), source};
  }
  return config;
}

base::Json Parse(const std::string& text) {
  // Strict parsing. On failure the test records the error and gets a default Json, so later
  // comparisons fail instead of reading a missing value.
  base::Result<base::Json> j = base::ParseJsonStrict(text);
  EXPECT_TRUE(j.ok()) << j.error().message();
  return j.ok() ? *j : base::Json();
}

// Returns member names in the order the object iterates them, which lets tests assert the emitted
// order.
std::vector<std::string> Keys(const base::Json& obj) {
  std::vector<std::string> keys;
  for (const auto& item : obj.items()) keys.push_back(item.key());
  return keys;
}

// A list with one non-string item reads as empty as a whole, not as its string items. A string
// read with Bool gives false, and a list read with String gives "".
TEST(EffectiveConfigTest, MalformedValuesReadAsAbsent) {
  EffectiveConfig config = Config({{"list", R"(["a","b"])", "cli"},
                                   {"mixed", R"(["a",1])", "cli"},
                                   {"flag", "true", "cli"},
                                   {"text", R"("passthrough")", "cli"},
                                   {"null", "null", "cli"}});
  EXPECT_EQ(config.List("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(config.List("mixed").empty());
  EXPECT_TRUE(config.List("flag").empty());
  EXPECT_TRUE(config.List("null").empty());
  EXPECT_TRUE(config.List("missing").empty());
  EXPECT_TRUE(config.Bool("flag"));
  EXPECT_FALSE(config.Bool("text"));
  EXPECT_FALSE(config.Bool("missing"));
  EXPECT_EQ(config.String("text"), "passthrough");
  EXPECT_EQ(config.String("list"), "");
}

TEST(SchemaTest, PropertyOrderAndFeatures) {
  // Only "node" is in the config's feature list, so it becomes the default. Its "project" source
  // shows up as the x-source label "Zorvane project config".
  Base base{Config({{"features", R"(["node"])", "project"}}),
            {{"node", "Node.js", "JavaScript runtime"}, {"rust", "", ""}}};
  base::Json group = Parse(Schema(base));
  EXPECT_EQ(Keys(group),
            (std::vector<std::string>{"additionalProperties", "description", "patternProperties",
                                      "properties", "title", "type"}));
  EXPECT_EQ(Keys(group["properties"]),
            (std::vector<std::string>{"features", "dirs", "ports", "bridgePorts", "allowAllNetwork",
                                      "allowDomains", "hostConfig"}));
  EXPECT_EQ(group["patternProperties"], Parse(R"({"^playwrightMcp$":{}})"));
  const base::Json& features = group["properties"]["features"];
  EXPECT_EQ(features["default"], Parse(R"(["node"])"));
  EXPECT_EQ(features["x-source"], "Zorvane project config");
  // A choice without a display name takes its name; an empty description is left out.
  EXPECT_EQ(features["items"]["oneOf"],
            Parse(R"([{"const":"node","description":"JavaScript runtime","title":"Node.js"},
                      {"const":"rust","title":"rust"}])"));
  EXPECT_EQ(Keys(group["properties"]["dirs"]["items"]["properties"]),
            (std::vector<std::string>{"path", "readonly"}));

  // Both an empty config and one with slim true drop the features property, even when features are
  // available. "dirs" then becomes the first property.
  for (const Base& without :
       {Base{{}, {}}, Base{Config({{"slim", "true", "cli"}}), base.features}}) {
    base::Json g = Parse(Schema(without));
    EXPECT_EQ(g["properties"].begin().key(), "dirs");
    EXPECT_FALSE(g["properties"].contains("features"));
  }
}

// Source labels come from the option's source: "project", "global", "tool_override", "default" and
// "cli" map to their own labels. Two different contributing sources give the general "Zorvane
// config". Dirs merge add_dirs as writable and add_readonly_dirs as read-only. An empty list
// contributes no source. Bridge ports that do not parse as numbers are dropped, and when none is
// left there is no x-inherited.
TEST(SchemaTest, InheritedValuesAndSources) {
  struct Case {
    const char* name;
    EffectiveConfig config;
    const char* prop;
    const char* inherited;  // "" when there is no "x-inherited"
  };
  const Case cases[] = {
      {"dirs from two sources",
       Config({{"add_dirs", R"(["/a"])", "project"}, {"add_readonly_dirs", R"(["/b"])", "global"}}),
       "dirs",
       R"({"source":"Zorvane config","values":[{"path":"/a","readonly":false},{"path":"/b","readonly":true}]})"},
      {"dirs from one source",
       Config({{"add_dirs", R"(["/a"])", "global"}, {"add_readonly_dirs", R"(["/b"])", "global"}}),
       "dirs",
       R"({"source":"Zorvane global config","values":[{"path":"/a","readonly":false},{"path":"/b","readonly":true}]})"},
      {"an empty list does not count as a source",
       Config({{"add_dirs", "[]", "cli"}, {"add_readonly_dirs", R"(["/b"])", "tool_override"}}),
       "dirs", R"({"source":"Zorvane tool settings","values":[{"path":"/b","readonly":true}]})"},
      {"no dirs", Config({}), "dirs", ""},
      {"bridge ports skip what does not parse",
       Config({{"bridge_ports", R"(["5432","x"])", "default"}}), "bridgePorts",
       R"({"source":"Zorvane defaults","values":[5432]})"},
      {"bridge ports that all fail", Config({{"bridge_ports", R"(["x"])", "cli"}}), "bridgePorts",
       ""},
      {"ports", Config({{"ports", R"(["3000"])", "cli"}}), "ports",
       R"({"source":"Zorvane command line","values":["3000"]})"},
      {"domains", Config({{"allow_domains", R"(["example.com"])", "project"}}), "allowDomains",
       R"({"source":"Zorvane project config","values":["example.com"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json prop = Parse(Schema(Base{c.config, {}}))["properties"][c.prop];
    if (*c.inherited == '\0') {
      EXPECT_FALSE(prop.contains("x-inherited")) << prop.dump();
    } else {
      EXPECT_EQ(prop["x-inherited"], Parse(c.inherited));
    }
    // Every case keeps an empty default: inherited values are only reported under x-inherited,
    // never turned into the property's default.
    EXPECT_EQ(prop["default"], base::Json::array());
  }
}

TEST(SchemaTest, BooleanDefaults) {
  // host_config "passthrough" gives hostConfig a default of true, and "isolated" gives false.
  // allow_all_network is read as a boolean.
  base::Json props = Parse(Schema(Base{
      Config({{"host_config", R"("passthrough")", "cli"}, {"allow_all_network", "true", "global"}}),
      {}}))["properties"];
  EXPECT_EQ(props["hostConfig"]["default"], true);
  EXPECT_EQ(props["hostConfig"]["x-source"], "Zorvane command line");
  EXPECT_EQ(props["allowAllNetwork"]["default"], true);
  EXPECT_EQ(props["allowAllNetwork"]["x-source"], "Zorvane global config");
  // allowDomains is marked as disabled while allowAllNetwork is true.
  EXPECT_EQ(props["allowDomains"]["x-disabled-when"], Parse(R"({"allowAllNetwork":true})"));

  props = Parse(Schema(Base{Config({{"host_config", R"("isolated")", "cli"}}), {}}))["properties"];
  EXPECT_EQ(props["hostConfig"]["default"], false);
  EXPECT_EQ(props["allowAllNetwork"]["default"], false);
  // When allow_all_network is absent, the default is false and its source falls back to the
  // defaults label.
  EXPECT_EQ(props["allowAllNetwork"]["x-source"], "Zorvane defaults");
}

// A whitespace-only schema counts as blank and gets the minimal object. In the expected output,
// top-level members come out in name order. The properties the schema already had keep their
// order, and "zorvane" is appended after them.
TEST(WithTest, GroupGoesLast) {
  const std::string group = R"({"type":"object"})";
  struct Case {
    const char* name;
    const char* schema;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "",
       R"({"type":"object","additionalProperties":false,"properties":{"zorvane":{"type":"object"}}})"},
      {"blank", " \n\t",
       R"({"type":"object","additionalProperties":false,"properties":{"zorvane":{"type":"object"}}})"},
      {"no properties", R"({"type":"object","required":["model"]})",
       R"({"properties":{"zorvane":{"type":"object"}},"required":["model"],"type":"object"})"},
      {"with model, members out of order",
       R"({"type": "object", "properties": {"model": {"type": "string"}, "effort": {"enum": [1, 2]}}, "additionalProperties": false})",
       R"({"additionalProperties":false,"properties":{"model":{"type":"string"},"effort":{"enum":[1,2]},"zorvane":{"type":"object"}},"type":"object"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merged m = With(c.schema, group);
    EXPECT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.schema, c.want);
  }
}

// Each refusal is checked by substring of its message. The returned schema must equal the input
// text byte for byte, including the malformed "{".
TEST(WithTest, RefusalsKeepTheInput) {
  const std::string group = R"({"type":"object"})";
  struct Case {
    const char* schema;
    const char* want;
  };
  const Case cases[] = {
      {"[]", "the session schema is not a JSON object: "},
      {"null", "the session schema is not a JSON object: "},
      {"{", "the session schema is not a JSON object: "},
      {R"({"properties": []})",
       "the session schema's properties are unreadable: properties is not an object"},
      {R"({"properties": {"zorvane": {}}})",
       R"(an agent setting is named "zorvane", like the sandbox group)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Merged m = With(c.schema, group);
    // ASSERT stops this case when no error comes back, so the message is never read from a
    // success.
    ASSERT_TRUE(m.err);
    EXPECT_THAT(m.err.message(), HasSubstr(c.want));
    EXPECT_EQ(m.schema, c.schema);
  }
}

// The group text from Schema is embedded as the value of "zorvane", equal to the group once both
// are parsed.
TEST(WithTest, TakesTheSchemaGroup) {
  const std::string group = Schema(Base{});
  Merged m = With(R"({"properties":{"model":{}}})", group);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(Parse(m.schema)["properties"]["zorvane"], Parse(group));
}

}  // namespace
}  // namespace tv::provider::zorvane::sandboxschema
