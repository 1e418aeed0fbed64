/*
 * Converts the daemon's settings between their JSON record and the Settings struct, checks them,
 * and keeps them in a Store that writes settings.json. Load reads the file, decodes it over the
 * defaults, migrates schema 1, normalises and validates it, and falls back to defaults with a
 * warning instead of failing on bad stored values. Set, SetLogLevel and Flush build the record
 * text under mu_, then write it holding only write_mu_, so write_mu_ is always taken before mu_.
 * Write records whether the file lacks a kept change in unsaved_ and failing_, and RetrySaves
 * waits on unsaved_cv_ for that flag.
 */
#include "settings/settings.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "logging/log.h"
#include "pathutil/pathutil.h"
#include "persist/persist.h"

namespace tv::settings {
namespace {

using base::Json;

// The command is empty but in_terminal is true, which is the one case Validate lets through
// without a command.
OpenWithEntry DefaultTerminalEntry() { return {"terminal", "Terminal", "", true, true}; }

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// For 0.5 the product is 5e8, so the duration is 500,000,000 ns; anything below one nanosecond
// becomes zero.
base::Duration Seconds(double seconds) {
  // Truncated toward zero, as a float-to-integer conversion does.
  return base::Duration(static_cast<int64_t>(seconds * 1e9));
}

// Normalize tidies a document in place: the custom command and every entry's
// id, label and command trimmed, the fixed terminal entry present (first
// when it was missing), ids given to entries without one, and the fixed flag
// set exactly for "terminal". The random source cannot fail here: base aborts
// the process instead, so there is no error to return.
void Normalize(Settings& s) {
  s.terminal.command = Trimmed(s.terminal.command);
  std::vector<OpenWithEntry>& entries = s.open_with.entries;
  bool has_terminal = false;
  for (const OpenWithEntry& e : entries) {
    // Ids are trimmed before the comparison, so " terminal " counts as present; the loop below
    // trims it to "terminal", and no second entry is inserted.
    if (base::TrimSpace(e.id) == "terminal") has_terminal = true;
  }
  // Because it is inserted at the front, a stored list without it ends up with the terminal entry
  // as entries[0].
  if (!has_terminal) entries.insert(entries.begin(), DefaultTerminalEntry());
  for (OpenWithEntry& e : entries) {
    e.label = Trimmed(e.label);
    e.command = Trimmed(e.command);
    e.id = Trimmed(e.id);
    // Only ids that are empty after trimming get a new one; duplicate ids are kept here and left
    // for Validate to reject.
    if (e.id.empty()) e.id = base::NewID("open-with-");
    // Recomputed from the id alone, so a stored "fixed": true on any other entry is cleared.
    e.fixed = e.id == "terminal";
  }
}

base::Error ValidateTerminal(const terminal::Preference& p) {
  // "auto" and "custom" are accepted on every platform; any other name must pass
  // terminal::Supported.
  if (p.emulator != "auto" && p.emulator != "custom" && !terminal::Supported(p.emulator)) {
    return base::Errorf(
        "terminal.emulator must be \"auto\", \"custom\", or an emulator this platform supports, "
        "got %q",
        p.emulator);
  }
  // Only "custom" needs the placeholder; for other emulators the command is not checked.
  if (p.emulator == "custom" && !base::Contains(p.command, "{command}")) {
    return base::Errorf("terminal.command must contain %s where the command goes", "{command}");
  }
  return {};
}

Json ToJson(const Defaultable& d) {
  Json j{{"value", d.value}, {"useLastUsed", d.use_last_used}};
  // Written only when set, so a nullopt reads back as absent rather than as an empty string.
  if (d.last_used) j["lastUsed"] = *d.last_used;
  return j;
}

Json ToJson(const NotificationEvent& e) { return Json{{"notify", e.notify}, {"sound", e.sound}}; }

Json ToJson(const OpenWithEntry& e) {
  return Json{{"id", e.id},
              {"label", e.label},
              {"command", e.command},
              {"inTerminal", e.in_terminal},
              {"fixed", e.fixed}};
}

// Each reader decodes one record over a starting value: members present
// replace fields, absent or null ones keep the value's.
base::Result<Defaultable> DefaultableFromJson(const Json& j, Defaultable d) {
  base::JsonReader r(j);
  r.Read("value", d.value).Read("useLastUsed", d.use_last_used).Read("lastUsed", d.last_used);
  if (base::Error err = r.Finish()) return err;
  return d;
}

base::Result<NotificationEvent> EventFromJson(const Json& j, NotificationEvent e) {
  base::JsonReader r(j);
  r.Read("notify", e.notify).Read("sound", e.sound);
  if (base::Error err = r.Finish()) return err;
  return e;
}

// Starts from a default-constructed entry because a list element has no earlier value to decode
// over.
base::Result<OpenWithEntry> EntryFromJson(const Json& j) {
  OpenWithEntry e;
  base::JsonReader r(j);
  r.Read("id", e.id)
      .Read("label", e.label)
      .Read("command", e.command)
      .Read("inTerminal", e.in_terminal)
      .Read("fixed", e.fixed);
  if (base::Error err = r.Finish()) return err;
  return e;
}

base::Result<ProjectsSettings> ProjectsFromJson(const Json& j, ProjectsSettings p) {
  base::JsonReader r(j);
  r.Read("rememberLastSelected", p.remember_last_selected)
      .Read("sidebarSort", p.sidebar_sort)
      .Read("confirmRemove", p.confirm_remove);
  if (base::Error err = r.Finish()) return err;
  return p;
}

base::Result<WorkstreamsSettings> WorkstreamsFromJson(const Json& j, WorkstreamsSettings w) {
  base::JsonReader r(j);
  // Nested records go through a callback that decodes over the current value, so their absent
  // members keep it too.
  r.Read("defaultProvider", w.default_provider,
         [&](const Json& v) { return DefaultableFromJson(v, w.default_provider); })
      .Read("defaultStrategy", w.default_strategy,
            [&](const Json& v) { return DefaultableFromJson(v, w.default_strategy); })
      .Read("nameTemplate", w.name_template)
      .Read("location", w.location)
      .Read("confirmRemove", w.confirm_remove);
  if (base::Error err = r.Finish()) return err;
  return w;
}

base::Result<SessionsSettings> SessionsFromJson(const Json& j, SessionsSettings s) {
  base::JsonReader r(j);
  r.Read("defaultAgent", s.default_agent, [&](const Json& v) {
     return DefaultableFromJson(v, s.default_agent);
   }).Read("previewLines", s.preview_lines);
  if (base::Error err = r.Finish()) return err;
  return s;
}

base::Result<ProvidersSettings> ProvidersFromJson(const Json& j, ProvidersSettings p) {
  base::JsonReader r(j);
  r.Read("refreshIntervalSec", p.refresh_interval_sec);
  if (base::Error err = r.Finish()) return err;
  return p;
}

base::Result<NotificationsSettings> NotificationsFromJson(const Json& j, NotificationsSettings n) {
  base::JsonReader r(j);
  r.Read("style", n.style)
      .Read("sound", n.sound)
      .Read("waiting", n.waiting, [&](const Json& v) { return EventFromJson(v, n.waiting); })
      .Read("finished", n.finished, [&](const Json& v) { return EventFromJson(v, n.finished); })
      .Read("quietSeconds", n.quiet_seconds);
  if (base::Error err = r.Finish()) return err;
  return n;
}

base::Result<OpenWithSettings> OpenWithFromJson(const Json& j, OpenWithSettings o) {
  base::JsonReader r(j);
  // A present list replaces the starting entries whole, dropping the default terminal entry until
  // Normalize restores it.
  r.ReadList("entries", o.entries, EntryFromJson);
  if (base::Error err = r.Finish()) return err;
  return o;
}

}  // namespace

base::Duration ProvidersSettings::RefreshInterval() const { return Seconds(refresh_interval_sec); }

base::Duration NotificationsSettings::QuietPeriod() const { return Seconds(quiet_seconds); }

Settings Defaults() {
  Settings s;
  // Settings itself starts with an empty list, so the terminal entry is added here.
  s.open_with.entries = {DefaultTerminalEntry()};
  return s;
}

bool ValidNotifyStyle(std::string_view style) {
  // Compared byte for byte, so "Native" is rejected.
  return style == "none" || style == "in-app" || style == "native" || style == "both";
}

base::Error Validate(const Settings& s) {
  // Rules are checked in this order and the first broken one is returned.
  if (s.projects.sidebar_sort != "insertion" && s.projects.sidebar_sort != "name") {
    return base::Errorf("projects.sidebarSort must be \"insertion\" or \"name\", got %q",
                        s.projects.sidebar_sort);
  }
  std::string location = Trimmed(s.workstreams.location);
  // Only an anchored location is resolved; the resolved path is discarded and only its failure
  // matters, so empty or relative locations pass unchecked.
  if (pathutil::IsAnchored(location)) {
    base::Result<std::string> resolved = pathutil::Resolve(location);
    if (!resolved.ok()) return base::Errorf("workstreams.location %w", resolved.error());
  }
  double refresh = s.providers.refresh_interval_sec;
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected as
  // well.
  if (!(refresh >= 0.1 && refresh <= 86400)) {  // NaN too
    return base::Errorf("providers.refreshIntervalSec must be between %g and %g, got %g", 0.1,
                        86400.0, refresh);
  }
  int64_t lines = s.sessions.preview_lines;
  // With 64 bits, a stored 1e12 reaches this check and falls back to defaults in Load instead of
  // failing to decode.
  if (lines < 1 || lines > kMaxPreviewLines) {
    return base::Errorf("sessions.previewLines must be between 1 and %d, got %d", kMaxPreviewLines,
                        lines);
  }
  if (!ValidNotifyStyle(s.notifications.style)) {
    return base::Errorf(
        "notifications.style must be \"none\", \"in-app\", \"native\", or \"both\", got %q",
        s.notifications.style);
  }
  double quiet = s.notifications.quiet_seconds;
  if (!(quiet >= 0 && quiet <= 3600)) {
    return base::Errorf("notifications.quietSeconds must be between 0 and %g, got %g", 3600.0,
                        quiet);
  }
  // Ids are compared exactly as stored, case included.
  std::set<std::string> seen;
  for (size_t i = 0; i < s.open_with.entries.size(); ++i) {
    const OpenWithEntry& e = s.open_with.entries[i];
    if (base::TrimSpace(e.label).empty()) {
      return base::Errorf("openWith.entries[%d]: label must not be empty", i);
    }
    if (base::TrimSpace(e.command).empty() && !e.in_terminal) {
      return base::Errorf(
          "openWith.entries[%d] (%s): command must not be empty unless the entry runs in a "
          "terminal",
          i, e.label);
    }
    // Empty ids are skipped here; after Normalize none are left.
    if (!e.id.empty() && !seen.insert(e.id).second) {
      return base::Errorf("openWith.entries[%d] (%s): duplicate id %q", i, e.label, e.id);
    }
  }
  // The terminal preference is checked last, so any earlier rule's error is reported first.
  return ValidateTerminal(s.terminal);
}

base::Json ToJson(const Settings& s) {
  // The entries are built first so the array keeps the list's order.
  Json entries = Json::array();
  for (const OpenWithEntry& e : s.open_with.entries) entries.push_back(ToJson(e));
  return Json{
      {"projects",
       {{"rememberLastSelected", s.projects.remember_last_selected},
        {"sidebarSort", s.projects.sidebar_sort},
        {"confirmRemove", s.projects.confirm_remove}}},
      {"workstreams",
       {{"defaultProvider", ToJson(s.workstreams.default_provider)},
        {"defaultStrategy", ToJson(s.workstreams.default_strategy)},
        {"nameTemplate", s.workstreams.name_template},
        {"location", s.workstreams.location},
        {"confirmRemove", s.workstreams.confirm_remove}}},
      {"sessions",
       {{"defaultAgent", ToJson(s.sessions.default_agent)},
        {"previewLines", s.sessions.preview_lines}}},
      {"providers", {{"refreshIntervalSec", s.providers.refresh_interval_sec}}},
      {"notifications",
       {{"style", s.notifications.style},
        {"sound", s.notifications.sound},
        {"waiting", ToJson(s.notifications.waiting)},
        {"finished", ToJson(s.notifications.finished)},
        {"quietSeconds", s.notifications.quiet_seconds}}},
      {"openWith", {{"entries", std::move(entries)}}},
      {"terminal", terminal::ToJson(s.terminal)},
  };
}

// Each section is decoded over s's own section, so keys missing inside it keep start's values.
base::Result<Settings> SettingsFromJson(const base::Json& json, Settings s) {
  base::JsonReader r(json);
  r.Read("projects", s.projects, [&](const Json& v) { return ProjectsFromJson(v, s.projects); })
      .Read("workstreams", s.workstreams,
            [&](const Json& v) { return WorkstreamsFromJson(v, s.workstreams); })
      .Read("sessions", s.sessions, [&](const Json& v) { return SessionsFromJson(v, s.sessions); })
      .Read("providers", s.providers,
            [&](const Json& v) { return ProvidersFromJson(v, s.providers); })
      .Read("notifications", s.notifications,
            [&](const Json& v) { return NotificationsFromJson(v, s.notifications); })
      .Read("openWith", s.open_with,
            [&](const Json& v) { return OpenWithFromJson(v, s.open_with); })
      .Read("terminal", s.terminal,
            [&](const Json& v) { return terminal::PreferenceFromJson(v, s.terminal); });
  if (base::Error err = r.Finish()) return err;
  return s;
}

base::Result<std::string> DefaultPath() {
  std::string env = base::Getenv("TESSAVINE_SETTINGS_FILE");
  // An empty variable counts as unset.
  if (!env.empty()) return env;
  base::Result<std::string> dir = persist::DefaultDir();
  if (!dir.ok()) return dir.error();
  return base::Join(*dir, "settings.json");
}

// The store starts with the defaults, which is what a missing file leaves in force.
Store::Store(std::string path) : path_(std::move(path)), current_(Defaults()) {}

namespace {

// SettingsOnlyFault is the error of the "settings" member when the record
// failed to parse only because of it (a number no double holds, say): the
// record keeps its settings as raw text, so their fault is theirs.
base::Error SettingsOnlyFault(std::string_view text) {
  // Splits the top level into raw members and parses each strictly; when the text cannot be split,
  // or any member other than settings fails, there is no error and Load reports the whole record's
  // fault. For {"schemaVersion":2,"settings":{"a":1e999}} only settings fails, so its error is
  // returned.
  base::Result<std::vector<std::pair<std::string, std::string_view>>> members =
      base::JsonObjectMembers(text);
  if (!members.ok()) return {};
  base::Error settings_err;
  for (const auto& [key, raw] : *members) {
    base::Result<Json> value = base::ParseJsonStrict(raw);
    // The key is matched without regard to case; if several keys match, the last one decides.
    if (base::EqualFold(key, "settings")) {
      settings_err = value.ok() ? base::Error() : value.error();
    } else if (!value.ok()) {
      return {};
    }
  }
  return settings_err;
}

}  // namespace

base::Result<std::shared_ptr<Store>> Load(std::string path) {
  // Constructed with new because the constructor is private and Load is its friend.
  std::shared_ptr<Store> store(new Store(std::move(path)));
  const std::string& p = store->path_;
  base::Result<std::string> data = base::ReadFile(p);
  if (!data.ok()) {
    // A missing file gives the defaults and writes nothing; unsaved_ stays false.
    if (base::Is(data.error(), base::ErrNotExist)) return store;
    return base::Errorf("reading settings file %s: %w", p, data.error());
  }
  base::Result<Json> record = base::ParseJsonStrict(*data);
  if (!record.ok()) {
    // When this finds nothing, record stays an error and is reported below as a fault of the whole
    // file.
    if (base::Error err = SettingsOnlyFault(*data)) {
      return base::Errorf("parsing settings in %s: %w", p, err);
    }
  }
  // A record without schemaVersion leaves 0, which the version check rejects.
  int64_t version = 0;
  std::string log_level;
  Json raw;  // null when absent: nothing to decode
  if (record.ok()) {
    base::JsonReader r(*record);
    r.Read("schemaVersion", version).Read("settings", raw).Read("logLevel", log_level);
    // A decoding error replaces record so that both failures leave through the same return.
    if (base::Error err = r.Finish()) record = err;
  }
  if (!record.ok()) return base::Errorf("parsing %s: %w", p, record.error());
  if (version != 1 && version != kSchemaVersion) {
    return base::Errorf(
        "%s: unsupported schema version %d (expected 1 or %d); a future Tessavine version may "
        "have written this file",
        p, version, kSchemaVersion);
  }
  // A stored open-with list replaces the default list whole; normalisation
  // brings the fixed terminal entry back when the list lacks it.
  base::Result<Settings> loaded = SettingsFromJson(raw, Defaults());
  if (!loaded.ok()) return base::Errorf("parsing settings in %s: %w", p, loaded.error());
  Settings s = std::move(*loaded);
  // Schema 1 polled every 5 seconds by default; its default moved to 0.5.
  if (version == 1 && s.providers.refresh_interval_sec == 5) {
    s.providers.refresh_interval_sec = Defaults().providers.refresh_interval_sec;
  }
  Normalize(s);
  // The terminal is checked on its own first, so a bad terminal alone resets only that section,
  // and Validate below no longer fails on it.
  if (base::Error err = ValidateTerminal(s.terminal)) {
    logging::Warn("stored terminal setting is invalid; using auto", {{"path", p}, {"error", err}});
    s.terminal = terminal::Preference{};
  }
  if (base::Error err = Validate(s)) {
    logging::Warn("stored settings failed validation; falling back to defaults",
                  {{"path", p}, {"error", err}});
    s = Defaults();
  }
  store->current_ = std::move(s);
  // The stored log level is kept even when the settings fell back to defaults.
  store->log_level_ = std::move(log_level);
  return store;
}

Settings Store::Get() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under mu_, so callers never see a half-applied Set.
  return current_;
}

base::Result<Settings> Store::Set(Settings next) {
  // Normalising first means validation sees trimmed labels and the ids this call assigns.
  Normalize(next);
  if (base::Error err = Validate(next)) {
    auto node = std::make_shared<ValidationError>();
    node->message = err.message();
    // The rule's own error becomes the cause, so the message and the cause chain both survive.
    node->causes = {err.shared_node()};
    return base::Error(std::move(node));
  }
  // Only writers take write_mu_: nothing changes the state while this one
  // writes, so the new settings go in only once they are on disk.
  std::lock_guard writing(write_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    // RecordLocked reads log_level_, so it needs mu_, which is released again before the write.
    text = RecordLocked(next);
  }
  // kept is false: a failed Set neither marks the file unsaved nor changes current_, so the
  // previous settings stay in force.
  if (base::Error err = Write(text, false)) return err;
  std::lock_guard lock(mu_);
  // current_ changes only after the file holds next.
  current_ = next;
  return next;
}

std::string Store::LogLevel() const {
  std::lock_guard lock(mu_);
  return log_level_;
}

base::Error Store::SetLogLevel(std::string level) {
  std::lock_guard writing(write_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    // The level changes in memory before the write; if the write fails it stays, and Write marks
    // it unsaved for a later retry.
    log_level_ = std::move(level);
    text = RecordLocked(current_);
  }
  return Write(text, true);
}

bool Store::Unsaved() const {
  std::lock_guard lock(mu_);
  return unsaved_;
}

void Store::RetrySaves(const base::Context& ctx, base::Duration first, base::Duration most) {
  base::Duration wait = first;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // When Wait reports false the loop ends; otherwise a change is unsaved.
      if (!ctx.Wait(unsaved_cv_, lock, [this] { return unsaved_; })) return;
      // Another change's write may succeed meanwhile: then start over.
      if (ctx.WaitFor(unsaved_cv_, lock, wait, [this] { return !unsaved_; })) {
        wait = first;
        continue;
      }
      // WaitFor also returns false when ctx ends, so this tells an ended context from a timeout.
      if (ctx.Done()) return;
    }
    // Runs outside mu_ because Flush takes write_mu_ before mu_. With first 1s and most 30s,
    // repeated failures wait 1, 2, 4, 8, 16, 30, 30 seconds; a success resets the delay to first.
    wait = Flush() ? std::min(wait * 2, most) : first;
  }
}

base::Error Store::Flush() {
  std::lock_guard writing(write_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    // With nothing unsaved there is no write and the result is success.
    if (!unsaved_) return {};
    text = RecordLocked(current_);
  }
  return Write(text, true);
}

std::string Store::RecordLocked(const Settings& settings) const {
  // Building the JSON cannot fail; DumpJson never throws on odd text.
  Json record{{"schemaVersion", kSchemaVersion}, {"settings", ToJson(settings)}};
  // An empty level leaves the key out, so it reads back as "".
  if (!log_level_.empty()) record["logLevel"] = log_level_;
  // Indented by two spaces, with a trailing newline.
  return base::DumpJson(record, 2) + "\n";
}

base::Error Store::Write(const std::string& text, bool kept) {
  // Written without mu_, so Get and LogLevel do not wait on the disk.
  base::Error err = persist::WriteFileAtomic(path_, text);
  std::lock_guard lock(mu_);
  const bool was = unsaved_;
  // A failed write of a rejected change (kept false) leaves both flags as they were.
  if (err && kept) {
    // The change stays and RetrySaves tries again; a full disk fails every
    // try, so only the start of the streak is worth a line. (A refused Set
    // is its caller's to tell.)
    if (!failing_) logging::Error("saving settings", {{"path", path_}, {"error", err}});
    failing_ = true;
    unsaved_ = true;
  } else if (!err) {
    if (failing_) logging::Info("saving settings works again", {{"path", path_}});
    failing_ = false;
    // Every write holds the whole state as it was when it began, and none
    // changed meanwhile (writers hold write_mu_).
    unsaved_ = false;
  }
  // Notifies only when the flag flips, which is what RetrySaves' waits test.
  if (unsaved_ != was) unsaved_cv_.notify_all();
  return err;
}

}  // namespace tv::settings
