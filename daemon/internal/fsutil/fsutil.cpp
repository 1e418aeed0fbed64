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

// Every entry below a source or a copy is opened relative to its folder's
// descriptor, never followed through a link, never waited on (a FIFO opens
// at once with O_NONBLOCK) and judged by what was opened.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// ReadNames lists the folder dir_fd (without "." and "..") sorted by name
// bytes. The listing uses a descriptor of its own, closed before returning.
base::Result<std::vector<std::string>> ReadNames(int dir_fd, const std::string& path) {
  base::UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, base::ErrnoError(errno));
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return base::PathError("fdopendir", path, base::ErrnoError(errno));
  fd.release();  // closedir closes it
  base::Cleanup close_dir([dir] { ::closedir(dir); });
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return base::PathError("readdirent", path, base::ErrnoError(errno));
      break;
    }
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Error CopyFile(int in, const std::string& src, int dst_parent, const std::string& name,
                     const std::string& dst, mode_t perm) {
  // Exclusive: a file already at dst is an error, never overwritten.
  base::UniqueFd out(::openat(dst_parent, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out) {
    return base::Errorf("create %q: %w", dst,
                        base::PathError("open", dst, base::ErrnoError(errno)));
  }
  base::Error copy_err;
  std::string buf(128 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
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

base::Error CopySymlink(int src_parent, const std::string& name, const std::string& src,
                        int dst_parent, const std::string& dst) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(src_parent, name.c_str(), target.data(), target.size());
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
  while (::symlinkat(target.c_str(), dst_parent, name.c_str()) != 0) {
    if (errno == EINTR) continue;
    return base::Errorf("symlink %s %s: %w", target, dst, base::ErrnoError(errno));
  }
  return {};
}

struct Copier {
  std::set<std::string, std::less<>> excludes;
  dev_t dst_dev;  // the copy's own top folder, never copied into itself
  ino_t dst_ino;

  // CopyTree copies the contents of the folder src_fd into the folder
  // dst_fd: a folder before its contents, entries in name order. depth is
  // the number of path elements of src below the source.
  base::Error CopyTree(int src_fd, const std::string& src, int dst_fd, const std::string& dst,
                       size_t depth) const {
    base::Result<std::vector<std::string>> names = ReadNames(src_fd, src);
    if (!names.ok()) return names.error();
    for (const std::string& name : *names) {
      if (base::Error err = CopyEntry(src_fd, name, base::Join(src, name), dst_fd,
                                      base::Join(dst, name), depth + 1)) {
        return err;
      }
    }
    return {};
  }

  base::Error CopyEntry(int src_parent, const std::string& name, const std::string& path,
                        int dst_parent, const std::string& target, size_t depth) const {
    struct stat st;
    if (::fstatat(src_parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Errorf("stat %q: %w", path,
                          base::PathError("lstat", path, base::ErrnoError(errno)));
    }
    if (S_ISLNK(st.st_mode)) return CopySymlink(src_parent, name, path, dst_parent, target);
    // Named pipes, sockets and devices are not project content.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode) && Skipped(name, depth)) return {};

    base::UniqueFd fd(::openat(src_parent, name.c_str(), kOpenFlags));
    if (!fd) {
      // Swapped for a link since it was examined: copied as the link it is now.
      if (errno == ELOOP) return CopySymlink(src_parent, name, path, dst_parent, target);
      if (errno == ENXIO) return {};  // swapped for a socket
      base::Error err = base::PathError("open", path, base::ErrnoError(errno));
      // A folder that cannot be read is the walk's error, as it stands.
      if (S_ISDIR(st.st_mode)) return err;
      return base::Errorf("open %q: %w", path, err);
    }
    // What was opened is what counts, whatever was there a moment before.
    if (::fstat(fd.get(), &st) != 0) {
      return base::Errorf("stat %q: %w", path,
                          base::PathError("fstat", path, base::ErrnoError(errno)));
    }
    const mode_t perm = st.st_mode & 0777;
    if (S_ISREG(st.st_mode)) return CopyFile(fd.get(), path, dst_parent, name, target, perm);
    if (!S_ISDIR(st.st_mode) || Skipped(name, depth)) return {};
    if (st.st_dev == dst_dev && st.st_ino == dst_ino) {
      return base::Errorf("the copy itself lies inside the source, at %q", path);
    }

    if (::mkdirat(dst_parent, name.c_str(), perm) != 0 && errno != EEXIST) {
      return base::PathError("mkdir", target, base::ErrnoError(errno));
    }
    base::UniqueFd out(::openat(dst_parent, name.c_str(), kOpenFlags | O_DIRECTORY));
    if (!out) return base::PathError("mkdir", target, base::ErrnoError(errno));
    return CopyTree(fd.get(), path, out.get(), target, depth);
  }

  // Skipped: an excluded folder, or one nested too deep, is left out whole.
  bool Skipped(const std::string& name, size_t depth) const {
    return excludes.contains(name) || depth > kMaxCopyDepth;
  }
};

bool IsMissing(int errnum) { return errnum == ENOENT; }

// Inside: path is dir or lies below it, both absolute and clean.
bool Inside(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

// Level is one folder on the way down from the folder being removed.
struct Level {
  std::string name;  // its name in the level above
  dev_t dev;
  ino_t ino;
  std::vector<std::string> pending;  // entries not yet removed
  base::Error first;                 // the first failure met in it
  size_t path_size;                  // the length of its path, for messages
};

// OpenLevel opens a folder by name under parent without following a link
// and starts its level; ENOTDIR or ELOOP when it is no folder (any more).
base::Result<base::UniqueFd> OpenLevel(int parent, const std::string& name, const std::string& path,
                                       std::vector<Level>& levels) {
  base::UniqueFd fd(::openat(parent, name.c_str(), kOpenFlags | O_DIRECTORY));
  if (!fd) return base::ErrnoError(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::PathError("fstat", path, base::ErrnoError(errno));
  base::Result<std::vector<std::string>> names = ReadNames(fd.get(), path);
  levels.push_back({name, st.st_dev, st.st_ino, {}, {}, path.size()});
  if (names.ok()) {
    levels.back().pending = std::move(*names);
    std::reverse(levels.back().pending.begin(), levels.back().pending.end());
  } else {
    levels.back().first = names.error();
  }
  return fd;
}

// ReopenParent opens the folder above the deepest level: through ".." when
// that is still the folder it was (same device and inode), else again by
// name from the top, checking each folder on the way.
base::Result<base::UniqueFd> ReopenParent(int top_parent, int current, const std::string& where,
                                          const std::vector<Level>& levels) {
  const Level& want = levels[levels.size() - 2];
  auto same = [](int fd, const Level& level) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
  };
  base::UniqueFd up(::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (up && same(up.get(), want)) return up;
  base::UniqueFd fd(::openat(top_parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; fd && i + 1 < levels.size(); ++i) {
    fd.reset(::openat(fd.get(), levels[i].name.c_str(), kOpenFlags | O_DIRECTORY));
    if (fd && !same(fd.get(), levels[i])) fd.reset();
  }
  if (!fd) {
    return base::PathError("openat", where,
                           base::Error::New("folder moved while it was being removed"));
  }
  return fd;
}

// RemoveAllAt removes name inside the folder top_parent and everything below
// it, holding a few descriptors whatever the depth: only the folder being
// emptied is open, and the way back up is checked by device and inode.
// Folders are opened with O_NOFOLLOW relative to their parent, so a link (or
// a folder swapped for a link meanwhile) is unlinked, never entered.
base::Error RemoveAllAt(int top_parent, const std::string& name, const std::string& path) {
  if (::unlinkat(top_parent, name.c_str(), 0) == 0 || IsMissing(errno)) return {};
  const int unlink_errno = errno;
  if (unlink_errno != EISDIR && unlink_errno != EPERM && unlink_errno != EACCES) {
    return base::PathError("unlinkat", path, base::ErrnoError(unlink_errno));
  }
  std::vector<Level> levels;
  base::Result<base::UniqueFd> opened = OpenLevel(top_parent, name, path, levels);
  if (!opened.ok()) {
    const int open_errno = base::Errno(opened.error());
    if (IsMissing(open_errno)) return {};
    if (open_errno == ENOTDIR || open_errno == ELOOP) {
      return base::PathError("unlinkat", path, base::ErrnoError(unlink_errno));
    }
    return base::PathError("openat", path, opened.error());
  }
  base::UniqueFd current = std::move(*opened);
  // The path of the folder being emptied, grown and cut in place: building
  // it afresh for every folder would cost the square of the depth.
  std::string where = path;
  for (;;) {
    Level& level = levels.back();
    if (!level.pending.empty()) {
      const std::string child = std::move(level.pending.back());
      level.pending.pop_back();
      if (::unlinkat(current.get(), child.c_str(), 0) == 0 || IsMissing(errno)) continue;
      const int child_errno = errno;
      const size_t level_size = where.size();
      where += '/';
      where += child;
      if (child_errno != EISDIR && child_errno != EPERM && child_errno != EACCES) {
        if (!level.first) {
          level.first = base::PathError("unlinkat", where, base::ErrnoError(child_errno));
        }
        where.resize(level_size);
        continue;
      }
      base::Result<base::UniqueFd> below = OpenLevel(current.get(), child, where, levels);
      if (below.ok()) {
        current = std::move(*below);
        continue;
      }
      const int open_errno = base::Errno(below.error());
      Level& still = levels.back();
      if (!still.first && !IsMissing(open_errno)) {
        still.first = open_errno == ENOTDIR || open_errno == ELOOP
                          ? base::PathError("unlinkat", where, base::ErrnoError(child_errno))
                          : base::PathError("openat", where, below.error());
      }
      where.resize(level_size);
      continue;
    }
    // Emptied (as far as it goes): remove it from the folder above.
    base::Error first = level.first;
    const std::string level_name = level.name;
    int parent_fd = top_parent;
    base::UniqueFd parent;
    if (levels.size() > 1) {
      base::Result<base::UniqueFd> up = ReopenParent(top_parent, current.get(), where, levels);
      if (!up.ok()) return up.error();
      parent = std::move(*up);
      parent_fd = parent.get();
    }
    current.reset();
    base::Error err;
    if (::unlinkat(parent_fd, level_name.c_str(), AT_REMOVEDIR) != 0 && !IsMissing(errno)) {
      err = first ? first : base::PathError("unlinkat", where, base::ErrnoError(errno));
    }
    levels.pop_back();
    if (levels.empty()) return err;
    where.resize(levels.back().path_size);
    if (err && !levels.back().first) levels.back().first = err;
    current = std::move(parent);
  }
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
  // Compared resolved: a destination reached through a link into the source
  // would have the copy walk into its own output.
  if (Inside(base::RealPath(dest), base::RealPath(source))) {
    return base::Errorf("destination %q is inside the source %q", dest, source);
  }

  base::UniqueFd src_fd(::open(source.c_str(), kOpenFlags | O_DIRECTORY));
  if (!src_fd) {
    return base::Errorf("stat source: %w",
                        base::PathError("open", source, base::ErrnoError(errno)));
  }
  if (::fstat(src_fd.get(), &st) != 0) {
    return base::Errorf("stat source: %w",
                        base::PathError("fstat", source, base::ErrnoError(errno)));
  }
  if (base::Error err = base::MkdirAll(dest, st.st_mode & 0777)) return err;
  base::UniqueFd dst_fd(::open(dest.c_str(), kOpenFlags | O_DIRECTORY));
  if (!dst_fd) return base::PathError("open", dest, base::ErrnoError(errno));
  Copier copier{{excludes.begin(), excludes.end()}, {}, {}};
  if (::fstat(dst_fd.get(), &st) != 0) return base::PathError("fstat", dest, base::ErrnoError(errno));
  copier.dst_dev = st.st_dev;
  copier.dst_ino = st.st_ino;
  return copier.CopyTree(src_fd.get(), source, dst_fd.get(), dest, 0);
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
