#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/domain.h"
#include "provider/contract.h"
#include "provider/helpers.h"
#include "provider/registry.h"

namespace tv::store {
class Store;
}

namespace tv::provider {

// kRefreshFallback is the watch-loop period of a refreshing workstream
// provider while its own interval is not positive.
inline constexpr base::Duration kRefreshFallback = std::chrono::seconds(2);
// kCreateCheckTimeout bounds the fresh listings behind an adoption check.
inline constexpr base::Duration kCreateCheckTimeout = std::chrono::seconds(5);
// kRediscoverAfter is how long after a pass could not read a session
// provider's sessions the loop asks it again: the change that marked it
// may be one its watch never reports twice.
inline constexpr base::Duration kRediscoverAfter = std::chrono::seconds(3);

// DirtySet is what a pass asks about: every provider, or the listed IDs.
struct DirtySet {
  bool all = false;
  std::optional<std::set<std::string>> ids;  // absent until the first mark
  bool Has(std::string_view id) const;
  bool Empty() const { return !all && (!ids || ids->empty()); }
  static DirtySet Everything() { return DirtySet{true, std::nullopt}; }
};

// FolderListing is one surveyor's list of a project's folders and the time
// the listing call began.
struct FolderListing {
  std::vector<Folder> folders;
  std::optional<base::Time> taken_at;
};

struct SurveyorListing {
  std::shared_ptr<FolderSurveyor> surveyor;
  FolderListing listing;
};

// UntrackedSuggestion is one suggestion with the surveyor that can adopt it.
struct UntrackedSuggestion {
  std::shared_ptr<FolderSurveyor> surveyor;
  domain::UntrackedWorktree folder;
};

// FolderSurvey is the survey of one pass.
struct FolderSurvey {
  std::vector<domain::UntrackedWorktree> untracked;
  std::set<std::string> vanished;
  bool stale = false;  // a listing older than a workstream called it gone
};

// ListingCache keeps the newest folder listing per (surveyor, project) and
// whether the last attempt failed. Its mutex is never held across a call out.
class ListingCache {
 public:
  using Key = std::pair<std::string, std::string>;  // provider ID, project ID
  // Get: a listing only when one ever succeeded.
  std::optional<FolderListing> Get(const Key& key) const;
  // Put keeps the listing only when it began after the stored one; it
  // always ends a failure streak.
  void Put(const Key& key, FolderListing listing);
  // Fail marks the key failing; true when this failure starts a streak.
  bool Fail(const Key& key);
  void Forget(std::string_view project_id);
  void Retain(const std::vector<domain::Project>& projects);

 private:
  struct Entry {
    FolderListing listing;
    bool failing = false;
  };
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;  // guarded by mu_
};

// ClaimIndex tells which projects claim a folder (ClaimedFolders), comparing
// folders by real path. It reads the projects on first use only, so that a
// pass over every project reads and resolves them once. Used by one thread.
class ClaimIndex {
 public:
  explicit ClaimIndex(std::function<std::vector<domain::Project>()> read)
      : read_(std::move(read)) {}
  // ClaimedByOthers: a project other than project_id claims folder.
  bool ClaimedByOthers(const std::string& folder, std::string_view project_id);

 private:
  std::function<std::vector<domain::Project>()> read_;
  bool built_ = false;
  FolderSet folders_;
  std::map<std::string, std::set<std::string>> claimants_;  // real path to project IDs
};

// Sweep is what the passes of one reconcile share, found out once: which
// projects claim which folders.
struct Sweep {
  explicit Sweep(std::function<std::vector<domain::Project>()> read) : claims(std::move(read)) {}
  ClaimIndex claims;
};

// Reconciler keeps the project store in step with what the providers report:
// passes per project, started by dirty marks, its own loop, and synchronous
// calls of the Service. Passes of one project never overlap.
class Reconciler final : public Sink, public std::enable_shared_from_this<Reconciler> {
 public:
  using AnnotateFunc =
      std::function<void(std::string_view project_id, std::vector<domain::Workstream>& list)>;
  using RetireFunc = std::function<void(const base::Context& ctx, const WorkstreamRef& ref)>;

  // poll is the period of an unconditional full pass; 0 or less means none.
  Reconciler(std::shared_ptr<store::Store> store, std::shared_ptr<Registry> registry,
             base::Duration poll);

  // Set before Run; not changed afterwards.
  void SetAnnotate(AnnotateFunc annotate) { annotate_ = std::move(annotate); }
  void SetRetire(RetireFunc retire) { retire_ = std::move(retire); }

  // Changed marks everything dirty.
  void Changed() override;
  // MarkDirty marks one provider ("" for all) and leaves a token; never blocks.
  void MarkDirty(std::string_view id);
  DirtySet TakeDirty();
  // RediscoverLater marks the session provider id dirty again
  // kRediscoverAfter from now (Run's loop does), unless a mark is already
  // due for it; never blocks.
  void RediscoverLater(std::string_view id);

  // Run starts the watch tasks, runs one full pass, then one per token (and
  // per poll tick; a rediscovery that comes due leaves a token) until ctx
  // ends; its tasks end with it.
  void Run(const base::Context& ctx);
  // Reconcile is a full pass over every project, on the caller's thread.
  void Reconcile(const base::Context& ctx);
  void ReconcileOnly(const base::Context& ctx, const DirtySet& only);
  // ReconcileProject: the store's error for an unknown project (no pass),
  // otherwise a full pass of the project that began after the call, done
  // when it returns. Calls made while such a pass runs share the next one.
  base::Error ReconcileProject(const base::Context& ctx, std::string_view project_id);

  // Resurvey marks every folder-surveying workstream provider dirty.
  void Resurvey();
  void ForgetProject(std::string_view project_id);
  void ForgetFolders(std::string_view project_id);

  // Untracked lists the project's folders afresh (5 s at most) and gives the
  // untracked worktrees no workstream claims.
  base::Result<std::vector<UntrackedSuggestion>> Untracked(const base::Context& ctx,
                                                           const domain::Project& project);

  // FoldersChanged lists every git-backed project afresh with the surveyor;
  // true when any listing is new or differs from the cached one.
  bool FoldersChanged(const base::Context& ctx, const std::vector<domain::Project>& projects,
                      const std::shared_ptr<FolderSurveyor>& surveyor, std::string_view id);
  // BranchMoved refreshes the provider's workstreams until one shows a new branch.
  bool BranchMoved(const base::Context& ctx, const std::vector<domain::Project>& projects,
                   std::string_view provider_id, Refresher& refresher);

  // FirstSeen is a copy of the first-sighting times of a project (tests).
  std::map<std::string, base::Time> FirstSeen(std::string_view project_id);
  // ProjectCallsAsked counts the project's ReconcileProject calls so far (tests).
  uint64_t ProjectCallsAsked(std::string_view project_id);

 private:
  struct ProjectState {
    std::mutex pass_lock;
    std::map<std::string, base::Time> first_seen;  // guarded by pass_lock
    // ReconcileProject's calls: asked counts them, served is the last one
    // a finished pass began after, err that pass's result.
    std::mutex sync_mu;
    std::condition_variable_any sync_cv;
    uint64_t sync_asked = 0;   // guarded by sync_mu
    uint64_t sync_served = 0;  // guarded by sync_mu
    bool sync_running = false;  // guarded by sync_mu
    base::Error sync_err;       // guarded by sync_mu
    std::map<std::string, base::Time> Sight(const std::vector<domain::Workstream>& workstreams);
  };
  using Lister = std::function<base::Result<FolderListing>(
      const base::Context&, const ProjectRef&, const std::shared_ptr<FolderSurveyor>&,
      const std::string& id)>;

  std::shared_ptr<ProjectState> State(std::string_view project_id);
  void ForgetState(std::string_view project_id, const std::shared_ptr<ProjectState>& state);
  base::Error ReconcileProjectNow(const base::Context& ctx, std::string_view project_id,
                                  const std::shared_ptr<ProjectState>& state);
  void ReconcileProjectOnly(const base::Context& ctx, const ProjectRef& project,
                            const DirtySet& only, Sweep& sweep);
  std::vector<std::string> ProjectPass(const base::Context& ctx, const ProjectRef& project,
                                       const DirtySet& only,
                                       const std::vector<SurveyorListing>& listings,
                                       const base::Error& list_err, Sweep& sweep);
  base::Result<FolderListing> List(const base::Context& ctx, const ProjectRef& project,
                                   const std::shared_ptr<FolderSurveyor>& surveyor,
                                   const std::string& id);
  base::Result<FolderListing> Listing(const base::Context& ctx, const ProjectRef& project,
                                      const std::shared_ptr<FolderSurveyor>& surveyor,
                                      const std::string& id);
  base::Result<std::vector<SurveyorListing>> Listings(const base::Context& ctx,
                                                      const ProjectRef& project,
                                                      const Lister& list);
  FolderSurvey SurveyFolders(const std::vector<SurveyorListing>& listings,
                             const ProjectRef& project,
                             const std::vector<domain::Workstream>& workstreams,
                             const std::vector<std::string>& claimed,
                             const std::map<std::string, base::Time>& first_seen);
  void Refresh(const base::Context& ctx, const ProjectRef& project,
               std::vector<domain::Workstream>& workstreams);

  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<Registry> registry_;
  const base::Duration poll_;
  const base::Duration refresh_every_ = kRefreshFallback;
  AnnotateFunc annotate_;
  RetireFunc retire_;

  // TakeDueLocked moves the marks due by now from rediscover_ to dirty_,
  // leaving a token; it gives the time the next one is due (max: none).
  std::chrono::steady_clock::time_point TakeDueLocked();

  std::mutex dirty_mu_;
  std::condition_variable_any trigger_cv_;
  bool token_ = false;  // guarded by dirty_mu_; the trigger of capacity 1
  DirtySet dirty_;      // guarded by dirty_mu_
  // Providers whose sessions a pass could not read, and when to ask again.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>
      rediscover_;               // guarded by dirty_mu_
  bool rediscover_new_ = false;  // guarded by dirty_mu_: Run's wait must look again

  std::mutex projects_mu_;
  std::map<std::string, std::shared_ptr<ProjectState>, std::less<>> projects_;  // guarded

  ListingCache cached_listings_;
};

// ProjectRefOf is the reference passes and listings use.
ProjectRef ProjectRefOf(const domain::Project& project);
// AdoptedWorkstreamID is "disc-" and the first 8 bytes of SHA-1 of dir as hex.
std::string AdoptedWorkstreamID(std::string_view dir);
// ClaimedFolders: every project's folder, then the folders of its workstreams
// that are neither placeholders nor adopted.
std::vector<std::string> ClaimedFolders(const std::vector<domain::Project>& projects);
// AppendClaimedFolders appends those of one project to out.
void AppendClaimedFolders(const domain::Project& project, std::vector<std::string>& out);
// UnclaimedSuggestions keeps the stored suggestions whose folder is not
// claimed, without their sessions.
std::vector<domain::UntrackedWorktree> UnclaimedSuggestions(
    const std::vector<domain::UntrackedWorktree>& stored, const std::vector<std::string>& claimed);

}  // namespace tv::provider
