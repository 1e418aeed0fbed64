// End to end: `tessavine bridge serve` with small shell agents, reached
// through its socket as the daemon and terminal windows reach it.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/fs.h"
#include "base/testing.h"
#include "sbridge/bridgecli/bridgecli.h"
#include "sbridge/proto/proto.h"
#include "sbridge/sbridge.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using base::WaitUntil;

// Bridge is one `tessavine bridge serve` process, started as the daemon
// starts it: in a session of its own, its standard error kept.
class Bridge {
 public:
  // nofile, when positive, is the bridge's limit of open descriptors.
  // program is the tessavine that is run; program_fd, when set, the file
  // run in its stead, as the daemon runs the bridge program.
  Bridge(const base::TempDir& dir, std::string script, std::vector<std::string> flags = {},
         int nofile = 0, std::string program = TV_TESSAVINE, int program_fd = -1)
      : sock((dir.path() / "s.sock").string()),
        exit_file((dir.path() / "s.exit").string()),
        cmd_(Argv(std::move(program), std::move(script), std::move(flags), nofile)) {
    cmd_.program_fd = program_fd;
    cmd_.stderr_io = base::Stdio::Buffer();
    cmd_.new_session = true;
    cmd_.dir = dir.path().string();
    if (base::Error err = cmd_.Start()) ADD_FAILURE() << err.message();
  }

  // Ready waits until the bridge answers on its socket.
  bool Ready() {
    return WaitUntil([this] { return sbridge::Dump(base::Background(), sock).ok(); });
  }
  // Exit waits for the bridge process and gives its exit status.
  int Exit() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    int code = base::ExitCode(cmd_.Wait(ctx));
    cancel();
    return code;
  }
  std::string Stderr() const { return cmd_.stderr_buffer(); }
  pid_t pid() const { return cmd_.pid(); }
  std::string Screen() {
    base::Result<sbridge::Snapshot> snap = sbridge::Dump(base::Background(), sock);
    return snap.ok() ? snap->screen : snap.error().message();
  }
  // WaitFor waits until the dumped screen holds text and returns it.
  std::string WaitFor(std::string_view text) {
    std::string screen;
    WaitUntil([&] {
      screen = Screen();
      return screen.find(text) != std::string::npos;
    });
    return screen;
  }

  const std::string sock, exit_file;

 private:
  std::vector<std::string> Argv(std::string program, std::string script,
                                std::vector<std::string> flags, int nofile) {
    std::vector<std::string> argv = {std::move(program), "bridge",      "serve",  "--sock",
                                     sock,               "--exit-file", exit_file};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--", "sh", "-c", std::move(script)});
    if (nofile > 0) {
      argv.insert(argv.begin(),
                  {"sh", "-c", "ulimit -n " + std::to_string(nofile) + "; exec \"$@\"", "sh"});
    }
    return argv;
  }

  base::Command cmd_;
};

// Tessavine runs tessavine with args and gives its exit status and standard error.
std::pair<int, std::string> Tessavine(std::vector<std::string> args) {
  args.insert(args.begin(), TV_TESSAVINE);
  base::Command cmd(std::move(args));
  cmd.stderr_io = base::Stdio::Buffer();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  int code = base::ExitCode(cmd.Run(ctx));
  cancel();
  return {code, cmd.stderr_buffer()};
}

TEST(BridgeServeTest, FreshAgentDumpsAndTakesInput) {
  base::TempDir dir;
  Bridge b(dir, "stty -echo; echo \"hello TERM=$TERM\"; while read l; do echo \"got:$l\"; done");
  ASSERT_TRUE(b.Ready()) << b.Stderr();
  EXPECT_THAT(b.WaitFor("hello"), StartsWith("hello TERM=xterm-256color\n"));
  ASSERT_FALSE(sbridge::Send(base::Background(), b.sock, "typed\r"));
  EXPECT_THAT(b.WaitFor("got:typed"), HasSubstr("got:typed\n"));
  ASSERT_FALSE(sbridge::Stop(base::Background(), b.sock));
  EXPECT_EQ(b.Exit(), 143);
}

// Exe is the program file a process runs.
std::string Exe(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// The daemon starts tessavine, which hands the serving over to the bridge
// program beside it: the same process and command line, without the daemon's
// code and libraries.
TEST(BridgeServeTest, AServingBridgeRunsTheBridgeProgramAndKeepsFewThreads) {
  base::TempDir dir;
  Bridge b(dir, "echo ready; sleep 60");
  ASSERT_TRUE(b.Ready()) << b.Stderr();
  b.WaitFor("ready");
  const std::string proc = "/proc/" + std::to_string(b.pid());
  EXPECT_EQ(Exe(b.pid()), (fs::path(TV_TESSAVINE).parent_path() / "tessavine-bridge").string());
  base::Result<std::string> cmdline = base::ReadFile(proc + "/cmdline");
  ASSERT_TRUE(cmdline.ok()) << cmdline.error().message();
  EXPECT_THAT(*cmdline, StartsWith(std::string(TV_TESSAVINE) + '\0' + "bridge" + '\0' + "serve"));
  base::Result<std::string> maps = base::ReadFile(proc + "/maps");
  ASSERT_TRUE(maps.ok()) << maps.error().message();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer builds link the bridge program as they link everything.
  for (const char* lib : {"libcurl", "libarchive", "libnghttp2", "libssh2", "libxml2", "libldap",
                          "libcrypto", "libre2", "libtomlplusplus", "libboost"}) {
    EXPECT_THAT(*maps, Not(HasSubstr(lib)));
  }
#endif
  // Threads that serve a passing request (a deadline's timer) leave once idle.
  // ThreadSanitizer keeps a thread of its own in every process.
#if defined(__SANITIZE_THREAD__)
  constexpr int kKept = 4;
#else
  constexpr int kKept = 3;
#endif
  EXPECT_TRUE(WaitUntil([&] {
    return std::distance(fs::directory_iterator(proc + "/task"), fs::directory_iterator()) <= kKept;
  }));
  ASSERT_FALSE(sbridge::Stop(base::Background(), b.sock));
  EXPECT_EQ(b.Exit(), 143);
}

// The daemon starts the bridge program of its own build directly, under
// tessavine's command line; a tessavine without the stamp has none.
TEST(BridgeServeTest, TheDaemonStartsTheBridgeProgramOfItsOwnBuild) {
  const fs::path bin = fs::path(TV_TESSAVINE).parent_path();
  base::Result<base::UniqueFd> beside = sbridge::bridgecli::OpenProgramBeside(TV_TESSAVINE);
  ASSERT_TRUE(beside.ok()) << beside.error().message();
  struct stat opened, there;
  ASSERT_EQ(::fstat(beside->get(), &opened), 0);
  ASSERT_EQ(::stat((bin / "tessavine-bridge").c_str(), &there), 0);
  EXPECT_EQ(opened.st_ino, there.st_ino);
  base::TempDir other;
  fs::copy_file("/bin/true", other.path() / "tessavine");
  fs::copy_file(bin / "tessavine-bridge", other.path() / "tessavine-bridge");
  EXPECT_FALSE(sbridge::bridgecli::OpenProgramBeside((other.path() / "tessavine").string()).ok());
  EXPECT_FALSE(sbridge::bridgecli::OpenProgramBeside((other.path() / "missing").string()).ok());
}

// The bridge program is run from the descriptor its checks ran on: a file
// swapped in after them is never run.
TEST(BridgeServeTest, AProgramSwappedInAfterTheCheckIsNotRun) {
  base::TempDir bin, dir;
  const fs::path tessavine = bin.path() / "tessavine";
  const fs::path program = bin.path() / "tessavine-bridge";
  fs::copy_file(TV_TESSAVINE, tessavine);
  fs::copy_file(fs::path(TV_TESSAVINE).parent_path() / "tessavine-bridge", program);
  base::Result<base::UniqueFd> checked = sbridge::bridgecli::OpenProgramBeside(tessavine.string());
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  struct stat want;
  ASSERT_EQ(::fstat(checked->get(), &want), 0);
  ASSERT_FALSE(base::WriteFile((bin.path() / "planted").string(), "#!/bin/sh\nexit 7\n", 0755));
  ASSERT_EQ(::rename((bin.path() / "planted").c_str(), program.c_str()), 0);

  Bridge b(dir, "echo ready; sleep 60", {}, 0, tessavine.string(), checked->get());
  ASSERT_TRUE(b.Ready()) << b.Stderr();
  b.WaitFor("ready");
  struct stat ran;
  ASSERT_EQ(::stat(("/proc/" + std::to_string(b.pid()) + "/exe").c_str(), &ran), 0);
  EXPECT_EQ(ran.st_ino, want.st_ino);
  EXPECT_EQ(ran.st_dev, want.st_dev);
  ASSERT_FALSE(sbridge::Stop(base::Background(), b.sock));
  EXPECT_EQ(b.Exit(), 143);
}

// StampedCopy copies the bridge program to path with its build stamp changed,
// as a program of another build would carry.
void StampedCopy(const fs::path& path) {
  base::Result<std::string> bin =
      base::ReadFile((fs::path(TV_TESSAVINE).parent_path() / "tessavine-bridge").string());
  ASSERT_TRUE(bin.ok()) << bin.error().message();
  const size_t at = bin->find(std::string_view("Tessavine\0\0\0", 12));
  ASSERT_LT(at, 4096u) << "no stamp note in the bridge program's first page";
  (*bin)[at + 12] ^= 1;
  ASSERT_FALSE(base::WriteFile(path, *bin, 0755));
}

// Ours places the bridge program of this build at path with mode, in its
// folder given folder_mode; "nobody" owns what is marked so.
std::function<void(const fs::path&)> Ours(int mode, bool nobody, int folder_mode,
                                          bool folder_nobody) {
  return [=](const fs::path& path) {
    constexpr uid_t kNobody = 65534;
    fs::copy_file(fs::path(TV_TESSAVINE).parent_path() / "tessavine-bridge", path);
    fs::permissions(path, fs::perms(mode));
    fs::permissions(path.parent_path(), fs::perms(folder_mode));
    if (nobody) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    if (folder_nobody) {
      ASSERT_EQ(::chown(path.parent_path().c_str(), kNobody, kNobody), 0);
    }
  };
}

// A tessavine without a safe bridge program of its own build beside it
// serves in itself, and never runs what it found there. A stamp is easy to
// copy: a program of this build that another user owns or could have
// changed, or that sits in a folder another user could write to, is not
// run either, and tessavine says so once.
TEST(BridgeServeTest, WithoutASafeBridgeProgramOfItsBuildTessavineServesItself) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;  // puts a program at the path, or not
    bool unsafe;
  };
  const Case cases[] = {
      {"none", [](const fs::path&) {}, false},
      {"a script",
       [](const fs::path& p) { ASSERT_FALSE(base::WriteFile(p, "#!/bin/sh\nexit 7\n", 0755)); },
       false},
      {"a program without a stamp", [](const fs::path& p) { fs::copy_file("/bin/true", p); },
       false},
      {"the program of another build", StampedCopy, false},
      {"ours, owned by another user", Ours(0755, true, 0755, false), true},
      {"ours, another user's and writable by all", Ours(0777, true, 0755, false), true},
      {"ours, writable by its group", Ours(0775, false, 0755, false), true},
      {"ours, writable by all", Ours(0757, false, 0755, false), true},
      {"ours, in a folder all may write to", Ours(0755, false, 01777, false), true},
      {"ours, in a folder its group may write to", Ours(0755, false, 0775, false), true},
      {"ours, in a folder of another user", Ours(0755, false, 0755, true), true},
      {"ours, through a link into a folder all may write to",
       [](const fs::path& p) {
         const fs::path shared = p.parent_path().parent_path() / "shared";
         fs::create_directory(shared);
         Ours(0755, false, 01777, false)(shared / "tessavine-bridge");
         fs::create_symlink(shared / "tessavine-bridge", p);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unsafe && ::geteuid() != 0) {
      ADD_FAILURE() << "placing another user's files needs root";
      continue;
    }
    base::TempDir top, dir;
    const fs::path bin = top.path() / "bin";
    fs::create_directory(bin);
    const fs::path tessavine = bin / "tessavine";
    std::error_code ec;
    fs::create_hard_link(TV_TESSAVINE, tessavine, ec);
    if (ec) fs::copy_file(TV_TESSAVINE, tessavine);
    c.place(bin / "tessavine-bridge");
    // Nor does a daemon there start that program in tessavine's stead.
    base::Result<base::UniqueFd> beside = sbridge::bridgecli::OpenProgramBeside(tessavine.string());
    ASSERT_FALSE(beside.ok());
    EXPECT_EQ(base::Is(beside.error(), sbridge::bridgecli::ErrUnsafeProgram), c.unsafe)
        << beside.error().message();
    Bridge b(dir, "echo ready; sleep 60", {}, 0, tessavine.string());
    ASSERT_TRUE(b.Ready()) << b.Stderr();
    b.WaitFor("ready");
    EXPECT_EQ(Exe(b.pid()), tessavine.string());
    ASSERT_FALSE(sbridge::Stop(base::Background(), b.sock));
    EXPECT_EQ(b.Exit(), 143);
    if (c.unsafe) {
      EXPECT_THAT(b.Stderr(), StartsWith("tessavine: not running "));
      EXPECT_THAT(b.Stderr(), HasSubstr("not safe to run; serving in this process\n"));
    } else {
      EXPECT_EQ(b.Stderr(), "");
    }
  }
}

TEST(BridgeServeTest, AnAgentThatExitsLeavesItsRecordAndCode) {
  base::TempDir dir;
  ASSERT_FALSE(base::WriteFile((dir.path() / "s.exit").string(), R"({"code":99})"));
  Bridge b(dir, "echo 'done here'; exit 3", {"--size", "120x40"});
  EXPECT_EQ(b.Exit(), 3) << b.Stderr();
  base::Result<sbridge::Exit> rec = sbridge::ReadExit(b.exit_file);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->code, 3);
  EXPECT_THAT(rec->screen, StartsWith("done here\n"));
  EXPECT_EQ(std::count(rec->screen.begin(), rec->screen.end(), '\n'), 40);
  EXPECT_EQ(rec->ended_by_bridge, false);
  EXPECT_TRUE(rec->QuitOnItsOwn());
  EXPECT_FALSE(fs::exists(b.sock));
  EXPECT_EQ(b.Stderr(), "");
}

TEST(BridgeServeTest, StopWithGraceKillsTheGroupOfAnAgentIgnoringSigterm) {
  base::TempDir dir;
  Bridge b(dir, "trap '' TERM; sleep 60 & echo \"child=$!\"; wait");
  ASSERT_TRUE(b.Ready()) << b.Stderr();
  std::string screen = b.WaitFor("child=");
  const int child = std::stoi(screen.substr(screen.find("child=") + 6));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 3s);  // a grace of 1000 ms
  base::Error err = sbridge::Stop(ctx, b.sock);
  cancel();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(b.Exit(), 137);
  base::Result<sbridge::Exit> rec = sbridge::ReadExit(b.exit_file);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->code, 137);
  EXPECT_EQ(rec->ended_by_bridge, true);
  EXPECT_TRUE(WaitUntil([child] {
    base::Result<std::string> stat = base::ReadFile("/proc/" + std::to_string(child) + "/stat");
    return !stat.ok() || stat->find(") Z ") != std::string::npos;
  }));
}

TEST(BridgeServeTest, ASecondServeIsRefusedWhileTheFirstAnswers) {
  base::TempDir dir;
  Bridge first(dir, "echo first; sleep 60");
  ASSERT_TRUE(first.Ready()) << first.Stderr();
  first.WaitFor("first");  // served before the agent has drawn anything
  struct stat before, after;
  ASSERT_EQ(::lstat(first.sock.c_str(), &before), 0);
  auto [code, err] =
      Tessavine({"bridge", "serve", "--sock", first.sock, "--", "sh", "-c", "echo second"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "sbridge: serve: listen: socket is served by another running bridge\n");
  ASSERT_EQ(::lstat(first.sock.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_THAT(first.Screen(), StartsWith("first\n"));
  ASSERT_FALSE(sbridge::Stop(base::Background(), first.sock));
  EXPECT_EQ(first.Exit(), 143);
}

// The keeper sleeps until its folder changes; every way the socket can go
// brings it back.
TEST(BridgeServeTest, ADeletedSocketComesBack) {
  struct Case {
    const char* name;
    std::function<void(const std::string& sock)> remove;
  } cases[] = {
      {"deleted", [](const std::string& sock) { ASSERT_EQ(::unlink(sock.c_str()), 0); }},
      {"moved away",
       [](const std::string& sock) { fs::rename(sock, fs::path(sock).parent_path() / "moved"); }},
      // The keeper may re-create the socket while the folder is being
      // emptied, so a removal can meet a file that was not there a moment
      // ago: try again until the folder has been gone once.
      {"its folder removed",
       [](const std::string& sock) {
         std::error_code ec;
         for (int i = 0; i < 100; ++i) {
           fs::remove_all(fs::path(sock).parent_path(), ec);
           if (!ec) return;
         }
         FAIL() << ec.message();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    Bridge b(dir, "echo still-here; sleep 60");
    ASSERT_TRUE(b.Ready()) << b.Stderr();
    b.WaitFor("still-here");
    c.remove(b.sock);
    EXPECT_TRUE(WaitUntil([&b] { return sbridge::Listening(b.sock, 1s); })) << b.Stderr();
    EXPECT_THAT(b.Screen(), StartsWith("still-here\n"));
    ASSERT_FALSE(sbridge::Stop(base::Background(), b.sock));
    EXPECT_EQ(b.Exit(), 143);
    EXPECT_FALSE(fs::exists(b.sock));
  }
}

TEST(BridgeServeTest, ASecondAttachTakesOver) {
  base::TempDir dir;
  Bridge b(dir, "echo on-screen; sleep 60");
  ASSERT_TRUE(b.Ready()) << b.Stderr();
  b.WaitFor("on-screen");
  auto attach = [&b] {
    base::Result<std::unique_ptr<sbridge::proto::Conn>> c = sbridge::proto::Dial(b.sock, 5s);
    EXPECT_TRUE(c.ok());
    (*c)->SetDeadline(base::Clock::now() + std::chrono::seconds(20));
    EXPECT_FALSE(sbridge::proto::WriteHandshake(**c, {.kind = "attach", .cols = 80, .rows = 24}));
    EXPECT_FALSE(sbridge::proto::ReadResponse(**c));
    return std::move(*c);
  };
  auto read_all = [](sbridge::proto::Conn& c, std::string_view until) {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      base::Result<size_t> n = c.Read(buf, sizeof buf);
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    return got;
  };
  auto first = attach();
  EXPECT_THAT(read_all(*first, "on-screen"), StartsWith("\x1b[2J\x1b[Hon-screen"));
  auto second = attach();
  EXPECT_THAT(read_all(*first, std::string(1, '\0')),
              EndsWith("\r\n[sbridge] taken over by a new client\r\n"));
  EXPECT_THAT(read_all(*second, "on-screen"), StartsWith("\x1b[2J\x1b[Hon-screen"));
  ASSERT_FALSE(sbridge::Stop(base::Background(), b.sock));
  EXPECT_EQ(b.Exit(), 143);
}

TEST(BridgeServeTest, UsageAndSizeErrors) {
  const std::string usage =
      "usage:\n"
      "  tessavine bridge serve  --sock PATH [--dir DIR] [--size COLSxROWS] [--term NAME]\n"
      "                          [--exit-file PATH] -- CMD [ARG...]\n"
      "  tessavine bridge attach --sock PATH\n"
      "  tessavine bridge dump   --sock PATH\n"
      "  tessavine bridge send   --sock PATH [--text STRING] [--enter]\n"
      "  tessavine bridge stop   --sock PATH [--timeout DUR]\n";
  const std::string serve_usage =
      "usage: tessavine bridge serve --sock PATH [--dir DIR] [--size COLSxROWS] [--term NAME] "
      "[--exit-file PATH] -- CMD [ARG...]\n";
  base::TempDir dir;
  const std::string sock = (dir.path() / "s.sock").string();
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole standard error, or its start when it ends in "..."
  } cases[] = {
      {{"bridge"}, 2, usage},
      {{"bridge", "--help"}, 0, usage},
      {{"bridge", "Serve"}, 2, "tessavine bridge: unknown verb \"Serve\"\n" + usage},
      {{"bridge", "serve", "--sock", sock}, 2, serve_usage},
      {{"bridge", "serve", "--", "sh"}, 2, serve_usage},
      {{"bridge", "serve", "--nope", "--sock", sock, "--", "sh"},
       2,
       "flag provided but not defined: -nope\nUsage of serve:\n..."},
      {{"bridge", "serve", "-h"}, 0, "Usage of serve:\n..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [code, err] = Tessavine(c.args);
    EXPECT_EQ(code, c.code);
    if (c.err.ends_with("...")) {
      EXPECT_THAT(err, StartsWith(c.err.substr(0, c.err.size() - 3)));
    } else {
      EXPECT_EQ(err, c.err);
    }
  }
  for (const char* size : {"0x24", "80X24", "80x", "80x24x2"}) {
    SCOPED_TRACE(size);
    auto [code, err] = Tessavine({"bridge", "serve", "--sock", sock, "--size", size, "--", "sh"});
    EXPECT_EQ(code, 2);
    EXPECT_EQ(err,
              base::Sprintf("sbridge: invalid --size %q (want COLSxROWS, e.g. 120x40)\n", size));
  }
  EXPECT_FALSE(fs::exists(sock));
}

TEST(BridgeServeTest, AnAgentThatCannotStartFailsWithoutASocket) {
  base::TempDir dir;
  const std::string sock = (dir.path() / "s.sock").string();
  auto [code, err] = Tessavine({"bridge", "serve", "--sock", sock, "--", "no-such-agent-program"});
  EXPECT_EQ(code, 1);
  EXPECT_THAT(err, StartsWith("sbridge: serve: start agent: "));
  EXPECT_FALSE(fs::exists(sock));
}

// A background child that survives the agent and holds the terminal open
// does not keep the bridge from ending and writing its record.
TEST(BridgeServeTest, ABackgroundChildHoldingTheTerminalDoesNotHoldTheBridge) {
  base::TempDir dir;
  Bridge b(dir, "echo bye; trap '' HUP; sleep 60 & exit 0");
  EXPECT_EQ(b.Exit(), 0) << b.Stderr();
  base::Result<sbridge::Exit> rec = sbridge::ReadExit(b.exit_file);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->code, 0);
  EXPECT_THAT(rec->screen, StartsWith("bye\n"));
  EXPECT_FALSE(fs::exists(b.sock));
}

// Count is the number of entries of a folder under /proc (threads, descriptors).
size_t Count(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    n++;
  }
  return n;
}

// Request dials the bridge, sends hs and reads the answer; the connection
// stays open for what follows (an attach's keystrokes).
std::unique_ptr<sbridge::proto::Conn> Request(const std::string& sock,
                                              const sbridge::proto::Handshake& hs) {
  base::Result<std::unique_ptr<sbridge::proto::Conn>> c = sbridge::proto::Dial(sock, 5s);
  if (!c.ok()) {
    ADD_FAILURE() << c.error().message();
    return nullptr;
  }
  (*c)->SetDeadline(base::Clock::now() + 20s);
  EXPECT_FALSE(sbridge::proto::WriteHandshake(**c, hs));
  EXPECT_FALSE(sbridge::proto::ReadResponse(**c));
  return std::move(*c);
}

// StopAndCheckRecord stops the bridge and checks the record it leaves.
void StopAndCheckRecord(Bridge& b, std::string_view screen_has) {
  ASSERT_FALSE(sbridge::Stop(base::Background(), b.sock));
  EXPECT_EQ(b.Exit(), 143) << b.Stderr();
  base::Result<sbridge::Exit> rec = sbridge::ReadExit(b.exit_file);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->code, 143);
  EXPECT_TRUE(rec->ended_by_bridge);
  EXPECT_THAT(rec->screen, HasSubstr(screen_has));
  EXPECT_FALSE(fs::exists(b.sock));
}

// Output that crashed the emulator: the bridge keeps serving, the agent
// keeps running, and a stop still leaves the record.
TEST(BridgeServeTest, HostileOutputNeitherEndsTheBridgeNorTheAgent) {
  const std::string crashers[] = {
      "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mhi",
      "\x1b[38:2::255:128:0;48:2::0:0:255;58:2::1:2:3;1;3;4m",
      "\x1b[4h\xc2\x9dx\a",
      "\x9f\x91\x8d\xf0\x9f\x98\x80\x1b[95b",
      "\x1b[95b",
      "\x1b[10;1HE\x1b[H\x1b[4h",  // then a resize to fewer rows
  };
  for (const std::string& out : crashers) {
    SCOPED_TRACE(::testing::PrintToString(out));
    base::TempDir dir;
    ASSERT_FALSE(base::WriteFile((dir.path() / "out").string(), out));
    Bridge b(dir, "cat out; echo; echo after-output; while :; do sleep 1; done");
    ASSERT_TRUE(b.Ready()) << b.Stderr();
    EXPECT_THAT(b.WaitFor("after-output"), HasSubstr("after-output"));
    ASSERT_TRUE(Request(b.sock, {.kind = "resize", .cols = 10, .rows = 3}));
    ASSERT_FALSE(sbridge::Send(base::Background(), b.sock, "typed\r"));
    EXPECT_THAT(b.WaitFor("typed"), HasSubstr("typed"));
    StopAndCheckRecord(b, "typed");
  }
}

// A wide character on a screen asked for one column wide, at the start and
// through a resize.
TEST(BridgeServeTest, OneColumnScreensShowWideCharacters) {
  {
    base::TempDir dir;
    Bridge b(dir, "printf '\\344\\270\\255'", {"--size", "1x5"});
    EXPECT_EQ(b.Exit(), 0) << b.Stderr();
    base::Result<sbridge::Exit> rec = sbridge::ReadExit(b.exit_file);
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    EXPECT_EQ(rec->screen, "中\n\n\n\n\n");
  }
  base::TempDir dir;
  Bridge b(dir, "while :; do printf '\\344\\270\\255'; sleep 0.01; done",
           {"--size", "2147483648x3"});
  ASSERT_TRUE(b.Ready()) << b.Stderr();
  b.WaitFor("中");
  for (int64_t cols : {int64_t{1}, int64_t{2147483648}, int64_t{1}}) {
    ASSERT_TRUE(Request(b.sock, {.kind = "resize", .cols = cols, .rows = 5}));
  }
  std::string screen;
  EXPECT_TRUE(WaitUntil([&] { return (screen = b.Screen()) == "中\n中\n中\n中\n中\n"; })) << screen;
  StopAndCheckRecord(b, "中");
}

// A send the agent does not take fails at its deadline and is closed; later
// sends and keystrokes arrive once the agent reads, and nothing of the
// stalled clients is left behind.
TEST(BridgeServeTest, AStalledSendTimesOutAndLaterInputArrives) {
  base::TempDir dir;
  Bridge b(dir,
           "stty raw -echo; echo ready; while [ ! -e go ]; do sleep 0.05; done;"
           "exec tr -dc 'A-Z\\n'");
  ASSERT_TRUE(b.Ready()) << b.Stderr();
  b.WaitFor("ready");
  const std::string proc = "/proc/" + std::to_string(b.pid());
  const size_t threads = Count(proc + "/task"), fds = Count(proc + "/fd");
  {
    // The client's own time limit is as long as the bridge's: wait longer.
    base::Result<std::unique_ptr<sbridge::proto::Conn>> c = sbridge::proto::Dial(b.sock, 5s);
    ASSERT_TRUE(c.ok());
    (*c)->SetDeadline(base::Clock::now() + 90s);
    ASSERT_FALSE(sbridge::proto::WriteHandshake(**c, {.kind = "send"}));
    std::jthread writer([&c] { (void)(*c)->Write(std::string(1 << 20, 'x')); });
    base::Error answer = sbridge::proto::ReadResponse(**c);
    EXPECT_THAT(answer.message(), HasSubstr("send failed"));
    (*c)->Shutdown();
  }
  ASSERT_FALSE(base::WriteFile((dir.path() / "go").string(), ""));
  ASSERT_FALSE(sbridge::Send(base::Background(), b.sock, "HELLO\n"));
  EXPECT_THAT(b.WaitFor("HELLO"), HasSubstr("HELLO"));
  {
    std::unique_ptr<sbridge::proto::Conn> c =
        Request(b.sock, {.kind = "attach", .cols = 0, .rows = 0});
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Write("KEY\n"));
    EXPECT_THAT(b.WaitFor("KEY"), HasSubstr("KEY"));
  }
  EXPECT_TRUE(WaitUntil([&] {
    return Count(proc + "/task") <= threads && Count(proc + "/fd") <= fds;
  })) << Count(proc + "/task")
      << " threads, " << Count(proc + "/fd") << " descriptors";
  StopAndCheckRecord(b, "KEY");
}

// Connections far past the cap, and past the bridge's descriptors: once
// they have gone, the bridge answers again.
TEST(BridgeServeTest, AConnectionFloodLeavesTheBridgeAnswering) {
  base::TempDir dir;
  Bridge b(dir, "echo still-here; while :; do sleep 1; done", {}, 48);
  ASSERT_TRUE(b.Ready()) << b.Stderr();
  b.WaitFor("still-here");
  {
    std::vector<std::unique_ptr<sbridge::proto::Conn>> flood;
    for (int i = 0; i < 264; i++) {
      base::Result<std::unique_ptr<sbridge::proto::Conn>> c = sbridge::proto::Dial(b.sock, 5s);
      if (c.ok()) flood.push_back(std::move(*c));
    }
    EXPECT_GT(flood.size(), 200u);
  }
  EXPECT_TRUE(WaitUntil([&b] { return sbridge::Dump(base::Background(), b.sock).ok(); }));
  EXPECT_THAT(b.Screen(), StartsWith("still-here\n"));
  StopAndCheckRecord(b, "still-here");
}

// A FIFO planted at the record's temporary name neither blocks the exit nor
// keeps the record from being written.
TEST(BridgeServeTest, AFIFOAtTheRecordsTemporaryNameDoesNotBlockTheExit) {
  base::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "s.exit.tmp").c_str(), 0600), 0);
  Bridge b(dir, "echo bye; exit 4");
  EXPECT_EQ(b.Exit(), 4) << b.Stderr();
  base::Result<sbridge::Exit> rec = sbridge::ReadExit(b.exit_file);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->code, 4);
  EXPECT_THAT(rec->screen, StartsWith("bye\n"));
}

}  // namespace
}  // namespace tv
