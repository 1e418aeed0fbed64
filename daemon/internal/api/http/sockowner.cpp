#include "api/http/sockowner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/http/http.h"
#include "base/ip.h"

namespace tv::api::http {
namespace {

// The kernel's TCP states (include/net/tcp_states.h) of sockets that no
// process owns.
constexpr uint8_t kTcpTimeWait = 6;
constexpr uint8_t kTcpListen = 10;
constexpr uint8_t kTcpNewSynRecv = 12;

bool IsMappedV4(const base::IP& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, sizeof kPrefix) == 0;
}

// DiagSocket is a thread's netlink socket for the lookups, kept open: a
// lookup is then one send and one receive, cheap enough for every
// connection a server takes in.
struct DiagSocket {
  int fd = -1;
  uint32_t seq = 0;
  ~DiagSocket() {
    if (fd >= 0) close(fd);
  }
};

std::optional<unsigned> Lookup(int family, const base::IP& src, int sport, const base::IP& dst,
                               int dport) {
  thread_local DiagSocket diag;
  if (diag.fd < 0) {
    diag.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (diag.fd < 0) return std::nullopt;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = ++diag.seq;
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
  if (sendto(diag.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    close(diag.fd);  // the next lookup starts afresh
    diag.fd = -1;
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  bool waited = false;
  for (;;) {
    ssize_t n = recv(diag.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
      // The kernel answers while it takes the request; the wait is only a
      // bound.
      waited = true;
      pollfd p{diag.fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) continue;
    }
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != msg.header.nlmsg_seq) continue;  // an earlier lookup's, late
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
  }
}

// Address reads a socket address as an IP and a port; false for another
// family.
bool Address(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN];
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

}  // namespace

namespace {

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

std::optional<unsigned> Owner(const base::IP& src, int src_port, const base::IP& dst,
                              int dst_port) {
  if (src_port <= 0 || src_port > 65535 || dst_port <= 0 || dst_port > 65535) return std::nullopt;
  // An IPv4 end may belong to an IPv4 socket or to an IPv6 one that holds
  // the mapped address.
  if (IsMappedV4(src) && IsMappedV4(dst)) {
    if (std::optional<unsigned> owner = Lookup(AF_INET, src, src_port, dst, dst_port))
      return owner;
  }
  return Lookup(AF_INET6, src, src_port, dst, dst_port);
}

}  // namespace

std::optional<unsigned> SocketOwner(std::string_view src_ip, int src_port, std::string_view dst_ip,
                                    int dst_port) {
  std::optional<base::IP> src = base::ParseIP(src_ip);
  std::optional<base::IP> dst = base::ParseIP(dst_ip);
  if (!src || !dst) return std::nullopt;
  return Owner(*src, src_port, *dst, dst_port);
}

std::optional<unsigned> PeerOwnerOf(const sockaddr_storage& peer, const sockaddr_storage& local) {
  std::optional<base::IP> src = base::IPOf(reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  std::optional<base::IP> dst = base::IPOf(reinterpret_cast<const sockaddr*>(&local), sizeof local);
  if (!src || !dst) return std::nullopt;
  return Owner(*src, PortOf(peer), *dst, PortOf(local));
}

std::optional<unsigned> PeerOwner(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return std::nullopt;
  // The peer's socket has our two ends swapped.
  return PeerOwnerOf(peer, local);
}

std::optional<std::string> PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  std::string ip;
  int port = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || !Address(peer, ip, port))
    return std::nullopt;
  return JoinHostPort(ip, port);
}

}  // namespace tv::api::http
