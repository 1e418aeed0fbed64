#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct sockaddr;

namespace tv::base {

// IP is an address in 16-byte form; an IPv4 address is held IPv4-mapped
// (::ffff:a.b.c.d), so both spellings of one peer compare equal.
using IP = std::array<uint8_t, 16>;

// ParseIP reads an IPv4 or IPv6 literal (no brackets, no zone).
std::optional<IP> ParseIP(std::string_view text);
// IsLoopback: 127.0.0.0/8 in either form, or ::1.
bool IsLoopback(const IP& ip);
// IsUnspecified: 0.0.0.0 or ::, which a connection takes for this machine.
bool IsUnspecified(const IP& ip);
// OnThisMachine reports whether a connection to ip stays on this machine:
// a loopback or unspecified address, or an address of one of the machine's
// interfaces as they are at the call (read afresh each time). IPv4 forms
// mapped into IPv6 count as the IPv4 address.
bool OnThisMachine(const IP& ip);
// IPOf reads the address of an IPv4 or IPv6 socket address; nullopt for
// another family or a short length.
std::optional<IP> IPOf(const sockaddr* addr, size_t len);
// IsLoopbackHost reports whether host (without port or brackets) is
// "localhost" in any ASCII case or a loopback IP literal. Other names are
// not resolved.
bool IsLoopbackHost(std::string_view host);

}  // namespace tv::base
