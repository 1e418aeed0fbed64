#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentmodel/agentmodel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "detect/detect.h"
#include "domain/domain.h"
#include "provider/contract.h"
#include "provider/helpers.h"
#include "provider/zorvane/choice.h"
#include "provider/zorvane/inventory.h"
#include "provider/zorvane/options.h"
#include "provider/zorvane/records.h"
#include "provider/zorvane/restart.h"
#include "provider/zorvane/sampling.h"
#include "provider/zorvane/zorvane.h"
#include "sbridge/sbridge.h"
#include "terminal/terminal.h"

namespace tv::store {
class Store;
}
namespace tv::agentspec {
class Source;
struct Agent;
}

// The sandbox session provider: the provider the daemon registers, built on
// the session records (records.h), the sampling of their bridges
// (sampling.h), the launch options (options.h), settings restarts
// (restart.h) and the inventory of the tool's containers (inventory.h).
namespace tv::provider::zorvane {

inline constexpr const char* kProviderID = "zorvane";
inline constexpr const char* kProviderLabel = "Orvenda Zorvane";

// FolderPaths compares folders, resolving absolute ones to their real path
// once between calls of Forget.
class FolderPaths {
 public:
  bool Same(const std::string& dir, const std::string& other);
  void Forget();

 private:
  std::string Resolve(const std::string& path);

  std::mutex mu_;
  std::optional<std::map<std::string, std::string>> resolved_;  // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_: Forget calls so far
};

namespace testing {
class ProviderPeer;
}

// Provider is the sandbox session provider. The store, catalogs and
// settings are injected once while the daemon assembles itself, before any
// concurrent use.
class Provider : public SessionProvider,
                 public SettingsHolder,
                 public StoreAware,
                 public ModelCatalogAware,
                 public AgentSpecAware,
                 public ShellOpener,
                 public Prompter,
                 public Watcher,
                 public OptionSchemaProvider,
                 public LaunchObserver,
                 public WatchedDiscoverer,
                 public SessionStartStopper,
                 public SessionRestarter,
                 public ContinueRefuser {
 public:
  // --- What the daemon and the Service call: the provider interfaces ---
  std::string ID() const override { return kProviderID; }
  std::string Label() const override { return kProviderLabel; }
  provider::Capabilities Capabilities() const override;
  base::Result<bool> Available(const base::Context& ctx) override;
  base::Result<std::vector<SessionSchemaOption>> SessionSchemas(
      const base::Context& ctx, const WorkstreamRef& ref) override;
  base::Result<domain::Session> CreateSession(const base::Context& ctx,
                                              const CreateSessionRequest& req) override;
  base::Error RemoveSession(const base::Context& ctx, const SessionRef& ref) override;
  base::Result<domain::Session> SessionState(const base::Context& ctx,
                                             const SessionRef& ref) override;
  base::Result<std::vector<DiscoveredSession>> DiscoverSessions(
      const base::Context& ctx, const ProjectRef& project) override;
  base::Result<std::vector<DiscoveredSession>> DiscoverWatchedSessions(
      const base::Context& ctx, const ProjectRef& project) override;
  base::Result<OpenResult> Open(const base::Context& ctx, const SessionRef& ref,
                                std::string_view mode) override;
  base::Result<OpenResult> OpenShell(const base::Context& ctx, const SessionRef& ref) override;
  base::Error Prompt(const base::Context& ctx, const SessionRef& ref,
                     std::string_view text) override;
  base::Error SendKey(const base::Context& ctx, const SessionRef& ref,
                      std::string_view key) override;
  base::Error StopSession(const base::Context& ctx, const SessionRef& ref) override;
  base::Error StartSession(const base::Context& ctx, const SessionRef& ref) override;
  base::Result<base::RawJson> SessionSchema(const base::Context& ctx, const WorkstreamRef& ref,
                                            std::string_view tool) override;
  // ObservedLaunchConfig is the configuration a session's container shows
  // it was started with, for a session that has none recorded.
  std::optional<base::RawJson> ObservedLaunchConfig(const base::Context& ctx, const SessionRef& ref,
                                                    std::string_view option_id) override;
  // CheckRestart refuses a session without a record, or whose container
  // name is not of option_id's tool profile; memory only.
  base::Error CheckRestart(const SessionRef& ref, std::string_view option_id) override;
  // ContinueRefusal refuses to continue when a neighbour runs the same tool
  // profile in the folder: continuing might pick up its conversation.
  base::Error ContinueRefusal(std::string_view option_id, std::string_view working_dir,
                              const std::vector<std::string>& neighbour_option_ids) override;
  // PrepareRestart validates and builds the launch options; nothing changes
  // until the returned function runs.
  base::Result<RestartFunc> PrepareRestart(const base::Context& ctx,
                                           const RestartSessionRequest& request) override;
  void SetStore(std::shared_ptr<store::Store> s) override;
  void SetModelCatalog(std::shared_ptr<const agentmodel::Catalog> c) override;
  void SetAgentSpecs(std::shared_ptr<const agentspec::Source> s) override;
  // Watch samples the bridges on the settings' refresh interval until ctx ends.
  void Watch(const base::Context& ctx, std::shared_ptr<Sink> s) override;

 private:
  friend class testing::ProviderPeer;
  friend base::Result<std::unique_ptr<Provider>> NewWithBridge(
      std::shared_ptr<CLI> cli, std::shared_ptr<BridgeRuntime> runtime, const std::string& path);
  friend base::Result<std::shared_ptr<Provider>> NewProvider(const std::string& data_dir);

  // --- Sessions, their records and projects (provider.cpp, lifecycle.cpp,
  // open.cpp, surface.cpp) ---
  base::Time Clock() const;
  std::string NewSessionName() const;
  // StopUnnamed stops the running containers of dir that carry
  // session_name: what a create whose run failed or was cancelled may have
  // started without naming it. Failures are only logged.
  void StopUnnamed(const base::Context& ctx, const std::string& dir,
                   const std::string& session_name);
  void Notify();
  std::optional<std::string> ProjectPath(const std::string& project_id) const;
  base::Error CheckProject(const SessionRef& ref, const BridgeRecord& record);
  bool OwnsDirIn(const std::vector<domain::Project>& projects, const ProjectRef& project,
                 const std::string& dir);
  bool OwnsContainerIn(const std::vector<domain::Project>& projects, const ProjectRef& project,
                       const Container& container);
  base::Error RegisterBridge(const base::Context& ctx, const BridgeRecord& record);
  base::Error AttachRecord(const base::Context& ctx, BridgeGuard& guard, BridgeRecord record,
                           const BridgeRecord& previous, base::Time attached_at);
  base::Error Attach(const base::Context& ctx, const BridgeRecord& record,
                     const BridgeRecord& previous);
  std::optional<BridgeRecord> BridgeRecordFor(const std::string& id);
  base::Result<BridgeRecord> LiveBridgeRecord(const std::string& id);
  base::Error RemoveBridge(const base::Context& ctx, const std::string& id, bool remove);
  base::Result<OpenResult> OpenIDE(const base::Context& ctx, const SessionRef& ref,
                                   const BridgeRecord& record);
  // Input is the shared way of Prompt and SendKey to a live bridge.
  base::Error Input(const SessionRef& ref,
                    const std::function<base::Error(const std::string& target)>& send);

  // --- Option schemas and launch options (options.cpp) ---
  // The tool's answers through the caches of bases_; the tool profile is the
  // option ID of the session.
  base::Result<ResolvedConfig> ZorvaneConfig(const base::Context& ctx, const std::string& dir,
                                             const std::string& tool);
  base::Result<std::vector<sandboxschema::Feature>> ZorvaneFeatures(const base::Context& ctx,
                                                                    const std::string& dir);
  base::Result<sandboxschema::Base> SandboxBase(const base::Context& ctx, const std::string& dir,
                                                const std::string& tool);
  void ForgetBase(const std::string& dir, const std::string& tool);
  std::map<std::string, agentspec::Agent> AgentsByTool() const;
  base::RawJson ListedSchema(const base::Context& ctx, const WorkstreamRef& ref,
                             const std::string& tool);
  struct Schema {
    std::string schema;
    base::Error err;
  };
  Schema SessionSchemaOf(const base::Context& ctx, const WorkstreamRef& ref,
                         const std::string& tool);
  // RefuseUnoffered refuses a tool the sandbox tool does not list (only
  // "claude" when it lists none) with ErrOptionNotOffered; a failed listing
  // wraps ErrProviderUnavailable.
  base::Error RefuseUnoffered(const base::Context& ctx, std::string_view tool);
  std::optional<std::string> WorkingDir(const WorkstreamRef& ref) const;
  // LaunchOpts refuses a tool name that the tool would read as a flag.
  base::Result<RunOpts> LaunchOpts(const base::Context& ctx, const std::string& dir,
                                   const std::string& tool, const std::string& config);
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> Deliver(
      const std::string& tool, const std::string& config) const;
  base::Result<std::vector<std::string>> SandboxFlagsFor(const base::Context& ctx,
                                                         const std::string& dir,
                                                         const std::string& tool,
                                                         const std::string& config);
  std::vector<std::string> SensitiveDirsFor(const std::string& working_dir) const;
  base::Clock::time_point Ticks() const;
  std::vector<std::string> OfferedModels(const base::Context& ctx, const std::string& project_id,
                                         const agentspec::Agent& agent);
  std::vector<std::string> DiscoverModels(const base::Context& ctx, const std::string& project_id,
                                          const agentspec::Agent& agent);

  // --- Inventory: adoption, ended foreground sessions and settings drift
  // (inventory.cpp, drift.cpp) ---
  // CheckInventory runs one pass: adoption, ending and drift. True when
  // what the provider reports changed. Passes never overlap.
  bool CheckInventory(const base::Context& ctx);
  Inventory ListInventory(const base::Context& ctx);
  bool AdoptListed(const base::Context& ctx, const Inventory& inventory);
  Adoption AdoptRunning(const base::Context& ctx, const Inventory& inventory);
  // SessionTools lists the tool profiles; kDefaultTool alone when none is listed.
  base::Result<std::vector<std::string>> SessionTools(const base::Context& ctx);
  // AdoptContainer turns a listed container into a live session under its
  // lifecycle lock; false without an error when it is no longer due.
  base::Result<bool> AdoptContainer(const base::Context& ctx, const Container& container,
                                    const Inventory& inventory,
                                    const std::vector<std::string>& tools);
  bool EndForeground(const Inventory& inventory);
  bool OutdatedFrom(const base::Context& ctx, const Inventory& inventory);
  Judgement OutdatedSettings(const base::Context& ctx, const Container& container,
                             const std::string& tool, const std::string& config);
  // RunInventory runs a pass at once and then one every inventory period
  // until ctx ends, telling sink after each pass that changed something.
  void RunInventory(const base::Context& ctx, Sink& sink);
  // StartInventory runs RunInventory on a task of its own, bound to ctx and
  // to the provider's life.
  void StartInventory(const base::Context& ctx, std::shared_ptr<Sink> sink);

  // --- Restart with new settings (restart.cpp) ---
  // RestartNames is the container a restart produces and the session name
  // it passes the tool: an unnamed or numbered container restarted fresh
  // gets a new "tv-" name, every other restart keeps its container.
  base::Result<RestartName> RestartNames(const std::string& container, const std::string& tool,
                                         bool fresh) const;
  // RefuseRunningAgain refuses an ended session whose container the tool
  // lists as running again.
  base::Error RefuseRunningAgain(const base::Context& ctx, const std::string& working_dir,
                                 const BridgeRecord& record);
  // The steps of one restart; Restart is the body of the prepared function.
  base::Error Restart(const base::Context& ctx, const RestartProjection& restart, RunOpts opts);
  TakenDown TakeDown(const base::Context& ctx, const RestartProjection& restart);
  Begun BeginRestart(const base::Context& ctx, const RestartProjection& restart);
  base::Error BringUp(const base::Context& ctx, const RestartProjection& restart,
                      const BridgeRecord& before, RunOpts opts);
  base::Error RunRestarted(const base::Context& ctx, const RestartProjection& restart,
                           RunOpts opts);
  base::Error FinishRestart(const base::Context& ctx, const RestartProjection& restart);
  base::Error AbandonRestart(const base::Context& ctx, const std::string& id,
                             const base::Error& err);
  base::Error ReportRestartFailure(const base::Context& ctx, const base::Error& err,
                                   const RestartProjection& restart);
  // ForgetRestarted stops target and drops its record: the container of a
  // restart that does not go on. It ignores the end of ctx.
  void ForgetRestarted(const base::Context& ctx, const std::string& target);

  // --- Bridge sampling, observation and recovery (sampling.cpp,
  // recovery.cpp, projection.cpp) ---
  RuleSets DetectionAgents() const;
  // SampleBridges samples every record whose container owns accepts, at
  // most kCaptureConcurrency at once, and returns when every sample has
  // finished (recoveries it started may still run).
  void SampleBridges(const base::Context& ctx, const RuleSets& agents,
                     const std::function<bool(const Container&)>& owns, bool recover_missing);
  // SampleBridge samples one session; a sample of it already in flight
  // makes it return at once.
  void SampleBridge(const base::Context& ctx, const std::string& id, const RuleSets& agents,
                    bool recover_missing);
  base::Result<sbridge::Snapshot> CaptureSnapshot(const base::Context& ctx,
                                                  const std::string& target);
  // ObserveBridge classifies one sample taken at revision and stores it
  // unless a lifecycle operation ran since.
  void ObserveBridge(BridgeGuard& guard, uint64_t revision, BridgeRecord record,
                     domain::Session session, sbridge::Snapshot snap, const base::Error& err,
                     const RuleSets& agents);
  Due RecoveryDue(BridgeGuard& guard, uint64_t revision);
  void Recover(const base::Context& ctx, std::shared_ptr<BridgeGuard> guard, uint64_t revision,
               BridgeRecord record, domain::Session session, base::Time missing_at,
               RuleSets agents);
  base::Result<BridgeRecord> RecoverBridge(const base::Context& ctx, BridgeGuard& guard,
                                           uint64_t revision, BridgeRecord record,
                                           base::Time missing_at);
  void FinishRecovery(BridgeGuard& guard, uint64_t revision, const base::Error& failure);
  // StartupWindow: how long after an attach an exit counts as a failed start.
  base::Duration StartupWindow() const;
  // SteadyNow is Clock() on the steady scale when a clock is injected.
  detect::Clock::time_point SteadyNow() const;
  std::vector<DiscoveredSession> ProjectBridges(const ProjectRef& project,
                                                const std::vector<domain::Project>& projects);
  // ChangeDetector is a new detector with an empty memory, for one Watch.
  Detect ChangeDetector();

  // --- State ---
  HostBridges bridges_;
  std::shared_ptr<CLI> cli_;
  std::unique_ptr<terminal::Launcher> term_;
  std::shared_ptr<store::Store> store_;
  std::mutex mu_;  // guards sink_ and watch_sink_
  Sink* sink_ = nullptr;
  std::shared_ptr<Sink> watch_sink_;  // keeps sink_ alive
  std::function<base::Result<std::string>()> workstreams_root_;
  agentmodel::Cache models_;
  std::shared_ptr<const agentmodel::Catalog> catalog_;
  std::shared_ptr<const agentspec::Source> specs_;
  std::function<base::Time()> now_;    // unset: the system clock
  base::Duration inventory_every_{0};  // zero or less: kDriftCheckInterval
  FolderPaths folders_;
  // The random source of session names; unset: the system's.
  std::function<base::Result<std::string>(size_t)> random_;
  SandboxBases bases_;
  // The clock of the model cache; unset: the steady clock.
  std::function<base::Clock::time_point()> ticks_;
  std::mutex pass_mu_;  // held through one inventory pass
  base::TaskGroup inventory_;
  // Last member: destroyed first, so no recovery outlives the provider.
  base::TaskGroup recoveries_;
};

// NewWithBridge loads the records file at path ("" keeps records in memory
// only) and makes the provider.
base::Result<std::unique_ptr<Provider>> NewWithBridge(std::shared_ptr<CLI> cli,
                                                      std::shared_ptr<BridgeRuntime> runtime,
                                                      const std::string& path);

}  // namespace tv::provider::zorvane
