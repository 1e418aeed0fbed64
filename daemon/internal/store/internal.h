#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

// Helpers shared by the store's source files; not part of its interface.
namespace tv::store {

// Placeholder IDs: "creating-" workstreams and "starting-" sessions.
bool IsCreating(std::string_view id);
bool IsStarting(std::string_view id);

// SaveFailed is "<context>: <cause>", wrapping cause and ErrNotSaved: for
// the operations whose failed saves keep their own texts.
base::Error SaveFailed(std::string_view context, const base::Error& cause);

// SameName compares names trimmed and under simple case folding.
bool SameName(std::string_view a, std::string_view b);

// SessionTitleTaken finds the first session of w, other than except, whose
// trimmed title equals the trimmed title under simple case folding;
// placeholders count. Null when none does or the title is blank.
const domain::Session* SessionTitleTaken(const domain::Workstream& w, std::string_view title,
                                         std::string_view except);

// ForEachSession visits the sessions of the workstreams in order, then those
// of the untracked worktrees.
template <typename Workstreams, typename Untracked, typename F>
void ForEachSession(Workstreams& workstreams, Untracked& untracked, F&& f) {
  for (auto& w : workstreams) {
    for (auto& s : w.sessions) f(s);
  }
  for (auto& u : untracked) {
    for (auto& s : u.sessions) f(s);
  }
}

// Deep comparisons of domain records, every field included (the domain types
// have no equality of their own).
bool SameSession(const domain::Session& a, const domain::Session& b);
// SameReport ignores Restartable and Ended: a provider re-listing a restored
// session the same way has not told anything new.
bool SameReport(const domain::Session& a, const domain::Session& b);
// SameWorkstreamFields ignores the session lists.
bool SameWorkstreamFields(const domain::Workstream& a, const domain::Workstream& b);
bool SameWorkstreams(const std::vector<domain::Workstream>& a,
                     const std::vector<domain::Workstream>& b);

}  // namespace tv::store
