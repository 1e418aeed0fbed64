/*
 * Fetches a URL with libcurl for the updater and hands a 200 response's body to a caller's sink in
 * chunks. Get follows redirects itself instead of through libcurl, so each hop is checked: the
 * first URL must be https, or http to a loopback host, and later hops must be https. Perform runs
 * one transfer. Its Transfer state is shared with three callbacks: OnHeader records the status
 * line and the end of headers, OnData passes 200 bodies to the sink, and OnProgress aborts on
 * context cancellation, a header timeout or an idle timeout. Perform returns an Outcome that Get
 * turns into its result.
 */
#include <curl/curl.h>

#include <mutex>
#include <string>

#include "base/format.h"
#include "base/ip.h"
#include "base/strings.h"
#include "updater/internal.h"

namespace tv::updater {
namespace {

// Get makes at most this many requests: when the tenth answer is still a redirect, Get returns an
// error instead of following it.
constexpr int kMaxRedirects = 10;

// curl_global_init must run before other libcurl use; call_once runs it once even when several
// threads fetch at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ParsedURL {
  std::string scheme;
  std::string host;  // without IPv6 brackets
};

// Uses libcurl's own URL parser, so the host checked is the one libcurl will contact. The scheme
// is lowercased, and a bracketed IPv6 host such as "[::1]" becomes "::1" so IsLoopbackHost sees
// the bare address. The handle is freed on every path.
base::Result<ParsedURL> ParseURL(std::string_view url) {
  GlobalInit();
  CURLU* u = curl_url();
  if (u == nullptr) return base::Error::New("out of memory");
  ParsedURL out;
  std::string text(url);
  char* part = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  if (ok && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out.scheme = base::ToLowerASCII(part);
    curl_free(part);
  } else {
    ok = false;
  }
  if (ok && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = part;
    curl_free(part);
  } else {
    ok = false;
  }
  curl_url_cleanup(u);
  if (!ok) return base::Errorf("parse %q: not a URL", url);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  const Fetcher* fetcher;
  const base::Context* ctx;
  const Fetcher::Sink* sink;
  CURL* curl;
  // start drives the header timeout and last_data the idle timeout; the fetcher's now() sets both.
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_data;
  bool headers_done = false;
  std::string status_line;
  base::Error err;  // why a callback stopped the transfer
  bool stopped = false;
};

// Called once per header line. A status line such as "HTTP/1.1 404 Not Found" stores "404 Not
// Found" and starts a new header block; the blank line after the headers ends the header wait and
// starts the idle clock. Returning the full size accepts the line.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto [proto, rest, found] = base::Cut(base::TrimRightSpace(line), " ");
    t->status_line = std::string(base::Trim(rest, " "));
    t->headers_done = false;
  } else if (base::TrimRightSpace(line).empty()) {
    t->headers_done = true;
    t->last_data = t->fetcher->now();
  }
  return size * n;
}

// Returning less than the size given makes libcurl abort with CURLE_WRITE_ERROR. The body of a
// redirect or an error is therefore never passed to the sink. ErrStopReading sets stopped, so
// Perform does not report the abort as a failure.
size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return 0;  // the answer is not read: Get reports the status
  t->last_data = t->fetcher->now();
  base::Error err = (*t->sink)(std::string_view(data, size * n));
  if (!err) return size * n;
  if (base::Is(err, ErrStopReading)) {
    t->stopped = true;
  } else {
    t->err = err;
  }
  return 0;
}

// libcurl calls this periodically, even while no data arrives, so a stalled transfer still times
// out. A nonzero return aborts the transfer, and the reason is kept in err.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (base::Error err = t->ctx->Err()) {
    t->err = err;
    return 1;
  }
  auto now = t->fetcher->now();
  if (!t->headers_done && now - t->start > t->fetcher->header_timeout) {
    t->err = base::Error::New("timeout awaiting response headers");
    return 1;
  }
  if (t->headers_done && now - t->last_data > t->fetcher->idle_timeout) {
    t->err = base::Errorf("no data received for %s",
                          base::FormatDuration(t->fetcher->idle_timeout));
    return 1;
  }
  return 0;
}

struct Outcome {
  base::Error err;
  long code = 0;
  std::string status_line;
  std::string redirect;
};

Outcome Perform(const Fetcher& f, const base::Context& ctx, const std::string& url,
                bool loopback, const Fetcher::Sink& sink) {
  Outcome out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.err = base::Error::New("out of memory");
    return out;
  }
  Transfer t{&f, &ctx, &sink, curl, f.now(), f.now(), false, "", {}, false};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string agent(kUserAgent);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  // Only http and https are allowed. Redirects are not followed here, so Get can check each hop.
  // NOSIGNAL keeps libcurl from using signals for its timeouts in a threaded program.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl takes the proxy from the environment; an empty one means none.
  if (loopback) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default; turning it on is what makes OnProgress run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.code);
  // Without a status line, for example when no response arrived, the numeric code such as "0" is
  // used.
  out.status_line = t.status_line.empty() ? std::to_string(out.code) : t.status_line;
  char* location = nullptr;
  // REDIRECT_URL is the address libcurl would have followed next, given from the Location header
  // of a redirect answer.
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    out.redirect = location;
  // A write error is ours: the sink stopped early, or the status was not 200.
  bool ours = rc == CURLE_WRITE_ERROR && (t.stopped || out.code != 200);
  // A callback's reason comes first, since libcurl's own error would only say the callback
  // aborted. libcurl's error buffer is preferred over the generic text for the code.
  if (t.err) {
    out.err = t.err;
  } else if (rc != CURLE_OK && !ours) {
    out.err = base::Errorf("Get %q: %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace

// Rejects anything but https, or plain http to a loopback host.
base::Error CheckURL(std::string_view url) {
  base::Result<ParsedURL> u = ParseURL(url);
  if (!u.ok()) return u.error();
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && base::IsLoopbackHost(u->host)) return {};
  return base::Errorf(
      "refusing %s: the update server is only reached over https (plain http only on a loopback "
      "host)",
      url);
}

base::Error Fetcher::Get(const base::Context& ctx, const std::string& url,
                         const Sink& sink) const {
  if (base::Error err = CheckURL(url)) return err;
  std::string current = url;
  // Each hop is parsed again so the loopback decision, and with it the proxy bypass, follows the
  // current host.
  for (int hop = 0;; ++hop) {
    base::Result<ParsedURL> u = ParseURL(current);
    if (!u.ok()) return u.error();
    Outcome out = Perform(*this, ctx, current, base::IsLoopbackHost(u->host), sink);
    if (out.err) return out.err;
    if (out.code == 200) return {};
    bool redirect = out.code == 301 || out.code == 302 || out.code == 303 || out.code == 307 ||
                    out.code == 308;
    if (!redirect || out.redirect.empty())
      return base::Errorf("%s returned %s", url, out.status_line);
    if (hop + 1 >= kMaxRedirects) return base::Errorf("Get %q: stopped after 10 redirects", url);
    base::Result<ParsedURL> next = ParseURL(out.redirect);
    // A redirect back to plain http is refused even for a loopback host.
    if (!next.ok() || next->scheme != "https")
      return base::Errorf("refusing redirect from %s to %s: only https is followed", current,
                          out.redirect);
    current = out.redirect;
  }
}

}  // namespace tv::updater
