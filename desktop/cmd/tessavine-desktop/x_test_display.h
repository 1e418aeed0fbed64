#pragma once

#include <string>

namespace tv::desktop {

using XWindow = unsigned long;

// X is the end-to-end test's own connection to the display (X11's macros
// stay out of the test's sources).
class X {
 public:
  X();
  ~X();
  X(const X&) = delete;
  X& operator=(const X&) = delete;
  bool ok() const { return d_ != nullptr; }
  // Find is the mapped top-level window whose title starts with "Tessavine", or 0.
  XWindow Find();
  std::string Title(XWindow w);
  // Close asks the window to close as a window manager's close button does.
  void Close(XWindow w);

 private:
  void* d_;
};

}  // namespace tv::desktop
