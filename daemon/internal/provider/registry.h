#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/contract.h"

namespace tv::provider {

// Registry holds the workstream providers and the session providers, each
// kind under unique IDs in registration order (the two kinds are separate
// name spaces, so one object may be both). Providers are never removed.
// Lookups and lists are copies taken under one shared mutex; no provider
// method but ID() runs under it.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses an empty ID ("workstream provider has an empty ID") and a taken
  // one ("a workstream provider with ID %q is already registered"); the
  // first registration stays.
  base::Error RegisterWorkstreamProvider(WorkstreamProviderPtr p);
  // As above, with "session provider" in the texts.
  base::Error RegisterSessionProvider(SessionProviderPtr p);

  // Copies of the lists in registration order.
  std::vector<WorkstreamProviderPtr> WorkstreamProviders() const;
  std::vector<SessionProviderPtr> SessionProviders() const;
  // Lookups by ID; null when not registered.
  WorkstreamProviderPtr WorkstreamProvider(std::string_view id) const;
  SessionProviderPtr SessionProvider(std::string_view id) const;

  // DescribeAll describes every session provider in registration order with
  // ctx and no time limit of its own, so a slow Available delays the answer.
  std::vector<ProviderDescriptor> DescribeAll(const base::Context& ctx) const;

  // The injections call the setter on every provider with the capability:
  // workstream providers first, then session providers, each in
  // registration order (an object registered as both is set twice).
  void InjectStore(const std::shared_ptr<store::Store>& store) const;
  void InjectModelCatalog(const std::shared_ptr<const agentmodel::Catalog>& catalog) const;
  void InjectAgentSpecs(const std::shared_ptr<const agentspec::Source>& source) const;
  void InjectSettings(const std::shared_ptr<settings::Store>& settings) const;

 private:
  // ForEach calls fn on every provider of both lists that is a T.
  template <typename T, typename Fn>
  void ForEach(Fn fn) const;

  mutable std::shared_mutex mu_;
  std::vector<WorkstreamProviderPtr> workstream_providers_;                     // guarded by mu_
  std::map<std::string, WorkstreamProviderPtr, std::less<>> workstream_by_id_;  // guarded by mu_
  std::vector<SessionProviderPtr> session_providers_;                           // guarded by mu_
  std::map<std::string, SessionProviderPtr, std::less<>> session_by_id_;        // guarded by mu_
};

// NewRegistry makes an empty registry.
std::shared_ptr<Registry> NewRegistry();

// DescribeSession asks p, with no lock held, for its availability (an error
// gives "unavailable" with the error's text as reason, false "unavailable"
// without one), ID, label and capabilities, and reports the optional
// capabilities it has. "startStop" is always false.
ProviderDescriptor DescribeSession(const base::Context& ctx, const SessionProviderPtr& p);

// RegisterSessionFactory appends f to the program's list of session
// factories. main calls it once per session-provider package, in order
// (Zorvane, then local); nothing registers itself.
void RegisterSessionFactory(SessionFactory f);

// RegisterSessionFactories runs the program's factories in order and
// registers what they make. A factory error is returned at once, unwrapped;
// a factory that gives neither a provider nor an error is skipped; a
// registration error is returned at once. Providers registered before a
// failure stay registered.
base::Error RegisterSessionFactories(Registry& reg);
// The same over an explicit list of factories.
base::Error RegisterSessionFactories(Registry& reg, std::span<const SessionFactory> factories);

}  // namespace tv::provider
