/*
 * Captures the state of the provider's sessions by reading their bridges' screens, and folds the
 * results back into the shared session records. Discover and DetectChanged copy sessions into
 * snapshots under mu_, capture without the lock through CaptureAll, then relock and apply the
 * captures, saving when a session became stopped. CaptureAll reads every session that is not
 * stopped in one ReadMany batch; stopped sessions and failed reads go through CaptureSession in
 * parallel, which may classify, report unknown, mark stopped, relaunch once or report gone. A
 * capture whose lifecycle no longer matches is dropped, and one whose revision is stale keeps only
 * its flags, so an operation that ran meanwhile wins.
 */
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentspec/agentspec.h"
#include "base/format.h"
#include "base/fs.h"
#include "logging/log.h"
#include "provider/local/internal.h"

namespace tv::provider::local {

// With an agent id, matches by id; without one, by binary. The first match wins and nullptr means
// none.
const agentspec::Agent* AgentIndex::Of(const std::string& agent_id,
                                       const std::string& binary) const {
  for (const agentspec::Agent& a : agents_)
    if (agent_id.empty() ? a.binary == binary : a.id == agent_id) return &a;
  return nullptr;
}

// Falls back to the binary name when no agent matches.
std::string AgentIndex::Display(const std::string& agent_id, const std::string& binary) const {
  const agentspec::Agent* a = Of(agent_id, binary);
  return a ? a->display : binary;
}

// Adds "gone": true on top of the detection's JSON only when asked.
std::string SessionDetail(const detect::Detail& detail, bool gone) {
  base::Json j = detect::ToJson(detail);
  if (gone) j["gone"] = true;
  return base::DumpJson(j);
}

namespace {

// FailureOf is why an agent that ended by itself failed, its exit status
// and last lines; "" when it ended well or was ended (a stop, a signal).
std::string FailureOf(const sbridge::Exit& exit) {
  // Only an agent that quit by itself with a nonzero code counts as failed; status 3 gives "the
  // agent exited with status 3: " followed by its last output.
  if (!exit.QuitOnItsOwn() || exit.code == 0) return "";
  return "the agent exited with " + exit.Summary();
}

// GoneReason is why the agent of a session whose bridge vanished ended, as
// the exit record its bridge left tells it (none: the bridge left none).
std::string GoneReason(const std::optional<sbridge::Exit>& exit) {
  if (!exit) return "the agent's bridge ended without leaving an exit record";
  const bool by_bridge = exit->ended_by_bridge.value_or(false);
  // A code of 128 or more is read as 128 plus the signal number: 137 gives signal 9, and 143 with
  // ended_by_bridge gives "signal 15 sent through its bridge".
  if (exit->code >= 128) {
    return base::Sprintf(by_bridge ? "the agent was ended by signal %d sent through its bridge"
                                   : "the agent was ended by signal %d",
                         exit->code - 128);
  }
  if (by_bridge) return "the agent was ended by its bridge";
  return "the agent exited with " + exit->Summary();
}

}  // namespace

// Copies what a capture needs, so it can run without mu_; the last observation shrinks to whether
// one exists.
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
  snap.stop_handed_over = s.stop_handed_over;
  snap.hold = s.hold;
  snap.revision = s.revision;
  snap.lifecycle = s.lifecycle;
  snap.sock = s.sock;
  snap.observed = s.observed.has_value();
  return snap;
}

// Without an observation yet, the session shows its id, title and the state held in its hold.
domain::Session ObservedSession(const Session& s, const AgentIndex& agents) {
  domain::Session out;
  if (s.observed) {
    out = *s.observed;
  } else {
    out.id = s.id;
    out.title = s.title;
    out.state = s.hold.state;
  }
  // Its screen is not read while the bridge comes down: the stop is what
  // the session is doing. A bridge left to carry out a stop shows so until
  // a capture finds it gone.
  if (s.running && s.running->Ends()) out.state = domain::kStateStopping;
  if (!s.observed && s.stopped && s.stop_handed_over) out.state = domain::kStateStopping;
  out.agent = agents.Display(s.agent_id, s.agent);
  return out;
}

AgentIndex Provider::Agents() const {
  // With no catalog store, the index is empty and every lookup falls back to the binary name.
  return specs_ ? AgentIndex(specs_->Agents()) : AgentIndex();
}

std::map<std::string, SessionCapture> Provider::CaptureAll(
    const base::Context& ctx, const std::vector<SessionSnapshot>& snaps, const AgentIndex& agents) {
  // Every live session's screen is read in one batch on this thread; only
  // sessions whose read failed (a gone bridge, a time-out) or that are
  // stopped take the full path, in parallel.
  std::vector<SessionCapture> results(snaps.size());
  // reads and read_of run in parallel: read k belongs to snapshot read_of[k].
  std::vector<hostbridge::ReadRequest> reads;
  std::vector<size_t> read_of;  // the snapshot of each read
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (snaps[i].stopped) continue;
    const agentspec::Agent* agent = agents.Of(snaps[i].agent_id, snaps[i].agent);
    reads.push_back({agent ? agent->DetectionID() : snaps[i].agent, snaps[i].target});
    read_of.push_back(i);
  }
  std::vector<base::Result<hostbridge::Reading>> readings;
  if (!reads.empty()) {
    // The batch runs under a capture context released right after, so a slow read cannot hold
    // discovery past it.
    auto [cctx, cancel] = CaptureContext(ctx);
    readings = runtime_->ReadMany(cctx, reads);
    cancel();
  }
  std::vector<bool> done(snaps.size(), false);
  // A failed batch read keeps its error here, so CaptureSession works from it instead of reading
  // again; stopped snapshots have none.
  std::vector<std::optional<base::Result<detect::Result>>> first(snaps.size());
  for (size_t k = 0; k < readings.size(); ++k) {
    const size_t i = read_of[k];
    if (readings[k].ok()) {
      results[i] = Captured(snaps[i], agents, reads[k].agent, *readings[k]);
      done[i] = true;
    } else {
      first[i] = base::Result<detect::Result>(readings[k].error());
    }
  }
  std::vector<size_t> rest;
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (!done[i]) rest.push_back(i);
  }
  // At most kCaptureConcurrency of the remaining sessions are captured at once; each writes only
  // its own slot of results.
  Fanout(static_cast<int>(rest.size()), kCaptureConcurrency, [&](int k) {
    const size_t i = rest[static_cast<size_t>(k)];
    results[i] = CaptureSession(ctx, snaps[i], agents, first[i] ? &*first[i] : nullptr);
  });
  std::map<std::string, SessionCapture> out;
  // Keyed by session id, which ApplyCapturesLocked uses to find each session.
  for (size_t i = 0; i < snaps.size(); ++i) out[snaps[i].id] = std::move(results[i]);
  return out;
}

SessionCapture Provider::Captured(const SessionSnapshot& snap, const AgentIndex& agents,
                                  const std::string& rule_set,
                                  const hostbridge::Reading& reading) {
  SessionCapture cap;
  cap.revision = snap.revision;
  cap.lifecycle = snap.lifecycle;
  cap.hold = snap.hold;
  // A session without a recorded socket gets one recorded when a location recorder exists.
  const bool sock_to_record = snap.sock.empty() && Locations() != nullptr;
  // Fast path: the hold is advanced on a copy, and if state, rule set, idle time and title all
  // stay as they were, the capture is marked unchanged and ApplyCapturesLocked skips it.
  if (reading.unchanged && snap.observed && !snap.relaunched && !sock_to_record) {
    detect::Hold hold = snap.hold;
    hold.Observe(rule_set, reading.result, Now(),
                 std::chrono::duration_cast<detect::Clock::duration>(RefreshInterval()));
    const std::string title = detect::CleanTitle(reading.result.title);
    if (hold.state == snap.hold.state && hold.rule_set == snap.hold.rule_set &&
        hold.idle_since == snap.hold.idle_since && (title.empty() || title == snap.title)) {
      cap.unchanged = true;
      return cap;
    }
  }
  cap.sess.id = snap.id;
  cap.sess.title = snap.title;
  cap.sess.agent = agents.Display(snap.agent_id, snap.agent);
  // Starts as idle; Classify then sets the state from the hold.
  cap.sess.state = domain::kStateIdle;
  if (snap.relaunched) cap.clear_relaunched = true;
  if (sock_to_record) {
    cap.new_sock = Locations()->Location(snap.target);
    cap.set_sock = true;
  }
  Classify(cap, snap, rule_set, reading.result);
  return cap;
}

void Provider::Classify(SessionCapture& cap, const SessionSnapshot& snap,
                        const std::string& rule_set, const detect::Result& result) {
  std::string title = detect::CleanTitle(result.title);
  // The title changes only when the cleaned title is nonempty and differs.
  if (!title.empty() && title != snap.title) {
    cap.sess.title = title;
    cap.new_title = title;
    cap.set_title = true;
  }
  cap.hold = snap.hold;
  // The hold starts from the snapshot's and decides the state from the rule set, the reading and
  // the time since the last change.
  cap.sess.state = cap.hold.Observe(
      rule_set, result, Now(), std::chrono::duration_cast<detect::Clock::duration>(RefreshInterval()));
  cap.classified = true;
  cap.sess.preview = result.tail;
  base::Result<base::RawJson> detail =
      base::RawJson::FromText(SessionDetail(result.detail(), false));
  // If the detail fails to parse, observation_data keeps its default.
  if (detail.ok()) cap.sess.observation_data = *detail;
}

void Provider::Gone(SessionCapture& cap, const SessionSnapshot& snap) {
  cap.sess.state = domain::kStateStopped;
  // Every gone session reports the same observation: not confident, gone.
  cap.sess.observation_data = *base::RawJson::FromText(R"({"confident":false,"gone":true})");
  std::optional<sbridge::Exit> exit = LastExit(snap.target, snap.sock);
  // The preview shows the last lines of the screen from the bridge's exit record, if it left one.
  if (exit) cap.sess.preview = detect::ScreenTail(exit->screen, kExitPreviewLines);
  // Marked gone, the session takes a start, which launches its agent anew.
  cap.mark_resume_failed = true;
  // The reason comes from the exit record; without one it says the bridge left none.
  cap.sess.error = GoneReason(exit);
}

// The last observed preview, under mu_; "" when the session was removed or never observed.
std::string Provider::PreviewOf(const SessionSnapshot& snap) {
  std::lock_guard lock(mu_);
  auto [ws, s] = FindSessionLocked(snap.project_id, snap.id);
  return s && s->observed ? s->observed->preview : "";
}

// A capture may act for a session only while it still matches the snapshot and is not stopped.
bool Provider::CaptureCurrentLocked(const SessionSnapshot& snap) {
  Session* s = CurrentLocked(snap);
  return s && !s->stopped;
}

// Relaunches outside the lock, checking the session before and after. Returns whether the start
// counts for the session, with its error.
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
    // Still current: the caller owns the result, success or failure.
    if (CaptureCurrentLocked(snap)) return {true, err};
    auto [ws, s] = FindSessionLocked(snap.project_id, snap.id);
    // A stop running now may have found no bridge yet; a start running now
    // counts the bridge as its own.
    lost_to_stop = !s || (s->running ? s->running->Ends() : s->stopped);
  }
  // A session started again meanwhile keeps whichever bridge serves its target.
  if (!err && lost_to_stop) {
    // WithoutCancel lets this stop finish even if the capture's context ends, so the relaunched
    // bridge is not left running.
    if (base::Error stop = runtime_->Stop(base::WithoutCancel(ctx), snap.target)) {
      logging::Warn("stopping a relaunch that lost to a stop failed",
                    {{"target", snap.target}, {"error", stop}});
    }
  }
  return {false, {}};
}

base::Result<detect::Result> Provider::CaptureState(const base::Context& ctx,
                                                    const std::string& rule_set,
                                                    const std::string& target) {
  auto [cctx, cancel] = CaptureContext(ctx);
  // Bounded by the capture context, like the batch read.
  base::Result<detect::Result> r = runtime_->State(cctx, rule_set, target);
  cancel();
  return r;
}

SessionCapture Provider::CaptureSession(const base::Context& ctx, const SessionSnapshot& snap,
                                        const AgentIndex& agents,
                                        const base::Result<detect::Result>* first) {
  SessionCapture cap;
  cap.revision = snap.revision;
  cap.lifecycle = snap.lifecycle;
  cap.hold = snap.hold;
  cap.sess.id = snap.id;
  cap.sess.title = snap.title;
  cap.sess.agent = agents.Display(snap.agent_id, snap.agent);
  cap.sess.state = domain::kStateIdle;

  // Stopped sessions are not read; the state comes from whether the bridge still answers and from
  // its exit record.
  if (snap.stopped) {
    cap.sess.state = domain::kStateStopped;
    // Its bridge was left to carry out the stop: stopping while it answers.
    if (snap.stop_handed_over) {
      auto [cctx, cancel] = CaptureContext(ctx);
      // A bridge left to carry out the stop and still answering shows stopping, with the last
      // preview.
      const bool answers = BridgeAnswers(cctx, snap.target, snap.sock);
      cancel();
      if (answers) {
        cap.sess.state = domain::kStateStopping;
        cap.sess.preview = PreviewOf(snap);
        return cap;
      }
    }
    if (std::optional<sbridge::Exit> exit = LastExit(snap.target, snap.sock)) {
      cap.sess.preview = detect::ScreenTail(exit->screen, kExitPreviewLines);
      // A failure is kept only when the agent quit by itself with a nonzero code; a stop or a
      // signal leaves the error empty.
      cap.sess.error = FailureOf(*exit);
    }
    return cap;
  }

  const agentspec::Agent* agent = agents.Of(snap.agent_id, snap.agent);
  const std::string rule_set = agent ? agent->DetectionID() : snap.agent;
  base::Result<detect::Result> result = first ? *first : CaptureState(ctx, rule_set, snap.target);
  // A read that failed for another reason than "not serving", such as a time-out, reports unknown
  // and keeps the old preview instead of guessing.
  if (!result.ok() && !base::Is(result.error(), sbridge::ErrNotServing)) {
    cap.sess.state = domain::kStateUnknown;
    cap.sess.preview = PreviewOf(snap);
    return cap;
  }
  if (result.ok()) {
    // A good read after a relaunch clears the relaunched mark, so the session may be relaunched
    // again later.
    if (snap.relaunched) cap.clear_relaunched = true;
    if (LocationRecorder* loc = Locations(); snap.sock.empty() && loc) {
      cap.new_sock = loc->Location(snap.target);
      cap.set_sock = true;
    }
    Classify(cap, snap, rule_set, *result);
    return cap;
  }
  // Nothing serves the target: the next step depends on where the session went.
  CaptureUnserved(ctx, snap, agent, rule_set, cap);
  return cap;
}

// Tried in order: served at another socket means unknown; quit by itself means stopped; a
// resumable agent gets one relaunch; anything else is gone.
void Provider::CaptureUnserved(const base::Context& ctx, const SessionSnapshot& snap,
                               const agentspec::Agent* agent, const std::string& rule_set,
                               SessionCapture& cap) {
  if (ServedElsewhere(ctx, snap)) {
    cap.sess.state = domain::kStateUnknown;
    return;
  }
  if (!snap.resume_failed) {
    // Skipped once a resume has failed, since that session is already reported gone.
    if (auto [exit, quit] = QuitOnItsOwn(snap.target, snap.sock, snap.relaunched); quit) {
      cap.mark_stopped = true;
      cap.sess.state = domain::kStateStopped;
      cap.sess.preview = detect::ScreenTail(exit->screen, kExitPreviewLines);
      // A stopped session that failed says why: in its error, and in the log.
      cap.sess.error = FailureOf(*exit);
      // The warning is logged only when the agent failed, not when it quit well.
      if (!cap.sess.error.empty()) {
        logging::Warn("session's agent exited with a failure",
                      {{"target", snap.target}, {"session", snap.id}, {"exit", exit->Summary()}});
      }
      return;
    }
  }
  if (!snap.resume_failed && agent && agent->Resumable() &&
      ResumeCapture(ctx, snap, *agent, rule_set, cap)) {
    return;
  }
  Gone(cap, snap);
}

bool Provider::ServedElsewhere(const base::Context& ctx, const SessionSnapshot& snap) {
  LocationRecorder* loc = Locations();
  // Without a location recorder, no other socket can be checked.
  if (!loc) return false;
  auto [cctx, cancel] = CaptureContext(ctx);
  std::string found = loc->LocateElsewhere(cctx, snap.target, snap.sock);
  cancel();
  if (found.empty()) return false;
  logging::Warn(
      "session is alive at a socket this daemon no longer uses; not resuming it (a resume "
      "would fork a second agent)",
      {{"target", snap.target}, {"found", found}, {"current", loc->Location(snap.target)}});
  return true;
}

bool Provider::ResumeCapture(const base::Context& ctx, const SessionSnapshot& snap,
                             const agentspec::Agent& agent, const std::string& rule_set,
                             SessionCapture& cap) {
  // A second loss after a relaunch that no capture saw alive is final: it is marked resume-failed
  // and reported gone.
  if (snap.relaunched) {
    cap.mark_resume_failed = true;
    logging::Attrs attrs = {{"target", snap.target}, {"session", snap.agent_session_id}};
    if (std::optional<sbridge::Exit> exit = LastExit(snap.target, snap.sock))
      attrs.push_back({"exit", exit->Summary()});
    logging::Warn("relaunched session is gone again; reporting it gone", attrs);
    return false;
  }
  agentspec::Launch launch{snap.model, snap.agent_session_id, snap.title, snap.config.text(),
                           Resumes(agent, snap.agent_session_id)};
  auto [counts, err] = RelaunchIfCurrent(ctx, snap, Argv(agent, launch));
  // A session that moved on meanwhile, or a bridge that never answered, reports unknown; returning
  // true keeps the caller from marking it gone.
  if (!counts || base::Is(err, ErrBridgeUnanswered)) {
    cap.sess.state = domain::kStateUnknown;
    return true;
  }
  // On success the new socket and the relaunched mark are saved, and the new screen is read at
  // once.
  if (!err) {
    cap.new_sock = LocationOf(snap.target);
    cap.set_sock = true;
    cap.mark_relaunched = true;
    base::Result<detect::Result> again = CaptureState(ctx, rule_set, snap.target);
    if (!again.ok()) {
      logging::Warn("detecting session state failed; reporting unknown",
                    {{"target", snap.target}, {"error", again.error()}});
      cap.sess.state = domain::kStateUnknown;
      return true;
    }
    Classify(cap, snap, rule_set, *again);
    return true;
  }
  // A failed start is final: marked resume-failed, and the caller reports it gone.
  cap.mark_resume_failed = true;
  logging::Warn("resuming session failed; marking it gone",
                {{"target", snap.target}, {"session", snap.agent_session_id}, {"error", err}});
  return false;
}

// Returns whether any session became stopped, so the caller saves the records.
bool Provider::ApplyCapturesLocked(const std::map<std::string, SessionCapture>& captures) {
  if (captures.empty()) return false;
  bool stopped = false;
  for (auto& [project_id, list] : by_project_) {
    for (std::unique_ptr<Workspace>& ws : list) {
      for (std::unique_ptr<Session>& s : ws->sessions) {
        auto it = captures.find(s->id);
        // A capture from an earlier lifecycle is dropped whole.
        if (it == captures.end() || it->second.lifecycle != s->lifecycle) continue;
        const SessionCapture& cap = it->second;
        if (cap.unchanged) continue;
        // These flags apply even when the revision is stale: they record what happened to the
        // bridge, not what was read.
        if (cap.mark_resume_failed) s->resume_failed = true;
        if (cap.mark_stopped) {
          s->stopped = true;
          ResetHold(s->hold, domain::kStateStopped);
          stopped = true;
        }
        if (cap.mark_relaunched) s->relaunched = true;
        if (cap.set_sock) s->sock = cap.new_sock;
        if (cap.revision != s->revision) continue;  // another capture or an operation came first
        // Each applied capture raises the revision, so a capture snapshotted before this one
        // counts as stale.
        ++s->revision;
        if (cap.classified) s->hold = cap.hold;
        s->observed = cap.sess;
        if (cap.clear_relaunched) s->relaunched = false;
        if (cap.set_title) s->title = cap.new_title;
      }
    }
  }
  return stopped;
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
          // One being started or stopped is captured once that has ended:
          // its bridge comes and goes meanwhile.
          if ((!watched || !s->observed) && !s->running) snaps.push_back(SnapshotOf(*s, *ws));
    }
  }
  std::map<std::string, SessionCapture> captures = CaptureAll(ctx, snaps, agents);
  std::vector<DiscoveredSession> out;
  std::unique_lock lock(mu_);
  const bool save = ApplyCapturesLocked(captures);
  if (auto it = by_project_.find(project.id); it != by_project_.end()) {
    for (const std::unique_ptr<Workspace>& ws : it->second)
      for (const std::unique_ptr<Session>& s : ws->sessions)
        out.push_back({ws->dir, ObservedSession(*s, agents)});
  }
  // Saves only when a capture marked a session stopped; a failed save is ignored here.
  if (save) (void)SaveReleasing(lock);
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

// Captures every session not being started or stopped and updates last to the newest mark of each.
// Returns true when any mark changed or a session disappeared.
bool Provider::DetectChanged(const base::Context& ctx, std::map<std::string, Mark>& last) {
  std::vector<SessionSnapshot> snaps;
  {
    std::lock_guard lock(mu_);
    for (const auto& [project_id, list] : by_project_)
      for (const std::unique_ptr<Workspace>& ws : list)
        for (const std::unique_ptr<Session>& s : ws->sessions)
          if (!s->running) snaps.push_back(SnapshotOf(*s, *ws));
  }
  AgentIndex agents = Agents();
  std::map<std::string, SessionCapture> captures = CaptureAll(ctx, snaps, agents);
  std::map<std::string, std::optional<Mark>> marks;  // none: as last time
  {
    std::unique_lock lock(mu_);
    const bool save = ApplyCapturesLocked(captures);
    for (const auto& [project_id, list] : by_project_) {
      for (const std::unique_ptr<Workspace>& ws : list) {
        for (const std::unique_ptr<Session>& s : ws->sessions) {
          // Nothing has touched a session whose capture came back unchanged.
          auto cap = captures.find(s->id);
          // Unchanged, not stale, and already in last: keep the old mark. A session new to last
          // always gets one.
          if (cap != captures.end() && cap->second.unchanged && last.contains(s->id) &&
              cap->second.revision == s->revision && cap->second.lifecycle == s->lifecycle) {
            marks.emplace(s->id, std::nullopt);
            continue;
          }
          domain::Session o = ObservedSession(*s, agents);
          marks.emplace(s->id, Mark{o.state.value(), o.title, o.preview, o.observation_data.text()});
        }
      }
    }
    if (save) (void)SaveReleasing(lock);
  }
  bool changed = false;
  for (auto& [id, mark] : marks) {
    if (!mark) continue;
    auto it = last.find(id);
    if (it != last.end() && it->second == *mark) continue;
    last[id] = std::move(*mark);
    changed = true;
  }
  // Drops marks of sessions no longer present, which counts as a change.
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

void Provider::Publish() {
  // The sink is copied under sink_mu_ and called outside it, so Changed runs without the lock.
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = sink_;
  }
  if (sink) sink->Changed();
}

void Provider::Watch(const base::Context& ctx, std::shared_ptr<Sink> sink) {
  {
    std::lock_guard lock(sink_mu_);
    sink_ = sink;
    watch_ctx_ = ctx;
  }
  // Clears the sink only if it is still this call's, so a later Watch keeps its own.
  base::Cleanup forget([this, &sink] {
    std::lock_guard lock(sink_mu_);
    if (sink_ == sink) sink_.reset();
  });
  std::map<std::string, Mark> last;
  // Each round runs Upkeep, then DetectChanged, whose result reports whether anything changed.
  WatchLoop(
      ctx, *sink, [this] { return RefreshInterval(); }, kWatchInterval,
      [&](const base::Context& c) {
        Upkeep(c);
        return DetectChanged(c, last);
      });
}

}  // namespace tv::provider::local
