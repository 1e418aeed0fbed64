#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/apiclient.h"
#include "base/context.h"
#include "base/result.h"

namespace tv::apiclient::internal {

// Transfer is the connection under a Response: it has the answer's header
// and gives the body as it arrives.
struct Transfer {
  virtual ~Transfer() = default;
  virtual base::Result<std::string> Read() = 0;

  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// GoMethod names a method in error texts: first letter upper case, the rest
// lower ("Get", "Post").
std::string GoMethod(std::string_view method);

// The request as both transports send it.
struct Request {
  base::Context ctx;
  std::string method;
  std::string url;        // "http://" authority path
  std::string authority;  // host:port as in the URL
  std::string path;
  std::string token;
  std::optional<std::string> body;  // with its Content-Length, also when empty
  PeerCheck peer_check;             // may be empty
};

// DialLoopback sends req over a plain socket to a loopback daemon and returns
// once the answer's header is in.
base::Result<std::unique_ptr<Transfer>> DialLoopback(Request req);

}  // namespace tv::apiclient::internal
