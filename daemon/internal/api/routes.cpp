/*
 * Builds the API's Registry of endpoints. Each entry pairs a pattern with a builder that makes the
 * handler from Deps. The three register helpers differ only in the never-blocking flag and the
 * lane they store. Routes appends each area's endpoints in the order of its calls.
 */
#include "api/internal.h"

namespace tv::api {

void Register(Registry& registry, std::string pattern,
              std::function<http::Handler(const Deps&)> build) {
  registry.push_back(Endpoint{std::move(pattern), std::move(build)});
}

void RegisterNonBlocking(Registry& registry, std::string pattern,
                         std::function<http::Handler(const Deps&)> build) {
  registry.push_back(Endpoint{std::move(pattern), std::move(build), /*never_blocks=*/true});
}

void RegisterBlocking(Registry& registry, std::string pattern,
                      std::function<http::Handler(const Deps&)> build, http::Lane lane) {
  registry.push_back(Endpoint{std::move(pattern), std::move(build), /*never_blocks=*/false, lane});
}

Registry Routes() {
  Registry registry;
  RegisterEventRoutes(registry);
  RegisterHelloRoutes(registry);
  RegisterVersionRoutes(registry);
  RegisterHostRoutes(registry);
  RegisterAgentRoutes(registry);
  RegisterSettingsRoutes(registry);
  RegisterProjectRoutes(registry);
  RegisterSessionRoutes(registry);
  RegisterWorkstreamRoutes(registry);
  return registry;
}

}  // namespace tv::api
