#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // records hold JSON values by value

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/result.h"

// Package zorvane is a stand-in for the Zorvane sandbox tool. Its containers
// are records in the folder named by ZORVANE_FAKE_HOME, and each container's
// agent runs on the host. This header holds that folder: the records, the
// knob files tests drop in, the configuration and the call log.
namespace tv::zorvane {

// Container is one record under containers/<name>.json.
struct Container {
  std::string name;
  std::string tool;
  std::string project_dir;  // the project root
  std::string worktree;     // the linked worktree, "" in the main one
  std::string dir;          // the folder the run was called in; the agent works there
  std::string status;       // "running" or "exited"
  std::string session_name;
  bool background = false;
  base::Json options;  // option name to value, as resolved at the run
  std::vector<std::string> agent_args;
  std::vector<std::pair<std::string, std::string>> env;  // the --pass-env values
  std::string run_id;  // changes with every run, so a late agent end of an
                       // earlier run leaves a new run alone
  int64_t started_ns = 0;
  struct Agent {
    pid_t pid = 0;
    int64_t start = 0;  // the process's start time, against reused pids
  };
  std::vector<Agent> agents;  // agent processes now running for it
};

base::Json ToJson(const Container& c);
base::Result<Container> ContainerFromJson(const base::Json& j);

// Home is the state folder. Every call reads the knobs afresh.
class Home {
 public:
  // Open reads ZORVANE_FAKE_HOME; errors when it is unset or cannot be made.
  static base::Result<Home> Open();

  const std::filesystem::path& path() const { return path_; }

  // Knob gives the text of a knob file (relative path), or nullopt when absent.
  std::optional<std::string> Knob(const std::string& rel) const;

  // Lock takes the folder's exclusive lock until the returned fd closes.
  base::Result<base::UniqueFd> Lock() const;

  // Load reads one container record; nullopt when there is none.
  base::Result<std::optional<Container>> Load(const std::string& name) const;
  // LoadAll reads every record, oldest run first.
  base::Result<std::vector<Container>> LoadAll() const;
  // Save replaces the record (temporary file and rename).
  base::Error Save(const Container& c) const;

  // LogCall appends one line of working folder and arguments to calls.log.
  void LogCall(const std::string& dir, const std::vector<std::string>& args) const;

  // Config reads config.json ({} when absent).
  base::Result<base::Json> Config() const;

 private:
  explicit Home(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// WriteReplacing writes data to path through a temporary file and a rename.
base::Error WriteReplacing(const std::filesystem::path& path, std::string_view data);

// ProcessStart gives a process's start time (clock ticks since boot), 0 when
// it is gone.
int64_t ProcessStart(pid_t pid);

}  // namespace tv::zorvane
