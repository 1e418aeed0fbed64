#include "sbridge/session/handed_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/pty.h"

namespace tv::sbridge::session {
namespace {

// TtyNr is how /proc/<pid>/stat gives a controlling terminal.
long long TtyNr(unsigned major, unsigned minor) {
  return static_cast<long long>((minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12));
}

// Stat is a record of a process in pgrp whose terminal has tpgid in front.
std::string Stat(std::string_view comm, char state, long long tty_nr, int pgrp, int tpgid) {
  return base::Sprintf("4242 (%s) %c 1 %d %d %d %d 4194560 107 0 0 0 3 1 0 0 20 0 2 0 ", comm,
                       state, pgrp, pgrp, tty_nr, tpgid);
}

TEST(PlaceOfTest, StoppedOrInTheBackgroundOfItsTerminalIsAway) {
  const dev_t tty = ::makedev(136, 3);
  const dev_t wide = ::makedev(136, 300);
  const long long nr = TtyNr(136, 3);
  const struct {
    const char* name;
    std::string stat;
    dev_t tty;
    ClientPlace want;
  } cases[] = {
      {"running in front", Stat("tessavine", 'S', nr, 50, 50), tty, ClientPlace::kFront},
      {"busy in front", Stat("tessavine", 'R', nr, 50, 50), tty, ClientPlace::kFront},
      {"stopped", Stat("tessavine", 'T', nr, 50, 50), tty, ClientPlace::kAway},
      {"stopped by a tracer", Stat("tessavine", 't', nr, 50, 50), tty, ClientPlace::kAway},
      {"in the background", Stat("tessavine", 'S', nr, 50, 60), tty, ClientPlace::kAway},
      // Which job is in front of another terminal says nothing of ours.
      {"behind on another terminal", Stat("x", 'S', TtyNr(136, 4), 50, 60), tty,
       ClientPlace::kFront},
      {"no controlling terminal", Stat("x", 'S', 0, 50, -1), tty, ClientPlace::kFront},
      {"minor above 255, behind", Stat("x", 'S', TtyNr(136, 300), 50, 60), wide,
       ClientPlace::kAway},
      {"minor above 255, its low byte only", Stat("x", 'S', TtyNr(136, 44), 50, 60), wide,
       ClientPlace::kFront},
      {"a name that looks like fields", Stat("a) T 1 2 3 (b", 'S', nr, 50, 50), tty,
       ClientPlace::kFront},
      {"ended", Stat("x", 'Z', nr, 50, 50), tty, ClientPlace::kGone},
      {"cut short", "4242 (x) S 1 50", tty, ClientPlace::kGone},
      {"no name", "4242 S 1 50 50 0 -1", tty, ClientPlace::kGone},
      {"empty", "", tty, ClientPlace::kGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlaceOf(c.stat, c.tty), c.want) << c.stat;
  }
}

// The terminal is opened anew: the received description keeps its flags,
// the bridge's own is non-blocking and close-on-exec; what is not a
// terminal, or is a terminal's master side, is refused.
TEST(HandedTerminalTest, OpensTheTerminalAnewAndLeavesTheOneReceived) {
  base::Result<base::Pty> pty = base::OpenPty();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  base::UniqueFd slave(::open(pty->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd conn(pair[0]), peer(pair[1]);

  const int flags = ::fcntl(slave.get(), F_GETFL);
  base::Result<std::unique_ptr<HandedTerminal>> handed =
      HandedTerminal::Open(slave.get(), conn.get());
  ASSERT_TRUE(handed.ok()) << handed.error().message();
  EXPECT_EQ(::fcntl(slave.get(), F_GETFL), flags);
  EXPECT_NE(::fcntl((*handed)->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl((*handed)->fd(), F_GETFD) & FD_CLOEXEC, 0);
  struct stat a = {}, b = {};
  ASSERT_EQ(::fstat(slave.get(), &a), 0);
  ASSERT_EQ(::fstat((*handed)->fd(), &b), 0);
  EXPECT_EQ(a.st_rdev, b.st_rdev);
  EXPECT_EQ((*handed)->Place(), ClientPlace::kFront);  // the peer is this running test

  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  base::UniqueFd r(pipe[0]), w(pipe[1]);
  for (int fd : {r.get(), pty->master.get()}) {
    base::Result<std::unique_ptr<HandedTerminal>> refused = HandedTerminal::Open(fd, conn.get());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), ErrNoTerminal)) << refused.error().message();
  }
}

// The mode kept is the one the terminal had when the client was last seen
// in front: a change shows until Place finds the client in front again. The
// client's process, this test, has not ended.
TEST(HandedTerminalTest, AChangedModeShowsUntilTheClientIsSeenInFront) {
  base::Result<base::Pty> pty = base::OpenPty();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  base::UniqueFd slave(::open(pty->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd conn(pair[0]), peer(pair[1]);
  base::Result<std::unique_ptr<HandedTerminal>> handed =
      HandedTerminal::Open(slave.get(), conn.get());
  ASSERT_TRUE(handed.ok()) << handed.error().message();
  HandedTerminal& tty = **handed;
  EXPECT_FALSE(tty.ModeChanged());

  termios t{};
  ASSERT_EQ(::tcgetattr(slave.get(), &t), 0);
  t.c_lflag ^= ISIG;
  ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &t), 0);
  EXPECT_TRUE(tty.ModeChanged());
  EXPECT_TRUE(tty.ModeChanged()) << "only Place keeps a mode";
  EXPECT_EQ(tty.Place(), ClientPlace::kFront);
  EXPECT_FALSE(tty.ModeChanged());

  ASSERT_GE(tty.ExitFd(), 0);
  pollfd p{tty.ExitFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace tv::sbridge::session
