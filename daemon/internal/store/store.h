#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "domain/domain.h"
#include "persist/group_commit.h"
#include "persist/persist.h"

namespace tv::git {
class Detector;
}

// Package store holds the daemon's one authoritative project tree. Every
// operation runs under one mutex, recomputes derived state, publishes the
// whole new state as one event and stages durable changes; their state.json
// write follows once the mutex is let go (several changes share one write)
// and the operation returns when it is on disk. Nothing that may wait (git,
// the disk) runs under the mutex. Readers get copies.
namespace tv::store {

// kSubscriberBuffer is the capacity of every subscriber queue; a subscriber
// whose queue is full when an event is published is dropped.
inline constexpr size_t kSubscriberBuffer = 16;

inline const base::Error ErrDuplicateName =
    base::Error::New("a workstream with this name already exists in this project");
inline const base::Error ErrDuplicateWorkingDir = base::Error::New("working directory taken");
inline const base::Error ErrDuplicateSessionTitle =
    base::Error::New("a session in this workstream is already called that");
// ErrNotSaved marks a change that was made and published but whose save
// failed: it stays in memory and the retries save it once they can. Such an
// error reads as NotSaved words it.
inline const base::Error ErrNotSaved = base::Error::New("not saved");

// SaveTrouble is what kept a save from the disk, as far as the words of
// NotSaved care.
enum class SaveTrouble {
  kOther,
  kDiskFull,         // no space left, or the quota is used up
  kFolderBusy,       // another process held the data directory's write lock too long
  kFolderContested,  // another process took the data directory's lock and has not settled
  kFolderLost,       // another daemon holds the data directory now
};
// SaveTroubleFunc tells the folder troubles of a save's cause apart; the
// daemon, which owns the data directory's lock, knows its errors.
using SaveTroubleFunc = std::function<SaveTrouble(const base::Error& cause)>;
// SetSaveTroubleFunc swaps the classifier of this process (none: every
// cause but a full disk is kOther) and returns the one before.
SaveTroubleFunc SetSaveTroubleFunc(SaveTroubleFunc fn);
// TroubleOf classifies cause: a full disk by its errno, the rest by the
// installed classifier.
SaveTrouble TroubleOf(const base::Error& cause);

// NotSaved is the error of a change that stands while its save failed:
// "<done> but not saved: <cause>; it stays in memory and is saved once the
// disk has room" (or once the data directory's write lock is free, or once
// it is settled as this daemon's; for another cause "...and the daemon keeps
// trying to save it"; once another daemon holds the folder, "it stays in
// memory only: this daemon saves nothing more"). It wraps ErrNotSaved and
// cause. For every writer of the data directory whose change outlives a
// failed save.
base::Error NotSaved(std::string_view done, const base::Error& cause);

// Event is one publication of the whole state: the compact JSON document
// {"projects":[...]}. Its data is shared by every subscriber and never changes.
struct Event {
  uint64_t id = 0;   // 1 for a store's first publication, one more for each further one
  std::string type;  // always "state"
  std::shared_ptr<const std::string> data;
};

using EventQueue = base::Queue<Event>;

// Subscription is a live subscriber: its queue sees every event published
// after Subscribe until cancel is called or the queue falls kSubscriberBuffer
// behind; then the queue is closed. cancel is idempotent.
struct Subscription {
  std::shared_ptr<EventQueue> events;
  std::function<void()> cancel;
};

// SessionHome is where a session of a removed project lives on.
struct SessionHome {
  std::string project_id;
  std::string workstream_id;
  // Hidden: the session is listed only among the other project's untracked
  // worktrees, in none of its workstreams.
  bool Hidden() const { return workstream_id.empty(); }
  bool operator==(const SessionHome&) const = default;
};

// The waits of RetrySaves after a failed save: the first, doubled after
// every further failure up to the longest.
inline constexpr base::Duration kSaveRetryFirst = std::chrono::seconds(1);
inline constexpr base::Duration kSaveRetryMost = std::chrono::seconds(30);

// Options of a new store, set through Option functions.
struct Options {
  std::shared_ptr<git::Detector> detector;  // none: GitBacked stays as given
  std::function<base::Time()> now;          // the clock that stamps end times
  base::Duration retry_first = kSaveRetryFirst;
  base::Duration retry_most = kSaveRetryMost;
};
using Option = std::function<void(Options&)>;

// WithGitDetector makes AddProject and RefreshGitBacked ask detector.
Option WithGitDetector(std::shared_ptr<git::Detector> detector);
// WithClock replaces the system clock (for tests).
Option WithClock(std::function<base::Time()> now);
// WithSaveRetry replaces the waits of RetrySaves (for tests).
Option WithSaveRetry(base::Duration first, base::Duration most);

// NameTaken finds the first workstream, other than those in except and the
// failed "creating-" placeholders, whose trimmed name equals the trimmed name
// under simple case folding; null when none does or the name is blank. The
// result points into workstreams.
const domain::Workstream* NameTaken(std::span<const domain::Workstream> workstreams,
                                    std::string_view name,
                                    std::span<const std::string> except = {});

class Store;

// New takes projects as the tree (recomputing each) with saver (none: nothing
// is ever written) and the options applied in order.
std::shared_ptr<Store> New(std::vector<domain::Project> projects,
                           std::shared_ptr<persist::Saver> saver,
                           const std::vector<Option>& options = {});
// Restore builds a store from a snapshot loaded from state.json: custom
// titles applied to their sessions, every session marked unobserved.
std::shared_ptr<Store> Restore(const persist::Snapshot& snapshot,
                               std::shared_ptr<persist::Saver> saver,
                               const std::vector<Option>& options = {});

// Seed is the demo data set: five projects, six workstreams and fourteen
// sessions, built anew on every call with end times relative to the call.
std::vector<domain::Project> Seed();

// kBatchHold is the longest a change merged in a Batch waits for its save
// and publication (or four times what the last such flush took, when that is
// longer: a flush of a large tree must not take most of a pass). A timer
// keeps it, however long the batch's other work takes.
inline constexpr base::Duration kBatchHold = std::chrono::milliseconds(250);

// PendingSave is the save of a change an operation made in memory and left
// to its caller, who writes it once its own locks are let go: readers see
// the change at once, its publication follows the write. Save writes it
// (with whatever else was staged by then) and gives what the operation
// would have given for its save: nothing, or its not-saved error. One never
// saved is written when it goes, a failure only logged (the retries take
// it). It takes one change: an operation is given an empty one. Movable,
// not copyable.
class PendingSave {
 public:
  PendingSave() = default;
  PendingSave(PendingSave&& other) noexcept;
  PendingSave& operator=(PendingSave&& other) noexcept;
  ~PendingSave();
  base::Error Save();

 private:
  friend class Store;
  using Words = std::function<base::Error(const base::Error& cause)>;
  std::shared_ptr<Store> store_;
  uint64_t gen_ = 0;
  uint64_t event_ = 0;  // held until the write
  Words words_;         // none: a failed save is not the caller's to report
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Batch holds back the save and the publication of each projection merged
  // while it lives (batches nest): a pass over every project then saves and
  // publishes the whole tree once, not once per project. The merged changes
  // are visible to readers at once; they are saved and published when the
  // last batch ends, or sooner once they have waited kBatchHold (a thread of
  // the store's own sees to that).
  class Batch {
   public:
    explicit Batch(Store& store);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Store& store_;
  };

  // Reading: copies, never references into the tree.
  std::vector<domain::Project> Projects() const;
  // Project: "project %q not found" when no project has the ID.
  base::Result<domain::Project> Project(std::string_view project_id) const;
  // Workstream: the lookup errors of a project and a workstream.
  base::Result<domain::Workstream> Workstream(std::string_view project_id,
                                              std::string_view workstream_id) const;
  // Snapshot is the whole state with the latest event ID (0 before the
  // first publication); it publishes nothing.
  Event Snapshot() const;
  Subscription Subscribe();

  // Launch configurations: saved, never published.
  // SetLaunchConfig files config under session_id for an existing project;
  // a failed save is returned ("persisting session launch config: %w",
  // ErrNotSaved too) and the entry stays in memory. With later, the save is
  // left to the caller (see PendingSave) and only the refusals are returned.
  base::Error SetLaunchConfig(std::string_view project_id, std::string_view session_id,
                              const domain::LaunchConfig& config, PendingSave* later = nullptr);
  std::optional<domain::LaunchConfig> LaunchConfig(std::string_view session_id) const;
  // ForgetLaunchConfig deletes the entry (none is fine) and saves; a failed
  // save is only logged.
  void ForgetLaunchConfig(std::string_view session_id);
  // RetryUnsavedWrite saves again when the disk lacks a change: a save
  // failed, or a title reset was undone after its save failed.
  void RetryUnsavedWrite();
  // RetrySaves runs until ctx ends, saving again on its own while the disk
  // lacks a change: kSaveRetryFirst after it is found so, then twice as long
  // after each failed try, up to kSaveRetryMost. A failure streak is logged
  // when it starts and when it ends, not at every try.
  void RetrySaves(const base::Context& ctx);
  // Flush saves what the disk lacks and returns the error of that save;
  // nothing to do is success. For the end of the daemon.
  base::Error Flush();

  // The operations on projects and workstreams below save their change and
  // report a failed save as ErrNotSaved, the change made and kept; a
  // workstream placeholder ("creating-") is never saved, and a change to one
  // reports no save (its add writes nothing at all). Those that take later
  // leave the save to the caller when it is given (see PendingSave) and
  // return only their refusals.

  // Projects. AddProject refuses a path another project has exactly
  // ("a project already exists for path %q"); it fills the caller's record
  // (GitBacked from the detector, derived fields) and appends a copy. The
  // detector runs without the mutex.
  base::Error AddProject(domain::Project& project);
  base::Error RenameProject(std::string_view project_id, std::string_view name);
  // RemoveProject fills rehomed (when given) with the sessions of the removed
  // project (and those whose custom title or launch configuration was filed
  // with it) that another project lists, each with where it is listed; their
  // records move there. It is filled on ErrNotSaved too: the project is gone.
  base::Error RemoveProject(std::string_view project_id,
                            std::map<std::string, SessionHome>* rehomed = nullptr,
                            PendingSave* later = nullptr);
  // RefreshGitBacked asks the detector again, without the mutex; it saves
  // and publishes even when nothing changed, and "project %q not found" when
  // the project left meanwhile. Of overlapping calls, the answer of the one
  // made last stands.
  base::Error RefreshGitBacked(std::string_view project_id);

  // Workstreams. Names and working directories are unique per project; the
  // errors wrap ErrDuplicateName and ErrDuplicateWorkingDir.
  base::Error AddWorkstream(std::string_view project_id, domain::Workstream workstream,
                            PendingSave* later = nullptr);
  base::Error PromoteWorkstream(std::string_view project_id, std::string_view placeholder_id,
                                domain::Workstream workstream);
  base::Error RemoveWorkstream(std::string_view project_id, std::string_view workstream_id);
  // UpdateWorkstream replaces the stored workstream of the same ID whole; only
  // a changed name is checked, the working directory is not.
  base::Error UpdateWorkstream(std::string_view project_id, domain::Workstream workstream);
  // NameUser and WorkingDirUser name the workstream holding the name or the
  // folder; "" when none does or the project is unknown.
  std::string NameUser(std::string_view project_id, std::string_view name,
                       std::span<const std::string> except = {}) const;
  std::string WorkingDirUser(std::string_view project_id, std::string_view dir) const;

  // Sessions. RenameSession and PromoteEphemeralSession publish, then save,
  // and return a failed save (ErrNotSaved too; the new title stands, as
  // NotSaved says); ResetSessionTitle saves first and undoes its change when
  // the save fails. The other session operations never save.
  base::Error RenameSession(std::string_view project_id, std::string_view workstream_id,
                            std::string_view session_id, std::string_view title);
  base::Error ResetSessionTitle(std::string_view project_id, std::string_view workstream_id,
                                std::string_view session_id);
  base::Error AddEphemeralSession(std::string_view project_id, std::string_view workstream_id,
                                  domain::Session session);
  // PromoteEphemeralSession puts session in the placeholder's place and files
  // launch under its ID when launch names a provider.
  base::Error PromoteEphemeralSession(std::string_view project_id, std::string_view workstream_id,
                                      std::string_view placeholder_id, domain::Session session,
                                      const domain::LaunchConfig& launch);
  base::Error FailEphemeralSession(std::string_view project_id, std::string_view workstream_id,
                                   std::string_view session_id, std::string_view message);
  base::Error RemoveEphemeralSession(std::string_view project_id, std::string_view workstream_id,
                                     std::string_view session_id);
  base::Error SetSessionPreview(std::string_view project_id, std::string_view workstream_id,
                                std::string_view session_id, std::string_view preview);
  base::Error SetStatusMessage(std::string_view project_id, std::string_view workstream_id,
                               std::string_view message);

  // ReplaceProjection merges a provider pass's view of a project: read is
  // what the pass read from the store at its start (absent: take the
  // projection as it is), workstreams and untracked what it found. Changes
  // the store accepted since the read survive, placeholders settle, custom
  // titles and launch configurations follow replacing sessions, end times are
  // stamped. Saves and publishes only when something changed; the only error
  // is "project %q not found".
  base::Error ReplaceProjection(std::string_view project_id,
                                std::optional<std::vector<domain::Workstream>> read,
                                std::vector<domain::Workstream> workstreams,
                                std::vector<domain::UntrackedWorktree> untracked);

 private:
  friend std::shared_ptr<Store> New(std::vector<domain::Project>, std::shared_ptr<persist::Saver>,
                                    const std::vector<Option>&);
  friend std::shared_ptr<Store> Restore(const persist::Snapshot&, std::shared_ptr<persist::Saver>,
                                        const std::vector<Option>&);
  friend class PendingSave;

  struct Target {
    domain::Project* project = nullptr;
    domain::Workstream* workstream = nullptr;
    domain::Session* session = nullptr;
  };

  Store(std::vector<domain::Project> projects, std::shared_ptr<persist::Saver> saver,
        const std::vector<Option>& options);

  domain::Project* ProjectLocked(std::string_view project_id);
  const domain::Project* ProjectLocked(std::string_view project_id) const;
  base::Result<Target> FindLocked(std::string_view project_id, std::string_view workstream_id);
  base::Result<Target> FindSessionLocked(std::string_view project_id,
                                         std::string_view workstream_id,
                                         std::string_view session_id);

  // Change holds mu_ for one operation. A change it persists is written
  // after mu_ is let go: when Save is called, or at its end (the error of
  // such a write is only logged). Nothing may touch the tree after Save.
  class Change {
   public:
    explicit Change(Store& store) : store_(store), lock_(store.mu_) {}
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    void Persist() { gen_ = store_.StageLocked(); }
    // Publish publishes the state; after Persist, the event goes out once
    // the change is on disk (or its write failed).
    void Publish();
    // Save returns a failed save as "persisting state: %w".
    base::Error Save();
    // Kept saves as Save does and gives a failed save as ErrNotSaved, done
    // naming what the change did ("added").
    base::Error Kept(std::string_view done);
    // KeptOrLater is Kept, or with later given hands the write to it, to
    // be worded as Kept words it (done empty: not reported).
    base::Error KeptOrLater(std::string_view done, PendingSave* later);
    // Defer hands the staged write and its held event to later, empty.
    void Defer(PendingSave& later, PendingSave::Words words);

   private:
    // Commit writes the change and gives the saver's error as it is.
    base::Error Commit();

    Store& store_;
    std::unique_lock<std::mutex> lock_;
    uint64_t gen_ = 0;
    uint64_t event_ = 0;  // held until the write
  };

  // Subscriber is a queue and the newest event ID it must not get.
  struct Subscriber {
    std::shared_ptr<EventQueue> queue;
    uint64_t after = 0;
  };
  struct Outgoing {
    Event event;
    bool held = false;
  };

  std::string MarshalLocked() const;
  // BroadcastLocked makes the state the next event and returns its ID; a
  // held event (and every later one) waits for Release.
  uint64_t BroadcastLocked(bool held = false);
  void Release(uint64_t id);
  void DeliverLocked();
  persist::Snapshot SnapshotLocked() const;
  // StageLocked hands the state to the writer; 0 when nothing is saved.
  uint64_t StageLocked();
  // Write saves a staged snapshot of generation gen and keeps what the disk
  // lacks and the failure streak's log lines; it gives the saver's error.
  base::Error Write(const persist::Snapshot& snapshot, uint64_t gen);
  // Unsaved: the disk lacks a change that no write under way will bring.
  bool Unsaved();
  bool UnsavedLocked() const { return unsaved_gen_ > saved_gen_; }  // with unsaved_mu_
  // KeepUnsaved marks generation gen (staged by a change that nobody
  // commits) as one the retries and the flush must write.
  void KeepUnsaved(uint64_t gen);
  // HoldLocked marks a change a batch holds back, flushing the held changes
  // when they have waited long enough; FlushHeldLocked publishes and has
  // change save them.
  void HoldLocked(Change& change);
  void FlushHeldLocked(Change& change);
  base::Duration HoldTimeLocked() const;
  // FlushWhenDue flushes held changes once their hold is over, when no merge
  // or batch end has done so; it runs until ctx ends.
  void FlushWhenDue(const base::Context& ctx);
  void CancelSubscription(const std::shared_ptr<EventQueue>& queue);

  void RecordLaunchConfigLocked(std::string_view project_id, std::string_view session_id,
                                const domain::LaunchConfig& config);
  void ForgetLaunchConfigLocked(std::string_view session_id);
  std::map<std::string, SessionHome> RehomeSessionRecordsLocked(const domain::Project& removed);
  bool CarryOverReplacedLocked(std::string_view project_id,
                               const std::vector<const domain::Session*>& previous,
                               const std::vector<domain::Session*>& incoming,
                               const std::unordered_set<std::string>& listed);
  void StampEndedAtLocked(const std::vector<const domain::Session*>& previous,
                          const std::vector<domain::Session*>& incoming);

  mutable std::mutex mu_;
  std::vector<domain::Project> projects_;                                     // guarded by mu_
  uint64_t last_id_ = 0;                                                      // guarded by mu_
  // Events leave in ID order: one held for its write holds the later ones.
  std::mutex out_mu_;              // after mu_ and commit_'s locks
  std::deque<Outgoing> outbox_;    // guarded by out_mu_
  std::vector<Subscriber> subs_;   // guarded by out_mu_
  const std::shared_ptr<persist::Saver> saver_;  // called by commit_'s writes only
  persist::GroupCommit<persist::Snapshot> commit_;
  std::mutex unsaved_mu_;  // after mu_ and commit_'s locks
  // What the disk lacks is told by generations, not by the last write's
  // answer: a write of a state staged before a change (an undone reset) may
  // land after it and still lack it.
  uint64_t unsaved_gen_ = 0;  // guarded by unsaved_mu_: newest one that must still be written
  uint64_t saved_gen_ = 0;    // guarded by unsaved_mu_: newest one written
  bool failing_ = false;      // guarded by unsaved_mu_: the last write failed
  std::condition_variable_any unsaved_cv_;  // notified when UnsavedLocked changes
  base::Duration retry_first_ = kSaveRetryFirst;
  base::Duration retry_most_ = kSaveRetryMost;
  std::shared_ptr<git::Detector> detector_;                                   // guarded by mu_
  // RefreshGitBacked's calls, counted; per project, the newest whose
  // answer was taken.
  uint64_t git_asked_ = 0;                                                    // guarded by mu_
  std::map<std::string, uint64_t, std::less<>> git_answered_;                 // guarded by mu_
  std::map<std::string, persist::CustomTitle, std::less<>> session_titles_;   // guarded by mu_
  std::map<std::string, persist::LaunchConfig, std::less<>> launch_configs_;  // guarded by mu_
  // workstream or session ID to project ID: added or promoted, not yet projected
  std::map<std::string, std::string, std::less<>> unprojected_promotions_;  // guarded by mu_
  std::function<base::Time()> now_;
  std::set<std::string, std::less<>> unobserved_;  // guarded by mu_
  int batches_ = 0;                                 // guarded by mu_: open Batch objects
  bool held_ = false;                               // guarded by mu_: a change waits for a flush
  std::chrono::steady_clock::time_point held_since_;  // guarded by mu_
  base::Duration flush_cost_{};                       // guarded by mu_: of the last flush
  std::condition_variable_any held_cv_;               // notified when a change gets held
  bool flusher_started_ = false;                      // guarded by mu_
  // Last, so that its thread has ended before anything it reads goes.
  base::TaskGroup flusher_;
};

}  // namespace tv::store
