// What the reconcile loop files under workstreams: the records of one
// project as discovered sessions, and the change detector of the watch.

#include <mutex>
#include <tuple>

#include "provider/reconciler.h"
#include "provider/zorvane/provider.h"
#include "store/store.h"

namespace tv::provider::zorvane {

namespace {

// Only the listed capability fields count; a change in any other field is not seen as a change by
// the detector.
bool SameCapabilities(const domain::SessionCapabilities& a, const domain::SessionCapabilities& b) {
  return std::tie(a.live, a.take_over, a.stop_warning, a.take_over_warning, a.note, a.opens_in) ==
         std::tie(b.live, b.take_over, b.stop_warning, b.take_over_warning, b.note, b.opens_in);
}

// Details must match one for one in the same order, on label and value; reordering them counts as
// a change.
bool SameDetails(const std::vector<domain::SessionDetail>& a,
                 const std::vector<domain::SessionDetail>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const domain::SessionDetail& x, const domain::SessionDetail& y) {
                      return x.label == y.label && x.value == y.value;
                    });
}

// The plain fields are compared through a tie first; capabilities are equal when both are absent,
// or when both are present and SameCapabilities holds.
bool SameSession(const domain::Session& a, const domain::Session& b) {
  if (std::tie(a.id, a.title, a.agent, a.provider, a.state, a.ended_at, a.ended, a.preview,
               a.error, a.provider_data, a.observation_data, a.placeholder_id, a.placeholder,
               a.restartable, a.outdated_settings, a.replaces) !=
      std::tie(b.id, b.title, b.agent, b.provider, b.state, b.ended_at, b.ended, b.preview,
               b.error, b.provider_data, b.observation_data, b.placeholder_id, b.placeholder,
               b.restartable, b.outdated_settings, b.replaces)) {
    return false;
  }
  if (a.capabilities.has_value() != b.capabilities.has_value()) return false;
  if (a.capabilities && !SameCapabilities(*a.capabilities, *b.capabilities)) return false;
  return SameDetails(a.details, b.details);
}

// The comparison depends on order, so the same sessions listed in a different order count as a
// change.
bool SameList(const std::vector<DiscoveredSession>& a, const std::vector<DiscoveredSession>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const DiscoveredSession& x, const DiscoveredSession& y) {
                      return x.working_dir == y.working_dir && SameSession(x.session, y.session);
                    });
}

}  // namespace

// Any value the input already had is overwritten: a session with no entry in outdated gets an
// empty list, so a stale list never carries over.
domain::Session HostBridges::WithOutdated(domain::Session session) const {
  auto it = outdated.find(session.id);
  session.outdated_settings = it != outdated.end() ? it->second : std::vector<std::string>{};
  return session;
}

std::vector<DiscoveredSession> Provider::ProjectBridges(
    const ProjectRef& project, const std::vector<domain::Project>& projects) {
  std::vector<DiscoveredSession> out;
  // The whole pass holds bridges_.mu so records, observed sessions and restarts are read as one
  // consistent view.
  std::lock_guard lock(bridges_.mu);
  for (const auto& [name, record] : bridges_.records) {
    // Records with a non-empty replacing_from are skipped, as are containers the project does not
    // own.
    if (!record.replacing_from.empty() || !OwnsContainerIn(projects, project, record.container)) {
      continue;
    }
    // An observed session is used when one exists; otherwise a session is built from the record.
    auto seen = bridges_.observed.find(name);
    domain::Session session =
        seen != bridges_.observed.end() ? seen->second : BridgeSession(record);
    out.push_back({.working_dir = record.container.directory,
                   .session = bridges_.WithOutdated(std::move(session))});
  }
  // A restart replaces any session listed under the same name, so a restarting session appears
  // once, with the restart's own session. No outdated settings are added to it.
  for (const auto& [name, restart] : bridges_.restarting) {
    Container where;
    where.directory = restart.working_dir;
    where.project_dir = restart.project_dir;
    if (!OwnsContainerIn(projects, project, where)) continue;
    std::erase_if(out, [&](const DiscoveredSession& d) { return d.session.id == name; });
    out.push_back({.working_dir = restart.working_dir, .session = restart.session});
  }
  return out;
}

base::Result<std::vector<DiscoveredSession>> Provider::DiscoverWatchedSessions(
    const base::Context&, const ProjectRef& project) {
  std::vector<domain::Project> projects;
  // Without a store, an empty project list is passed to ProjectBridges.
  if (store_) projects = store_->Projects();
  return ProjectBridges(project, projects);
}

// The returned closure keeps a per-project memory of the last lists in a shared Memory, so every
// copy of the detector compares against the same history. Each pass samples the bridges of
// containers owned by any current project and drops memory for projects that are gone. It then
// reports true when any project's list differs from the one remembered.
Detect Provider::ChangeDetector() {
  struct Memory {
    std::mutex mu;  // one pass at a time
    std::map<std::string, std::vector<DiscoveredSession>> last;
  };
  auto memory = std::make_shared<Memory>();
  return [this, memory](const base::Context& ctx) {
    if (!store_) return false;
    std::lock_guard lock(memory->mu);
    const std::vector<domain::Project> snapshot = store_->Projects();
    std::vector<ProjectRef> refs;
    refs.reserve(snapshot.size());
    for (const domain::Project& p : snapshot) refs.push_back(ProjectRefOf(p));

    SampleBridges(
        ctx, DetectionAgents(),
        [&](const Container& c) {
          for (const ProjectRef& ref : refs) {
            if (OwnsContainerIn(snapshot, ref, c)) return true;
          }
          return false;
        },
        true);

    // Forgetting a removed project does not on its own count as a change.
    std::erase_if(memory->last, [&](const auto& entry) {
      for (const ProjectRef& ref : refs) {
        if (ref.id == entry.first) return false;
      }
      return true;
    });
    bool changed = false;
    for (const ProjectRef& ref : refs) {
      std::vector<DiscoveredSession> now = ProjectBridges(ref, snapshot);
      // operator[] creates an empty entry for a new project, so a new project with no sessions
      // does not count as a change on its first pass.
      std::vector<DiscoveredSession>& before = memory->last[ref.id];
      if (!SameList(before, now)) {
        before = std::move(now);
        changed = true;
      }
    }
    return changed;
  };
}

}  // namespace tv::provider::zorvane
