#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/apiclient.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "cli/cli.h"
#include "daemonstate/daemonstate.h"

// The built-in commands, each defined in its own file and entered into the
// registry by RegisterBuiltins in cli.cpp, and what they share.
namespace tv::cli {

// BridgeCommand is the hidden `bridge` command: it hands its arguments to
// the bridge verbs and returns their exit status.
Command BridgeCommand();
// ServeCommand is `serve`, the daemon.
Command ServeCommand();
// EnsureRunningCommand is `ensure-running`: attach to a daemon or start one.
Command EnsureRunningCommand();
// StatusCommand, StopCommand, UpdateCommand and VersionCommand act on the
// daemon as a whole.
Command StatusCommand();
Command StopCommand();
Command UpdateCommand();
Command VersionCommand();

// DaemonPhase is what Discover found for the data directory.
enum class DaemonPhase {
  kNone = 0,     // no daemon.json
  kStale = 1,    // daemon.json whose daemon does not answer
  kRunning = 2,  // the daemon answers
};

struct Discovery {
  daemonstate::State state;  // the record; empty when there is none
  DaemonPhase phase = DaemonPhase::kNone;
  // why no daemon answers for the data directory (kStale), or what holds
  // it that is no daemon (kNone)
  base::Error why;
  daemonstate::Holder holder;  // who holds the data directory's lock
  bool recorded = false;       // daemon.json exists
};

// Discover reads daemon.json and who holds the data directory and, when the
// record's pid holds it or at least lives, asks that daemon GET /api/hello
// (2 seconds at most, ctx may end it sooner) on a connection whose server
// end is this user's: one that answers runs, whatever holds daemon.lock. No record and no daemon
// holding the directory is kNone without error; a directory held by a
// daemon without a record is kStale; a failure to read daemon.json, or
// daemon.lock when no daemon answers, is the error.
base::Result<Discovery> Discover(const base::Context& ctx);

// ErrNotOurDaemon is wrapped by the errors that say a record's pid is not
// the daemon that holds the data directory.
inline const base::Error ErrNotOurDaemon = base::Error::New("not a daemon of this user");
// ErrNotOurListener is wrapped by the error of a request whose connection
// reached a socket that is not known to be this user's; no more than the
// request line was sent.
inline const base::Error ErrNotOurListener = base::Error::New("not this user's listener");
// ErrForeignListener: the socket is known to be another user's (it wraps
// ErrNotOurListener too).
inline const base::Error ErrForeignListener =
    base::Error::Wrap("another user's listener", ErrNotOurListener);

// CheckRecordedDaemon tells whether pid, as a record names it, holds the
// data directory (holder as LockHolder tells it; a daemon's hold whose pid
// cannot be proven, as from another pid namespace, is taken at the record's
// word); an error wrapping ErrNotOurDaemon if not.
base::Error CheckRecordedDaemon(int pid, const daemonstate::Holder& holder);
// VetDaemonSocket is the peer check of every client of the command line, for
// its connections to this machine: the server end of fd must be this
// user's socket. It waits up to a second (ctx may end it sooner) for the kernel to
// name an owner; a connection that the other end ends meanwhile fails with
// why, as a transport failure.
base::Error VetDaemonSocket(const base::Context& ctx, int fd);
// RecordedClient is the client for a record's address and token, vetting
// every connection with VetDaemonSocket.
apiclient::Client RecordedClient(const daemonstate::State& state);
// ConnectRecorded reads daemon.json and gives RecordedClient for it once
// CheckRecordedDaemon accepts its pid or, failing that, its pid lives and
// answers GET /api/hello; the read's or the check's error (a lock file that cannot
// be trusted wraps ErrNotOurDaemon too).
base::Result<std::pair<apiclient::Client, daemonstate::State>> ConnectRecorded();
// peer_owner names the owner of the server end of a connected socket
// (tests swap it).
extern std::function<std::optional<unsigned>(int fd)> peer_owner;

// RemoveStateIfOwnedBy removes daemon.json only while it records pid: a
// newer daemon's record stays. For clients: it looks and removes under the
// data directory's write lock, which a daemon writes its record under.
void RemoveStateIfOwnedBy(int pid);

// WriteRunning writes the running-daemon block for a daemon.json record.
void WriteRunning(std::ostream& w, const daemonstate::State& state);

// SpawnedDaemon is one `serve` started by ensure-running, watched until it ends.
class SpawnedDaemon {
 public:
  // pid is the child's, 0 when not known.
  SpawnedDaemon(std::string log_path, int64_t log_offset, int pid = 0)
      : log_path_(std::move(log_path)), log_offset_(log_offset), pid_(pid) {}

  int pid() const { return pid_; }

  // Died is set once the child has ended.
  const base::Event& Died() const { return exited_; }
  // ExitReason is how the child ended ("exit status 1", "signal: killed"), or
  // "it exited successfully without serving".
  std::string ExitReason() const;
  // OwnOutput is what was appended to the log after this spawn opened it.
  std::string OwnOutput() const;
  // LogHint points at the log: this spawn's output quoted, with advice when
  // it names an address in use, or "; see <log>".
  std::string LogHint() const;
  // Ended records how the child ended and sets Died.
  void Ended(const base::Error& err);

 private:
  base::Event exited_;
  const std::string log_path_;
  const int64_t log_offset_;
  const int pid_;
  mutable std::mutex mu_;
  base::Error wait_err_;  // guarded by mu_
};

// The replaceable operations of ensure-running (tests swap them).
using DiscoverFunc = std::function<base::Result<Discovery>(const base::Context&)>;
using SpawnFunc = std::function<base::Result<std::shared_ptr<SpawnedDaemon>>(
    const std::string& home_dir, const std::string& addr)>;
extern DiscoverFunc discover_phase;
extern SpawnFunc spawn_daemon;
extern std::function<bool(int pid)> process_alive;

// kDaemonExitLimit is how long a daemon's exit may take once it is signalled,
// and so how long stop waits for it: the HTTP server's grace and then the
// session service's, and the last writes in the data directory, whose waits
// for its write lock all end within the two graces and one write's wait
// (serve.cpp), and the writes themselves.
inline constexpr std::chrono::seconds kDaemonExitLimit{30};

// The replaceable operations of stop (tests swap them).
extern std::function<base::Error(int pid)> signal_stop;
extern std::chrono::nanoseconds stop_exit_timeout;  // kDaemonExitLimit
// stop_proof_timeout is how long stop waits for a daemon that answers to be
// proven the data directory's holder (it takes a removed daemon.lock back).
extern std::chrono::nanoseconds stop_proof_timeout;

// SignalStopProcess sends pid SIGTERM while it holds the data directory:
// the process is pinned first, then proven the holder, so a pid that has
// gone and been reused since is never signalled.
base::Error SignalStopProcess(int pid);
// WaitForExit polls process_alive until pid is gone (true) or timeout passes.
bool WaitForExit(int pid, std::chrono::nanoseconds timeout);
// WriteVersionJSON and WriteVersionText print version's answer; payload is
// the daemon's GET /api/version body, empty when it was not reached.
void WriteVersionJSON(const Env& env, std::string_view payload);
void WriteVersionText(const Env& env, std::string_view payload, const base::Error& unreachable);

// kDaemonLogName is the log of spawned daemons in the data directory; it
// moves to daemon.log.1 from kSpawnLogRotateAt on.
inline constexpr std::string_view kDaemonLogName = "daemon.log";
inline constexpr int64_t kSpawnLogRotateAt = 8 * 1024 * 1024;

// EnsureRunning gives the state of the daemon that answers and whether this
// call started it (a start that lost the race to another one attaches to
// that one's daemon).
base::Result<std::pair<daemonstate::State, bool>> EnsureRunning(const base::Context& ctx,
                                                                const std::string& home_dir,
                                                                const std::string& addr);
// WaitForRunning probes every 100 ms until a daemon answers, the child ends
// while no other daemon holds the data directory, or ctx ends.
base::Result<daemonstate::State> WaitForRunning(const base::Context& ctx,
                                                const SpawnedDaemon& child);
// SpawnDetachedServe starts this program's `serve` in a session of its own,
// reading the null device and appending to daemon.log.
base::Result<std::shared_ptr<SpawnedDaemon>> SpawnDetachedServe(const std::string& home_dir,
                                                                const std::string& addr);
// ServeArgs is the spawned serve's arguments after the program.
std::vector<std::string> ServeArgs(const std::string& home_dir, const std::string& addr);
// RotateSpawnLog moves path to path.1 when it is a regular file (not a link
// to one) that has reached kSpawnLogRotateAt.
void RotateSpawnLog(const std::string& path);
bool MentionsAddressInUse(std::string_view output);
// DaemonURL is "http://" + the recorded address + "/".
std::string DaemonURL(const daemonstate::State& state);

}  // namespace tv::cli
