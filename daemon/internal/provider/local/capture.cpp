#include <utility>

#include <nlohmann/json.hpp>

#include "agentspec/agentspec.h"
#include "base/format.h"
#include "logging/log.h"
#include "provider/local/internal.h"

namespace tv::provider::local {

const agentspec::Agent* AgentIndex::Of(const std::string& agent_id,
                                       const std::string& binary) const {
  for (const agentspec::Agent& a : agents_)
    if (agent_id.empty() ? a.binary == binary : a.id == agent_id) return &a;
  return nullptr;
}

std::string AgentIndex::Display(const std::string& agent_id, const std::string& binary) const {
  const agentspec::Agent* a = Of(agent_id, binary);
  return a ? a->display : binary;
}

std::string SessionDetail(const detect::Detail& detail, bool gone) {
  base::Json j = detect::ToJson(detail);
  if (gone) j["gone"] = true;
  return base::DumpJson(j);
}

namespace {

// FailureOf is why an agent that ended by itself failed, its exit status
// and last lines; "" when it ended well or was ended (a stop, a signal).
std::string FailureOf(const sbridge::Exit& exit) {
  if (!exit.QuitOnItsOwn() || exit.code == 0) return "";
  return "the agent exited with " + exit.Summary();
}

SessionSnapshot SnapshotOf(const Session& s, const Workspace& ws) {
  SessionSnapshot snap;
  snap.project_id = ws.project_id;
  snap.id = s.id;
  snap.title = s.title;
  snap.agent = s.agent;
  snap.agent_id = s.agent_id;
  snap.target = s.target;
  snap.dir = ws.dir;
  snap.agent_session_id = s.agent_session_id;
  snap.model = s.model;
  snap.config = s.config;
  snap.resume_failed = s.resume_failed;
  snap.relaunched = s.relaunched;
  snap.stopped = s.stopped;
  snap.hold = s.hold;
  snap.revision = s.revision;
  snap.lifecycle = s.lifecycle;
  snap.sock = s.sock;
  if (s.observed) snap.preview = s.observed->preview;
  return snap;
}

domain::Session ObservedSession(const Session& s, const AgentIndex& agents) {
  domain::Session out;
  if (s.observed) {
    out = *s.observed;
  } else {
    out.id = s.id;
    out.title = s.title;
    out.state = s.hold.state;
  }
  out.agent = agents.Display(s.agent_id, s.agent);
  return out;
}

}  // namespace

AgentIndex Provider::Agents() const {
  return specs_ ? AgentIndex(specs_->Agents()) : AgentIndex();
}

std::map<std::string, SessionCapture> Provider::CaptureAll(
    const base::Context& ctx, const std::vector<SessionSnapshot>& snaps, const AgentIndex& agents) {
  std::vector<SessionCapture> results(snaps.size());
  Fanout(static_cast<int>(snaps.size()), kCaptureConcurrency, [&](int i) {
    results[static_cast<size_t>(i)] = CaptureSession(ctx, snaps[static_cast<size_t>(i)], agents);
  });
  std::map<std::string, SessionCapture> out;
  for (size_t i = 0; i < snaps.size(); ++i) out[snaps[i].id] = std::move(results[i]);
  return out;
}

void Provider::Classify(SessionCapture& cap, const SessionSnapshot& snap,
                        const std::string& rule_set, const detect::Result& result) {
  std::string title = detect::CleanTitle(result.title);
  if (!title.empty() && title != snap.title) {
    cap.sess.title = title;
    cap.new_title = title;
    cap.set_title = true;
  }
  cap.hold = snap.hold;
  cap.sess.state = cap.hold.Observe(
      rule_set, result, Now(), std::chrono::duration_cast<detect::Clock::duration>(RefreshInterval()));
  cap.classified = true;
  cap.sess.preview = result.tail;
  base::Result<base::RawJson> detail =
      base::RawJson::FromText(SessionDetail(result.detail(), false));
  if (detail.ok()) cap.sess.observation_data = *detail;
}

void Provider::Gone(SessionCapture& cap, const SessionSnapshot& snap) {
  cap.sess.state = domain::kStateStopped;
  cap.sess.observation_data = *base::RawJson::FromText(R"({"confident":false,"gone":true})");
  if (std::optional<sbridge::Exit> exit = LastExit(snap.target, snap.sock))
    cap.sess.preview = detect::ScreenTail(exit->screen, kExitPreviewLines);
}

bool Provider::CaptureCurrentLocked(const SessionSnapshot& snap) {
  auto [ws, s] = FindSessionLocked(snap.project_id, snap.id);
  return s && s->lifecycle == snap.lifecycle && !s->stopped;
}

std::pair<bool, base::Error> Provider::RelaunchIfCurrent(const base::Context& ctx,
                                                         const SessionSnapshot& snap,
                                                         const LaunchCommand& command) {
  {
    std::lock_guard lock(mu_);
    if (!CaptureCurrentLocked(snap)) return {false, {}};
  }
  base::Error err = StartOnce(ctx, snap.target, snap.dir, command);
  bool lost_to_stop = false;
  {
    std::lock_guard lock(mu_);
    if (CaptureCurrentLocked(snap)) return {true, err};
    auto [ws, s] = FindSessionLocked(snap.project_id, snap.id);
    lost_to_stop = !s || s->stopped;
  }
  // A session started again meanwhile keeps whichever bridge serves its target.
  if (!err && lost_to_stop) {
    if (base::Error stop = runtime_->Stop(base::WithoutCancel(ctx), snap.target)) {
      logging::Warn("stopping a relaunch that lost to a stop failed",
                    {{"target", snap.target}, {"error", stop}});
    }
  }
  return {false, {}};
}

SessionCapture Provider::CaptureSession(const base::Context& ctx, const SessionSnapshot& snap,
                                        const AgentIndex& agents) {
  SessionCapture cap;
  cap.revision = snap.revision;
  cap.lifecycle = snap.lifecycle;
  cap.hold = snap.hold;
  cap.sess.id = snap.id;
  cap.sess.title = snap.title;
  cap.sess.agent = agents.Display(snap.agent_id, snap.agent);
  cap.sess.state = domain::kStateIdle;

  if (snap.stopped) {
    cap.sess.state = domain::kStateStopped;
    if (std::optional<sbridge::Exit> exit = LastExit(snap.target, snap.sock)) {
      cap.sess.preview = detect::ScreenTail(exit->screen, kExitPreviewLines);
      cap.sess.error = FailureOf(*exit);
    }
    return cap;
  }

  const agentspec::Agent* agent = agents.Of(snap.agent_id, snap.agent);
  const std::string rule_set = agent ? agent->DetectionID() : snap.agent;
  auto state = [&]() -> base::Result<detect::Result> {
    auto [cctx, cancel] = CaptureContext(ctx);
    base::Result<detect::Result> r = runtime_->State(cctx, rule_set, snap.target);
    cancel();
    return r;
  };

  base::Result<detect::Result> result = state();
  if (!result.ok() && !base::Is(result.error(), sbridge::ErrNotServing)) {
    cap.sess.state = domain::kStateUnknown;
    cap.sess.preview = snap.preview;
    return cap;
  }
  if (result.ok()) {
    if (snap.relaunched) cap.clear_relaunched = true;
    if (LocationRecorder* loc = Locations(); snap.sock.empty() && loc) {
      cap.new_sock = loc->Location(snap.target);
      cap.set_sock = true;
    }
    Classify(cap, snap, rule_set, *result);
    return cap;
  }

  // Nobody serves the computed socket.
  if (LocationRecorder* loc = Locations()) {
    auto [cctx, cancel] = CaptureContext(ctx);
    std::string found = loc->LocateElsewhere(cctx, snap.target, snap.sock);
    cancel();
    if (!found.empty()) {
      logging::Warn(
          "session is alive at a socket this daemon no longer uses; not resuming it (a resume "
          "would fork a second agent)",
          {{"target", snap.target}, {"found", found}, {"current", loc->Location(snap.target)}});
      cap.sess.state = domain::kStateUnknown;
      return cap;
    }
  }
  if (!snap.resume_failed) {
    if (auto [exit, quit] = QuitOnItsOwn(snap.target, snap.sock, snap.relaunched); quit) {
      cap.mark_stopped = true;
      cap.sess.state = domain::kStateStopped;
      cap.sess.preview = detect::ScreenTail(exit->screen, kExitPreviewLines);
      // A stopped session that failed says why: in its error, and in the log.
      cap.sess.error = FailureOf(*exit);
      if (!cap.sess.error.empty()) {
        logging::Warn("session's agent exited with a failure",
                      {{"target", snap.target}, {"session", snap.id}, {"exit", exit->Summary()}});
      }
      return cap;
    }
  }
  if (!snap.resume_failed && agent && agent->Resumable()) {
    if (snap.relaunched) {
      cap.mark_resume_failed = true;
      logging::Attrs attrs = {{"target", snap.target}, {"session", snap.agent_session_id}};
      if (std::optional<sbridge::Exit> exit = LastExit(snap.target, snap.sock))
        attrs.push_back({"exit", exit->Summary()});
      logging::Warn("relaunched session is gone again; reporting it gone", attrs);
      Gone(cap, snap);
      return cap;
    }
    agentspec::Launch launch{snap.model, snap.agent_session_id, snap.title, snap.config.text(),
                             Resumes(*agent, snap.agent_session_id)};
    auto [counts, err] = RelaunchIfCurrent(ctx, snap, Argv(*agent, launch));
    if (!counts || base::Is(err, ErrBridgeUnanswered)) {
      cap.sess.state = domain::kStateUnknown;
      return cap;
    }
    if (!err) {
      cap.new_sock = LocationOf(snap.target);
      cap.set_sock = true;
      cap.mark_relaunched = true;
      base::Result<detect::Result> again = state();
      if (!again.ok()) {
        logging::Warn("detecting session state failed; reporting unknown",
                      {{"target", snap.target}, {"error", again.error()}});
        cap.sess.state = domain::kStateUnknown;
        return cap;
      }
      Classify(cap, snap, rule_set, *again);
      return cap;
    }
    cap.mark_resume_failed = true;
    logging::Warn("resuming session failed; marking it gone",
                  {{"target", snap.target}, {"session", snap.agent_session_id}, {"error", err}});
  }
  Gone(cap, snap);
  return cap;
}

void Provider::ApplyCapturesLocked(const std::map<std::string, SessionCapture>& captures) {
  if (captures.empty()) return;
  bool stopped = false;
  for (auto& [project_id, list] : by_project_) {
    for (std::unique_ptr<Workspace>& ws : list) {
      for (std::unique_ptr<Session>& s : ws->sessions) {
        auto it = captures.find(s->id);
        if (it == captures.end() || it->second.lifecycle != s->lifecycle) continue;
        const SessionCapture& cap = it->second;
        if (cap.mark_resume_failed) s->resume_failed = true;
        if (cap.mark_stopped) {
          s->stopped = true;
          ResetHold(s->hold, domain::kStateStopped);
          stopped = true;
        }
        if (cap.mark_relaunched) s->relaunched = true;
        if (cap.set_sock) s->sock = cap.new_sock;
        if (cap.revision != s->revision) continue;  // another capture or an operation came first
        ++s->revision;
        if (cap.classified) s->hold = cap.hold;
        s->observed = cap.sess;
        if (cap.clear_relaunched) s->relaunched = false;
        if (cap.set_title) s->title = cap.new_title;
      }
    }
  }
  if (stopped) (void)PersistLocked();
}

base::Result<std::vector<DiscoveredSession>> Provider::Discover(const base::Context& ctx,
                                                                const ProjectRef& project,
                                                                bool watched) {
  AgentIndex agents = Agents();
  std::vector<SessionSnapshot> snaps;
  {
    std::lock_guard lock(mu_);
    if (auto it = by_project_.find(project.id); it != by_project_.end()) {
      for (const std::unique_ptr<Workspace>& ws : it->second)
        for (const std::unique_ptr<Session>& s : ws->sessions)
          if (!watched || !s->observed) snaps.push_back(SnapshotOf(*s, *ws));
    }
  }
  std::map<std::string, SessionCapture> captures = CaptureAll(ctx, snaps, agents);
  std::vector<DiscoveredSession> out;
  std::lock_guard lock(mu_);
  ApplyCapturesLocked(captures);
  if (auto it = by_project_.find(project.id); it != by_project_.end()) {
    for (const std::unique_ptr<Workspace>& ws : it->second)
      for (const std::unique_ptr<Session>& s : ws->sessions)
        out.push_back({ws->dir, ObservedSession(*s, agents)});
  }
  return out;
}

base::Result<std::vector<DiscoveredSession>> Provider::DiscoverSessions(const base::Context& ctx,
                                                                        const ProjectRef& project) {
  return Discover(ctx, project, false);
}

base::Result<std::vector<DiscoveredSession>> Provider::DiscoverWatchedSessions(
    const base::Context& ctx, const ProjectRef& project) {
  return Discover(ctx, project, true);
}

bool Provider::DetectChanged(const base::Context& ctx, std::map<std::string, Mark>& last) {
  std::vector<SessionSnapshot> snaps;
  {
    std::lock_guard lock(mu_);
    for (const auto& [project_id, list] : by_project_)
      for (const std::unique_ptr<Workspace>& ws : list)
        for (const std::unique_ptr<Session>& s : ws->sessions) snaps.push_back(SnapshotOf(*s, *ws));
  }
  AgentIndex agents = Agents();
  std::map<std::string, SessionCapture> captures = CaptureAll(ctx, snaps, agents);
  std::map<std::string, Mark> marks;
  {
    std::lock_guard lock(mu_);
    ApplyCapturesLocked(captures);
    for (const auto& [project_id, list] : by_project_) {
      for (const std::unique_ptr<Workspace>& ws : list) {
        for (const std::unique_ptr<Session>& s : ws->sessions) {
          domain::Session o = ObservedSession(*s, agents);
          marks[s->id] = {o.state.value(), o.title, o.preview, o.observation_data.text()};
        }
      }
    }
  }
  bool changed = false;
  for (auto& [id, mark] : marks) {
    auto it = last.find(id);
    if (it != last.end() && it->second == mark) continue;
    last[id] = mark;
    changed = true;
  }
  for (auto it = last.begin(); it != last.end();) {
    if (marks.contains(it->first)) {
      ++it;
      continue;
    }
    it = last.erase(it);
    changed = true;
  }
  return changed;
}

void Provider::Watch(const base::Context& ctx, std::shared_ptr<Sink> sink) {
  std::map<std::string, Mark> last;
  WatchLoop(
      ctx, *sink, [this] { return RefreshInterval(); }, kWatchInterval,
      [&](const base::Context& c) {
        Upkeep(c);
        return DetectChanged(c, last);
      });
}

}  // namespace tv::provider::local
