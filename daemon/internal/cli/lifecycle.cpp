// The commands that act on the daemon as a whole: status, stop, update and
// version.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "persist/persist.h"

namespace tv::cli {

namespace {

using namespace std::chrono_literals;

// Bounds each discovery probe, in DiscoverBriefly and in every ProvenWithin round alike.
constexpr auto kDiscoverTimeout = 3s;
// Covers the whole update exchange, reading of the answer included, since cancel runs only after
// ReadAll.
constexpr auto kUpdateTimeout = 300s;
// Pause between process_alive checks in WaitForExit.
constexpr auto kExitPoll = 50ms;
// Pause between rediscoveries in ProvenWithin.
constexpr auto kProofPoll = 100ms;
constexpr std::string_view kUpdateSummary =
    "Ask the running daemon to self-update to the latest release";
constexpr std::string_view kStartHint = "Is the daemon running? Start it with \"tessavine serve\".\n";

// ParseHomeDirFlag parses status's and stop's one flag; nullopt to go on,
// else the exit code.
std::optional<int> ParseHomeDirFlag(const Env& env, std::string name,
                                    const std::vector<std::string>& args) {
  std::string home_dir;
  base::FlagSet fs(std::move(name));
  fs.SetOutput(env.stderr_stream);
  fs.String(&home_dir, "home-dir", "", "data directory (must match the running daemon's -home-dir)");
  // Returning a code ends the command: -help gives kExitOK, any other parse error gives
  // kExitUsage.
  if (base::Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? kExitOK : kExitUsage;
  // Set before the caller's discovery runs, so the probe looks in the given data directory; an
  // empty flag leaves the current one in place.
  if (!home_dir.empty()) persist::SetHomeDir(home_dir);
  return std::nullopt;
}

// DiscoverBriefly probes within 3 seconds; a failure is reported and gives
// nullopt.
std::optional<Discovery> DiscoverBriefly(const Env& env) {
  // The timeout context is cancelled as soon as discovery returns, whatever its outcome.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDiscoverTimeout);
  base::Result<Discovery> found = discover_phase(ctx);
  cancel();
  if (!found.ok()) {
    *env.stderr_stream << base::Sprintf("tessavine: %v\n", found.error());
    return std::nullopt;
  }
  return std::move(*found);
}

int RunStatus(const Env& env, const std::vector<std::string>& args) {
  if (auto code = ParseHomeDirFlag(env, "status", args)) return *code;
  std::optional<Discovery> found = DiscoverBriefly(env);
  if (!found) return kExitFailed;
  // Only kRunning exits with kExitOK; kStale and kNone both report "not running" and fail.
  switch (found->phase) {
    case DaemonPhase::kStale:
      // recorded means a state file was read, so its pid and path can be named.
      if (found->recorded) {
        *env.stdout_stream << base::Sprintf("not running (stale state file for pid %d at %s)\n",
                                            found->state.pid, StatePathText());
      } else {
        *env.stdout_stream << "not running\n";
      }
      // why, when set, is the reason discovery gave for the phase, printed indented under the
      // verdict.
      if (found->why) *env.stdout_stream << base::Sprintf("  %v\n", found->why);
      return kExitFailed;
    case DaemonPhase::kRunning:
      WriteRunning(*env.stdout_stream, found->state);
      return kExitOK;
    // kNone leaves the switch and shares the plain "not running" report that follows it.
    case DaemonPhase::kNone:
      break;
  }
  *env.stdout_stream << "not running\n";
  if (found->why) *env.stdout_stream << base::Sprintf("  %v\n", found->why);
  return kExitFailed;
}

// RemoveStale removes the record of pid, unless a daemon starting meanwhile
// has written its own.
int RemoveStale(const Env& env, int pid, std::string_view line) {
  if (base::Error err =
          daemonstate::WithFolderLock([pid] { return daemonstate::RemoveIfNamed(pid); })) {
    *env.stderr_stream << base::Sprintf("tessavine: removing stale state file: %v\n", err);
    return kExitFailed;
  }
  *env.stdout_stream << line;
  return kExitOK;
}

// ProvenWithin rediscovers until the data directory's daemon is proven to
// be pid, or patience runs out: a daemon takes a removed or replaced
// daemon.lock back within a second or so.
bool ProvenWithin(int pid, std::chrono::nanoseconds patience) {
  // At least one discovery always runs, even with zero patience, because the deadline is checked
  // after each attempt; one slow probe can run up to 3 s past it.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kDiscoverTimeout);
    base::Result<Discovery> found = discover_phase(ctx);
    cancel();
    // Only a lock holder of kind kDaemon with this exact pid counts as proof; a failed discovery
    // just means not proven yet.
    if (found.ok() && found->holder.kind == daemonstate::Holder::Kind::kDaemon &&
        found->holder.pid == pid)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kProofPoll);
  }
}

int RunStop(const Env& env, const std::vector<std::string>& args) {
  using Kind = daemonstate::Holder::Kind;
  if (auto code = ParseHomeDirFlag(env, "stop", args)) return *code;
  std::optional<Discovery> found = DiscoverBriefly(env);
  if (!found) return kExitFailed;
  base::Result<std::string> lock = daemonstate::LockPath();
  // The fallback phrase is used only inside messages, so a failing LockPath does not stop the
  // command.
  const std::string lock_path = lock.ok() ? *lock : std::string("the data directory's lock");
  // Only a process proven to be the data directory's daemon is ever
  // signalled; a record's pid alone may since name any process, and any
  // process may lock daemon.lock.
  int pid = 0;
  // A daemon that answers is proven either by this discovery's own holder check or, failing that,
  // by rediscovering for up to stop_proof_timeout (5 s by default).
  if (found->phase == DaemonPhase::kRunning) {
    pid = found->state.pid;
    const bool proven = (found->holder.kind == Kind::kDaemon && found->holder.pid == pid) ||
                        ProvenWithin(pid, stop_proof_timeout);
    if (!proven) {
      *env.stderr_stream << base::Sprintf(
          "tessavine: the daemon at %s answers, but pid %d cannot be proven to hold %s (it may run "
          "in another pid namespace); nothing was signalled\n",
          found->state.address, pid, lock_path);
      return kExitFailed;
    }
  } else if (found->holder.kind == Kind::kDaemon && found->holder.pid != 0) {
    pid = found->holder.pid;
    *env.stdout_stream << base::Sprintf("daemon (pid %d) is not responding; stopping it anyway\n",
                                        pid);
    env.stdout_stream->flush();
  } else if (found->holder.kind == Kind::kDaemon) {
    *env.stderr_stream << base::Sprintf(
        "tessavine: the process that holds %s cannot be proven to be a daemon of this user (it "
        "may run in another pid namespace); stop the daemon from there\n",
        lock_path);
    return kExitFailed;
  } else if (found->holder.kind == Kind::kOther) {
    *env.stderr_stream << base::Sprintf("tessavine: %s; nothing was signalled\n",
                                        daemonstate::NotADaemon(found->holder, lock_path));
    return kExitFailed;
  } else if (found->phase == DaemonPhase::kStale) {
    // No daemon holds the data directory: the record is stale, whatever
    // process its pid names now.
    const int recorded = found->state.pid;
    return RemoveStale(
        env, recorded,
        process_alive(recorded)
            ? base::Sprintf("removed stale state file (pid %d does not hold the data directory)\n",
                            recorded)
            : base::Sprintf("removed stale state file (pid %d was not running)\n", recorded));
  } else {
    *env.stderr_stream << base::Sprintf("tessavine: no daemon is running for %s\n", StatePathText())
                       << "tessavine: a daemon started with a different -home-dir has its own "
                          "state file; pass that -home-dir to stop it\n";
    return kExitFailed;
  }
  // signal_stop is a replaceable function; its default, SignalStopProcess, checks again that pid
  // holds the data directory before sending SIGTERM.
  if (base::Error err = signal_stop(pid)) {
    *env.stderr_stream << base::Sprintf("tessavine: signaling pid %d: %v\n", pid, err);
    return kExitFailed;
  }
  if (!WaitForExit(pid, stop_exit_timeout)) {
    *env.stderr_stream << base::Sprintf("tessavine: daemon (pid %d) did not exit within the timeout\n", pid);
    return kExitFailed;
  }
  // Runs only once the process has exited.
  RemoveStateIfOwnedBy(pid);
  *env.stdout_stream << base::Sprintf("stopped daemon (pid %d)\n", pid);
  return kExitOK;
}

int RunUpdate(const Env& env, const std::vector<std::string>& args) {
  // Help asks nothing of the daemon; every other argument is ignored.
  if (!args.empty() && (args[0] == "-h" || args[0] == "-help" || args[0] == "--h" ||
                        args[0] == "--help" || args[0] == "help")) {
    *env.stderr_stream << "Usage: tessavine update\n\n" << kUpdateSummary << "\n";
    return kExitOK;
  }
  base::Result<std::pair<apiclient::Client, daemonstate::State>> found = ConnectRecorded();
  if (!found.ok()) {
    *env.stderr_stream << base::Sprintf("tessavine: cannot discover the daemon: %v\n", found.error())
                       << kStartHint;
    return kExitFailed;
  }
  const apiclient::Client& client = found->first;
  // One deadline covers the request and the reading of the answer.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kUpdateTimeout);
  base::Result<std::unique_ptr<apiclient::Response>> resp = client.Do(ctx, "POST", "/api/update");
  if (!resp.ok()) {
    cancel();
    *env.stderr_stream << base::Sprintf("tessavine: cannot reach the daemon at %s: %v\n",
                                        client.base_url, resp.error())
                       << kStartHint;
    return kExitFailed;
  }
  const int status = (*resp)->status();
  base::Result<std::string> body = (*resp)->ReadAll();
  resp->reset();
  cancel();
  // answer is set only when the body is a JSON object; anything else leaves the report to the
  // status code alone.
  std::optional<base::Json> answer;
  if (body.ok()) {
    base::Result<base::Json> j = base::ParseJson(*body);
    if (j.ok() && j->is_object()) answer = std::move(*j);
  }
  std::string version, error;
  bool updated = false;
  if (answer) {
    // A missing or null key keeps the default and passes; a value of the wrong type fails, which
    // discards the whole answer. For example {"updated":"yes"} with status 200 prints the generic
    // "update triggered" line.
    auto field = [&](const char* key, auto* out) {
      if (!answer->contains(key) || (*answer)[key].is_null()) return true;
      using T = std::remove_pointer_t<decltype(out)>;
      const base::Json& v = (*answer)[key];
      if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return false;
      } else if (!v.is_string()) {
        return false;
      }
      *out = v.get<T>();
      return true;
    };
    // The checks short-circuit, so no field after the first bad one is read.
    if (!field("updated", &updated) || !field("version", &version) || !field("error", &error))
      answer.reset();
  }
  if (!answer) {
    if (status == 200) {
      *env.stdout_stream << "update triggered; the daemon is restarting\n";
      return kExitOK;
    }
    *env.stderr_stream << base::Sprintf("tessavine: update failed (status %d)\n", status);
    return kExitFailed;
  }
  // With status 200, updated picks between the restart line and "already up to date"; version
  // stays empty when the answer leaves it out.
  if (status == 200) {
    *env.stdout_stream << (updated
                               ? base::Sprintf("updating to %s; the daemon is restarting\n", version)
                               : base::Sprintf("already up to date (%s)\n", version));
    return kExitOK;
  }
  *env.stderr_stream << (error.empty() ? base::Sprintf("tessavine: update failed (status %d)\n", status)
                                       : base::Sprintf("tessavine: update failed: %s\n", error));
  return kExitFailed;
}

// FetchDaemonVersion asks the daemon GET /api/version within -timeout.
base::Result<std::string> FetchDaemonVersion(const ClientOptions& options) {
  base::Result<apiclient::Client> client = options.Connect();
  if (!client.ok()) return client.error();
  // The timeout comes from the -timeout flag, unlike the fixed limits the other commands use.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), options.timeout);
  base::Result<std::string> payload = RequestJSON(ctx, *client, "GET", "/api/version");
  cancel();
  return payload;
}

int RunVersion(const Env& env, const std::vector<std::string>& args) {
  base::FlagSet fs("version");
  ClientOptions options;
  PrepareClientFlags(fs, env, "version [flags]",
                     "Print this binary's version, and the running daemon's when one can be reached.",
                     options);
  base::Result<std::vector<std::string>> positional = ParseInterspersed(fs, args);
  if (!positional.ok()) return base::Is(positional.error(), base::ErrHelp) ? kExitOK : kExitUsage;
  if (!positional->empty()) return ReportError(env, &fs, SurplusArgsError(*positional));
  base::Result<std::string> payload = FetchDaemonVersion(options);
  base::Error unreachable;
  if (!payload.ok()) {
    // Only an UnreachableError is tolerated, reported as "not running" with exit 0; any other
    // failure, such as a bad answer, ends the command through ReportError.
    if (base::As<UnreachableError>(payload.error()) == nullptr)
      return ReportError(env, &fs, payload.error());
    unreachable = payload.error();
  }
  // An unreachable daemon leaves raw empty, which WriteVersionJSON turns into "daemon": null.
  const std::string raw = payload.ok() ? *payload : "";
  if (options.as_json) {
    WriteVersionJSON(env, raw);
  } else {
    WriteVersionText(env, raw, unreachable);
  }
  return kExitOK;
}

}  // namespace

// signal_stop and the two timeouts are plain namespace-level variables that RunStop reads, so its
// signalling and patience can be replaced.
std::function<base::Error(int)> signal_stop = SignalStopProcess;
std::chrono::nanoseconds stop_exit_timeout = kDaemonExitLimit;
std::chrono::nanoseconds stop_proof_timeout = 5s;

base::Error SignalStopProcess(int pid) {
  // A pid of 0 or below is refused before any system call is made.
  if (pid <= 0) return base::Errorf("invalid pid %d", pid);
  // pidfd_open fails, for example, when no process has that pid; errno is returned as the error.
  base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return base::ErrnoError(errno);
  // Pinned before the proof: should pid end and be taken again now, the
  // descriptor still names the process that was proven.
  if (!daemonstate::HoldsDataDir(pid))
    return base::Errorf("pid %d no longer holds the data directory", pid);
  // The signal goes to the process the descriptor pinned, not to whatever process holds the number
  // by now.
  if (::syscall(SYS_pidfd_send_signal, process.get(), SIGTERM, nullptr, 0) != 0)
    return base::ErrnoError(errno);
  return {};
}

// The final check after the deadline counts a process that exited during the last sleep; a zero
// timeout makes that check the only one.
bool WaitForExit(int pid, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(kExitPoll);
  }
  return !process_alive(pid);
}

void WriteVersionJSON(const Env& env, std::string_view payload) {
  base::Json out = base::Json::object();
  out["client"] = env.version;
  if (payload.empty()) {
    out["daemon"] = nullptr;
  } else {
    base::Result<base::Json> daemon = base::ParseJson(payload);
    // An unparsable payload is reported on standard error and nothing is written to standard
    // output; the caller still exits with kExitOK.
    if (!daemon.ok()) {
      *env.stderr_stream << base::Sprintf("tessavine: %v\n", daemon.error());
      return;
    }
    out["daemon"] = std::move(*daemon);
  }
  WriteRaw(*env.stdout_stream, base::DumpJson(out));
}

void WriteVersionText(const Env& env, std::string_view payload, const base::Error& unreachable) {
  std::ostream& w = *env.stdout_stream;
  w << base::Sprintf("client  %s\n", env.version);
  if (unreachable) {
    w << base::Sprintf("daemon  not running (%v)\n", unreachable);
    return;
  }
  base::Result<base::Json> j = base::ParseJson(payload);
  std::string channel, current, latest, error;
  bool available = false;
  // ok turns false for a body that is not an object or for any field of the wrong type; after that
  // the text lambda leaves every field unread.
  bool ok = j.ok() && j->is_object();
  // Absent or null keys leave the string empty; a non-string value spoils the whole reading.
  auto text = [&](const char* key, std::string* out) {
    if (!ok || !j->contains(key) || (*j)[key].is_null()) return;
    if (!(*j)[key].is_string()) {
      ok = false;
      return;
    }
    *out = (*j)[key].get<std::string>();
  };
  text("channel", &channel);
  text("current", &current);
  text("latest", &latest);
  text("error", &error);
  if (ok && j->contains("updateAvailable") && !(*j)["updateAvailable"].is_null()) {
    if ((*j)["updateAvailable"].is_boolean()) {
      available = (*j)["updateAvailable"].get<bool>();
    } else {
      ok = false;
    }
  }
  if (!ok) {
    w << "daemon  running (its version could not be read)\n";
    return;
  }
  w << base::Sprintf("daemon  %s\n", current);
  // Precedence: the daemon's error text first, then an empty channel (a build that does not update
  // itself), then updateAvailable.
  if (!error.empty()) {
    w << base::Sprintf("latest  unknown (%s)\n", error);
  } else if (channel.empty()) {
    w << "latest  unknown (this build does not update itself)\n";
  } else if (available) {
    w << base::Sprintf("latest  %s (%s) \u2014 run \"tessavine update\"\n", latest, channel);
  } else {
    w << base::Sprintf("latest  %s (%s, up to date)\n", latest, channel);
  }
}

// Each constructor binds a command name and its one-line summary to the function that runs it.
Command StatusCommand() {
  return {.name = "status", .summary = "Report whether the daemon is running and where", .run = RunStatus};
}
Command StopCommand() {
  return {.name = "stop", .summary = "Stop the running daemon", .run = RunStop};
}
Command UpdateCommand() {
  return {.name = "update", .summary = std::string(kUpdateSummary), .run = RunUpdate};
}
Command VersionCommand() {
  return {.name = "version", .summary = "Print this binary's version and the running daemon's",
          .run = RunVersion};
}

}  // namespace tv::cli
