/*
 * Drives the project, provider, workstream and session routes end to end over real HTTP against a
 * daemon API built in process. World sets up a private HOME holding a git repository, a plain
 * folder and a file, a store with git detection, and a provider registry and Service according to
 * its With mode, then binds the server on a free local port. Most tests run tables of Rows through
 * Check, which compares the status and, when given, the exact body; ErrorBody builds the error
 * JSON the routes write. Work the Service does in the background, such as session start, is
 * awaited by polling the store with WaitUntil.
 */
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/http/server.h"
#include "api/route_testing.h"
#include "base/command.h"
#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "domain/domain.h"
#include "git/git.h"
#include "git/git_testing.h"
#include "persist/persist.h"
#include "provider/errors.h"
#include "provider/fake/fake.h"
#include "provider/registry.h"
#include "provider/service.h"
#include "store/store.h"

namespace tv::api {
namespace {

using ::testing::MatchesRegex;

// Put into Deps as the API token, and passed with every request Do sends, so requests are
// authorized.
constexpr const char* kProviderToken = "provider-routes-token";

// NoCreate is a workstream provider that is available but creates nowhere.
class NoCreate final : public provider::WorkstreamProvider {
 public:
  base::Result<bool> Available(const base::Context&) override { return true; }
  // Refuses every project, so a project offered only this provider has no creator and
  // workstream-providers answers null.
  bool CanCreate(const base::Context&, const provider::ProjectRef&) override { return false; }
  base::Result<domain::Workstream> Create(const base::Context&,
                                          const provider::CreateRequest&) override {
    return provider::ErrCannotCreate;
  }
  std::string ID() const override { return "core"; }
  std::string Label() const override { return "Nowhere"; }
  base::Error Remove(const base::Context&, const provider::ProjectRef&, const domain::Workstream&,
                     const provider::RemoveOptions&) override {
    return {};
  }
  base::RawJson Schema(const base::Context&, const provider::ProjectRef&) override { return {}; }
};

// kService registers the fake demo provider as both workstream and session provider; kNoService
// leaves deps.providers null; kNothingCreates builds a Service whose only added provider is
// NoCreate.
enum class With { kService, kNoService, kNothingCreates };

// World is a daemon's API in process: a home folder of its own (HOME and the
// data directory), a real git repository "repo" and a plain folder "plain"
// in it, a project store with git detection, the demo provider beside the
// core provider, a Service over them and an HTTP server.
struct World {
  // Members initialize in declaration order, so dir exists before home and home_env use its path;
  // on destruction dir goes last, after HOME is put back.
  base::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  // HOME points at the temp home, so "~" in request paths resolves to w.home.
  base::ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
  std::shared_ptr<store::Store> store;
  std::shared_ptr<provider::Registry> registry = provider::NewRegistry();
  std::shared_ptr<provider::fake::Provider> demo;
  std::shared_ptr<provider::Service> service;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<httplib::Client> client;

  explicit World(With with = With::kService) {
    git::testing::IsolateGit();
    std::filesystem::create_directories(home / "plain");
    std::filesystem::create_directories(home / "repo");
    // The data directory sits beside home, not in it, so it is not among the folders the tests add
    // as projects.
    persist::SetHomeDir((dir.path() / "data").string());
    // Makes "repo" a git repository on branch main, so adding it yields gitBacked true while
    // "plain" and home yield false.
    base::Command init({"git", "init", "-q", "-b", "main"});
    init.dir = (home / "repo").string();
    EXPECT_FALSE(init.Run(base::Background()));
    // A plain file under home, used for the "path is not a directory" case.
    std::ofstream(home / "file.txt") << "x";
    store = store::New({}, std::make_shared<persist::MemorySaver>(),
                       {store::WithGitDetector(git::NewDetector())});
    if (with == With::kNothingCreates) {
      EXPECT_FALSE(registry->RegisterWorkstreamProvider(std::make_shared<NoCreate>()));
    }
    if (with == With::kService) {
      demo = provider::fake::New({});
      EXPECT_FALSE(registry->RegisterWorkstreamProvider(demo));
      EXPECT_FALSE(registry->RegisterSessionProvider(demo));
    }
    if (with != With::kNoService) {
      // The registry gets the store before the Service is created over both.
      registry->InjectStore(store);
      service = provider::NewService(store, registry, base::Duration::zero());
    }
    // Port 0 lets the system choose a free port; the client connects to whatever server->port()
    // reports.
    auto bound = http::Server::Bind(base::Background(), "127.0.0.1", 0);
    EXPECT_TRUE(bound.ok()) << bound.error();
    server = std::move(*bound);
    Deps deps;
    deps.version = "1.0.0";
    deps.listen_addr = server->addr();
    deps.api_token = kProviderToken;
    deps.store = store;
    deps.providers = service;
    server->Serve(Handler(deps));
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(std::chrono::seconds(30));
  }
  ~World() {
    // The server stops first, so no request handler is still using the Service while it shuts
    // down; the persist home is then reset.
    server.reset();
    if (service) service->Shutdown(base::Background());
    persist::SetHomeDir("");
  }

  httplib::Result Do(const std::string& method, const std::string& path,
                     const std::string& body = "") {
    return testing::Send(*client, kProviderToken, method, path, body);
  }


  // AddProject adds the folder under home as a project and gives its ID.
  std::string AddProject(const std::string& name) {
    httplib::Result res =
        Do("POST", "/api/projects", base::DumpJson({{"path", (home / name).string()}}));
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : "no answer");
    if (!res) return "";
    return base::Json::parse(res->body).value("id", "");
  }
};

std::string ErrorBody(std::string_view message) {
  // Error bodies are the JSON object followed by a newline, which is what exact body matches need.
  return base::DumpJson({{"error", std::string(message)}}) + "\n";
}

struct Row {
  std::string name;
  std::string method, path, body;
  int status;
  std::string want;  // the whole answer; "" when not checked
};

void Check(World& w, const Row& row) {
  // Failures inside a row carry the row's name; the ASSERT ends only this Check call, not the
  // test.
  SCOPED_TRACE(row.name);
  httplib::Result res = w.Do(row.method, row.path, row.body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, row.status) << res->body;
  if (!row.want.empty()) {
    EXPECT_EQ(res->body, row.want);
  }
}

TEST(ProjectRoutesTest, AddProjectChecksThePathAndFillsTheRecord) {
  World w;
  // Both fields are padded with spaces: the path trims to "~", which expands to home, and the name
  // trims to empty, so the folder name is used.
  httplib::Result home = w.Do("POST", "/api/projects", R"({"path":" ~ ","name":"  "})");
  ASSERT_TRUE(home);
  ASSERT_EQ(home->status, 201) << home->body;
  base::Json added = base::Json::parse(home->body);
  EXPECT_THAT(added.value("id", ""), MatchesRegex("proj-[0-9a-f]{16}"));
  EXPECT_EQ(added["path"], w.home.string());
  EXPECT_EQ(added["name"], "home");  // the folder's name when none is given
  EXPECT_EQ(added["state"], "idle");
  EXPECT_EQ(added["gitBacked"], false);
  const std::string home_dir = w.home.string();
  // Rows run in order against the same World; the last one gets 409 because home was already added
  // above.
  for (const Row& row : std::vector<Row>{
           {"not JSON", "POST", "/api/projects", "", 400, ErrorBody("invalid JSON")},
           {"path of the wrong type", "POST", "/api/projects", R"({"path":5})", 400,
            ErrorBody("invalid JSON")},
           {"no path", "POST", "/api/projects", R"({"name":"x"})", 400,
            ErrorBody("path is required")},
           {"relative", "POST", "/api/projects", R"({"path":"src"})", 400,
            ErrorBody("path must be absolute (got \"src\")")},
           {"missing", "POST", "/api/projects", R"({"path":"~/nope"})", 400,
            ErrorBody("path does not exist")},
           {"a file", "POST", "/api/projects", R"({"path":"~/file.txt"})", 400,
            ErrorBody("path is not a directory")},
           {"the same folder again", "POST", "/api/projects", R"({"path":"~/"})", 409,
            ErrorBody("a project already exists for path \"" + home_dir + "\"")},
       }) {
    Check(w, row);
  }
  // Only the home project from the first request exists, so no refused request stored anything.
  EXPECT_EQ(w.store->Projects().size(), 1u);  // refusals changed nothing

  // An unknown key and trailing text after the object still give 201; the name " Repo " is
  // trimmed.
  httplib::Result repo = w.Do("POST", "/api/projects",
                              base::DumpJson({{"path", (w.home / "repo").string()},
                                              {"name", " Repo "},
                                              {"extra", true}}) +
                                  " trailing");
  ASSERT_TRUE(repo);
  ASSERT_EQ(repo->status, 201) << repo->body;
  base::Json second = base::Json::parse(repo->body);
  EXPECT_EQ(second["name"], "Repo");
  EXPECT_EQ(second["gitBacked"], true);
}

TEST(ProjectRoutesTest, ListRenameRefresh) {
  World w;
  const std::string id = w.AddProject("plain");
  // The reconcile after the add may still change the snapshot: read it until
  // it stood still across the request.
  int status = 0;
  std::string content_type, body, snapshot;
  // The store may still change right after the add, so the listing is retried, up to 100 times,
  // until the snapshot is equal before and after the request, which makes the exact body
  // comparison meaningful.
  for (int i = 0; i < 100; ++i) {
    const std::string before = *w.store->Snapshot().data;
    httplib::Result list = w.Do("GET", "/api/projects");
    ASSERT_TRUE(list);
    status = list->status;
    content_type = list->get_header_value("Content-Type");
    body = list->body;
    snapshot = *w.store->Snapshot().data;
    if (before == snapshot) break;
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(content_type, "application/json");
  EXPECT_EQ(body, snapshot);  // the state event's bytes, no newline
  // The rename row trims " Renamed " to "Renamed"; "[1]" is valid JSON yet reported as "invalid
  // JSON" because it is not an object.
  for (const Row& row : std::vector<Row>{
           {"rename", "PATCH", "/api/projects/" + id, R"({"name":" Renamed "})", 204, ""},
           {"rename to blanks", "PATCH", "/api/projects/" + id, R"({"name":"  "})", 400,
            ErrorBody("name must not be empty")},
           {"rename, not JSON", "PATCH", "/api/projects/" + id, "[1]", 400,
            ErrorBody("invalid JSON")},
           {"rename an unknown project", "PATCH", "/api/projects/proj-x", R"({"name":"y"})", 404,
            ErrorBody("project \"proj-x\" not found")},
           {"refresh", "POST", "/api/projects/" + id + "/refresh", "", 204, ""},
           {"refresh an unknown project", "POST", "/api/projects/proj-x/refresh", "", 404,
            ErrorBody("project \"proj-x\" not found")},
       }) {
    Check(w, row);
  }
  EXPECT_EQ(w.store->Project(id)->name, "Renamed");

  // A folder that is gone is told as such, not as one without git.
  const std::string plain = (w.home / "plain").string();
  // The rows act in order on the same folder: the first moves plain away, which frees its path for
  // the second to put a file there.
  const struct {
    const char* fault;
    std::function<void()> gone;
    std::string want;
  } gone_rows[] = {
      {"a folder moved away answered as not git-backed",
       [&] { std::filesystem::rename(plain, (w.home / "moved").string()); },
       "the folder of project \"Renamed\" is gone: stat " + plain + ": no such file or directory"},
      {"a file in the folder's place answered as not git-backed",
       [&] { std::ofstream(plain) << "x"; },
       "the folder of project \"Renamed\" is gone: " + plain + " is not a directory"},
  };
  for (const auto& row : gone_rows) {
    row.gone();
    // The message names "Renamed" because the project was renamed above.
    Check(w, {row.fault, "POST", "/api/projects/" + id + "/refresh", "", 404, ErrorBody(row.want)});
  }
}

TEST(ProjectRoutesTest, Providers) {
  World w;
  const std::string id = w.AddProject("repo");
  httplib::Result described = w.Do("GET", "/api/providers");
  ASSERT_TRUE(described);
  EXPECT_EQ(described->status, 200);
  base::Json list = base::Json::parse(described->body);
  // Only session providers are listed: the demo provider is one, while core is a workstream
  // provider only.
  ASSERT_EQ(list.size(), 1u) << described->body;  // session providers only
  EXPECT_EQ(list[0]["id"], "fake");
  EXPECT_EQ(list[0]["status"]["state"], "available");

  httplib::Result creators = w.Do("GET", "/api/projects/" + id + "/workstream-providers");
  ASSERT_TRUE(creators);
  EXPECT_EQ(creators->status, 200);
  base::Json ids = base::Json::array();
  for (const base::Json& d : base::Json::parse(creators->body)) ids.push_back(d["id"]);
  // The demo provider was registered before the Service was created, so it comes ahead of core.
  EXPECT_EQ(ids, base::Json({"fake", "core"}));  // registration order: core comes with the Service
  Check(w, {"unknown project", "GET", "/api/projects/proj-x/workstream-providers", "", 404,
            ErrorBody("project not found")});
}

TEST(ProjectRoutesTest, NoProviderThatCreatesAnswersNull) {
  World w(With::kNothingCreates);
  const std::string id = w.AddProject("plain");
  // NoCreate refuses this project, so no provider qualifies and the answer is null, not an empty
  // array.
  Check(w, {"none qualifies", "GET", "/api/projects/" + id + "/workstream-providers", "", 200,
            "null\n"});
  // No session provider was registered in this mode, so the list is empty.
  Check(w, {"no session providers", "GET", "/api/providers", "", 200, "[]\n"});
}

TEST(ProjectRoutesTest, WithoutAService) {
  World w(With::kNoService);
  // Without a Service the add goes straight to the store, so the project gets no default
  // workstream.
  const std::string id = w.AddProject("plain");  // straight into the store
  EXPECT_TRUE(w.store->Project(id)->workstreams.empty());
  for (const Row& row : std::vector<Row>{
           {"providers", "GET", "/api/providers", "", 200, "[]\n"},
           {"workstream providers", "GET", "/api/projects/" + id + "/workstream-providers", "",
            200, "[]\n"},
       }) {
    Check(w, row);
  }
}


// SeedProject stores proj-1 at home/repo with its in-place workstream ws-1.
void SeedProject(World& w) {
  domain::Project p;
  p.id = "proj-1";
  p.name = "repo";
  p.path = (w.home / "repo").string();
  p.state = domain::kStateIdle;
  // Written straight into the store, bypassing the API, so the project has known IDs and exactly
  // one in-place workstream on core; an ASSERT here returns from SeedProject only.
  ASSERT_FALSE(w.store->AddProject(p));
  domain::Workstream ws;
  ws.id = "ws-1";
  ws.name = "main";
  ws.provider = "core";
  ws.working_dir = p.path;
  ASSERT_FALSE(w.store->AddWorkstream("proj-1", ws));
}

constexpr const char* kWS = "/api/projects/proj-1/workstreams/ws-1";

// DemoSession creates a demo session on ws-1 through the API and waits
// until the real session replaced the placeholder; it gives its ID.
std::string DemoSession(World& w) {
  // The create answers 202 before the session exists: a "starting-" placeholder sits in the
  // workstream until the real "sess-fake-" session replaces it.
  httplib::Result made =
      w.Do("POST", std::string(kWS) + "/sessions", R"({"providerId":"fake","optionId":"claude"})");
  EXPECT_TRUE(made && made->status == 202) << (made ? made->body : "no answer");
  std::string id;
  EXPECT_TRUE(base::WaitUntil([&] {
    base::Result<domain::Workstream> ws = w.store->Workstream("proj-1", "ws-1");
    if (!ws.ok()) return false;
    for (const domain::Session& s : ws->sessions) {
      // The first real session seen is kept; polling goes on while any placeholder is still
      // present.
      if (s.id.rfind("sess-fake-", 0) == 0 && id.empty()) id = s.id;
      if (s.id.rfind("starting-", 0) == 0) return false;
    }
    return !id.empty();
  }));
  return id;
}

TEST(WorkstreamRoutesTest, CreateDraftRenameOpen) {
  World w;
  SeedProject(w);
  const std::string p = "/api/projects/proj-1";
  httplib::Result made =
      w.Do("POST", p + "/workstreams", R"({"providerId":"fake","name":"  side  ","config":{"branch":"main"}})");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  // Creation is also asynchronous, so the answer carries a "creating-" placeholder ID.
  EXPECT_THAT(base::Json::parse(made->body).value("id", ""), ::testing::StartsWith("creating-"));
  for (const Row& row : std::vector<Row>{
           {"create, empty body", "POST", p + "/workstreams", "", 400, ErrorBody("invalid JSON")},
           {"create in an unknown project", "POST", "/api/projects/proj-x/workstreams", "{}", 404,
            ErrorBody("project not found")},
           {"draft, not JSON", "POST", p + "/workstream-draft", "nope", 400,
            ErrorBody("invalid JSON")},
           {"worktree, blank path", "POST", p + "/worktree-workstreams", R"({"path":"  "})", 400,
            ErrorBody("path must not be empty")},
           {"rename to blanks", "PATCH", kWS, R"({"name":" "})", 400,
            ErrorBody("name must not be empty")},
           {"rename, not JSON", "PATCH", kWS, "", 400, ErrorBody("invalid JSON")},
           {"rename", "PATCH", kWS, R"({"name":" trunk "})", 204, ""},
           {"open-with a blank mode", "POST", std::string(kWS) + "/open-with",
            R"({"mode":"   "})", 400, ErrorBody("mode must not be empty")},
           {"schemas of an unknown workstream", "GET",
            "/api/projects/proj-1/workstreams/ws-x/session-schemas", "", 404,
            ErrorBody("workstream not found")},
       }) {
    Check(w, row);
  }
  EXPECT_EQ(w.store->Workstream("proj-1", "ws-1")->name, "trunk");
  httplib::Result draft = w.Do("POST", p + "/workstream-draft", R"({"providerId":"fake"})");
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->status, 200) << draft->body;
  EXPECT_TRUE(base::Json::parse(draft->body).contains("name")) << draft->body;
  httplib::Result schemas = w.Do("GET", std::string(kWS) + "/session-schemas");
  ASSERT_TRUE(schemas);
  EXPECT_EQ(schemas->status, 200);
  base::Json list = base::Json::parse(schemas->body);
  ASSERT_TRUE(list.is_array()) << schemas->body;
  ASSERT_FALSE(list.empty()) << schemas->body;
  EXPECT_EQ(list[0]["providerId"], "fake");
}

TEST(WorkstreamRoutesTest, ClearStatus) {
  World w;
  SeedProject(w);
  ASSERT_FALSE(w.store->SetStatusMessage("proj-1", "ws-1", "note"));
  // Clearing works on a workstream in normal state and leaves an empty message.
  Check(w, {"clear", "DELETE", std::string(kWS) + "/status", "", 204, ""});
  EXPECT_EQ(w.store->Workstream("proj-1", "ws-1")->status_message, "");
  domain::Workstream failed = *w.store->Workstream("proj-1", "ws-1");
  failed.runtime_state = domain::kRuntimeError;
  failed.status_message = "it broke";
  ASSERT_FALSE(w.store->UpdateWorkstream("proj-1", failed));
  // A workstream in the error state keeps its message: the route refuses with 409 and the store is
  // unchanged.
  Check(w, {"a failed workstream", "DELETE", std::string(kWS) + "/status", "", 409,
            ErrorBody("a failed workstream's message cannot be dismissed; remove the "
                      "workstream instead")});
  EXPECT_EQ(w.store->Workstream("proj-1", "ws-1")->status_message, "it broke");
  Check(w, {"unknown workstream", "DELETE", "/api/projects/proj-1/workstreams/ws-x/status", "",
            404, ErrorBody("workstream \"ws-x\" not found in project \"proj-1\"")});
}

TEST(WorkstreamRoutesTest, RemoveAsksForForceWhileSessionsRun) {
  World w;
  SeedProject(w);
  const std::string id = DemoSession(w);
  Check(w, {"start", "POST", std::string(kWS) + "/sessions/" + id + "/start", "", 204, ""});
  // Removal is only refused while a session runs, so the test waits for the started session to
  // reach running.
  ASSERT_TRUE(base::WaitUntil([&] {
    base::Result<domain::Workstream> ws = w.store->Workstream("proj-1", "ws-1");
    if (!ws.ok()) return false;
    for (const domain::Session& s : ws->sessions)
      if (s.id == id) return s.state == domain::kStateRunning;
    return false;
  }));
  // force=TRUE in upper case does not force, so both paths are refused with 409, listing the
  // running session and its state.
  for (const std::string& path : {std::string(kWS), std::string(kWS) + "?force=TRUE"}) {
    SCOPED_TRACE(path);
    httplib::Result busy = w.Do("DELETE", path, R"({"keepFiles":true})");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 409) << busy->body;
    base::Json body = base::Json::parse(busy->body);
    EXPECT_EQ(body["reason"], "sessionsRunning");
    ASSERT_EQ(body["sessions"].size(), 1u);
    EXPECT_EQ(body["sessions"][0]["id"], id);
    EXPECT_EQ(body["sessions"][0]["state"], "running");
  }
  // force=true in the query removes the workstream even though the body says force false.
  Check(w, {"query forces over the body", "DELETE", std::string(kWS) + "?force=true",
            R"({"force":false,"keepFiles":true})", 204, ""});
  EXPECT_FALSE(w.store->Workstream("proj-1", "ws-1").ok());
}

TEST(SessionRoutesTest, BodiesAndLimits) {
  World w;
  SeedProject(w);
  const std::string id = DemoSession(w);
  const std::string s = std::string(kWS) + "/sessions/" + id;
  auto text_body = [](const std::string& key, size_t size) {
    // {"key":"xxx"} of exactly size bytes.
    std::string head = "{\"" + key + "\":\"";
    // The head and the closing quote and brace are counted, e.g. key "text": head is 9 bytes, so
    // 65536 gives 65525 x's plus 2, exactly 65536.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // The limits are on the whole body: a prompt body of 65536 bytes and a title body of 4096 are
  // accepted, one byte more gives 413; a key body running past 256 bytes is "invalid JSON".
  for (const Row& row : std::vector<Row>{
           {"prompt of the largest size", "POST", s + "/prompt", text_body("text", 65536), 204,
            ""},
           {"prompt one byte over", "POST", s + "/prompt", text_body("text", 65537), 413,
            ErrorBody("text is too large")},
           {"blank prompt", "POST", s + "/prompt", R"({"text":"   "})", 400,
            ErrorBody("text must not be empty")},
           {"prompt with a second value", "POST", s + "/prompt", R"({"text":"a"} {})", 400,
            ErrorBody("invalid JSON")},
           {"key", "POST", s + "/key", R"({"key":"enter"})", 204, ""},
           {"unknown key", "POST", s + "/key", R"({"key":"Enter"})", 400,
            ErrorBody("\"Enter\": unknown key")},
           {"key body closing past 256 bytes", "POST", s + "/key",
            R"({"key":"enter")" + std::string(260, ' ') + "}", 400, ErrorBody("invalid JSON")},
           {"title of the largest size", "PATCH", s, text_body("title", 4096), 204, ""},
           {"title one byte over", "PATCH", s, text_body("title", 4097), 413,
            ErrorBody("title is too large")},
           {"rename with a second value", "PATCH", s, R"({"title":"a"} {})", 400,
            ErrorBody("invalid JSON")},
           {"blank title", "PATCH", s, R"({"title":"  "})", 400,
            ErrorBody("a session title must not be empty")},
           {"title reset", "DELETE", s + "/title", "", 204, ""},
           {"open without a body", "POST", s + "/open", "", 200, ""},
           {"open in a mode the provider lacks", "POST", s + "/open", R"({"mode":" ide "})", 400,
            ErrorBody("unsupported open mode \"ide\"")},
           {"restart, truncated body", "POST", s + "/restart", R"({"config": 5)", 400,
            ErrorBody("invalid JSON")},
           {"launch configuration", "GET", s + "/launch-config", "", 200, ""},
           {"stop in an unknown workstream", "POST",
            "/api/projects/proj-1/workstreams/ws-x/sessions/" + id + "/stop", "", 404,
            ErrorBody("workstream not found")},
           {"create with a second value", "POST", std::string(kWS) + "/sessions",
            R"({"providerId":"fake","optionId":"codex"} [1])", 202, ""},
           {"create, empty body", "POST", std::string(kWS) + "/sessions", "", 400,
            ErrorBody("invalid JSON")},
       }) {
    Check(w, row);
  }
  // A restart with no body at all is accepted with 202 and reports the session as starting.
  httplib::Result restarted = w.Do("POST", s + "/restart");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->status, 202) << restarted->body;
  EXPECT_EQ(base::Json::parse(restarted->body)["state"], "starting");
}

TEST(SessionRoutesTest, WithoutAServiceEveryRouteAnswers503) {
  World w(With::kNoService);
  const std::string s = std::string(kWS) + "/sessions/sess-1";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/projects/proj-1/workstreams"},
           {"POST", "/api/projects/proj-1/default-workstream"},
           {"POST", "/api/projects/proj-1/worktree-workstreams"},
           {"POST", "/api/projects/proj-1/workstream-draft"},
           {"PATCH", kWS},
           {"DELETE", kWS},
           {"POST", std::string(kWS) + "/open"},
           {"POST", std::string(kWS) + "/open-with"},
           {"POST", std::string(kWS) + "/note"},
           {"DELETE", "/api/projects/proj-1"},
           {"POST", std::string(kWS) + "/sessions"},
           {"POST", s + "/stop"},
           {"POST", s + "/start"},
           {"POST", s + "/restart"},
           {"GET", s + "/launch-config"},
           {"POST", s + "/prompt"},
           {"POST", s + "/key"},
           {"PATCH", s},
           {"DELETE", s + "/title"},
           {"DELETE", s},
           {"POST", s + "/open"},
       }) {
    // Every route answers 503 even with an unparsable body, so the missing Service is checked
    // before the body is read.
    Check(w, {method + " " + path, method, path, "not even JSON", 503,
              ErrorBody("no providers are available")});
  }
  // Listing session schemas is the exception: without a Service it answers an empty array.
  Check(w, {"schemas", "GET", std::string(kWS) + "/session-schemas", "", 200, "[]\n"});
}

}  // namespace
}  // namespace tv::api
