/*
 * Tests the version and update routes end to end. Each test starts a real server on a loopback
 * port and talks to it over one kept-alive HTTP client. A test may give the server a scripted
 * updater, which goes into the update service. ScriptedUpdater returns whatever errors and status
 * a test sets and counts its calls. The restart hook is replaced by one that records the
 * executable path under mu_ and signals a condition variable, so a test can wait for the restart
 * the server runs after answering. The cases covered are: no updater, a cached check failure,
 * mapping error kinds to statuses, and a failed restart after a successful answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/api.h"
#include "api/http/server.h"
#include "updater/updater.h"

namespace tv::api {
namespace {

// Set as the server's api_token and sent as a Bearer token by Get and Post; the two must match for
// requests to be accepted.
constexpr const char* kUpdateToken = "version-token";

// ScriptedUpdater answers as a test sets it up.
class ScriptedUpdater final : public updater::Updater {
 public:
  // Counts every call that reaches the updater, so a test can tell when the service answered from
  // a cached result.
  base::Result<updater::Status> Check(const base::Context&) override {
    ++checks;
    if (check_err) return check_err;
    return status;
  }
  base::Error Install(const base::Context&, const updater::Status&, const std::string&) override {
    ++installs;
    return install_err;
  }
  base::Error Supported() override { return supported_err; }

  std::atomic<int> checks = 0;
  std::atomic<int> installs = 0;
  base::Error check_err, install_err, supported_err;
  // By default an update from 1.4.0 to 1.5.0 is offered on the stable channel, which the success
  // tests expect.
  updater::Status status{"stable", "1.4.0", "1.5.0", true, "1.5.0"};
};

class VersionRoutesTest : public ::testing::Test {
 protected:
  // Start serves the API with an updater when up is given.
  void Start(std::shared_ptr<ScriptedUpdater> up) {
    // A kept-alive connection would hold the old server's shutdown.
    client_.reset();
    server_.reset();
    // Port 0 lets the system pick a free port; server_->port() reads it back for the client.
    auto bound = http::Server::Bind(base::Background(), "127.0.0.1", 0);
    ASSERT_TRUE(bound.ok()) << bound.error();
    server_ = std::move(*bound);
    Deps deps;
    deps.version = "1.4.0";
    deps.listen_addr = server_->addr();
    deps.api_token = kUpdateToken;
    if (up) {
      updater::ServiceHooks hooks;
      // A fixed path lets AwaitRestart compare against a known executable instead of the test
      // binary.
      hooks.executable_path = [] { return base::Result<std::string>("/opt/tv/tessavine"); };
      // Runs on the server's thread, hence the lock; it returns whatever restart_err_ the test
      // set.
      hooks.restart = [this](const std::string& exe, const std::vector<std::string>&,
                             const std::vector<std::string>&) {
        std::lock_guard lock(mu_);
        restarted_ = exe;
        restarted_cv_.notify_all();
        return restart_err_;
      };
      deps.updater = updater::NewService(up, hooks);
    }
    server_->Serve(Handler(deps));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // A generous read timeout, so a slow update answer does not fail the request.
    client_->set_read_timeout(std::chrono::seconds(30));
    client_->set_keep_alive(true);  // one connection: requests are served in order
  }
  httplib::Result Get(const std::string& path) {
    return client_->Get(path, {{"Authorization", std::string("Bearer ") + kUpdateToken}});
  }
  httplib::Result Post(const std::string& path) {
    return client_->Post(path, {{"Authorization", std::string("Bearer ") + kUpdateToken}}, "",
                         "application/json");
  }
  std::string Restarted() {
    std::lock_guard lock(mu_);
    return restarted_;
  }
  // AwaitRestart waits (generously) for the restart hook, which the server
  // runs on a thread of its own once the answer has gone out.
  std::string AwaitRestart() {
    std::unique_lock lock(mu_);
    // Returns empty after 30 seconds without a restart, so the test fails on the comparison
    // instead of hanging.
    restarted_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !restarted_.empty(); });
    return restarted_;
  }

  // Declared before the server, so they outlive it: the server's end waits
  // for a restart hook still running, and the hook uses them.
  std::mutex mu_;
  std::condition_variable restarted_cv_;
  std::string restarted_;    // guarded by mu_
  base::Error restart_err_;  // guarded by mu_
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(VersionRoutesTest, WithoutUpdater) {
  Start(nullptr);
  httplib::Result v = Get("/api/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  EXPECT_EQ(v->body,
            "{\"channel\":\"\",\"current\":\"1.4.0\",\"latest\":\"1.4.0\",\"updateAvailable\":false}"
            "\n");
  httplib::Result u = Post("/api/update");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 503);
  EXPECT_EQ(u->body, R"({"error":"self-update is not available"})");
  EXPECT_EQ(u->get_header_value("Content-Type"), "application/json");
}

// The check fails; both GETs get 200 with the error field. checks staying at 1 shows the second
// answer came from the service's cached failure.
TEST_F(VersionRoutesTest, VersionReportsAndCachesAFailedCheck) {
  auto up = std::make_shared<ScriptedUpdater>();
  up->check_err = base::Error::New("dial tcp: connection refused");
  Start(up);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    httplib::Result v = Get("/api/version");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, 200);
    EXPECT_EQ(v->body,
              "{\"channel\":\"\",\"current\":\"1.4.0\",\"latest\":\"1.4.0\",\"updateAvailable\":"
              "false,\"error\":\"release check failed\"}\n");
  }
  EXPECT_EQ(up->checks, 1);
}

TEST_F(VersionRoutesTest, VersionShowsTheStatus) {
  auto up = std::make_shared<ScriptedUpdater>();
  Start(up);
  httplib::Result v = Get("/api/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->body,
            "{\"channel\":\"stable\",\"current\":\"1.4.0\",\"latest\":\"1.5.0\","
            "\"updateAvailable\":true}\n");
}

// Each case starts a fresh server and updater. No case reaches a restart, so Restarted() stays
// empty throughout.
TEST_F(VersionRoutesTest, UpdateFailuresByKind) {
  struct Case {
    std::string what;
    std::function<void(ScriptedUpdater&)> setup;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"unsupported",
       [](ScriptedUpdater& u) {
         // The ErrUnsupported text, "self-update is not supported", becomes the prefix of the
         // body's error message through %w.
         u.supported_err = base::Errorf("%w: unknown release channel %q", updater::ErrUnsupported,
                                        "beta");
       },
       503, R"({"error":"self-update is not supported: unknown release channel \"beta\""})"},
      {"not writable",
       [](ScriptedUpdater& u) {
         u.install_err = base::Errorf("cannot replace: %w", updater::ErrNotWritable);
       },
       409, R"({"error":"cannot replace: not writable"})"},
      {"other", [](ScriptedUpdater& u) { u.install_err = base::Error::New("checksum mismatch"); },
       500, R"({"error":"checksum mismatch"})"},
      {"up to date", [](ScriptedUpdater& u) { u.status.update_available = false; }, 200,
       R"({"updated":false,"version":"1.4.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto up = std::make_shared<ScriptedUpdater>();
    c.setup(*up);
    Start(up);
    httplib::Result u = Post("/api/update");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->status, c.status);
    EXPECT_EQ(u->body, c.body);
    EXPECT_EQ(Restarted(), "");
  }
}

TEST_F(VersionRoutesTest, FailedRestartLeavesOneAnswer) {
  auto up = std::make_shared<ScriptedUpdater>();
  {
    // Set before Start and under mu_, because the hook reads it under the same lock.
    std::lock_guard lock(mu_);
    restart_err_ = base::Error::New("exec /opt/tv/tessavine: permission denied");
  }
  Start(up);
  httplib::Result u = Post("/api/update");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 200);
  EXPECT_EQ(u->body, R"({"updated":true,"version":"1.5.0"})");
  // The restart runs after the answer went out, and its failure changes
  // nothing the client sees: the connection still carries a request.
  EXPECT_EQ(AwaitRestart(), "/opt/tv/tessavine");
  httplib::Result v = Get("/api/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  // Install ran exactly once, even though the restart that followed it failed.
  EXPECT_EQ(up->installs, 1);
}

}  // namespace
}  // namespace tv::api
