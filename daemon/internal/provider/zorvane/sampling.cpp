// Bridge sampling and observation: each live bridged session's screen is
// dumped, classified and stored as the session's observation.

#include "provider/zorvane/sampling.h"

#include <nlohmann/json.hpp>

#include "agentspec/agentspec.h"
#include "logging/log.h"
#include "provider/zorvane/provider.h"

namespace tv::provider::zorvane {

namespace {

constexpr const char kUnreadableTerminal[] = "cannot read zorvane terminal";

const std::string& RuleSetOf(const RuleSets& agents, const std::string& tool) {
  auto it = agents.find(tool);
  return it != agents.end() ? it->second : tool;
}

// ClassifyTitle classifies a title with nothing else on screen.
detect::Result ClassifyTitle(std::string_view agent, const std::string& title) {
  sbridge::Snapshot snap;
  snap.osc_title = title;
  return hostbridge::Classify(agent, snap);
}

bool SameClassification(const detect::Result& a, const detect::Result& b) {
  return a.state == b.state && a.confident == b.confident && a.matched_rule == b.matched_rule &&
         a.skip_state_update == b.skip_state_update && a.visible_blocker == b.visible_blocker;
}

}  // namespace

base::Json ToJson(const BridgeDetail& detail) {
  base::Json out = detect::ToJson(detail.detail);
  if (!detail.read_error.empty()) out["readError"] = detail.read_error;
  return out;
}

std::string RememberBridgeTitle(std::string_view agent, const std::string& previous,
                                const std::string& current) {
  if (previous == current) return previous;
  if (previous.empty() || detect::CleanTitle(previous) != detect::CleanTitle(current)) {
    return current;
  }
  // Only a glyph without letters or digits changed (a spinner): keep the
  // stored title, so the records are not rewritten for it, unless the two
  // mean different things to the rules.
  if (SameClassification(ClassifyTitle(agent, previous), ClassifyTitle(agent, current))) {
    return previous;
  }
  return current;
}

void HostBridges::EndSample(BridgeGuard& guard) {
  std::lock_guard lock(mu);
  guard.sampling = false;
}

RuleSets Provider::DetectionAgents() const {
  RuleSets out;
  for (const auto& [tool, agent] : AgentsByTool()) out.emplace(tool, agent.DetectionID());
  return out;
}

detect::Clock::time_point Provider::SteadyNow() const {
  if (!now_) return detect::Clock::now();
  return detect::Clock::time_point(std::chrono::duration_cast<detect::Clock::duration>(
      std::chrono::nanoseconds(now_().UnixNano())));
}

void Provider::SampleBridges(const base::Context& ctx, const RuleSets& agents,
                             const std::function<bool(const Container&)>& owns,
                             bool recover_missing) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(bridges_.mu);
    // std::map iterates in byte order of the container names.
    for (const auto& [name, record] : bridges_.records) {
      if (owns(record.container)) names.push_back(name);
    }
  }
  Fanout(static_cast<int>(names.size()), kCaptureConcurrency,
         [&](int i) { SampleBridge(ctx, names[static_cast<size_t>(i)], agents, recover_missing); });
}

void Provider::SampleBridge(const base::Context& ctx, const std::string& id,
                            const RuleSets& agents, bool recover_missing) {
  std::shared_ptr<BridgeGuard> guard;
  BridgeRecord record;
  std::optional<domain::Session> observed;
  uint64_t revision = 0;
  {
    std::lock_guard lock(bridges_.mu);
    guard = bridges_.Guard(id);
    auto it = bridges_.records.find(id);
    if (it == bridges_.records.end() || bridges_.restarting.contains(id) || it->second.foreground ||
        guard->sampling) {
      return;
    }
    guard->sampling = true;
    revision = guard->revision;
    record = it->second;
    if (auto seen = bridges_.observed.find(id); seen != bridges_.observed.end()) {
      observed = seen->second;
    }
  }
  domain::Session session = observed ? std::move(*observed) : BridgeSession(record);
  const base::Time missing_at = Clock();

  sbridge::Snapshot snap;
  base::Error err;
  bool recover = false;
  if (record.state.empty()) {
    base::Result<sbridge::Snapshot> captured = CaptureSnapshot(ctx, record.Target());
    if (captured.ok()) {
      snap = std::move(*captured);
    } else {
      err = captured.error();
      if (recover_missing && base::Is(err, sbridge::ErrNotServing)) {
        Due due = RecoveryDue(*guard, revision);
        recover = due.due;
        // Until the next attempt the last recovery failure says more than
        // "not serving".
        if (!due.due && due.err) err = due.err;
      }
    }
  }

  ObserveBridge(*guard, revision, record, session, snap, err, agents);
  if (!recover) {
    bridges_.EndSample(*guard);
    return;
  }
  // The recovery owns sampling until it ends; it is bound to ctx and to the
  // provider's life.
  auto task = [this, ctx, guard, revision, record, session, missing_at,
               agents](const base::Context& life) {
    auto [bound, cancel] = base::WithCancel(ctx);
    base::OnCancel link(life, cancel);
    Recover(bound, guard, revision, record, session, missing_at, agents);
    cancel();
  };
  if (!recoveries_.Go("zrv-recover", task)) task(base::Background());
}

base::Result<sbridge::Snapshot> Provider::CaptureSnapshot(const base::Context& ctx,
                                                          const std::string& target) {
  auto [capture, cancel] = CaptureContext(ctx);
  base::Result<sbridge::Snapshot> snap = bridges_.runtime->Snapshot(capture, target);
  cancel();
  return snap;
}

void Provider::ObserveBridge(BridgeGuard& guard, uint64_t revision, BridgeRecord record,
                             domain::Session session, sbridge::Snapshot snap,
                             const base::Error& err, const RuleSets& agents) {
  const std::string id = record.container.name;
  const std::string& rule_set = RuleSetOf(agents, record.container.tool);
  const bool live = record.state.empty();
  const bool readable = live && !err && snap.error.empty();

  detect::Result result;
  if (readable) {
    if (!snap.osc_title.empty()) {
      record.last_title = RememberBridgeTitle(rule_set, record.last_title, snap.osc_title);
    } else if (ClassifyTitle(rule_set, record.last_title).state != domain::kStateRunning) {
      // Agents clear the title now and then; the remembered one stands in,
      // unless it alone would keep the session shown as working.
      snap.osc_title = record.last_title;
    }
    result = hostbridge::Classify(rule_set, snap);
    if (!result.confident && !result.skip_state_update) result.state = domain::kStateRunning;
  }
  const detect::Clock::time_point at = SteadyNow();
  const base::Duration interval = RefreshInterval();

  base::Result<RecordFile> file = RecordFile{};
  {
    std::lock_guard lock(bridges_.mu);
    auto stored = bridges_.records.find(id);
    if (stored == bridges_.records.end() || guard.revision != revision) return;

    if (!live) {
      session.state = record.state;
      session.error = record.error;
      session.observation_data = base::RawJson();
      guard.hold = detect::Hold{};
    } else if (!readable) {
      session.state = domain::kStateUnknown;
      session.error.clear();
      const std::string read_error = err ? err.message() : kUnreadableTerminal;
      session.observation_data =
          base::RawJson::FromJson(ToJson(BridgeDetail{.detail = {}, .read_error = read_error}));
    } else {
      guard.retry_at = {};
      guard.retry_delay = base::Duration{0};
      guard.retry_error = base::Error();
      // A first screen that says nothing about the state still shows the
      // agent as working rather than unknown.
      if (guard.hold.state.empty() && result.skip_state_update) {
        guard.hold.state = domain::kStateRunning;
      }
      session.state = guard.hold.Observe(rule_set, result, at, interval);
      session.error.clear();
      session.observation_data =
          base::RawJson::FromJson(ToJson(BridgeDetail{.detail = result.detail(), .read_error = ""}));
      if (result.confident) guard.attached_at = base::Time();
      session.preview = result.tail;
      if (std::string title = detect::CleanTitle(record.last_title); !title.empty()) {
        session.title = std::move(title);
      }
    }
    if (!(stored->second == record)) bridges_.SetRecord(id, record);
    bridges_.observed.insert_or_assign(id, std::move(session));
    // Encoding every record at every observation would cost a pass time
    // square in the number of sessions; the file only needs the records.
    if (bridges_.Saved()) return;
    file = bridges_.Encode();
  }
  base::Error write_err = file.ok() ? bridges_.Write(*file) : file.error();
  if (write_err) {
    logging::Warn("persisting an zorvane observation failed",
                  {{"container", id}, {"error", write_err}});
  }
}

}  // namespace tv::provider::zorvane
