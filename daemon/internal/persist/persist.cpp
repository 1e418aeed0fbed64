/*
 * Stores and restores the daemon's persisted state as one JSON file, and provides the crash-safe
 * file write used for files in the data directory. Three process-wide settings (home override,
 * directory-sync function, write gate) sit behind one mutex and are copied out before use, so no
 * callback runs with it held. A save flows from Snapshot through the ToJson overloads and
 * EncodeState to FileSaver::Save, then WriteFileAtomic, Gated and WriteFileAtomicNow. Loading runs
 * the reverse through LoadState and the FromJson readers, and DomainProjects rebuilds the domain
 * model. RemoveLeftovers clears temporaries an interrupted write left, using the prefix and suffix
 * WriteFileAtomicNow gives CreateTemp.
 */
#include "persist/persist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/fs.h"
#include "logging/log.h"

namespace tv::persist {
namespace {

// The only version EncodeState writes and LoadState accepts; any other number in a file makes
// loading fail.
constexpr int kSchemaVersion = 1;

// Readers copy a value out under this lock and release it before calling anything. The gate runs
// the write, and the write locks the mutex again through CurrentSyncDir, so holding it across the
// call would block on itself.
std::mutex g_mu;
// Empty means no override, so DefaultDir falls through to the environment.
std::string g_home_dir;                  // guarded by g_mu
SyncDirFunc g_sync_dir = SyncDirectory;  // guarded by g_mu
WriteGate g_gate;                        // guarded by g_mu

// Returns a copy so the caller can run a slow fsync, or a test's counter, without holding g_mu.
SyncDirFunc CurrentSyncDir() {
  std::lock_guard lock(g_mu);
  return g_sync_dir;
}

// Empty raw values write no key. An absent key reads back as an empty member, so loading and
// re-encoding gives the same bytes.
void PutRaw(base::Json& j, const char* key, const base::RawJson& raw) {
  if (!raw.empty()) j[key] = raw.ToJson();
}

// Same rule for text: a record with no branch has no "branch" member at all.
void PutText(base::Json& j, const char* key, const std::string& text) {
  if (!text.empty()) j[key] = text;
}

template <typename T>
base::Json List(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

// The chained Read calls gather problems and Finish reports them, so one field of the wrong type
// fails the whole load.
base::Result<SessionRecord> SessionRecordFromJson(const base::Json& j) {
  SessionRecord r;
  base::JsonReader in(j);
  in.Read("id", r.id)
      .Read("title", r.title)
      .Read("agent", r.agent)
      .Read("provider", r.provider)
      .Read("providerData", r.provider_data)
      .Read("endedAt", r.ended_at);
  if (base::Error err = in.Finish()) return err;
  return r;
}

base::Result<WorkstreamRecord> WorkstreamRecordFromJson(const base::Json& j) {
  WorkstreamRecord r;
  base::JsonReader in(j);
  in.Read("id", r.id)
      .Read("name", r.name)
      .Read("provider", r.provider)
      .Read("strategyId", r.strategy_id)
      .Read("branch", r.branch)
      .Read("workingDir", r.working_dir)
      .Read("providerData", r.provider_data)
      .Read("creatorData", r.creator_data)
      .ReadList("sessions", r.sessions, SessionRecordFromJson);
  if (base::Error err = in.Finish()) return err;
  return r;
}

// The keys must match those ToJson(ProjectRecord) writes; a field added to only one side is
// written but never read back, or the reverse.
base::Result<ProjectRecord> ProjectRecordFromJson(const base::Json& j) {
  ProjectRecord r;
  base::JsonReader in(j);
  in.Read("id", r.id)
      .Read("name", r.name)
      .Read("path", r.path)
      .Read("gitBacked", r.git_backed)
      .ReadList("workstreams", r.workstreams, WorkstreamRecordFromJson);
  if (base::Error err = in.Finish()) return err;
  return r;
}

base::Result<CustomTitle> CustomTitleFromJson(const base::Json& j) {
  CustomTitle t;
  base::JsonReader in(j);
  in.Read("projectId", t.project_id).Read("title", t.title);
  if (base::Error err = in.Finish()) return err;
  return t;
}

base::Result<LaunchConfig> LaunchConfigFromJson(const base::Json& j) {
  LaunchConfig c;
  base::JsonReader in(j);
  in.Read("projectId", c.project_id)
      .Read("providerId", c.provider_id)
      .Read("optionId", c.option_id)
      .Read("config", c.config);
  if (base::Error err = in.Finish()) return err;
  return c;
}

// A missing list or map leaves its member empty, as the load tests show, a null launchConfigs
// included.
base::Result<Snapshot> SnapshotFromJson(const base::Json& j) {
  Snapshot s;
  base::JsonReader in(j);
  in.ReadList("projects", s.projects, ProjectRecordFromJson)
      .ReadMap("sessionTitles", s.session_titles, CustomTitleFromJson)
      .ReadMap("launchConfigs", s.launch_configs, LaunchConfigFromJson);
  if (base::Error err = in.Finish()) return err;
  return s;
}

}  // namespace

// The lock is released before the environment is read. An override comes back exactly as given,
// trailing slash included. Only a failed home lookup is an error.
base::Result<std::string> DefaultDir() {
  {
    std::lock_guard lock(g_mu);
    if (!g_home_dir.empty()) return g_home_dir;
  }
  if (std::string xdg = base::Getenv("XDG_DATA_HOME"); !xdg.empty()) {
    return base::Join(xdg, "tessavine");
  }
  base::Result<std::string> home = base::HomeDir();
  if (!home.ok()) return base::Errorf("determining home directory: %w", home.error());
  return base::Join(*home, "Library", "Application Support", "tessavine");
}

void SetHomeDir(std::string dir) {
  std::lock_guard lock(g_mu);
  g_home_dir = std::move(dir);
}

// Returns the previous function so a caller can restore it, as the test's SyncCounter does in its
// destructor.
SyncDirFunc SetSyncDir(SyncDirFunc fn) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_sync_dir, std::move(fn));
}

base::Error SyncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // errno is wrapped in a PathError so callers can still match it, e.g. base::Is(err,
    // base::ErrNotExist) for a missing folder.
    return base::Errorf("opening directory %s: %w", dir,
                        base::PathError("open", dir, base::ErrnoError(errno)));
  }
  if (::fsync(fd.get()) != 0) {
    return base::Errorf("syncing directory %s: %w", dir,
                        base::PathError("sync", dir, base::ErrnoError(errno)));
  }
  return {};
}

WriteGate SetWriteGate(WriteGate gate) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_gate, std::move(gate));
}

// The gate is copied under the lock and called after release, since the write itself locks g_mu
// through CurrentSyncDir.
base::Error Gated(const WriteFunc& write) {
  WriteGate gate;
  {
    std::lock_guard lock(g_mu);
    gate = g_gate;
  }
  return gate ? gate(write) : write();
}

namespace {

// Order matters: write, fsync, close, rename, then sync the folder. Flushing before the rename
// means the new name never points at unflushed data, and any failure before the rename leaves the
// target untouched.
base::Error WriteFileAtomicNow(const std::string& path, std::string_view data) {
  const std::string dir = base::Dir(path);
  // Each missing folder is made 0700; a path component that is a regular file fails here, before
  // any temporary exists.
  if (base::Error err = base::MkdirAll(dir, 0700)) {
    return base::Errorf("creating directory for %s: %w", path, err);
  }

  // A fresh name, created exclusively: concurrent writers never share one.
  base::Result<base::TempFile> created =
      base::CreateTemp(dir, "." + base::Base(path) + "-", ".tmp");
  if (!created.ok()) return base::Errorf("creating temp file: %w", created.error());
  base::UniqueFd fd = std::move(created->fd);
  const std::string tmp = created->path;
  // Removes the temporary on every early return below; Dismiss after the rename stops it, since
  // that name then no longer exists.
  base::Cleanup remove_tmp([&tmp] { ::unlink(tmp.c_str()); });

  if (base::Error err = base::WriteAll(fd.get(), data)) {
    return base::Errorf("writing temp file: %w", base::PathError("write", tmp, err));
  }
  if (::fsync(fd.get()) != 0) {
    return base::Errorf("syncing temp file: %w",
                        base::PathError("sync", tmp, base::ErrnoError(errno)));
  }
  // release() hands the descriptor to close so UniqueFd does not close it twice; a close error
  // still aborts before the rename.
  if (::close(fd.release()) != 0) {
    return base::Errorf("closing temp file: %w",
                        base::PathError("close", tmp, base::ErrnoError(errno)));
  }
  // rename swaps the target in one step; over a folder it fails, and the Cleanup then deletes the
  // temporary.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error cause = base::ErrnoError(errno);
    return base::Errorf("renaming temp file: %w",
                        base::Errorf("rename %s %s: %w", tmp, path, cause));
  }
  remove_tmp.Dismiss();

  // The content is in place; a folder that cannot be synced only risks the
  // rename itself on a crash, so it is not worth failing the write.
  if (base::Error err = CurrentSyncDir()(dir)) {
    logging::Warn("the write landed but its directory could not be synced",
                  {{"path", path}, {"error", err}});
  }
  return {};
}

}  // namespace

base::Error WriteFileAtomic(const std::string& path, std::string_view data) {
  // path is captured by reference and data as a view, so both stay valid only while this call
  // runs.
  return Gated([&path, data] { return WriteFileAtomicNow(path, data); });
}

void RemoveLeftoverTemps(const std::string& path) {
  // For state.json this matches names like ".state.json-123.tmp", the shape CreateTemp is asked
  // for above.
  RemoveLeftovers(base::Dir(path), "." + base::Base(path) + "-", ".tmp");
}

void RemoveLeftovers(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;  // no folder, nothing left over
  base::Cleanup close_listing([listing] { ::closedir(listing); });
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    // The length test guards the substr below, whose length would underflow for a short name:
    // "state.json" with prefix "state.json" and suffix ".tmp" is skipped here.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    std::string_view middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // An empty middle passes, since find_first_not_of on an empty view returns npos; a middle of
    // "9x" fails at 'x'.
    if (middle.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW checks the entry itself, so a symlink or folder with a matching name is
    // skipped.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    const std::string path = base::Join(dir, std::string(name));
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
      logging::Warn("removing a file left by an interrupted write failed",
                    {{"path", path}, {"error", base::ErrnoError(errno)}});
      continue;
    }
    logging::Info("removed a file left by an interrupted write", {{"path", path}});
  }
}

Snapshot EmptySnapshot() { return Snapshot{}; }

ProjectRecord RecordProject(const domain::Project& p) {
  // Workstreams start empty for the caller to fill with RecordWorkstream results.
  return ProjectRecord{p.id, p.name, p.path, p.git_backed, {}};
}

WorkstreamRecord RecordWorkstream(const domain::Workstream& w) {
  return WorkstreamRecord{w.id,     w.name,        w.provider,      w.strategy_id,
                          w.branch, w.working_dir, w.provider_data, w.creator_data,
                          {}};
}

SessionRecord RecordSession(const domain::Session& s) {
  return SessionRecord{s.id, s.title, s.agent, s.provider, s.provider_data, s.ended_at};
}

// reserve keeps each vector from reallocating, so the references from emplace_back stay valid
// while their fields are filled.
std::vector<domain::Project> Snapshot::DomainProjects() const {
  std::vector<domain::Project> out;
  out.reserve(projects.size());
  for (const ProjectRecord& pr : projects) {
    domain::Project& p = out.emplace_back();
    p.id = pr.id;
    p.name = pr.name;
    p.path = pr.path;
    p.git_backed = pr.git_backed;
    p.workstreams.reserve(pr.workstreams.size());
    for (const WorkstreamRecord& wr : pr.workstreams) {
      domain::Workstream& w = p.workstreams.emplace_back();
      w.id = wr.id;
      w.name = wr.name;
      w.provider = wr.provider;
      w.strategy_id = wr.strategy_id;
      w.branch = wr.branch;
      w.working_dir = wr.working_dir;
      w.provider_data = wr.provider_data;
      w.creator_data = wr.creator_data;
      w.sessions.reserve(wr.sessions.size());
      for (const SessionRecord& sr : wr.sessions) {
        domain::Session& s = w.sessions.emplace_back();
        s.id = sr.id;
        s.title = sr.title;
        s.agent = sr.agent;
        s.provider = sr.provider;
        s.provider_data = sr.provider_data;
        s.ended_at = sr.ended_at;
        s.state = domain::kStateIdle;  // nothing runs until a provider says so
      }
    }
  }
  return out;
}

base::Json ToJson(const SessionRecord& r) {
  // id, title and agent are always written, even when empty; provider and providerData only when
  // set.
  base::Json j = base::Json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["agent"] = r.agent;
  PutText(j, "provider", r.provider);
  PutRaw(j, "providerData", r.provider_data);
  // Past year 9999 (or before 0) the file could not be read back.
  if (r.ended_at && domain::EncodableTime(*r.ended_at))
    j["endedAt"] = r.ended_at->FormatRFC3339Nano();
  return j;
}

base::Json ToJson(const WorkstreamRecord& r) {
  base::Json j = base::Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  // provider and strategyId are always written, branch and workingDir only when non-empty;
  // sessions always appears, as [] when there are none.
  j["provider"] = r.provider;
  j["strategyId"] = r.strategy_id;
  PutText(j, "branch", r.branch);
  PutText(j, "workingDir", r.working_dir);
  PutRaw(j, "providerData", r.provider_data);
  PutRaw(j, "creatorData", r.creator_data);
  j["sessions"] = List(r.sessions);
  return j;
}

base::Json ToJson(const ProjectRecord& r) {
  base::Json j = base::Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["path"] = r.path;
  j["gitBacked"] = r.git_backed;
  j["workstreams"] = List(r.workstreams);
  return j;
}

base::Json ToJson(const CustomTitle& t) {
  base::Json j = base::Json::object();
  j["projectId"] = t.project_id;
  j["title"] = t.title;
  return j;
}

base::Json ToJson(const LaunchConfig& c) {
  base::Json j = base::Json::object();
  j["projectId"] = c.project_id;
  j["providerId"] = c.provider_id;
  j["optionId"] = c.option_id;
  PutRaw(j, "config", c.config);
  return j;
}

base::Json ToJson(const Snapshot& s) {
  // base::Json keeps members in insertion order (kFullState has "id" before "gitBacked"), so the
  // order of these assignments is the file's key order.
  base::Json j = base::Json::object();
  j["projects"] = List(s.projects);
  base::Json titles = base::Json::object();  // std::map: keys already sorted
  for (const auto& [id, title] : s.session_titles) titles[id] = ToJson(title);
  j["sessionTitles"] = std::move(titles);
  base::Json configs = base::Json::object();
  for (const auto& [id, config] : s.launch_configs) configs[id] = ToJson(config);
  j["launchConfigs"] = std::move(configs);
  return j;
}

base::Result<std::string> EncodeState(const Snapshot& snapshot) {
  // Any std::exception from building or dumping becomes an error instead of escaping into the
  // saver.
  try {
    base::Json file = base::Json::object();
    file["schemaVersion"] = kSchemaVersion;
    file["state"] = ToJson(snapshot);
    // FileSaver compares this exact string, so any change in formatting makes the next save
    // rewrite the file.
    return base::DumpJson(file, 2) + "\n";
  } catch (const std::exception& e) {
    return base::Errorf("marshaling state: %w", base::Error::New(e.what()));
  }
}

base::Result<Snapshot> LoadState(const std::string& path) {
  // A missing file is the first-start case and yields an empty snapshot; any other read failure,
  // such as path being a folder, is an error.
  base::Result<std::string> data = base::ReadFile(path);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return EmptySnapshot();
    return base::Errorf("reading %s: %w", path, data.error());
  }
  base::Result<base::Json> json = base::ParseJsonStrict(*data);
  if (!json.ok()) return base::Errorf("parsing %s: %w", path, json.error());

  // version starts at 0, so a file with no schemaVersion fails below as "schema version 0".
  int64_t version = 0;
  base::Json state;
  base::JsonReader in(*json);
  in.Read("schemaVersion", version).Read("state", state);
  if (base::Error err = in.Finish()) return base::Errorf("parsing %s: %w", path, err);
  // The state is parsed before the version is checked, so a wrongly shaped state reports its parse
  // error even when the version is also wrong.
  base::Result<Snapshot> snapshot = SnapshotFromJson(state);
  if (!snapshot.ok()) return base::Errorf("parsing %s: %w", path, snapshot.error());
  if (version != kSchemaVersion) {
    return base::Errorf("%s: schema version %d, want %d", path, version, kSchemaVersion);
  }
  // Absent lists and maps are already empty here, and raw members were
  // compacted as they were read.
  return snapshot;
}

// Any read failure, a missing file included, leaves last_ empty. EncodeState never returns an
// empty string, so the first Save then always writes.
FileSaver::FileSaver(std::string path) : path_(std::move(path)) {
  base::Result<std::string> current = base::ReadFile(path_);
  if (current.ok()) last_ = std::move(*current);
}

std::unique_ptr<FileSaver> NewFileSaver(std::string path) {
  return std::make_unique<FileSaver>(std::move(path));
}

base::Error FileSaver::Save(const Snapshot& snapshot) {
  base::Result<std::string> data = EncodeState(snapshot);
  if (!data.ok()) return data.error();
  // Compares the complete encoded bytes, so only a change that alters the file costs a write and
  // its fsyncs.
  if (*data == last_) return {};  // unchanged: no write, no flushes
  if (base::Error err = WriteFileAtomic(path_, *data)) return err;
  // last_ changes only after a successful write, so a failed write is retried by the next Save
  // even for the same snapshot.
  last_ = std::move(*data);
  return {};
}

base::Error MemorySaver::Save(const Snapshot& snapshot) {
  // A set err fails every call without touching last or saves.
  if (err) return err;
  last = snapshot;
  ++saves;
  return {};
}

}  // namespace tv::persist
