// End to end: `tessavine ensure-running` attaching to a daemon or starting
// one in the background, as the desktop program runs it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/apiclient.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/testing.h"
#include "daemonstate/daemonstate.h"
#include "fixture/daemon.h"
#include "persist/persist.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

using e2e::RunTessavine;

constexpr int64_t kRotateAt = 8 * 1024 * 1024;

const std::string kAdvice =
    "\n\nSomething already holds that address. If it is another Tessavine daemon, it was\n"
    "started under a different -home-dir, and every verb only sees the daemon for the\n"
    "-home-dir it is given \u2014 which is why `tessavine stop` can report no daemon while\n"
    "that one keeps serving. Any of these resolves it:\n"
    "  * attach to it instead, by passing its -home-dir to this command\n"
    "  * stop it with `tessavine stop -home-dir <its data directory>`\n"
    "  * leave it alone and take another port with -addr 127.0.0.1:<port>";

class EnsureRunningTest : public ::testing::Test {
 protected:
  // Daemons that ensure-running leaves behind become our children, so that
  // the test can reap them and see how they ended.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    for (int pid : spawned_) Stop(pid);
  }

  std::string home() const { return home_.path().string(); }
  std::string Log() const { return home() + "/daemon.log"; }

  // Spawned notes the daemon recorded in daemon.json as one to stop.
  daemonstate::State Spawned() {
    base::Result<daemonstate::State> state = e2e::ReadState(home());
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().message());
    if (!state.ok()) return {};
    spawned_.push_back(state->pid);
    return *state;
  }

  // Stop sends SIGTERM to a spawned daemon and gives its exit status.
  int Stop(int pid) {
    if (::kill(pid, SIGTERM) != 0) return -1;
    int status = -1;
    base::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    std::erase(spawned_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  base::TempDir home_;
  std::vector<int> spawned_;
};

// Attach runs an ensure-running that finds a daemon up. A busy machine can
// keep that daemon's hello past the two seconds ensure-running gives it,
// which reads as "not responding"; the next run asks again.
e2e::Run Attach(const std::vector<std::string>& args) {
  e2e::Run r;
  (void)base::WaitUntil(
      [&] {
        r = RunTessavine(args);
        return r.err.find("but is not responding") == std::string::npos;
      },
      std::chrono::seconds(60));
  return r;
}

// ReadFile reads path, empty where it cannot: a process that ends while its
// /proc files are read fails the read.
std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

std::vector<std::string> Cmdline(int pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string FdTarget(int pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
      .string();
}

// Serving lists the live processes that serve home.
std::vector<int> Serving(const std::string& home) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::vector<std::string> args = Cmdline(std::stoi(name));
    if (args.size() >= 4 && args[1] == "serve" && args[2] == "-home-dir" && args[3] == home)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

TEST_F(EnsureRunningTest, SpawnsWithTheArgumentsThenAttaches) {
  e2e::Run r = RunTessavine({"ensure-running", "-home-dir", home(), "-addr", "127.0.0.1:0", "-json"});
  ASSERT_EQ(r.code, 0) << r.err;
  daemonstate::State state = Spawned();
  const std::string url = "http://" + state.address + "/";
  EXPECT_EQ(r.out, "{\n  \"url\": \"" + url + "\",\n  \"spawned\": true\n}\n");
  EXPECT_EQ(r.err, "");

  // Exactly serve's arguments, in a session of its own, reading nothing and
  // writing to daemon.log.
  EXPECT_EQ(Cmdline(state.pid), (std::vector<std::string>{e2e::Tessavine(), "serve", "-home-dir",
                                                           home(), "-addr", "127.0.0.1:0"}));
  EXPECT_EQ(::getsid(state.pid), state.pid);
  EXPECT_EQ(FdTarget(state.pid, 0), "/dev/null");
  EXPECT_EQ(FdTarget(state.pid, 1), Log());
  EXPECT_EQ(FdTarget(state.pid, 2), Log());
  struct stat st {};
  ASSERT_EQ(::stat(Log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The daemon answers as it starts serving, a moment before it writes this.
  EXPECT_TRUE(base::WaitUntil([&] {
    return ReadFile(Log()).find("running\n  address:    " + state.address) != std::string::npos;
  })) << ReadFile(Log());
  EXPECT_THAT(ReadFile(Log()), Not(HasSubstr(state.token)));

  // Attaching: another -addr is ignored, the same daemon answers, and this
  // run writes nothing to the log.
  const std::string log_before = ReadFile(Log());
  for (const char* json_flag : {"--json", "-json"}) {
    SCOPED_TRACE(json_flag);
    e2e::Run again =
        Attach({"ensure-running", "-home-dir", home(), "-addr", "127.0.0.1:1", json_flag});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "{\n  \"url\": \"" + url + "\",\n  \"spawned\": false\n}\n");
  }
  e2e::Run text = Attach({"ensure-running", "-home-dir", home()});
  EXPECT_EQ(text.out, url + "\n");
  EXPECT_THAT(text.out + text.err, Not(HasSubstr(state.token)));
  EXPECT_EQ(ReadFile(Log()), log_before);
  EXPECT_FALSE(fs::exists(Log() + ".1"));

  EXPECT_EQ(Stop(state.pid), 0);
  EXPECT_FALSE(fs::exists(home() + "/daemon.json"));
}

// A record whose data folder nobody holds is stale, whatever its pid names
// now: it goes, a daemon starts, and the process it named is left alone.
TEST_F(EnsureRunningTest, StaleRecords) {
  e2e::Listener refusing(false);  // bound, never listening: every connection is refused
  // A daemon of ours that serves another data folder, and a process that is
  // no daemon at all.
  base::TempDir elsewhere;
  auto ours = e2e::Daemon::Start(elsewhere.path().string());
  ASSERT_TRUE(ours.ok()) << ours.error();
  base::Command sleeper({"sleep", "60"});
  ASSERT_FALSE(sleeper.Start());
  const struct {
    const char* name;
    int pid;
  } cases[] = {
      {"another folder's daemon", (*ours)->pid()},
      {"a live process that is no daemon", sleeper.pid()},
      {"dead pid", INT_MAX},
      {"no pid", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    daemonstate::State stale;
    stale.address = refusing.addr();
    stale.pid = c.pid;
    stale.token = "stale";
    persist::SetHomeDir(home());
    ASSERT_FALSE(daemonstate::Write(stale));
    persist::SetHomeDir("");

    e2e::Run r = RunTessavine({"ensure-running", "-home-dir", home(), "-addr", "127.0.0.1:0"});
    ASSERT_EQ(r.code, 0) << r.err;
    daemonstate::State state = Spawned();
    EXPECT_NE(state.pid, c.pid);
    EXPECT_EQ(r.out, "http://" + state.address + "/\n");
    EXPECT_EQ(Stop(state.pid), 0);
  }
  EXPECT_EQ(::kill(sleeper.pid(), 0), 0);
  ::kill(sleeper.pid(), SIGKILL);
  (void)sleeper.Wait(base::Background());
  EXPECT_TRUE(
      apiclient::New((*ours)->state().address, (*ours)->token()).Hello(base::Background()).ok());
  EXPECT_EQ((*ours)->Stop(), 0);
}

// A daemon under another name that holds the folder is attached to.
TEST_F(EnsureRunningTest, OneDaemonPerFolder) {
  const std::string renamed = (home_.path() / "tvd").string();
  fs::copy_file(e2e::Tessavine(), renamed);
  e2e::DaemonOptions options;
  options.program = renamed;
  base::TempDir data;
  auto daemon = e2e::Daemon::Start(data.path().string(), options);
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  e2e::Run r = Attach({"ensure-running", "-home-dir", data.path().string(), "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"url\": \"http://" + (*daemon)->state().address +
                       "/\",\n  \"spawned\": false\n}\n");
  EXPECT_EQ((*daemon)->Stop(), 0);
}

// Starts that race on a fresh folder end attached to the one daemon that
// won: every ensure-running prints its address, and a serve that lost says
// a daemon is already running.
TEST_F(EnsureRunningTest, RacingStartsEndAttached) {
  const struct {
    const char* name;
    int ensures;
    bool serve;
  } cases[] = {
      {"two ensure-running", 2, false},
      {"ensure-running beside serve", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    std::vector<std::unique_ptr<base::Command>> runs;
    auto start = [&](std::vector<std::string> args) {
      args.insert(args.begin(), e2e::Tessavine());
      runs.push_back(std::make_unique<base::Command>(std::move(args)));
      runs.back()->stdout_io = base::Stdio::Buffer(1 << 16);
      runs.back()->stderr_io = base::Stdio::Buffer(1 << 16);
      EXPECT_FALSE(runs.back()->Start());
    };
    if (c.serve) start({"serve", "-home-dir", home(), "-addr", "127.0.0.1:0"});
    for (int i = 0; i < c.ensures; ++i)
      start({"ensure-running", "-home-dir", home(), "-addr", "127.0.0.1:0"});

    std::vector<std::string> urls;
    for (size_t i = c.serve ? 1 : 0; i < runs.size(); ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
      base::Error err = runs[i]->Wait(ctx);
      cancel();
      EXPECT_FALSE(err) << err << ": " << runs[i]->stderr_buffer();
      urls.push_back(runs[i]->stdout_buffer());
    }
    base::Result<daemonstate::State> state = e2e::ReadState(home());
    ASSERT_TRUE(state.ok()) << state.error();
    for (const std::string& url : urls) EXPECT_EQ(url, "http://" + state->address + "/\n");
    // The start that lost ends at once: one daemon serves the folder.
    EXPECT_TRUE(base::WaitUntil(
        [&] { return Serving(home()) == std::vector<int>{state->pid}; }, std::chrono::seconds(60)))
        << ::testing::PrintToString(Serving(home()));
    if (c.serve && state->pid == runs[0]->pid()) {
      ASSERT_FALSE(runs[0]->Signal(SIGTERM));
      EXPECT_FALSE(runs[0]->Wait());
    } else {
      if (c.serve) {
        EXPECT_EQ(base::ExitCode(runs[0]->Wait()), 1);
        EXPECT_THAT(runs[0]->stderr_buffer(),
                    HasSubstr(base::Sprintf("a daemon is already running (pid %d)", state->pid)));
      }
      spawned_.push_back(state->pid);
      EXPECT_EQ(Stop(state->pid), 0);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {  // a twin's remains
    }
  }
}

// The record of a daemon killed outright stays; another user then listens on
// its port. Nothing goes to that listener, and a new daemon starts where asked.
TEST_F(EnsureRunningTest, AStrangerOnAKilledDaemonsPortGetsNothing) {
  auto killed = e2e::Daemon::Start(home());
  ASSERT_TRUE(killed.ok()) << killed.error();
  const daemonstate::State old = (*killed)->state();
  ASSERT_EQ(::kill(old.pid, SIGKILL), 0);
  (*killed)->Wait();
  ASSERT_TRUE(fs::exists(home() + "/daemon.json"));
  auto stranger = e2e::Stranger::Start(old.address);
  ASSERT_TRUE(stranger.ok()) << stranger.error();
  const std::string state_path = home() + "/daemon.json";
  const std::string why = base::Sprintf("pid %d is not running", old.pid);

  e2e::Run status = RunTessavine({"status", "-home-dir", home()});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, base::Sprintf("not running (stale state file for pid %d at %s)\n  %s\n", old.pid,
                                      state_path, why));

  e2e::Run add = RunTessavine({"project", "add", home(), "-home-dir", home()});
  EXPECT_EQ(add.code, 3);
  EXPECT_THAT(add.err, StartsWith(base::Sprintf("tessavine: no daemon is running for %s (%s)\n"
                                                "tessavine: start a daemon with \"tessavine serve\"",
                                                state_path, why)));

  // Asked for that very address, the new daemon cannot have it, and says so.
  e2e::Run taken = RunTessavine({"ensure-running", "-home-dir", home(), "-addr", old.address, "--json"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.out, "");
  EXPECT_THAT(taken.err, StartsWith("tessavine: daemon exited before it was ready: exit status 1; "
                                    "the daemon wrote:\n"));
  EXPECT_THAT(taken.err, HasSubstr("address already in use"));
  EXPECT_FALSE(fs::exists(state_path));

  e2e::Run fresh = RunTessavine({"ensure-running", "-home-dir", home(), "-addr", "127.0.0.1:0", "--json"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  daemonstate::State state = Spawned();
  EXPECT_NE(state.address, old.address);
  EXPECT_EQ(fresh.out, "{\n  \"url\": \"http://" + state.address + "/\",\n  \"spawned\": true\n}\n");

  EXPECT_EQ((*stranger)->Connections(), 0);
  EXPECT_EQ((*stranger)->Received(), "");
  EXPECT_EQ(Stop(state.pid), 0);
}

// The folder's daemon, whose recorded address another user now holds: the
// owner of the listening socket decides, on the very connection, and the
// daemon is not doubled.
TEST_F(EnsureRunningTest, AnotherUsersListenerAtTheRecordedAddressGetsNothing) {
  auto stranger = e2e::Stranger::Start("127.0.0.1:0");
  ASSERT_TRUE(stranger.ok()) << stranger.error();
  if ((*stranger)->uid() == ::geteuid()) GTEST_SKIP() << "needs root and the user nobody";
  auto ours = e2e::Daemon::Start(home());
  ASSERT_TRUE(ours.ok()) << ours.error();
  daemonstate::State record = (*ours)->state();
  record.address = (*stranger)->addr();
  persist::SetHomeDir(home());
  ASSERT_FALSE(daemonstate::Write(record));
  persist::SetHomeDir("");
  const std::string addr = (*stranger)->addr();
  const std::string why = base::Sprintf(
      "%s belongs to another user (uid %d); no token or request body was sent to it", addr,
      (*stranger)->uid());

  e2e::Run status = RunTessavine({"status", "-home-dir", home()});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, base::Sprintf("not running (stale state file for pid %d at %s/daemon.json)\n  %s\n",
                                      record.pid, home(), why));

  e2e::Run add = RunTessavine({"project", "add", home(), "-home-dir", home()});
  EXPECT_EQ(add.code, 3);
  EXPECT_THAT(add.err, StartsWith(base::Sprintf("tessavine: no daemon is running at http://%s (%s)\n"
                                                "tessavine: start a daemon with \"tessavine serve\"",
                                                addr, why)));

  e2e::Run again =
      RunTessavine({"ensure-running", "-home-dir", home(), "-addr", "127.0.0.1:0", "--json"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, base::Sprintf("tessavine: a daemon (pid %d) holds %s but is not responding; "
                                     "run `tessavine stop` and retry\n",
                                     record.pid, addr));
  EXPECT_FALSE(fs::exists(Log()));

  // Each of the three reached the listener with its request line, and
  // nothing followed: no token, no body, not the end of the head.
  EXPECT_TRUE(base::WaitUntil([&] { return (*stranger)->Connections() == 3; }))
      << (*stranger)->Connections();
  const std::string host = "HTTP/1.1\r\nHost: " + addr + "\r\n";
  EXPECT_EQ((*stranger)->Received(),
            "GET /api/hello " + host + "POST /api/projects " + host + "GET /api/hello " + host);
  EXPECT_THAT((*stranger)->Received(), Not(HasSubstr(record.token)));
  EXPECT_EQ((*ours)->Stop(), 0);
}

TEST_F(EnsureRunningTest, UnreadableRecordSpawnsNothing) {
  std::ofstream(home() + "/daemon.json") << "{not json";
  e2e::Run r = RunTessavine({"ensure-running", "-home-dir", home()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("tessavine: parsing " + home() + "/daemon.json"));
  EXPECT_FALSE(fs::exists(Log()));
}

TEST_F(EnsureRunningTest, AddressInUseQuotesOnlyThisSpawn) {
  e2e::Listener taken;
  std::ofstream(Log()) << "an earlier spawn: address already in use\n";
  e2e::Run r = RunTessavine({"ensure-running", "-home-dir", home(), "-addr", taken.addr()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("tessavine: daemon exited before it was ready: exit status 1; "
                                "the daemon wrote:\n"));
  EXPECT_THAT(r.err, HasSubstr("listen tcp " + taken.addr()));
  EXPECT_THAT(r.err, HasSubstr("\n(full output: " + Log() + ")"));
  EXPECT_THAT(r.err, EndsWith(kAdvice + "\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("an earlier spawn")));
  EXPECT_FALSE(fs::exists(home() + "/daemon.json"));
}

// The data folder may be the user's own: it keeps its mode, except that
// other users are shut out of it (they could take its write lock): a
// folder ensure-running makes is private (its parents 0755), and one of
// ours open to others is closed to them when the daemon starts there. A
// shared (sticky) folder stays as it is.
TEST_F(EnsureRunningTest, KeepsTheModeOfAnExistingDataFolder) {
  e2e::Listener taken;  // the spawn fails at once; only the folders matter here
  const struct {
    const char* name;
    const char* dir;  // below the test's folder
    mode_t existing;  // 0: missing
    mode_t want;
    mode_t parents;  // of the folders it makes above it
  } cases[] = {
      {"a private folder stays private", "private", 0700, 0700, 0},
      {"a shared folder keeps its sticky bit", "shared", 01777, 01777, 0},
      {"a folder open to others is closed to them", "open", 0755, 0700, 0},
      {"a folder it makes is private, its parents 0755", "made/data", 0, 0700, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home() + "/" + c.dir;
    if (c.existing != 0) {
      ASSERT_TRUE(fs::create_directories(dir));
      ASSERT_EQ(::chmod(dir.c_str(), c.existing), 0);
    }
    e2e::Run r = RunTessavine({"ensure-running", "-home-dir", dir, "-addr", taken.addr()});
    EXPECT_EQ(r.code, 1) << r.err;
    for (std::string at = dir; at != home(); at = fs::path(at).parent_path().string()) {
      struct stat st {};
      ASSERT_EQ(::stat(at.c_str(), &st), 0) << at;
      EXPECT_EQ(st.st_mode & 07777, at == dir ? c.want : c.parents) << at;
    }
  }
}

TEST_F(EnsureRunningTest, LogRotatesFromEightMebibytes) {
  e2e::Listener taken;  // the spawn fails at once; only the log matters here
  for (int64_t size : {kRotateAt - 1, kRotateAt}) {
    SCOPED_TRACE(size);
    fs::remove(Log());
    fs::remove(Log() + ".1");
    std::ofstream(Log()) << std::string(static_cast<size_t>(size), 'x');
    e2e::Run r = RunTessavine({"ensure-running", "-home-dir", home(), "-addr", taken.addr()});
    EXPECT_EQ(r.code, 1);
    std::string log = ReadFile(Log());
    if (size < kRotateAt) {
      EXPECT_FALSE(fs::exists(Log() + ".1"));
      EXPECT_EQ(log.substr(0, static_cast<size_t>(size)), std::string(size, 'x'));
      EXPECT_GT(log.size(), static_cast<size_t>(size));
    } else {
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(Log() + ".1")), size);
      EXPECT_THAT(log, StartsWith("time="));  // a new log from offset 0
    }
    EXPECT_THAT(r.err, HasSubstr("address already in use"));
    EXPECT_THAT(r.err, Not(HasSubstr("xxxx")));
  }
}

// The spawn's log is never reached through a link nor waited for as a
// FIFO: ensure-running says so and starts nothing; and rotation replaces
// what lies at daemon.log.1 without following it.
TEST_F(EnsureRunningTest, SpawnLogIsNeverALinkOrAFIFO) {
  e2e::Listener taken;  // a spawn fails at once; only the log matters here
  const std::string victim = home() + "/victim";
  const struct {
    const char* why;
    bool fifo;          // at daemon.log, else a link to the victim
    const char* cause;  // the error's end
  } cases[] = {
      {"a link", false, "too many levels of symbolic links"},
      {"a FIFO", true, "no such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(Log());
    std::ofstream(victim) << "theirs\n";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(Log().c_str(), 0600), 0);
    } else {
      fs::create_symlink(victim, Log());
    }
    e2e::Run r = RunTessavine({"ensure-running", "-home-dir", home(), "-addr", taken.addr()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tessavine: spawning daemon: opening " + Log() + ": " + c.cause + "\n");
    EXPECT_EQ(ReadFile(victim), "theirs\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(Log() + ".1")));
    EXPECT_FALSE(fs::exists(home() + "/daemon.json"));
  }

  fs::remove(Log());
  std::ofstream(Log()) << std::string(static_cast<size_t>(kRotateAt), 'x');
  fs::create_symlink(victim, Log() + ".1");
  e2e::Run r = RunTessavine({"ensure-running", "-home-dir", home(), "-addr", taken.addr()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("address already in use"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Log() + ".1")));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(Log() + ".1")), kRotateAt);
  EXPECT_EQ(ReadFile(victim), "theirs\n");
}

TEST_F(EnsureRunningTest, ReturnsThroughAPipeWhileTheDaemonRuns) {
  // The reader sees the end of standard output as soon as ensure-running
  // exits: the daemon holds no copy of it.
  base::Command sh({"sh", "-c", std::string("\"$0\" ensure-running -home-dir \"$1\" -addr 127.0.0.1:0 | cat"),
                    e2e::Tessavine(), home()});
  sh.stdout_io = base::Stdio::Buffer();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  base::Error err = sh.Run(ctx);
  cancel();
  ASSERT_FALSE(err) << err.message();
  daemonstate::State state = Spawned();
  EXPECT_EQ(sh.stdout_buffer(), "http://" + state.address + "/\n");
  EXPECT_EQ(::kill(state.pid, 0), 0);
  EXPECT_TRUE(apiclient::New(state.address, state.token).Hello(base::Background()).ok());
  EXPECT_EQ(Stop(state.pid), 0);
}

TEST_F(EnsureRunningTest, FlagsComeFirst) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-h"}, 0, "-timeout duration"},
      {{"-timeout", "soon"}, 2, "invalid value \"soon\" for flag -timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"ensure-running", "-home-dir", home()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Run r = RunTessavine(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(Log()));
  }
}

}  // namespace
}  // namespace tv
