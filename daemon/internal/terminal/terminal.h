#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

// Package terminal opens windows of the user's terminal emulator running a
// given command, lists the emulators of this platform for the settings, and
// builds the /bin/sh command lines that the providers hand to such windows.
namespace tv::terminal {

// Preference is the user's terminal choice, the "terminal" section of the
// settings file.
struct Preference {
  std::string emulator = "auto";  // "auto", "custom" or an id of the platform table
  std::string command;            // the "custom" template; "{command}" marks the command
  bool operator==(const Preference&) const = default;
};

// {"emulator", "command"}.
base::Json ToJson(const Preference& preference);
// PreferenceFromJson decodes json over start: absent or null keys keep
// start's values.
base::Result<Preference> PreferenceFromJson(const base::Json& json, Preference start = {});

// Emulator is one row of the list the settings screen shows.
struct Emulator {
  std::string id;
  std::string label;
  bool installed = false;
};

// EmulatorList is what Emulators gives: the label "auto" would pick now (""
// when none is found) and every emulator of the platform table, in order.
struct EmulatorList {
  std::string automatic;
  std::vector<Emulator> emulators;
};

// {"automatic", "emulators": [{"id", "label", "installed"}...]}.
base::Json ToJson(const EmulatorList& list);

// Launcher opens a terminal window running a command.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Launch returns once the window command has started; success does not
  // mean that a window opened.
  virtual base::Error Launch(const base::Context& ctx, const std::vector<std::string>& cmd,
                             std::string_view title) = 0;
};

// OSLauncher launches with the emulator that the current preference names,
// asked for anew on every launch. The window command runs in a session of its
// own (so a Ctrl-C to a foreground daemon does not close the user's windows),
// is not bound to the context, and is reaped in the background.
// Errors: "empty command", WindowCommand's, the start failure.
class OSLauncher : public Launcher {
 public:
  explicit OSLauncher(std::function<Preference()> preference);
  base::Error Launch(const base::Context& ctx, const std::vector<std::string>& cmd,
                     std::string_view title) override;

 private:
  std::function<Preference()> preference_;
};

// Emulators lists the host's emulators, searching PATH anew on every call.
EmulatorList Emulators();
// EmulatorsOn is Emulators for the system os (base::kHostOS's spelling:
// "darwin", "linux").
EmulatorList EmulatorsOn(std::string_view os);

// Supported reports whether id names an emulator of the host's table.
bool Supported(std::string_view id);
bool SupportedOn(std::string_view os, std::string_view id);

// WindowCommand is the argument list that opens a window running cmd on the
// system os. Errors: "unknown terminal emulator %q", "the chosen terminal
// emulator, %s, is not installed", and, for "auto" off macOS, "no terminal
// emulator is installed; ...".
base::Result<std::vector<std::string>> WindowCommand(std::string_view os,
                                                     const Preference& preference,
                                                     const std::vector<std::string>& cmd,
                                                     std::string_view title);

// ShellQuote quotes s for a POSIX shell in single quotes ('' when empty).
std::string ShellQuote(std::string_view s);
// ShellJoin quotes every argument and joins them with spaces.
std::string ShellJoin(const std::vector<std::string>& args);

// CommandIn enters dir and replaces the shell with cmd.
std::vector<std::string> CommandIn(std::string_view dir, const std::vector<std::string>& cmd);
// ShellIn enters dir and starts the user's interactive shell.
std::vector<std::string> ShellIn(std::string_view dir);
// InteractiveShell is the user's shell: a usable $SHELL, else its name found on
// PATH, else /bin/sh (the last two with a logged warning).
std::string InteractiveShell();
// ShellLineIn enters dir and runs the shell command line line (not quoted),
// keeping the window open after a failure until the user presses Enter.
std::vector<std::string> ShellLineIn(std::string_view dir, std::string_view line);
// HoldOnFailure runs cmd, keeping the window open after a failure.
std::vector<std::string> HoldOnFailure(const std::vector<std::string>& cmd);

// kStartupWindowSeconds bounds how early a failure must come to hold the window.
inline constexpr int kStartupWindowSeconds = 10;
// HoldOnStartupFailureIn is HoldStartupFailureIn with kStartupWindowSeconds.
std::vector<std::string> HoldOnStartupFailureIn(std::string_view dir,
                                                const std::vector<std::string>& cmd);
// HoldStartupFailureIn enters dir and runs cmd, holding the window open only
// after a failure within window_seconds of the start.
std::vector<std::string> HoldStartupFailureIn(int window_seconds, std::string_view dir,
                                              const std::vector<std::string>& cmd);

// DarwinScript is the AppleScript that has Terminal run cmd in a new window,
// titled when title is not empty.
std::string DarwinScript(const std::vector<std::string>& cmd, std::string_view title);

}  // namespace tv::terminal
