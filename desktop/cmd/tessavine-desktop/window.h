#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tv::desktop {

// Window is one native window holding a system web view. Everything but
// Dispatch runs on the UI thread (the thread that made the window).
class Window {
 public:
  virtual ~Window() = default;
  virtual void SetTitle(const std::string& title) = 0;
  // SetSize sets the window's size with no sizing hint.
  virtual void SetSize(int width, int height) = 0;
  virtual void SetHtml(const std::string& html) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Init adds a script that runs at the start of every page load.
  virtual void Init(const std::string& script) = 0;
  // Bind makes window.<name>(step) in every page call fn with the integer step.
  virtual base::Error Bind(const std::string& name, std::function<void(int)> fn) = 0;
  // Dispatch runs fn on the UI thread; safe from any thread.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Run runs the UI loop until the user closes the window.
  virtual void Run() = 0;
  virtual void Destroy() = 0;
  // NativeHandle is the platform's window (a GtkWindow* here).
  virtual void* NativeHandle() = 0;
};

// NewWindow makes the window and its web view (developer tools as asked);
// an error when there is no display or no web view can be made.
base::Result<std::unique_ptr<Window>> NewWindow(bool developer_tools);

}  // namespace tv::desktop
