/*
 * Parses, classifies and compares addresses held in the 16-byte IP form, with IPv4 stored
 * IPv4-mapped so both spellings of a peer compare byte for byte. ParseIP and IPOf produce that
 * form from text and from socket addresses. IsLoopback and IsUnspecified test it against fixed
 * patterns, and OnThisMachine adds a scan of the live interface list through IPOf.
 */
#include "base/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "base/strings.h"

namespace tv::base {

std::optional<IP> ParseIP(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton would stop there
  std::string s(text);
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // Bytes 10 and 11 set to 0xff, with zeros before them, form the ::ffff: prefix; the four IPv4
    // bytes fill 12 to 15.
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  static constexpr IP kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  mapped = mapped && ip[10] == 0xff && ip[11] == 0xff;
  if (mapped) return ip[12] == 127;
  return ip == kV6Loopback;
}

bool IsUnspecified(const IP& ip) {
  static constexpr IP kV6Any{};
  static constexpr IP kV4Any{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return ip == kV6Any || ip == kV4Any;
}

std::optional<IP> IPOf(const sockaddr* addr, size_t len) {
  if (addr == nullptr) return std::nullopt;
  IP ip{};
  // The length is checked before the cast so a truncated socket address is never read past its
  // end.
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    return ip;
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool OnThisMachine(const IP& ip) {
  if (IsLoopback(ip) || IsUnspecified(ip)) return true;
  ifaddrs* list = nullptr;
  // Interfaces that cannot be read leave the question open: a check too
  // many costs less than a token sent to another user.
  if (getifaddrs(&list) != 0) return true;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const size_t len =
        i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::optional<IP> own = IPOf(i->ifa_addr, len);
    // The loop stops at the first match; the list is freed on every path that got one.
    found = own && *own == ip;
  }
  freeifaddrs(list);
  return found;
}

bool IsLoopbackHost(std::string_view host) {
  // Only the literal name localhost is accepted; other host names are not resolved, so they never
  // count as loopback.
  if (ToLowerASCII(host) == "localhost") return true;
  std::optional<IP> ip = ParseIP(host);
  return ip && IsLoopback(*ip);
}

}  // namespace tv::base
