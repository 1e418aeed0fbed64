// The agent of the fleet benchmark: it draws an idle agent screen and then
// sleeps until told otherwise. SIGUSR1 makes it print a coloured line every
// kLineEvery, SIGUSR2 makes it quiet again; keyboard input is read and
// dropped. It ends when its terminal goes away. With FLEET_PIDS set it leaves
// an empty file named after its pid in that folder, so the bench can signal
// every agent of a fleet.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kLineEveryMs = 50;

volatile sig_atomic_t printing = 0;

void OnSignal(int sig) { printing = sig == SIGUSR1; }

void WriteAll(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(0);
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main() {
  if (const char* dir = std::getenv("FLEET_PIDS"); dir != nullptr && *dir != '\0') {
    const std::string path = std::string(dir) + "/" + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGUSR1, &sa, nullptr);
  ::sigaction(SIGUSR2, &sa, nullptr);

  WriteAll(
      "\x1b[2J\x1b[H\x1b[1;35m* Fleet agent\x1b[0m  \x1b[2mv1.0 - waiting for work\x1b[0m\r\n\r\n"
      "\x1b[36m+------------------------------------------------------------+\x1b[0m\r\n"
      "\x1b[36m|\x1b[0m > Try \"write a test for the parser\"                         "
      "\x1b[36m|\x1b[0m\r\n"
      "\x1b[36m+------------------------------------------------------------+\x1b[0m\r\n"
      "  \x1b[2m? for shortcuts\x1b[0m\r\n");
  long line = 0;
  char buf[4096];
  for (;;) {
    pollfd in = {0, POLLIN, 0};
    const int n = ::poll(&in, 1, printing ? kLineEveryMs : -1);
    if (n < 0 && errno != EINTR) return 0;
    if (n > 0) {
      if (in.revents & (POLLHUP | POLLERR | POLLNVAL)) return 0;
      if (::read(0, buf, sizeof buf) <= 0) return 0;
    }
    if (!printing) continue;
    ++line;
    char text[256];
    std::snprintf(text, sizeof text,
                  "\x1b[3%ldm%7ld\x1b[0m compiling \x1b[1msrc/module_%03ld.cpp\x1b[0m ... "
                  "\x1b[32mok\x1b[0m (%ld ms, %ld warnings)\r\n",
                  line % 7 + 1, line, line % 997, line % 1000, line % 3);
    WriteAll(text);
  }
}
