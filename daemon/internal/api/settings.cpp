/*
 * Serves the daemon's settings and its log level over HTTP: GET and PUT of the whole settings
 * document, and GET and PATCH of a config document that holds only the log level. Each handler
 * captures shared pointers from Deps when it is built. PutSettings and PatchConfig answer 503 when
 * the store or level they need is absent, and GetSettings does so for a missing store; GetConfig
 * instead answers an empty logLevel. A PUT rebuilds the settings from defaults rather than merging
 * into the current ones, and it tells the provider service to refresh when the open-with entries
 * changed.
 */
#include "settings/settings.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "base/format.h"
#include "base/jsonutil.h"
#include "logging/log.h"
#include "provider/service.h"
#include "store/store.h"

namespace tv::api {
namespace {

// Shared by both settings handlers for the 503 answer when Deps carries no settings store.
constexpr std::string_view kNoSettings = "settings are not available";
constexpr std::string_view kBadBody = "invalid request body";

http::Handler GetSettings(const Deps& deps) {
  std::shared_ptr<settings::Store> store = deps.settings;
  return [store](http::ResponseWriter& w, http::Request&) {
    if (!store) return JsonError(w, kNoSettings, 503);
    WriteJSON(w, 200, settings::ToJson(store->Get()));
  };
}

http::Handler PutSettings(const Deps& deps) {
  std::shared_ptr<settings::Store> store = deps.settings;
  std::shared_ptr<provider::Service> providers = deps.providers;
  return [store, providers](http::ResponseWriter& w, http::Request& r) {
    if (!store) return JsonError(w, kNoSettings, 503);
    std::optional<base::Json> doc = DecodeBodyObject(r.body);
    if (!doc) return JsonError(w, kBadBody, 400);
    // Members the body leaves out keep their defaults, not the current
    // values; the open-with list is the body's alone.
    settings::Settings start = settings::Defaults();
    start.open_with.entries.clear();
    base::Result<settings::Settings> next = settings::SettingsFromJson(*doc, std::move(start));
    if (!next.ok()) return JsonError(w, kBadBody, 400);
    // Taken before Set, so the comparison below sees the entries that were in force, not the ones
    // just stored.
    settings::OpenWithSettings before = store->Get().open_with;
    base::Result<settings::Settings> stored = store->Set(std::move(*next));
    if (!stored.ok()) {
      // Only a validation refusal is the client's fault and is answered 400 with its own message;
      // any other failure is a write error and gets 500.
      if (base::As<settings::ValidationError>(stored.error()))
        return JsonError(w, stored.error().message(), 400);
      // The old settings stay in force.
      logging::Error("could not persist settings", {{"error", stored.error()}});
      return JsonError(w, base::Sprintf("could not persist settings: %v", stored.error()), 500);
    }
    // The workstreams' open modes follow the open-with entries.
    if (providers && stored->open_with != before) providers->Refresh();
    WriteJSON(w, 200, settings::ToJson(*stored));
  };
}

// An empty string stands for a daemon without a configurable level, which GET still answers with
// 200.
base::Json ConfigDocument(const std::shared_ptr<logging::Level>& level) {
  base::Json doc = base::Json::object();
  doc["logLevel"] = level ? logging::LevelName(level->level()) : std::string();
  return doc;
}

http::Handler GetConfig(const Deps& deps) {
  std::shared_ptr<logging::Level> level = deps.log_level;
  return [level](http::ResponseWriter& w, http::Request&) {
    WriteJSON(w, 200, ConfigDocument(level));
  };
}

http::Handler PatchConfig(const Deps& deps) {
  std::shared_ptr<logging::Level> level = deps.log_level;
  std::shared_ptr<settings::Store> store = deps.settings;
  return [level, store](http::ResponseWriter& w, http::Request& r) {
    if (!level) return JsonError(w, "log level is not configurable", 503);
    std::optional<base::Json> doc = DecodeBodyObject(r.body);
    if (!doc) return JsonError(w, kBadBody, 400);
    std::string text;
    base::JsonReader reader(*doc);
    reader.Read("logLevel", text);
    // Finish reports a member of the wrong type, such as a number for logLevel; a missing member
    // leaves text empty, and ParseLevel then refuses it with its own message.
    if (reader.Finish()) return JsonError(w, kBadBody, 400);
    base::Result<int> parsed = logging::ParseLevel(text);
    if (!parsed.ok()) return JsonError(w, parsed.error().message(), 400);
    level->Set(*parsed);
    // The canonical name is what gets logged, stored and answered: " WARNING " parses to the level
    // named warn.
    std::string name = logging::LevelName(*parsed);
    logging::Info("log level changed", {{"level", name}});
    // The level is in force even when the file lacks it: the settings store
    // keeps it and writes it once it can, and the answer says so.
    if (base::Error err = store ? store->SetLogLevel(name) : base::Error()) {
      return JsonError(
          w, store::NotSaved(base::Sprintf("log level set to %s", name), err).message(), 500);
    }
    WriteJSON(w, 200, ConfigDocument(level));
  };
}

}  // namespace

void RegisterSettingsRoutes(Registry& registry) {
  Register(registry, "GET /api/settings", GetSettings);
  Register(registry, "PUT /api/settings", PutSettings);
  Register(registry, "GET /api/config", GetConfig);
  Register(registry, "PATCH /api/config", PatchConfig);
}

}  // namespace tv::api
