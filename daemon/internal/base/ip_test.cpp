#include "base/ip.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tv::base {
namespace {

TEST(IsLoopbackHostTest, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true}, {"LocalHost", true},  {"127.0.0.1", true},   {"127.255.3.4", true},
      {"::1", true},       {"128.0.0.1", false}, {"127.0.0", false},    {"127.0.0.256", false},
      {"0.0.0.0", false},  {"example", false},   {"127.0.0.1.", false}, {"", false},
      {"::ffff:127.0.0.2", true}, {"0:0:0:0:0:0:0:1", true}, {"::2", false}, {"127.1", false},
      {"[::1]", false},  // brackets are the caller's to remove
      {std::string("127.0.0.1\0.evil", 15), false},  // the C parser would stop at the NUL
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(IsLoopbackHost(host), want);
  }
}

TEST(ParseIPTest, BothSpellingsOfAPeerCompareEqual) {
  const std::optional<IP> v4 = ParseIP("192.0.2.7");
  const std::optional<IP> mapped = ParseIP("::ffff:192.0.2.7");
  ASSERT_TRUE(v4 && mapped);
  EXPECT_EQ(*v4, *mapped);
  EXPECT_NE(ParseIP("::1"), ParseIP("127.0.0.1"));
  EXPECT_FALSE(ParseIP("fe80::1%eth0"));  // zones are not literals here
  EXPECT_FALSE(IsLoopback(*ParseIP("::ffff:128.0.0.1")));
}

// This machine is told by the address, whatever its spelling: loopback and
// unspecified in both families and forms, and the interfaces' own.
TEST(OnThisMachineTest, Table) {
  std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},      {"127.9.9.9", true},    {"::1", true},
      {"0.0.0.0", true},        {"::", true},           {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true}, {"198.51.100.7", false}, {"2001:db8::1", false},
      {"::2", false},
  };
  // Every address of the machine's own interfaces, whichever they are here.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[NI_MAXHOST];
    if (getnameinfo(i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6),
                    text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    if (std::string(text).find('%') == std::string::npos) cases.emplace_back(text, true);
  }
  freeifaddrs(list);
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    std::optional<IP> ip = ParseIP(text);
    ASSERT_TRUE(ip);
    EXPECT_EQ(OnThisMachine(*ip), want);
  }
}

}  // namespace
}  // namespace tv::base
