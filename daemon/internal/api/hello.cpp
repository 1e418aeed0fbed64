/*
 * Registers GET /api/hello as a non-blocking route, which answers every request with the same JSON
 * object holding a greeting and the daemon's version from Deps.
 */
#include "api/internal.h"
#include "base/jsonwriter.h"

namespace tv::api {

void RegisterHelloRoutes(Registry& registry) {
  RegisterNonBlocking(registry, "GET /api/hello", [](const Deps& deps) -> http::Handler {
    // The greeting never changes while the daemon runs: encode it once.
    std::string greeting = base::JsonWriter()
                               .BeginObject()
                               .Key("message")
                               .String("Hello from the Tessavine daemon")
                               .Key("version")
                               .String(deps.version)
                               .EndObject()
                               .Take();
    // The handler holds its own copy of the encoded bytes, so the answer stays the same for as
    // long as the handler lives. A failed write is ignored.
    return [greeting](http::ResponseWriter& w, http::Request&) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(greeting);
    };
  });
}

}  // namespace tv::api
