#pragma once

// The package's own pieces, shared between its sources and its tests.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/http/http.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonutil.h"
#include "base/result.h"
#include "base/unicode.h"
#include "logging/logging.h"
#include "notify/notify.h"
#include "provider/contract.h"
#include "store/store.h"

namespace tv::provider {
class Service;
}

namespace tv::api {

// The route registry.

// Endpoint is one route: "METHOD /path/{wildcard}" and the function that
// builds its handler from the dependencies (run once, inside Handler).
// never_blocks: the handler waits for nothing (no file, network, child
// process, dialog or stream, and no store: a store holds its lock while it
// saves), so the server may run it on a network thread. lane: the pool it
// runs on otherwise (see http::Lane).
struct Endpoint {
  std::string pattern;
  std::function<http::Handler(const Deps&)> build;
  bool never_blocks = false;
  http::Lane lane = http::Lane::kQuick;
};
using Registry = std::vector<Endpoint>;

// Register appends one route; each source file of routes has one function
// that registers its routes, and Routes calls them all.
void Register(Registry& registry, std::string pattern,
              std::function<http::Handler(const Deps&)> build);
// RegisterNonBlocking appends a route whose handler never blocks (see
// Endpoint::never_blocks).
void RegisterNonBlocking(Registry& registry, std::string pattern,
                         std::function<http::Handler(const Deps&)> build);
// RegisterBlocking appends a route whose handler may block for long: it
// runs on lane (kBlocking, or a lane of its own).
void RegisterBlocking(Registry& registry, std::string pattern,
                      std::function<http::Handler(const Deps&)> build,
                      http::Lane lane = http::Lane::kBlocking);
// Routes is every route of the API, in the order registered.
Registry Routes();
void RegisterHelloRoutes(Registry& registry);
void RegisterVersionRoutes(Registry& registry);
void RegisterEventRoutes(Registry& registry);
void RegisterHostRoutes(Registry& registry);
void RegisterAgentRoutes(Registry& registry);
void RegisterSettingsRoutes(Registry& registry);
void RegisterProjectRoutes(Registry& registry);
void RegisterSessionRoutes(Registry& registry);
void RegisterWorkstreamRoutes(Registry& registry);

// The answers of a route whose dependency the daemon did not give.
inline constexpr std::string_view kNoProviders = "no providers are available";
inline constexpr std::string_view kNoStore = "the project store is unavailable";

// Event streams.

// The frames of the event streams, byte for byte.
std::string EventFrame(const store::Event& e);
std::string NotificationFrame(const notify::Notification& n);
std::string LogFrame(const logging::Record& r);

// Host routes.

// kMaxBrowseEntries caps the folders one browse answer lists.
inline constexpr size_t kMaxBrowseEntries = 10000;
// kMaxOpenChoosers is how many native folder choosers may be open at once;
// a request for one more is answered 409 kChooserAlreadyOpen.
inline constexpr size_t kMaxOpenChoosers = 1;
inline constexpr std::string_view kChooserAlreadyOpen = "a native folder chooser is already open";
// ValidateExternalURL accepts an http or https URL that names a host.
base::Error ValidateExternalURL(std::string_view url);

// The router.

// Router matches "METHOD /a/{b}/c" patterns: a wildcard takes one whole,
// non-empty path segment and binds its decoded value; the most specific
// pattern wins; GET answers HEAD as well; a path that only other methods
// match is answered 405 with "Allow", anything else 404.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Add refuses a malformed pattern, a pattern registered twice and two
  // patterns that match the same requests without one being more specific.
  // never_blocks marks the handler as one that waits for nothing,
  // lane is the pool it runs on otherwise.
  base::Error Add(std::string_view pattern, http::Handler handler, bool never_blocks = false,
                  http::Lane lane = http::Lane::kQuick);

  struct Match {
    const http::Handler* handler = nullptr;  // null: no route
    std::vector<std::pair<std::string, std::string>> values;
    std::string pattern;
    std::string allow;  // for 405: the methods of the path, sorted, ", "
    bool never_blocks = false;
    http::Lane lane = http::Lane::kQuick;
  };
  // Find looks up method and raw (escaped) path.
  Match Find(std::string_view method, std::string_view raw_path) const;
  // Serve dispatches r, answering 404 or 405 itself.
  void Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::vector<std::pair<std::string, std::vector<std::string>>> patterns_;  // method, segments
};

// Answers.

// WriteJSON answers code with value as base::DumpJson writes it (compact;
// <, >, & escaped), followed by a newline.
void WriteJSON(http::ResponseWriter& w, int code, const base::Json& value);
// JsonError answers {"error": message}.
void JsonError(http::ResponseWriter& w, std::string_view message, int code);
// JsonErrorFields answers {"error": message, "fields": {...}}, "fields" left
// out when empty.
void JsonErrorFields(http::ResponseWriter& w, std::string_view message,
                     const std::map<std::string, std::string>& fields, int code);
// DecodeBodyObject reads the first JSON value of a request body, ignoring
// what follows it; anything but an object or null (which changes nothing)
// is refused.
std::optional<base::Json> DecodeBodyObject(const std::string& body);
// Trimmed is text without the Unicode white space around it.
inline std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }
// ReadBody decodes text as DecodeBodyObject does (strict: nothing but white
// space may follow the value) and hands the object to read; false when the
// body is no object or a member read has the wrong type.
bool ReadBody(std::string_view text, const std::function<void(base::JsonReader&)>& read,
              bool strict = false);
// WriteProviderError answers an error of the provider Service or the project
// store with the status its kind calls for.
void WriteProviderError(http::ResponseWriter& w, const base::Error& err);
// StoreStatus is the status of an error of a project store operation: 500
// for a change made but not saved (store::ErrNotSaved), as every failed save
// is answered, else code.
int StoreStatus(const base::Error& err, int code);
// WithProviders builds a route that needs the provider Service: without one
// it answers 503 "no providers are available" before reading anything.
using ProviderRoute =
    std::function<void(provider::Service& s, http::ResponseWriter& w, http::Request& r)>;
http::Handler WithProviders(const Deps& deps, ProviderRoute route);
// WriteDone answers 204, or the error through WriteProviderError.
void WriteDone(http::ResponseWriter& w, const base::Error& err);
// WriteResult answers code with the result's JSON, or its error through
// WriteProviderError.
template <typename T>
void WriteResult(http::ResponseWriter& w, const base::Result<T>& result, int code) {
  if (!result.ok()) return WriteProviderError(w, result.error());
  WriteJSON(w, code, ToJson(*result));  // found beside T's type
}
// GenerateID is prefix, "-" and 16 lower-case hex digits from the secure
// random source.
std::string GenerateID(std::string_view prefix);
// ResolvePath turns a path of a request into an absolute, cleaned one.
base::Result<std::string> ResolvePath(std::string_view raw);

// Token check and cookie.

inline constexpr std::string_view kTokenCookie = "tv_api_token";

bool TokenEqual(std::string_view a, std::string_view b);
// CookieValues are the values of every cookie named name, across all Cookie
// headers in order; invalid cookies are skipped.
std::vector<std::string> CookieValues(const http::Request& r, std::string_view name);
// TokenCookieValues are the non-empty tv_api_token values.
std::vector<std::string> TokenCookieValues(const http::Request& r);
// Authenticated: the request shows the token as a bearer token, or (when no
// bearer token is given) the cookie secret in a tv_api_token cookie from a
// peer socket of the daemon's user, sent by the page's own origin or the user
// (Sec-Fetch-Site "same-origin" or "none", or no such header). Neither secret
// stands in for the other.
bool Authenticated(const http::Request& r, std::string_view token, std::string_view cookie_secret);
void SetTokenCookie(http::ResponseWriter& w, std::string_view cookie_secret);
bool PeerIsLoopback(const http::Request& r);
// PeerOwner is the user owning the peer's socket of r's connection, as the
// kernel tells it for that one socket; nullopt when it cannot (no such
// socket on this host, or no answer).
std::optional<unsigned> PeerOwner(const http::Request& r);
// PeerOwnedBy reports whether PeerOwner is uid. Any doubt is false.
bool PeerOwnedBy(const http::Request& r, unsigned uid);

// RequireToken wraps the API router; IssueTokenCookie wraps the web UI on a
// loopback bind. The cookie (holding cookie_secret) goes only to a peer of
// the daemon's own user.
http::Handler RequireToken(std::string token, std::string cookie_secret, bool loopback_bind,
                           http::Handler next);
http::Handler IssueTokenCookie(std::string cookie_secret, http::Handler next);

// Host and Origin guard.

bool HostAllowed(std::string_view host_header);
std::string RequestHostname(std::string_view host_header);
bool OriginAllowed(std::string_view origin, std::string_view request_host);
bool SameOrigin(std::string_view origin, std::string_view request_host);
http::Handler GuardLoopback(bool public_bind, http::Handler next);

// RefuseChangesWithoutDataDir answers every change (a request other than
// GET, HEAD or OPTIONS) 503 while state says the data directory does not
// take changes (kDataDirLost, kDataDirContested), asked before the change
// and again before its answer. A null state leaves next as it is.
inline constexpr std::string_view kDataDirLost =
    "another daemon holds the data directory now; this daemon saves no more changes and is "
    "leaving";
inline constexpr std::string_view kDataDirContested =
    "the data directory is contested: another process took its daemon.lock and has not settled "
    "yet, so this change may not be kept; try again";
http::Handler RefuseChangesWithoutDataDir(std::function<DataDirState()> state, http::Handler next);

// Request log.

inline constexpr size_t kMaxLoggedBody = 4096;
// kRefusalPeriod and kRefusalBudget: in each period, the first refused
// request (401, 403) of a peer address and status is logged in full while
// the budget of kRefusalBudget lines lasts, across all peers; the rest are
// only counted, and the count logged ("api requests refused") once the
// period is over.
inline constexpr std::chrono::seconds kRefusalPeriod{10};
inline constexpr size_t kRefusalBudget = 10;
// kMaxQuoted caps what a refusal line quotes of the request (method, path,
// query): anyone may send one.
inline constexpr size_t kMaxQuoted = 256;

// QuoteCapped is text cut to kMaxQuoted bytes (at a UTF-8 boundary) with a
// marker of the cut naming the whole size; shorter text is unchanged.
std::string QuoteCapped(std::string_view text);
bool IsSecretKey(std::string_view key);
// RedactSecrets replaces the value of every secret member, at any depth.
// extra are further member names to redact (matched exactly).
void RedactSecrets(base::Json& value, const std::vector<std::string>& extra = {});
std::string ScrubBody(std::string_view text, bool truncated,
                      const std::vector<std::string>& extra = {});
std::string ScrubQuery(const http::Query& params);
// LogRequests numbers and logs every request; secret_names gives, at verbose
// only, member names to redact besides the secret-looking ones. Refusals are
// logged per refusal_period (see kRefusalPeriod).
http::Handler LogRequests(http::Handler next,
                          std::function<std::vector<std::string>()> secret_names = nullptr,
                          base::Duration refusal_period = kRefusalPeriod);
// ResetRequestCounter restarts the numbering (tests).
void ResetRequestCounter();

}  // namespace tv::api
