/*
 * Keeps workstream and session providers in ID-keyed lists behind a reader-writer lock, and
 * describes session providers. It also hands shared dependencies to providers that implement
 * setter interfaces, and turns a program-wide list of session factories into registered providers.
 * Writes go through Register under the exclusive lock. Reads return copies taken under the shared
 * lock, so describing and injecting walk those copies and call providers with no lock held.
 * Factories are appended to a process-wide static list, and RegisterSessionFactories later
 * snapshots that list and runs each factory in order.
 */
#include "provider/registry.h"

#include <mutex>
#include <utility>

#include "base/format.h"

namespace tv::provider {
namespace {

// The program's session factories, filled by explicit calls from main.
struct Factories {
  // This mutex guards only the factory list and is separate from any Registry's mu_.
  std::mutex mu;
  std::vector<SessionFactory> list;  // guarded by mu
};

// A function-local static is constructed on first call, so RegisterSessionFactory works whenever
// it is first reached.
Factories& ProgramFactories() {
  static Factories factories;
  return factories;
}

// Register adds p to one kind's list and map under the caller's write lock.
template <typename Ptr>
base::Error Register(std::string_view kind, Ptr p, std::vector<Ptr>& list,
                     std::map<std::string, Ptr, std::less<>>& by_id) {
  // Checked first because the next step calls p->ID().
  if (p == nullptr) return base::Errorf("%s provider is null", kind);
  // ID() is called once, and this copy serves both the duplicate check and the map key.
  std::string id = p->ID();
  if (id.empty()) return base::Errorf("%s provider has an empty ID", kind);
  // The check comes before any insert, so a refused provider leaves both the list and the map
  // unchanged and they stay the same size.
  if (by_id.contains(id)) {
    return base::Errorf("a %s provider with ID %q is already registered", kind, id);
  }
  // id is no longer used after this, so it is moved into the map; the map and the list then share
  // ownership of p.
  by_id.emplace(std::move(id), p);
  list.push_back(std::move(p));
  return {};
}

// The transparent std::less<> comparator lets find take a string_view without building a
// std::string.
template <typename Ptr>
Ptr Lookup(const std::map<std::string, Ptr, std::less<>>& by_id, std::string_view id) {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

base::Error Registry::RegisterWorkstreamProvider(WorkstreamProviderPtr p) {
  // A unique_lock on the shared_mutex is exclusive, so readers wait until the list and map are
  // both updated.
  std::unique_lock lock(mu_);
  return Register("workstream", std::move(p), workstream_providers_, workstream_by_id_);
}

base::Error Registry::RegisterSessionProvider(SessionProviderPtr p) {
  std::unique_lock lock(mu_);
  return Register("session", std::move(p), session_providers_, session_by_id_);
}

// Returning by value copies the shared_ptrs, so callers can iterate after the lock is released.
std::vector<WorkstreamProviderPtr> Registry::WorkstreamProviders() const {
  std::shared_lock lock(mu_);
  return workstream_providers_;
}

std::vector<SessionProviderPtr> Registry::SessionProviders() const {
  std::shared_lock lock(mu_);
  return session_providers_;
}

WorkstreamProviderPtr Registry::WorkstreamProvider(std::string_view id) const {
  std::shared_lock lock(mu_);
  return Lookup(workstream_by_id_, id);
}

SessionProviderPtr Registry::SessionProvider(std::string_view id) const {
  std::shared_lock lock(mu_);
  return Lookup(session_by_id_, id);
}

ProviderDescriptor DescribeSession(const base::Context& ctx, const SessionProviderPtr& p) {
  ProviderDescriptor d;
  // Available runs unlocked; the caller's shared_ptr keeps p alive even if the registry is used
  // meanwhile.
  base::Result<bool> available = p->Available(ctx);
  if (!available.ok()) {
    d.status = {std::string(kStatusUnavailable), available.error().message()};
  } else {
    // On success the reason is left at its default, so only a failing Available yields one.
    d.status.state = *available ? kStatusAvailable : kStatusUnavailable;
  }
  d.id = p->ID();
  d.label = p->Label();
  d.capabilities.capabilities = p->Capabilities();
  // Optional capabilities are found by cross-casting to each interface; a provider reports one
  // only if it inherits that interface.
  d.capabilities.one_off_prompt = std::dynamic_pointer_cast<Prompter>(p) != nullptr;
  d.capabilities.session_restart = std::dynamic_pointer_cast<SessionRestarter>(p) != nullptr;
  d.capabilities.session_start_stop = std::dynamic_pointer_cast<SessionStartStopper>(p) != nullptr;
  return d;
}

std::vector<ProviderDescriptor> Registry::DescribeAll(const base::Context& ctx) const {
  std::vector<ProviderDescriptor> out;
  // The copy is taken once, so providers registered while describing are not included.
  for (const SessionProviderPtr& p : SessionProviders()) out.push_back(DescribeSession(ctx, p));
  return out;
}

// fn runs with no lock held, so a setter may call back into the registry without deadlocking on
// mu_.
template <typename T, typename Fn>
void Registry::ForEach(Fn fn) const {
  for (const WorkstreamProviderPtr& p : WorkstreamProviders()) {
    if (auto t = std::dynamic_pointer_cast<T>(p)) fn(*t);
  }
  for (const SessionProviderPtr& p : SessionProviders()) {
    if (auto t = std::dynamic_pointer_cast<T>(p)) fn(*t);
  }
}

void Registry::InjectStore(const std::shared_ptr<store::Store>& store) const {
  // The lambda captures store by reference, which is valid because ForEach calls it before
  // returning.
  ForEach<StoreAware>([&](StoreAware& p) { p.SetStore(store); });
}

void Registry::InjectModelCatalog(const std::shared_ptr<const agentmodel::Catalog>& catalog) const {
  ForEach<ModelCatalogAware>([&](ModelCatalogAware& p) { p.SetModelCatalog(catalog); });
}

void Registry::InjectAgentSpecs(const std::shared_ptr<const agentspec::Source>& source) const {
  ForEach<AgentSpecAware>([&](AgentSpecAware& p) { p.SetAgentSpecs(source); });
}

void Registry::InjectSettings(const std::shared_ptr<settings::Store>& settings) const {
  ForEach<SettingsAware>([&](SettingsAware& p) { p.SetSettings(settings); });
}

void RegisterSessionFactory(SessionFactory f) {
  Factories& factories = ProgramFactories();
  std::lock_guard lock(factories.mu);
  factories.list.push_back(std::move(f));
}

base::Error RegisterSessionFactories(Registry& reg) {
  std::vector<SessionFactory> list;
  {
    Factories& factories = ProgramFactories();
    std::lock_guard lock(factories.mu);
    // The list is copied and the lock released before the factories run, so a factory that calls
    // RegisterSessionFactory does not deadlock on the non-recursive mutex.
    list = factories.list;
  }
  return RegisterSessionFactories(reg, list);
}

base::Error RegisterSessionFactories(Registry& reg, std::span<const SessionFactory> factories) {
  for (const SessionFactory& factory : factories) {
    base::Result<SessionProviderPtr> made = factory();
    if (!made.ok()) return made.error();
    // A null provider without an error is skipped, not registered.
    if (*made == nullptr) continue;
    // A non-empty Error converts to true, so the loop stops at the first refused registration.
    if (base::Error err = reg.RegisterSessionProvider(std::move(*made))) return err;
  }
  return {};
}

}  // namespace tv::provider
