#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/jsonutil.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/domain.h"

// Package persist owns the data directory's location, the crash-safe way of
// writing a file, and the format of state.json (schema version 1). It holds
// no lock of its own: callers serialise access, and a daemon routes every
// write in its data directory through the gate it sets (SetWriteGate).
namespace tv::persist {

// DefaultDir is the data directory: the SetHomeDir override when set; else
// $XDG_DATA_HOME/tessavine when that is not empty; else
// ~/Library/Application Support/tessavine, on every operating system. The
// directory is not created here.
base::Result<std::string> DefaultDir();
// SetHomeDir sets the override once at start-up; "" leaves none.
void SetHomeDir(std::string dir);

// WriteFileAtomic replaces path with data so that a reader, or a crash, sees
// the old content or the new, never a mix: missing folders made 0700, a new
// temporary file beside the target created 0600, written, synced, closed and
// renamed over the target, then the folder synced. A failed folder sync is
// only logged; the temporary file is removed on every failure. The whole
// write runs through the write gate (Gated): the gate's refusal is returned
// and nothing is written.
base::Error WriteFileAtomic(const std::string& path, std::string_view data);

// WriteGate runs one write (a file made, replaced or removed in the data
// directory) or refuses it with an error, leaving the disk alone. A daemon
// sets one that holds its folder's write lock around the write and checks
// there that the folder is still its own.
using WriteFunc = std::function<base::Error()>;
using WriteGate = std::function<base::Error(const WriteFunc& write)>;
// SetWriteGate swaps the gate of this process and returns the one before;
// an empty gate (the default) runs every write as it comes.
WriteGate SetWriteGate(WriteGate gate);
// Gated runs write through the gate: what every writer of a file in the
// data directory calls.
base::Error Gated(const WriteFunc& write);

// RemoveLeftoverTemps removes what a crash in the middle of WriteFileAtomic
// left beside path (".<name>-<digits>.tmp"); RemoveLeftovers removes the
// regular files of dir named prefix, decimal digits (maybe none), suffix.
// For start-up, before anything writes those files again: each removal is
// logged, a failure only warns.
void RemoveLeftoverTemps(const std::string& path);
void RemoveLeftovers(const std::string& dir, std::string_view prefix, std::string_view suffix);

// SyncDirFunc flushes a directory; WriteFileAtomic's last step goes through
// it. SetSyncDir swaps it (for tests) and returns the one before.
using SyncDirFunc = std::function<base::Error(const std::string& dir)>;
SyncDirFunc SetSyncDir(SyncDirFunc fn);
// SyncDirectory is the default: open the folder read-only and fsync it.
base::Error SyncDirectory(const std::string& dir);

// The records of state.json: what survives a restart of the domain model.
struct SessionRecord {
  std::string id;
  std::string title;
  std::string agent;
  std::string provider;
  base::RawJson provider_data;
  std::optional<base::Time> ended_at;
};

struct WorkstreamRecord {
  std::string id;
  std::string name;
  std::string provider;
  std::string strategy_id;
  std::string branch;
  std::string working_dir;
  base::RawJson provider_data;
  base::RawJson creator_data;
  std::vector<SessionRecord> sessions;
};

struct ProjectRecord {
  std::string id;
  std::string name;
  std::string path;
  bool git_backed = false;
  std::vector<WorkstreamRecord> workstreams;
};

// CustomTitle is a title the user chose for a session.
struct CustomTitle {
  std::string project_id;  // the project the session belonged to when titled
  std::string title;
};

// LaunchConfig is the stored form of domain::LaunchConfig, with the project.
struct LaunchConfig {
  std::string project_id;
  std::string provider_id;
  std::string option_id;
  base::RawJson config;  // omitted when empty
};

// Snapshot is the persisted state, passed by value between store and savers.
struct Snapshot {
  std::vector<ProjectRecord> projects;
  std::map<std::string, CustomTitle> session_titles;   // by session ID
  std::map<std::string, LaunchConfig> launch_configs;  // by session ID

  // DomainProjects converts back, in record order: stored fields only, every
  // session "idle"; derived fields wait for Recompute.
  std::vector<domain::Project> DomainProjects() const;
};

// EmptySnapshot has no projects and two empty maps.
Snapshot EmptySnapshot();

// RecordProject copies ID, Name, Path and GitBacked; workstreams start empty.
ProjectRecord RecordProject(const domain::Project& p);
// RecordWorkstream copies the stored fields; sessions start empty.
WorkstreamRecord RecordWorkstream(const domain::Workstream& w);
SessionRecord RecordSession(const domain::Session& s);

// EncodeState is state.json's bytes for snapshot: {"schemaVersion": 1,
// "state": ...} indented by two spaces, map keys sorted, a final newline.
base::Result<std::string> EncodeState(const Snapshot& snapshot);

// LoadState reads state.json: a missing file is an empty snapshot; any other
// problem, a schema version other than 1 included, is an error.
base::Result<Snapshot> LoadState(const std::string& path);

// Saver persists the store's snapshot after every durable change.
class Saver {
 public:
  virtual ~Saver() = default;
  virtual base::Error Save(const Snapshot& snapshot) = 0;
};

// FileSaver writes state.json atomically, and only when its bytes changed
// since the last write (or since the file was read at construction).
class FileSaver final : public Saver {
 public:
  explicit FileSaver(std::string path);
  base::Error Save(const Snapshot& snapshot) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string last_;  // the bytes last written or read
};

// NewFileSaver makes a saver for path with the file's current bytes preloaded
// (none when it cannot be read).
std::unique_ptr<FileSaver> NewFileSaver(std::string path);

// MemorySaver keeps the last snapshot in memory: the saver of demo mode and
// of tests.
class MemorySaver final : public Saver {
 public:
  base::Error Save(const Snapshot& snapshot) override;

  std::optional<Snapshot> last;  // the last snapshot saved
  int saves = 0;                 // successful saves
  base::Error err;               // when set, every Save fails with it
};

// JSON forms of the records, as state.json writes them.
base::Json ToJson(const SessionRecord& r);
base::Json ToJson(const WorkstreamRecord& r);
base::Json ToJson(const ProjectRecord& r);
base::Json ToJson(const CustomTitle& t);
base::Json ToJson(const LaunchConfig& c);
base::Json ToJson(const Snapshot& s);

}  // namespace tv::persist
