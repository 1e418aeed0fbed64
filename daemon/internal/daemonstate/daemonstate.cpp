#include "daemonstate/daemonstate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "daemonstate/folder_lock.h"
#include "persist/persist.h"

namespace tv::daemonstate {
base::Json ToJson(const State& s) {
  base::Json j = base::Json::object();
  j["address"] = s.address;
  j["pid"] = s.pid;
  j["version"] = s.version;
  j["startedAt"] = s.started_at.FormatRFC3339Nano();
  if (!s.state_path.empty()) j["statePath"] = s.state_path;
  if (!s.token.empty()) j["token"] = s.token;
  return j;
}

base::Result<State> StateFromJson(const base::Json& j) {
  State s;
  base::JsonReader r(j);
  r.Read("address", s.address)
      .Read("pid", s.pid)
      .Read("version", s.version)
      .Read("startedAt", s.started_at)
      .Read("statePath", s.state_path)
      .Read("token", s.token);
  if (base::Error err = r.Finish()) return err;
  return s;
}

base::Result<std::string> Path() {
  base::Result<std::string> dir = persist::DefaultDir();
  if (!dir.ok()) return dir.error();
  return base::Join(*dir, "daemon.json");
}

base::Error MakeDataDir(const std::string& dir) {
  std::vector<std::string> missing;
  for (std::string at = dir;; at = base::Dir(at)) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    missing.push_back(at);
    if (base::Dir(at) == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const mode_t mode = *it == dir ? 0700 : 0755;
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: theirs
      return base::PathError("mkdir", *it, base::ErrnoError(errno));
    }
    ::chmod(it->c_str(), mode);  // mkdir's mode passed through the umask
  }
  return {};
}

base::Error Write(const State& s) {
  base::Result<std::string> path = Path();
  if (!path.ok()) return path.error();
  const std::string dir = base::Dir(*path);
  if (base::Error err = MakeDataDir(dir)) return err;
  const std::string data = base::DumpJson(ToJson(s), 2) + "\n";

  // Created 0600 from the start: the token is never readable by others, not
  // even for the moment before a chmod.
  base::Result<base::TempFile> created = base::CreateTemp(dir, "daemon-", ".json.tmp");
  if (!created.ok()) return created.error();
  base::UniqueFd fd = std::move(created->fd);
  const std::string tmp = created->path;
  base::Cleanup remove_tmp([&tmp] { ::unlink(tmp.c_str()); });

  if (base::Error err = base::WriteAll(fd.get(), data)) {
    return base::PathError("write", tmp, err);
  }
  // The creation mode passed through the umask; make it exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) {
    return base::PathError("chmod", tmp, base::ErrnoError(errno));
  }
  if (::close(fd.release()) != 0) return base::PathError("close", tmp, base::ErrnoError(errno));
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    base::Error cause = base::ErrnoError(errno);
    return base::Errorf("rename %s %s: %w", tmp, *path, cause);
  }
  remove_tmp.Dismiss();
  return {};
}

base::Result<State> Read() {
  base::Result<std::string> path = Path();
  if (!path.ok()) return path.error();
  base::Result<std::string> data = base::ReadFile(*path);
  if (!data.ok()) return data.error();
  base::Result<base::Json> json = base::ParseJsonStrict(*data);
  if (!json.ok()) return base::Errorf("parsing %s: %w", *path, json.error());
  base::Result<State> state = StateFromJson(*json);
  if (!state.ok()) return base::Errorf("parsing %s: %w", *path, state.error());
  return state;
}

base::Error Remove() {
  base::Result<std::string> path = Path();
  if (!path.ok()) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::PathError("remove", *path, base::ErrnoError(errno));
  }
  return {};
}

base::Error RemoveIfNamed(int pid) {
  base::Result<State> current = Read();
  if (!current.ok() || current->pid != pid) return {};
  return Remove();
}

// The state letter follows the name, which may hold spaces and parentheses,
// so it is read after the last ')'.
char ProcState(int pid) {
  if (pid <= 0) return 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return 0;
  // The name takes at most 64 bytes (a kernel worker's): the state comes
  // well within the first 512.
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return 0;
  const std::string_view stat(buf, static_cast<size_t>(n));
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  // EPERM: it exists; we may just not signal it.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // One that has exited stays until its parent reaps it, which a parent may
  // never do. Without /proc nothing more is known: alive.
  const char state = ProcState(pid);
  return state != 'Z' && state != 'X';
}

}  // namespace tv::daemonstate
