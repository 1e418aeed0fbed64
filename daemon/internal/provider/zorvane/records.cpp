/*
 * Keeps sandbox session records in a JSON file and tracks the per-session state that orders
 * lifecycle work. BridgeRecord converts to and from JSON, and only fields that are set are
 * written. RecordsFile reads the file once in Open and splits each save into two steps. Encode
 * runs under HostBridges::mu and stamps a sequence number. Write runs under the file's own lock,
 * drops any encoding older than the one on disk and skips unchanged bytes. HostBridges holds the
 * record map and creates guards on demand, bumping a guard's generation and the file's change
 * count on every record change; Load also finishes replacements a restart left half done.
 */
#include "provider/zorvane/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "logging/log.h"
#include "persist/persist.h"

namespace tv::provider::zorvane {

namespace {

// The records file is small; anything past this is not ours.
constexpr size_t kMaxRecordsFile = 16 * 1024 * 1024;

}  // namespace

// --- The host bridge runtime -----------------------------------------------

base::Result<sbridge::Snapshot> HostRuntime::Snapshot(const base::Context& ctx,
                                                      const std::string& target) {
  // Pure forwarding to the wrapped host runtime rt_; Start below does the same.
  return rt_.Snapshot(ctx, target);
}
base::Error HostRuntime::Start(const base::Context& ctx, const std::string& target,
                               const std::string& dir, const std::vector<std::string>& argv) {
  return rt_.Start(ctx, target, dir, argv);
}

// --- Records ---------------------------------------------------------------

std::string ShortContainerHash(std::string_view container) {
  // SHA-256 gives 64 hex digits and only the first 20 are kept, so Target() is always "zrv-" plus
  // 20 digits. The same name always maps to the same target.
  return base::SHA256Hex(container).substr(0, 20);
}

// True only for a session adopted from a user's terminal whose state is not terminal; bridged
// sessions never take over.
bool BridgeRecord::TakeOver() const { return foreground && !state.Terminal(); }

base::Json ToJson(const BridgeRecord& r) {
  // The container is always written, and every other field only when set, so a default record
  // encodes to just its container. On decode, absent keys fall back to the same defaults and equal
  // records come back.
  base::Json out = base::Json::object();
  out["container"] = ToJson(r.container);
  if (!r.sock.empty()) out["sock"] = r.sock;
  if (!r.last_title.empty()) out["lastTitle"] = r.last_title;
  if (!r.state.empty()) out["state"] = r.state.value();
  if (!r.error.empty()) out["error"] = r.error;
  if (r.foreground) out["foreground"] = true;
  if (!r.replaces.empty()) out["replaces"] = r.replaces;
  if (!r.replacing_from.empty()) out["replacingFrom"] = r.replacing_from;
  return out;
}

// Absent keys keep BridgeRecord's defaults; any read failure surfaces from Finish, and then no
// record is returned.
base::Result<BridgeRecord> BridgeRecordFromJson(const base::Json& json) {
  BridgeRecord r;
  std::string state;
  base::JsonReader reader(json);
  reader.Read("container", r.container, ContainerFromJson)
      .Read("sock", r.sock)
      .Read("lastTitle", r.last_title)
      .Read("state", state)
      .Read("error", r.error)
      .Read("foreground", r.foreground)
      .Read("replaces", r.replaces)
      .Read("replacingFrom", r.replacing_from);
  if (base::Error err = reader.Finish()) return err;
  // State is read as a plain string and wrapped afterwards; an absent key yields the empty (live)
  // state.
  r.state = domain::SessionState(std::move(state));
  return r;
}

// --- The records file ----------------------------------------------------

base::Result<std::vector<BridgeRecord>> RecordsFile::Open(std::string path) {
  // The path is kept before any read, so Encode and Write use it later; "" means records live in
  // memory only and nothing is read.
  path_ = std::move(path);
  if (path_.empty()) return std::vector<BridgeRecord>{};
  base::Result<std::string> data = base::ReadOutsideFile(path_, kMaxRecordsFile);
  if (!data.ok()) {
    // A missing file is an empty list, not an error. last_ stays empty, so the first save always
    // writes.
    if (base::Is(data.error(), base::ErrNotExist)) return std::vector<BridgeRecord>{};
    return data.error();
  }
  base::Result<base::Json> doc = base::ParseJson(*data);
  // An empty file fails here, and the decoder's message is appended after the prefix.
  if (!doc.ok()) return base::Errorf("read zorvane bridge records: %w", doc.error());
  int64_t version = 0;
  std::vector<BridgeRecord> list;
  base::JsonReader reader(*doc);
  reader.Read("version", version).ReadList("records", list, BridgeRecordFromJson);
  base::Error err = reader.Finish();
  // A top-level array or scalar is rejected here. A top-level null passes this check, leaves
  // version at 0 and is refused just below.
  if (!err && !doc->is_object() && !doc->is_null()) {
    err = base::Errorf("cannot unmarshal %s into the records", doc->type_name());
  }
  if (err) return base::Errorf("read zorvane bridge records: %w", err);
  // A file with no "version" key reads as 0 and is reported as unsupported version 0.
  if (version != kRecordsVersion) {
    return base::Errorf("unsupported zorvane bridge records version %d", version);
  }
  // last_ takes the bytes read so that saving unchanged records writes nothing; the lock is needed
  // because last_ is guarded by write_mu_.
  std::lock_guard lock(write_mu_);
  last_ = std::move(*data);
  return list;
}

base::Result<RecordFile> RecordsFile::Encode(const std::map<std::string, BridgeRecord>& records) {
  if (path_.empty()) return RecordFile{};
  // The map key order fixes the array order, so equal maps encode to identical bytes.
  base::Json list = base::Json::array();
  // std::map iterates in byte order of the container names.
  for (const auto& [name, record] : records) list.push_back(ToJson(record));
  base::Json doc = base::Json::object();
  doc["version"] = kRecordsVersion;
  doc["records"] = std::move(list);
  std::string data;
  try {
    data = base::DumpJson(doc);
  } catch (const std::exception& e) {
    return base::Errorf("encode zorvane bridge records: %s", e.what());
  }
  // encoded_ and seq_ move only after DumpJson succeeds. A throwing encode leaves Saved() false
  // and the sequence unchanged.
  encoded_ = changes_;
  // Sequence numbers start at 1 and written_ starts at 0, so the first encoding is never mistaken
  // for one already on disk.
  return RecordFile{.data = std::move(data), .seq = ++seq_};
}

base::Error RecordsFile::Write(const RecordFile& file) {
  // Empty data only comes from Encode with no path (seq 0), so there is nothing to write.
  if (file.data.empty()) return base::Error();
  std::lock_guard lock(write_mu_);
  // Example: encodings 3 and 4 race; if 4 lands first, written_ is 4 and the late write of 3
  // returns without touching the disk. An equal seq is skipped too.
  if (written_ >= file.seq) return base::Error();  // a newer encoding is on disk
  // Bytes identical to the last read or write skip the disk but still count as written.
  if (file.data != last_) {
    // On failure neither last_ nor written_ moves, so the next save writes again even when no
    // record changed.
    if (base::Error err = persist::WriteFileAtomic(path_, file.data)) return err;
    last_ = file.data;
  }
  written_ = file.seq;
  return base::Error();
}

bool RecordsFile::Saved() {
  // With no path, records are never persisted, so they always count as saved.
  if (path_.empty()) return true;
  // This check needs only HostBridges::mu; write_mu_ is taken just for written_.
  if (encoded_ != changes_) return false;
  std::lock_guard lock(write_mu_);
  return written_ == seq_;
}

// --- The bookkeeping -------------------------------------------------------

void BridgeGuard::Invalidate() {
  // Bumping revision makes in-flight samples stale. attached_at, generation and sampling are
  // deliberately left as they are.
  ++revision;
  retry_at = {};
  retry_delay = base::Duration{0};
  retry_error = base::Error();
  hold = detect::Hold{};
}

std::shared_ptr<BridgeGuard> HostBridges::Guard(const std::string& id) {
  // operator[] inserts a null entry for a new id, which is filled at once. Guards are created on
  // first use and never erased.
  std::shared_ptr<BridgeGuard>& g = guards[id];
  if (!g) g = std::make_shared<BridgeGuard>();
  return g;
}

std::shared_ptr<BridgeGuard> HostBridges::GuardFor(const std::string& id) {
  std::lock_guard lock(mu);
  return Guard(id);
}

base::Error HostBridges::WithLifecycle(const std::string& id,
                                       const std::function<base::Error(BridgeGuard&)>& fn) {
  // mu is held only while the guard is looked up. The lifecycle lock is then held for all of fn,
  // keeping the lock order of lifecycle before mu.
  std::shared_ptr<BridgeGuard> guard = GuardFor(id);
  std::lock_guard lifecycle(guard->lifecycle);
  // Invalidating before and after fn drops samples started before or during the operation. Cleanup
  // runs the second step even when fn returns an error.
  Invalidate(*guard);
  base::Cleanup after([&] { Invalidate(*guard); });
  return fn(*guard);
}

void HostBridges::Invalidate(BridgeGuard& guard) {
  std::lock_guard lock(mu);
  guard.Invalidate();
}

void HostBridges::SetRecord(const std::string& id, BridgeRecord record) {
  // Generation and the change count rise even when the new record equals the old one; Saved() then
  // relies on the byte comparison in Write.
  records.insert_or_assign(id, std::move(record));
  ++Guard(id)->generation;
  file.Changed();
}

void HostBridges::DeleteRecord(const std::string& id) {
  // Erasing an unknown id still creates its guard and counts a change.
  records.erase(id);
  ++Guard(id)->generation;
  file.Changed();
}

void HostBridges::DropRecord(const std::string& id) {
  DeleteRecord(id);
  // Besides the record, the observed session and outdated-settings list are forgotten, so nothing
  // of the old id stays visible.
  observed.erase(id);
  outdated.erase(id);
}

std::string HostBridges::Location(const std::string& target) {
  // The runtime is checked on each call; a runtime that is not a BridgeLocator yields "" and
  // records carry no socket.
  auto* locator = dynamic_cast<BridgeLocator*>(runtime.get());
  return locator != nullptr ? locator->Location(target) : std::string();
}

base::Error HostBridges::Load(std::string path) {
  base::Result<std::vector<BridgeRecord>> list = file.Open(std::move(path));
  if (!list.ok()) return list.error();
  for (BridgeRecord& record : *list) {
    // Both name and directory are required; a null entry in the list decodes to defaults and fails
    // here.
    if (record.container.name.empty() || record.container.directory.empty()) {
      return base::Error::New("invalid zorvane bridge record");
    }
    const std::string name = record.container.name;
    // Names key the map, so a second record with the same name aborts the load.
    if (records.contains(name)) return base::Errorf("duplicate zorvane bridge record %q", name);
    records.emplace(name, std::move(record));
  }
  // Only a load that completed a replacement writes; a clean file loads with no write.
  if (CompleteReplacements()) {
    if (base::Error err = Save()) return base::Errorf("persist zorvane bridge records: %w", err);
  }
  return base::Error();
}

base::Error HostBridges::Save() {
  // Caller holds mu; encode and write happen in one step here, unlike callers that write outside
  // the lock.
  base::Result<RecordFile> file = Encode();
  if (!file.ok()) return file.error();
  return Write(*file);
}

base::Error HostBridges::StopBridge(const base::Context& ctx, const BridgeRecord& record) {
  // Foreground sessions have no host bridge, so there is nothing to stop.
  if (!record.Bridged()) return base::Error();
  return runtime->Stop(ctx, record.Target());
}

void HostBridges::CompleteReplacement(const std::string& target, BridgeRecord record) {
  // The old record goes first, then replacing_from is cleared before storing, so a later
  // CompleteReplacements finds nothing pending.
  DropRecord(record.replacing_from);
  record.replacing_from.clear();
  SetRecord(target, std::move(record));
}

bool HostBridges::CompleteReplacements() {
  // Pending entries are copied out first because CompleteReplacement changes records, which would
  // break a loop over the map.
  std::vector<std::pair<std::string, BridgeRecord>> pending;
  for (const auto& [name, record] : records) {
    if (!record.replacing_from.empty()) pending.emplace_back(name, record);
  }
  for (auto& [name, record] : pending) CompleteReplacement(name, std::move(record));
  return !pending.empty();
}

void HostBridges::Replace(const std::string& container, const std::string& target) {
  auto it = records.find(target);
  // Without the new container's record, the old session is kept untouched and nothing is saved.
  if (it == records.end()) {
    logging::Error("a restart under a new name lost the new container's record; keeping the old "
                   "session",
                   {{"container", container}, {"target", target}});
    return;
  }
  // A copy is passed because SetRecord inside CompleteReplacement overwrites this map entry.
  CompleteReplacement(target, it->second);
  // BridgeGuard::Invalidate is called directly since mu is already held here;
  // HostBridges::Invalidate would lock mu again.
  Guard(target)->Invalidate();
  // A failed save is only logged; the in-memory replacement has already happened and the file
  // catches up on a later save.
  if (base::Error err = Save()) {
    logging::Error("persist restart under a new name",
                   {{"container", container}, {"target", target}, {"error", err}});
  }
}

}  // namespace tv::provider::zorvane
