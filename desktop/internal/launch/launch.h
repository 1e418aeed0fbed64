#pragma once

// Package launch finds the tessavine command-line program beside the desktop
// program (or on PATH), runs `ensure-running --json` and reads the daemon's
// URL from its answer. Nothing of the daemon is linked in: the process start
// and its standard output are the only connection.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tv::desktop::launch {

// Runner runs the command-line program with args and returns its standard
// output; tests stand another runner in for the real program.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<std::string> Run(const std::vector<std::string>& args) = 0;
};

// ExecRunner runs the tessavine program found by TessavineBinary with our
// environment and folder, standard input from /dev/null. A failed run with
// standard error reads "exit status N: <stderr>"; standard error is cut to its
// first and last 32 KiB with a note of the bytes left out.
class ExecRunner : public Runner {
 public:
  base::Result<std::string> Run(const std::vector<std::string>& args) override;
};

// kStderrKeep is how much of each end of a child's standard error is kept.
inline constexpr size_t kStderrKeep = 32 * 1024;

// CutStderr keeps the first and last kStderrKeep bytes of text with a note of
// how many bytes lie between them.
std::string CutStderr(std::string_view text);

// EnsureArgs is "ensure-running", "--json", then "-home-dir" and
// TESSAVINE_HOME_DIR, "-addr" and TESSAVINE_ADDR for the non-empty ones.
std::vector<std::string> EnsureArgs(const std::function<std::string(const char*)>& getenv);

// TessavineBinary is the "tessavine" beside the running program when it
// exists, else what a PATH lookup gives (its error included).
base::Result<std::string> TessavineBinary();
// TessavineBinaryBeside is TessavineBinary for a program at executable ("" when
// unknown).
base::Result<std::string> TessavineBinaryBeside(const std::string& executable);

// ResolveURL runs `ensure-running` through runner and returns the daemon's
// URL. Errors: "ensuring daemon is running: ...", "parsing ensure-running
// output: ...", "ensure-running returned an empty URL".
base::Result<std::string> ResolveURL(Runner& runner);

}  // namespace tv::desktop::launch
