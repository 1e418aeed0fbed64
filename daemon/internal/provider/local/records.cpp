/*
 * Converts the local provider's session records to and from JSON and keeps them in a file; the
 * Provider loads them at construction and writes snapshots of its in-memory index. Decoding is
 * strict about shapes: a missing or null member reads as empty, and any wrongly typed member fails
 * the whole load. Saves go through a temp file and a rename. Each snapshot carries a sequence
 * number, so a writer skips a version that is already superseded on disk. A load failure is kept
 * in load_err_, and every snapshot from RecordsLocked then fails, so nothing is written over the
 * file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// Optional members are left out when empty or false; decoding reads an absent member as the same
// empty or false value, so a round trip keeps them.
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
  if (s.stop_handed_over) j["stopHandedOver"] = true;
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
  // Each key is paired with a pointer to its field, so one loop fills all eight strings and stops
  // at the first mistyped one.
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
  // config is kept as raw JSON; its inner shape is not checked here.
  if (auto it = j.find("config"); it != j.end() && !it->is_null())
    s.config = base::RawJson::FromJson(*it);
  // The two flags follow the same absent-or-null-means-default rule, but they must be real JSON
  // booleans.
  for (auto [key, field] :
       {std::pair{"stopped", &s.stopped}, {"stopHandedOver", &s.stop_handed_over}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return Mistyped(key, "a bool");
    *field = it->get<bool>();
  }
  return s;
}

}  // namespace

std::string EncodeRecords(const std::vector<PersistedWorkspace>& workspaces) {
  // An empty list rather than null: a file holding null or nothing at all is
  // one something else wrote, and loading it as "no sessions" would lose them.
  if (workspaces.empty()) return "[]";
  base::Json list = base::Json::array();
  for (const PersistedWorkspace& ws : workspaces) {
    base::Json j = base::Json::object();
    j["projectId"] = ws.project_id;
    j["workingDir"] = ws.working_dir;
    // A workspace with no sessions is written as null, which DecodeRecords reads back as an empty
    // list.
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
  // A file of only whitespace is refused for the same reason an empty list is written as "[]": it
  // cannot be told apart from a file something else wrote.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return base::Error::New("the file is empty");
  base::Result<base::Json> parsed = base::ParseJsonStrict(text);
  if (!parsed.ok()) return parsed.error();
  std::vector<PersistedWorkspace> out;
  // A separate error is kept for null so that LoadRecords can recognise it and accept it when no
  // bridge runs.
  if (parsed->is_null()) return base::Errorf("json: %w", ErrNullRecords);
  if (!parsed->is_array()) {
    return base::Errorf("json: the records are %s, not an array of workspaces",
                        parsed->type_name());
  }
  // One bad workspace or session fails the whole decode, and no partial list is returned.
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
  // The read is capped at kMaxRecordsBytes.
  base::Result<std::string> text = base::ReadOutsideFile(path_, kMaxRecordsBytes);
  // A file that does not exist means a first start with no sessions, not an error.
  if (!text.ok() && base::Is(text.error(), base::ErrNotExist))
    return std::vector<PersistedWorkspace>{};
  if (!text.ok()) return base::Errorf("reading %q: %w", path_, text.error());
  base::Result<std::vector<PersistedWorkspace>> records = DecodeRecords(*text);
  if (!records.ok()) return base::Errorf("parsing %q: %w", path_, records.error());
  return records;
}

base::Error FileStore::Save(const std::vector<PersistedWorkspace>& workspaces) {
  const std::string data = EncodeRecords(workspaces);
  return persist::Gated([this, &data] { return Write(data); });
}

base::Error FileStore::Write(const std::string& data) {
  if (base::Error err = base::MkdirAll(base::Dir(path_), 0700))
    return base::Errorf("creating state directory: %w", err);
  // Factory removes leftovers with this ".tmp" suffix at start-up.
  const std::string tmp = path_ + ".tmp";
  // A fresh file each time, so an old one's mode or a planted link never counts.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return base::Errorf("writing %q: %w", tmp, base::ErrnoError(errno));
  base::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Errorf("writing %q: %w", tmp, base::ErrnoError(errno));
  base::Error err = base::WriteAll(fd.get(), data);
  // release hands the descriptor to close so UniqueFd does not close it a second time. A failed
  // close counts as a failed write, because the data may not have reached the file.
  if (!err && ::close(fd.release()) != 0) err = base::ErrnoError(errno);
  if (err) {
    ::unlink(tmp.c_str());
    return base::Errorf("writing %q: %w", tmp, err);
  }
  // rename replaces the old file in a single step, so a reader sees either the old records or the
  // new ones, never half a file.
  if (::rename(tmp.c_str(), path_.c_str()) != 0)
    return base::Errorf("renaming %q: %w", tmp, base::ErrnoError(errno));
  return {};
}

std::unique_ptr<Store> NewFileStore(std::string path) {
  return std::make_unique<FileStore>(std::move(path));
}

bool Provider::NoBridgeRuns() {
  auto* folder = dynamic_cast<BridgeFolder*>(runtime_.get());
  // A runtime that is not a BridgeFolder counts as possibly running bridges, so the null exception
  // in LoadRecords needs positive evidence that none run.
  return folder != nullptr && folder->Bridges().empty();
}

void Provider::LoadRecords() {
  base::Result<std::vector<PersistedWorkspace>> stored = store_->Load();
  if (!stored.ok() && base::Is(stored.error(), ErrNullRecords) && NoBridgeRuns()) {
    // What an earlier build wrote for no sessions; with no bridge of ours
    // running there is nothing it could have lost.
    logging::Info("local provider records hold null and no bridge runs; starting with none",
                  {{"error", stored.error()}});
    return;
  }
  if (!stored.ok()) {
    // The factory refuses such a provider; nothing here writes over the file.
    load_err_ = stored.error();
    return;
  }
  // The lock is taken only once the file has decoded and the index is being filled.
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
      s->stop_handed_over = ps.stop_handed_over;
      // A stop handed to its bridge was the user's: whatever an earlier build
      // recorded beside it, the session is not resumed.
      if (s->stop_handed_over) s->stopped = true;
      // Every loaded session starts idle; nothing about its live state is stored.
      s->hold.state = domain::kStateIdle;
      ws->sessions.push_back(std::move(s));
    }
    by_project_[pw.project_id].push_back(std::move(ws));
  }
}

base::Result<Provider::Records> Provider::RecordsLocked() {
  // Records that did not load are still the only copy of the sessions.
  if (load_err_) return base::Errorf("the records were not loaded: %w", load_err_);
  Records out;
  for (const auto& [project_id, list] : by_project_) {
    for (const std::unique_ptr<Workspace>& ws : list) {
      PersistedWorkspace pw{ws->project_id, ws->dir, {}};
      for (const std::unique_ptr<Session>& s : ws->sessions) {
        pw.sessions.push_back({s->id, s->title, s->agent, s->agent_id, s->target,
                               s->agent_session_id, s->model, s->config, s->stopped, s->sock,
                               s->stop_handed_over});
      }
      out.workspaces.push_back(std::move(pw));
    }
  }
  // Sequence numbers rise with each snapshot taken under mu_, so a larger seq always holds the
  // later state.
  out.seq = ++records_seq_;
  return out;
}

base::Error Provider::WriteRecords(const base::Result<Records>& records, bool wait) {
  if (!records.ok()) return records.error();
  std::unique_lock lock(write_mu_, std::defer_lock);
  if (!wait && !lock.try_lock()) return {};  // the write under way saves again when it fails
  // A waiting caller blocks until the running write finishes, then the seq check below may find
  // its version already saved.
  if (wait) lock.lock();
  // A newer version on disk holds this one's changes too.
  if (records->seq <= written_seq_) return {};
  base::Error err = store_->Save(records->workspaces);
  // failing means the newest failure is more recent than the newest success. For example, written
  // 3 and failed 5 is failing; a later save of seq 6 sets written to 6, and since 5 <= 6 it logs
  // the recovery.
  const bool failing = failed_seq_ > written_seq_;
  if (err) {
    // Upkeep saves again every period; a full disk fails every time.
    logging::Log(failing ? logging::LevelDebug : logging::LevelWarn,
                 "persisting local provider state failed", {{"error", err}});
    // max keeps a late failure of an older snapshot from lowering the mark set by a newer one.
    failed_seq_ = std::max(failed_seq_, records->seq);
    return err;
  }
  written_seq_ = records->seq;
  if (failing && failed_seq_ <= written_seq_)
    logging::Info("persisting local provider state works again");
  return {};
}

base::Error Provider::SaveReleasing(std::unique_lock<std::mutex>& lock, bool wait) {
  // The snapshot is taken while mu_ is held, but the disk write runs without it, so session work
  // is not stalled by I/O. The lock is taken again before returning because the caller's
  // unique_lock expects to own it.
  base::Result<Records> records = RecordsLocked();
  lock.unlock();
  base::Error err = WriteRecords(records, wait);
  lock.lock();
  return err;
}

void Provider::AdoptLegacySessions() {
  std::unique_lock lock(mu_);
  std::optional<std::vector<agentspec::Agent>> agents;
  bool adopted = false;
  for (auto& [project_id, list] : by_project_) {
    for (std::unique_ptr<Workspace>& ws : list) {
      for (std::unique_ptr<Session>& s : ws->sessions) {
        if (!s->agent_id.empty()) continue;
        // The agent list is fetched only once, and only if some session lacks an agent id.
        if (!agents) agents = specs_ ? specs_->Agents() : std::vector<agentspec::Agent>{};
        for (const agentspec::Agent& a : *agents) {
          // A session is matched by the program name it recorded; the first agent with that binary
          // wins.
          if (a.binary != s->agent) continue;
          s->agent_id = a.id;
          adopted = true;
          break;
        }
      }
    }
  }
  // The records are saved only when some session gained an id; a failure here is already logged by
  // WriteRecords.
  if (adopted) (void)SaveReleasing(lock);
}

}  // namespace tv::provider::local
