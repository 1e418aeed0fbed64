#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/contract.h"
#include "provider/errors.h"
#include "store/store.h"

// Test helpers of package provider.
namespace tv::provider::testing {

// StubSessionProvider answers every call of a session provider with nothing
// or a refusal: tests derive from it and override what they script.
class StubSessionProvider : public SessionProvider {
 public:
  explicit StubSessionProvider(std::string id) : id_(std::move(id)) {}
  base::Result<bool> Available(const base::Context&) override { return true; }
  provider::Capabilities Capabilities() const override { return {}; }
  base::Result<domain::Session> CreateSession(const base::Context&,
                                              const CreateSessionRequest&) override {
    return ErrCapabilityUnsupported;
  }
  base::Result<std::vector<DiscoveredSession>> DiscoverSessions(const base::Context&,
                                                                const ProjectRef&) override {
    return std::vector<DiscoveredSession>{};
  }
  std::string ID() const override { return id_; }
  std::string Label() const override { return id_; }
  base::Result<OpenResult> Open(const base::Context&, const SessionRef&,
                                std::string_view) override {
    return ErrUnknownOpenMode;
  }
  base::Error RemoveSession(const base::Context&, const SessionRef&) override { return {}; }
  base::Result<std::vector<SessionSchemaOption>> SessionSchemas(const base::Context&,
                                                                const WorkstreamRef&) override {
    return std::vector<SessionSchemaOption>{};
  }
  base::Result<domain::Session> SessionState(const base::Context&, const SessionRef&) override {
    return ErrSessionNotFound;
  }

 protected:
  const std::string id_;
};

// ScriptedSessionProvider offers every optional session capability. A test
// sets its answers with Set, holds creates and restarts at a gate until it
// releases them (or their context ends), and reads what the provider saw. It
// reports the sessions it created or was given, so reconcile passes keep them.
class ScriptedSessionProvider : public StubSessionProvider,
                                public Prompter,
                                public SessionStartStopper,
                                public SessionRestarter,
                                public ContinueRefuser,
                                public OptionSchemaProvider,
                                public LaunchObserver {
 public:
  // How long a held call waits for its gate before giving up (a hang).
  static constexpr auto kHold = std::chrono::seconds(20);

  struct Script {
    base::Result<bool> available = true;
    provider::Capabilities caps;
    std::vector<SessionSchemaOption> options;
    base::Error options_err;  // SessionSchemas and SessionSchema fail with it
    std::vector<std::string> progress;  // lines each create reports before its gate
    bool hold_creates = false;          // creates wait for ReleaseCreates
    base::Error create_err;
    base::Error start_err, stop_err, remove_err, check_err, prepare_err, continue_err;
    bool hold_restarts = false;  // restart functions wait for ReleaseRestarts
    base::Error restart_err;     // what a released restart function returns
    base::Error cancelled_err;   // what a cancelled one returns; its context's error when empty
    std::optional<base::RawJson> observed;
  };
  struct Seen {
    std::vector<CreateSessionRequest> creates;  // progress left out
    std::vector<base::Error> create_ends;       // the context's Err() as each create returned
    std::vector<RestartSessionRequest> prepares;
    int restarts_running = 0;
    std::vector<base::Error> restart_ends;  // the context's Err() as each restart function returned
    std::vector<std::string> prompts, keys;
    std::vector<SessionRef> started, stopped, removed;
    std::vector<std::vector<std::string>> neighbours;
    std::vector<std::string> schema_asked;  // option IDs of SessionSchema
    int list_calls = 0;                     // SessionSchemas
  };

  explicit ScriptedSessionProvider(std::string id = "scripted")
      : StubSessionProvider(std::move(id)) {}

  template <typename F>
  void Set(F change) {
    std::lock_guard l(mu_);
    change(script_);
  }
  Seen seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  // WaitSeen waits until pred holds of what was seen; false on a hang.
  bool WaitSeen(const std::function<bool(const Seen&)>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kHold, [&] { return pred(seen_); });
  }
  void ReleaseCreates() { Open(creates_open_); }
  void ReleaseRestarts() { Open(restarts_open_); }

  // Has makes the provider report session in dir of the project.
  void Has(std::string project_id, std::string dir, domain::Session session) {
    std::lock_guard l(mu_);
    session.provider = id_;
    have_.push_back({std::move(project_id), DiscoveredSession{std::move(dir), std::move(session)}});
  }
  // State is the state the provider gives the session; empty when it has none.
  domain::SessionState State(std::string_view session_id) const {
    std::lock_guard l(mu_);
    for (const auto& [project, ds] : have_) {
      if (ds.session.id == session_id) return ds.session.state;
    }
    return {};
  }

  base::Result<bool> Available(const base::Context&) override {
    std::lock_guard l(mu_);
    return script_.available;
  }
  provider::Capabilities Capabilities() const override {
    std::lock_guard l(mu_);
    return script_.caps;
  }
  base::Result<std::vector<SessionSchemaOption>> SessionSchemas(const base::Context&,
                                                                const WorkstreamRef&) override {
    std::lock_guard l(mu_);
    ++seen_.list_calls;
    if (script_.options_err) return script_.options_err;
    return script_.options;
  }
  base::Result<base::RawJson> SessionSchema(const base::Context&, const WorkstreamRef&,
                                            std::string_view option_id) override {
    std::lock_guard l(mu_);
    seen_.schema_asked.emplace_back(option_id);
    if (script_.options_err) return script_.options_err;
    for (const SessionSchemaOption& o : script_.options) {
      if (o.id == option_id) return o.schema;
    }
    return base::Errorf("%w (%q)", ErrOptionNotOffered, option_id);
  }
  std::optional<base::RawJson> ObservedLaunchConfig(const base::Context&, const SessionRef&,
                                                    std::string_view) override {
    std::lock_guard l(mu_);
    return script_.observed;
  }

  base::Result<domain::Session> CreateSession(const base::Context& ctx,
                                              const CreateSessionRequest& request) override {
    std::vector<std::string> progress;
    {
      std::lock_guard l(mu_);
      CreateSessionRequest kept = request;
      kept.progress = nullptr;
      seen_.creates.push_back(std::move(kept));
      progress = script_.progress;
    }
    cv_.notify_all();
    for (const std::string& line : progress) {
      if (request.progress) request.progress(line);
    }
    std::unique_lock l(mu_);
    if (script_.hold_creates) ctx.WaitFor(cv_, l, kHold, [&] { return creates_open_; });
    seen_.create_ends.push_back(ctx.Err());
    cv_.notify_all();
    if (ctx.Err()) return ctx.Err();
    if (script_.create_err) return script_.create_err;
    domain::Session s;
    s.id = "sess-" + std::to_string(++made_);
    s.title = request.option_id.empty() ? "Session" : request.option_id;
    s.agent = request.option_id;
    s.provider = id_;
    s.state = domain::kStateIdle;
    have_.push_back({request.workstream.project_id, DiscoveredSession{request.working_dir, s}});
    return s;
  }
  base::Result<std::vector<DiscoveredSession>> DiscoverSessions(
      const base::Context&, const ProjectRef& project) override {
    std::lock_guard l(mu_);
    std::vector<DiscoveredSession> out;
    for (const auto& [project_id, ds] : have_) {
      if (project_id == project.id) out.push_back(ds);
    }
    return out;
  }
  // Remove, start and stop make their change and then give their scripted
  // error when it says the change was not saved (store::ErrNotSaved); any
  // other scripted error refuses the change.
  base::Error RemoveSession(const base::Context&, const SessionRef& ref) override {
    std::lock_guard l(mu_);
    seen_.removed.push_back(ref);
    cv_.notify_all();
    if (Refused(script_.remove_err)) return script_.remove_err;
    std::erase_if(have_, [&](const auto& h) { return h.second.session.id == ref.session_id; });
    return script_.remove_err;
  }
  base::Error StartSession(const base::Context&, const SessionRef& ref) override {
    std::lock_guard l(mu_);
    seen_.started.push_back(ref);
    if (Refused(script_.start_err)) return script_.start_err;
    SetStateLocked(ref.session_id, domain::kStateIdle);
    return script_.start_err;
  }
  base::Error StopSession(const base::Context&, const SessionRef& ref) override {
    std::lock_guard l(mu_);
    seen_.stopped.push_back(ref);
    if (Refused(script_.stop_err)) return script_.stop_err;
    SetStateLocked(ref.session_id, domain::kStateStopped);
    return script_.stop_err;
  }
  base::Error Prompt(const base::Context&, const SessionRef&, std::string_view text) override {
    std::lock_guard l(mu_);
    seen_.prompts.emplace_back(text);
    return {};
  }
  base::Error SendKey(const base::Context&, const SessionRef&, std::string_view key) override {
    std::lock_guard l(mu_);
    seen_.keys.emplace_back(key);
    return {};
  }
  base::Error CheckRestart(const SessionRef&, std::string_view) override {
    std::lock_guard l(mu_);
    return script_.check_err;
  }
  base::Result<RestartFunc> PrepareRestart(const base::Context&,
                                           const RestartSessionRequest& request) override {
    std::lock_guard l(mu_);
    seen_.prepares.push_back(request);
    if (script_.prepare_err) return script_.prepare_err;
    const std::string id = request.session.session_id;
    return RestartFunc([this, id](const base::Context& ctx) -> base::Error {
      std::unique_lock l(mu_);
      ++seen_.restarts_running;
      cv_.notify_all();
      if (script_.hold_restarts) ctx.WaitFor(cv_, l, kHold, [&] { return restarts_open_; });
      seen_.restart_ends.push_back(ctx.Err());
      cv_.notify_all();
      if (ctx.Err()) return script_.cancelled_err ? script_.cancelled_err : ctx.Err();
      if (script_.restart_err) return script_.restart_err;
      SetStateLocked(id, domain::kStateIdle);
      return {};
    });
  }
  base::Error ContinueRefusal(std::string_view, std::string_view,
                              const std::vector<std::string>& neighbours) override {
    std::lock_guard l(mu_);
    seen_.neighbours.push_back(neighbours);
    return script_.continue_err;
  }

 private:
  void Open(bool& gate) {
    {
      std::lock_guard l(mu_);
      gate = true;
    }
    cv_.notify_all();
  }
  static bool Refused(const base::Error& err) { return err && !base::Is(err, store::ErrNotSaved); }
  void SetStateLocked(std::string_view session_id, const domain::SessionState& state) {
    for (auto& [project, ds] : have_) {
      if (ds.session.id == session_id) ds.session.state = state;
    }
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Script script_;  // guarded by mu_
  Seen seen_;      // guarded by mu_
  std::vector<std::pair<std::string, DiscoveredSession>> have_;  // guarded by mu_; by project
  bool creates_open_ = false;                                    // guarded by mu_
  bool restarts_open_ = false;                                   // guarded by mu_
  int made_ = 0;                                                 // guarded by mu_
};

}  // namespace tv::provider::testing
