#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonutil.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/domain.h"
#include "provider/contract.h"
#include "provider/helpers.h"

namespace tv::provider {

// kCoreProviderID is the ID of the built-in workstream provider.
inline constexpr std::string_view kCoreProviderID = "core";
// kMaxNameBytes caps derived branch names and managed folder names.
inline constexpr size_t kMaxNameBytes = 64;
// kSuggestTimeout bounds the ref listing behind the create form: some ten
// git runs, which a loaded machine can take seconds to start; cut short, the
// form offers no refs and no default base ref.
inline constexpr base::Duration kSuggestTimeout = std::chrono::seconds(10);

// CoreConfig is a create configuration as the core provider reads it.
struct CoreConfig {
  std::string strategy;  // "in-place", "worktree", "copy" or whatever was sent
  std::string branch;    // worktree only
  std::string base_ref;  // worktree only
  std::string dest_dir;  // "path", raw text
};

// ParseCoreConfig reads {"strategy", "branch", "baseRef", "path"}. A missing
// or empty strategy is "worktree" for a git-backed project, else "in-place";
// branch and base ref are kept only for "worktree". A configuration that is
// empty or does not decode as that object gives the default strategy alone.
CoreConfig ParseCoreConfig(const base::RawJson& config, bool git_backed);

// CoreCreatorData is what the core provider keeps on each of its workstreams.
struct CoreCreatorData {
  std::string strategy;
  std::string given_name;  // the name that follows the branch; "" when none
};
// ParseCreatorData gives empty fields for absent or undecodable data.
CoreCreatorData ParseCreatorData(const base::RawJson& data);
// MarshalCreatorData writes {"strategy", "givenName"}, the latter left out when empty.
base::RawJson MarshalCreatorData(const CoreCreatorData& data);

// Name helpers. CapName cuts a name longer than limit bytes at limit, or at
// its last "-" or "/" within limit + 1 bytes when that lies past limit / 2,
// and trims trailing ".", "-", "/", "_"; a cut never splits a UTF-8 sequence.
std::string CapName(std::string_view name, size_t limit);
// CapWithSuffix is CapName(name, 64 - suffix length) followed by suffix.
std::string CapWithSuffix(std::string_view name, std::string_view suffix);
// DirName is the branch form of text with every "/" made "-".
std::string DirName(std::string_view text);
// BranchFromName is the branch form of a workstream name, capped at 64 bytes
// with its trailing number ("-12") kept.
std::string BranchFromName(std::string_view name);
// CoreWorkstreamName is branch when set, else the project folder's last
// element ("workstream" for "", "." or "/").
std::string CoreWorkstreamName(std::string_view project_dir, std::string_view branch);

// DefaultWorkstreamsRoot is the data directory's "workstreams" folder.
base::Result<std::string> DefaultWorkstreamsRoot();
// GenerateWorkstreamID is "ws-" and 16 lower-case hex digits.
base::Result<std::string> GenerateWorkstreamID();

// Core is the built-in workstream provider "core": in-place workstreams in the
// project folder, git worktrees on branches of their own and copies of the
// project folder, placed in managed folders under the workstreams root unless
// the create names a destination. Safe for concurrent use: the claim set is
// its only shared state.
class Core final : public WorkstreamProvider,
                   public SettingsHolder,
                   public FolderSurveyor,
                   public Refresher,
                   public DraftResolver,
                   public ConfigValidator,
                   public StrategyTeller,
                   public ValidationSchemer {
 public:
  // root is the default workstreams root, used while no location is configured.
  explicit Core(std::string root);

  std::string ID() const override;
  std::string Label() const override;
  base::Result<bool> Available(const base::Context& ctx) override;
  bool CanCreate(const base::Context& ctx, const ProjectRef& project) override;
  // Schema is the create form with ref suggestions listed within 2 seconds;
  // it never fails.
  base::RawJson Schema(const base::Context& ctx, const ProjectRef& project) override;
  // ValidationSchema is the form without suggestions, run without git, which
  // always accepts "in-place".
  base::RawJson ValidationSchema(const base::Context& ctx, const ProjectRef& project) override;
  std::string CreateStrategy(const CreateRequest& request) override;
  // ValidateCreate gathers every field's refusal into one ValidationError.
  base::Error ValidateCreate(const base::Context& ctx, const CreateRequest& request) override;
  provider::Draft ResolveDraft(const base::Context& ctx, const CreateRequest& request) override;
  // Create claims the destination, makes it, and hands the claim's release to
  // request.hold_claim (or runs it) on every way out.
  base::Result<domain::Workstream> Create(const base::Context& ctx,
                                          const CreateRequest& request) override;
  // Remove discards the folder by the strategy in the creator data; nothing
  // with keep_files, for "in-place" or without creator data.
  base::Error Remove(const base::Context& ctx, const ProjectRef& project,
                     const domain::Workstream& workstream, const RemoveOptions& options) override;

  void SetSettings(std::shared_ptr<settings::Store> settings) override;
  base::Duration RefreshInterval() const override;
  // Refresh brings the branch up to date, and a name that follows its branch
  // with it; a branch that cannot be read leaves the workstream as it was.
  domain::Workstream Refresh(const base::Context& ctx, const ProjectRef& project,
                             const domain::Workstream& workstream) override;

  base::Result<std::vector<Folder>> ListFolders(const base::Context& ctx,
                                                const ProjectRef& project) override;
  provider::Survey Survey(const ProjectRef& project, const std::vector<Folder>& folders,
                          const std::vector<domain::Workstream>& workstreams,
                          const std::vector<std::string>& claimed) override;
  domain::Workstream TrackFolder(
      const domain::UntrackedWorktree& folder,
      const std::function<bool(std::string_view name)>& name_taken) override;

  // ResolveRoot is the workstreams root for a project: the configured
  // location (relative to the project folder unless anchored at "~" or "/"),
  // else the default root.
  base::Result<std::string> ResolveRoot(std::string_view project_dir) const;
  // ConfiguredLocation is "workstreams.location", trimmed; "" without settings.
  std::string ConfiguredLocation() const;
  // ManagedDir proposes the first free managed folder under root for name;
  // free means absent on disk (links included) and not claimed.
  std::string ManagedDir(std::string_view root, std::string_view project_dir,
                         std::string_view name) const;
  // ClaimDir claims dir for a create in flight; the release gives it up. A
  // folder claimed already stays with its first claimer (the release does
  // nothing).
  std::function<void()> ClaimDir(const std::string& dir);
  // ClaimManagedDir picks and claims the first free managed folder.
  std::pair<std::string, std::function<void()>> ClaimManagedDir(std::string_view root,
                                                                std::string_view project_dir,
                                                                std::string_view name);
  // Claimed is a copy of the claim set.
  std::set<std::string> Claimed() const;

 private:
  std::pair<std::string, std::string> NameAndBranch(const base::Context& ctx,
                                                    const CreateRequest& request,
                                                    std::string_view strategy,
                                                    std::string branch) const;
  bool NameFree(const base::Context& ctx, const CreateRequest& request, const std::string& name,
                bool names_branch) const;
  // FirstFreeDir is ManagedDir's folder; with claim it is claimed too (the
  // function gives it up), else the function is empty.
  std::pair<std::string, std::function<void()>> FirstFreeDir(std::string_view root,
                                                             std::string_view project_dir,
                                                             std::string_view name,
                                                             bool claim) const;

  const std::string root_;

  mutable std::mutex location_mu_;
  std::function<std::string()> location_;  // guarded by location_mu_; empty until SetSettings

  mutable std::mutex claim_mu_;
  mutable std::set<std::string> claimed_;  // guarded by claim_mu_
};

// NewCore makes the core provider with the default workstreams root, or
// $TMPDIR (else /tmp)/tessavine/workstreams when the data directory is unknown.
std::shared_ptr<Core> NewCore();

}  // namespace tv::provider
