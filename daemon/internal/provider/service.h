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

// ---- Pending the session lifecycle (service_guards_pending.cpp) ----
// RestartRun is the run of a prepared restart function. interrupted is set
// (the function returned ErrRestartInterrupted) before done.
struct RestartRun {
  base::Event done;
  std::atomic<bool> interrupted{false};
};
// RestartInFlight is a session restart as removal reads it.
struct RestartInFlight {
  SessionRef ref;
  SessionProviderPtr provider;
  std::shared_ptr<RestartRun> running;  // null until the restart function is about to run
};
// ---- end of pending part

class Service;
// ServiceOption adjusts a new Service before its Reconciler is wired.
using ServiceOption = std::function<void(Service&)>;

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
  // and can create in the project; an empty list when none can.
  base::Result<std::vector<ProviderDescriptor>> WorkstreamProvidersFor(
      const base::Context& ctx, std::string_view project_id) const;
  void SetSettings(std::shared_ptr<settings::Store> settings);

  // GoBackground starts work as a job that Shutdown waits for; once the
  // lifetime is over, as a plain task nobody waits for. The job holds the
  // Service.
  void GoBackground(std::function<void()> work);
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

  // ---- Pending the session lifecycle (service_guards_pending.cpp): the
  // restart gate and the removal guards as removal and annotation use them.
  // The session lifecycle's own versions replace this part.
  // RestartRefusal: no error when the session may be restarted now;
  // Restartable is its negation.
  base::Error RestartRefusal(const SessionRef& ref, const domain::Session& session,
                             std::string_view option_id) const;
  bool Restartable(const SessionRef& ref, const domain::Session& session,
                   std::string_view option_id) const;
  // Begin/EndRemoval bracket the removal of one session; nested removals count.
  void BeginRemoval(std::string_view session_id);
  void EndRemoval(std::string_view session_id);
  // Begin/EndProjectRemoval bracket the removal of one project.
  void BeginProjectRemoval(std::string_view project_id);
  void EndProjectRemoval(std::string_view project_id);
  // CancelCreates cancels the in-flight creates of the workstream's
  // "starting-" sessions; gives how many it cancelled.
  int CancelCreates(const domain::Workstream& workstream);
  // RemoveProjectFromStore drops the project from the store (its error
  // unchanged) and gives the restarts it cut off while they ran.
  base::Result<std::vector<RestartInFlight>> RemoveProjectFromStore(std::string_view project_id);
  std::map<std::string, int, std::less<>> removing_;           // guarded by mu_; by session
  std::map<std::string, int, std::less<>> removing_projects_;  // guarded by mu_; by project
  // ---- end of pending part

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

  // Bookkeeping of work in flight; never held across a provider call.
  mutable std::mutex mu_;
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
// Materialized: dir is set and names a folder (links followed).
bool Materialized(std::string_view dir);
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
