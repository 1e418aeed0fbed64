/*
 * Serves the embedded web app over HTTP. NewHandler builds one shared, immutable FileServer, which
 * reads index.html once to learn whether the app is present and to build a Content-Security-Policy
 * that hashes its inline scripts. Each request gets the policy and framing headers, and its path
 * is then cleaned. Unknown paths fall back to index.html, files and folders are redirected to one
 * canonical slash form, files are served with single-range support, and folders get their
 * index.html or a generated listing. When the tree has no index.html, every request gets a 404
 * notice instead.
 */
#include "webui/webui.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"

namespace tv::webui {
namespace {

constexpr std::string_view kIndex = "index.html";

// CleanPath resolves "." and ".." and collapses repeated slashes; the result
// has no leading slash ("" for the root).
std::string CleanPath(std::string_view path) {
  // For example, "/a//b/./../c" leaves parts ["a","c"] and gives "a/c". A ".." at the root is
  // dropped, so the result never climbs above the tree.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The test uses <= so the segment after the last slash is still visited, and the empty path runs
  // once.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto seg : parts) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ContentType(std::string_view name) {
  size_t dot = name.rfind('.');
  // The extension keeps its dot and is lowercased, so "APP.JS" matches ".js". A missing or unknown
  // extension gives application/octet-stream.
  std::string ext = dot == std::string_view::npos ? "" : base::ToLowerASCII(name.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// PathEscape escapes a path segment for a link or a Location.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Any other byte becomes %XX in uppercase hex, including '/', '%', '?', '#' and non-ASCII
    // bytes; a space becomes "%20".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct ByteRange {
  size_t start = 0;
  size_t length = 0;
};

bool ParseNumber(std::string_view s, size_t& out) {
  // At most 19 digits keeps the value below 10^19, which fits a 64-bit size_t.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + size_t(c - '0');
  }
  return true;
}

// ParseRanges reads a "bytes=" Range header against a body of size bytes.
// Ranges that start past the end are dropped; nullopt means the header is
// malformed or no range overlaps the body (both answer 416).
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header, size_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  // The prefix must match exactly, in lowercase.
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::vector<ByteRange> out;
  std::string_view rest = header.substr(kPrefix.size());
  bool any = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = base::Trim(rest.substr(0, comma), " \t");
    // Empty entries, as in "bytes=0-1,,2-3", are skipped. A header made only of empty entries
    // still fails below.
    if (!spec.empty()) {
      any = true;
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view first = base::Trim(spec.substr(0, dash), " \t");
      std::string_view last = base::Trim(spec.substr(dash + 1), " \t");
      size_t a = 0;
      size_t b = 0;
      if (first.empty()) {
        // "-n": the last n bytes.
        if (!ParseNumber(last, b)) return std::nullopt;
        // The suffix length is clipped to the body: with size 100, "-500" gives {0,100}. "-0" adds
        // nothing.
        if (b > size) b = size;
        if (b > 0) out.push_back({size - b, b});
      } else {
        if (!ParseNumber(first, a)) return std::nullopt;
        if (last.empty()) {
          b = size == 0 ? 0 : size - 1;
        } else {
          if (!ParseNumber(last, b) || b < a) return std::nullopt;
          // The end is clipped to the last byte: with size 100, "90-200" gives {90,10}. A start at
          // or past the end is dropped by the check below, and with size 0 every range is dropped.
          if (b >= size) b = size == 0 ? 0 : size - 1;
        }
        if (a < size) out.push_back({a, b - a + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!any || out.empty()) return std::nullopt;
  return out;
}

class FileServer {
 public:
  explicit FileServer(base::EmbedFS dist) : dist_(std::move(dist)) {
    // The index is read once here; has_index_ and csp_ never change, since the handler holds the
    // server as const.
    auto index = dist_.ReadFile(kIndex);
    has_index_ = index.ok();
    csp_ = ContentSecurityPolicy(has_index_ ? *index : std::string_view());
  }

  void Serve(api::http::ResponseWriter& w, api::http::Request& r) const {
    w.header().Set("Content-Security-Policy", csp_);
    w.header().Set("X-Frame-Options", "DENY");  // for browsers without frame-ancestors
    if (!has_index_) {
      NotBuilt(w);
      return;
    }
    std::string name = CleanPath(r.path);
    // A path that does not exist is answered with index.html as an ordinary page, so routes
    // handled inside the app still load it. The empty name is the root and always goes on.
    if (!name.empty() && !Exists(name)) {
      ServeFile(w, r, kIndex, *dist_.ReadFile(kIndex));
      return;
    }
    // url is the request path with a leading slash ensured; it drives the redirects, while name
    // drives the lookups.
    std::string url = r.path.empty() || r.path[0] != '/' ? "/" + r.path : r.path;
    // Any URL ending in "/index.html" redirects to "./", its own folder, so each page has a single
    // URL.
    if (url.size() >= kIndex.size() + 1 &&
        std::string_view(url).substr(url.size() - kIndex.size() - 1) == "/index.html") {
      Redirect(w, r, "./");
      return;
    }
    if (auto data = dist_.ReadFile(name); data.ok()) {
      // A file asked for with a trailing slash, e.g. "/app.js/", redirects to "../app.js", which
      // resolves to "/app.js".
      if (url.back() == '/') {
        Redirect(w, r, "../" + PathEscape(BaseName(url)));
        return;
      }
      ServeFile(w, r, name, *data);
      return;
    }
    // A folder.
    if (url.back() != '/') {
      Redirect(w, r, PathEscape(BaseName(url)) + "/");
      return;
    }
    std::string index_name = name.empty() ? std::string(kIndex) : name + "/" + std::string(kIndex);
    if (auto data = dist_.ReadFile(index_name); data.ok()) {
      ServeFile(w, r, index_name, *data);
      return;
    }
    List(w, name);
  }

 private:
  bool Exists(const std::string& name) const {
    return dist_.ReadFile(name).ok() || dist_.ReadDir(name).ok();
  }

  static void NotBuilt(api::http::ResponseWriter& w) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)w.Write(
        "The web UI is not built into this program.\n"
        "Build it with ./scripts/build (it needs npm), then start the daemon again.\n");
  }

  // Redirect answers 301 to a location relative to the request, keeping the query.
  static void Redirect(api::http::ResponseWriter& w, const api::http::Request& r, std::string to) {
    // The raw query is appended unchanged, so it survives the redirect.
    if (!r.raw_query.empty()) to += "?" + r.raw_query;
    w.header().Set("Location", std::move(to));
    w.WriteHeader(301);
  }

  static void ServeFile(api::http::ResponseWriter& w, const api::http::Request& r,
                        std::string_view name, std::string_view data) {
    w.header().Set("Content-Type", ContentType(name));
    w.header().Set("Accept-Ranges", "bytes");
    std::string range = r.header.Get("Range");
    if (range.empty()) {
      (void)w.Write(data);
      return;
    }
    auto ranges = ParseRanges(range, data.size());
    if (!ranges) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.header().Set("Content-Range", "bytes */" + std::to_string(data.size()));
      w.WriteHeader(416);
      (void)w.Write("invalid range\n");
      return;
    }
    // Several ranges are answered with the full body instead of a multipart reply.
    if (ranges->size() > 1) {
      // Several ranges: the whole body answers them all.
      (void)w.Write(data);
      return;
    }
    const ByteRange& br = ranges->front();
    // With size 100 and range {90,10}, the header reads "bytes 90-99/100".
    w.header().Set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                        std::to_string(br.start + br.length - 1) + "/" +
                                        std::to_string(data.size()));
    w.WriteHeader(206);
    (void)w.Write(data.substr(br.start, br.length));
  }

  void List(api::http::ResponseWriter& w, const std::string& name) const {
    auto entries = dist_.ReadDir(name);
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    if (entries.ok()) {
      for (const auto& e : *entries) {
        std::string shown = e.name + (e.is_dir ? "/" : "");
        // The href is path-escaped and then HTML-escaped, while the shown text is only
        // HTML-escaped. If the folder cannot be read, the listing is empty.
        body += "<a href=\"" + HtmlEscape(PathEscape(e.name) + (e.is_dir ? "/" : "")) + "\">" +
                HtmlEscape(shown) + "</a>\n";
      }
    }
    body += "</pre>\n";
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(body);
  }

  base::EmbedFS dist_;
  bool has_index_ = false;
  std::string csp_;
};

}  // namespace

// Tags are found in a lowercased copy, which has the same length as the page, so its offsets cut
// the script bodies from the original bytes for hashing. Each body lies between the tag's '>' and
// "</script", and its SHA-256 goes in base64 as 'sha256-...'. The scan stops at the first tag that
// has no '>' or no closing tag.
std::string ContentSecurityPolicy(std::string_view page) {
  std::string hashes;
  std::string lower = base::ToLowerASCII(page);
  size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    size_t open_end = lower.find('>', at);
    if (open_end == std::string::npos) break;
    // The tag excludes its '>', and a src attribute is recognised only after a space, tab or
    // newline.
    std::string_view tag = std::string_view(lower).substr(at, open_end - at);
    size_t close = lower.find("</script", open_end);
    if (close == std::string::npos) break;
    // Only inline scripts: one with a src attribute loads from the origin.
    if (tag.find(" src=") == std::string_view::npos && tag.find("\tsrc=") == std::string_view::npos &&
        tag.find("\nsrc=") == std::string_view::npos) {
      std::string_view body = page.substr(open_end + 1, close - open_end - 1);
      hashes += " 'sha256-" + base::Base64Encode(base::SHA256(body)) + "'";
    }
    // Scanning resumes at the closing tag, so text inside a script body is never read as a new
    // tag.
    at = close;
  }
  // No page of another origin may frame the app: every loopback port is one
  // site to a browser, so the cookie would go into such a frame.
  constexpr std::string_view kNoFraming = "; frame-ancestors 'none'";
  if (hashes.empty()) return "default-src 'self'" + std::string(kNoFraming);
  return "default-src 'self'; script-src 'self'" + hashes + std::string(kNoFraming);
}

api::http::Handler NewHandler(base::EmbedFS dist) {
  // The lambda holds a shared_ptr, so every copy of the handler shares the one server.
  auto server = std::make_shared<const FileServer>(std::move(dist));
  return [server](api::http::ResponseWriter& w, api::http::Request& r) { server->Serve(w, r); };
}

api::http::Handler Handler() { return NewHandler(distFiles()); }

}  // namespace tv::webui
