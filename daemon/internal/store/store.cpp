/*
 * Keeps the daemon's project tree behind mu_ and turns each mutation into a Change. The Change
 * holds mu_; Persist stages a snapshot with commit_, and Publish marshals the whole tree into an
 * event. The write runs through Write only after mu_ is released, and the held event is released
 * to subscribers after that write. Events pass through outbox_ in ID order, and a subscriber whose
 * queue is full is dropped. Failed writes are tracked by generation numbers that RetrySaves,
 * RetryUnsavedWrite and Flush act on, while PendingSave carries a staged write out to the caller
 * and Batch with the flusher thread delays the persist and publish of merged changes.
 */
#include "store/store.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/jsonwriter.h"
#include "base/unicode.h"
#include "git/git.h"
#include "logging/log.h"
#include "store/internal.h"

namespace tv::store {

// The constructor applies options in order onto the defaults, so a later option of the same kind
// replaces an earlier one.
Option WithGitDetector(std::shared_ptr<git::Detector> detector) {
  return [detector = std::move(detector)](Options& o) { o.detector = detector; };
}

Option WithClock(std::function<base::Time()> now) {
  return [now = std::move(now)](Options& o) { o.now = now; };
}

Option WithSaveRetry(base::Duration first, base::Duration most) {
  return [first, most](Options& o) {
    o.retry_first = first;
    o.retry_most = most;
  };
}

// Placeholder IDs are recognized by prefix alone; SnapshotLocked leaves such workstreams and
// sessions out of every save.
bool IsCreating(std::string_view id) { return id.starts_with(domain::kCreatingPrefix); }
bool IsStarting(std::string_view id) { return id.starts_with(domain::kStartingPrefix); }

namespace {

// One classifier for the whole process, shared by every store.
std::mutex trouble_mu;
SaveTroubleFunc trouble_of;  // guarded by trouble_mu

}  // namespace

// Returns the previous classifier so a caller can put it back.
SaveTroubleFunc SetSaveTroubleFunc(SaveTroubleFunc fn) {
  std::lock_guard lock(trouble_mu);
  return std::exchange(trouble_of, std::move(fn));
}

SaveTrouble TroubleOf(const base::Error& cause) {
  // The errno test comes first, so a full disk or used-up quota reads as kDiskFull whatever the
  // installed classifier would say.
  const int errnum = base::Errno(cause);
  if (errnum == ENOSPC || errnum == EDQUOT) return SaveTrouble::kDiskFull;
  SaveTroubleFunc fn;
  {
    std::lock_guard lock(trouble_mu);
    fn = trouble_of;
  }
  // The classifier was copied under trouble_mu and is called after that mutex is released, so it
  // runs without it held.
  return fn ? fn(cause) : SaveTrouble::kOther;
}

// Example: done "added" with a full disk gives "added but not saved: <cause message>; it stays in
// memory and is saved once the disk has room".
base::Error NotSaved(std::string_view done, const base::Error& cause) {
  std::string_view then;
  switch (TroubleOf(cause)) {
    case SaveTrouble::kDiskFull:
      then = "it stays in memory and is saved once the disk has room";
      break;
    case SaveTrouble::kFolderBusy:
      then = "it stays in memory and is saved once the data directory's write lock is free";
      break;
    case SaveTrouble::kFolderContested:
      then = "it stays in memory and is saved once the data directory is settled as this daemon's";
      break;
    case SaveTrouble::kFolderLost:
      then = "it stays in memory only: this daemon saves nothing more";
      break;
    case SaveTrouble::kOther:
      then = "it stays in memory and the daemon keeps trying to save it";
      break;
  }
  return base::Error::Wrap(base::Sprintf("%s but not saved: %s; %s", done, cause.message(), then),
                           std::vector<base::Error>{ErrNotSaved, cause});
}

// Unlike NotSaved, the text is only context and cause, but ErrNotSaved is still wrapped, so
// callers can test for it either way.
base::Error SaveFailed(std::string_view context, const base::Error& cause) {
  return base::Error::Wrap(base::Sprintf("%s: %s", context, cause.message()),
                           std::vector<base::Error>{cause, ErrNotSaved});
}

bool SameName(std::string_view a, std::string_view b) {
  return base::EqualFold(base::TrimSpace(a), base::TrimSpace(b));
}

const domain::Workstream* NameTaken(std::span<const domain::Workstream> workstreams,
                                    std::string_view name, std::span<const std::string> except) {
  std::string_view want = base::TrimSpace(name);
  // A blank name never counts as taken, even when other workstreams are blank too.
  if (want.empty()) return nullptr;
  for (const domain::Workstream& w : workstreams) {
    if (std::find(except.begin(), except.end(), w.id) != except.end()) continue;
    // A failed creation no longer reserves its name.
    if (IsCreating(w.id) && w.runtime_state != domain::kRuntimeCreating) continue;
    // The first match is returned as a pointer into the caller's span, valid only while that
    // storage is unchanged.
    if (base::EqualFold(base::TrimSpace(w.name), want)) return &w;
  }
  return nullptr;
}

const domain::Session* SessionTitleTaken(const domain::Workstream& w, std::string_view title,
                                         std::string_view except) {
  std::string_view want = base::TrimSpace(title);
  // As in NameTaken, a blank title is never taken; except here is a single session ID.
  if (want.empty()) return nullptr;
  for (const domain::Session& s : w.sessions) {
    if (s.id == except) continue;
    if (base::EqualFold(base::TrimSpace(s.title), want)) return &s;
  }
  return nullptr;
}

Store::Store(std::vector<domain::Project> projects, std::shared_ptr<persist::Saver> saver,
             const std::vector<Option>& options)
    : projects_(std::move(projects)),
      saver_(std::move(saver)),
      commit_([this](const persist::Snapshot& snapshot, uint64_t gen) {
        // commit_ calls back into Write for each write it performs; it is a member, so it cannot
        // outlive the captured store.
        return Write(snapshot, gen);
      }) {
  // Derived fields are recomputed so the tree is consistent before any read.
  for (domain::Project& p : projects_) p.Recompute();
  Options opts;
  // The system clock is the default, set before the options so WithClock can replace it.
  opts.now = [] { return base::Now(); };
  for (const Option& option : options) option(opts);
  detector_ = std::move(opts.detector);
  now_ = std::move(opts.now);
  retry_first_ = opts.retry_first;
  retry_most_ = opts.retry_most;
}

std::shared_ptr<Store> New(std::vector<domain::Project> projects,
                           std::shared_ptr<persist::Saver> saver,
                           const std::vector<Option>& options) {
  // new rather than make_shared because the constructor is private; a shared_ptr owner is required
  // since Subscribe and Defer use weak_from_this and shared_from_this.
  return std::shared_ptr<Store>(new Store(std::move(projects), std::move(saver), options));
}

std::shared_ptr<Store> Restore(const persist::Snapshot& snapshot,
                               std::shared_ptr<persist::Saver> saver,
                               const std::vector<Option>& options) {
  std::shared_ptr<Store> s = New(snapshot.DomainProjects(), std::move(saver), options);
  // Not yet shared with anyone, but the analysis tools expect the lock.
  std::lock_guard lock(s->mu_);
  // The maps are empty in a fresh store, so insert copies every entry.
  s->session_titles_.insert(snapshot.session_titles.begin(), snapshot.session_titles.end());
  s->launch_configs_.insert(snapshot.launch_configs.begin(), snapshot.launch_configs.end());
  // Each session, in workstreams and untracked worktrees alike, takes its filed custom title if it
  // has one and is marked unobserved.
  for (domain::Project& p : s->projects_) {
    ForEachSession(p.workstreams, p.untracked_worktrees, [&](domain::Session& session) {
      auto it = s->session_titles_.find(session.id);
      if (it != s->session_titles_.end()) session.title = it->second.title;
      s->unobserved_.insert(session.id);
    });
  }
  return s;
}

std::vector<domain::Project> Store::Projects() const {
  std::lock_guard lock(mu_);
  return projects_;
}

base::Result<domain::Project> Store::Project(std::string_view project_id) const {
  std::lock_guard lock(mu_);
  const domain::Project* p = ProjectLocked(project_id);
  if (p == nullptr) return base::Errorf("project %q not found", project_id);
  return *p;
}

base::Result<domain::Workstream> Store::Workstream(std::string_view project_id,
                                                   std::string_view workstream_id) const {
  std::lock_guard lock(mu_);
  // const_cast only reuses the non-const lookup; nothing is modified and a copy is returned.
  base::Result<Target> t = const_cast<Store*>(this)->FindLocked(project_id, workstream_id);
  if (!t.ok()) return t.error();
  return *t->workstream;
}

Event Store::Snapshot() const {
  std::lock_guard lock(mu_);
  // Not pushed through outbox_ and last_id_ is not advanced, so the ID is that of the newest event
  // already made.
  return Event{last_id_, "state", std::make_shared<const std::string>(MarshalLocked())};
}

Subscription Store::Subscribe() {
  auto queue = std::make_shared<EventQueue>(kSubscriberBuffer);
  {
    std::lock_guard lock(mu_);
    std::lock_guard out(out_mu_);
    // Locks taken in store order, mu_ then out_mu_; after is the newest ID made, so DeliverLocked
    // skips any older event still held in outbox_ and the subscriber gets only later ones.
    subs_.push_back({queue, last_id_});
  }
  std::weak_ptr<Store> weak = weak_from_this();
  // Weak pointers keep a forgotten Subscription from holding the store or its queue alive; once
  // either is gone, cancel does nothing.
  auto cancel = [weak, q = std::weak_ptr<EventQueue>(queue)] {
    std::shared_ptr<Store> self = weak.lock();
    std::shared_ptr<EventQueue> queue = q.lock();
    if (self && queue) self->CancelSubscription(queue);
  };
  return Subscription{std::move(queue), std::move(cancel)};
}

void Store::CancelSubscription(const std::shared_ptr<EventQueue>& queue) {
  std::lock_guard lock(out_mu_);
  auto it = std::find_if(subs_.begin(), subs_.end(),
                         [&](const Subscriber& sub) { return sub.queue == queue; });
  if (it == subs_.end()) return;  // cancelled before, or dropped by a publication
  subs_.erase(it);
  queue->Close();
}

base::Error Store::SetLaunchConfig(std::string_view project_id, std::string_view session_id,
                                   const domain::LaunchConfig& config, PendingSave* later) {
  Change change(*this);
  // Refused before Persist, so nothing is staged and the Change only releases mu_.
  if (ProjectLocked(project_id) == nullptr) {
    return base::Errorf("project %q not found", project_id);
  }
  RecordLaunchConfigLocked(project_id, session_id, config);
  // Staged but never published: launch configurations are not part of the JSON event.
  change.Persist();
  // Worded to match the direct path, where Save already adds "persisting state: "; both read
  // "persisting session launch config: persisting state: <cause>".
  auto words = [](const base::Error& cause) {
    return SaveFailed("persisting session launch config",
                      base::Errorf("persisting state: %w", cause));
  };
  if (later != nullptr) {
    change.Defer(*later, words);
    return {};
  }
  if (base::Error err = change.Save()) return SaveFailed("persisting session launch config", err);
  return {};
}

std::optional<domain::LaunchConfig> Store::LaunchConfig(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  auto it = launch_configs_.find(session_id);
  if (it == launch_configs_.end()) return std::nullopt;
  // The project ID filed with the entry is dropped from the result.
  return domain::LaunchConfig{it->second.provider_id, it->second.option_id, it->second.config};
}

void Store::ForgetLaunchConfig(std::string_view session_id) {
  Change change(*this);
  ForgetLaunchConfigLocked(session_id);
  // The Change's destructor writes after mu_ is released and discards the error, which Write has
  // already logged.
  change.Persist();
}

bool Store::Unsaved() {
  std::lock_guard lock(unsaved_mu_);
  return UnsavedLocked();
}

void Store::KeepUnsaved(uint64_t gen) {
  // 0 is the generation StageLocked gives when there is no saver: nothing to keep.
  if (gen == 0) return;
  std::lock_guard lock(unsaved_mu_);
  const bool was = UnsavedLocked();
  // max keeps an older generation from lowering what must still be written; waiters are notified
  // only when Unsaved flips.
  unsaved_gen_ = std::max(unsaved_gen_, gen);
  if (UnsavedLocked() != was) unsaved_cv_.notify_all();
}

void Store::RetryUnsavedWrite() {
  if (!Unsaved()) return;
  // The whole current state is staged again; the write happens when change goes.
  Change change(*this);
  change.Persist();
}

void Store::RetrySaves(const base::Context& ctx) {
  // With the default waits, successive failures are retried after 1s, 2s, 4s, 8s, 16s, then 30s
  // each time.
  base::Duration wait = retry_first_;
  for (;;) {
    {
      std::unique_lock lock(unsaved_mu_);
      // Sleeps until the disk lacks a change; a false from Wait ends the loop.
      if (!ctx.Wait(unsaved_cv_, lock, [this] { return UnsavedLocked(); })) return;
      // Another operation's save may succeed meanwhile: then start over.
      if (ctx.WaitFor(unsaved_cv_, lock, wait, [this] { return !UnsavedLocked(); })) {
        wait = retry_first_;
        continue;
      }
      if (ctx.Done()) return;
    }
    {
      // unsaved_mu_ was let go before Change takes mu_, as the lock order requires; the write
      // happens at the Change's end.
      Change change(*this);
      change.Persist();
    }
    // The write has finished by here, so Unsaved tells whether the disk still lacks a change.
    wait = Unsaved() ? std::min(wait * 2, retry_most_) : retry_first_;
  }
}

base::Error Store::Flush() {
  if (!Unsaved()) return {};
  Change change(*this);
  change.Persist();
  // Gives Save's "persisting state: %w" wording.
  return change.Save();
}

void Store::RecordLaunchConfigLocked(std::string_view project_id, std::string_view session_id,
                                     const domain::LaunchConfig& config) {
  launch_configs_.insert_or_assign(
      std::string(session_id), persist::LaunchConfig{std::string(project_id), config.provider_id,
                                                     config.option_id, config.config});
}

void Store::ForgetLaunchConfigLocked(std::string_view session_id) {
  auto it = launch_configs_.find(session_id);
  if (it != launch_configs_.end()) launch_configs_.erase(it);
}

domain::Project* Store::ProjectLocked(std::string_view project_id) {
  for (domain::Project& p : projects_) {
    if (p.id == project_id) return &p;
  }
  return nullptr;
}

const domain::Project* Store::ProjectLocked(std::string_view project_id) const {
  return const_cast<Store*>(this)->ProjectLocked(project_id);
}

base::Result<Store::Target> Store::FindLocked(std::string_view project_id,
                                              std::string_view workstream_id) {
  domain::Project* p = ProjectLocked(project_id);
  if (p == nullptr) return base::Errorf("project %q not found", project_id);
  for (domain::Workstream& w : p->workstreams) {
    if (w.id == workstream_id) return Target{p, &w, nullptr};
  }
  return base::Errorf("workstream %q not found in project %q", workstream_id, project_id);
}

base::Result<Store::Target> Store::FindSessionLocked(std::string_view project_id,
                                                     std::string_view workstream_id,
                                                     std::string_view session_id) {
  base::Result<Target> t = FindLocked(project_id, workstream_id);
  if (!t.ok()) return t;
  for (domain::Session& s : t->workstream->sessions) {
    if (s.id == session_id) return Target{t->project, t->workstream, &s};
  }
  return base::Errorf("session %q not found in workstream %q", session_id, workstream_id);
}

std::string Store::MarshalLocked() const {
  base::JsonWriter w;
  w.BeginObject().Key("projects").BeginArray();
  for (const domain::Project& p : projects_) domain::WriteJson(w, p);
  w.EndArray().EndObject();
  return w.Take();
}

uint64_t Store::BroadcastLocked(bool held) {
  // IDs are taken under mu_, so event order matches the order of changes.
  ++last_id_;
  Event event{last_id_, "state", std::make_shared<const std::string>(MarshalLocked())};
  // out_mu_ is taken inside mu_, the same order Subscribe uses.
  std::lock_guard lock(out_mu_);
  // A held event at the front keeps every later one in outbox_ until Release.
  outbox_.push_back({std::move(event), held});
  DeliverLocked();
  return last_id_;
}

void Store::Release(uint64_t id) {
  // Runs without mu_, from a Change's end or PendingSave::Save; an ID no longer in outbox_ changes
  // nothing.
  std::lock_guard lock(out_mu_);
  for (Outgoing& o : outbox_) {
    if (o.event.id == id) o.held = false;
  }
  DeliverLocked();
}

void Store::DeliverLocked() {
  // Stops at the first held event, so delivery never skips past it.
  for (; !outbox_.empty() && !outbox_.front().held; outbox_.pop_front()) {
    const Event& event = outbox_.front().event;
    for (auto it = subs_.begin(); it != subs_.end();) {
      // An event no newer than a subscriber's after predates the subscription and is skipped.
      if (event.id <= it->after || it->queue->TryPush(event)) {
        ++it;
        continue;
      }
      // A subscriber that fell behind is dropped, never waited for: it reads
      // what it has queued and then sees its queue end.
      it->queue->Close();
      it = subs_.erase(it);
    }
  }
}

persist::Snapshot Store::SnapshotLocked() const {
  persist::Snapshot snap;
  snap.projects.reserve(projects_.size());
  for (const domain::Project& p : projects_) {
    persist::ProjectRecord& pr = snap.projects.emplace_back(persist::RecordProject(p));
    for (const domain::Workstream& w : p.workstreams) {
      if (IsCreating(w.id)) continue;  // placeholders live only in memory
      persist::WorkstreamRecord& wr = pr.workstreams.emplace_back(persist::RecordWorkstream(w));
      for (const domain::Session& s : w.sessions) {
        // Sessions still starting are left out the same way.
        if (IsStarting(s.id)) continue;
        wr.sessions.push_back(persist::RecordSession(s));
      }
    }
  }
  // Titles and launch configurations are copied whole, not filtered by the sessions the tree
  // lists.
  snap.session_titles.insert(session_titles_.begin(), session_titles_.end());
  snap.launch_configs.insert(launch_configs_.begin(), launch_configs_.end());
  return snap;
}

// The generation from commit_.Stage is what Write later receives and what the unsaved checks
// compare.
uint64_t Store::StageLocked() { return saver_ ? commit_.Stage(SnapshotLocked()) : 0; }

base::Error Store::Write(const persist::Snapshot& snapshot, uint64_t gen) {
  // Runs inside commit_'s write after the staging Change let mu_ go; saver_ is set here because
  // StageLocked stages nothing without it.
  base::Error err = saver_->Save(snapshot);
  std::lock_guard lock(unsaved_mu_);
  // Example: unsaved_gen_ 5 and a write of generation 7 succeeds: 5 > 7 is false, so nothing is
  // unsaved any more.
  const bool was = UnsavedLocked();
  if (err) {
    // The change stays in memory and RetrySaves tries again; a full disk
    // fails every try, so only the start of the streak is worth a line.
    logging::Log(failing_ ? logging::LevelDebug : logging::LevelError, "persisting state",
                 {{"error", err}});
    // Only a failure raises unsaved_gen_; a success just records saved_gen_.
    unsaved_gen_ = std::max(unsaved_gen_, gen);
  } else {
    if (failing_) logging::Info("persisting state works again");
    saved_gen_ = gen;  // writes take ever newer generations
  }
  // failing_ carries the streak into the next call's log level.
  failing_ = static_cast<bool>(err);
  if (UnsavedLocked() != was) unsaved_cv_.notify_all();
  return err;
}

Store::Change::~Change() {
  // gen_ is 0 when nothing was staged or Commit or Defer took it; lock_'s own destructor then
  // releases mu_.
  if (gen_ == 0) return;
  // mu_ is released before the write so the disk is never waited for under it.
  lock_.unlock();
  (void)store_.commit_.Commit(gen_);
  // The commit's error is dropped (Write logged it); the held event goes out after the write,
  // failed or not.
  if (event_ != 0) store_.Release(event_);
}

void Store::Change::Publish() {
  // An event is held only when a write is staged, so Persist must precede Publish for the event to
  // follow the disk; without a saver it goes at once.
  const uint64_t id = store_.BroadcastLocked(gen_ != 0);
  if (gen_ != 0) event_ = id;
}

base::Error Store::Change::Commit() {
  // gen_ is cleared first so the destructor does not commit again.
  const uint64_t gen = std::exchange(gen_, 0);
  lock_.unlock();
  base::Error err = store_.commit_.Commit(gen);
  if (event_ != 0) store_.Release(std::exchange(event_, 0));
  return err;
}

base::Error Store::Change::Save() {
  if (base::Error err = Commit()) return base::Errorf("persisting state: %w", err);
  return {};
}

base::Error Store::Change::Kept(std::string_view done) {
  if (base::Error err = Commit()) return NotSaved(done, err);
  return {};
}

base::Error Store::Change::KeptOrLater(std::string_view done, PendingSave* later) {
  // With done empty and no later, nothing is waited for here: the destructor writes and only logs
  // a failure.
  if (later == nullptr) return done.empty() ? base::Error() : Kept(done);
  PendingSave::Words words;
  if (!done.empty()) {
    // done is copied into the words because the view may not outlive the call.
    words = [done = std::string(done)](const base::Error& cause) { return NotSaved(done, cause); };
  }
  Defer(*later, std::move(words));
  return {};
}

void Store::Change::Defer(PendingSave& later, PendingSave::Words words) {
  // Saving what later held would wait for the disk under the mutex.
  assert(!later.store_ && "a PendingSave takes one change");
  // The PendingSave keeps the store alive until it saves.
  later.store_ = store_.shared_from_this();
  // With gen_ and event_ cleared, the Change's end only releases mu_, and the event stays held
  // until the PendingSave commits.
  later.gen_ = std::exchange(gen_, 0);
  later.event_ = std::exchange(event_, 0);
  later.words_ = std::move(words);
}

// other is left empty, so its destructor writes nothing.
PendingSave::PendingSave(PendingSave&& other) noexcept
    : store_(std::move(other.store_)),
      gen_(std::exchange(other.gen_, 0)),
      event_(std::exchange(other.event_, 0)),
      words_(std::move(other.words_)) {}

PendingSave& PendingSave::operator=(PendingSave&& other) noexcept {
  if (this == &other) return *this;
  (void)Save();
  store_ = std::move(other.store_);
  gen_ = std::exchange(other.gen_, 0);
  event_ = std::exchange(other.event_, 0);
  words_ = std::move(other.words_);
  return *this;
}

PendingSave::~PendingSave() { (void)Save(); }

base::Error PendingSave::Save() {
  // Everything is moved out before the write, so a second Save or the destructor does nothing.
  std::shared_ptr<Store> store = std::move(store_);
  if (!store) return {};
  const uint64_t gen = std::exchange(gen_, 0);
  const uint64_t event = std::exchange(event_, 0);
  Words words = std::move(words_);
  base::Error err = store->commit_.Commit(gen);
  if (event != 0) store->Release(event);
  // Without words a failed save is dropped here; Write has logged it.
  if (err && words) return words(err);
  return {};
}

Store::Batch::Batch(Store& store) : store_(store) {
  std::lock_guard lock(store_.mu_);
  // Batches nest by this count; only the end of the last one flushes.
  ++store_.batches_;
}

Store::Batch::~Batch() {
  // The Change holds mu_ for the count and the flush, then writes and releases the flushed event
  // outside mu_ at its end.
  Change change(store_);
  if (--store_.batches_ == 0 && store_.held_) store_.FlushHeldLocked(change);
}

void Store::HoldLocked(Change& change) {
  const auto now = std::chrono::steady_clock::now();
  // The first held change starts the hold and wakes FlushWhenDue; a later one flushes once the
  // hold has lasted HoldTimeLocked.
  if (!held_) {
    held_ = true;
    held_since_ = now;
    // A batch may go on for long without another merge (slow listings of
    // other projects): the held change must not wait for them.
    if (!flusher_started_) {
      // Started at the first hold; flusher_started_ takes Go's result.
      flusher_started_ =
          flusher_.Go("store-flush", [this](const base::Context& ctx) { FlushWhenDue(ctx); });
    }
    held_cv_.notify_all();
    return;
  }
  if (now - held_since_ >= HoldTimeLocked()) FlushHeldLocked(change);
}

base::Duration Store::HoldTimeLocked() const {
  // Example: a last flush of 100ms gives a 400ms hold; one of 50ms gives the 250ms floor.
  return std::max<base::Duration>(kBatchHold, 4 * flush_cost_);
}

void Store::FlushWhenDue(const base::Context& ctx) {
  using Steady = std::chrono::steady_clock;
  // mu_ is held while checking, and the waits on held_cv_ release it.
  std::unique_lock lock(mu_);
  while (!ctx.Done()) {
    if (!held_) {
      ctx.Wait(held_cv_, lock, [this] { return held_; });
      continue;
    }
    const Steady::time_point due = held_since_ + HoldTimeLocked();
    if (Steady::now() < due) {
      // Woken early by a flush and a new hold, the loop takes the new due time.
      ctx.WaitFor(held_cv_, lock, due - Steady::now(), [] { return false; });
      continue;
    }
    // mu_ is let go because the Change takes it itself; holding it here would deadlock.
    lock.unlock();
    {
      // The change saves and publishes as every other does, the save
      // after mu_ is let go.
      Change change(*this);
      // Checked again under the new lock: a merge or batch end may have flushed, or a new hold
      // begun, in between.
      if (held_ && Steady::now() >= held_since_ + HoldTimeLocked()) FlushHeldLocked(change);
    }
    lock.lock();
  }
}

void Store::FlushHeldLocked(Change& change) {
  const auto start = std::chrono::steady_clock::now();
  // Persist before Publish, so the event is held until the Change's write.
  change.Persist();
  change.Publish();
  held_ = false;
  // The cost covers staging, marshalling and delivery under mu_, not the write, which runs later
  // at the Change's end.
  flush_cost_ = std::chrono::steady_clock::now() - start;
}

}  // namespace tv::store
