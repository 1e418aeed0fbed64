#include <strings.h>

#include "base/command.h"
#include "base/format.h"
#include "base/hostos.h"
#include "logging/log.h"
#include "notify/notify.h"

namespace tv::notify {
namespace {

bool SameFold(std::string_view a, std::string_view b) {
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

}  // namespace

std::string DarwinSound(std::string_view setting) {
  if (SameFold(setting, "none") || SameFold(setting, "silent")) return "";
  if (SameFold(setting, "pop")) return "Pop";
  if (SameFold(setting, "hero")) return "Hero";
  if (SameFold(setting, "chime") || SameFold(setting, "glass")) return "Glass";
  if (SameFold(setting, "submarine")) return "Submarine";
  return "Ping";
}

std::string FreedesktopSound(std::string_view setting) {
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
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

base::Result<std::vector<std::string>> DesktopArgv(std::string_view os, const Notification& n) {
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
  tasks_.Cancel();
  tasks_.Wait();
}

void DesktopNotifier::Deliver(const base::Context& ctx, const Notification& n) {
  auto fail = [&n](const base::Error& err) {
    logging::Warn("native notification failed", {{"error", err}, {"kind", n.kind}});
  };
  // Each notification holds a process while the notification server takes
  // it: a burst must not become a fork storm.
  if (in_flight_.fetch_add(1) >= kMaxDesktopInFlight) {
    in_flight_.fetch_sub(1);
    fail(ErrTooManyInFlight);
    return;
  }
  base::Result<std::vector<std::string>> argv = DesktopArgv(os_, n);
  if (!argv.ok()) {
    in_flight_.fetch_sub(1);
    fail(argv.error());
    return;
  }
  tasks_.Go("notify-desktop", [this, ctx, argv = std::move(*argv), kind = n.kind](
                                  const base::Context& group) {
    // The caller's context bounds the program; so does this notifier's end.
    auto [run_ctx, cancel] = base::WithCancel(ctx);
    {
      base::OnCancel stop(group, cancel);
      base::Command cmd(argv);
      if (base::Error err = cmd.Run(run_ctx))
        logging::Warn("native notification failed", {{"error", err}, {"kind", kind}});
    }
    cancel();
    in_flight_.fetch_sub(1);
  });
}

}  // namespace tv::notify
