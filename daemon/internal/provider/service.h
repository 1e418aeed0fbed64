#pragma once

#include <condition_variable>
#include <functional>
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
#include "provider/work_in_flight.h"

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

namespace testing {
class ServicePeer;
}

// Service is the single entry of the API into workstreams, sessions, projects
// and providers. It owns the Reconciler and runs work that outlives a request
// as background jobs tied to its own lifetime; its bookkeeping of that work is
// a WorkInFlight. Always held by shared_ptr: background jobs keep it alive
// while they run.
//
// Locks, in the order they may nest: the WorkInFlight's, then the store's
// own; create_mu_, then the store's; background_mu_, then the job pool's.
// Neither the WorkInFlight's lock nor create_mu_ is held while a change is
// saved: the store's PendingSave writes it once they are let go.
class Service final : public std::enable_shared_from_this<Service> {
 public:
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

  // ---- Sessions (service_sessions.cpp, service_restart.cpp) -----------------

  // CreateSession checks the workstream, provider and configuration, reserves
  // a concurrency slot and stores a "starting-" placeholder, which it returns
  // at once; the provider creates the session in a background job.
  base::Result<domain::Session> CreateSession(const base::Context& ctx,
                                              const CreateSessionInput& in);
  // SessionSchemasFor lists the options of every available session provider
  // that offers some, in registry order; ErrWorkstreamNotFound.
  base::Result<std::vector<SessionProviderSchemas>> SessionSchemasFor(const base::Context& ctx,
                                                                      const WorkstreamRef& ref);
  // StopSession, StartSession and RemoveSession: a provider error that is
  // store::ErrNotSaved is a change made; what follows a success follows it
  // too, and the error is returned.
  base::Error StopSession(const base::Context& ctx, const SessionRef& ref);
  // StartSession checks the concurrency limit without reserving a slot; a
  // provider answering ErrStartIsRestart gets a restart instead.
  base::Error StartSession(const base::Context& ctx, const SessionRef& ref);
  // RemoveSession cancels a placeholder's create and drops it, or has the
  // provider remove a real session while it is marked as being removed.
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
  // restart function runs as a background job. Settings recorded but not
  // saved give store::ErrNotSaved, the restart going on.
  base::Result<domain::Session> RestartSession(const base::Context& ctx,
                                               const RestartSessionInput& in);
  // SessionLaunchConfig is what a restart of the session would launch with.
  base::Result<RestartSettings> SessionLaunchConfig(const base::Context& ctx,
                                                    const SessionRef& ref);

  // ---- Workstreams and projects: creation and renaming
  // (service_workstreams.cpp), removal (service_removal.cpp), opening
  // (service_open.cpp) and annotation (service_annotate.cpp). ---------------

  // Create checks the request, stores a "creating-" placeholder and returns
  // it; the provider makes the workstream in the background, which then
  // replaces the placeholder or marks it failed.
  base::Result<domain::Workstream> Create(const base::Context& ctx, const CreateInput& input);
  // ResolveDraft is the name and settings the provider proposes; the given
  // name and an empty configuration when it proposes nothing.
  base::Result<Draft> ResolveDraft(const base::Context& ctx, const CreateInput& input);
  // The operations below that change what the store saves give its
  // store::ErrNotSaved when the save fails: the change is made all the same,
  // with everything that follows it.

  // AddProject stores the project with its default in-place workstream; a
  // failing default workstream is only logged. When the project is stored,
  // project lists the workstream, also with ErrNotSaved.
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

 private:
  friend std::shared_ptr<Service> NewService(std::shared_ptr<store::Store>,
                                             std::shared_ptr<Registry>, base::Duration,
                                             const std::vector<ServiceOption>&);
  friend class testing::ServicePeer;

  Service(std::shared_ptr<store::Store> store, std::shared_ptr<Registry> registry,
          base::Duration poll);

  // GoBackground starts work as a job that Shutdown waits for; once the
  // lifetime is over, as a plain task nobody waits for. The job holds the
  // Service. When no thread can be had, work never runs and the error says
  // so: the caller undoes what it prepared for the job.
  [[nodiscard]] base::Error GoBackground(std::function<void()> work);
  // ProjectRefFor is the stored project as a reference; absent when unknown.
  std::optional<ProjectRef> ProjectRefFor(std::string_view project_id) const;

  // Annotate fills the open modes, actions, provider label and the
  // sessions' restartable flags of a pass's workstreams.
  void Annotate(std::string_view project_id, std::vector<domain::Workstream>& workstreams);
  // RetireVanished starts, in the background, the removal of a workstream
  // whose folder is gone, once all its sessions have ended.
  void RetireVanished(const base::Context& ctx, const WorkstreamRef& ref);

  // ---- Workstream and project operations: helpers. ----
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
  // StoreDefaultWorkstream is AddDefaultWorkstream with a failed save of the
  // stored workstream put in *not_saved.
  base::Result<domain::Workstream> StoreDefaultWorkstream(const base::Context& ctx,
                                                          std::string_view project_id,
                                                          base::Error* not_saved);
  base::Result<domain::Workstream> ReconciledWorkstream(const base::Context& ctx,
                                                        const std::string& project_id,
                                                        const std::string& workstream_id);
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

  // ---- Session operations: helpers. ----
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
                           const std::string& working_dir, const std::string& placeholder_id);
  // read: the workstream as the caller has just read it, saving a copy.
  void ClearStaleStatus(std::string_view project_id, std::string_view workstream_id,
                        const domain::Workstream* read = nullptr);
  std::vector<SessionSchemaOption> SessionOptionsOf(const base::Context& ctx,
                                                    SessionProvider& provider,
                                                    const WorkstreamRef& ref) const;
  // SessionProviderFor is the registered provider of the first session of
  // workstream with that ID naming one; ErrSessionNotFound.
  base::Result<SessionProviderPtr> SessionProviderFor(std::string_view session_id,
                                                      const domain::Workstream& workstream) const;
  // SessionCall is the common start of the operations on a live session.
  base::Result<std::pair<domain::Workstream, SessionProviderPtr>> SessionCall(
      const SessionRef& ref) const;
  base::Error ResolveSession(const SessionRef& ref) const;
  void ReconcileAfter(const base::Context& ctx, std::string_view project_id);

  // RestartRefusal tells why the session may not be restarted now; empty when
  // it may. option_id may be empty. Restartable is its negation.
  base::Error RestartRefusal(const SessionRef& ref, const domain::Session& session,
                             std::string_view option_id) const;
  bool Restartable(const SessionRef& ref, const domain::Session& session,
                   std::string_view option_id) const;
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
  // configuration the restarted session is known by, giving only a failed
  // save (store::ErrNotSaved; other failures are logged).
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
  base::Error RecordRestartLaunch(const SessionRef& ref, const SessionProvider& provider,
                                  const Target& target, const CheckedConfig& checked);
  void RestoreLaunchConfig(std::string_view session_id,
                           const std::optional<domain::LaunchConfig>& previous);
  void RunRestart(const RestartFunc& restart, const base::Context& restart_ctx,
                  const std::shared_ptr<RestartRun>& run, const SessionRef& ref,
                  const domain::Session& session,
                  const std::optional<domain::LaunchConfig>& previous);

  const std::shared_ptr<Registry> registry_;
  const std::shared_ptr<store::Store> store_;
  std::shared_ptr<Reconciler> reconciler_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<SettingsHolder> settings_;
  // Host helpers; tests replace them.
  std::shared_ptr<terminal::Launcher> term_;
  std::shared_ptr<CommandRunner> commands_;
  std::shared_ptr<opener::Opener> opener_;
  // How Create starts its background finish; when empty, a plain thread
  // nobody waits for. Tests replace it.
  std::function<void(std::function<void()>)> go_finish_create_;

  WorkInFlight work_;
  // Orders the last look before a workstream create or adoption is stored
  // and its store; never held across a provider's checks, which ask git,
  // nor across the store's save.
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
