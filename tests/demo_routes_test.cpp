// End to end: the provider wiring of `tessavine serve -demo` and the
// project, workstream and session routes over it.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiclient/apiclient.h"
#include "base/jsonutil.h"
#include "base/testing.h"
#include "fixture/daemon.h"
#include "fixture/test_daemon.h"

namespace tv {
namespace {

using ::testing::StartsWith;

using e2e::Answer;

// Runs a TestDaemon in demo mode over the temporary home; the daemon is started in the
// constructor, so each test checks it with ASSERT_TRUE(d) before sending requests.
class DemoDaemon : public e2e::TestDaemon {
 public:
  explicit DemoDaemon(const base::TempDir& home) {
    e2e::DaemonOptions options;
    options.demo = true;
    Start(home.path().string(), options);
  }
};

TEST(DemoRoutesTest, DemoProviderReportsTheSeededSessionsFromTheStart) {
  base::TempDir home;
  DemoDaemon d(home);
  ASSERT_TRUE(d);
  // The first reconcile pass ran before the daemon served: the demo
  // provider's sessions are in the first answer.
  base::Json release = d.Project("proj-release-tools");
  ASSERT_TRUE(release.is_object()) << d.Do("GET", "/api/projects").body;
  size_t sessions = 0;
  // Adds up the sessions of every workstream; a project with no workstreams gives 0 and fails the
  // check below.
  for (const base::Json& ws : release["workstreams"]) sessions += ws["sessions"].size();
  EXPECT_GT(sessions, 0u);

  Answer providers = d.Do("GET", "/api/providers");
  EXPECT_EQ(providers.status, 200);
  // In demo mode exactly one provider is listed, and its id is "fake".
  ASSERT_EQ(providers.json().size(), 1u) << providers.body;
  EXPECT_EQ(providers.json()[0]["id"], "fake");
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

TEST(DemoRoutesTest, NormalModeHasTheFactoriesProvidersNotTheDemo) {
  base::TempDir home;
  // Starts with default options, so demo mode is off.
  base::Result<std::unique_ptr<e2e::Daemon>> d = e2e::Daemon::Start(home.path().string());
  ASSERT_TRUE(d.ok()) << d.error().message();
  {
    // The client and the response live in this block, so they are destroyed before Stop runs.
    apiclient::Client client = apiclient::New((*d)->state().address, (*d)->token());
    base::Result<std::unique_ptr<apiclient::Response>> res =
        client.Do(base::Background(), "GET", "/api/providers");
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ((*res)->status(), 200);
    base::Result<std::string> body = (*res)->ReadAll();
    ASSERT_TRUE(body.ok());
    // These are substring checks on the raw body, so the second one depends on compact JSON with
    // no space after the colon.
    EXPECT_THAT(*body, ::testing::Not(::testing::HasSubstr("\"fake\"")));
    EXPECT_THAT(*body, ::testing::HasSubstr("\"id\":\"local\""));
  }
  EXPECT_EQ((*d)->Stop(), 0) << (*d)->Stderr();
}


TEST(DemoRoutesTest, SessionLifecycleAndBusyWorkstreamRemoval) {
  base::TempDir home;
  std::filesystem::create_directories(home.path() / "work");
  DemoDaemon d(home);
  ASSERT_TRUE(d);
  Answer added = d.Do("POST", "/api/projects",
                      base::DumpJson({{"path", (home.path() / "work").string()}}));
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string project = added.json().value("id", "");
  // A newly added project comes with exactly one workstream, and its sessions are created under
  // that workstream.
  ASSERT_EQ(added.json()["workstreams"].size(), 1u) << added.body;  // the default one
  const std::string ws = added.json()["workstreams"][0].value("id", "");
  const std::string ws_path = "/api/projects/" + project + "/workstreams/" + ws;

  // Creating a session answers 202 at once with a placeholder id starting "starting-"; the real
  // session shows up later.
  Answer created = d.Do("POST", ws_path + "/sessions", R"({"providerId":"fake","optionId":"claude"})");
  ASSERT_EQ(created.status, 202) << created.body;
  EXPECT_THAT(created.json().value("id", ""), StartsWith("starting-"));

  // The demo session replaces its placeholder.
  std::string session;
  // Gives the state of session id, or an empty string when no workstream lists it.
  auto session_state = [&](const std::string& id) {
    for (const base::Json& w : d.Project(project).value("workstreams", base::Json::array()))
      for (const base::Json& s : w.value("sessions", base::Json::array()))
        if (s.value("id", "") == id) return s.value("state", "");
    return std::string();
  };
  // Polls until some session id starts with "sess-fake-"; if several match, the last one listed is
  // kept.
  ASSERT_TRUE(base::WaitUntil([&] {
    for (const base::Json& w : d.Project(project).value("workstreams", base::Json::array()))
      for (const base::Json& s : w.value("sessions", base::Json::array()))
        if (s.value("id", "").rfind("sess-fake-", 0) == 0) session = s.value("id", "");
    return !session.empty();
  }));

  // Start answers 204 before the session is running, so the state is polled afterwards.
  EXPECT_EQ(d.Do("POST", ws_path + "/sessions/" + session + "/start").status, 204);
  ASSERT_TRUE(base::WaitUntil([&] { return session_state(session) == "running"; }));

  // Without force, removing a workstream that has a running session is refused with 409, the
  // reason and the running sessions.
  Answer busy = d.Do("DELETE", ws_path);
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(busy.json()["reason"], "sessionsRunning");
  ASSERT_EQ(busy.json()["sessions"].size(), 1u) << busy.body;
  EXPECT_EQ(busy.json()["sessions"][0]["id"], session);

  // With force=true the same removal succeeds, so the workstream id must no longer be listed.
  EXPECT_EQ(d.Do("DELETE", ws_path + "?force=true").status, 204);
  for (const base::Json& w : d.Project(project).value("workstreams", base::Json::array()))
    EXPECT_NE(w.value("id", ""), ws);
  EXPECT_EQ(d.daemon().Stop(), 0) << d.daemon().Stderr();
}

}  // namespace
}  // namespace tv
