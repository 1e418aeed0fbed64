#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// tessavine_set_zoom sets the page zoom of the web view the native window
// holds; a window holding anything else is left alone.
void tessavine_set_zoom(void* window, double level);

#ifdef __cplusplus
}
#endif
