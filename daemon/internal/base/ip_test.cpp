#include "base/ip.h"

#include <string>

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

}  // namespace
}  // namespace tv::base
