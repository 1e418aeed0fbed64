/*
 * Builds the desktop window's own HTML pages and texts. Page makes a complete document with an
 * inline style, escaping the title once and using it in the head and as the heading, with the body
 * inserted verbatim. StartingPage and FailurePage build on Page, so their bodies must already be
 * safe HTML, which is why FailurePage escapes the error text. WebviewFailure joins the failing
 * value with RuntimeHint, whose text is chosen at compile time by platform.
 */
#include "desktop/internal/shell/shell.h"

#include "base/format.h"

namespace tv::desktop::shell {
namespace {

// Inline so pages need no outside resources; pre wraps long error lines instead of scrolling.
constexpr std::string_view kStyle =
    "body{font:14px/1.5 system-ui,sans-serif;margin:0;padding:2.5rem;"
    "background:#1b1d21;color:#e6e6e6}"
    "h1{font-size:1.15rem;margin:0 0 1rem}"
    ".muted{color:#9aa0a6}"
    "pre{white-space:pre-wrap;word-break:break-word;background:#111316;"
    "border:1px solid #2b2f36;border-radius:6px;padding:1rem;color:#f2b8b5}";

}  // namespace

std::string Usage() {
  return "Usage: tessavine-desktop\n"
         "\n"
         "Opens a window on the Tessavine web UI. It runs \"tessavine ensure-running\" first\n"
         "(the tessavine beside this program, else the one on PATH), which starts a daemon\n"
         "when none is running; the daemon keeps running after the window closes.\n"
         "\n"
         "It takes no flags. Environment:\n"
         "  TESSAVINE_HOME_DIR  the daemon's data directory (tessavine's -home-dir)\n"
         "  TESSAVINE_ADDR      the daemon's address as host:port (tessavine's -addr)\n";
}

std::string WindowTitle(std::string_view version) {
  // No trailing space when there is no version.
  if (version.empty()) return "Tessavine";
  return "Tessavine " + std::string(version);
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  // Only a lower bound; each entity grows the string further.
  out.reserve(text.size());
  // Works byte by byte; UTF-8 multi-byte characters pass unchanged because none of their bytes
  // equals these ASCII characters.
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      // Quotes are escaped too, so the output also fits inside attribute values.
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Page(std::string_view title, std::string_view body) {
  const std::string t = EscapeHtml(title);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + t + "</title><style>" +
         std::string(kStyle) + "</style></head><body><h1>" + t + "</h1>" + std::string(body) +
         "</body></html>";
}

std::string StartingPage() {
  return Page("Starting Tessavine",
              "<p class=\"muted\">Looking for the Tessavine daemon\u2026</p>");
}

std::string FailurePage(const base::Error& err) {
  return Page("Tessavine \u2014 could not start",
              "<p>Tessavine could not start its daemon, so there is nothing to show.</p><pre>" +
                  EscapeHtml(err.message()) +
                  "</pre><p class=\"muted\">Fix the problem above and start Tessavine again.</p>");
}

base::Error WebviewFailure(std::string_view value) {
  return base::Errorf("could not open a system webview (%s); %s", std::string(value),
                      RuntimeHint());
}

std::string RuntimeHint() {
#if defined(__APPLE__)
  return "WKWebView ships with macOS, so this points at a broken system install";
#else
  return "the window needs WebKitGTK 4.1 (libwebkit2gtk-4.1) and a graphical display: "
         "install WebKitGTK 4.1 and run inside a desktop session with DISPLAY or "
         "WAYLAND_DISPLAY set";
#endif
}

}  // namespace tv::desktop::shell
