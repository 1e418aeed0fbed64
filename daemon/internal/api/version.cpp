/*
 * Serves two routes: a GET that reports the running version and a POST that applies a self-update.
 * The version handler starts from a default answer built from the configured version. When an
 * updater service exists, it replaces that answer with the release check's status, or adds an
 * error field if the check fails; either way it answers 200. The update handler gives Apply two
 * callbacks. One writes the success answer as soon as a new version is ready. The other defers the
 * process restart until that answer is written, so any later failure can only be logged.
 */
#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "base/jsonwriter.h"
#include "logging/log.h"
#include "updater/updater.h"

namespace tv::api {
namespace {

// Bounds one release check; it derives from the request's context, so a client that leaves also
// ends the check.
constexpr std::chrono::seconds kCheckLimit{15};
// Bounds the whole Apply call of an update.
constexpr std::chrono::seconds kUpdateLimit{300};

void WriteDirect(http::ResponseWriter& w, int code, const std::string& body) {
  w.WriteHeader(code);
  (void)w.Write(body);
}

std::string ErrorBody(std::string_view message) {
  return base::JsonWriter().BeginObject().Key("error").String(message).EndObject().Take();
}

std::string UpdatedBody(bool updated, std::string_view version) {
  return base::JsonWriter()
      .BeginObject()
      .Key("updated")
      .Bool(updated)
      .Key("version")
      .String(version)
      .EndObject()
      .Take();
}

http::Handler VersionHandler(const Deps& deps) {
  std::shared_ptr<updater::Service> up = deps.updater;
  std::string version = deps.version;
  // Copies rather than references deps, so the handler does not depend on deps outliving it.
  return [up, version](http::ResponseWriter& w, http::Request& r) {
    // Without an updater, latest equals current and no update is offered, with an empty channel.
    base::Json answer = {
        {"channel", ""}, {"current", version}, {"latest", version}, {"updateAvailable", false}};
    if (up) {
      auto [ctx, cancel] = base::WithTimeout(r.ctx, kCheckLimit);
      base::Result<updater::Status> st = up->Check(ctx);
      cancel();
      if (!st.ok()) {
        // Only a fixed message reaches the client; the check's own error goes to the log.
        answer["error"] = "release check failed";
        logging::Warn("release check failed", {{"error", st.error()}});
      } else {
        answer = {{"channel", st->channel},
                  {"current", st->current},
                  {"latest", st->latest},
                  {"updateAvailable", st->update_available}};
      }
    }
    w.header().Set("Content-Type", "application/json");
    WriteJSON(w, 200, answer);
  };
}

http::Handler UpdateHandler(const Deps& deps) {
  std::shared_ptr<updater::Service> up = deps.updater;
  return [up](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "application/json");
    if (!up) return WriteDirect(w, 503, ErrorBody("self-update is not available"));
    // Not the request's context: a client that goes away does not stop an
    // update half-way.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kUpdateLimit);
    // Set once on_ready has written a 200; after that no other status can be written, so a later
    // error is only logged.
    bool answered = false;
    auto on_ready = [&](const std::string& version) {
      WriteDirect(w, 200, UpdatedBody(true, version));
      answered = true;
    };
    // The process is replaced only once the answer has reached the client.
    // A failed exec then can only be logged: the answer is already complete.
    auto restart = [&w, up](const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) -> base::Error {
      // The callback copies its arguments because it runs after the answer has gone out, when this
      // handler's locals may be gone. AfterWritten returns false when the writer cannot defer; the
      // error then goes back to Apply.
      bool deferred = w.AfterWritten([up, exe, args, env] {
        if (base::Error err = up->restart()(exe, args, env))
          logging::Error("self-update failed",
                         {{"error", base::Errorf("restarting after update: %w", err)}});
      });
      if (!deferred) return base::Error::New("this server cannot restart after its answer");
      return {};
    };
    base::Result<updater::ApplyResult> res = up->Apply(ctx, on_ready, restart);
    cancel();
    if (res.ok()) {
      // When updated is true, on_ready has already answered. Only the other case still needs a
      // body here, e.g. {"updated":false,"version":"1.4.0"} when up to date.
      if (!res->updated) WriteDirect(w, 200, UpdatedBody(false, res->version));
      return;
    }
    const base::Error& err = res.error();
    if (answered) {
      logging::Error("self-update failed", {{"error", err}});
      return;
    }
    // base::Is matches wrapped errors such as "cannot replace: %w". ErrUnsupported maps to 503 and
    // ErrNotWritable to 409; anything else is logged and answered with 500.
    if (base::Is(err, updater::ErrUnsupported)) return WriteDirect(w, 503, ErrorBody(err.message()));
    if (base::Is(err, updater::ErrNotWritable)) return WriteDirect(w, 409, ErrorBody(err.message()));
    logging::Error("self-update failed", {{"error", err}});
    WriteDirect(w, 500, ErrorBody(err.message()));
  };
}

}  // namespace

void RegisterVersionRoutes(Registry& registry) {
  Register(registry, "GET /api/version", VersionHandler);
  RegisterBlocking(registry, "POST /api/update", UpdateHandler);
}

}  // namespace tv::api
