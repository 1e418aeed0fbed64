/*
 * Serves files from a vector kept sorted by path, so each lookup is a binary search to the first
 * path at or after a key, followed by a scan of its neighbours. A folder is the run of paths that
 * start with its name plus a slash. Copy keeps its strings in a deque that every copy of the tree
 * shares, and the views in files_ point into that deque.
 */
#include "base/embed.h"

#include <algorithm>
#include <deque>

namespace tv::base {

namespace {

bool ByPath(const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }

}  // namespace

EmbedFS::EmbedFS(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(), ByPath);
}

EmbedFS EmbedFS::Copy(const std::vector<std::pair<std::string, std::string>>& files) {
  // A deque never moves its strings, so the views stay valid.
  auto storage = std::make_shared<std::deque<std::string>>();
  std::vector<EmbeddedFile> views;
  views.reserve(files.size());
  for (const auto& [path, data] : files) {
    const std::string& p = storage->emplace_back(path);
    const std::string& d = storage->emplace_back(data);
    views.push_back({p, d});
  }
  EmbedFS fs(std::move(views));
  fs.storage_ = std::move(storage);
  return fs;
}

Result<std::string_view> EmbedFS::ReadFile(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{path, {}}, ByPath);
  if (it != files_.end() && it->path == path) return it->data;
  const std::string prefix = std::string(path) + "/";
  // A folder has no entry of its own: "m/r" is a folder when some path starts with "m/r/", and
  // lower_bound lands on the first such path.
  it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{prefix, {}}, ByPath);
  if (it != files_.end() && it->path.starts_with(prefix)) {
    return Errorf("read %s: is a directory", path);
  }
  return PathError("open", path, ErrNotExist);
}

Result<std::vector<EmbedFS::DirEntry>> EmbedFS::ReadDir(std::string_view dir) const {
  std::string prefix;
  // The root keeps an empty prefix, and every path starts with it.
  if (!dir.empty() && dir != ".") prefix = std::string(dir) + "/";
  std::vector<DirEntry> entries;
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{prefix, {}}, ByPath);
  for (; it != files_.end() && it->path.starts_with(prefix); ++it) {
    std::string_view rest = it->path.substr(prefix.size());
    const size_t slash = rest.find('/');
    const bool is_dir = slash != std::string_view::npos;
    std::string name(is_dir ? rest.substr(0, slash) : rest);
    // Files sort together under their folder, so a repeated folder is adjacent.
    if (!entries.empty() && entries.back().name == name && entries.back().is_dir) continue;
    entries.push_back({std::move(name), is_dir});
  }
  // An empty root gives an empty list, not an error.
  if (entries.empty() && !prefix.empty()) return PathError("open", dir, ErrNotExist);
  // "a.b/x" sorts before "a/x" by path but after "a" by name.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace tv::base
