#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "detect/detect.h"
#include "domain/domain.h"
#include "hostbridge/hostbridge.h"
#include "provider/zorvane/zorvane.h"
#include "sbridge/sbridge.h"

// The session records kept in zorvane-provider.json, the host bridges that
// hold the sessions' terminals, and the per-session guards that order
// lifecycle operations and samples. A session's ID is its container's name.
//
// Lock order: a session's BridgeGuard::lifecycle, then HostBridges::mu, then
// the write lock of the records file. Only lifecycle is held across calls of
// the tool or of the bridge runtime.
namespace tv::provider::zorvane {

inline constexpr const char* kRecordsFile = "zorvane-provider.json";
inline constexpr int kRecordsVersion = 1;

// BridgeRuntime is the provider's view of the host bridge runtime.
class BridgeRuntime {
 public:
  virtual ~BridgeRuntime() = default;
  virtual std::vector<std::string> AttachCommand(const std::string& target) = 0;
  virtual base::Error Available(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Error SendInput(const base::Context& ctx, const std::string& target,
                                const std::string& text) = 0;
  virtual base::Error SendKey(const base::Context& ctx, const std::string& target,
                              const std::string& key) = 0;
  virtual base::Result<sbridge::Snapshot> Snapshot(const base::Context& ctx,
                                                   const std::string& target) = 0;
  virtual base::Error Start(const base::Context& ctx, const std::string& target,
                            const std::string& dir, const std::vector<std::string>& argv) = 0;
  virtual base::Error Stop(const base::Context& ctx, const std::string& target) = 0;
};

// BridgeLocator is what a runtime may also tell about its sockets; asked for
// at each use. Without it records carry no socket and no attach is refused
// for a socket elsewhere.
class BridgeLocator {
 public:
  virtual ~BridgeLocator() = default;
  virtual std::string LocateElsewhere(const base::Context& ctx, const std::string& target,
                                      const std::string& recorded) = 0;
  virtual std::string Location(const std::string& target) = 0;
};

// HostRuntime is the daemon's host bridge runtime seen as both.
class HostRuntime final : public hostbridge::RuntimeAdapter<BridgeRuntime, BridgeLocator> {
 public:
  using RuntimeAdapter::RuntimeAdapter;

  base::Result<sbridge::Snapshot> Snapshot(const base::Context& ctx,
                                           const std::string& target) override;
  base::Error Start(const base::Context& ctx, const std::string& target, const std::string& dir,
                    const std::vector<std::string>& argv) override;
};

// ShortContainerHash is the first 20 lower-case hex digits of the SHA-256
// of container.
std::string ShortContainerHash(std::string_view container);

// BridgeRecord is one sandbox session as the records file keeps it.
struct BridgeRecord {
  Container container;
  std::string sock;            // the bridge socket at the last attach; "" when unknown
  std::string last_title;      // the last raw terminal title
  domain::SessionState state;  // empty while live; "done", "stopped" or "error"
  std::string error;
  bool foreground = false;     // started in a user's terminal and adopted
  std::string replaces;        // the session this one took over from after a restart
  std::string replacing_from;  // the old record, dropped once the replacement completes

  bool operator==(const BridgeRecord&) const = default;

  // Bridged: a host bridge holds the terminal.
  bool Bridged() const { return !foreground; }
  // TakeOver: a foreground session that has not ended.
  bool TakeOver() const;
  // Target is the host bridge's name for the session: "zrv-" and 20 hex digits.
  std::string Target() const { return "zrv-" + ShortContainerHash(container.name); }
};

base::Json ToJson(const BridgeRecord& r);
base::Result<BridgeRecord> BridgeRecordFromJson(const base::Json& json);

// The tool profiles that are browser IDEs: their sessions open in the IDE
// and take no text or keys.
inline const std::vector<std::string> kIDETools = {"vellum", "vellum-next"};
bool IsIDETool(std::string_view tool);

extern const domain::SessionCapabilities kForegroundCapabilities;
extern const domain::SessionCapabilities kForegroundIDECapabilities;
extern const domain::SessionCapabilities kIDECapabilities;

// BridgeSession is the session a record shows until it is observed.
domain::Session BridgeSession(const BridgeRecord& record);

// BridgeGuard coordinates one session's lifecycle operations and samples.
// Every field but lifecycle is guarded by HostBridges::mu.
struct BridgeGuard {
  std::mutex lifecycle;  // held through one lifecycle operation; before mu
  bool sampling = false;
  uint64_t revision = 0;  // raised by Invalidate; stale samples are dropped
  detect::Clock::time_point retry_at{};
  base::Duration retry_delay{0};
  base::Error retry_error;
  detect::Hold hold;
  base::Time attached_at;   // zero once the agent was classified confidently
  uint64_t generation = 0;  // raised by every change of the session's record

  // Invalidate makes samples in flight stale and clears the back-off and
  // the idle hold.
  void Invalidate();
};

// RestartProjection is what a session in a settings restart shows.
struct RestartProjection {
  std::string working_dir;
  domain::Session session;
  std::string project_dir;
  std::string target;  // the container the restart produces

  bool Renames(const std::string& id) const { return target != id; }
};

// RecordFile is one encoding of the records.
struct RecordFile {
  std::string data;
  uint64_t seq = 0;
};

// RecordsFile keeps the records in zorvane-provider.json. A save encodes
// them under HostBridges::mu and writes the encoding under the file's own
// lock, so that an older encoding never replaces a newer one.
class RecordsFile {
 public:
  // Open reads the records at path ("" keeps them in memory only); a missing
  // file holds none. Called once, before any other use.
  base::Result<std::vector<BridgeRecord>> Open(std::string path);
  // Changed counts a change of the records; HostBridges::mu held.
  void Changed() { ++changes_; }
  // Encode is records as the next version of the file; HostBridges::mu held.
  base::Result<RecordFile> Encode(const std::map<std::string, BridgeRecord>& records);
  // Write puts file in place unless a newer encoding got there first.
  base::Error Write(const RecordFile& file);
  // Saved: the file holds every change counted; HostBridges::mu held.
  bool Saved();

 private:
  // Guarded by HostBridges::mu.
  std::string path_;      // "" keeps the records in memory only
  uint64_t seq_ = 0;      // the latest successful encoding
  uint64_t changes_ = 0;  // raised by Changed
  uint64_t encoded_ = 0;  // changes_ as the newest encoding saw it

  std::mutex write_mu_;
  std::string last_;      // the bytes last written or read at open; guarded by write_mu_
  uint64_t written_ = 0;  // seq of the newest encoding on disk; guarded by write_mu_
};

// HostBridges is the provider's session bookkeeping. mu guards every field
// (file's writes have a lock of their own).
struct HostBridges {
  std::mutex mu;
  std::shared_ptr<BridgeRuntime> runtime;
  RecordsFile file;
  std::map<std::string, BridgeRecord> records;
  std::map<std::string, domain::Session> observed;
  std::map<std::string, std::shared_ptr<BridgeGuard>> guards;  // never removed
  std::map<std::string, RestartProjection> restarting;         // memory only
  std::map<std::string, std::vector<std::string>> outdated;

  // Load reads the records file at path and completes the replacements a
  // restart under a new name left undone; before any other use.
  base::Error Load(std::string path);

  // Guard, SetRecord, DeleteRecord, DropRecord, Encode, Save, Replace,
  // CompleteReplacement(s), WithOutdated and Saved expect mu held.
  std::shared_ptr<BridgeGuard> Guard(const std::string& id);
  std::shared_ptr<BridgeGuard> GuardFor(const std::string& id);
  base::Error WithLifecycle(const std::string& id,
                            const std::function<base::Error(BridgeGuard&)>& fn);
  void Invalidate(BridgeGuard& guard);
  // EndSample clears guard's sampling under mu.
  void EndSample(BridgeGuard& guard);
  void SetRecord(const std::string& id, BridgeRecord record);
  void DeleteRecord(const std::string& id);
  void DropRecord(const std::string& id);
  // WithOutdated is session with its outdated-settings list.
  domain::Session WithOutdated(domain::Session session) const;
  std::string Location(const std::string& target);
  base::Result<RecordFile> Encode() { return file.Encode(records); }
  base::Error Write(const RecordFile& encoded) { return file.Write(encoded); }
  base::Error Save();
  // Saved: the file holds the records as they are, so an observation that
  // changed no record need not encode them again.
  bool Saved() { return file.Saved(); }
  base::Error StopBridge(const base::Context& ctx, const BridgeRecord& record);
  void Replace(const std::string& container, const std::string& target);
  void CompleteReplacement(const std::string& target, BridgeRecord record);
  bool CompleteReplacements();
};

}  // namespace tv::provider::zorvane
