/*
 * Gives the provider's tests and benchmarks friend access to a Provider through ProviderPeer. Each
 * method forwards to the private member or step of the same name with the same arguments and
 * returns its result unchanged. The setters replace injected clocks, random source, CLI, terminal
 * launcher and workstreams root. Only SetSink takes a lock, so the other setters belong before the
 * provider is used concurrently.
 */
#pragma once

// The way the provider's tests and benchmarks reach its internals.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "provider/zorvane/provider.h"

namespace tv::provider::zorvane::testing {

// ProviderPeer reaches into a Provider for tests and benchmarks: its
// bookkeeping, the clocks and tools it is given, and its steps one by one.
class ProviderPeer {
 public:
  // Holds a reference and owns nothing; the Provider must outlive the peer.
  explicit ProviderPeer(Provider& p) : p_(p) {}

  // The provider's state.
  HostBridges& bridges() const { return p_.bridges_; }
  // The accessors are const yet return live references into the provider, so callers can change
  // its state through them.
  const std::shared_ptr<CLI>& cli() const { return p_.cli_; }
  const std::shared_ptr<store::Store>& store() const { return p_.store_; }
  FolderPaths& folders() const { return p_.folders_; }
  SandboxBases& bases() const { return p_.bases_; }
  base::Duration inventory_every() const { return p_.inventory_every_; }

  // What the provider is given before its first use.
  void SetCLI(std::shared_ptr<CLI> cli) const { p_.cli_ = std::move(cli); }
  // Replaces the OSLauncher that NewWithBridge builds, which asks the provider for its terminal
  // preference.
  void SetTerm(std::unique_ptr<terminal::Launcher> term) const { p_.term_ = std::move(term); }
  // Changes what Clock returns, including the time NewSessionName falls back to when the random
  // source fails.
  void SetNow(std::function<base::Time()> now) const { p_.now_ = std::move(now); }
  void SetTicks(std::function<base::Clock::time_point()> ticks) const {
    p_.ticks_ = std::move(ticks);
  }
  // A source that returns an error makes NewSessionName fall back to the clock, so tests can reach
  // both naming paths.
  void SetRandom(std::function<base::Result<std::string>(size_t)> random) const {
    p_.random_ = std::move(random);
  }
  void SetWorkstreamsRoot(std::function<base::Result<std::string>()> root) const {
    p_.workstreams_root_ = std::move(root);
  }
  // Per the provider's field rule, zero or less means kDriftCheckInterval is used.
  void SetInventoryEvery(base::Duration every) const { p_.inventory_every_ = every; }
  // SetSink is what Watch does to the sink, without the watch.
  void SetSink(Sink* sink) const {
    // Takes mu_ because Notify reads sink_ under it. watch_sink_ is left unset, so the caller
    // keeps the sink alive.
    std::lock_guard lock(p_.mu_);
    p_.sink_ = sink;
  }

  // The provider's steps, called as the provider calls them.
  base::Error RegisterBridge(const base::Context& ctx, const BridgeRecord& record) const {
    // The steps below run exactly as the provider's own calls would, with the same locks and side
    // effects.
    return p_.RegisterBridge(ctx, record);
  }
  base::Error Attach(const base::Context& ctx, const BridgeRecord& record,
                     const BridgeRecord& previous) const {
    return p_.Attach(ctx, record, previous);
  }
  std::optional<BridgeRecord> BridgeRecordFor(const std::string& id) const {
    return p_.BridgeRecordFor(id);
  }
  base::Result<BridgeRecord> LiveBridgeRecord(const std::string& id) const {
    return p_.LiveBridgeRecord(id);
  }
  base::Error RemoveBridge(const base::Context& ctx, const std::string& id, bool remove) const {
    return p_.RemoveBridge(ctx, id, remove);
  }
  std::string NewSessionName() const { return p_.NewSessionName(); }
  void Notify() const { p_.Notify(); }
  std::optional<std::string> ProjectPath(const std::string& project_id) const {
    return p_.ProjectPath(project_id);
  }
  base::Error CheckProject(const SessionRef& ref, const BridgeRecord& record) const {
    return p_.CheckProject(ref, record);
  }
  // Lets a test judge ownership against any project list, without the store's.
  bool OwnsContainerIn(const std::vector<domain::Project>& projects, const ProjectRef& project,
                       const Container& container) const {
    return p_.OwnsContainerIn(projects, project, container);
  }

  base::Result<sandboxschema::Base> SandboxBase(const base::Context& ctx, const std::string& dir,
                                                const std::string& tool) const {
    return p_.SandboxBase(ctx, dir, tool);
  }
  void ForgetBase(const std::string& dir, const std::string& tool) const {
    p_.ForgetBase(dir, tool);
  }
  base::RawJson ListedSchema(const base::Context& ctx, const WorkstreamRef& ref,
                             const std::string& tool) const {
    return p_.ListedSchema(ctx, ref, tool);
  }
  base::Result<RunOpts> LaunchOpts(const base::Context& ctx, const std::string& dir,
                                   const std::string& tool, const std::string& config) const {
    return p_.LaunchOpts(ctx, dir, tool, config);
  }
  std::vector<std::string> SensitiveDirsFor(const std::string& working_dir) const {
    return p_.SensitiveDirsFor(working_dir);
  }
  std::vector<std::string> OfferedModels(const base::Context& ctx, const std::string& project_id,
                                         const agentspec::Agent& agent) const {
    return p_.OfferedModels(ctx, project_id, agent);
  }
  std::vector<std::string> DiscoverModels(const base::Context& ctx, const std::string& project_id,
                                          const agentspec::Agent& agent) const {
    return p_.DiscoverModels(ctx, project_id, agent);
  }

  // Passes hold pass_mu_, so a test's pass waits for one the inventory task is running.
  bool CheckInventory(const base::Context& ctx) const { return p_.CheckInventory(ctx); }
  Inventory ListInventory(const base::Context& ctx) const { return p_.ListInventory(ctx); }
  bool AdoptListed(const base::Context& ctx, const Inventory& inventory) const {
    return p_.AdoptListed(ctx, inventory);
  }

  base::Result<RestartName> RestartNames(const std::string& container, const std::string& tool,
                                         bool fresh) const {
    return p_.RestartNames(container, tool, fresh);
  }

  RuleSets DetectionAgents() const { return p_.DetectionAgents(); }
  // Returns once every sample has finished; recoveries started by sampling may still be running.
  void SampleBridges(const base::Context& ctx, const RuleSets& agents,
                     const std::function<bool(const Container&)>& owns,
                     bool recover_missing) const {
    p_.SampleBridges(ctx, agents, owns, recover_missing);
  }
  void SampleBridge(const base::Context& ctx, const std::string& id, const RuleSets& agents,
                    bool recover_missing) const {
    p_.SampleBridge(ctx, id, agents, recover_missing);
  }
  base::Duration StartupWindow() const { return p_.StartupWindow(); }
  std::vector<DiscoveredSession> ProjectBridges(
      const ProjectRef& project, const std::vector<domain::Project>& projects) const {
    return p_.ProjectBridges(project, projects);
  }
  // Each call gives a fresh detector with an empty memory.
  Detect ChangeDetector() const { return p_.ChangeDetector(); }

 private:
  Provider& p_;
};

}  // namespace tv::provider::zorvane::testing
