/*
 * Wraps POSIX file, directory and environment calls in Result and Error values that name the
 * failing operation and path. UniqueFd closes the descriptor it holds when it is reset or
 * destroyed, so an early return from ReadFile, ReadOutsideFile, WriteFile or CreateTemp leaves no
 * descriptor open. ReadFile and WriteFile hand their byte loops to ReadAll and WriteAll, which
 * retry on EINTR. The environment helpers work on copies: Environ snapshots the process
 * environment into a vector, and SetEnvEntry and UnsetEnvEntry edit that vector without touching
 * the process.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include "base/filepath.h"

// POSIX has programs declare environ themselves; it is a null-terminated array of "KEY=value"
// strings.
extern char** environ;

namespace tv::base {

void UniqueFd::reset(int fd) {
  // The old descriptor is closed before the new one is stored, so a reset with the default -1
  // simply closes and empties the holder.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path.string(), ErrnoError(errno));
  Result<std::string> data = ReadAll(fd.get());
  if (!data.ok()) return PathError("read", path.string(), data.error());
  return data;
}

Result<std::string> ReadOutsideFile(const std::filesystem::path& path, size_t max_bytes) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal from
  // becoming the controlling one; the type check below runs on the opened descriptor, so the file
  // cannot be swapped between the check and the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return PathError("open", path.string(), ErrnoError(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path.string(), ErrnoError(errno));
  if (!S_ISREG(st.st_mode)) {
    return PathError("read", path.string(), Error::New("not a regular file"));
  }
  // The size is read, not trusted: the file can grow while it is read.
  std::string out;
  char buf[16384];
  for (;;) {
    // At most one byte past the cap is asked for, which is enough to tell "exactly max_bytes" from
    // "too large": with max_bytes 64 and an empty buffer, want is 65, and reading 65 bytes trips
    // the size check below.
    size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path.string(), ErrnoError(errno));
    }
    // End of file within the cap: the bytes read so far are the whole file.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      return PathError("read", path.string(),
                       Error::New("larger than " + std::to_string(max_bytes) + " bytes"));
    }
  }
}

Error WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return PathError("open", path.string(), ErrnoError(errno));
  if (Error err = WriteAll(fd.get(), data)) return PathError("write", path.string(), err);
  // The descriptor is released before close so the destructor does not close it again, and a
  // failing close, which can carry a delayed write error, is reported instead of being dropped.
  if (::close(fd.release()) != 0) return PathError("close", path.string(), ErrnoError(errno));
  return {};
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix,
                            std::string_view suffix) {
  // One generator per thread, seeded once, so concurrent callers never share generator state.
  thread_local std::mt19937 rng(std::random_device{}());
  TempFile file;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    file.path = Join(dir, std::string(prefix) + std::to_string(rng()) + std::string(suffix));
    // O_EXCL makes the open fail with EEXIST when the name is taken, so a returned file was always
    // created by this call.
    file.fd.reset(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.fd) return file;
    // Only a name collision is worth another try; any other errno, such as ENOENT for a missing
    // dir, ends the loop at once. After 10000 collisions the error reported is that last EEXIST.
    if (errno != EEXIST) break;
  }
  return PathError("open", file.path, ErrnoError(errno));
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    // A short write leaves the rest of data for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    // A read of zero bytes is end of file; an empty file returns an empty string.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Error MkdirAll(const std::filesystem::path& path, mode_t mode) {
  std::error_code ec;
  // Existing directories end the recursion early; the error_code form keeps is_directory from
  // throwing on a path it cannot stat.
  if (std::filesystem::is_directory(path, ec)) return {};
  // The parent_path() != path test stops the recursion at the root, whose parent is itself; a
  // relative single name has no parent and goes straight to mkdir.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (Error err = MkdirAll(path.parent_path(), mode)) return err;
  }
  // EEXIST is tolerated because another process may create the directory in between, or the path
  // may already be a file; the check below tells those apart.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return PathError("mkdir", path.string(), ErrnoError(errno));
  }
  if (!std::filesystem::is_directory(path, ec)) {
    // Something other than a directory already sits at path, so the error is ENOTDIR rather than
    // success.
    return PathError("mkdir", path.string(), ErrnoError(ENOTDIR));
  }
  return {};
}

Error RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // A path that is already gone counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return PathError("unlinkat", path.string(), ErrnoError(ec.value()));
  }
  return {};
}

std::optional<std::string> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An unset variable and one set to the empty string both give "".
std::string Getenv(const char* name) { return LookupEnv(name).value_or(""); }

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  // An empty HOME is refused in the same way as an unset one.
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  // The null check on environ itself covers a process whose environment was cleared to a null
  // pointer.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void UnsetEnvEntry(std::vector<std::string>& env, std::string_view key) {
  std::erase_if(env, [key](const std::string& e) {
    // An entry matches only when the key is followed directly by '=', so removing "PATH" leaves
    // "PATHEXT=x" alone.
    return e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=';
  });
}

void SetEnvEntry(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  // Every old entry for key is dropped first, so the new one ends up last and appears only once.
  UnsetEnvEntry(env, key);
  env.push_back(std::string(key) + "=" + std::string(value));
}

}  // namespace tv::base
