#pragma once

#include <atomic>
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
#include "domain/domain.h"
#include "provider/contract.h"

namespace tv::store {
class Store;
struct SessionHome;
}

namespace tv::provider {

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
  bool reserved_slot = false;        // holds a slot of ref's workstream
  std::shared_ptr<RestartRun> running;  // null until the restart function is about to run
};

// WorkInFlight is the Service's bookkeeping of session work under way: the
// creates and restarts with the concurrency slots they hold, and the removals
// of sessions, projects and workstreams that hold them back or cancel them.
//
// One lock covers all of it. It is never held across a provider call; it is
// held across the changes of the store's SetLaunchConfig and RemoveProject,
// and so comes before the store's lock, but never across their saves. Cancel
// functions never take it, so they may run under it.
class WorkInFlight {
 public:
  explicit WorkInFlight(std::shared_ptr<store::Store> store);
  WorkInFlight(const WorkInFlight&) = delete;
  WorkInFlight& operator=(const WorkInFlight&) = delete;

  // ---- Concurrency slots, by workstream --------------------------------------
  // Every create holds a slot until it ends, and so does a restart of an
  // ended session; the provider's limit counts them with the workstream's
  // active sessions.

  // ReserveSlot takes a slot unless the limit is reached (ErrConcurrencyLimit).
  base::Error ReserveSlot(const WorkstreamRef& where, const domain::Workstream& workstream,
                          const Capabilities& caps);
  // CheckConcurrency tells whether a slot could be had, without taking one.
  base::Error CheckConcurrency(const WorkstreamRef& where, const domain::Workstream& workstream,
                               const Capabilities& caps) const;
  void ReleaseSlot(const WorkstreamRef& where);

  // ---- Session creates, by placeholder ---------------------------------------

  // RegisterCreate records a create in flight; while its project is being
  // removed it cancels the create instead.
  void RegisterCreate(const std::string& project_id, const std::string& placeholder_id,
                      const std::string& option_id, const base::Context::CancelFunc& cancel);
  // CancelCreate drops one placeholder's create record and cancels its context.
  void CancelCreate(std::string_view placeholder_id);
  // CancelCreates cancels the creates of the workstream's placeholders and
  // returns how many there were.
  int CancelCreates(const domain::Workstream& workstream);
  // CreateOption is the option a placeholder's create was asked for; absent
  // when no create of that placeholder is in flight.
  std::optional<std::string> CreateOption(std::string_view placeholder_id) const;

  // ---- Session restarts, by session ------------------------------------------

  // RegisterRestart records a restart; refused while the session or its
  // project is being removed, or while the session restarts already. Every
  // registration ends with FinishedRestart.
  base::Error RegisterRestart(const SessionRef& ref, SessionProviderPtr provider,
                              base::Context::CancelFunc cancel);
  // ReserveRestartSlot takes a slot for the registered restart; none is kept
  // when the registration ended meanwhile.
  base::Error ReserveRestartSlot(const SessionRef& ref, const domain::Workstream& workstream,
                                 const Capabilities& caps);
  // MarkRestartRunning gives the run record of a restart about to run; null
  // when the registration ended or restart_ctx did.
  std::shared_ptr<RestartRun> MarkRestartRunning(const base::Context& restart_ctx,
                                                 std::string_view session_id);
  // SetRestartLaunchConfig files launch for the restarting session under the
  // project the session now lives in; ErrSessionNotFound when it is not
  // restarting.
  base::Error SetRestartLaunchConfig(std::string_view session_id,
                                     const domain::LaunchConfig& launch);
  // RestartRef is where the restarting session lives now; empty when it is
  // not restarting.
  SessionRef RestartRef(std::string_view session_id) const;
  bool IsRestarting(std::string_view session_id) const;
  // FinishedRestart ends the registration: gives its slot back and cancels
  // its context.
  void FinishedRestart(const SessionRef& ref);

  // ---- Removal guards --------------------------------------------------------
  // Every Begin is matched by one End on every way out.

  // BeginRemoval marks the session as being removed and cancels its restart
  // in flight (whose record stays until the restart ends).
  void BeginRemoval(std::string_view session_id);
  void EndRemoval(std::string_view session_id);
  // BeginProjectRemoval marks the project as being removed and cancels and
  // drops its creates in flight; creates registering meanwhile start cancelled.
  void BeginProjectRemoval(std::string_view project_id);
  void EndProjectRemoval(std::string_view project_id);
  // RemoveProjectFromStore removes the project from the store under the lock
  // and settles its restarts: a session the store re-homes keeps its restart
  // (and its slot moves); the others are cancelled, and those whose restart
  // function runs are returned for the caller to wait on (done, then
  // interrupted). The store's error leaves all bookkeeping unchanged, except
  // a failed save (store::ErrNotSaved), put in *not_saved: the project is
  // gone all the same.
  base::Result<std::vector<RestartInFlight>> RemoveProjectFromStore(
      std::string_view project_id, base::Error* not_saved = nullptr);

  // ---- Workstream removals and retirements -----------------------------------

  // BeginWorkstreamRemoval counts one more removal of the workstream; while a
  // retirement of it is under way it counts nothing and gives the event set
  // when the retirement ends, for the caller to wait on and try again.
  std::shared_ptr<base::Event> BeginWorkstreamRemoval(const WorkstreamRef& ref);
  // TryBeginRetire starts a retirement unless any removal of the workstream
  // is under way.
  bool TryBeginRetire(const WorkstreamRef& ref);
  // EndWorkstreamRemoval ends a removal or retirement begun above.
  void EndWorkstreamRemoval(const WorkstreamRef& ref);

 private:
  struct CreateInFlight {
    std::string project_id;
    std::string option_id;
    base::Context::CancelFunc cancel;
  };
  // A workstream's removals and retirement under way.
  struct WorkstreamRemoval {
    int removals = 0;
    // Present when a retirement made the record; set once it ended.
    std::shared_ptr<base::Event> retired;
  };
  using Counts = std::map<std::string, int, std::less<>>;

  base::Error ReserveSlotLocked(const std::string& key, const domain::Workstream& workstream,
                                const Capabilities& caps);
  // SettleRestartsLocked moves the restarts of a removed project to where
  // homes re-homed their sessions and cancels the rest, giving those whose
  // restart function runs.
  std::vector<RestartInFlight> SettleRestartsLocked(
      std::string_view project_id, const std::map<std::string, store::SessionHome>& homes);
  void ReleaseSlotLocked(const std::string& key);
  int ActiveSessionsLocked(const domain::Workstream& workstream) const;

  const std::shared_ptr<store::Store> store_;

  mutable std::mutex mu_;
  // Guarded by mu_. Workstreams are keyed by their project ID, one NUL byte
  // and their ID.
  Counts inflight_;                                                 // slots by workstream
  std::map<std::string, CreateInFlight, std::less<>> creating_;     // by placeholder
  std::map<std::string, RestartInFlight, std::less<>> restarting_;  // by session
  Counts removing_;                                                 // by session
  Counts removing_projects_;                                        // by project
  std::map<std::string, WorkstreamRemoval, std::less<>> removing_workstreams_;
};

}  // namespace tv::provider
