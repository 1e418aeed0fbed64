// End to end: what the daemon acknowledged survives a full data folder and a
// restart, and no agent is left running where no record names it.

#include <sys/mount.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "fixture/daemon.h"
#include "fixture/test_daemon.h"
#include "sbridge/sbridge.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using e2e::Answer;

const std::string kFakes = TV_FAKES;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Count(const std::string& text, const std::string& fragment) {
  int n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
    ++n;
  return n;
}

// Tmpfs mounts a small tmpfs on a folder for one test; ok() tells whether
// that could be done (it needs root).
class Tmpfs {
 public:
  Tmpfs(const fs::path& dir, const char* size) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Fill writes a file until the folder is full; Free removes it.
  void Fill() {
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) continue;
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void Free() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_;
};

// LocalDaemon runs with the fake agents first on PATH and its bridges'
// sockets in a folder of its own, all under one temporary home.
class LocalDaemon : public e2e::TestDaemon {
 public:
  explicit LocalDaemon(const base::TempDir& home)
      : path_env_("PATH", kFakes + ":/usr/bin:/bin"),
        claude_env_("CLAUDE_CONFIG_DIR", (home.path() / "claude").string()),
        run_env_("XDG_RUNTIME_DIR", (home.path() / "run").string()) {
    fs::create_directories(home.path() / "run");
    fs::create_directories(home.path() / "claude");
    Start((home.path() / "data").string());
  }

  // AddProject adds a project over a new folder; its ID and the path of its
  // default workstream's sessions.
  std::pair<std::string, std::string> AddProject(const fs::path& folder) {
    fs::create_directories(folder);
    Answer added = Do("POST", "/api/projects", base::DumpJson({{"path", folder.string()}}));
    EXPECT_EQ(added.status, 201) << added.body;
    const std::string id = added.json().value("id", "");
    std::string ws;
    if (added.json()["workstreams"].size() == 1) ws = added.json()["workstreams"][0].value("id", "");
    return {id, "/api/projects/" + id + "/workstreams/" + ws + "/sessions"};
  }

  base::Json Sessions(const std::string& project) {
    base::Json out = base::Json::array();
    for (const base::Json& w : Project(project).value("workstreams", base::Json::array()))
      for (const base::Json& s : w.value("sessions", base::Json::array())) out.push_back(s);
    return out;
  }

 private:
  base::ScopedEnv path_env_, claude_env_, run_env_;
};

// Sockets lists the socket files in the bridges' folders under home/run.
std::vector<std::string> Sockets(const base::TempDir& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home.path() / "run", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_socket()) out.push_back(it->path().string());
  }
  return out;
}

bool Listening(const std::string& sock) { return sbridge::Listening(sock, 250ms); }

// A full data folder: the requests succeed with the changes kept in memory,
// the daemon saves them on its own once there is room again, and saves what
// is left at shutdown. A session whose record cannot be written does not
// leave its agent behind.
TEST(DurabilityTest, FullDataFolderLosesNothingAcknowledged) {
  base::TempDir home;
  Tmpfs data(home.path() / "data", "2m");
  if (!data.ok()) GTEST_SKIP() << "mounting a tmpfs needs root: " << data.why();
  std::unique_ptr<LocalDaemon> d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  const fs::path state = home.path() / "data" / "state.json";
  auto [first, sessions] = d->AddProject(home.path() / "one");

  data.Fill();
  EXPECT_EQ(d->Do("PATCH", "/api/projects/" + first, R"({"name":"renamed while full"})").status, 204);
  auto [second, unused] = d->AddProject(home.path() / "two");

  // The session's bridge starts (its socket is elsewhere) but its record
  // cannot be written: the create fails and takes the bridge down again.
  Answer created = d->Do("POST", sessions, R"({"providerId":"local","optionId":"claude"})");
  EXPECT_EQ(created.status, 202) << created.body;
  EXPECT_TRUE(base::WaitUntil([&] {
    base::Json s = d->Sessions(first);
    return s.size() == 1 && s[0].value("state", "") == "error";
  }, 60s)) << d->Sessions(first).dump() << d->daemon().Stderr();
  for (const std::string& sock : Sockets(home)) EXPECT_FALSE(Listening(sock)) << sock;

  EXPECT_THAT(ReadText(state), Not(HasSubstr("renamed while full")));
  data.Free();
  EXPECT_TRUE(base::WaitUntil([&] {
    const std::string text = ReadText(state);
    return text.find("renamed while full") != std::string::npos && text.find(second) != std::string::npos;
  }, 60s)) << ReadText(state);
  // The line follows the save: give the log a moment to reach us.
  EXPECT_TRUE(base::WaitUntil(
      [&] { return Count(d->daemon().Stderr(), "msg=\"persisting state works again\"") > 0; }, 60s));
  EXPECT_EQ(Count(d->daemon().Stderr(), "msg=\"persisting state\""), 1) << "logged once per streak";
  EXPECT_EQ(Count(d->daemon().Stderr(), "msg=\"persisting state works again\""), 1);

  // Full again: what the retries could not save goes out at shutdown.
  data.Fill();
  EXPECT_EQ(d->Do("PATCH", "/api/projects/" + second, R"({"name":"renamed before the stop"})").status,
            204);
  data.Free();
  EXPECT_EQ(d->daemon().Stop(), 0) << d->daemon().Stderr();
  EXPECT_THAT(ReadText(state), HasSubstr("renamed before the stop"));

  d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  EXPECT_EQ(d->Project(first).value("name", ""), "renamed while full");
  EXPECT_EQ(d->Project(second).value("name", ""), "renamed before the stop");
}

// A bridge that no record names (its record lost to a crash, or its stop
// failed at removal) is stopped by the next daemon once it is old enough
// that no create can still be recording it; the recorded one stays.
TEST(DurabilityTest, BridgesNoRecordNamesAreStoppedAfterAStart) {
  base::TempDir home;
  std::unique_ptr<LocalDaemon> d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  auto [project, sessions] = d->AddProject(home.path() / "one");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(d->Do("POST", sessions, R"({"providerId":"local","optionId":"claude"})").status, 202);
  }
  ASSERT_TRUE(base::WaitUntil([&] {
    base::Json s = d->Sessions(project);
    return s.size() == 2 && s[0].value("id", "").rfind("sess-", 0) == 0 &&
           s[1].value("id", "").rfind("sess-", 0) == 0;
  }, 60s)) << d->Sessions(project).dump();
  const std::vector<std::string> before = Sockets(home);
  ASSERT_EQ(before.size(), 2u);

  // The daemon dies; the record of the first session goes with the crash.
  ::kill(d->daemon().pid(), SIGKILL);
  d->daemon().Wait();
  d.reset();
  const fs::path records = home.path() / "data" / "local-provider.json";
  base::Result<base::Json> kept = base::ParseJson(ReadText(records));
  ASSERT_TRUE(kept.ok());
  const std::string forgotten = (*kept)[0]["sessions"][0].value("id", "");
  (*kept)[0]["sessions"].erase(0);
  std::ofstream(records) << kept->dump(2);

  d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  std::vector<std::string> listening;
  EXPECT_TRUE(base::WaitUntil([&] {
    listening.clear();
    for (const std::string& sock : before)
      if (Listening(sock)) listening.push_back(sock);
    return listening.size() == 1;
  }, 60s)) << d->daemon().Stderr();
  EXPECT_EQ(Count(d->daemon().Stderr(), "msg=\"stopping a bridge that no session names\""), 1)
      << d->daemon().Stderr();
  base::Json left = d->Sessions(project);
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_NE(left[0].value("id", ""), forgotten);
  EXPECT_EQ(d->Do("DELETE", sessions + "/" + left[0].value("id", "")).status, 204);
  EXPECT_EQ(d->daemon().Stop(), 0) << d->daemon().Stderr();
}

}  // namespace
}  // namespace tv
