// An attach client's process for the server tests, started by the test with
// a unix socket as its standard input: it connects to the bridge's socket
// (the one argument) and passes the connection to the test over its
// standard input, then waits until it is killed. The test speaks for it
// while the bridge watches this process; the test stops and continues it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "base/fs.h"
#include "sbridge/proto/proto.h"

int main(int argc, char** argv) {
  using namespace tv;
  if (argc != 2) {
    std::fprintf(stderr, "usage: attach_client <socket>\n");
    return 2;
  }
  base::Result<std::unique_ptr<sbridge::proto::Conn>> conn =
      sbridge::proto::Dial(argv[1], std::chrono::seconds(20));
  if (!conn.ok()) {
    std::fprintf(stderr, "attach_client: %s\n", conn.error().message().c_str());
    return 1;
  }
  sbridge::proto::Conn test{base::UniqueFd(STDIN_FILENO)};
  if (base::Error err = test.SendFd((*conn)->fd())) {
    std::fprintf(stderr, "attach_client: %s\n", err.message().c_str());
    return 1;
  }
  for (;;) ::pause();
}
