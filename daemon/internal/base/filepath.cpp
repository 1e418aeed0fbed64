/*
 * Handles slash-separated paths mostly as text. Clean holds the core rules, and JoinList, Dir and
 * Rel pass their inputs or results through it. Only Abs and RealPath look outside the string,
 * through the working directory and realpath.
 */
#include "base/filepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/format.h"

namespace tv::base {

// Clean drops empty and "." elements and lets each ".." remove the element before it. Example
// "a/b/../c": out grows to "a/b", the ".." cuts back to the slash at index 1 and leaves "a", then
// "c" gives "a/c".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  // out holds the cleaned path; dotdot is where ".." can no longer back up.
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // When nothing is left to remove, a rooted path simply drops the "..", so "/../x" cleans to
      // "/x".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps its leading "..".
        if (!out.empty()) out.push_back('/');
        out += "..";
        // dotdot moves past the kept "..", so "../.." stays whole instead of cancelling itself.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped, and all-empty input gives "" rather than Clean's ".".
std::string JoinList(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined += part;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = Clean(base_path);
  std::string targ = Clean(target_path);
  if (targ == base) return std::string(".");
  // A "." base becomes empty, so the prefix check below returns a relative target whole.
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto fail = [&] {
    return Error::New(Sprintf("Rel: can't make %s relative to %s", target_path, base_path));
  };
  if (base_slashed != targ_slashed) return fail();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A leftover ".." in base would need the name of the directory above it, which the text cannot
  // supply.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 == bl) return targ.substr(t0);
  // Elements of base are left: go up past each before coming down into targ.
  std::string rel = "..";
  // Each slash left in base adds one more "..". For base "/a/b/c" and target "/a/x", "b/c" is
  // left, giving "../..", then "/x".
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') rel += "/..";
  }
  if (t0 != tl) {
    rel.push_back('/');
    rel.append(targ, t0);
  }
  return rel;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes were already stripped, so "a/b/" gives "b", and a path of only slashes leaves
  // nothing and returns "/".
  if (size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const size_t i = path.rfind('/');
  // Keeps everything up to and including the last slash, then cleans it: "a/b/c" gives "a/b", "c"
  // gives ".", "/x" gives "/".
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  // The search stops at a slash, so a dot in a folder name does not count: "a.b/c" gives "" and
  // "x.tar.gz" gives ".gz".
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t i = path.rfind('/');
  const size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

namespace {

// Getwd is Go's os.Getwd: $PWD when it names the working directory (so a path
// reached through a symbolic link keeps its spelling), else getcwd.
Result<std::string> Getwd() {
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat dot {};
    struct stat env {};
    // A matching device and inode show that $PWD and "." are the same directory.
    if (stat(".", &dot) == 0 && stat(pwd, &env) == 0 && dot.st_dev == env.st_dev &&
        dot.st_ino == env.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buf(256, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too short, so the loop doubles it; any other error ends the
    // search.
    if (errno != ERANGE) return Errorf("getwd: %w", ErrnoError(errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

}  // namespace

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  Result<std::string> wd = Getwd();
  if (!wd.ok()) return wd.error();
  return Join(*wd, path);
}

std::string RealPath(std::string_view path) {
  // Resolved before any lexical cleaning: ".." after a link climbs from
  // where the link leads, as the kernel would.
  std::string raw(path);
  if (!IsAbs(raw)) {
    Result<std::string> wd = Getwd();
    if (!wd.ok()) return Clean(path);
    raw = *wd + "/" + raw;
  }
  std::string ancestor = raw;
  std::string rest;
  for (;;) {
    // realpath fails when a component does not exist, so the loop moves the last element into rest
    // and retries on the parent. For "/l/new/f" where only "/l" exists, the result is the resolved
    // "/l" joined with "new/f".
    if (char* resolved = ::realpath(ancestor.c_str(), nullptr)) {
      std::string head(resolved);
      std::free(resolved);
      return Join(head, rest);
    }
    // Trailing slashes are skipped, so "a/b/" strips "b"; a slash at index 0 keeps "/" as the
    // ancestor.
    const size_t end = ancestor.find_last_not_of('/');
    const size_t slash = end == std::string::npos ? std::string::npos : ancestor.rfind('/', end);
    if (slash == std::string::npos) return Clean(raw);
    rest = Join(ancestor.substr(slash + 1, end - slash), rest);
    ancestor.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace tv::base
