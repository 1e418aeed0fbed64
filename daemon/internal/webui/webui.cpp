#include "webui/webui.h"

namespace tv::webui {

api::http::Handler Handler() {
  return [](api::http::ResponseWriter& w, api::http::Request&) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)w.Write(
        "The web UI is not built into this program.\n"
        "Build it with ./scripts/build (it needs npm), then start the daemon again.\n");
  };
}

}  // namespace tv::webui
