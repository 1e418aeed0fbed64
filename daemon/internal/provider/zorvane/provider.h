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
#include "hostbridge/hostbridge.h"
#include "provider/contract.h"
#include "provider/errors.h"
#include "provider/helpers.h"
#include "provider/zorvane/choice.h"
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

// The sandbox session provider: its record, the session records kept in
// zorvane-provider.json, the per-session lifecycle guards and the lifecycle
// operations built on them. A session's ID is its container's name.
//
// Lock order: a session's BridgeGuard::lifecycle, then HostBridges::mu, then
// HostBridges::write_mu. Only lifecycle is held across calls of the tool or
// of the bridge runtime.
namespace tv::provider::zorvane {

inline constexpr const char* kProviderID = "zorvane";
inline constexpr const char* kProviderLabel = "Orvenda Zorvane";
inline constexpr const char* kRecordsFile = "zorvane-provider.json";
inline constexpr int kRecordsVersion = 1;

// The tool profiles that are browser IDEs: their sessions open in the IDE
// and take no text or keys.
inline const std::vector<std::string> kIDETools = {"vellum", "vellum-next"};
bool IsIDETool(std::string_view tool);

// The sandbox group offered when the tool does not report its settings.
extern const char kUnavailableSandboxSchema[];

// The limit of one model listing inside a container.
inline constexpr base::Duration kModelListTimeout = std::chrono::seconds(5);

// Fallback period of bridge sampling, and default period of the inventory.
inline constexpr base::Duration kWatchInterval = std::chrono::seconds(2);
inline constexpr base::Duration kDriftCheckInterval = std::chrono::seconds(30);

extern const domain::SessionCapabilities kForegroundCapabilities;
extern const domain::SessionCapabilities kForegroundIDECapabilities;
extern const domain::SessionCapabilities kIDECapabilities;

// BridgeRuntime is the provider's view of the host bridge runtime.
class BridgeRuntime {
 public:
  virtual ~BridgeRuntime() = default;
  virtual std::vector<std::string> AttachCommand(const std::string& target) = 0;
  virtual base::Error Available(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Error SendInput(const base::Context& ctx, const std::string& target,
                                const std::string& text) = 0;
  virtual base::Error SendKey(const base::Context& ctx, const std::string& target,
                              const std::string& key) = 0;
  virtual base::Result<sbridge::Snapshot> Snapshot(const base::Context& ctx,
                                                   const std::string& target) = 0;
  virtual base::Error Start(const base::Context& ctx, const std::string& target,
                            const std::string& dir, const std::vector<std::string>& argv) = 0;
  virtual base::Error Stop(const base::Context& ctx, const std::string& target) = 0;
};

// BridgeLocator is what a runtime may also tell about its sockets; asked for
// at each use. Without it records carry no socket and no attach is refused
// for a socket elsewhere.
class BridgeLocator {
 public:
  virtual ~BridgeLocator() = default;
  virtual std::string LocateElsewhere(const base::Context& ctx, const std::string& target,
                                      const std::string& recorded) = 0;
  virtual std::string Location(const std::string& target) = 0;
};

// HostRuntime is the daemon's host bridge runtime seen as both.
class HostRuntime final : public hostbridge::RuntimeAdapter<BridgeRuntime, BridgeLocator> {
 public:
  using RuntimeAdapter::RuntimeAdapter;

  base::Result<sbridge::Snapshot> Snapshot(const base::Context& ctx,
                                           const std::string& target) override;
  base::Error Start(const base::Context& ctx, const std::string& target, const std::string& dir,
                    const std::vector<std::string>& argv) override;
};

// ShortContainerHash is the first 20 lower-case hex digits of the SHA-256
// of container.
std::string ShortContainerHash(std::string_view container);

// BridgeRecord is one sandbox session as the records file keeps it.
struct BridgeRecord {
  Container container;
  std::string sock;        // the bridge socket at the last attach; "" when unknown
  std::string last_title;  // the last raw terminal title
  domain::SessionState state;  // empty while live; "done", "stopped" or "error"
  std::string error;
  bool foreground = false;      // started in a user's terminal and adopted
  std::string replaces;         // the session this one took over from after a restart
  std::string replacing_from;   // the old record, dropped once the replacement completes

  bool operator==(const BridgeRecord&) const = default;

  // Bridged: a host bridge holds the terminal.
  bool Bridged() const { return !foreground; }
  // TakeOver: a foreground session that has not ended.
  bool TakeOver() const;
  // Target is the host bridge's name for the session: "zrv-" and 20 hex digits.
  std::string Target() const { return "zrv-" + ShortContainerHash(container.name); }
};

base::Json ToJson(const BridgeRecord& r);
base::Result<BridgeRecord> BridgeRecordFromJson(const base::Json& json);

// BridgeGuard coordinates one session's lifecycle operations and samples.
// Every field but lifecycle is guarded by HostBridges::mu.
struct BridgeGuard {
  std::mutex lifecycle;  // held through one lifecycle operation; before mu
  bool sampling = false;
  uint64_t revision = 0;  // raised by Invalidate; stale samples are dropped
  detect::Clock::time_point retry_at{};
  base::Duration retry_delay{0};
  base::Error retry_error;
  detect::Hold hold;
  base::Time attached_at;  // zero once the agent was classified confidently
  uint64_t generation = 0;  // raised by every change of the session's record

  // Invalidate makes samples in flight stale and clears the back-off and
  // the idle hold.
  void Invalidate();
};

// RestartProjection is what a session in a settings restart shows.
struct RestartProjection {
  std::string working_dir;
  domain::Session session;
  std::string project_dir;
  std::string target;  // the container the restart produces

  bool Renames(const std::string& id) const { return target != id; }
};

// RecordFile is one encoding of the records.
struct RecordFile {
  std::string data;
  uint64_t seq = 0;
};

// HostBridges is the provider's session bookkeeping. mu guards every field
// but write_mu, last and written; write_mu guards those two.
struct HostBridges {
  std::mutex mu;
  std::shared_ptr<BridgeRuntime> runtime;
  std::string path;      // "" keeps the records in memory only
  uint64_t seq = 0;      // the latest successful encoding
  uint64_t changes = 0;  // raised by SetRecord and DeleteRecord
  uint64_t encoded = 0;  // changes as the newest encoding saw it
  std::mutex write_mu;
  std::string last;      // the bytes last written or read at load
  uint64_t written = 0;  // seq of the newest encoding that reached the file
  std::map<std::string, BridgeRecord> records;
  std::map<std::string, domain::Session> observed;
  std::map<std::string, std::shared_ptr<BridgeGuard>> guards;  // never removed
  std::map<std::string, RestartProjection> restarting;         // memory only
  std::map<std::string, std::vector<std::string>> outdated;

  // Guard, SetRecord, DeleteRecord, DropRecord, Encode, Save, Replace,
  // CompleteReplacement(s) expect mu held.
  std::shared_ptr<BridgeGuard> Guard(const std::string& id);
  std::shared_ptr<BridgeGuard> GuardFor(const std::string& id);
  base::Error WithLifecycle(const std::string& id,
                            const std::function<base::Error(BridgeGuard&)>& fn);
  void Invalidate(BridgeGuard& guard);
  void SetRecord(const std::string& id, BridgeRecord record);
  void DeleteRecord(const std::string& id);
  void DropRecord(const std::string& id);
  std::string Location(const std::string& target);
  base::Result<RecordFile> Encode();
  base::Error Write(const RecordFile& file);
  base::Error Save();
  base::Error StopBridge(const base::Context& ctx, const BridgeRecord& record);
  void Replace(const std::string& container, const std::string& target);
  void CompleteReplacement(const std::string& target, BridgeRecord record);
  bool CompleteReplacements();

  // --- Sampling (sampling.cpp, projection.cpp) ---
  // EndSample clears guard's sampling under mu.
  void EndSample(BridgeGuard& guard);
  // WithOutdated is session with its outdated-settings list; mu held.
  domain::Session WithOutdated(domain::Session session) const;
  // Saved: the file holds the records as they are (mu held), so an
  // observation that changed no record need not encode them again.
  bool Saved();
  // --- end sampling ---
};

// FolderPaths compares folders, resolving absolute ones to their real path
// once between calls of Forget.
class FolderPaths {
 public:
  bool Same(const std::string& dir, const std::string& other);
  void Forget();

 private:
  std::string Resolve(const std::string& path);  // mu_ held

  std::mutex mu_;
  std::optional<std::map<std::string, std::string>> resolved_;  // guarded by mu_
};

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
  // --- Provider surface (surface.cpp, open.cpp) ---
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
  base::Result<OpenResult> Open(const base::Context& ctx, const SessionRef& ref,
                                std::string_view mode) override;
  base::Result<OpenResult> OpenShell(const base::Context& ctx, const SessionRef& ref) override;
  base::Error Prompt(const base::Context& ctx, const SessionRef& ref,
                     std::string_view text) override;
  base::Error SendKey(const base::Context& ctx, const SessionRef& ref,
                      std::string_view key) override;
  void SetStore(std::shared_ptr<store::Store> s) override;
  void SetModelCatalog(std::shared_ptr<const agentmodel::Catalog> c) override;
  void SetAgentSpecs(std::shared_ptr<const agentspec::Source> s) override;
  // Watch samples the bridges on the settings' refresh interval until ctx ends.
  void Watch(const base::Context& ctx, std::shared_ptr<Sink> s) override;

 private:
  base::Result<OpenResult> OpenIDE(const base::Context& ctx, const SessionRef& ref,
                                   const BridgeRecord& record);
  // Input is the shared way of Prompt and SendKey to a live bridge.
  base::Error Input(const SessionRef& ref,
                    const std::function<base::Error(const std::string& target)>& send);
  std::shared_ptr<Sink> watch_sink_;  // guarded by mu; keeps sink alive

 public:
  // --- end provider surface ---
  HostBridges bridges;
  std::shared_ptr<CLI> cli;
  std::unique_ptr<terminal::Launcher> term;
  std::shared_ptr<store::Store> store;
  std::mutex mu;  // guards sink
  Sink* sink = nullptr;
  std::function<base::Result<std::string>()> workstreams_root;
  agentmodel::Cache models;
  std::shared_ptr<const agentmodel::Catalog> catalog;
  std::shared_ptr<const agentspec::Source> specs;
  std::function<base::Time()> now;  // unset: the system clock
  base::Duration inventory_every{0};  // zero or less: kDriftCheckInterval
  FolderPaths folders;
  // The random source of session names; unset: the system's.
  std::function<base::Result<std::string>(size_t)> random;
  SandboxBases bases;
  // The clock of the model cache; unset: the steady clock.
  std::function<base::Clock::time_point()> ticks;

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
  static ProjectRef RefOf(const domain::Project& project);

  base::Error RegisterBridge(const base::Context& ctx, const BridgeRecord& record);
  base::Error AttachRecord(const base::Context& ctx, BridgeGuard& guard, BridgeRecord record,
                           const BridgeRecord& previous, base::Time attached_at);
  base::Error Attach(const base::Context& ctx, const BridgeRecord& record,
                     const BridgeRecord& previous);
  static domain::Session BridgeSession(const BridgeRecord& record);
  std::optional<BridgeRecord> BridgeRecordFor(const std::string& id);
  base::Result<BridgeRecord> LiveBridgeRecord(const std::string& id);
  base::Error RemoveBridge(const base::Context& ctx, const std::string& id, bool remove);
  base::Error StopSession(const base::Context& ctx, const SessionRef& ref);
  base::Error StartSession(const base::Context& ctx, const SessionRef& ref);

  // The tool's answers through the caches of bases; the tool profile is the
  // option ID of the session.
  base::Result<ResolvedConfig> ZorvaneConfig(const base::Context& ctx, const std::string& dir,
                                             const std::string& tool);
  base::Result<std::vector<sandboxschema::Feature>> ZorvaneFeatures(const base::Context& ctx,
                                                                    const std::string& dir);
  base::Result<sandboxschema::Base> SandboxBase(const base::Context& ctx, const std::string& dir,
                                                const std::string& tool);
  void ForgetBase(const std::string& dir, const std::string& tool);
  // ObservedLaunchConfig is the configuration a session's container shows
  // it was started with, for a session that has none recorded.
  std::optional<base::RawJson> ObservedLaunchConfig(const base::Context& ctx,
                                                    const SessionRef& ref,
                                                    std::string_view option_id) override;

  // Session option schemas and launch options.
  std::map<std::string, agentspec::Agent> AgentsByTool() const;
  base::Result<base::RawJson> SessionSchema(const base::Context& ctx, const WorkstreamRef& ref,
                                            std::string_view tool) override;
  base::RawJson ListedSchema(const base::Context& ctx, const WorkstreamRef& ref,
                             const std::string& tool);
  // RefuseUnoffered refuses a tool the sandbox tool does not list (only
  // "claude" when it lists none) with ErrOptionNotOffered; a failed listing
  // wraps ErrProviderUnavailable.
  base::Error RefuseUnoffered(const base::Context& ctx, std::string_view tool);
  std::optional<std::string> WorkingDir(const WorkstreamRef& ref) const;
  // LaunchOpts refuses a tool name that the tool would read as a flag.
  base::Result<RunOpts> LaunchOpts(const base::Context& ctx, const std::string& dir,
                                   const std::string& tool, const std::string& config);
  base::Result<std::vector<std::string>> SandboxFlagsFor(const base::Context& ctx,
                                                         const std::string& dir,
                                                         const std::string& tool,
                                                         const std::string& config);
  std::vector<std::string> SensitiveDirsFor(const std::string& working_dir) const;
  std::vector<std::string> OfferedModels(const base::Context& ctx, const std::string& project_id,
                                         const agentspec::Agent& agent);
  std::vector<std::string> DiscoverModels(const base::Context& ctx, const std::string& project_id,
                                          const agentspec::Agent& agent);

  // --- Inventory: adoption, ended foreground sessions and settings drift
  // (inventory.cpp, drift.cpp) ---
 public:
  // ProjectListing is what one pass found in the folders of one project;
  // err is the last failed folder listing, empty when every one succeeded.
  struct ProjectListing {
    domain::Project project;
    std::vector<Container> containers;  // each name at most once, in listing order
    base::Error err;
  };
  // Inventory is one pass's view: a listing per project in the store's
  // order, the projects as copied at the start, and each guarded session's
  // generation before any listing (a session without a guard counts as 0).
  struct Inventory {
    std::vector<ProjectListing> listings;
    std::vector<domain::Project> projects;
    std::map<std::string, uint64_t> generations;
  };
  struct Adoption {
    bool attempted = false;
    bool adopted = false;
  };
  // Judgement: the options of a session that differ from what the tool
  // resolves today; judged false when that cannot be told.
  struct Judgement {
    std::vector<std::string> changed;
    bool judged = false;
  };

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

 private:
  std::mutex pass_mu_;  // held through one pass
  base::TaskGroup inventory_;
  // --- end inventory ---

 private:
  struct Schema {
    std::string schema;
    base::Error err;
  };
  Schema SessionSchemaOf(const base::Context& ctx, const WorkstreamRef& ref,
                         const std::string& tool);
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> Deliver(
      const std::string& tool, const std::string& config) const;
  base::Clock::time_point Ticks() const;

  // --- Restart with new settings (restart.cpp) ---
 public:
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

  // RestartNames is the container a restart produces and the session name
  // it passes the tool: an unnamed or numbered container restarted fresh
  // gets a new "tv-" name, every other restart keeps its container.
  struct RestartName {
    std::string target;
    std::string session_name;
  };
  base::Result<RestartName> RestartNames(const std::string& container, const std::string& tool,
                                         bool fresh) const;
  // RefuseRunningAgain refuses an ended session whose container the tool
  // lists as running again.
  base::Error RefuseRunningAgain(const base::Context& ctx, const std::string& working_dir,
                                 const BridgeRecord& record);

  // The steps of one restart; Restart is the body of the prepared function.
  base::Error Restart(const base::Context& ctx, const RestartProjection& restart, RunOpts opts);
  struct TakenDown {
    bool went_on = false;
    base::Error err;
    BridgeRecord before;  // the record as it was before the restart
  };
  TakenDown TakeDown(const base::Context& ctx, const RestartProjection& restart);
  struct Begun {
    base::Error err;
    BridgeRecord before;
    std::function<void()> restore;  // the record and observation as they were
  };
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
  // --- end restart ---

  // --- Bridge sampling, observation and recovery (sampling.cpp, recovery.cpp,
  // projection.cpp) ---
 public:
  // The agents map: tool name to detection rule set. A tool missing from it
  // is classified under its own name.
  using RuleSets = std::map<std::string, std::string>;
  // Detect tells whether anything changed since its previous call.
  using Detect = std::function<bool(const base::Context&)>;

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

  struct Due {
    bool due = false;
    base::Error err;  // why not, when not due
  };
  Due RecoveryDue(BridgeGuard& guard, uint64_t revision);
  base::Result<BridgeRecord> RecoverBridge(const base::Context& ctx, BridgeGuard& guard,
                                           uint64_t revision, BridgeRecord record,
                                           base::Time missing_at);
  void FinishRecovery(BridgeGuard& guard, uint64_t revision, const base::Error& failure);
  // StartupWindow: how long after an attach an exit counts as a failed start.
  base::Duration StartupWindow() const;

  std::vector<DiscoveredSession> ProjectBridges(const ProjectRef& project,
                                                const std::vector<domain::Project>& projects);
  base::Result<std::vector<DiscoveredSession>> DiscoverWatchedSessions(const base::Context& ctx,
                                                                       const ProjectRef& project);
  // ChangeDetector is a new detector with an empty memory, for one Watch.
  Detect ChangeDetector();

 private:
  // SteadyNow is Clock() on the steady scale when a clock is injected.
  detect::Clock::time_point SteadyNow() const;
  void Recover(const base::Context& ctx, std::shared_ptr<BridgeGuard> guard, uint64_t revision,
               BridgeRecord record, domain::Session session, base::Time missing_at,
               RuleSets agents);

  // Last member: destroyed first, so no recovery outlives the provider.
  base::TaskGroup recoveries_;
  // --- end bridge sampling ---
};

// BridgeDetail is the observation detail of a sandbox session: the
// detection detail, then "readError" when the screen could not be read.
struct BridgeDetail {
  detect::Detail detail;
  std::string read_error;
};
base::Json ToJson(const BridgeDetail& detail);

// RememberBridgeTitle is the title to keep in a record that holds previous
// when the screen shows current: previous while the two differ only in
// ways that classify alike under agent's rules.
std::string RememberBridgeTitle(std::string_view agent, const std::string& previous,
                                const std::string& current);

// Recovery timing.
inline constexpr base::Duration kRecoveryTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kRecoveryRetryMin = std::chrono::seconds(2);
inline constexpr base::Duration kRecoveryRetryMax = std::chrono::seconds(30);
inline constexpr base::Duration kStartupSettle = std::chrono::seconds(3);

// WithSandbox adds group as the property "zorvane" of schema; the schema
// unchanged when it cannot take it.
std::string WithSandbox(std::string_view schema, std::string_view group);
// CheckDirs refuses sandbox folders that are not directories here.
base::Error CheckDirs(const std::vector<sandboxschema::Dir>& dirs, const std::string& working_dir);
// ResolveDir reads "~" and "~/..." under the home folder and a relative
// path under working_dir.
std::string ResolveDir(std::string_view path, const std::string& working_dir);
// StrictlyInside: dir lies below root, both resolved fully, and is not root.
bool StrictlyInside(const std::string& root, const std::string& dir);
// RunningContainerFor is the first listed container of tool that runs.
std::optional<Container> RunningContainerFor(const std::vector<Container>& containers,
                                             std::string_view tool);

// ContainerBase is "zorvane-" + tool + "-" and twelve lower-case hex digits
// when container begins with it and then ends or goes on with "-" and more.
std::optional<std::string> ContainerBase(std::string_view container, std::string_view tool);
// CannotContinue: the tool has no way to continue the profile's conversation.
bool CannotContinue(const base::Error& err);
// ErrRunningAgain refuses the restart of an ended session that was started
// again outside the daemon; the next inventory adopts it.
inline const base::Error ErrRunningAgain = base::Error::Wrap(
    "This session is running again, started outside Tessavine. It shows here as running in a "
    "moment.",
    ErrSessionNotRestartable);

// NewWithBridge loads the records file at path ("" keeps records in memory
// only) and makes the provider.
base::Result<std::unique_ptr<Provider>> NewWithBridge(std::shared_ptr<CLI> cli,
                                                      std::shared_ptr<BridgeRuntime> runtime,
                                                      const std::string& path);

}  // namespace tv::provider::zorvane
