#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "terminal/terminal.h"

// Package settings holds the user's settings of the daemon in settings.json:
// the defaults, normalisation and validation of a settings document, reading
// the file (schema 1 is migrated) and a Store that writes it on every change.
namespace tv::settings {

inline constexpr int kSchemaVersion = 2;
inline constexpr int kMaxPreviewLines = 24;

// Defaultable is a default that may follow the value last used instead; this
// package stores it and does not interpret it.
struct Defaultable {
  std::string value;
  bool use_last_used = false;
  std::optional<std::string> last_used;  // "lastUsed" is left out when absent
  bool operator==(const Defaultable&) const = default;
};

// NotificationEvent says whether an event notifies and plays the sound.
struct NotificationEvent {
  bool notify = true;
  bool sound = true;
  bool operator==(const NotificationEvent&) const = default;
};

// OpenWithEntry is one command offered to open a workstream with. fixed is set
// by normalisation: true exactly for the entry with the id "terminal".
struct OpenWithEntry {
  std::string id;
  std::string label;
  std::string command;  // a shell command line
  bool in_terminal = false;
  bool fixed = false;
  bool operator==(const OpenWithEntry&) const = default;
};

struct ProjectsSettings {
  bool remember_last_selected = true;
  std::string sidebar_sort = "insertion";  // "insertion" or "name"
  bool confirm_remove = true;
  bool operator==(const ProjectsSettings&) const = default;
};

struct WorkstreamsSettings {
  Defaultable default_provider;
  Defaultable default_strategy;
  std::string name_template;
  std::string location;  // base folder of worktrees and copies; "" is the default place
  bool confirm_remove = true;
  bool operator==(const WorkstreamsSettings&) const = default;
};

struct SessionsSettings {
  Defaultable default_agent{"claude", false, std::nullopt};
  // 64 bits, so that an absurd stored count is refused by validation rather
  // than by decoding (which would fail Load instead of falling back).
  int64_t preview_lines = 20;  // 1 to kMaxPreviewLines
  bool operator==(const SessionsSettings&) const = default;
};

struct ProvidersSettings {
  double refresh_interval_sec = 0.5;  // 0.1 to 86400
  // RefreshInterval is refresh_interval_sec as a duration, truncated to whole
  // nanoseconds.
  base::Duration RefreshInterval() const;
  bool operator==(const ProvidersSettings&) const = default;
};

struct NotificationsSettings {
  std::string style = "native";  // see ValidNotifyStyle
  std::string sound = "default";
  NotificationEvent waiting;
  NotificationEvent finished;
  double quiet_seconds = 8;  // 0 to 3600
  // QuietPeriod is quiet_seconds as a duration, truncated to whole nanoseconds.
  base::Duration QuietPeriod() const;
  bool operator==(const NotificationsSettings&) const = default;
};

struct OpenWithSettings {
  std::vector<OpenWithEntry> entries;
  bool operator==(const OpenWithSettings&) const = default;
};

// Settings is the whole document, its sections in file order.
struct Settings {
  ProjectsSettings projects;
  WorkstreamsSettings workstreams;
  SessionsSettings sessions;
  ProvidersSettings providers;
  NotificationsSettings notifications;
  OpenWithSettings open_with;
  terminal::Preference terminal;
  bool operator==(const Settings&) const = default;
};

// Defaults is a fresh copy of the defaults: the open-with list holds only the
// fixed terminal entry.
Settings Defaults();

// ValidNotifyStyle reports whether style is "none", "in-app", "native" or
// "both" (exactly, lower case).
bool ValidNotifyStyle(std::string_view style);

// Validate returns the first rule the document breaks, in a fixed order, with
// a message naming the key ("sessions.previewLines must be between 1 and 24,
// got 0"); none when it is valid.
base::Error Validate(const Settings& settings);

// ToJson writes every key in file order ("lastUsed" only when present).
base::Json ToJson(const Settings& settings);
// SettingsFromJson decodes json over start: absent and null keys keep start's
// values; a present open-with list replaces start's whole.
base::Result<Settings> SettingsFromJson(const base::Json& json, Settings start);

// ValidationError is a document that Set rejected; its message and cause are
// the broken rule's error.
struct ValidationError : base::Error::Node {};

// DefaultPath is $TESSAVINE_SETTINGS_FILE when set, else settings.json in the
// data directory (whose error is returned unchanged).
base::Result<std::string> DefaultPath();

class Store;

// Load reads the settings file at path into a new Store. A missing file gives
// the defaults and writes nothing; an invalid stored terminal preference, or
// document, is replaced by the defaults with a warning. Errors: an unreadable
// or undecodable file, an unsupported schema version.
base::Result<std::shared_ptr<Store>> Load(std::string path);

// The waits of RetrySaves after a failed save: the first, doubled after
// every further failure up to the longest.
inline constexpr base::Duration kSaveRetryFirst = std::chrono::seconds(1);
inline constexpr base::Duration kSaveRetryMost = std::chrono::seconds(30);

// Store keeps the current settings and the stored log level, and writes the
// settings file atomically on every change. Safe for concurrent use; Get hands
// out copies. Readers never wait for a write: the file is written without
// the lock they take.
class Store {
 public:
  Settings Get() const;
  // Set normalises and validates next, then writes it. A rejected document is
  // a ValidationError; a failed write (its error returned as it is) keeps the
  // previous settings in force. Returns the document as stored (ids given,
  // fixed flags set).
  base::Result<Settings> Set(Settings next);
  // LogLevel is the stored log level's name, "" when none.
  std::string LogLevel() const;
  // SetLogLevel stores level (unchecked) and writes the file. A failed write
  // is returned as it is and keeps the new level in memory: RetrySaves and
  // Flush write it later.
  base::Error SetLogLevel(std::string level);
  // Unsaved: the file lacks a change that was kept in memory.
  bool Unsaved() const;
  // RetrySaves runs until ctx ends, writing the file again on its own while
  // it lacks a change: first after first, then twice as long after each
  // failed try, up to most. A failure streak is logged when it starts and
  // when it ends.
  void RetrySaves(const base::Context& ctx, base::Duration first = kSaveRetryFirst,
                  base::Duration most = kSaveRetryMost);
  // Flush writes what the file lacks and gives that write's error; nothing
  // to do is success. For the end of the daemon.
  base::Error Flush();
  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<Store>> Load(std::string path);
  explicit Store(std::string path);
  // RecordLocked is the file's text for settings and the current level.
  std::string RecordLocked(const Settings& settings) const;
  // Write writes text (with write_mu_ held) and keeps whether the file
  // lacks a change: a good write of the current state leaves nothing
  // unsaved, a failed one of a kept change leaves it unsaved.
  base::Error Write(const std::string& text, bool kept);

  const std::string path_;
  // Held across a write, before mu_: writes go one at a time, each of the
  // state as it was when it began, so none overtakes a newer one.
  std::mutex write_mu_;
  mutable std::mutex mu_;
  Settings current_;       // guarded by mu_
  std::string log_level_;  // guarded by mu_
  bool unsaved_ = false;   // guarded by mu_: a kept change the file lacks
  bool failing_ = false;   // guarded by mu_: the last write failed
  mutable std::condition_variable_any unsaved_cv_;  // notified when unsaved_ changes
};

}  // namespace tv::settings
