#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

// Package filedialog shows the desktop's native folder chooser on the machine
// where the daemon runs and returns the folder the user picked.
namespace tv::filedialog {

// The user closed the dialog without choosing.
inline const base::Error ErrCancelled = base::Error::New("folder selection cancelled");
// None of the dialog programs is installed.
inline const base::Error ErrUnavailable = base::Error::New("no native folder chooser on this host");

// Chooser asks the user for a folder.
class Chooser {
 public:
  virtual ~Chooser() = default;
  // ChooseDirectory blocks until the user picks a folder (its path), cancels
  // (ErrCancelled) or ctx ends. start_dir, when not empty, is where the dialog
  // opens; the caller resolves and checks it.
  virtual base::Result<std::string> ChooseDirectory(const base::Context& ctx,
                                                    std::string_view start_dir) = 0;
};

// OSChooser is the host's Chooser: osascript on macOS, else zenity or, when
// zenity is missing, kdialog. ErrUnavailable when none is on PATH; any other
// failure reads "native folder chooser failed: ...".
class OSChooser : public Chooser {
 public:
  base::Result<std::string> ChooseDirectory(const base::Context& ctx,
                                            std::string_view start_dir) override;
};

// HelperKind says how a dialog program reports a cancel.
enum class HelperKind { kToolkit = 0, kAppleScript = 1 };

// DialogCommand is one dialog program with its arguments (argv[0] is the name).
struct DialogCommand {
  std::vector<std::string> argv;
  HelperKind kind;
};

// DialogCommands lists the dialogs to try on the system os (base::kHostOS's
// spelling: "darwin", "linux"), in order of preference.
std::vector<DialogCommand> DialogCommands(std::string_view os, std::string_view start_dir);

// Interpret turns a dialog run (its standard output and the run's error, an
// ExitError carrying the error output) into the chosen path or an error.
base::Result<std::string> Interpret(HelperKind kind, std::string_view output,
                                    const base::Error& run_err);

// IsCancel reports whether a dialog that exited with status 1 and printed
// stderr_text was cancelled by the user rather than failing to start.
bool IsCancel(HelperKind kind, std::string_view stderr_text);

}  // namespace tv::filedialog
