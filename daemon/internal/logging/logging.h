#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/time.h"
#include "logging/log.h"

// The daemon's side of package logging: level names, the live level, the
// console handler and the hub that fans records out to live subscribers.
namespace tv::logging {

// ParseLevel reads "verbose", "debug", "info", "warn"/"warning" or "error",
// ignoring case and surrounding white space.
base::Result<int> ParseLevel(std::string_view text);
// LevelName is the level's lower-case name: "verbose" for -8, else the
// standard name ("info", "debug-2", "error+4").
std::string LevelName(int level);
// LevelString is the standard upper-case name the console shows ("INFO",
// "DEBUG-2"); -8 is "DEBUG-4" here, the console renames it "VERBOSE".
std::string LevelString(int level);

// Level is a level that can be changed while the daemon runs; the console
// handler reads it on every call.
class Level {
 public:
  explicit Level(int level) : level_(level) {}
  int level() const { return static_cast<int>(level_.load(std::memory_order_relaxed)); }
  void Set(int level) { level_.store(level, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> level_;
};

std::shared_ptr<Level> NewLevel(int level);

// Record is one log record as live subscribers see it. Records are shared by
// all subscribers and never change once broadcast.
struct Record {
  uint64_t seq = 0;  // the hub's sequence number, from 1
  base::Time time;
  std::string level;  // LevelName of the record's level
  std::string msg;
  Attrs attrs;  // as logged; ToJson keeps the last of equal keys
};

// ToJson gives {"seq", "time", "level", "msg", "attrs"}, "attrs" left out when
// there are none and its keys sorted.
base::Json ToJson(const Record& record);
// AttrValue is an attribute value as JSON: groups become objects (sorted
// keys), durations whole nanoseconds, times RFC 3339 text, errors their
// message.
base::Json AttrValue(const Value& value);

// Hub fans records out to live subscribers. A subscriber whose queue is full
// is dropped and its queue closed: a log call never waits for a reader.
// Copies share one hub.
class Hub {
 public:
  static constexpr size_t kHubBuffer = 256;  // capacity of every subscriber queue

  using RecordQueue = base::Queue<std::shared_ptr<const Record>>;
  struct Subscription {
    std::shared_ptr<RecordQueue> records;  // only records broadcast after Subscribe
    std::function<void()> cancel;          // idempotent; closes the queue if still held
  };

  Hub();

  Subscription Subscribe();
  // Broadcast stamps the record with the next sequence number and offers it
  // to every subscriber. Called by the installed handler.
  void Broadcast(Record record);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

Hub NewHub();

// Writer takes one whole console line.
using Writer = std::function<base::Error(std::string_view line)>;
// FdWriter writes each line to fd (not owned).
Writer FdWriter(int fd);

// kLogRotateAt is the size at which the daemon's log file is rotated while
// the daemon runs, so that no one can fill the disk through the log. It is
// twice the size at which ensure-running rotates daemon.log before a spawn,
// so a spawn's first lines stay in the file where it looks for them.
inline constexpr uint64_t kLogRotateAt = 16 << 20;

// How OpenLogFile treats a missing file.
enum class Create {
  kNo,         // the file must exist
  kIfMissing,  // created when missing
  kNew,        // created, and the name must be free (O_EXCL)
};

// OpenLogFile opens path for appending as a log of this user's: a symbolic
// link at path is never followed and a FIFO never waited for (O_NOFOLLOW,
// O_NONBLOCK), and the file is kept only when it is a regular file this
// user owns. A new file gets mode 0600. Errors name the cause only ("not a
// regular file", "owned by another user", the system's word).
base::Result<base::UniqueFd> OpenLogFile(const std::string& path, Create create);

// OwnLogWriter writes each line to fd (not owned), as FdWriter does, and
// rotates only the daemon's own log: when path, opened with OpenLogFile, is
// the very file fd writes to (same device and inode), a line that would
// take it past max bytes first moves path to path.1 (replacing whatever
// that name held, which is never opened) and creates a new path
// (Create::kNew), which takes the place of fd and of each of also that
// wrote to the old file. Anything else fd is (a file it was handed, a
// terminal, a pipe) is only written to: never renamed, never reopened. A
// rotation that fails is said once, in a warning line of its own, until one
// succeeds; the lines go on to the old file. When the old file was moved but
// the new one could not be made, each line tries again to make it (one open
// that fails at once), so path comes back as soon as it can; any other
// failure waits for max more bytes before the next try. The writer's caller
// serialises the lines (ConsoleHandler).
Writer OwnLogWriter(int fd, std::string path, uint64_t max, std::vector<int> also = {});

// Entry is one log call on its way to a handler.
struct Entry {
  base::Time time;
  int level = 0;
  std::string_view msg;
  std::span<const Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual base::Error Handle(const Entry& entry) = 0;
};

// ConsoleHandler writes one key=value line per record: time=..., level=...,
// msg=..., then the attributes (values quoted where needed, groups as
// dotted keys), one whole line per record under its own lock.
class ConsoleHandler final : public Handler {
 public:
  ConsoleHandler(Writer writer, std::shared_ptr<const Level> level);
  bool Enabled(int level) const override;
  base::Error Handle(const Entry& entry) override;
  // Line formats a record without the line feed.
  static std::string Line(const Entry& entry);

 private:
  Writer writer_;
  std::shared_ptr<const Level> level_;
  std::mutex mu_;  // one line at a time
};

// FanoutHandler sends every enabled record to the console and to the hub.
class FanoutHandler final : public Handler {
 public:
  FanoutHandler(std::shared_ptr<ConsoleHandler> inner, Hub hub);
  bool Enabled(int level) const override;
  // Handle writes the console line, broadcasts the record even when the write
  // failed, and returns the write's error.
  base::Error Handle(const Entry& entry) override;

 private:
  std::shared_ptr<ConsoleHandler> inner_;
  Hub hub_;
};

// RecordFrom turns a log call into a hub record (sequence number unset).
Record RecordFrom(const Entry& entry);

// Configure installs the process-wide handler: console lines on writer at the
// live level, and the returned hub.
Hub Configure(Writer writer, std::shared_ptr<const Level> level);

// SetHandler installs handler as the process-wide one; null restores the
// plain standard-error lines used before Configure.
void SetHandler(std::shared_ptr<Handler> handler);

}  // namespace tv::logging
