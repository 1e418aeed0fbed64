#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "provider/contract.h"
#include "provider/core.h"
#include "provider/helpers.h"
#include "provider/reconciler.h"
#include "provider/registry.h"

namespace tv::store {
class Store;
}
namespace tv::terminal {
class Launcher;
}
namespace tv::opener {
class Opener;
}
namespace tv::settings {
struct OpenWithEntry;
}

namespace tv::provider {

class Service;
// ServiceOption adjusts a new Service before its Reconciler is wired.
using ServiceOption = std::function<void(Service&)>;

// ---- Session work in flight (service_sessions.cpp, service_restart.cpp,
// service_guards.cpp) -------------------------------------------------------

// ConcurrencyKey names a workstream in the Service's bookkeeping: the project
// ID, one NUL byte, the workstream ID.
std::string ConcurrencyKey(std::string_view project_id, std::string_view workstream_id);

// RestartRun is the run of a prepared restart function. interrupted is set
// (the function returned ErrRestartInterrupted) before done.
struct RestartRun {
  base::Event done;
  std::atomic<bool> interrupted{false};
};

// RestartInFlight is one session restart from its registration until it
// finished. Copies share the run.
struct RestartInFlight {
  SessionRef ref;  // moves with the session when a project removal re-homes it
  SessionProviderPtr provider;
  base::Context::CancelFunc cancel;  // cancels the restart's context
  bool reserved_slot = false;        // holds a slot under ref's ConcurrencyKey
  std::shared_ptr<RestartRun> running;  // null until the restart function is about to run
};
// ---- end of session work in flight ----------------------------------------

// Service is the single entry of the API into workstreams, sessions, projects
// and providers. It owns the Reconciler and runs work that outlives a request
// as background jobs tied to its own lifetime. Always held by shared_ptr:
// background jobs keep it alive while they run.
//
// Locks, in the order they may nest: mu_ (bookkeeping of work in flight),
// then the store's own; create_mu_, then the store's; background_mu_ alone.
class Service final : public std::enable_shared_from_this<Service> {
 public:
  // Use NewService.
  Service(std::shared_ptr<store::Store> store, std::shared_ptr<Registry> registry,
          base::Duration poll);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Run runs the Reconciler's loop until ctx ends.
  void Run(const base::Context& ctx);
  // Reconcile is one full pass over every project, on the caller's thread.
  void Reconcile(const base::Context& ctx);
  // Refresh marks every provider dirty; the loop runs a full pass soon.
  void Refresh();
  // Shutdown ends the lifetime (cancelling session work derived from it) and
  // waits for tracked jobs until they are done or ctx ends.
  void Shutdown(const base::Context& ctx);
  // Describe describes the session providers.
  std::vector<ProviderDescriptor> Describe(const base::Context& ctx) const;
  // WorkstreamProvidersFor lists the workstream providers that are available
  // and can create in the project; no list at all (not an empty one) when
  // none can; ErrProjectNotFound.
  base::Result<std::optional<std::vector<ProviderDescriptor>>> WorkstreamProvidersFor(
      const base::Context& ctx, std::string_view project_id) const;
  void SetSettings(std::shared_ptr<settings::Store> settings);

  // GoBackground starts work as a job that Shutdown waits for; once the
  // lifetime is over, as a plain task nobody waits for. The job holds the
  // Service. When no thread can be had, work never runs and the error says
  // so: the caller undoes what it prepared for the job.
  [[nodiscard]] base::Error GoBackground(std::function<void()> work);
  // ProjectRefFor is the stored project as a reference; absent when unknown.
  std::optional<ProjectRef> ProjectRefFor(std::string_view project_id) const;
  // Lifetime is the context session work derives from.
  const base::Context& Lifetime() const { return lifetime_; }

  const std::shared_ptr<Registry>& registry() const { return registry_; }
  const std::shared_ptr<Reconciler>& reconciler() const { return reconciler_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<Core>& core() const { return core_; }
  const std::shared_ptr<terminal::Launcher>& term() const { return term_; }
  const std::shared_ptr<CommandRunner>& commands() const { return commands_; }
  const std::shared_ptr<opener::Opener>& desktop_opener() const { return opener_; }
  const std::shared_ptr<SettingsHolder>& settings() const { return settings_; }

  // ---- Sessions (service_sessions.cpp, service_restart.cpp,
  // service_guards.cpp) -----------------------------------------------------

  // CreateSession checks the workstream, provider and configuration, reserves
  // a concurrency slot and stores a "starting-" placeholder, which it returns
  // at once; the provider creates the session in a background job.
  base::Result<domain::Session> CreateSession(const base::Context& ctx,
                                              const CreateSessionInput& in);
  // SessionSchemasFor lists the options of every available session provider
  // that offers some, in registry order; ErrWorkstreamNotFound.
  base::Result<std::vector<SessionProviderSchemas>> SessionSchemasFor(const base::Context& ctx,
                                                                      const WorkstreamRef& ref);
  base::Error StopSession(const base::Context& ctx, const SessionRef& ref);
  // StartSession checks the concurrency limit without reserving a slot; a
  // provider answering ErrStartIsRestart gets a restart instead.
  base::Error StartSession(const base::Context& ctx, const SessionRef& ref);
  // RemoveSession cancels a placeholder's create and drops it, or has the
  // provider remove a real session, bracketed by BeginRemoval/EndRemoval.
  base::Error RemoveSession(const base::Context& ctx, const SessionRef& ref);
  // Prompt and SendKey refuse a stopped session (ErrSessionStopped); SendKey
  // refuses an unknown key name before any lookup (ErrInvalidKey).
  base::Error Prompt(const base::Context& ctx, const SessionRef& ref, std::string_view text);
  base::Error SendKey(const base::Context& ctx, const SessionRef& ref, std::string_view key);
  base::Error RenameSession(const base::Context& ctx, const SessionRef& ref,
                            std::string_view title);
  base::Error ResetSessionTitle(const base::Context& ctx, const SessionRef& ref);
  // RestartSession checks the gate, target and settings, prepares the restart
  // on the caller's thread and returns the session marked "starting"; the
  // restart function runs as a background job.
  base::Result<domain::Session> RestartSession(const base::Context& ctx,
                                               const RestartSessionInput& in);
  // SessionLaunchConfig is what a restart of the session would launch with.
  base::Result<RestartSettings> SessionLaunchConfig(const base::Context& ctx,
                                                    const SessionRef& ref);
  // RestartRefusal tells why the session may not be restarted now; empty when
  // it may. option_id may be empty. Restartable is its negation.
  base::Error RestartRefusal(const SessionRef& ref, const domain::Session& session,
                             std::string_view option_id) const;
  bool Restartable(const SessionRef& ref, const domain::Session& session,
                   std::string_view option_id) const;
  // SessionProviderFor is the registered provider of the first session of
  // workstream with that ID naming one; ErrSessionNotFound.
  base::Result<SessionProviderPtr> SessionProviderFor(std::string_view session_id,
                                                      const domain::Workstream& workstream) const;

  // Removal guards. Every Begin is matched by one End on every way out.
  // BeginRemoval marks the session as being removed and cancels its restart
  // in flight (whose record stays until the restart ends).
  void BeginRemoval(std::string_view session_id);
  void EndRemoval(std::string_view session_id);
  // BeginProjectRemoval marks the project as being removed and cancels and
  // drops its creates in flight; creates registering meanwhile start cancelled.
  void BeginProjectRemoval(std::string_view project_id);
  void EndProjectRemoval(std::string_view project_id);
  // RemoveProjectFromStore removes the project from the store under mu_ and
  // settles its restarts: a session the store re-homes keeps its restart (and
  // its slot moves); the others are cancelled, and those whose restart
  // function runs are returned for the caller to wait on (done, then
  // interrupted). The store's error leaves all bookkeeping unchanged.
  base::Result<std::vector<RestartInFlight>> RemoveProjectFromStore(std::string_view project_id);
  // CancelCreates cancels the creates of the workstream's placeholders and
  // returns how many there were.
  int CancelCreates(const domain::Workstream& workstream);
  // CancelCreate drops one placeholder's create record and cancels its context.
  void CancelCreate(std::string_view placeholder_id);
  // ---- end of sessions ------------------------------------------------------

  // Host helpers may be replaced by options (tests, other hosts).
  void set_term(std::shared_ptr<terminal::Launcher> t) { term_ = std::move(t); }
  void set_commands(std::shared_ptr<CommandRunner> c) { commands_ = std::move(c); }
  void set_opener(std::shared_ptr<opener::Opener> o) { opener_ = std::move(o); }

  // ---- Workstream and project operations: creation and renaming
  // (service_workstreams.cpp), removal (service_removal.cpp), opening
  // (service_open.cpp) and annotation (service_annotate.cpp). ----

  // Create checks the request, stores a "creating-" placeholder and returns
  // it; the provider makes the workstream in the background, which then
  // replaces the placeholder or marks it failed.
  base::Result<domain::Workstream> Create(const base::Context& ctx, const CreateInput& input);
  // ResolveDraft is the name and settings the provider proposes; the given
  // name and an empty configuration when it proposes nothing.
  base::Result<Draft> ResolveDraft(const base::Context& ctx, const CreateInput& input);
  // AddProject stores the project with its default in-place workstream; a
  // failing default workstream is only logged. On success project lists it.
  base::Error AddProject(const base::Context& ctx, domain::Project& project);
  // AddDefaultWorkstream makes and stores the project's in-place workstream.
  base::Result<domain::Workstream> AddDefaultWorkstream(const base::Context& ctx,
                                                        std::string_view project_id);
  // AddUntrackedWorktree adopts an untracked worktree; path must be absolute
  // and name one of the project's fresh suggestions (compared by real path),
  // else ErrNotUntrackedWorktree.
  base::Result<domain::Workstream> AddUntrackedWorktree(const base::Context& ctx,
                                                        std::string_view project_id,
                                                        std::string_view path);
  // Rename renames a workstream; a name another workstream uses is refused.
  base::Error Rename(const base::Context& ctx, const WorkstreamRef& ref, std::string_view name);
  // Remove removes one workstream: its sessions, its folder (unless
  // keep_files) and its store entry. Busy sessions refuse it with a BusyError
  // unless force; a retirement of the workstream in progress is waited out.
  base::Error Remove(const base::Context& ctx, const WorkstreamRef& ref,
                     const RemoveOptions& options);
  // RemoveProject drops the project from the store; only the sessions of
  // restarts it interrupted are removed from their providers, later.
  base::Error RemoveProject(const base::Context& ctx, std::string_view project_id);
  // OpenWorkstream carries out one of the workstream's open modes ("" for
  // the default one).
  base::Result<OpenResult> OpenWorkstream(const base::Context& ctx, const WorkstreamRef& ref,
                                          std::string_view mode);
  // Open opens a session in a mode of its provider.
  base::Result<OpenResult> Open(const base::Context& ctx, const SessionRef& ref,
                                std::string_view mode);
  // OpenNote creates the workstream's NOTES.md when missing and hands it,
  // only as a regular file, to the desktop opener.
  base::Result<NoteResult> OpenNote(const base::Context& ctx, const WorkstreamRef& ref);

  // set_go_finish_create replaces how Create starts its background finish
  // (tests); by default a plain thread nobody waits for.
  void set_go_finish_create(std::function<void(std::function<void()>)> go) {
    go_finish_create_ = std::move(go);
  }
  // ---- end of workstream and project operations ----

 private:
  friend std::shared_ptr<Service> NewService(std::shared_ptr<store::Store>,
                                             std::shared_ptr<Registry>, base::Duration,
                                             const std::vector<ServiceOption>&);
  // Annotate fills the open modes, actions, provider label and the
  // sessions' restartable flags of a pass's workstreams.
  void Annotate(std::string_view project_id, std::vector<domain::Workstream>& workstreams);
  // RetireVanished starts, in the background, the removal of a workstream
  // whose folder is gone, once all its sessions have ended.
  void RetireVanished(const base::Context& ctx, const WorkstreamRef& ref);

  // ---- Workstream and project operations: helpers and bookkeeping. ----
  struct Creator {
    ProjectRef project;
    WorkstreamProviderPtr provider;
  };
  base::Result<Creator> CreatorFor(const base::Context& ctx, const CreateInput& input) const;
  CreateRequest CreateRequestFor(const CreateInput& input, const ProjectRef& project) const;
  void FinishCreate(const base::Context& ctx, const ProjectRef& project, const CreateInput& input,
                    const WorkstreamProviderPtr& provider, const std::string& placeholder_id);
  void FailCreate(const std::string& project_id, const std::string& placeholder_id,
                  const base::Error& cause);
  base::Result<domain::Workstream> ReconciledWorkstream(const base::Context& ctx,
                                                        const std::string& project_id,
                                                        const std::string& workstream_id);

  // A workstream's removals and retirement under way, by concurrency key.
  struct WorkstreamRemoval {
    int removals = 0;
    // Present when a retirement made the record; set once it ended.
    std::shared_ptr<base::Event> retired;
  };
  std::shared_ptr<base::Event> BeginWorkstreamRemoval(const WorkstreamRef& ref);
  bool TryBeginRetire(const WorkstreamRef& ref);
  void EndWorkstreamRemoval(const WorkstreamRef& ref);
  base::Error RemoveWorkstream(const base::Context& ctx, const WorkstreamRef& ref,
                               const domain::Workstream& workstream, const RemoveOptions& options);

  base::Result<OpenResult> RunEntry(const base::Context& ctx, const domain::Workstream& ws,
                                    const settings::OpenWithEntry& entry);
  base::Result<OpenResult> OpenWorkingDir(const base::Context& ctx, const domain::Workstream& ws);
  base::Result<OpenResult> OpenSessionShell(const base::Context& ctx, const WorkstreamRef& ref,
                                            const domain::Workstream& ws,
                                            std::string_view session_id);
  base::Result<OpenResult> OpenLink(const base::Context& ctx, const WorkstreamRef& ref,
                                    const domain::Workstream& ws, std::string_view link_id);

  void RemoveInterrupted(const base::Context& ctx, const std::vector<RestartInFlight>& restarts);

  std::function<void(std::function<void()>)> go_finish_create_;
  std::map<std::string, WorkstreamRemoval> removing_workstreams_;  // guarded by mu_
  // ---- end of workstream and project operations ----

  const std::shared_ptr<Registry> registry_;
  const std::shared_ptr<store::Store> store_;
  std::shared_ptr<Reconciler> reconciler_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<SettingsHolder> settings_;
  std::shared_ptr<terminal::Launcher> term_;
  std::shared_ptr<CommandRunner> commands_;
  std::shared_ptr<opener::Opener> opener_;

  // ---- Session work in flight: private part ---------------------------------
  struct CreateInFlight {
    std::string project_id;
    std::string option_id;
    base::Context::CancelFunc cancel;
  };
  // The target of a restart: launch configuration, option schema and, when
  // the provider's list was read, the option list.
  struct Target {
    domain::LaunchConfig launch;
    base::RawJson schema;
    std::optional<std::vector<SessionSchemaOption>> options;
  };
  using ListOptions = std::function<std::vector<SessionSchemaOption>()>;
  // A session that passed the restart gate, with what its restart needs.
  struct Gated {
    domain::Workstream workstream;
    domain::Session session;
    SessionProviderPtr provider;
    std::shared_ptr<SessionRestarter> restarter;
  };

  void FinishCreateSession(const base::Context& create_ctx, const CreateSessionInput& in,
                           const base::RawJson& recorded, const SessionProviderPtr& provider,
                           const std::string& working_dir, const std::string& key,
                           const std::string& placeholder_id);
  void RegisterCreate(const std::string& project_id, const std::string& placeholder_id,
                      const std::string& option_id, const base::Context::CancelFunc& cancel);
  base::Error ReserveSlot(const std::string& key, const domain::Workstream& workstream,
                          const provider::Capabilities& caps);
  base::Error ReserveSlotLocked(const std::string& key, const domain::Workstream& workstream,
                                const provider::Capabilities& caps);
  void ReleaseSlot(const std::string& key);
  void ReleaseSlotLocked(const std::string& key);
  base::Error CheckConcurrency(const std::string& key, const domain::Workstream& workstream,
                               const provider::Capabilities& caps);
  int ActiveSessionsLocked(const domain::Workstream& workstream) const;
  void ClearStaleStatus(std::string_view project_id, std::string_view workstream_id);
  std::vector<SessionSchemaOption> SessionOptionsOf(const base::Context& ctx,
                                                    SessionProvider& provider,
                                                    const WorkstreamRef& ref) const;
  // SessionCall is the common start of the operations on a live session.
  base::Result<std::pair<domain::Workstream, SessionProviderPtr>> SessionCall(
      const SessionRef& ref) const;
  base::Error ResolveSession(const SessionRef& ref) const;
  void ReconcileAfter(const base::Context& ctx, std::string_view project_id);

  std::pair<std::string, bool> SessionOptionID(const SessionProvider& provider,
                                               const domain::Session& session,
                                               const ListOptions& list_options) const;
  std::optional<domain::LaunchConfig> RecordedLaunch(const SessionProvider& provider,
                                                     std::string_view session_id) const;
  base::Result<Gated> PassGate(const SessionRef& ref) const;
  base::Result<Target> RestartTarget(const base::Context& ctx, SessionProvider& provider,
                                     const SessionRef& ref, const domain::Session& session);
  base::Error ContinueRefusal(const base::Context& ctx, SessionProvider& provider,
                              const SessionRef& ref, const domain::Workstream& workstream,
                              std::string_view option_id,
                              const std::optional<std::vector<SessionSchemaOption>>& options);

  // The steps of RestartSession. RestartConfig is the configuration the
  // restart launches with (the one asked for, or the recorded one replayed)
  // once checked; BeginRestart registers the restart and prepares it, ending
  // the registration on every failure; RecordRestartLaunch files the
  // configuration the restarted session is known by.
  struct CheckedConfig {
    base::RawJson config;
    bool replayed = false;
  };
  struct BegunRestart {
    domain::Session session;  // as it was before the restart
    RestartFunc restart;
    std::shared_ptr<RestartRun> run;
    std::optional<domain::LaunchConfig> previous;
  };
  base::Result<CheckedConfig> RestartConfig(const base::Context& ctx, SessionProvider& provider,
                                            const RestartSessionInput& in, const Gated& gated,
                                            const Target& target);
  base::Result<BegunRestart> BeginRestart(const base::Context& ctx,
                                          const base::Context& restart_ctx,
                                          base::Context::CancelFunc cancel, const Gated& gated,
                                          RestartSessionRequest request);
  void RecordRestartLaunch(const SessionRef& ref, const SessionProvider& provider,
                           const Target& target, const CheckedConfig& checked);
  base::Error RegisterRestart(const SessionRef& ref, SessionProviderPtr provider,
                              base::Context::CancelFunc cancel);
  base::Error ReserveRestartSlot(const SessionRef& ref, const domain::Workstream& workstream,
                                 const provider::Capabilities& caps);
  std::shared_ptr<RestartRun> MarkRestartRunning(const base::Context& restart_ctx,
                                                 std::string_view session_id);
  base::Error SetRestartLaunchConfig(std::string_view session_id,
                                     const domain::LaunchConfig& launch);
  SessionRef RestartRef(std::string_view session_id) const;
  bool IsRestarting(std::string_view session_id) const;
  void FinishedRestart(const SessionRef& ref);
  void RestoreLaunchConfig(std::string_view session_id,
                           const std::optional<domain::LaunchConfig>& previous);
  void RunRestart(const RestartFunc& restart, const base::Context& restart_ctx,
                  const std::shared_ptr<RestartRun>& run, const SessionRef& ref,
                  const domain::Session& session,
                  const std::optional<domain::LaunchConfig>& previous);

  // Bookkeeping of work in flight; never held across a provider call, held
  // across the store's SetLaunchConfig and RemoveProject.
  mutable std::mutex mu_;
  std::map<std::string, int, std::less<>> inflight_;                // guarded by mu_; slots by key
  std::map<std::string, CreateInFlight, std::less<>> creating_;     // guarded by mu_; by placeholder
  std::map<std::string, RestartInFlight, std::less<>> restarting_;  // guarded by mu_; by session
  std::map<std::string, int, std::less<>> removing_;           // guarded by mu_; by session
  std::map<std::string, int, std::less<>> removing_projects_;  // guarded by mu_; by project
  // ---- end of session work in flight ----------------------------------------
  // Serialises the check-and-store phase of workstream creation.
  std::mutex create_mu_;

  base::Context lifetime_;
  base::Context::CancelFunc cancel_lifetime_;
  std::mutex background_mu_;  // makes "lifetime over?" and tracking one step
  std::condition_variable_any background_cv_;
  bool ended_ = false;  // guarded by background_mu_
  int tracked_ = 0;     // guarded by background_mu_; jobs Shutdown waits for
};

// HasEnvironment: a session in state has a live environment (neither
// starting nor done, stopped or error).
bool HasEnvironment(const domain::SessionState& state);
// MaterializedDir is dir when it is set and names a folder (links followed);
// otherwise an error that Is(ErrNoWorkingDir) and says why.
base::Result<std::string> MaterializedDir(const std::string& dir);
// ProviderLabel is the label shown for a workstream's provider: none for
// "core", else the registered workstream or session provider's label.
std::string ProviderLabel(std::string_view provider_id, const Registry& registry);

// OSCommandRunner runs a command with "/bin/sh -c" in the folder, in a
// session of its own, with no standard input or output; it returns once the
// shell started and reaps it in the background. The context does not bound it.
class OSCommandRunner final : public CommandRunner {
 public:
  base::Error Start(const base::Context& ctx, std::string_view dir,
                    std::string_view command) override;
};

// NewService builds the Service: the core provider (registered unless the
// registry has a "core" already), the Reconciler with the given poll period,
// the host helpers; then applies options and wires the Reconciler's hooks.
std::shared_ptr<Service> NewService(std::shared_ptr<store::Store> store,
                                    std::shared_ptr<Registry> registry, base::Duration poll,
                                    const std::vector<ServiceOption>& options = {});

}  // namespace tv::provider
