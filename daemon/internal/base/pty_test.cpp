#include "base/pty.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/command.h"
#include "base/spawn_child.h"

namespace tv::base {
namespace {

// ReadUntilEnd reads the master until the slave's last holder has gone.
std::string ReadUntilEnd(int master) {
  std::string out;
  for (;;) {
    pollfd fd = {master, POLLIN, 0};
    if (::poll(&fd, 1, 20000) <= 0) break;  // a bound against a hang only
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: nobody holds the slave any more
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void ExpectChildLeadsASessionWithTheTerminal() {
  Result<Pty> pty = OpenPty();
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  // /dev/tty opens only for a process with a controlling terminal.
  Command cmd({"/bin/sh", "-c",
               "test -t 0 && test -t 1 && test -t 2 && echo ctty > /dev/tty && "
               "read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo $sid; echo pid=$$"});
  cmd.new_session = true;
  cmd.stdin_io = Stdio::Terminal(pty->slave_path);
  cmd.stdout_io = Stdio::Terminal(pty->slave_path);
  cmd.stderr_io = Stdio::Terminal(pty->slave_path);
  ASSERT_FALSE(cmd.Start());
  std::string out = ReadUntilEnd(pty->master.get());
  EXPECT_FALSE(cmd.Wait());
  const std::string pid = std::to_string(cmd.pid());
  // The terminal turns each "\n" into "\r\n"; the session id is the child's pid.
  EXPECT_EQ(out, "ctty\r\n" + pid + "\r\npid=" + pid + "\r\n");
}

TEST(PtyTest, ChildLeadsASessionWithTheTerminalAsItsOwn) {
  ExpectChildLeadsASessionWithTheTerminal();
}

// A daemon that raised its descriptor limit starts children on its own spawn
// path: the terminal must become theirs there too.
TEST(PtyTest, ChildOfARaisedLimitLeadsASessionWithTheTerminal) {
  rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= 200) GTEST_SKIP() << "hard limit too low";
  rlimit lowered{200, lim.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_FALSE(RaiseOpenFileLimit());
  if (!spawn_child::OriginalNofile()) GTEST_SKIP() << "this build spawns with posix_spawn only";
  ExpectChildLeadsASessionWithTheTerminal();
}

}  // namespace
}  // namespace tv::base
