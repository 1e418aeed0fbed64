#pragma once

// Helpers shared by the tests of package local.

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentmodel/agentmodel.h"
#include "agentspec/agentspec.h"
#include "base/context.h"
#include "provider/local/local.h"
#include "terminal/terminal.h"

namespace tv::provider::local::testing {

// BuildDir is $TV_BUILD_DIR under CTest, else found from this program's place.
std::string BuildDir();

// Proc is one process of this machine.
struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::vector<std::string> argv;
};
std::vector<Proc> Processes();
// ProcFile reads /proc/<pid>/<name> ("" when it cannot).
std::string ProcFile(pid_t pid, const std::string& name);
// BridgesAt lists the bridge processes serving sock.
std::vector<Proc> BridgesAt(const std::string& sock);
// AgentOf is the agent process a bridge runs, when there is one.
std::optional<Proc> AgentUnder(pid_t bridge);

// Agents is a fixed agent list.
class FixedAgents final : public agentspec::Source {
 public:
  explicit FixedAgents(std::vector<agentspec::Agent> agents) : agents_(std::move(agents)) {}
  std::optional<agentspec::Agent> Agent(std::string_view id) const override;
  std::vector<agentspec::Agent> Agents() const override { return agents_; }

 private:
  std::vector<agentspec::Agent> agents_;
};

// Models is a fixed model catalog.
class FixedModels final : public agentmodel::Catalog {
 public:
  explicit FixedModels(std::map<std::string, std::vector<std::string>> models)
      : models_(std::move(models)) {}
  std::vector<std::string> Models(std::string_view agent) const override;

 private:
  std::map<std::string, std::vector<std::string>> models_;
};

// Launches records the windows a provider would open.
struct Launches {
  struct Window {
    std::vector<std::string> cmd;
    std::string title;
  };
  std::mutex mu;
  std::vector<Window> windows;
};
class RecordingLauncher final : public terminal::Launcher {
 public:
  explicit RecordingLauncher(std::shared_ptr<Launches> into) : into_(std::move(into)) {}
  base::Error Launch(const base::Context& ctx, const std::vector<std::string>& cmd,
                     std::string_view title) override;

 private:
  std::shared_ptr<Launches> into_;
};

// CountingRuntime passes every call to the host runtime and counts some. A
// state gate, when armed, holds State calls until that many are waiting;
// FailStops makes that many Stop calls fail without stopping anything.
class CountingRuntime final : public Runtime,
                              public LocationRecorder,
                              public ExitRecorder,
                              public BridgeFolder {
 public:
  explicit CountingRuntime(hostbridge::Runtime rt) : host_(std::move(rt)) {}

  int starts() const;
  int outputs() const;
  void ArmStateGate(int callers);
  void FailStops(int count);

  std::vector<std::string> AttachCommand(const std::string& target) override;
  base::Error Available(const base::Context& ctx, const std::string& binary) override;
  base::Result<std::string> Output(const base::Context& ctx,
                                   const std::vector<std::string>& argv) override;
  base::Error Probe(const base::Context& ctx, const std::string& target) override;
  base::Error SendInput(const base::Context& ctx, const std::string& target,
                        const std::string& text) override;
  base::Error SendKey(const base::Context& ctx, const std::string& target,
                      const std::string& key) override;
  base::Error Start(const base::Context& ctx, const std::string& target, const std::string& dir,
                    const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env) override;
  base::Result<detect::Result> State(const base::Context& ctx, const std::string& rule_set_id,
                                     const std::string& target) override;
  base::Error Stop(const base::Context& ctx, const std::string& target) override;
  std::vector<std::string> AttachCommandAt(const std::string& location) override;
  std::string LocateElsewhere(const base::Context& ctx, const std::string& target,
                              const std::string& recorded) override;
  std::string Location(const std::string& target) override;
  base::Error StopAt(const base::Context& ctx, const std::string& location) override;
  std::optional<sbridge::Exit> LastExit(const std::string& target,
                                        const std::string& sock) override;
  std::vector<hostbridge::FolderSocket> Bridges() override;
  std::vector<std::string> SocketsOf(const std::string& target) override;

 private:
  HostRuntime host_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int starts_ = 0;     // guarded by mu_
  int outputs_ = 0;    // guarded by mu_
  int gate_ = 0;       // guarded by mu_; State calls still to hold
  int gate_seen_ = 0;  // guarded by mu_
  int fail_stops_ = 0;  // guarded by mu_
};

}  // namespace tv::provider::local::testing
