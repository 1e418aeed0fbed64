/*
 * Shows notifications through a native program: osascript with an AppleScript on darwin,
 * notify-send with an argument list elsewhere. DesktopArgv turns a Notification into that argument
 * list, escaping text for AppleScript or for notify-send body markup and mapping the sound setting
 * to a platform name. Deliver caps concurrent programs with the in_flight_ counter and runs each
 * one in the tasks_ group, which the destructor cancels and waits for. Failures go through Failed,
 * which counts them and warns once per cause. When Shown sees a success, it clears the count and
 * the set of warned causes and logs the recovery.
 */
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "base/command.h"
#include "base/format.h"
#include "base/hostos.h"
#include "base/unicode.h"
#include "logging/log.h"
#include "notify/notify.h"

namespace tv::notify {
namespace {

bool SameFold(std::string_view a, std::string_view b) {
  // The sizes are compared first, so a prefix never matches. strncasecmp then folds ASCII case
  // only.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// MarkupText writes the characters that notification servers read as body
// markup as entities.
std::string MarkupText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// HasDesktopSession tells whether a notification server could be reached:
// a display, or a session bus named or at its usual place.
bool HasDesktopSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* v = ::getenv(name);
    // Any of these variables that is set and not empty counts.
    if (v != nullptr && *v != '\0') return true;
  }
  const char* run = ::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') return false;
  struct stat st {};
  // The runtime directory's bus entry counts only when it is a socket.
  return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// FailureCause names why the notification program failed; each cause is
// logged at warn once, however often it repeats.
std::string_view FailureCause(std::string_view os, const base::Error& err) {
  // The checks run in order. Cancellation comes first, so an interrupted run is never blamed on
  // the program or on the session.
  if (base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded))
    return "interrupted";
  if (base::Is(err, base::ErrNotExist)) return "program missing";
  // An error that is not an ExitError means the program never reached an exit status.
  if (base::As<base::ExitError>(err) == nullptr) return "program did not start";
  // The session check runs only off darwin, and only after the program itself ran and failed.
  if (os != "darwin" && !HasDesktopSession()) return "no desktop session";
  return "program failed";
}

// FirstLine is the first line of a program's error output, trimmed.
std::string_view FirstLine(std::string_view text) {
  // Without a line feed, find gives npos and substr keeps the whole text.
  return base::TrimSpace(text.substr(0, text.find('\n')));
}

}  // namespace

std::string DarwinSound(std::string_view setting) {
  // Only "none" and "silent" mean no sound. Any other setting not listed gets "Ping".
  if (SameFold(setting, "none") || SameFold(setting, "silent")) return "";
  if (SameFold(setting, "pop")) return "Pop";
  if (SameFold(setting, "hero")) return "Hero";
  if (SameFold(setting, "chime") || SameFold(setting, "glass")) return "Glass";
  if (SameFold(setting, "submarine")) return "Submarine";
  return "Ping";
}

std::string FreedesktopSound(std::string_view setting) {
  // Going through DarwinSound gives both platforms one set of setting names. An empty result means
  // no sound hint is sent.
  std::string mac = DarwinSound(setting);
  if (mac == "Pop") return "message-new-instant";
  if (mac == "Glass") return "bell";
  if (mac == "Hero") return "complete";
  if (mac == "Submarine") return "dialog-warning";
  if (mac == "Ping") return "message";
  return "";
}

std::string AppleString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only backslash and double quote are escaped, so say "hi" becomes "say \"hi\"".
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

base::Result<std::vector<std::string>> DesktopArgv(std::string_view os, const Notification& n) {
  // A NUL byte cannot be carried inside an argument string, so such text is refused before any
  // program runs.
  if (n.title.find('\0') != std::string::npos || n.body.find('\0') != std::string::npos ||
      n.sound.find('\0') != std::string::npos)
    return base::Errorf("notification text holds a NUL byte");
  if (os == "darwin") {
    std::string script = base::Sprintf("display notification %s with title %s",
                                       AppleString(n.body), AppleString(n.title));
    if (std::string sound = DarwinSound(n.sound); !sound.empty())
      script += " sound name " + AppleString(sound);
    return std::vector<std::string>{"osascript", "-e", script};
  }
  // An argument list, never a shell; "--" keeps a title that begins with
  // "-" a title.
  std::vector<std::string> argv = {"notify-send", "--app-name=Tessavine"};
  if (std::string sound = FreedesktopSound(n.sound); !sound.empty())
    argv.push_back("--hint=string:sound-name:" + sound);
  argv.push_back("--");
  argv.push_back(n.title);
  argv.push_back(MarkupText(n.body));
  return argv;
}

DesktopNotifier::DesktopNotifier(std::string os)
    : os_(os.empty() ? std::string(base::kHostOS) : std::move(os)) {}

DesktopNotifier::~DesktopNotifier() {
  // The tasks capture this, so running programs are cancelled and waited for before the members go
  // away.
  tasks_.Cancel();
  tasks_.Wait();
}

void DesktopNotifier::Deliver(const base::Context& ctx, const Notification& n) {
  // Each notification holds a process while the notification server takes
  // it: a burst must not become a fork storm.
  if (in_flight_.fetch_add(1) >= kMaxDesktopInFlight) {
    in_flight_.fetch_sub(1);
    Failed("busy", ErrTooManyInFlight, n.kind);
    return;
  }
  base::Result<std::vector<std::string>> argv = DesktopArgv(os_, n);
  if (!argv.ok()) {
    // Every path that starts no task undoes its own increment.
    in_flight_.fetch_sub(1);
    Failed("bad text", argv.error(), n.kind);
    return;
  }
  tasks_.Go("notify-desktop", [this, ctx, argv = std::move(*argv), kind = n.kind](
                                  const base::Context& group) {
    // The caller's context bounds the program; so does this notifier's end.
    auto [run_ctx, cancel] = base::WithCancel(ctx);
    {
      // While this block runs, cancelling the group also cancels run_ctx, which stops the program.
      base::OnCancel stop(group, cancel);
      base::Command cmd(argv);
      // Up to 1024 bytes of the program's error output are kept so that its first line can go into
      // the warning.
      cmd.stderr_io = base::Stdio::Buffer(1024);
      if (base::Error err = cmd.Run(run_ctx)) {
        const std::string output = cmd.stderr_buffer();
        Failed(FailureCause(os_, err), err, kind, FirstLine(output));
      } else {
        Shown();
      }
    }
    // The counter drops only after the program has finished, so it counts processes that are
    // really running.
    cancel();
    in_flight_.fetch_sub(1);
  });
}

void DesktopNotifier::Failed(std::string_view cause, const base::Error& err,
                             const std::string& kind, std::string_view output) {
  uint64_t failures;
  bool first;
  {
    std::lock_guard lock(fail_mu_);
    failures = ++failures_;
    // emplace reports true only for a cause not yet in warned_, so each cause warns once and
    // repeats are logged at debug with the running count.
    first = warned_.emplace(cause).second;
  }
  if (!first) {
    logging::Debug("native notification failed again",
                   {{"cause", cause}, {"kind", kind}, {"failures", failures}});
    return;
  }
  logging::Attrs attrs = {{"error", err}, {"kind", kind}, {"cause", cause}};
  if (!output.empty()) attrs.push_back({"output", output});
  logging::Warn("native notification failed", attrs);
}

void DesktopNotifier::Shown() {
  uint64_t failures;
  {
    std::lock_guard lock(fail_mu_);
    // The count is read and zeroed together. Clearing warned_ lets the next failure of any cause
    // warn again.
    failures = std::exchange(failures_, 0);
    warned_.clear();
  }
  if (failures > 0) logging::Info("native notifications shown again", {{"failed", failures}});
}

}  // namespace tv::notify
