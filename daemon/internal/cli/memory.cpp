#include "cli/memory.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executable.h"
#include "base/strings.h"
#include "store/store.h"

namespace tv::cli {

namespace {

// Two arenas serve a daemon whose threads mostly wait. glibc would otherwise
// give each thread that allocates an arena of its own, up to eight per core,
// and keep what is freed there.
constexpr int kMallocArenas = 2;

// Set while the daemon starts again with its tunables: the user's own
// GLIBC_TUNABLES (empty when there were none), given back to the
// environment once running so that no child inherits the daemon's.
constexpr const char* kTunedMarker = "TESSAVINE_MALLOC_TUNED";

std::optional<std::string> LookupEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool InEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

constexpr const char* kSelf = "/proc/self/exe";

// ProgramFile is the path of the running program's file when that path
// still names it; else kSelf, which always does.
std::string ProgramFile() {
  base::Result<std::string> exe = base::Executable();
  struct stat named, running;
  if (!exe.ok() || ::stat(exe->c_str(), &named) != 0 || ::stat(kSelf, &running) != 0 ||
      named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
    return kSelf;
  }
  return *exe;
}

// StartAgain runs this program again, same arguments and process, with
// GLIBC_TUNABLES set to tunables. It returns only when that cannot be done,
// with the environment as it was.
void StartAgain(const std::string& tunables) {
  std::vector<std::string> args = base::ProgramArguments();
  if (args.empty()) return;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::optional<std::string> user = LookupEnv("GLIBC_TUNABLES");
  ::setenv(kTunedMarker, user.value_or("").c_str(), 1);
  ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
  // By its path, not kSelf: the kernel names a process after the file it
  // runs, and "exe" is no name pgrep, ps -C or killall look for.
  const std::string program = ProgramFile();
  ::execv(program.c_str(), argv.data());
  if (program != kSelf) ::execv(kSelf, argv.data());
  ::unsetenv(kTunedMarker);
  if (user) {
    ::setenv("GLIBC_TUNABLES", user->c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace

std::optional<std::string> DaemonTunables(std::optional<std::string_view> user) {
  constexpr std::string_view kTcache = "glibc.malloc.tcache_count";
  const std::string off = std::string(kTcache) + "=0";
  if (!user || user->empty()) return off;
  for (std::string_view tunable : base::Split(*user, ":")) {
    if (tunable.starts_with(kTcache) && tunable.substr(kTcache.size()).starts_with('=')) {
      return std::nullopt;  // the user's own setting wins
    }
  }
  return std::string(*user) + ":" + off;
}

void TuneMalloc() {
  if (std::optional<std::string> user = LookupEnv(kTunedMarker)) {
    // Started again with the tunables in force: the children get the
    // user's environment back.
    ::unsetenv(kTunedMarker);
    // Run through kSelf (the file moved meanwhile), the kernel named us
    // "exe": take the program's own name back.
    char comm[16] = {};
    if (::prctl(PR_GET_NAME, comm) == 0 && std::string_view(comm) == "exe")
      (void)::prctl(PR_SET_NAME, "tessavine");
    if (user->empty()) {
      ::unsetenv("GLIBC_TUNABLES");
    } else {
      ::setenv("GLIBC_TUNABLES", user->c_str(), 1);
    }
  } else if (std::optional<std::string> tunables = DaemonTunables(LookupEnv("GLIBC_TUNABLES"))) {
    StartAgain(*tunables);  // returns only when it could not
  }
  if (!InEnvironment("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kMallocArenas);
}

void TrimHeap() { ::malloc_trim(0); }

void Activity::Poke() {
  if (poked_.exchange(true)) return;  // already told: the common case costs no lock
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

bool Activity::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [this] { return poked_.load(); }) && poked_.exchange(false);
}

bool Activity::WaitFor(const base::Context& ctx, base::Duration d) {
  std::unique_lock lock(mu_);
  return ctx.WaitFor(cv_, lock, d, [this] { return poked_.load(); }) && poked_.exchange(false);
}

void GiveBackFreedMemory(const base::Context& ctx, store::Store& projects, base::Duration quiet,
                         const std::function<void()>& trim) {
  Activity none;
  GiveBackFreedMemory(ctx, projects, none, quiet, trim);
}

void GiveBackFreedMemory(const base::Context& ctx, store::Store& projects, Activity& work,
                         base::Duration quiet, const std::function<void()>& trim) {
  // The store's changes poke the same signal as the work does.
  std::optional<store::Subscription> sub;
  auto drain = [&sub] {
    while (sub->events->TryPop()) {
    }
  };
  while (!ctx.Done()) {
    // A subscriber that fell behind is closed by the store: take a new one.
    if (!sub || sub->events->closed()) {
      if (sub) sub->cancel();
      sub = projects.Subscribe();
      sub->events->SetWaker([&work] { work.Poke(); });
    }
    if (!work.Wait(ctx)) continue;
    drain();
    // What follows until things are quiet is one burst; a queue closed
    // meanwhile ends it too.
    while (!sub->events->closed() && work.WaitFor(ctx, quiet)) drain();
    if (!ctx.Done()) trim();
  }
  if (sub) sub->cancel();
}

}  // namespace tv::cli
