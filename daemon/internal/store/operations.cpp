/*
 * Applies the store's changes to projects, workstreams and sessions, and decides for each
 * operation whether the change is saved and how subscribers learn of it. Durable operations build
 * a Change, look up their target through the Locked helpers, check for clashes, make the change,
 * call Recompute on the project, then Persist, Publish and report through Kept or KeptOrLater.
 * Work done after the Change is built runs under the store's mutex, which AddProject's second path
 * check relies on. AddProject and RefreshGitBacked read under a short lock, run git without it,
 * and look again under a Change. Ephemeral-session, preview and status changes take mu_ directly
 * and only broadcast, saving nothing.
 */
#include <algorithm>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "git/git.h"
#include "store/internal.h"
#include "store/store.h"

namespace tv::store {
namespace {

// WorkingDirTaken finds the first workstream, other than those in except,
// that works in dir. Any workstream in the project folder holds that folder;
// placeholders hold theirs, failed ones too. An empty dir is never held.
const domain::Workstream* WorkingDirTaken(const domain::Project& p, std::string_view dir,
                                          std::span<const std::string> except) {
  // When dir names the project's own folder, any workstream flagged in_project_folder holds it,
  // whatever its working_dir says. SameFolder decides this, so in the tests "/src/a/" matches a
  // project at "/src/a" and is held by the in-place "main", whose working_dir is empty.
  const bool project_folder = domain::SameFolder(dir, p.path);
  for (const domain::Workstream& w : p.workstreams) {
    // IDs in except are skipped, so a workstream being added, updated or promoted does not clash
    // with itself or with the placeholder it replaces.
    if (std::find(except.begin(), except.end(), w.id) != except.end()) continue;
    if (domain::SameFolder(w.working_dir, dir) || (project_folder && w.in_project_folder)) {
      return &w;
    }
  }
  return nullptr;
}

// The folder is checked before the name, so a workstream that clashes on both reports
// ErrDuplicateWorkingDir. Both errors wrap their sentinel through %w, so base::Is matches them and
// the sentinel's text starts the message.
base::Error Unique(const domain::Project& p, const domain::Workstream& w,
                   std::span<const std::string> except) {
  if (const domain::Workstream* holder = WorkingDirTaken(p, w.working_dir, except)) {
    return base::Errorf("%w: %q already works in %s", ErrDuplicateWorkingDir, holder->name,
                        w.working_dir);
  }
  if (const domain::Workstream* holder = NameTaken(p.workstreams, w.name, except)) {
    return base::Errorf("%w: %q", ErrDuplicateName, holder->name);
  }
  return {};
}

}  // namespace

// Paths are compared as exact strings, so "/src/a/" and "/src/a" are different projects. The
// caller's record is filled in (git_backed and the fields Recompute derives) before a copy goes
// into projects_, so the caller sees what was stored.
base::Error Store::AddProject(domain::Project& project) {
  auto path_taken = [&] {
    for (const domain::Project& p : projects_) {
      if (p.path == project.path) {
        return base::Errorf("a project already exists for path %q", project.path);
      }
    }
    return base::Error();
  };
  // The detector is copied out under the lock, and the shared_ptr keeps it alive while git runs
  // after the lock is released. Without a detector the caller's git_backed stands.
  std::shared_ptr<git::Detector> detector;
  {
    std::lock_guard lock(mu_);
    if (base::Error err = path_taken()) return err;
    detector = detector_;
  }
  // Git may take long (a slow folder, a credential prompt): it runs without
  // the mutex, and an add of the same path that came first meanwhile wins.
  const bool git_backed = detector ? detector->Detect(project.path) : project.git_backed;
  Change change(*this);
  // Checked again under the Change: another add of the same path may have landed while git ran,
  // and the first add to get here keeps the path.
  if (base::Error err = path_taken()) return err;
  project.git_backed = git_backed;
  project.Recompute();
  projects_.push_back(project);
  change.Persist();
  change.Publish();
  return change.Kept("added");
}

base::Error Store::RenameProject(std::string_view project_id, std::string_view name) {
  Change change(*this);
  domain::Project* p = ProjectLocked(project_id);
  if (p == nullptr) return base::Errorf("project %q not found", project_id);
  p->name = std::string(name);
  change.Persist();
  change.Publish();
  return change.Kept("renamed");
}

base::Error Store::RemoveProject(std::string_view project_id,
                                 std::map<std::string, SessionHome>* rehomed, PendingSave* later) {
  Change change(*this);
  auto it = std::find_if(projects_.begin(), projects_.end(),
                         [&](const domain::Project& p) { return p.id == project_id; });
  if (it == projects_.end()) return base::Errorf("project %q not found", project_id);
  // The project is moved out and erased first, so the homes built below come only from the
  // remaining projects, while removed still supplies the sessions to rehome.
  domain::Project removed = std::move(*it);
  projects_.erase(it);
  std::map<std::string, SessionHome> homes = RehomeSessionRecordsLocked(removed);
  if (rehomed != nullptr) *rehomed = std::move(homes);
  // Promotions recorded against this project, and its newest applied refresh ticket, are dropped
  // with it.
  std::erase_if(unprojected_promotions_, [&](const auto& e) { return e.second == removed.id; });
  git_answered_.erase(removed.id);
  change.Persist();
  change.Publish();
  return change.KeptOrLater("removed", later);
}

// Homes come from a scan of the remaining projects in order, with each project's workstreams
// before its untracked worktrees. A later listing overwrites an earlier one, so a session listed
// by both proj-b and proj-c in the tests lands in proj-c. An untracked worktree gives an empty
// workstream ID.
std::map<std::string, SessionHome> Store::RehomeSessionRecordsLocked(
    const domain::Project& removed) {
  std::map<std::string, SessionHome> homes;
  for (const domain::Project& p : projects_) {
    for (const domain::Workstream& w : p.workstreams) {
      for (const domain::Session& s : w.sessions) homes[s.id] = SessionHome{p.id, w.id};
    }
    for (const domain::UntrackedWorktree& u : p.untracked_worktrees) {
      for (const domain::Session& s : u.sessions) homes[s.id] = SessionHome{p.id, ""};
    }
  }
  // rehomed gets each session of the removed project that is listed elsewhere, plus the session of
  // each record that moved. Sessions listed nowhere else are left out of it.
  std::map<std::string, SessionHome> rehomed;
  ForEachSession(removed.workstreams, removed.untracked_worktrees, [&](const domain::Session& s) {
    auto home = homes.find(s.id);
    if (home != homes.end()) rehomed[s.id] = home->second;
  });
  // A record follows its session to the project that still lists it, and
  // is dropped with the project otherwise.
  auto move_records = [&](auto& records) {
    for (auto it = records.begin(); it != records.end();) {
      // Records filed with other projects are left alone. In the tests, a launch config for s-old
      // filed with the removed project moves to proj-b, because proj-b's untracked worktree lists
      // s-old. A title for s-only, which no other project lists, is erased.
      if (it->second.project_id != removed.id) {
        ++it;
        continue;
      }
      auto home = homes.find(it->first);
      if (home == homes.end()) {
        it = records.erase(it);
        continue;
      }
      rehomed[it->first] = home->second;
      it->second.project_id = home->second.project_id;
      ++it;
    }
  };
  move_records(session_titles_);
  move_records(launch_configs_);
  return rehomed;
}

// Each call takes a ticket, asked, from git_asked_ under the lock, and git_answered_ keeps, per
// project, the highest ticket whose answer was applied. Example: refresh A takes ticket 1 and
// refresh B takes ticket 2. B's git answers first and sets newest to 2, so A's later answer,
// carrying 1, is ignored.
base::Error Store::RefreshGitBacked(std::string_view project_id) {
  std::string path;
  std::shared_ptr<git::Detector> detector;
  uint64_t asked = 0;
  {
    std::lock_guard lock(mu_);
    const domain::Project* p = ProjectLocked(project_id);
    if (p == nullptr) return base::Errorf("project %q not found", project_id);
    path = p->path;
    detector = detector_;
    asked = ++git_asked_;
  }
  // Git runs without the mutex, as in AddProject.
  std::optional<bool> git_backed;
  // Without a detector git_backed stays empty and nothing changes, but the refresh still persists
  // and publishes, just as it does when git's answer equals the stored one.
  if (detector) git_backed = detector->Detect(path);
  Change change(*this);
  domain::Project* p = ProjectLocked(project_id);
  // Looked up again because the project may have been removed while git ran; the refresh then ends
  // with a not-found error.
  if (p == nullptr) return base::Errorf("project %q not found", project_id);
  // Of refreshes that overlap, the one asked last tells how the folder is
  // now, however long the others' git took.
  if (git_backed) {
    uint64_t& newest = git_answered_[p->id];
    if (asked > newest) {
      newest = asked;
      p->git_backed = *git_backed;
    }
  }
  change.Persist();
  change.Publish();
  return change.Kept("refreshed");
}

base::Error Store::AddWorkstream(std::string_view project_id, domain::Workstream workstream,
                                 PendingSave* later) {
  Change change(*this);
  domain::Project* p = ProjectLocked(project_id);
  if (p == nullptr) return base::Errorf("project %q not found", project_id);
  // Only the new workstream's own ID is excused from the clash checks.
  const std::string except[] = {workstream.id};
  if (base::Error err = Unique(*p, workstream, except)) return err;
  // The workstream ID is recorded against this project in unprojected_promotions_;
  // insert_or_assign replaces an earlier entry for the same ID.
  unprojected_promotions_.insert_or_assign(workstream.id, p->id);
  const bool placeholder = IsCreating(workstream.id);
  p->workstreams.push_back(std::move(workstream));
  p->Recompute();
  // A placeholder changes nothing that is saved: its add waits for no disk.
  if (placeholder) {
    change.Publish();
    return {};
  }
  change.Persist();
  change.Publish();
  return change.KeptOrLater("added", later);
}

base::Error Store::PromoteWorkstream(std::string_view project_id, std::string_view placeholder_id,
                                     domain::Workstream workstream) {
  Change change(*this);
  domain::Project* p = ProjectLocked(project_id);
  if (p == nullptr) return base::Errorf("project %q not found", project_id);
  // Both the new ID and the placeholder's ID are excused, so the promoted workstream may keep the
  // placeholder's name and folder.
  const std::string except[] = {workstream.id, std::string(placeholder_id)};
  if (base::Error err = Unique(*p, workstream, except)) return err;
  workstream.placeholder_id = std::string(placeholder_id);
  unprojected_promotions_.insert_or_assign(workstream.id, p->id);
  bool replaced = false;
  // Every entry with the placeholder's ID is overwritten by a copy, so the promoted workstream
  // keeps the placeholder's position in the list.
  for (domain::Workstream& w : p->workstreams) {
    if (w.id == placeholder_id) {
      w = workstream;
      replaced = true;
    }
  }
  // The placeholder may be gone already (removed by the user meanwhile).
  if (!replaced) p->workstreams.push_back(std::move(workstream));
  p->Recompute();
  change.Persist();
  change.Publish();
  return change.Kept("created");
}

base::Error Store::RemoveWorkstream(std::string_view project_id, std::string_view workstream_id) {
  Change change(*this);
  base::Result<Target> t = FindLocked(project_id, workstream_id);
  if (!t.ok()) return t.error();
  // The custom titles and launch configurations of this workstream's sessions are forgotten with
  // it; records of sessions elsewhere stay.
  for (const domain::Session& s : t->workstream->sessions) {
    if (auto it = session_titles_.find(s.id); it != session_titles_.end()) {
      session_titles_.erase(it);
    }
    ForgetLaunchConfigLocked(s.id);
  }
  domain::Project& p = *t->project;
  // t->workstream points into p.workstreams, so its offset from data() is its index.
  p.workstreams.erase(p.workstreams.begin() + (t->workstream - p.workstreams.data()));
  p.Recompute();
  change.Persist();
  change.Publish();
  // Removing a "creating-" workstream returns success without Kept's report, even though Persist
  // ran.
  if (IsCreating(workstream_id)) return {};
  return change.Kept("removed");
}

base::Error Store::UpdateWorkstream(std::string_view project_id, domain::Workstream workstream) {
  Change change(*this);
  base::Result<Target> t = FindLocked(project_id, workstream.id);
  if (!t.ok()) return t.error();
  // The name is checked only when it changes by more than letter case and surrounding blanks, and
  // the folder is never checked again; the tests rely on both.
  if (!SameName(t->workstream->name, workstream.name)) {
    const std::string except[] = {workstream.id};
    if (const domain::Workstream* holder =
            NameTaken(t->project->workstreams, workstream.name, except)) {
      return base::Errorf("%w: %q", ErrDuplicateName, holder->name);
    }
  }
  const bool placeholder = IsCreating(workstream.id);
  // This is an exact comparison, so a change of case alone skips the clash check but is still
  // reported as "renamed".
  const bool renamed = t->workstream->name != workstream.name;
  *t->workstream = std::move(workstream);
  t->project->Recompute();
  change.Persist();
  change.Publish();
  if (placeholder) return {};
  return change.Kept(renamed ? "renamed" : "updated");
}

// Both lookups return the holder's name, or "" when there is no holder or the project is unknown.
std::string Store::NameUser(std::string_view project_id, std::string_view name,
                            std::span<const std::string> except) const {
  std::lock_guard lock(mu_);
  const domain::Project* p = ProjectLocked(project_id);
  if (p == nullptr) return "";
  const domain::Workstream* holder = NameTaken(p->workstreams, name, except);
  return holder == nullptr ? "" : holder->name;
}

std::string Store::WorkingDirUser(std::string_view project_id, std::string_view dir) const {
  std::lock_guard lock(mu_);
  const domain::Project* p = ProjectLocked(project_id);
  if (p == nullptr) return "";
  const domain::Workstream* holder = WorkingDirTaken(*p, dir, {});
  return holder == nullptr ? "" : holder->name;
}

base::Error Store::RenameSession(std::string_view project_id, std::string_view workstream_id,
                                 std::string_view session_id, std::string_view title) {
  // Checked before the lock and the lookups, so an empty title wins over an unknown project. A
  // title made only of blanks passes.
  if (title.empty()) return base::Error::New("a session title must not be empty");
  Change change(*this);
  base::Result<Target> t = FindLocked(project_id, workstream_id);
  if (!t.ok()) return t.error();
  // current stays empty when the session is not listed. The clash test then runs against the new
  // title and, when it finds no clash, FindSessionLocked below reports the session as missing.
  std::string_view current;
  for (const domain::Session& s : t->workstream->sessions) {
    if (s.id == session_id) {
      current = s.title;
      break;
    }
  }
  // A change of letter case or surrounding blanks needs no clash test.
  if (!SameName(current, title)) {
    if (const domain::Session* holder = SessionTitleTaken(*t->workstream, title, session_id)) {
      return base::Errorf("%w: %q", ErrDuplicateSessionTitle, holder->title);
    }
  }
  base::Result<Target> found = FindSessionLocked(project_id, workstream_id, session_id);
  if (!found.ok()) return found.error();
  for (domain::Session& s : t->workstream->sessions) {
    // The title is stored as given, untrimmed, both on the session and in session_titles_, where
    // it is filed with project_id.
    if (s.id == session_id) s.title = std::string(title);
  }
  session_titles_.insert_or_assign(
      std::string(session_id), persist::CustomTitle{std::string(project_id), std::string(title)});
  change.Persist();
  // BroadcastLocked is used rather than Publish: the tests see the rename's event already queued
  // when the save starts.
  BroadcastLocked();
  return change.Kept("renamed");
}

base::Error Store::ResetSessionTitle(std::string_view project_id, std::string_view workstream_id,
                                     std::string_view session_id) {
  std::pair<std::string, persist::CustomTitle> entry;
  base::Error err;
  {
    Change change(*this);
    // With no title filed, nothing is saved or published, and the result is success for a known
    // session or FindSessionLocked's error. With a title filed, project_id and workstream_id are
    // not consulted.
    auto it = session_titles_.find(session_id);
    if (it == session_titles_.end()) {
      base::Result<Target> found = FindSessionLocked(project_id, workstream_id, session_id);
      return found.ok() ? base::Error() : found.error();
    }
    // The shown title keeps the custom text until the next projection merge
    // puts the provider's title back.
    entry = *it;
    session_titles_.erase(it);
    change.Persist();
    // The disk is written without the mutex: it may be slow or full.
    err = change.Save();
  }
  Change change(*this);
  // Publishing waits for a successful save, so subscribers never see a reset that failed.
  if (!err) {
    change.Publish();
    return {};
  }
  // Undone, unless the title was set again meanwhile. The undo is staged
  // for the next write to take, but nobody commits it here: it is marked
  // for the retries and the shutdown flush, which a write of another change
  // staged before it cannot clear, whenever that write lands.
  if (session_titles_.emplace(std::move(entry)).second) KeepUnsaved(StageLocked());
  // The error wraps the save's cause but not ErrNotSaved, because the change was undone.
  return base::Errorf("persisting custom session title delete: %w", err);
}

base::Error Store::AddEphemeralSession(std::string_view project_id, std::string_view workstream_id,
                                       domain::Session session) {
  std::lock_guard lock(mu_);
  base::Result<Target> t = FindLocked(project_id, workstream_id);
  if (!t.ok()) return t.error();
  // The session is appended without checking its ID against the list, and nothing is persisted.
  t->workstream->sessions.push_back(std::move(session));
  t->project->Recompute();
  BroadcastLocked();
  return {};
}

base::Error Store::PromoteEphemeralSession(std::string_view project_id,
                                           std::string_view workstream_id,
                                           std::string_view placeholder_id, domain::Session session,
                                           const domain::LaunchConfig& launch) {
  Change change(*this);
  base::Result<Target> t = FindLocked(project_id, workstream_id);
  if (!t.ok()) return t.error();
  // A launch configuration is recorded only when a provider is named.
  if (!launch.provider_id.empty()) RecordLaunchConfigLocked(project_id, session.id, launch);
  session.placeholder_id = std::string(placeholder_id);
  unprojected_promotions_.insert_or_assign(session.id, std::string(project_id));

  std::vector<domain::Session>& sessions = t->workstream->sessions;
  // A reconcile pass may have listed the real session before this promotion;
  // it then keeps the place the pass gave it and the placeholder just goes.
  const bool already = std::any_of(sessions.begin(), sessions.end(),
                                   [&](const domain::Session& s) { return s.id == session.id; });
  // Examples from the tests: with s1, starting-1, s2 listed, starting-1's slot takes s9. With s9
  // already listed first, s9 is overwritten in place and starting-1 is erased by the next step.
  // With neither listed, s9 is appended.
  bool replaced = false;
  for (domain::Session& s : sessions) {
    if (s.id == session.id || (!already && s.id == placeholder_id)) {
      s = session;
      replaced = true;
    }
  }
  // When already is false, the placeholder's slot now carries session.id, so this step only
  // removes a placeholder left beside an earlier listing.
  std::erase_if(sessions, [&](const domain::Session& s) { return s.id == placeholder_id; });
  if (!replaced) sessions.push_back(std::move(session));
  t->project->Recompute();
  change.Persist();
  BroadcastLocked();
  // The event is out before the save. A failed save returns SaveFailed, which wraps ErrNotSaved,
  // and the session stays in memory.
  if (base::Error err = change.Save()) return SaveFailed("persisting session insert", err);
  return {};
}

base::Error Store::FailEphemeralSession(std::string_view project_id, std::string_view workstream_id,
                                        std::string_view session_id, std::string_view message) {
  std::lock_guard lock(mu_);
  base::Result<Target> t = FindLocked(project_id, workstream_id);
  if (!t.ok()) return t.error();
  bool found = false;
  // Every entry with this ID is marked, and Recompute then derives the workstream's state, which
  // the tests see turn to error.
  for (domain::Session& s : t->workstream->sessions) {
    if (s.id != session_id) continue;
    s.state = domain::kStateError;
    s.error = std::string(message);
    found = true;
  }
  if (!found) {
    return base::Errorf("session %q not found in workstream %q", session_id, workstream_id);
  }
  t->project->Recompute();
  BroadcastLocked();
  return {};
}

base::Error Store::RemoveEphemeralSession(std::string_view project_id,
                                          std::string_view workstream_id,
                                          std::string_view session_id) {
  std::lock_guard lock(mu_);
  base::Result<Target> t = FindLocked(project_id, workstream_id);
  if (!t.ok()) return t.error();
  size_t removed = std::erase_if(t->workstream->sessions,
                                 [&](const domain::Session& s) { return s.id == session_id; });
  // Removing an ID that is not listed succeeds and publishes nothing.
  if (removed == 0) return {};
  t->project->Recompute();
  BroadcastLocked();
  return {};
}

base::Error Store::SetSessionPreview(std::string_view project_id, std::string_view workstream_id,
                                     std::string_view session_id, std::string_view preview) {
  std::lock_guard lock(mu_);
  base::Result<Target> t = FindLocked(project_id, workstream_id);
  if (!t.ok()) return t.error();
  bool found = false, changed = false;
  for (domain::Session& s : t->workstream->sessions) {
    if (s.id != session_id) continue;
    // Only a real change of preview is broadcast, though the assignment happens either way.
    changed |= s.preview != preview;
    s.preview = std::string(preview);
    found = true;
  }
  if (!found) {
    return base::Errorf("session %q not found in workstream %q", session_id, workstream_id);
  }
  if (changed) BroadcastLocked();
  return {};
}

base::Error Store::SetStatusMessage(std::string_view project_id, std::string_view workstream_id,
                                    std::string_view message) {
  std::lock_guard lock(mu_);
  base::Result<Target> t = FindLocked(project_id, workstream_id);
  if (!t.ok()) return t.error();
  if (t->workstream->status_message == message) return {};  // nothing to publish
  t->workstream->status_message = std::string(message);
  BroadcastLocked();
  return {};
}

}  // namespace tv::store
