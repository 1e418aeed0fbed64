#include "fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/result.h"
#include "base/strings.h"

namespace tv::fsutil {

namespace {

// The deepest folder copied, counted in path elements below the source.
constexpr size_t kMaxCopyDepth = 64;

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// ReadDirEntries lists a folder's entries (without "." and "..") sorted by name
// bytes, with whether each is a folder as the directory itself says (a link
// to a folder is not one).
base::Result<std::vector<DirEntry>> ReadDirEntries(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, base::ErrnoError(errno));
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return base::PathError("fdopendir", path, base::ErrnoError(errno));
  fd.release();  // closedir closes it
  base::Cleanup close_dir([dir] { ::closedir(dir); });
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return base::PathError("readdirent", path, base::ErrnoError(errno));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

base::Error CopyFile(const std::string& src, const std::string& dst, mode_t perm) {
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    return base::Errorf("open %q: %w", src, base::PathError("open", src, base::ErrnoError(errno)));
  }
  // Exclusive: a file already at dst is an error, never overwritten.
  base::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm));
  if (!out) {
    return base::Errorf("create %q: %w", dst,
                        base::PathError("open", dst, base::ErrnoError(errno)));
  }
  base::Error copy_err;
  std::string buf(128 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy_err = base::PathError("read", src, base::ErrnoError(errno));
      break;
    }
    if (n == 0) break;
    if (base::Error err = base::WriteAll(out.get(), std::string_view(buf.data(), n))) {
      copy_err = base::PathError("write", dst, err);
      break;
    }
  }
  int close_errno = ::close(out.release()) != 0 ? errno : 0;
  if (copy_err) return base::Errorf("copy %q → %q: %w", src, dst, copy_err);
  if (close_errno != 0) {
    return base::Errorf("close %q: %w", dst,
                        base::PathError("close", dst, base::ErrnoError(close_errno)));
  }
  return {};
}

base::Error CopySymlink(const std::string& src, const std::string& dst) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) {
      return base::Errorf("readlink %q: %w", src,
                          base::PathError("readlink", src, base::ErrnoError(errno)));
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(n);
      break;
    }
    target.resize(target.size() * 2);
  }
  // The target text is kept as it is: relative stays relative.
  while (::symlink(target.c_str(), dst.c_str()) != 0) {
    if (errno == EINTR) continue;
    return base::Errorf("symlink %s %s: %w", target, dst, base::ErrnoError(errno));
  }
  return {};
}

struct Copier {
  std::string src;
  std::string dst;
  std::set<std::string, std::less<>> excludes;

  // Visit copies one entry and, for a folder, everything below it: a folder
  // before its contents, entries in name order.
  base::Error Visit(const std::string& path, bool is_dir) const {
    base::Result<std::string> rel = base::Rel(src, path);
    if (!rel.ok()) return base::Errorf("computing relative path: %w", rel.error());
    const std::string target = base::Join(dst, *rel);
    const bool is_root = path == src;
    if (is_dir && !is_root) {
      if (excludes.contains(base::Base(path))) return {};
      if (base::Split(*rel, "/").size() > kMaxCopyDepth) return {};
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      return base::Errorf("stat %q: %w", path,
                          base::PathError("lstat", path, base::ErrnoError(errno)));
    }
    const mode_t perm = st.st_mode & 0777;
    if (S_ISLNK(st.st_mode)) return CopySymlink(path, target);
    if (S_ISREG(st.st_mode)) return CopyFile(path, target, perm);
    // Named pipes, sockets and devices are not project content; opening a
    // pipe could also wait for a writer for ever.
    if (!S_ISDIR(st.st_mode)) return {};

    if (base::Error err = base::MkdirAll(target, perm)) return err;
    base::Result<std::vector<DirEntry>> entries = ReadDirEntries(path);
    if (!entries.ok()) return entries.error();
    for (const DirEntry& entry : *entries) {
      if (base::Error err = Visit(base::Join(path, entry.name), entry.is_dir)) return err;
    }
    return {};
  }
};

bool IsMissing(int errnum) { return errnum == ENOENT; }

// RemoveAllAt removes name inside the folder parent_fd and everything below
// it. Folders are opened with O_NOFOLLOW relative to their parent, so a link
// (or a folder swapped for a link meanwhile) is unlinked, never entered.
base::Error RemoveAllAt(int parent_fd, const std::string& name, const std::string& path) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || IsMissing(errno)) return {};
  const int unlink_errno = errno;
  if (unlink_errno != EISDIR && unlink_errno != EPERM && unlink_errno != EACCES) {
    return base::PathError("unlinkat", path, base::ErrnoError(unlink_errno));
  }
  base::UniqueFd fd(
      ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (IsMissing(errno)) return {};
    if (errno == ENOTDIR || errno == ELOOP) {
      return base::PathError("unlinkat", path, base::ErrnoError(unlink_errno));
    }
    return base::PathError("openat", path, base::ErrnoError(errno));
  }
  base::Error first;
  std::vector<std::string> names;
  {
    DIR* dir = ::fdopendir(::dup(fd.get()));
    if (dir == nullptr) {
      first = base::PathError("fdopendir", path, base::ErrnoError(errno));
    } else {
      for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
          if (errno != 0 && !first) {
            first = base::PathError("readdirent", path, base::ErrnoError(errno));
          }
          break;
        }
        std::string child = ent->d_name;
        if (child != "." && child != "..") names.push_back(std::move(child));
      }
      ::closedir(dir);
    }
  }
  for (const std::string& child : names) {
    base::Error err = RemoveAllAt(fd.get(), child, path + "/" + child);
    if (err && !first) first = err;
  }
  fd.reset();
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || IsMissing(errno)) return {};
  const int rmdir_errno = errno;
  if (first) return first;
  return base::PathError("unlinkat", path, base::ErrnoError(rmdir_errno));
}

// RemoveAll is Go's os.RemoveAll without following any symbolic link below
// path; a link at path itself is removed as a link.
base::Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  if (path == "." || path.ends_with("/.")) {
    return base::PathError("RemoveAll", path, base::ErrnoError(EINVAL));
  }
  if (::unlink(path.c_str()) == 0 || IsMissing(errno)) return {};
  if (::rmdir(path.c_str()) == 0 || IsMissing(errno)) return {};
  const std::string_view bare = base::TrimRight(path, "/");
  const std::string trimmed = bare.empty() ? std::string("/") : std::string(bare);
  const std::string parent = base::Dir(trimmed);
  const std::string name = base::Base(trimmed);
  base::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) {
    if (IsMissing(errno)) return {};
    return base::PathError("open", parent, base::ErrnoError(errno));
  }
  return RemoveAllAt(parent_fd.get(), name, path);
}

}  // namespace

base::Error CopyDir(std::string_view src, std::string_view dst,
                    const std::vector<std::string>& excludes) {
  const std::string source(src);
  const std::string dest(dst);
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) {
    return base::Errorf("stat source: %w",
                        base::PathError("lstat", source, base::ErrnoError(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("source %q is not a directory", source);
  if (::lstat(dest.c_str(), &st) == 0) return base::Errorf("destination %q already exists", dest);

  Copier copier{source, dest, {excludes.begin(), excludes.end()}};
  return copier.Visit(source, true);
}

base::Error RemoveCopy(std::string_view dir) {
  const std::string cleaned = base::Clean(dir);
  if (cleaned == "/" || cleaned == ".") {
    return base::Errorf("refusing to remove %q: looks like a root path", dir);
  }
  if (base::Result<std::string> home = base::HomeDir(); home.ok()) {
    if (base::TrimRight(cleaned, "/") == base::TrimRight(*home, "/")) {
      return base::Errorf("refusing to remove %q: looks like the home directory", dir);
    }
  }
  // The guards above read the path as text, but the kernel resolves ".."
  // after following any link before it: "/tmp/link/.." could be the home
  // folder while reading as "/tmp". Such a path is never a copy's own.
  for (std::string_view rest = dir; !rest.empty();) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return base::Errorf("refusing to remove %q: the path climbs out through \"..\"", dir);
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return RemoveAll(std::string(dir));
}

}  // namespace tv::fsutil
