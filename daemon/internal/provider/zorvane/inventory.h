#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonutil.h"
#include "base/time.h"
#include "domain/domain.h"
#include "provider/zorvane/records.h"
#include "provider/zorvane/sandboxschema/sandboxschema.h"
#include "provider/zorvane/zorvane.h"

// The pieces of the inventory pass that need no provider: which folders a
// project lists, which containers are sessions started with the tool by
// hand, and how a container's options compare with today's configuration.
namespace tv::provider::zorvane {

// Default period of the inventory.
inline constexpr base::Duration kDriftCheckInterval = std::chrono::seconds(30);

// ProjectListing is what one pass found in the folders of one project;
// err is the last failed folder listing, empty when every one succeeded.
struct ProjectListing {
  domain::Project project;
  std::vector<Container> containers;  // each name at most once, in listing order
  base::Error err;
};
// Inventory is one pass's view: a listing per project in the store's
// order, the projects as copied at the start, and each guarded session's
// generation before any listing (a session without a guard counts as 0).
struct Inventory {
  std::vector<ProjectListing> listings;
  std::vector<domain::Project> projects;
  std::map<std::string, uint64_t> generations;
};
struct Adoption {
  bool attempted = false;
  bool adopted = false;
};
// Judgement: the options of a session that differ from what the tool
// resolves today; judged false when that cannot be told.
struct Judgement {
  std::vector<std::string> changed;
  bool judged = false;
};

// The tool names its containers ContainerPrefix(tool), then
// kContainerHashDigits characters, then "-" and the session name.
inline constexpr size_t kContainerHashDigits = 12;
inline std::string ContainerPrefix(std::string_view tool) {
  return "zorvane-" + std::string(tool) + "-";
}

// InventoryDirs are the folders listed for project: its path, then the
// working folder of each copy workstream that is not a folder already listed.
std::vector<std::string> InventoryDirs(const domain::Project& project);

// MayBeCLISession: container runs and its session name does not begin "tv-"
// (the names of the sessions this daemon starts).
bool MayBeCLISession(const Container& container);
// SessionNameOf is the container's session name, parsed from its container
// name when the tool did not report it.
std::string SessionNameOf(const Container& container);
// ParseSessionName reads name as "zorvane-" tool "-" twelve characters "-"
// session name; "" when it is not of that form.
std::string ParseSessionName(std::string_view name, std::string_view tool);
// AdoptionDue: a container without a record is adopted when it may be a
// session started with the tool and runs a listed profile; one with a
// record when it runs again after its session ended.
bool AdoptionDue(const Container& container, const BridgeRecord& record, bool recorded,
                 const std::vector<std::string>& tools);

// Restore puts earlier back under name (or drops name's record when there
// was none) and raises the guard's generation; b.mu held, nothing saved.
void Restore(HostBridges& b, const std::string& name, const BridgeRecord& earlier, bool recorded);
// ChangedSince: the session's record changed since inventory began; b.mu held.
bool ChangedSince(HostBridges& b, const Inventory& inventory, const std::string& name);

// RestartTool is the tool profile of an option ID: kDefaultTool for none.
std::string RestartTool(std::string_view option_id);
// ConfigKey is the key of the base-configuration cache for dir and tool.
std::string ConfigKey(const std::string& dir, const std::string& tool);
// SameLaunch: provider, option and config bytes all equal.
bool SameLaunch(const domain::LaunchConfig& a, const domain::LaunchConfig& b);
// IsNull: the value is empty or the JSON null.
bool IsNull(const base::RawJson& value);
// SameJSON compares two JSON texts with insignificant white space removed;
// text that is not JSON compares as nothing.
bool SameJSON(std::string_view a, std::string_view b);
// ChangedOptions are the names, sorted, of the running options whose values
// differ from current. Options on one side only, null values and
// "allow_domains" while both sides allow all network never count.
std::vector<std::string> ChangedOptions(const std::map<std::string, base::RawJson>& running,
                                        const sandboxschema::EffectiveConfig& current);

}  // namespace tv::provider::zorvane
