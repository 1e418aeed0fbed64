/*
 * Test helpers that read live processes from /proc and stand in for the provider's collaborators.
 * Processes scans /proc and builds one Proc per process from its stat and cmdline files; BridgesAt
 * and AgentUnder then filter that list by arguments or by parent pid. FixedAgents and FixedModels
 * answer from fixed data, and RecordingLauncher appends each launch to a shared Launches under its
 * mutex. CountingRuntime forwards to a HostRuntime while counting starts and outputs. It can fail
 * a set number of Stop calls, and it can hold State answers at a gate that ArmStateGate sets.
 */
#include <dirent.h>

#include <chrono>
#include <cstdlib>

#include "base/executable.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "provider/local/testing_test.h"

namespace tv::provider::local::testing {

// An unset or empty TV_BUILD_DIR falls back to four levels up from the directory holding the
// running test executable.
std::string BuildDir() {
  std::string build = base::Getenv("TV_BUILD_DIR");
  if (!build.empty()) return build;
  base::Result<std::string> self = base::Executable();
  return base::Join(base::Dir(*self), "..", "..", "..", "..");
}

std::string ProcFile(pid_t pid, const std::string& name) {
  base::Result<std::string> text =
      base::ReadFile("/proc/" + std::to_string(pid) + "/" + name);
  // Any read failure gives an empty string, which Processes then treats as a process with no
  // usable stat.
  return text.ok() ? *text : "";
}

std::vector<Proc> Processes() {
  std::vector<Proc> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that parse fully as a positive decimal number are process directories; end must
    // land on the terminator, so entries such as self are skipped.
    if (pid <= 0 || *end != '\0') continue;
    Proc p;
    p.pid = static_cast<pid_t>(pid);
    std::string stat = ProcFile(p.pid, "stat");
    // The name in stat sits in parentheses and may itself hold spaces or ')'. The last ')'
    // therefore marks where the fixed fields begin, and an empty stat has none, so that entry is
    // skipped.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: " S ppid ...".
    p.ppid = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    std::string cmdline = ProcFile(p.pid, "cmdline");
    size_t start = 0;
    // cmdline ends each argument with a NUL, and a last piece without one is still taken. For
    // "bridge\0serve\0" the result is {"bridge", "serve"}.
    while (start < cmdline.size()) {
      size_t nul = cmdline.find('\0', start);
      if (nul == std::string::npos) nul = cmdline.size();
      p.argv.push_back(cmdline.substr(start, nul - start));
      start = nul + 1;
    }
    out.push_back(std::move(p));
  }
  ::closedir(dir);
  return out;
}

std::vector<Proc> BridgesAt(const std::string& sock) {
  std::vector<Proc> out;
  for (Proc& p : Processes()) {
    const std::vector<std::string>& a = p.argv;
    // A match needs "--sock" followed by sock, with "bridge" and "serve" right before it. i >= 2
    // and i + 1 < size keep both neighbours in range, and the break adds each process once.
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == "--sock" && a[i + 1] == sock && i >= 2 && a[i - 2] == "bridge" &&
          a[i - 1] == "serve") {
        out.push_back(std::move(p));
        break;
      }
    }
  }
  return out;
}

std::optional<Proc> AgentUnder(pid_t bridge) {
  // The first child found in /proc listing order is returned; with several children, which one
  // comes back depends on that order.
  for (Proc& p : Processes())
    if (p.ppid == bridge) return std::move(p);
  return std::nullopt;
}

std::optional<agentspec::Agent> FixedAgents::Agent(std::string_view id) const {
  for (const agentspec::Agent& a : agents_)
    if (a.id == id) return a;
  return std::nullopt;
}

std::vector<std::string> FixedModels::Models(std::string_view agent) const {
  auto it = models_.find(std::string(agent));
  // An agent absent from the catalog gets an empty list.
  return it == models_.end() ? std::vector<std::string>{} : it->second;
}

base::Error RecordingLauncher::Launch(const base::Context&, const std::vector<std::string>& cmd,
                                      std::string_view title) {
  std::lock_guard lock(into_->mu);
  into_->windows.push_back({cmd, std::string(title)});
  return {};
}

int CountingRuntime::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}
int CountingRuntime::outputs() const {
  std::lock_guard lock(mu_);
  return outputs_;
}
void CountingRuntime::ArmStateGate(int callers) {
  std::lock_guard lock(mu_);
  gate_ = callers;
  gate_seen_ = 0;
}

std::vector<std::string> CountingRuntime::AttachCommand(const std::string& target) {
  return host_.AttachCommand(target);
}
base::Error CountingRuntime::Available(const base::Context& ctx, const std::string& binary) {
  return host_.Available(ctx, binary);
}
base::Result<std::string> CountingRuntime::Output(const base::Context& ctx,
                                                  const std::vector<std::string>& argv) {
  {
    std::lock_guard lock(mu_);
    // Only the counter is guarded; the host call runs outside the lock, so concurrent outputs are
    // not serialized.
    ++outputs_;
  }
  return host_.Output(ctx, argv);
}
base::Error CountingRuntime::Probe(const base::Context& ctx, const std::string& target) {
  return host_.Probe(ctx, target);
}
base::Error CountingRuntime::SendInput(const base::Context& ctx, const std::string& target,
                                       const std::string& text) {
  return host_.SendInput(ctx, target, text);
}
base::Error CountingRuntime::SendKey(const base::Context& ctx, const std::string& target,
                                     const std::string& key) {
  return host_.SendKey(ctx, target, key);
}
base::Error CountingRuntime::Start(const base::Context& ctx, const std::string& target,
                                   const std::string& dir, const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env) {
  {
    std::lock_guard lock(mu_);
    ++starts_;
  }
  return host_.Start(ctx, target, dir, argv, env);
}
base::Result<detect::Result> CountingRuntime::State(const base::Context& ctx,
                                                    const std::string& rule_set_id,
                                                    const std::string& target) {
  // The host read runs before the lock, so only handing the answer back waits. With
  // ArmStateGate(3), the first two calls wait and the third raises gate_seen_ to 3, which releases
  // all three. Each call waits at most ten seconds. gate_ is never lowered, so later calls pass
  // straight through once the count has met it.
  base::Result<detect::Result> result = host_.State(ctx, rule_set_id, target);
  std::unique_lock lock(mu_);
  if (gate_ > 0) {
    // The answer is in; only handing it back waits for the others.
    ++gate_seen_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return gate_seen_ >= gate_; });
  }
  return result;
}
base::Error CountingRuntime::Stop(const base::Context& ctx, const std::string& target) {
  {
    std::lock_guard lock(mu_);
    // Each failing Stop uses up one count and never reaches the host, so its target keeps running.
    // FailStops(2) fails the next two stops and lets the third through.
    if (fail_stops_ > 0) {
      --fail_stops_;
      return base::Error::New("too many open files");
    }
  }
  return host_.Stop(ctx, target);
}
void CountingRuntime::FailStops(int count) {
  std::lock_guard lock(mu_);
  fail_stops_ = count;
}
std::vector<hostbridge::FolderSocket> CountingRuntime::Bridges() { return host_.Bridges(); }
std::vector<std::string> CountingRuntime::SocketsOf(const std::string& target) {
  return host_.SocketsOf(target);
}

std::vector<std::string> CountingRuntime::AttachCommandAt(const std::string& location) {
  return host_.AttachCommandAt(location);
}
std::string CountingRuntime::LocateElsewhere(const base::Context& ctx, const std::string& target,
                                             const std::string& recorded) {
  return host_.LocateElsewhere(ctx, target, recorded);
}
std::string CountingRuntime::Location(const std::string& target) { return host_.Location(target); }
base::Error CountingRuntime::StopAt(const base::Context& ctx, const std::string& location) {
  return host_.StopAt(ctx, location);
}
std::optional<sbridge::Exit> CountingRuntime::LastExit(const std::string& target,
                                                       const std::string& sock) {
  return host_.LastExit(target, sock);
}

}  // namespace tv::provider::local::testing
