/*
 * Implements the package's header, request and escaping helpers. Header keeps every field,
 * duplicates included, in arrival order, and all lookups scan it comparing names with ASCII case
 * folded: Get takes the first match, Values all, and Set deletes every match before appending.
 * ParsedQuery splits raw_query on '&' and decodes each side with QueryUnescape, which shares
 * Unescape with PathUnescape and differs only in reading '+' as a blank. JoinHostPort and
 * SplitHostPort bracket and unbracket IPv6 hosts.
 */
#include "api/http/http.h"

#include <algorithm>

#include "api/http/sockowner.h"
#include "base/strings.h"

namespace tv::api::http {
namespace {

// Only A to Z are folded; every other byte, non-ASCII included, compares as it is.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view text, bool plus_is_blank, std::string& out) {
  // out is cleared first, so after a false return it holds a partial decode.
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must exist: "a%4" has i = 1 and 1 + 2 >= 3, so it fails; "%2F" decodes to
      // '/' even in a path.
      if (i + 2 >= text.size()) return false;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const Field& f : fields_)
    if (SameName(f.first, name)) return f.second;
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_)
    if (SameName(f.first, name)) out.push_back(f.second);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.first, name); });
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  // The new field goes to the end, so a replaced name moves to the end of the order.
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

std::optional<unsigned> Request::PeerOwner() const {
  if (peer_owner) return peer_owner();
  // The peer's socket has our two ends swapped.
  return SocketOwner(remote_ip, remote_port, local_ip, local_port);
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values)
    if (key == name) return value;
  return "";
}

void Request::SetPathValue(std::string_view name, std::string value) {
  // An existing binding is overwritten in place; a new name is appended.
  for (auto& [key, v] : path_values) {
    if (key == name) {
      v = std::move(value);
      return;
    }
  }
  path_values.emplace_back(std::string(name), std::move(value));
}

Query Request::ParsedQuery() const {
  Query out;
  // "a=1&&b&c=%zz" gives (a, 1) and (b, ""): the empty pair is skipped, a pair without '=' gets an
  // empty value, and c is dropped for its bad escape.
  for (const std::string& pair : base::Split(raw_query, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!QueryUnescape(std::string_view(pair).substr(0, eq), name)) continue;
    if (eq != std::string::npos && !QueryUnescape(std::string_view(pair).substr(eq + 1), value))
      continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Without body_reader, a default-constructed base::Error is returned and body is left as it is.
base::Error Request::ReadBody() { return body_reader ? body_reader(*this) : base::Error(); }

bool PathUnescape(std::string_view text, std::string& out) { return Unescape(text, false, out); }

bool QueryUnescape(std::string_view text, std::string& out) { return Unescape(text, true, out); }

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are read unsigned so the shifts index kHex in range; "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  // Any colon marks an IPv6 host: ("::1", 8080) gives "[::1]:8080".
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  // The port follows the last colon, so "[::1]:80" gives host "::1" and port "80", while
  // unbracketed "::1" fails because its host part still holds colons. The port is not checked to
  // be numeric and may be empty.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos)
      return false;
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;  // an IPv6 host must be bracketed
  }
  std::string_view p = text.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(p);
  return true;
}

}  // namespace tv::api::http
