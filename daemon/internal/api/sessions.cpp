#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "domain/domain.h"
#include "provider/service.h"

namespace tv::api {
namespace {

constexpr size_t kMaxPromptBody = 65536;
constexpr size_t kMaxTitleBody = 4096;
constexpr size_t kMaxKeyBody = 256;

provider::SessionRef RefOf(const http::Request& r) {
  return {r.PathValue("projectId"), r.PathValue("workstreamId"), r.PathValue("sessionId")};
}

// ReadText reads the one string member key of a body of at most limit bytes
// that holds exactly one JSON object; it answers the refusal itself.
std::optional<std::string> ReadText(http::ResponseWriter& w, const http::Request& r,
                                    std::string_view key, size_t limit,
                                    std::string_view too_large) {
  if (r.body.size() > limit) {
    JsonError(w, too_large, 413);
    return std::nullopt;
  }
  std::string text;
  if (!ReadBody(r.body, [&](base::JsonReader& b) { b.Read(key, text); }, /*strict=*/true)) {
    JsonError(w, "invalid JSON", 400);
    return std::nullopt;
  }
  return text;
}

http::Handler CreateSession(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    provider::CreateSessionInput in;
    in.project_id = r.PathValue("projectId");
    in.workstream_id = r.PathValue("workstreamId");
    if (!ReadBody(r.body, [&](base::JsonReader& b) {
          b.Read("providerId", in.provider_id)
              .Read("optionId", in.option_id)
              .Read("config", in.config);
        }))
      return JsonError(w, "invalid JSON", 400);
    WriteResult(w, s.CreateSession(r.ctx, in), 202);
  });
}

// SessionAction is a route that calls one operation on the session and
// answers 204; no body is read.
using Operation = base::Error (provider::Service::*)(const base::Context&,
                                                    const provider::SessionRef&);
std::function<http::Handler(const Deps&)> SessionAction(Operation op) {
  return [op](const Deps& deps) {
    return WithProviders(deps,
                         [op](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
                           WriteDone(w, (s.*op)(r.ctx, RefOf(r)));
                         });
  };
}

http::Handler RestartSession(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    provider::RestartSessionInput in;
    in.session = RefOf(r);
    // An empty body replays the recorded launch configuration.
    if (!Trimmed(r.body).empty() &&
        !ReadBody(r.body,
                  [&](base::JsonReader& b) { b.Read("config", in.config).Read("fresh", in.fresh); }))
      return JsonError(w, "invalid JSON", 400);
    WriteResult(w, s.RestartSession(r.ctx, in), 202);
  });
}

http::Handler LaunchConfig(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    WriteResult(w, s.SessionLaunchConfig(r.ctx, RefOf(r)), 200);
  });
}

http::Handler Prompt(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    std::optional<std::string> text = ReadText(w, r, "text", kMaxPromptBody, "text is too large");
    if (!text) return;
    if (Trimmed(*text).empty()) return JsonError(w, "text must not be empty", 400);
    WriteDone(w, s.Prompt(r.ctx, RefOf(r), *text));  // sent as it came, blanks and all
  });
}

http::Handler SendKey(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    // Only the first bytes are read: an object that does not end there fails.
    std::string key;
    std::string_view head = std::string_view(r.body).substr(0, kMaxKeyBody);
    if (!ReadBody(head, [&](base::JsonReader& b) { b.Read("key", key); }))
      return JsonError(w, "invalid JSON", 400);
    WriteDone(w, s.SendKey(r.ctx, RefOf(r), key));
  });
}

http::Handler RenameSession(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    std::optional<std::string> title =
        ReadText(w, r, "title", kMaxTitleBody, "title is too large");
    if (!title) return;
    WriteDone(w, s.RenameSession(r.ctx, RefOf(r), *title));
  });
}

http::Handler OpenSession(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    // The body is optional; without a mode the terminal opens.
    std::string mode;
    if (!ReadBody(r.body, [&](base::JsonReader& b) { b.Read("mode", mode); })) mode.clear();
    mode = Trimmed(mode);
    if (mode.empty()) mode = "terminal";
    WriteResult(w, s.Open(r.ctx, RefOf(r), mode), 200);
  });
}

// SessionSchemas lists the kinds of session a workstream offers.
http::Handler SessionSchemas(const Deps& deps) {
  std::shared_ptr<provider::Service> providers = deps.providers;
  return [providers](http::ResponseWriter& w, http::Request& r) {
    if (!providers) return WriteJSON(w, 200, base::Json::array());
    base::Result<std::vector<provider::SessionProviderSchemas>> list =
        providers->SessionSchemasFor(r.ctx, {r.PathValue("projectId"), r.PathValue("workstreamId")});
    if (!list.ok()) return WriteProviderError(w, list.error());
    base::Json out = base::Json::array();
    for (const provider::SessionProviderSchemas& p : *list) out.push_back(provider::ToJson(p));
    WriteJSON(w, 200, out);
  };
}

}  // namespace

void RegisterSessionRoutes(Registry& registry) {
  const std::string ws = "/api/projects/{projectId}/workstreams/{workstreamId}";
  const std::string s = ws + "/sessions/{sessionId}";
  using provider::Service;
  RegisterBlocking(registry, "GET " + ws + "/session-schemas", SessionSchemas);
  RegisterBlocking(registry, "POST " + ws + "/sessions", CreateSession);
  // A stop may wait the whole budget of a bridge that does not end: it runs
  // beside git and the providers, never in the input lane.
  RegisterBlocking(registry, "POST " + s + "/stop", SessionAction(&Service::StopSession));
  RegisterBlocking(registry, "POST " + s + "/start", SessionAction(&Service::StartSession));
  RegisterBlocking(registry, "POST " + s + "/restart", RestartSession);
  RegisterBlocking(registry, "GET " + s + "/launch-config", LaunchConfig);
  // A session's input has a lane of its own: it never waits behind git, a
  // provider's slow call or a stop.
  RegisterBlocking(registry, "POST " + s + "/prompt", Prompt, http::Lane::kInput);
  RegisterBlocking(registry, "POST " + s + "/key", SendKey, http::Lane::kInput);
  RegisterBlocking(registry, "PATCH " + s, RenameSession);
  RegisterBlocking(registry, "DELETE " + s + "/title", SessionAction(&Service::ResetSessionTitle));
  RegisterBlocking(registry, "DELETE " + s, SessionAction(&Service::RemoveSession));
  RegisterBlocking(registry, "POST " + s + "/open", OpenSession);
}

}  // namespace tv::api
