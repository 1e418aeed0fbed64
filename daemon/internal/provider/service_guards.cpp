// Removal guards: sessions and projects being removed hold back restarts and
// creates, and cancel those in flight.
#include <utility>

#include "provider/service.h"
#include "store/store.h"

namespace tv::provider {
namespace {

void Decrement(std::map<std::string, int, std::less<>>& counts, std::string_view key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second < 1) counts.erase(it);
}

}  // namespace

void Service::BeginRemoval(std::string_view session_id) {
  base::Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    ++removing_[std::string(session_id)];
    // The record stays: the restart ends through its own path and finds its
    // context cancelled.
    if (auto it = restarting_.find(session_id); it != restarting_.end()) {
      cancel = it->second.cancel;
    }
  }
  if (cancel) cancel();
}

void Service::EndRemoval(std::string_view session_id) {
  std::lock_guard lock(mu_);
  Decrement(removing_, session_id);
}

void Service::BeginProjectRemoval(std::string_view project_id) {
  std::lock_guard lock(mu_);
  ++removing_projects_[std::string(project_id)];
  // Cancel functions never take mu_, so they may run under it.
  for (auto it = creating_.begin(); it != creating_.end();) {
    if (it->second.project_id != project_id) {
      ++it;
      continue;
    }
    if (it->second.cancel) it->second.cancel();
    it = creating_.erase(it);
  }
}

void Service::EndProjectRemoval(std::string_view project_id) {
  std::lock_guard lock(mu_);
  Decrement(removing_projects_, project_id);
}

base::Result<std::vector<RestartInFlight>> Service::RemoveProjectFromStore(
    std::string_view project_id) {
  // mu_ is held across the store call: restart bookkeeping sees the project
  // either before its removal or after the re-homing.
  std::lock_guard lock(mu_);
  base::Result<std::map<std::string, store::SessionHome>> homes = store_->RemoveProject(project_id);
  if (!homes.ok()) return homes.error();
  std::vector<RestartInFlight> cut_off;
  for (auto& [session_id, record] : restarting_) {
    if (record.ref.project_id != project_id) continue;
    auto home = homes->find(session_id);
    if (home != homes->end() && !home->second.Hidden()) {
      if (record.reserved_slot) {
        ReleaseSlotLocked(ConcurrencyKey(record.ref.project_id, record.ref.workstream_id));
        // Moved as it is: the new workstream's limit is not tested.
        ++inflight_[ConcurrencyKey(home->second.project_id, home->second.workstream_id)];
      }
      record.ref = {home->second.project_id, home->second.workstream_id, session_id};
      continue;
    }
    if (record.cancel) record.cancel();
    if (record.running) cut_off.push_back(record);
  }
  return cut_off;
}

}  // namespace tv::provider
