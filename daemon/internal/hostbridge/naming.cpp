/*
 * Works out where bridge sockets and their exit records live for one state base and target, and
 * which of those sockets a bridge is serving right now. NewFor hashes the absolute state base into
 * a run directory, the current layout, and an earlier directory. Current socket names are a 12-hex
 * digest of the target; earlier ones are the raw target plus ".sock". Sock uses an earlier-layout
 * socket only while something listens on it, and otherwise the current path. Listening scans both
 * directories for sockets that answer. RunEnv holds the environment inputs, so tests can work out
 * the layout for any system.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/hostos.h"
#include "base/strings.h"
#include "hostbridge/hostbridge.h"

namespace tv::hostbridge {

// Only ASCII letters, digits, '.', '_' and '-' are allowed, so any non-ASCII byte fails. "..."
// passes, because only "." and ".." are refused by name.
bool ValidTarget(std::string_view target) {
  if (target.empty() || target == "." || target == "..") return false;
  for (char c : target) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

RunEnv RunEnv::Current() {
  RunEnv env;
  env.system = std::string(base::kHostOS);
  env.xdg_runtime_dir = base::Getenv("XDG_RUNTIME_DIR");
  base::Result<std::string> home = base::HomeDir();
  if (home.ok()) env.home = *home;
  env.temp_dir = base::Getenv("TMPDIR");
  // TMPDIR that is unset or empty falls back to /tmp.
  if (env.temp_dir.empty()) env.temp_dir = "/tmp";
  return env;
}

// These are the first 12 hex characters of the SHA-256, which is 48 bits.
std::string Digest12(std::string_view s) { return base::SHA256Hex(s).substr(0, 12); }

// XDG_RUNTIME_DIR comes first, then HOME/.local/state, then the temp directory. The hash keeps
// different state bases apart.
std::string NamespacedRunDir(const RunEnv& env, std::string_view abs_base) {
  std::string name = "tessavine-" + Digest12(abs_base);
  if (!env.xdg_runtime_dir.empty()) return base::Join(env.xdg_runtime_dir, name);
  if (!env.home.empty()) return base::Join(env.home, ".local", "state", name);
  return base::Join(env.temp_dir, name);
}

std::string RunDirFor(const RunEnv& env, std::string_view abs_base) {
  // Only darwin without a runtime directory keeps sockets under "<base>/run". In every other case
  // the run and earlier directories are the same path.
  if (env.system == "darwin" && env.xdg_runtime_dir.empty()) return base::Join(abs_base, "run");
  return NamespacedRunDir(env, abs_base);
}

std::string SocketName(std::string_view target) { return Digest12(target) + ".sock"; }

std::string ExitFile(std::string_view sock) {
  // Only a final ".sock" is removed: "/run/x/abc.sock" becomes "/run/x/abc.exit.json", and a path
  // without it simply gets ".exit.json" added.
  return std::string(base::TrimSuffix(sock, ".sock")) + ".exit.json";
}

// This is the older, unhashed directory shared by every state base, chosen with the same order of
// precedence as the namespaced one.
std::string LegacyRunDir(const RunEnv& env) {
  if (!env.xdg_runtime_dir.empty()) return base::Join(env.xdg_runtime_dir, "tessavine");
  if (!env.home.empty()) return base::Join(env.home, ".local", "state", "tessavine", "run");
  return base::Join(env.temp_dir, "tessavine-bridge");
}

Runtime New(std::string_view state_base) { return NewFor(state_base, RunEnv::Current()); }

Runtime NewFor(std::string_view state_base, const RunEnv& env) {
  base::Result<std::string> abs = base::Abs(state_base);
  // If Abs fails, the base is hashed exactly as it was given.
  std::string base_dir = abs.ok() ? *abs : std::string(state_base);
  Runtime r;
  r.run_dir_ = RunDirFor(env, base_dir);
  r.earlier_dir_ = NamespacedRunDir(env, base_dir);
  // BindAdvice reads this flag and adds its hint only when sockets live outside a runtime
  // directory.
  r.in_runtime_dir_ = !env.xdg_runtime_dir.empty();
  r.states_ = Runtime::NewStateCache();
  return r;
}

// Returns a changed copy, and the receiver is left as it was.
Runtime Runtime::WithExe(std::string exe) const {
  Runtime r = *this;
  r.exe_ = std::move(exe);
  return r;
}

Runtime Runtime::WithReadyTimeout(base::Duration timeout) const {
  Runtime r = *this;
  r.ready_timeout_ = timeout;
  return r;
}

std::string Runtime::NewSock(std::string_view target) const {
  return base::Join(run_dir_, SocketName(target));
}

std::string Runtime::EarlierSock(std::string_view target) const {
  return base::Join(earlier_dir_, std::string(target) + ".sock");
}

std::string Runtime::Sock(std::string_view target) const {
  // Only a safe name may reach the unhashed layouts: it becomes a file name.
  if (ValidTarget(target)) {
    std::string earlier = EarlierSock(target);
    struct stat st;
    // lstat first skips the listener probe when no file is there. Without a listener, the current
    // layout is used.
    if (::lstat(earlier.c_str(), &st) == 0 && sbridge::Listening(earlier, kListenTimeout))
      return earlier;
  }
  return NewSock(target);
}

std::string Runtime::Location(std::string_view target) const { return Sock(target); }

std::vector<std::string> Runtime::SocketsOf(std::string_view target) const {
  std::vector<std::string> out = {NewSock(target)};
  // An invalid target only ever has the hashed socket path.
  if (ValidTarget(target)) out.push_back(EarlierSock(target));
  return out;
}

std::vector<FolderSocket> Runtime::Listening() const {
  std::vector<FolderSocket> out;
  std::vector<std::string> dirs = {run_dir_};
  // When both layouts share one directory, it is scanned only once.
  if (earlier_dir_ != run_dir_) dirs.push_back(earlier_dir_);
  for (const std::string& dir : dirs) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) continue;
    base::Cleanup close_listing([listing] { ::closedir(listing); });
    while (const dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (!name.ends_with(".sock")) continue;
      struct stat st {};
      // With AT_SYMLINK_NOFOLLOW, symlinks and any entry that is not a socket are skipped.
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISSOCK(st.st_mode)) {
        continue;
      }
      std::string path = base::Join(dir, std::string(name));
      if (!sbridge::Listening(path, kListenTimeout)) continue;  // a file nobody serves
      // The socket's status-change time is recorded with each path that answers.
      out.push_back({std::move(path), base::Time::FromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec)});
    }
  }
  return out;
}

}  // namespace tv::hostbridge
