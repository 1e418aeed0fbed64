/*
 * Runs a bridge session's lifecycle: registering and attaching a container, stopping or removing
 * it, and turning a stored record into a domain session. RegisterBridge and RemoveBridge do their
 * work inside bridges_.WithLifecycle for the session id. The records map and the observed and
 * restarting sets are touched only while bridges_.mu is held, and that lock is released around
 * calls to the tool's CLI and the runtime. A record with an empty state is live, and any other
 * state marks it ended. Each record change in this file is followed by bridges_.Save.
 */
#include "detect/detect.h"
#include "provider/errors.h"
#include "provider/zorvane/provider.h"

namespace tv::provider::zorvane {

// Attaches the record as a new session. If that fails, the container is stopped. When the stop
// works, the record is dropped; when the stop also fails, the record is kept and marked as an
// error so it stays visible.
base::Error Provider::RegisterBridge(const base::Context& ctx, const BridgeRecord& record) {
  const std::string id = record.container.name;
  return bridges_.WithLifecycle(id, [&](BridgeGuard& guard) -> base::Error {
    const base::Time attached_at = Clock();
    // An empty previous record has an empty sock, so Attach skips its check for a session attached
    // elsewhere.
    base::Error err = AttachRecord(ctx, guard, record, BridgeRecord{}, attached_at);
    if (!err) return base::Error();

    // The caller may have given up; the container must not outlive a
    // session nobody can reach, so the stop ignores ctx's end.
    base::Error stop_err = cli_->Stop(base::WithoutCancel(ctx), id);
    // Taken only after Stop returns, so mu is never held across the CLI call.
    std::lock_guard lock(bridges_.mu);
    if (stop_err) {
      auto it = bridges_.records.find(id);
      // The stored copy is preferred because AttachRecord has already filled in its sock; the
      // caller's record is used only if the entry has vanished.
      BridgeRecord failed = it != bridges_.records.end() ? it->second : record;
      failed.state = domain::kStateError;
      // The attach error is recorded, not the stop error, since the attach failure is why the
      // session is unusable.
      failed.error = err.message();
      bridges_.SetRecord(id, std::move(failed));
      (void)bridges_.Save();
      return base::Join({err, base::Errorf("cleanup zorvane container: %w", stop_err)});
    }
    bridges_.DropRecord(id);
    if (base::Error save_err = bridges_.Save()) return base::Join({err, save_err});
    return err;
  });
}

// Stores and saves the record, with its socket location, before Attach runs, and returns early if
// Save fails. On an attach failure the stored record is left in place for the caller to clean up.
base::Error Provider::AttachRecord(const base::Context& ctx, BridgeGuard& guard,
                                   BridgeRecord record, const BridgeRecord& previous,
                                   base::Time attached_at) {
  const std::string id = record.container.name;
  {
    std::lock_guard lock(bridges_.mu);
    // The socket location is derived from the record's target before the record is stored, so the
    // saved copy carries it.
    record.sock = bridges_.Location(record.Target());
    bridges_.SetRecord(id, record);
    // The stored record replaces any snapshot of this id kept in observed.
    bridges_.observed.erase(id);
    if (base::Error err = bridges_.Save()) return base::Errorf("persist zorvane bridge: %w", err);
  }
  if (base::Error err = Attach(ctx, record, previous)) {
    return base::Errorf("attach zorvane container: %w", err);
  }
  std::lock_guard lock(bridges_.mu);
  // The guard is updated only after a successful attach, so a failed attach leaves its timestamp
  // untouched.
  guard.Invalidate();
  guard.attached_at = attached_at;
  bridges_.observed.erase(id);
  return base::Error();
}

// Refuses when the runtime is a BridgeLocator and the previous record's socket shows the session
// still attached at another location. Otherwise it starts the tool's attach command through the
// runtime, in the container's directory.
base::Error Provider::Attach(const base::Context& ctx, const BridgeRecord& record,
                             const BridgeRecord& previous) {
  if (auto* locator = dynamic_cast<BridgeLocator*>(bridges_.runtime.get());
      locator != nullptr && !previous.sock.empty()) {
    const std::string elsewhere = locator->LocateElsewhere(ctx, previous.Target(), previous.sock);
    if (!elsewhere.empty()) {
      return base::Errorf(
          "zorvane session is still attached at %s, which this daemon no longer uses; not "
          "attaching it again",
          elsewhere);
    }
  }
  const std::vector<std::string> argv = cli_->AttachCommand(record.container.name);
  return bridges_.runtime->Start(ctx, record.Target(), record.container.directory, argv);
}

// Builds the domain view of a record. If the cleaned title is empty, a tool "x" gets the title "x
// session", and an empty state reads as running. Take-over records get the foreground capability
// set (the IDE variant for IDE tools); other IDE records get kIDECapabilities; all other records
// keep the default.
domain::Session BridgeSession(const BridgeRecord& record) {
  domain::Session s;
  const Container& c = record.container;
  s.id = c.name;
  s.title = detect::CleanTitle(record.last_title);
  if (s.title.empty()) s.title = c.tool + " session";
  s.agent = c.tool;
  s.state = record.state.empty() ? domain::kStateRunning : record.state;
  s.error = record.error;
  s.details = {{.label = "Container", .value = c.name}};
  const bool ide = IsIDETool(c.tool);
  if (record.TakeOver()) {
    s.capabilities = ide ? kForegroundIDECapabilities : kForegroundCapabilities;
  } else if (ide) {
    s.capabilities = kIDECapabilities;
  }
  s.replaces = record.replaces;
  return s;
}

std::optional<BridgeRecord> Provider::BridgeRecordFor(const std::string& id) {
  std::lock_guard lock(bridges_.mu);
  auto it = bridges_.records.find(id);
  if (it == bridges_.records.end()) return std::nullopt;
  return it->second;
}

// The checks run in order: a missing id gives not found; an ended or restarting record gives
// ErrSessionStopped; a foreground record gives ErrCapabilityUnsupported. So a stopped foreground
// session reports stopped, not unsupported.
base::Result<BridgeRecord> Provider::LiveBridgeRecord(const std::string& id) {
  std::lock_guard lock(bridges_.mu);
  auto it = bridges_.records.find(id);
  if (it == bridges_.records.end()) return base::Errorf("zorvane session %q not found", id);
  const BridgeRecord& record = it->second;
  if (!record.state.empty() || bridges_.restarting.contains(id)) return ErrSessionStopped;
  if (record.foreground) return ErrCapabilityUnsupported;
  return record;
}

// With remove set, the record is dropped. Without it, the record is kept with the stopped state
// and put into observed so listings still show it.
base::Error Provider::RemoveBridge(const base::Context& ctx, const std::string& id, bool remove) {
  return bridges_.WithLifecycle(id, [&](BridgeGuard&) -> base::Error {
    BridgeRecord record;
    bool restarting = false;
    {
      std::lock_guard lock(bridges_.mu);
      auto it = bridges_.records.find(id);
      if (it == bridges_.records.end()) {
        return base::Errorf("zorvane bridge session %q not found", id);
      }
      // A copy is taken so the lock can be released before the CLI calls below.
      record = it->second;
      restarting = bridges_.restarting.contains(id);
    }
    // A settings restart blocks a plain stop but not a removal.
    if (!remove && restarting) {
      return base::Error::New("cannot stop a session while its settings restart is in progress");
    }
    // A failed stop counts only if the container is still listed in its directory. If it no longer
    // appears, the code goes on as though the stop had worked, and a failure to list returns both
    // errors.
    if (base::Error stop_err = cli_->Stop(ctx, id)) {
      base::Result<std::vector<Container>> listed =
          cli_->ListAllSessions(ctx, record.container.directory);
      if (!listed.ok()) return base::Join({stop_err, listed.error()});
      for (const Container& c : *listed) {
        if (c.name == id) return stop_err;
      }
      // The tool no longer lists it: the container is gone.
    }
    if (base::Error err = bridges_.StopBridge(ctx, record)) return err;

    std::lock_guard lock(bridges_.mu);
    if (remove) {
      bridges_.DropRecord(id);
    } else {
      record.state = domain::kStateStopped;
      record.error.clear();
      bridges_.SetRecord(id, record);
      bridges_.observed.insert_or_assign(id, BridgeSession(record));
    }
    return bridges_.Save();
  });
}

base::Error Provider::StopSession(const base::Context& ctx, const SessionRef& ref) {
  if (base::Error err = RemoveBridge(ctx, ref.session_id, false)) return err;
  // Watchers are notified only after the stop has been saved.
  Notify();
  return base::Error();
}

base::Error Provider::StartSession(const base::Context&, const SessionRef& ref) {
  std::optional<BridgeRecord> record = BridgeRecordFor(ref.session_id);
  // Only an ended record gets ErrStartIsRestart. A missing record or a live one both get the "has
  // not ended" error.
  if (record && record->state.Terminal()) return ErrStartIsRestart;
  return base::Error::New("zorvane session has not ended");
}

}  // namespace tv::provider::zorvane
