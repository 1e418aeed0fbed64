#pragma once

// The in-memory model of package local, shared by its source files.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentspec/agentspec.h"
#include "base/jsonutil.h"
#include "detect/detect.h"
#include "domain/domain.h"
#include "provider/local/local.h"

namespace tv::provider::local {

// Operation is a start, stop or removal of one session that runs its bridge
// call without the provider lock. Its fields are guarded by that lock.
struct Operation {
  enum Kind { kStart, kStop, kRemove };
  explicit Operation(Kind k) : kind(k) {}
  const Kind kind;
  bool done = false;
  base::Error err;  // the outcome, once done
  // Ends reports whether the operation leaves the session stopped or removed.
  bool Ends() const { return kind != kStart; }
};

// Session is the record behind one session; every field is guarded by the
// provider lock.
struct Session {
  std::string id;                // "sess-" + UUID
  std::string title;
  std::string agent;             // the agent's binary
  std::string agent_id;          // "" until adopted
  std::string target;            // "tv-" + UUID
  std::string agent_session_id;  // the UUID
  std::string model;
  base::RawJson config;
  std::string sock;  // where the bridge was last started; "" when not recorded
  bool resume_failed = false;  // gone: the bridge vanished and was not brought back
  bool relaunched = false;     // (re)started by us, not seen alive since
  detect::Hold hold;
  uint64_t revision = 0;   // bumped by stop, start and each applied capture
  uint64_t lifecycle = 0;  // bumped by stop and start only
  std::optional<domain::Session> observed;
  bool stopped = false;
  // A stop of ours reached the bridge, which carries it out on its own: the
  // wait for it was cut (the daemon left, or the stop ran out of time). The
  // session is stopped meanwhile; a bridge answering at the target may be
  // that one, ending, and never counts as a start. Kept in the records; a
  // start clears it, on disk before its agent runs.
  bool stop_handed_over = false;
  // The start, stop or removal running now, if any. Meanwhile the session
  // is not captured, and while it is being stopped or removed it shows as
  // stopping and takes no start nor input; a second stop waits for it.
  std::shared_ptr<Operation> running;
};

// Workspace is one project's working folder and its sessions.
struct Workspace {
  std::string project_id;
  std::string dir;
  std::vector<std::unique_ptr<Session>> sessions;  // in the order their launches ended
  int launching = 0;  // creates launching a bridge for this workspace now
};

// TargetLock orders the launches of one bridge target.
struct TargetLock {
  std::mutex mu;
  int refs = 0;  // guarded by Provider::launch_mu_
};

// SessionSnapshot is the copy of one session a capture works on.
struct SessionSnapshot {
  std::string project_id, id, title, agent, agent_id, target, dir, agent_session_id, model;
  base::RawJson config;
  bool resume_failed = false, relaunched = false, stopped = false, stop_handed_over = false;
  detect::Hold hold;
  uint64_t revision = 0, lifecycle = 0;
  std::string sock;
  bool observed = false;  // the session has an observation
};

// SessionCapture is the outcome of capturing one snapshot.
struct SessionCapture {
  uint64_t revision = 0, lifecycle = 0;
  detect::Hold hold;
  bool classified = false;
  domain::Session sess;
  bool mark_resume_failed = false, mark_stopped = false;
  std::string new_sock;
  bool set_sock = false, mark_relaunched = false, clear_relaunched = false;
  std::string new_title;
  bool set_title = false;
  // unchanged: the screen, hold and title are what the session holds;
  // applying the capture changes nothing.
  bool unchanged = false;
};

// SnapshotOf copies s, a session of ws, for work without the provider lock.
SessionSnapshot SnapshotOf(const Session& s, const Workspace& ws);

// AgentIndex is the agent list of one sweep.
class AgentIndex {
 public:
  AgentIndex() = default;
  explicit AgentIndex(std::vector<agentspec::Agent> agents) : agents_(std::move(agents)) {}
  // Of is the agent with agent_id when that is set, else the first whose
  // binary is binary.
  const agentspec::Agent* Of(const std::string& agent_id, const std::string& binary) const;
  // Display is that agent's display name, else binary.
  std::string Display(const std::string& agent_id, const std::string& binary) const;

 private:
  std::vector<agentspec::Agent> agents_;
};

// ObservedSession is s as the rest of the daemon sees it: what was last
// observed of it, "stopping" while a stop or removal runs.
domain::Session ObservedSession(const Session& s, const AgentIndex& agents);

// SessionDetail is a local session's observation data: detect's Detail and
// "gone" (left out when false).
std::string SessionDetail(const detect::Detail& detail, bool gone);

// ResetHold sets the hold's state and drops its idle run, keeping its
// rule set.
void ResetHold(detect::Hold& hold, const domain::SessionState& state);

}  // namespace tv::provider::local
