#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tv::base {

// EmbeddedFile is one file built into the program: its slash-separated path
// relative to the embedded root ("manifests/ruziz/claude.toml") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// EmbedFS is a read-only tree of files: the program's own data, generated at
// build time by tv_embed_files(), or a tree a test builds.
// Folders exist implicitly as the parents of files. Safe to share between
// threads; copies share the same bytes.
class EmbedFS {
 public:
  struct DirEntry {
    std::string name;  // base name, without the folder
    bool is_dir = false;
  };

  EmbedFS() = default;
  // Views into storage that outlives the tree (the generated static data).
  explicit EmbedFS(std::vector<EmbeddedFile> files);
  // Owning: the tree keeps its own copy of every path and byte.
  static EmbedFS Copy(const std::vector<std::pair<std::string, std::string>>& files);

  // The file's bytes; "open <path>: file does not exist" (ErrNotExist) when
  // no file has that path, "read <path>: is a directory" for a folder.
  Result<std::string_view> ReadFile(std::string_view path) const;
  // The entries of a folder ("." or "" for the root), sorted by name; a
  // missing folder gives "open <dir>: file does not exist" (ErrNotExist).
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;
  // Every file, sorted by path.
  const std::vector<EmbeddedFile>& files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;      // sorted by path
  std::shared_ptr<const void> storage_;  // owns the bytes of a Copy
};

}  // namespace tv::base
