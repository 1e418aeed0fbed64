#pragma once

// The desktop program: one window with a system web view that shows the
// daemon's web UI once `tessavine ensure-running` has found or started the
// daemon, with a page zoom kept between runs.

#include <string>

#include "base/error.h"

namespace tv::desktop {

class Window;

// Run opens the window and returns when the user has closed it and the
// daemon lookup has ended: the lookup's error when the failure page was
// shown, a WebviewFailure when no window could be made.
base::Error Run(const std::string& version);

// SetUpZoom applies the saved zoom to window, binds "tessavineZoom" and adds
// the page script.
void SetUpZoom(Window& window);

// SetZoom sets the page zoom of the native window handle.
void SetZoom(void* handle, double level);

// Main is the program: "tessavine-desktop: <error>" and status 1 on failure.
// Asked for help, it prints the usage and returns 0 without a window; other
// arguments are ignored (a launcher may pass some of its own).
int Main(const std::string& version, int argc, char** argv);

}  // namespace tv::desktop
