// The folder side of the core provider: the workstreams root, managed folders
// and their claims, creator data, refresh and the worktree survey.

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "git/git.h"
#include "logging/log.h"
#include "pathutil/pathutil.h"
#include "persist/persist.h"
#include "provider/core.h"
#include "provider/workstream/workstream.h"
#include "settings/settings.h"

namespace tv::provider {

namespace {

namespace ws = provider::workstream;

// Fallback workstreams root, used by NewCore when the data directory is unknown and by ResolveRoot
// when root_ is empty; with TMPDIR unset it is /tmp/tessavine/workstreams.
std::string TempRoot() {
  std::string tmp = base::Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return base::Join(tmp, "tessavine", "workstreams");
}

// lstat, not stat, so a symlink counts as present even when its target is gone; a dangling link in
// the root therefore pushes FirstFreeDir on to the next numbered candidate.
bool ExistsNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// An error from persist::DefaultDir is passed on unchanged; NewCore then falls back to TempRoot.
base::Result<std::string> DefaultWorkstreamsRoot() {
  base::Result<std::string> dir = persist::DefaultDir();
  if (!dir.ok()) return dir.error();
  return base::Join(*dir, "workstreams");
}

std::shared_ptr<Core> NewCore() {
  base::Result<std::string> root = DefaultWorkstreamsRoot();
  return std::make_shared<Core>(root.ok() ? *root : TempRoot());
}

// Empty data, text that fails strict parsing, and anything JsonReader::Finish reports all give an
// all-empty record, never a partly filled one. Remove and Survey then see no strategy.
CoreCreatorData ParseCreatorData(const base::RawJson& data) {
  if (data.empty()) return {};
  base::Result<base::Json> parsed = base::ParseJsonStrict(data.text());
  if (!parsed.ok()) return {};
  CoreCreatorData out;
  base::JsonReader r(*parsed);
  r.Read("strategy", out.strategy).Read("givenName", out.given_name);
  if (r.Finish()) return {};
  return out;
}

// givenName is left out when empty, so a worktree without a followed name marshals as
// {"strategy":"worktree"}. The empty name is what stops Refresh from renaming.
base::RawJson MarshalCreatorData(const CoreCreatorData& data) {
  base::Json j = base::Json::object();
  j["strategy"] = data.strategy;
  if (!data.given_name.empty()) j["givenName"] = data.given_name;
  return base::RawJson::FromJson(j);
}

// The base holder is updated first. The lambda keeps the store alive and reads it on every call,
// so a later location change takes effect without another SetSettings. A null store clears the
// location, and ResolveRoot goes back to root_.
void Core::SetSettings(std::shared_ptr<settings::Store> settings) {
  SettingsHolder::SetSettings(settings);
  std::lock_guard lock(location_mu_);
  if (settings == nullptr) {
    location_ = nullptr;
    return;
  }
  location_ = [settings] { return settings->Get().workstreams.location; };
}

base::Duration Core::RefreshInterval() const { return SettingsHolder::RefreshInterval(); }

// The function is copied under location_mu_ and called outside it, so a slow settings read never
// holds the lock. A location that is only spaces trims to "" and counts as unset.
std::string Core::ConfiguredLocation() const {
  std::function<std::string()> location;
  {
    std::lock_guard lock(location_mu_);
    location = location_;
  }
  if (!location) return "";
  return std::string(base::TrimSpace(location()));
}

// A configured location wins over root_. For example, location "wt" with project /p/app resolves
// to /p/app/wt. A resolve failure is wrapped so the message names the setting.
base::Result<std::string> Core::ResolveRoot(std::string_view project_dir) const {
  if (std::string location = ConfiguredLocation(); !location.empty()) {
    base::Result<std::string> root = pathutil::ResolveFrom(location, project_dir);
    if (!root.ok()) return base::Errorf("invalid workstreams.location: %w", root.error());
    return root;
  }
  return root_.empty() ? TempRoot() : root_;
}

// The stem is the project folder's base name joined to the wanted name. The prefix is skipped when
// the name already equals the project or starts with "project-". For project /src/app: "feature"
// gives app-feature, "app-api" stays app-api, "" gives app, and "Fix login" gives app-fix-login.
// The loop has no bound and stops at the first candidate that is absent on disk and unclaimed.
std::pair<std::string, std::function<void()>> Core::FirstFreeDir(std::string_view root,
                                                                 std::string_view project_dir,
                                                                 std::string_view name,
                                                                 bool claim) const {
  const std::string project = DirName(base::Base(project_dir));
  const std::string wanted = DirName(name);
  std::string stem;
  if (wanted.empty()) {
    stem = project;
  } else if (project.empty() || project == wanted || wanted.starts_with(project + "-")) {
    stem = wanted;
  } else {
    stem = project + "-" + wanted;
  }
  // Both parts are empty, as for project "/" with name "!!!".
  if (stem.empty()) stem = "workstream";
  for (int n = 1;; ++n) {
    // The first candidate has no suffix and later ones end in "-2", "-3" and so on. CapWithSuffix
    // shortens the stem so that each folder's last element stays within kMaxNameBytes.
    const std::string candidate =
        base::Join(root, CapWithSuffix(stem, n == 1 ? "" : "-" + std::to_string(n)));
    // Looked for on disk without the claim lock: the root may be a slow
    // network folder, and other creates go on meanwhile.
    if (ExistsNoFollow(candidate)) continue;
    // The claim check and the insert share one lock, so two creates racing on one candidate cannot
    // both take it; the loser moves on to the next number.
    std::lock_guard lock(claim_mu_);
    if (claimed_.contains(candidate)) continue;
    if (!claim) return {candidate, nullptr};
    claimed_.insert(candidate);
    // The release captures this, so it must run before the Core is destroyed.
    return {candidate, [this, candidate] {
              std::lock_guard lock(claim_mu_);
              claimed_.erase(candidate);
            }};
  }
}

std::string Core::ManagedDir(std::string_view root, std::string_view project_dir,
                             std::string_view name) const {
  return FirstFreeDir(root, project_dir, name, false).first;
}

// A duplicate insert returns a no-op release, so only the first claimer's release can erase the
// entry.
std::function<void()> Core::ClaimDir(const std::string& dir) {
  std::lock_guard lock(claim_mu_);
  if (!claimed_.insert(dir).second) return [] {};
  return [this, dir] {
    std::lock_guard lock(claim_mu_);
    claimed_.erase(dir);
  };
}

std::pair<std::string, std::function<void()>> Core::ClaimManagedDir(std::string_view root,
                                                                    std::string_view project_dir,
                                                                    std::string_view name) {
  return FirstFreeDir(root, project_dir, name, true);
}

// The set is returned by value under the lock, so callers can iterate it without holding
// claim_mu_.
std::set<std::string> Core::Claimed() const {
  std::lock_guard lock(claim_mu_);
  return claimed_;
}

// A project that is not git-backed is returned untouched. For an in-place workstream the branch is
// read from the project folder; for others it is read from the workstream's own folder.
domain::Workstream Core::Refresh(const base::Context& ctx, const ProjectRef& project,
                                 const domain::Workstream& workstream) {
  CoreCreatorData creator = ParseCreatorData(workstream.creator_data);
  if (!project.git_backed) return workstream;
  // An in-place workstream may sit in a subfolder of the repository.
  const bool in_place = creator.strategy == ws::kStrategyInPlace;
  const std::string& folder = in_place ? project.path : workstream.working_dir;
  base::Result<std::string> branch =
      in_place ? git::EnclosingHeadBranch(ctx, folder) : git::HeadBranch(ctx, folder);
  if (!branch.ok()) {
    logging::Debug("core: reading the branch failed",
                   {{"path", folder}, {"error", branch.error()}});
    return workstream;
  }
  domain::Workstream refreshed = workstream;
  refreshed.branch = *branch;
  // The name follows only while it still equals the recorded given name. A user rename such as
  // "mine" stops the following, while the branch field still updates. An empty branch or an empty
  // given name never renames.
  if (!branch->empty() && !creator.given_name.empty() && workstream.name == creator.given_name) {
    refreshed.name = *branch;
    creator.given_name = *branch;
    refreshed.creator_data = MarshalCreatorData(creator);
  }
  return refreshed;
}

base::Result<std::vector<Folder>> Core::ListFolders(const base::Context& ctx,
                                                    const ProjectRef& project) {
  if (!project.git_backed) {
    return base::Errorf("project %q is not a git repository", project.path);
  }
  // With a deadline on ctx, a cancellable child context is made; otherwise CaptureContext supplies
  // the context and its cancel. In both cases cancel runs as soon as the listing returns.
  auto [listing, cancel] = ctx.Deadline() != base::Clock::time_point::max() ? base::WithCancel(ctx)
                                                                            : CaptureContext(ctx);
  base::Result<std::vector<git::LinkedWorktree>> linked =
      git::LinkedWorktrees(listing, project.path);
  cancel();
  if (!linked.ok()) return linked.error();
  std::vector<Folder> folders;
  folders.reserve(linked->size());
  for (const git::LinkedWorktree& w : *linked) {
    // The listing's deleted flag becomes Folder::gone; path, branch and missing are copied as they
    // come.
    folders.push_back({w.path, w.branch, w.missing, w.deleted});
  }
  return folders;
}

// A folder counts as in use when the caller lists it or when this Core holds a claim on it, for
// example a create in flight.
provider::Survey Core::Survey(const ProjectRef&, const std::vector<Folder>& folders,
                              const std::vector<domain::Workstream>& workstreams,
                              const std::vector<std::string>& claimed) {
  const std::set<std::string> own = Claimed();
  FolderSet in_use({claimed, std::vector<std::string>(own.begin(), own.end())});
  FolderSet listed;
  provider::Survey survey;
  for (const Folder& folder : folders) {
    // A gone folder is neither offered nor listed, so its worktree workstream is reported
    // vanished.
    if (folder.gone) continue;
    listed.Add(folder.path);
    // A missing folder, such as one on an unmounted volume, is still listed so its workstream
    // stays, but it is offered to nobody.
    if (folder.missing || in_use.Has(folder.path)) continue;
    domain::UntrackedWorktree untracked;
    untracked.name = CoreWorkstreamName(folder.path, folder.branch);
    untracked.branch = folder.branch;
    untracked.path = folder.path;
    survey.untracked.push_back(std::move(untracked));
  }
  for (const domain::Workstream& w : workstreams) {
    // Only core workstreams that are fully created and recorded as worktrees can vanish. In-place
    // and copy workstreams, and ids with the creating prefix, are never reported.
    if (w.provider != kCoreProviderID || w.id.starts_with(domain::kCreatingPrefix)) continue;
    if (ParseCreatorData(w.creator_data).strategy != ws::kStrategyWorktree) continue;
    if (!listed.Has(w.working_dir)) survey.vanished.push_back(w.id);
  }
  return survey;
}

// Names are tried in order: folder.name, then name-2, name-3 and so on, each capped by
// CapWithSuffix, until name_taken accepts one. A null name_taken keeps the first name. The empty
// given name means Refresh never renames a tracked worktree.
domain::Workstream Core::TrackFolder(const domain::UntrackedWorktree& folder,
                                     const std::function<bool(std::string_view name)>& name_taken) {
  std::string name = folder.name;
  for (int n = 2; name_taken && name_taken(name); ++n) {
    name = CapWithSuffix(folder.name, "-" + std::to_string(n));
  }
  domain::Workstream tracked;
  tracked.name = std::move(name);
  tracked.strategy_id = std::string(ws::kStrategyWorktree);
  tracked.branch = folder.branch;
  tracked.working_dir = folder.path;
  tracked.creator_data = MarshalCreatorData({std::string(ws::kStrategyWorktree), ""});
  return tracked;
}

}  // namespace tv::provider
