/*
 * Turns a command into the argument list that opens a terminal window running it, and builds the
 * /bin/sh scripts that such windows run. WindowCommand dispatches on the preference. "auto" tries
 * $TERMINAL (Linux only) and then the platform table in order, "custom" fills the user's template,
 * and any other value must be an id of the table, located anew on each call. The tables are
 * function-local statics built once, so the EmulatorSpec pointers held by Pick and returned by
 * FindEmulator stay valid for the life of the program. Every script quotes its words through
 * ShellQuote, except the template and ShellLineIn's line, which are passed to the shell as
 * written.
 */
#include "terminal/terminal.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/command.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/hostos.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "logging/log.h"
#include "procutil/procutil.h"

namespace tv::terminal {
namespace {

using Words = std::vector<std::string>;

// EmulatorSpec is one entry of an emulator table. locate gives the path of
// the emulator's executable, or nullopt when it is not installed; argv builds
// the window's argument list from that path, the command and the title.
struct EmulatorSpec {
  std::string id;
  std::string label;
  std::function<std::optional<std::string>()> locate;
  std::function<Words(const std::string& path, const Words& cmd, std::string_view title)> argv;
};

// A found entry: the table row (or an ad-hoc one) and its executable.
struct Pick {
  const EmulatorSpec* spec = nullptr;
  // Only label and argv are set on this ad-hoc entry; its id stays empty and locate stays unset,
  // so nothing may call entry().locate on it.
  EmulatorSpec adhoc;  // used when spec is null
  std::string path;
  const EmulatorSpec& entry() const { return spec ? *spec : adhoc; }
};

// The failure hold keeps the status of what ran just before it and, when that
// is not 0, waits for Enter so that the user can read what went wrong.
constexpr std::string_view kFailureHold =
    "status=$?; [ \"$status\" -eq 0 ] || { printf '\\n[exited %s] press enter to close' "
    "\"$status\"; read -r _; }";

// head is taken by value so that callers who move their list in avoid a copy; for example,
// Concat({"a"}, {"b", "c"}) gives {"a", "b", "c"}.
Words Concat(Words head, const Words& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// OnPath is a Linux entry: the executable named like the id on PATH, run with
// before, the title words (only for a title), after, then the command.
EmulatorSpec OnPath(std::string id, std::string label, Words before,
                    std::function<Words(std::string_view)> title_words, Words after) {
  EmulatorSpec spec;
  spec.id = id;
  spec.label = std::move(label);
  // locate searches PATH on every call rather than caching, so an emulator installed or removed
  // while the daemon runs is seen on the next listing or launch.
  spec.locate = [id]() -> std::optional<std::string> {
    base::Result<std::string> found = base::LookPath(id);
    if (!found.ok()) return std::nullopt;
    return *found;
  };
  spec.argv = [before = std::move(before), title_words = std::move(title_words),
               after = std::move(after)](const std::string& path, const Words& cmd,
                                         std::string_view title) {
    // For example, gnome-terminal with cmd {"vim"} and title "x" gives {path, "--title=x", "--",
    // "vim"}; with an empty title it gives {path, "--", "vim"}.
    Words argv = Concat({path}, before);
    // The title words are skipped when the title is empty or the entry has no title_words, as with
    // wezterm and x-terminal-emulator.
    if (!title.empty() && title_words) argv = Concat(std::move(argv), title_words(title));
    return Concat(Concat(std::move(argv), after), cmd);
  };
  return spec;
}

// Joined gives one word, such as "--title=T", while Separate gives the flag and the title as two
// words.
std::function<Words(std::string_view)> Joined(std::string flag) {
  return [flag](std::string_view title) { return Words{flag + std::string(title)}; };
}

std::function<Words(std::string_view)> Separate(std::string flag) {
  return [flag](std::string_view title) { return Words{flag, std::string(title)}; };
}

const std::vector<EmulatorSpec>& LinuxEmulators() {
  // The order of rows matters, because AutoEmulator takes the first row whose executable is found.
  static const std::vector<EmulatorSpec> table = {
      OnPath("gnome-terminal", "GNOME Terminal", {}, Joined("--title="), {"--"}),
      OnPath("konsole", "Konsole", {},
             [](std::string_view t) {
               return Words{"-p", "tabtitle=" + std::string(t)};
             },
             {"-e"}),
      OnPath("kitty", "kitty", {}, Separate("--title"), {}),
      OnPath("alacritty", "Alacritty", {}, Separate("--title"), {"-e"}),
      OnPath("ghostty", "Ghostty", {"--gtk-single-instance=false", "--confirm-close-surface=false"},
             Joined("--title="), {"-e"}),
      OnPath("xfce4-terminal", "Xfce Terminal", {}, Joined("--title="), {"-x"}),
      OnPath("wezterm", "WezTerm", {"start", "--"}, nullptr, {}),
      OnPath("foot", "foot", {}, Separate("--title"), {}),
      OnPath("xterm", "xterm", {}, Separate("-title"), {"-e"}),
      OnPath("x-terminal-emulator", "System default, x-terminal-emulator", {"-e"}, nullptr, {}),
  };
  return table;
}

const std::vector<EmulatorSpec>& DarwinEmulators() {
  // The single Darwin row always "locates" with an empty path, which argv ignores, so on darwin
  // "auto" never fails and Terminal is always listed as installed.
  static const std::vector<EmulatorSpec> table = {{
      "terminal",
      "Terminal",
      [] { return std::optional<std::string>(""); },  // always there; osascript drives it
      [](const std::string&, const Words& cmd, std::string_view title) {
        return Words{"osascript", "-e", DarwinScript(cmd, title)};
      },
  }};
  return table;
}

// Any os other than "darwin", including an unknown spelling, gets the Linux table.
bool IsDarwin(std::string_view os) { return os == "darwin"; }

const std::vector<EmulatorSpec>& EmulatorsFor(std::string_view os) {
  return IsDarwin(os) ? DarwinEmulators() : LinuxEmulators();
}

// Returns the first row whose id matches, or nullptr; the pointer points into the static table.
const EmulatorSpec* FindEmulator(const std::vector<EmulatorSpec>& table, std::string_view id) {
  for (const EmulatorSpec& spec : table) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

// TerminalEnvEmulator honours $TERMINAL: a table entry when its name is one,
// else an ad-hoc entry that runs "<path> -e <command>".
std::optional<Pick> TerminalEnvEmulator() {
  std::string value = base::Getenv("TERMINAL");
  if (value.empty()) return std::nullopt;
  base::Result<std::string> found = base::LookPath(value);
  if (!found.ok()) return std::nullopt;
  // Only the base name is matched against the table, so TERMINAL=/usr/bin/kitty gets the kitty row
  // and its title flags, run from the path that LookPath found.
  std::string name = base::Base(value);
  Pick pick;
  pick.path = *found;
  pick.spec = FindEmulator(LinuxEmulators(), name);
  if (pick.spec == nullptr) {
    pick.adhoc.label = name;
    // The ad-hoc form drops the title, because the unknown emulator's title flag cannot be known.
    pick.adhoc.argv = [](const std::string& path, const Words& cmd, std::string_view) {
      return Concat({path, "-e"}, cmd);
    };
  }
  return pick;
}

std::optional<Pick> AutoEmulator(std::string_view os) {
  // When $TERMINAL is unset or not found on PATH, this falls through to the table.
  if (!IsDarwin(os)) {
    if (std::optional<Pick> pick = TerminalEnvEmulator()) return pick;
  }
  for (const EmulatorSpec& spec : EmulatorsFor(os)) {
    if (std::optional<std::string> path = spec.locate()) {
      Pick pick;
      pick.spec = &spec;
      pick.path = *path;
      return pick;
    }
  }
  return std::nullopt;
}

base::Result<Words> AutoCommand(std::string_view os, const Words& cmd, std::string_view title) {
  if (std::optional<Pick> pick = AutoEmulator(os)) {
    return pick->entry().argv(pick->path, cmd, title);
  }
  Words ids;
  for (const EmulatorSpec& spec : EmulatorsFor(os)) ids.push_back(spec.id);
  // The message lists every id of the table, comma-joined in table order.
  return base::Errorf(
      "no terminal emulator is installed; install one of %s, set $TERMINAL, or choose a custom "
      "command in Settings › Terminal",
      base::Join(ids, ", "));
}

Words CustomCommand(std::string_view tmpl, const Words& cmd) {
  // Every "{command}" in the template is replaced by the quoted command, while the template itself
  // stays unquoted for the shell. For example, "foo -e {command}" with {"vim", "a b"} gives "foo
  // -e 'vim' 'a b'". The title is not used.
  return {"/bin/sh", "-c", base::ReplaceAll(tmpl, "{command}", ShellJoin(cmd))};
}

// Executable reports whether path is absolute and names an existing
// non-folder with at least one execute bit.
bool Executable(const std::string& path) {
  struct stat st;
  // A relative path fails before stat is called; 0111 accepts any of the owner, group or other
  // execute bits.
  return path.starts_with("/") && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         (st.st_mode & 0111) != 0;
}

// AppleScriptEscape makes text safe inside an AppleScript string literal.
std::string AppleScriptEscape(std::string_view text) {
  // Backslashes are doubled first, so the backslashes added before quotes are not doubled again;
  // for example, a\"b becomes a\\\"b.
  return base::ReplaceAll(base::ReplaceAll(text, "\\", "\\\\"), "\"", "\\\"");
}

}  // namespace

base::Json ToJson(const Preference& preference) {
  return base::Json{{"emulator", preference.emulator}, {"command", preference.command}};
}

base::Result<Preference> PreferenceFromJson(const base::Json& json, Preference start) {
  base::JsonReader r(json);
  r.Read("emulator", start.emulator).Read("command", start.command);
  if (base::Error err = r.Finish()) return err;
  return start;
}

base::Json ToJson(const EmulatorList& list) {
  // The value starts as an explicit array, so "emulators" is still an array when the list is
  // empty.
  base::Json rows = base::Json::array();
  for (const Emulator& e : list.emulators) {
    rows.push_back({{"id", e.id}, {"label", e.label}, {"installed", e.installed}});
  }
  return base::Json{{"automatic", list.automatic}, {"emulators", std::move(rows)}};
}

std::string ShellQuote(std::string_view s) {
  // The empty string becomes '' so that it survives as an argument word instead of vanishing.
  if (s.empty()) return "''";
  // Each ' becomes '\'' (close the quote, add an escaped quote, reopen); for example, it's becomes
  // 'it'\''s'.
  return "'" + base::ReplaceAll(s, "'", "'\\''") + "'";
}

std::string ShellJoin(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += ShellQuote(args[i]);
  }
  return out;
}

std::vector<std::string> CommandIn(std::string_view dir, const std::vector<std::string>& cmd) {
  // With &&, a failed cd stops the command from running; exec replaces the shell with cmd, so
  // cmd's exit status becomes the script's.
  return {"/bin/sh", "-c", "cd " + ShellQuote(dir) + " && exec " + ShellJoin(cmd)};
}

std::vector<std::string> ShellIn(std::string_view dir) {
  return CommandIn(dir, {InteractiveShell(), "-i"});
}

std::string InteractiveShell() {
  std::string raw = base::Getenv("SHELL");
  // A $SHELL that is only spaces counts as unset. An absolute executable is used as it is.
  std::string shell(base::TrimSpace(raw));
  if (shell.empty()) return "/bin/sh";
  if (Executable(shell)) return shell;
  // Otherwise the shell's base name is looked up on PATH, so a missing /opt/bin/fish can resolve
  // to the fish found on PATH. The warnings report the untrimmed value.
  base::Result<std::string> found = base::LookPath(base::Base(shell));
  if (found.ok()) {
    logging::Warn("$SHELL does not exist; using the same shell from PATH",
                  {{"shell", raw}, {"using", *found}});
    return *found;
  }
  logging::Warn("$SHELL does not exist and is not on PATH; falling back",
                {{"shell", raw}, {"using", "/bin/sh"}});
  return "/bin/sh";
}

std::vector<std::string> ShellLineIn(std::string_view dir, std::string_view line) {
  return {"/bin/sh", "-c",
          "cd " + ShellQuote(dir) + " && ( " + std::string(line) + "\n ); " +
              std::string(kFailureHold)};
}

std::vector<std::string> HoldOnFailure(const std::vector<std::string>& cmd) {
  return {"/bin/sh", "-c", ShellJoin(cmd) + "; " + std::string(kFailureHold)};
}

std::vector<std::string> HoldOnStartupFailureIn(std::string_view dir,
                                                const std::vector<std::string>& cmd) {
  return HoldStartupFailureIn(kStartupWindowSeconds, dir, cmd);
}

std::vector<std::string> HoldStartupFailureIn(int window_seconds, std::string_view dir,
                                              const std::vector<std::string>& cmd) {
  std::string script = "started=$(date +%s); ";
  // started holds the epoch seconds; a failed cd counts as a failure of the command.
  script += "cd " + ShellQuote(dir) + " && " + ShellJoin(cmd) + "; ";
  script += "status=$?; [ \"$status\" -eq 0 ] || ";
  // The window holds only when the status is nonzero and fewer than window_seconds have passed.
  // With 10, a failure at 3s holds, a failure at 12s closes, and a success always closes.
  script += "[ $(($(date +%s) - started)) -ge " + std::to_string(window_seconds) + " ] || ";
  script += "{ printf '\\n[exited %s] press enter to close' \"$status\"; read -r _; }";
  return {"/bin/sh", "-c", std::move(script)};
}

std::string DarwinScript(const std::vector<std::string>& cmd, std::string_view title) {
  // The shell line is built first and then escaped as a whole, because it lives inside an
  // AppleScript string literal.
  std::string line = AppleScriptEscape(ShellJoin(cmd));
  std::string script = "tell application \"Terminal\"\n\tactivate\n";
  if (title.empty()) {
    script += "\tdo script \"" + line + "\"\n";
  } else {
    // The tab that do script returns is kept only when a title must be set on it.
    script += "\tset newTab to do script \"" + line + "\"\n";
    script += "\tset custom title of newTab to \"" + AppleScriptEscape(title) + "\"\n";
  }
  return script + "end tell";
}

base::Result<std::vector<std::string>> WindowCommand(std::string_view os,
                                                     const Preference& preference,
                                                     const std::vector<std::string>& cmd,
                                                     std::string_view title) {
  // "auto" and "custom" are checked before the table, so neither can act as a table id.
  if (preference.emulator == "auto") return AutoCommand(os, cmd, title);
  if (preference.emulator == "custom") return CustomCommand(preference.command, cmd);
  const EmulatorSpec* spec = FindEmulator(EmulatorsFor(os), preference.emulator);
  if (spec == nullptr) return base::Errorf("unknown terminal emulator %q", preference.emulator);
  std::optional<std::string> path = spec->locate();
  // A chosen emulator that is missing is an error; there is no fallback to "auto".
  if (!path) return base::Errorf("the chosen terminal emulator, %s, is not installed", spec->label);
  return spec->argv(*path, cmd, title);
}

EmulatorList Emulators() { return EmulatorsOn(base::kHostOS); }

EmulatorList EmulatorsOn(std::string_view os) {
  EmulatorList list;
  for (const EmulatorSpec& spec : EmulatorsFor(os)) {
    // installed calls locate for each row, so listing searches PATH once per row plus once more
    // for the automatic pick.
    list.emulators.push_back({spec.id, spec.label, spec.locate().has_value()});
  }
  // automatic stays empty when nothing is found; for an unknown $TERMINAL it is that variable's
  // base name.
  if (std::optional<Pick> pick = AutoEmulator(os)) list.automatic = pick->entry().label;
  return list;
}

bool Supported(std::string_view id) { return SupportedOn(base::kHostOS, id); }

bool SupportedOn(std::string_view os, std::string_view id) {
  return FindEmulator(EmulatorsFor(os), id) != nullptr;
}

OSLauncher::OSLauncher(std::function<Preference()> preference)
    : preference_(std::move(preference)) {}

base::Error OSLauncher::Launch(const base::Context& /*ctx*/, const std::vector<std::string>& cmd,
                               std::string_view title) {
  // The empty command is rejected before the preference is asked for.
  if (cmd.empty()) return base::Error::New("empty command");
  base::Result<Words> argv = WindowCommand(base::kHostOS, preference_(), cmd, title);
  if (!argv.ok()) return argv.error();
  // The window outlives the request and the daemon: no context, and a session
  // of its own so that the daemon's terminal signals never reach it.
  auto window = std::make_shared<base::Command>(std::move(*argv));
  window->new_session = true;
  return procutil::StartAndReap(std::move(window));
}

}  // namespace tv::terminal
