#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentspec/agentspec.h"
#include "base/format.h"
#include "logging/log.h"
#include "provider/errors.h"
#include "provider/local/internal.h"
#include "provider/validate.h"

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

// NewLifecycle starts a stopped or a started session afresh: captures in
// flight become void, and a start counts as a relaunch until a capture sees it.
void NewLifecycle(Session& s, bool stopped) {
  s.stopped = stopped;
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
  std::lock_guard lock(mu_);
  // The workspace may have been pruned meanwhile; the Service tears down a
  // session that has no workstream left to land in.
  Workspace& ws = EnsureWorkspaceLocked(project_id, req.working_dir);
  if (ws.launching > 0) --ws.launching;
  creating_.erase(s->target);
  if (err) return base::Errorf("launching %s: %w", agent->binary, err);
  RecordLocationLocked(*s);
  Session* added = ws.sessions.emplace_back(std::move(s)).get();
  if (base::Error err = PersistLocked()) {
    // Unrecorded, the agent would outlive this daemon with no one to see or
    // stop it: take it down again and say why.
    if (base::Error stop = StopWherever(base::WithoutCancel(ctx), *added)) {
      logging::Warn("stopping the session whose record could not be written failed",
                    {{"target", added->target}, {"error", stop}});
      ForgetLocked(*added);
    }
    std::erase_if(ws.sessions,
                  [added](const std::unique_ptr<Session>& p) { return p.get() == added; });
    return base::Errorf("recording the session: %w", err);
  }
  domain::Session out;
  out.id = added->id;
  out.title = added->title;
  out.agent = agent->display;
  out.state = domain::kStateIdle;
  return out;
}

base::Error Provider::StartSession(const base::Context& ctx, const SessionRef& ref) {
  std::lock_guard lock(mu_);
  auto [ws, s] = FindSessionLocked(ref.project_id, ref.session_id);
  if (!s) return NotFound(ref.session_id);
  if (!s->stopped && !s->resume_failed) return {};
  std::optional<agentspec::Agent> agent = AgentOf(s->agent_id, s->agent);
  if (!agent) return base::Errorf("unknown agent %q for session %q", s->agent_id, s->id);
  LaunchCommand cmd = Argv(*agent, RelaunchOf(*s, Resumes(*agent, s->agent_session_id)));
  if (base::Error err = StartOnce(ctx, s->target, ws->dir, cmd))
    return base::Errorf("starting session: %w", err);
  RecordLocationLocked(*s);
  NewLifecycle(*s, false);
  (void)PersistLocked();
  return {};
}

base::Error Provider::StopSession(const base::Context& ctx, const SessionRef& ref) {
  std::lock_guard lock(mu_);
  auto [ws, s] = FindSessionLocked(ref.project_id, ref.session_id);
  if (!s) return NotFound(ref.session_id);
  if (base::Error err = StopWherever(ctx, *s)) return base::Errorf("stopping session: %w", err);
  NewLifecycle(*s, true);
  (void)PersistLocked();
  return {};
}

base::Error Provider::RemoveSession(const base::Context& ctx, const SessionRef& ref) {
  std::lock_guard lock(mu_);
  auto [ws, s] = FindSessionLocked(ref.project_id, ref.session_id);
  if (!s) return NotFound(ref.session_id);
  if (base::Error err = StopWherever(ctx, *s)) {
    logging::Warn("stopping session terminal on remove failed",
                  {{"target", s->target}, {"error", err}});
    // Its record goes: the sweep stops the bridge later.
    ForgetLocked(*s);
  }
  auto it = std::find_if(ws->sessions.begin(), ws->sessions.end(),
                         [s = s](const std::unique_ptr<Session>& p) { return p.get() == s; });
  ws->sessions.erase(it);
  (void)PersistLocked();
  return {};
}

base::Result<std::string> Provider::LiveTarget(const SessionRef& ref) {
  std::lock_guard lock(mu_);
  auto [ws, s] = FindSessionLocked(ref.project_id, ref.session_id);
  if (!s) return NotFound(ref.session_id);
  if (s->stopped) return base::Errorf("session %q: %w", s->id, ErrSessionStopped);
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
  std::lock_guard lock(mu_);
  auto [ws, s] = FindSessionLocked(ref.project_id, ref.session_id);
  if (!s) return NotFound(ref.session_id);
  if (EnsureAliveLocked(ctx, *ws, *s)) return base::Errorf("session %q: %w", s->id, ErrSessionStopped);
  if (s->resume_failed) return ErrSessionGone;
  std::vector<std::string> attach = runtime_->AttachCommand(s->target);
  if (std::string elsewhere = ReachableAt(ctx, *s); !elsewhere.empty())
    attach = Locations()->AttachCommandAt(elsewhere);
  // The title goes to the launcher as the window's title, never into the shell line.
  if (base::Error err = term_->Launch(ctx, terminal::HoldOnFailure(attach), s->title))
    return base::Errorf("could not open a terminal: %w", err);
  base::Json data = {{"target", s->target}};
  return OpenResult{"terminal", base::RawJson::FromJson(data)};
}

base::Error Provider::Prune(const base::Context& ctx,
                            const std::vector<std::string>& keep_project_ids) {
  std::lock_guard lock(mu_);
  const std::set<std::string> keep(keep_project_ids.begin(), keep_project_ids.end());
  bool dropped = false;
  for (auto it = by_project_.begin(); it != by_project_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    for (const std::unique_ptr<Workspace>& ws : it->second) {
      for (const std::unique_ptr<Session>& s : ws->sessions) {
        if (base::Error err = StopWherever(ctx, *s)) {
          logging::Warn("stopping orphaned session failed", {{"target", s->target}, {"error", err}});
          ForgetLocked(*s);
        }
      }
    }
    it = by_project_.erase(it);
    dropped = true;
  }
  if (dropped) (void)PersistLocked();
  return {};
}

base::Result<domain::Session> Provider::SessionState(const base::Context&, const SessionRef& ref) {
  AgentIndex agents = Agents();
  std::lock_guard lock(mu_);
  auto [ws, s] = FindSessionLocked(ref.project_id, ref.session_id);
  if (!s) return NotFound(ref.session_id);
  if (s->observed) {
    domain::Session out = *s->observed;
    out.agent = agents.Display(s->agent_id, s->agent);
    return out;
  }
  domain::Session out;
  out.id = s->id;
  out.title = s->title;
  out.state = s->hold.state;
  out.agent = agents.Display(s->agent_id, s->agent);
  return out;
}

bool Provider::EnsureAliveLocked(const base::Context& ctx, Workspace& ws, Session& s) {
  base::Error probe = runtime_->Probe(ctx, s.target);
  if (!probe) {
    s.relaunched = false;
    return false;
  }
  if (!base::Is(probe, sbridge::ErrNotServing) || AliveElsewhereLocked(ctx, s) || s.resume_failed)
    return false;
  if (auto [exit, quit] = QuitOnItsOwn(s.target, s.sock, s.relaunched); quit) {
    s.stopped = true;
    ResetHold(s.hold, domain::kStateStopped);
    (void)PersistLocked();
    return true;
  }
  std::optional<agentspec::Agent> agent = AgentOf(s.agent_id, s.agent);
  if (!agent || !agent->Resumable()) {
    s.resume_failed = true;
    return false;
  }
  if (s.relaunched) {
    s.resume_failed = true;
    logging::Warn("relaunched session is gone again; not trying further",
                  {{"target", s.target}, {"session", s.agent_session_id}});
    return false;
  }
  LaunchCommand cmd = Argv(*agent, RelaunchOf(s, Resumes(*agent, s.agent_session_id)));
  base::Error err = StartOnce(ctx, s.target, ws.dir, cmd);
  if (base::Is(err, ErrBridgeUnanswered)) return false;
  if (err) {
    s.resume_failed = true;
    logging::Warn("resuming session failed; marking it gone",
                  {{"target", s.target}, {"session", s.agent_session_id}, {"error", err}});
    return false;
  }
  s.relaunched = true;
  RecordLocationLocked(s);
  return false;
}

}  // namespace tv::provider::local
