/*
 * Maps the workstream routes under a project to calls on the provider service, or on the store for
 * clearing a status message. WithProviders hands each provider handler the service. Each handler
 * reads path values and an optional JSON body, trims and checks strings, then writes the service's
 * result. Success statuses are fixed: 201 for creations, 200 for draft, open and note, and
 * WriteDone for calls that return no value. Unreadable JSON and empty required strings get 400
 * before the service is called.
 */
#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "domain/domain.h"
#include "provider/service.h"
#include "store/store.h"

namespace tv::api {
namespace {

// Names the workstream from the projectId and workstreamId path values; only routes on the
// workstream path use it.
provider::WorkstreamRef RefOf(const http::Request& r) {
  return {r.PathValue("projectId"), r.PathValue("workstreamId")};
}

// ReadCreateInput reads the body of a create or a draft: the provider as
// sent, the name trimmed, the configuration as raw bytes.
std::optional<provider::CreateInput> ReadCreateInput(const http::Request& r) {
  provider::CreateInput in;
  in.project_id = r.PathValue("projectId");
  std::string name;
  if (!ReadBody(r.body, [&](base::JsonReader& b) {
        b.Read("providerId", in.provider_id).Read("name", name).Read("config", in.config);
      }))
    return std::nullopt;
  // An empty name after trimming is not refused here, unlike in rename; the service gets it as it
  // is.
  in.name = Trimmed(name);
  return in;
}

http::Handler CreateWorkstream(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    std::optional<provider::CreateInput> in = ReadCreateInput(r);
    if (!in) return JsonError(w, "invalid JSON", 400);
    WriteResult(w, s.Create(r.ctx, *in), 201);
  });
}

http::Handler AddDefaultWorkstream(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    WriteResult(w, s.AddDefaultWorkstream(r.ctx, r.PathValue("projectId")), 201);
  });
}

http::Handler AddUntrackedWorktree(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    std::string path;
    if (!ReadBody(r.body, [&](base::JsonReader& b) { b.Read("path", path); }))
      return JsonError(w, "invalid JSON", 400);
    path = Trimmed(path);
    // The check comes after trimming, so a path of only spaces is refused with 400.
    if (path.empty()) return JsonError(w, "path must not be empty", 400);
    WriteResult(w, s.AddUntrackedWorktree(r.ctx, r.PathValue("projectId"), path), 201);
  });
}

http::Handler WorkstreamDraft(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    std::optional<provider::CreateInput> in = ReadCreateInput(r);
    if (!in) return JsonError(w, "invalid JSON", 400);
    WriteResult(w, s.ResolveDraft(r.ctx, *in), 200);
  });
}

http::Handler RenameWorkstream(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    std::string name;
    if (!ReadBody(r.body, [&](base::JsonReader& b) { b.Read("name", name); }))
      return JsonError(w, "invalid JSON", 400);
    name = Trimmed(name);
    if (name.empty()) return JsonError(w, "name must not be empty", 400);
    WriteDone(w, s.Rename(r.ctx, RefOf(r), name));
  });
}

http::Handler RemoveWorkstream(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    // The body is optional: anything unreadable in it removes with no option.
    provider::RemoveOptions options;
    // Resetting on failure drops any values read before the parse error, so a bad body means no
    // options at all.
    if (!ReadBody(r.body, [&](base::JsonReader& b) {
          b.Read("keepFiles", options.keep_files).Read("force", options.force);
        }))
      options = {};
    // The query can only turn force on. With ?force=false&force=true only the first value is seen,
    // so force stays as the body set it.
    for (const auto& [name, value] : r.ParsedQuery()) {
      if (name != "force") continue;
      if (value == "true") options.force = true;
      break;  // only the first value counts
    }
    WriteDone(w, s.Remove(r.ctx, RefOf(r), options));
  });
}

http::Handler OpenWorkstream(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    // An empty mode marks a plain open; open-with refuses an empty mode.
    WriteResult(w, s.OpenWorkstream(r.ctx, RefOf(r), ""), 200);
  });
}

http::Handler OpenWorkstreamWith(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    std::string mode;
    if (!ReadBody(r.body, [&](base::JsonReader& b) { b.Read("mode", mode); }))
      return JsonError(w, "invalid JSON", 400);
    mode = Trimmed(mode);
    if (mode.empty()) return JsonError(w, "mode must not be empty", 400);
    WriteResult(w, s.OpenWorkstream(r.ctx, RefOf(r), mode), 200);
  });
}

http::Handler WorkstreamNote(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    WriteResult(w, s.OpenNote(r.ctx, RefOf(r)), 200);
  });
}

http::Handler ClearWorkstreamStatus(const Deps& deps) {
  std::shared_ptr<store::Store> store = deps.store;
  return [store](http::ResponseWriter& w, http::Request& r) {
    if (!store) return JsonError(w, kNoStore, 503);
    const std::string project_id = r.PathValue("projectId");
    const std::string workstream_id = r.PathValue("workstreamId");
    base::Result<domain::Workstream> ws = store->Workstream(project_id, workstream_id);
    // Any lookup failure is answered with 404, whatever its cause.
    if (!ws.ok()) return JsonError(w, ws.error().message(), 404);
    // A failed workstream keeps its message; dismissing it is refused with 409.
    if (ws->runtime_state == domain::kRuntimeError) {
      return JsonError(
          w, "a failed workstream's message cannot be dismissed; remove the workstream instead",
          409);
    }
    // Clearing means setting the message to empty; a failure here is also answered with 404.
    if (base::Error err = store->SetStatusMessage(project_id, workstream_id, ""))
      return JsonError(w, err.message(), 404);
    // Success answers 204 with no body.
    w.WriteHeader(204);
  };
}

}  // namespace

void RegisterWorkstreamRoutes(Registry& registry) {
  // {projectId} and {workstreamId} are the names the handlers read with PathValue.
  const std::string p = "/api/projects/{projectId}";
  const std::string ws = p + "/workstreams/{workstreamId}";
  RegisterBlocking(registry, "POST " + p + "/workstreams", CreateWorkstream);
  RegisterBlocking(registry, "POST " + p + "/default-workstream", AddDefaultWorkstream);
  RegisterBlocking(registry, "POST " + p + "/worktree-workstreams", AddUntrackedWorktree);
  RegisterBlocking(registry, "POST " + p + "/workstream-draft", WorkstreamDraft);
  RegisterBlocking(registry, "PATCH " + ws, RenameWorkstream);
  RegisterBlocking(registry, "DELETE " + ws, RemoveWorkstream);
  RegisterBlocking(registry, "POST " + ws + "/open", OpenWorkstream);
  RegisterBlocking(registry, "POST " + ws + "/open-with", OpenWorkstreamWith);
  RegisterBlocking(registry, "POST " + ws + "/note", WorkstreamNote);
  RegisterBlocking(registry, "DELETE " + ws + "/status", ClearWorkstreamStatus);
}

}  // namespace tv::api
