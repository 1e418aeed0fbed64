#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "logging/log.h"
#include "provider/local/internal.h"

// What the watch does besides captures: records that a full disk kept from
// the file, and the bridges of removed sessions whose stop failed. Both would
// otherwise stay as they are for good. A bridge that no record names for
// another reason (a crash between a start and its record, a records file
// lost or emptied) holds a live agent and maybe unsaved work: it is left
// running and reported.
namespace tv::provider::local {

namespace {

using Steady = std::chrono::steady_clock;

// Each stop of a bridge no record names gets this long.
constexpr base::Duration kOrphanStopTimeout = std::chrono::seconds(10);

}  // namespace

std::vector<hostbridge::FolderSocket> HostRuntime::Bridges() { return rt_.Listening(); }

std::vector<std::string> HostRuntime::SocketsOf(const std::string& target) {
  return rt_.SocketsOf(target);
}

void Provider::SetOrphanGrace(base::Duration grace) {
  std::lock_guard lock(sweep_mu_);
  orphan_grace_ = grace;
  if (sweep_due_) sweep_at_ = Steady::now() + grace;
}

void Provider::SweepSoon() {
  std::lock_guard lock(sweep_mu_);
  const Steady::time_point at = Steady::now() + orphan_grace_;
  if (!sweep_due_ || at < sweep_at_) sweep_at_ = at;
  sweep_due_ = true;
}

void Provider::Upkeep(const base::Context& ctx) {
  bool unsaved;
  {
    std::lock_guard lock(write_mu_);
    unsaved = failed_seq_ > written_seq_;
  }
  if (unsaved) {
    // Not behind a write that waits for the disk: the sweep goes on.
    std::unique_lock lock(mu_);
    (void)SaveReleasing(lock, /*wait=*/false);
  }
  {
    std::lock_guard lock(sweep_mu_);
    if (!sweep_due_ || Steady::now() < sweep_at_) return;
  }
  SweepOrphans(ctx);
}

void Provider::ForgetLocked(const std::string& target, const std::string& sock) {
  if (auto* folder = dynamic_cast<BridgeFolder*>(runtime_.get())) {
    for (std::string& path : folder->SocketsOf(target)) dropped_socks_.insert(std::move(path));
  }
  if (!sock.empty()) dropped_socks_.insert(sock);
  SweepSoon();
}

void Provider::SweepOrphans(const base::Context& ctx) {
  auto* folder = dynamic_cast<BridgeFolder*>(runtime_.get());
  LocationRecorder* locations = Locations();
  base::Duration grace;
  {
    std::lock_guard lock(sweep_mu_);
    sweep_due_ = false;
    grace = orphan_grace_;
  }
  if (folder == nullptr || locations == nullptr || load_err_) return;

  // Listed before the records are read: a bridge whose create is in flight
  // is either recorded or still among the creates by then.
  std::vector<hostbridge::FolderSocket> listed = folder->Bridges();
  std::set<std::string> named;
  std::set<std::string> dropped;
  {
    std::lock_guard lock(mu_);
    // What no longer listens needs no stop.
    std::erase_if(dropped_socks_, [&listed](const std::string& sock) {
      return std::none_of(listed.begin(), listed.end(),
                          [&sock](const hostbridge::FolderSocket& b) { return b.path == sock; });
    });
    dropped = dropped_socks_;
    for (const std::string& target : creating_) {
      for (std::string& sock : folder->SocketsOf(target)) named.insert(std::move(sock));
    }
    for (const auto& [project_id, list] : by_project_) {
      for (const std::unique_ptr<Workspace>& ws : list) {
        for (const std::unique_ptr<Session>& s : ws->sessions) {
          for (std::string& sock : folder->SocketsOf(s->target)) named.insert(std::move(sock));
          if (!s->sock.empty()) named.insert(s->sock);
        }
      }
    }
  }

  const base::Time old_enough = base::Now().Add(-grace);
  std::optional<base::Time> youngest;  // the newest unnamed bridge left for later
  bool failed = false;
  for (const hostbridge::FolderSocket& bridge : listed) {
    if (named.contains(bridge.path)) continue;
    if (bridge.made.After(old_enough)) {
      if (!youngest || bridge.made.After(*youngest)) youngest = bridge.made;
      continue;
    }
    if (!dropped.contains(bridge.path)) {
      std::lock_guard lock(sweep_mu_);
      if (reported_.insert(bridge.path).second) {
        logging::Warn("leaving running a bridge that no session names", {{"sock", bridge.path}});
      }
      continue;
    }
    logging::Info("stopping the bridge of a removed session", {{"sock", bridge.path}});
    auto [stop_ctx, cancel] = base::WithTimeout(ctx, kOrphanStopTimeout);
    base::Error err = locations->StopAt(stop_ctx, bridge.path);
    cancel();
    if (err) {
      failed = true;
      logging::Warn("stopping the bridge of a removed session failed; trying again later",
                    {{"sock", bridge.path}, {"error", err}});
    }
  }

  std::lock_guard lock(sweep_mu_);
  // One that stops and comes back is reported again.
  std::erase_if(reported_, [&listed](const std::string& sock) {
    return std::none_of(listed.begin(), listed.end(),
                        [&sock](const hostbridge::FolderSocket& b) { return b.path == sock; });
  });
  if (sweep_due_) return;  // a removal asked for another sweep meanwhile
  if (failed) {
    sweep_due_ = true;
    sweep_at_ = Steady::now() + sweep_retry_;
    sweep_retry_ = std::min(sweep_retry_ * 2, kOrphanRetryMost);
    return;
  }
  sweep_retry_ = kOrphanRetryFirst;
  if (youngest) {
    // Looked at again once it is old enough to judge.
    sweep_due_ = true;
    sweep_at_ = Steady::now() + youngest->Add(grace).Sub(base::Now());
  }
}

}  // namespace tv::provider::local
