/*
 * Keeps the bookkeeping of session work in flight under one mutex: creates by placeholder,
 * restarts by session, concurrency slots by workstream key, and counted guards for removals of
 * sessions, projects and workstreams. Slots are added to inflight_ by ReserveSlot and
 * ReserveRestartSlot, taken back by ReleaseSlot, FinishedRestart or a restart's re-homing, and
 * tested against the provider's limit together with the workstream's active sessions. Begin calls
 * raise a guard's count and cancel matching work, End calls lower it, and RegisterCreate and
 * RegisterRestart consult the guards. Cancel functions are mostly moved out and called after the
 * lock is let go; the store's SetLaunchConfig and RemoveProject run under it, their saves after
 * it.
 */
#include "provider/work_in_flight.h"

#include <utility>

#include "provider/errors.h"
#include "store/store.h"

namespace tv::provider {
namespace {

// Key names a workstream in the bookkeeping: the project ID, one NUL byte,
// the workstream ID.
std::string Key(std::string_view project_id, std::string_view workstream_id) {
  // Without the separator, project "ab" with workstream "c" and project "a" with workstream "bc"
  // would share one key.
  std::string key(project_id);
  key.push_back('\0');
  key.append(workstream_id);
  return key;
}

std::string Key(const WorkstreamRef& ref) { return Key(ref.project_id, ref.workstream_id); }

// A missing key is ignored, and an entry is erased once it drops below 1, so every present key
// holds a positive count and contains() tests whether a guard is up.
void Decrement(std::map<std::string, int, std::less<>>& counts, std::string_view key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second < 1) counts.erase(it);
}

// ActiveSessions counts the sessions that are neither placeholders nor ended
// in an error, done or stopped.
int ActiveSessions(const domain::Workstream& workstream) {
  int n = 0;
  for (const domain::Session& s : workstream.sessions) {
    if (!IsStartingPlaceholder(s) && !s.state.Terminal()) ++n;
  }
  return n;
}

base::Error LimitReached(int active, int held, int max) {
  // A max of 0 or less means no limit. Example: max 3, 2 active, 1 held gives 3 >= 3, refused;
  // with 0 held it passes.
  if (max > 0 && active + held >= max) {
    return base::Errorf("%w: this workstream allows at most %d concurrent session(s)",
                        ErrConcurrencyLimit, max);
  }
  return {};
}

}  // namespace

WorkInFlight::WorkInFlight(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

// ---------------------------------------------------------------------------
// Concurrency slots.

int WorkInFlight::ActiveSessionsLocked(const domain::Workstream& workstream) const {
  int n = ActiveSessions(workstream);
  // A restart of an ended session holds a slot; once the store shows it live
  // again it must not count twice.
  for (const domain::Session& s : workstream.sessions) {
    auto it = restarting_.find(s.id);
    // Example: a restart of an ended session holds 1 slot; once the store shows the session live,
    // ActiveSessions counts it as well, so subtracting 1 keeps the total at 1 instead of 2.
    if (it != restarting_.end() && it->second.reserved_slot && !s.state.Terminal()) --n;
  }
  return n;
}

base::Error WorkInFlight::ReserveSlotLocked(const std::string& key,
                                            const domain::Workstream& workstream,
                                            const Capabilities& caps) {
  auto it = inflight_.find(key);
  // held counts the slots of creates and restarts of this workstream still in flight.
  const int held = it == inflight_.end() ? 0 : it->second;
  if (base::Error err =
          LimitReached(ActiveSessionsLocked(workstream), held, caps.max_concurrent_sessions)) {
    return err;
  }
  // Also without a limit: every create holds a slot until it ends.
  ++inflight_[key];
  return {};
}

base::Error WorkInFlight::ReserveSlot(const WorkstreamRef& where,
                                      const domain::Workstream& workstream,
                                      const Capabilities& caps) {
  std::lock_guard lock(mu_);
  return ReserveSlotLocked(Key(where), workstream, caps);
}

base::Error WorkInFlight::CheckConcurrency(const WorkstreamRef& where,
                                           const domain::Workstream& workstream,
                                           const Capabilities& caps) const {
  // Without a limit nothing can refuse, so the lock is not taken.
  if (caps.max_concurrent_sessions <= 0) return {};
  std::lock_guard lock(mu_);
  auto it = inflight_.find(Key(where));
  const int held = it == inflight_.end() ? 0 : it->second;
  return LimitReached(ActiveSessionsLocked(workstream), held, caps.max_concurrent_sessions);
}

void WorkInFlight::ReleaseSlotLocked(const std::string& key) {
  auto it = inflight_.find(key);
  if (it == inflight_.end()) return;
  // Releasing a key with no slots does nothing; erasing at zero keeps inflight_ free of empty
  // entries.
  if (--it->second <= 0) inflight_.erase(it);
}

void WorkInFlight::ReleaseSlot(const WorkstreamRef& where) {
  std::lock_guard lock(mu_);
  ReleaseSlotLocked(Key(where));
}

// ---------------------------------------------------------------------------
// Session creates.

void WorkInFlight::RegisterCreate(const std::string& project_id, const std::string& placeholder_id,
                                  const std::string& option_id,
                                  const base::Context::CancelFunc& cancel) {
  std::lock_guard lock(mu_);
  // cancel runs under mu_, which the header allows since cancel functions never take it; no record
  // is made, so nothing cancels this create again.
  if (removing_projects_.contains(project_id)) {
    // The job still runs and finds its context cancelled.
    cancel();
    return;
  }
  creating_[placeholder_id] = CreateInFlight{project_id, option_id, cancel};
}

void WorkInFlight::CancelCreate(std::string_view placeholder_id) {
  base::Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = creating_.find(placeholder_id);
    if (it == creating_.end()) return;
    // Moved out and called after the lock is let go; an unknown placeholder does nothing.
    cancel = std::move(it->second.cancel);
    creating_.erase(it);
  }
  if (cancel) cancel();
}

int WorkInFlight::CancelCreates(const domain::Workstream& workstream) {
  std::vector<base::Context::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const domain::Session& s : workstream.sessions) {
      // Only placeholder sessions can have creates; the count returned is of records found, not of
      // placeholders.
      if (!IsStartingPlaceholder(s)) continue;
      auto it = creating_.find(s.id);
      if (it == creating_.end()) continue;
      cancels.push_back(std::move(it->second.cancel));
      creating_.erase(it);
    }
  }
  for (const base::Context::CancelFunc& cancel : cancels) {
    if (cancel) cancel();
  }
  return static_cast<int>(cancels.size());
}

std::optional<std::string> WorkInFlight::CreateOption(std::string_view placeholder_id) const {
  std::lock_guard lock(mu_);
  auto it = creating_.find(placeholder_id);
  if (it == creating_.end()) return std::nullopt;
  return it->second.option_id;
}

// ---------------------------------------------------------------------------
// Session restarts.

base::Error WorkInFlight::RegisterRestart(const SessionRef& ref, SessionProviderPtr provider,
                                          base::Context::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  // Checked before the duplicate test, so a removal under way wins with ErrSessionNotFound.
  if (removing_.contains(ref.session_id) || removing_projects_.contains(ref.project_id)) {
    return base::Errorf("%w: the session is being removed", ErrSessionNotFound);
  }
  if (restarting_.contains(ref.session_id)) {
    return base::Errorf("%w: the session is already restarting", ErrSessionStarting);
  }
  restarting_[ref.session_id] =
      RestartInFlight{ref, std::move(provider), std::move(cancel), false, nullptr};
  return {};
}

base::Error WorkInFlight::ReserveRestartSlot(const SessionRef& ref,
                                             const domain::Workstream& workstream,
                                             const Capabilities& caps) {
  std::lock_guard lock(mu_);
  const std::string key = Key(ref.project_id, ref.workstream_id);
  if (base::Error err = ReserveSlotLocked(key, workstream, caps)) return err;
  auto it = restarting_.find(ref.session_id);
  // The registration ended between the calls (FinishedRestart already ran), so the slot just taken
  // is given back at once rather than left held with no one to release it; success is returned
  // either way.
  if (it == restarting_.end()) {
    ReleaseSlotLocked(key);
    return {};
  }
  it->second.reserved_slot = true;
  return {};
}

std::shared_ptr<RestartRun> WorkInFlight::MarkRestartRunning(const base::Context& restart_ctx,
                                                             std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = restarting_.find(session_id);
  // A done restart_ctx means the restart was cancelled, for example by BeginRemoval, so no run
  // record is made.
  if (it == restarting_.end() || restart_ctx.Done()) return nullptr;
  it->second.running = std::make_shared<RestartRun>();
  return it->second.running;
}

base::Error WorkInFlight::SetRestartLaunchConfig(std::string_view session_id,
                                                 const domain::LaunchConfig& launch) {
  store::PendingSave save;
  {
    // Held across the store's change, so a project removal's re-homing
    // cannot slip in between the look-up and the change; not across its save.
    std::lock_guard lock(mu_);
    auto it = restarting_.find(session_id);
    if (it == restarting_.end()) return ErrSessionNotFound;
    if (base::Error err =
            store_->SetLaunchConfig(it->second.ref.project_id, session_id, launch, &save)) {
      return err;
    }
  }
  // Runs after the lock is let go.
  return save.Save();
}

SessionRef WorkInFlight::RestartRef(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  auto it = restarting_.find(session_id);
  return it == restarting_.end() ? SessionRef{} : it->second.ref;
}

bool WorkInFlight::IsRestarting(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return restarting_.contains(session_id);
}

void WorkInFlight::FinishedRestart(const SessionRef& ref) {
  base::Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = restarting_.find(ref.session_id);
    if (it == restarting_.end()) return;
    // The record's own ref: a project removal may have moved the slot.
    if (it->second.reserved_slot) {
      ReleaseSlotLocked(Key(it->second.ref.project_id, it->second.ref.workstream_id));
    }
    cancel = std::move(it->second.cancel);
    restarting_.erase(it);
  }
  // Called after the lock is let go; the restart's context is cancelled even on a normal finish.
  if (cancel) cancel();
}

// ---------------------------------------------------------------------------
// Removal guards: sessions and projects being removed hold back restarts and
// creates, and cancel those in flight.

void WorkInFlight::BeginRemoval(std::string_view session_id) {
  base::Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // Counted, so overlapping removals of one session each need their own EndRemoval before
    // restarts are allowed again.
    ++removing_[std::string(session_id)];
    // The record stays: the restart ends through its own path and finds its
    // context cancelled.
    if (auto it = restarting_.find(session_id); it != restarting_.end()) {
      // Copied, not moved, since the record stays and FinishedRestart cancels again with it later.
      cancel = it->second.cancel;
    }
  }
  if (cancel) cancel();
}

void WorkInFlight::EndRemoval(std::string_view session_id) {
  std::lock_guard lock(mu_);
  Decrement(removing_, session_id);
}

void WorkInFlight::BeginProjectRemoval(std::string_view project_id) {
  std::lock_guard lock(mu_);
  ++removing_projects_[std::string(project_id)];
  // Matching creates are cancelled under the lock and erased, so a later CancelCreate or
  // CancelCreates finds nothing for them.
  for (auto it = creating_.begin(); it != creating_.end();) {
    if (it->second.project_id != project_id) {
      ++it;
      continue;
    }
    if (it->second.cancel) it->second.cancel();
    it = creating_.erase(it);
  }
}

void WorkInFlight::EndProjectRemoval(std::string_view project_id) {
  std::lock_guard lock(mu_);
  Decrement(removing_projects_, project_id);
}

base::Result<std::vector<RestartInFlight>> WorkInFlight::RemoveProjectFromStore(
    std::string_view project_id, base::Error* not_saved) {
  // Held across the store's change: restart bookkeeping sees the project
  // either before its removal or after the re-homing. The save follows
  // once the lock is let go.
  store::PendingSave save;
  std::vector<RestartInFlight> cut_off;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, store::SessionHome> homes;
    // On the store's error the function returns before settling, so restart records and slots are
    // unchanged.
    if (base::Error err = store_->RemoveProject(project_id, &homes, &save)) return err;
    cut_off = SettleRestartsLocked(project_id, homes);
  }
  base::Error err = save.Save();
  // A failed save only fills *not_saved; the cut-off restarts are still returned, as the project
  // is gone all the same.
  if (err && not_saved != nullptr) *not_saved = err;
  return cut_off;
}

std::vector<RestartInFlight> WorkInFlight::SettleRestartsLocked(
    std::string_view project_id, const std::map<std::string, store::SessionHome>& homes) {
  std::vector<RestartInFlight> cut_off;
  for (auto& [session_id, record] : restarting_) {
    if (record.ref.project_id != project_id) continue;
    auto home = homes.find(session_id);
    // A session with no home in homes, or a hidden one, loses its restart below.
    if (home != homes.end() && !home->second.Hidden()) {
      if (record.reserved_slot) {
        ReleaseSlotLocked(Key(record.ref.project_id, record.ref.workstream_id));
        // Moved as it is: the new workstream's limit is not tested.
        ++inflight_[Key(home->second.project_id, home->second.workstream_id)];
      }
      // FinishedRestart and SetRestartLaunchConfig read this ref, so they follow the session to
      // its new home.
      record.ref = {home->second.project_id, home->second.workstream_id, session_id};
      continue;
    }
    if (record.cancel) record.cancel();
    // Cancelled records stay in restarting_ until FinishedRestart; only those with a run are
    // returned, and the copies share that run.
    if (record.running) cut_off.push_back(record);
  }
  return cut_off;
}

// ---------------------------------------------------------------------------
// Workstream removals and retirements.

std::shared_ptr<base::Event> WorkInFlight::BeginWorkstreamRemoval(const WorkstreamRef& ref) {
  std::lock_guard lock(mu_);
  // operator[] creates a record with no removals when none exists.
  WorkstreamRemoval& r = removing_workstreams_[Key(ref)];
  // A retirement is under way: nothing is counted, and the caller waits on the event and tries
  // again.
  if (r.retired) return r.retired;
  ++r.removals;
  return nullptr;
}

bool WorkInFlight::TryBeginRetire(const WorkstreamRef& ref) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = removing_workstreams_.try_emplace(Key(ref));
  // Any existing record, from a removal or a retirement, blocks the retirement.
  if (!inserted) return false;
  // The retirement counts as one removal, so a single EndWorkstreamRemoval ends it.
  it->second.removals = 1;
  it->second.retired = std::make_shared<base::Event>();
  return true;
}

void WorkInFlight::EndWorkstreamRemoval(const WorkstreamRef& ref) {
  std::shared_ptr<base::Event> retired;
  {
    std::lock_guard lock(mu_);
    auto it = removing_workstreams_.find(Key(ref));
    if (it == removing_workstreams_.end()) return;
    // Only the last End erases the record; the event is set outside the lock, waking callers of
    // BeginWorkstreamRemoval waiting on it.
    if (--it->second.removals > 0) return;
    retired = std::move(it->second.retired);
    removing_workstreams_.erase(it);
  }
  if (retired) retired->Set();
}

}  // namespace tv::provider
