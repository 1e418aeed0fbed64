/*
 * Sets the zoom level of a WebKit web view, but only when it is the direct child of a GTK bin such
 * as a window.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "set_zoom.h"

void tessavine_set_zoom(void* window, double level) {
  if (window == NULL || !GTK_IS_BIN(window)) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child != NULL && WEBKIT_IS_WEB_VIEW(child)) {
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(child), level);
  }
}
