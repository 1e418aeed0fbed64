// Workstream and project removal.

#include <utility>

#include "base/fs.h"
#include "logging/log.h"
#include "provider/errors.h"
#include "provider/service.h"
#include "store/store.h"

namespace tv::provider {
// Ids with the creating prefix name placeholders, which are removed from the store directly with
// no guard. Any other workstream first waits out a retirement and takes the removal guard. Unless
// forced, it is then refused while any session is busy.
base::Error Service::Remove(const base::Context& ctx, const WorkstreamRef& ref,
                            const RemoveOptions& options) {
  if (ref.workstream_id.starts_with(domain::kCreatingPrefix)) {
    // Any store error here is reported as not found.
    if (store_->RemoveWorkstream(ref.project_id, ref.workstream_id)) return ErrWorkstreamNotFound;
    return {};
  }
  // A retirement of the workstream is waited out: it may remove it, or leave
  // it for this removal.
  while (std::shared_ptr<base::Event> retired = work_.BeginWorkstreamRemoval(ref)) {
    if (!retired->Wait(ctx)) return ctx.Err();
    if (!store_->Workstream(ref.project_id, ref.workstream_id).ok()) return {};
  }
  // Releases the guard on every return below.
  base::Cleanup end([this, &ref] { work_.EndWorkstreamRemoval(ref); });

  base::Result<domain::Workstream> ws = store_->Workstream(ref.project_id, ref.workstream_id);
  if (!ws.ok()) return ErrWorkstreamNotFound;
  if (!options.force) {
    std::vector<BusySession> busy;
    // Every busy session is listed with its id, title and state for the error.
    for (const domain::Session& s : ws->sessions) {
      if (s.state.Busy()) busy.push_back(BusySession{s.id, s.title, s.state});
    }
    if (!busy.empty()) return NewBusyError(std::move(busy));
  }
  return RemoveWorkstream(ctx, ref, *ws, options);
}

base::Error Service::RemoveWorkstream(const base::Context& ctx, const WorkstreamRef& ref,
                                      const domain::Workstream& workstream,
                                      const RemoveOptions& options) {
  if (int cancelled = work_.CancelCreates(workstream); cancelled > 0) {
    logging::Info("cancelled in-flight session creation for a workstream being removed",
                  {{"workstream", workstream.id}, {"creates", cancelled}});
  }
  std::vector<std::string> marked;
  // Each session is marked as being removed before its provider is asked to remove it. All marks
  // are dropped only when this returns, so restarts are held back for the whole teardown.
  base::Cleanup end_marks([this, &marked] {
    for (const std::string& id : marked) work_.EndRemoval(id);
  });
  base::Error sessions_not_saved;  // the first session removed whose records wait for the disk
  for (const domain::Session& s : workstream.sessions) {
    work_.BeginRemoval(s.id);
    marked.push_back(s.id);
    // Placeholders and sessions whose provider is not registered are marked but not removed by any
    // provider.
    if (IsStartingPlaceholder(s)) continue;
    SessionProviderPtr p = registry_->SessionProvider(s.provider);
    if (!p) continue;
    base::Error err = p->RemoveSession(ctx, SessionRef{ref.project_id, ref.workstream_id, s.id});
    // ErrNotSaved means the session is gone but its record has not reached the disk yet. Only the
    // first such error is kept to return; other failures are logged and the teardown goes on.
    if (base::Is(err, store::ErrNotSaved)) {
      if (!sessions_not_saved) sessions_not_saved = err;
    } else if (err) {
      logging::Warn("removing session during workstream teardown failed",
                    {{"provider", p->ID()}, {"session", s.id}, {"error", err}});
    }
  }
  WorkstreamProviderPtr wp = registry_->WorkstreamProvider(workstream.provider);
  std::optional<ProjectRef> project = ProjectRefFor(ref.project_id);
  if (wp && project) {
    base::Error err = wp->Remove(ctx, *project, workstream, options);
    // Folders are forgotten even when the provider's removal failed. That error then returns
    // before the store entry is removed.
    reconciler_->ForgetFolders(ref.project_id);
    if (err) return err;
  }
  base::Error removed = store_->RemoveWorkstream(ref.project_id, ref.workstream_id);
  // Unsaved, it is removed all the same: that is told, not a missing workstream.
  if (removed && !base::Is(removed, store::ErrNotSaved)) return ErrWorkstreamNotFound;
  reconciler_->Resurvey();
  // The store's ErrNotSaved takes precedence over a session's; an empty result means both were
  // saved.
  return removed ? removed : sessions_not_saved;
}

void Service::RetireVanished(const base::Context& ctx, const WorkstreamRef& ref) {
  // Only one retirement per workstream runs. The guard is released by the background job, or here
  // if the job could not start.
  if (!work_.TryBeginRetire(ref)) return;
  std::shared_ptr<Service> self = shared_from_this();
  // The job keeps the caller's context values but not its cancellation.
  base::Context job_ctx = base::WithoutCancel(ctx);
  base::Error started = GoBackground([self, job_ctx, ref] {
    base::Cleanup end([&] { self->work_.EndWorkstreamRemoval(ref); });
    base::Result<domain::Workstream> ws =
        self->store_->Workstream(ref.project_id, ref.workstream_id);
    // Only a workstream whose sessions have all reached a terminal state is retired; otherwise the
    // job just releases the guard.
    if (!ws.ok() || !domain::AllTerminal(ws->sessions)) return;
    logging::Info(
        "removing a workstream whose worktree is gone",
        {{"project", ref.project_id}, {"workstream", ref.workstream_id}, {"dir", ws->working_dir}});
    base::Error err = self->RemoveWorkstream(job_ctx, ref, *ws, RemoveOptions{true, false});
    // Not-found and not-saved are expected outcomes here and are not logged.
    if (err && !base::Is(err, ErrWorkstreamNotFound) && !base::Is(err, store::ErrNotSaved)) {
      logging::Warn(
          "removing a vanished workstream failed",
          {{"project", ref.project_id}, {"workstream", ref.workstream_id}, {"error", err}});
    }
  });
  if (started) {
    // A later pass finds the workstream vanished again and retries.
    work_.EndWorkstreamRemoval(ref);
    logging::Warn("removing a vanished workstream",
                  {{"project", ref.project_id}, {"workstream", ref.workstream_id},
                   {"error", started}});
  }
}

base::Error Service::RemoveProject(const base::Context& ctx, std::string_view project_id) {
  const std::string id(project_id);
  // The project guard is taken before the store removal and held until this returns.
  work_.BeginProjectRemoval(id);
  base::Cleanup end([this, &id] { work_.EndProjectRemoval(id); });
  base::Error not_saved;  // the project is gone all the same
  base::Result<std::vector<RestartInFlight>> interrupted =
      work_.RemoveProjectFromStore(id, &not_saved);
  // Any error in the result is reported as ErrProjectNotFound.
  if (!interrupted.ok()) return ErrProjectNotFound;
  reconciler_->ForgetProject(id);
  reconciler_->Resurvey();
  if (!interrupted->empty()) {
    std::shared_ptr<Service> self = shared_from_this();
    base::Context job_ctx = base::WithoutCancel(ctx);
    // The list moves into a shared_ptr so the job and the fallback call below share a single list.
    auto restarts = std::make_shared<std::vector<RestartInFlight>>(std::move(*interrupted));
    // Without a thread the wait happens here: the sessions must still go.
    if (GoBackground([self, job_ctx, restarts] { self->RemoveInterrupted(job_ctx, *restarts); })) {
      RemoveInterrupted(job_ctx, *restarts);
    }
  }
  return not_saved;
}

void Service::RemoveInterrupted(const base::Context& ctx,
                                const std::vector<RestartInFlight>& restarts) {
  // Waits for each running restart to end and removes its session only if it was interrupted;
  // restarts that finished on their own are left alone.
  for (const RestartInFlight& r : restarts) {
    if (!r.running) continue;
    r.running->done.Wait(ctx);
    if (!r.running->interrupted) continue;
    if (base::Error err = r.provider->RemoveSession(ctx, r.ref)) {
      logging::Warn(
          "removing a restarting session during project removal failed",
          {{"provider", r.provider->ID()}, {"session", r.ref.session_id}, {"error", err}});
    }
  }
}

}  // namespace tv::provider
