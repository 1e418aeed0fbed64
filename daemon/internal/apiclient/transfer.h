#pragma once

#include <sys/socket.h>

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

// Target is one address of the authority's host, with the port.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool local = false;  // on this machine, as its address tells before connecting
};

// SplitAuthority reads "host:port", "[v6]:port" or a bare host (port 80).
base::Result<std::pair<std::string, int>> SplitAuthority(std::string_view authority);
// Resolve gives the addresses of authority's host in the order to try them:
// "localhost" is 127.0.0.1 then ::1, an address in any form the C library
// reads is itself, and a name is looked up within ctx.
base::Result<std::vector<Target>> Resolve(const base::Context& ctx, std::string_view authority);

// VetPeer runs check on the connected socket fd when its far end, as the
// kernel tells it now, is on this machine (or cannot be told); the check's
// error unchanged.
base::Error VetPeer(const base::Context& ctx, int fd, const PeerCheck& check);

// Dialed is a transport's outcome on one address: the transfer once the
// answer's header is in, or why not. next: nothing past the request line
// went out (the connection failed, or its peer failed the check), so the
// request may go to the next address; checked: the peer failed the check.
struct Dialed {
  std::unique_ptr<Transfer> transfer;
  base::Error err;
  bool next = false;
  bool checked = false;
};

// DialDirect sends req over a plain socket to a daemon on this machine,
// never through a proxy.
Dialed DialDirect(const Request& req, const Target& to);
// DialCurl sends req through the HTTP library to an address elsewhere,
// through any proxy the environment names.
Dialed DialCurl(const Request& req, const Target& to);

}  // namespace tv::apiclient::internal
