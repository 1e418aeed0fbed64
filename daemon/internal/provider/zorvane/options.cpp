/*
 * Builds the option schemas offered for new sessions and turns a chosen configuration into launch
 * options. The sandbox base (features per directory, config per directory and tool) comes from the
 * tool's CLI through the bases_ caches, and ForgetBase clears both entries. SessionSchemaOf merges
 * the agent spec's schema, including any discovered models, with a sandbox group. LaunchOpts
 * checks a chosen config's directories and validates it against that sandbox schema before turning
 * it into CLI flags, tool arguments and environment. Model lists come from running a listing
 * command in one of the project's running containers, and results are cached in models_.
 */
#include "provider/zorvane/options.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "agentspec/agentspec.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "logging/logging.h"
#include "pathutil/pathutil.h"
#include "provider/errors.h"
#include "provider/validate.h"
#include "provider/zorvane/inventory.h"
#include "provider/zorvane/provider.h"
#include "store/store.h"

namespace tv::provider::zorvane {

// Used as the sandbox group when the base cannot be fetched. Its properties are empty, so the
// session offers no container fields.
const char kUnavailableSandboxSchema[] =
    R"j({"type":"object","title":"Container (Zorvane did not report its settings)",)j"
    R"j("description":"Zorvane did not report its container settings, so this session starts )j"
    R"j(with Zorvane's own.","properties":{}})j";

std::string RestartTool(std::string_view option_id) {
  // An empty option id means the default tool.
  return option_id.empty() ? kDefaultTool : std::string(option_id);
}

namespace {

// IsDir follows symbolic links. A path holding a NUL byte names no folder:
// stat would see only its head, and the tool could not be given it.
bool IsDir(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> RealPath(const std::string& path) {
  std::error_code ec;
  // canonical needs the path to exist and resolves symbolic links; a missing path gives nullopt.
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return p.string();
}

}  // namespace

// ---------------------------------------------------------------------------
// The tool's answers.

base::Result<ResolvedConfig> Provider::ZorvaneConfig(const base::Context& ctx,
                                                     const std::string& dir,
                                                     const std::string& tool) {
  // Looked up in bases_.configs under ConfigKey(dir, tool), with a CLI config call (no extra
  // options) as the loader.
  return bases_.configs.Get(ctx, SandboxBases::ConfigKey(dir, tool),
                            [&](const base::Context& c) { return cli_->Config(c, dir, tool, {}); });
}

base::Result<std::vector<sandboxschema::Feature>> Provider::ZorvaneFeatures(
    const base::Context& ctx, const std::string& dir) {
  return bases_.features.Get(ctx, dir,
                             [&](const base::Context& c) { return cli_->Features(c, dir); });
}

base::Result<sandboxschema::Base> Provider::SandboxBase(const base::Context& ctx,
                                                        const std::string& dir,
                                                        const std::string& tool) {
  // Features are fetched first; if that fails, the config is never requested.
  base::Result<std::vector<sandboxschema::Feature>> features = ZorvaneFeatures(ctx, dir);
  if (!features.ok()) return features.error();
  base::Result<ResolvedConfig> config = ZorvaneConfig(ctx, dir, tool);
  if (!config.ok()) return config.error();
  return sandboxschema::Base{.config = config->options, .features = std::move(*features)};
}

void Provider::ForgetBase(const std::string& dir, const std::string& tool) {
  bases_.configs.Forget(SandboxBases::ConfigKey(dir, tool));
  bases_.features.Forget(dir);
}

// Returns nullopt when there is no record, the record has no options, the base cannot be fetched
// (logged at debug), or the rebuilt config does not parse as JSON. The tool is taken from
// option_id through RestartTool, not from the container.
std::optional<base::RawJson> Provider::ObservedLaunchConfig(const base::Context& ctx,
                                                            const SessionRef& ref,
                                                            std::string_view option_id) {
  std::optional<BridgeRecord> record = BridgeRecordFor(ref.session_id);
  if (!record || !record->container.options) return std::nullopt;
  base::Result<sandboxschema::Base> base =
      SandboxBase(ctx, record->container.directory, RestartTool(option_id));
  if (!base.ok()) {
    logging::Debug("cannot tell what a session was started with: Zorvane did not report its settings",
                   {{"session", ref.session_id}, {"error", base.error()}});
    return std::nullopt;
  }
  base::Result<base::RawJson> raw = base::RawJson::FromText(
      SandboxChoiceFromOptions(*record->container.options, base->config).Config());
  if (!raw.ok()) return std::nullopt;
  return std::move(*raw);
}

// ---------------------------------------------------------------------------
// Option schemas.

std::map<std::string, agentspec::Agent> Provider::AgentsByTool() const {
  std::map<std::string, agentspec::Agent> out;
  // Without specs_, no tool has an agent, so schemas and delivered arguments carry no agent part.
  if (!specs_) return out;
  for (agentspec::Agent& agent : specs_->Agents()) {
    std::string tool = agent.ZorvaneToolName();
    out.emplace(std::move(tool), std::move(agent));  // the first one naming a tool wins
  }
  return out;
}

base::Error Provider::RefuseUnoffered(const base::Context& ctx, std::string_view tool) {
  base::Result<std::vector<Tool>> tools = cli_->Tools(ctx);
  if (!tools.ok()) {
    return base::Errorf("%w: could not list Zorvane's tools; try again (%v)",
                        ErrProviderUnavailable, tools.error());
  }
  // If the tool lists no tools at all, only kDefaultTool counts as offered; any other name is
  // refused.
  bool offered = tools->empty() && tool == kDefaultTool;
  for (const Tool& t : *tools) offered = offered || t.name == tool;
  if (!offered) return base::Errorf("%w (%q)", ErrOptionNotOffered, tool);
  return {};
}

base::Result<base::RawJson> Provider::SessionSchema(const base::Context& ctx,
                                                    const WorkstreamRef& ref,
                                                    std::string_view tool) {
  // The strict path: an unoffered tool or a sandbox failure is returned as an error. ListedSchema
  // below logs the failure and still offers what it has.
  if (base::Error err = RefuseUnoffered(ctx, tool)) return err;
  Schema s = SessionSchemaOf(ctx, ref, std::string(tool));
  if (s.err) return s.err;
  // An empty schema comes back as an empty RawJson rather than as a parse error.
  if (s.schema.empty()) return base::RawJson();
  return base::RawJson::FromText(s.schema);
}

base::RawJson Provider::ListedSchema(const base::Context& ctx, const WorkstreamRef& ref,
                                     const std::string& tool) {
  Schema s = SessionSchemaOf(ctx, ref, tool);
  if (s.err) {
    logging::Debug("offering the session without sandbox settings",
                   {{"tool", tool}, {"error", s.err}});
  }
  if (s.schema.empty()) return base::RawJson();
  base::Result<base::RawJson> raw = base::RawJson::FromText(s.schema);
  // A schema that fails to parse is offered as empty.
  return raw.ok() ? *raw : base::RawJson();
}

// The agent part is included only when the tool has a spec. Without a working directory the schema
// has no sandbox group. When the base fails, the placeholder group is merged in and the error is
// returned next to the schema, so each caller can decide whether to fail.
Provider::Schema Provider::SessionSchemaOf(const base::Context& ctx, const WorkstreamRef& ref,
                                           const std::string& tool) {
  std::string schema;
  std::map<std::string, agentspec::Agent> agents = AgentsByTool();
  if (auto it = agents.find(tool); it != agents.end()) {
    std::vector<std::string> models = OfferedModels(ctx, ref.project_id, it->second);
    schema = agentspec::Schema(it->second, models, agentspec::Appended).value_or("");
  }
  std::optional<std::string> dir = WorkingDir(ref);
  if (!dir) return {.schema = schema, .err = {}};
  base::Result<sandboxschema::Base> base = SandboxBase(ctx, *dir, tool);
  if (!base.ok()) {
    return {.schema = WithSandbox(schema, kUnavailableSandboxSchema),
            .err = base::Errorf("Zorvane did not report its container settings: %w", base.error())};
  }
  return {.schema = WithSandbox(schema, sandboxschema::Schema(*base)), .err = {}};
}

std::string WithSandbox(std::string_view schema, std::string_view group) {
  sandboxschema::Merged merged = sandboxschema::With(schema, group);
  if (merged.err) {
    logging::Warn("offering a session schema without sandbox settings", {{"error", merged.err}});
    // A failed merge logs a warning and keeps the schema without the group.
    return std::string(schema);
  }
  return merged.schema;
}

std::optional<std::string> Provider::WorkingDir(const WorkstreamRef& ref) const {
  if (store_) {
    base::Result<domain::Workstream> ws = store_->Workstream(ref.project_id, ref.workstream_id);
    // A workstream's own non-empty working_dir wins; otherwise the project's path is used.
    if (ws.ok() && !ws->working_dir.empty()) return ws->working_dir;
  }
  return ProjectPath(ref.project_id);
}

// ---------------------------------------------------------------------------
// Launch options.

base::Result<RunOpts> Provider::LaunchOpts(const base::Context& ctx, const std::string& dir,
                                           const std::string& tool, const std::string& config) {
  // The name follows "--tool" on the tool's command line, where "--name=x"
  // would be read as a flag of its own.
  if (tool.starts_with('-')) return base::Errorf("%w (%q)", ErrOptionNotOffered, tool);
  // A tool with no agent spec gets no extra arguments or environment.
  auto [args, env] = Deliver(tool, config);
  // A sandbox error aborts the launch, so no options are built from an invalid config.
  base::Result<std::vector<std::string>> flags = SandboxFlagsFor(ctx, dir, tool, config);
  if (!flags.ok()) return flags.error();
  RunOpts opts;
  opts.tool = tool;
  opts.background = true;
  opts.tool_args = std::move(args);
  opts.env = std::move(env);
  // Lists the working directory only when it sits strictly inside the workstreams root.
  opts.sensitive_dirs = SensitiveDirsFor(dir);
  opts.extra_flags = std::move(*flags);
  return opts;
}

std::pair<std::vector<std::string>, std::map<std::string, std::string>> Provider::Deliver(
    const std::string& tool, const std::string& config) const {
  std::map<std::string, agentspec::Agent> agents = AgentsByTool();
  auto it = agents.find(tool);
  if (it == agents.end()) return {};
  // The model is read from the config, so the delivered command uses the model the user picked.
  agentspec::Launch launch{.model = agentspec::ModelOf(it->second, config), .config = config};
  agentspec::Command cmd = agentspec::Deliver(it->second, launch, agentspec::Appended);
  // An agent command with no environment gives an empty map.
  return {std::move(cmd.args), cmd.env.value_or(std::map<std::string, std::string>{})};
}

base::Result<std::vector<std::string>> Provider::SandboxFlagsFor(const base::Context& ctx,
                                                                 const std::string& dir,
                                                                 const std::string& tool,
                                                                 const std::string& config) {
  std::optional<SandboxChoice> choice = SandboxOf(config);
  // Without a choice the tool's own settings apply: no need to ask it.
  if (!choice || choice->IsEmpty()) return std::vector<std::string>{};
  // Directories are checked before the base is fetched, so a bad path is reported without a CLI
  // call.
  if (base::Error err = CheckDirs(choice->dirs, dir)) return err;
  base::Result<sandboxschema::Base> base = SandboxBase(ctx, dir, tool);
  if (!base.ok()) {
    return base::Errorf(
        "%w: Zorvane did not report its container settings, so the session's own cannot be "
        "applied; try again (%v)",
        ErrProviderUnavailable, base.error());
  }
  // Wrapping the sandbox schema under "zorvane" lets the whole config validate, and its error
  // paths match the "/zorvane/dirs/N/path" pointers used by CheckDirs.
  const std::string schema = R"({"type":"object","properties":{"zorvane":)" +
                             sandboxschema::Schema(*base) + "}}";
  if (base::Error err = ValidateConfig(schema, config)) return err;
  return SandboxFlags(*choice, *base);
}

base::Error CheckDirs(const std::vector<sandboxschema::Dir>& dirs, const std::string& working_dir) {
  FieldMap fields;
  // Each bad entry gets its own field: if dirs[1] is missing, the key is "/zorvane/dirs/1/path".
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string path = ResolveDir(base::TrimSpace(dirs[i].path), working_dir);
    if (!IsDir(path)) {
      fields[base::Sprintf("/%s/dirs/%d/path", "zorvane", i)] = "is not a directory on this machine";
    }
  }
  if (fields.empty()) return base::Error();
  return NewValidationError("configuration is invalid", std::move(fields));
}

// "~" becomes the home directory and "~/src" becomes home/src. A relative "data" with working
// directory /w becomes /w/data, and absolute paths pass through unchanged. If the home directory
// cannot be found, "~/x" is treated as relative and joined to the working directory.
std::string ResolveDir(std::string_view path, const std::string& working_dir) {
  std::string out(path);
  if (base::Result<std::string> home = base::HomeDir(); home.ok()) {
    if (path == "~") {
      out = *home;
    } else if (path.starts_with("~/")) {
      out = base::Join(*home, path.substr(2));
    }
  }
  if (out.starts_with("/")) return out;
  return base::Join(working_dir, out);
}

std::vector<std::string> Provider::SensitiveDirsFor(const std::string& working_dir) const {
  if (!workstreams_root_) return {};
  base::Result<std::string> root = workstreams_root_();
  // No root function, a root that cannot be read, or a directory outside it all give no sensitive
  // dirs.
  if (!root.ok() || !StrictlyInside(*root, working_dir)) return {};
  return {working_dir};
}

bool StrictlyInside(const std::string& root, const std::string& dir) {
  std::optional<std::string> r = RealPath(root);
  std::optional<std::string> d = RealPath(dir);
  // Both sides are canonicalised first. A missing path, or a directory equal to the root itself,
  // is not strictly inside.
  if (!r || !d || *r == *d) return false;
  return pathutil::Within(*d, *r);
}

// ---------------------------------------------------------------------------
// Model discovery.

base::Clock::time_point Provider::Ticks() const { return ticks_ ? ticks_() : base::Clock::now(); }

std::vector<std::string> Provider::OfferedModels(const base::Context& ctx,
                                                 const std::string& project_id,
                                                 const agentspec::Agent& agent) {
  return agentmodel::Offered(DiscoverModels(ctx, project_id, agent), catalog_.get(), agent.id);
}

// The cache is checked before any CLI call. A failed listing, no owned running container, or an
// agent with no listing command returns an empty list without touching the cache.
std::vector<std::string> Provider::DiscoverModels(const base::Context& ctx,
                                                  const std::string& project_id,
                                                  const agentspec::Agent& agent) {
  const std::vector<std::string> argv = agentspec::ListModelsArgv(agent);
  if (argv.empty()) return {};
  const std::string tool = agent.ZorvaneToolName();
  // NUL separators keep fields from running together: project "p" with agent "ab" cannot share a
  // key with project "pa" and agent "b".
  std::string key = project_id + '\0' + agent.id + '\0' + tool;
  for (const std::string& arg : argv) key += '\0' + arg;
  if (agentmodel::Cache::List cached = models_.Get(key, Ticks())) return *cached;

  std::optional<std::string> dir = ProjectPath(project_id);
  if (!dir) return {};
  base::Result<std::vector<Container>> listed = cli_->ListSessions(ctx, *dir);
  if (!listed.ok()) return {};
  std::vector<Container> kept;
  const std::vector<domain::Project> projects = store_->Projects();
  for (const Container& c : *listed) {
    // Only containers this project owns are kept, so another project's container in the same
    // folder is never asked.
    if (OwnsContainerIn(projects, ProjectRef{.id = project_id, .path = *dir}, c)) kept.push_back(c);
  }
  std::optional<Container> target = RunningContainerFor(kept, tool);
  if (!target) return {};

  auto [limited, cancel] = base::WithTimeout(ctx, kModelListTimeout);
  base::Result<std::string> out = cli_->ExecOutput(limited, *dir, target->session_name, tool, argv);
  // The timeout's context is cancelled as soon as the call returns.
  cancel();
  if (!out.ok()) {
    logging::Debug("asking a container for its models failed; offering the field without a list",
                   {{"tool", agent.id}, {"container", target->name}, {"error", out.error()}});
    // A failed exec caches an empty list, so lookups served from the cache do not run the command
    // again.
    models_.Put(key, Ticks(), {});
    return {};
  }
  std::vector<std::string> found = agentmodel::ParseList(*out);
  models_.Put(key, Ticks(), found);
  return found;
}

// Returns the first container with exactly this tool whose status contains "running" in any case,
// such as "Running (2m)".
std::optional<Container> RunningContainerFor(const std::vector<Container>& containers,
                                             std::string_view tool) {
  for (const Container& c : containers) {
    if (c.tool == tool && base::ToLower(c.status).find("running") != std::string::npos) return c;
  }
  return std::nullopt;
}

}  // namespace tv::provider::zorvane
