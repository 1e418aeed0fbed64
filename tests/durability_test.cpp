// End to end: what the daemon acknowledged survives a full data folder and a
// restart, a change it could not save is answered so, a state it could not
// save fails its exit, and no live agent is stopped for what a records file
// holds.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
using e2e::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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

  // AddProject adds a project over a new folder, answered with status; its
  // ID and the path of its default workstream's sessions.
  std::pair<std::string, std::string> AddProject(const fs::path& folder, int status = 201) {
    fs::create_directories(folder);
    Answer added = Do("POST", "/api/projects", base::DumpJson({{"path", folder.string()}}));
    EXPECT_EQ(added.status, status) << added.body;
    base::Json project = added.json();
    if (added.status != 201) project = ProjectAt(folder);
    const std::string id = project.value("id", "");
    std::string ws;
    if (project["workstreams"].size() == 1) ws = project["workstreams"][0].value("id", "");
    return {id, "/api/projects/" + id + "/workstreams/" + ws + "/sessions"};
  }

  // ProjectAt is the project over folder that GET /api/projects lists.
  base::Json ProjectAt(const fs::path& folder) {
    for (const base::Json& p : Do("GET", "/api/projects").json().value("projects", base::Json()))
      if (p.value("path", "") == folder.string()) return p;
    return base::Json::object();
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

// A full data folder: the requests say their changes are not saved and keep
// them in memory, the daemon saves them on its own once there is room again,
// and saves what is left at shutdown. A session whose record cannot be written does not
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
  EXPECT_EQ(d->Do("PATCH", "/api/projects/" + first, R"({"name":"renamed while full"})").status,
            500);
  auto [second, unused] = d->AddProject(home.path() / "two", 500);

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

  // Full again: what the retries could not save goes out at shutdown, the
  // settings' too.
  data.Fill();
  EXPECT_EQ(
      d->Do("PATCH", "/api/projects/" + second, R"({"name":"renamed before the stop"})").status,
      500);
  EXPECT_EQ(d->Do("PATCH", "/api/config", R"({"logLevel":"warn"})").status, 500);
  data.Free();
  EXPECT_EQ(d->daemon().Stop(), 0) << d->daemon().Stderr();
  EXPECT_THAT(ReadText(state), HasSubstr("renamed before the stop"));
  EXPECT_THAT(ReadText(home.path() / "data" / "settings.json"), HasSubstr(R"("logLevel": "warn")"));

  // The first goes before the next is made: each sets the environment and
  // puts back what it found.
  d.reset();
  d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  EXPECT_EQ(d->Project(first).value("name", ""), "renamed while full");
  EXPECT_EQ(d->Project(second).value("name", ""), "renamed before the stop");
  EXPECT_EQ(d->Do("GET", "/api/config").json().value("logLevel", ""), "warn");
}

// Projects is the project list of a state document: GET /api/projects's, or
// state.json's; an empty list when there is none.
base::Json Projects(const std::string& text) {
  base::Result<base::Json> doc = base::ParseJson(text);
  if (!doc.ok() || !doc->is_object()) return base::Json::array();
  const base::Json& state = doc->contains("state") ? (*doc)["state"] : *doc;
  base::Json list = state.value("projects", base::Json::array());
  return list.is_array() ? list : base::Json::array();
}

// A change a full data folder keeps from state.json is not answered as a
// success: the answer says it is not saved and why, the change stays in
// memory, and it lands in the file once there is room.
TEST(DurabilityTest, AChangeNotSavedIsAnsweredSo) {
  base::TempDir home;
  Tmpfs data(home.path() / "data", "2m");
  if (!data.ok()) GTEST_SKIP() << "mounting a tmpfs needs root: " << data.why();
  std::unique_ptr<LocalDaemon> d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  const fs::path state = home.path() / "data" / "state.json";
  const fs::path settings = home.path() / "data" / "settings.json";
  const std::pair<std::string, std::string> first = d->AddProject(home.path() / "kept");
  const std::string kept = first.first, sessions = first.second;
  const std::string gone = d->AddProject(home.path() / "gone").first;
  const std::string ws = d->Project(kept)["workstreams"][0].value("id", "");
  const fs::path added = home.path() / "added";
  fs::create_directories(added);
  Answer created = d->Do("POST", sessions, R"({"providerId":"local","optionId":"claude"})");
  ASSERT_EQ(created.status, 202) << created.body;
  std::string session;
  ASSERT_TRUE(base::WaitUntil(
      [&] {
        base::Json s = d->Sessions(kept);
        if (s.size() != 1 || s[0].value("id", "").starts_with("starting-")) return false;
        session = s[0].value("id", "");
        return true;
      },
      60s))
      << d->Sessions(kept).dump();
  auto project = [](const base::Json& list, const std::function<bool(const base::Json&)>& match) {
    for (const base::Json& p : list)
      if (match(p)) return true;
    return false;
  };
  // The projects as the daemon shows them (memory), or as state.json holds them.
  auto listed = [&](bool disk) {
    return Projects(disk ? ReadText(state) : d->Do("GET", "/api/projects").body);
  };
  auto in_list = [&](std::function<bool(const base::Json& projects)> shows) {
    return [listed, shows](bool disk) { return shows(listed(disk)); };
  };

  struct Row {
    const char* fault;
    std::string method, path, body;
    std::string done;
    std::function<bool(bool disk)> shows;  // the change is in memory, or on disk
  };
  const std::string session_path = sessions + "/" + session;
  const Row rows[] = {
      {"an add answered 201 as if saved", "POST", "/api/projects",
       base::DumpJson({{"path", added.string()}}), "added", in_list([&](const base::Json& list) {
         return project(list, [&](const base::Json& p) {
           return p.value("path", "") == added.string() && p["workstreams"].size() == 1;
         });
       })},
      {"a workstream rename answered 204, or 404 as if the workstream were gone", "PATCH",
       "/api/projects/" + kept + "/workstreams/" + ws, R"({"name":"renamed workstream"})",
       "renamed", in_list([&](const base::Json& list) {
         return project(list, [&](const base::Json& p) {
           return p.value("id", "") == kept && !p["workstreams"].empty() &&
                  p["workstreams"][0].value("name", "") == "renamed workstream";
         });
       })},
      {"a project rename answered 204", "PATCH", "/api/projects/" + kept,
       R"({"name":"renamed project"})", "renamed", in_list([&](const base::Json& list) {
         return project(list, [&](const base::Json& p) {
           return p.value("id", "") == kept && p.value("name", "") == "renamed project";
         });
       })},
      {"a removal answered 204", "DELETE", "/api/projects/" + gone, "", "removed",
       in_list([&](const base::Json& list) {
         return !list.empty() &&
                !project(list, [&](const base::Json& p) { return p.value("id", "") == gone; });
       })},
      {"a session rename answered without saying the new title stands", "PATCH", session_path,
       R"({"title":"renamed session"})", "renamed",
       [&](bool disk) {
         if (disk) return ReadText(state).find("renamed session") != std::string::npos;
         base::Json s = d->Sessions(kept);
         return s.size() == 1 && s[0].value("title", "") == "renamed session";
       }},
      {"a log level answered 200 and never saved, or rolled back", "PATCH", "/api/config",
       R"({"logLevel":"debug"})", "log level set to debug",
       [&](bool disk) {
         if (!disk) return d->Do("GET", "/api/config").json().value("logLevel", "") == "debug";
         base::Result<base::Json> file = base::ParseJson(ReadText(settings));
         return file.ok() && file->is_object() && file->value("logLevel", "") == "debug";
       }},
  };
  data.Fill();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    Answer a = d->Do(row.method, row.path, row.body);
    EXPECT_EQ(a.status, 500) << a.body;
    const base::Json body = a.json();
    const std::string error = body.is_object() ? body.value("error", "") : "";
    EXPECT_THAT(error, StartsWith(row.done + " but not saved: "));
    EXPECT_THAT(error, HasSubstr(": no space left on device; it stays in memory and is saved "
                                 "once the disk has room"));
    EXPECT_TRUE(row.shows(false)) << "kept in memory";
    EXPECT_FALSE(row.shows(true)) << ReadText(state);
  }
  // Settings whose write failed stay as they were, and the answer says why.
  const std::string before = d->Do("GET", "/api/settings").body;
  Answer put = d->Do("PUT", "/api/settings", R"({"sessions":{"previewLines":5}})");
  EXPECT_EQ(put.status, 500) << put.body;
  EXPECT_THAT(put.json().value("error", ""), StartsWith("could not persist settings: "));
  EXPECT_THAT(put.json().value("error", ""), HasSubstr(": no space left on device"));
  EXPECT_EQ(d->Do("GET", "/api/settings").body, before);
  // The command line says so too, and fails.
  fs::create_directories(home.path() / "by-hand");
  for (const auto& [args, said] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"project", "add", (home.path() / "by-hand").string()}, "added but not saved: "},
           {{"config", "set", "logLevel", "debug"}, "log level set to debug but not saved: "},
       }) {
    std::vector<std::string> argv = args;
    argv.insert(argv.end(), {"-home-dir", (home.path() / "data").string()});
    e2e::Run cli = e2e::RunTessavine(argv);
    EXPECT_EQ(cli.code, 1) << cli.out;
    EXPECT_THAT(cli.err, StartsWith("tessavine: " + said)) << cli.err;
  }

  data.Free();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    EXPECT_TRUE(base::WaitUntil([&] { return row.shows(true); }, 60s)) << ReadText(state);
  }
  // The agent would outlive the daemon.
  EXPECT_EQ(d->Do("DELETE", session_path).status, 204);
  EXPECT_EQ(d->daemon().Stop(), 0) << d->daemon().Stderr();
}

// A session stop, start or removal that a full data folder keeps from the
// session records is answered as not saved and why, on the command line
// too; the change holds in memory, reaches the records once there is room,
// and the next daemon finds the sessions as they were left.
TEST(DurabilityTest, SessionChangesNotSavedAreAnsweredSo) {
  base::TempDir home;
  Tmpfs data(home.path() / "data", "2m");
  if (!data.ok()) GTEST_SKIP() << "mounting a tmpfs needs root: " << data.why();
  std::unique_ptr<LocalDaemon> d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  const fs::path records = home.path() / "data" / "local-provider.json";
  const auto [project, sessions] = d->AddProject(home.path() / "proj");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Answer created = d->Do("POST", sessions, R"({"providerId":"local","optionId":"claude"})");
    ASSERT_EQ(created.status, 202) << created.body;
  }
  // state is what the daemon shows of session id; "<none>" when it is not listed.
  auto state = [&](const std::string& id) {
    for (const base::Json& s : d->Sessions(project))
      if (s.value("id", "") == id) return s.value("state", "");
    return std::string("<none>");
  };
  ASSERT_TRUE(base::WaitUntil(
      [&] {
        ids.clear();
        for (const base::Json& s : d->Sessions(project))
          if (s.value("state", "") == "idle") ids.push_back(s.value("id", ""));
        return ids.size() == 3;
      },
      60s))
      << d->Sessions(project).dump();
  const std::string stopped = ids[0], started = ids[1], removed = ids[2];
  ASSERT_EQ(d->Do("POST", sessions + "/" + started + "/stop").status, 204);
  ASSERT_TRUE(base::WaitUntil([&] { return state(started) == "stopped"; }, 60s));
  // recorded is session id as the records file holds it: null when absent.
  auto recorded = [&](const std::string& id) {
    base::Result<base::Json> doc = base::ParseJson(ReadText(records));
    if (!doc.ok() || !doc->is_array()) return base::Json();
    for (const base::Json& ws : *doc)
      for (const base::Json& s : ws.value("sessions", base::Json::array()))
        if (s.value("id", "") == id) return s;
    return base::Json();
  };

  struct Row {
    const char* fault;
    std::string method, path, done;
    std::function<bool()> shows;           // in memory
    std::function<bool()> saved;           // in the records
  };
  const Row rows[] = {
      {"a stop answered 204 while the records still said running", "POST",
       sessions + "/" + stopped + "/stop", "stopped", [&] { return state(stopped) == "stopped"; },
       [&] { return recorded(stopped).value("stopped", false); }},
      {"a start answered 204 while the records still said stopped", "POST",
       sessions + "/" + started + "/start", "started",
       [&] { return state(started) == "idle" || state(started) == "running"; },
       [&] {
         const base::Json s = recorded(started);
         return s.is_object() && !s.value("stopped", false);
       }},
      {"a removal answered 204 while the records still held the session", "DELETE",
       sessions + "/" + removed, "removed", [&] { return state(removed) == "<none>"; },
       [&] { return recorded(removed).is_null(); }},
  };
  data.Fill();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    Answer a = d->Do(row.method, row.path);
    EXPECT_EQ(a.status, 500) << a.body;
    const base::Json body = a.json();
    const std::string error = body.is_object() ? body.value("error", "") : "";
    EXPECT_THAT(error, StartsWith(row.done + " but not saved: "));
    EXPECT_THAT(error, HasSubstr(": no space left on device; it stays in memory and is saved "
                                 "once the disk has room"));
    EXPECT_TRUE(base::WaitUntil(row.shows, 60s)) << "kept in memory";
    EXPECT_FALSE(row.saved()) << ReadText(records);
  }
  // The command line says so, and fails.
  e2e::Run cli = e2e::RunTessavine(
      {"session", "stop", stopped, "-home-dir", (home.path() / "data").string()});
  EXPECT_EQ(cli.code, 1) << cli.out;
  EXPECT_THAT(cli.err, StartsWith("tessavine: stopped but not saved: ")) << cli.err;

  data.Free();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    EXPECT_TRUE(base::WaitUntil(row.saved, 60s)) << ReadText(records);
  }
  EXPECT_EQ(d->daemon().Stop(), 0) << d->daemon().Stderr();
  d.reset();
  d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  EXPECT_TRUE(base::WaitUntil(
      [&] {
        return state(stopped) == "stopped" && state(started) == "idle" &&
               state(removed) == "<none>";
      },
      60s))
      << d->Sessions(project).dump();
  EXPECT_EQ(d->Do("DELETE", sessions + "/" + started).status, 204);
  EXPECT_EQ(d->Do("DELETE", sessions + "/" + stopped).status, 204);
  EXPECT_EQ(d->daemon().Stop(), 0) << d->daemon().Stderr();
}

// ServeHere runs a daemon over home's data folder in the environment a
// LocalDaemon sets, to its end: for a start that is meant to fail.
e2e::Run ServeHere(const base::TempDir& home) {
  return e2e::RunTessavine(
      {"serve", "-home-dir", (home.path() / "data").string(), "-addr", "127.0.0.1:0"},
      {"PATH=" + kFakes + ":/usr/bin:/bin",
       "CLAUDE_CONFIG_DIR=" + (home.path() / "claude").string(),
       "XDG_RUNTIME_DIR=" + (home.path() / "run").string()});
}

// PidAt is the pid of the bridge process whose command line names sock; 0
// when there is none.
int PidAt(const std::string& sock) {
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    const std::string cmdline = ReadText(e.path() / "cmdline");
    if (cmdline.find(std::string("bridge\0serve\0", 13)) != std::string::npos &&
        cmdline.find(sock + std::string(1, '\0')) != std::string::npos) {
      return pid;
    }
  }
  return 0;
}

// Whatever a records file holds at a start, the agent of a live session
// keeps running. A file that is not what its provider writes stops the
// start, naming the file, and is left as it is; an empty list starts, and
// the bridge no record names then is left running and reported. The real
// records bring the session back to the same agent.
TEST(DurabilityTest, RecordsNotAsTheProviderWritesStopTheStartAndKillNoAgent) {
  base::TempDir home;
  std::unique_ptr<LocalDaemon> d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  auto [project, sessions] = d->AddProject(home.path() / "one");
  EXPECT_EQ(d->Do("POST", sessions, R"({"providerId":"local","optionId":"claude"})").status, 202);
  std::string id;
  ASSERT_TRUE(base::WaitUntil([&] {
    base::Json s = d->Sessions(project);
    if (s.size() == 1) id = s[0].value("id", "");
    return id.rfind("sess-", 0) == 0;
  }, 60s)) << d->Sessions(project).dump();
  ASSERT_EQ(d->daemon().Stop(), 0) << d->daemon().Stderr();
  d.reset();
  ASSERT_EQ(Sockets(home).size(), 1u);
  const std::string sock = Sockets(home)[0];
  const int bridge = PidAt(sock);
  ASSERT_GT(bridge, 0);

  const fs::path local = home.path() / "data" / "local-provider.json";
  const fs::path zorvane = home.path() / "data" / "zorvane-provider.json";
  const std::string records = ReadText(local);
  const struct {
    fs::path file;
    std::string text;
    std::string says;  // what the refusal says after the path; "" when it starts
  } cases[] = {
      {local, "", "the file is empty"},
      {local, "null", "the records are null, not an array"},
      {local, "5", "the records are number, not an array"},
      {zorvane, "", "read zorvane bridge records"},
      {zorvane, "null", "unsupported zorvane bridge records version 0"},
      {zorvane, "[]", "read zorvane bridge records"},
      {zorvane, "5", "read zorvane bridge records"},
      {local, "[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " holding \"" + c.text + "\"");
    std::ofstream(local, std::ios::trunc) << records;
    fs::remove(zorvane);
    std::ofstream(c.file, std::ios::trunc) << c.text;
    if (!c.says.empty()) {
      e2e::Run run = ServeHere(home);
      EXPECT_EQ(run.code, 1) << run.err;
      EXPECT_THAT(run.err, HasSubstr(c.file.string()));
      EXPECT_THAT(run.err, HasSubstr(c.says));
    } else {
      d = std::make_unique<LocalDaemon>(home);
      ASSERT_TRUE(*d);
      EXPECT_TRUE(base::WaitUntil(
          [&] {
            return Count(d->daemon().Stderr(),
                         "msg=\"leaving running a bridge that no session names\"") == 1;
          },
          60s))
          << d->daemon().Stderr();
      EXPECT_THAT(d->daemon().Stderr(), HasSubstr(sock));
      EXPECT_EQ(d->daemon().Stop(), 0) << d->daemon().Stderr();
      d.reset();
    }
    EXPECT_EQ(ReadText(c.file), c.text);
    EXPECT_EQ(PidAt(sock), bridge) << "the agent's bridge was stopped";
    EXPECT_TRUE(Listening(sock));
  }

  std::ofstream(local, std::ios::trunc) << records;
  fs::remove(zorvane);
  d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  EXPECT_TRUE(base::WaitUntil(
      [&] {
        base::Json s = d->Sessions(project);
        return s.size() == 1 && s[0].value("id", "") == id && s[0].value("state", "") == "idle";
      },
      60s))
      << d->Sessions(project).dump();
  EXPECT_EQ(PidAt(sock), bridge);
  EXPECT_EQ(d->Do("DELETE", sessions + "/" + id).status, 204);
  EXPECT_TRUE(base::WaitUntil([&] { return !Listening(sock); }, 60s));
  EXPECT_EQ(d->daemon().Stop(), 0) << d->daemon().Stderr();
}

// The state a full disk kept from the file is lost when the daemon stops:
// it says so and exits 1, so that whoever runs it can tell.
TEST(DurabilityTest, StateUnsavedAtShutdownExitsWithAFailure) {
  base::TempDir home;
  Tmpfs data(home.path() / "data", "2m");
  if (!data.ok()) GTEST_SKIP() << "mounting a tmpfs needs root: " << data.why();
  std::unique_ptr<LocalDaemon> d = std::make_unique<LocalDaemon>(home);
  ASSERT_TRUE(*d);
  auto [project, unused] = d->AddProject(home.path() / "one");
  data.Fill();
  EXPECT_EQ(d->Do("PATCH", "/api/projects/" + project, R"({"name":"renamed while full"})").status,
            500);
  EXPECT_EQ(d->daemon().Stop(), 1) << d->daemon().Stderr();
  EXPECT_EQ(Count(d->daemon().Stderr(),
                  "msg=\"state not saved at shutdown; the latest changes are lost\""),
            1)
      << d->daemon().Stderr();
  data.Free();
  EXPECT_THAT(ReadText(home.path() / "data" / "state.json"), Not(HasSubstr("renamed while full")));
}

}  // namespace
}  // namespace tv
