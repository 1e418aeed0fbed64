#pragma once

// The way the provider's tests and benchmarks reach its internals.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "provider/zorvane/provider.h"

namespace tv::provider::zorvane::testing {

// ProviderPeer gives a test the provider's state by reference and its
// steps one by one.
class ProviderPeer {
 public:
  explicit ProviderPeer(Provider& p)
      : bridges(p.bridges_),
        cli(p.cli_),
        term(p.term_),
        store(p.store_),
        mu(p.mu_),
        sink(p.sink_),
        workstreams_root(p.workstreams_root_),
        catalog(p.catalog_),
        specs(p.specs_),
        now(p.now_),
        inventory_every(p.inventory_every_),
        folders(p.folders_),
        random(p.random_),
        bases(p.bases_),
        ticks(p.ticks_),
        p_(p) {}

  HostBridges& bridges;
  std::shared_ptr<CLI>& cli;
  std::unique_ptr<terminal::Launcher>& term;
  std::shared_ptr<store::Store>& store;
  std::mutex& mu;  // guards sink
  Sink*& sink;
  std::function<base::Result<std::string>()>& workstreams_root;
  std::shared_ptr<const agentmodel::Catalog>& catalog;
  std::shared_ptr<const agentspec::Source>& specs;
  std::function<base::Time()>& now;
  base::Duration& inventory_every;
  FolderPaths& folders;
  std::function<base::Result<std::string>(size_t)>& random;
  SandboxBases& bases;
  std::function<base::Clock::time_point()>& ticks;

  // The provider's steps, called as the provider calls them.
  base::Error RegisterBridge(const base::Context& ctx, const BridgeRecord& record) {
    return p_.RegisterBridge(ctx, record);
  }
  base::Error Attach(const base::Context& ctx, const BridgeRecord& record,
                     const BridgeRecord& previous) {
    return p_.Attach(ctx, record, previous);
  }
  std::optional<BridgeRecord> BridgeRecordFor(const std::string& id) {
    return p_.BridgeRecordFor(id);
  }
  base::Result<BridgeRecord> LiveBridgeRecord(const std::string& id) {
    return p_.LiveBridgeRecord(id);
  }
  base::Error RemoveBridge(const base::Context& ctx, const std::string& id, bool remove) {
    return p_.RemoveBridge(ctx, id, remove);
  }
  std::string NewSessionName() const { return p_.NewSessionName(); }
  void Notify() { p_.Notify(); }
  std::optional<std::string> ProjectPath(const std::string& project_id) const {
    return p_.ProjectPath(project_id);
  }
  base::Error CheckProject(const SessionRef& ref, const BridgeRecord& record) {
    return p_.CheckProject(ref, record);
  }
  bool OwnsContainerIn(const std::vector<domain::Project>& projects, const ProjectRef& project,
                       const Container& container) {
    return p_.OwnsContainerIn(projects, project, container);
  }

  base::Result<sandboxschema::Base> SandboxBase(const base::Context& ctx, const std::string& dir,
                                                const std::string& tool) {
    return p_.SandboxBase(ctx, dir, tool);
  }
  void ForgetBase(const std::string& dir, const std::string& tool) { p_.ForgetBase(dir, tool); }
  base::RawJson ListedSchema(const base::Context& ctx, const WorkstreamRef& ref,
                             const std::string& tool) {
    return p_.ListedSchema(ctx, ref, tool);
  }
  base::Result<RunOpts> LaunchOpts(const base::Context& ctx, const std::string& dir,
                                   const std::string& tool, const std::string& config) {
    return p_.LaunchOpts(ctx, dir, tool, config);
  }
  std::vector<std::string> SensitiveDirsFor(const std::string& working_dir) const {
    return p_.SensitiveDirsFor(working_dir);
  }
  std::vector<std::string> OfferedModels(const base::Context& ctx, const std::string& project_id,
                                         const agentspec::Agent& agent) {
    return p_.OfferedModels(ctx, project_id, agent);
  }
  std::vector<std::string> DiscoverModels(const base::Context& ctx, const std::string& project_id,
                                          const agentspec::Agent& agent) {
    return p_.DiscoverModels(ctx, project_id, agent);
  }

  bool CheckInventory(const base::Context& ctx) { return p_.CheckInventory(ctx); }
  Inventory ListInventory(const base::Context& ctx) { return p_.ListInventory(ctx); }
  bool AdoptListed(const base::Context& ctx, const Inventory& inventory) {
    return p_.AdoptListed(ctx, inventory);
  }

  base::Result<RestartName> RestartNames(const std::string& container, const std::string& tool,
                                         bool fresh) const {
    return p_.RestartNames(container, tool, fresh);
  }

  RuleSets DetectionAgents() const { return p_.DetectionAgents(); }
  void SampleBridges(const base::Context& ctx, const RuleSets& agents,
                     const std::function<bool(const Container&)>& owns, bool recover_missing) {
    p_.SampleBridges(ctx, agents, owns, recover_missing);
  }
  void SampleBridge(const base::Context& ctx, const std::string& id, const RuleSets& agents,
                    bool recover_missing) {
    p_.SampleBridge(ctx, id, agents, recover_missing);
  }
  base::Duration StartupWindow() const { return p_.StartupWindow(); }
  std::vector<DiscoveredSession> ProjectBridges(const ProjectRef& project,
                                                const std::vector<domain::Project>& projects) {
    return p_.ProjectBridges(project, projects);
  }
  Detect ChangeDetector() { return p_.ChangeDetector(); }

 private:
  Provider& p_;
};

}  // namespace tv::provider::zorvane::testing
