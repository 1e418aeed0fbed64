/*
 * Exercises the agent catalog, agent setting, agent model, settings and config routes end to end
 * over real HTTP. Each table row starts its own Served: an API server on a free loopback port,
 * built with or without an in-memory catalog, a settings file in a temp folder and a log level.
 * Because every row gets a fresh server, rows never share state. RunRows sends the row's request
 * and checks the status, optionally the whole body, and chosen JSON pointers, then runs an
 * optional callback against the live server and the parsed answer. The last test turns the
 * settings file's path into a folder to show how failed writes are answered.
 */
#include <httplib.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentcatalog/agentcatalog.h"
#include "api/api.h"
#include "api/http/server.h"
#include "api/route_testing.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/testing.h"
#include "logging/logging.h"
#include "settings/settings.h"

namespace tv::api {
namespace {

constexpr const char* kCatalogToken = "catalog-token";

// Served is one API server over a small catalog and settings in a fresh
// folder; either store can be left out.
struct Served {
  // Declared first, so it is destroyed last and the folder outlives the stores and server that use
  // files inside it.
  base::TempDir dir;
  std::shared_ptr<agentcatalog::Store> catalog;
  std::shared_ptr<settings::Store> settings;
  std::shared_ptr<logging::Level> level;
  std::unique_ptr<http::Server> server;
  // Declared after server, so the client is destroyed before the server it talks to.
  std::unique_ptr<httplib::Client> client;

  // When with_stores is false, catalog, settings and level stay null, so the handlers see no
  // stores and take their 503 or empty-level branches.
  explicit Served(bool with_stores) {
    if (with_stores) {
      agentcatalog::File file;
      file.schema_version = agentcatalog::kSchemaVersion;
      agentspec::Agent alpha;
      alpha.id = "alpha";
      alpha.binary = "alpha";
      alpha.display = "Alpha";
      // alpha has a rule set, a models flag and one setting, which the PATCH rows keep or clear;
      // beta has none and is the target of the delete and create rows.
      alpha.rule_set_id = "rs";
      alpha.list_models = {"--models"};
      agentspec::Setting s1;
      s1.id = "s1";
      s1.agent = "alpha";
      s1.field = "mode";
      s1.type = "string";
      s1.title = "Mode";
      s1.delivery = "flag";
      s1.delivery_arg = "--mode";
      alpha.settings = {s1};
      agentspec::Agent beta;
      beta.id = "beta";
      beta.binary = "beta";
      beta.display = "Beta";
      file.agents = {alpha, beta};
      // The single model entry m1 offers model big for alpha; rows list it, rename it, delete it
      // and collide with it as a duplicate.
      file.models = {{"m1", "alpha", "big"}};
      catalog = agentcatalog::Store::NewMemory(std::move(file));
      // The file does not exist yet in the fresh folder; the GET and PUT rows expect the store
      // loaded here to hold the defaults.
      auto loaded = settings::Load((dir.path() / "settings.json").string());
      EXPECT_TRUE(loaded.ok()) << loaded.error();
      if (loaded.ok()) settings = *loaded;
      // Level 0 is the one GET /api/config reports as info.
      level = logging::NewLevel(0);
    }
    // Port 0 lets the system choose a free port, which the client reads back through
    // server->port().
    auto bound = http::Server::Bind(base::Background(), "127.0.0.1", 0);
    EXPECT_TRUE(bound.ok()) << bound.error();
    server = std::move(*bound);
    Deps deps;
    deps.version = "1.0.0";
    deps.listen_addr = server->addr();
    // The same token Do hands to testing::Send with every request.
    deps.api_token = kCatalogToken;
    deps.agent_catalog = catalog;
    deps.settings = settings;
    deps.log_level = level;
    server->Serve(Handler(deps));
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(std::chrono::seconds(30));
  }

  httplib::Result Do(const std::string& method, const std::string& path, const std::string& body) {
    return testing::Send(*client, kCatalogToken, method, path, body);
  }

};

struct CatalogRow {
  std::string name;
  bool with_stores;
  std::string method, path, body;
  int status;
  std::string exact;  // the whole answer; "" when only the pointers are checked
  // Each pair is a JSON pointer and the value it must hold; kAbsent instead demands that the
  // pointer be missing.
  std::vector<std::pair<std::string, base::Json>> pointers = {};
  // Runs last with the live server, for checks on the stores or for follow-up requests.
  std::function<void(Served&, const base::Json&)> after = {};
};

void RunRows(const std::vector<CatalogRow>& rows) {
  for (const CatalogRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server per row, so a create or delete in one row never changes what the next row
    // sees.
    Served s(row.with_stores);
    httplib::Result res = s.Do(row.method, row.path, row.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status) << res->body;
    if (!row.exact.empty()) {
      // The server ends each JSON answer with a newline, so exact omits it.
      EXPECT_EQ(res->body, row.exact + "\n");
    }
    // Parsed without exceptions: an empty body becomes null and one that is not JSON becomes
    // discarded, so a pointer check fails instead of throwing.
    base::Json answer =
        res->body.empty() ? base::Json() : base::Json::parse(res->body, nullptr, false);
    for (const auto& [pointer, want] : row.pointers) {
      base::Json::json_pointer p(pointer);
      if (want.is_discarded()) {
        EXPECT_FALSE(answer.contains(p)) << pointer << " in " << res->body;
        continue;
      }
      ASSERT_TRUE(answer.contains(p)) << pointer << " in " << res->body;
      EXPECT_EQ(answer[p], want) << pointer;
    }
    if (row.after) row.after(s, answer);
  }
}

// Absent marks a pointer that must not be in the answer.
const base::Json kAbsent = base::Json(base::Json::value_t::discarded);

// Agent rows show trimmed ids, binaries and display names, and dropped blank list items. They also
// show empty fields reported per JSON pointer, 409 on a taken id, and the same invalid JSON answer
// for broken syntax and for a wrong member type.
TEST(AgentRoutesTest, Agents) {
  RunRows({
      {"list",
       true,
       "GET",
       "/api/agents",
       "",
       200,
       "",
       {{"/agents/0/id", "alpha"}, {"/agents/0/settings/0/id", "s1"}, {"/agents/1/id", "beta"}}},
      {"create",
       true,
       "POST",
       "/api/agents",
       R"({"id":" gamma ","binary":" g ","display":"Gamma","listModels":[" a ",""],"transcript":true})",
       201,
       "",
       {{"/id", "gamma"},
        {"/binary", "g"},
        {"/listModels", {"a"}},
        {"/transcript", true},
        {"/settings", base::Json::array()},
        {"/ruleSetId", kAbsent}},
       [](Served& s, const base::Json&) { EXPECT_TRUE(s.catalog->Agent("gamma")); }},
      {"create, one empty field", true, "POST", "/api/agents",
       R"({"id": " x ", "binary": "", "display": "X"})", 400,
       R"({"error":"an agent needs an id, a binary and a display name","fields":{"/binary":"must not be empty"}})"},
      {"create, nothing given", true, "POST", "/api/agents", "{}", 400,
       R"({"error":"an agent needs an id, a binary and a display name","fields":{"/binary":"must not be empty","/display":"must not be empty","/id":"must not be empty"}})"},
      {"create, taken id", true, "POST", "/api/agents",
       R"({"id":"alpha","binary":"a","display":"A","zorvaneTool":"other"})", 409,
       R"({"error":"that agent or setting already exists: agent \"alpha\""})"},
      {"create, not JSON", true, "POST", "/api/agents", "{", 400, R"({"error":"invalid JSON"})"},
      {"create, wrong type", true, "POST", "/api/agents", R"({"id":5})", 400,
       R"({"error":"invalid JSON"})"},
      {"update clears the rule set with an empty string",
       true,
       "PATCH",
       "/api/agents/alpha",
       R"({"ruleSetId":""})",
       200,
       "",
       {{"/ruleSetId", kAbsent}, {"/settings/0/id", "s1"}},
       [](Served& s, const base::Json&) { EXPECT_EQ(s.catalog->Agent("alpha")->rule_set_id, ""); }},
      {"update keeps the rule set on null",
       true,
       "PATCH",
       "/api/agents/alpha",
       R"({"ruleSetId":null,"display":" Alpha 2 "})",
       200,
       "",
       {{"/ruleSetId", "rs"}, {"/display", "Alpha 2"}}},
      {"update clears a list left empty; the id stays",
       true,
       "PATCH",
       "/api/agents/alpha",
       R"({"listModels":["  ",""],"id":"other"})",
       200,
       "",
       {{"/id", "alpha"}, {"/listModels", nullptr}},
       [](Served& s, const base::Json&) {
         // The id in the PATCH body is ignored: no agent named other appears, and alpha keeps its
         // id while its list of models is cleared.
         EXPECT_FALSE(s.catalog->Agent("other"));
         EXPECT_TRUE(s.catalog->Agent("alpha")->list_models.empty());
       }},
      {"update with an empty binary", true, "PATCH", "/api/agents/alpha", R"({"binary":" "})", 400,
       R"({"error":"an agent needs a binary and a display name","fields":{"/binary":"must not be empty"}})"},
      {"update an unknown agent", true, "PATCH", "/api/agents/nope", "{}", 404,
       R"({"error":"agent description not found: agent \"nope\""})"},
      {"delete",
       true,
       "DELETE",
       "/api/agents/beta",
       "",
       204,
       "",
       {},
       [](Served& s, const base::Json&) { EXPECT_FALSE(s.catalog->Agent("beta")); }},
      {"delete an unknown agent", true, "DELETE", "/api/agents/nope", "", 404,
       R"({"error":"agent description not found: agent \"nope\""})"},
      {"no catalog", false, "POST", "/api/agents", "{", 503,
       R"({"error":"the agent descriptions are unavailable"})"},
  });
}

// Setting rows show trimmed choices with blanks dropped and a type of string when none is given.
// They also show an unknown agent answered 400 rather than 404, a second setting of one agent
// field answered 409, and a PATCH that cannot move a setting to another agent.
TEST(AgentRoutesTest, Settings) {
  RunRows({
      {"create",
       true,
       "POST",
       "/api/agent-settings",
       R"({"agent":" beta ","field":"effort","title":"Effort","delivery":"flag","deliveryArg":"--effort","choices":[" lo ",""," hi"]})",
       201,
       "",
       {{"/agent", "beta"}, {"/type", "string"}, {"/choices", {"lo", "hi"}}},
       [](Served& s, const base::Json& answer) {
         // A created setting's id is agent-setting- followed by 16 characters, 14 + 16 = 30 in
         // all, and the catalog can look it up by that id.
         std::string id = answer.value("id", "");
         EXPECT_EQ(id.rfind("agent-setting-", 0), 0u) << id;
         EXPECT_EQ(id.size(), std::string("agent-setting-").size() + 16);
         EXPECT_TRUE(s.catalog->SettingByID(id).ok());
       }},
      {"create without an agent", true, "POST", "/api/agent-settings", R"({"field":"x"})", 400,
       R"({"error":"a setting needs the agent it belongs to","fields":{"/agent":"must not be empty"}})"},
      {"create for an unknown agent", true, "POST", "/api/agent-settings",
       R"({"agent":"ghost","field":"x","title":"X","delivery":"flag","deliveryArg":"--x"})", 400,
       R"({"error":"no such agent: \"ghost\""})"},
      {"create a second setting of a field", true, "POST", "/api/agent-settings",
       R"({"agent":"alpha","field":"mode","title":"M","delivery":"flag","deliveryArg":"--mode"})",
       409, ""},
      {"update keeps the agent",
       true,
       "PATCH",
       "/api/agent-settings/s1",
       R"({"agent":"beta","title":" Run mode "})",
       200,
       "",
       {{"/agent", "alpha"}, {"/title", "Run mode"}},
       [](Served& s, const base::Json&) {
         EXPECT_EQ(s.catalog->SettingByID("s1")->title, "Run mode");
       }},
      {"update an unknown setting", true, "PATCH", "/api/agent-settings/nope", "{}", 404,
       R"({"error":"agent description not found: setting \"nope\""})"},
      {"delete", true, "DELETE", "/api/agent-settings/s1", "", 204, ""},
      {"no catalog", false, "DELETE", "/api/agent-settings/s1", "", 503,
       R"({"error":"the agent descriptions are unavailable"})"},
  });
}

// Model rows show trimmed model names, 409 for a model already offered to the same agent, blank
// agent and model reported per field, and a PATCH that keeps the entry's agent.
TEST(AgentRoutesTest, Models) {
  RunRows({
      {"list", true, "GET", "/api/agent-models", "", 200,
       R"({"entries":[{"id":"m1","agent":"alpha","model":"big"}]})"},
      {"create",
       true,
       "POST",
       "/api/agent-models",
       R"({"agent":"beta","model":" small "})",
       201,
       "",
       {{"/agent", "beta"}, {"/model", "small"}},
       [](Served& s, const base::Json& answer) {
         EXPECT_EQ(answer.value("id", "").rfind("agent-model-", 0), 0u);
         // The new entry joins m1, making two.
         EXPECT_EQ(s.catalog->ListModels().size(), 2u);
       }},
      {"create a model already offered", true, "POST", "/api/agent-models",
       R"({"agent":"alpha","model":"big"})", 409,
       R"({"error":"that model is already offered for this agent"})"},
      {"create for an unknown agent", true, "POST", "/api/agent-models",
       R"({"agent":"ghost","model":"big"})", 400, R"({"error":"no such agent: \"ghost\""})"},
      {"create with nothing", true, "POST", "/api/agent-models", R"({"agent":" "})", 400,
       R"({"error":"a catalog entry needs an agent and a model","fields":{"/agent":"must not be empty","/model":"must not be empty"}})"},
      {"update ignores the agent", true, "PATCH", "/api/agent-models/m1",
       R"({"agent":"beta","model":" huge "})", 200,
       R"({"id":"m1","agent":"alpha","model":"huge"})"},
      {"update to a blank model", true, "PATCH", "/api/agent-models/m1", R"({"model":" "})", 400,
       R"({"error":"model must not be empty","fields":{"/model":"must not be empty"}})"},
      {"update an unknown entry", true, "PATCH", "/api/agent-models/nope", R"({"model":"x"})", 404,
       ""},
      {"delete",
       true,
       "DELETE",
       "/api/agent-models/m1",
       "",
       204,
       "",
       {},
       [](Served& s, const base::Json&) { EXPECT_TRUE(s.catalog->ListModels().empty()); }},
      {"no catalog", false, "GET", "/api/agent-models", "", 503,
       R"({"error":"the model catalog is unavailable"})"},
  });
}

// Gives the exact body a settings answer must have, without the trailing newline that RunRows adds
// back.
std::string Encoded(const settings::Settings& s) { return base::DumpJson(settings::ToJson(s)); }

// The PUT rows show unknown members and a null projects member accepted, and type mismatches such
// as 2.5 or "1" for a number refused as an invalid request body. Range refusals from validation
// carry their own message.
TEST(SettingsRoutesTest, PutSettings) {
  settings::Settings styled = settings::Defaults();
  styled.notifications.style = "in-app";
  RunRows({
      {"{} stores the defaults with the terminal entry",
       true,
       "PUT",
       "/api/settings",
       "{}",
       200,
       Encoded(settings::Defaults()),
       {{"/openWith/entries/0/id", "terminal"}},
       [](Served& s, const base::Json&) {
         EXPECT_EQ(s.settings->Get(), settings::Defaults());
         // Reloading from the file shows the defaults were written to disk, not only held in
         // memory.
         auto reloaded = settings::Load(s.settings->path());
         ASSERT_TRUE(reloaded.ok()) << reloaded.error();
         EXPECT_EQ((*reloaded)->Get(), settings::Defaults());
       }},
      {"one notification field, the rest defaults", true, "PUT", "/api/settings",
       R"({"notifications":{"style":"in-app"},"unknown":1,"projects":null})", 200, Encoded(styled)},
      {"an open-with list without the terminal entry gets it back",
       true,
       "PUT",
       "/api/settings",
       R"({"openWith":{"entries":[{"id":"code","label":"Code","command":"code ."}]}})",
       200,
       "",
       {},
       [](Served&, const base::Json& answer) {
         const base::Json& entries = answer["openWith"]["entries"];
         // The body's one entry plus the terminal entry make two; value's default of true makes a
         // code entry without inTerminal fail the check.
         ASSERT_EQ(entries.size(), 2u) << answer.dump();
         bool terminal = false, code = false;
         for (const base::Json& e : entries) {
           terminal = terminal || e.value("id", "") == "terminal";
           code = code || (e.value("id", "") == "code" && e.value("inTerminal", true) == false);
         }
         EXPECT_TRUE(terminal && code) << entries.dump();
       }},
      {"not JSON", true, "PUT", "/api/settings", "nope", 400,
       R"({"error":"invalid request body"})"},
      {"a fraction for a whole number", true, "PUT", "/api/settings",
       R"({"sessions":{"previewLines":2.5}})", 400, R"({"error":"invalid request body"})"},
      {"a string for a number", true, "PUT", "/api/settings",
       R"({"providers":{"refreshIntervalSec":"1"}})", 400, R"({"error":"invalid request body"})"},
      {"refused by validation, the old settings stay",
       true,
       "PUT",
       "/api/settings",
       R"({"sessions":{"previewLines":0}})",
       400,
       "",
       {{"/error", "sessions.previewLines must be between 1 and 24, got 0"}},
       [](Served& s, const base::Json&) {
         // A follow-up GET shows the refused PUT left the stored settings at their defaults.
         httplib::Result got = s.Do("GET", "/api/settings", "");
         ASSERT_TRUE(got);
         EXPECT_EQ(got->body, Encoded(settings::Defaults()) + "\n");
       }},
      {"no settings store", false, "PUT", "/api/settings", "nope", 503,
       R"({"error":"settings are not available"})"},
      {"get", true, "GET", "/api/settings", "", 200, Encoded(settings::Defaults())},
      {"get without a store", false, "GET", "/api/settings", "", 503,
       R"({"error":"settings are not available"})"},
  });
}

// Config rows show level names trimmed and case-folded, WARNING mapped to warn, a missing value
// refused with the list of names, and a number refused as a bad body.
TEST(SettingsRoutesTest, Config) {
  RunRows({
      {"get", true, "GET", "/api/config", "", 200, R"({"logLevel":"info"})"},
      {"get without a level", false, "GET", "/api/config", "", 200, R"({"logLevel":""})"},
      {"warning in capitals with blanks",
       true,
       "PATCH",
       "/api/config",
       R"({"logLevel":" WARNING "})",
       200,
       R"({"logLevel":"warn"})",
       {},
       [](Served& s, const base::Json&) {
         // The store keeps the level's name alongside the numeric level now in force.
         EXPECT_EQ(s.level->level(), 4);
         EXPECT_EQ(s.settings->LogLevel(), "warn");
       }},
      {"verbose", true, "PATCH", "/api/config", R"({"logLevel":"verbose"})", 200,
       R"({"logLevel":"verbose"})"},
      {"no value",
       true,
       "PATCH",
       "/api/config",
       "{}",
       400,
       R"j({"error":"invalid log level \"\" (want verbose, debug, info, warn, or error)"})j",
       {},
       [](Served& s, const base::Json&) { EXPECT_EQ(s.level->level(), 0); }},
      {"not a string", true, "PATCH", "/api/config", R"({"logLevel":4})", 400,
       R"({"error":"invalid request body"})"},
      {"no level", false, "PATCH", "/api/config", "nope", 503,
       R"({"error":"log level is not configurable"})"},
  });
}

// A settings change whose write failed is no success: the answer says why,
// and what it kept.
TEST(SettingsRoutesTest, AWriteThatFailedIsAnsweredSo) {
  // fault names the wrong behaviour the row rules out, and want is the error text after the
  // temporary file's name is masked.
  const struct {
    const char* fault;
    std::string method, path, body, want;
    std::function<void(Served&)> after;
  } rows[] = {
      {"a log level answered 200 though not saved, or rolled back", "PATCH", "/api/config",
       R"({"logLevel":"debug"})",
       "log level set to debug but not saved: renaming temp file: rename %s: is a directory; "
       "it stays in memory and the daemon keeps trying to save it",
       [](Served& s) {
         // Even though the write failed, the PATCH took effect in memory, and the store flags the
         // level as unsaved.
         EXPECT_EQ(s.level->level(), logging::LevelDebug) << "the level is in force";
         EXPECT_EQ(s.settings->LogLevel(), "debug");
         EXPECT_TRUE(s.settings->Unsaved());
       }},
      {"settings answered without why", "PUT", "/api/settings",
       R"({"sessions":{"previewLines":5}})",
       "could not persist settings: renaming temp file: rename %s: is a directory",
       [](Served& s) {
         // The failed PUT leaves the defaults in force and nothing pending to save.
         EXPECT_EQ(s.settings->Get(), settings::Defaults()) << "the old settings stay";
         EXPECT_FALSE(s.settings->Unsaved());
       }},
  };
  // Each row gets its own server and folder, so the directory made for one row does not carry over
  // to the other.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    Served s(true);
    // A folder where the file goes makes every write fail.
    ASSERT_FALSE(base::MkdirAll(s.settings->path(), 0700));
    httplib::Result res = s.Do(row.method, row.path, row.body);
    ASSERT_TRUE(res);
    // Both kinds of failed write are answered 500, whatever was kept.
    EXPECT_EQ(res->status, 500) << res->body;
    const std::string error = base::Json::parse(res->body).value("error", "");
    // The temporary file's name is random: only its folder is fixed.
    const std::string renamed =
        std::regex_replace(error, std::regex(R"(rename \S+ \S+: )"), "rename %s: ");
    EXPECT_EQ(renamed, row.want);
    row.after(s);
  }
}

}  // namespace
}  // namespace tv::api
