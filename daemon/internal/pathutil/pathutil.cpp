/*
 * Turns typed paths into clean absolute ones and tests lexical containment: Resolve expands ~ and
 * cleans, ResolveFrom first joins unanchored input onto a base, and Within compares two cleaned
 * paths through Rel.
 */
#include "pathutil/pathutil.h"

#include "base/filepath.h"
#include "base/fs.h"

namespace tv::pathutil {

base::Result<std::string> Resolve(std::string_view raw) {
  std::string path(raw);
  if (raw == "~" || raw.starts_with("~/")) {
    base::Result<std::string> home = base::HomeDir();
    if (!home.ok()) return base::Errorf("cannot expand ~: %w", home.error());
    path = base::Join(*home, raw.substr(1));
  }
  if (!base::IsAbs(path)) return base::Errorf("path must be absolute (got %q)", path);
  return base::Clean(path);
}

base::Result<std::string> ResolveFrom(std::string_view raw, std::string_view base) {
  if (IsAnchored(raw)) return Resolve(raw);
  return Resolve(base::Join(base, raw));
}

bool IsAnchored(std::string_view raw) { return raw.starts_with("~") || raw.starts_with("/"); }

bool Within(std::string_view path, std::string_view dir) {
  base::Result<std::string> rel = base::Rel(base::Clean(dir), base::Clean(path));
  if (!rel.ok()) return false;
  std::string cleaned = base::Clean(*rel);
  // A path outside dir gives ".." or a "../" prefix, e.g. /a against /a/b gives ".."; a name such
  // as "..x" still counts as inside.
  return !base::IsAbs(cleaned) && cleaned != ".." && !cleaned.starts_with("../");
}

}  // namespace tv::pathutil
