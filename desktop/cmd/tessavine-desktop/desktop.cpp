/*
 * Runs the desktop window: it shows a starting page at once, resolves the daemon's URL on a
 * separate thread, and hands the result back to the UI thread by Dispatch. There the window
 * navigates to the URL or shows a failure page. Main handles help flags before any window exists,
 * and Run turns any exception into a webview failure. The zoom level lives in a shared double that
 * the bound tessavineZoom function steps, applies and, when a store opened, saves.
 */
#include "desktop.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "desktop/internal/launch/launch.h"
#include "desktop/internal/shell/shell.h"
#include "desktop/internal/zoom/zoom.h"
#include "set_zoom.h"
#include "window.h"

namespace tv::desktop {
namespace {

#if defined(__APPLE__)
constexpr const char* kGoos = "darwin";
#else
constexpr const char* kGoos = "linux";
#endif

// RunWindow is Run without the catch of failures on the way out.
base::Error RunWindow(const std::string& version) {
  // A failure here returns before any thread starts, so nothing needs joining.
  base::Result<std::unique_ptr<Window>> made = NewWindow(false);
  if (!made.ok()) return shell::WebviewFailure(made.error().message());
  Window& window = **made;
  window.SetTitle(shell::WindowTitle(version));
  window.SetSize(1280, 800);
  SetUpZoom(window);
  window.SetHtml(shell::StartingPage());

  // Read and written on the UI thread only; the resolver reaches them by
  // Dispatch, and the window outlives every dispatched function that runs.
  struct Shared {
    base::Error launch_err;
    bool closed = false;
  };
  // Held by shared_ptr so the thread and each dispatched function share ownership.
  auto shared = std::make_shared<Shared>();
  Window* target = &window;
  std::thread resolver([shared, target] {
    pthread_setname_np(pthread_self(), "resolver");
    launch::ExecRunner runner;
    base::Result<std::string> url = launch::ResolveURL(runner);
    target->Dispatch([shared, target, url = std::move(url)] {
      // If the window has already closed, the result is dropped instead of touching the page.
      if (shared->closed) return;
      if (url.ok()) {
        target->Navigate(*url);
        return;
      }
      // Only this path sets launch_err, so Run returns an error exactly when the failure page was
      // shown.
      shared->launch_err = url.error();
      target->SetHtml(shell::FailurePage(url.error()));
    });
  });
  window.Run();
  shared->closed = true;
  // ensure-running is never stopped from here: closing early waits for it.
  resolver.join();
  window.Destroy();
  return shared->launch_err;
}

}  // namespace

void SetZoom(void* handle, double level) { tessavine_set_zoom(handle, level); }

void SetUpZoom(Window& window) {
  base::Result<zoom::Store> store = zoom::DefaultStore();
  // Without a store the level starts at 1.0 and no step is ever saved.
  auto level = std::make_shared<double>(store.ok() ? store->Load() : 1.0);
  SetZoom(window.NativeHandle(), *level);
  Window* w = &window;
  base::Error err = window.Bind("tessavineZoom", [w, level, store](int step) {
    *level = zoom::Next(step, *level);
    SetZoom(w->NativeHandle(), *level);
    if (!store.ok()) return;
    if (base::Error err = store->Save(*level); err) {
      std::fprintf(stderr, "tessavine-desktop: could not save the zoom level: %s\n",
                   err.message().c_str());
    }
  });
  // If binding fails the page script is not added: the saved level stays applied but cannot be
  // changed.
  if (err) {
    std::fprintf(stderr, "tessavine-desktop: zoom is unavailable: %s\n", err.message().c_str());
    return;
  }
  window.Init(zoom::Script(kGoos));
}

base::Error Run(const std::string& version) {
  try {
    return RunWindow(version);
  } catch (const std::exception& e) {
    return shell::WebviewFailure(e.what());
  } catch (...) {
    return shell::WebviewFailure("unknown failure");
  }
}

int Main(const std::string& version, int argc, char** argv) {
  // A help flag in any position wins; every other argument is ignored.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(shell::Usage().c_str(), stdout);
      return 0;
    }
  }
  if (base::Error err = Run(version); err) {
    std::fprintf(stderr, "tessavine-desktop: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tv::desktop
