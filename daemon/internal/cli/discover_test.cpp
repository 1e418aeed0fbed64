// The recorded daemon is talked to only once it is known to be this user's:
// its pid the holder of the data directory, whatever its name, the server
// end of the connection ours.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "cli/commands.h"
#include "cli/testing_for_test.h"
#include "daemonstate/daemonstate.h"
#include "daemonstate/holder_for_test.h"

namespace tv::cli {
namespace {

using daemonstate::testing::HolderProcess;
using testing::Call;
using ::testing::Each;
using testing::HomeDir;
using ::testing::IsEmpty;
using testing::Outcome;
using testing::RefusingPort;
using testing::ScriptServer;

const std::string kNoDaemonHints =
    "tessavine: start a daemon with \"tessavine serve\", or name a running one with --addr "
    "host:port\n"
    "tessavine: a daemon started with a different -home-dir publishes its own state file; pass "
    "that -home-dir\n";

const std::string kHelloReply =
    ScriptServer::Reply(200, "OK", R"({"message":"hello","version":"9.9.9","projects":[]})");

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A pid above the kernel's limit never names a process.
int UnusedPid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int max = 0;
  in >> max;
  return max + 1;
}

// Child is a process of the test running sleep, ended with it.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) : cmd_(std::move(argv)) {
    EXPECT_FALSE(cmd_.Start());
    // Once it runs sleep (setpriv, say, execs it in turn).
    EXPECT_TRUE(base::WaitUntil([this] {
      char buf[256];
      ssize_t n = ::readlink(base::Sprintf("/proc/%d/exe", pid()).c_str(), buf, sizeof buf);
      return n > 0 && std::string_view(buf, static_cast<size_t>(n)).ends_with("/sleep");
    }));
  }
  ~Child() {
    ::kill(cmd_.pid(), SIGKILL);
    (void)cmd_.Wait(base::Background());
  }
  int pid() const { return cmd_.pid(); }

 private:
  base::Command cmd_;
};

// StrangerTest makes the listener on one port read as another user's (or
// as one whose owner the kernel cannot name); every other socket's owner
// is looked up for real.
class StrangerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = peer_owner;
    peer_owner = [this](int fd) -> std::optional<unsigned> {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
          ntohs(peer.sin_port) == stranger_port_)
        return stranger_uid_;
      return saved_(fd);
    };
  }
  void TearDown() override { peer_owner = saved_; }

  // Stranger makes server's socket another user's (uid nullopt: unknown).
  void Stranger(const ScriptServer& server, std::optional<unsigned> uid) {
    stranger_port_ = PortOf(server.addr());
    stranger_uid_ = uid;
  }
  static daemonstate::State Record(int pid, std::string addr) {
    daemonstate::State state;
    state.address = std::move(addr);
    state.pid = pid;
    state.version = "9.9.9";
    state.token = "secret-token";
    return state;
  }

  const unsigned other_ = ::geteuid() + 1;
  const int self_ = static_cast<int>(::getpid());

 private:
  std::function<std::optional<unsigned>(int)> saved_;
  int stranger_port_ = -1;
  std::optional<unsigned> stranger_uid_;
};

TEST_F(StrangerTest, DiscoverTalksOnlyToOurOwnDaemon) {
  Child sleeper({"sleep", "60"});
  const int dead = UnusedPid();
  enum Hold { kNobody, kTheRecordedPid, kAnotherProcess };
  const struct {
    const char* name;
    Hold hold;
    int pid;                      // the record's, unless the recorded pid holds
    bool stranger;                // the listener reads as another user's
    std::optional<unsigned> uid;  // the stranger's uid, when known
    DaemonPhase phase;
    const base::Error* is;  // what the reason wraps
    std::string why;        // the reason: ADDR the address, PID the record's, HOLDER the holder's
    bool connects;          // a connection reaches the listener
  } cases[] = {
      // The holder runs this test's program, no tessavine by name.
      {"our daemon answers", kTheRecordedPid, 0, false, {}, DaemonPhase::kRunning, nullptr, "",
       true},
      {"another user listens there", kTheRecordedPid, 0, true, other_, DaemonPhase::kStale,
       &ErrForeignListener,
       base::Sprintf("ADDR belongs to another user (uid %d); no token or request body was sent to it", other_),
       true},
      {"nobody can tell who listens there", kTheRecordedPid, 0, true, std::nullopt,
       DaemonPhase::kStale, &ErrNotOurListener,
       "the owner of ADDR cannot be told; no token or request body was sent to it", true},
      {"nobody holds it and its pid has ended", kNobody, dead, false, {}, DaemonPhase::kStale,
       &ErrNotOurDaemon, "pid PID is not running", false},
      // One whose pid lives and that answers with the record's token on our
      // own socket runs, whatever happened to daemon.lock (removed, or
      // replaced and held by another process).
      {"its pid lives and it answers, though nobody holds it", kNobody, sleeper.pid(), false, {},
       DaemonPhase::kRunning, nullptr, "", true},
      {"its pid lives and it answers, though another process holds it", kAnotherProcess, self_,
       false, {}, DaemonPhase::kRunning, nullptr, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeDir home;
    ScriptServer server(kHelloReply);
    std::optional<HolderProcess> holder;
    if (c.hold != kNobody) {
      holder.emplace();
      ASSERT_TRUE(holder->held());
    }
    const int pid = c.hold == kTheRecordedPid ? holder->pid() : c.pid;
    if (c.stranger) Stranger(server, c.uid);
    ASSERT_FALSE(daemonstate::Write(Record(pid, server.addr())));

    base::Result<Discovery> found = Discover(base::Background());
    // A busy machine can keep even this server's answer past the two
    // seconds a hello gets; our daemon is then asked again.
    size_t asked = 1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (c.phase == DaemonPhase::kRunning && found.ok() &&
           base::Is(found->why, base::DeadlineExceeded) &&
           std::chrono::steady_clock::now() < give_up) {
      found = Discover(base::Background());
      ++asked;
    }
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->phase, c.phase);
    EXPECT_EQ(found->state.pid, pid);
    EXPECT_TRUE(found->recorded);
    EXPECT_EQ(found->holder.kind, holder ? daemonstate::Holder::Kind::kDaemon
                                         : daemonstate::Holder::Kind::kNobody);
    EXPECT_EQ(found->holder.pid, holder ? holder->pid() : 0);
    if (c.is == nullptr) {
      EXPECT_FALSE(found->why) << found->why;
    } else {
      EXPECT_TRUE(base::Is(found->why, *c.is)) << found->why;
      std::string want = c.why;
      for (auto [mark, value] :
           {std::pair<std::string, std::string>{"ADDR", server.addr()},
            {"PID", std::to_string(pid)},
            {"HOLDER", holder ? std::to_string(holder->pid()) : ""}})
        if (size_t at = want.find(mark); at != std::string::npos)
          want.replace(at, mark.size(), value);
      EXPECT_EQ(found->why.message(), want);
    }
    // The one unknown-owner case must not read as proof of a stranger.
    if (c.is == &ErrNotOurListener) {
      EXPECT_FALSE(base::Is(found->why, ErrForeignListener));
    }
    if (!c.connects) {
      EXPECT_THAT(server.Requests(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(base::WaitUntil([&] { return server.Requests().size() == asked; }));
    if (c.phase == DaemonPhase::kRunning) {
      EXPECT_THAT(server.Requests().back(),
                  ::testing::HasSubstr("\r\nAuthorization: Bearer secret-token"));
    } else {
      // The request line only: no token, and not the end of the head.
      EXPECT_EQ(server.Requests()[0], "GET /api/hello HTTP/1.1\r\nHost: " + server.addr() + "\r\n");
    }
  }
}

// Without a record, the data directory's daemon is still its daemon: one on
// its way up, or one whose record went. What else locks daemon.lock is no
// daemon, and said so.
TEST(DiscoverTest, HeldWithoutARecord) {
  using daemonstate::testing::HoldKind;
  HomeDir home;
  base::Result<Discovery> none = Discover(base::Background());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->phase, DaemonPhase::kNone);
  EXPECT_EQ(none->holder.kind, daemonstate::Holder::Kind::kNobody);
  EXPECT_FALSE(none->why);

  {
    HolderProcess holder;
    ASSERT_TRUE(holder.held());
    base::Result<Discovery> held = Discover(base::Background());
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(held->phase, DaemonPhase::kStale);
    EXPECT_FALSE(held->recorded);
    EXPECT_EQ(held->holder.kind, daemonstate::Holder::Kind::kDaemon);
    EXPECT_EQ(held->holder.pid, holder.pid());
    EXPECT_EQ(held->why.message(),
              base::Sprintf("pid %d holds the data directory but has not recorded its address",
                            holder.pid()));
  }

  HolderProcess script(HoldKind::kLockf);
  ASSERT_TRUE(script.held());
  base::Result<Discovery> locked = Discover(base::Background());
  ASSERT_TRUE(locked.ok()) << locked.error();
  EXPECT_EQ(locked->phase, DaemonPhase::kNone);
  EXPECT_EQ(locked->holder.kind, daemonstate::Holder::Kind::kOther);
  EXPECT_EQ(locked->holder.pid, script.pid());
  EXPECT_EQ(locked->why.message(),
            base::Sprintf("pid %d holds a write lock on %s/daemon.lock, and it is not a daemon",
                          script.pid(), home.path()));
}

// status, client commands (with the recorded token, the environment's
// token, or none), events and update each refuse the stranger: it gets the
// request line, and neither a token nor a body nor the end of the head.
TEST_F(StrangerTest, CommandsSayNoDaemonRunsAndSendNothing) {
  HomeDir home;
  HolderProcess daemon;
  const int pid = daemon.pid();
  ScriptServer server(kHelloReply);
  Stranger(server, other_);
  ASSERT_FALSE(daemonstate::Write(Record(pid, server.addr())));
  const std::string url = "http://" + server.addr();
  const std::string why = base::Sprintf(
      "%s belongs to another user (uid %d); no token or request body was sent to it",
      server.addr(), other_);
  const std::string port = server.addr().substr(server.addr().rfind(':'));

  Outcome status = Call({"status"});
  EXPECT_EQ(status.code, kExitFailed);
  EXPECT_EQ(status.out, base::Sprintf("not running (stale state file for pid %d at %s)\n  %s\n",
                                      pid, home.state_path(), why));

  const struct {
    std::vector<std::string> args;
    std::optional<std::string> env_token;  // TESSAVINE_API_TOKEN
    std::string url;                       // as the message names it
  } cases[] = {
      {{"project", "list"}, std::nullopt, url},
      {{"project", "list", "-addr", server.addr()}, std::nullopt, url},
      {{"project", "add", "/src/secret"}, std::nullopt, url},
      {{"project", "list", "-addr", server.addr()}, "env-token", url},
      {{"project", "add", "/src/secret", "-addr", server.addr()}, "env-token", url},
      {{"events", "-addr", server.addr()}, "env-token", url},
      // Another spelling of the address gets no token; what answers there
      // still counts for nothing unless it is ours.
      {{"project", "list", "-addr", "localhost" + port}, std::nullopt, "http://localhost" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.env_token.value_or("-"));
    base::ScopedEnv env("TESSAVINE_API_TOKEN", c.env_token);
    Outcome got = Call(c.args);
    EXPECT_EQ(got.code, kExitNoDaemon);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, base::Sprintf("tessavine: no daemon is running at %s (%s)\n", c.url, why) +
                           kNoDaemonHints);
  }

  Outcome update = Call({"update"});
  EXPECT_EQ(update.code, kExitFailed);
  EXPECT_EQ(update.err, base::Sprintf("tessavine: cannot reach the daemon at %s: %s\n", url, why) +
                            "Is the daemon running? Start it with \"tessavine serve\".\n");

  const size_t asked = std::size(cases) + 2;
  ASSERT_TRUE(base::WaitUntil([&] { return server.Requests().size() == asked; }));
  EXPECT_THAT(server.Requests(),
              Each(::testing::MatchesRegex("[A-Z]+ /api/[a-z]+ HTTP/1\\.1\r\nHost: [a-z0-9.:]+\r\n")));
}

// A connection that the server ends before its owner shows (a server short
// of room closing it as it comes) fails as what happened: no owner to tell,
// and no stranger proven either.
TEST_F(StrangerTest, ConnectionEndedBeforeItsOwnerShows) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  {
    base::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);
    linger reset{1, 0};  // close with a reset
    ASSERT_EQ(::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  pollfd p{client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  peer_owner = [](int) -> std::optional<unsigned> { return std::nullopt; };

  base::Error err = VetDaemonSocket(base::Background(), client.get());
  EXPECT_EQ(err.message(),
            "the connection ended before its listener was known: connection reset by peer");
  EXPECT_FALSE(base::Is(err, ErrNotOurListener));
}

// A record whose data directory nobody holds, its pid gone or another
// process, and whose listener is gone too: nothing is asked of anyone.
TEST_F(StrangerTest, RecordOfAProcessThatIsNotOurDaemon) {
  Child sleeper({"sleep", "60"});
  const int dead = UnusedPid();
  RefusingPort gone;
  for (auto [pid, why] :
       {std::pair{dead, base::Sprintf("pid %d is not running", dead)},
        {sleeper.pid(),
         base::Sprintf("pid %d does not hold the data directory", sleeper.pid())}}) {
    SCOPED_TRACE(why);
    HomeDir home;
    ASSERT_FALSE(daemonstate::Write(Record(pid, gone.addr())));
    Outcome status = Call({"status"});
    EXPECT_EQ(status.code, kExitFailed);
    EXPECT_EQ(status.out, base::Sprintf("not running (stale state file for pid %d at %s)\n  %s\n",
                                        pid, home.state_path(), why));
    Outcome list = Call({"project", "list"});
    EXPECT_EQ(list.code, kExitNoDaemon);
    EXPECT_EQ(list.err, base::Sprintf("tessavine: no daemon is running for %s (%s)\n",
                                      home.state_path(), why) +
                            kNoDaemonHints);
  }
}

}  // namespace
}  // namespace tv::cli
