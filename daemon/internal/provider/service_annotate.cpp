// What a pass's workstreams offer: open modes, actions, provider labels and
// restartable sessions.

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "provider/errors.h"
#include "provider/service.h"
#include "settings/settings.h"

namespace tv::provider {
namespace {

// An open-with entry with this ID gets true in the last flag of its open mode; every other entry
// gets false.
constexpr std::string_view kTerminalEntryID = "terminal";

domain::Action NoteAction() {
  return domain::Action{"note", "Notes",
                        "Open this workstream's notes in your desktop's default application"};
}

// ShellSessions are the sessions with a live environment whose provider
// offers shells.
std::vector<const domain::Session*> ShellSessions(const domain::Workstream& ws,
                                                  const Registry& reg) {
  std::vector<const domain::Session*> out;
  for (const domain::Session& s : ws.sessions) {
    if (!HasEnvironment(s.state)) continue;
    // A session whose provider is no longer registered yields null here and is skipped, as is one
    // whose provider does not implement ShellOpener.
    SessionProviderPtr p = reg.SessionProvider(s.provider);
    if (p && dynamic_cast<ShellOpener*>(p.get()) != nullptr) out.push_back(&s);
  }
  return out;
}

// Only other shell sessions are compared, so two shells titled "build" with IDs a and b become
// "Shell in build (a)" and "Shell in build (b)", while a lone "build" stays "Shell in build". An
// untitled session falls back to its ID.
std::string ShellLabel(const domain::Session& s,
                       const std::vector<const domain::Session*>& shells) {
  if (s.title.empty()) return "Shell in " + s.id;
  for (const domain::Session* other : shells) {
    if (other->id != s.id && other->title == s.title) {
      return "Shell in " + s.title + " (" + s.id + ")";
    }
  }
  return "Shell in " + s.title;
}

// Modes come in a fixed order: open-with entries (only when the working folder exists), then
// session shells, then links.
std::vector<domain::OpenMode> OpenModes(const domain::Workstream& ws, const Registry& reg,
                                        const std::vector<settings::OpenWithEntry>& entries,
                                        bool has_dir) {
  std::vector<domain::OpenMode> modes;
  if (has_dir) {
    for (const settings::OpenWithEntry& e : entries) {
      modes.push_back(domain::OpenMode{domain::OpenWithModeFor(e.id), e.label, false,
                                       e.id == kTerminalEntryID});
    }
  }
  const std::vector<const domain::Session*> shells = ShellSessions(ws, reg);
  for (const domain::Session* s : shells) {
    modes.push_back(
        domain::OpenMode{domain::SessionShellModeFor(s->id), ShellLabel(*s, shells), false, false});
  }
  // Link IDs are kept across all sessions, so the first session offering an ID supplies its label
  // and later duplicates are dropped; links with an empty ID are never offered.
  std::set<std::string> links;
  for (const domain::Session& s : ws.sessions) {
    // Unlike shells, links are read from every session that is not stopped, including starting
    // ones.
    if (s.state == domain::kStateStopped) continue;
    SessionProviderPtr p = reg.SessionProvider(s.provider);
    auto* opener = p ? dynamic_cast<LinkOpener*>(p.get()) : nullptr;
    if (opener == nullptr) continue;
    for (const Link& l : opener->Links(s)) {
      if (l.id.empty() || !links.insert(l.id).second) continue;
      modes.push_back(domain::OpenMode{domain::LinkModeFor(l.id), l.label, true, false});
    }
  }
  return modes;
}

}  // namespace

bool HasEnvironment(const domain::SessionState& state) {
  return !state.Terminal() && state != domain::kStateStarting;
}

base::Result<std::string> MaterializedDir(const std::string& dir) {
  if (dir.empty()) return base::Errorf("%w: it is not materialized on disk", ErrNoWorkingDir);
  struct stat st {};
  // stat follows symbolic links, so a link to a folder passes. Every failure wraps ErrNoWorkingDir
  // through %w.
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Errorf("%w: %s cannot be read: %v", ErrNoWorkingDir, dir,
                        base::PathError("stat", dir, base::ErrnoError(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%w: %s is not a directory", ErrNoWorkingDir, dir);
  return dir;
}

std::string ProviderLabel(std::string_view provider_id, const Registry& registry) {
  if (provider_id == kCoreProviderID) return "";
  // Workstream providers are looked up first, so an ID registered as both gets the workstream
  // provider's label. An unknown ID gives an empty label.
  if (WorkstreamProviderPtr w = registry.WorkstreamProvider(provider_id)) return w->Label();
  if (SessionProviderPtr s = registry.SessionProvider(provider_id)) return s->Label();
  return "";
}

void Service::Annotate(std::string_view project_id, std::vector<domain::Workstream>& workstreams) {
  // Settings are read once per pass, so every workstream in the pass sees the same entries.
  const std::vector<settings::OpenWithEntry> entries = settings_->OpenWithEntries();
  for (domain::Workstream& ws : workstreams) {
    const bool has_dir = MaterializedDir(ws.working_dir).ok();
    ws.open_modes = OpenModes(ws, *registry_, entries, has_dir);
    // Actions are cleared before refilling, so repeated passes over the same list do not pile up
    // note actions.
    ws.actions.clear();
    if (has_dir) ws.actions.push_back(NoteAction());
    ws.provider_label = ProviderLabel(ws.provider, *registry_);
    for (domain::Session& s : ws.sessions) {
      const SessionRef ref{std::string(project_id), ws.id, s.id};
      // An empty option ID asks whether the session may be restarted as it is.
      s.restartable = Restartable(ref, s, "");
    }
  }
}

}  // namespace tv::provider
