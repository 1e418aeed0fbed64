#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "provider/contract.h"
#include "provider/core.h"
#include "provider/helpers.h"
#include "provider/reconciler.h"
#include "provider/registry.h"

namespace tv::store {
class Store;
}
namespace tv::terminal {
class Launcher;
}
namespace tv::opener {
class Opener;
}

namespace tv::provider {

class Service;
// ServiceOption adjusts a new Service before its Reconciler is wired.
using ServiceOption = std::function<void(Service&)>;

// Service is the single entry of the API into workstreams, sessions, projects
// and providers. It owns the Reconciler and runs work that outlives a request
// as background jobs tied to its own lifetime. Always held by shared_ptr:
// background jobs keep it alive while they run.
//
// Locks, in the order they may nest: mu_ (bookkeeping of work in flight),
// then the store's own; create_mu_, then the store's; background_mu_ alone.
class Service final : public std::enable_shared_from_this<Service> {
 public:
  // Use NewService.
  Service(std::shared_ptr<store::Store> store, std::shared_ptr<Registry> registry,
          base::Duration poll);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Run runs the Reconciler's loop until ctx ends.
  void Run(const base::Context& ctx);
  // Reconcile is one full pass over every project, on the caller's thread.
  void Reconcile(const base::Context& ctx);
  // Refresh marks every provider dirty; the loop runs a full pass soon.
  void Refresh();
  // Shutdown ends the lifetime (cancelling session work derived from it) and
  // waits for tracked jobs until they are done or ctx ends.
  void Shutdown(const base::Context& ctx);
  // Describe describes the session providers.
  std::vector<ProviderDescriptor> Describe(const base::Context& ctx) const;
  // WorkstreamProvidersFor lists the workstream providers that are available
  // and can create in the project; an empty list when none can.
  base::Result<std::vector<ProviderDescriptor>> WorkstreamProvidersFor(
      const base::Context& ctx, std::string_view project_id) const;
  void SetSettings(std::shared_ptr<settings::Store> settings);

  // GoBackground starts work as a job that Shutdown waits for; once the
  // lifetime is over, as a plain task nobody waits for. The job holds the
  // Service.
  void GoBackground(std::function<void()> work);
  // ProjectRefFor is the stored project as a reference; absent when unknown.
  std::optional<ProjectRef> ProjectRefFor(std::string_view project_id) const;
  // Lifetime is the context session work derives from.
  const base::Context& Lifetime() const { return lifetime_; }

  const std::shared_ptr<Registry>& registry() const { return registry_; }
  const std::shared_ptr<Reconciler>& reconciler() const { return reconciler_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<Core>& core() const { return core_; }
  const std::shared_ptr<terminal::Launcher>& term() const { return term_; }
  const std::shared_ptr<CommandRunner>& commands() const { return commands_; }
  const std::shared_ptr<opener::Opener>& desktop_opener() const { return opener_; }
  const std::shared_ptr<SettingsHolder>& settings() const { return settings_; }

  // Host helpers may be replaced by options (tests, other hosts).
  void set_term(std::shared_ptr<terminal::Launcher> t) { term_ = std::move(t); }
  void set_commands(std::shared_ptr<CommandRunner> c) { commands_ = std::move(c); }
  void set_opener(std::shared_ptr<opener::Opener> o) { opener_ = std::move(o); }

 private:
  friend std::shared_ptr<Service> NewService(std::shared_ptr<store::Store>,
                                             std::shared_ptr<Registry>, base::Duration,
                                             const std::vector<ServiceOption>&);
  // Annotate fills open modes and actions of a pass's workstreams; it has
  // nothing to add yet.
  void Annotate(std::string_view project_id, std::vector<domain::Workstream>& workstreams);
  // RetireVanished retires a workstream whose folder is gone; not yet wired
  // to a removal.
  void RetireVanished(const base::Context& ctx, const WorkstreamRef& ref);

  const std::shared_ptr<Registry> registry_;
  const std::shared_ptr<store::Store> store_;
  std::shared_ptr<Reconciler> reconciler_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<SettingsHolder> settings_;
  std::shared_ptr<terminal::Launcher> term_;
  std::shared_ptr<CommandRunner> commands_;
  std::shared_ptr<opener::Opener> opener_;

  // Bookkeeping of work in flight; never held across a provider call.
  mutable std::mutex mu_;
  // Serialises the check-and-store phase of workstream creation.
  std::mutex create_mu_;

  base::Context lifetime_;
  base::Context::CancelFunc cancel_lifetime_;
  std::mutex background_mu_;  // makes "lifetime over?" and tracking one step
  std::condition_variable_any background_cv_;
  bool ended_ = false;  // guarded by background_mu_
  int tracked_ = 0;     // guarded by background_mu_; jobs Shutdown waits for
};

// NewService builds the Service: the core provider (registered unless the
// registry has a "core" already), the Reconciler with the given poll period,
// the host helpers; then applies options and wires the Reconciler's hooks.
std::shared_ptr<Service> NewService(std::shared_ptr<store::Store> store,
                                    std::shared_ptr<Registry> registry, base::Duration poll,
                                    const std::vector<ServiceOption>& options = {});

}  // namespace tv::provider
