/*
 * Builds a Service test fixture from a list of places. It makes a temporary folder with one
 * directory per workstream and one per project, and merges places that share a project ID into one
 * project. It tells a scripted session provider about each session it would hold, seeds a store
 * with the projects, and puts a Service over that store and a registry holding the provider.
 * Workstream and Session read the store afresh on every call. Destruction shuts the Service down
 * within 20 seconds.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/testing.h"
#include "persist/persist.h"
#include "provider/service.h"
#include "provider/stub_testing.h"
#include "store/store.h"

// The fixture of the Service's session tests.
namespace tv::provider::testing {

// Builds a session owned by the "scripted" provider with a title taken from its ID; for example,
// id "s1" gives the title "Title s1".
inline domain::Session MakeSession(std::string id, const domain::SessionState& state,
                                   std::string agent = "claude") {
  domain::Session s;
  s.id = std::move(id);
  s.title = "Title " + s.id;
  s.agent = std::move(agent);
  s.provider = "scripted";
  s.state = state;
  return s;
}

// SessionBench is a store with projects of one workstream each, all
// sessions known to one scripted provider, and a Service over them. Its
// destructor drains the Service's background jobs.
class SessionBench {
 public:
  struct Place {
    std::string project_id;
    std::string workstream_id;
    std::vector<domain::Session> sessions;
    std::string dir;  // relative to the temporary folder; the workstream's ID when empty
  };

  // saver: where the store saves (none: nothing is saved).
  explicit SessionBench(std::vector<Place> places = {{"proj-1", "ws-1", {}, ""}},
                        std::shared_ptr<persist::Saver> saver = nullptr)
      : provider(std::make_shared<ScriptedSessionProvider>()) {
    std::vector<domain::Project> projects;
    for (const Place& place : places) {
      // For place {"proj-1","ws-1",{},""} the empty dir falls back to the workstream ID, giving
      // <tmp>/ws-1.
      const std::filesystem::path dir = tmp_.path() / (place.dir.empty() ? place.workstream_id : place.dir);
      std::filesystem::create_directories(dir);
      domain::Workstream w;
      w.id = place.workstream_id;
      w.name = place.workstream_id;
      w.working_dir = dir.string();
      w.sessions = place.sessions;
      for (const domain::Session& s : place.sessions) {
        // Only sessions the scripted provider would really hold are registered with it; starting
        // placeholders and other providers' sessions live only in the store.
        if (!IsStartingPlaceholder(s) && s.provider == provider->ID()) {
          provider->Has(place.project_id, w.working_dir, s);
        }
      }
      // Places naming the same project ID join one project, so its workstreams build up in place
      // order.
      auto it = std::find_if(projects.begin(), projects.end(),
                             [&](const domain::Project& p) { return p.id == place.project_id; });
      if (it == projects.end()) {
        domain::Project p;
        p.id = place.project_id;
        p.name = place.project_id;
        p.path = (tmp_.path() / place.project_id).string();
        std::filesystem::create_directories(p.path);
        projects.push_back(p);
        // push_back may have invalidated the iterator, so it is reset to the element just added.
        it = projects.end() - 1;
      }
      it->workstreams.push_back(std::move(w));
    }
    store = store::New(projects, std::move(saver));
    auto registry = NewRegistry();
    (void)registry->RegisterSessionProvider(provider);
    service = NewService(store, registry, base::Duration::zero());
  }
  ~SessionBench() { Drain(); }

  // Drain ends the Service's lifetime and waits for its jobs.
  void Drain() {
    // The 20-second deadline bounds Shutdown's wait for background jobs, and cancel then releases
    // the timeout context.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    service->Shutdown(ctx);
    cancel();
  }

  domain::Workstream Workstream(const std::string& project = "proj-1",
                                const std::string& workstream = "ws-1") const {
    base::Result<domain::Workstream> w = store->Workstream(project, workstream);
    // A missing project or workstream gives an empty Workstream instead of an error, so Session
    // then finds nothing.
    return w.ok() ? *w : domain::Workstream{};
  }
  std::optional<domain::Session> Session(const std::string& id,
                                         const std::string& project = "proj-1",
                                         const std::string& workstream = "ws-1") const {
    for (const domain::Session& s : Workstream(project, workstream).sessions) {
      if (s.id == id) return s;
    }
    return std::nullopt;
  }

  std::shared_ptr<ScriptedSessionProvider> provider;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Service> service;

 private:
  // Declared last, so it is the first member destroyed, but only after the destructor body's Drain
  // has shut the Service down.
  base::TempDir tmp_;
};

}  // namespace tv::provider::testing
