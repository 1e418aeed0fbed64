// Restarting a session with new settings: the checks the Service asks for,
// the prepared restart, and the clean-up of a restart that does not go on.

#include "provider/zorvane/restart.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "logging/log.h"
#include "provider/errors.h"
#include "provider/helpers.h"
#include "provider/zorvane/inventory.h"
#include "provider/zorvane/provider.h"

namespace tv::provider::zorvane {

namespace {

// Only lowercase hex digits pass, so an uppercase hash makes ContainerBase reject the name.
bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An empty string passes too, which RestartNames relies on by also testing empty().
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ended is true only when the restart projection was erased; otherwise err is what the caller
// returns.
struct Ended {
  bool ended = false;
  base::Error err;
};

// EndFailedRestart deletes the projection of a restart that failed while
// the restart may still say so; mu held. After the context's end the
// projection stays and the restart reports the interruption instead.
Ended EndFailedRestart(HostBridges& bridges, const base::Context& ctx, const std::string& id) {
  // No projection means the restart was already settled or removed; the result then has an empty
  // error, which callers return as is.
  if (!bridges.restarting.contains(id)) return {};
  if (ctx.Done()) return {.ended = false, .err = ErrRestartInterrupted};
  bridges.restarting.erase(id);
  return {.ended = true, .err = {}};
}

}  // namespace

// Accepts the tool's prefix, then exactly kContainerHashDigits lowercase hex digits, then either
// nothing or '-' and at least one more character, and returns prefix plus hash. With hash H:
// "<prefix>H-work" gives "<prefix>H", "<prefix>H" gives itself, and "<prefix>H-" or "<prefix>Hx"
// give nothing.
std::optional<std::string> ContainerBase(std::string_view container, std::string_view tool) {
  const std::string prefix = ContainerPrefix(tool);
  if (!container.starts_with(prefix)) return std::nullopt;
  std::string_view rest = container.substr(prefix.size());
  if (rest.size() < kContainerHashDigits ||
      !std::all_of(rest.begin(), rest.begin() + kContainerHashDigits, LowerHex)) {
    return std::nullopt;
  }
  rest.remove_prefix(kContainerHashDigits);
  if (!rest.empty() && (rest.size() < 2 || rest[0] != '-')) return std::nullopt;
  return std::string(container.substr(0, prefix.size() + kContainerHashDigits));
}

bool CannotContinue(const base::Error& err) {
  // The tool's refusal is recognised only by this message text; if the wording changes, the
  // fresh-start fallback in RunRestarted stops working.
  return err && err.message().find("defines neither continue_args") != std::string::npos;
}

base::Result<RestartName> Provider::RestartNames(const std::string& container,
                                                 const std::string& tool, bool fresh) const {
  std::optional<std::string> base = ContainerBase(container, tool);
  if (!base) {
    return base::Errorf("%w: %q is not the name of an Zorvane %s container",
                        ErrSessionNotRestartable, container, tool);
  }
  // What follows the base, with its dash removed, is the session name. For base B: "B-42" is
  // unnamed and, when fresh, becomes target "B-" plus a new generated name. "B-work" keeps target
  // "B-work" and session name "work" either way.
  std::string name = container.substr(base->size());
  if (name.starts_with('-')) name.erase(0, 1);
  const bool unnamed = name.empty() || AllDigits(name);
  if (unnamed && fresh) {
    std::string session_name = NewSessionName();
    return RestartName{.target = *base + "-" + session_name,
                       .session_name = std::move(session_name)};
  }
  return RestartName{.target = container, .session_name = std::move(name)};
}

// ---------------------------------------------------------------------------
// What the Service asks before a restart.

base::Error Provider::CheckRestart(const SessionRef& ref, std::string_view option_id) {
  if (!BridgeRecordFor(ref.session_id)) {
    return base::Errorf("%w: unknown Zorvane session", ErrSessionNotRestartable);
  }
  // fresh is passed as false because only the shape of the name can fail here; fresh only picks a
  // target.
  base::Result<RestartName> names = RestartNames(ref.session_id, RestartTool(option_id), false);
  return names.ok() ? base::Error() : names.error();
}

base::Error Provider::ContinueRefusal(std::string_view option_id, std::string_view working_dir,
                                      const std::vector<std::string>& neighbour_option_ids) {
  const std::string tool = RestartTool(option_id);
  // Any neighbour whose option maps to the same tool refuses continuing; working_dir only appears
  // in the message.
  for (const std::string& neighbour : neighbour_option_ids) {
    if (RestartTool(neighbour) != tool) continue;
    return base::Errorf(
        "%w: another %s session works in %s, and continuing picks up the latest %s conversation "
        "there, which may be that session's; restart it fresh",
        ErrCannotContinue, tool, working_dir, tool);
  }
  return base::Error();
}

base::Error Provider::RefuseRunningAgain(const base::Context& ctx, const std::string& working_dir,
                                         const BridgeRecord& record) {
  // A live record is running by definition; only an ended one needs the listing. The listing
  // folder is the project directory, else the container's directory, else the requested working
  // directory.
  if (!record.state.Terminal()) return base::Error();
  const Container& c = record.container;
  const std::string& folder =
      !c.project_dir.empty() ? c.project_dir : (!c.directory.empty() ? c.directory : working_dir);
  base::Result<std::vector<Container>> listed = cli_->ListSessions(ctx, folder);
  if (!listed.ok()) {
    return base::Errorf("%w: cannot tell whether it is running again: %v",
                        ErrSessionNotRestartable, listed.error());
  }
  for (const Container& other : *listed) {
    if (other.name == c.name && other.status == "running") return ErrRunningAgain;
  }
  return base::Error();
}

base::Result<RestartFunc> Provider::PrepareRestart(const base::Context& ctx,
                                                   const RestartSessionRequest& request) {
  const std::string& id = request.session.session_id;
  std::optional<BridgeRecord> record = BridgeRecordFor(id);
  if (!record) return base::Errorf("%w: unknown Zorvane session", ErrSessionNotRestartable);
  const std::string tool = RestartTool(request.option_id);
  base::Result<RestartName> names = RestartNames(id, tool, request.fresh);
  if (!names.ok()) return names.error();
  if (base::Error err = RefuseRunningAgain(ctx, request.working_dir, *record)) return err;

  // The launch options are checked against what the tool says now.
  ForgetBase(request.working_dir, tool);
  base::Result<RunOpts> opts = LaunchOpts(ctx, request.working_dir, tool, request.config.text());
  if (!opts.ok()) return opts.error();
  // The name and continue mode chosen here override whatever LaunchOpts returned.
  opts->session_name = names->session_name;
  opts->continue_run = !request.fresh;

  // The projection is what the session shows while it restarts: starting, with the target
  // container as a detail.
  RestartProjection restart;
  restart.working_dir = request.working_dir;
  restart.session.id = id;
  restart.session.title = base::Sprintf("%s session", tool);
  restart.session.agent = tool;
  restart.session.state = domain::kStateStarting;
  restart.session.details = {{.label = "Container", .value = names->target}};
  restart.project_dir = record->container.project_dir;
  restart.target = names->target;
  // The closure owns copies of the projection and options and keeps a raw this, so the provider
  // must outlive the returned function.
  return RestartFunc([this, restart = std::move(restart),
                      opts = std::move(*opts)](const base::Context& run_ctx) {
    return Restart(run_ctx, restart, opts);
  });
}

// ---------------------------------------------------------------------------
// The restart.

base::Error Provider::Restart(const base::Context& ctx, const RestartProjection& restart,
                              RunOpts opts) {
  TakenDown down = TakeDown(ctx, restart);
  if (!down.went_on) return down.err;
  base::Error err = BringUp(ctx, restart, down.before, std::move(opts));
  // A cancelled context also goes to FinishRestart, which reports ErrRestartInterrupted and keeps
  // the projection instead of recording a failure.
  if (!err || ctx.Done()) return FinishRestart(ctx, restart);
  return ReportRestartFailure(ctx, err, restart);
}

TakenDown Provider::TakeDown(const base::Context& ctx, const RestartProjection& restart) {
  const std::string& id = restart.session.id;
  TakenDown out;
  base::Error stop_err;
  base::Error bridge_err;
  // Taking down runs under the session's lifecycle lock, which makes RecoverBridge give up instead
  // of racing the stop.
  base::Error begin_err = bridges_.WithLifecycle(id, [&](BridgeGuard&) -> base::Error {
    Begun begun = BeginRestart(ctx, restart);
    if (begun.err) return begun.err;
    out.before = begun.before;
    Notify();
    base::Error stopped = cli_->Stop(ctx, id);
    // An ended session's container is usually gone already: its stop may
    // fail, and its bridge still needs stopping.
    const bool was_live = begun.before.state.empty();
    // A live session's bridge is stopped only once its container stop has succeeded. After a
    // failed stop, the old record and observed session are restored and the restart is abandoned
    // with the session as it was.
    if (!stopped || !was_live) bridge_err = bridges_.StopBridge(ctx, begun.before);
    if (stopped && was_live) {
      begun.restore();
      stop_err = stopped;
    }
    return base::Error();
  });
  // BeginRestart refused, so no projection was added and there is nothing to undo.
  if (begin_err) {
    out.err = begin_err;
    return out;
  }
  if (stop_err) {
    out.err = AbandonRestart(ctx, id, base::Errorf("stop zorvane container: %w", stop_err));
    return out;
  }
  // The container is already stopped here, so the session cannot be left as it was and is marked
  // failed instead.
  if (bridge_err) {
    out.err =
        ReportRestartFailure(ctx, base::Errorf("stop old zorvane bridge: %w", bridge_err), restart);
    return out;
  }
  std::lock_guard lock(bridges_.mu);
  bridges_.outdated.erase(id);
  out.went_on = true;
  return out;
}

// The checks come before the projection is added, so a refusal leaves no trace. A second restart
// of the same id is refused as ErrSessionStarting while the first projection exists.
Begun Provider::BeginRestart(const base::Context& ctx, const RestartProjection& restart) {
  const std::string& id = restart.session.id;
  Begun out;
  std::lock_guard lock(bridges_.mu);
  auto it = bridges_.records.find(id);
  if (it == bridges_.records.end()) {
    out.err = base::Errorf("%w: unknown Zorvane session", ErrSessionNotRestartable);
    return out;
  }
  if (base::Error err = ctx.Err()) {
    out.err = err;
    return out;
  }
  if (bridges_.restarting.contains(id)) {
    out.err = base::Errorf("%w: the session is already restarting", ErrSessionStarting);
    return out;
  }
  bridges_.restarting.emplace(id, restart);
  std::optional<domain::Session> seen;
  // The observed session is taken out so that restore can put it back if the stop fails.
  if (auto obs = bridges_.observed.find(id); obs != bridges_.observed.end()) {
    seen = std::move(obs->second);
    bridges_.observed.erase(obs);
  }
  out.before = it->second;
  // Live in the file while it restarts: a daemon that dies meanwhile finds
  // the session again and settles it from the tool's listing.
  BridgeRecord live = it->second;
  live.state = domain::SessionState();
  live.error.clear();
  bridges_.SetRecord(id, std::move(live));
  // A save failure is only logged; the restart goes on with the in-memory record.
  if (base::Error err = bridges_.Save()) {
    logging::Warn("persisting a restarting zorvane session failed",
                  {{"container", id}, {"error", err}});
  }
  out.restore = [this, id, before = out.before, seen = std::move(seen)] {
    std::lock_guard restore_lock(bridges_.mu);
    // A session removed meanwhile is not brought back by restore.
    if (!bridges_.records.contains(id)) return;
    bridges_.SetRecord(id, before);
    if (seen) bridges_.observed.insert_or_assign(id, *seen);
  };
  return out;
}

base::Error Provider::BringUp(const base::Context& ctx, const RestartProjection& restart,
                              const BridgeRecord& before, RunOpts opts) {
  const std::string& id = restart.session.id;
  const std::string tool = opts.tool;
  if (base::Error err = RunRestarted(ctx, restart, std::move(opts))) {
    return base::Errorf("start zorvane container: %w", err);
  }
  {
    std::lock_guard lock(bridges_.mu);
    // If the projection is gone or the context ended, no bridge is registered and no error is
    // returned; FinishRestart then forgets the target or reports the interruption.
    if (!bridges_.restarting.contains(id) || ctx.Done()) return base::Error();
  }
  BridgeRecord record;
  record.container = Container{.name = restart.target,
                               .tool = tool,
                               .directory = restart.working_dir,
                               .project_dir = before.container.project_dir,
                               .status = "running",
                               .session_name = "",
                               .background = true,
                               .options = std::nullopt};
  if (restart.Renames(id)) {
    record.replaces = id;
    record.replacing_from = id;
  }
  if (base::Error err = RegisterBridge(ctx, record)) {
    // Only a renamed target is forgotten on failure; with the same name, forgetting would drop the
    // session's own record.
    if (restart.Renames(id)) ForgetRestarted(ctx, restart.target);
    return err;
  }
  return base::Error();
}

base::Error Provider::RunRestarted(const base::Context& ctx, const RestartProjection& restart,
                                   RunOpts opts) {
  const std::string id = restart.session.id;
  // Startup output becomes the projection's preview; Notify is called after the lock is released.
  std::unique_ptr<StartupSink> sink = NewStartupSink([this, id](const std::string& text) {
    {
      std::lock_guard lock(bridges_.mu);
      auto it = bridges_.restarting.find(id);
      if (it != bridges_.restarting.end()) it->second.session.preview = text;
    }
    Notify();
  });
  opts.progress = [line = sink.get()](const std::string& text) { line->Line(text); };
  base::Result<std::string> name = cli_->Run(ctx, restart.working_dir, opts);
  // The fallback runs at most once, and only when the tool refused to continue.
  if (opts.continue_run && !name.ok() && CannotContinue(name.error())) {
    logging::Info(
        "the tool has no way to continue a conversation; starting the restarted session fresh",
        {{"container", id}, {"tool", opts.tool}});
    opts.continue_run = false;
    name = cli_->Run(ctx, restart.working_dir, opts);
  }
  // The sink is closed on both success and failure, before the result is checked.
  sink->Close();
  if (!name.ok()) return name.error();
  if (*name != restart.target) {
    // Nothing would ever reach a container under an unexpected name.
    if (base::Error err = cli_->Stop(base::WithoutCancel(ctx), *name)) {
      logging::Warn("stopping a restarted container that came back under another name failed",
                    {{"container", *name}, {"error", err}});
    }
    return base::Errorf("zorvane started the session as %q instead of %q", *name, restart.target);
  }
  return base::Error();
}

// There are three outcomes. If the projection exists and the context is live, it is erased and a
// renamed session is replaced. If it exists but the context ended, the projection stays and the
// restart is interrupted. If it is gone, the session was removed and the started container is
// forgotten.
base::Error Provider::FinishRestart(const base::Context& ctx, const RestartProjection& restart) {
  const std::string& id = restart.session.id;
  bool existed = false;
  bool ended = false;
  {
    std::lock_guard lock(bridges_.mu);
    existed = bridges_.restarting.contains(id);
    ended = ctx.Done();
    if (existed && !ended) {
      bridges_.restarting.erase(id);
      if (restart.Renames(id)) bridges_.Replace(id, restart.target);
    }
  }
  if (existed && ended) {
    if (restart.Renames(id)) ForgetRestarted(ctx, restart.target);
    return ErrRestartInterrupted;
  }
  // Removed meanwhile: whatever the tool started has no session any more.
  if (!existed) ForgetRestarted(ctx, restart.target);
  Notify();
  return base::Error();
}

base::Error Provider::AbandonRestart(const base::Context& ctx, const std::string& id,
                                     const base::Error& err) {
  logging::Warn("restarting an zorvane session failed; it was left as it was",
                {{"container", id}, {"error", err}});
  {
    std::lock_guard lock(bridges_.mu);
    Ended end = EndFailedRestart(bridges_, ctx, id);
    // With no projection to end, the empty error is returned without Notify.
    if (!end.ended) return end.err;
  }
  Notify();
  return err;
}

base::Error Provider::ReportRestartFailure(const base::Context& ctx, const base::Error& err,
                                           const RestartProjection& restart) {
  const std::string& id = restart.session.id;
  logging::Warn("restarting an zorvane session failed", {{"container", id}, {"error", err}});
  {
    std::lock_guard lock(bridges_.mu);
    Ended end = EndFailedRestart(bridges_, ctx, id);
    if (!end.ended) return end.err;
    // The failed session starts from the projection, so its title, agent and container detail
    // survive into the error state.
    domain::Session failed = restart.session;
    failed.state = domain::kStateError;
    failed.error = err.message();
    BridgeRecord record;
    if (auto it = bridges_.records.find(id); it != bridges_.records.end()) {
      record = it->second;
    } else {
      record.container.name = id;
      record.container.tool = restart.session.agent;
      record.container.directory = restart.working_dir;
    }
    bridges_.Guard(id)->Invalidate();
    record.state = domain::kStateError;
    record.error = err.message();
    bridges_.SetRecord(id, std::move(record));
    bridges_.observed.insert_or_assign(id, std::move(failed));
    if (base::Error save_err = bridges_.Save()) {
      logging::Error("persist failed restart", {{"error", save_err}});
    }
  }
  Notify();
  // No error is returned because the failure now lives in the session's error state.
  return base::Error();
}

// Runs under the target's lifecycle lock with cancellation removed, so clean-up finishes after an
// interrupted restart. Every failure is only logged, and the lock's result is ignored.
void Provider::ForgetRestarted(const base::Context& ctx, const std::string& target) {
  const base::Context quiet = base::WithoutCancel(ctx);
  (void)bridges_.WithLifecycle(target, [&](BridgeGuard&) -> base::Error {
    if (base::Error err = cli_->Stop(quiet, target)) {
      logging::Debug("stopping the container of a restart that does not go on failed",
                     {{"container", target}, {"error", err}});
    }
    std::optional<BridgeRecord> record = BridgeRecordFor(target);
    // Without a record there is no bridge or record to drop, only the container stop above.
    if (!record) return base::Error();
    if (base::Error err = bridges_.StopBridge(quiet, *record)) {
      logging::Warn("stopping the bridge of a restart that does not go on failed",
                    {{"container", target}, {"error", err}});
    }
    std::lock_guard lock(bridges_.mu);
    bridges_.DropRecord(target);
    if (base::Error err = bridges_.Save()) {
      logging::Error("persist dropping a restart that does not go on",
                     {{"container", target}, {"error", err}});
    }
    return base::Error();
  });
}

}  // namespace tv::provider::zorvane
