#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "store/internal.h"
#include "store/store.h"

// The merge of a provider pass into the live project. The pass reads the
// store, works without its lock and hands back what it found; meanwhile the
// store keeps changing. So every decision weighs three versions: read (the
// store at the start of the pass), live (the store now) and next (the
// projection).
namespace tv::store {
namespace {

using domain::Session;
using domain::UntrackedWorktree;
using domain::Workstream;
using Workstreams = std::vector<Workstream>;
using Untracked = std::vector<UntrackedWorktree>;
using IDSet = std::unordered_set<std::string>;
using SessionIndex = std::unordered_map<std::string_view, const Session*>;

IDSet SessionIDsIn(const Workstreams& workstreams, const Untracked& untracked) {
  IDSet ids;
  ForEachSession(workstreams, untracked, [&](const Session& s) { ids.insert(s.id); });
  return ids;
}

bool HasSession(const std::vector<Session>& sessions, std::string_view id) {
  return std::any_of(sessions.begin(), sessions.end(),
                     [&](const Session& s) { return s.id == id; });
}

// KeepSessionChanges merges one workstream's sessions: a session changed or
// removed in the store since the read keeps the store's version; one the
// store added since the read and the pass did not see is kept.
std::vector<Session> KeepSessionChanges(std::vector<Session> projected,
                                        const std::vector<Session>& current,
                                        const SessionIndex& read_sessions,
                                        const SessionIndex& live_sessions, const IDSet& listed) {
  std::vector<Session> out;
  out.reserve(projected.size());
  for (Session& p : projected) {
    auto r = IsStarting(p.id) ? read_sessions.end() : read_sessions.find(p.id);
    if (r != read_sessions.end()) {
      auto l = live_sessions.find(p.id);
      if (l == live_sessions.end()) continue;  // removed since the read
      if (!SameSession(*r->second, *l->second)) {
        out.push_back(*l->second);
        continue;
      }
    }
    out.push_back(std::move(p));
  }
  for (const Session& c : current) {
    if (!read_sessions.contains(c.id) && !listed.contains(c.id) && !IsStarting(c.id)) {
      out.push_back(c);
    }
  }
  return out;
}

Workstreams KeepChangesSinceRead(const Workstreams* read, const Workstreams& live, Workstreams next,
                                 const Untracked& untracked) {
  if (read == nullptr) return next;
  std::unordered_map<std::string_view, const Workstream*> read_ws;
  std::unordered_map<std::string_view, const Workstream*> live_ws;
  SessionIndex read_sessions;
  SessionIndex live_sessions;
  for (const Workstream& w : *read) {
    read_ws[w.id] = &w;
    for (const Session& s : w.sessions) read_sessions[s.id] = &s;
  }
  for (const Workstream& w : live) {
    live_ws[w.id] = &w;
    for (const Session& s : w.sessions) live_sessions[s.id] = &s;
  }
  const IDSet listed_next = SessionIDsIn(next, untracked);
  IDSet next_ids;
  for (const Workstream& n : next) next_ids.insert(n.id);

  Workstreams kept;
  kept.reserve(next.size());
  for (Workstream& n : next) {
    auto r = read_ws.find(n.id);
    if (IsCreating(n.id) || r == read_ws.end()) {
      kept.push_back(std::move(n));
      continue;
    }
    auto l = live_ws.find(n.id);
    if (l == live_ws.end()) continue;  // removed from the store since the read
    const Workstream& lv = *l->second;
    if (!SameWorkstreamFields(*r->second, lv)) {
      // Changed in the store since the read (renamed, marked failed, ...):
      // the store's fields win, the sessions and the folder check are the
      // pass's.
      std::vector<Session> sessions = std::move(n.sessions);
      const bool folder_missing = n.folder_missing;
      n = lv;
      n.sessions = std::move(sessions);
      n.folder_missing = folder_missing;
    }
    n.sessions = KeepSessionChanges(std::move(n.sessions), lv.sessions, read_sessions,
                                    live_sessions, listed_next);
    kept.push_back(std::move(n));
  }
  for (const Workstream& l : live) {
    if (!read_ws.contains(l.id) && !next_ids.contains(l.id) && !IsCreating(l.id)) {
      kept.push_back(l);  // added to the store since the read
    }
  }
  // A projected name that another kept workstream bears already gives way to
  // the store's name.
  for (Workstream& k : kept) {
    auto l = live_ws.find(k.id);
    if (l == live_ws.end() || l->second->name == k.name) continue;
    const std::string except[] = {k.id};
    if (NameTaken(kept, k.name, except) != nullptr) {
      k.name = l->second->name;
      k.creator_data = l->second->creator_data;
    }
  }
  return kept;
}

// SettlePlaceholders resolves the "creating-" placeholders the projection
// carries: the store's own placeholder stays, one the store has promoted
// becomes the promoted workstream (unless the projection lists that too),
// one the store no longer knows goes.
Workstreams SettlePlaceholders(const Workstreams& live, Workstreams next) {
  std::unordered_map<std::string_view, const Workstream*> filed;
  for (const Workstream& l : live) {
    if (IsCreating(l.id)) {
      filed[l.id] = &l;
    } else if (!l.placeholder_id.empty()) {
      filed[l.placeholder_id] = &l;
    }
  }
  IDSet next_ids;
  for (const Workstream& n : next) next_ids.insert(n.id);
  Workstreams out;
  out.reserve(next.size());
  for (Workstream& n : next) {
    if (!IsCreating(n.id)) {
      out.push_back(std::move(n));
      continue;
    }
    auto f = filed.find(n.id);
    if (f == filed.end()) continue;
    if (f->second->id == n.id || !next_ids.contains(f->second->id)) out.push_back(*f->second);
  }
  return out;
}

// RetainInFlight keeps what the store holds in flight that the pass cannot
// know yet: placeholders, and workstreams and sessions added or promoted
// since the last merge of the project.
Workstreams RetainInFlight(const Workstreams& live, Workstreams next,
                           const Untracked& next_untracked,
                           const std::map<std::string, std::string, std::less<>>& unprojected) {
  next = SettlePlaceholders(live, std::move(next));
  IDSet starting;
  for (const Workstream& l : live) {
    for (const Session& s : l.sessions) {
      if (IsStarting(s.id)) starting.insert(s.id);
    }
  }
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < next.size(); ++i) {
    std::erase_if(next[i].sessions,
                  [&](const Session& s) { return IsStarting(s.id) && !starting.contains(s.id); });
    index[next[i].id] = i;
  }
  IDSet listed = SessionIDsIn(next, next_untracked);
  for (const Workstream& l : live) {
    auto at = index.find(l.id);
    if (at == index.end()) {
      if (IsCreating(l.id) || unprojected.contains(l.id)) {
        next.push_back(l);
        for (const Session& s : l.sessions) listed.insert(s.id);
      }
      continue;
    }
    if (IsCreating(l.id)) continue;
    for (const Session& s : l.sessions) {
      if ((IsStarting(s.id) || unprojected.contains(s.id)) && !listed.contains(s.id)) {
        next[at->second].sessions.push_back(s);
        listed.insert(s.id);
      }
    }
  }
  return next;
}

// HandOverTakenSuggestions moves the sessions of a suggestion whose folder a
// workstream now works in to that workstream, and drops the suggestion.
Untracked HandOverTakenSuggestions(Workstreams& workstreams, Untracked untracked) {
  Untracked out;
  for (UntrackedWorktree& u : untracked) {
    auto w = std::find_if(workstreams.begin(), workstreams.end(), [&](const Workstream& w) {
      return domain::SameFolder(w.working_dir, u.path);
    });
    if (w == workstreams.end()) {
      out.push_back(std::move(u));
      continue;
    }
    for (Session& s : u.sessions) {
      if (!HasSession(w->sessions, s.id)) w->sessions.push_back(std::move(s));
    }
  }
  return out;
}

void KeepPlaceholderLinks(const std::vector<const Session*>& live,
                          const std::vector<Session*>& next) {
  std::unordered_map<std::string_view, std::string_view> links;
  for (const Session* s : live) {
    if (!s->placeholder_id.empty()) links[s->id] = s->placeholder_id;
  }
  for (Session* s : next) {
    auto it = links.find(s->id);
    if (it != links.end()) s->placeholder_id = std::string(it->second);
  }
}

// SameSuggestions compares by position, and only what a suggestion shows.
bool SameSuggestions(const Untracked& a, const Untracked& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].branch != b[i].branch || a[i].path != b[i].path ||
        a[i].session_count != b[i].session_count) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool Store::CarryOverReplacedLocked(std::string_view project_id,
                                    const std::vector<const Session*>& previous,
                                    const std::vector<Session*>& incoming, const IDSet& listed) {
  std::unordered_set<std::string_view> listed_before;
  for (const Session* s : previous) listed_before.insert(s->id);
  bool moved = false;
  // Only a newcomer that takes the place of a session that vanished in this
  // very merge inherits its records, and only those of this project.
  auto carry = [&](auto& records, const Session& s) {
    auto from = records.find(s.replaces);
    if (from == records.end() || from->second.project_id != project_id) return;
    if (records.contains(s.id)) return;
    auto entry = std::move(from->second);
    records.erase(from);
    records.emplace(s.id, std::move(entry));
    moved = true;
  };
  for (const Session* s : incoming) {
    if (s->replaces.empty() || s->replaces == s->id || listed.contains(s->replaces) ||
        listed_before.contains(s->id)) {
      continue;
    }
    carry(session_titles_, *s);
    carry(launch_configs_, *s);
  }
  return moved;
}

void Store::StampEndedAtLocked(const std::vector<const Session*>& previous,
                               const std::vector<Session*>& incoming) {
  const base::Time now = now_();
  std::unordered_map<std::string_view, const Session*> prev_by_id;
  for (const Session* s : previous) prev_by_id[s->id] = s;
  for (Session* s : incoming) {
    // An end time the state file cannot carry is dropped where it comes in.
    if (s->ended_at && !domain::EncodableTime(*s->ended_at)) s->ended_at.reset();
    auto it = prev_by_id.find(s->id);
    const Session* prev = it == prev_by_id.end() ? nullptr : it->second;
    const bool first = unobserved_.contains(s->id);
    // A restored session re-listed as it was says nothing new yet.
    if (first && prev != nullptr && SameReport(*prev, *s)) continue;
    unobserved_.erase(s->id);
    if (!s->state.Terminal()) {
      s->ended_at.reset();
    } else if (prev != nullptr) {
      if (prev->ended_at) {
        s->ended_at = prev->ended_at;
      } else if (first || prev->state.Terminal()) {
        // Its end was not seen happen: restored, or ended before we knew.
        s->ended_at.reset();
      } else if (domain::EncodableTime(now)) {
        s->ended_at = now;
      } else {
        s->ended_at.reset();
      }
    }
  }
}

base::Error Store::ReplaceProjection(std::string_view project_id,
                                     std::optional<std::vector<domain::Workstream>> read,
                                     std::vector<domain::Workstream> workstreams,
                                     std::vector<domain::UntrackedWorktree> untracked) {
  Change change(*this);
  domain::Project* p = ProjectLocked(project_id);
  if (p == nullptr) return base::Errorf("project %q not found", project_id);

  Workstreams merged = KeepChangesSinceRead(read ? &*read : nullptr, p->workstreams,
                                            std::move(workstreams), untracked);
  merged = RetainInFlight(p->workstreams, std::move(merged), untracked, unprojected_promotions_);
  untracked = HandOverTakenSuggestions(merged, std::move(untracked));
  // Whatever this merge listed, the next pass has read it from the store.
  std::erase_if(unprojected_promotions_, [&](const auto& e) { return e.second == p->id; });

  std::vector<const Session*> previous;
  ForEachSession(std::as_const(p->workstreams), std::as_const(p->untracked_worktrees),
                 [&](const Session& s) { previous.push_back(&s); });
  std::vector<Session*> incoming;
  ForEachSession(merged, untracked, [&](Session& s) { incoming.push_back(&s); });
  IDSet listed;
  for (const Session* s : incoming) listed.insert(s->id);

  const bool moved = CarryOverReplacedLocked(p->id, previous, incoming, listed);
  for (Session* s : incoming) {
    auto t = session_titles_.find(s->id);
    if (t != session_titles_.end()) s->title = t->second.title;
  }
  KeepPlaceholderLinks(previous, incoming);
  StampEndedAtLocked(previous, incoming);
  for (const Session* s : previous) {
    if (!listed.contains(s->id)) unobserved_.erase(s->id);
  }
  auto gone = [&](const auto& e) {
    return e.second.project_id == p->id && !listed.contains(e.first);
  };
  const bool titles_pruned = std::erase_if(session_titles_, gone) > 0;
  const bool launches_pruned = std::erase_if(launch_configs_, gone) > 0;

  Workstreams previous_workstreams = std::exchange(p->workstreams, std::move(merged));
  Untracked previous_untracked = std::exchange(p->untracked_worktrees, std::move(untracked));
  p->Recompute();

  const bool changed = moved || titles_pruned || launches_pruned ||
                       !SameWorkstreams(previous_workstreams, p->workstreams) ||
                       !SameSuggestions(previous_untracked, p->untracked_worktrees);
  if (!changed) return {};
  if (batches_ > 0) {
    HoldLocked(change);
    return {};
  }
  change.Persist();
  change.Publish();
  return {};
}

}  // namespace tv::store
