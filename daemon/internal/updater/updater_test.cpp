#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/testing.h"
#include "updater/internal.h"

namespace tv::updater {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// One archive member; type chooses between a regular file and a symbolic link.
struct Entry {
  std::string name;
  std::string content;
  mode_t type = AE_IFREG;  // AE_IFLNK: content is the link target
};

// TarGz builds a gzip-compressed tar archive in memory.
std::string TarGz(const std::vector<Entry>& entries) {
  std::string out;
  // The write callback appends each compressed block to out, so the archive is complete in memory
  // once archive_write_close has flushed the gzip stream.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    // Every member gets mode 0755, whatever its type.
    archive_entry_set_perm(entry, 0755);
    if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.content.c_str());
      // A link carries no data, so its size is 0 and no archive_write_data call follows for it.
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// ReleaseServer is a download server on 127.0.0.1 inside the test.
class ReleaseServer {
 public:
  ReleaseServer() {
    // Every GET path is counted and its User-Agent recorded before answering; a Special handler
    // for the path wins over a Put file, and any other path gets a 404.
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(httplib::Response&)> special;
      {
        std::lock_guard lock(mu_);
        hits_[req.path]++;
        agents_.push_back(req.get_header_value("User-Agent"));
        auto s = specials_.find(req.path);
        // The handler is copied out and run after the lock is released, because handlers may call
        // Put, which takes mu_ again.
        if (s != specials_.end()) special = s->second;
        auto it = files_.find(req.path);
        if (!special && it != files_.end()) {
          res.set_content(it->second, "application/octet-stream");
          return;
        }
      }
      if (special) return special(res);
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
    });
    // The server binds a free loopback port and listens on its own thread; the constructor spins
    // until it runs, so the first request cannot race startup.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    // stop ends listen_after_bind, which lets the join return.
    svr_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void Special(const std::string& path, std::function<void(httplib::Response&)> fn) {
    std::lock_guard lock(mu_);
    specials_[path] = std::move(fn);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  int TotalHits() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [p, c] : hits_) n += c;
    return n;
  }
  std::vector<std::string> Agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }
  // Release publishes a stable release holding a "tessavine" with content.
  void Release(const std::string& version, const std::string& content) {
    std::string archive = TarGz({{"tessavine", content}});
    // The archive bears the name the updater asks for on the platform this test was built for.
    std::string name = ArtifactName(BuildGoos(), BuildGoarch()).value();
    Put("/releases/latest", version + "\n");
    Put("/releases/" + version + "/" + name, archive);
    // A decoy line for another file comes first, so the updater has to search for its artifact
    // rather than take line one.
    Put("/releases/" + version + "/checksums.txt",
        base::SHA256Hex("other") + "  other.tar.gz\n" + base::SHA256Hex(archive) + "  " + name +
            "\n");
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::function<void(httplib::Response&)>> specials_;
  std::map<std::string, int> hits_;
  std::vector<std::string> agents_;
};

// A stable build at version (1.4.0 unless given) with a short commit, fetching from url.
Config Stable(const std::string& url, const std::string& version = "1.4.0") {
  return Config{version, "8f507bd", "stable", url};
}

std::string Artifact() { return ArtifactName(BuildGoos(), BuildGoarch()).value(); }

// An executable to replace, in a folder of its own.
struct Target {
  base::TempDir dir;
  std::string path = (dir.path() / "tessavine").string();
  // chmod sets the exact mode after writing, so tests can compare the mode after the swap with the
  // one set here.
  explicit Target(mode_t mode = 0755) {
    EXPECT_FALSE(base::WriteFile(path, "old program", mode));
    chmod(path.c_str(), mode);
  }
  std::string Content() const { return base::ReadFile(path).value_or("<missing>"); }
  // Anything besides the executable counts as a leftover, such as an abandoned temporary file.
  std::vector<std::string> Others() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "tessavine") out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(LayoutTest, TrailingSlashOfBaseURLIsDropped) {
  ReleaseServer server;
  server.Put("/releases/latest", "1.5.0\n");
  server.Put("/rolling/latest", std::string(40, 'a'));
  // The base URL ends in "/"; the expected URLs below show it is joined without a double slash.
  auto up = NewChannelUpdater(Stable(server.url() + "/"));
  const Source& stable = *up->sources.at("stable");
  const Source& rolling = *up->sources.at("rolling");
  EXPECT_EQ(stable.AssetURL("1.5.0", "tessavine-darwin-amd64.tar.gz"),
            server.url() + "/releases/1.5.0/tessavine-darwin-amd64.tar.gz");
  EXPECT_EQ(rolling.AssetURL("1.5.0", "tessavine-darwin-amd64.tar.gz"),
            server.url() + "/rolling/tessavine-darwin-amd64.tar.gz");
  EXPECT_EQ(stable.Latest(base::Background()).value_or("?"), "1.5.0");
  EXPECT_EQ(rolling.Latest(base::Background()).value_or("?"), std::string(40, 'a'));
  // One hit shows the stable Latest made a single request.
  EXPECT_EQ(server.Hits("/releases/latest"), 1);
  // Every request, stable or rolling, carries the fixed updater User-Agent.
  for (const std::string& agent : server.Agents()) EXPECT_EQ(agent, "tessavine-self-update");
}

TEST(LatestTest, StableAndRollingFiles) {
  struct Case {
    std::string channel, body, want, err;
  };
  // Mixed case on the server is expected back lowercased.
  std::string hash40 = "8F507BD" + std::string(33, 'c');
  std::vector<Case> cases = {
      {"stable", "1.5.0\n", "1.5.0", ""},
      {"stable", "1.5.0-rc.2", "1.5.0-rc.2", ""},
      {"stable", "v1.5.0", "", "did not name a release version"},
      {"stable", "1.05.0", "", "did not name a release version"},
      {"stable", "1.5", "", "did not name a release version"},
      {"stable", "1.5.0-preview.1", "", "did not name a release version"},
      {"rolling", hash40, base::ToLowerASCII(hash40), ""},
      {"rolling", std::string(39, 'a'), "", "did not name a commit"},
      {"rolling", std::string(39, 'a') + "g", "", "did not name a commit"},
  };
  ReleaseServer server;
  auto up = NewChannelUpdater(Stable(server.url()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.body);
    // The same server is reused: each case overwrites its channel's latest file before asking.
    server.Put("/" + std::string(c.channel == "stable" ? "releases" : "rolling") + "/latest",
               c.body);
    base::Result<std::string> got = up->sources.at(c.channel)->Latest(base::Background());
    if (c.err.empty()) {
      EXPECT_EQ(got.value_or("<error>"), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      std::string url = server.url() + (c.channel == "stable" ? "/releases" : "/rolling") + "/latest";
      // The error names the exact latest URL, then the reason.
      EXPECT_EQ(got.error().message(), url + " " + c.err);
    }
  }
}

TEST(FetchTest, NotFoundNamesStatusLine) {
  ReleaseServer server;
  auto up = NewChannelUpdater(Stable(server.url()));
  // The server holds no files, so the latest request gets a 404 and the status line appears in the
  // error.
  base::Result<Status> st = up->Check(base::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "resolve latest stable build: " + server.url() +
                                      "/releases/latest returned 404 Not Found");
}

TEST(FetchTest, StalledBodyTripsIdleWatchdog) {
  ReleaseServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The handler sends one byte and then blocks, so the client sees a body that stops arriving.
  server.Special("/stall", [&](httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      std::unique_lock lock(mu);
      // The wait is bounded at 20 seconds so the server thread ends even if the client never gives
      // up.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
      return false;
    });
  });
  // The watchdog's clock leaps 31 seconds once the first byte arrived.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  Fetcher f;
  f.now = [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(*offset); };
  base::Error err = f.Get(base::Background(), server.url() + "/stall", [&](std::string_view) {
    *offset = 31;
    return base::Error();
  });
  {
    // Releasing the blocked handler lets the server shut down in its destructor.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  EXPECT_EQ(err.message(), "no data received for 30s");
}

// A server that holds its headers back until released: the client must end
// the wait itself, by its header time-out or by cancellation.
TEST(FetchTest, WaitForHeadersEndsByTimeoutOrCancel) {
  // In both runs the server holds its headers; the timeout run moves the clock 31 seconds past the
  // 30-second header limit, the cancel run cancels ctx, and either must end the client's wait
  // before the 20-second handler bound.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "timeout");
    ReleaseServer server;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    auto offset = std::make_shared<std::atomic<int64_t>>(0);
    auto [ctx, cancel_fn] = base::WithCancel(base::Background());
    server.Special("/hold", [&, offset, cancel_fn = cancel_fn](httplib::Response& res) {
      // The request has arrived: end the client's wait, then hold the answer.
      if (cancel) {
        cancel_fn();
      } else {
        *offset = 31;
      }
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
      res.set_content("late", "text/plain");
    });
    Fetcher f;
    f.now = [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(*offset); };
    base::Error err = f.Get(ctx, server.url() + "/hold", [](std::string_view) {
      return base::Error();
    });
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    if (cancel) {
      EXPECT_TRUE(base::Is(err, base::Canceled)) << err;
    } else {
      EXPECT_EQ(err.message(), "timeout awaiting response headers");
    }
  }
}

TEST(FetchTest, RefusesPlainHTTPAwayFromLoopback) {
  struct Case {
    std::string url;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"http://example.com/releases/latest", false},
                                         {"ftp://127.0.0.1/x", false},
                                         {"http://127.0.0.1:1/x", true},
                                         {"http://[::1]:1/x", true},
                                         {"http://localhost/x", true},
                                         {"https://example.com/x", true}}) {
    SCOPED_TRACE(c.url);
    base::Error err = CheckURL(c.url);
    EXPECT_EQ(!err, c.ok) << err;
    if (!c.ok) {
      EXPECT_THAT(err.message(), HasSubstr(c.url));
    }
  }
  // Through Check, the refusal of a plain http base URL surfaces in the error with the refused
  // URL.
  auto up = NewChannelUpdater(Stable("http://example.com"));
  base::Result<Status> st = up->Check(base::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("refusing http://example.com/releases/latest"));
}

TEST(FetchTest, RedirectToPlainHTTPIsRefused) {
  ReleaseServer server;
  server.Special("/releases/latest", [&](httplib::Response& res) {
    // The redirect goes to plain http on loopback, which a direct request would accept; redirects
    // are held to https.
    res.set_redirect(server.url() + "/elsewhere");
  });
  server.Put("/elsewhere", "1.5.0");
  auto up = NewChannelUpdater(Stable(server.url()));
  base::Result<Status> st = up->Check(base::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("refusing redirect from " + server.url() +
                                              "/releases/latest to " + server.url() + "/elsewhere"));
  // Zero hits shows the redirect target was never requested.
  EXPECT_EQ(server.Hits("/elsewhere"), 0);
}

TEST(VersionTest, Order) {
  struct Case {
    std::string current, latest;
    int want;
  };
  // The cases pin down the order: numeric fields, a pre-release below its release, alpha before
  // beta before rc, numeric pre-release parts (rc.2 before rc.10), a "v" prefix and whitespace
  // ignored, and a development version below both 0.0.1 and 0.0.0.
  for (const Case& c : std::vector<Case>{
           {"1.2.9", "1.2.10", -1},
           {"1.2.10", "1.2.9", 1},
           {"1.3.0-rc.1", "1.3.0", -1},
           {"1.3.0", "1.3.0-rc.1", 1},
           {"1.3.0-alpha.2", "1.3.0-beta.1", -1},
           {"1.3.0-beta.1", "1.3.0-rc.1", -1},
           {"1.3.0-rc.2", "1.3.0-rc.10", -1},
           {"v1.3.0", "1.3.0", 0},
           {" 1.3.0\n", "1.3.0", 0},
           {"0.0.0-d8a507zo", "0.0.1", -1},
           {"0.0.0-d8a507zo", "0.0.0", -1},
       }) {
    SCOPED_TRACE(c.current + " vs " + c.latest);
    EXPECT_EQ(CompareVersions(c.current, c.latest), c.want);
  }
}

TEST(VersionTest, CommitsEqualAndShortBuild) {
  std::string full = "8f507bd" + std::string(33, '1');
  // Commits match by prefix regardless of case and of a "-dirty" suffix; an empty or "unknown"
  // commit never matches.
  EXPECT_TRUE(CommitsEqual("8F507BD-dirty", full));
  EXPECT_TRUE(CommitsEqual(full, "8f507bd"));
  EXPECT_FALSE(CommitsEqual("", full));
  EXPECT_FALSE(CommitsEqual("unknown", full));
  EXPECT_FALSE(CommitsEqual("8f507be", full));
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{full + "-dirty", "8f507bd-dirty"},
                                         {full, "8f507bd"},
                                         {"", "unknown"},
                                         {"1.5.0", "1.5.0"},
                                         {"8f507bd", "8f507bd"},
                                         {"ABCDEF012", "ABCDEF0"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShortBuild(c.in), c.want);
  }
}

TEST(CheckTest, DevelopmentBuildOnStableAlwaysHasUpdate) {
  ReleaseServer server;
  server.Put("/releases/latest", "0.0.1");
  // A development version sorts below every release, so the stable channel always offers one.
  auto up = NewChannelUpdater(Stable(server.url(), "0.0.0-d8a507zo"));
  base::Result<Status> st = up->Check(base::Background());
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(st->update_available);
  EXPECT_EQ(st->current, "0.0.0-d8a507zo");
}

TEST(CheckTest, EmptyChannelIsUnsupportedAndAsksNobody) {
  ReleaseServer server;
  server.Release("1.5.0", "new");
  Config config = Stable(server.url());
  // Whitespace only, which trims to an empty channel.
  config.channel = "  ";
  auto up = NewChannelUpdater(config);
  base::Error sup = up->Supported();
  EXPECT_TRUE(base::Is(sup, ErrUnsupported));
  EXPECT_THAT(sup.message(), HasSubstr("package, app or source build (version \"1.4.0\")"));
  base::Result<Status> st = up->Check(base::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->current, "1.4.0");
  EXPECT_EQ(st->latest, "1.4.0");
  EXPECT_EQ(st->channel, "");
  EXPECT_FALSE(st->update_available);
  Target target;
  ServiceHooks hooks;
  hooks.executable_path = [&] { return base::Result<std::string>(target.path); };
  auto svc = NewService(up, hooks);
  base::Result<ApplyResult> res = svc->Apply(base::Background(), nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), ErrUnsupported));
  // No request was made by Supported, Check or Apply.
  EXPECT_EQ(server.TotalHits(), 0);
  // Platforms without a release archive are unsupported as well.
  EXPECT_TRUE(base::Is(ArtifactName("windows", "amd64").error(), ErrUnsupported));
  EXPECT_TRUE(base::Is(ArtifactName("linux", "386").error(), ErrUnsupported));
}

// CountingUpdater answers checks from a script.
class CountingUpdater final : public Updater {
 public:
  base::Result<Status> Check(const base::Context&) override {
    ++calls;
    if (fail) return base::Error::New("server down");
    // The fields are, in order: channel, current, latest, update_available and build.
    return Status{"stable", "1.4.0", "1.5.0", true, "1.5.0"};
  }
  base::Error Install(const base::Context&, const Status&, const std::string&) override {
    return {};
  }
  base::Error Supported() override { return {}; }
  int calls = 0;
  bool fail = false;
};

TEST(ServiceTest, CacheKeepsSuccessFiveMinutesAndFailureThirtySeconds) {
  auto up = std::make_shared<CountingUpdater>();
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  ServiceHooks hooks;
  hooks.now = [now] { return *now; };
  auto svc = NewService(up, hooks);
  up->fail = true;
  // Trace: failure at t; at t+29 the cached error comes back with one call; at t+31 the failure
  // has expired and a success is stored (second call); at t+330, 299 seconds after that success,
  // it is still cached; at t+332 it has expired and a third call follows.
  EXPECT_FALSE(svc->Check(base::Background()).ok());
  *now += std::chrono::seconds(29);
  up->fail = false;
  base::Result<Status> again = svc->Check(base::Background());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "server down");
  EXPECT_EQ(up->calls, 1);
  *now += std::chrono::seconds(2);
  EXPECT_TRUE(svc->Check(base::Background()).ok());
  EXPECT_EQ(up->calls, 2);
  *now += std::chrono::seconds(299);
  EXPECT_EQ(svc->Check(base::Background()).value().latest, "1.5.0");
  EXPECT_EQ(up->calls, 2);
  *now += std::chrono::seconds(2);
  EXPECT_TRUE(svc->Check(base::Background()).ok());
  EXPECT_EQ(up->calls, 3);
}

// Hooks point the Service at the test's executable and, optionally, a recording restart.
ServiceHooks Hooks(const std::string& exe, RestartFunc restart = nullptr) {
  ServiceHooks hooks;
  hooks.executable_path = [exe] { return base::Result<std::string>(exe); };
  hooks.restart = std::move(restart);
  return hooks;
}

struct Restarts {
  std::vector<std::string> exes;
  // The returned restart records the executable and reports success, so Apply returns normally
  // instead of exec-ing.
  RestartFunc Func() {
    return [this](const std::string& exe, const std::vector<std::string>&,
                  const std::vector<std::string>&) {
      exes.push_back(exe);
      return base::Error();
    };
  }
};

TEST(ApplyTest, InstallsNewerReleaseAndRestarts) {
  ReleaseServer server;
  server.Release("1.5.0", "new program");
  // The unusual mode 0751 shows the install keeps the old executable's permissions.
  Target target(0751);
  Restarts restarts;
  auto svc = NewService(New(Stable(server.url())),
                        Hooks(target.path, restarts.Func()));
  std::string ready;
  base::Result<ApplyResult> res =
      svc->Apply(base::Background(), [&](const std::string& v) { ready = v; });
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->version, "1.5.0");
  EXPECT_TRUE(res->updated);
  EXPECT_EQ(ready, "1.5.0");
  EXPECT_EQ(target.Content(), "new program");
  struct stat st {};
  ASSERT_EQ(stat(target.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  // Restarts once, into the same path it installed over.
  EXPECT_EQ(restarts.exes, std::vector<std::string>{target.path});
  EXPECT_THAT(target.Others(), ::testing::IsEmpty());
}

TEST(ApplyTest, UpToDateDownloadsNothing) {
  ReleaseServer server;
  server.Release("1.4.0", "same");
  Target target;
  Restarts restarts;
  auto svc = NewService(New(Stable(server.url())),
                        Hooks(target.path, restarts.Func()));
  base::Result<ApplyResult> res = svc->Apply(base::Background(), nullptr);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->version, "1.4.0");
  EXPECT_FALSE(res->updated);
  // Only the latest file was requested: nothing was downloaded.
  EXPECT_EQ(server.TotalHits(), 1);
  EXPECT_EQ(target.Content(), "old program");
  EXPECT_TRUE(restarts.exes.empty());
}

TEST(InstallTest, FailuresLeaveExecutableAndNoTemporary) {
  std::string name = Artifact();
  std::string good = TarGz({{"tessavine", "new"}});
  std::string hash(40, 'a');
  struct Case {
    std::string what;
    std::string archive;
    std::string checksums;  // "" : the archive's own digest
    std::string err;
  };
  // Cases: a leading "./" is accepted; a nested path, two matching entries or a link are refused;
  // a "*" before the name is accepted; a three-field line is skipped in favour of a later valid
  // one; a 63-digit digest, a missing line and a mismatch each give their own message.
  std::vector<Case> cases = {
      {"leading ./ is accepted", TarGz({{"./tessavine", "new"}}), "", ""},
      {"only bin/tessavine", TarGz({{"bin/tessavine", "new"}}), "",
       name + " has no tessavine binary"},
      {"two entries", TarGz({{"tessavine", "a"}, {"./tessavine", "b"}}), "",
       name + " does not hold exactly one regular tessavine file"},
      {"symbolic link", TarGz({{"tessavine", "/bin/sh", AE_IFLNK}}), "",
       name + " does not hold exactly one regular tessavine file"},
      {"star before the name", good, base::SHA256Hex(good) + " *" + name + "\n", ""},
      {"third field skipped", good,
       base::SHA256Hex("x") + "  " + name + " extra\n" + base::SHA256Hex(good) + "  " + name, ""},
      {"63 digits", good, base::SHA256Hex(good).substr(1) + "  " + name + "\n",
       "invalid checksum for " + name},
      {"no line", good, base::SHA256Hex(good) + "  other\n",
       "checksums.txt has no checksum for " + name},
      {"mismatch", good, base::SHA256Hex("x") + "  " + name + "\n",
       "checksum mismatch for " + name + ": got " + base::SHA256Hex(good) + ", want " +
           base::SHA256Hex("x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseServer server;
    server.Put("/releases/latest", "1.5.0");
    server.Put("/releases/1.5.0/" + name, c.archive);
    server.Put("/releases/1.5.0/checksums.txt",
               c.checksums.empty() ? base::SHA256Hex(c.archive) + "  " + name + "\n" : c.checksums);
    Target target;
    auto up = NewChannelUpdater(Stable(server.url()));
    base::Result<Status> st = up->Check(base::Background());
    ASSERT_TRUE(st.ok()) << st.error();
    base::Error err = up->Install(base::Background(), *st, target.path);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(target.Content(), "new");
    } else {
      EXPECT_EQ(err.message(), c.err);
      EXPECT_EQ(target.Content(), "old program");
    }
    // Success or failure, no temporary file may be left beside the target.
    EXPECT_THAT(target.Others(), ::testing::IsEmpty());
  }
}

TEST(InstallTest, RollingBuildMovingDuringDownloadIsRefused) {
  ReleaseServer server;
  std::string name = Artifact();
  std::string first = std::string(40, 'a');
  std::string second = "b" + std::string(39, '0');
  std::string archive = TarGz({{"tessavine", "new"}});
  server.Put("/rolling/latest", first);
  server.Put("/rolling/checksums.txt", base::SHA256Hex(archive) + "  " + name + "\n");
  // Serving the archive publishes the next build.
  server.Special("/rolling/" + name, [&](httplib::Response& res) {
    server.Put("/rolling/latest", second);
    res.set_content(archive, "application/octet-stream");
  });
  Target target;
  // Commit 1234567 differs from the published build, so an update is offered.
  auto up = NewChannelUpdater(Config{"1.4.0", "1234567", "rolling", server.url()});
  base::Result<Status> st = up->Check(base::Background());
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(st->update_available);
  base::Error err = up->Install(base::Background(), *st, target.path);
  EXPECT_EQ(err.message(), "rolling release moved from aaaaaaa to b000000; run the update again");
  EXPECT_EQ(target.Content(), "old program");
  EXPECT_THAT(target.Others(), ::testing::IsEmpty());
}

TEST(InstallTest, StaleTemporariesRemoved) {
  ReleaseServer server;
  server.Release("1.5.0", "new");
  Target target;
  // Temporaries sit beside the target; the old file and the folder are dated two hours back,
  // beyond the one-hour age.
  fs::path old = target.dir.path() / ".tessavine-update-old";
  fs::path young = target.dir.path() / ".tessavine-update-young";
  fs::path folder = target.dir.path() / ".tessavine-update-dir";
  ASSERT_FALSE(base::WriteFile(old, "x"));
  ASSERT_FALSE(base::WriteFile(young, "x"));
  fs::create_directory(folder);
  auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(old, two_hours_ago);
  fs::last_write_time(folder, two_hours_ago);
  auto up = NewChannelUpdater(Stable(server.url()));
  base::Result<Status> st = up->Check(base::Background());
  ASSERT_TRUE(st.ok());
  ASSERT_FALSE(up->Install(base::Background(), *st, target.path));
  // Only the old regular file goes: the young one is under the age limit and the directory is left
  // alone.
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(folder));
}

TEST(InstallTest, DownloadCapped) {
  ReleaseServer server;
  server.Release("1.5.0", std::string(4096, 'x'));
  Target target;
  auto up = NewChannelUpdater(Stable(server.url()));
  // The limit is lowered to 100 bytes, below the size of this release's archive.
  up->max_download_bytes = 100;
  base::Result<Status> st = up->Check(base::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(up->Install(base::Background(), *st, target.path).message(),
            "download " + Artifact() + " exceeds 100 bytes");
  EXPECT_EQ(target.Content(), "old program");
}

TEST(InstallTest, ReinstallCommandQuotesTarget) {
  EXPECT_EQ(ShellArg("/usr/local/bin/tessavine"), "/usr/local/bin/tessavine");
  // A path with spaces or quotes is wrapped in single quotes, each inner quote becoming '"'"'; a
  // plain path stays bare and an empty one becomes ''.
  EXPECT_EQ(ShellArg("/opt/my apps/it's"), "'/opt/my apps/it'\"'\"'s'");
  EXPECT_EQ(ShellArg(""), "''");
  EXPECT_EQ(ReinstallCommand("darwin", "a.tar.gz", "/x y/tessavine"),
            "shasum -a 256 --check --ignore-missing checksums.txt && tar -xzf a.tar.gz tessavine "
            "&& xattr -c tessavine && sudo install tessavine '/x y/tessavine'");
}

TEST(InstallTest, FolderUserCannotWrite) {
  ReleaseServer server;
  server.Release("1.5.0", "new");
  base::TempDir dir;
  fs::path folder = dir.path() / "my apps";
  fs::create_directory(folder);
  std::string target = (folder / "tessavine").string();
  ASSERT_FALSE(base::WriteFile(target, "old program", 0755));
  auto up = NewChannelUpdater(Stable(server.url()));
  base::Result<Status> st = up->Check(base::Background());
  ASSERT_TRUE(st.ok());
  // The folder is read-only, so the executable inside cannot be replaced by rename.
  chmod(folder.c_str(), 0555);
  chmod(dir.path().c_str(), 0755);
  // Root writes anywhere: the install runs in a child that gives root up.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // A child that is root gives root up; exit code 3 means it could not, and the parent then
    // skips the test.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    base::Error err = up->Install(base::Background(), *st, target);
    // The child reports through the pipe; any error not wrapping ErrNotWritable is prefixed
    // "wrong: " so the comparison below fails plainly.
    std::string text = base::Is(err, ErrNotWritable) ? err.message() : "wrong: " + err.message();
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string msg = base::ReadAll(fds[0]).value_or("");
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Permissions are restored so the temporary directory can be removed.
  chmod(folder.c_str(), 0755);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot give root up";
  std::string url = server.url() + "/releases/1.5.0/";
  // The message names both download URLs and a reinstall command with sha256sum and the target
  // quoted for the shell.
  EXPECT_EQ(msg, "tessavine cannot replace " + target +
                     ": its location is not writable for this user and the updater does not "
                     "elevate privileges; download " +
                     url + Artifact() + " and " + url +
                     "checksums.txt into one directory and reinstall from there with: "
                     "sha256sum --check --ignore-missing checksums.txt && tar -xzf " +
                     Artifact() + " tessavine && sudo install tessavine '" + target + "'");
  EXPECT_EQ(base::ReadFile(target).value_or(""), "old program");
}

// The whole update as the daemon does it: a program of version 1.4.0 serves
// the update route, installs 1.5.0 over itself, answers, and becomes 1.5.0,
// here a script that records its arguments.
TEST(EndToEndTest, UpdateRouteAnswersThenExecsNewProgram) {
  base::TempDir dir;
  fs::path exe = dir.path() / "bin" / "tessavine";
  fs::create_directories(exe.parent_path());
  std::error_code ec;
  // The helper is copied into a fresh folder, so the update replaces the copy and never the built
  // helper.
  fs::copy_file(TV_UPDATE_HELPER, exe, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::path record = dir.path() / "args.txt";
  // The script writes its arguments to a temporary file and renames it, so the record appears only
  // when complete.
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() +
                       ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n";
  ReleaseServer server;
  server.Release("1.5.0", script);

  std::string port_file = (dir.path() / "port").string();
  std::vector<std::string> args = {exe.string(), server.url(), port_file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Kills and reaps the helper should the test end early.
  base::Cleanup reap([pid] {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  });

  auto wait_for = [](const fs::path& path) {
    // Polls every 10 ms, for up to 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
  };
  ASSERT_TRUE(wait_for(port_file));
  int port = std::stoi(base::ReadFile(port_file).value());

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(60));
  httplib::Headers headers = {{"Authorization", "Bearer update-token"}};
  // The token matches the one the helper serves with.
  httplib::Result res = client.Post("/api/update", headers, "", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // The answer arrives before the exec, so the reply is sent before the process becomes the
  // script.
  EXPECT_EQ(res->body, R"({"updated":true,"version":"1.5.0"})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  // The same process, now the script, records the arguments it was given.
  ASSERT_TRUE(wait_for(record));
  // The script received the helper's arguments without the program name, as ProgramArgs passes
  // them.
  EXPECT_EQ(base::ReadFile(record).value(), server.url() + "\n" + port_file + "\n");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The process has been reaped, so the cleanup must not kill or wait for it again.
  reap.Dismiss();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(base::ReadFile(exe).value(), script);
  // The installed file is executable by its owner.
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

}  // namespace
}  // namespace tv::updater
