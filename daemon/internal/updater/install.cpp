/*
 * Replaces the running executable with a released build. Install checks the target, removes stale
 * update files, and creates a temporary file beside the executable. It confirms the build is still
 * the latest and streams the archive into an anonymous file while hashing it. It compares the
 * digest with the published checksum, confirms the build again, extracts the one binary into the
 * temporary file, and renames that file over the target. Permission failures are turned by
 * NotWritable into an error carrying manual download links and a reinstall command built by
 * ShellArg and ReinstallCommand.
 */
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "updater/internal.h"

namespace tv::updater {
namespace {

// Shared by Install's temporary names and RemoveStaleUpdates; changing it in one place leaves
// leftovers the other will not match.
constexpr std::string_view kTempPrefix = ".tessavine-update-";

// "/usr/bin/x" gives "/usr/bin", "/x" gives "/", and a bare "x" gives ".".
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Either errno means the user lacks permission, and both are reported the same way.
bool PermissionDenied(int err) { return err == EACCES || err == EPERM; }

// An unnamed file in the temporary folder, gone with its descriptor.
base::Result<int> AnonymousTempFile() {
  // An empty or unset TMPDIR falls back to /tmp.
  std::string dir = base::Getenv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  // O_TMPFILE makes a file with no name. If it fails, a named file is made with mkostemp and
  // unlinked at once, leaving only the open descriptor.
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = dir + "/.tessavine-download-XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return base::PathError("open", dir, base::ErrnoError(errno));
  unlink(pattern.c_str());
  return fd;
}

// Owns an OpenSSL SHA-256 context. Hex finalizes the digest, so it is called once after all Update
// calls.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// A path of only letters, digits and /._-+ is returned as it is, e.g. /usr/local/bin stays bare.
// Anything else, including the empty string, is single-quoted with each ' written as '"'"', so
// "it's" becomes 'it'"'"'s'.
std::string ShellArg(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    plain = plain && ok;
  }
  if (plain) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Each step runs only if the one before succeeded. --ignore-missing lets the checksum list name
// files that were not downloaded. Only the binary is extracted, its extended attributes are
// cleared on macOS, and it is installed over the target with sudo.
std::string ReinstallCommand(std::string_view goos, std::string_view artifact,
                             std::string_view target) {
  std::string cmd = goos == "darwin"
                        ? "shasum -a 256 --check --ignore-missing checksums.txt"
                        : "sha256sum --check --ignore-missing checksums.txt";
  cmd += " && tar -xzf " + std::string(artifact) + " " + std::string(kBinaryName);
  if (goos == "darwin") cmd += " && xattr -c " + std::string(kBinaryName);
  cmd += " && sudo install " + std::string(kBinaryName) + " " + ShellArg(target);
  return cmd;
}

// Only regular files with the temporary prefix and an mtime older than now minus
// kStaleUpdateTempAge are removed, without following symlinks. Any error just skips the entry.
void RemoveStaleUpdates(const std::string& folder, std::chrono::system_clock::time_point now) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  auto limit = now - kStaleUpdateTempAge;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < limit) unlinkat(dirfd(dir), e->d_name, 0);
  }
  closedir(dir);
}

// Syncing the folder makes a rename in it durable.
base::Error SyncDir(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", folder, base::ErrnoError(errno));
  base::Error err;
  if (fsync(fd) != 0) err = base::PathError("sync", folder, base::ErrnoError(errno));
  close(fd);
  return err;
}

// The chunk that crosses max_bytes is counted but neither hashed nor written. On success the
// caller owns the returned descriptor, rewound to the start; on failure it is closed.
base::Result<Download> DownloadArchive(const base::Context& ctx, const Fetcher& fetcher,
                                       const std::string& url, std::string_view artifact,
                                       int64_t max_bytes) {
  base::Result<int> fd = AnonymousTempFile();
  if (!fd.ok()) return base::Errorf("download %s: %w", artifact, fd.error());
  Download out{*fd, ""};
  Sha256 sum;
  int64_t total = 0;
  bool too_big = false;
  base::Error write_err;
  base::Error err = fetcher.Get(ctx, url, [&](std::string_view chunk) -> base::Error {
    total += static_cast<int64_t>(chunk.size());
    if (total > max_bytes) {
      too_big = true;
      return ErrStopReading;
    }
    sum.Update(chunk);
    write_err = base::WriteAll(out.fd, chunk);
    return write_err;
  });
  auto fail = [&out](base::Error e) -> base::Result<Download> {
    close(out.fd);
    return e;
  };
  // too_big is checked first because ErrStopReading makes Get report success.
  if (too_big) return fail(base::Errorf("download %s exceeds %d bytes", artifact, max_bytes));
  // A write failure comes back from Get as its error too; checking it first gives the "read"
  // wording.
  if (write_err) return fail(base::Errorf("read %s: %w", artifact, write_err));
  // A failure after some bytes arrived is worded as a read error; one before any byte is a
  // download error.
  if (err && total > 0) return fail(base::Errorf("read %s: %w", artifact, err));
  if (err) return fail(base::Errorf("download %s: %w", artifact, err));
  if (lseek(out.fd, 0, SEEK_SET) != 0)
    return fail(base::Errorf("read %s: %w", artifact, base::ErrnoError(errno)));
  out.digest = sum.Hex();
  return out;
}

// Scans the gzip tar for entries whose base::Clean path equals kBinaryName and writes the single
// match to dest_fd, capped at max_bytes. Other entries are skipped, and libarchive warnings are
// tolerated.
base::Error ExtractBinary(int fd, std::string_view artifact, int dest_fd, int64_t max_bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto archive_err = [&]() {
    const char* text = archive_error_string(a.get());
    return base::Errorf("read %s: %w", artifact,
                        base::Error::New(text != nullptr ? text : "archive error"));
  };
  if (archive_read_open_fd(a.get(), fd, 64 << 10) != ARCHIVE_OK) return archive_err();
  bool seen = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return archive_err();
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr || base::Clean(raw) != kBinaryName) {
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) return archive_err();
      continue;
    }
    // A second match, a non-regular entry or a hard link is rejected, so exactly one plain file is
    // written.
    if (seen || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry) != nullptr)
      return base::Errorf("%s does not hold exactly one regular %s file", artifact, kBinaryName);
    seen = true;
    int64_t written = 0;
    char buf[64 << 10];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) return archive_err();
      written += n;
      if (written > max_bytes)
        return base::Errorf("%s in %s exceeds %d bytes", kBinaryName, artifact, max_bytes);
      if (base::Error err = base::WriteAll(dest_fd, std::string_view(buf, n)))
        return base::Errorf("read %s: %w", artifact, err);
    }
  }
  if (!seen) return base::Errorf("%s has no %s binary", artifact, kBinaryName);
  return {};
}

// The download links point at the release being installed; the artifact name is left empty if none
// exists for this platform.
base::Error ChannelUpdater::NotWritable(const std::string& target, std::string_view latest) const {
  std::string artifact = ArtifactName(goos, goarch).value_or("");
  const Source& source = *sources.at(channel);
  return base::Errorf(
      "tessavine cannot replace %s: its location is %w for this user and the updater does not "
      "elevate privileges; download %s and %s into one directory and reinstall from there with: %s",
      target, ErrNotWritable, source.AssetURL(latest, artifact),
      source.AssetURL(latest, kChecksumsFile), ReinstallCommand(goos, artifact, target));
}

base::Error ChannelUpdater::Install(const base::Context& ctx, const Status& status,
                                    const std::string& target) {
  if (base::Error err = Supported()) return err;
  if (status.build.empty())
    return base::Error::New("install: no build to install; check for updates first");
  base::Result<std::string> artifact = ArtifactName(goos, goarch);
  if (!artifact.ok()) return artifact.error();
  struct stat st {};
  if (stat(target.c_str(), &st) != 0)
    return base::Errorf("inspect current executable %s: %w", target,
                        base::PathError("stat", target, base::ErrnoError(errno)));
  if (!S_ISREG(st.st_mode))
    return base::Errorf("current executable is not a regular file: %s", target);
  std::string folder = Dir(target);
  RemoveStaleUpdates(folder, now());

  // The update file beside the executable: closed, and removed unless it
  // replaced the executable.
  std::string tmp_path = folder + "/" + std::string(kTempPrefix) + "XXXXXX";
  // Created before any network work, so an unwritable folder is found early and reported through
  // NotWritable.
  base::UniqueFd tmp_fd(mkostemp(tmp_path.data(), O_CLOEXEC));
  if (!tmp_fd) {
    int err = errno;
    if (PermissionDenied(err)) return NotWritable(target, status.build);
    return base::Errorf("create update beside %s: %w", target,
                        base::PathError("open", tmp_path, base::ErrnoError(err)));
  }
  base::Cleanup remove_tmp([&tmp_path] { unlink(tmp_path.c_str()); });

  const Source& source = *sources.at(channel);
  // The latest build is confirmed both before the download and after it, so a release that changes
  // during the download is not installed.
  if (base::Error err = ConfirmLatest(ctx, source, status.build)) return err;
  base::Result<std::string> expected = ExpectedChecksum(ctx, source, status.build, *artifact);
  if (!expected.ok()) return expected.error();
  base::Result<Download> download = DownloadArchive(
      ctx, *fetcher, source.AssetURL(status.build, *artifact), *artifact, max_download_bytes);
  if (!download.ok()) return download.error();
  base::UniqueFd archive_fd(download->fd);
  if (base::Error err = ConfirmLatest(ctx, source, status.build)) return err;
  // The archive is opened only once its digest is known to be the published one.
  if (download->digest != *expected)
    return base::Errorf("checksum mismatch for %s: got %s, want %s", *artifact, download->digest,
                        *expected);
  if (base::Error err =
          ExtractBinary(archive_fd.get(), *artifact, tmp_fd.get(), max_download_bytes))
    return err;

  // Copies the current executable's permission bits onto the new file.
  if (fchmod(tmp_fd.get(), st.st_mode & 0777) != 0)
    return base::Errorf("set update permissions: %w",
                        base::PathError("chmod", tmp_path, base::ErrnoError(errno)));
  // The new contents reach the disk before the rename makes them the executable.
  if (fsync(tmp_fd.get()) != 0)
    return base::Errorf("sync update: %w",
                        base::PathError("sync", tmp_path, base::ErrnoError(errno)));
  // release() hands the descriptor to close, so UniqueFd will not close it a second time.
  if (close(tmp_fd.release()) != 0)
    return base::Errorf("close update: %w",
                        base::PathError("close", tmp_path, base::ErrnoError(errno)));
  // Because the temporary file sits in the same folder as the target, the rename replaces it in
  // one step.
  if (rename(tmp_path.c_str(), target.c_str()) != 0) {
    int err = errno;
    if (PermissionDenied(err)) return NotWritable(target, status.build);
    return base::Errorf("replace %s: %w", target,
                        base::PathError("rename", tmp_path, base::ErrnoError(err)));
  }
  // After the rename the temporary path no longer names the update, so the cleanup is dropped.
  remove_tmp.Dismiss();
  if (base::Error err = SyncDir(folder)) return base::Errorf("sync executable directory: %w", err);
  return {};
}

}  // namespace tv::updater
