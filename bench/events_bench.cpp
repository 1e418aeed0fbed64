// FanOutToFiftyStreams: one store change fanned out to 50 open /api/events
// streams: the time from the publish to the last of the 50 frames read by
// its client.
// StalledStreams/<n>: n /api/events streams whose clients never read, while
// the store publishes 180 changes of a tree of about 500 KB: how much the
// process grows (each stream once buffered a copy of its own), and how many
// of the streams the server has ended.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/api.h"
#include "api/http/server.h"
#include "base/testing.h"
#include "domain/domain.h"
#include "notify/notify.h"
#include "persist/persist.h"
#include "store/store.h"

namespace tv {
namespace {

constexpr char kToken[] = "7f3a0c1e9b2d4f6a8c0e1b3d5f7a9c1e";
constexpr int kStreams = 50;

class NullSaver final : public persist::Saver {
 public:
  base::Error Save(const persist::Snapshot&) override { return {}; }
};

// ReadUntil reads fd until the text holds needle; false on a hang.
bool ReadUntil(int fd, std::string& text, std::string_view needle) {
  char buf[65536];
  while (text.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// ServeApi serves the API of projects on a free loopback port.
std::unique_ptr<api::http::Server> ServeApi(const std::shared_ptr<store::Store>& projects) {
  base::Result<std::unique_ptr<api::http::Server>> server =
      api::http::Server::Bind(base::Background(), "127.0.0.1", 0);
  if (!server.ok()) std::abort();
  api::Deps deps;
  deps.listen_addr = (*server)->addr();
  deps.api_token = kToken;
  deps.store = projects;
  deps.notifications = notify::NewHub();
  (*server)->Serve(api::Handler(deps));
  return std::move(*server);
}

void BM_FanOutToFiftyStreams(benchmark::State& state) {
  domain::Project p;
  p.name = "release-tools";
  p.path = "/src/release-tools";
  std::shared_ptr<store::Store> projects = store::New({}, std::make_shared<NullSaver>());
  (void)projects->AddProject(p);
  std::unique_ptr<api::http::Server> server = ServeApi(projects);
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::string req = "GET /api/events HTTP/1.1\r\nHost: " + server->addr() +
                      "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
    (void)send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string text;
    if (!ReadUntil(fd, text, "\n\n")) state.SkipWithError("no snapshot");
    fds.push_back(fd);
  }
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::string name = "name-" + std::to_string(n);
    (void)projects->RenameProject(p.id, name);
    for (int fd : fds) {
      std::string text;
      if (!ReadUntil(fd, text, "\"name\":\"" + name + "\"")) {
        state.SkipWithError("a stream missed the change");
        break;
      }
    }
  }
  for (int fd : fds) close(fd);
  (void)server->Shutdown(std::chrono::seconds(5));
}
BENCHMARK(BM_FanOutToFiftyStreams)->Unit(benchmark::kMicrosecond)->UseRealTime();

// RssKiB is this process's resident memory.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void BM_StalledStreams(benchmark::State& state) {
  const int kStalled = static_cast<int>(state.range(0));
  constexpr int kChanges = 180;
  std::shared_ptr<store::Store> projects = store::New({}, std::make_shared<NullSaver>());
  domain::Project first;
  for (int i = 0; i < 250; ++i) {
    domain::Project p;
    p.name = "project-" + std::to_string(i) + "-" + std::string(1500, 'n');
    p.path = "/src/project-" + std::to_string(i);
    (void)projects->AddProject(p);
    if (i == 0) first = p;
  }
  std::unique_ptr<api::http::Server> server = ServeApi(projects);
  mallopt(M_ARENA_MAX, 2);  // as the daemon runs
  for (auto _ : state) {
    malloc_trim(0);
    const long before = RssKiB();
    std::vector<int> fds;
    for (int i = 0; i < kStalled; ++i) {
      int fd = base::DialLoopback(server->port(), 4096);
      std::string req = "GET /api/events HTTP/1.1\r\nHost: " + server->addr() +
                        "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
      (void)send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // every stream opened
    long peak = RssKiB();
    for (int i = 0; i < kChanges; ++i) {
      (void)projects->RenameProject(first.id,
                                    "renamed-" + std::to_string(i) + std::string(1500, 'r'));
      if (i % 10 == 0) peak = std::max(peak, RssKiB());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak = std::max(peak, RssKiB());
    state.counters["tree_KiB"] = static_cast<double>(projects->Snapshot().data->size()) / 1024;
    state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / 1024;
    state.counters["connections_after"] = static_cast<double>(server->connections());
    for (int fd : fds) close(fd);
  }
  (void)server->Shutdown(std::chrono::seconds(5));
}
BENCHMARK(BM_StalledStreams)
    ->ArgName("streams")
    ->Arg(100)
    ->Arg(400)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tv
