#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "detect/detect.h"
#include "sbridge/sbridge.h"

// Package hostbridge is the daemon's handle on its bridge processes: it names
// each session's socket, starts a detached `tessavine bridge serve` for it,
// reads and classifies its screen, types into it, stops it and gives the
// command that attaches a terminal. It keeps no state: every call finds the
// bridge again by its socket, so bridges outlive the daemon that started them.
namespace tv::hostbridge {

// How long Start waits for a new bridge to answer, and how often it asks.
inline constexpr base::Duration kReadyTimeout = std::chrono::seconds(2);
inline constexpr base::Duration kReadyStep = std::chrono::milliseconds(50);
// How long a finished bridge's standard error is still read.
inline constexpr base::Duration kReapDelay = std::chrono::seconds(1);
// Budgets of input and keys, and of a stop.
inline constexpr base::Duration kSendTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kStopTimeout = std::chrono::seconds(10);
// How long an earlier-layout socket gets to show it has a listener.
inline constexpr base::Duration kListenTimeout = std::chrono::milliseconds(250);
// Most of a new bridge's standard error kept for Start's errors.
inline constexpr size_t kMaxStderr = 64 * 1024;

// ErrInvalidTarget is wrapped by every refusal of a target that is not a
// safe file name: targets must match [A-Za-z0-9._-]+ and not be "." or "..".
inline const base::Error ErrInvalidTarget = base::Error::New("invalid bridge target");

// ValidTarget tells a target that may become part of a file name.
bool ValidTarget(std::string_view target);

// RunEnv is what the socket layout is computed from.
struct RunEnv {
  std::string system;           // base::kHostOS spelling: "darwin" on macOS
  std::string xdg_runtime_dir;  // "" when unset
  std::string home;             // "" when the home folder is unknown
  std::string temp_dir;         // $TMPDIR, else "/tmp"

  // Current reads the process environment.
  static RunEnv Current();
};

// Reading is one read of a session's screen: its classification, and
// whether it is the screen the last read of the same agent and target saw.
struct Reading {
  detect::Result result;
  bool unchanged = false;
};
// ReadRequest names one screen to read: the agent's rule set and the target.
struct ReadRequest {
  std::string agent;
  std::string target;
};

// FolderSocket is one socket file found in a runtime's folder.
struct FolderSocket {
  std::string path;
  base::Time made;  // the file's change time
};

// Runtime addresses bridges by target name within one state folder. It is a
// small immutable value: copy it freely and call it from any thread.
class Runtime {
 public:
  Runtime() = default;

  // Location is the socket in use for target: the earlier-layout socket while
  // a bridge listens there, else the current-layout one.
  std::string Location(std::string_view target) const;
  // Probe is the error of a dump on the socket in use: none when a bridge
  // answers, one that Is(sbridge::ErrNotServing) when nobody listens.
  base::Error Probe(const base::Context& ctx, std::string_view target) const;
  // Start launches a detached bridge running argv in dir and returns once it
  // answers, within the readiness budget. A bridge that ends first, or does
  // not answer in time, fails with its standard error in the message. env is
  // added to the bridge's environment, which its agent inherits: values that
  // must not show on a command line travel there.
  base::Error Start(const base::Context& ctx, std::string_view target, std::string_view dir,
                    const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env = {}) const;
  // State dumps the screen and classifies it with agent's rules; a snapshot
  // that carries an error gives "sbridge capture %q: %s". An answer the same
  // as the last one for agent and target gives the last result unread (the
  // caller's idle hold still runs at its own time).
  base::Result<detect::Result> State(const base::Context& ctx, std::string_view agent,
                                     std::string_view target) const;
  // Read is State telling also whether the screen is the one the last read
  // of agent and target saw: the dump names that answer's seq, and a bridge
  // whose screen has not changed since answers in a few bytes, which are
  // neither decoded nor classified.
  base::Result<Reading> Read(const base::Context& ctx, std::string_view agent,
                             std::string_view target) const;
  // ReadMany reads many sessions' screens at once on the calling thread
  // (sbridge::DumpAnswers): one result per request, in order, each as Read
  // gives it, all within ctx.
  std::vector<base::Result<Reading>> ReadMany(const base::Context& ctx,
                                              const std::vector<ReadRequest>& requests) const;
  // Snapshot is the dump of the socket in use, unchanged.
  base::Result<sbridge::Snapshot> Snapshot(const base::Context& ctx, std::string_view target) const;
  // SendInput types text and a carriage return; SendKey sends a key named in
  // provider::SessionKeyBytes ("unknown key %q" otherwise). Both within 5 s.
  base::Error SendInput(const base::Context& ctx, std::string_view target,
                        std::string_view text) const;
  base::Error SendKey(const base::Context& ctx, std::string_view target,
                      std::string_view key) const;
  // Stop ends the bridge of target; StopAt the one at location. Within 10 s;
  // on success (a socket nobody serves included) the exit record goes too.
  base::Error Stop(const base::Context& ctx, std::string_view target) const;
  base::Error StopAt(const base::Context& ctx, std::string_view location) const;
  // CachedStates is how many screens State keeps to compare the next with;
  // a bridge stopped here takes its own with it.
  size_t CachedStates() const;
  // WatchedBridges is how many bridges ReadMany keeps a watch entry for; a
  // bridge stopped here takes its own with it.
  size_t WatchedBridges() const;
  // AttachCommand is the argument list that attaches a terminal to target's
  // bridge; AttachCommandAt to the bridge at location.
  std::vector<std::string> AttachCommand(std::string_view target) const;
  std::vector<std::string> AttachCommandAt(std::string_view location) const;
  // LastExit reads the exit record beside recorded, or beside the socket in
  // use when recorded is empty; nullopt when it is missing or unreadable.
  std::optional<sbridge::Exit> LastExit(std::string_view target, std::string_view recorded) const;
  // LocateElsewhere gives recorded (or target's legacy socket when recorded
  // is empty) when that differs from the socket in use and something may
  // serve there (a dump does not fail as not serving); else "".
  std::string LocateElsewhere(const base::Context& ctx, std::string_view target,
                              std::string_view recorded) const;
  // Listening is every socket in this runtime's own folders (both layouts)
  // at which something answers a connection, with when its file was made.
  std::vector<FolderSocket> Listening() const;
  // SocketsOf is every path at which target's bridge may listen.
  std::vector<std::string> SocketsOf(std::string_view target) const;
  // Available checks that a bridge can be started for an agent binary; a
  // binary missing from PATH gives an error that Is base::ErrNotFound.
  base::Error Available(const base::Context& ctx, std::string_view binary) const;
  // Output runs argv (argv[0] looked up on PATH) under ctx and returns its
  // standard output.
  base::Result<std::string> Output(const base::Context& ctx,
                                   const std::vector<std::string>& argv) const;

  const std::string& run_dir() const { return run_dir_; }
  const std::string& earlier_dir() const { return earlier_dir_; }
  bool in_runtime_dir() const { return in_runtime_dir_; }

  // WithExe is a copy that starts exe as the bridge instead of this program;
  // WithReadyTimeout a copy with another readiness budget. For tests.
  Runtime WithExe(std::string exe) const;
  Runtime WithReadyTimeout(base::Duration timeout) const;

 private:
  friend Runtime NewFor(std::string_view state_base, const RunEnv& env);

  std::string NewSock(std::string_view target) const;
  std::string EarlierSock(std::string_view target) const;
  std::string Sock(std::string_view target) const;
  base::Result<std::string> BridgeExe() const;
  base::Error SendBytes(const base::Context& ctx, std::string_view target,
                        std::string_view input) const;
  std::string BindAdvice(std::string_view stderr_text) const;
  // Judge turns one dump answer into a Reading, through the state cache.
  base::Result<Reading> Judge(std::string_view agent, std::string_view target,
                              const std::string& sock, const std::string& key,
                              std::string answer) const;

  struct StateCache;  // the last answer and result per agent and socket
  static std::shared_ptr<StateCache> NewStateCache();

  std::shared_ptr<StateCache> states_;  // shared by copies; made on first use
  std::string run_dir_;
  std::string earlier_dir_;
  bool in_runtime_dir_ = false;
  std::string exe_;                 // "" starts this program
  base::Duration ready_timeout_{};  // zero means kReadyTimeout
};

// RuntimeAdapter is a Runtime seen through a session provider's own
// interfaces: it answers the calls every provider makes; a provider's adapter
// derives from it and adds the calls only that provider makes.
template <typename... Interfaces>
class RuntimeAdapter : public Interfaces... {
 public:
  explicit RuntimeAdapter(Runtime runtime) : rt_(std::move(runtime)) {}

  std::vector<std::string> AttachCommand(const std::string& target) override {
    return rt_.AttachCommand(target);
  }
  base::Error Available(const base::Context& ctx, const std::string& binary) override {
    return rt_.Available(ctx, binary);
  }
  base::Error SendInput(const base::Context& ctx, const std::string& target,
                        const std::string& text) override {
    return rt_.SendInput(ctx, target, text);
  }
  base::Error SendKey(const base::Context& ctx, const std::string& target,
                      const std::string& key) override {
    return rt_.SendKey(ctx, target, key);
  }
  base::Error Stop(const base::Context& ctx, const std::string& target) override {
    return rt_.Stop(ctx, target);
  }
  std::string LocateElsewhere(const base::Context& ctx, const std::string& target,
                              const std::string& recorded) override {
    return rt_.LocateElsewhere(ctx, target, recorded);
  }
  std::string Location(const std::string& target) override { return rt_.Location(target); }

  const Runtime& runtime() const { return rt_; }

 protected:
  const Runtime rt_;
};

// New makes the runtime for a state folder from the process environment.
// Nothing is created on disk.
Runtime New(std::string_view state_base);
// NewFor is New with the environment given.
Runtime NewFor(std::string_view state_base, const RunEnv& env);

// Classify runs the detection engine on a bridge's snapshot for agent.
detect::Result Classify(std::string_view agent, const sbridge::Snapshot& snapshot);

// Digest12 is the first 12 lower-case hex digits of the SHA-256 of s.
std::string Digest12(std::string_view s);
// NamespacedRunDir is root/"tessavine-"+Digest12(abs_base), root being
// XDG_RUNTIME_DIR, else home/.local/state, else the temp folder.
std::string NamespacedRunDir(const RunEnv& env, std::string_view abs_base);
// RunDirFor is abs_base/run on macOS without XDG_RUNTIME_DIR, else the
// namespaced folder.
std::string RunDirFor(const RunEnv& env, std::string_view abs_base);
// SocketName is Digest12(target) + ".sock".
std::string SocketName(std::string_view target);
// ExitFile is the exit record of a socket: ".sock" replaced by ".exit.json"
// (appended when the path has no ".sock").
std::string ExitFile(std::string_view sock);
// LegacyRunDir is where bridges of the oldest layout kept their sockets.
std::string LegacyRunDir(const RunEnv& env);

}  // namespace tv::hostbridge
