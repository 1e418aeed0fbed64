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

// OwnOriginFetchSite: the browser says the request comes from the page's own
// origin ("same-origin") or from the user ("none": the address bar, a
// bookmark, the desktop window's own load), or says nothing (a client older
// than the header). Browsers count every loopback port as the same site, so
// a page of another port sends our SameSite cookie along, marked
// "same-site"; that, "cross-site" and any value we do not know (only a
// browser sets the header, and one value) are not the page's own.
bool OwnOriginFetchSite(const http::Request& r) {
  std::vector<std::string> sites = r.header.Values("Sec-Fetch-Site");
  if (sites.empty()) return true;
  return sites.size() == 1 && (sites[0] == "same-origin" || sites[0] == "none");
}

bool NavigationFetchDest(const http::Request& r) {
  return !r.header.Has("Sec-Fetch-Dest") || r.header.Get("Sec-Fetch-Dest") == "document";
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

bool Authenticated(const http::Request& r, std::string_view token,
                   std::string_view cookie_secret) {
  std::string auth = r.header.Get("Authorization");
  if (auth.size() > 6 && base::ToLowerASCII(std::string_view(auth).substr(0, 7)) == "bearer ") {
    std::string rest(base::TrimSpace(std::string_view(auth).substr(7)));
    if (!rest.empty()) return TokenEqual(rest, token);
  }
  // The cookie counts only for the page's own requests: a page of another
  // loopback port gets it sent along (an <img>, a form), and the refusal
  // must come before its handler does any work.
  if (cookie_secret.empty() || !OwnOriginFetchSite(r)) return false;
  // Browsers send a loopback cookie to every port: the cookie counts only
  // from a socket of the daemon's own user, never from another user's
  // server it was sent to.
  for (const std::string& value : TokenCookieValues(r))
    if (TokenEqual(value, cookie_secret)) return PeerOwnedBy(r, geteuid());
  return false;
}

void SetTokenCookie(http::ResponseWriter& w, std::string_view cookie_secret) {
  w.header().Add("Set-Cookie", std::string(kTokenCookie) + "=" + std::string(cookie_secret) +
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

std::optional<unsigned> PeerOwner(const http::Request& r) { return r.PeerOwner(); }

bool PeerOwnedBy(const http::Request& r, unsigned uid) {
  std::optional<unsigned> owner = PeerOwner(r);
  return owner && *owner == uid;
}

http::Handler RequireToken(std::string token, std::string cookie_secret, bool loopback_bind,
                           http::Handler next) {
  return [token = std::move(token), cookie_secret = std::move(cookie_secret), loopback_bind,
          next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (Authenticated(r, token, cookie_secret)) {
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
      SetTokenCookie(w, cookie_secret);
    w.header().Set("WWW-Authenticate", "Bearer");
    JsonError(w, "unauthorized", 401);
  };
}

http::Handler IssueTokenCookie(std::string cookie_secret, http::Handler next) {
  return [cookie_secret = std::move(cookie_secret), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET" && ContainsText(r.header.Get("Accept"), "text/html") &&
        NavigationFetchDest(r) && PeerIsLoopback(r) && HostAllowed(r.header.Get("Host")) &&
        PeerOwnedBy(r, geteuid()))
      SetTokenCookie(w, cookie_secret);
    next(w, r);
  };
}

}  // namespace tv::api
