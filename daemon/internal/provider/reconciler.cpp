/*
 * Keeps each project's stored workstreams in step with what the session providers discover and
 * what the folder surveyors list. Marks (MarkDirty, Changed, RediscoverLater) set a token under
 * dirty_mu_ and wake Run's loop, which reconciles the dirty providers, or everything on each poll
 * tick; watcher and refresher tasks started by Run feed those marks. A project pass discovers
 * sessions, takes folder listings through the ListingCache, surveys folders, places sessions under
 * suggestions, owning workstreams or new adopted ones, refreshes them and replaces the projection
 * in the store. It returns the IDs whose folder vanished, for retire_. Per-project ProjectState
 * serializes passes through pass_lock and folds bursts of ReconcileProject calls together with
 * tickets.
 */
#include "provider/reconciler.h"

#include <utility>

#include "base/crypto.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/task.h"
#include "logging/log.h"
#include "provider/errors.h"
#include "provider/helpers.h"
#include "store/store.h"

namespace tv::provider {
namespace {

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool IsPlaceholder(const domain::Workstream& w) { return HasPrefix(w.id, domain::kCreatingPrefix); }
// Adopted IDs are recognised by the prefix that AdoptedWorkstreamID writes, so the two must change
// together.
bool IsAdopted(const domain::Workstream& w) { return HasPrefix(w.id, "disc-"); }

// Discovery is what the pass learnt from the session providers.
struct Discovery {
  // One FolderSet turns every working dir into a key; HideUnderSuggestions and MergeWorkstreams
  // reuse it through found.folders, so all keys of a pass agree.
  FolderSet folders;
  // Sessions whose dir gives no key are filed under the empty key, which no suggestion, owner or
  // adopted workstream takes.
  std::map<std::string, std::vector<domain::Session>> sessions;  // by folder key
  // The first cleaned dir reported for a key names the folder of a workstream adopted for it;
  // later reports for the same key are ignored.
  std::map<std::string, std::string> reported_dirs;               // key: cleaned first dir
  // Providers read this pass; their stored sessions are replaced by what they found rather than
  // kept.
  std::set<std::string> refreshed;
  // Sessions found under a folder key; stored copies with these IDs are dropped even when their
  // provider was not refreshed.
  std::set<std::string> superseded;
  // Each is queued through RediscoverLater by the pass, since the mark that asked for it is
  // already spent.
  std::set<std::string> unread;  // providers whose discovery failed
};

}  // namespace

// An absent ids set matches nothing unless all is set.
bool DirtySet::Has(std::string_view id) const {
  return all || (ids && ids->contains(std::string(id)));
}

// ---------------------------------------------------------------------------
// Listing cache.

std::optional<FolderListing> ListingCache::Get(const Key& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // An entry made only by Fail has no listing yet and counts as absent.
  if (it == entries_.end() || !it->second.listing.taken_at) return std::nullopt;
  return it->second.listing;
}

// Keeps whichever listing was taken later, so a slow read that finishes after a newer one cannot
// roll the cache back; either way the entry's failing streak ends.
void ListingCache::Put(const Key& key, FolderListing listing) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[key];
  if (!e.listing.taken_at || (listing.taken_at && *listing.taken_at > *e.listing.taken_at)) {
    e.listing = std::move(listing);
  }
  e.failing = false;
}

// Returns true only on the first failure of a streak, so the caller warns once and logs repeats at
// debug level until a Put resets it.
bool ListingCache::Fail(const Key& key) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[key];
  const bool starts = !e.failing;
  e.failing = true;
  return starts;
}

// Drops the project's entries for every provider; the key's second half is the project ID.
void ListingCache::Forget(std::string_view project_id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.second == project_id; });
}

// Keeps only entries whose project is still in the list, so removed projects stop holding
// listings.
void ListingCache::Retain(const std::vector<domain::Project>& projects) {
  std::set<std::string> keep;
  for (const domain::Project& p : projects) keep.insert(p.id);
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return !keep.contains(kv.first.second); });
}

// ---------------------------------------------------------------------------
// Free helpers.

ProjectRef ProjectRefOf(const domain::Project& project) {
  return ProjectRef{project.id, project.path, project.git_backed, false};
}

// The ID depends only on dir, so the same folder gives the same adopted ID on every pass; dirs
// that differ only in spelling give different IDs, which is why Discover cleans them first.
std::string AdoptedWorkstreamID(std::string_view dir) {
  return "disc-" + base::SHA1Hex(dir).substr(0, 16);
}

// Placeholders and adopted workstreams claim nothing, so an adopted one can give its folder up to
// a suggestion.
void AppendClaimedFolders(const domain::Project& project, std::vector<std::string>& out) {
  out.push_back(project.path);
  for (const domain::Workstream& w : project.workstreams) {
    if (w.working_dir.empty() || IsPlaceholder(w) || IsAdopted(w)) continue;
    out.push_back(w.working_dir);
  }
}

std::vector<std::string> ClaimedFolders(const std::vector<domain::Project>& projects) {
  std::vector<std::string> out;
  for (const domain::Project& p : projects) AppendClaimedFolders(p, out);
  return out;
}

// The index is built once, on first use, from read_(), keyed by real path so that symlinked
// spellings meet. For project A: claimants {A} gives false, {B} gives true, and {A, B} gives true
// because the size exceeds one.
bool ClaimIndex::ClaimedByOthers(const std::string& folder, std::string_view project_id) {
  if (!built_) {
    built_ = true;
    std::vector<std::string> claimed;
    for (const domain::Project& p : read_()) {
      claimed.clear();
      AppendClaimedFolders(p, claimed);
      for (const std::string& f : claimed) claimants_[folders_.RealPath(f)].insert(p.id);
    }
  }
  auto it = claimants_.find(folders_.RealPath(folder));
  if (it == claimants_.end()) return false;
  return it->second.size() > 1 || *it->second.begin() != project_id;
}

// Used when listing failed: keeps stored suggestions that nobody claims now, copying only name,
// branch and path; their sessions come back through HideUnderSuggestions, which reads the stored
// ones.
std::vector<domain::UntrackedWorktree> UnclaimedSuggestions(
    const std::vector<domain::UntrackedWorktree>& stored, const std::vector<std::string>& claimed) {
  FolderSet set({claimed});
  std::vector<domain::UntrackedWorktree> out;
  for (const domain::UntrackedWorktree& u : stored) {
    if (set.Has(u.path)) continue;
    domain::UntrackedWorktree copy;
    copy.name = u.name;
    copy.branch = u.branch;
    copy.path = u.path;
    out.push_back(std::move(copy));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Marks and the loop.

Reconciler::Reconciler(std::shared_ptr<store::Store> store, std::shared_ptr<Registry> registry,
                       base::Duration poll)
    : store_(std::move(store)), registry_(std::move(registry)), poll_(poll) {}

// The empty ID means every provider.
void Reconciler::Changed() { MarkDirty(""); }

// token_ is a flag, not a count, so any number of marks before the loop wakes cost a single pass.
void Reconciler::MarkDirty(std::string_view id) {
  {
    std::lock_guard lock(dirty_mu_);
    if (id.empty()) {
      dirty_.all = true;
    } else {
      if (!dirty_.ids) dirty_.ids.emplace();
      dirty_.ids->insert(std::string(id));
    }
    token_ = true;  // a token already waiting absorbs this one
  }
  trigger_cv_.notify_all();
}

// Leaves an empty set behind, so marks made during the pass collect for the next one.
DirtySet Reconciler::TakeDirty() {
  std::lock_guard lock(dirty_mu_);
  return std::exchange(dirty_, DirtySet{});
}

// The first request fixes the due time; repeats before it fires do not push it later.
// rediscover_new_ wakes the loop so it can recompute its wake time.
void Reconciler::RediscoverLater(std::string_view id) {
  {
    std::lock_guard lock(dirty_mu_);
    auto due = std::chrono::steady_clock::now() + kRediscoverAfter;
    if (!rediscover_.try_emplace(std::string(id), due).second) return;
    rediscover_new_ = true;
  }
  trigger_cv_.notify_all();
}

// Caller holds dirty_mu_. Due entries move into the dirty IDs and set the token; the rest stay,
// and the earliest of their times is returned, or time_point::max() when none remain.
std::chrono::steady_clock::time_point Reconciler::TakeDueLocked() {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point now = Steady::now();
  Steady::time_point next = Steady::time_point::max();
  for (auto it = rediscover_.begin(); it != rediscover_.end();) {
    if (it->second > now) {
      next = std::min(next, it->second);
      ++it;
      continue;
    }
    if (!dirty_.ids) dirty_.ids.emplace();
    dirty_.ids->insert(it->first);
    token_ = true;
    it = rediscover_.erase(it);
  }
  // The returned time covers every entry now held, so the loop need not wake for them again.
  rediscover_new_ = false;
  return next;
}

namespace {

// WatcherSink marks one provider dirty. It holds the Reconciler weakly, so a
// provider that keeps its sink longer never keeps the Reconciler alive.
class WatcherSink final : public Sink {
 public:
  WatcherSink(std::weak_ptr<Reconciler> r, std::string id) : r_(std::move(r)), id_(std::move(id)) {}
  void Changed() override {
    if (auto r = r_.lock()) r->MarkDirty(id_);
  }

 private:
  std::weak_ptr<Reconciler> r_;
  std::string id_;
};

}  // namespace

// Starts one watch task per session provider that is a Watcher and one refresh loop per workstream
// provider that is a Refresher, each marking its own provider's ID, then runs a full pass and
// waits for marks, due rediscoveries and poll ticks until ctx ends.
void Reconciler::Run(const base::Context& ctx) {
  base::TaskGroup tasks(ctx);
  std::weak_ptr<Reconciler> self = weak_from_this();
  for (const SessionProviderPtr& p : registry_->SessionProviders()) {
    auto watcher = std::dynamic_pointer_cast<Watcher>(p);
    if (!watcher) continue;
    auto sink = std::make_shared<WatcherSink>(self, p->ID());
    tasks.Go("watch", [watcher, sink](const base::Context& c) { watcher->Watch(c, sink); });
  }
  for (const WorkstreamProviderPtr& p : registry_->WorkstreamProviders()) {
    auto refresher = std::dynamic_pointer_cast<Refresher>(p);
    if (!refresher) continue;
    auto surveyor = std::dynamic_pointer_cast<FolderSurveyor>(p);
    auto sink = std::make_shared<WatcherSink>(self, p->ID());
    const std::string id = p->ID();
    // The refresh task holds the Reconciler strongly; this holds because Run cancels and waits for
    // every task before it returns.
    std::shared_ptr<Reconciler> r = shared_from_this();
    tasks.Go("refresh", [r, refresher, surveyor, sink, id](const base::Context& c) {
      WatchLoop(
          c, *sink, [refresher] { return refresher->RefreshInterval(); }, r->refresh_every_,
          [&](const base::Context& lc) {
            std::vector<domain::Project> projects = r->store_->Projects();
            bool changed = false;
            // Both checks see the same projects snapshot; the closure reports whether either saw a
            // change.
            if (surveyor) changed = r->FoldersChanged(lc, projects, surveyor, id);
            // Run even after a folder change, so branch moves are seen too.
            if (r->BranchMoved(lc, projects, id, *refresher)) changed = true;
            return changed;
          });
    });
  }

  // The first full pass runs before any wait, so the projection is current from the start.
  ReconcileOnly(ctx, DirtySet::Everything());
  using Steady = std::chrono::steady_clock;
  Steady::time_point next_tick = Steady::now() + poll_;
  while (!ctx.Done()) {
    bool token = false;
    {
      std::unique_lock lock(dirty_mu_);
      Steady::time_point wake = TakeDueLocked();
      // A poll_ of zero or less turns the timed full pass off, leaving marks and rediscoveries as
      // the only triggers.
      if (poll_ > base::Duration::zero()) wake = std::min(wake, next_tick);
      // A new rediscovery wakes the loop without a token only so the wake time is recomputed to
      // include it.
      auto ready = [&] { return token_ || rediscover_new_; };
      if (wake != Steady::time_point::max()) {
        base::Duration wait = wake - Steady::now();
        // A wake time already past becomes a zero wait.
        if (wait < base::Duration::zero()) wait = base::Duration::zero();
        ctx.WaitFor(trigger_cv_, lock, wait, ready);
      } else {
        ctx.Wait(trigger_cv_, lock, ready);
      }
      // Moves entries that fell due during the wait into the dirty set before the token is read,
      // so they join this pass.
      TakeDueLocked();
      token = std::exchange(token_, false);
    }
    if (ctx.Done()) break;
    if (token) {
      ReconcileOnly(ctx, TakeDirty());
    } else if (poll_ > base::Duration::zero() && Steady::now() >= next_tick) {
      next_tick = Steady::now() + poll_;
      ReconcileOnly(ctx, DirtySet::Everything());
    }
  }
  tasks.Cancel();
  tasks.Wait();
}

void Reconciler::Reconcile(const base::Context& ctx) { ReconcileOnly(ctx, DirtySet::Everything()); }

// One projects snapshot feeds a single Sweep (one claim index) and one store batch for the whole
// pass; an unsaved write is retried only after the batch closes.
void Reconciler::ReconcileOnly(const base::Context& ctx, const DirtySet& only) {
  if (only.Empty()) return;
  const std::vector<domain::Project> projects = store_->Projects();
  {
    // Per project, reading every project's folders and saving and publishing
    // the whole tree would make a pass cost the square of the projects.
    Sweep sweep([&projects] { return projects; });
    store::Store::Batch batch(*store_);
    for (const domain::Project& p : projects) {
      ReconcileProjectOnly(ctx, ProjectRefOf(p), only, sweep);
    }
  }
  store_->RetryUnsavedWrite();
}

// Callers take rising tickets and any pass that starts after a ticket serves it. With A running
// ticket 1, B (2) and C (3) wait; when A ends, B runs serving 3, since sync_asked is 3 then, and C
// returns B's result without a pass.
base::Error Reconciler::ReconcileProject(const base::Context& ctx, std::string_view project_id) {
  std::shared_ptr<ProjectState> state = State(project_id);
  std::unique_lock lock(state->sync_mu);
  // Any pass that starts after this call serves it: a burst of creates
  // costs two passes of the project, not one each.
  const uint64_t ticket = ++state->sync_asked;
  for (;;) {
    if (state->sync_served >= ticket) return state->sync_err;
    if (!state->sync_running) break;
    // A cancelled wait returns ctx's error and leaves the ticket unserved.
    if (!ctx.Wait(state->sync_cv, lock, [&] { return !state->sync_running; })) return ctx.Err();
  }
  state->sync_running = true;
  // Every ticket taken so far was asked before this pass reads the store, so the pass may answer
  // all of them.
  const uint64_t serving = state->sync_asked;
  lock.unlock();
  base::Error err = ReconcileProjectNow(ctx, project_id, state);
  lock.lock();
  state->sync_running = false;
  // A pass cut short serves nobody else: the next caller runs its own.
  if (!ctx.Done()) {
    state->sync_served = serving;
    state->sync_err = err;
  }
  state->sync_cv.notify_all();
  return err;
}

base::Error Reconciler::ReconcileProjectNow(const base::Context& ctx, std::string_view project_id,
                                            const std::shared_ptr<ProjectState>& state) {
  // A project the store no longer has loses its state and cached listings, and the store's error
  // is returned.
  base::Result<domain::Project> p = store_->Project(project_id);
  if (!p.ok()) {
    ForgetState(project_id, state);
    return p.error();
  }
  // Reads the projects afresh for claims, since this path has no snapshot of its own.
  Sweep sweep([this] { return store_->Projects(); });
  ReconcileProjectOnly(ctx, ProjectRefOf(*p), DirtySet::Everything(), sweep);
  return {};
}

// A listing failure does not stop the pass: it runs with no listings and list_err, and falls back
// to the stored suggestions.
void Reconciler::ReconcileProjectOnly(const base::Context& ctx, const ProjectRef& project,
                                      const DirtySet& only, Sweep& sweep) {
  base::Error list_err;
  std::vector<SurveyorListing> listings;
  base::Result<std::vector<SurveyorListing>> got = Listings(
      ctx, project,
      [this](const base::Context& c, const ProjectRef& pr,
             const std::shared_ptr<FolderSurveyor>& s,
             const std::string& id) { return Listing(c, pr, s, id); });
  if (got.ok()) {
    listings = std::move(*got);
  } else {
    list_err = got.error();
  }
  std::vector<std::string> vanished = ProjectPass(ctx, project, only, listings, list_err, sweep);
  // Vanished workstreams are handed on only when a retire_ callback is set.
  if (!retire_) return;
  for (const std::string& id : vanished) retire_(ctx, WorkstreamRef{project.id, id});
}

// Any non-empty dirty set makes the loop pass over every project, so marking each surveyor's ID is
// enough to survey them all.
void Reconciler::Resurvey() {
  for (const WorkstreamProviderPtr& p : registry_->WorkstreamProviders()) {
    if (std::dynamic_pointer_cast<FolderSurveyor>(p)) MarkDirty(p->ID());
  }
}

// Created on first request; the shared_ptr keeps a state alive for its holders after it leaves the
// map.
std::shared_ptr<Reconciler::ProjectState> Reconciler::State(std::string_view project_id) {
  std::lock_guard lock(projects_mu_);
  auto it = projects_.find(project_id);
  if (it != projects_.end()) return it->second;
  auto state = std::make_shared<ProjectState>();
  projects_.emplace(std::string(project_id), state);
  return state;
}

// Erases only when the map still holds this very state, so a state made anew meanwhile is left
// alone; ForgetProject erases whatever is there.
void Reconciler::ForgetState(std::string_view project_id,
                             const std::shared_ptr<ProjectState>& state) {
  cached_listings_.Forget(project_id);
  std::lock_guard lock(projects_mu_);
  auto it = projects_.find(project_id);
  if (it != projects_.end() && it->second == state) projects_.erase(it);
}

void Reconciler::ForgetProject(std::string_view project_id) {
  cached_listings_.Forget(project_id);
  std::lock_guard lock(projects_mu_);
  auto it = projects_.find(project_id);
  if (it != projects_.end()) projects_.erase(it);
}

void Reconciler::ForgetFolders(std::string_view project_id) { cached_listings_.Forget(project_id); }

// Caller holds pass_lock. Records when each listed ID was first seen and forgets those no longer
// listed, so a workstream that returns is timed afresh.
std::map<std::string, base::Time> Reconciler::ProjectState::Sight(
    const std::vector<domain::Workstream>& workstreams) {
  const base::Time now = base::Now();
  std::set<std::string> listed;
  for (const domain::Workstream& w : workstreams) {
    listed.insert(w.id);
    first_seen.try_emplace(w.id, now);
  }
  std::erase_if(first_seen, [&](const auto& kv) { return !listed.contains(kv.first); });
  return first_seen;
}

std::map<std::string, base::Time> Reconciler::FirstSeen(std::string_view project_id) {
  std::shared_ptr<ProjectState> state = State(project_id);
  std::lock_guard lock(state->pass_lock);
  return state->first_seen;
}

// The number of tickets taken by ReconcileProject for the project.
uint64_t Reconciler::ProjectCallsAsked(std::string_view project_id) {
  std::shared_ptr<ProjectState> state = State(project_id);
  std::lock_guard lock(state->sync_mu);
  return state->sync_asked;
}

// ---------------------------------------------------------------------------
// Listings and survey.

base::Result<FolderListing> Reconciler::List(const base::Context& ctx, const ProjectRef& project,
                                             const std::shared_ptr<FolderSurveyor>& surveyor,
                                             const std::string& id) {
  const ListingCache::Key key{id, project.id};
  // Stamped before the read begins, so a listing never claims to be newer than what it saw;
  // SurveyFolders compares this stamp with first sightings.
  const base::Time taken_at = base::Now();
  base::Result<std::vector<Folder>> folders = surveyor->ListFolders(ctx, project);
  if (!folders.ok()) {
    // On failure the cached listing stays; only the failing flag changes.
    const bool starts = cached_listings_.Fail(key);
    logging::Log(starts ? logging::LevelWarn : logging::LevelDebug, "listing folders failed",
                 {{"provider", id}, {"project", project.id}, {"error", folders.error()}});
    return folders.error();
  }
  FolderListing listing{std::move(*folders), taken_at};
  cached_listings_.Put(key, listing);
  return listing;
}

// Passes use the cached listing when there is one; fresh reads come from the refresh loops'
// FoldersChanged, Untracked, or after the cache is forgotten.
base::Result<FolderListing> Reconciler::Listing(const base::Context& ctx,
                                                const ProjectRef& project,
                                                const std::shared_ptr<FolderSurveyor>& surveyor,
                                                const std::string& id) {
  if (std::optional<FolderListing> cached = cached_listings_.Get({id, project.id})) {
    return std::move(*cached);
  }
  return List(ctx, project, surveyor, id);
}

base::Result<std::vector<SurveyorListing>> Reconciler::Listings(const base::Context& ctx,
                                                                const ProjectRef& project,
                                                                const Lister& list) {
  std::vector<SurveyorListing> out;
  // A project not backed by git has nothing to list and gets an empty, successful result.
  if (!project.git_backed) return out;
  for (const WorkstreamProviderPtr& p : registry_->WorkstreamProviders()) {
    auto surveyor = std::dynamic_pointer_cast<FolderSurveyor>(p);
    if (!surveyor) continue;
    base::Result<FolderListing> listing = list(ctx, project, surveyor, p->ID());
    // One surveyor's failure fails the whole set, so the pass never works from a partial listing.
    if (!listing.ok()) return listing.error();
    out.push_back(SurveyorListing{surveyor, std::move(*listing)});
  }
  return out;
}

// Prunes the cache to live projects, then reads the cached listing before List overwrites it; a
// failed read counts as no change, and a project never cached counts as changed.
bool Reconciler::FoldersChanged(const base::Context& ctx,
                                const std::vector<domain::Project>& projects,
                                const std::shared_ptr<FolderSurveyor>& surveyor,
                                std::string_view id) {
  cached_listings_.Retain(projects);
  bool changed = false;
  const std::string provider_id(id);
  for (const domain::Project& p : projects) {
    if (!p.git_backed) continue;
    std::optional<FolderListing> cached = cached_listings_.Get({provider_id, p.id});
    base::Result<FolderListing> fresh = List(ctx, ProjectRefOf(p), surveyor, provider_id);
    if (!fresh.ok()) continue;
    if (!cached || cached->folders != fresh->folders) changed = true;
  }
  return changed;
}

// Stops at the first workstream of this provider whose refreshed branch differs; the refreshed
// value is discarded, and the pass refreshes again.
bool Reconciler::BranchMoved(const base::Context& ctx, const std::vector<domain::Project>& projects,
                             std::string_view provider_id, Refresher& refresher) {
  for (const domain::Project& p : projects) {
    for (const domain::Workstream& w : p.workstreams) {
      if (w.provider != provider_id || IsPlaceholder(w)) continue;
      if (refresher.Refresh(ctx, ProjectRefOf(p), w).branch != w.branch) return true;
    }
  }
  return false;
}

// A workstream first seen at 10:00 and missing from a listing taken at 09:59 makes the survey
// stale rather than vanished, since the listing predates it; one taken at 10:01 marks it vanished.
FolderSurvey Reconciler::SurveyFolders(const std::vector<SurveyorListing>& listings,
                                       const ProjectRef& project,
                                       const std::vector<domain::Workstream>& workstreams,
                                       const std::vector<std::string>& claimed,
                                       const std::map<std::string, base::Time>& first_seen) {
  FolderSurvey out;
  for (const SurveyorListing& l : listings) {
    provider::Survey s = l.surveyor->Survey(project, l.listing.folders, workstreams, claimed);
    for (domain::UntrackedWorktree& u : s.untracked) out.untracked.push_back(std::move(u));
    for (const std::string& id : s.vanished) {
      auto seen = first_seen.find(id);
      // A listing that began no later than the first sighting cannot speak
      // for the workstream.
      if (l.listing.taken_at && seen != first_seen.end() && *l.listing.taken_at > seen->second) {
        out.vanished.insert(id);
      } else {
        out.stale = true;
      }
    }
  }
  return out;
}

// Always lists afresh, bounded by kCreateCheckTimeout, and checks claims against every stored
// project.
base::Result<std::vector<UntrackedSuggestion>> Reconciler::Untracked(
    const base::Context& ctx, const domain::Project& project) {
  auto [limited, cancel] = base::WithTimeout(ctx, kCreateCheckTimeout);
  const ProjectRef ref = ProjectRefOf(project);
  base::Result<std::vector<SurveyorListing>> listings = Listings(
      limited, ref,
      [this](const base::Context& c, const ProjectRef& pr, const std::shared_ptr<FolderSurveyor>& s,
             const std::string& id) { return List(c, pr, s, id); });
  cancel();
  if (!listings.ok()) return listings.error();
  const std::vector<std::string> claimed = ClaimedFolders(store_->Projects());
  std::vector<UntrackedSuggestion> out;
  for (const SurveyorListing& l : *listings) {
    provider::Survey s = l.surveyor->Survey(ref, l.listing.folders, project.workstreams, claimed);
    for (domain::UntrackedWorktree& u : s.untracked) {
      out.push_back(UntrackedSuggestion{l.surveyor, std::move(u)});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The pass.

namespace {

// FolderOwners: the first non-adopted workstream in order owns its folder;
// an adopted one only while no other works there.
std::map<std::string, std::string> FolderOwners(const std::vector<domain::Workstream>& workstreams,
                                                FolderSet& folders) {
  // For workstreams [disc-x at /a, w1 at /a, w2 at /a], disc-x takes /a first, w1 replaces it as
  // the first non-adopted one, and w2 changes nothing. Placeholders and keyless dirs own nothing.
  std::map<std::string, std::string> owners;
  std::map<std::string, bool> owner_adopted;
  for (const domain::Workstream& w : workstreams) {
    if (IsPlaceholder(w)) continue;
    const std::string key = folders.Key(w.working_dir);
    if (key.empty()) continue;
    auto it = owners.find(key);
    if (it == owners.end()) {
      owners[key] = w.id;
      owner_adopted[key] = IsAdopted(w);
    } else if (owner_adopted[key] && !IsAdopted(w)) {
      it->second = w.id;
      owner_adopted[key] = false;
    }
  }
  return owners;
}

// Only an adopted workstream yields, and only when its folder is now suggested or owned by another
// workstream.
bool YieldsFolder(const domain::Workstream& w, const std::string& key,
                  const std::set<std::string>& suggested,
                  const std::map<std::string, std::string>& owners) {
  if (!IsAdopted(w) || key.empty()) return false;
  if (suggested.contains(key)) return true;
  auto it = owners.find(key);
  return it != owners.end() && it->second != w.id;
}

// Keeps a stored session when it is a starting placeholder, or when its provider is registered,
// was not read this pass and did not report the session again under a folder. Sessions of
// unregistered providers are dropped.
std::vector<domain::Session> RetainedSessions(const std::vector<domain::Session>& stored,
                                              const Discovery& found,
                                              const std::set<std::string>& registered) {
  std::vector<domain::Session> out;
  for (const domain::Session& s : stored) {
    if (IsStartingPlaceholder(s) ||
        (registered.contains(s.provider) && !found.refreshed.contains(s.provider) &&
         !found.superseded.contains(s.id))) {
      out.push_back(s);
    }
  }
  return out;
}

domain::Workstream AdoptedWorkstream(const std::string& dir, std::vector<domain::Session> sessions) {
  domain::Workstream w;
  w.id = AdoptedWorkstreamID(dir);
  w.name = base::Base(dir);
  // Keys reach here only with at least one session, and the first one's provider names the
  // workstream's provider.
  if (!sessions.empty()) w.provider = sessions.front().provider;
  w.working_dir = dir;
  w.sessions = std::move(sessions);
  return w;
}

// Discover asks the dirty session providers for the project's sessions.
// Whether a provider is available (can start sessions: its programs are on
// PATH) is not asked: the sessions it already holds run without them and
// are read all the same. One that cannot list them keeps its stored ones.
Discovery Discover(const base::Context& ctx, const Registry& registry, const ProjectRef& project,
                   const DirtySet& only) {
  Discovery d;
  for (const SessionProviderPtr& p : registry.SessionProviders()) {
    const std::string id = p->ID();
    // Providers outside the dirty set are not asked at all; their stored sessions survive through
    // RetainedSessions because they are not refreshed.
    if (!only.Has(id)) continue;
    auto watched = std::dynamic_pointer_cast<WatchedDiscoverer>(p);
    base::Result<std::vector<DiscoveredSession>> found =
        (only.all || !watched) ? p->DiscoverSessions(ctx, project)
                               : watched->DiscoverWatchedSessions(ctx, project);
    if (!found.ok()) {
      logging::Warn("provider failed to discover sessions",
                    {{"provider", id}, {"project", project.id}, {"error", found.error()}});
      d.unread.insert(id);
      continue;
    }
    d.refreshed.insert(id);
    for (DiscoveredSession& ds : *found) {
      domain::Session s = std::move(ds.session);
      // The session is stamped with the registry ID, whatever provider it carried.
      s.provider = id;
      const std::string key = d.folders.Key(ds.working_dir);
      if (!key.empty()) {
        d.superseded.insert(s.id);
        d.reported_dirs.try_emplace(key, base::Clean(ds.working_dir));
      }
      d.sessions[key].push_back(std::move(s));
    }
  }
  return d;
}

// ClaimedFolders is what the survey must see as claimed: the project's own
// folders as just read, and those of its candidate folders (listed, or the
// stored suggestions when listing failed) that another project claims.
std::vector<std::string> ClaimedFolders(const domain::Project& stored, const ProjectRef& project,
                                        const std::vector<SurveyorListing>& listings,
                                        bool listed, ClaimIndex& claims) {
  // Starts from the project's own folders as stored, then adds each candidate folder that another
  // project claims.
  std::vector<std::string> claimed;
  AppendClaimedFolders(stored, claimed);
  auto claim_if_taken = [&](const std::string& folder) {
    if (claims.ClaimedByOthers(folder, project.id)) claimed.push_back(folder);
  };
  if (!listed) {
    for (const domain::UntrackedWorktree& u : stored.untracked_worktrees) claim_if_taken(u.path);
  } else {
    for (const SurveyorListing& l : listings) {
      for (const Folder& f : l.listing.folders) claim_if_taken(f.path);
    }
  }
  return claimed;
}

// Placement is what a pass knows of the folders of one project: which
// workstream owns each, which are suggested, and the sessions that their
// workstream or suggestion gave up, by folder key, for another to take.
struct Placement {
  std::map<std::string, std::string> owners;
  std::set<std::string> suggested;
  std::map<std::string, std::vector<domain::Session>> unhidden;
};

// HideUnderSuggestions puts the sessions of suggested folders under their
// suggestions, taking them from adopted workstreams that yield the folder
// and from the stored suggestions.
Placement HideUnderSuggestions(const domain::Project& stored,
                               std::vector<domain::UntrackedWorktree>& untracked,
                               Discovery& found, const std::set<std::string>& registered) {
  // Keys must come from found.folders so they match those of Discover and MergeWorkstreams.
  FolderSet& folders = found.folders;
  Placement p;
  p.owners = FolderOwners(stored.workstreams, folders);
  for (const domain::UntrackedWorktree& u : untracked) p.suggested.insert(folders.Key(u.path));
  // Pools the sessions of stored suggestions by folder key, for the fresh suggestion of the same
  // folder or for that folder's owner.
  for (const domain::UntrackedWorktree& u : stored.untracked_worktrees) {
    auto& list = p.unhidden[folders.Key(u.path)];
    list.insert(list.end(), u.sessions.begin(), u.sessions.end());
  }
  // Adopted workstreams that yield their folder pour their sessions into the same pool.
  for (const domain::Workstream& w : stored.workstreams) {
    if (IsPlaceholder(w)) continue;
    const std::string key = folders.Key(w.working_dir);
    if (!YieldsFolder(w, key, p.suggested, p.owners)) continue;
    auto& list = p.unhidden[key];
    list.insert(list.end(), w.sessions.begin(), w.sessions.end());
  }
  for (domain::UntrackedWorktree& u : untracked) {
    const std::string key = folders.Key(u.path);
    // Each suggestion gets the pooled sessions still worth keeping plus those just found for its
    // folder; its pool entry is erased so only the rest reach owners in MergeWorkstreams.
    u.sessions = RetainedSessions(p.unhidden[key], found, registered);
    if (auto it = found.sessions.find(key); it != found.sessions.end() && !key.empty()) {
      u.sessions.insert(u.sessions.end(), it->second.begin(), it->second.end());
    }
    p.unhidden.erase(key);
  }
  return p;
}

// Merged is the project's workstreams after a pass, and the IDs of those
// whose folder the survey found gone.
struct Merged {
  std::vector<domain::Workstream> workstreams;
  std::vector<std::string> vanished;
};

// MergeWorkstreams keeps the stored workstreams with the sessions found for
// their folders (a folder's sessions go to its owner), then adopts a
// workstream for each folder with sessions that none holds.
Merged MergeWorkstreams(const domain::Project& stored, Discovery& found,
                        const std::set<std::string>& registered, const Placement& placement,
                        const FolderSurvey& survey, bool listed) {
  FolderSet& folders = found.folders;
  // Starts with the suggested folders, so their found sessions are never adopted as new
  // workstreams.
  std::set<std::string> matched = placement.suggested;
  Merged out;
  for (const domain::Workstream& stored_w : stored.workstreams) {
    if (IsPlaceholder(stored_w)) {
      out.workstreams.push_back(stored_w);
      continue;
    }
    const std::string key = folders.Key(stored_w.working_dir);
    // A yielding adopted workstream drops out; its sessions already went to the pool.
    if (YieldsFolder(stored_w, key, placement.suggested, placement.owners)) continue;
    domain::Workstream w = stored_w;
    auto owner = placement.owners.find(key);
    const bool owns = !key.empty() && owner != placement.owners.end() && owner->second == w.id;
    // Non-owners keep only their retained sessions; pooled and newly found ones for the folder go
    // to its owner alone.
    w.sessions = RetainedSessions(stored_w.sessions, found, registered);
    if (owns) {
      if (auto it = placement.unhidden.find(key); it != placement.unhidden.end()) {
        w.sessions.insert(w.sessions.end(), it->second.begin(), it->second.end());
      }
      if (auto it = found.sessions.find(key); it != found.sessions.end()) {
        w.sessions.insert(w.sessions.end(), it->second.begin(), it->second.end());
      }
    }
    if (!key.empty()) matched.insert(key);
    const bool gone = survey.vanished.contains(w.id);
    // Without a listing the stored folder_missing flag stands, and survey.vanished is empty.
    if (listed) w.folder_missing = gone;
    out.workstreams.push_back(std::move(w));
    if (gone) out.vanished.push_back(stored_w.id);
  }
  for (auto& [key, sessions] : found.sessions) {
    if (key.empty() || matched.contains(key)) continue;
    // Any folder key left with found sessions and no holder gets an adopted workstream named after
    // its first reported dir.
    out.workstreams.push_back(AdoptedWorkstream(found.reported_dirs[key], sessions));
  }
  return out;
}

}  // namespace

std::vector<std::string> Reconciler::ProjectPass(const base::Context& ctx,
                                                 const ProjectRef& project, const DirtySet& only,
                                                 const std::vector<SurveyorListing>& listings,
                                                 const base::Error& list_err, Sweep& sweep) {
  // pass_lock keeps two passes of one project from interleaving and guards first_seen.
  std::shared_ptr<ProjectState> state = State(project.id);
  std::lock_guard pass(state->pass_lock);

  Discovery found = Discover(ctx, *registry_, project, only);
  // The mark that asked for this pass is spent: a change seen while the
  // provider could not be read would otherwise wait for an unrelated one.
  if (!ctx.Done()) {
    // Skipped when ctx is done, so a shutdown queues nothing.
    for (const std::string& id : found.unread) RediscoverLater(id);
  }
  std::set<std::string> registered;
  for (const SessionProviderPtr& p : registry_->SessionProviders()) registered.insert(p->ID());

  // Read after discovery, so the projection is built on the newest stored project; a project gone
  // meanwhile loses its state and yields no vanished IDs.
  base::Result<domain::Project> read = store_->Project(project.id);
  if (!read.ok()) {
    ForgetState(project.id, state);
    return {};
  }
  const domain::Project* stored = &*read;
  // First sightings are taken from the stored workstreams before the survey judges any of them
  // vanished.
  const std::map<std::string, base::Time> first_seen = state->Sight(stored->workstreams);
  const bool listed = !list_err;
  const std::vector<std::string> claimed =
      ClaimedFolders(*stored, project, listings, listed, sweep.claims);

  FolderSurvey survey;
  if (!listed) {
    survey.untracked = UnclaimedSuggestions(stored->untracked_worktrees, claimed);
  } else {
    survey = SurveyFolders(listings, project, stored->workstreams, claimed, first_seen);
  }
  // A listing older than some workstream is dropped from the cache, so the next pass lists afresh.
  if (survey.stale) cached_listings_.Forget(project.id);

  const Placement placement = HideUnderSuggestions(*stored, survey.untracked, found, registered);
  Merged merged = MergeWorkstreams(*stored, found, registered, placement, survey, listed);

  // Refresh runs before annotate_, so annotations see the refreshed names and branches.
  Refresh(ctx, project, merged.workstreams);
  if (annotate_) annotate_(project.id, merged.workstreams);

  // The stored workstreams the pass was built from go with the new ones; a failed write is only
  // logged, and the vanished IDs are still returned.
  base::Error err = store_->ReplaceProjection(project.id, stored->workstreams,
                                              std::move(merged.workstreams),
                                              std::move(survey.untracked));
  if (err) {
    logging::Warn("projecting workstreams failed", {{"project", project.id}, {"error", err}});
  }
  return merged.vanished;
}

// Each non-placeholder workstream whose provider is a Refresher is replaced by its refreshed form.
// A new name taken by another workstream in the list, earlier ones already refreshed, is refused:
// the old name and creator_data are kept.
void Reconciler::Refresh(const base::Context& ctx, const ProjectRef& project,
                         std::vector<domain::Workstream>& workstreams) {
  for (domain::Workstream& w : workstreams) {
    if (IsPlaceholder(w)) continue;
    auto refresher = std::dynamic_pointer_cast<Refresher>(registry_->WorkstreamProvider(w.provider));
    if (!refresher) continue;
    domain::Workstream fresh = refresher->Refresh(ctx, project, w);
    if (fresh.name != w.name) {
      const std::string except[] = {w.id};
      if (store::NameTaken(workstreams, fresh.name, except) != nullptr) {
        fresh.name = w.name;
        fresh.creator_data = w.creator_data;
      }
    }
    w = std::move(fresh);
  }
}

}  // namespace tv::provider
