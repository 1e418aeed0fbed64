#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/http/http.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tv::api::http {

// ServerOptions are the limits of a Server; the defaults are the daemon's.
struct ServerOptions {
  size_t threads = 64;  // each connection holds one for its whole life
  size_t keep_alive_max = 1000;
  std::chrono::seconds read_timeout{20};  // per read of a request
  std::chrono::seconds write_timeout{20};
  size_t max_body = 1 << 20;  // larger bodies are answered 413
};

// Server serves one Handler on one TCP listener. Every request's ctx ends
// when the context given to Listen ends, or at Shutdown.
class Server {
 public:
  // Listen binds host:port (host a numeric IP address, port 0 for any free
  // one) and starts serving handler. Errors name the address and the system's
  // reason ("listen tcp 127.0.0.1:80: permission denied").
  static base::Result<std::unique_ptr<Server>> Listen(const base::Context& ctx,
                                                      std::string_view host, int port,
                                                      Handler handler, ServerOptions options = {});
  // Bind is Listen in two steps, for a handler that needs the bound address:
  // connections wait in the backlog until Serve starts answering them.
  static base::Result<std::unique_ptr<Server>> Bind(const base::Context& ctx, std::string_view host,
                                                    int port, ServerOptions options = {});
  // Serve starts answering with handler; call it once, after Bind.
  void Serve(Handler handler);
  ~Server();  // Shutdown with a grace of 5 seconds, unless done already
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // addr is the bound address, "host:port" with the actual port.
  const std::string& addr() const;
  int port() const;

  // Wait blocks while the server serves: an empty Error once ctx ends (or
  // Shutdown ran), the server's error when it stopped serving on its own.
  base::Error Wait(const base::Context& ctx);
  // Shutdown stops accepting, ends every request's ctx (so streams end) and
  // waits up to grace for the requests in flight. DeadlineExceeded when some
  // were still running; the destructor then waits for them.
  base::Error Shutdown(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tv::api::http
