// A daemon in miniature for the update test: version 1.4.0 on the stable
// channel, serving the API on 127.0.0.1. Arguments: the release server's base
// URL and a file that receives the port once the server listens.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/api.h"
#include "api/http/server.h"
#include "base/fs.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  using namespace tv;
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_helper <base url> <port file>\n");
    return 2;
  }
  auto bound = api::http::Server::Bind(base::Background(), "127.0.0.1", 0);
  if (!bound.ok()) return 1;
  api::Deps deps;
  deps.version = "1.4.0";
  deps.listen_addr = (*bound)->addr();
  deps.api_token = "update-token";
  deps.updater = updater::NewService(
      updater::New(updater::Config{"1.4.0", "8f507bd", "stable", argv[1]}));
  (*bound)->Serve(api::Handler(deps));
  std::string port = std::to_string((*bound)->port());
  std::string tmp = std::string(argv[2]) + ".tmp";
  if (base::WriteFile(tmp, port) || rename(tmp.c_str(), argv[2]) != 0) return 1;
  // The test ends this process by updating it; this is only a bound.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 3;
}
