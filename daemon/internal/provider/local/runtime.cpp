/*
 * HostRuntime hands each call shown here straight to its wrapped rt_ and returns rt_'s answer
 * unchanged. Runtime adds a default ReadMany that builds a batch read out of single State calls.
 */
#include "provider/local/internal.h"

namespace tv::provider::local {

base::Result<std::string> HostRuntime::Output(const base::Context& ctx,
                                              const std::vector<std::string>& argv) {
  return rt_.Output(ctx, argv);
}
base::Error HostRuntime::Probe(const base::Context& ctx, const std::string& target) {
  return rt_.Probe(ctx, target);
}
base::Error HostRuntime::Start(const base::Context& ctx, const std::string& target,
                               const std::string& dir, const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env) {
  return rt_.Start(ctx, target, dir, argv, env);
}
base::Result<detect::Result> HostRuntime::State(const base::Context& ctx,
                                                const std::string& rule_set_id,
                                                const std::string& target) {
  return rt_.State(ctx, rule_set_id, target);
}
// The batch is answered one State call at a time, in request order, so the result lines up index
// for index with requests. A failed read becomes an error in its own slot and does not fail the
// other entries. Each good answer is wrapped as a Reading holding the detected state and false.
std::vector<base::Result<hostbridge::Reading>> Runtime::ReadMany(
    const base::Context& ctx, const std::vector<hostbridge::ReadRequest>& requests) {
  std::vector<base::Result<hostbridge::Reading>> out;
  out.reserve(requests.size());
  for (const hostbridge::ReadRequest& r : requests) {
    // The request's agent field is what goes in as State's rule set id.
    base::Result<detect::Result> state = State(ctx, r.agent, r.target);
    out.push_back(state.ok() ? base::Result<hostbridge::Reading>(hostbridge::Reading{*state, false})
                             : base::Result<hostbridge::Reading>(state.error()));
  }
  return out;
}
// Here the whole batch goes to rt_ instead of through the per-request default above.
std::vector<base::Result<hostbridge::Reading>> HostRuntime::ReadMany(
    const base::Context& ctx, const std::vector<hostbridge::ReadRequest>& requests) {
  return rt_.ReadMany(ctx, requests);
}
std::vector<std::string> HostRuntime::AttachCommandAt(const std::string& location) {
  return rt_.AttachCommandAt(location);
}
base::Error HostRuntime::StopAt(const base::Context& ctx, const std::string& location) {
  return rt_.StopAt(ctx, location);
}
std::optional<sbridge::Exit> HostRuntime::LastExit(const std::string& target,
                                                   const std::string& sock) {
  return rt_.LastExit(target, sock);
}

}  // namespace tv::provider::local
