#include "filedialog/filedialog.h"

#include <array>
#include <csignal>

#include "base/command.h"
#include "base/fs.h"
#include "base/hostos.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tv::filedialog {
namespace {

constexpr std::string_view kTitle = "Select a project folder";

// What a toolkit dialog prints when it could not come up at all (no display,
// no access to it, missing libraries), as opposed to a user's cancel.
constexpr std::array<std::string_view, 7> kToolkitStartupFailures = {
    "cannot open display",   "can't open display",    "failed to open display",
    "unable to init server", "no protocol specified", "cannot open shared object",
    "fatal io error",
};

// AppleString writes an AppleScript string literal that value cannot end early.
std::string AppleString(std::string_view value) {
  std::string escaped = base::ReplaceAll(value, "\\", "\\\\");
  escaped = base::ReplaceAll(escaped, "\"", "\\\"");
  return "\"" + escaped + "\"";
}

std::string DarwinScript(std::string_view start_dir) {
  std::string dialog = "choose folder with prompt " + AppleString(kTitle);
  if (!start_dir.empty()) dialog += " default location POSIX file " + AppleString(start_dir);
  return "POSIX path of (" + dialog + ")";
}

std::vector<std::string> ZenityArgs(std::string_view start_dir) {
  std::vector<std::string> args = {"zenity", "--file-selection", "--directory",
                                   "--title=" + std::string(kTitle)};
  // A trailing slash makes the dialog open inside the folder, not beside it.
  if (!start_dir.empty()) {
    args.push_back("--filename=" + std::string(base::TrimSuffix(start_dir, "/")) + "/");
  }
  return args;
}

std::vector<std::string> KdialogArgs(std::string_view start_dir) {
  std::string start(start_dir);
  if (start.empty()) start = base::HomeDir().value_or("/");
  return {"kdialog", "--getexistingdirectory", start, "--title", std::string(kTitle)};
}

}  // namespace

std::vector<DialogCommand> DialogCommands(std::string_view os, std::string_view start_dir) {
  if (os == "darwin") {
    return {{{"osascript", "-e", DarwinScript(start_dir)}, HelperKind::kAppleScript}};
  }
  return {{ZenityArgs(start_dir), HelperKind::kToolkit},
          {KdialogArgs(start_dir), HelperKind::kToolkit}};
}

bool IsCancel(HelperKind kind, std::string_view stderr_text) {
  std::string lower = base::ToLower(stderr_text);
  if (kind == HelperKind::kAppleScript) {
    return base::Contains(lower, "user canceled") || base::Contains(lower, "user cancelled") ||
           base::Contains(lower, "-128");
  }
  for (std::string_view failure : kToolkitStartupFailures) {
    if (base::Contains(lower, failure)) return false;
  }
  return true;
}

base::Result<std::string> Interpret(HelperKind kind, std::string_view output,
                                    const base::Error& run_err) {
  std::string_view chosen = base::TrimSpace(output);
  if (run_err) {
    const base::ExitError* exited = base::As<base::ExitError>(run_err);
    std::string stderr_text(exited ? base::TrimSpace(exited->stderr_text) : "");
    if (exited != nullptr && exited->exit_code == 1 && IsCancel(kind, stderr_text)) {
      return ErrCancelled;
    }
    if (!stderr_text.empty()) {
      return base::Errorf("native folder chooser failed: %w: %s", run_err, stderr_text);
    }
    return base::Errorf("native folder chooser failed: %w", run_err);
  }
  if (chosen.empty()) return ErrCancelled;
  return std::string(base::Cut(chosen, "|").before);
}

base::Result<std::string> OSChooser::ChooseDirectory(const base::Context& ctx,
                                                     std::string_view start_dir) {
  for (DialogCommand& dialog : DialogCommands(base::kHostOS, start_dir)) {
    base::Result<std::string> found = base::LookPath(dialog.argv[0]);
    if (!found.ok()) continue;
    // Only the first dialog found runs: a failure is reported, not retried
    // with the next program.
    dialog.argv[0] = *found;
    base::Command cmd(std::move(dialog.argv));
    cmd.stdout_io = base::Stdio::Buffer();
    cmd.stderr_io = base::Stdio::Buffer(64 * 1024);
    if (base::Error err = ctx.Err()) return Interpret(dialog.kind, "", err);
    if (base::Error err = cmd.Start()) return Interpret(dialog.kind, "", err);
    base::Error err;
    {
      // A context end kills the dialog, and how it ended ("signal: killed")
      // is reported as any other exit of the dialog is.
      base::OnCancel kill(ctx, [&cmd] { (void)cmd.Signal(SIGKILL); });
      err = cmd.Wait(base::Background());
    }
    return Interpret(dialog.kind, cmd.stdout_buffer(), err);
  }
  return ErrUnavailable;
}

}  // namespace tv::filedialog
