#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agentcatalog/agentcatalog.h"
#include "api/api.h"
#include "api/http/server.h"
#include "apiclient/apiclient.h"
#include "base/command.h"
#include "base/crypto.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/ip.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/unicode.h"
#include "cli/commands.h"
#include "cli/memory.h"
#include "cli/signals.h"
#include "daemonstate/daemonstate.h"
#include "daemonstate/fence.h"
#include "domain/domain.h"
#include "envutil/envutil.h"
#include "filedialog/filedialog.h"
#include "git/git.h"
#include "logging/logging.h"
#include "notify/notify.h"
#include "opener/opener.h"
#include "persist/persist.h"
#include "provider/contract.h"
#include "provider/fake/fake.h"
#include "provider/registry.h"
#include "provider/service.h"
#include "settings/settings.h"
#include "store/store.h"
#include "updater/updater.h"

namespace tv::cli {

namespace {

using namespace std::chrono_literals;
namespace http = api::http;

constexpr auto kReadHeaderTimeout = 20s;
constexpr auto kShutdownGrace = 5s;
// The waits of the exit's writes in the data directory (a handler's still
// under way, the providers' records, the state's last save, daemon.json's
// removal) all end this long after the exit began: once the server's and
// the service's graces have run out, a write still has a whole wait. stop
// waits for the exit as long as that, and the writes themselves, may take.
constexpr auto kExitWritesWithin = 2 * kShutdownGrace + daemonstate::kFolderLockWait;
static_assert(kExitWritesWithin + 10s <= kDaemonExitLimit);
constexpr size_t kMinPinnedTokenLength = 32;
constexpr auto kDemoInterval = 3s;
// How long serve waits for a recorded daemon to answer before it takes the
// data directory.
constexpr auto kRecordedProbe = 2s;

// The demo simulator plays its sessions in this project and folder of the
// demo seed; the folder keeps its literal "~".
constexpr const char* kDemoSimProject = "proj-release-tools";
constexpr const char* kDemoSimWorkingDir = "~/Git/release-tools/.ws/release-notes-1.4";

struct ServeFlags {
  std::string addr;
  bool demo = false;
  std::string log_level;
  std::string home_dir;
  bool allow_public = false;
};

// ParseServeArgs parses the flags of serve; parsing stops at the first
// argument that is not a flag, and everything from there on is ignored.
base::Result<ServeFlags> ParseServeArgs(const std::vector<std::string>& args,
                                        std::ostream* stderr_stream) {
  ServeFlags flags;
  base::FlagSet fs("serve");
  fs.SetOutput(stderr_stream);
  fs.String(&flags.addr, "addr", "127.0.0.1:8420", "listen address for the HTTP API and web UI");
  fs.Bool(&flags.demo, "demo", false,
          "register the in-memory fake provider with seeded workstreams and a session simulator");
  fs.String(&flags.log_level, "log-level", "",
            "log verbosity: verbose, debug, info, warn, or error (default info; overrides "
            "TESSAVINE_LOG_LEVEL)");
  fs.String(&flags.home_dir, "home-dir", "",
            "directory for all persisted data: state and catalog files, daemon.json, provider "
            "data (default: platform data dir)");
  fs.Bool(&flags.allow_public, "allow-public", false,
          "allow binding a non-loopback address (exposes the token-protected API to the network)");
  if (base::Error err = fs.Parse(args)) return err;
  return flags;
}

struct LogLevelChoice {
  int level = logging::LevelInfo;
  bool explicit_level = false;
};

base::Result<LogLevelChoice> ResolveLogLevel(const std::string& flag_value) {
  std::string text = flag_value;
  if (text.empty()) {
    const char* env = std::getenv("TESSAVINE_LOG_LEVEL");
    text = env != nullptr ? env : "";
  }
  if (text.empty()) return LogLevelChoice{};
  base::Result<int> level = logging::ParseLevel(text);
  if (!level.ok()) return level.error();
  return LogLevelChoice{*level, true};
}

// IsLoopbackIP reports whether ip, a numeric address, is a loopback one.
bool IsLoopbackIP(std::string_view ip) { return base::IsLoopbackHost(ip); }

bool IsIPLiteral(std::string_view host) { return base::ParseIP(host).has_value(); }

// Resolve gives the numeric addresses of host through the system resolver.
base::Result<std::vector<std::string>> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Errorf("lookup %s: %s", host,
                        rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
  }
  std::vector<std::string> ips;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, raw, text, sizeof text) != nullptr) ips.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return ips;
}

std::string HostPart(const std::string& addr) {
  std::string host, port;
  if (!http::SplitHostPort(addr, host, port)) return addr;
  return host;
}

// ClassifyBind decides before binding whether addr can only be loopback.
base::Result<bool> ClassifyBind(const std::string& addr) {
  std::string host = HostPart(addr);
  if (host.empty() || host == "0.0.0.0" || host == "::") return false;
  if (IsIPLiteral(host)) return IsLoopbackIP(host);
  base::Result<std::vector<std::string>> ips = Resolve(host);
  if (!ips.ok()) return base::Errorf("cannot resolve bind host %q: %w", host, ips.error());
  if (ips->empty()) return base::Errorf("cannot resolve bind host %q: no addresses", host);
  for (const std::string& ip : *ips)
    if (!IsLoopbackIP(ip)) return false;
  return true;
}

// ListenTCP binds addr (a name resolved to its first address; no host means
// every IPv4 address). Connections wait in the backlog until Serve.
base::Result<std::unique_ptr<http::Server>> ListenTCP(const base::Context& ctx,
                                                      const std::string& addr,
                                                      std::function<void()> on_request) {
  std::string host, port_text;
  if (!http::SplitHostPort(addr, host, port_text))
    return base::Errorf("listen tcp %s: address %s: missing port in address", addr, addr);
  int port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos)
    port = std::stoi(port_text);
  if (port < 0 || port > 65535) return base::Errorf("listen tcp %s: address %s: invalid port", addr, port_text);
  std::string ip = host.empty() ? "0.0.0.0" : host;
  if (!IsIPLiteral(ip)) {
    base::Result<std::vector<std::string>> ips = Resolve(ip);
    if (!ips.ok()) return base::Errorf("listen tcp %s: %w", addr, ips.error());
    if (ips->empty()) return base::Errorf("listen tcp %s: lookup %s: no such host", addr, host);
    ip = ips->front();
  }
  http::ServerOptions options;
  options.head_timeout = kReadHeaderTimeout;
  options.on_request = std::move(on_request);
  return http::Server::Bind(ctx, ip, port, options);
}

bool TruthyEnv(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// NewUpdateService is the daemon's updater: this build's facts and the
// release server of TESSAVINE_UPDATE_BASE_URL (the built-in one when unset).
std::shared_ptr<updater::Service> NewUpdateService(const Env& env) {
  return updater::NewService(updater::New(updater::Config{
      env.version, env.commit, env.channel, Getenv("TESSAVINE_UPDATE_BASE_URL")}));
}

// ScrubEnv removes name from the environment, and first blanks its value
// where it lies: the process's first environment block stays readable
// (/proc/<pid>/environ) after the variable is removed.
void ScrubEnv(const char* name) {
  if (char* value = std::getenv(name)) std::fill(value, value + std::strlen(value), '\0');
  ::unsetenv(name);
}

std::shared_ptr<filedialog::Chooser> HostFileDialog() {
  if (TruthyEnv(Getenv("TESSAVINE_NO_NATIVE_DIALOG"))) {
    logging::Info("native folder chooser disabled by TESSAVINE_NO_NATIVE_DIALOG");
    return nullptr;
  }
  return std::make_shared<filedialog::OSChooser>();
}

void WarnAboutLeftoverDatabase(const std::string& data_dir) {
  std::string path = (std::filesystem::path(data_dir) / "tessavine.db").string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    logging::Warn("ignoring a pre-release database; it is no longer read and can be deleted",
                  {{"path", path}});
}

// TakeDemoSessions empties the sessions of every seeded workstream and gives
// back, by project ID, the working directory and sessions of each workstream
// that had both: the demo provider owns and reports those sessions.
std::map<std::string, std::vector<domain::Workstream>> TakeDemoSessions(
    std::vector<domain::Project>& projects) {
  std::map<std::string, std::vector<domain::Workstream>> seed;
  for (domain::Project& p : projects) {
    for (domain::Workstream& w : p.workstreams) {
      if (!w.working_dir.empty() && !w.sessions.empty()) {
        domain::Workstream record;
        record.working_dir = w.working_dir;
        record.sessions = w.sessions;
        seed[p.id].push_back(std::move(record));
      }
      w.sessions.clear();
    }
  }
  return seed;
}

// RegisterDemoProvider makes the demo provider over seed and registers it as
// both workstream and session provider.
base::Error RegisterDemoProvider(provider::Registry& registry,
                                 std::map<std::string, std::vector<domain::Workstream>> seed) {
  provider::fake::Config config;
  config.seed = std::move(seed);
  config.max_concurrent_sessions = 3;
  config.simulate = true;
  config.sim_project = kDemoSimProject;
  config.sim_working_dir = kDemoSimWorkingDir;
  config.sim_interval = kDemoInterval;
  config.session_startup = envutil::Milliseconds("TESSAVINE_FAKE_SESSION_STARTUP_MS");
  std::shared_ptr<provider::fake::Provider> demo = provider::fake::New(std::move(config));
  if (base::Error err = registry.RegisterWorkstreamProvider(demo))
    return base::Errorf("registering fake workstream provider: %w", err);
  if (base::Error err = registry.RegisterSessionProvider(demo))
    return base::Errorf("registering fake session provider: %w", err);
  return {};
}

// PruneProviders lets every session provider that keeps per-project state
// forget the projects the store no longer has. A failure only warns.
void PruneProviders(const base::Context& ctx, const provider::Registry& registry,
                    const store::Store& projects) {
  std::vector<std::string> keep;
  for (const domain::Project& p : projects.Projects()) keep.push_back(p.id);
  for (const provider::SessionProviderPtr& p : registry.SessionProviders()) {
    auto pruner = std::dynamic_pointer_cast<provider::Pruner>(p);
    if (!pruner) continue;
    if (base::Error err = pruner->Prune(ctx, keep))
      logging::Warn("pruning provider state failed", {{"provider", p->ID()}, {"error", err}});
  }
}

// LockDataDir takes the data directory for this daemon's whole life, or
// fails naming the daemon there, whatever that one's program is called: the
// lock names the holder, the record its address. A lock that no daemon
// takes (a script's lockf, another user's read lock) does not stop it: it
// takes the folder with a new daemon.lock, and says so.
base::Result<daemonstate::DataDirLock> LockDataDir(const base::Context& ctx) {
  daemonstate::Holder replaced;
  base::Result<daemonstate::DataDirLock> lock = daemonstate::LockReplacing(&replaced);
  if (!lock.ok()) {
    const daemonstate::LockedError* held = base::As<daemonstate::LockedError>(lock.error());
    if (held == nullptr) return base::Errorf("locking the data directory: %w", lock.error());
    base::Result<daemonstate::State> record = daemonstate::Read();
    // A holder whose pid cannot be proven (another pid namespace): its
    // record's stands.
    const int pid = held->holder.pid;
    const bool its_record = record.ok() && (pid == 0 || record->pid == pid);
    return base::Errorf("a daemon is already running (pid %d) at %s",
                        pid != 0 || !its_record ? pid : record->pid,
                        its_record ? record->address : std::string("an address not recorded yet"));
  }
  if (replaced.kind != daemonstate::Holder::Kind::kNobody) {
    base::Result<std::string> path = daemonstate::LockPath();
    logging::Warn(
        "daemon.lock was held, though not by a daemon; took the data directory with a new "
        "daemon.lock",
        {{"holder", daemonstate::NotADaemon(replaced, path.ok() ? *path : "daemon.lock")}});
  }
  // A daemon whose daemon.lock was removed or replaced still answers where
  // its record says: it is the folder's daemon, and takes the lock back.
  base::Result<daemonstate::State> record = daemonstate::Read();
  if (record.ok() && record->pid != ::getpid()) {
    auto [probe, cancel] = base::WithTimeout(ctx, kRecordedProbe);
    const bool answers = RecordedClient(*record).Hello(probe).ok();
    cancel();
    if (answers)
      return base::Errorf("a daemon is already running (pid %d) at %s", record->pid,
                          record->address);
  }
  return lock;
}

// DataDirStateOf tells what a check of the fence says of a change: other
// troubles keeping the folder fail its save, which is tried again.
api::DataDirState DataDirStateOf(const base::Error& check) {
  if (base::Is(check, daemonstate::ErrTaken)) return api::DataDirState::kLost;
  if (base::Is(check, daemonstate::ErrContested)) return api::DataDirState::kContested;
  return api::DataDirState::kOwned;
}

// SaveTroubleOf tells the fence's errors among the causes of a failed save.
store::SaveTrouble SaveTroubleOf(const base::Error& cause) {
  if (base::Is(cause, daemonstate::ErrTaken)) return store::SaveTrouble::kFolderLost;
  if (base::Is(cause, daemonstate::ErrContested)) return store::SaveTrouble::kFolderContested;
  if (base::Is(cause, daemonstate::ErrFolderBusy)) return store::SaveTrouble::kFolderBusy;
  return store::SaveTrouble::kOther;
}

// CheckBindAddress refuses, before listening, an address that is not known
// to be loopback only, unless --allow-public says so.
base::Error CheckBindAddress(const ServeFlags& flags) {
  base::Result<bool> loopback_only = ClassifyBind(flags.addr);
  if (!loopback_only.ok() && !flags.allow_public) {
    return base::Errorf(
        "cannot verify %q binds only loopback (%v); pass --allow-public if you intend to "
        "expose the API to the network",
        flags.addr, loopback_only.error());
  }
  if (loopback_only.ok() && !*loopback_only && !flags.allow_public) {
    return base::Errorf(
        "refusing to bind non-loopback address %q; pass --allow-public to expose the API to "
        "the network",
        flags.addr);
  }
  return {};
}

// CheckBound refuses a listener that came out on a non-loopback address
// without --allow-public, and warns about a bind a browser or the network
// would trip over.
base::Error CheckBound(const ServeFlags& flags, const std::string& bound, bool bound_loopback,
                       const std::string& token, bool pinned) {
  if (!bound_loopback && !flags.allow_public) {
    return base::Errorf(
        "refusing to bind non-loopback address %q: it resolved to %s; pass --allow-public to "
        "expose the API to the network",
        flags.addr, bound);
  }
  const logging::Attrs where = {{"addr", flags.addr}, {"resolved", bound}};
  if (!bound_loopback) {
    logging::Warn(
        "BINDING A NON-LOOPBACK ADDRESS \u2014 the Tessavine API is reachable from the network; "
        "access is gated only by the API token, and the served web UI will not work here: the "
        "token cookie is withheld on a public bind, so a browser pointed at this daemon renders "
        "and then 401s on every /api call (front it with a proxy that injects the token, or "
        "reach it over a loopback port-forward)",
        where);
  } else if (flags.allow_public) {
    logging::Warn("ignoring --allow-public: the bind address is loopback, so the API is not "
                  "network-reachable",
                  where);
  }
  logging::Info(pinned ? "API token pinned from TESSAVINE_API_TOKEN"
                       : "API token generated for this startup",
                {{"length", token.size()}});
  if (pinned && token.size() < kMinPinnedTokenLength && !bound_loopback) {
    logging::Warn(
        "PINNED API TOKEN IS SHORT \u2014 on a network-reachable bind it is the only access "
        "control, and this one is guessable; unset TESSAVINE_API_TOKEN for a generated "
        "64-character token or pin a comparable secret",
        {{"length", token.size()}, {"minimum", kMinPinnedTokenLength}});
  }
  if (bound_loopback && !api::GuardAcceptsHost(flags.addr)) {
    logging::Warn(
        "BIND HOST IS NOT A LOOPBACK LITERAL \u2014 a browser or client that addresses the "
        "daemon by this name gets 403 from the /api guard on every request; use 127.0.0.1 or "
        "localhost (the CLI is unaffected, it uses the resolved address)",
        where);
  }
  return {};
}

// Stores are the project store and the agent catalog the daemon serves, and
// the state file behind the first ("" in demo mode).
struct Stores {
  std::shared_ptr<store::Store> projects;
  std::shared_ptr<agentcatalog::Store> catalog;
  std::string state_path;
};

// OpenDemoStores seeds memory-only stores and registers the demo provider:
// nothing is read from or written to state.json or agents.json.
base::Result<Stores> OpenDemoStores(provider::Registry& registry,
                                    const std::vector<store::Option>& store_options) {
  Stores out;
  std::vector<domain::Project> seeded = store::Seed();
  auto demo_seed = TakeDemoSessions(seeded);
  out.projects =
      store::New(std::move(seeded), std::make_shared<persist::MemorySaver>(), store_options);
  out.catalog = agentcatalog::Store::NewMemory(agentcatalog::Defaults());
  if (base::Error err = RegisterDemoProvider(registry, std::move(demo_seed))) return err;
  return out;
}

// OpenStores registers the session providers main registered factories for
// and loads the stores from the data directory (their writes go through the
// daemon's fence, installed before).
base::Result<Stores> OpenStores(provider::Registry& registry,
                                const std::vector<store::Option>& store_options) {
  if (base::Error err = provider::RegisterSessionFactories(registry))
    return base::Errorf("registering providers: %w", err);
  base::Result<std::string> dir = persist::DefaultDir();
  if (!dir.ok()) return base::Errorf("locating data directory: %w", dir.error());
  WarnAboutLeftoverDatabase(*dir);
  Stores out;
  out.state_path = (std::filesystem::path(*dir) / "state.json").string();
  // A crash mid-write leaves temporaries that nothing else would remove.
  persist::RemoveLeftoverTemps(out.state_path);
  persist::RemoveLeftoverTemps((std::filesystem::path(*dir) / "agents.json").string());
  persist::RemoveLeftovers(*dir, "daemon-", ".json.tmp");
  base::Result<persist::Snapshot> snapshot = persist::LoadState(out.state_path);
  if (!snapshot.ok()) return base::Errorf("loading persisted state: %w", snapshot.error());
  out.projects = store::Restore(*snapshot, persist::NewFileSaver(out.state_path), store_options);
  base::Result<std::unique_ptr<agentcatalog::Store>> loaded =
      agentcatalog::Store::Load(std::filesystem::path(*dir) / "agents.json");
  if (!loaded.ok()) return base::Errorf("loading the agent catalog: %w", loaded.error());
  out.catalog = std::move(*loaded);
  logging::Info("loaded persisted state", {{"dir", *dir}, {"projects", snapshot->projects.size()}});
  return out;
}

// RestoreLogLevel applies the stored log level; an invalid one only warns.
void RestoreLogLevel(const settings::Store& settings, logging::Level& level) {
  std::string stored = settings.LogLevel();
  if (stored.empty()) return;
  base::Result<int> parsed = logging::ParseLevel(stored);
  if (parsed.ok()) {
    level.Set(*parsed);
  } else {
    logging::Warn("ignoring invalid persisted log level",
                  {{"level", stored}, {"error", parsed.error()}});
  }
}

// Run builds the daemon, serves until ctx ends, and shuts down. unsaved is
// set when the state could not be saved at the very end (already logged).
base::Error Run(const base::Context& signal_ctx, const Env& env, const ServeFlags& flags,
                const std::string& pinned_token, const std::shared_ptr<logging::Level>& level,
                const logging::Hub& hub, bool explicit_level, bool& unsaved) {
  // The daemon serves until a signal, or until another daemon has taken its
  // data directory.
  auto [ctx, leave] = base::WithCancel(signal_ctx);

  // A. Refuse a second daemon: the data directory is this daemon's from
  // here until the process ends, in demo mode too (daemon.json is there).
  // Every file written there from now on goes through the fence; whoever
  // first finds another daemon in the folder says so, once, and the daemon
  // leaves.
  base::Result<daemonstate::DataDirLock> lock = LockDataDir(ctx);
  if (!lock.ok()) return lock.error();
  auto said = std::make_shared<std::once_flag>();
  const daemonstate::Fence fence(*lock, [said, leave](const base::Error& err) {
    std::call_once(*said, [&err] {
      logging::Error(
          "another daemon has taken the data directory; this one stops and writes nothing more "
          "there",
          {{"error", err}});
    });
    leave();
  });
  base::Cleanup uninstall_fence(fence.Install());
  base::OnCancel bound_exit_writes(ctx, [lock = *lock] {
    lock.EndWritesBy(std::chrono::steady_clock::now() + kExitWritesWithin);
  });
  // A change kept while its save failed says what it waits for: the
  // fence's troubles are this daemon's to tell.
  store::SaveTroubleFunc troubles_before = store::SetSaveTroubleFunc(SaveTroubleOf);
  base::Cleanup restore_troubles(
      [&troubles_before] { (void)store::SetSaveTroubleFunc(std::move(troubles_before)); });

  // B. Bind address, token, listener.
  if (base::Error err = CheckBindAddress(flags)) return err;
  const bool pinned = !pinned_token.empty();
  const std::string token = pinned ? pinned_token : base::RandomHex(32);

  // Requests poke the trim, so that memory goes back after a burst of them
  // too (a flood that changes nothing).
  auto requests = std::make_shared<Activity>();
  base::Result<std::unique_ptr<http::Server>> server =
      ListenTCP(ctx, flags.addr, [requests] { requests->Poke(); });
  if (!server.ok()) return server.error();
  const std::string bound = (*server)->addr();
  const bool bound_loopback = IsLoopbackIP(HostPart(bound));
  if (base::Error err = CheckBound(flags, bound, bound_loopback, token, pinned)) return err;

  // C. Publish the daemon.
  daemonstate::State state;
  state.address = bound;
  state.pid = static_cast<int>(::getpid());
  state.version = env.version;
  state.started_at = base::Now();
  state.token = token;
  if (base::Error err = fence.Write([&state] { return daemonstate::Write(state); }))
    return base::Errorf("writing state file: %w", err);
  base::Cleanup remove_state([&fence, pid = state.pid] {
    (void)fence.Write([pid] { return daemonstate::RemoveIfNamed(pid); });
  });
  std::shared_ptr<updater::Service> update_service = NewUpdateService(env);
  std::vector<store::Option> store_options = {store::WithGitDetector(git::NewDetector())};
  std::shared_ptr<provider::Registry> registry = provider::NewRegistry();

  // D. Demo mode keeps everything in memory; normal mode loads the data
  // directory and the session providers main registered factories for.
  base::Result<Stores> stores =
      flags.demo ? OpenDemoStores(*registry, store_options) : OpenStores(*registry, store_options);
  if (!stores.ok()) return stores.error();
  const std::shared_ptr<store::Store> projects = stores->projects;
  const std::shared_ptr<agentcatalog::Store> catalog = stores->catalog;
  if (!stores->state_path.empty()) {
    state.state_path = stores->state_path;
    if (base::Error err = fence.Write([&state] { return daemonstate::Write(state); }))
      logging::Warn("updating state file with state path", {{"error", err}});
  }
  base::TaskGroup keeper(ctx);
  keeper.Go("keep-data-dir", [fence, state](const base::Context& c) { fence.KeepUp(c, state); });

  // What a failed save left is saved again on its own, and once more at the
  // very end, after the last job that could change the store.
  base::Cleanup flush_state([projects, &unsaved, lock = *lock] {
    if (lock.Taken()) return;  // the folder and its state.json are another daemon's now
    if (base::Error err = projects->Flush()) {
      logging::Error("state not saved at shutdown; the latest changes are lost", {{"error", err}});
      unsaved = true;
    }
  });
  base::TaskGroup save_retries(ctx);
  save_retries.Go("save-retry", [projects](const base::Context& c) { projects->RetrySaves(c); });
  // What sessions and requests freed goes back to the system once things
  // settle, instead of staying with the process at its high-water mark.
  base::TaskGroup trims(ctx);
  trims.Go("trim", [projects, requests](const base::Context& c) {
    GiveBackFreedMemory(c, *projects, *requests);
  });

  // E. Wiring.
  registry->InjectStore(projects);
  PruneProviders(ctx, *registry, *projects);
  registry->InjectModelCatalog(catalog);
  registry->InjectAgentSpecs(catalog);
  base::Result<std::string> settings_path = settings::DefaultPath();
  if (!settings_path.ok()) return base::Errorf("locating settings file: %w", settings_path.error());
  persist::RemoveLeftoverTemps(*settings_path);
  base::Result<std::shared_ptr<settings::Store>> settings_store = settings::Load(*settings_path);
  if (!settings_store.ok()) return base::Errorf("loading settings: %w", settings_store.error());
  // As with the state: a change the file lacks is written on its own, and
  // once more at the very end.
  base::Cleanup flush_settings([s = *settings_store, &unsaved, lock = *lock] {
    if (lock.Taken()) return;
    if (base::Error err = s->Flush()) {
      logging::Error("settings not saved at shutdown; the latest changes are lost",
                     {{"error", err}});
      unsaved = true;
    }
  });
  base::TaskGroup settings_retries(ctx);
  settings_retries.Go("settings-retry",
                      [s = *settings_store](const base::Context& c) { s->RetrySaves(c); });
  // The Service is shut down on every way out from here, after the HTTP
  // server and before daemon.json goes, with a time limit of its own.
  std::shared_ptr<provider::Service> service =
      provider::NewService(projects, registry, base::Duration::zero());
  registry->InjectSettings(*settings_store);
  base::Cleanup shutdown_service([service] {
    auto [limit, cancel] = base::WithTimeout(base::Background(), kShutdownGrace);
    service->Shutdown(limit);
    cancel();
  });
  service->SetSettings(*settings_store);
  service->Reconcile(ctx);
  if (!explicit_level) RestoreLogLevel(**settings_store, *level);
  // Notifications: one hub for in-app subscribers and one desktop notifier,
  // shared by the monitor and the tester; both read the settings on every
  // decision, so a change applies at once. Declared before the monitor's
  // task group, so the group's end (cancel, join) comes first.
  std::shared_ptr<notify::Hub> notifications = notify::NewHub();
  auto desktop = std::make_shared<notify::DesktopNotifier>();
  notify::ConfigFunc notify_config = [s = *settings_store] {
    return notify::ConfigFrom(s->Get().notifications);
  };
  auto monitor = std::make_shared<notify::Monitor>(notify::StoreSource(projects), notifications,
                                                   desktop, notify_config);
  auto tester = std::make_shared<notify::Tester>(notifications, desktop, notify_config);
  base::TaskGroup notify_tasks(ctx);
  notify_tasks.Go("notify-monitor", [monitor](const base::Context& c) { monitor->Run(c); });
  api::Deps deps;
  deps.version = env.version;
  deps.log_level = level;
  deps.logs = hub;
  deps.settings = *settings_store;
  deps.agent_catalog = catalog;
  deps.store = projects;
  deps.heartbeat = api::kDefaultHeartbeat;
  deps.file_dialog = HostFileDialog();
  deps.opener = std::make_shared<opener::OSOpener>();
  deps.updater = update_service;
  deps.providers = service;
  deps.notifications = notifications;
  deps.notify_tester = tester;
  deps.listen_addr = bound;
  deps.api_token = token;
  deps.public_bind = !bound_loopback;
  // A change is answered as done only while the folder it is saved in is
  // this daemon's; in demo mode nothing is saved there.
  if (!flags.demo) deps.data_dir = [fence] { return DataDirStateOf(fence.Check()); };
  http::Handler handler = api::Handler(deps);

  // F. Serve. The reconcile loop ends with ctx, or when run returns.
  base::TaskGroup reconcile_tasks(ctx);
  reconcile_tasks.Go("reconcile", [service](const base::Context& c) { service->Run(c); });
  (*server)->Serve(std::move(handler));
  logging::Info("Tessavine daemon listening", {{"url", "http://" + bound},
                                               {"version", env.version},
                                               {"demo", flags.demo}});
  WriteRunning(*env.stdout_stream, state);
  env.stdout_stream->flush();

  // Until a signal, unless the server stops serving on its own first.
  base::Error err = (*server)->Wait(ctx);
  if (!err) {
    logging::Info("shutting down");
    err = (*server)->Shutdown(kShutdownGrace);
  }
  // Handlers still running past the grace end (their contexts have) before
  // the services they use stop and the state is saved a last time.
  server->reset();
  if (lock->Taken()) return base::Errorf("leaving the data directory: %w", lock->Keep());
  return err;
}

int RunServe(const Env& env, const std::vector<std::string>& args) {
  base::Result<ServeFlags> flags = ParseServeArgs(args, env.stderr_stream);
  if (!flags.ok()) return base::Is(flags.error(), base::ErrHelp) ? kExitOK : kExitUsage;
  base::Result<LogLevelChoice> choice = ResolveLogLevel(flags->log_level);
  if (!choice.ok()) {
    *env.stderr_stream << base::Sprintf("tessavine: %v\n", choice.error());
    return kExitUsage;
  }
  // Before any thread or child exists: only the signal thread takes SIGINT
  // and SIGTERM, and the token leaves the environment so nothing inherits it.
  SignalContext::BlockSignals();
  TuneMalloc();
  // Descriptors bound how many sessions, streams and copies run at once;
  // children get the original limit back.
  const base::Error raise_err = base::RaiseOpenFileLimit();
  const std::string pinned_token(base::TrimSpace(Getenv("TESSAVINE_API_TOKEN")));
  ScrubEnv("TESSAVINE_API_TOKEN");

  std::shared_ptr<logging::Level> level = logging::NewLevel(choice->level);
  std::ostream* err_stream = env.stderr_stream;
  logging::Writer writer = [err_stream](std::string_view line) -> base::Error {
    err_stream->write(line.data(), static_cast<std::streamsize>(line.size()));
    err_stream->flush();
    return {};
  };
  if (!flags->home_dir.empty()) persist::SetHomeDir(flags->home_dir);
  // Standard error is only written to, unless it is the data directory's
  // daemon.log (as when ensure-running started the daemon): that file the
  // daemon rotates while it runs, and standard output moves with it when it
  // wrote to the same file.
  if (err_stream == &std::cerr) {
    std::cerr.flush();
    base::Result<std::string> dir = persist::DefaultDir();
    writer = dir.ok() ? logging::OwnLogWriter(
                            STDERR_FILENO, (std::filesystem::path(*dir) / kDaemonLogName).string(),
                            logging::kLogRotateAt, {STDOUT_FILENO})
                      : logging::FdWriter(STDERR_FILENO);
  }
  logging::Hub hub = logging::Configure(std::move(writer), level);
  if (raise_err) logging::Warn("keeping the open file limit", {{"error", raise_err.message()}});

  base::Error err;
  bool unsaved = false;
  {
    SignalContext signals;
    err =
        Run(signals.ctx(), env, *flags, pinned_token, level, hub, choice->explicit_level, unsaved);
  }
  // Changes lost at the end fail the exit, so that a supervisor can tell.
  if (!err && unsaved) return kExitFailed;
  if (!err) return kExitOK;
  logging::Error("daemon exited", {{"error", err}});
  return kExitFailed;
}

}  // namespace

void RemoveStateIfOwnedBy(int pid) {
  (void)daemonstate::WithFolderLock([pid] { return daemonstate::RemoveIfNamed(pid); });
}

void WriteRunning(std::ostream& w, const daemonstate::State& state) {
  base::Result<std::string> path = daemonstate::Path();
  w << base::Sprintf(
      "running\n  address:    %s\n  pid:        %d\n  version:    %s\n  started at: %s\n"
      "  daemon:     %s\n",
      state.address, state.pid, state.version, state.started_at.FormatRFC3339(),
      path.ok() ? *path : std::string("the state file"));
  if (!state.state_path.empty()) w << base::Sprintf("  state:      %s\n", state.state_path);
}

Command ServeCommand() {
  return {.name = "serve",
          .summary = "Run the daemon (serves the HTTP API and the web UI)",
          .run = RunServe};
}

}  // namespace tv::cli
