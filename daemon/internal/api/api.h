#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.h"
#include "logging/logging.h"

namespace tv::settings {
class Store;
}
namespace tv::agentcatalog {
class Store;
}
namespace tv::store {
class Store;
}
namespace tv::updater {
class Service;
}
namespace tv::provider {
class Service;
}
namespace tv::filedialog {
class Chooser;
}
namespace tv::opener {
class Opener;
}
namespace tv::notify {
class Hub;
class Tester;
}  // namespace tv::notify

// Package api is the daemon's one HTTP handler: the token-protected JSON API
// under "/api/" (request log, Host and Origin guard, token check, router) and
// the built-in web UI for every other path.
namespace tv::api {

// kDefaultHeartbeat is the quiet period after which event streams send a
// heartbeat.
inline constexpr std::chrono::seconds kDefaultHeartbeat{10};

// Deps is everything the routes use, filled once by the daemon start-up. A
// null member is an absent dependency: its routes answer 503.
// DataDirState is whether the data directory takes a change now.
enum class DataDirState {
  kOwned,      // this daemon's
  kLost,       // another daemon's: this one is leaving
  kContested,  // another process took daemon.lock and has not settled yet
};

struct Deps {
  std::string version;                                     // the build's version text
  std::shared_ptr<logging::Level> log_level;               // the logger's live level
  std::optional<logging::Hub> logs;                        // the live log hub
  std::shared_ptr<settings::Store> settings;               // settings.json
  std::shared_ptr<agentcatalog::Store> agent_catalog;      // agents.json
  std::shared_ptr<store::Store> store;                     // the project store
  std::chrono::nanoseconds heartbeat = kDefaultHeartbeat;  // must be positive
  std::shared_ptr<updater::Service> updater;              // null: no self-update
  std::shared_ptr<provider::Service> providers;
  std::shared_ptr<filedialog::Chooser> file_dialog;  // null: no native chooser
  std::shared_ptr<opener::Opener> opener;
  std::shared_ptr<notify::Hub> notifications;
  std::shared_ptr<notify::Tester> notify_tester;
  std::string listen_addr;   // the listener's actual "host:port"; must not be empty
  std::string api_token;     // this start's token; must not be empty
  // The value of the browser's cookie: a secret of this start apart from the
  // token, worth something only from a peer of the daemon's own user. Empty:
  // Handler makes one.
  std::string cookie_secret;
  bool public_bind = false;  // the listener's address is not a loopback one
  // Tells, before a change and again before its answer, whether the data
  // directory is still this daemon's (it may wait a moment for another
  // daemon that is starting there to settle). While it is not, every change
  // is answered 503, since none would be saved. Null: always.
  std::function<DataDirState()> data_dir;
};

// Handler assembles the handler of the whole listener. An empty api_token or
// listen_addr is a programming error of the caller: the program stops with a
// message naming the field.
http::Handler Handler(const Deps& deps);

// GuardAcceptsHost reports whether the Host and Origin guard of a loopback
// bind accepts address ("host" or "host:port") as the Host header.
bool GuardAcceptsHost(std::string_view address);

}  // namespace tv::api
