// In-process tests of the whole handler on a real listener (127.0.0.1, port 0).
#include "api/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentcatalog/agentcatalog.h"
#include "api/api.h"
#include "api/http/recorder.h"
#include "api/internal.h"
#include "api/log_testing.h"
#include "base/command.h"
#include "base/format.h"
#include "base/testing.h"
#include "logging/logging.h"
#include "webui/webui.h"

namespace tv::api {
namespace {

// PageStatus is the web UI's answer to a page: the app when it is built in,
// else the 404 note.
int PageStatus() { return webui::distFiles().ReadFile("index.html").ok() ? 200 : 404; }

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::CaptureLog;
using testing::Logged;

// The api_token that Start hands to the handler; Auth sends it as a bearer token, and the cookie
// tests check that it never works as the cookie.
constexpr char kToken[] = "7f3a0c1e9b2d4f6a8c0e1b3d5f7a9c1e";

// One parsed answer; headers keep their order and duplicates, and lookups ignore case.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first matching header's value, or "" when none exists; Has tells an absent header
  // from an empty one.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    return false;
  }
};

// Decodes a chunked body: a hex size line, then that many bytes and a CRLF, repeated. It stops at
// a zero-size chunk or a size line without CRLF and ignores trailers. Example:
// "3\r\nabc\r\n0\r\n\r\n" gives "abc". The min keeps remove_prefix within a truncated input.
std::string Dechunk(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t n = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    if (n == 0) break;
    out.append(in.substr(eol + 2, n));
    in.remove_prefix(std::min(in.size(), eol + 2 + n + 2));
  }
  return out;
}

// ReadResponse reads one whole answer (the server closes after it).
Response ParseResponse(const std::string& raw) {
  Response res;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return res;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 404 Not Found" the code sits at offset 9 and is three digits long; a status line
  // of twelve characters or fewer leaves status at 0.
  if (line.size() > 12) res.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at LF only, so the CR of each CRLF is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  std::string body = raw.substr(end + 4);
  // Only the exact value "chunked" is decoded; any other body is kept raw.
  res.body = res.Header("Transfer-Encoding") == "chunked" ? Dechunk(body) : body;
  return res;
}

// Exchange sends raw request text on a fresh connection and reads until the
// server closes it (every request asks for "Connection: close"), or, with
// head_only, until the answer's head has come (a stream does not end).
std::string Exchange(int port, const std::string& request, bool ipv6 = false,
                     bool head_only = false) {
  // Both addresses are filled below, and the ipv6 flag picks which one connect uses.
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = htons(static_cast<uint16_t>(port));
  addr6.sin6_addr = in6addr_loopback;
  int rc = ipv6 ? connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
                : connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    close(fd);
    return "";
  }
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL turns a write to a peer that has already closed into an error return instead of
    // a SIGPIPE that would end the test process.
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;  // a hang fails the test, not the run
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    // A stream never closes, so head_only stops once the head's blank line has arrived, even
    // mid-packet.
    if (head_only && raw.find("\r\n\r\n") != std::string::npos) break;
  }
  close(fd);
  return raw;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Adds a Host for the test's own port unless the fields name one, and a Content-Length only for a
// non-empty body. It always ends the head with "Connection: close", which Exchange relies on to
// see the answer's end.
std::string RequestText(int port, std::string_view method, std::string_view target,
                        const Fields& fields, std::string_view body = "") {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : fields) {
    if (strcasecmp(k.c_str(), "Host") == 0) has_host = true;
    // has_host is set before this skip, so a Host field with this value sends no Host line at all.
    if (v == "\x01") continue;  // the field left out on purpose
    text += k + ": " + v + "\r\n";
  }
  if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;
  return text;
}

// Fixture: the real handler served on 127.0.0.1 port 0.
class ApiServerTest : public ::testing::Test {
 protected:
  // Each call installs a fresh capture log and resets the request counter, so X-Request-Id starts
  // at 1. It binds port 0 and serves the real handler. A second call replaces server_, and
  // CookieHoldsASecretOfItsOwn uses that for a new start.
  void Start(bool public_bind = false, int log_level = logging::LevelDebug,
             std::shared_ptr<agentcatalog::Store> catalog = nullptr) {
    log_ = std::make_shared<CaptureLog>(log_level);
    logging::SetHandler(log_);
    ResetRequestCounter();
    base::Result<std::unique_ptr<http::Server>> server =
        http::Server::Bind(base::Background(), "127.0.0.1", 0);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    Deps deps;
    deps.version = "1.2.3-test";
    // The listen address is the bound one, so the guard's allowed Host carries the real port.
    deps.listen_addr = server_->addr();
    deps.api_token = kToken;
    deps.public_bind = public_bind;
    deps.agent_catalog = std::move(catalog);
    deps.logs = logging::NewHub();
    server_->Serve(Handler(deps));
  }
  void TearDown() override {
    // The server is reset before the log handler is cleared.
    server_.reset();
    logging::SetHandler(nullptr);
  }

  // Each call uses its own connection and sends exactly one request.
  Response Do(std::string_view method, std::string_view target, const Fields& fields = {},
              std::string_view body = "") {
    return ParseResponse(Exchange(port(), RequestText(port(), method, target, fields, body)));
  }
  // The Authorization field is appended after the caller's fields.
  Fields Auth(Fields more = {}) {
    more.emplace_back("Authorization", std::string("Bearer ") + kToken);
    return more;
  }
  int port() const { return server_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  // CookieValue is the value of the cookie a page load gets ("" for none).
  std::string CookieValue() {
    std::string set = Do("GET", "/", {{"Accept", "text/html"}}).Header("Set-Cookie");
    std::string prefix = "tv_api_token=";
    if (set.rfind(prefix, 0) != 0) return "";
    return set.substr(prefix.size(), set.find(';') - prefix.size());
  }

  std::shared_ptr<CaptureLog> log_;
  std::unique_ptr<http::Server> server_;
};

// Checks the 401 body and challenge, the greeting with the test's version, and that HEAD keeps the
// status but drops the body.
TEST_F(ApiServerTest, HelloNeedsTheTokenAndGreets) {
  Start();
  Response no = Do("GET", "/api/hello");
  EXPECT_EQ(no.status, 401);
  EXPECT_EQ(no.body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(no.Header("WWW-Authenticate"), "Bearer");
  Response yes = Do("GET", "/api/hello", Auth());
  EXPECT_EQ(yes.status, 200);
  EXPECT_EQ(yes.Header("Content-Type"), "application/json");
  EXPECT_EQ(yes.body, R"({"message":"Hello from the Tessavine daemon","version":"1.2.3-test"})");
  Response head = Do("HEAD", "/api/hello", Auth());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// The cases show the order of the layers: the Host guard first, then the token, then the router's
// 404 or 405. Every answer, refused or not, carries a request id.
TEST_F(ApiServerTest, RouterAnswersComeAfterGuardAndToken) {
  Start();
  struct Case {
    std::string method;
    std::string target;
    Fields fields;
    int status;
    std::string allow;
    const char* why;
  } cases[] = {
      {"GET", "/api/nothing", {}, 401, "", "the token check runs before the router"},
      {"GET", "/api/nothing", Auth(), 404, "", "then 404"},
      {"POST", "/api/hello", Auth(), 405, "GET, HEAD", "405 with Allow"},
      {"DELETE", "/api/hello", {}, 401, "", "405 also waits for the token"},
      {"TRACE", "/api/hello", Auth(), 405, "GET, HEAD", "a method the library has no table for"},
      {"GET", "/api/hello", Auth({{"Host", "evil.example:80"}}), 403, "",
       "the guard runs before the token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Response res = Do(c.method, c.target, c.fields);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Allow"), c.allow);
    EXPECT_TRUE(res.Has("X-Request-Id"));
  }
}

TEST_F(ApiServerTest, BodiesAreCappedAtOneMebibyte) {
  Start();
  // Exactly one mebibyte still reaches the router, which answers 405 because hello has no POST
  // route; one byte more gets 413, so the cap includes its limit.
  EXPECT_EQ(Do("POST", "/api/hello", Auth(), std::string(1 << 20, 'x')).status, 405);
  EXPECT_EQ(Do("POST", "/api/hello", Auth(), std::string((1 << 20) + 1, 'x')).status, 413);
}

// A chunked body is refused on the head without the token, and at the cap
// as it is read with it: the daemon never takes the rest.
TEST_F(ApiServerTest, ChunkedBodiesPastTheCap) {
  Start();
  // Each chunk is a size line of hex 10000 followed by that many '{' bytes, 64 KiB in all.
  const std::string chunk = "10000\r\n" + std::string(0x10000, '{') + "\r\n";
  for (bool token : {false, true}) {
    SCOPED_TRACE(token ? "with the token" : "without the token");
    int fd = base::DialLoopback(port());
    ASSERT_GE(fd, 0);
    std::string head = "POST /api/projects HTTP/1.1\r\nHost: " + host() +
                       "\r\nTransfer-Encoding: chunked\r\n";
    if (token) head += std::string("Authorization: Bearer ") + kToken + "\r\n";
    head += "\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    size_t sent = 0;
    // The test pushes up to 256 MiB; the loop ends early once a send fails because the server has
    // closed or reset the connection.
    while (sent < (256u << 20)) {
      ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Reaching the full amount would mean the server went on taking the body past its answer.
    EXPECT_LT(sent, 256u << 20) << "the daemon kept reading";
    std::string raw;
    char buf[8192];
    // Reads until the server closes or stays silent for 20 seconds.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    Response res = ParseResponse(raw);
    // Without the token, the head alone gets 401; with it, reading stops at the cap with 413.
    EXPECT_EQ(res.status, token ? 413 : 401);
    EXPECT_EQ(res.body, token ? "{\"error\":\"request body too large\"}\n"
                              : "{\"error\":\"unauthorized\"}\n");
  }
}

// The cases cover a localhost Host (allowed), an unlisted Host and a foreign Host (refused even
// with a matching Origin), an Origin of the page's own address (allowed) and an empty Origin
// (treated as absent). A localhost Origin on another port is refused. The last case, an Origin of
// "null" without a token, gets 403, not 401, so the Origin check runs before the token check.
TEST_F(ApiServerTest, GuardAnswers) {
  Start();
  const std::string ok_origin = "http://localhost:" + std::to_string(port());
  struct Case {
    Fields fields;
    int status;
    std::string body;
  } cases[] = {
      {Auth({{"Host", "localhost:" + std::to_string(port())}}), 200, ""},
      {Auth({{"Host", "0.0.0.0:1"}}), 403, "{\"error\":\"forbidden: host not allowed\"}\n"},
      {Auth({{"Host", "example.com"}, {"Origin", "http://example.com"}}), 403,
       "{\"error\":\"forbidden: host not allowed\"}\n"},
      {Auth({{"Origin", ok_origin}}), 200, ""},
      {Auth({{"Origin", ""}}), 200, ""},
      {Auth({{"Origin", "http://localhost:3000"}}), 403,
       "{\"error\":\"forbidden: cross-origin request rejected\"}\n"},
      {{{"Origin", "null"}}, 403, "{\"error\":\"forbidden: cross-origin request rejected\"}\n"},
  };
  for (const Case& c : cases) {
    // Each case is traced by the value of its first field.
    SCOPED_TRACE(c.fields.front().second);
    Response res = Do("GET", "/api/hello", c.fields);
    EXPECT_EQ(res.status, c.status);
    // The bodies of successful answers are not compared.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

// An absolute target's authority stands for Host: the guard judges it as it
// judges Host, whatever Host the request also carries.
TEST_F(ApiServerTest, AnAbsoluteTargetIsJudgedByItsAuthority) {
  Start();
  Response ours = Do("GET", "http://" + host() + "/api/hello", Auth());
  EXPECT_EQ(ours.status, 200);
  Response other = Do("GET", "http://evil.example/api/hello", Auth());
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "{\"error\":\"forbidden: host not allowed\"}\n");
}

TEST_F(ApiServerTest, PublicBindChecksOnlyTheOrigin) {
  // On a public bind, any Host passes, and the Origin must match the Host it came with.
  Start(/*public_bind=*/true);
  struct Case {
    Fields fields;
    int status;
  } cases[] = {
      {Auth({{"Host", "10.0.0.5:8420"}}), 200},
      {Auth({{"Host", "10.0.0.5:8420"}, {"Origin", "http://10.0.0.5:8420"}}), 200},
      {Auth({{"Host", "10.0.0.5:8420"}, {"Origin", "http://localhost:8420"}}), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.size());
    EXPECT_EQ(Do("GET", "/api/hello", c.fields).status, c.status);
  }
  // A page load never gets the cookie on a public bind.
  Response page = Do("GET", "/", {{"Accept", "text/html"}});
  EXPECT_FALSE(page.Has("Set-Cookie"));
  // A stale cookie still gets 401, but no replacement cookie is offered on a public bind.
  Response stale = Do("GET", "/api/hello", {{"Cookie", "tv_api_token=old"}});
  EXPECT_EQ(stale.status, 401);
  EXPECT_FALSE(stale.Has("Set-Cookie"));
}

// A 401 to a request that carries a cookie sets a fresh one unless Sec-Fetch-Site says cross-site.
// No cookie, or an empty one, gets no Set-Cookie. The bearer token sent as a cookie counts as
// stale.
TEST_F(ApiServerTest, TokenCookieRefreshOn401) {
  Start();
  const std::string secret = CookieValue();
  ASSERT_FALSE(secret.empty());
  // The exact Set-Cookie value expected, attributes included.
  const std::string cookie = "tv_api_token=" + secret + "; Path=/; HttpOnly; SameSite=Strict";
  struct Case {
    Fields fields;
    bool fresh;
    const char* why;
  } cases[] = {
      {{{"Cookie", "tv_api_token=stale"}, {"Sec-Fetch-Site", "same-origin"}}, true, "same-origin"},
      {{{"Cookie", "tv_api_token=stale"}}, true, "no Sec-Fetch-Site"},
      {{{"Cookie", std::string("tv_api_token=") + kToken}}, true, "the token is a stale value"},
      {{{"Cookie", "tv_api_token=stale"}, {"Sec-Fetch-Site", "cross-site"}}, false, "cross-site"},
      {{}, false, "no cookie at all"},
      {{{"Cookie", "tv_api_token="}}, false, "an empty cookie is no cookie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Response res = Do("GET", "/api/hello", c.fields);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.Header("Set-Cookie"), c.fresh ? cookie : "");
  }
  // With two Cookie fields of one name and the stale one first, the request still passes, so every
  // value of the name is tried.
  Response two = Do("GET", "/api/hello",
                    {{"Cookie", "tv_api_token=old"}, {"Cookie", "tv_api_token=" + secret}});
  EXPECT_EQ(two.status, 200) << "a stale cookie before the current one";
}

// No answer of the daemon may be framed by another page: the page keeps its
// own policy with the directive added, everything else carries the directive
// alone, refusals, streams and the server's own answers too.
TEST_F(ApiServerTest, EveryAnswerForbidsFraming) {
  // Page and file answers carry the web UI's policy, derived from index.html, or from an empty
  // page when none is built in. All other answers carry only frame-ancestors. The last case sends
  // Host twice and gets the server's own 400. Every answer must also carry X-Frame-Options DENY.
  Start();
  auto index = webui::distFiles().ReadFile("index.html");
  const std::string page_policy =
      webui::ContentSecurityPolicy(index.ok() ? *index : std::string_view());
  const std::string api_policy = "frame-ancestors 'none'";
  const std::string too_large((1 << 20) + 1, 'x');
  struct Case {
    std::string request;
    int status;
    std::string policy;
    const char* why;
  } cases[] = {
      {RequestText(port(), "GET", "/", {{"Accept", "text/html"}}), PageStatus(), page_policy,
       "the page"},
      {RequestText(port(), "GET", "/favicon.svg", {}), PageStatus(), page_policy, "a file"},
      {RequestText(port(), "GET", "/api/hello", Auth()), 200, api_policy, "an API answer"},
      {RequestText(port(), "GET", "/api/hello", {}), 401, api_policy, "no token"},
      {RequestText(port(), "GET", "/api/hello", Auth({{"Host", "evil.example"}})), 403, api_policy,
       "the guard"},
      {RequestText(port(), "GET", "/api/nothing", Auth()), 404, api_policy, "no route"},
      {RequestText(port(), "POST", "/api/hello", Auth()), 405, api_policy, "another method"},
      {RequestText(port(), "POST", "/api/hello", Auth(), too_large), 413, api_policy,
       "a body too large"},
      {RequestText(port(), "GET", "/api", {}), 301, api_policy, "the API's redirect"},
      {RequestText(port(), "GET", "/api/logs", Auth()), 200, api_policy, "an event stream"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, api_policy, "the server's own answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // head_only is needed because the /api/logs event stream never ends by itself.
    Response res = ParseResponse(Exchange(port(), c.request, false, /*head_only=*/true));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Content-Security-Policy"), c.policy);
    EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  }
  EXPECT_THAT(page_policy, ::testing::StartsWith("default-src 'self'"));
  EXPECT_THAT(page_policy, ::testing::EndsWith("; frame-ancestors 'none'"));
}

// A request with only the cookie counts when the browser says it comes from
// the page's own origin or the user, or says nothing; from another loopback
// port's page (same-site to a browser) or another site it is refused before
// the route runs, as a request without credentials is. A bearer token counts
// from anywhere. Without providers the route answers an empty list.
TEST_F(ApiServerTest, CookieCountsOnlyFromThePagesOwnOrigin) {
  Start();
  const std::string cookie = "tv_api_token=" + CookieValue();
  // The answer without credentials is the model that each refused cookie case must equal in
  // status, body and challenge.
  const Response without = Do("GET", "/api/providers");
  ASSERT_EQ(without.status, 401);
  struct Case {
    Fields site;
    bool cookie_counts;
    const char* why;
  } cases[] = {
      {{{"Sec-Fetch-Site", "same-origin"}}, true, "the page's own request"},
      {{{"Sec-Fetch-Site", "none"}}, true, "the user's navigation"},
      {{}, true, "a client without the header"},
      {{{"Sec-Fetch-Site", "same-site"}}, false, "another loopback port's page"},
      {{{"Sec-Fetch-Site", "cross-site"}}, false, "another site's page"},
      {{{"Sec-Fetch-Site", "unheard-of"}}, false, "a value we do not know"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fields with_cookie = c.site;
    with_cookie.emplace_back("Cookie", cookie);
    Response res = Do("GET", "/api/providers", with_cookie);
    if (c.cookie_counts) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "[]\n") << "the route ran";
    } else {
      EXPECT_EQ(res.status, without.status);
      EXPECT_EQ(res.body, without.body);
      EXPECT_EQ(res.Header("WWW-Authenticate"), without.Header("WWW-Authenticate"));
      EXPECT_FALSE(res.Has("Set-Cookie"));
    }
    // The same Sec-Fetch-Site value never stops the bearer token.
    EXPECT_EQ(Do("GET", "/api/providers", Auth(c.site)).status, 200) << "with the token";
  }
}

// The cookie holds a secret of this start, not the token: it opens the API
// as a cookie only, and a fresh start has another.
TEST_F(ApiServerTest, CookieHoldsASecretOfItsOwn) {
  Start();
  const std::string secret = CookieValue();
  // The secret is 64 lowercase hex digits and differs from the token.
  EXPECT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(secret, kToken);
  EXPECT_EQ(Do("GET", "/api/hello", {{"Cookie", "tv_api_token=" + secret}}).status, 200);
  EXPECT_EQ(Do("GET", "/api/hello", {{"Authorization", "Bearer " + secret}}).status, 401);
  EXPECT_EQ(Do("GET", "/api/hello", {{"Cookie", std::string("tv_api_token=") + kToken}}).status,
            401);
  // No logged attribute of any line may contain the secret.
  for (const Logged& line : log_->All())
    for (const logging::Attr& a : line.attrs)
      EXPECT_THAT(a.value.text(), ::testing::Not(HasSubstr(secret))) << line.msg;
  // A second Start serves a new handler, and the first start's secret no longer opens it.
  Start();
  const std::string next = CookieValue();
  EXPECT_THAT(next, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(next, secret);
  EXPECT_EQ(Do("GET", "/api/hello", {{"Cookie", "tv_api_token=" + secret}}).status, 401);
}

// A cookie is set only for a GET whose Accept includes text/html, whose Sec-Fetch-Dest is absent
// or "document", and whose Host is allowed. The page itself is served either way.
TEST_F(ApiServerTest, PageLoadCookie) {
  Start();
  struct Case {
    std::string method;
    Fields fields;
    bool cookie;
    const char* why;
  } cases[] = {
      {"GET", {{"Accept", "text/html,*/*"}, {"Host", "localhost:8420"}}, true, "a page load"},
      {"GET", {{"Accept", "text/html"}, {"Sec-Fetch-Dest", "document"}}, true, "document"},
      {"HEAD", {{"Accept", "text/html"}}, false, "HEAD"},
      {"GET", {{"Accept", "*/*"}}, false, "no text/html"},
      {"GET", {{"Accept", "text/html"}, {"Sec-Fetch-Dest", "iframe"}}, false, "an iframe"},
      {"GET", {{"Accept", "text/html"}, {"Host", "example.com"}}, false, "a foreign Host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Response res = Do(c.method, "/", c.fields);
    EXPECT_EQ(res.status, PageStatus()) << "the page is served either way";
    EXPECT_EQ(res.Has("Set-Cookie"), c.cookie);
    EXPECT_FALSE(res.Has("X-Request-Id")) << "web UI answers are not numbered";
  }
  // An unknown deep path gets the app page, or the plain-text note when no UI is built in.
  Response page = Do("GET", "/some/deep/route");
  EXPECT_EQ(page.status, PageStatus());
  if (PageStatus() == 200) {
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  } else {
    EXPECT_EQ(page.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("not built into this program"));
  }
}

// Run as root: a client started as another user gets the page without the
// cookie, while the daemon's own user gets it; and the cookie, handed to
// another user (a browser sends it to every loopback port), opens nothing
// for that user.
TEST_F(ApiServerTest, AnotherUserGetsNoCookieAndCannotUseOne) {
  // Root is needed for setpriv to switch curl to uid and gid 65534.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  if (access("/usr/bin/curl", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs curl and setpriv";
  Start();
  auto fetch = [&](bool as_nobody, const std::string& path, std::vector<std::string> headers) {
    std::vector<std::string> argv;
    if (as_nobody)
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // Tells curl to stay silent, print the answer's head on stdout, discard the body and give up
    // after 20 seconds.
    for (const char* a : {"/usr/bin/curl", "-s", "-D", "-", "-o", "/dev/null", "--max-time", "20"})
      argv.emplace_back(a);
    for (std::string& h : headers) {
      argv.emplace_back("-H");
      argv.push_back(std::move(h));
    }
    argv.push_back("http://" + host() + path);
    base::Command cmd(argv);
    // The 30-second limit on the command ends a hung curl.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    base::Result<std::string> out = cmd.Output(ctx);
    cancel();
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? *out : std::string();
  };
  std::string other = fetch(true, "/", {"Accept: text/html"});
  // The status code is matched with spaces around it, as it appears inside the status line.
  EXPECT_THAT(other, HasSubstr(" " + std::to_string(PageStatus()) + " "));
  EXPECT_THAT(other, ::testing::Not(HasSubstr("Set-Cookie")));
  std::string own = fetch(false, "/", {"Accept: text/html"});
  EXPECT_THAT(own, HasSubstr("Set-Cookie: tv_api_token="));

  // The cookie is taken by the test's own user and then replayed as nobody.
  const std::string cookie = "Cookie: tv_api_token=" + CookieValue();
  std::string theirs = fetch(true, "/api/hello", {cookie});
  EXPECT_THAT(theirs, ::testing::StartsWith("HTTP/1.1 401 "));
  EXPECT_THAT(theirs, ::testing::Not(HasSubstr("Set-Cookie"))) << "nor a fresh one";
  EXPECT_THAT(fetch(false, "/api/hello", {cookie}), ::testing::StartsWith("HTTP/1.1 200 "));
}

// Over IPv6 the peer's socket is found in the kernel's tcp6 table.
TEST(ApiServerIPv6Test, PageLoadCookieOverIPv6) {
  auto bound = http::Server::Bind(base::Background(), "::1", 0);
  // The test is skipped where ::1 cannot be bound.
  if (!bound.ok()) GTEST_SKIP() << "no IPv6 loopback: " << bound.error().message();
  Deps deps;
  deps.version = "v";
  deps.listen_addr = (*bound)->addr();
  deps.api_token = kToken;
  (*bound)->Serve(Handler(deps));
  int port = (*bound)->port();
  // An IPv6 address is rendered with brackets around the host.
  EXPECT_EQ((*bound)->addr(), "[::1]:" + std::to_string(port));
  Response res = ParseResponse(
      Exchange(port,
               RequestText(port, "GET", "/",
                           {{"Host", "[::1]:" + std::to_string(port)}, {"Accept", "text/html"}}),
               /*ipv6=*/true));
  EXPECT_EQ(res.status, PageStatus());
  EXPECT_THAT(res.Header("Set-Cookie"), ::testing::StartsWith("tv_api_token="));
}

// Ids count up across refused, forbidden and missing answers alike. A success logs at debug and
// failures at warn, each with these seven keys in order. The logged path drops the query, and
// bytes equals the body length.
TEST_F(ApiServerTest, RequestsAreNumberedAndLoggedByStatus) {
  Start();
  Response first = Do("GET", "/api/hello", Auth());
  Response refused = Do("GET", "/api/hello");
  Response forbidden = Do("GET", "/api/hello", Auth({{"Host", "example.com"}}));
  Response missing = Do("GET", "/api/missing?x=1", Auth());
  EXPECT_EQ(first.Header("X-Request-Id"), "1");
  EXPECT_EQ(refused.Header("X-Request-Id"), "2");
  EXPECT_EQ(forbidden.Header("X-Request-Id"), "3");
  EXPECT_EQ(missing.Header("X-Request-Id"), "4");
  std::vector<Logged> lines = log_->Requests(4);
  ASSERT_EQ(lines.size(), 4u);
  const int want_levels[] = {logging::LevelDebug, logging::LevelWarn, logging::LevelWarn,
                             logging::LevelWarn};
  const int want_status[] = {200, 401, 403, 404};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].level, want_levels[i]);
    EXPECT_EQ(lines[i].Keys(), (std::vector<std::string>{"request_id", "method", "path", "status",
                                                         "duration", "bytes", "remote_addr"}));
    EXPECT_EQ(lines[i].Find("request_id")->uint_value(), i + 1);
    EXPECT_EQ(lines[i].Find("status")->int_value(), want_status[i]);
    EXPECT_THAT(lines[i].Find("remote_addr")->text(), ::testing::StartsWith("127.0.0.1:"));
  }
  EXPECT_EQ(lines[3].Find("path")->text(), "/api/missing");
  EXPECT_EQ(lines[0].Find("bytes")->int_value(), static_cast<int64_t>(first.body.size()));
}

// The catalog setting sends field apiBase to the agent as A1_BASE_URL, and both names end up
// redacted. So are keys such as password, api-key, Token and OPENAI_KEY, whatever their case. A
// redacted object is replaced whole, and the logged JSON has sorted keys.
TEST_F(ApiServerTest, VerboseLinesCarryScrubbedBodiesAndQuery) {
  // The catalog's setting "apiBase" reaches its program through the
  // environment: its value is a secret wherever it appears.
  agentspec::Agent agent;
  agent.id = "a1";
  agent.binary = "a1";
  agent.display = "A1";
  agentspec::Setting setting;
  setting.id = "a1-base";
  setting.agent = "a1";
  setting.field = "apiBase";
  setting.type = "string";
  setting.delivery = std::string(agentspec::kEnv);
  setting.delivery_arg = "A1_BASE_URL";
  agent.settings.push_back(setting);
  std::shared_ptr<agentcatalog::Store> catalog =
      agentcatalog::Store::NewMemory(agentcatalog::File{1, {agent}, {}});
  Start(false, logging::LevelVerbose, catalog);

  const std::string body =
      R"({"password":123,"b":{"api-key":{"x":1},"keep":"v"},"list":[{"Token":"t","n":1}],)"
      R"("cfg":{"apiBase":"http://secret","A1_BASE_URL":"u","OPENAI_KEY":"sk"}})";
  Response res = Do("POST", "/api/hello?b=2&access_token=s&a=1", Auth(), body);
  EXPECT_EQ(res.status, 405);
  Response big = Do("POST", "/api/hello", Auth(), std::string(5000, 'x'));
  Response plain = Do("POST", "/api/hello", Auth(), "not json");
  std::vector<Logged> lines = log_->Requests(3);
  ASSERT_EQ(lines.size(), 3u);
  // The query is logged with sorted parameters and the secret one redacted in escaped form.
  EXPECT_EQ(lines[0].Find("query")->text(), "a=1&access_token=%5BREDACTED%5D&b=2");
  EXPECT_EQ(
      lines[0].Find("request_body")->text(),
      R"({"b":{"api-key":"[REDACTED]","keep":"v"},)"
      R"("cfg":{"A1_BASE_URL":"[REDACTED]","OPENAI_KEY":"[REDACTED]","apiBase":"[REDACTED]"},)"
      R"("list":[{"Token":"[REDACTED]","n":1}],"password":"[REDACTED]"})");
  EXPECT_EQ(lines[0].Find("response_body")->text(), "Method Not Allowed\n");
  EXPECT_EQ(lines[0].Find("body_truncated"), nullptr);
  // A body too long to keep in full cannot be parsed, so it is replaced by a placeholder and
  // flagged body_truncated.
  EXPECT_EQ(lines[1].Find("request_body")->text(), "[REDACTED: truncated, could not scrub]");
  ASSERT_NE(lines[1].Find("body_truncated"), nullptr);
  EXPECT_TRUE(lines[1].Find("body_truncated")->bool_value());
  EXPECT_EQ(lines[1].Find("query"), nullptr);
  // A body that is not JSON is logged as it came.
  EXPECT_EQ(lines[2].Find("request_body")->text(), "not json");
}

TEST_F(ApiServerTest, InfoLevelLogsFailuresWithoutBodies) {
  Start(false, logging::LevelInfo);
  Do("GET", "/api/hello", Auth());
  // The failure carries a query with a token, yet its line still has only the seven base keys: at
  // info, neither query nor bodies are logged.
  Do("GET", "/api/hello?token=x", {}, "");
  std::vector<Logged> lines = log_->Requests(1);
  ASSERT_EQ(lines.size(), 1u) << "a success is logged at debug, below info";
  EXPECT_EQ(lines[0].Find("status")->int_value(), 401);
  EXPECT_EQ(lines[0].Keys().size(), 7u);
}

TEST(ServerFaultTest, HandlerFaultIsAnswered500AndLoggedAsPanic) {
  auto log = std::make_shared<CaptureLog>(logging::LevelDebug);
  logging::SetHandler(log);
  // The handler throws for /boom and writes nothing for any other path, which the second request
  // expects to come back as 200.
  http::Handler faulty = LogRequests([](http::ResponseWriter&, http::Request& r) {
    if (r.path == "/boom") throw std::runtime_error("nil map write");
  });
  auto server = http::Server::Listen(base::Background(), "127.0.0.1", 0, faulty);
  ASSERT_TRUE(server.ok());
  int port = (*server)->port();
  Response res = ParseResponse(Exchange(port, RequestText(port, "GET", "/boom", {})));
  EXPECT_EQ(res.status, 500);
  Response after = ParseResponse(Exchange(port, RequestText(port, "GET", "/fine", {})));
  EXPECT_EQ(after.status, 200) << "the server goes on";
  std::vector<Logged> lines = log->Requests(2);
  ASSERT_EQ(lines.size(), 2u);
  // A thrown exception is logged at error, with a panic attribute holding the exception's message.
  EXPECT_EQ(lines[0].level, logging::LevelError);
  EXPECT_EQ(lines[0].Find("status")->int_value(), 500);
  ASSERT_NE(lines[0].Find("panic"), nullptr);
  EXPECT_EQ(lines[0].Find("panic")->text(), "nil map write");
  EXPECT_EQ(lines[1].Find("panic"), nullptr);
  server->reset();
  logging::SetHandler(nullptr);
}

// ListeningSocket finds this process's listening socket on port.
int ListeningSocket(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
      continue;
    }
    // The port is compared after conversion to host byte order.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) return fd;
  }
  return -1;
}

// The daemon waits on the server: quietly until its context ends, with an
// error when the listener fails under a serving server.
TEST(ServerWaitTest, EndsQuietlyAtItsContextAndWithAnErrorWhenTheListenerFails) {
  auto ok = [](http::ResponseWriter&, http::Request&) {};
  {
    auto server = http::Server::Listen(base::Background(), "127.0.0.1", 0, ok);
    ASSERT_TRUE(server.ok());
    // A Wait whose context ends after 50 ms returns no error, and so does a Wait after Shutdown.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
    EXPECT_FALSE((*server)->Wait(ctx));
    EXPECT_FALSE((*server)->Shutdown(std::chrono::seconds(5)));
    EXPECT_FALSE((*server)->Wait(base::Background())) << "a shut-down server is no failure";
  }
  auto server = http::Server::Listen(base::Background(), "127.0.0.1", 0, ok);
  ASSERT_TRUE(server.ok());
  const int fd = ListeningSocket((*server)->port());
  ASSERT_GE(fd, 0);
  // Shutting down the listening socket behind the server makes its accept loop fail, which Wait
  // reports as an error.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  base::Error err = (*server)->Wait(base::Background());
  EXPECT_THAT(err.message(), ::testing::HasSubstr("the listener stopped")) << err.message();
}

// Set by the /wait stream after its first flush, so the main thread calls Shutdown only once the
// stream is live.
std::atomic<bool> waiting{false};  // the waiting stream has started

TEST(ServerStreamTest, StreamWritesAsItGoesAndLogsAtItsEnd) {
  // A repeated run in the same process starts with the flag cleared.
  waiting = false;  // a repeated run starts afresh
  auto log = std::make_shared<CaptureLog>(logging::LevelDebug);
  logging::SetHandler(log);
  http::Handler streaming = LogRequests([](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Content-Type", "text/event-stream");
    if (r.path == "/wait") {
      // Ends only when the server shuts down.
      ASSERT_TRUE(w.Stream([&r](http::ResponseWriter& out) {
        (void)out.Write("event: heartbeat\ndata: {}\n\n");
        out.Flush();
        waiting = true;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is never true, so this returns only when the request's context ends at
        // Shutdown.
        r.ctx.Wait(cv, lock, [] { return false; });
      }));
      return;
    }
    ASSERT_TRUE(w.Stream([](http::ResponseWriter& out) {
      for (int i = 0; i < 3; ++i) {
        // A true result from Write ends the stream early.
        if (out.Write("data: " + std::to_string(i) + "\n\n")) return;
        EXPECT_TRUE(out.Flush());
      }
    }));
  });
  auto server = http::Server::Listen(base::Background(), "127.0.0.1", 0, streaming);
  ASSERT_TRUE(server.ok());
  int port = (*server)->port();
  Response res = ParseResponse(Exchange(port, RequestText(port, "GET", "/s", {})));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  Response head = ParseResponse(Exchange(port, RequestText(port, "HEAD", "/s", {})));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  std::vector<Logged> lines = log->Requests(2);
  ASSERT_EQ(lines.size(), 2u);
  // Each event "data: N" plus two newlines is 9 bytes, so three events give 27.
  EXPECT_EQ(lines[0].Find("bytes")->int_value(), 27);
  EXPECT_EQ(lines[1].Find("bytes")->int_value(), 0) << "HEAD: the stream ran, writing nothing";

  // A stream that waits for the daemon ends at Shutdown, within the grace.
  std::string raw;
  // The client runs on its own thread because its Exchange blocks until the stream closes.
  std::thread client([&] { raw = Exchange(port, RequestText(port, "GET", "/wait", {})); });
  ASSERT_TRUE(base::WaitUntil([] { return waiting.load(); }));
  // Shutdown ends the waiting stream through its context within the 10-second grace and reports no
  // error; the client then sees the heartbeat it got earlier.
  EXPECT_FALSE((*server)->Shutdown(std::chrono::seconds(10)));
  client.join();
  EXPECT_THAT(raw, HasSubstr("event: heartbeat"));
  server->reset();
  logging::SetHandler(nullptr);
}

TEST(ServerListenTest, ErrorsNameTheAddressAndReason) {
  auto first = http::Server::Listen(base::Background(), "127.0.0.1", 0,
                                    [](http::ResponseWriter&, http::Request&) {});
  ASSERT_TRUE(first.ok());
  int port = (*first)->port();
  EXPECT_EQ((*first)->addr(), "127.0.0.1:" + std::to_string(port));
  auto taken = http::Server::Listen(base::Background(), "127.0.0.1", port,
                                    [](http::ResponseWriter&, http::Request&) {});
  ASSERT_FALSE(taken.ok());
  // The error names the address and the failing step in the form "listen tcp ADDR: bind: reason".
  EXPECT_EQ(taken.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  auto name = http::Server::Listen(base::Background(), "localhost", 0,
                                   [](http::ResponseWriter&, http::Request&) {});
  ASSERT_FALSE(name.ok());
  // A host name such as localhost is refused; Listen takes only a literal IP address.
  EXPECT_THAT(name.error().message(), HasSubstr("is not an IP address"));
}

TEST(HandlerDeathTest, RefusesEmptyTokenOrAddress) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Deps deps;
  deps.listen_addr = "127.0.0.1:1";
  // Handler ends the process when api_token is empty, and likewise when listen_addr is empty.
  EXPECT_DEATH(Handler(deps), "APIToken is empty");
  deps.api_token = "t";
  deps.listen_addr = "";
  EXPECT_DEATH(Handler(deps), "ListenAddr is empty");
}

}  // namespace
}  // namespace tv::api
