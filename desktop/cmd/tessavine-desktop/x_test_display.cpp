#include "x_test_display.h"

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tv::desktop {
namespace {

Display* D(void* d) { return static_cast<Display*>(d); }

// A window listed by XQueryTree may be gone by the next request; Xlib's
// default handler would end the test for that.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

X::X() : d_(nullptr) {
  XSetErrorHandler(IgnoreErrors);
  // A busy server may refuse a connection for a moment; give it a few tries.
  for (int i = 0; i < 50 && d_ == nullptr; i++) {
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) usleep(100 * 1000);
  }
}

X::~X() {
  if (d_ != nullptr) XCloseDisplay(D(d_));
}

XWindow X::Find() {
  ::Window root, parent, *kids = nullptr;
  unsigned n = 0;
  ::Window found = 0;
  if (!XQueryTree(D(d_), DefaultRootWindow(D(d_)), &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && found == 0; i++) {
    XWindowAttributes a;
    if (Title(kids[i]).rfind("Tessavine", 0) == 0 && XGetWindowAttributes(D(d_), kids[i], &a) &&
        a.map_state == IsViewable) {
      found = kids[i];
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

std::string X::Title(XWindow w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(D(d_), w, &name) && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

void X::Close(XWindow w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(D(d_), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(D(d_), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(D(d_), w, False, NoEventMask, &ev);
  XFlush(D(d_));
}

}  // namespace tv::desktop
