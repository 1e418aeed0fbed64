/*
 * Implements the sandbox provider's session surface: capabilities and availability, per-tool
 * session schemas, creating sessions, removing them, reading their state, and discovering them for
 * a project. It also wires in the store, model catalog, spec source and watch sink. Creation
 * follows a fixed order: refuse a tool that is not offered, drop the cached base, build launch
 * options, run the container, then register a bridge record. A failed run triggers a search for
 * the container by the generated session name. Session state and removal consult
 * bridges_.restarting under bridges_.mu before the records and observed maps.
 */
#include <utility>

#include "logging/log.h"
#include "provider/helpers.h"
#include "provider/zorvane/inventory.h"
#include "provider/zorvane/provider.h"
#include "store/store.h"

namespace tv::provider::zorvane {

namespace {

// The label of kDefaultTool, offered when the tool lists no tools.
const char kDefaultToolLabel[] = "Claude";

}  // namespace

provider::Capabilities Provider::Capabilities() const {
  return provider::Capabilities{
      .open_modes = {"terminal"}, .max_concurrent_sessions = 0, .detects_waiting = false};
}

base::Result<bool> Provider::Available(const base::Context& ctx) {
  // Both the tool's CLI and the bridge runtime for kToolName must be available. The first error
  // found is returned unchanged.
  if (base::Error err = cli_->Available(ctx)) return err;
  if (base::Error err = bridges_.runtime->Available(ctx, kToolName)) return err;
  return true;
}

base::Result<std::vector<SessionSchemaOption>> Provider::SessionSchemas(const base::Context& ctx,
                                                                        const WorkstreamRef& ref) {
  base::Result<std::vector<Tool>> tools = cli_->Tools(ctx);
  // A failed or empty tool listing is not an error. A single default-tool option is offered
  // instead, and the listing error is dropped.
  if (!tools.ok() || tools->empty()) {
    return std::vector<SessionSchemaOption>{{.id = kDefaultTool,
                                             .label = kDefaultToolLabel,
                                             .schema = ListedSchema(ctx, ref, kDefaultTool)}};
  }
  // One listing of the features for the folder, before the tools ask for it.
  if (std::optional<std::string> dir = WorkingDir(ref)) (void)ZorvaneFeatures(ctx, *dir);
  // The vector is sized first so each Fanout call writes only its own slot, which needs no lock.
  // Options keep the order of the tool listing.
  std::vector<SessionSchemaOption> options(tools->size());
  const int count = static_cast<int>(tools->size());
  Fanout(count, count, [&](int i) {
    const Tool& tool = (*tools)[i];
    options[i] = SessionSchemaOption{
        .id = tool.name, .label = tool.label, .schema = ListedSchema(ctx, ref, tool.name)};
  });
  return options;
}

base::Result<domain::Session> Provider::CreateSession(const base::Context& ctx,
                                                      const CreateSessionRequest& req) {
  // An empty working directory is refused before any call to the tool.
  if (req.working_dir.empty()) {
    return base::Error::New("zorvane provider requires a working directory");
  }
  // An empty option id selects kDefaultTool.
  const std::string tool = req.option_id.empty() ? kDefaultTool : req.option_id;
  // The option comes from the request: only a tool the sandbox tool lists
  // reaches its command line.
  if (base::Error err = RefuseUnoffered(ctx, tool)) return err;
  // Validation must see the tool's answers as they are now.
  ForgetBase(req.working_dir, tool);
  base::Result<RunOpts> opts = LaunchOpts(ctx, req.working_dir, tool, req.config.text());
  if (!opts.ok()) return opts.error();
  // The session name is chosen before Run so that, if Run fails, StopUnnamed can still find the
  // container by it.
  opts->session_name = NewSessionName();
  if (req.progress) {
    // The request's callback is captured by copy, so the progress function owns its own handle to
    // it.
    opts->progress = [progress = req.progress](const std::string& line) { progress(line); };
  }
  base::Result<std::string> name = cli_->Run(ctx, req.working_dir, *opts);
  if (!name.ok()) {
    // Any container started under the session name is looked for and stopped before the error is
    // returned.
    StopUnnamed(ctx, req.working_dir, opts->session_name);
    return base::Errorf("start zorvane container: %w", name.error());
  }

  BridgeRecord record;
  // The record starts as a running background container in the request folder. Its project_dir and
  // session_name are empty, and no options are stored.
  record.container = Container{.name = *name,
                               .tool = tool,
                               .directory = req.working_dir,
                               .project_dir = "",
                               .status = "running",
                               .session_name = "",
                               .background = true,
                               .options = std::nullopt};
  if (base::Error err = RegisterBridge(ctx, record)) return err;
  return BridgeSession(record);
}

void Provider::StopUnnamed(const base::Context& ctx, const std::string& dir,
                           const std::string& session_name) {
  // The tool may have started the container before it failed or was
  // cancelled, and never said its name: no record names it and the
  // inventory never adopts our own session names, so it would run for good.
  const base::Context cleanup = base::WithoutCancel(ctx);
  base::Result<std::vector<Container>> listed = cli_->ListAllSessions(cleanup, dir);
  // A failed listing is only logged: there is no name to stop, and the caller already returns the
  // run error.
  if (!listed.ok()) {
    logging::Warn("looking for the container of a failed create failed",
                  {{"dir", dir}, {"session", session_name}, {"error", listed.error()}});
    return;
  }
  for (const Container& c : *listed) {
    // Only running containers that carry this create's session name are stopped. A failed stop is
    // logged, and the loop goes on to the rest.
    if (SessionNameOf(c) != session_name || c.status != "running") continue;
    logging::Info("stopping the container of a failed create",
                  {{"container", c.name}, {"dir", dir}});
    if (base::Error err = cli_->Stop(cleanup, c.name)) {
      logging::Warn("stopping the container of a failed create failed",
                    {{"container", c.name}, {"error", err}});
    }
  }
}

base::Error Provider::RemoveSession(const base::Context& ctx, const SessionRef& ref) {
  std::optional<RestartProjection> restart;
  {
    std::lock_guard lock(bridges_.mu);
    if (auto it = bridges_.restarting.find(ref.session_id); it != bridges_.restarting.end()) {
      restart = std::move(it->second);
      bridges_.restarting.erase(it);
    }
  }
  // A restart under a new name may already have started its container.
  if (restart && restart->Renames(ref.session_id)) ForgetRestarted(ctx, restart->target);
  return RemoveBridge(ctx, ref.session_id, true);
}

base::Result<domain::Session> Provider::SessionState(const base::Context& ctx,
                                                     const SessionRef& ref) {
  const std::string& id = ref.session_id;
  {
    std::lock_guard lock(bridges_.mu);
    auto it = bridges_.restarting.find(id);
    // A session being restarted answers with its projected session without sampling the tool.
    if (it != bridges_.restarting.end()) return it->second.session;
  }
  std::optional<BridgeRecord> record = BridgeRecordFor(id);
  if (!record) return base::Errorf("zorvane session %q not found", id);
  if (base::Error err = CheckProject(ref, *record)) return err;
  // Sampling can change or drop records, so the record is looked up again under the lock
  // afterwards, not taken from the copy above.
  SampleBridge(ctx, id, DetectionAgents(), false);

  std::lock_guard lock(bridges_.mu);
  auto rec = bridges_.records.find(id);
  if (rec == bridges_.records.end()) return base::Errorf("zorvane session %q not found", id);
  auto seen = bridges_.observed.find(id);
  // The observed session is preferred, and a session built from the record is the fallback. Either
  // way, WithOutdated is applied.
  return bridges_.WithOutdated(seen != bridges_.observed.end() ? seen->second
                                                               : BridgeSession(rec->second));
}

base::Result<std::vector<DiscoveredSession>> Provider::DiscoverSessions(
    const base::Context& ctx, const ProjectRef& project) {
  // Without a store, the project list is empty and each container is judged against no known
  // projects.
  const std::vector<domain::Project> projects =
      store_ ? store_->Projects() : std::vector<domain::Project>{};
  SampleBridges(
      ctx, DetectionAgents(),
      [&](const Container& c) { return OwnsContainerIn(projects, project, c); }, false);
  return ProjectBridges(project, projects);
}

void Provider::SetStore(std::shared_ptr<store::Store> s) { store_ = std::move(s); }

void Provider::SetModelCatalog(std::shared_ptr<const agentmodel::Catalog> c) {
  catalog_ = std::move(c);
}

void Provider::SetAgentSpecs(std::shared_ptr<const agentspec::Source> s) { specs_ = std::move(s); }

void Provider::Watch(const base::Context& ctx, std::shared_ptr<Sink> s) {
  // A null sink is ignored, and nothing starts.
  if (!s) return;
  {
    std::lock_guard lock(mu_);
    // watch_sink_ holds the shared ownership, and sink_ is the raw pointer to the same sink. Both
    // are set together under mu_.
    watch_sink_ = s;
    sink_ = s.get();
  }
  StartInventory(ctx, s);
  // The refresh interval is read through a lambda rather than once, so each read sees the current
  // RefreshInterval().
  WatchLoop(
      ctx, *s, [this] { return RefreshInterval(); }, kWatchInterval, ChangeDetector());
}

}  // namespace tv::provider::zorvane
