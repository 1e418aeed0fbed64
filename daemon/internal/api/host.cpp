/*
 * Serves the routes that act on the daemon's own machine: listing folders, asking a native folder
 * chooser, opening a URL, listing terminal emulators and sending a test notification. Each handler
 * factory reads the collaborators it needs from Deps once, when the route is built. Every route is
 * registered as blocking, and the native chooser runs on the kChooser lane. The chooser and URL
 * routes answer 409 when the daemon is bound publicly. ValidateExternalURL screens a URL's syntax,
 * scheme and host before the opener sees it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "filedialog/filedialog.h"
#include "notify/notify.h"
#include "opener/opener.h"
#include "settings/settings.h"
#include "terminal/terminal.h"

namespace tv::api {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Lists only the subfolders of one folder. Both query parameters are optional: a missing or empty
// path means "~", and only the exact value "true" shows hidden entries.
void Browse(http::ResponseWriter& w, http::Request& r) {
  std::string raw = "~";
  bool show_hidden = false;
  // Only the first value of each parameter counts.
  http::Query query = r.ParsedQuery();
  for (const auto& [name, value] : query) {
    if (name == "path") {
      raw = value.empty() ? "~" : value;
      break;
    }
  }
  for (const auto& [name, value] : query) {
    if (name == "showHidden") {
      show_hidden = value == "true";
      break;
    }
  }
  base::Result<std::string> path = ResolvePath(raw);
  if (!path.ok()) return JsonError(w, path.error().message(), 400);
  struct stat st {};
  if (stat(path->c_str(), &st) != 0) return JsonError(w, "path does not exist", 400);
  if (!S_ISDIR(st.st_mode)) return JsonError(w, "path is not a directory", 400);
  // Not blocking on what we open: a directory opens at once, and O_DIRECTORY
  // refuses anything that became something else since the stat.
  int fd = open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    if (fd >= 0) close(fd);
    // errno is saved before close, which may change it. Permission errors map to 403; any other
    // failure maps to 500.
    return JsonError(w, "cannot read directory", err == EACCES || err == EPERM ? 403 : 500);
  }
  struct Entry {
    std::string name, key;
    // Sorts by lower-case name first, then by exact bytes, so "B" and "b" always come out in the
    // same order ("B" first).
    bool operator<(const Entry& o) const { return key != o.key ? key < o.key : name < o.name; }
  };
  // A huge folder must not become a huge answer, and what it lists must be
  // the first folders in name order, not whichever the file system gave
  // first: keep the smallest kMaxBrowseEntries as the listing goes.
  std::vector<Entry> kept;
  bool truncated = false;
  // nth_element moves the kMaxBrowseEntries smallest entries to the front, and resize drops the
  // rest.
  auto cut = [&kept, &truncated] {
    std::nth_element(kept.begin(), kept.begin() + kMaxBrowseEntries, kept.end());
    kept.resize(kMaxBrowseEntries);
    truncated = true;
  };
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // d_name is never empty, so front() is valid. A leading dot marks a hidden entry.
    if (!show_hidden && name.front() == '.') continue;
    bool is_dir = e->d_type == DT_DIR;
    // Links and unknown types are stat'ed, following links, so a link to a folder is listed and a
    // broken link is skipped.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat target {};
      is_dir = fstatat(dirfd(dir), e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    if (!is_dir) continue;
    kept.push_back(Entry{name, base::ToLowerASCII(name)});
    // Cutting at twice the limit keeps memory bounded: with a limit of N, the vector never holds
    // 2N entries after a push, and each cut halves it.
    if (kept.size() == 2 * kMaxBrowseEntries) cut();
  }
  closedir(dir);
  if (kept.size() > kMaxBrowseEntries) cut();
  std::sort(kept.begin(), kept.end());
  base::Json entries = base::Json::array();
  for (const Entry& e : kept)
    entries.push_back({{"name", e.name}, {"path", base::Join(*path, e.name)}, {"isDir", true}});
  std::string parent = base::Dir(*path);
  base::Json body = base::Json::object();
  body["path"] = *path;
  // At the root, Dir gives back the same path, so parent is sent as "" there.
  body["parent"] = parent == *path ? "" : parent;
  body["entries"] = std::move(entries);
  if (truncated) body["truncated"] = true;
  WriteJSON(w, 200, body);
}

http::Handler BrowseNative(const Deps& deps) {
  std::shared_ptr<filedialog::Chooser> chooser = deps.file_dialog;
  bool public_bind = deps.public_bind;
  // One counter is shared by every request this handler serves, so the limit covers the whole
  // daemon.
  auto open = std::make_shared<std::atomic<size_t>>(0);
  return [chooser, public_bind, open](http::ResponseWriter& w, http::Request& r) {
    if (!chooser) return JsonError(w, "native folder chooser is unavailable", 501);
    if (public_bind)
      return JsonError(
          w, "the native folder chooser is only available to a client on the daemon's own host",
          409);
    // A person answers one chooser at a time; a further one is refused at
    // once rather than queued behind a dialog nobody may be looking at.
    if (open->fetch_add(1) >= kMaxOpenChoosers) {
      open->fetch_sub(1);
      return JsonError(w, kChooserAlreadyOpen, 409);
    }
    // From here on, every return path gives back this request's place.
    struct Release {
      std::atomic<size_t>& open;
      ~Release() { open.fetch_sub(1); }
    } release{*open};
    std::string start;
    std::string raw;
    // A body that is missing or malformed, or a path that does not resolve to a directory, is not
    // an error: start just stays empty.
    if (ReadBody(r.body, [&](base::JsonReader& b) { b.Read("path", raw); }, /*strict=*/true) &&
        !raw.empty()) {
      base::Result<std::string> path = ResolvePath(raw);
      if (path.ok() && IsDirectory(*path)) start = *path;
    }
    base::Result<std::string> chosen = chooser->ChooseDirectory(r.ctx, start);
    if (!chosen.ok()) {
      const base::Error& err = chosen.error();
      // Cancelling the dialog is a normal outcome and gets 200 with {"cancelled":true}. An
      // unavailable chooser gives 501, and any other error 500.
      if (base::Is(err, filedialog::ErrCancelled))
        return WriteJSON(w, 200, base::Json{{"cancelled", true}});
      return JsonError(w, err.message(), base::Is(err, filedialog::ErrUnavailable) ? 501 : 500);
    }
    base::Json body = base::Json::object();
    // An empty choice answers {}, without a path field.
    if (!chosen->empty()) body["path"] = *chosen;
    WriteJSON(w, 200, body);
  };
}

http::Handler OpenURL(const Deps& deps) {
  std::shared_ptr<opener::Opener> opener = deps.opener;
  bool public_bind = deps.public_bind;
  return [opener, public_bind](http::ResponseWriter& w, http::Request& r) {
    // The order of checks decides the status: no opener gives 503, public bind 409, a bad body or
    // URL 400, and a failed open 409.
    if (!opener) return JsonError(w, "opening URLs is unavailable", 503);
    if (public_bind)
      return JsonError(w, "opening a URL is only available to a client on the daemon's own host",
                       409);
    std::string url;
    if (!ReadBody(r.body, [&](base::JsonReader& b) { b.Read("url", url); }, /*strict=*/true))
      return JsonError(w, "invalid JSON body", 400);
    if (base::Error err = ValidateExternalURL(url)) return JsonError(w, err.message(), 400);
    if (base::Error err = opener->Open(r.ctx, url)) return JsonError(w, err.message(), 409);
    WriteJSON(w, 200, base::Json{{"opened", true}});
  };
}

http::Handler NotificationTest(const Deps& deps) {
  std::shared_ptr<notify::Tester> tester = deps.notify_tester;
  return [tester](http::ResponseWriter& w, http::Request& r) {
    if (!tester) return JsonError(w, "notifications are unavailable", 503);
    std::string style;
    // An empty body is allowed and leaves style empty, which also skips the style check below.
    if (!r.body.empty() &&
        !ReadBody(r.body, [&](base::JsonReader& b) { b.Read("style", style); }, /*strict=*/true))
      return JsonError(w, "invalid JSON body", 400);
    if (!style.empty() && !settings::ValidNotifyStyle(style))
      return JsonError(w, "style must be \"none\", \"in-app\", \"native\", or \"both\"", 400);
    // The desktop channel runs on after the answer: a client that goes away
    // does not stop the test.
    notify::TestResult result = tester->Send(base::WithoutCancel(r.ctx), style);
    WriteJSON(w, 200, notify::ToJson(result));
  };
}

}  // namespace

base::Error ValidateExternalURL(std::string_view url) {
  if (url.empty()) return base::Error::New("a url is required");
  const base::Error invalid = base::Error::New("url is not a valid URL");
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only control bytes are refused, newline and DEL for example. Bytes at 0x80 and above pass.
    if (u < 0x20 || u == 0x7f) return invalid;
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // Every '%' needs two hex digits after it: "%41" passes, while "a%2" fails because the second
    // digit would be past the end.
    if (i + 2 >= url.size() || !isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(url[i + 2])))
      return invalid;
  }
  std::string_view scheme;
  std::string_view rest = url;
  size_t colon = url.find(':');
  // The scheme is what comes before the first colon, if it starts with a letter and then holds
  // only letters, digits, '+', '-' or '.'.
  bool has_scheme = colon != std::string_view::npos && colon > 0 && isalpha(url[0]);
  if (has_scheme) {
    for (char c : url.substr(0, colon)) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        has_scheme = false;
        break;
      }
    }
  }
  if (colon == 0) return invalid;  // "missing protocol scheme"
  // Without a scheme, scheme stays empty and the scheme check refuses the URL. "example.com" fails
  // as "only http and https".
  if (has_scheme) {
    scheme = url.substr(0, colon);
    rest = url.substr(colon + 1);
  }
  std::string lower = base::ToLowerASCII(scheme);
  if (lower != "http" && lower != "https")
    return base::Error::New("only http and https URLs can be opened");
  std::string_view host;
  // The host is only looked for after "//". "http:example.com" therefore gets "url must name a
  // host".
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    host = authority;
    if (!host.empty() && host.front() == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return invalid;
      host = host.substr(0, close + 1);
    } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
      host = host.substr(0, c);
    }
  }
  if (host.empty()) return base::Error::New("url must name a host");
  return {};
}

void RegisterHostRoutes(Registry& registry) {
  // Browse needs nothing from Deps, so the factory returns the plain function.
  RegisterBlocking(registry, "GET /api/browse",
                   [](const Deps&) -> http::Handler { return Browse; });
  RegisterBlocking(registry, "POST /api/browse/native", BrowseNative, http::Lane::kChooser);
  RegisterBlocking(registry, "POST /api/open-url", OpenURL);
  RegisterBlocking(registry, "GET /api/terminal-emulators", [](const Deps&) -> http::Handler {
    return [](http::ResponseWriter& w, http::Request&) {
      WriteJSON(w, 200, terminal::ToJson(terminal::Emulators()));
    };
  });
  RegisterBlocking(registry, "POST /api/notifications/test", NotificationTest);
}

}  // namespace tv::api
