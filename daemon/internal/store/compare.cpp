/*
 * Decides whether two sessions, or two lists of workstreams, carry the same data, by comparing
 * named fields as std::tie tuples and walking lists position by position. SameReport covers a
 * session's reported fields, capabilities and details. SameSession adds the restartable and ended
 * flags. SameWorkstreams compares each workstream's own fields, open modes and actions, then its
 * sessions through SameSession. Lists holding the same items in another order compare unequal, and
 * fields not named here are ignored.
 */
#include <tuple>

#include "store/internal.h"

namespace tv::store {
namespace {

// Returns a tuple of references, so comparing two ties compares the fields in order without
// copying them.
auto Tie(const domain::SessionCapabilities& c) {
  return std::tie(c.live, c.take_over, c.stop_warning, c.take_over_warning, c.note, c.opens_in);
}

bool SameCapabilities(const std::optional<domain::SessionCapabilities>& a,
                      const std::optional<domain::SessionCapabilities>& b) {
  // Two empty optionals are equal; exactly one empty one is not.
  if (a.has_value() != b.has_value()) return false;
  return !a || Tie(*a) == Tie(*b);
}

template <typename T, typename Eq>
bool SameList(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

bool SameDetail(const domain::SessionDetail& a, const domain::SessionDetail& b) {
  return a.label == b.label && a.value == b.value;
}

bool SameOpenMode(const domain::OpenMode& a, const domain::OpenMode& b) {
  return std::tie(a.id, a.label, a.opens_in_browser, a.is_default) ==
         std::tie(b.id, b.label, b.opens_in_browser, b.is_default);
}

bool SameAction(const domain::Action& a, const domain::Action& b) {
  return std::tie(a.id, a.label, a.description) == std::tie(b.id, b.label, b.description);
}

}  // namespace

// Leaves out restartable and ended, which SameSession adds on top.
bool SameReport(const domain::Session& a, const domain::Session& b) {
  return std::tie(a.id, a.title, a.agent, a.provider, a.state, a.ended_at, a.preview, a.error,
                  a.provider_data, a.observation_data, a.placeholder_id, a.placeholder,
                  a.outdated_settings, a.replaces) ==
             std::tie(b.id, b.title, b.agent, b.provider, b.state, b.ended_at, b.preview, b.error,
                      b.provider_data, b.observation_data, b.placeholder_id, b.placeholder,
                      b.outdated_settings, b.replaces) &&
         SameCapabilities(a.capabilities, b.capabilities) &&
         SameList(a.details, b.details, SameDetail);
}

bool SameSession(const domain::Session& a, const domain::Session& b) {
  return a.restartable == b.restartable && a.ended == b.ended && SameReport(a, b);
}

bool SameWorkstreamFields(const domain::Workstream& a, const domain::Workstream& b) {
  return std::tie(a.id, a.name, a.provider, a.provider_label, a.strategy_id, a.strategy, a.branch,
                  a.working_dir, a.in_project_folder, a.state, a.runtime_state, a.effective,
                  a.status_message, a.provider_data, a.creator_data, a.placeholder_id,
                  a.create_failed, a.folder_missing) ==
             std::tie(b.id, b.name, b.provider, b.provider_label, b.strategy_id, b.strategy,
                      b.branch, b.working_dir, b.in_project_folder, b.state, b.runtime_state,
                      b.effective, b.status_message, b.provider_data, b.creator_data,
                      b.placeholder_id, b.create_failed, b.folder_missing) &&
         SameList(a.open_modes, b.open_modes, SameOpenMode) &&
         SameList(a.actions, b.actions, SameAction);
}

bool SameWorkstreams(const std::vector<domain::Workstream>& a,
                     const std::vector<domain::Workstream>& b) {
  // Each workstream must match on its own fields first, and only then are its sessions compared
  // one by one.
  return SameList(a, b, [](const domain::Workstream& x, const domain::Workstream& y) {
    return SameWorkstreamFields(x, y) && SameList(x.sessions, y.sessions, SameSession);
  });
}

}  // namespace tv::store
