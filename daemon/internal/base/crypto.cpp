#include "base/crypto.h"

#include <algorithm>
#include <climits>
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
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) Die("EVP_Digest");
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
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
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: encode in pieces, each a multiple
  // of three bytes so no padding falls inside.
  constexpr size_t kPiece = 3 << 20;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  do {
    const std::string_view piece = bytes.substr(0, kPiece);
    bytes.remove_prefix(piece.size());
    const size_t at = out.size();
    out.resize(at + (piece.size() + 2) / 3 * 4 + 1);  // EVP_EncodeBlock adds a NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(piece.data()),
                                  static_cast<int>(piece.size()));
    out.resize(at + static_cast<size_t>(n));
  } while (!bytes.empty());
  return out;
}

std::string SHA256(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

std::string SHA1Hex(std::string_view data) { return HexEncode(Digest(EVP_sha1(), data)); }

}  // namespace tv::base
