#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

// Package opener opens a file, folder or URL with the desktop's default
// handler on the machine where the daemon runs.
namespace tv::opener {

// Opener opens a path for the user.
class Opener {
 public:
  virtual ~Opener() = default;
  // Open starts the desktop's handler for path and returns once it started;
  // whether the handler managed to open the path is not awaited.
  virtual base::Error Open(const base::Context& ctx, std::string_view path) = 0;
};

// OSOpener is the host's Opener: "open" on macOS, "xdg-open" elsewhere. The
// handler runs in a session of its own, so a Ctrl-C to a foreground daemon
// does not reach it, and the context does not bound it.
// Errors: "no path to open"; "no desktop opener (<program>) on this host: ...";
// the start failure.
class OSOpener : public Opener {
 public:
  base::Error Open(const base::Context& ctx, std::string_view path) override;
};

// OpenerProgram is the desktop opener's program name on the system os (in
// base::kHostOS's spelling: "darwin", "linux").
std::string_view OpenerProgram(std::string_view os);

}  // namespace tv::opener
