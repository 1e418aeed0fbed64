#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tv::base {

// IP is an address in 16-byte form; an IPv4 address is held IPv4-mapped
// (::ffff:a.b.c.d), so both spellings of one peer compare equal.
using IP = std::array<uint8_t, 16>;

// ParseIP reads an IPv4 or IPv6 literal (no brackets, no zone).
std::optional<IP> ParseIP(std::string_view text);
// IsLoopback: 127.0.0.0/8 in either form, or ::1.
bool IsLoopback(const IP& ip);
// IsLoopbackHost reports whether host (without port or brackets) is
// "localhost" in any ASCII case or a loopback IP literal. Other names are
// not resolved.
bool IsLoopbackHost(std::string_view host);

}  // namespace tv::base
