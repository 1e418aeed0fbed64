// The inventory pass: containers started with the tool by hand become
// sessions, ended sessions whose container runs again come back, and
// foreground sessions whose container is gone end. Decisions taken from the
// pass's listings are dropped for a session whose record changed since the
// pass began, and sessions in a settings restart are left alone.

#include "provider/zorvane/inventory.h"

#include <algorithm>
#include <set>

#include "logging/log.h"
#include "provider/reconciler.h"
#include "provider/zorvane/provider.h"
#include "provider/zorvane/register.h"
#include "store/store.h"

namespace tv::provider::zorvane {

namespace {

constexpr std::string_view kOwnSessionPrefix = "tv-";

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// DirListing is one folder's answer, kept for one pass so that a folder
// shared by several projects is listed once.
struct DirListing {
  std::vector<Container> containers;
  base::Error err;
};

}  // namespace

// The project path comes first. A copy workstream's working_dir is added unless it is the same
// folder as one already in the list, so a project at /p with a copy at /p/w gives [/p, /p/w].
std::vector<std::string> InventoryDirs(const domain::Project& project) {
  std::vector<std::string> dirs = {project.path};
  for (const domain::Workstream& ws : project.workstreams) {
    if (ws.strategy_id != "copy" || ws.working_dir.empty()) continue;
    const bool listed = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) {
      return domain::SameFolder(d, ws.working_dir);
    });
    if (!listed) dirs.push_back(ws.working_dir);
  }
  return dirs;
}

bool MayBeCLISession(const Container& container) {
  return container.status == "running" && !SessionNameOf(container).starts_with(kOwnSessionPrefix);
}

std::string SessionNameOf(const Container& container) {
  if (!container.session_name.empty()) return container.session_name;
  return ParseSessionName(container.name, container.tool);
}

// After the tool's prefix the name needs kContainerHashDigits characters and then a '-'. What
// follows the dash is the session name, and any other shape gives "".
std::string ParseSessionName(std::string_view name, std::string_view tool) {
  const std::string prefix = ContainerPrefix(tool);
  if (!name.starts_with(prefix)) return "";
  const std::string_view rest = name.substr(prefix.size());
  if (rest.size() <= kContainerHashDigits || rest[kContainerHashDigits] != '-') return "";
  return std::string(rest.substr(kContainerHashDigits + 1));
}

// An unrecorded container is due only if it runs, lacks the own prefix and uses a listed tool, so
// an empty tools list adopts none. A recorded one is due only if it runs again after reaching a
// terminal state.
bool AdoptionDue(const Container& container, const BridgeRecord& record, bool recorded,
                 const std::vector<std::string>& tools) {
  if (!recorded) return MayBeCLISession(container) && Contains(tools, container.tool);
  return container.status == "running" && record.state.Terminal();
}

void Restore(HostBridges& b, const std::string& name, const BridgeRecord& earlier,
             bool recorded) {
  if (recorded) {
    b.SetRecord(name, earlier);
  } else {
    b.DeleteRecord(name);
  }
}

bool ChangedSince(HostBridges& b, const Inventory& inventory, const std::string& name) {
  auto it = inventory.generations.find(name);
  // A name that had no guard at snapshot time compares against 0.
  const uint64_t then = it != inventory.generations.end() ? it->second : 0;
  return b.Guard(name)->generation != then;
}

// ---------------------------------------------------------------------------
// The pass.

bool Provider::CheckInventory(const base::Context& ctx) {
  std::lock_guard pass(pass_mu_);
  const Inventory inventory = ListInventory(ctx);
  const bool adopted_or_ended = AdoptListed(ctx, inventory);
  const bool drifted = OutdatedFrom(ctx, inventory);
  return adopted_or_ended || drifted;
}

Inventory Provider::ListInventory(const base::Context& ctx) {
  Inventory inventory;
  {
    // The generations are taken before any listing, so a record touched later in the pass shows as
    // changed.
    std::lock_guard lock(bridges_.mu);
    for (const auto& [name, guard] : bridges_.guards) {
      inventory.generations.emplace(name, guard->generation);
    }
  }
  // Each pass resolves symbolic links afresh.
  folders_.Forget();
  if (store_) inventory.projects = store_->Projects();

  // Answers are cached by folder within the pass, so a shared folder's containers or error are
  // reused for every project that lists it.
  std::map<std::string, DirListing> listed;
  for (const domain::Project& project : inventory.projects) {
    ProjectListing listing{.project = project, .containers = {}, .err = {}};
    for (const std::string& dir : InventoryDirs(project)) {
      auto it = listed.find(dir);
      if (it == listed.end()) {
        base::Result<std::vector<Container>> found = cli_->ListSessions(ctx, dir);
        DirListing answer;
        if (found.ok()) {
          answer.containers = std::move(*found);
        } else {
          answer.err = found.error();
        }
        it = listed.emplace(dir, std::move(answer)).first;
      }
      // A failing folder marks the project's listing as failed, but containers from its other
      // folders are still collected.
      if (it->second.err) {
        listing.err = it->second.err;
        continue;
      }
      // A container reached through two folders of the same project is kept once.
      for (const Container& c : it->second.containers) {
        const bool seen =
            std::any_of(listing.containers.begin(), listing.containers.end(),
                        [&](const Container& other) { return other.name == c.name; });
        if (!seen) listing.containers.push_back(c);
      }
    }
    inventory.listings.push_back(std::move(listing));
  }
  return inventory;
}

bool Provider::AdoptListed(const base::Context& ctx, const Inventory& inventory) {
  const Adoption adoption = AdoptRunning(ctx, inventory);
  const bool ended = EndForeground(inventory);
  // Saving happens only when something was attempted or ended. A save failure is logged and does
  // not change the result.
  if (adoption.attempted || ended) {
    base::Error err;
    {
      std::lock_guard lock(bridges_.mu);
      err = bridges_.Save();
    }
    if (err) {
      logging::Warn("persisting zorvane sessions started with the CLI failed", {{"error", err}});
    }
  }
  // Only real adoptions or endings count, so failed attempts do not notify the sink.
  return adoption.adopted || ended;
}

Adoption Provider::AdoptRunning(const base::Context& ctx, const Inventory& inventory) {
  Adoption out;
  std::set<std::string> handled;
  std::vector<std::string> tools;
  bool tools_listed = false;
  for (const ProjectListing& listing : inventory.listings) {
    const ProjectRef ref = ProjectRefOf(listing.project);
    for (const Container& c : listing.containers) {
      // handled makes each container considered once across all projects.
      if (handled.contains(c.name) || !OwnsContainerIn(inventory.projects, ref, c)) continue;
      handled.insert(c.name);
      std::optional<BridgeRecord> record = BridgeRecordFor(c.name);
      // Tool profiles are listed lazily, at most once per pass, and only for an unrecorded
      // candidate. On failure tools stays empty, so no unrecorded container is adopted this pass.
      if (!record && !tools_listed && MayBeCLISession(c)) {
        base::Result<std::vector<std::string>> listed = SessionTools(ctx);
        if (listed.ok()) {
          tools = std::move(*listed);
        } else {
          logging::Debug(
              "not adopting zorvane sessions started with the CLI: cannot list the tool profiles",
              {{"error", listed.error()}});
        }
        tools_listed = true;
      }
      if (!AdoptionDue(c, record.value_or(BridgeRecord{}), record.has_value(), tools)) continue;
      out.attempted = true;
      base::Result<bool> adopted = AdoptContainer(ctx, c, inventory, tools);
      if (!adopted.ok()) {
        logging::Warn(
            "adopting an zorvane session started with the CLI failed; trying again on the next "
            "check",
            {{"container", c.name}, {"error", adopted.error()}});
        continue;
      }
      out.adopted = out.adopted || *adopted;
    }
  }
  return out;
}

base::Result<std::vector<std::string>> Provider::SessionTools(const base::Context& ctx) {
  base::Result<std::vector<Tool>> tools = cli_->Tools(ctx);
  if (!tools.ok()) return tools.error();
  // With no profiles, only kDefaultTool counts as a session tool.
  if (tools->empty()) return std::vector<std::string>{kDefaultTool};
  std::vector<std::string> names;
  names.reserve(tools->size());
  for (const Tool& t : *tools) names.push_back(t.name);
  return names;
}

base::Result<bool> Provider::AdoptContainer(const base::Context& ctx, const Container& container,
                                            const Inventory& inventory,
                                            const std::vector<std::string>& tools) {
  const std::string& name = container.name;
  bool adopted = false;
  bool recorded = false;
  // The conditions are checked again under the lock, because the record may have changed since the
  // inventory snapshot. Skipping returns no error with adopted left false.
  base::Error err = bridges_.WithLifecycle(name, [&](BridgeGuard& guard) -> base::Error {
    std::unique_lock lock(bridges_.mu);
    BridgeRecord earlier;
    if (auto it = bridges_.records.find(name); it != bridges_.records.end()) {
      earlier = it->second;
      recorded = true;
    }
    if (bridges_.restarting.contains(name) || ChangedSince(bridges_, inventory, name) ||
        !AdoptionDue(container, earlier, recorded, tools)) {
      return base::Error();
    }
    BridgeRecord record;
    record.container = container;
    record.foreground = !container.background;
    record.last_title = earlier.last_title;

    if (container.background) {
      // AttachRecord runs without bridges_.mu. On failure the lock is retaken, the earlier record
      // is restored or the new one deleted, and the error makes the next pass try again.
      lock.unlock();
      // No attach time: a session found running has no start-up window.
      if (base::Error attach = AttachRecord(ctx, guard, record, earlier, base::Time())) {
        lock.lock();
        Restore(bridges_, name, earlier, recorded);
        bridges_.observed.erase(name);
        return attach;
      }
    } else {
      // A foreground adoption is written directly under the lock, and the guard is invalidated.
      bridges_.SetRecord(name, record);
      bridges_.observed.erase(name);
      guard.Invalidate();
      lock.unlock();
    }
    adopted = true;
    return base::Error();
  });
  if (err) return err;
  // Re-adopting a recorded session drops its stored launch config.
  if (adopted && recorded && store_) store_->ForgetLaunchConfig(name);
  return adopted;
}

bool Provider::EndForeground(const Inventory& inventory) {
  std::set<std::string> listed;
  for (const ProjectListing& listing : inventory.listings) {
    for (const Container& c : listing.containers) listed.insert(c.name);
  }
  bool ended = false;
  std::lock_guard lock(bridges_.mu);
  std::vector<std::pair<std::string, BridgeRecord>> ending;
  for (const auto& [name, record] : bridges_.records) {
    // Only running foreground sessions that are not restarting, are absent from every listing and
    // are unchanged since the snapshot are candidates.
    if (!record.foreground || !record.state.empty() || bridges_.restarting.contains(name) ||
        listed.contains(name) || ChangedSince(bridges_, inventory, name)) {
      continue;
    }
    bool succeeded = false;
    bool failed = false;
    // A session ends only if some owning project listed successfully and none failed. A container
    // owned by two projects, one of whose listings failed, stays.
    for (const ProjectListing& listing : inventory.listings) {
      if (!OwnsContainerIn(inventory.projects, ProjectRefOf(listing.project), record.container)) {
        continue;
      }
      (listing.err ? failed : succeeded) = true;
    }
    if (succeeded && !failed) ending.emplace_back(name, record);
  }
  for (auto& [name, record] : ending) {
    // The ended session is marked done with no error, its observed entry is dropped, and its guard
    // is invalidated.
    record.state = domain::kStateDone;
    record.error.clear();
    bridges_.SetRecord(name, std::move(record));
    bridges_.observed.erase(name);
    bridges_.Guard(name)->Invalidate();
    ended = true;
  }
  return ended;
}

// ---------------------------------------------------------------------------
// The task.

void Provider::RunInventory(const base::Context& ctx, Sink& sink) {
  while (!ctx.Err()) {
    // The sink hears of a change only when the pass reported one and ctx is still live.
    if (CheckInventory(ctx) && !ctx.Err()) sink.Changed();
    if (base::SleepFor(ctx, InventoryPeriod(inventory_every_))) return;
  }
}

void Provider::StartInventory(const base::Context& ctx, std::shared_ptr<Sink> sink) {
  auto task = [this, ctx, sink](const base::Context& life) {
    // bound ends when either the starter's ctx or the task's life ends, and the final cancel()
    // releases the link.
    auto [bound, cancel] = base::WithCancel(ctx);
    base::OnCancel link(life, cancel);
    RunInventory(bound, *sink);
    cancel();
  };
  // A failed start is only logged, and no inventory then runs.
  if (!inventory_.Go("zrv-inventory", task)) {
    logging::Warn("cannot start the zorvane inventory; sessions started with the CLI are not "
                  "adopted", {});
  }
}

}  // namespace tv::provider::zorvane
