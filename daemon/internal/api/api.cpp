#include "api/api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "agentcatalog/agentcatalog.h"
#include "agentspec/agentspec.h"
#include "api/internal.h"
#include "base/crypto.h"
#include "webui/webui.h"

namespace tv::api {
namespace {

// kCookieSecretBytes is the size of the cookie secret, made at each start.
constexpr size_t kCookieSecretBytes = 32;

[[noreturn]] void Refuse(const char* what) {
  std::fprintf(stderr, "api.Handler: %s\n", what);
  std::abort();
}

// SecretSettingNames are the configuration members that agent settings hand
// to their program through the environment: their values are secrets.
std::function<std::vector<std::string>()> SecretSettingNames(
    std::shared_ptr<agentcatalog::Store> catalog) {
  if (!catalog) return nullptr;
  return [catalog] {
    std::vector<std::string> names;
    for (const agentspec::Agent& agent : catalog->Agents()) {
      for (const agentspec::Setting& s : agent.settings) {
        if (s.delivery != agentspec::kEnv) continue;
        names.push_back(s.field);
        if (!s.delivery_arg.empty()) names.push_back(s.delivery_arg);
      }
    }
    return names;
  };
}

// UnderAPI: the first segment of the escaped path, decoded, is "api" and a
// slash follows it.
bool UnderAPI(std::string_view raw_path) {
  if (raw_path.size() < 2 || raw_path.front() != '/') return false;
  size_t slash = raw_path.find('/', 1);
  if (slash == std::string_view::npos) return false;
  std::string first;
  return http::PathUnescape(raw_path.substr(1, slash - 1), first) && first == "api";
}

// ForbidFraming keeps every answer out of another page's frame: browsers
// count every loopback port as one site, so a page of another port could
// lay the UI, cookie and all, under a click of its own. The web UI puts the
// same directive into its fuller policy, which replaces this one.
void ForbidFraming(http::ResponseWriter& w) {
  w.header().Set("Content-Security-Policy", "frame-ancestors 'none'");
  w.header().Set("X-Frame-Options", "DENY");
}

}  // namespace

http::Handler Handler(const Deps& deps) {
  if (deps.api_token.empty())
    Refuse("Deps.APIToken is empty: that would switch off authentication");
  if (deps.listen_addr.empty())
    Refuse("Deps.ListenAddr is empty: that would switch off the Host/Origin guard");
  const std::string cookie_secret =
      deps.cookie_secret.empty() ? base::RandomHex(kCookieSecretBytes) : deps.cookie_secret;
  if (cookie_secret == deps.api_token)
    Refuse("Deps.CookieSecret is the API token: the cookie would hand the token out");

  Registry routes = Routes();
  std::sort(routes.begin(), routes.end(),
            [](const Endpoint& a, const Endpoint& b) { return a.pattern < b.pattern; });
  auto router = std::make_shared<Router>();
  for (const Endpoint& e : routes) {
    if (base::Error err = router->Add(e.pattern, e.build(deps), e.never_blocks, e.lane))
      Refuse(err.message().c_str());
  }
  http::Handler api = [router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); };
  api = RefuseChangesWithoutDataDir(deps.data_dir, std::move(api));
  api = RequireToken(deps.api_token, cookie_secret, !deps.public_bind, std::move(api));
  api = GuardLoopback(deps.public_bind, std::move(api));
  api = LogRequests(std::move(api), SecretSettingNames(deps.agent_catalog));

  http::Handler web = webui::Handler();
  if (!deps.public_bind) web = IssueTokenCookie(cookie_secret, std::move(web));

  auto serve = [api = std::move(api), web = std::move(web)](http::ResponseWriter& w,
                                                            http::Request& r) {
    ForbidFraming(w);
    if (UnderAPI(r.raw_path)) {
      api(w, r);
    } else if (r.raw_path == "/api") {
      w.header().Set("Location", "/api/");
      w.WriteHeader(301);
    } else {
      web(w, r);
    }
  };
  // Refusals and the web UI (its files are in memory; a page load's cookie
  // looks up one socket) are answered on the network thread, so no load
  // without the token ever waits for, or takes, a handler thread. A token
  // holder's request goes there only for a route that never blocks.
  auto classify = [router, token = deps.api_token, cookie_secret](const http::Request& r) {
    http::Dispatch d;
    d.trusted = Authenticated(r, token, cookie_secret);
    if (!UnderAPI(r.raw_path) || !d.trusted) {
      d.runs_inline = true;
      return d;
    }
    Router::Match m = router->Find(r.method, r.raw_path);
    d.runs_inline = m.never_blocks && !r.has_body;
    d.lane = m.lane;
    return d;
  };
  return http::Handler(std::move(serve), http::Handler::Classify(std::move(classify)));
}

}  // namespace tv::api
