#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentmodel/agentmodel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/jsonutil.h"
#include "base/result.h"
#include "base/time.h"
#include "detect/detect.h"
#include "domain/domain.h"
#include "hostbridge/hostbridge.h"
#include "provider/contract.h"
#include "provider/helpers.h"
#include "provider/registry.h"
#include "sbridge/sbridge.h"
#include "terminal/terminal.h"

namespace tv::agentspec {
class Source;
struct Agent;
struct Launch;
}  // namespace tv::agentspec

// Package local runs agent programs on this host, each in a session bridge
// of its own that outlives the daemon. It keeps its sessions in memory,
// grouped by project and working folder, and in local-provider.json in the
// data directory, so the next daemon finds them and their bridges again.
//
// Lock order: Provider's mu, then its launch_mu, then one target's lock.
// No bridge call runs under mu: a start, stop or removal marks its session
// under mu, calls the bridge without it and records the outcome under it.
namespace tv::provider::local {

inline constexpr const char* kProviderID = "local";
inline constexpr const char* kProviderLabel = "Local System";
inline constexpr const char* kRecordsFile = "local-provider.json";

// The watch period while no refresh interval is set.
inline constexpr base::Duration kWatchInterval = std::chrono::seconds(1);
// The time limit of one list-models command.
inline constexpr base::Duration kModelListTimeout = std::chrono::seconds(3);
// Previews taken from an exit record keep this many non-blank lines.
inline constexpr int kExitPreviewLines = 24;
// The records file is ours, but never read past this size.
inline constexpr size_t kMaxRecordsBytes = 64 << 20;

// ErrBridgeUnanswered: something at the target's socket does not answer as a
// bridge; nothing was started, and the bridge may still be there.
inline const base::Error ErrBridgeUnanswered =
    base::Error::New("bridge did not answer; not starting a second agent");

// ErrNullRecords: the records file holds null, which earlier builds wrote for
// a provider without sessions. Read as none only while no bridge runs.
inline const base::Error ErrNullRecords =
    base::Error::New("the records are null, not an array of workspaces");

// Runtime is what the provider needs of the bridge runtime. Start's env is
// added to the bridge's environment (the agent inherits it), so settings
// delivered as variables never show on a command line.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual std::vector<std::string> AttachCommand(const std::string& target) = 0;
  // Available's error Is base::ErrNotFound when binary is not on PATH.
  virtual base::Error Available(const base::Context& ctx, const std::string& binary) = 0;
  virtual base::Result<std::string> Output(const base::Context& ctx,
                                           const std::vector<std::string>& argv) = 0;
  virtual base::Error Probe(const base::Context& ctx, const std::string& target) = 0;
  virtual base::Error SendInput(const base::Context& ctx, const std::string& target,
                                const std::string& text) = 0;
  virtual base::Error SendKey(const base::Context& ctx, const std::string& target,
                              const std::string& key) = 0;
  virtual base::Error Start(const base::Context& ctx, const std::string& target,
                            const std::string& dir, const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env) = 0;
  virtual base::Result<detect::Result> State(const base::Context& ctx,
                                             const std::string& rule_set_id,
                                             const std::string& target) = 0;
  virtual base::Error Stop(const base::Context& ctx, const std::string& target) = 0;
  // ReadMany reads many sessions' screens at once: one result per request,
  // in order. The default reads them one by one with State and never
  // reports a screen unchanged.
  virtual std::vector<base::Result<hostbridge::Reading>> ReadMany(
      const base::Context& ctx, const std::vector<hostbridge::ReadRequest>& requests);
};

// LocationRecorder is asked of the runtime at each use: without it no socket
// is recorded, none is looked for elsewhere and stops and attaches go to the
// target's current socket.
class LocationRecorder {
 public:
  virtual ~LocationRecorder() = default;
  virtual std::vector<std::string> AttachCommandAt(const std::string& location) = 0;
  virtual std::string LocateElsewhere(const base::Context& ctx, const std::string& target,
                                      const std::string& recorded) = 0;
  virtual std::string Location(const std::string& target) = 0;
  virtual base::Error StopAt(const base::Context& ctx, const std::string& location) = 0;
};

// ExitRecorder reads the exit record a bridge left beside its socket.
class ExitRecorder {
 public:
  virtual ~ExitRecorder() = default;
  virtual std::optional<sbridge::Exit> LastExit(const std::string& target,
                                                const std::string& sock) = 0;
};

// BridgeFolder lists the bridges in the runtime's own folder, so that those
// of removed sessions can be found and stopped.
class BridgeFolder {
 public:
  virtual ~BridgeFolder() = default;
  // Bridges: the sockets of that folder something answers at.
  virtual std::vector<hostbridge::FolderSocket> Bridges() = 0;
  // SocketsOf: every path at which target's bridge may listen.
  virtual std::vector<std::string> SocketsOf(const std::string& target) = 0;
};

// kOrphanGrace is how old a bridge no record names must be before the sweep
// judges it: longer than a create in flight takes to record its bridge.
inline constexpr base::Duration kOrphanGrace = std::chrono::seconds(10);
// The waits before another try when stopping a removed session's bridge
// failed: the first, doubled after every further failure up to the longest.
inline constexpr base::Duration kOrphanRetryFirst = std::chrono::seconds(1);
inline constexpr base::Duration kOrphanRetryMost = std::chrono::seconds(30);

// HostRuntime is the daemon's bridge runtime seen as all four.
class HostRuntime final
    : public hostbridge::RuntimeAdapter<Runtime, LocationRecorder, ExitRecorder, BridgeFolder> {
 public:
  using RuntimeAdapter::RuntimeAdapter;

  base::Result<std::string> Output(const base::Context& ctx,
                                   const std::vector<std::string>& argv) override;
  base::Error Probe(const base::Context& ctx, const std::string& target) override;
  base::Error Start(const base::Context& ctx, const std::string& target, const std::string& dir,
                    const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env) override;
  base::Result<detect::Result> State(const base::Context& ctx, const std::string& rule_set_id,
                                     const std::string& target) override;
  std::vector<base::Result<hostbridge::Reading>> ReadMany(
      const base::Context& ctx, const std::vector<hostbridge::ReadRequest>& requests) override;
  std::vector<std::string> AttachCommandAt(const std::string& location) override;
  base::Error StopAt(const base::Context& ctx, const std::string& location) override;
  std::optional<sbridge::Exit> LastExit(const std::string& target,
                                        const std::string& sock) override;
  std::vector<hostbridge::FolderSocket> Bridges() override;
  std::vector<std::string> SocketsOf(const std::string& target) override;
};

// PersistedSession is one session as the records file keeps it.
struct PersistedSession {
  std::string id;                // "id"
  std::string title;             // "title"
  std::string agent;             // "agent": the agent's binary
  std::string agent_id;          // "agentId", left out when empty
  std::string target;            // "target"
  std::string agent_session_id;  // "agentSessionId"
  std::string model;             // "model", always written
  base::RawJson config;          // "config", embedded; left out when empty
  bool stopped = false;          // "stopped", written only when true
  std::string sock;              // "sock", left out when empty
  // "stopHandedOver", written only when true.
  bool stop_handed_over = false;
  bool operator==(const PersistedSession&) const = default;
};

// PersistedWorkspace is one element of the records file's array.
struct PersistedWorkspace {
  std::string project_id;                  // "projectId"
  std::string working_dir;                 // "workingDir"
  std::vector<PersistedSession> sessions;  // "sessions"; null when empty
  bool operator==(const PersistedWorkspace&) const = default;
};

// EncodeRecords is the file's text: a bare array indented by two spaces, no
// trailing newline; "[]" when there are no workspaces.
std::string EncodeRecords(const std::vector<PersistedWorkspace>& workspaces);
// DecodeRecords reads that text; unknown keys are ignored. Blank text, any
// top level but an array (null gives ErrNullRecords) and a member of the
// wrong type are errors.
base::Result<std::vector<PersistedWorkspace>> DecodeRecords(std::string_view text);

// Store is where the records live.
class Store {
 public:
  virtual ~Store() = default;
  // Load gives nothing for a missing file; a file that does not decode
  // (DecodeRecords) is an error.
  virtual base::Result<std::vector<PersistedWorkspace>> Load() = 0;
  virtual base::Error Save(const std::vector<PersistedWorkspace>& workspaces) = 0;
};

// FileStore keeps the records in one file: written to its name plus ".tmp"
// (mode 0600) and renamed over it, without a flush to disk.
class FileStore final : public Store {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  base::Result<std::vector<PersistedWorkspace>> Load() override;
  base::Error Save(const std::vector<PersistedWorkspace>& workspaces) override;
  const std::string& path() const { return path_; }

 private:
  base::Error Write(const std::string& data);  // the bytes, beside the file and renamed over it

  const std::string path_;
};

// NewFileStore makes a FileStore; nothing touches the disk.
std::unique_ptr<Store> NewFileStore(std::string path);

// LaunchCommand is what runs in a bridge: the agent's binary and arguments,
// and the variables added to its environment.
struct LaunchCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};

// Argv delivers launch to agent: its binary, then its arguments; settings
// delivered as variables go to env, never to the argument list.
LaunchCommand Argv(const agentspec::Agent& agent, const agentspec::Launch& launch);

// NewUUID is a random version-4 UUID, lower-case; "generating uuid: %w"
// when the random source fails.
base::Result<std::string> NewUUID();

// HasConversation tells whether the claude transcript of an agent session ID
// exists (CLAUDE_CONFIG_DIR or ~/.claude, projects/*/<id>.jsonl); an ID that
// could leave that folder or act as a pattern never has one.
bool HasConversation(std::string_view agent_session_id);
// ClaudeConfigDir is CLAUDE_CONFIG_DIR trimmed, else ~/.claude.
base::Result<std::string> ClaudeConfigDir();

struct Workspace;
struct Session;
struct SessionSnapshot;
struct SessionCapture;
struct TargetLock;
struct Operation;
class AgentIndex;

// Provider is the local session provider. The injection setters run while
// the daemon assembles itself, before any concurrent use.
class Provider final : public SessionProvider,
                       public SettingsHolder,
                       public AgentSpecAware,
                       public ModelCatalogAware,
                       public Prompter,
                       public SessionStartStopper,
                       public Watcher,
                       public WatchedDiscoverer,
                       public Pruner {
 public:
  // Loads the records; a load error leaves the provider empty and is kept as
  // load_error(), so that the daemon can refuse to start over records it
  // cannot read rather than overwrite them.
  Provider(std::shared_ptr<Runtime> runtime, std::unique_ptr<Store> store);
  ~Provider() override;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // SessionProvider. Available is false when no agent of the catalog can
  // run; when none of their programs is on PATH the error names them all.
  base::Result<bool> Available(const base::Context& ctx) override;
  provider::Capabilities Capabilities() const override;
  base::Result<domain::Session> CreateSession(const base::Context& ctx,
                                              const CreateSessionRequest& request) override;
  base::Result<std::vector<DiscoveredSession>> DiscoverSessions(
      const base::Context& ctx, const ProjectRef& project) override;
  std::string ID() const override { return kProviderID; }
  std::string Label() const override { return kProviderLabel; }
  // Only "terminal": anything else is UnsupportedOpenMode.
  base::Result<OpenResult> Open(const base::Context& ctx, const SessionRef& ref,
                                std::string_view mode) override;
  base::Error RemoveSession(const base::Context& ctx, const SessionRef& ref) override;
  base::Result<std::vector<SessionSchemaOption>> SessionSchemas(
      const base::Context& ctx, const WorkstreamRef& workstream) override;
  // Never called by the framework: the session as last observed.
  base::Result<domain::Session> SessionState(const base::Context& ctx,
                                             const SessionRef& ref) override;

  // Injection.
  void SetAgentSpecs(std::shared_ptr<const agentspec::Source> source) override;
  void SetModelCatalog(std::shared_ptr<const agentmodel::Catalog> catalog) override;

  // Capabilities.
  base::Error Prompt(const base::Context& ctx, const SessionRef& ref,
                     std::string_view text) override;
  base::Error SendKey(const base::Context& ctx, const SessionRef& ref,
                      std::string_view key) override;
  base::Error StartSession(const base::Context& ctx, const SessionRef& ref) override;
  base::Error StopSession(const base::Context& ctx, const SessionRef& ref) override;
  void Watch(const base::Context& ctx, std::shared_ptr<Sink> sink) override;
  base::Result<std::vector<DiscoveredSession>> DiscoverWatchedSessions(
      const base::Context& ctx, const ProjectRef& project) override;
  base::Error Prune(const base::Context& ctx,
                    const std::vector<std::string>& keep_project_ids) override;

  // Test seams, set before use: the transcript check before a resume, the
  // clock of the idle hold, the clock of the model cache and the terminal
  // launcher.
  void SetConversationCheck(std::function<bool(std::string_view)> check);
  void SetClock(std::function<detect::Clock::time_point()> now);
  void SetModelClock(std::function<agentmodel::Cache::Clock::time_point()> now);
  void SetTerminal(std::unique_ptr<terminal::Launcher> term);
  // SetOrphanGrace replaces kOrphanGrace (tests); it applies from the next
  // sweep that gets due.
  void SetOrphanGrace(base::Duration grace);

  // Upkeep is what the watch does every period besides captures: it saves
  // the records again while their last save failed, and once a sweep is due
  // (kOrphanGrace after the start and after a removal whose stop failed)
  // stops the bridges of removed sessions whose stop failed. A bridge no record names is left
  // running, its agent's work with it, and logged once. Each one stopped is
  // logged; a failed stop is tried again later. Records that did not load
  // stop nothing.
  void Upkeep(const base::Context& ctx);

  const base::Error& load_error() const { return load_err_; }

  // The models the agent lists itself (cached per binary for a minute,
  // failures as an empty list); none when it cannot list them.
  std::vector<std::string> ModelsFor(const base::Context& ctx, const agentspec::Agent& agent);

 private:
  // Records file and model (records.cpp).
  void LoadRecords();
  // NoBridgeRuns is true when the runtime lists its bridges and none answers.
  bool NoBridgeRuns();
  // Records is one version of the records file, taken under mu and written
  // without it, so that a save waiting for the disk holds up no one else.
  struct Records {
    std::vector<PersistedWorkspace> workspaces;
    uint64_t seq = 0;  // newer versions have larger numbers
  };
  // RecordsLocked is the model as the next version of the file; an error
  // while the records never loaded (the file is still their only copy).
  base::Result<Records> RecordsLocked();
  // WriteRecords saves records unless a newer version reached the file
  // first; a failure is logged and returned, and Upkeep saves again later.
  // Without wait it writes nothing while another write is under way.
  base::Error WriteRecords(const base::Result<Records>& records, bool wait = true);
  // SaveReleasing saves the model as it is now: taken under mu (held on
  // entry), written without it, mu held again on return. Pointers into the
  // model must be looked up again afterwards.
  base::Error SaveReleasing(std::unique_lock<std::mutex>& lock, bool wait = true);
  Workspace& EnsureWorkspaceLocked(const std::string& project_id, const std::string& dir);
  std::pair<Workspace*, Session*> FindSessionLocked(std::string_view project_id,
                                                    std::string_view session_id);
  void AdoptLegacySessions();
  detect::Clock::time_point Now() const;
  LocationRecorder* Locations() const;
  ExitRecorder* Exits() const;

  // Upkeep (upkeep.cpp).
  void SweepSoon();
  void SweepOrphans(const base::Context& ctx);
  // ForgetLocked notes the sockets of a session being dropped whose stop
  // failed (its target and recorded socket), for the sweep to stop later.
  void ForgetLocked(const std::string& target, const std::string& sock);

  // Launching (launch.cpp).
  std::optional<agentspec::Agent> AgentOf(const std::string& agent_id,
                                          const std::string& binary) const;
  std::shared_ptr<TargetLock> AcquireTarget(const std::string& target);
  void ReleaseTarget(const std::string& target, const std::shared_ptr<TargetLock>& lock);
  // StartOnce starts command at target unless a bridge serves it already.
  // With stopping_at (the session's recorded socket) the session's bridge
  // was left to carry out a stop of ours: the start first waits for it to go
  // (AwaitHandedOverStop), then runs stop_over, whose error starts nothing,
  // and then starts anew.
  base::Error StartOnce(const base::Context& ctx, const std::string& target, const std::string& dir,
                        const LaunchCommand& command,
                        const std::optional<std::string>& stopping_at = std::nullopt,
                        const std::function<base::Error()>& stop_over = {});
  // AwaitHandedOverStop waits until a bridge left to carry out a stop at
  // target (or sock) has gone, within the stop's budget; an error wrapping
  // ErrSessionStopping when it outlasts that wait or ctx.
  base::Error AwaitHandedOverStop(const base::Context& ctx, const std::string& target,
                                  const std::string& sock) const;
  // NewSessionLocked makes the record of a new session of ws, not yet
  // launched nor added: a new UUID, and when title is empty "Session %d"
  // numbered after the workspace's sessions and the creates launching.
  base::Result<std::unique_ptr<Session>> NewSessionLocked(Workspace& ws,
                                                          const agentspec::Agent& agent,
                                                          const std::string& model,
                                                          std::string title,
                                                          const base::RawJson& config);
  bool Resumes(const agentspec::Agent& agent, const std::string& agent_session_id) const;
  // LocationOf may look at the socket folder: never called with mu held.
  std::string LocationOf(const std::string& target) const;
  // The bridge helpers below take a session's target and recorded socket
  // and run without mu.
  std::string ReachableAt(const base::Context& ctx, const std::string& target,
                          const std::string& sock) const;
  bool AliveElsewhere(const base::Context& ctx, const std::string& target,
                      const std::string& sock) const;
  // StopWherever stops the bridge where it runs; once leaving ends, the wait
  // for it to go ends too, with sbridge::ErrStopHandedOver when it has the stop.
  base::Error StopWherever(const base::Context& ctx, const std::string& target,
                           const std::string& sock,
                           const base::Context& leaving = base::Context()) const;
  std::optional<sbridge::Exit> LastExit(const std::string& target, const std::string& sock) const;
  std::pair<std::optional<sbridge::Exit>, bool> QuitOnItsOwn(const std::string& target,
                                                             const std::string& sock,
                                                             bool relaunched) const;

  // BridgeAnswers tells whether something answers for the session's bridge,
  // at target or at its recorded sock; without mu.
  bool BridgeAnswers(const base::Context& ctx, const std::string& target,
                     const std::string& sock) const;

  // Session operations (sessions.cpp).
  // LiveTarget is the bridge target of a session that may take text or keys.
  base::Result<std::string> LiveTarget(const SessionRef& ref);
  // AwaitLocked waits, lock held on entry and on return, until op has ended;
  // ctx's error when ctx ends first.
  base::Error AwaitLocked(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                          const std::shared_ptr<Operation>& op);
  // QuietLocked finds ref's session once no operation runs on it, waiting
  // (lock held on entry and on return) for one that does; a stop or removal
  // under way is answered at once with the stopping error when
  // refuse_ending. Errors: the session is not there, it is stopping, or
  // ctx's error after doing and a colon.
  base::Result<std::pair<Workspace*, Session*>> QuietLocked(const base::Context& ctx,
                                                            std::unique_lock<std::mutex>& lock,
                                                            const SessionRef& ref,
                                                            bool refuse_ending,
                                                            std::string_view doing);
  // EndLocked records op's outcome, takes its mark off s (when s is still
  // there) and wakes those waiting for it.
  void EndLocked(Session* s, const std::shared_ptr<Operation>& op, base::Error err);
  // Ending runs a stop or removal of ref's session, marked by op, to its
  // end: its bridge is stopped wherever it runs, whatever becomes of ctx
  // (a client that goes does not leave the session half down), and the mark
  // is published when set and when taken off. Only the daemon's leaving (the
  // watch's end) cuts the wait: a bridge that has the stop then carries it
  // out alone, and the stop counts as done. lock is held on entry, not on
  // return; finish records the outcome under it, told whether the bridge
  // was left to carry the stop out, gives the error ended, and sets save
  // when the records must be written, which the operation waits for: a
  // failed save is answered as the change done and not saved.
  using EndingFunc = std::function<base::Error(base::Error err, bool handed_over, bool& save)>;
  base::Error Ending(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                     const SessionRef& ref, Session& s, const std::shared_ptr<Operation>& op,
                     std::string_view done, const EndingFunc& finish);
  // Publish tells the running watch's sink that sessions changed, so that
  // the daemon shows a mark at once rather than at the next sweep.
  void Publish();
  // CurrentLocked is the session snap was taken of while nothing has started
  // or stopped it since and no operation runs on it; else null.
  Session* CurrentLocked(const SessionSnapshot& snap);
  // EnsureAlive brings back the bridge of the session snap was taken of
  // when it vanished and can be resumed; true when its agent quit on its
  // own, which marks it stopped. Bridge calls run without mu.
  bool EnsureAlive(const base::Context& ctx, const SessionSnapshot& snap);

  // Capture, discovery and watch (capture.cpp).
  std::map<std::string, SessionCapture> CaptureAll(const base::Context& ctx,
                                                   const std::vector<SessionSnapshot>& snaps,
                                                   const AgentIndex& agents);
  // CaptureSession captures one session; first, when given, is the result
  // of its first screen read, already made.
  SessionCapture CaptureSession(const base::Context& ctx, const SessionSnapshot& snap,
                                const AgentIndex& agents,
                                const base::Result<detect::Result>* first = nullptr);
  // Captured is the capture of a session whose screen read succeeded; it
  // does no I/O. A screen the bridge reports unchanged, which changes
  // neither the hold nor the title, gives an unchanged capture.
  SessionCapture Captured(const SessionSnapshot& snap, const AgentIndex& agents,
                          const std::string& rule_set, const hostbridge::Reading& reading);
  // The steps of CaptureSession. CaptureState asks the bridge for the
  // session's state within the capture's time limit; CaptureUnserved settles
  // a session whose socket nobody serves (alive elsewhere, quit on its own,
  // resumed, or gone); ServedElsewhere finds it alive at another socket;
  // ResumeCapture relaunches a resumable one, false when it counts as gone.
  base::Result<detect::Result> CaptureState(const base::Context& ctx, const std::string& rule_set,
                                            const std::string& target);
  void CaptureUnserved(const base::Context& ctx, const SessionSnapshot& snap,
                       const agentspec::Agent* agent, const std::string& rule_set,
                       SessionCapture& cap);
  bool ServedElsewhere(const base::Context& ctx, const SessionSnapshot& snap);
  bool ResumeCapture(const base::Context& ctx, const SessionSnapshot& snap,
                     const agentspec::Agent& agent, const std::string& rule_set,
                     SessionCapture& cap);
  // RelaunchIfCurrent starts snap's bridge again while the session is as
  // snap saw it, and not stopped, before and after the start. The bool is
  // false when the relaunch does not count.
  std::pair<bool, base::Error> RelaunchIfCurrent(const base::Context& ctx,
                                                 const SessionSnapshot& snap,
                                                 const LaunchCommand& command);
  bool CaptureCurrentLocked(const SessionSnapshot& snap);
  // PreviewOf is the preview the session holds now ("" when none): what a
  // capture that could not read the screen keeps showing.
  std::string PreviewOf(const SessionSnapshot& snap);
  void Classify(SessionCapture& cap, const SessionSnapshot& snap, const std::string& rule_set,
                const detect::Result& result);
  void Gone(SessionCapture& cap, const SessionSnapshot& snap);
  // ApplyCapturesLocked applies what captures found; true when the records
  // must be saved (a session was found stopped).
  bool ApplyCapturesLocked(const std::map<std::string, SessionCapture>& captures);
  AgentIndex Agents() const;
  base::Result<std::vector<DiscoveredSession>> Discover(const base::Context& ctx,
                                                        const ProjectRef& project, bool watched);
  struct Mark {
    std::string state, title, preview, detail;
    bool operator==(const Mark&) const = default;
  };
  bool DetectChanged(const base::Context& ctx, std::map<std::string, Mark>& last);

  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<Store> store_;
  base::Error load_err_;  // set once, by the constructor
  std::unique_ptr<terminal::Launcher> term_;
  std::mutex mu_;  // the provider lock: by_project_ and every record in it
  std::condition_variable_any ops_cv_;  // with mu_: a session's Operation ended
  std::map<std::string, std::vector<std::unique_ptr<Workspace>>> by_project_;  // guarded by mu_
  // Targets of creates launching their bridge now, not yet in a workspace.
  std::set<std::string> creating_;  // guarded by mu_
  // Sockets of dropped sessions whose bridge may still run: the only
  // bridges the sweep stops.
  std::set<std::string> dropped_socks_;  // guarded by mu_
  agentmodel::Cache models_;
  std::shared_ptr<const agentmodel::Catalog> catalog_;
  std::function<bool(std::string_view)> conversation_;
  std::shared_ptr<const agentspec::Source> specs_;
  std::mutex launch_mu_;
  std::map<std::string, std::shared_ptr<TargetLock>> launching_;  // guarded by launch_mu_
  std::function<detect::Clock::time_point()> now_;
  std::function<agentmodel::Cache::Clock::time_point()> model_now_;
  uint64_t records_seq_ = 0;  // guarded by mu_: the newest version taken
  std::mutex write_mu_;       // orders the writes of the records file; never under mu_
  uint64_t written_seq_ = 0;  // guarded by write_mu_: the newest version on disk
  uint64_t failed_seq_ = 0;   // guarded by write_mu_: the newest version whose write failed
  std::mutex sink_mu_;
  std::shared_ptr<Sink> sink_;  // guarded by sink_mu_: the running watch's
  // The last watch's ctx, which ends as the daemon leaves; none before.
  base::Context watch_ctx_;  // guarded by sink_mu_

  std::mutex sweep_mu_;
  base::Duration orphan_grace_ = kOrphanGrace;               // guarded by sweep_mu_
  std::chrono::steady_clock::time_point sweep_at_;          // guarded by sweep_mu_
  bool sweep_due_ = true;                                    // guarded by sweep_mu_
  base::Duration sweep_retry_ = kOrphanRetryFirst;           // guarded by sweep_mu_
  std::set<std::string> reported_;  // guarded by sweep_mu_: unnamed bridges already logged
};

// New makes the provider over a runtime and a store.
std::shared_ptr<Provider> New(std::shared_ptr<Runtime> runtime, std::unique_ptr<Store> store);

// Factory makes the daemon's provider: records in the data directory (or
// $TMPDIR/tessavine when that cannot be found), bridges through hostbridge.
// Records that cannot be read are an error, and the file is left as it is.
base::Result<SessionProviderPtr> Factory();

// Register adds Factory to the program's session factories; main calls it
// after the sandbox provider's.
void Register();

}  // namespace tv::provider::local
