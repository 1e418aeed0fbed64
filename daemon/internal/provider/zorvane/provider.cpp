/*
 * Defines the capability sets for terminal-run and IDE-run sessions, plus the provider's small
 * helpers: its clock, its session-name source, change notification and the rules for whether a
 * container belongs to a project. The ownership checks compare folders through FolderPaths.
 * FolderPaths matches folders first with domain::SameFolder, then compares the real paths of
 * absolute folders, cached until Forget. NewWithBridge loads the bridge records before it sets the
 * CLI and the terminal launcher, so a failed load returns before either is set.
 */
#include "provider/zorvane/provider.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/format.h"
#include "git/git.h"
#include "provider/core.h"
#include "provider/reconciler.h"
#include "store/store.h"

namespace tv::provider::zorvane {

namespace {

const char kTerminalStopWarning[] =
    "It runs in a terminal; stopping it ends the session there too.";
const char kTerminalNote[] = "Running in a terminal. Tessavine cannot show its screen or send it text.";

// Copies kForegroundCapabilities and changes only the take-over warning and opens_in. It runs
// while kForegroundIDECapabilities is initialized, which comes after kForegroundCapabilities in
// this file, so the copy sees the finished value.
domain::SessionCapabilities ForegroundIDE() {
  domain::SessionCapabilities caps = kForegroundCapabilities;
  caps.take_over_warning = "This ends the session in its terminal and starts it again in Tessavine.";
  caps.opens_in = "ide";
  return caps;
}

}  // namespace

const domain::SessionCapabilities kForegroundCapabilities = {
    .live = false,
    .take_over = true,
    .stop_warning = kTerminalStopWarning,
    .take_over_warning =
        "This ends the session in its terminal and continues its conversation in Tessavine.",
    .note = kTerminalNote,
    .opens_in = "",
};
const domain::SessionCapabilities kForegroundIDECapabilities = ForegroundIDE();
// Sessions opened in an IDE are neither live nor open to take-over, and carry no warnings or note.
const domain::SessionCapabilities kIDECapabilities = {
    .live = false,
    .take_over = false,
    .stop_warning = "",
    .take_over_warning = "",
    .note = "",
    .opens_in = "ide",
};

// Exact match against each entry of kIDETools.
bool IsIDETool(std::string_view tool) {
  return std::find(kIDETools.begin(), kIDETools.end(), tool) != kIDETools.end();
}

base::Time Provider::Clock() const { return now_ ? now_() : base::Now(); }

// Eight random bytes hex-encode to "tv-" plus 16 hex digits. If the random source fails, the name
// is "tv-" followed by the current Unix time in nanoseconds, in decimal.
std::string Provider::NewSessionName() const {
  base::Result<std::string> bytes =
      random_ ? random_(8) : base::Result<std::string>(base::RandomBytes(8));
  if (!bytes.ok()) return base::Sprintf("%s%d", "tv-", Clock().UnixNano());
  return "tv-" + base::HexEncode(*bytes);
}

// sink_ is copied under mu_ and Changed runs after the lock is released. A Changed that calls back
// into the provider and takes mu_ therefore does not deadlock.
void Provider::Notify() {
  Sink* s = nullptr;
  {
    std::lock_guard lock(mu_);
    s = sink_;
  }
  if (s != nullptr) s->Changed();
}

// Returns nullopt both without a store and when the lookup fails, so callers cannot tell the two
// apart.
std::optional<std::string> Provider::ProjectPath(const std::string& project_id) const {
  if (!store_) return std::nullopt;
  base::Result<domain::Project> project = store_->Project(project_id);
  if (!project.ok()) return std::nullopt;
  return project->path;
}

// store_ is only dereferenced once path is set, and a path requires a store. An unowned container
// gets the same "unknown project" error as a missing project.
base::Error Provider::CheckProject(const SessionRef& ref, const BridgeRecord& record) {
  std::optional<std::string> path = ProjectPath(ref.project_id);
  if (path && OwnsContainerIn(store_->Projects(), ProjectRef{.id = ref.project_id, .path = *path},
                              record.container)) {
    return base::Error();
  }
  return base::Errorf("unknown project %q", ref.project_id);
}

// Only workstreams of the project whose id matches are searched; a matching path alone is enough
// for the project's own folder.
bool Provider::OwnsDirIn(const std::vector<domain::Project>& projects, const ProjectRef& project,
                         const std::string& dir) {
  if (folders_.Same(dir, project.path)) return true;
  for (const domain::Project& p : projects) {
    if (p.id != project.id) continue;
    for (const domain::Workstream& ws : p.workstreams) {
      if (folders_.Same(ws.working_dir, dir)) return true;
    }
  }
  return false;
}

// Example: a container working in /a/wt was started from /a, this project's path. It is ours
// unless some project, such as one with a workstream at /a/wt, owns /a/wt.
bool Provider::OwnsContainerIn(const std::vector<domain::Project>& projects,
                               const ProjectRef& project, const Container& container) {
  if (OwnsDirIn(projects, project, container.directory)) return true;
  if (!folders_.Same(container.project_dir, project.path)) return false;
  // Started from this project's folder: ours unless some project claims
  // the directory it works in.
  for (const domain::Project& q : projects) {
    if (OwnsDirIn(projects, ProjectRefOf(q), container.directory)) return false;
  }
  return true;
}

base::Result<std::unique_ptr<Provider>> NewWithBridge(std::shared_ptr<CLI> cli,
                                                      std::shared_ptr<BridgeRuntime> runtime,
                                                      const std::string& path) {
  auto p = std::make_unique<Provider>();
  p->bridges_.runtime = std::move(runtime);
  if (base::Error err = p->bridges_.Load(path)) return err;
  p->cli_ = std::move(cli);
  p->workstreams_root_ = provider::DefaultWorkstreamsRoot;
  Provider* self = p.get();
  p->term_ = std::make_unique<terminal::OSLauncher>([self] { return self->TerminalPreference(); });
  return p;
}

// Empty paths never match. Relative paths are compared only by SameFolder; real paths are resolved
// only when both are absolute.
bool FolderPaths::Same(const std::string& dir, const std::string& other) {
  if (dir.empty() || other.empty()) return false;
  if (domain::SameFolder(dir, other)) return true;
  if (dir[0] != '/' || other[0] != '/') return false;
  return Resolve(dir) == Resolve(other);
}

// Bumping the generation stops Resolve calls already in flight from caching answers from before
// this call.
void FolderPaths::Forget() {
  std::lock_guard lock(mu_);
  resolved_.reset();
  ++generation_;
}

std::string FolderPaths::Resolve(const std::string& path) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (resolved_) {
      auto it = resolved_->find(path);
      if (it != resolved_->end()) return it->second;
    }
    generation = generation_;
  }
  // Resolved without the lock: a folder on a slow disk holds up only the
  // caller that asks for it.
  std::string real = git::RealPath(path);
  std::lock_guard lock(mu_);
  // An answer from before a Forget is not kept.
  if (generation != generation_) return real;
  // The map is created lazily, since Forget resets it to empty.
  if (!resolved_) resolved_.emplace();
  resolved_->emplace(path, real);
  return real;
}

}  // namespace tv::provider::zorvane
