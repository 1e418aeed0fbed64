#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include "set_zoom.h"

void tessavine_set_zoom(void* window, double level) {
  NSView* view = [(__bridge NSWindow*)window contentView];
  if ([view isKindOfClass:[WKWebView class]]) {
    [(WKWebView*)view setPageZoom:level];
  }
}
