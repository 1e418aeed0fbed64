#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentspec/agentspec.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "logging/log.h"
#include "persist/persist.h"
#include "provider/local/internal.h"

namespace tv::provider::local {

// ---------------------------------------------------------------------------
// The bridge runtime.

std::vector<std::string> HostRuntime::AttachCommand(const std::string& target) {
  return rt_.AttachCommand(target);
}
base::Error HostRuntime::Available(const base::Context& ctx, const std::string& binary) {
  return rt_.Available(ctx, binary);
}
base::Result<std::string> HostRuntime::Output(const base::Context& ctx,
                                              const std::vector<std::string>& argv) {
  return rt_.Output(ctx, argv);
}
base::Error HostRuntime::Probe(const base::Context& ctx, const std::string& target) {
  return rt_.Probe(ctx, target);
}
base::Error HostRuntime::SendInput(const base::Context& ctx, const std::string& target,
                                   const std::string& text) {
  return rt_.SendInput(ctx, target, text);
}
base::Error HostRuntime::SendKey(const base::Context& ctx, const std::string& target,
                                 const std::string& key) {
  return rt_.SendKey(ctx, target, key);
}
base::Error HostRuntime::Start(const base::Context& ctx, const std::string& target,
                               const std::string& dir, const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env) {
  return rt_.Start(ctx, target, dir, argv, env);
}
base::Result<detect::Result> HostRuntime::State(const base::Context& ctx,
                                                const std::string& rule_set_id,
                                                const std::string& target) {
  return rt_.State(ctx, rule_set_id, target);
}
base::Error HostRuntime::Stop(const base::Context& ctx, const std::string& target) {
  return rt_.Stop(ctx, target);
}
std::vector<std::string> HostRuntime::AttachCommandAt(const std::string& location) {
  return rt_.AttachCommandAt(location);
}
std::string HostRuntime::LocateElsewhere(const base::Context& ctx, const std::string& target,
                                         const std::string& recorded) {
  return rt_.LocateElsewhere(ctx, target, recorded);
}
std::string HostRuntime::Location(const std::string& target) { return rt_.Location(target); }
base::Error HostRuntime::StopAt(const base::Context& ctx, const std::string& location) {
  return rt_.StopAt(ctx, location);
}
std::optional<sbridge::Exit> HostRuntime::LastExit(const std::string& target,
                                                   const std::string& sock) {
  return rt_.LastExit(target, sock);
}

// ---------------------------------------------------------------------------
// The records file.

namespace {

base::Json SessionJson(const PersistedSession& s) {
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["agent"] = s.agent;
  if (!s.agent_id.empty()) j["agentId"] = s.agent_id;
  j["target"] = s.target;
  j["agentSessionId"] = s.agent_session_id;
  j["model"] = s.model;
  if (!s.config.empty()) j["config"] = s.config.ToJson();
  if (s.stopped) j["stopped"] = true;
  if (!s.sock.empty()) j["sock"] = s.sock;
  return j;
}

base::Error Mistyped(std::string_view key, std::string_view want) {
  return base::Errorf("json: member %q is not %s", key, want);
}

// Text reads an optional string member; null counts as absent.
base::Error Text(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Mistyped(key, "a string");
  out = it->get<std::string>();
  return {};
}

base::Result<PersistedSession> SessionFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error::New("json: a session is not an object");
  PersistedSession s;
  for (auto [key, field] : {std::pair{"id", &s.id},
                            {"title", &s.title},
                            {"agent", &s.agent},
                            {"agentId", &s.agent_id},
                            {"target", &s.target},
                            {"agentSessionId", &s.agent_session_id},
                            {"model", &s.model},
                            {"sock", &s.sock}}) {
    if (base::Error err = Text(j, key, *field)) return err;
  }
  if (auto it = j.find("config"); it != j.end() && !it->is_null())
    s.config = base::RawJson::FromJson(*it);
  if (auto it = j.find("stopped"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Mistyped("stopped", "a bool");
    s.stopped = it->get<bool>();
  }
  return s;
}

}  // namespace

std::string EncodeRecords(const std::vector<PersistedWorkspace>& workspaces) {
  if (workspaces.empty()) return "null";
  base::Json list = base::Json::array();
  for (const PersistedWorkspace& ws : workspaces) {
    base::Json j = base::Json::object();
    j["projectId"] = ws.project_id;
    j["workingDir"] = ws.working_dir;
    if (ws.sessions.empty()) {
      j["sessions"] = nullptr;
    } else {
      base::Json sessions = base::Json::array();
      for (const PersistedSession& s : ws.sessions) sessions.push_back(SessionJson(s));
      j["sessions"] = std::move(sessions);
    }
    list.push_back(std::move(j));
  }
  return base::DumpJson(list, 2);
}

base::Result<std::vector<PersistedWorkspace>> DecodeRecords(std::string_view text) {
  base::Result<base::Json> parsed = base::ParseJsonStrict(text);
  if (!parsed.ok()) return parsed.error();
  std::vector<PersistedWorkspace> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return base::Error::New("json: the records are not an array");
  for (const base::Json& j : *parsed) {
    if (!j.is_object()) return base::Error::New("json: a workspace is not an object");
    PersistedWorkspace ws;
    if (base::Error err = Text(j, "projectId", ws.project_id)) return err;
    if (base::Error err = Text(j, "workingDir", ws.working_dir)) return err;
    if (auto it = j.find("sessions"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Mistyped("sessions", "an array");
      for (const base::Json& s : *it) {
        base::Result<PersistedSession> session = SessionFromJson(s);
        if (!session.ok()) return session.error();
        ws.sessions.push_back(std::move(*session));
      }
    }
    out.push_back(std::move(ws));
  }
  return out;
}

base::Result<std::vector<PersistedWorkspace>> FileStore::Load() {
  base::Result<std::string> text = base::ReadOutsideFile(path_, kMaxRecordsBytes);
  if (!text.ok() && base::Is(text.error(), base::ErrNotExist))
    return std::vector<PersistedWorkspace>{};
  if (!text.ok()) return base::Errorf("reading %q: %w", path_, text.error());
  if (text->empty()) return std::vector<PersistedWorkspace>{};
  base::Result<std::vector<PersistedWorkspace>> records = DecodeRecords(*text);
  if (!records.ok()) return base::Errorf("parsing %q: %w", path_, records.error());
  return records;
}

base::Error FileStore::Save(const std::vector<PersistedWorkspace>& workspaces) {
  if (base::Error err = base::MkdirAll(base::Dir(path_), 0755))
    return base::Errorf("creating state directory: %w", err);
  const std::string data = EncodeRecords(workspaces);
  const std::string tmp = path_ + ".tmp";
  // A fresh file each time, so an old one's mode or a planted link never counts.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return base::Errorf("writing %q: %w", tmp, base::ErrnoError(errno));
  base::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Errorf("writing %q: %w", tmp, base::ErrnoError(errno));
  base::Error err = base::WriteAll(fd.get(), data);
  if (!err && ::close(fd.release()) != 0) err = base::ErrnoError(errno);
  if (err) {
    ::unlink(tmp.c_str());
    return base::Errorf("writing %q: %w", tmp, err);
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0)
    return base::Errorf("renaming %q: %w", tmp, base::ErrnoError(errno));
  return {};
}

std::unique_ptr<Store> NewFileStore(std::string path) {
  return std::make_unique<FileStore>(std::move(path));
}

// ---------------------------------------------------------------------------
// The provider and its model.

Provider::Provider(std::shared_ptr<Runtime> runtime, std::unique_ptr<Store> store)
    : runtime_(std::move(runtime)),
      store_(std::move(store)),
      term_(std::make_unique<terminal::OSLauncher>([this] { return TerminalPreference(); })),
      conversation_(HasConversation),
      sweep_at_(std::chrono::steady_clock::now() + kOrphanGrace) {
  LoadRecords();
}

Provider::~Provider() = default;

void Provider::LoadRecords() {
  base::Result<std::vector<PersistedWorkspace>> stored = store_->Load();
  if (!stored.ok()) {
    logging::Warn("loading local provider state failed; starting empty",
                  {{"error", stored.error()}});
    load_err_ = stored.error();
    return;
  }
  std::lock_guard lock(mu_);
  for (PersistedWorkspace& pw : *stored) {
    auto ws = std::make_unique<Workspace>();
    ws->project_id = pw.project_id;
    ws->dir = pw.working_dir;
    for (PersistedSession& ps : pw.sessions) {
      auto s = std::make_unique<Session>();
      s->id = std::move(ps.id);
      s->title = std::move(ps.title);
      s->agent = std::move(ps.agent);
      s->agent_id = std::move(ps.agent_id);
      s->target = std::move(ps.target);
      s->agent_session_id = std::move(ps.agent_session_id);
      s->model = std::move(ps.model);
      s->config = std::move(ps.config);
      s->stopped = ps.stopped;
      s->sock = std::move(ps.sock);
      s->hold.state = domain::kStateIdle;
      ws->sessions.push_back(std::move(s));
    }
    by_project_[pw.project_id].push_back(std::move(ws));
  }
}

base::Error Provider::PersistLocked() {
  std::vector<PersistedWorkspace> out;
  for (const auto& [project_id, list] : by_project_) {
    for (const std::unique_ptr<Workspace>& ws : list) {
      PersistedWorkspace pw{ws->project_id, ws->dir, {}};
      for (const std::unique_ptr<Session>& s : ws->sessions) {
        pw.sessions.push_back({s->id, s->title, s->agent, s->agent_id, s->target,
                               s->agent_session_id, s->model, s->config, s->stopped, s->sock});
      }
      out.push_back(std::move(pw));
    }
  }
  base::Error err = store_->Save(out);
  if (err) {
    // Upkeep saves again every period; a full disk fails every time.
    logging::Log(records_unsaved_ ? logging::LevelDebug : logging::LevelWarn,
                 "persisting local provider state failed", {{"error", err}});
  } else if (records_unsaved_) {
    logging::Info("persisting local provider state works again");
  }
  records_unsaved_ = static_cast<bool>(err);
  return err;
}

Workspace& Provider::EnsureWorkspaceLocked(const std::string& project_id,
                                           const std::string& dir) {
  const std::string clean = base::Clean(dir);
  std::vector<std::unique_ptr<Workspace>>& list = by_project_[project_id];
  for (const std::unique_ptr<Workspace>& ws : list)
    if (ws->dir == clean) return *ws;
  auto ws = std::make_unique<Workspace>();
  ws->project_id = project_id;
  ws->dir = clean;
  list.push_back(std::move(ws));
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
  AdoptLegacySessions();
}

void Provider::SetModelCatalog(std::shared_ptr<const agentmodel::Catalog> catalog) {
  catalog_ = std::move(catalog);
}

void Provider::AdoptLegacySessions() {
  std::lock_guard lock(mu_);
  std::optional<std::vector<agentspec::Agent>> agents;
  bool adopted = false;
  for (auto& [project_id, list] : by_project_) {
    for (std::unique_ptr<Workspace>& ws : list) {
      for (std::unique_ptr<Session>& s : ws->sessions) {
        if (!s->agent_id.empty()) continue;
        if (!agents) agents = specs_ ? specs_->Agents() : std::vector<agentspec::Agent>{};
        for (const agentspec::Agent& a : *agents) {
          if (a.binary != s->agent) continue;
          s->agent_id = a.id;
          adopted = true;
          break;
        }
      }
    }
  }
  if (adopted) (void)PersistLocked();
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
  return dynamic_cast<LocationRecorder*>(runtime_.get());
}
ExitRecorder* Provider::Exits() const { return dynamic_cast<ExitRecorder*>(runtime_.get()); }

void ResetHold(detect::Hold& hold, const domain::SessionState& state) {
  hold.state = state;
  hold.idle_since = {};
}

// ---------------------------------------------------------------------------
// Construction and registration.

std::shared_ptr<Provider> New(std::shared_ptr<Runtime> runtime, std::unique_ptr<Store> store) {
  return std::make_shared<Provider>(std::move(runtime), std::move(store));
}

base::Result<SessionProviderPtr> Factory() {
  std::string base_dir;
  if (base::Result<std::string> dir = persist::DefaultDir(); dir.ok()) {
    base_dir = *dir;
  } else {
    std::string tmp = base::Getenv("TMPDIR");
    base_dir = base::Join(tmp.empty() ? std::string("/tmp") : tmp, "tessavine");
  }
  const std::string path = base::Join(base_dir, kRecordsFile);
  // What a crash between the write and the rename left behind.
  persist::RemoveLeftovers(base_dir, kRecordsFile, ".tmp");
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
