/*
 * Launch helpers for the local provider: new session IDs and records, the agent's command line,
 * the claude transcript lookup, and the bridge side of starting and stopping. StartOnce holds the
 * target's lock for its whole run, so two launches of one target never overlap. It first waits out
 * a stop handed over to an earlier bridge, then probes and starts only when nothing serves the
 * target. Stops and exit lookups go to the socket a session was recorded at when a
 * LocationRecorder finds it there, else to the target's current socket.
 */
#include <filesystem>
#include <system_error>
#include <utility>

#include "agentspec/agentspec.h"
#include "base/crypto.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "logging/log.h"
#include "provider/errors.h"
#include "provider/local/internal.h"

namespace tv::provider::local {

base::Result<std::string> NewUUID() {
  // The random source aborts the process rather than fail.
  std::string b = base::RandomBytes(16);
  if (b.size() != 16) return base::Errorf("generating uuid: %w", base::Error::New("short read"));
  // Sets the version nibble to 4: a byte 0xff becomes 0x4f.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // Sets the two top bits to 10 (the RFC 4122 variant): 0xff becomes 0xbf.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string_view v(b);
  // Groups of 4, 2, 2, 2 and 6 bytes give the 8-4-4-4-12 hex layout, 36 characters with hyphens.
  return base::HexEncode(v.substr(0, 4)) + "-" + base::HexEncode(v.substr(4, 2)) + "-" +
         base::HexEncode(v.substr(6, 2)) + "-" + base::HexEncode(v.substr(8, 2)) + "-" +
         base::HexEncode(v.substr(10, 6));
}

LaunchCommand Argv(const agentspec::Agent& agent, const agentspec::Launch& launch) {
  agentspec::Command cmd = agentspec::Deliver(agent, launch, agentspec::Host);
  LaunchCommand out;
  // The binary always comes first, so argv[0] is never empty of it; env is taken only when
  // delivery produced variables.
  out.argv.push_back(agent.binary);
  out.argv.insert(out.argv.end(), cmd.args.begin(), cmd.args.end());
  if (cmd.env) out.env = std::move(*cmd.env);
  return out;
}

base::Result<std::string> ClaudeConfigDir() {
  // A variable holding only spaces trims to empty and falls back to the home folder.
  std::string dir(base::TrimSpace(base::Getenv("CLAUDE_CONFIG_DIR")));
  if (!dir.empty()) return dir;
  base::Result<std::string> home = base::HomeDir();
  if (!home.ok()) return base::Errorf("determining home directory: %w", home.error());
  return base::Join(*home, ".claude");
}

bool HasConversation(std::string_view agent_session_id) {
  const std::string id(base::TrimSpace(agent_session_id));
  // Separators, glob characters and ".." are refused, so id + ".jsonl" names one file inside a
  // project folder and never reaches above it.
  if (id.empty() || id.find_first_of("/\\*?[]") != std::string::npos ||
      id.find("..") != std::string::npos)
    return false;
  base::Result<std::string> dir = ClaudeConfigDir();
  if (!dir.ok()) return false;
  // projects/*/<id>.jsonl: the ID holds no pattern characters, so each
  // folder is looked at directly.
  namespace fs = std::filesystem;
  std::error_code ec;
  // A missing or unreadable projects folder sets ec, so the loop does not run and the answer is
  // false.
  fs::directory_iterator it(fs::path(*dir) / "projects", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    // symlink_status counts a link even when its target is missing; a per-entry stat error reads
    // as absent.
    if (fs::exists(fs::symlink_status(it->path() / (id + ".jsonl"), st_ec))) return true;
  }
  return false;
}

std::optional<agentspec::Agent> Provider::AgentOf(const std::string& agent_id,
                                                  const std::string& binary) const {
  if (!specs_) return std::nullopt;
  // An agent_id is authoritative: there is no fallback to matching the binary when it is not
  // found.
  if (!agent_id.empty()) return specs_->Agent(agent_id);
  for (agentspec::Agent& a : specs_->Agents())
    if (a.binary == binary) return std::move(a);
  return std::nullopt;
}

std::shared_ptr<TargetLock> Provider::AcquireTarget(const std::string& target) {
  std::shared_ptr<TargetLock> lock;
  {
    std::lock_guard guard(launch_mu_);
    // operator[] creates the slot on first use; refs counts holders and waiters, so the entry
    // outlives every one of them.
    std::shared_ptr<TargetLock>& slot = launching_[target];
    if (!slot) slot = std::make_shared<TargetLock>();
    lock = slot;
    ++lock->refs;
  }
  lock->mu.lock();  // outside launch_mu_: other targets go on meanwhile
  return lock;
}

void Provider::ReleaseTarget(const std::string& target, const std::shared_ptr<TargetLock>& lock) {
  // The target lock is given up before launch_mu_ is taken, keeping the order launch_mu_ then
  // target lock.
  lock->mu.unlock();
  std::lock_guard guard(launch_mu_);
  // Only the last holder or waiter erases the entry; a later acquire makes a fresh one.
  if (--lock->refs == 0) launching_.erase(target);
}

base::Error Provider::StartOnce(const base::Context& ctx, const std::string& target,
                                const std::string& dir, const LaunchCommand& command,
                                const std::optional<std::string>& stopping_at,
                                const std::function<base::Error()>& stop_over) {
  std::shared_ptr<TargetLock> lock = AcquireTarget(target);
  // The target lock is released on every return path, errors included.
  base::Cleanup release([&] { ReleaseTarget(target, lock); });
  if (stopping_at) {
    if (base::Error err = AwaitHandedOverStop(ctx, target, *stopping_at)) return err;
    if (stop_over) {
      if (base::Error err = stop_over()) return err;
    }
  }
  base::Error probe = runtime_->Probe(ctx, target);
  // A probe that succeeds means a bridge already serves the target, so starting here would run a
  // second agent.
  if (!probe) return {};  // a bridge serves the target already
  if (base::Is(probe, sbridge::ErrNotServing))
    return runtime_->Start(ctx, target, dir, command.argv, command.env);
  // Any other probe failure means something may still be at the socket, so nothing is started.
  return base::Errorf("%w: %w", ErrBridgeUnanswered, probe);
}

base::Error Provider::AwaitHandedOverStop(const base::Context& ctx, const std::string& target,
                                          const std::string& sock) const {
  // Asked again, a bridge answers a stop once it has gone, and the budget of
  // that stop bounds the grace it gave its agent; one that has gone already
  // answers at once.
  if (!runtime_->Probe(ctx, target)) {
    logging::Info("waiting for the bridge left a stop to end before starting the session anew",
                  {{"target", target}});
  }
  // No leaving context is passed, so this waits for the full stop; a stop still handed over is
  // reported as the session stopping.
  base::Error err = StopWherever(ctx, target, sock);
  if (base::Is(err, sbridge::ErrStopHandedOver))
    return base::Errorf("%w: %w", ErrSessionStopping, err);
  return err;
}

base::Result<std::unique_ptr<Session>> Provider::NewSessionLocked(
    Workspace& ws, const agentspec::Agent& agent, const std::string& model, std::string title,
    const base::RawJson& config) {
  base::Result<std::string> uuid = NewUUID();
  if (!uuid.ok()) return uuid.error();
  // Creates still launching count too: side by side they take the next numbers.
  if (title.empty()) title = base::Sprintf("Session %d", ws.sessions.size() + ws.launching + 1);
  auto s = std::make_unique<Session>();
  s->id = "sess-" + *uuid;
  s->title = title;
  s->agent = agent.binary;
  s->agent_id = agent.id;
  // The target and the agent session ID share the UUID, so each names only this session.
  s->target = "tv-" + *uuid;
  s->agent_session_id = *uuid;
  s->model = model;
  s->config = config;
  s->hold.state = domain::kStateIdle;
  return s;
}

bool Provider::Resumes(const agentspec::Agent& agent, const std::string& agent_session_id) const {
  if (!agent.Resumable()) return false;
  // An agent with no transcript, or no installed check, is taken to resume; otherwise the check
  // decides.
  if (!agent.transcript) return true;
  if (!conversation_) return true;
  return conversation_(agent_session_id);
}

std::string Provider::LocationOf(const std::string& target) const {
  LocationRecorder* loc = Locations();
  // Without a recorder no socket is recorded, so the location is empty.
  return loc ? loc->Location(target) : "";
}

std::string Provider::ReachableAt(const base::Context& ctx, const std::string& target,
                                  const std::string& sock) const {
  LocationRecorder* loc = Locations();
  return loc ? loc->LocateElsewhere(ctx, target, sock) : "";
}

bool Provider::AliveElsewhere(const base::Context& ctx, const std::string& target,
                              const std::string& sock) const {
  std::string found = ReachableAt(ctx, target, sock);
  if (found.empty()) return false;
  logging::Warn(
      "session is alive at a socket this daemon no longer uses; not resuming it (a resume would "
      "fork a second agent)",
      {{"target", target}, {"found", found}, {"current", LocationOf(target)}});
  return true;
}

base::Error Provider::StopWherever(const base::Context& ctx, const std::string& target,
                                   const std::string& sock, const base::Context& leaving) const {
  std::string recorded = ReachableAt(ctx, target, sock);
  // Where the bridge runs is found whatever leaving does: only the wait ends.
  auto [stop_ctx, cut] = base::WithCancel(ctx);
  base::OnCancel cut_on_leaving(leaving, cut);
  base::Cleanup release(cut);
  if (!recorded.empty()) {
    logging::Info(
        "stopping a session at the socket it was started on, not the one this daemon computes",
        {{"target", target}, {"recorded", recorded}});
    // recorded is non-empty only when Locations() returned a recorder, so it is non-null here.
    return Locations()->StopAt(stop_ctx, recorded);
  }
  return runtime_->Stop(stop_ctx, target);
}

std::optional<sbridge::Exit> Provider::LastExit(const std::string& target,
                                                const std::string& sock) const {
  ExitRecorder* exits = Exits();
  if (!exits) return std::nullopt;
  return exits->LastExit(target, sock);
}

std::pair<std::optional<sbridge::Exit>, bool> Provider::QuitOnItsOwn(const std::string& target,
                                                                     const std::string& sock,
                                                                     bool relaunched) const {
  // A session we relaunched ignores any exit record and counts as not having quit on its own.
  if (relaunched) return {std::nullopt, false};
  std::optional<sbridge::Exit> exit = LastExit(target, sock);
  // Quit only when an exit record exists and says the agent ended by itself.
  const bool quit = exit && exit->QuitOnItsOwn();
  return {std::move(exit), quit};
}

}  // namespace tv::provider::local
