#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/domain.h"
#include "provider/contract.h"

// Package fake is the in-memory demo provider: one object that is both the
// workstream and the session provider "fake", touching no disk and starting
// no program, with every optional capability the web app can show and a
// simulator that plays demo sessions through their states. Its sessions are
// lost when the daemon stops.
namespace tv::provider::fake {

inline constexpr std::string_view kID = "fake";
inline constexpr std::string_view kLabel = "Fake Provider";

// Sleeper waits d, or less when ctx ends; true when the whole time passed.
using Sleeper = std::function<bool(const base::Context& ctx, base::Duration d)>;

// Config holds the demo's settings; the zero value is usable.
struct Config {
  // Seed maps a project ID to workstreams whose sessions start out in the
  // provider; only working_dir and sessions are read.
  std::map<std::string, std::vector<domain::Workstream>> seed;
  base::Error create_err;           // Create returns it instead of creating
  int max_concurrent_sessions = 0;  // 0: no limit
  bool simulate = false;            // Watch runs the simulator
  std::string sim_project;          // project and folder of the simulated sessions
  std::string sim_working_dir;
  base::Duration sim_interval{};                        // the simulator's step; 0 means 3 seconds
  std::function<void(const CreateRequest&)> on_create;  // called under the lock
  base::Duration session_startup{};  // how long a session start and a restart take
  // sleep serves every wait (start-up replay, restart, simulator); empty:
  // a real timer.
  Sleeper sleep;
};

// kStartupLines is the number of lines of the start-up script.
inline constexpr int kStartupLines = 19;

// StartupScript gives the progress lines a session start replays.
const std::vector<std::string>& StartupScript();

// SessionOptions gives the four session options, in offer order.
const std::vector<SessionSchemaOption>& SessionOptions();

// CreateSchema is the JSON Schema of a workstream create configuration.
std::string_view CreateSchema();

class Provider final : public WorkstreamProvider,
                       public SessionProvider,
                       public ShellOpener,
                       public LinkOpener,
                       public SessionStartStopper,
                       public Prompter,
                       public SessionRestarter,
                       public ContinueRefuser,
                       public Watcher,
                       public std::enable_shared_from_this<Provider> {
 public:
  // Made by New; a prepared restart keeps the provider alive.
  explicit Provider(Config config);

  // Both interfaces.
  std::string ID() const override { return std::string(kID); }
  std::string Label() const override { return std::string(kLabel); }
  base::Result<bool> Available(const base::Context& ctx) override;

  // WorkstreamProvider.
  bool CanCreate(const base::Context& ctx, const ProjectRef& project) override;
  base::Result<domain::Workstream> Create(const base::Context& ctx,
                                          const CreateRequest& request) override;
  base::Error Remove(const base::Context& ctx, const ProjectRef& project,
                     const domain::Workstream& workstream, const RemoveOptions& options) override;
  base::RawJson Schema(const base::Context& ctx, const ProjectRef& project) override;

  // SessionProvider.
  provider::Capabilities Capabilities() const override;
  base::Result<domain::Session> CreateSession(const base::Context& ctx,
                                              const CreateSessionRequest& request) override;
  base::Result<std::vector<DiscoveredSession>> DiscoverSessions(const base::Context& ctx,
                                                                const ProjectRef& project) override;
  // Open serves only "terminal" and opens nothing; another mode fails with
  // UnsupportedOpenMode.
  base::Result<OpenResult> Open(const base::Context& ctx, const SessionRef& ref,
                                std::string_view mode) override;
  base::Error RemoveSession(const base::Context& ctx, const SessionRef& ref) override;
  base::Result<std::vector<SessionSchemaOption>> SessionSchemas(
      const base::Context& ctx, const WorkstreamRef& workstream) override;
  base::Result<domain::Session> SessionState(const base::Context& ctx,
                                             const SessionRef& ref) override;

  // Optional capabilities.
  base::Result<OpenResult> OpenShell(const base::Context& ctx, const SessionRef& ref) override;
  std::vector<Link> Links(const domain::Session& session) override;
  base::Result<std::string> LinkURL(const base::Context& ctx, const SessionRef& ref,
                                    std::string_view link_id) override;
  base::Error StartSession(const base::Context& ctx, const SessionRef& ref) override;
  base::Error StopSession(const base::Context& ctx, const SessionRef& ref) override;
  base::Error Prompt(const base::Context& ctx, const SessionRef& ref,
                     std::string_view text) override;
  base::Error SendKey(const base::Context& ctx, const SessionRef& ref,
                      std::string_view key) override;
  base::Error CheckRestart(const SessionRef& ref, std::string_view option_id) override;
  base::Result<RestartFunc> PrepareRestart(const base::Context& ctx,
                                           const RestartSessionRequest& request) override;
  base::Error ContinueRefusal(std::string_view option_id, std::string_view working_dir,
                              const std::vector<std::string>& neighbour_option_ids) override;
  // Watch stores sink and runs the simulator until ctx ends; without
  // simulate it returns at once and stores nothing.
  void Watch(const base::Context& ctx, std::shared_ptr<Sink> sink) override;

  // SimulateStep applies step 1 to 5 of simulator run n (add, retitle,
  // waiting, idle, remove) and reports the change. Watch runs one step per
  // interval; tests call it directly.
  void SimulateStep(int n, int step);

 private:
  struct Bucket {
    std::string project_id;
    std::string working_dir;
    std::vector<domain::Session> sessions;
  };

  // Both need mu_ held.
  Bucket& BucketFor(const std::string& project_id, const std::string& working_dir);
  domain::Session* FindSession(std::string_view session_id);

  bool Sleep(const base::Context& ctx, base::Duration d) const;
  void NotifyChanged();
  base::Error EchoIntoPreview(const SessionRef& ref, const std::string& line);
  base::Error SetState(const SessionRef& ref, const domain::SessionState& state);

  friend std::shared_ptr<Provider> New(Config config);

  const Config config_;  // only its fixed settings are read after construction
  std::mutex mu_;
  std::vector<std::unique_ptr<Bucket>> buckets_;  // guarded by mu_; creation order
  int counter_ = 0;                               // guarded by mu_
  std::shared_ptr<Sink> sink_;                    // guarded by mu_
};

// New makes the provider from config, the seeded sessions in their buckets.
std::shared_ptr<Provider> New(Config config);

}  // namespace tv::provider::fake
