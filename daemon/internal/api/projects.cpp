/*
 * Serves the project and provider HTTP routes, each handler built from Deps and capturing the
 * shared store and/or provider Service it needs. Project records are read and renamed in the store
 * directly, while adds go through the Service when there is one and otherwise straight into the
 * store. A handler whose dependency is absent answers 503, except the two provider listings, which
 * answer an empty array. Adding and refreshing check the folder on disk first: trimmed, resolved,
 * and required to be an existing directory. Every route that stats the file system or calls the
 * Service is registered with RegisterBlocking; the two that only touch the store use Register.
 */
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/jsonutil.h"
#include "base/unicode.h"
#include "domain/domain.h"
#include "provider/service.h"
#include "store/store.h"

namespace tv::api {
namespace {

using Providers = std::shared_ptr<provider::Service>;
using Store = std::shared_ptr<store::Store>;

// An empty descriptor list still gives "[]", never null; both provider listings share this
// conversion.
base::Json DescriptorList(const std::vector<provider::ProviderDescriptor>& list) {
  base::Json out = base::Json::array();
  for (const provider::ProviderDescriptor& d : list) out.push_back(provider::ToJson(d));
  return out;
}

http::Handler ListProjects(const Deps& deps) {
  Store store = deps.store;
  return [store](http::ResponseWriter& w, http::Request&) {
    // With no store there is nothing to list, so the route answers 503 with kNoStore.
    if (!store) return JsonError(w, kNoStore, 503);
    // The bytes a state event carries, as they are.
    store::Event snapshot = store->Snapshot();
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    // The snapshot bytes go out untouched, with no re-encoding and no trailing newline; a snapshot
    // without data leaves a 200 with an empty body.
    if (snapshot.data) (void)w.Write(*snapshot.data);
  };
}

http::Handler AddProject(const Deps& deps) {
  Store store = deps.store;
  Providers providers = deps.providers;
  return [store, providers](http::ResponseWriter& w, http::Request& r) {
    // Either dependency is enough, since the add below uses the Service when present and the store
    // otherwise; only both missing is a 503.
    if (!store && !providers) return JsonError(w, kNoStore, 503);
    std::string raw_path, raw_name;
    // A body that fails to read, including a path of the wrong type, is a 400 "invalid JSON";
    // unknown keys and text after the object are accepted.
    if (!ReadBody(r.body, [&](base::JsonReader& b) { b.Read("path", raw_path).Read("name", raw_name); }))
      return JsonError(w, "invalid JSON", 400);
    std::string path = Trimmed(raw_path);
    if (path.empty()) return JsonError(w, "path is required", 400);
    // Resolution runs on the trimmed path, so " ~ " becomes the home folder; a relative path fails
    // here with the resolver's own message.
    base::Result<std::string> resolved = ResolvePath(path);
    if (!resolved.ok()) return JsonError(w, resolved.error().message(), 400);
    struct stat st {};
    // stat follows links; any stat failure, whatever its errno, is reported as "path does not
    // exist".
    if (::stat(resolved->c_str(), &st) != 0) return JsonError(w, "path does not exist", 400);
    if (!S_ISDIR(st.st_mode)) return JsonError(w, "path is not a directory", 400);
    domain::Project project;
    project.id = GenerateID("proj");
    project.name = Trimmed(raw_name);
    // A blank or all-space name falls back to the resolved folder's base name, e.g. ".../home"
    // gives "home".
    if (project.name.empty()) project.name = base::Base(*resolved);
    project.path = *resolved;
    project.state = domain::kStateIdle;
    // With a Service the project also gets its default workstream.
    base::Error err =
        providers ? providers->AddProject(r.ctx, project) : store->AddProject(project);
    // StoreStatus picks the status from the error, falling back to 409; a second project for the
    // same path lands on 409.
    if (err) return JsonError(w, err.message(), StoreStatus(err, 409));
    WriteJSON(w, 201, domain::ToJson(project));
  };
}

http::Handler RenameProject(const Deps& deps) {
  Store store = deps.store;
  return [store](http::ResponseWriter& w, http::Request& r) {
    if (!store) return JsonError(w, kNoStore, 503);
    std::string raw_name;
    if (!ReadBody(r.body, [&](base::JsonReader& b) { b.Read("name", raw_name); }))
      return JsonError(w, "invalid JSON", 400);
    std::string name = Trimmed(raw_name);
    if (name.empty()) return JsonError(w, "name must not be empty", 400);
    // The id comes from the {id} segment of the route; store failures default to 404, and success
    // is a bodyless 204.
    if (base::Error err = store->RenameProject(r.PathValue("id"), name))
      return JsonError(w, err.message(), StoreStatus(err, 404));
    w.WriteHeader(204);
  };
}

http::Handler RemoveProject(const Deps& deps) {
  return WithProviders(deps, [](provider::Service& s, http::ResponseWriter& w, http::Request& r) {
    WriteDone(w, s.RemoveProject(r.ctx, r.PathValue("id")));
  });
}

// FolderGone tells why a project's folder cannot be looked at (links
// followed); none when it is a folder.
base::Error FolderGone(const domain::Project& p) {
  // Returns an empty Error only for an existing directory; a failed stat keeps its errno text, and
  // a non-directory is named as such, both wrapped with the project's name.
  struct stat st {};
  base::Error why;
  if (::stat(p.path.c_str(), &st) != 0) {
    why = base::PathError("stat", p.path, base::ErrnoError(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    why = base::Errorf("%s is not a directory", p.path);
  } else {
    return {};
  }
  return base::Errorf("the folder of project %q is gone: %w", p.name, why);
}

http::Handler RefreshProject(const Deps& deps) {
  Store store = deps.store;
  return [store](http::ResponseWriter& w, http::Request& r) {
    if (!store) return JsonError(w, kNoStore, 503);
    const std::string id = r.PathValue("id");
    // A folder moved away is no answer about git: "not git-backed" would be
    // a wrong one.
    base::Result<domain::Project> p = store->Project(id);
    if (!p.ok()) return JsonError(w, p.error().message(), 404);
    // The folder is checked before git detection, so a moved or replaced folder is a 404 naming
    // the folder rather than a refresh that marks the project as not git-backed.
    if (base::Error err = FolderGone(*p)) return JsonError(w, err.message(), 404);
    if (base::Error err = store->RefreshGitBacked(id))
      return JsonError(w, err.message(), StoreStatus(err, 404));
    w.WriteHeader(204);
  };
}

http::Handler ListProviders(const Deps& deps) {
  Providers providers = deps.providers;
  return [providers](http::ResponseWriter& w, http::Request& r) {
    // Without a Service there are no providers to describe, so the list is empty rather than a
    // 503.
    if (!providers) return WriteJSON(w, 200, base::Json::array());
    WriteJSON(w, 200, DescriptorList(providers->Describe(r.ctx)));
  };
}

http::Handler ListWorkstreamProviders(const Deps& deps) {
  Providers providers = deps.providers;
  return [providers](http::ResponseWriter& w, http::Request& r) {
    if (!providers) return WriteJSON(w, 200, base::Json::array());
    base::Result<std::optional<std::vector<provider::ProviderDescriptor>>> list =
        providers->WorkstreamProvidersFor(r.ctx, r.PathValue("projectId"));
    if (!list.ok()) return WriteProviderError(w, list.error());
    // An empty optional, meaning no provider can create in this project, is written as JSON null;
    // a lookup error goes through WriteProviderError, which answers 404 for an unknown project.
    WriteJSON(w, 200, *list ? DescriptorList(**list) : base::Json());
  };
}

}  // namespace

// Method and path patterns are bound here; the {id} and {projectId} segments are what the handlers
// read with PathValue.
void RegisterProjectRoutes(Registry& registry) {
  Register(registry, "GET /api/projects", ListProjects);
  RegisterBlocking(registry, "POST /api/projects", AddProject);
  Register(registry, "PATCH /api/projects/{id}", RenameProject);
  RegisterBlocking(registry, "DELETE /api/projects/{id}", RemoveProject);
  RegisterBlocking(registry, "POST /api/projects/{id}/refresh", RefreshProject);
  RegisterBlocking(registry, "GET /api/providers", ListProviders);
  RegisterBlocking(registry, "GET /api/projects/{projectId}/workstream-providers",
                   ListWorkstreamProviders);
}

}  // namespace tv::api
