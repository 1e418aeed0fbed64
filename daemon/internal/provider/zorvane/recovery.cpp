// Recovery of sandbox sessions whose bridge stopped answering: a container
// that still runs gets its bridge back, one that is gone or has exited ends
// the session. Failed attempts back off from 2 to 30 seconds.

#include <algorithm>

#include "base/fs.h"
#include "provider/zorvane/provider.h"
#include "provider/zorvane/sampling.h"

namespace tv::provider::zorvane {

namespace {

// Only these three statuses count as a container that will not run again; "running" is handled on
// its own, and any other status makes RecoverBridge fail, so recovery is retried later.
bool Exited(const std::string& status) {
  return status == "dead" || status == "exited" || status == "removing";
}

}  // namespace

// The refresh interval falls back to kWatchInterval when it is zero or negative, then
// kStartupSettle is added: with a refresh of 0 the window is kWatchInterval + kStartupSettle.
base::Duration Provider::StartupWindow() const {
  base::Duration refresh = RefreshInterval();
  if (refresh <= base::Duration::zero()) refresh = kWatchInterval;
  return refresh + kStartupSettle;
}

// The time is read before the lock is taken. A changed revision means the guard no longer serves
// this bridge, so the caller gets ErrNotServing. Before retry_at, the last failure is repeated
// instead of trying again.
Due Provider::RecoveryDue(BridgeGuard& guard, uint64_t revision) {
  const detect::Clock::time_point at = SteadyNow();
  std::lock_guard lock(bridges_.mu);
  if (guard.revision != revision) return {.due = false, .err = sbridge::ErrNotServing};
  if (at < guard.retry_at) return {.due = false, .err = guard.retry_error};
  return {.due = true, .err = base::Error()};
}

void Provider::Recover(const base::Context& ctx, std::shared_ptr<BridgeGuard> guard,
                       uint64_t revision, BridgeRecord record, domain::Session session,
                       base::Time missing_at, RuleSets agents) {
  // The cleanup runs when Recover returns, after ObserveBridge, so sampling ends even when
  // recovery fails.
  base::Cleanup end([&] { bridges_.EndSample(*guard); });
  base::Result<BridgeRecord> recovered = RecoverBridge(ctx, *guard, revision, record, missing_at);
  base::Error err;
  base::Error failure;
  sbridge::Snapshot snap;
  // err goes to ObserveBridge and marks a recovery that produced nothing to show. failure also
  // covers a captured snapshot that reports its own error, so a bridge that cannot read the
  // terminal still backs off while its snapshot is observed.
  if (!recovered.ok()) {
    err = failure = recovered.error();
  } else {
    record = std::move(*recovered);
    // An empty state marks a live session, so only a reattached session gets a snapshot; done or
    // error records are observed without one.
    if (record.state.empty()) {
      base::Result<sbridge::Snapshot> captured = CaptureSnapshot(ctx, record.Target());
      if (!captured.ok()) {
        err = failure = captured.error();
      } else {
        snap = std::move(*captured);
        if (!snap.error.empty()) failure = base::Errorf("cannot read zorvane terminal: %s", snap.error);
      }
    }
  }
  // The backoff is settled before the observation, under the same revision check.
  FinishRecovery(*guard, revision, failure);
  ObserveBridge(*guard, revision, std::move(record), std::move(session), std::move(snap), err,
                agents);
}

base::Result<BridgeRecord> Provider::RecoverBridge(const base::Context& ctx, BridgeGuard& guard,
                                                   uint64_t revision, BridgeRecord record,
                                                   base::Time missing_at) {
  // The revision is checked before the slow listing, so a replaced bridge costs no CLI call.
  base::Time attached_at;
  {
    std::lock_guard lock(bridges_.mu);
    if (guard.revision != revision) return sbridge::ErrNotServing;
    attached_at = guard.attached_at;
  }
  const std::string id = record.container.name;

  base::Result<std::vector<Container>> listed = [&] {
    auto [listing, cancel] = base::WithTimeout(ctx, kRecoveryTimeout);
    base::Result<std::vector<Container>> out =
        cli_->ListAllSessions(listing, record.container.directory);
    cancel();
    return out;
  }();
  if (!listed.ok()) return base::Errorf("check zorvane container: %w", listed.error());

  // A lifecycle operation in progress decides the session's fate; never
  // wait for it.
  std::unique_lock lifecycle(guard.lifecycle, std::try_to_lock);
  if (!lifecycle.owns_lock()) return sbridge::ErrNotServing;
  {
    // The listing ran without the lock, so the record may have been dropped or the guard
    // invalidated meanwhile; check again now that the lifecycle lock is held.
    std::lock_guard lock(bridges_.mu);
    if (!bridges_.records.contains(id) || guard.revision != revision) return sbridge::ErrNotServing;
  }

  auto found = std::find_if(listed->begin(), listed->end(),
                            [&](const Container& c) { return c.name == id; });
  // A container missing from the listing ends the session normally, with no error.
  if (found == listed->end()) {
    record.state = domain::kStateDone;
    record.error.clear();
    return record;
  }
  if (Exited(found->status)) {
    // A zero attached_at means no attach time is known, and the startup check is skipped.
    // Otherwise, with a 10s window, a container found gone 3s after attaching becomes an error
    // with a logs hint, while one found gone 60s after becomes done.
    if (!attached_at.IsZero() && missing_at.Sub(attached_at) < StartupWindow()) {
      record.state = domain::kStateError;
      record.error = base::Errorf(
                         "zorvane container %q exited right after starting; run `docker logs %s` "
                         "to see why",
                         id, id)
                         .message();
      return record;
    }
    // A failed clean-up returns an error, so the exited container is tried again after the backoff
    // rather than being marked done.
    if (base::Error err = cli_->Stop(ctx, id)) {
      return base::Errorf("clean up exited zorvane container: %w", err);
    }
    record.state = domain::kStateDone;
    record.error.clear();
    return record;
  }
  if (found->status == "running") {
    auto [attaching, cancel] = base::WithTimeout(ctx, kRecoveryTimeout);
    // Attach reads and updates the same record; the socket location is then derived from the
    // record's target.
    base::Error err = Attach(attaching, record, record);
    cancel();
    if (err) return base::Errorf("reattach zorvane container: %w", err);
    record.sock = bridges_.Location(record.Target());
    return record;
  }
  return base::Errorf("zorvane container is %s", found->status);
}

void Provider::FinishRecovery(BridgeGuard& guard, uint64_t revision, const base::Error& failure) {
  const detect::Clock::time_point at = SteadyNow();
  std::lock_guard lock(bridges_.mu);
  if (guard.revision != revision) return;
  // Success clears all three fields, so the next failure starts again from the minimum delay.
  if (!failure) {
    guard.retry_at = {};
    guard.retry_delay = base::Duration{0};
    guard.retry_error = base::Error();
    return;
  }
  // The delay doubles and is clamped. With bounds of 2s and 30s, the delay starts at 0, so the
  // first failure is clamped to 2s, then 4, 8 and 16; 32 becomes 30 and stays there.
  guard.retry_delay = std::clamp(2 * guard.retry_delay, kRecoveryRetryMin, kRecoveryRetryMax);
  guard.retry_at = at + guard.retry_delay;
  guard.retry_error = failure;
}

}  // namespace tv::provider::zorvane
