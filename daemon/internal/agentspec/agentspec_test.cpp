/*
 * Pins the behaviour of agentspec: the exact JSON Schema text Schema produces, the arguments and
 * environment Deliver builds for many form shapes, the refusals of CheckLaunch, the redaction in
 * Describe, ModelOf, the agent's derived values, and the JSON round trip with strict and
 * non-strict reading. Make and WithRole build settings, and Claude builds an agent with a model
 * flag, an effort flag with two choices, a title flag and a positional prompt.
 */
#include "agentspec/agentspec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"

namespace tv::agentspec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each setting gets an id built from its field and a title equal to its field, and its role stays
// empty unless WithRole sets one.
Setting Make(std::string field, std::string type, std::string delivery, std::string arg = "") {
  Setting s;
  s.id = "agent-setting-x-" + field;
  s.agent = "x";
  s.field = std::move(field);
  s.type = std::move(type);
  s.title = s.field;
  s.delivery = std::move(delivery);
  s.delivery_arg = std::move(arg);
  return s;
}

Setting WithRole(Setting s, std::string role) {
  s.role = std::move(role);
  return s;
}

// Shaped like the built-in claude: model, effort, title, a positional prompt.
Agent Claude() {
  Agent a;
  a.id = "x";
  a.binary = "x";
  a.session_id_flag = "--session-id";
  a.resume_flag = "--resume";
  a.settings = {
      WithRole(Make("model", "string", "flag", "--model"), "model"),
      Make("effort", "string", "flag", "--effort"),
      WithRole(Make("title", "string", "flag", "--name"), "title"),
      WithRole(Make("prompt", "string", "positional"), "prompt"),
  };
  // Only effort has choices, so only its enum comes from the setting rather than from a model
  // list.
  a.settings[1].choices = {"low", "high"};
  return a;
}

TEST(SchemaTest, RendersFormInSettingsOrder) {
  Agent a = Claude();
  a.settings[0].description = "Pick <one> & go";
  a.settings[3].format = "textarea";
  const std::vector<std::string> models = {"m/1", "m/2"};
  // The title setting is absent because titles come from the launch. The model enum is the passed
  // models, and the prompt keeps its format hint.
  EXPECT_EQ(
      Schema(a, models, Host),
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("model":{"type":"string","title":"model","description":"Pick \u003cone\u003e \u0026 go","enum":["m/1","m/2"]},)"
      R"("effort":{"type":"string","title":"effort","enum":["low","high"]},)"
      R"("prompt":{"type":"string","title":"prompt","format":"textarea"}}})");
  // Appended cannot deliver the positional prompt, so the form lacks it.
  EXPECT_EQ(
      Schema(a, {}, Appended),
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("model":{"type":"string","title":"model","description":"Pick \u003cone\u003e \u0026 go"},)"
      R"("effort":{"type":"string","title":"effort","enum":["low","high"]}}})");
}

TEST(SchemaTest, PropertyKeywords) {
  const struct {
    const char* name;
    Setting setting;
    std::vector<std::string> models;
    const char* want;
  } cases[] = {
      {"model list wins over choices",
       [] {
         // The model role with a non-empty model list ignores the setting's choices.
         Setting s = WithRole(Make("m", "string", "flag", "-m"), "model");
         s.choices = {"c"};
         return s;
       }(),
       {"a/b"},
       R"({"type":"string","title":"m","enum":["a/b"]})"},
      {"choices without a model list",
       [] {
         Setting s = WithRole(Make("m", "string", "flag", "-m"), "model");
         s.choices = {"c"};
         return s;
       }(),
       {},
       R"({"type":"string","title":"m","enum":["c"]})"},
      {"models are only for the model role",
       Make("m", "string", "flag", "-m"),
       {"a/b"},
       R"({"type":"string","title":"m"})"},
      {"boolean default other than true is false",
       [] {
         // Choices on a boolean never become an enum, and "yes" as default becomes false.
         Setting s = Make("b", "boolean", "bool-flag", "--b");
         s.default_value = "yes";
         s.choices = {"never", "shown"};
         return s;
       }(),
       {},
       R"({"type":"boolean","title":"b","default":false})"},
      {"boolean default true",
       [] {
         Setting s = Make("b", "boolean", "bool-flag", "--b");
         s.default_value = "true";
         return s;
       }(),
       {},
       R"({"type":"boolean","title":"b","default":true})"},
      {"string default stays text",
       [] {
         // A string setting keeps "true" as text rather than turning it into a JSON boolean.
         Setting s = Make("s", "string", "flag", "--s");
         s.default_value = "true";
         return s;
       }(),
       {},
       R"({"type":"string","title":"s","default":"true"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.settings = {c.setting};
    std::optional<std::string> got = Schema(a, c.models, Host);
    ASSERT_TRUE(got.has_value());
    // Each case has a single setting, so the whole schema is the wrapper around that one property.
    const std::string prefix = R"({"type":"object","additionalProperties":false,"properties":{")" +
                               c.setting.field + "\":";
    EXPECT_EQ(*got, prefix + c.want + "}}");
  }
}

TEST(SchemaTest, NothingQualifies) {
  Agent a;
  // The title role is skipped and "number" is not a supported type, so nothing qualifies.
  a.settings = {WithRole(Make("title", "string", "flag", "--name"), "title"),
                Make("n", "number", "flag", "--n")};
  EXPECT_EQ(Schema(a, {}, Host), std::nullopt);
  // An empty Kinds can deliver nothing, so even Claude's settings give no schema.
  EXPECT_EQ(Schema(Claude(), {}, Kinds{}), std::nullopt);
}

TEST(DeliverTest, ArgumentsAndEnvironment) {
  Agent codex = Claude();
  // The extra settings add an assign delivery, a boolean and a string bool-flag, and two env
  // settings sharing API_KEY to show that the later one wins.
  codex.settings.push_back(Make("reasoning", "string", "assign", "-c"));
  codex.settings.back().delivery_key = "model_reasoning_effort";
  codex.settings.push_back(Make("auto", "boolean", "bool-flag", "--auto"));
  codex.settings.push_back(Make("named", "string", "bool-flag", "--named"));
  codex.settings.push_back(Make("key", "string", "env", "API_KEY"));
  codex.settings.push_back(Make("key2", "string", "env", "API_KEY"));

  const struct {
    const char* name;
    Launch launch;
    std::vector<std::string> args;
    std::optional<std::map<std::string, std::string>> env;
  } cases[] = {
      {"fresh run pins the session and ends with the prompt",
       {.model = "m/1",
        .session_id = "S",
        .title = "T",
        .config = R"({"prompt":"P","effort":"high"})"},
       {"--session-id", "S", "--model", "m/1", "--effort", "high", "--name", "T", "P"},
       std::nullopt},
      {"resume drops title and prompt, keeps the model",
       {.model = "m/1",
        .session_id = "S",
        .title = "T",
        .config = R"({"prompt":"P"})",
        .resume = true},
       {"--resume", "S", "--model", "m/1"},
       std::nullopt},
      {"no session id, no identity",
       {.config = R"({"reasoning":"high"})"},
       {"-c", "model_reasoning_effort=high"},
       std::nullopt},
      {"bool-flag for true only; a string bool-flag for any text",
       {.config = R"({"auto":true,"named":"yes"})"},
       {"--auto", "--named"},
       std::nullopt},
      {"bool-flag ignores false and the text true",
       {.config = R"({"auto":"true","named":""})"},
       {},
       std::nullopt},
      {"env values, the later setting winning",
       {.config = R"({"key":"secret","key2":"second"})"},
       {},
       {{{"API_KEY", "second"}}}},
      {"a number for a string, unknown keys",
       {.config = R"({"effort":3,"other":"x"})"},
       {},
       std::nullopt},
      {"an array form", {.model = "m", .config = R"(["prompt"])"}, {"--model", "m"}, std::nullopt},
      {"invalid JSON", {.model = "m", .config = "{"}, {"--model", "m"}, std::nullopt},
      {"trailing data is invalid", {.config = R"({"effort":"high"} x)"}, {}, std::nullopt},
      {"null form", {.model = "m", .config = "null"}, {"--model", "m"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command got = Deliver(codex, c.launch, Host);
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.env, c.env);
  }
}

TEST(DeliverTest, ResumeWithoutResumeFlagHasNoIdentity) {
  Agent a = Claude();
  a.resume_flag = "";
  // A session id with resume but no resume flag leaves no identity arguments at all.
  EXPECT_THAT(Deliver(a, {.session_id = "S", .resume = true}, Host).args, IsEmpty());
}

TEST(DeliverTest, KindsFilterDeliveries) {
  const Launch launch{.model = "m", .config = R"({"prompt":"P"})"};
  EXPECT_THAT(Deliver(Claude(), launch, Host).args, ElementsAre("--model", "m", "P"));
  // Appended cannot carry positional values, so the prompt is dropped while the model flag stays.
  EXPECT_THAT(Deliver(Claude(), launch, Appended).args, ElementsAre("--model", "m"));
}

TEST(DeliverTest, OptionLikeValuesNeverReadAsOptions) {
  Agent a = Claude();
  a.settings.push_back(Make("extra", "string", "positional"));
  a.settings.push_back(Make("level", "string", "flag", "--level"));
  a.settings.back().choices = {"-1", "1"};

  // Positional values go after "--" once one of them looks like an option.
  Command cmd = Deliver(a, {.config = R"({"prompt":"- fix it","extra":"x"})"}, Host);
  // "- fix it" begins with "-", so "--" goes before both positional values, which keep settings
  // order.
  EXPECT_THAT(cmd.args, ElementsAre("--", "- fix it", "x"));
  // CheckLaunch ignores positional values, so a "--help" prompt is not refused.
  EXPECT_TRUE(CheckLaunch(a, {.config = R"({"prompt":"--help"})"}, Host).message().empty());

  // A flag's free-text value that looks like an option is refused, and left out.
  const Launch bad{.model = "--dangerously-skip", .title = "T"};
  base::Error err = CheckLaunch(a, bad, Host);
  EXPECT_TRUE(base::Is(err, ErrOptionLike));
  EXPECT_EQ(
      err.message(),
      "model \"--dangerously-skip\": a value beginning with \"-\" would be read as an option");
  // The model is left out of the arguments while the title is still delivered.
  EXPECT_THAT(Deliver(a, bad, Host).args, ElementsAre("--name", "T"));
  EXPECT_TRUE(base::Is(CheckLaunch(a, {.title = "-x"}, Host), ErrOptionLike));
  // On resume the title is not delivered, so its option-like text is not checked either.
  EXPECT_FALSE(CheckLaunch(a, {.title = "-x", .resume = true}, Host));

  // One of the setting's own choices is meant as it stands.
  EXPECT_FALSE(CheckLaunch(a, {.config = R"({"level":"-1"})"}, Host));
  // "-1" is one of level's choices, so it is neither refused nor left out.
  EXPECT_THAT(Deliver(a, {.config = R"({"level":"-1"})"}, Host).args, ElementsAre("--level", "-1"));
}

TEST(DescribeTest, NeverShowsEnvironmentValues) {
  Command cmd{.args = {"--model", "m"}, .env = {{{"API_KEY", "s3cret"}}}};
  const std::string text = Describe(cmd);
  // The variable's name appears with <redacted> in place of its value, before the quoted
  // arguments.
  EXPECT_EQ(text, R"(API_KEY=<redacted> "--model" "m")");
}

TEST(ModelOfTest, ReadsTheModelField) {
  Agent a = Claude();
  EXPECT_EQ(ModelOf(a, R"({"model":"m/1"})"), "m/1");
  EXPECT_EQ(ModelOf(a, R"({"model":5})"), "");
  EXPECT_EQ(ModelOf(a, ""), "");
  a.settings[0].type = "boolean";
  // For a boolean model setting, ConfigValue's text is "true" whenever the key exists, even for
  // false.
  EXPECT_EQ(ModelOf(a, R"({"model":false})"), "true");  // present with any value
  EXPECT_EQ(ModelOf(a, R"({})"), "");
  // An agent without a model setting always yields "".
  EXPECT_EQ(ModelOf(Agent{}, R"({"model":"m"})"), "");
}

TEST(AgentTest, DerivedValues) {
  Agent a{.id = "claude", .binary = "claude-bin"};
  EXPECT_EQ(a.DetectionID(), "claude");
  EXPECT_EQ(a.ZorvaneToolName(), "claude");
  EXPECT_FALSE(a.Resumable());
  EXPECT_FALSE(a.ModelSetting().has_value());
  // With no list_models, ListModelsArgv is empty rather than the bare binary.
  EXPECT_THAT(ListModelsArgv(a), IsEmpty());
  a.rule_set_id = "rules";
  a.zorvane_tool = "tool";
  a.list_models = {"models", "--all"};
  EXPECT_EQ(a.DetectionID(), "rules");
  EXPECT_EQ(a.ZorvaneToolName(), "tool");
  EXPECT_THAT(ListModelsArgv(a), ElementsAre("claude-bin", "models", "--all"));
  EXPECT_EQ(Claude().ModelSetting()->field, "model");
}

TEST(JsonTest, RoundTripAndKeyOrder) {
  Agent a = Claude();
  const std::string text = base::DumpJson(ToJson(a));
  // The prefix shows the fixed key order, the omitted ruleSetId and zorvaneTool, and the empty
  // listModels written as null.
  EXPECT_THAT(text,
              HasSubstr(R"({"id":"x","binary":"x","display":"","sessionIdFlag":"--session-id",)"
                        R"("resumeFlag":"--resume","transcript":false,"listModels":null,)"));
  EXPECT_THAT(text, HasSubstr(R"("choices":["low","high"],"default":"",)"));
  base::Result<Agent> back = AgentFromJson(ToJson(a), true);
  ASSERT_TRUE(back.ok()) << back.error();
  // Reading back strictly gives an equal agent, so null lists restore as empty vectors.
  EXPECT_EQ(*back, a);

  a.rule_set_id = "r";
  // A set rule set id is written between binary and display.
  EXPECT_THAT(base::DumpJson(ToJson(a)), HasSubstr(R"("binary":"x","ruleSetId":"r","display")"));
}

TEST(JsonTest, StrictReadingNamesTheUnknownKey) {
  base::Json j = ToJson(Claude());
  j["settings"][2]["colour"] = "red";
  // Non-strict reading ignores the unknown key, while strict reading refuses it, naming its path
  // inside the settings array.
  EXPECT_TRUE(AgentFromJson(j, false).ok());
  base::Result<Agent> strict = AgentFromJson(j, true);
  ASSERT_FALSE(strict.ok());
  EXPECT_THAT(strict.error().message(), HasSubstr("settings[2].colour"));

  j = ToJson(Claude());
  j["transcript"] = "yes";
  // A type mismatch fails even without strict reading, and the error names the key.
  base::Result<Agent> typed = AgentFromJson(j, false);
  ASSERT_FALSE(typed.ok());
  EXPECT_THAT(typed.error().message(), HasSubstr("transcript"));
}

}  // namespace
}  // namespace tv::agentspec
