#pragma once

#include <filesystem>

// Helpers for the tests of every package.
namespace tv::base {

// TempDir is a fresh folder under the system's temporary folder, removed with
// everything in it when the TempDir goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tv::base
