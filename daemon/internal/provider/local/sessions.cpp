#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentspec/agentspec.h"
#include "base/format.h"
#include "logging/log.h"
#include "provider/errors.h"
#include "provider/local/internal.h"
#include "provider/validate.h"
#include "store/store.h"

namespace tv::provider::local {

namespace {

// NotFound keeps the plain text and still Is(ErrSessionNotFound), so callers
// can answer "not found" rather than a server error.
base::Error NotFound(std::string_view session_id) {
  return base::Error::Wrap(base::Sprintf("session %q not found", session_id), ErrSessionNotFound);
}

// Relaunch is the launch that brings a session's own conversation back.
agentspec::Launch RelaunchOf(const Session& s, bool resume) {
  return {s.model, s.agent_session_id, s.title, s.config.text(), resume};
}

// Stopping refuses what a session being stopped or removed cannot take.
base::Error Stopping(std::string_view session_id) {
  return base::Errorf("session %q: %w", session_id, ErrSessionStopping);
}

// StillStopping answers a stop that outlasted its wait once the bridge had
// it: the bridge ends the agent on its own, and the session stays stopped.
base::Error StillStopping(std::string_view session_id, const base::Error& cause) {
  return base::Error::Wrap(
      base::Sprintf("session %q is still stopping: its bridge carries the stop out on its own and "
                    "ends the agent with SIGKILL once its grace is over; the session shows "
                    "stopping until then, and stays stopped",
                    session_id),
      std::vector<base::Error>{ErrSessionStopping, cause});
}

// NewLifecycle starts a stopped or a started session afresh: captures in
// flight become void, and a start counts as a relaunch until a capture sees it.
void NewLifecycle(Session& s, bool stopped) {
  s.stopped = stopped;
  if (!stopped) s.stop_handed_over = false;
  s.resume_failed = false;
  s.relaunched = !stopped;
  ResetHold(s.hold, stopped ? domain::kStateStopped : domain::kStateIdle);
  ++s.revision;
  ++s.lifecycle;
  s.observed.reset();
}

}  // namespace

base::Result<domain::Session> Provider::CreateSession(const base::Context& ctx,
                                                      const CreateSessionRequest& req) {
  if (req.working_dir.empty()) return base::Error::New("local provider requires a working directory");
  std::optional<agentspec::Agent> agent;
  if (specs_) agent = specs_->Agent(req.option_id);
  if (!agent) return base::Errorf("unknown session option %q", req.option_id);
  std::optional<std::string> schema = agentspec::Schema(*agent, {}, agentspec::Host);
  if (base::Error err = ValidateConfig(schema.value_or(""), req.config.text())) return err;
  const std::string model = agentspec::ModelOf(*agent, req.config.text());

  const std::string& project_id = req.workstream.project_id;
  std::unique_ptr<Session> s;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    Workspace& ws = EnsureWorkspaceLocked(project_id, req.working_dir);
    base::Result<std::unique_ptr<Session>> made =
        NewSessionLocked(ws, *agent, model, "", req.config);
    if (!made.ok()) return made.error();
    s = std::move(*made);
    dir = ws.dir;
    ++ws.launching;
    creating_.insert(s->target);
  }
  // The launch waits for its bridge without the provider lock, so creates
  // run side by side; a new target is nobody else's, and the target lock
  // keeps any target to one agent.
  agentspec::Launch launch{model, s->agent_session_id, s->title, req.config.text(), false};
  base::Error err = StartOnce(ctx, s->target, dir, Argv(*agent, launch));
  const std::string sock = err ? "" : LocationOf(s->target);
  std::unique_lock lock(mu_);
  // The workspace may have been pruned meanwhile; the Service tears down a
  // session that has no workstream left to land in.
  Workspace& ws = EnsureWorkspaceLocked(project_id, req.working_dir);
  if (ws.launching > 0) --ws.launching;
  creating_.erase(s->target);
  if (err) return base::Errorf("launching %s: %w", agent->binary, err);
  s->sock = sock;
  const std::string id = s->id;
  const std::string target = s->target;
  ws.sessions.emplace_back(std::move(s));
  if (base::Error err = SaveReleasing(lock)) {
    // Unrecorded, the agent would outlive this daemon with no one to see or
    // stop it: take it down again and say why.
    if (auto [found_ws, found] = FindSessionLocked(project_id, id); found) {
      std::erase_if(found_ws->sessions,
                    [found](const std::unique_ptr<Session>& p) { return p.get() == found; });
    }
    lock.unlock();
    if (base::Error stop = StopWherever(base::WithoutCancel(ctx), target, sock)) {
      logging::Warn("stopping the session whose record could not be written failed",
                    {{"target", target}, {"error", stop}});
      lock.lock();
      ForgetLocked(target, sock);
    }
    return base::Errorf("recording the session: %w", err);
  }
  Session* added = FindSessionLocked(project_id, id).second;
  if (!added) return NotFound(id);  // pruned meanwhile
  domain::Session out;
  out.id = added->id;
  out.title = added->title;
  out.agent = agent->display;
  out.state = domain::kStateIdle;
  return out;
}

base::Error Provider::AwaitLocked(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                                  const std::shared_ptr<Operation>& op) {
  if (ctx.Wait(ops_cv_, lock, [&op] { return op->done; })) return {};
  return ctx.Err();
}

base::Result<std::pair<Workspace*, Session*>> Provider::QuietLocked(
    const base::Context& ctx, std::unique_lock<std::mutex>& lock, const SessionRef& ref,
    bool refuse_ending, std::string_view doing) {
  for (;;) {
    auto found = FindSessionLocked(ref.project_id, ref.session_id);
    Session* s = found.second;
    if (!s) return NotFound(ref.session_id);
    std::shared_ptr<Operation> op = s->running;
    if (!op) return found;
    if (refuse_ending && op->Ends()) return Stopping(s->id);
    if (base::Error err = AwaitLocked(ctx, lock, op)) return base::Errorf("%s: %w", doing, err);
  }
}

void Provider::EndLocked(Session* s, const std::shared_ptr<Operation>& op, base::Error err) {
  op->done = true;
  op->err = std::move(err);
  if (s != nullptr && s->running == op) s->running.reset();
  ops_cv_.notify_all();
}

Session* Provider::CurrentLocked(const SessionSnapshot& snap) {
  auto [ws, s] = FindSessionLocked(snap.project_id, snap.id);
  return s && s->lifecycle == snap.lifecycle && !s->running ? s : nullptr;
}

bool Provider::BridgeAnswers(const base::Context& ctx, const std::string& target,
                             const std::string& sock) const {
  base::Error probe = runtime_->Probe(ctx, target);
  // Something that does not answer as a bridge may still be one.
  if (!base::Is(probe, sbridge::ErrNotServing)) return true;
  return !ReachableAt(ctx, target, sock).empty();
}

base::Error Provider::StartSession(const base::Context& ctx, const SessionRef& ref) {
  std::unique_lock lock(mu_);
  Workspace* ws = nullptr;
  Session* s = nullptr;
  // The lifecycle of a running session found without a bridge: its agent
  // ended before a capture saw it, and it is started as a gone one is.
  std::optional<uint64_t> ended;
  for (;;) {
    std::tie(ws, s) = FindSessionLocked(ref.project_id, ref.session_id);
    if (!s) return NotFound(ref.session_id);
    if (std::shared_ptr<Operation> op = s->running) {
      if (op->Ends()) return Stopping(s->id);
      // The start in flight answers this one too.
      if (base::Error err = AwaitLocked(ctx, lock, op))
        return base::Errorf("starting session: %w", err);
      return op->err;
    }
    if (s->stopped || s->resume_failed || s->stop_handed_over || ended == s->lifecycle) break;
    const std::string target = s->target;
    const std::string sock = s->sock;
    const uint64_t lifecycle = s->lifecycle;
    lock.unlock();
    const bool live = BridgeAnswers(ctx, target, sock);
    lock.lock();
    if (live) return {};
    ended = lifecycle;
  }
  std::optional<agentspec::Agent> agent = AgentOf(s->agent_id, s->agent);
  if (!agent) return base::Errorf("unknown agent %q for session %q", s->agent_id, s->id);
  LaunchCommand cmd = Argv(*agent, RelaunchOf(*s, Resumes(*agent, s->agent_session_id)));
  auto op = std::make_shared<Operation>(Operation::kStart);
  s->running = op;
  const std::string id = s->id;
  const std::string target = s->target;
  const std::string dir = ws->dir;
  std::optional<std::string> stopping_at;
  if (s->stop_handed_over) stopping_at = s->sock;
  lock.unlock();
  // Once the bridge left the stop has gone, its mark leaves the records
  // before a new agent runs: a mark left on disk would have the next
  // daemon's start end that agent.
  auto stop_over = [&]() -> base::Error {
    std::unique_lock relock(mu_);
    Session* now = FindSessionLocked(ref.project_id, ref.session_id).second;
    if (!now || now->running != op) return {};
    now->stop_handed_over = false;
    if (base::Error err = SaveReleasing(relock))
      return base::Errorf("not starting a new agent while the records still hold its stop: %w",
                          err);
    return {};
  };
  base::Error err = StartOnce(ctx, target, dir, cmd, stopping_at, stop_over);
  const std::string sock = err ? "" : LocationOf(target);
  lock.lock();
  // Its operation keeps the session in place: removals wait for it.
  s = FindSessionLocked(ref.project_id, ref.session_id).second;
  if (base::Is(err, ErrSessionStopping)) {
    err = Stopping(id);
  } else if (err) {
    err = base::Errorf("starting session: %w", err);
  } else if (s) {
    s->sock = sock;
    NewLifecycle(*s, false);
    if (base::Error save = SaveReleasing(lock)) err = store::NotSaved("started", save);
    s = FindSessionLocked(ref.project_id, ref.session_id).second;
  }
  EndLocked(s, op, err);
  return err;
}

base::Error Provider::Ending(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                             const SessionRef& ref, Session& s,
                             const std::shared_ptr<Operation>& op, std::string_view done,
                             const EndingFunc& finish) {
  // Marked, the session takes no start nor input while its bridge stops,
  // which may take the stop's whole budget; others go on meanwhile.
  s.running = op;
  const std::string target = s.target;
  const std::string sock = s.sock;
  lock.unlock();
  Publish();
  base::Context leaving;
  {
    std::lock_guard sink_lock(sink_mu_);
    leaving = watch_ctx_;
  }
  base::Error err = StopWherever(base::WithoutCancel(ctx), target, sock, leaving);
  // The stop may outlast the daemon's grace at exit: then the bridge carries
  // it out alone, and it is recorded as ended, so that the next daemon finds
  // the session stopped rather than resuming it.
  const bool handed_over = base::Is(err, sbridge::ErrStopHandedOver);
  if (leaving.Done() && handed_over) err = {};
  lock.lock();
  bool save = false;
  err = finish(std::move(err), handed_over, save);
  // The operation lasts until its change is on disk, or known not to be.
  if (save) {
    if (base::Error failed = SaveReleasing(lock); failed) {
      err = err ? base::Errorf("%w (not saved yet either: %s)", err, failed.message())
                : store::NotSaved(done, failed);
    }
  }
  EndLocked(FindSessionLocked(ref.project_id, ref.session_id).second, op, err);
  lock.unlock();
  Publish();
  return err;
}

base::Error Provider::StopSession(const base::Context& ctx, const SessionRef& ref) {
  std::unique_lock lock(mu_);
  // A stop under way answers this one too, once it has ended.
  if (Session* s = FindSessionLocked(ref.project_id, ref.session_id).second;
      s && s->running && s->running->kind == Operation::kStop) {
    std::shared_ptr<Operation> op = s->running;
    if (base::Error err = AwaitLocked(ctx, lock, op))
      return base::Errorf("stopping session: %w", err);
    return op->err;
  }
  // A start or removal under way ends first.
  auto quiet = QuietLocked(ctx, lock, ref, /*refuse_ending=*/false, "stopping session");
  if (!quiet.ok()) return quiet.error();
  return Ending(ctx, lock, ref, *quiet->second, std::make_shared<Operation>(Operation::kStop),
                "stopped", [&](base::Error err, bool handed_over, bool& save) {
                  Session* s = FindSessionLocked(ref.project_id, ref.session_id).second;
                  // A stop the bridge has is carried out, also one that did
                  // not end in time: the session is stopped from now on, and
                  // never resumed by a sweep.
                  if (s && (!err || handed_over)) {
                    NewLifecycle(*s, true);
                    s->stop_handed_over = handed_over;
                    save = true;
                  }
                  if (err && handed_over) return StillStopping(ref.session_id, err);
                  if (err) return base::Errorf("stopping session: %w", err);
                  return base::Error();
                });
}

base::Error Provider::RemoveSession(const base::Context& ctx, const SessionRef& ref) {
  std::unique_lock lock(mu_);
  // Whatever runs ends first; after a removal the session is gone.
  auto quiet = QuietLocked(ctx, lock, ref, /*refuse_ending=*/false, "removing session");
  if (!quiet.ok()) return quiet.error();
  const std::string target = quiet->second->target;
  const std::string sock = quiet->second->sock;
  return Ending(ctx, lock, ref, *quiet->second, std::make_shared<Operation>(Operation::kRemove),
                "removed", [&](base::Error err, bool, bool& save) {
                  if (err) {
                    logging::Warn("stopping session terminal on remove failed",
                                  {{"target", target}, {"error", err}});
                    // Its record goes: the sweep stops the bridge later.
                    ForgetLocked(target, sock);
                  }
                  auto [ws, found] = FindSessionLocked(ref.project_id, ref.session_id);
                  if (found) {
                    std::erase_if(ws->sessions, [found](const std::unique_ptr<Session>& p) {
                      return p.get() == found;
                    });
                  }
                  save = true;
                  return base::Error();
                });
}

base::Result<std::string> Provider::LiveTarget(const SessionRef& ref) {
  std::lock_guard lock(mu_);
  auto [ws, s] = FindSessionLocked(ref.project_id, ref.session_id);
  if (!s) return NotFound(ref.session_id);
  if (s->stopped) return base::Errorf("session %q: %w", s->id, ErrSessionStopped);
  if (s->running && s->running->Ends()) return Stopping(s->id);
  if (s->resume_failed) return base::Errorf("session %q: %w", s->id, ErrSessionGone);
  return s->target;
}

base::Error Provider::Prompt(const base::Context& ctx, const SessionRef& ref,
                             std::string_view text) {
  base::Result<std::string> target = LiveTarget(ref);
  if (!target.ok()) return target.error();
  return runtime_->SendInput(ctx, *target, std::string(text));
}

base::Error Provider::SendKey(const base::Context& ctx, const SessionRef& ref,
                              std::string_view key) {
  base::Result<std::string> target = LiveTarget(ref);
  if (!target.ok()) return target.error();
  return runtime_->SendKey(ctx, *target, std::string(key));
}

base::Result<OpenResult> Provider::Open(const base::Context& ctx, const SessionRef& ref,
                                        std::string_view mode) {
  if (mode != "terminal") return UnsupportedOpenMode(mode);
  auto snapshot = [&]() -> base::Result<SessionSnapshot> {
    std::unique_lock lock(mu_);
    auto quiet = QuietLocked(ctx, lock, ref, /*refuse_ending=*/true,
                             base::Sprintf("session %q", ref.session_id));
    if (!quiet.ok()) return quiet.error();
    return SnapshotOf(*quiet->second, *quiet->first);
  };
  base::Result<SessionSnapshot> snap = snapshot();
  if (!snap.ok()) return snap.error();
  // Opening a stopped session whose agent can resume brings the agent back:
  // that is a start, and the session shows it. One whose bridge was left a
  // stop attaches only once that bridge has gone, as a start does.
  base::Error not_saved;
  std::optional<agentspec::Agent> agent = AgentOf(snap->agent_id, snap->agent);
  if (snap->stopped && agent && agent->Resumable()) {
    base::Error err = StartSession(ctx, ref);
    if (err && !base::Is(err, store::ErrNotSaved)) return err;
    not_saved = err;
    snap = snapshot();
    if (!snap.ok()) return snap.error();
  } else if (snap->stop_handed_over) {
    std::shared_ptr<TargetLock> lock = AcquireTarget(snap->target);
    base::Error err = AwaitHandedOverStop(ctx, snap->target, snap->sock);
    ReleaseTarget(snap->target, lock);
    if (base::Is(err, ErrSessionStopping)) return Stopping(snap->id);
    if (err) return base::Errorf("session %q: %w", snap->id, err);
  }
  if (EnsureAlive(ctx, *snap)) return base::Errorf("session %q: %w", snap->id, ErrSessionStopped);
  std::string target, sock, title;
  {
    std::lock_guard lock(mu_);
    auto [ws, s] = FindSessionLocked(ref.project_id, ref.session_id);
    if (!s) return NotFound(ref.session_id);
    if (s->running && s->running->Ends()) return Stopping(s->id);
    if (s->resume_failed) return ErrSessionGone;
    target = s->target;
    sock = s->sock;
    title = s->title;
  }
  std::vector<std::string> attach = runtime_->AttachCommand(target);
  if (std::string elsewhere = ReachableAt(ctx, target, sock); !elsewhere.empty())
    attach = Locations()->AttachCommandAt(elsewhere);
  // The title goes to the launcher as the window's title, never into the shell line.
  if (base::Error err = term_->Launch(ctx, terminal::HoldOnFailure(attach), title))
    return base::Errorf("could not open a terminal: %w", err);
  if (not_saved) return not_saved;
  base::Json data = {{"target", target}};
  return OpenResult{"terminal", base::RawJson::FromJson(data)};
}

base::Error Provider::Prune(const base::Context& ctx,
                            const std::vector<std::string>& keep_project_ids) {
  const std::set<std::string> keep(keep_project_ids.begin(), keep_project_ids.end());
  std::vector<std::pair<std::string, std::string>> stops;  // target and recorded socket
  {
    std::unique_lock lock(mu_);
    bool dropped = false;
    for (auto it = by_project_.begin(); it != by_project_.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      for (const std::unique_ptr<Workspace>& ws : it->second)
        for (const std::unique_ptr<Session>& s : ws->sessions)
          stops.emplace_back(s->target, s->sock);
      it = by_project_.erase(it);
      dropped = true;
    }
    if (dropped) (void)SaveReleasing(lock);
  }
  for (const auto& [target, sock] : stops) {
    if (base::Error err = StopWherever(ctx, target, sock)) {
      logging::Warn("stopping orphaned session failed", {{"target", target}, {"error", err}});
      std::lock_guard lock(mu_);
      ForgetLocked(target, sock);
    }
  }
  return {};
}

base::Result<domain::Session> Provider::SessionState(const base::Context&, const SessionRef& ref) {
  AgentIndex agents = Agents();
  std::lock_guard lock(mu_);
  auto [ws, s] = FindSessionLocked(ref.project_id, ref.session_id);
  if (!s) return NotFound(ref.session_id);
  return ObservedSession(*s, agents);
}

bool Provider::EnsureAlive(const base::Context& ctx, const SessionSnapshot& snap) {
  // What the checks found applies only to the session as snap saw it: a stop
  // or start meanwhile decides instead.
  auto apply = [&](const std::function<void(Session&)>& change) {
    std::lock_guard lock(mu_);
    Session* s = CurrentLocked(snap);
    if (s) change(*s);
    return s != nullptr;
  };
  base::Error probe = runtime_->Probe(ctx, snap.target);
  if (!probe) {
    apply([](Session& s) { s.relaunched = false; });
    return false;
  }
  if (!base::Is(probe, sbridge::ErrNotServing) || AliveElsewhere(ctx, snap.target, snap.sock) ||
      snap.resume_failed) {
    return false;
  }
  if (auto [exit, quit] = QuitOnItsOwn(snap.target, snap.sock, snap.relaunched); quit) {
    std::unique_lock lock(mu_);
    Session* s = CurrentLocked(snap);
    if (!s) return false;
    s->stopped = true;
    ResetHold(s->hold, domain::kStateStopped);
    (void)SaveReleasing(lock);
    return true;
  }
  auto mark_gone = [](Session& s) { s.resume_failed = true; };
  std::optional<agentspec::Agent> agent = AgentOf(snap.agent_id, snap.agent);
  // A stopped session is brought back by a start, never by a resume.
  if (!agent || !agent->Resumable() || snap.stopped) {
    apply(mark_gone);
    return false;
  }
  if (snap.relaunched) {
    if (apply(mark_gone)) {
      logging::Warn("relaunched session is gone again; not trying further",
                    {{"target", snap.target}, {"session", snap.agent_session_id}});
    }
    return false;
  }
  agentspec::Launch launch{snap.model, snap.agent_session_id, snap.title, snap.config.text(),
                           Resumes(*agent, snap.agent_session_id)};
  auto [counts, err] = RelaunchIfCurrent(ctx, snap, Argv(*agent, launch));
  if (!counts || base::Is(err, ErrBridgeUnanswered)) return false;
  if (err) {
    if (apply(mark_gone)) {
      logging::Warn("resuming session failed; marking it gone",
                    {{"target", snap.target}, {"session", snap.agent_session_id}, {"error", err}});
    }
    return false;
  }
  const std::string sock = LocationOf(snap.target);
  apply([&sock](Session& s) {
    s.relaunched = true;
    s.sock = sock;
  });
  return false;
}

}  // namespace tv::provider::local
