/*
 * Keeps the fake's state as files under the folder ZORVANE_FAKE_HOME names: one JSON record per
 * container in containers/, knob files that tests drop in, config.json, a .lock file and an
 * appended calls.log. ToJson and ContainerFromJson convert records to and from JSON. Load and
 * LoadAll read records, and Save writes one through WriteReplacing, so a reader sees either the
 * old file or the new one, whole. Callers hold the descriptor Lock returns around a Load, change
 * and Save, since Save takes no lock itself. ProcessStart reads a pid's start time from /proc, so
 * a recorded agent can be told apart from a later process that reuses its pid.
 */
#include "zorvane/home.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/jsonutil.h"
#include "base/strings.h"

namespace tv::zorvane {
namespace {

namespace fs = std::filesystem;

// Each pair becomes one key of the object; if a key appears twice, the later value overwrites the
// earlier one.
base::Json EnvToJson(const std::vector<std::pair<std::string, std::string>>& env) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : env) j[k] = v;
  return j;
}

}  // namespace

// A record whose options are not an object, such as a default-constructed null, is written with {}
// instead. Each agent becomes an object holding pid and start.
base::Json ToJson(const Container& c) {
  base::Json agents = base::Json::array();
  for (const Container::Agent& a : c.agents) agents.push_back({{"pid", a.pid}, {"start", a.start}});
  return {{"name", c.name},
          {"tool", c.tool},
          {"projectDir", c.project_dir},
          {"worktree", c.worktree},
          {"dir", c.dir},
          {"status", c.status},
          {"sessionName", c.session_name},
          {"background", c.background},
          {"options", c.options.is_object() ? c.options : base::Json::object()},
          {"agentArgs", c.agent_args},
          {"env", EnvToJson(c.env)},
          {"runId", c.run_id},
          {"startedNs", c.started_ns},
          {"agents", agents}};
}

// Only "name" is required; every other key falls back to an empty or zero default. A key of the
// wrong type, such as a non-string env value, throws, and the throw comes back as a "container
// record: ..." error.
base::Result<Container> ContainerFromJson(const base::Json& j) {
  Container c;
  try {
    c.name = j.at("name").get<std::string>();
    c.tool = j.value("tool", "");
    c.project_dir = j.value("projectDir", "");
    c.worktree = j.value("worktree", "");
    c.dir = j.value("dir", "");
    c.status = j.value("status", "");
    c.session_name = j.value("sessionName", "");
    c.background = j.value("background", false);
    c.options = j.value("options", base::Json::object());
    c.agent_args = j.value("agentArgs", std::vector<std::string>{});
    const base::Json env = j.value("env", base::Json::object());
    for (const auto& [k, v] : env.items()) c.env.emplace_back(k, v.get<std::string>());
    c.run_id = j.value("runId", "");
    c.started_ns = j.value("startedNs", int64_t{0});
    const base::Json agents = j.value("agents", base::Json::array());
    for (const base::Json& a : agents)
      c.agents.push_back({a.at("pid").get<pid_t>(), a.at("start").get<int64_t>()});
  } catch (const base::Json::exception& e) {
    return base::Errorf("container record: %s", e.what());
  }
  return c;
}

// Creates containers/ and any missing parents with mode 0755, so Load, LoadAll and Save can assume
// the folder exists.
base::Result<Home> Home::Open() {
  std::string dir = base::Getenv("ZORVANE_FAKE_HOME");
  if (dir.empty()) return base::Error::New("ZORVANE_FAKE_HOME is not set");
  if (base::Error err = base::MkdirAll(fs::path(dir) / "containers", 0755)) return err;
  return Home(dir);
}

// Any read failure gives nullopt, not just a missing file. The text comes back untrimmed, so
// callers that want a bare value pass it through Trimmed.
std::optional<std::string> Home::Knob(const std::string& rel) const {
  base::Result<std::string> text = base::ReadFile(path_ / rel);
  if (!text.ok()) return std::nullopt;
  return *text;
}

// Blocks until the exclusive flock is granted and retries when a signal interrupts the wait. Two
// callers on the same home folder therefore take turns through each Load, change and Save.
base::Result<base::UniqueFd> Home::Lock() const {
  base::UniqueFd fd(open((path_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::Errorf("lock: %w", base::ErrnoError(errno));
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Errorf("lock: %w", base::ErrnoError(errno));
  }
  return fd;
}

// A name that is refused here gives "no record", not an error. A missing file also gives "no
// record", while any other read failure, bad JSON or bad record gives an error.
base::Result<std::optional<Container>> Home::Load(const std::string& name) const {
  // Names reach here from the command line: no path tricks.
  if (name.empty() || name.find('/') != std::string::npos || name.starts_with("."))
    return std::optional<Container>();
  base::Result<std::string> text = base::ReadFile(path_ / "containers" / (name + ".json"));
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::optional<Container>();
    return text.error();
  }
  base::Result<base::Json> j = base::ParseJson(*text);
  if (!j.ok()) return j.error();
  base::Result<Container> c = ContainerFromJson(*j);
  if (!c.ok()) return c.error();
  return std::optional<Container>(std::move(*c));
}

// Loads each file in turn, so one unreadable or malformed record fails the whole listing. A file
// that disappears between listing and loading is skipped, because Load then reports no record.
base::Result<std::vector<Container>> Home::LoadAll() const {
  std::vector<Container> all;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(path_ / "containers", ec)) {
    const std::string file = e.path().filename().string();
    // Dot files, including WriteReplacing's temporary files, are skipped; removing the five
    // characters of ".json" leaves the container name.
    if (!file.ends_with(".json") || file.starts_with(".")) continue;
    base::Result<std::optional<Container>> c = Load(file.substr(0, file.size() - 5));
    if (!c.ok()) return c.error();
    if (*c) all.push_back(std::move(**c));
  }
  // The iterator reports a failure to open or read the folder through ec, which is checked only
  // after the loop.
  if (ec) return base::Errorf("listing containers: %s", ec.message());
  // Sorts by started_ns and breaks ties by name, so records are listed from the oldest run to the
  // newest.
  std::sort(all.begin(), all.end(), [](const Container& a, const Container& b) {
    return a.started_ns != b.started_ns ? a.started_ns < b.started_ns : a.name < b.name;
  });
  return all;
}

base::Error Home::Save(const Container& c) const {
  return WriteReplacing(path_ / "containers" / (c.name + ".json"), base::DumpJson(ToJson(c), 2));
}

// If calls.log cannot be opened, the call goes unlogged and no error is reported.
void Home::LogCall(const std::string& dir, const std::vector<std::string>& args) const {
  base::Json line = {{"dir", dir}, {"args", args}};
  base::UniqueFd fd(
      open((path_ / "calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  // One write of a whole line: appends from concurrent calls never interleave.
  if (fd) (void)base::WriteAll(fd.get(), base::DumpJson(line) + "\n");
}

// A missing file gives {}. Text that does not parse, or parses to something other than an object,
// gives an error.
base::Result<base::Json> Home::Config() const {
  std::optional<std::string> text = Knob("config.json");
  if (!text) return base::Json::object();
  base::Result<base::Json> j = base::ParseJson(*text);
  if (!j.ok()) return base::Errorf("config.json: %w", j.error());
  if (!j->is_object()) return base::Error::New("config.json: not an object");
  return *j;
}

// The temporary file sits in the destination's own folder, so the rename stays on one filesystem
// and replaces the target in one step. Its random suffix keeps two concurrent writers from sharing
// a temporary file. If the rename fails, the temporary file is removed.
base::Error WriteReplacing(const fs::path& path, std::string_view data) {
  const fs::path tmp =
      path.parent_path() / ("." + path.filename().string() + "." + base::RandomHex(6) + ".tmp");
  if (base::Error err = base::WriteFile(tmp, data)) return err;
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::Errorf("replacing %s: %w", path.string(), base::ErrnoError(e));
  }
  return {};
}

// Gives 0 when the stat file cannot be read, has no ')' or has too few fields. It also gives 0 for
// an ended process that still has an entry.
int64_t ProcessStart(pid_t pid) {
  base::Result<std::string> stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields = base::Fields(std::string_view(*stat).substr(close + 1));
  // Field 22 of the file is the start time; fields[0] here is field 3.
  if (fields.size() < 20) return 0;
  // fields[0] is the state letter, and Z or X means the process has already ended.
  if (fields[0] == "Z" || fields[0] == "X") return 0;
  base::Result<int64_t> start = base::ParseInt(fields[19], 10, 64);
  return start.ok() ? *start : 0;
}

}  // namespace tv::zorvane
