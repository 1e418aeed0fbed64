/*
 * Builds and wires the local session provider. The constructor installs a default terminal
 * launcher and conversation check, then loads the saved records. Setters replace these
 * collaborators and the clocks, and the lookup helpers walk the index from project to workspace to
 * session. Factory picks the state directory, clears leftover temp files, and refuses to hand out
 * a provider whose records failed to load. EnsureWorkspaceLocked and FindSessionLocked take no
 * lock themselves.
 */
#include <utility>

#include "base/filepath.h"
#include "base/fs.h"
#include "persist/persist.h"
#include "provider/local/internal.h"

namespace tv::provider::local {

// The terminal launcher holds a lambda that calls TerminalPreference on this provider at launch
// time, so a preference change takes effect without rebuilding it. Orphan sweeping is held off
// until kOrphanGrace has passed.
Provider::Provider(std::shared_ptr<Runtime> runtime, std::unique_ptr<Store> store)
    : runtime_(std::move(runtime)),
      store_(std::move(store)),
      term_(std::make_unique<terminal::OSLauncher>([this] { return TerminalPreference(); })),
      conversation_(HasConversation),
      sweep_at_(std::chrono::steady_clock::now() + kOrphanGrace) {
  // A failed load does not throw; it is kept in load_err_ for Factory to check.
  LoadRecords();
}

Provider::~Provider() = default;

Workspace& Provider::EnsureWorkspaceLocked(const std::string& project_id,
                                           const std::string& dir) {
  // Cleaning the path makes "/w/p/" and "/w/p" find the same workspace.
  const std::string clean = base::Clean(dir);
  // operator[] creates an empty list the first time a project is seen.
  std::vector<std::unique_ptr<Workspace>>& list = by_project_[project_id];
  for (const std::unique_ptr<Workspace>& ws : list)
    if (ws->dir == clean) return *ws;
  auto ws = std::make_unique<Workspace>();
  ws->project_id = project_id;
  ws->dir = clean;
  list.push_back(std::move(ws));
  // The reference points into a heap object owned by the unique_ptr, so it stays valid when the
  // vector later grows.
  return *list.back();
}

std::pair<Workspace*, Session*> Provider::FindSessionLocked(std::string_view project_id,
                                                            std::string_view session_id) {
  auto it = by_project_.find(std::string(project_id));
  if (it == by_project_.end()) return {nullptr, nullptr};
  for (const std::unique_ptr<Workspace>& ws : it->second)
    for (const std::unique_ptr<Session>& s : ws->sessions)
      if (s->id == session_id) return {ws.get(), s.get()};
  return {nullptr, nullptr};
}

void Provider::SetAgentSpecs(std::shared_ptr<const agentspec::Source> source) {
  specs_ = std::move(source);
  // New specs may name agents for sessions saved without an agent id, so adoption runs again on
  // every change.
  AdoptLegacySessions();
}

void Provider::SetModelCatalog(std::shared_ptr<const agentmodel::Catalog> catalog) {
  catalog_ = std::move(catalog);
}

void Provider::SetConversationCheck(std::function<bool(std::string_view)> check) {
  conversation_ = std::move(check);
}
void Provider::SetClock(std::function<detect::Clock::time_point()> now) { now_ = std::move(now); }
void Provider::SetModelClock(std::function<agentmodel::Cache::Clock::time_point()> now) {
  model_now_ = std::move(now);
}
void Provider::SetTerminal(std::unique_ptr<terminal::Launcher> term) { term_ = std::move(term); }

detect::Clock::time_point Provider::Now() const {
  return now_ ? now_() : detect::Clock::now();
}

LocationRecorder* Provider::Locations() const {
  // The cast yields null when the runtime does not record locations, and callers must handle that.
  return dynamic_cast<LocationRecorder*>(runtime_.get());
}
// Null when the runtime does not record exits.
ExitRecorder* Provider::Exits() const { return dynamic_cast<ExitRecorder*>(runtime_.get()); }

void ResetHold(detect::Hold& hold, const domain::SessionState& state) {
  hold.state = state;
  hold.idle_since = {};
}

std::shared_ptr<Provider> New(std::shared_ptr<Runtime> runtime, std::unique_ptr<Store> store) {
  return std::make_shared<Provider>(std::move(runtime), std::move(store));
}

base::Result<SessionProviderPtr> Factory() {
  std::string base_dir;
  if (base::Result<std::string> dir = persist::DefaultDir(); dir.ok()) {
    base_dir = *dir;
  } else {
    std::string tmp = base::Getenv("TMPDIR");
    // Without a default state dir, the state lives in $TMPDIR/tessavine, or /tmp/tessavine when
    // TMPDIR is unset or empty.
    base_dir = base::Join(tmp.empty() ? std::string("/tmp") : tmp, "tessavine");
  }
  const std::string path = base::Join(base_dir, kRecordsFile);
  // What a crash between the write and the rename left behind.
  persist::RemoveLeftovers(base_dir, kRecordsFile, ".tmp");
  // The host bridge is given the directory that holds the records file.
  auto runtime = std::make_shared<HostRuntime>(hostbridge::New(base::Dir(path)));
  std::shared_ptr<Provider> p = New(std::move(runtime), NewFileStore(path));
  // Starting empty would hide the sessions, leave their agents running and
  // overwrite the records at the next create.
  if (const base::Error& err = p->load_error())
    return base::Errorf("loading local provider records: %w", err);
  return SessionProviderPtr(std::move(p));
}

void Register() { RegisterSessionFactory(Factory); }

}  // namespace tv::provider::local
