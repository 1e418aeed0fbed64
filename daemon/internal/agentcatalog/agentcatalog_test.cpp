/*
 * Tests the agent catalog end to end: the built-in defaults, the JSON encoding and its strict
 * decoding, the validation messages with the sentinel errors they wrap, and the Store's load,
 * mutate and save cycle. Store tests load into a temporary folder in SetUp and mutate through the
 * store. They then compare against OnDisk, which decodes the file as a new Load would, so most
 * assertions cover both memory and file. Failure cases check that an error matches its sentinel
 * under base::Is and that a failed load or save leaves the file and the catalog as they were. A
 * last test runs writers and readers on four threads at once.
 */
#include "agentcatalog/agentcatalog.h"

#include <sys/stat.h>

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/testing.h"

namespace tv::agentcatalog {
namespace {

using agentspec::Agent;
using agentspec::Setting;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Flattens agents to their ids, so that one ElementsAre assertion checks both which agents exist
// and their catalog order.
std::vector<std::string> Ids(const std::vector<Agent>& agents) {
  std::vector<std::string> ids;
  for (const Agent& a : agents) ids.push_back(a.id);
  return ids;
}

// Setting field names of one agent in listed order; later tests use it to see where an inserted
// setting lands and what a delete leaves.
std::vector<std::string> Fields(const Agent& a) {
  std::vector<std::string> fields;
  for (const Setting& s : a.settings) fields.push_back(s.field);
  return fields;
}

// Returns a reference into file, so the File must outlive the result; callers passing Defaults()
// copy or use it within the same full expression. A missing id throws, which fails the test
// instead of reading past the vector.
const Agent& Find(const File& file, std::string_view id) {
  for (const Agent& a : file.agents) {
    if (a.id == id) return a;
  }
  throw std::logic_error("no agent " + std::string(id));
}

// Builds a setting that passes ValidateSetting: string type, a title, and flag delivery with an
// argument. The validation tests each change a single field of it, so exactly one rule trips.
Setting NewSetting(std::string id, std::string agent, std::string field) {
  Setting s;
  s.id = std::move(id);
  s.agent = std::move(agent);
  s.field = std::move(field);
  s.type = "string";
  s.title = "T";
  s.delivery = "flag";
  s.delivery_arg = "--x";
  return s;
}

// ---- The built-in catalog ----

TEST(DefaultsTest, TwentyAgentsInOrderAndValid) {
  File file = Defaults();
  // The schema version of the defaults matches kSchemaVersion.
  EXPECT_EQ(file.schema_version, 1);
  EXPECT_THAT(Ids(file.agents),
              ElementsAre("claude", "codex", "gemini", "opencode", "pi", "mistral-vibe", "amp",
                          "agy", "cline", "copilot", "cursor", "devin", "droid", "grok", "kiro",
                          "letta", "maki", "muse", "qodercli", "qwen"));
  // Streaming the error into the failure message names the rule that broke when the defaults stop
  // validating.
  EXPECT_FALSE(ValidateFile(file)) << ValidateFile(file);
  EXPECT_EQ(file.models.size(), 9u);
  // Index 4 is the first model entry of the second agent, so this also pins the file order of the
  // model list.
  EXPECT_EQ(file.models[4], (Model{"agent-model-codex-gpt-5.6", "codex", "gpt-5.6"}));

  const Agent& claude = Find(file, "claude");
  EXPECT_THAT(Fields(claude), ElementsAre("model", "effort", "permissionMode", "title", "prompt"));
  // Index 2 of the first agent's settings, with the field order checked just above.
  EXPECT_EQ(claude.settings[2].id, "agent-setting-claude-permission-mode");
  EXPECT_EQ(claude.settings[2].default_value, "default");
  EXPECT_TRUE(claude.transcript);
  EXPECT_EQ(Find(file, "cursor").binary, "cursor-agent");
  EXPECT_EQ(Find(file, "kiro").binary, "kiro-cli");
  EXPECT_THAT(Find(file, "pi").list_models, ElementsAre("--list-models"));

  // Each call is a value of its own.
  file.agents[0].settings[1].choices.clear();
  // The choices were cleared on the earlier copy only; a fresh call still lists all five effort
  // levels, so Defaults shares no vectors between calls.
  EXPECT_THAT(Defaults().agents[0].settings[1].choices,
              ElementsAre("low", "medium", "high", "xhigh", "max"));
}

// Schema output for the first agent under two kinds, plus an agent with no settings, which yields
// no schema at all.
TEST(DefaultsTest, ClaudeSchemaUnderHostAndAppended) {
  const Agent claude = Find(Defaults(), "claude");
  const std::vector<std::string> models = {"claude-opus-5", "claude-sonnet-5"};
  // Under Host the title setting is left out entirely. The passed model names become the model
  // enum, and "default" appears only on the setting that has a default_value.
  EXPECT_EQ(
      agentspec::Schema(claude, models, agentspec::Host),
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("model":{"type":"string","title":"Model","description":"Which Claude model the session runs. Leave unset for the CLI's own choice.","enum":["claude-opus-5","claude-sonnet-5"]},)"
      R"("effort":{"type":"string","title":"Reasoning effort","description":"How much reasoning the model spends per turn.","enum":["low","medium","high","xhigh","max"]},)"
      R"("permissionMode":{"type":"string","title":"Permission mode","description":"How the session asks before acting. bypassPermissions skips all prompts.","enum":["default","plan","acceptEdits","dontAsk","auto","bypassPermissions"],"default":"default"},)"
      R"("prompt":{"type":"string","title":"Initial prompt","description":"Optional task to start the session with.","format":"textarea"}}})");
  // Appended leaves out the prompt field. With an empty model list the model property carries no
  // enum of those names.
  std::optional<std::string> appended = agentspec::Schema(claude, {}, agentspec::Appended);
  ASSERT_TRUE(appended.has_value());
  EXPECT_THAT(*appended, HasSubstr(R"("permissionMode":)"));
  EXPECT_THAT(*appended, Not(HasSubstr(R"("prompt":)")));
  EXPECT_THAT(*appended, Not(HasSubstr(R"("enum":["claude-opus-5")")));

  EXPECT_EQ(agentspec::Schema(Find(Defaults(), "amp"), models, agentspec::Host), std::nullopt);
}

TEST(DefaultsTest, BuiltInArgumentLists) {
  const File file = Defaults();
  // Each case pairs a launch request and a kind with the exact argv and environment Deliver should
  // build. kinds binds to the Host or Appended constant.
  const struct {
    const char* agent;
    agentspec::Launch launch;
    const agentspec::Kinds& kinds;
    std::vector<std::string> args;
    std::optional<std::map<std::string, std::string>> env;
  } cases[] = {
      {"claude",
       {.model = "claude-opus-5",
        .session_id = "S1",
        .title = "fix login",
        .config = R"({"prompt":"Fix it","permissionMode":"plan","effort":"high"})"},
       agentspec::Host,
       {"--session-id", "S1", "--model", "claude-opus-5", "--effort", "high", "--permission-mode",
        "plan", "--name", "fix login", "Fix it"},
       std::nullopt},
      {"claude",
       {.model = "claude-opus-5",
        .session_id = "S1",
        .title = "fix login",
        .config = R"({"prompt":"Fix it"})",
        .resume = true},
       agentspec::Host,
       {"--resume", "S1", "--model", "claude-opus-5"},
       std::nullopt},
      {"codex",
       {.config = R"({"reasoningEffort":"high","sandbox":"read-only","prompt":"P"})"},
       agentspec::Appended,
       {"-c", "model_reasoning_effort=high", "-s", "read-only"},
       std::nullopt},
      {"gemini",
       {.model = "gemini-2.5-flash", .config = R"({"prompt":"hello","approvalMode":"yolo"})"},
       agentspec::Appended,
       {"--model", "gemini-2.5-flash", "--approval-mode", "yolo", "-i", "hello"},
       std::nullopt},
      {"mistral-vibe",
       {.model = "devstral", .config = R"({"autoApprove":true,"prompt":"go"})"},
       agentspec::Host,
       {"--auto-approve", "go"},
       {{{"VIBE_ACTIVE_MODEL", "devstral"}}}},
      {"mistral-vibe", {.config = R"({"autoApprove":false})"}, agentspec::Host, {}, std::nullopt},
  };
  // SCOPED_TRACE labels a failure with the agent, since two agents have more than one case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // Host order for the first agent: session id, model, effort, permission mode, name, then the
    // prompt as the last positional argument. With resume set, --resume replaces --session-id and
    // the title and prompt are not passed.
    agentspec::Command cmd = agentspec::Deliver(Find(file, c.agent), c.launch, c.kinds);
    EXPECT_EQ(cmd.args, c.args);
    // nullopt means Deliver adds no environment, which differs from an empty map. The agent at
    // index 5 is the one that receives its model through a variable instead of a flag.
    EXPECT_EQ(cmd.env, c.env);
  }
}

// ---- The file ----

TEST(LoadTest, MissingFileIsWrittenFromTheBuiltIns) {
  base::TempDir dir;
  // The data folder does not exist yet, so Load must create the parent folders before writing.
  const auto path = dir.path() / "data" / "agents.json";
  base::Result<std::unique_ptr<Store>> first = Store::Load(path);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)->Agents().size(), 20u);

  base::Result<std::string> text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  // The written file is byte for byte the encoding of the defaults, so Encode's formatting decides
  // what lands on disk.
  EXPECT_EQ(*text, Encode(Defaults()));
  EXPECT_TRUE(text->starts_with("{\n  \"schemaVersion\": 1,\n  \"agents\": [\n    {\n"));
  EXPECT_TRUE(text->ends_with("}\n"));
  // The encoded defaults contain neither of these two keys.
  EXPECT_THAT(*text, Not(HasSubstr("ruleSetId")));
  EXPECT_THAT(*text, Not(HasSubstr("zorvaneTool")));
  EXPECT_THAT(*text, HasSubstr(R"("listModels": [
        "models"
      ],)"));

  // The second Load finds the file and reads it back instead of writing the defaults.
  base::Result<std::unique_ptr<Store>> second = Store::Load(path);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)->Agents(), Defaults().agents);
  EXPECT_EQ((*second)->ListModelsFor("claude"), (*first)->ListModelsFor("claude"));
  base::Result<std::string> again = base::ReadFile(path);
  EXPECT_EQ(*again, *text);  // loading never rewrites
}

TEST(LoadTest, WritesNullForAbsentLists) {
  // The encoded defaults decode to an equal File, so encoding loses nothing the records hold.
  const std::string text = Encode(Defaults());
  base::Result<File> back = Decode(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, Defaults());
  // Eighteen agents without list arguments; 14 plain agents with no settings;
  // choices absent on 6 model, 2 title, 5 prompt and 1 auto-approve settings.
  auto count = [&text](std::string_view needle) {
    size_t n = 0;
    // Restarting the search at at + 1 counts every start position of the needle, each match once.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  };
  // Twenty agents minus the two that carry list-model arguments gives 18.
  EXPECT_EQ(count(R"("listModels": null)"), 18u);
  EXPECT_EQ(count(R"("settings": [])"), 14u);
  // 6 + 2 + 5 + 1 settings without choices, giving 14.
  EXPECT_EQ(count(R"("choices": null)"), 14u);
}

TEST(LoadTest, RefusesBadFiles) {
  const std::string good = Encode(Defaults());
  auto with = [&good](std::string_view from, std::string_view to) {
    std::string text = good;
    // Replaces only the first match, so each edit lands on the first agent, setting or model. That
    // is why the expected paths name agents[0] and models[0].
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string text;
    const char* want;  // %s stands for the path
  } cases[] = {
      {"empty file", "", "parsing %s: "},
      {"unknown top-level key", with("\"models\": [", "\"extra\": 1, \"models\": ["),
       "parsing %s: json: unknown field \"extra\""},
      {"unknown key in a setting", with("\"deliveryKey\": \"\"", "\"deliveryKey\": \"\", \"x\": 1"),
       "parsing %s: json: unknown field \"agents[0].settings[0].x\""},
      {"unknown key in a model entry",
       with("\"model\": \"claude-opus-5\"", "\"model\": \"claude-opus-5\", \"tag\": \"\""),
       "parsing %s: json: unknown field \"models[0].tag\""},
      {"wrong type", with("\"transcript\": true", "\"transcript\": \"yes\""),
       "parsing %s: json: field \"agents[0].transcript\": "},
      {"a second value", good + "{}", "parsing %s: unexpected data after the catalog"},
      {"a form feed after the object is no JSON space", good + "\f",
       "parsing %s: unexpected data after the catalog"},
      {"nor is a no-break space", good + "\u00a0", "parsing %s: unexpected data after the catalog"},
      {"no schema version", with("\"schemaVersion\": 1,", ""), "%s: missing schemaVersion"},
      {"schema version 0", with("\"schemaVersion\": 1", "\"schemaVersion\": 0"),
       "%s: missing schemaVersion"},
      {"schema version 2", with("\"schemaVersion\": 1", "\"schemaVersion\": 2"),
       "%s: schema version 2 is newer than this build's 1"},
      {"schema version past 32 bits", with("\"schemaVersion\": 1", "\"schemaVersion\": 4294967297"),
       "%s: schema version 4294967297 is newer than this build's 1"},
      {"invalid content", with("\"display\": \"Codex\"", "\"display\": \" \""),
       "%s: invalid agent setting: agent \"codex\" needs a display name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const auto path = dir.path() / "agents.json";
    // WriteFile returns an Error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(base::WriteFile(path, c.text));
    base::Result<std::unique_ptr<Store>> store = Store::Load(path);
    ASSERT_FALSE(store.ok());
    // Sprintf puts the path into %s, so each message must name the file it failed on.
    EXPECT_THAT(store.error().message(), HasSubstr(base::Sprintf(c.want, path)));
    base::Result<std::string> after = base::ReadFile(path);
    EXPECT_EQ(*after, c.text);  // never repaired
  }
}

TEST(LoadTest, LenientWhereTheFormatAllows) {
  base::TempDir dir;
  const auto path = dir.path() / "agents.json";
  // Empty lists, omitted optional keys and whitespace after the object are all accepted on load.
  ASSERT_FALSE(base::WriteFile(path, R"({"schemaVersion":1,"agents":[
    {"id":"a","binary":"a","display":"A","listModels":[],"settings":[
      {"id":"s","agent":"a","field":"f","type":"string","title":"F","choices":[],
       "delivery":"positional"}]}]}
  )"));
  base::Result<std::unique_ptr<Store>> store = Store::Load(path);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_THAT((*store)->ListModels(), IsEmpty());
  // The next save writes the empty lists as absent.
  ASSERT_FALSE((*store)->InsertModel({"m1", "a", "x"}));
  base::Result<std::string> text = base::ReadFile(path);
  EXPECT_THAT(*text, HasSubstr(R"("listModels": null)"));
  EXPECT_THAT(*text, HasSubstr(R"("choices": null)"));
}

// ---- Validation ----

TEST(ValidateTest, Messages) {
  // Starts from the valid NewSetting and applies one change, so each case breaks one rule.
  auto setting = [](std::function<void(Setting&)> change) {
    Setting s = NewSetting("s1", "a", "f");
    change(s);
    return s;
  };
  const struct {
    const char* name;
    base::Error err;
    const base::Error& sentinel;
    const char* want;
  } cases[] = {
      {"agent id", ValidateAgent({.id = " ", .binary = "b", .display = "D"}), ErrInvalid,
       "invalid agent setting: an agent needs an id"},
      {"binary", ValidateAgent({.id = "a", .binary = "", .display = "D"}), ErrInvalid,
       "invalid agent setting: agent \"a\" needs a binary to run"},
      {"display", ValidateAgent({.id = "a", .binary = "b", .display = "\t"}), ErrInvalid,
       "invalid agent setting: agent \"a\" needs a display name"},
      {"setting id", ValidateSetting(setting([](Setting& s) { s.id = ""; })), ErrInvalid,
       "invalid agent setting: a setting needs an id"},
      {"field", ValidateSetting(setting([](Setting& s) { s.field = " "; })), ErrInvalid,
       "invalid agent setting: setting \"s1\" needs a config field name"},
      {"title", ValidateSetting(setting([](Setting& s) { s.title = ""; })), ErrInvalid,
       "invalid agent setting: setting \"s1\" needs a title"},
      {"type", ValidateSetting(setting([](Setting& s) { s.type = "String"; })), ErrInvalid,
       "invalid agent setting: setting \"s1\" has value type \"String\", which is neither "
       "\"string\" nor \"boolean\""},
      {"role", ValidateSetting(setting([](Setting& s) { s.role = "effort"; })), ErrInvalid,
       "invalid agent setting: setting \"s1\" has role \"effort\", which the daemon does not "
       "know"},
      {"flag without a name", ValidateSetting(setting([](Setting& s) {
         s.delivery = "env";
         s.delivery_arg = " ";
       })),
       ErrInvalid,
       "invalid agent setting: setting \"s1\" delivers by \"env\", which needs a flag or variable "
       "name"},
      {"assign without a key", ValidateSetting(setting([](Setting& s) { s.delivery = "assign"; })),
       ErrInvalid,
       "invalid agent setting: setting \"s1\" delivers by \"assign\", which needs both a flag and "
       "a key to assign"},
      {"unknown delivery", ValidateSetting(setting([](Setting& s) { s.delivery = ""; })),
       ErrInvalid,
       "invalid agent setting: setting \"s1\" delivers by \"\", which is not a delivery the "
       "daemon knows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // base::Is checks that the detailed error still wraps its sentinel, so callers can branch on
    // the kind of failure.
    EXPECT_TRUE(base::Is(c.err, c.sentinel));
    EXPECT_EQ(c.err.message(), c.want);
  }
  // Positional delivery needs no flag or variable name, so an empty argument is valid there.
  EXPECT_FALSE(ValidateSetting(setting([](Setting& s) {
    s.delivery = "positional";
    s.delivery_arg = "";
  })));
}

TEST(ValidateTest, FileMessages) {
  const struct {
    const char* name;
    std::function<void(File&)> change;
    const base::Error& sentinel;
    const char* want;
  } cases[] = {
      {"duplicate agent", [](File& f) { f.agents.push_back(f.agents[6]); }, ErrDuplicate,
       "that agent or setting already exists: agent \"amp\""},
      {"tool name clash", [](File& f) { f.agents[6].zorvane_tool = "claude"; }, ErrDuplicate,
       "that agent or setting already exists: Zorvane tool \"claude\""},
      {"setting under the wrong agent", [](File& f) { f.agents[0].settings[1].agent = "codex"; },
       ErrInvalid,
       "invalid agent setting: setting \"agent-setting-claude-effort\" names agent \"codex\" but "
       "is listed under \"claude\""},
      {"setting id twice",
       [](File& f) { f.agents[1].settings[1].id = "agent-setting-claude-effort"; }, ErrDuplicate,
       "that agent or setting already exists: setting \"agent-setting-claude-effort\""},
      {"field twice", [](File& f) { f.agents[0].settings[1].field = "model"; }, ErrDuplicate,
       "that agent or setting already exists: claude already has a \"model\" setting"},
      {"model of no agent", [](File& f) { f.models[2].agent = "nobody"; }, ErrUnknownAgent,
       "no such agent: model \"agent-model-claude-haiku-4-5\" belongs to \"nobody\""},
      {"model id twice", [](File& f) { f.models[3].id = f.models[0].id; }, ErrModelDuplicate,
       "that model is already offered for this agent: id \"agent-model-claude-opus-5\""},
      {"model twice", [](File& f) { f.models[3].model = "claude-opus-5"; }, ErrModelDuplicate,
       "that model is already offered for this agent: claude offers \"claude-opus-5\" twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Defaults per case keeps one case's change from leaking into the next.
    File file = Defaults();
    c.change(file);
    base::Error err = ValidateFile(file);
    EXPECT_TRUE(base::Is(err, c.sentinel));
    EXPECT_EQ(err.message(), c.want);
  }
}

// ---- The store ----

class StoreTest : public ::testing::Test {
 protected:
  // The file is missing, so Load writes the defaults; every store test starts with the twenty
  // built-in agents both in memory and on disk.
  void SetUp() override {
    path_ = dir_.path() / "agents.json";
    base::Result<std::unique_ptr<Store>> store = Store::Load(path_);
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = std::move(*store);
  }
  // The store as a fresh Load of its file sees it.
  File OnDisk() {
    base::Result<std::string> text = base::ReadFile(path_);
    // Not checked for ok: the tests rely on every save producing a file that Decode accepts.
    base::Result<File> file = Decode(*text);
    return *file;
  }

  base::TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, AgentEdits) {
  Agent added{.id = "mine", .binary = "mine", .display = "Mine"};
  added.settings = {NewSetting("x", "mine", "f")};
  ASSERT_FALSE(store_->InsertAgent(added));
  EXPECT_THAT(store_->AgentByID("mine")->settings, IsEmpty());  // settings come one by one
  // A new agent goes to the end of the catalog order.
  EXPECT_EQ(OnDisk().agents.back().id, "mine");

  base::Error dup = store_->InsertAgent({.id = "mine", .binary = "b", .display = "D"});
  EXPECT_EQ(dup.message(), "that agent or setting already exists: agent \"mine\"");
  // Another agent may not reuse a tool name that an existing agent already has, even with a new
  // id.
  base::Error tool =
      store_->InsertAgent({.id = "other", .binary = "b", .zorvane_tool = "claude", .display = "D"});
  EXPECT_TRUE(base::Is(tool, ErrDuplicate));
  EXPECT_THAT(tool.message(), HasSubstr("Zorvane tool \"claude\""));

  // Update keeps the stored settings and the agent's place.
  Agent claude = *store_->AgentByID("claude");
  claude.display = "Claude";
  claude.settings.clear();
  ASSERT_FALSE(store_->UpdateAgent(claude));
  EXPECT_EQ(store_->Agents()[0].display, "Claude");
  // The first agent still has its five settings although the update passed none.
  EXPECT_EQ(store_->Agents()[0].settings.size(), 5u);
  EXPECT_EQ(OnDisk().agents[0].display, "Claude");
  EXPECT_TRUE(
      base::Is(store_->UpdateAgent({.id = "nope", .binary = "b", .display = "D"}), ErrNotFound));
  // An empty id fails as invalid rather than not found, so validation runs before the lookup.
  EXPECT_TRUE(base::Is(store_->UpdateAgent({.id = "", .binary = "b", .display = "D"}), ErrInvalid));

  ASSERT_FALSE(store_->DeleteAgent("codex"));
  EXPECT_EQ(store_->Agent("codex"), std::nullopt);
  EXPECT_THAT(store_->ListModelsFor("codex"), IsEmpty());
  // Deleting the second agent also removes its three model entries: nine minus three leaves six.
  EXPECT_EQ(OnDisk().models.size(), 6u);
  // A second delete of the same id reports not found, with the id in the message.
  EXPECT_EQ(store_->DeleteAgent("codex").message(), "agent description not found: agent \"codex\"");
}

TEST_F(StoreTest, SettingEdits) {
  EXPECT_EQ(store_->InsertSetting(NewSetting("n", "nobody", "f")).message(),
            "no such agent: \"nobody\"");
  // Setting ids are unique across the whole catalog, not only within one agent.
  EXPECT_EQ(store_->InsertSetting(NewSetting("agent-setting-codex-model", "amp", "f")).message(),
            "that agent or setting already exists: setting \"agent-setting-codex-model\"");
  // Within one agent a field name may appear once.
  EXPECT_EQ(store_->InsertSetting(NewSetting("n", "claude", "effort")).message(),
            "that agent or setting already exists: claude already has a \"effort\" setting");
  ASSERT_FALSE(store_->InsertSetting(NewSetting("n", "amp", "f")));
  EXPECT_THAT(Fields(*store_->Agent("amp")), ElementsAre("f"));

  // An update never moves a setting to another agent.
  Setting moved = NewSetting("n", "codex", "g");
  ASSERT_FALSE(store_->UpdateSetting(moved));
  EXPECT_EQ(store_->SettingByID("n")->agent, "amp");
  EXPECT_EQ(store_->SettingByID("n")->field, "g");

  Setting clash = *store_->SettingByID("agent-setting-claude-effort");
  clash.field = "model";
  // An update that changes a field to one the agent already has is refused as a duplicate.
  EXPECT_TRUE(base::Is(store_->UpdateSetting(clash), ErrDuplicate));
  clash.field = "effort";
  clash.title = " ";
  EXPECT_TRUE(base::Is(store_->UpdateSetting(clash), ErrInvalid));
  // An update needs an existing setting id; it never inserts.
  EXPECT_TRUE(base::Is(store_->UpdateSetting(NewSetting("zz", "amp", "f")), ErrNotFound));

  ASSERT_FALSE(store_->DeleteSetting("agent-setting-claude-effort"));
  EXPECT_THAT(Fields(*store_->Agent("claude")),
              ElementsAre("model", "permissionMode", "title", "prompt"));
  EXPECT_EQ(store_->SettingByID("agent-setting-claude-effort").error().message(),
            "agent description not found: setting \"agent-setting-claude-effort\"");
  EXPECT_EQ(OnDisk().agents[0].settings.size(), 4u);
}

TEST_F(StoreTest, ModelEdits) {
  EXPECT_EQ(store_->InsertModel({"m", "nobody", "x"}).message(), "no such agent: \"nobody\"");
  EXPECT_EQ(store_->InsertModel({"agent-model-codex-gpt-5.5", "amp", "x"}).message(),
            "that model is already offered for this agent: id \"agent-model-codex-gpt-5.5\"");
  // A duplicate model on insert carries the bare sentinel message with no detail added.
  base::Error twice = store_->InsertModel({"m", "codex", "gpt-5.5"});
  EXPECT_EQ(twice.message(), ErrModelDuplicate.message());
  EXPECT_TRUE(base::Is(twice, ErrModelDuplicate));
  ASSERT_FALSE(store_->InsertModel({"m", "amp", "gpt-5.5"}));  // another agent may offer it

  base::Result<Model> updated = store_->UpdateModel("m", "gpt-6");
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(*updated, (Model{"m", "amp", "gpt-6"}));
  // Renaming a model to one its agent already offers fails with the offending name in the message.
  EXPECT_EQ(store_->UpdateModel("agent-model-codex-gpt-5.5", "gpt-5.4").error().message(),
            "that model is already offered for this agent: codex already offers \"gpt-5.4\"");
  // Renaming an entry to its own current name succeeds, so the duplicate check skips the entry
  // being updated.
  EXPECT_TRUE(store_->UpdateModel("agent-model-codex-gpt-5.5", "gpt-5.5").ok());
  EXPECT_TRUE(base::Is(store_->UpdateModel("none", "x").error(), ErrModelNotFound));

  EXPECT_THAT(store_->Models("amp"), ElementsAre("gpt-6"));
  ASSERT_FALSE(store_->DeleteModel("m"));
  EXPECT_THAT(store_->Models("amp"), IsEmpty());
  EXPECT_TRUE(base::Is(store_->DeleteModel("m"), ErrModelNotFound));
  // After the insert, the update and the delete, the file holds exactly the default model list
  // again.
  EXPECT_EQ(OnDisk().models, Defaults().models);
}

TEST_F(StoreTest, ListModelsSortsByAgentKeepingFileOrder) {
  File file = Defaults();
  // Models deliberately out of agent order, with two entries of one agent apart from each other.
  file.models = {{"c1", "codex", "b"}, {"a1", "claude", "z"}, {"c2", "codex", "a"}};
  std::unique_ptr<Store> store = Store::NewMemory(file);
  EXPECT_THAT(store->ListModels(),
              ElementsAre(Model{"a1", "claude", "z"}, Model{"c1", "codex", "b"},
                          Model{"c2", "codex", "a"}));
  EXPECT_THAT(store->ListModelsFor("codex"),
              ElementsAre(Model{"c1", "codex", "b"}, Model{"c2", "codex", "a"}));
  // Models gives the model names in the same per-agent file order.
  EXPECT_THAT(store->Models("codex"), ElementsAre("b", "a"));
}

TEST_F(StoreTest, FailedSaveChangesNothing) {
  // Nothing can be created under /proc, even as root.
  base::Result<std::unique_ptr<Store>> loaded = Store::Load("/proc/tv-no-such-folder/agents.json");
  ASSERT_FALSE(loaded.ok());
  // A failed first write fails Load with the cause wrapped in this prefix.
  EXPECT_THAT(loaded.error().message(), HasSubstr("writing the default agent catalog: "));

  // The data folder becomes a plain file, so no write can happen.
  base::TempDir other;
  const auto path = other.path() / "data" / "agents.json";
  base::Result<std::unique_ptr<Store>> store = Store::Load(path);
  ASSERT_TRUE(store.ok());
  // Replacing the folder with a plain file makes every later save fail, while the loaded store
  // stays in memory.
  ASSERT_FALSE(base::RemoveAll(other.path() / "data"));
  ASSERT_FALSE(base::WriteFile(other.path() / "data", "not a folder"));
  // EXPECT_TRUE here means an error came back.
  EXPECT_TRUE((*store)->InsertModel({"m", "amp", "x"}));
  EXPECT_TRUE((*store)->DeleteAgent("claude"));
  // Neither failed mutation shows in memory: the model was not added and the deleted agent is
  // still there.
  EXPECT_THAT((*store)->Models("amp"), IsEmpty());
  EXPECT_TRUE((*store)->Agent("claude").has_value());
}

TEST(MemoryStoreTest, ValidatesButNeverWrites) {
  base::TempDir dir;
  std::unique_ptr<Store> store = Store::NewMemory(Defaults());
  EXPECT_TRUE(base::Is(store->InsertModel({"m", "nobody", "x"}), ErrUnknownAgent));
  ASSERT_FALSE(store->InsertModel({"m", "amp", "x"}));
  EXPECT_THAT(store->Models("amp"), ElementsAre("x"));
  ASSERT_FALSE(store->DeleteAgent("amp"));
  EXPECT_EQ(store->Agents().size(), 19u);
  // Nothing appeared in the temporary folder or the working directory, so a memory store never
  // touches a file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(std::filesystem::exists("agents.json"));
}

TEST(StoreConcurrencyTest, ReadersAndWritersInterleave) {
  base::TempDir dir;
  base::Result<std::unique_ptr<Store>> loaded = Store::Load(dir.path() / "agents.json");
  ASSERT_TRUE(loaded.ok());
  Store& store = **loaded;
  {
    // jthread joins when the block ends, so the counts below are read only after all writers have
    // finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < 20; ++i) {
          const std::string id = base::Sprintf("m-%d-%d", t, i);
          EXPECT_FALSE(store.InsertModel({id, "amp", id}));
          // A thread has always inserted at least one entry by this point, so the list can never
          // be empty.
          EXPECT_FALSE(store.Models("amp").empty());
          EXPECT_EQ(store.Agents().size(), 20u);
        }
      });
    }
  }
  // Four threads times twenty inserts gives 80; no insert was lost between threads.
  EXPECT_EQ(store.Models("amp").size(), 80u);
  base::Result<std::unique_ptr<Store>> again = Store::Load(dir.path() / "agents.json");
  ASSERT_TRUE(again.ok());
  // A fresh Load sees all 80, so the last save written holds every insert.
  EXPECT_EQ((*again)->Models("amp").size(), 80u);
}

}  // namespace
}  // namespace tv::agentcatalog
