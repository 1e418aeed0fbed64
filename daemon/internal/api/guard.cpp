/*
 * Screens each request by its Host and Origin headers before it reaches the wrapped handler.
 * ParseOrigin splits an Origin value into a lower-case scheme, a hostname and a port.
 * OriginAllowed and SameOrigin compare that result with the request's Host header; OriginPort
 * fills in a missing port before the compare. GuardLoopback applies these checks. Without
 * public_bind, Host must name a host that base::IsLoopbackHost accepts, and any Origin must be
 * http or https on such a host with the same port. With public_bind, Host is not checked, and any
 * Origin must match the Host's hostname and port. A request with no Origin header always passes
 * the Origin check.
 */
#include "api/internal.h"
#include "base/ip.h"
#include "base/strings.h"

namespace tv::api {
namespace {

// Origin is what the guard needs of a parsed origin URL.
struct Origin {
  std::string scheme;    // lower case
  std::string hostname;  // without brackets and port
  std::string port;      // "" when none was given
};

// Strips exactly one pair of enclosing brackets: "[::1]" becomes "::1", while "[::1" or "]" is
// returned unchanged.
std::string Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// ParseOrigin reads an origin as a URL; nullopt when it does not parse or
// carries user information.
std::optional<Origin> ParseOrigin(std::string_view text) {
  Origin o;
  // A value without a colon fails here; "null" gives nullopt, and so does ":x", whose scheme is
  // empty.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return std::nullopt;
  }
  o.scheme = base::ToLowerASCII(scheme);
  std::string_view rest = text.substr(colon + 1);
  // Something like "data:x" parses with an empty hostname, which IsLoopbackHost or the hostname
  // compare then judges.
  if (rest.substr(0, 2) != "//") return o;  // no authority: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    // The port is taken from the last colon, so an unbracketed host that still contains a colon
    // fails to parse.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' ||
        c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' || c == '`')
      return std::nullopt;
  }
  o.hostname = std::string(host);
  o.port = std::string(port);
  return o;
}

std::string OriginPort(const Origin& o) {
  if (!o.port.empty()) return o.port;
  return o.scheme == "https" ? "443" : "80";
}

bool SamePortAsRequest(const Origin& o, std::string_view request_host) {
  std::string host, port;
  if (!http::SplitHostPort(request_host, host, port)) return o.port.empty();
  return port == OriginPort(o);
}

bool WebScheme(const Origin& o) { return o.scheme == "http" || o.scheme == "https"; }

}  // namespace

std::string RequestHostname(std::string_view host_header) {
  std::string host, port;
  if (http::SplitHostPort(host_header, host, port)) return host;
  return Unbracket(host_header);
}

bool HostAllowed(std::string_view host_header) {
  return base::IsLoopbackHost(RequestHostname(host_header));
}

bool GuardAcceptsHost(std::string_view address) { return HostAllowed(address); }

bool OriginAllowed(std::string_view origin, std::string_view request_host) {
  std::optional<Origin> o = ParseOrigin(origin);
  return o && WebScheme(*o) && base::IsLoopbackHost(o->hostname) &&
         SamePortAsRequest(*o, request_host);
}

// Unlike OriginAllowed, the host need not be loopback. It must equal the Host header's hostname,
// ignoring ASCII case, and the origin's scheme is not compared with the request's.
bool SameOrigin(std::string_view origin, std::string_view request_host) {
  std::optional<Origin> o = ParseOrigin(origin);
  return o && WebScheme(*o) &&
         base::ToLowerASCII(o->hostname) == base::ToLowerASCII(RequestHostname(request_host)) &&
         SamePortAsRequest(*o, request_host);
}

http::Handler GuardLoopback(bool public_bind, http::Handler next) {
  return [public_bind, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string host = r.header.Get("Host");
    if (!public_bind && !HostAllowed(host)) {
      JsonError(w, "forbidden: host not allowed", 403);
      return;
    }
    std::string origin = r.header.Get("Origin");
    // An absent Origin header, as from non-browser clients, goes straight through.
    if (origin.empty() || (public_bind ? SameOrigin(origin, host) : OriginAllowed(origin, host))) {
      next(w, r);
      return;
    }
    JsonError(w, "forbidden: cross-origin request rejected", 403);
  };
}

}  // namespace tv::api
