#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/apiclient.h"
#include "base/command.h"
#include "base/executable.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "logging/logging.h"
#include "persist/persist.h"
#include "base/task.h"

namespace tv::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTick = 100ms;
constexpr auto kDefaultEnsureTimeout = 15s;

constexpr std::string_view kAddressInUseAdvice =
    "\n\nSomething already holds that address. If it is another Tessavine daemon, it was\n"
    "started under a different -home-dir, and every verb only sees the daemon for the\n"
    "-home-dir it is given \u2014 which is why `tessavine stop` can report no daemon while\n"
    "that one keeps serving. Any of these resolves it:\n"
    "  * attach to it instead, by passing its -home-dir to this command\n"
    "  * stop it with `tessavine stop -home-dir <its data directory>`\n"
    "  * leave it alone and take another port with -addr 127.0.0.1:<port>";

// SpawnLog is daemon.log opened for one spawn.
struct SpawnLog {
  base::UniqueFd file;
  std::string path;
  int64_t offset = 0;  // where this spawn's output begins
};

base::Result<SpawnLog> OpenSpawnLog(const std::string& home_dir) {
  std::string dir = home_dir;
  if (dir.empty()) {
    base::Result<std::string> found = persist::DefaultDir();
    if (!found.ok()) return found.error();
    dir = *found;
  }
  // Made as the daemon makes it: closed to other users, who could otherwise
  // take its write lock.
  if (base::Error err = daemonstate::MakeDataDir(dir)) {
    return base::Errorf("creating data directory %s: %w", dir, err);
  }
  SpawnLog log;
  log.path = (std::filesystem::path(dir) / kDaemonLogName).string();
  RotateSpawnLog(log.path);
  // Never through a link, never a FIFO that would hold the spawn.
  base::Result<base::UniqueFd> file = logging::OpenLogFile(log.path, logging::Create::kIfMissing);
  if (!file.ok()) return base::Errorf("opening %s: %w", log.path, file.error());
  log.file = std::move(*file);
  struct stat st {};
  if (::fstat(log.file.get(), &st) == 0) log.offset = st.st_size;
  return log;
}

// Watchers holds the task that waits for a spawned daemon. It is never
// joined: a watcher lives until its daemon ends or this process exits,
// whichever comes first, and the caller of ensure-running reads its output
// to the end, so the exit must not wait for the daemon.
base::TaskGroup& Watchers() {
  static base::TaskGroup* const watchers = new base::TaskGroup();
  return *watchers;
}

struct EnsureFlags {
  std::string home_dir;
  bool as_json = false;
  std::chrono::nanoseconds timeout{};
  std::string addr;
};

int RunEnsureRunning(const Env& env, const std::vector<std::string>& args) {
  EnsureFlags flags;
  base::FlagSet fs("ensure-running");
  fs.SetOutput(env.stderr_stream);
  fs.String(&flags.home_dir, "home-dir", "",
            "data directory (must match the running daemon's -home-dir)");
  fs.Bool(&flags.as_json, "json", false, "print the result as JSON");
  fs.Duration(&flags.timeout, "timeout", kDefaultEnsureTimeout,
              "how long to wait for a spawned daemon to become ready");
  fs.String(&flags.addr, "addr", "",
            "listen address for a spawned daemon (host:port); empty uses the serve default");
  if (base::Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? kExitOK : kExitUsage;
  if (!flags.home_dir.empty()) persist::SetHomeDir(flags.home_dir);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), flags.timeout);
  base::Result<std::pair<daemonstate::State, bool>> found =
      EnsureRunning(ctx, flags.home_dir, flags.addr);
  cancel();
  if (!found.ok()) {
    *env.stderr_stream << base::Sprintf("tessavine: %v\n", found.error());
    return kExitFailed;
  }
  const std::string url = DaemonURL(found->first);
  if (flags.as_json) {
    base::Json result = base::Json::object();
    result["url"] = url;
    result["spawned"] = found->second;
    *env.stdout_stream << base::DumpJson(result, 2) << "\n";
  } else {
    *env.stdout_stream << url << "\n";
  }
  env.stdout_stream->flush();
  return kExitOK;
}

}  // namespace

DiscoverFunc discover_phase = Discover;
SpawnFunc spawn_daemon = SpawnDetachedServe;
std::function<bool(int)> process_alive = daemonstate::ProcessAlive;

std::string DaemonURL(const daemonstate::State& state) { return "http://" + state.address + "/"; }

bool MentionsAddressInUse(std::string_view output) {
  std::string lower = base::ToLowerASCII(output);
  return lower.find("address already in use") != std::string::npos ||
         lower.find("address in use") != std::string::npos;
}

void RotateSpawnLog(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kSpawnLogRotateAt)
    std::rename(path.c_str(), (path + ".1").c_str());
}

std::vector<std::string> ServeArgs(const std::string& home_dir, const std::string& addr) {
  std::vector<std::string> args = {"serve"};
  if (!home_dir.empty()) args.insert(args.end(), {"-home-dir", home_dir});
  if (!addr.empty()) args.insert(args.end(), {"-addr", addr});
  return args;
}

void SpawnedDaemon::Ended(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    wait_err_ = err;
  }
  exited_.Set();
}

std::string SpawnedDaemon::ExitReason() const {
  std::lock_guard lock(mu_);
  if (wait_err_) return wait_err_.message();
  return "it exited successfully without serving";
}

std::string SpawnedDaemon::OwnOutput() const {
  base::UniqueFd fd(::open(log_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::lseek(fd.get(), log_offset_, SEEK_SET) < 0) return "";
  std::string out;
  char buf[8192];
  // The log is ours, but a runaway daemon can make it large: quote a bounded part.
  while (out.size() < 1 << 20) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string SpawnedDaemon::LogHint() const {
  if (log_path_.empty()) return "";
  std::string output = OwnOutput();
  if (output.empty()) return "; see " + log_path_;
  return base::Sprintf("; the daemon wrote:\n%s\n(full output: %s)%s", output, log_path_,
                       MentionsAddressInUse(output) ? kAddressInUseAdvice : "");
}

base::Result<std::pair<daemonstate::State, bool>> EnsureRunning(const base::Context& ctx,
                                                                const std::string& home_dir,
                                                                const std::string& addr) {
  base::Result<Discovery> found = discover_phase(ctx);
  if (!found.ok()) return found.error();
  if (found->phase == DaemonPhase::kRunning) return std::pair{found->state, false};
  if (found->holder.kind == daemonstate::Holder::Kind::kDaemon) {
    // The data directory has its daemon, answering or not: never a second.
    const int holder = found->holder.pid;
    const bool its_record = found->recorded && (holder == 0 || found->state.pid == holder);
    if (!its_record) {
      // Held but not yet recorded: a daemon on its way up (another
      // ensure-running's, say). Wait for it as for one of our own.
      base::Result<daemonstate::State> state = WaitForRunning(ctx, SpawnedDaemon("", 0));
      if (!state.ok()) return base::Errorf("%w (%v)", state.error(), found->why);
      return std::pair{*state, false};
    }
    return base::Errorf(
        "a daemon (pid %d) holds %s but is not responding; run `tessavine stop` and retry",
        holder != 0 ? holder : found->state.pid, found->state.address);
  }
  if (found->phase == DaemonPhase::kStale) {
    // No daemon holds the data directory: whatever its pid names now, the
    // record's daemon is gone.
    if (base::Error err = daemonstate::WithFolderLock(
            [pid = found->state.pid] { return daemonstate::RemoveIfNamed(pid); }))
      return base::Errorf("removing stale state file: %w", err);
  }
  base::Result<std::shared_ptr<SpawnedDaemon>> child = spawn_daemon(home_dir, addr);
  if (!child.ok()) return base::Errorf("spawning daemon: %w", child.error());
  base::Result<daemonstate::State> state = WaitForRunning(ctx, **child);
  if (!state.ok()) return state.error();
  // A daemon that another start brought up first is attached to.
  const int spawned = (*child)->pid();
  return std::pair{*state, spawned == 0 || state->pid == spawned};
}

base::Result<daemonstate::State> WaitForRunning(const base::Context& ctx,
                                                const SpawnedDaemon& child) {
  bool ended = false;
  while (true) {
    base::Result<Discovery> found = discover_phase(ctx);
    if (found.ok() && found->phase == DaemonPhase::kRunning) return found->state;
    // The child lost the data directory to a daemon that another start
    // brought up at the same time: that one is waited for instead.
    if (ended && !(found.ok() && found->holder.kind == daemonstate::Holder::Kind::kDaemon))
      return base::Errorf("daemon exited before it was ready: %s%s", child.ExitReason(),
                          child.LogHint());
    if (!ended && child.Died().WaitFor(ctx, kProbeTick)) {
      // Its watcher is ending: join it rather than leave a finished thread.
      (void)Watchers().Join(std::chrono::seconds(1));
      ended = true;
      continue;
    }
    if (ended) (void)base::SleepFor(ctx, kProbeTick);
    if (base::Error err = ctx.Err())
      return base::Errorf("daemon did not become ready: %w%s", err, child.LogHint());
  }
}

base::Result<std::shared_ptr<SpawnedDaemon>> SpawnDetachedServe(const std::string& home_dir,
                                                                const std::string& addr) {
  base::Result<std::string> exe = base::Executable();
  if (!exe.ok()) return exe.error();
  base::Result<SpawnLog> log = OpenSpawnLog(home_dir);
  if (!log.ok()) return log.error();

  std::vector<std::string> argv = {*exe};
  for (std::string& arg : ServeArgs(home_dir, addr)) argv.push_back(std::move(arg));
  auto cmd = std::make_shared<base::Command>(std::move(argv));
  cmd->new_session = true;
  cmd->stdin_io = base::Stdio::Null();
  cmd->stdout_io = base::Stdio::Fd(log->file.get());
  cmd->stderr_io = base::Stdio::Fd(log->file.get());

  if (base::Error err = cmd->Start()) return err;
  auto child = std::make_shared<SpawnedDaemon>(log->path, log->offset, cmd->pid());
  // The watcher owns our handle of the log from here; the child has its own.
  auto file = std::make_shared<base::UniqueFd>(std::move(log->file));
  Watchers().Go("spawn-watch", [cmd, child, file](const base::Context&) {
    // Background, not the group's context: the wait must never kill the child.
    base::Error exit = cmd->Wait(base::Background());
    file->reset();
    child->Ended(exit);
  });
  return child;
}

Command EnsureRunningCommand() {
  return {.name = "ensure-running",
          .summary = "Ensure a daemon is running and print its URL (attach or spawn)",
          .run = RunEnsureRunning};
}

}  // namespace tv::cli
