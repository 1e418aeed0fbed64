/*
 * Formats log records two ways and routes every Log call through one process-wide handler. Console
 * lines are built as "key=value" text, quoting values only when needed and flattening groups into
 * dotted keys, while records for the hub become JSON objects with sorted keys. Until Configure
 * installs a handler, Log and Enabled fall back to writing plain lines to standard error at info
 * and above. Configure pairs a ConsoleHandler with a Hub in a FanoutHandler, so each enabled
 * record is first written as a line and then broadcast, numbered in sequence, to every subscriber
 * queue.
 */
#include "logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/unicode.h"

namespace tv::logging {
namespace {

constexpr std::string_view kConsoleTimeLayout = "2006-01-02T15:04:05.000Z07:00";
constexpr std::string_view kPlainTimeLayout = "2006/01/02 15:04:05";

// NeedsQuoting decides which text values are quoted: empty, or holding white space,
// '=', '"', a control or non-printable rune, or an invalid byte. A lone
// backslash does not count.
bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted so it still shows, as key="" rather than a bare key=.
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Bytes up to space cover the controls and space itself, and 0x7f is DEL; so "a b" and "x=y"
      // are quoted, while a\b stays bare.
      if (b != '\\' && (b <= ' ' || b == '=' || b == '"' || b == 0x7f)) return true;
      ++i;
      continue;
    }
    // Any byte of 0x80 or more starts a multi-byte rune; an undecodable one returns at once, so i
    // only ever advances by the size of a valid rune.
    auto [r, size] = base::DecodeRune(s.substr(i));
    if (r == base::kRuneError || base::IsSpace(r) || !base::IsPrint(r)) return true;
    i += size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
      AppendText(out, v.text());
      break;
    case Value::Kind::kInt:
      out += std::to_string(v.int_value());
      break;
    case Value::Kind::kUint:
      out += std::to_string(v.uint_value());
      break;
    case Value::Kind::kFloat:
      out += base::FormatFloat(v.float_value(), 'g', -1);
      break;
    case Value::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      break;
    case Value::Kind::kDuration:
      out += base::FormatDuration(v.duration_value());
      break;
    case Value::Kind::kTime:
      out += v.time_value().Format(kConsoleTimeLayout);
      break;
    case Value::Kind::kGroup:
      break;  // groups are flattened by AppendAttr
  }
}

// AppendAttr writes " key=value", groups flattened with "group." prefixes;
// an empty group writes nothing.
void AppendAttr(std::string& out, const std::string& prefix, const Attr& attr) {
  if (attr.value.kind() == Value::Kind::kGroup) {
    // Nested group keys build up, so group "req" holding group "h" holding id=7 writes "
    // req.h.id=7"; an empty key keeps the prefix unchanged, which splices the group's attrs in
    // place.
    const std::string inner = attr.key.empty() ? prefix : prefix + attr.key + ".";
    for (const Attr& a : attr.value.group()) AppendAttr(out, inner, a);
    return;
  }
  out += ' ';
  // The whole dotted key goes through quoting, so a key holding a space is quoted together with
  // its prefix.
  AppendText(out, prefix + attr.key);
  out += '=';
  AppendValue(out, attr.value);
}

// The lines written before Configure: "2006/01/02 15:04:05 LEVEL msg k=v".
void WritePlain(int level, std::string_view msg, const Attrs& attrs) {
  // The line is built outside the lock; the lock only keeps lines from concurrent callers from
  // interleaving on standard error.
  static std::mutex mu;
  std::string line = base::Now().Format(kPlainTimeLayout);
  line += ' ';
  line += LevelString(level);
  line += ' ';
  // Unlike the console line, the message here is written unquoted.
  line += msg;
  for (const Attr& a : attrs) AppendAttr(line, "", a);
  line += '\n';
  std::lock_guard lock(mu);
  (void)base::WriteAll(STDERR_FILENO, line);
}

// Readers load their own copy of the pointer, so a handler stays alive through its Handle call
// even if SetHandler replaces it meanwhile.
std::atomic<std::shared_ptr<Handler>> g_handler;

void SortedInto(base::Json& object, const std::vector<Attr>& attrs) {
  std::map<std::string, const Value*> sorted;  // a later key replaces an earlier one
  for (const Attr& a : attrs) sorted[a.key] = &a.value;
  for (const auto& [key, value] : sorted) object[key] = AttrValue(*value);
}

}  // namespace

// A null error is shown as "<nil>" instead of an empty message.
Value::Value(const base::Error& err) : kind_(Kind::kError), text_(err ? err.message() : "<nil>") {}

Value Value::GroupOf(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::kGroup;
  v.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

const std::vector<Attr>& Value::group() const {
  static const std::vector<Attr> kNone;
  // A static empty vector lets a non-group value return a reference without allocating.
  return group_ ? *group_ : kNone;
}

Attr Group(std::string_view key, Attrs attrs) {
  return Attr(key, Value::GroupOf(std::move(attrs)));
}

bool Enabled(int level) {
  std::shared_ptr<Handler> h = g_handler.load();
  // With no handler yet, the threshold matches the one WritePlain is called with in Log.
  return h ? h->Enabled(level) : level >= LevelInfo;
}

void Log(int level, std::string_view msg, const Attrs& attrs) {
  std::shared_ptr<Handler> h = g_handler.load();
  if (!h) {
    if (level >= LevelInfo) WritePlain(level, msg, attrs);
    return;
  }
  // The level is checked before an Entry is built; any error from Handle is dropped.
  if (!h->Enabled(level)) return;
  (void)h->Handle(Entry{base::Now(), level, msg, attrs});
}

void SetHandler(std::shared_ptr<Handler> handler) { g_handler.store(std::move(handler)); }

base::Result<int> ParseLevel(std::string_view text) {
  const std::string word = base::ToLower(base::TrimSpace(text));
  if (word == "verbose") return LevelVerbose;
  if (word == "debug") return LevelDebug;
  if (word == "info") return LevelInfo;
  if (word == "warn" || word == "warning") return LevelWarn;
  if (word == "error") return LevelError;
  // The message quotes the text as given, not the trimmed, lowercased word.
  return base::Errorf("invalid log level %q (want verbose, debug, info, warn, or error)", text);
}

std::string LevelString(int level) {
  // A level between the named ones keeps its offset from the nearest lower name: 2 gives "INFO+2",
  // 10 gives "ERROR+2", and -8 gives "DEBUG-4".
  auto name = [](const char* base, int offset) {
    return offset == 0 ? std::string(base) : base::Sprintf("%s%+d", base, offset);
  };
  if (level < LevelInfo) return name("DEBUG", level - LevelDebug);
  if (level < LevelWarn) return name("INFO", level - LevelInfo);
  if (level < LevelError) return name("WARN", level - LevelWarn);
  return name("ERROR", level - LevelError);
}

std::string LevelName(int level) {
  // Named explicitly, since LevelString would give "debug-4".
  if (level == LevelVerbose) return "verbose";
  std::string name = LevelString(level);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

std::shared_ptr<Level> NewLevel(int level) { return std::make_shared<Level>(level); }

base::Json AttrValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
      return value.text();
    case Value::Kind::kInt:
    // Durations go out as integer nanoseconds here, while the console shows them through
    // FormatDuration.
    case Value::Kind::kDuration:
      return value.int_value();
    case Value::Kind::kUint:
      return value.uint_value();
    case Value::Kind::kFloat:
      return value.float_value();
    case Value::Kind::kBool:
      return value.bool_value();
    case Value::Kind::kTime:
      return value.time_value().FormatRFC3339Nano();
    case Value::Kind::kGroup: {
      base::Json object = base::Json::object();
      SortedInto(object, value.group());
      return object;
    }
  }
  return nullptr;
}

base::Json ToJson(const Record& record) {
  base::Json j = base::Json::object();
  j["seq"] = record.seq;
  j["time"] = record.time.FormatRFC3339Nano();
  j["level"] = record.level;
  j["msg"] = record.msg;
  // The "attrs" key is left out entirely when a record has none.
  if (!record.attrs.empty()) {
    base::Json attrs = base::Json::object();
    SortedInto(attrs, record.attrs);
    j["attrs"] = std::move(attrs);
  }
  return j;
}

Record RecordFrom(const Entry& entry) {
  Record r;
  r.time = entry.time;
  r.level = LevelName(entry.level);
  r.msg = std::string(entry.msg);
  // The Record keeps its own copies, since it lives on in subscriber queues after this call
  // returns.
  r.attrs.assign(entry.attrs.begin(), entry.attrs.end());
  return r;
}

struct Hub::State {
  std::mutex mu;
  std::vector<std::shared_ptr<RecordQueue>> subscribers;  // guarded by mu
  uint64_t seq = 0;                                       // guarded by mu
};

Hub::Hub() : state_(std::make_shared<State>()) {}

Hub NewHub() { return Hub(); }

Hub::Subscription Hub::Subscribe() {
  auto queue = std::make_shared<RecordQueue>(kHubBuffer);
  {
    std::lock_guard lock(state_->mu);
    state_->subscribers.push_back(queue);
  }
  // The cancel function holds only weak pointers, so a subscription never keeps the hub alive;
  // cancelling after the hub is gone, after the queue was dropped as full, or a second time does
  // nothing.
  std::weak_ptr<State> weak = state_;
  auto cancel = [weak, q = std::weak_ptr<RecordQueue>(queue)] {
    std::shared_ptr<State> state = weak.lock();
    std::shared_ptr<RecordQueue> queue = q.lock();
    if (!state || !queue) return;
    std::lock_guard lock(state->mu);
    auto it = std::find(state->subscribers.begin(), state->subscribers.end(), queue);
    if (it == state->subscribers.end()) return;  // cancelled before, or dropped
    state->subscribers.erase(it);
    queue->Close();
  };
  return Subscription{std::move(queue), std::move(cancel)};
}

void Hub::Broadcast(Record record) {
  std::lock_guard lock(state_->mu);  // held throughout, so every subscriber sees one order
  // Sequence numbers start at 1 and are assigned under the same lock as delivery, so they increase
  // in the order subscribers receive them.
  record.seq = ++state_->seq;
  // One immutable record is shared by every queue instead of being copied for each.
  auto shared = std::make_shared<const Record>(std::move(record));
  auto& subs = state_->subscribers;
  for (auto it = subs.begin(); it != subs.end();) {
    if ((*it)->TryPush(shared)) {
      ++it;
      continue;
    }
    // Full: drop the subscriber rather than wait for it.
    (*it)->Close();
    it = subs.erase(it);
  }
}

Writer FdWriter(int fd) {
  // The descriptor is captured by value and never closed here.
  return [fd](std::string_view line) { return base::WriteAll(fd, line); };
}

ConsoleHandler::ConsoleHandler(Writer writer, std::shared_ptr<const Level> level)
    : writer_(std::move(writer)), level_(std::move(level)) {}

bool ConsoleHandler::Enabled(int level) const { return level >= level_->level(); }

std::string ConsoleHandler::Line(const Entry& entry) {
  std::string line = "time=";
  line += entry.time.Format(kConsoleTimeLayout);
  line += " level=";
  // Verbose is named on its own, because LevelString would show it as "DEBUG-4".
  line += entry.level == LevelVerbose ? "VERBOSE" : LevelString(entry.level);
  line += " msg=";
  AppendText(line, entry.msg);
  for (const Attr& a : entry.attrs) AppendAttr(line, "", a);
  return line;
}

base::Error ConsoleHandler::Handle(const Entry& entry) {
  std::string line = Line(entry);
  line += '\n';
  // Only the writer call is serialized, which also means a rotating writer such as OwnLogWriter
  // never runs twice at once for this handler.
  std::lock_guard lock(mu_);
  return writer_(line);
}

FanoutHandler::FanoutHandler(std::shared_ptr<ConsoleHandler> inner, Hub hub)
    : inner_(std::move(inner)), hub_(std::move(hub)) {}

bool FanoutHandler::Enabled(int level) const { return inner_->Enabled(level); }

base::Error FanoutHandler::Handle(const Entry& entry) {
  // The record is broadcast even when the console write failed; that write's error is what gets
  // returned.
  base::Error err = inner_->Handle(entry);
  hub_.Broadcast(RecordFrom(entry));
  return err;
}

// Each call builds a fresh hub and replaces the global handler, so subscribers of an earlier hub
// stop receiving records.
Hub Configure(Writer writer, std::shared_ptr<const Level> level) {
  Hub hub = NewHub();
  auto console = std::make_shared<ConsoleHandler>(std::move(writer), std::move(level));
  SetHandler(std::make_shared<FanoutHandler>(std::move(console), hub));
  return hub;
}

}  // namespace tv::logging
