#include "base/ip.h"

#include <arpa/inet.h>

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

bool IsLoopbackHost(std::string_view host) {
  if (ToLowerASCII(host) == "localhost") return true;
  std::optional<IP> ip = ParseIP(host);
  return ip && IsLoopback(*ip);
}

}  // namespace tv::base
