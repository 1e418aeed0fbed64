// The lookups over one snapshot: the daemon's API takes only IDs, so names
// and titles are turned into records here.

#include "cli/snapshot.h"

namespace tv::cli {

// Matches ref against each project's ID and name through ResolveRef, under the kind "project" that
// the no-match message names.
base::Result<const APIProject*> Snapshot::FindProject(std::string_view ref) const {
  return ResolveRef<APIProject>("project", ref, projects, [](const APIProject& p) {
    return std::pair<std::string_view, std::string_view>(p.id, p.name);
  });
}

// An empty project_ref takes every project in order. Otherwise only the one FindProject resolves
// is taken, so an unknown project is an error, not an empty list. Each entry points into this
// snapshot and is valid only while it lives.
base::Result<std::vector<WorkstreamEntry>> Snapshot::Workstreams(
    std::string_view project_ref) const {
  std::vector<const APIProject*> scope;
  if (!project_ref.empty()) {
    base::Result<const APIProject*> p = FindProject(project_ref);
    if (!p.ok()) return p.error();
    scope.push_back(*p);
  } else {
    for (const APIProject& p : projects) scope.push_back(&p);
  }
  std::vector<WorkstreamEntry> entries;
  for (const APIProject* p : scope) {
    for (const APIWorkstream& w : p->workstreams) entries.push_back({p, &w});
  }
  return entries;
}

base::Result<std::vector<SessionEntry>> Snapshot::Sessions(std::string_view project_ref,
                                                           std::string_view workstream_ref) const {
  base::Result<std::vector<WorkstreamEntry>> candidates = Workstreams(project_ref);
  if (!candidates.ok()) return candidates.error();
  // A workstream reference narrows the candidates to its single match before sessions are
  // gathered, so one that matches nothing is an error, not an empty list.
  if (!workstream_ref.empty()) {
    base::Result<WorkstreamEntry> one = FindWorkstreamIn(*candidates, workstream_ref);
    if (!one.ok()) return one.error();
    *candidates = {*one};
  }
  std::vector<SessionEntry> entries;
  for (const WorkstreamEntry& w : *candidates) {
    for (const APISession& s : w.workstream->sessions) entries.push_back({w.project, w.workstream, &s});
  }
  return entries;
}

base::Result<WorkstreamEntry> Snapshot::FindWorkstream(std::string_view ref,
                                                       std::string_view project_ref) const {
  base::Result<std::vector<WorkstreamEntry>> candidates = Workstreams(project_ref);
  if (!candidates.ok()) return candidates.error();
  return FindWorkstreamIn(*candidates, ref);
}

// Resolves by workstream ID or name within the given candidates only. Scoping them by project is
// how a name used in two projects, like "main" in the tests, is told apart.
base::Result<WorkstreamEntry> FindWorkstreamIn(std::span<const WorkstreamEntry> candidates,
                                               std::string_view ref) {
  base::Result<const WorkstreamEntry*> found =
      ResolveRef<WorkstreamEntry>("workstream", ref, candidates, [](const WorkstreamEntry& e) {
        return std::pair<std::string_view, std::string_view>(e.workstream->id, e.workstream->name);
      });
  if (!found.ok()) return found.error();
  // The entry is copied out, but its pointers still point into the snapshot the candidates came
  // from.
  return **found;
}

base::Result<SessionEntry> Snapshot::FindSession(std::string_view ref,
                                                 std::string_view project_ref,
                                                 std::string_view workstream_ref) const {
  base::Result<std::vector<SessionEntry>> candidates = Sessions(project_ref, workstream_ref);
  if (!candidates.ok()) return candidates.error();
  // Sessions match by ID or by title.
  base::Result<const SessionEntry*> found = ResolveRef<SessionEntry>(
      "session", ref, *candidates, [](const SessionEntry& e) {
        return std::pair<std::string_view, std::string_view>(e.session->id, e.session->title);
      });
  if (!found.ok()) return found.error();
  return **found;
}

// Fetches a new snapshot on every call, so each command that resolves a project reads the tree
// once more. The snapshot is moved into the result beside the pointer found in it, keeping the
// records it refers to alive for the caller.
base::Result<FoundProject> FindProjectArg(const ClientCall& call, std::string_view ref) {
  base::Result<Snapshot> snap = FetchSnapshot(call.ctx, call.client);
  if (!snap.ok()) return snap.error();
  base::Result<const APIProject*> project = snap->FindProject(ref);
  if (!project.ok()) return project.error();
  return FoundProject{std::move(*snap), *project};
}

// Like FindProjectArg but for a workstream; a non-empty project_ref limits the search to that
// project.
base::Result<FoundWorkstream> FindWorkstreamArg(const ClientCall& call, std::string_view ref,
                                                std::string_view project_ref) {
  base::Result<Snapshot> snap = FetchSnapshot(call.ctx, call.client);
  if (!snap.ok()) return snap.error();
  base::Result<WorkstreamEntry> entry = snap->FindWorkstream(ref, project_ref);
  if (!entry.ok()) return entry.error();
  return FoundWorkstream{std::move(*snap), *entry};
}

}  // namespace tv::cli
