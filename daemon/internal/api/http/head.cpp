// A request's head as it comes in and an answer's as it goes out: the
// text, with no connection behind it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/beast/http/status.hpp>

#include "api/http/conn.h"
#include "base/format.h"
#include "base/strings.h"

namespace tv::api::http::internal {
namespace {

// Only text's prefix is lowercased, so prefix must already be lowercase; text shorter than prefix
// never matches, and "Cookie: a" matches "cookie:".
bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         base::ToLowerASCII(text.substr(0, prefix.size())) == prefix;
}

// Strips only spaces and tabs, the optional blanks around a field value, from both ends; a value
// of blanks alone becomes empty.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// SetTarget fills req's path and query from a request target: origin form
// ("/path?query"), or absolute form ("http://authority/path?query"), whose
// authority then stands for the Host field, as RFC 9112 wants of a server.
bool SetTarget(std::string_view target, Request& req) {
  std::string_view path = target;
  // A target not starting with '/' must be absolute form: asterisk form "*" and authority form
  // fail because they have no "://".
  if (target.empty() || target.front() != '/') {
    size_t colon = target.find("://");
    if (colon == std::string_view::npos) return false;
    const std::string scheme = base::ToLowerASCII(target.substr(0, colon));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = target.substr(colon + 3);
    const size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // An http URI has a host; user information it must not carry.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Set drops any Host fields taken from the head, so the target's authority replaces them.
    req.header.Set("Host", std::string(authority));
  }
  const size_t q = path.find('?');
  req.raw_path = std::string(path.substr(0, q));
  if (req.raw_path.empty()) req.raw_path = "/";
  if (q != std::string_view::npos) req.raw_query = std::string(path.substr(q + 1));
  // raw_query stays escaped here; a malformed escape in the path, such as "%G1", rejects the whole
  // target.
  return req.raw_path.front() == '/' && PathUnescape(req.raw_path, req.path);
}

}  // namespace

std::string StatusLine(int code) {
  std::string_view reason;
  // The range check keeps negative and oversized codes out of the unsigned conversion; a code
  // outside it, such as 42, gets "HTTP/1.1 42 status code 42\r\n".
  if (code >= 100 && code <= 999) {
    bhttp::status s = bhttp::int_to_status(static_cast<unsigned>(code));
    if (s != bhttp::status::unknown) reason = bhttp::obsolete_reason(s);
  }
  std::string line = "HTTP/1.1 " + std::to_string(code) + " ";
  if (reason.empty()) {
    line += "status code " + std::to_string(code);
  } else {
    line += reason;
  }
  return line + "\r\n";
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // CR and LF become blanks, so a value can never end its line and start another field.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out += "\r\n";
}

void AppendChunk(std::string& out, std::string_view data) {
  // The size goes out in lowercase hex: 26 bytes give "1a\r\n"; empty data writes "0\r\n\r\n", the
  // chunk that ends a chunked body.
  out += base::Sprintf("%x\r\n", data.size());
  out += data;
  out += "\r\n";
}

// Answers of 1xx, 204 and 304 carry no body in HTTP.
bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string PlainIP(const std::string& ip) {
  constexpr std::string_view kMapped = "::ffff:";
  // An IPv4-mapped IPv6 address is cut to its dotted IPv4 part only when that part parses as IPv4;
  // a mapped form without a dot is returned unchanged.
  if (ip.size() > kMapped.size() && ip.compare(0, kMapped.size(), kMapped) == 0 &&
      ip.find('.') != std::string::npos) {
    in_addr v4{};
    std::string rest = ip.substr(kMapped.size());
    if (inet_pton(AF_INET, rest.c_str(), &v4) == 1) return rest;
  }
  return ip;
}

bool FromHead(const Message& msg, Request& req) {
  req.method = std::string(msg.method_string().data(), msg.method_string().size());
  for (const auto& field : msg) {
    req.header.Add(std::string(field.name_string().data(), field.name_string().size()),
                   std::string(field.value().data(), field.value().size()));
  }
  const size_t hosts = req.header.Values("Host").size();
  // HTTP/1.0 (version 10) may omit Host; more than one Host, or none on HTTP/1.1, rejects the
  // head. SetTarget may still replace Host from an absolute target.
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return false;
  return SetTarget(std::string_view(msg.target().data(), msg.target().size()), req);
}

std::optional<Request> HeadSoFar(std::string_view bytes, const Message* parsed) {
  Request req;
  std::string target;
  size_t at = 0;
  // The parser's method, target and fields are used once it has the target; otherwise the request
  // line is read from bytes here, and field lines then follow from at.
  if (parsed != nullptr && !parsed->target().empty()) {
    req.method = std::string(parsed->method_string().data(), parsed->method_string().size());
    target = std::string(parsed->target().data(), parsed->target().size());
    for (const auto& field : *parsed) {
      req.header.Add(std::string(field.name_string().data(), field.name_string().size()),
                     std::string(field.value().data(), field.value().size()));
    }
  } else {
    const size_t eol = bytes.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(0, eol);
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // sp1 is the first blank and sp2 the last, the target lying between; a line with a single
    // blank (sp2 == sp1) or a leading blank fails.
    if (sp1 == std::string_view::npos || sp1 == 0 || sp2 == sp1) return std::nullopt;
    const std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
    req.method = std::string(line.substr(0, sp1));
    target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    at = eol + 2;
  }
  for (;;) {
    const size_t end = bytes.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;  // a line on its way, or the end
    const std::string_view field = bytes.substr(at, end - at);
    const size_t colon = field.find(':');
    // A field line with no colon, or an empty name, makes the whole head unusable.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    req.header.Add(std::string(field.substr(0, colon)),
                   std::string(TrimBlanks(field.substr(colon + 1))));
    at = end + 2;
  }
  if (!SetTarget(target, req)) return std::nullopt;
  const std::string length = req.header.Get("Content-Length");
  // Any Transfer-Encoding, or a Content-Length other than empty or "0", announces a body.
  req.has_body = req.header.Has("Transfer-Encoding") || (!length.empty() && length != "0");
  return req;
}

std::optional<Request> CredentialsSoFar(std::string_view bytes) {
  Request req;
  // The rest starts where the reading stopped, most often at a line's start.
  for (size_t at = 0, end; (end = bytes.find("\r\n", at)) != std::string_view::npos && end != at;
       at = end + 2) {
    const std::string_view line = bytes.substr(at, end - at);
    if (!IsCredentialsLine(line)) continue;
    const size_t colon = line.find(':');
    // IsCredentialsLine has already matched a name ending in ':', so colon is found.
    req.header.Add(std::string(line.substr(0, colon)),
                   std::string(TrimBlanks(line.substr(colon + 1))));
  }
  if (req.header.fields().empty()) return std::nullopt;
  // The request holds only Authorization and Cookie fields, under a fixed GET of "/".
  req.method = "GET";
  req.path = req.raw_path = "/";
  return req;
}

bool IsCredentialsLine(std::string_view line) {
  return StartsWithFold(line, "authorization:") || StartsWithFold(line, "cookie:");
}

bool RunCaught(const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    return false;
  }
}

int ErrnoOf(const ErrorCode& ec) {
  // Only system and generic categories carry an errno value; an error of any other category gives
  // 0.
  return ec.category() == boost::system::system_category() ||
                 ec.category() == boost::system::generic_category()
             ? ec.value()
             : 0;
}

bool BufferedWriter::Stream(StreamFunc fn) {
  // Stream and StreamAsync exclude each other: once either is set, both refuse.
  if (stream_ || pump_) return false;
  if (status_ == 0) status_ = 200;
  stream_ = std::move(fn);
  return true;
}

bool BufferedWriter::StreamAsync(std::shared_ptr<Pump> pump) {
  // A null pump is refused as well, leaving the writer able to stream later.
  if (stream_ || pump_ || !pump) return false;
  if (status_ == 0) status_ = 200;
  pump_ = std::move(pump);
  return true;
}

bool BufferedWriter::AfterWritten(std::function<void()> fn) {
  // Only the first AfterWritten is kept; later ones are refused.
  if (after_) return false;
  after_ = std::move(fn);
  return true;
}

}  // namespace tv::api::http::internal
