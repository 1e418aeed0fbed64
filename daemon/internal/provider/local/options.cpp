/*
 * Answers the local provider's questions about what it can offer: its capabilities, whether any
 * cataloged agent program can run on this host, and, for each runnable agent, a session schema
 * built from the models that agent reports. Model lists come from running the agent's own list
 * command under a timeout. They are stored per program in models_, and a failed listing is stored
 * as an empty list. Both Available and SessionSchemas read specs_ and runtime_, so with no agent
 * specs set, Available fails and SessionSchemas returns an empty list.
 */
#include <algorithm>
#include <utility>

#include "agentspec/agentspec.h"
#include "base/command.h"
#include "base/format.h"
#include "base/strings.h"
#include "logging/log.h"
#include "provider/local/internal.h"

namespace tv::provider::local {

provider::Capabilities Provider::Capabilities() const {
  return {{"terminal"}, 0, true};
}

base::Result<bool> Provider::Available(const base::Context& ctx) {
  std::vector<agentspec::Agent> agents = specs_ ? specs_->Agents() : std::vector<agentspec::Agent>{};
  if (agents.empty()) return base::Error::New("no local agent available");
  base::Error last;
  std::vector<std::string> looked_for;  // each program once, in catalog order
  // Stays true only while every failure so far was ErrNotFound; a single other error makes the
  // function return the last agent's own error instead of the summary.
  bool only_missing = true;
  for (const agentspec::Agent& a : agents) {
    last = runtime_->Available(ctx, a.binary);
    // The first agent whose program can run ends the search, so later agents are never probed.
    if (!last) return true;
    if (!base::Is(last, base::ErrNotFound)) {
      only_missing = false;
    } else if (std::find(looked_for.begin(), looked_for.end(), a.binary) == looked_for.end()) {
      // Two agents that share a program add it to the list only once. For example, agents with
      // binaries a, b, a give "a, b".
      looked_for.push_back(a.binary);
    }
  }
  // The last agent's error alone would name one program of many; a user who
  // installed another one under a different PATH needs the whole list.
  if (only_missing) {
    return base::Error::Wrap(
        base::Sprintf("no agent CLI found on the daemon's PATH (looked for %s)",
                      base::Join(looked_for, ", ")),
        last);
  }
  return last;
}

base::Result<std::vector<SessionSchemaOption>> Provider::SessionSchemas(const base::Context& ctx,
                                                                        const WorkstreamRef&) {
  std::vector<SessionSchemaOption> out;
  if (!specs_) return out;
  for (const agentspec::Agent& agent : specs_->Agents()) {
    // A non-empty error from Available means the program cannot run here, so that agent gets no
    // option at all.
    if (runtime_->Available(ctx, agent.binary)) continue;
    std::vector<std::string> models =
        agentmodel::Offered(ModelsFor(ctx, agent), catalog_.get(), agent.id);
    SessionSchemaOption option{agent.id, agent.display, {}};
    // If there is no schema, or its text is not valid JSON, the option is still listed with an
    // empty schema.
    if (std::optional<std::string> schema = agentspec::Schema(agent, models, agentspec::Host)) {
      if (base::Result<base::RawJson> raw = base::RawJson::FromText(*schema); raw.ok())
        option.schema = *raw;
    }
    out.push_back(std::move(option));
  }
  return out;
}

std::vector<std::string> Provider::ModelsFor(const base::Context& ctx,
                                             const agentspec::Agent& agent) {
  const std::vector<std::string> argv = agentspec::ListModelsArgv(agent);
  if (argv.empty()) return {};
  auto now = [this] { return model_now_ ? model_now_() : agentmodel::Cache::Clock::now(); };
  // The cache is keyed by binary, not agent id, so agents sharing a program share one model list.
  if (agentmodel::Cache::List cached = models_.Get(agent.binary, now())) return *cached;
  auto [lctx, cancel] = base::WithTimeout(ctx, kModelListTimeout);
  base::Result<std::string> output = runtime_->Output(lctx, argv);
  // Cancelling right after the call releases the timeout, whether the call succeeded or not.
  cancel();
  if (!output.ok()) {
    logging::Debug("listing an agent's models failed; offering free text instead",
                   {{"agent", agent.binary}, {"error", output.error()}});
    // An empty list is stored under the same key as a success would be, so callers are offered
    // free text instead.
    models_.Put(agent.binary, now(), {});
    return {};
  }
  std::vector<std::string> models = agentmodel::ParseList(*output);
  models_.Put(agent.binary, now(), models);
  return models;
}

}  // namespace tv::provider::local
