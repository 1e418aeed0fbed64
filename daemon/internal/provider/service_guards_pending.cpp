// Stand-ins for the session lifecycle's restart gate and removal guards,
// kept to what workstream and project removal and annotation need. The
// session lifecycle's own versions replace this file.

#include "provider/errors.h"
#include "provider/service.h"
#include "store/store.h"

namespace tv::provider {

// RestartRefusal returns the first reason the session cannot restart, or an empty error when it
// may. Placeholders and starting sessions are refused before any provider is asked. The provider
// must then be registered and implement SessionRestarter, and its CheckRestart decides.
base::Error Service::RestartRefusal(const SessionRef& ref, const domain::Session& session,
                                    std::string_view option_id) const {
  if (IsStartingPlaceholder(session)) {
    // A placeholder that ended in error never got started, so it gets its own error instead of the
    // starting one.
    return session.state == domain::kStateError ? ErrSessionNeverStarted : ErrSessionStarting;
  }
  if (session.state == domain::kStateStarting) return ErrSessionStarting;
  SessionProviderPtr p = registry_->SessionProvider(session.provider);
  if (!p) return ErrSessionNotFound;
  auto* restarter = dynamic_cast<SessionRestarter*>(p.get());
  if (restarter == nullptr) return ErrCapabilityUnsupported;
  std::string option(option_id);
  // With no option given, the recorded launch option is reused only when it came from this same
  // provider and names an option; otherwise the session's agent is used as the option.
  if (option.empty()) {
    std::optional<domain::LaunchConfig> recorded = store_->LaunchConfig(session.id);
    option = recorded && recorded->provider_id == p->ID() && !recorded->option_id.empty()
                 ? recorded->option_id
                 : session.agent;
  }
  return restarter->CheckRestart(ref, option);
}

bool Service::Restartable(const SessionRef& ref, const domain::Session& session,
                          std::string_view option_id) const {
  // An empty error from RestartRefusal reads as true.
  return !RestartRefusal(ref, session, option_id);
}

namespace {

// Count adds delta to key's count and erases the entry once it falls below one, so the map holds
// only positive counts. For example Begin, Begin, End leaves 1, and one more End erases the key.
// An End with no matching Begin inserts the key and erases it at once.
void Count(std::map<std::string, int, std::less<>>& counts, std::string_view key, int delta) {
  auto it = counts.try_emplace(std::string(key), 0).first;
  it->second += delta;
  if (it->second < 1) counts.erase(it);
}

}  // namespace

void Service::BeginRemoval(std::string_view session_id) {
  std::lock_guard lock(mu_);
  Count(removing_, session_id, 1);
}

void Service::EndRemoval(std::string_view session_id) {
  std::lock_guard lock(mu_);
  Count(removing_, session_id, -1);
}

void Service::BeginProjectRemoval(std::string_view project_id) {
  std::lock_guard lock(mu_);
  Count(removing_projects_, project_id, 1);
}

void Service::EndProjectRemoval(std::string_view project_id) {
  std::lock_guard lock(mu_);
  Count(removing_projects_, project_id, -1);
}

// No session creates or restarts are tracked yet: nothing to cancel or
// re-home.
int Service::CancelCreates(const domain::Workstream&) { return 0; }

// The store removal runs under mu_ and reports no restarts to cut off. Only a failed store removal
// is passed back.
base::Result<std::vector<RestartInFlight>> Service::RemoveProjectFromStore(
    std::string_view project_id) {
  std::lock_guard lock(mu_);
  base::Result<std::map<std::string, store::SessionHome>> homes = store_->RemoveProject(project_id);
  if (!homes.ok()) return homes.error();
  return std::vector<RestartInFlight>{};
}

}  // namespace tv::provider
