/*
 * Provides random bytes, IDs built from them, hex and base64 encoding, and SHA-1 and SHA-256
 * digests. Randomness and digests come from OpenSSL, and any failure there aborts the process
 * through Die instead of returning an error. The two encoders are written out by hand and use no
 * OpenSSL calls.
 */
#include "base/crypto.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tv::base {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and sets len to the digest size, 32 for SHA-256 and 20 for
  // SHA-1.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) Die("EVP_Digest");
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    // RAND_bytes takes an int length, so a larger request is filled in chunks of at most INT_MAX
    // bytes.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      Die("RAND_bytes");
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

std::string RandomHex(size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

std::string NewID(std::string_view prefix) {
  std::string id(prefix);
  // Eight random bytes become sixteen hex digits after the prefix.
  id += RandomHex(8);
  return id;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // variant 10 (RFC 4122)
  const std::string hex = HexEncode(b);
  std::string uuid;
  uuid.reserve(36);
  // The 32 hex digits are split into groups of 8, 4, 4, 4 and 12 joined by four hyphens, which
  // gives the 36 characters reserved above.
  uuid.append(hex, 0, 8).append("-");
  uuid.append(hex, 8, 4).append("-");
  uuid.append(hex, 12, 4).append("-");
  uuid.append(hex, 16, 4).append("-");
  uuid.append(hex, 20, 12);
  return uuid;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so the byte 0xab becomes "ab".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Written out rather than taken from libcrypto, which the bridge never
  // loads: web assets and JSON byte fields are encoded on its path too.
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes gives four characters, so 4 input bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kDigits[v >> 18]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(kDigits[(v >> 6) & 63]);
    out.push_back(kDigits[v & 63]);
  }
  // A tail of one or two bytes is padded with '='. For example, the single byte 0x4d gives v =
  // 0x4d0000, which yields index 19 ('T') and index 16 ('Q'), so the output is "TQ==".
  if (const size_t left = bytes.size() - i; left > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kDigits[v >> 18]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(left == 2 ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string SHA256(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

std::string SHA1Hex(std::string_view data) { return HexEncode(Digest(EVP_sha1(), data)); }

}  // namespace tv::base
