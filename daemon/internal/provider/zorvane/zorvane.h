#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonutil.h"
#include "base/result.h"
#include "provider/zorvane/sandboxschema/sandboxschema.h"

// Package zorvane drives the outside container-sandbox tool "zorvane": every
// container operation of the sandbox provider is one run of it. The driver
// finds the tool on PATH, checks that it speaks the output contract, reads
// its JSON answers into records and turns its progress output into lines.
// It keeps no session state.
namespace tv::provider::zorvane {

// The tool's name, first in every error of the driver.
inline constexpr const char* kToolName = "zorvane";

inline constexpr std::chrono::seconds kCmdTimeout{30};     // each call but Run and OpenIDE
inline constexpr std::chrono::minutes kRunTimeout{45};     // Run overall
inline constexpr std::chrono::minutes kRunIdleTimeout{5};  // Run without an output line
inline constexpr int kRunErrTailLines = 20;                // stderr lines kept for Run's error
inline constexpr size_t kMaxOutputLine = 8192;             // an output line is cut here
inline constexpr size_t kMaxExecOutput = 1048576;          // most bytes ExecOutput accepts
inline constexpr size_t kMaxIDEStderr = 4096;              // IDE stderr kept for the log

// The variable the contract check names with "--pass-env +NAME".
inline constexpr const char* kContractProbe = "TESSAVINE_CONTRACT_PROBE";

// Container is one container as the tool lists it.
struct Container {
  std::string name;         // the container name; the provider's session ID
  std::string tool;         // the tool profile it runs
  std::string directory;    // "worktree" when set, else "projectDir"
  std::string project_dir;  // "projectDir"
  std::string status;       // "running", "dead", "exited", "removing", ...
  std::string session_name;
  bool background = false;
  // Option name to the raw value the container started with; absent when
  // the listing has no "options" or null.
  std::optional<std::map<std::string, base::RawJson>> options;

  bool operator==(const Container&) const = default;
};

// The records file keeps a Container under its field names ("Name", ...).
base::Json ToJson(const Container& c);
base::Result<Container> ContainerFromJson(const base::Json& json);

// Tool is one enabled tool profile.
struct Tool {
  std::string name;
  std::string label;  // the display name, else the name

  bool operator==(const Tool&) const = default;
};

// kDefaultTool is the tool profile a session uses when the tool lists none
// and when a launch names none.
inline constexpr const char* kDefaultTool = "claude";

// RunOpts describes one "run" or "continue" call.
struct RunOpts {
  std::string tool;          // "--tool" when not empty
  std::string session_name;  // "--name" when not empty
  bool background = false;   // "--background"
  bool continue_run =
      false;  // the verb "continue" (the agent's last conversation) instead of "run"
  std::vector<std::string> tool_args;       // the agent CLI's own arguments, after "--"
  std::map<std::string, std::string> env;   // added to the tool's environment, named by --pass-env
  std::vector<std::string> sensitive_dirs;  // "--add-sensitive-dir"
  std::vector<std::string> extra_flags;     // sandbox flags, as they are
  // Progress receives each output line; it may be called from two threads at once.
  std::function<void(const std::string&)> progress;

  // SessionFlags: "--pass-env" "+KEY" per Env key in byte order, then
  // "--add-sensitive-dir" D per folder, then the extra flags. Values never
  // appear here: they travel in the environment only.
  std::vector<std::string> SessionFlags() const;
};

// ResolvedConfig is the tool's answer to "config --json".
struct ResolvedConfig {
  sandboxschema::EffectiveConfig options;
  bool valid = false;
  std::string error;  // the tool's reason when not valid
};

// CLI is the provider's only road to the tool. Every call runs one child of
// its own and may run on many threads at once. Errors begin with the tool's
// name and the sub-command; texts ending "update Zorvane" mark a tool that
// does not speak the expected contract.
class CLI {
 public:
  virtual ~CLI() = default;

  // AttachCommand is the argument list that attaches to container (the host
  // bridge runs it in its pseudo-terminal).
  virtual std::vector<std::string> AttachCommand(const std::string& container) = 0;
  // Available looks the tool up on PATH and checks its contract; no error
  // means the tool is there and usable (the error is the reason it is not).
  virtual base::Error Available(const base::Context& ctx) = 0;
  virtual base::Result<ResolvedConfig> Config(const base::Context& ctx,
                                              const std::string& project_dir,
                                              const std::string& tool,
                                              const std::vector<std::string>& flags) = 0;
  // ExecOutput runs argv in the session's container on a new pseudo-terminal
  // and returns the raw bytes it printed (at most kMaxExecOutput).
  virtual base::Result<std::string> ExecOutput(const base::Context& ctx,
                                               const std::string& project_dir,
                                               const std::string& session_name,
                                               const std::string& tool,
                                               const std::vector<std::string>& argv) = 0;
  virtual base::Result<std::vector<sandboxschema::Feature>> Features(
      const base::Context& ctx, const std::string& project_dir) = 0;
  // ListAllSessions includes stopped containers; ListSessions only running ones.
  virtual base::Result<std::vector<Container>> ListAllSessions(const base::Context& ctx,
                                                               const std::string& project_dir) = 0;
  virtual base::Result<std::vector<Container>> ListSessions(const base::Context& ctx,
                                                            const std::string& project_dir) = 0;
  // OpenIDE starts the IDE profile ide on container, in dir, and returns once
  // it has started; it runs without a time limit (ctx is not used).
  virtual base::Error OpenIDE(const base::Context& ctx, const std::string& dir,
                              const std::string& ide, const std::string& container) = 0;
  // Run starts a container and returns its name.
  virtual base::Result<std::string> Run(const base::Context& ctx, const std::string& project_dir,
                                        const RunOpts& opts) = 0;
  virtual base::Error Stop(const base::Context& ctx, const std::string& container_name) = 0;
  // Tools lists the enabled tool profiles; an empty list is no error.
  virtual base::Result<std::vector<Tool>> Tools(const base::Context& ctx) = 0;
};

// RealCLI runs the real tool.
class RealCLI final : public CLI {
 public:
  std::vector<std::string> AttachCommand(const std::string& container) override;
  base::Error Available(const base::Context& ctx) override;
  base::Result<ResolvedConfig> Config(const base::Context& ctx, const std::string& project_dir,
                                      const std::string& tool,
                                      const std::vector<std::string>& flags) override;
  base::Result<std::string> ExecOutput(const base::Context& ctx, const std::string& project_dir,
                                       const std::string& session_name, const std::string& tool,
                                       const std::vector<std::string>& argv) override;
  base::Result<std::vector<sandboxschema::Feature>> Features(
      const base::Context& ctx, const std::string& project_dir) override;
  base::Result<std::vector<Container>> ListAllSessions(const base::Context& ctx,
                                                       const std::string& project_dir) override;
  base::Result<std::vector<Container>> ListSessions(const base::Context& ctx,
                                                    const std::string& project_dir) override;
  base::Error OpenIDE(const base::Context& ctx, const std::string& dir, const std::string& ide,
                      const std::string& container) override;
  base::Result<std::string> Run(const base::Context& ctx, const std::string& project_dir,
                                const RunOpts& opts) override;
  base::Error Stop(const base::Context& ctx, const std::string& container_name) override;
  base::Result<std::vector<Tool>> Tools(const base::Context& ctx) override;

  // When positive they replace Run's overall and idle limits (for tests);
  // set them before the first call.
  base::Duration run_timeout_override{0};
  base::Duration run_idle_timeout_override{0};
  // The clock that ages a failed contract check (tests replace it before the
  // first call).
  std::function<base::Clock::time_point()> now = [] { return base::Clock::now(); };

 private:
  // The file a contract check read.
  struct BinaryIdentity {
    std::string path;
    int64_t mod_time = 0;  // nanoseconds since the Unix epoch
    int64_t size = 0;
    bool operator==(const BinaryIdentity&) const = default;
  };
  struct ContractCheck {
    std::optional<BinaryIdentity> binary;
    base::Error err;      // empty: passed
    bool failed = false;  // the tool failed to run or exited non-zero
    base::Clock::time_point at;
  };

  std::string binary();
  base::Error CheckContract(const base::Context& ctx, const std::string& path);
  // RunContractCheck runs the tool's config --json; a check cut off by ctx
  // has no binary, so it is not remembered.
  ContractCheck RunContractCheck(const base::Context& ctx, const std::string& path,
                                 const BinaryIdentity& id);
  base::Result<std::string> RunJson(const base::Context& ctx, const std::string& dir,
                                    std::vector<std::string> args, const char* label);
  base::Result<std::vector<Container>> Ps(const base::Context& ctx, const std::string& project_dir,
                                          bool all);

  std::mutex path_mu_;
  std::string binary_path_;  // guarded by path_mu_
  std::mutex check_mu_;
  std::condition_variable_any check_cv_;  // with check_mu_: a check ended
  bool checking_ = false;                 // guarded by check_mu_: a check runs the tool now
  ContractCheck checked_;                 // guarded by check_mu_
};

// NewCLI gives a RealCLI with no path, no check and no overrides.
std::unique_ptr<RealCLI> NewCLI();

}  // namespace tv::provider::zorvane
