/*
 * Tests the web-app handler by building each request by hand, running it against an in-memory
 * tree, and reading status, headers and body from the recorder it wrote into. One shared tree
 * backs most cases: a page with one inline and one module script, static assets, and a docs folder
 * with its own index and a ten-byte file. The cases cover fallback to the page, redirects to
 * canonical paths, folder listings, byte ranges, the missing-index note and the policy header. The
 * last test runs only when the build embeds the app.
 */
#include "webui/webui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/http/recorder.h"

namespace tv::webui {
namespace {

namespace http = api::http;

using MemoryWriter = http::Recorder;

// The first script is inline and the second loads by src, so the policy for this page must name
// exactly one hash.
constexpr char kPage[] =
    "<!doctype html><html><head><script>document.documentElement.dataset.t='x';</script>"
    "<script type=\"module\" crossorigin src=\"/assets/index-abc.js\"></script></head>"
    "<body><div id=\"root\"></div></body></html>";

// docs/a&b.txt holds exactly ten bytes, so range answers such as bytes 7-9/10 can be read straight
// off its contents.
base::EmbedFS TestTree() {
  return base::EmbedFS::Copy({
      {"index.html", kPage},
      {"favicon.svg", "<svg/>"},
      {"assets/index-abc.js", "console.log(1)"},
      {"assets/index-abc.css", "body{}"},
      {"docs/index.html", "<p>docs</p>"},
      {"docs/a&b.txt", "0123456789"},
  });
}

// path and raw_path get the same string, so paths here are given as already decoded; range and
// query are left off the request when empty.
MemoryWriter Get(const http::Handler& h, std::string path, std::string method = "GET",
                 std::string range = "", std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.raw_path = path;
  r.raw_query = std::move(query);
  if (!range.empty()) r.header.Set("Range", std::move(range));
  MemoryWriter w;
  h(w, r);
  // A handler that writes without setting a status leaves it at zero, which this counts as 200, as
  // a server would.
  if (w.status == 0) w.status = 200;
  return w;
}

// ExpectNoFraming: the answer keeps the app's policy and forbids any page to
// frame it, by the policy and by X-Frame-Options for older browsers.
void ExpectNoFraming(const MemoryWriter& w) {
  const std::string policy = w.header_.Get("Content-Security-Policy");
  // rfind from position 0 can only match at the start, so this checks that the policy begins with
  // default-src 'self'.
  EXPECT_EQ(policy.rfind("default-src 'self'", 0), 0u) << policy;
  EXPECT_THAT(policy, ::testing::EndsWith("; frame-ancestors 'none'"));
  EXPECT_EQ(w.header_.Get("X-Frame-Options"), "DENY");
}

TEST(WebUITest, ServesTheTree) {
  http::Handler h = NewHandler(TestTree());
  // The rows pin that unknown paths get the page with 200, even under assets/ and for POST or
  // DELETE. Dot segments and doubled slashes resolve inside the tree and never climb above its
  // root. Naming index.html, or a folder without its slash, redirects with a relative Location.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;      // "" when not checked
    const char* body;      // nullptr when not checked
    const char* location;  // "" when none
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", kPage, ""},
      {"GET", "/settings", 200, "text/html; charset=utf-8", kPage, ""},
      {"GET", "/some/deep/route", 200, "text/html; charset=utf-8", kPage, ""},
      {"GET", "/assets/missing.js", 200, "text/html; charset=utf-8", kPage, ""},
      {"GET", "/assets/index-abc.js", 200, "text/javascript; charset=utf-8", "console.log(1)", ""},
      {"GET", "/assets/index-abc.css", 200, "text/css; charset=utf-8", "body{}", ""},
      {"GET", "/favicon.svg", 200, "image/svg+xml", "<svg/>", ""},
      {"GET", "//assets/./x/../index-abc.js", 200, "text/javascript; charset=utf-8", "console.log(1)", ""},
      {"GET", "/../../favicon.svg", 200, "image/svg+xml", "<svg/>", ""},
      {"GET", "/index.html", 301, "", nullptr, "./"},
      {"GET", "/docs/index.html", 301, "", nullptr, "./"},
      {"GET", "/assets", 301, "", nullptr, "assets/"},
      {"GET", "/docs", 301, "", nullptr, "docs/"},
      {"GET", "/favicon.svg/", 301, "", nullptr, "../favicon.svg"},
      {"GET", "/docs/", 200, "text/html; charset=utf-8", "<p>docs</p>", ""},
      {"POST", "/favicon.svg", 200, "image/svg+xml", "<svg/>", ""},
      {"DELETE", "/anything", 200, "text/html; charset=utf-8", kPage, ""},
  };
  // Every row, redirects included, must also carry the no-framing headers.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    MemoryWriter w = Get(h, c.path, c.method);
    EXPECT_EQ(w.status, c.status);
    if (*c.type) {
      EXPECT_EQ(w.header_.Get("Content-Type"), c.type);
    }
    if (c.body) {
      EXPECT_EQ(w.body, c.body);
    }
    // Rows without a redirect require Location to be absent or empty.
    EXPECT_EQ(w.header_.Get("Location"), c.location);
    // No answer carries caching or validator headers, whatever the path.
    for (const char* name : {"Cache-Control", "ETag", "Last-Modified"}) {
      EXPECT_FALSE(w.header_.Has(name)) << name;
    }
    ExpectNoFraming(w);
  }
}

TEST(WebUITest, RedirectKeepsTheQuery) {
  // The query follows the added slash: assets plus ?a=1 gives assets/?a=1.
  MemoryWriter w = Get(NewHandler(TestTree()), "/assets", "GET", "", "a=1");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.header_.Get("Location"), "assets/?a=1");
}

// A folder without index.html is listed; names are HTML-escaped in both href and text, and
// subfolders end in a slash.
TEST(WebUITest, ListsAFolderWithoutIndex) {
  MemoryWriter w = Get(NewHandler(base::EmbedFS::Copy({{"index.html", "x"},
                                                       {"f/a&b.txt", "1"},
                                                       {"f/sub/c.js", "2"}})),
                       "/f/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header_.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("<a href=\"a&amp;b.txt\">a&amp;b.txt</a>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << w.body;

  // assets/ in the shared tree has no index.html, so it too gets a listing naming its files.
  MemoryWriter assets = Get(NewHandler(TestTree()), "/assets/");
  EXPECT_NE(assets.body.find("index-abc.js"), std::string::npos);
}

TEST(WebUITest, HonoursByteRanges) {
  http::Handler h = NewHandler(TestTree());
  struct Case {
    const char* range;
    int status;
    const char* body;  // nullptr when not checked
    const char* content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"bytes=10-", 416, nullptr, "bytes */10"},
      {"bytes=5-2", 416, nullptr, "bytes */10"},
      {"items=0-1", 416, nullptr, "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    MemoryWriter w = Get(h, "/docs/a&b.txt", "GET", c.range);
    EXPECT_EQ(w.status, c.status);
    if (c.body) {
      EXPECT_EQ(w.body, c.body);
    }
    EXPECT_EQ(w.header_.Get("Content-Range"), c.content_range);
  }
}

// Without index.html even an existing file gets the note, and the policy has no script-src since
// there is no page to hash.
TEST(WebUITest, WithoutIndexEveryPathIsTheNotBuiltNote) {
  http::Handler h = NewHandler(base::EmbedFS::Copy({{"favicon.svg", "<svg/>"}}));
  for (const char* path : {"/", "/favicon.svg", "/settings"}) {
    SCOPED_TRACE(path);
    MemoryWriter w = Get(h, path);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.header_.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(w.body.find("not built into this program"), std::string::npos);
    EXPECT_EQ(w.header_.Get("Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(w.header_.Get("X-Frame-Options"), "DENY");
  }
}

TEST(WebUITest, PolicyHashesOnlyInlineScripts) {
  std::string inline_script = "document.documentElement.dataset.t='x';";
  // Known digest of the empty text, to pin the encoding.
  EXPECT_EQ(ContentSecurityPolicy("<script></script>"),
            "default-src 'self'; script-src 'self' "
            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; frame-ancestors 'none'");
  // Only the first script of the page is inline; the module loads by src.
  std::string policy = ContentSecurityPolicy(kPage);
  // Equal to the policy of the inline script alone, so the src script adds nothing.
  EXPECT_EQ(policy, ContentSecurityPolicy("<script>" + inline_script + "</script>"));
  // A trailing space changes the hash, so it covers the exact text between the tags.
  EXPECT_NE(policy, ContentSecurityPolicy("<script>" + inline_script + " </script>"));
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  // A page whose only script has a src gets no script-src at all.
  EXPECT_EQ(ContentSecurityPolicy("<script src=\"/a.js\"></script>"),
            "default-src 'self'; frame-ancestors 'none'");
}

// The built app: its page answers with a policy that admits its inline theme
// script. Skipped in a build without the app.
TEST(WebUITest, BuiltAppCarriesThePolicy) {
  // Skips when the embedded tree has no index.html, as in a program built without the app.
  auto page = distFiles().ReadFile("index.html");
  if (!page.ok()) GTEST_SKIP() << "built without the web app";
  MemoryWriter w = Get(Handler(), "/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, *page);
  std::string policy = w.header_.Get("Content-Security-Policy");
  EXPECT_EQ(policy.rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u) << policy;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  ExpectNoFraming(w);
  // The page must still contain tv-theme, tying this test to the inline theme script the policy
  // admits.
  EXPECT_NE(page->find("tv-theme"), std::string::npos);
}

}  // namespace
}  // namespace tv::webui
