// End to end: one daemon per data folder, whatever happens to daemon.lock
// while it runs and whatever else locks it; a daemon that finds another in
// its folder leaves it without writing there.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/testing.h"
#include "daemonstate/daemonstate.h"
#include "daemonstate/folder_lock.h"
#include "daemonstate/holder_for_test.h"
#include "fixture/daemon.h"
#include "fixture/test_daemon.h"
#include "persist/persist.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using daemonstate::testing::FolderHolderProcess;
using daemonstate::testing::HolderProcess;
using daemonstate::testing::HoldKind;
using e2e::RunTessavine;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int kNobody = 65534;
constexpr auto kPatience = std::chrono::seconds(60);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Running tells whether pid, a child of ours, has not ended: a signal would
// have ended it, and a child that ended stays until it is reaped.
bool Running(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Stop stops pid, a child of ours, and returns once all of its threads
// have stopped (kill only asks them to).
bool Stop(int pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_code == CLD_STOPPED;
}

// HoldsWriteLock tells whether pid holds the write lock of folder dir (an
// flock of the folder): a daemon does around each write there.
bool HoldsWriteLock(int pid, const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  std::optional<std::vector<int>> holders = daemonstate::FlockHolders(st);
  return holders && std::find(holders->begin(), holders->end(), pid) != holders->end();
}

// StopWhere stops pid, a child of ours, at a moment when it holds dir's
// write lock (mid_write) or when it does not, stopping it again after a
// moment until it is so; false when that never came about.
bool StopWhere(int pid, const std::string& dir, bool mid_write) {
  for (int i = 0; i < 2000; ++i) {
    if (!Stop(pid)) return false;
    if (HoldsWriteLock(pid, dir) == mid_write) return true;
    if (::kill(pid, SIGCONT) != 0) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100 + 37 * (i % 50)));
  }
  return false;
}

// The data folder lies in a project folder (a copy of the project copies
// it); another user may reach both.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    persist::SetHomeDir(home());
    Fresh();
  }
  void TearDown() override { persist::SetHomeDir(""); }

  std::string project() const { return (tmp_.path() / "proj").string(); }
  std::string home() const { return project() + "/data"; }
  std::string lock() const { return home() + "/daemon.lock"; }
  std::string state_file() const { return home() + "/state.json"; }
  // Fresh empties the project and its data folder.
  void Fresh() {
    fs::remove_all(project());
    fs::create_directories(home());
  }
  // Folder makes a folder to add as a project.
  std::string Folder(const std::string& name) {
    const std::string dir = (tmp_.path() / name).string();
    fs::create_directories(dir);
    return dir;
  }

  base::TempDir tmp_;
};

// Removed, renamed over, replaced, opened to another user, or opened and
// closed by the daemon itself: the running daemon stays the folder's one
// daemon. No second one starts, it is reported running, it gets the work
// and keeps it, and stop stops it.
TEST_F(DataFolderTest, TheDaemonKeepsItsFolderWhateverHappensToDaemonLock) {
  std::optional<HolderProcess> reader;
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"removed", [&] { fs::remove(lock()); }},
      {"renamed over",
       [&] {
         ASSERT_FALSE(base::WriteFile(home() + "/daemon.lock.saved", "", 0600));
         fs::rename(home() + "/daemon.lock.saved", lock());
       }},
      {"replaced by a new file",
       [&] {
         fs::remove(lock());
         ASSERT_FALSE(base::WriteFile(lock(), "", 0600));
       }},
      {"opened to others, and another user's reader waits",
       [&] {
         ASSERT_EQ(::chmod(lock().c_str(), 0666), 0);
         reader.emplace(HoldKind::kRead, ::geteuid() == 0 ? kNobody : -1);
         EXPECT_FALSE(reader->held());  // no lock while the daemon holds the file
         EXPECT_TRUE(base::WaitUntil([&] { return ModeOf(lock()) == 0600; }, kPatience));
       }},
      {"opened and closed by a copy of the project that holds the data folder",
       [&] {
         e2e::Run add = RunTessavine({"project", "add", project(), "-home-dir", home()});
         ASSERT_EQ(add.code, 0) << add.err;
         const std::string copy = (tmp_.path() / "copy").string();
         fs::remove_all(copy);
         e2e::Run create = RunTessavine({"workstream", "create", "-project", "proj", "-provider",
                                         "core", "-name", "copy", "-config",
                                         base::Sprintf(R"({"strategy":"copy","path":%q})", copy),
                                         "-home-dir", home()});
         ASSERT_EQ(create.code, 0) << create.err;
         // Copied in name order: once state.json is there, so is daemon.lock.
         EXPECT_TRUE(
             base::WaitUntil([&] { return fs::exists(copy + "/data/state.json"); }, kPatience));
         EXPECT_EQ(ReadFile(copy + "/data/daemon.lock"), ReadFile(lock()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto daemon = e2e::Daemon::Start(home());
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    c.change();
    e2e::ExpectTheFoldersOneDaemon(**daemon, Folder("added-" + std::to_string(&c - cases)));
    reader.reset();
  }
}

// A lock that some other program takes on daemon.lock (a script's lockf,
// another user's read lock on a file once opened to all) makes no daemon:
// status and stop name it, nothing is signalled, and serve starts anyway.
TEST_F(DataFolderTest, ALockThatIsNoDaemonsIsNamedAndLeftAlone) {
  const struct {
    const char* name;
    HoldKind kind;
    bool foreign;
    const char* lock_kind;
  } cases[] = {
      {"a script's lockf", HoldKind::kLockf, false, "write"},
      {"another user's read lock", HoldKind::kRead, true, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) continue;  // only root may act as another user
    Fresh();
    ASSERT_FALSE(base::WriteFile(lock(), "", 0600));
    if (c.foreign) {
      ASSERT_EQ(::chmod(lock().c_str(), 0666), 0);
    }
    HolderProcess holder(c.kind, c.foreign ? kNobody : -1);
    ASSERT_TRUE(holder.held());
    const std::string what = base::Sprintf("pid %d holds a %s lock on %s, and it is not a daemon",
                                           holder.pid(), c.lock_kind, lock());

    e2e::Run status = RunTessavine({"status", "-home-dir", home()});
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.out, "not running\n  " + what + "\n");
    e2e::Run stop = RunTessavine({"stop", "-home-dir", home()});
    EXPECT_EQ(stop.code, 1);
    EXPECT_EQ(stop.out, "");
    EXPECT_EQ(stop.err, "tessavine: " + what + "; nothing was signalled\n");
    EXPECT_TRUE(Running(holder.pid()));

    auto daemon = e2e::Daemon::Start(home());
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    EXPECT_THAT((*daemon)->Stderr(), HasSubstr("took the data directory with a new daemon.lock"));
    EXPECT_THAT((*daemon)->Stderr(), HasSubstr(what));
    e2e::Run running = RunTessavine({"status", "-home-dir", home()});
    EXPECT_EQ(running.code, 0) << running.out;
    e2e::Run stopped = e2e::StopAlongside(**daemon);
    EXPECT_EQ(stopped.out, base::Sprintf("stopped daemon (pid %d)\n", (*daemon)->pid()));
    EXPECT_EQ((*daemon)->Wait(), 0);
    EXPECT_TRUE(Running(holder.pid()));
  }
}

// Another user who can open the data folder (one an older version made
// 0755) and lock it holds up nothing of the daemon's, even once the process
// that locked it has gone and left the lock to a child: a change is saved
// and answered, stop stops the daemon, which saves its state on the way
// out, and the next serve starts and closes the folder to others again.
// Writing without the lock is said once, not at every write.
TEST_F(DataFolderTest, AnotherUsersLockOnTheFolderHoldsUpNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may act as another user";
  auto first = e2e::Daemon::Start(home());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(ModeOf(home()), 0700u);
  ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
  FolderHolderProcess holder(home(), /*left_to_child=*/true, kNobody);
  ASSERT_TRUE(holder.held());
  ASSERT_TRUE(HoldsWriteLock(holder.locker(), home()));

  const std::string added = Folder("added");
  e2e::Run add = RunTessavine({"project", "add", added, "-home-dir", home()});
  EXPECT_EQ(add.code, 0) << add.err;
  e2e::Run agent = RunTessavine(
      {"agent", "add", "held-up", "-binary", "bin", "-display", "Held", "-home-dir", home()});
  EXPECT_EQ(agent.code, 0) << agent.err;
  e2e::Run stop = e2e::StopAlongside(**first);
  EXPECT_EQ(stop.out, base::Sprintf("stopped daemon (pid %d)\n", (*first)->pid())) << stop.err;
  EXPECT_EQ((*first)->Wait(), 0) << (*first)->Stderr();  // nothing lost at the end
  EXPECT_THAT(ReadFile(state_file()), HasSubstr(base::Sprintf("%q", added)));
  EXPECT_THAT(ReadFile(home() + "/agents.json"), HasSubstr("held-up"));
  const std::string log = (*first)->Stderr();
  const std::string said = "writing without it";
  EXPECT_THAT(log, HasSubstr(said));
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
  EXPECT_THAT(log, HasSubstr(base::Sprintf("pid %d took it and is gone", holder.locker())));

  auto next = e2e::Daemon::Start(home());
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(ModeOf(home()), 0700u);
  EXPECT_THAT(e2e::Request(**next, "GET", "/api/projects").value_or(e2e::Answer{}).body,
              HasSubstr(base::Sprintf("%q", added)));
  EXPECT_EQ((*next)->Stop(), 0);
  EXPECT_TRUE(HoldsWriteLock(holder.locker(), home()));  // left alone all along
}

// Adder makes one change after another of a kind to d, from a thread of
// its own, until d answers one with anything but success (or does not
// answer) or it is told to end; it keeps every answer. Each change has a
// key of its own (a project's folder, an agent's ID).
class Adder {
 public:
  enum class Kind { kProject, kAgent, kSettings };
  struct Sent {
    std::string key;
    int status = -1;  // -1: no answer
    std::string body;
  };
  Adder(const e2e::Daemon& d, Kind kind, std::string tag) {
    thread_ = std::jthread([this, &d, kind, tag](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        Sent sent{.key = tag + "-" + std::to_string(i), .status = -1, .body = ""};
        base::Result<e2e::Answer> a = base::Errorf("not sent");
        switch (kind) {
          case Kind::kProject:
            fs::create_directories(sent.key);
            a = e2e::Request(d, "POST", "/api/projects", base::Sprintf(R"({"path":%q})", sent.key));
            break;
          case Kind::kAgent:
            a = e2e::Request(
                d, "POST", "/api/agents",
                base::Sprintf(R"({"id":%q,"binary":"bin","display":%q})", sent.key, sent.key));
            break;
          case Kind::kSettings:
            a = e2e::Request(d, "PUT", "/api/settings",
                             base::Sprintf(R"({"workstreams":{"nameTemplate":%q}})", sent.key));
            break;
        }
        if (a.ok()) std::tie(sent.status, sent.body) = std::tie(a->status, a->body);
        const bool done = sent.status / 100 != 2;
        {
          std::lock_guard lock(mu_);
          sent_.push_back(std::move(sent));
        }
        if (done) return;
      }
    });
  }
  // Answered counts the changes answered as done so far.
  size_t Answered() const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(sent_.begin(), sent_.end(),
                                             [](const Sent& s) { return s.status / 100 == 2; }));
  }
  // End ends the changes (at once, or once one is refused) and gives them all.
  std::vector<Sent> End(bool now) {
    if (now) thread_.request_stop();
    thread_.join();
    return sent_;
  }

 private:
  std::jthread thread_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;  // guarded by mu_
};

// Another daemon took the folder while both of the first one's files were
// gone: the first one leaves, says why once, and never writes any file of
// the other's after it (state.json, agents.json, settings.json), however
// far its writes had come when it stopped. Of the changes sent to it
// meanwhile, each it answered as done is kept by the folder's daemon; each
// other is refused with 503 (or not answered, once it has gone). Whichever
// daemon wins a race for the folder, no answered change is lost.
TEST_F(DataFolderTest, ADaemonThatLostItsFolderLeavesItAndLosesNoAnsweredChange) {
  enum class First {
    kStoppedUntilTheOtherRuns,    // so it could not take the files back
    kStoppedUntilTheOtherLocked,  // resumed while the other starts
    kRunning,                     // its changes race the other's start
    kStoppedForGood,              // mid-write, until the other has given up
  };
  enum class Stopped { kAnywhere, kMidWrite, kOutsideAWrite };
  const struct {
    const char* name;
    First first;
    Stopped at;
    int tries;
  } cases[] = {
      {"stopped outside a write until the other runs", First::kStoppedUntilTheOtherRuns,
       Stopped::kOutsideAWrite, 3},
      {"stopped mid-write, resumed while the other waits for it",
       First::kStoppedUntilTheOtherLocked, Stopped::kMidWrite, 3},
      {"resumed while the other starts", First::kStoppedUntilTheOtherLocked, Stopped::kAnywhere, 3},
      {"changes race the other's start", First::kRunning, Stopped::kAnywhere, 3},
      {"stopped mid-write for longer than the other waits", First::kStoppedForGood,
       Stopped::kMidWrite, 1},
  };
  const std::vector<std::string> files = {"state.json", "agents.json", "settings.json"};
  auto read_files = [&] {
    std::vector<std::string> out;
    for (const std::string& f : files) out.push_back(ReadFile(home() + "/" + f));
    return out;
  };
  for (const auto& c : cases) {
    for (int t = 0; t < c.tries; ++t) {
      SCOPED_TRACE(base::Sprintf("%s, try %d", c.name, t + 1));
      Fresh();
      const std::string tag = base::Sprintf("%d-%d", static_cast<int>(c.first), t);
      auto first = e2e::Daemon::Start(home());
      ASSERT_TRUE(first.ok()) << first.error();
      using Kind = Adder::Kind;
      Adder adds(**first, Kind::kProject, Folder("added-" + tag) + "/p");
      Adder agents(**first, Kind::kAgent, "first-" + tag);
      Adder settings(**first, Kind::kSettings, "first-" + tag);
      ASSERT_TRUE(base::WaitUntil(
          [&] {
            return adds.Answered() >= 3 && agents.Answered() >= 3 && settings.Answered() >= 3;
          },
          kPatience));
      if (c.at != Stopped::kAnywhere) {
        ASSERT_TRUE(StopWhere((*first)->pid(), home(), c.at == Stopped::kMidWrite));
      } else if (c.first != First::kRunning) {
        ASSERT_TRUE(Stop((*first)->pid()));
      }
      fs::remove(lock());
      fs::remove(home() + "/daemon.json");

      base::Result<std::unique_ptr<e2e::Daemon>> second = base::Errorf("not started");
      std::jthread starting([&] { second = e2e::Daemon::Start(home()); });
      if (c.first == First::kStoppedUntilTheOtherLocked) {
        EXPECT_TRUE(base::WaitUntil([&] { return fs::exists(lock()); }, kPatience));
        ASSERT_EQ(::kill((*first)->pid(), SIGCONT), 0);
      }
      starting.join();
      if (c.first == First::kStoppedForGood) {
        // The other cannot know where the first one's write had come: it
        // does not start, and says who holds the folder.
        ASSERT_FALSE(second.ok());
        EXPECT_THAT(second.error().message(),
                    HasSubstr(base::Sprintf("pid %d holds it", (*first)->pid())));
        ASSERT_EQ(::kill((*first)->pid(), SIGCONT), 0);
        // It goes on as the folder's daemon, taking daemon.lock back.
        ASSERT_TRUE(base::WaitUntil([&] { return adds.Answered() >= 6; }, kPatience));
      }
      std::string kept;
      std::vector<std::string> kept_files;
      if (c.first == First::kStoppedUntilTheOtherRuns) {
        ASSERT_TRUE(second.ok()) << second.error();
        // The other's own changes, and the first one's files untouched from
        // here on.
        kept = Folder("kept");
        e2e::Run add = RunTessavine({"project", "add", kept, "-home-dir", home()});
        ASSERT_EQ(add.code, 0) << add.err;
        e2e::Run agent = RunTessavine({"agent", "add", "kept-agent", "-binary", "kept", "-display",
                                       "Kept", "-home-dir", home()});
        ASSERT_EQ(agent.code, 0) << agent.err;
        e2e::Run setting = RunTessavine(
            {"settings", "set", "workstreams.nameTemplate", "kept-template", "-home-dir", home()});
        ASSERT_EQ(setting.code, 0) << setting.err;
        kept_files = read_files();
        ASSERT_THAT(kept_files[0], HasSubstr(kept));
        ASSERT_THAT(kept_files[1], HasSubstr("kept-agent"));
        ASSERT_THAT(kept_files[2], HasSubstr("kept-template"));
        ASSERT_EQ(::kill((*first)->pid(), SIGCONT), 0);
      }
      // The winner: the other, unless the first took its folder back before
      // the other locked it (then the other says a daemon runs there).
      const bool moved = second.ok();
      if (!moved && c.first != First::kStoppedForGood) {
        EXPECT_THAT(second.error().message(), HasSubstr("a daemon is already running"));
      }
      if (moved) {
        EXPECT_EQ((*first)->Wait(), 1);
      } else {
        ASSERT_TRUE(base::WaitUntil([&] { return adds.Answered() >= 6; }, kPatience));
      }
      const std::vector<Adder::Sent> projects_sent = adds.End(!moved);
      const std::vector<Adder::Sent> agents_sent = agents.End(!moved);
      const std::vector<Adder::Sent> settings_sent = settings.End(!moved);
      const e2e::Daemon& winner = moved ? **second : **first;

      base::Result<e2e::Answer> projects = e2e::Request(winner, "GET", "/api/projects");
      ASSERT_TRUE(projects.ok()) << projects.error();
      base::Result<e2e::Answer> agent_list = e2e::Request(winner, "GET", "/api/agents");
      ASSERT_TRUE(agent_list.ok()) << agent_list.error();
      // lost: answered as done, and not kept.
      auto lost_of = [](const std::vector<Adder::Sent>& sent, const std::string& kept_in) {
        std::vector<std::string> lost;
        for (const Adder::Sent& s : sent)
          if (s.status / 100 == 2 && kept_in.find(base::Sprintf("%q", s.key)) == std::string::npos)
            lost.push_back(s.key);
        return lost;
      };
      for (const auto* sent : {&projects_sent, &agents_sent, &settings_sent}) {
        int answered = 0;
        for (const Adder::Sent& s : *sent) {
          if (s.status / 100 == 2) {
            ++answered;
            continue;
          }
          EXPECT_TRUE(s.status == -1 || s.status == 503) << s.status << " " << s.body;
          if (s.status == 503) {
            EXPECT_THAT(s.body, HasSubstr("another daemon holds the data directory"));
          }
        }
        EXPECT_GE(answered, 3);
      }
      EXPECT_THAT(lost_of(projects_sent, projects->body), IsEmpty());
      EXPECT_THAT(lost_of(agents_sent, agent_list->body), IsEmpty());
      if (moved) {
        const std::string said =
            "another daemon has taken the data directory; this one stops and writes nothing "
            "more there";
        const std::string log = (*first)->Stderr();
        EXPECT_EQ(log.find(said), log.rfind(said)) << log;
        EXPECT_THAT(log, HasSubstr(said));
        EXPECT_THAT(log, Not(HasSubstr("state not saved")));
        base::Result<daemonstate::State> record = e2e::ReadState(home());
        ASSERT_TRUE(record.ok()) << record.error();
        EXPECT_EQ(record->pid, (*second)->pid());
        e2e::Run status = RunTessavine({"status", "-home-dir", home()});
        EXPECT_EQ(status.code, 0) << status.out;
        EXPECT_THAT(status.out, HasSubstr(base::Sprintf("  pid:        %d\n", (*second)->pid())));
      }
      // Resumed once the other ran, the first one wrote nothing more there.
      if (!kept_files.empty()) {
        const std::vector<std::string> now = read_files();
        for (size_t i = 0; i < files.size(); ++i)
          EXPECT_TRUE(now[i] == kept_files[i])
              << files[i] << " was written after the other took it";
      }
      EXPECT_EQ(moved ? (*second)->Stop() : (*first)->Stop(), 0);
      const std::vector<std::string> saved = read_files();
      EXPECT_THAT(lost_of(projects_sent, saved[0]), IsEmpty()) << "in state.json";
      EXPECT_THAT(lost_of(agents_sent, saved[1]), IsEmpty()) << "in agents.json";
      if (!kept_files.empty()) {
        EXPECT_THAT(saved[1], HasSubstr("kept-agent"));
        EXPECT_THAT(saved[2], HasSubstr("kept-template"));
      }
    }
  }
}

}  // namespace
}  // namespace tv
