#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "api/internal.h"
#include "base/ip.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tv::api {
namespace {

std::string_view TrimHTTPSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool ContainsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool SameOriginFetchSite(const http::Request& r) {
  return !r.header.Has("Sec-Fetch-Site") || r.header.Get("Sec-Fetch-Site") == "same-origin";
}

bool NavigationFetchDest(const http::Request& r) {
  return !r.header.Has("Sec-Fetch-Dest") || r.header.Get("Sec-Fetch-Dest") == "document";
}

// One socket table: /proc/net/tcp or tcp6, capped so a huge table is doubt.
std::optional<std::string> ReadTable(const char* path) {
  constexpr size_t kCap = 64 << 20;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > kCap) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// ParseTableAddress reads "0100007F:1F90" (IPv4) or 32 hex digits and a port
// (IPv6): each 32-bit word is printed in the host's byte order.
bool ParseTableAddress(std::string_view text, base::IP& ip, int& port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  std::string_view port_hex = text.substr(colon + 1);
  if ((hex.size() != 8 && hex.size() != 32) || port_hex.size() != 4) return false;
  auto word = [](std::string_view h, uint32_t& out) {
    out = 0;
    for (char c : h) {
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                       : -1;
      if (v < 0) return false;
      out = out * 16 + static_cast<uint32_t>(v);
    }
    return true;
  };
  uint32_t p = 0;
  if (!word(port_hex, p)) return false;
  port = static_cast<int>(p);
  ip = base::IP{};
  if (hex.size() == 8) {
    uint32_t w = 0;
    if (!word(hex, w)) return false;
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &w, 4);
    return true;
  }
  for (int i = 0; i < 4; ++i) {
    uint32_t w = 0;
    if (!word(hex.substr(static_cast<size_t>(i) * 8, 8), w)) return false;
    std::memcpy(ip.data() + i * 4, &w, 4);
  }
  return true;
}

}  // namespace

bool TokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

std::vector<std::string> CookieValues(const http::Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& header_line : r.header.Values("Cookie")) {
    std::string_view line = TrimHTTPSpace(header_line);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimHTTPSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = TrimHTTPSpace(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      if (key.empty() || key != name) continue;
      bool valid_name = true;
      for (unsigned char c : key) valid_name = valid_name && IsTokenChar(c);
      if (!valid_name) continue;
      if (value.size() > 1 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      bool valid = true;
      for (unsigned char c : value) valid = valid && ValidCookieValueByte(c);
      if (valid) out.emplace_back(value);
    }
  }
  return out;
}

std::vector<std::string> TokenCookieValues(const http::Request& r) {
  std::vector<std::string> out = CookieValues(r, kTokenCookie);
  std::erase_if(out, [](const std::string& v) { return v.empty(); });
  return out;
}

bool Authenticated(const http::Request& r, std::string_view expected) {
  std::string auth = r.header.Get("Authorization");
  if (auth.size() > 6 && base::ToLowerASCII(std::string_view(auth).substr(0, 7)) == "bearer ") {
    std::string rest(base::TrimSpace(std::string_view(auth).substr(7)));
    if (!rest.empty()) return TokenEqual(rest, expected);
  }
  for (const std::string& value : TokenCookieValues(r))
    if (TokenEqual(value, expected)) return true;
  return false;
}

void SetTokenCookie(http::ResponseWriter& w, std::string_view token) {
  w.header().Add("Set-Cookie", std::string(kTokenCookie) + "=" + std::string(token) +
                                   "; Path=/; HttpOnly; SameSite=Strict");
}

bool PeerIsLoopback(const http::Request& r) {
  std::string host, port;
  if (!http::SplitHostPort(r.remote_addr, host, port)) host = r.remote_addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::optional<base::IP> ip = base::ParseIP(host);
  return ip && base::IsLoopback(*ip);
}

bool PeerOwnedByTables(const http::Request& r, unsigned uid,
                       const std::vector<std::string>& tables) {
  std::optional<base::IP> peer = base::ParseIP(r.remote_ip);
  std::optional<base::IP> local = base::ParseIP(r.local_ip);
  if (!peer || !local || r.remote_port <= 0 || r.local_port <= 0) return false;
  int found = 0;
  for (const std::string& table : tables) {
    bool header = true;
    for (const std::string& line : base::SplitLines(table)) {
      if (header) {  // the column titles
        header = false;
        continue;
      }
      std::vector<std::string_view> f;
      std::string_view rest = line;
      while (!rest.empty()) {
        size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find(' ');
        f.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      }
      if (f.size() < 8) continue;
      base::IP l{}, rem{};
      int lport = 0, rport = 0;
      if (!ParseTableAddress(f[1], l, lport) || !ParseTableAddress(f[2], rem, rport)) continue;
      if (l != *peer || lport != r.remote_port || rem != *local || rport != r.local_port) continue;
      unsigned owner = 0;
      std::string owner_text(f[7]);
      if (owner_text.empty() || owner_text.find_first_not_of("0123456789") != std::string::npos)
        return false;
      owner = static_cast<unsigned>(std::stoul(owner_text));
      if (owner != uid) return false;
      ++found;
    }
  }
  return found > 0;
}

bool PeerOwnedBy(const http::Request& r, unsigned uid) {
  std::vector<std::string> tables;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::optional<std::string> table = ReadTable(path);
    if (table) tables.push_back(std::move(*table));
  }
  return !tables.empty() && PeerOwnedByTables(r, uid, tables);
}

http::Handler RequireToken(std::string token, bool loopback_bind, http::Handler next) {
  return [token = std::move(token), loopback_bind, next = std::move(next)](http::ResponseWriter& w,
                                                                           http::Request& r) {
    if (Authenticated(r, token)) {
      // Only a token holder's body is read, and only this far.
      if (base::Error err = r.ReadBody()) {
        if (base::Is(err, http::ErrBodyTooLarge))
          return JsonError(w, "request body too large", 413);
        return JsonError(w, err.message(), 400);
      }
      next(w, r);
      return;
    }
    // A page that kept the cookie of an earlier start gets the current one
    // with the refusal, if its peer is the daemon's own user.
    if (loopback_bind && !TokenCookieValues(r).empty() && PeerIsLoopback(r) &&
        SameOriginFetchSite(r) && PeerOwnedBy(r, geteuid()))
      SetTokenCookie(w, token);
    w.header().Set("WWW-Authenticate", "Bearer");
    JsonError(w, "unauthorized", 401);
  };
}

http::Handler IssueTokenCookie(std::string token, http::Handler next) {
  return [token = std::move(token), next = std::move(next)](http::ResponseWriter& w,
                                                            http::Request& r) {
    if (r.method == "GET" && ContainsText(r.header.Get("Accept"), "text/html") &&
        NavigationFetchDest(r) && PeerIsLoopback(r) && HostAllowed(r.header.Get("Host")) &&
        PeerOwnedBy(r, geteuid()))
      SetTokenCookie(w, token);
    next(w, r);
  };
}

}  // namespace tv::api
