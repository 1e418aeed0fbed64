#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "api/internal.h"
#include "base/ip.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tv::api {
namespace {

std::string_view TrimHTTPSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool ContainsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool SameOriginFetchSite(const http::Request& r) {
  return !r.header.Has("Sec-Fetch-Site") || r.header.Get("Sec-Fetch-Site") == "same-origin";
}

bool NavigationFetchDest(const http::Request& r) {
  return !r.header.Has("Sec-Fetch-Dest") || r.header.Get("Sec-Fetch-Dest") == "document";
}

// The kernel's TCP states (include/net/tcp_states.h) of sockets that no
// process owns.
constexpr uint8_t kTcpTimeWait = 6;
constexpr uint8_t kTcpListen = 10;
constexpr uint8_t kTcpNewSynRecv = 12;

bool IsMappedV4(const base::IP& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, sizeof kPrefix) == 0;
}

// SocketOwner asks the kernel for the owner of the one TCP socket of family
// whose own end is src:sport and whose other end is dst:dport: a single
// lookup by NETLINK_SOCK_DIAG, never a walk through every socket. nullopt
// when there is no such socket or the kernel cannot say.
std::optional<unsigned> SocketOwner(int family, const base::IP& src, int sport, const base::IP& dst,
                                    int dport) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(sport));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(dport));
  if (family == AF_INET) {
    std::memcpy(msg.req.id.idiag_src, src.data() + 12, 4);
    std::memcpy(msg.req.id.idiag_dst, dst.data() + 12, 4);
  } else {
    std::memcpy(msg.req.id.idiag_src, src.data(), 16);
    std::memcpy(msg.req.id.idiag_dst, dst.data(), 16);
  }
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg))
    return std::nullopt;
  // The kernel answers while it takes the request; the wait is only a bound.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 100) != 1) return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: no such socket
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Without an exact match the kernel may answer with a listener; a
    // socket in TIME_WAIT (or a half-open one) has no owner any more.
    if (m->id.idiag_sport != msg.req.id.idiag_sport ||
        m->id.idiag_dport != msg.req.id.idiag_dport ||
        std::memcmp(m->id.idiag_src, msg.req.id.idiag_src, sizeof m->id.idiag_src) != 0 ||
        std::memcmp(m->id.idiag_dst, msg.req.id.idiag_dst, sizeof m->id.idiag_dst) != 0 ||
        m->idiag_state == kTcpListen || m->idiag_state == kTcpTimeWait ||
        m->idiag_state == kTcpNewSynRecv)
      return std::nullopt;
    return m->idiag_uid;
  }
  return std::nullopt;
}

}  // namespace

bool TokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

std::vector<std::string> CookieValues(const http::Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& header_line : r.header.Values("Cookie")) {
    std::string_view line = TrimHTTPSpace(header_line);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimHTTPSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = TrimHTTPSpace(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      if (key.empty() || key != name) continue;
      bool valid_name = true;
      for (unsigned char c : key) valid_name = valid_name && IsTokenChar(c);
      if (!valid_name) continue;
      if (value.size() > 1 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      bool valid = true;
      for (unsigned char c : value) valid = valid && ValidCookieValueByte(c);
      if (valid) out.emplace_back(value);
    }
  }
  return out;
}

std::vector<std::string> TokenCookieValues(const http::Request& r) {
  std::vector<std::string> out = CookieValues(r, kTokenCookie);
  std::erase_if(out, [](const std::string& v) { return v.empty(); });
  return out;
}

bool Authenticated(const http::Request& r, std::string_view expected) {
  std::string auth = r.header.Get("Authorization");
  if (auth.size() > 6 && base::ToLowerASCII(std::string_view(auth).substr(0, 7)) == "bearer ") {
    std::string rest(base::TrimSpace(std::string_view(auth).substr(7)));
    if (!rest.empty()) return TokenEqual(rest, expected);
  }
  for (const std::string& value : TokenCookieValues(r))
    if (TokenEqual(value, expected)) return true;
  return false;
}

void SetTokenCookie(http::ResponseWriter& w, std::string_view token) {
  w.header().Add("Set-Cookie", std::string(kTokenCookie) + "=" + std::string(token) +
                                   "; Path=/; HttpOnly; SameSite=Strict");
}

bool PeerIsLoopback(const http::Request& r) {
  std::string host, port;
  if (!http::SplitHostPort(r.remote_addr, host, port)) host = r.remote_addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::optional<base::IP> ip = base::ParseIP(host);
  return ip && base::IsLoopback(*ip);
}

std::optional<unsigned> PeerOwner(const http::Request& r) {
  std::optional<base::IP> peer = base::ParseIP(r.remote_ip);
  std::optional<base::IP> local = base::ParseIP(r.local_ip);
  if (!peer || !local || r.remote_port <= 0 || r.local_port <= 0) return std::nullopt;
  // The peer's socket has our two ends swapped. An IPv4 peer may also hold
  // an IPv6 socket with the mapped address.
  if (IsMappedV4(*peer) && IsMappedV4(*local)) {
    if (std::optional<unsigned> owner =
            SocketOwner(AF_INET, *peer, r.remote_port, *local, r.local_port))
      return owner;
  }
  return SocketOwner(AF_INET6, *peer, r.remote_port, *local, r.local_port);
}

bool PeerOwnedBy(const http::Request& r, unsigned uid) {
  std::optional<unsigned> owner = PeerOwner(r);
  return owner && *owner == uid;
}

http::Handler RequireToken(std::string token, bool loopback_bind, http::Handler next) {
  return [token = std::move(token), loopback_bind, next = std::move(next)](http::ResponseWriter& w,
                                                                           http::Request& r) {
    if (Authenticated(r, token)) {
      // Only a token holder's body is read, and only this far.
      if (base::Error err = r.ReadBody()) {
        if (base::Is(err, http::ErrBodyTooLarge))
          return JsonError(w, "request body too large", 413);
        return JsonError(w, err.message(), 400);
      }
      next(w, r);
      return;
    }
    // A page that kept the cookie of an earlier start gets the current one
    // with the refusal, if its peer is the daemon's own user.
    if (loopback_bind && !TokenCookieValues(r).empty() && PeerIsLoopback(r) &&
        SameOriginFetchSite(r) && PeerOwnedBy(r, geteuid()))
      SetTokenCookie(w, token);
    w.header().Set("WWW-Authenticate", "Bearer");
    JsonError(w, "unauthorized", 401);
  };
}

http::Handler IssueTokenCookie(std::string token, http::Handler next) {
  return [token = std::move(token), next = std::move(next)](http::ResponseWriter& w,
                                                            http::Request& r) {
    if (r.method == "GET" && ContainsText(r.header.Get("Accept"), "text/html") &&
        NavigationFetchDest(r) && PeerIsLoopback(r) && HostAllowed(r.header.Get("Host")) &&
        PeerOwnedBy(r, geteuid()))
      SetTokenCookie(w, token);
    next(w, r);
  };
}

}  // namespace tv::api
