#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Random values and digests over OpenSSL. A failing random source aborts the
// process: nothing that asks for an ID can go on without one.
namespace tv::base {

// RandomBytes returns n bytes from the system's secure random source.
std::string RandomBytes(size_t n);
// RandomHex returns nbytes random bytes as 2*nbytes lower-case hex digits.
std::string RandomHex(size_t nbytes);
// NewID is prefix followed by 16 lower-case hex digits (8 random bytes).
std::string NewID(std::string_view prefix);
// NewUUID is a random (version 4) UUID, lower-case, in 8-4-4-4-12 form.
std::string NewUUID();

// HexEncode writes bytes as lower-case hex, two digits per byte.
std::string HexEncode(std::string_view bytes);
// Base64Encode writes bytes in standard base64 (RFC 4648: "+" and "/",
// "=" padding, no line breaks).
std::string Base64Encode(std::string_view bytes);
// SHA256 returns the raw 32-byte digest of data.
std::string SHA256(std::string_view data);
// SHA256Hex and SHA1Hex return the digest of data as lower-case hex.
std::string SHA256Hex(std::string_view data);
std::string SHA1Hex(std::string_view data);

}  // namespace tv::base
