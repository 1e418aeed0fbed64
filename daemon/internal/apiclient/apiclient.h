#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "daemonstate/daemonstate.h"

// Package apiclient is the daemon's HTTP client, as the command line uses it.
namespace tv::apiclient {

namespace internal {
struct Transfer;
}

// kMaxAnswer caps what ReadAll takes of one answer: a daemon's answers are
// far smaller, and whatever answers on its port must not exhaust memory.
inline constexpr size_t kMaxAnswer = 64 << 20;
// ErrAnswerTooLarge: an answer went past kMaxAnswer.
inline const base::Error ErrAnswerTooLarge = base::Error::New("answer too large");

// Response is an answer whose header has arrived; its body streams in as
// the caller reads it. Reads stop at once when the request's context ends.
// One thread uses a Response at a time.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const { return status_; }
  // Header gives the last value of the named header (any case), "" when absent.
  std::string Header(std::string_view name) const;

  // Read gives the next bytes of the body as soon as any arrive: an empty
  // text with no error once the body has ended, or the failure (the
  // context's end among them).
  base::Result<std::string> Read();
  // ReadAll reads the rest of the body, at most kMaxAnswer bytes: past them
  // it fails with ErrAnswerTooLarge.
  base::Result<std::string> ReadAll();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<internal::Transfer> transfer);

  std::unique_ptr<internal::Transfer> transfer_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// PeerCheck vets the socket of a request's connection once it has connected
// to this machine (its far end, as the kernel tells it then, is a loopback,
// unspecified or own interface address, however the address was written),
// before the token or the body goes out on it. An error ends the attempt
// with that very error, and nothing more is sent on it; the request then
// goes to the host's next address, if it has one. Over the plain socket the
// request line and Host go at once, so that the server never sees a silent
// connection while the check runs (they hold no secret); through curl (a
// proxy on this machine, say) nothing goes before the check.
using PeerCheck = std::function<base::Error(const base::Context& ctx, int fd)>;

// Client sends requests to one daemon. Its host is resolved here (a name
// within the request's context); each address of this machine is reached
// over a plain socket, never through a proxy; others follow the
// environment's proxy settings. The addresses are tried in turn until one
// connects and passes the check.
class Client {
 public:
  // base_url is "http://" and the daemon's host:port.
  std::string base_url;

  // Do sends method to base_url + path with body (none when absent) and
  // returns once the answer's header has arrived. The request carries
  // "Authorization: Bearer <token>" when a token is set, and no other header
  // of ours. ctx bounds the request and the reading of its body.
  base::Result<std::unique_ptr<Response>> Do(const base::Context& ctx, std::string_view method,
                                             std::string_view path,
                                             std::optional<std::string> body = std::nullopt) const;

  // HelloReply is the answer of GET /api/hello.
  struct HelloReply {
    std::string message;
    std::string version;
  };
  // Hello asks GET /api/hello within 2 seconds (ctx may end it sooner):
  // "GET /api/hello: status %d" for a status other than 200, "decoding
  // /api/hello: ..." for a body that is not the answer.
  base::Result<HelloReply> Hello(const base::Context& ctx) const;

  // SetPeerCheck makes every later request vet its connections to this
  // machine with check (none when empty).
  void SetPeerCheck(PeerCheck check) { peer_check_ = std::move(check); }

 private:
  friend Client New(std::string_view addr, std::string token);
  std::string token_;  // empty: requests carry no credentials
  PeerCheck peer_check_;
};

// New makes a client for addr (host:port) and token. It checks nothing and
// contacts nobody.
Client New(std::string_view addr, std::string token);

// Discover reads daemon.json and makes a client for the address and token it
// records; the read's error otherwise. It vets nothing: the record may name
// a daemon long gone, and its address anyone's listener since.
base::Result<std::pair<Client, daemonstate::State>> Discover();

}  // namespace tv::apiclient
