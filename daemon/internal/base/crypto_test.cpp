/*
 * Checks the crypto helpers against fixed digests and base64 vectors, and checks the random
 * helpers by the shape of their output and by finding no repeat in 200 draws. IsLowerHex accepts
 * only the digits 0-9 and a-f, and it also accepts an empty string.
 */
#include "base/crypto.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tv::base {
namespace {

bool IsLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(DigestTest, KnownValues) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(SHA256("abc")), SHA256Hex("abc"));
  EXPECT_EQ(SHA256("abc").size(), 32u);
  // Bytes past a NUL count: the data is not a C string.
  EXPECT_NE(SHA256Hex(std::string_view("a\0b", 3)), SHA256Hex("a"));
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Base64EncodeTest, KnownValues) {
  // RFC 4648's vectors cover every padding case; the long input crosses the
  // boundary where the encoder works in pieces.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xfb\xff", 3), "APv/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(Base64Encode(in), want);
  }
  // 3<<20 is 3145728 bytes, a whole number of 3-byte groups, so the one extra byte adds one more
  // group: (1048576 + 1) * 4 = 4194308 characters.
  const std::string long_input((3 << 20) + 1, 'a');
  const std::string long_output = Base64Encode(long_input);
  ASSERT_EQ(long_output.size(), ((3u << 20) / 3 + 1) * 4);
  // The last 8 characters are one full group of three a's, then the lone trailing a padded with
  // two equals signs.
  EXPECT_EQ(long_output.substr(long_output.size() - 8), "YWFhYQ==");
  EXPECT_EQ(long_output.find('\0'), std::string::npos);
}

TEST(RandomTest, IDShapeAndDistinctness) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  const std::string hex = RandomHex(5);
  EXPECT_EQ(hex.size(), 10u);
  EXPECT_TRUE(IsLowerHex(hex)) << hex;

  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewID("ws-");
    ASSERT_EQ(id.size(), 3u + 16u) << id;
    EXPECT_EQ(id.substr(0, 3), "ws-");
    EXPECT_TRUE(IsLowerHex(id.substr(3))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(NewID("").size(), 16u);
}

TEST(RandomTest, UUIDVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = NewUUID();
    SCOPED_TRACE(u);
    ASSERT_EQ(u.size(), 36u);
    // Dashes follow groups of 8, 4, 4 and 4 digits, which puts them at indexes 8, 13, 18 and 23.
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[dash], '-');
    std::string digits = u;
    std::erase(digits, '-');
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(IsLowerHex(digits));
    // Index 14 is the first digit of the third group, which holds the version. Index 19 starts the
    // fourth group, whose top two bits are 10, so its digit is one of 8, 9, a or b.
    EXPECT_EQ(u[14], '4');                                                    // version 4
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos);  // variant 10
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tv::base
