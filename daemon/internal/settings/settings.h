#pragma once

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

// Store keeps the current settings and the stored log level, and writes the
// settings file atomically on every change. Safe for concurrent use; Get hands
// out copies.
class Store {
 public:
  Settings Get() const;
  // Set normalises and validates next, then writes it. A rejected document is
  // a ValidationError; a failed write keeps the previous settings in force.
  // Returns the document as stored (ids given, fixed flags set).
  base::Result<Settings> Set(Settings next);
  // LogLevel is the stored log level's name, "" when none.
  std::string LogLevel() const;
  // SetLogLevel stores level (unchecked) and writes the file; a failed write
  // keeps the previous level.
  base::Error SetLogLevel(std::string level);
  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<Store>> Load(std::string path);
  explicit Store(std::string path);
  base::Error SaveLocked();

  const std::string path_;
  mutable std::mutex mu_;
  Settings current_;       // guarded by mu_
  std::string log_level_;  // guarded by mu_
};

}  // namespace tv::settings
