#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tv::base {

// UniqueFd owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Cleanup runs its function at scope exit unless dismissed.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Cleanup() {
    if (fn_) fn_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

// ReadFile reads a whole file ("open /x: no such file or directory" on failure).
Result<std::string> ReadFile(const std::filesystem::path& path);
// ReadOutsideFile reads a small file from a folder others write (a project,
// a repository): opened without blocking (a FIFO returns at once), refused
// unless it is a regular file once open, and refused when larger than
// max_bytes. Links are followed. Errors name the path: "read /x: not a
// regular file", "read /x: larger than 65536 bytes".
Result<std::string> ReadOutsideFile(const std::filesystem::path& path, size_t max_bytes);
// WriteFile writes data to path in place, truncating it or creating it with mode.
// Files the system owns are replaced atomically elsewhere; this is for tests and scratch.
Error WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);
// TempFile is a file CreateTemp made: open for writing, and its path.
struct TempFile {
  UniqueFd fd;
  std::string path;
};
// CreateTemp creates a new file in dir named prefix, a random number and
// suffix, exclusively and with mode 0600 (less the umask), retrying names
// already taken. Error: the last open's, naming its path.
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix,
                            std::string_view suffix);
// WriteAll writes every byte, going round EINTR and short writes.
Error WriteAll(int fd, std::string_view data);
// ReadAll reads fd to its end.
Result<std::string> ReadAll(int fd);
// MkdirAll creates path and its missing parents with mode; an existing folder
// is not an error.
Error MkdirAll(const std::filesystem::path& path, mode_t mode);
// RemoveAll removes path and everything below it; a missing path is not an error.
Error RemoveAll(const std::filesystem::path& path);

// LookupEnv reads an environment variable; nullopt when unset.
std::optional<std::string> LookupEnv(const char* name);
// Getenv reads an environment variable; "" when unset.
std::string Getenv(const char* name);
// HomeDir is $HOME; an error when it is unset or empty.
Result<std::string> HomeDir();
// Environ copies the process environment as "KEY=value" entries.
std::vector<std::string> Environ();
// SetEnvEntry replaces or appends KEY=value in env.
void SetEnvEntry(std::vector<std::string>& env, std::string_view key, std::string_view value);
// UnsetEnvEntry removes every KEY= entry from env.
void UnsetEnvEntry(std::vector<std::string>& env, std::string_view key);

}  // namespace tv::base
