/*
 * Implements an in-memory provider: workstreams are only named and given a path under the project,
 * while sessions live in buckets keyed by working directory, all guarded by mu_. Session options
 * come from fixed JSON schemas, one merged with a sandbox group on first use, and CreateSession
 * can replay a canned build log through the progress callback, paced by the configured start-up
 * time. A single counter numbers both workstreams and sessions. Start, stop and restart only
 * change stored session state; a restart runs later through the returned function, which calls
 * NotifyChanged before and after its wait.
 */
#include "provider/fake/fake.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/format.h"
#include "base/jsonutil.h"
#include "git/git.h"
#include "pathutil/pathutil.h"
#include "provider/errors.h"
#include "provider/validate.h"
#include "provider/zorvane/sandboxschema/sandboxschema.h"

namespace tv::provider::fake {
namespace {

// The registry the script pretends to pull from.
constexpr std::string_view kRegistry = "registry.example.org";

// The first schema and the sandboxed model schema give the model a default; the other two leave it
// unset.
constexpr std::string_view kClaudeSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"model":{"type":"string","enum":["opus","sonnet","haiku"],"default":"sonnet","title":"Model"}}})";
constexpr std::string_view kCodexSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"model":{"type":"string","enum":["o3","o4-mini"],"title":"Model"}}})";
constexpr std::string_view kOpenCodeSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"model":{"type":"string","enum":["glm-4.6","kimi-k2","qwen3-coder"],"title":"Model"}}})";
constexpr std::string_view kSandboxedModelSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"model":{"type":"string","enum":["opus","sonnet"],"default":"sonnet","title":"Model"}}})";

// branch is required and must be non-empty; copyEnv defaults to false, and Create reads only
// branch.
constexpr std::string_view kCreateSchema =
    R"({"type":"object","additionalProperties":false,"required":["branch"],"properties":{"branch":{"type":"string","title":"Branch","description":"Branch to base the workstream on","minLength":1},"copyEnv":{"type":"boolean","title":"Copy .env","description":"Copy the project's .env into the workstream","default":false}}})";

constexpr std::string_view kTerminal = "terminal";
constexpr std::string_view kWebIDE = "web-ide";

base::RawJson Raw(std::string_view text) { return *base::RawJson::FromText(text); }

// Pairs a value with the name of where it came from, as one sandbox config option of the demo.
zorvane::sandboxschema::ConfigOption Option(base::Json value, std::string source) {
  return {base::RawJson::FromJson(value), std::move(source)};
}

// SandboxedSchema is the model schema with the demo's sandbox group; the
// inputs are fixed, so a refusal is a programming error.
std::string SandboxedSchema() {
  namespace ss = zorvane::sandboxschema;
  ss::Base demo;
  demo.config.options["features"] = Option(base::Json::array({"devtools", "node-dev"}), "default");
  demo.config.options["add_readonly_dirs"] =
      Option(base::Json::array({"/home/demo/shared"}), "global");
  demo.config.options["ports"] = Option(base::Json::array({"3000"}), "project");
  demo.config.options["host_config"] = Option("none", "default");
  demo.features = {
      {"devtools", "", "Core development tools (vim, htop, ripgrep, etc.)"},
      {"node-dev", "", "Node.js development tools (typescript, eslint, prettier, etc.)"},
      {"playwright-mcp", "", "Playwright browsers and MCP server for UI testing"},
  };
  // Merges the model schema with the sandbox group built from demo; merged.err is set when the two
  // cannot be combined.
  ss::Merged merged = ss::With(kSandboxedModelSchema, ss::Schema(demo));
  if (merged.err) {
    std::fprintf(stderr, "%s\n",
                 base::Sprintf("building the demo's session schema: %v", merged.err).c_str());
    std::abort();
  }
  return merged.schema;
}

// RealDir resolves an absolute folder; anything else gives "" so that it
// never matches by resolved path.
std::string RealDir(const std::string& dir) {
  // Relative or empty paths give "", which DiscoverSessions treats as no match; absolute ones go
  // to git::RealPath.
  if (dir.empty() || dir[0] != '/') return "";
  return git::RealPath(dir);
}

// Linear search by ID; the pointer stays valid because the option list is a function-local static
// that is never changed.
const SessionSchemaOption* FindOption(std::string_view id) {
  for (const SessionSchemaOption& option : SessionOptions())
    if (option.id == id) return &option;
  return nullptr;
}

}  // namespace

const std::vector<std::string>& StartupScript() {
  // Built once, on the first call, with the registry name spliced into the image lines; later
  // calls return the same vector.
  static const std::vector<std::string> script = [] {
    const std::string reg(kRegistry);
    return std::vector<std::string>{
        "#1 [internal] load build definition from Dockerfile",
        "#2 [internal] load metadata for " + reg + "/library/debian:bookworm",
        "#3 [internal] load .dockerignore",
        "#4 [base 1/6] FROM " + reg + "/library/debian:bookworm",
        "#4 sha256:9f2c0e1a resolve " + reg + "/library/debian:bookworm done",
        "#5 [base 2/6] RUN apt-get update && apt-get install -y git curl",
        "#5 DONE 11.2s",
        "#6 [base 3/6] RUN useradd -m agent",
        "#6 DONE 0.3s",
        "#7 [tool 4/6] RUN npm i -g @anthropic-ai/claude-code",
        "#7 added 1 package in 4s",
        "#7 DONE 4.1s",
        "#8 [tool 5/6] COPY entrypoint.sh /usr/local/bin/",
        "#9 [tool 6/6] RUN chmod +x /usr/local/bin/entrypoint.sh",
        "#10 exporting to image",
        "#10 exporting layers 2.6s done",
        "#10 writing image sha256:4b1d77e0 done",
        "#11 naming to " + reg + "/library/zorvane-claude:latest",
        "starting container",
    };
  }();
  return script;
}

const std::vector<SessionSchemaOption>& SessionOptions() {
  // The first call also builds the sandboxed schema, aborting the process if the merge fails.
  // ContinueRefusal takes the first entry for an empty option ID, so the order matters.
  static const std::vector<SessionSchemaOption> options = {
      {"claude", "Claude Code", Raw(kClaudeSchema)},
      {"codex", "Codex", Raw(kCodexSchema)},
      {"opencode", "OpenCode", Raw(kOpenCodeSchema)},
      {"sandboxed", "Sandboxed demo", Raw(SandboxedSchema())},
  };
  return options;
}

std::string_view CreateSchema() { return kCreateSchema; }

Provider::Provider(Config config) : config_(std::move(config)) {}

std::shared_ptr<Provider> New(Config config) {
  // A zero or negative interval is replaced by three seconds.
  if (config.sim_interval <= base::Duration::zero()) config.sim_interval = std::chrono::seconds(3);
  // The seed is moved out and cleared so the stored config keeps no second copy; its sessions go
  // into buckets instead.
  auto seed = std::move(config.seed);
  config.seed.clear();
  auto p = std::make_shared<Provider>(std::move(config));
  // BucketFor expects mu_ held, so the lock is taken even though no other thread can see p yet.
  std::lock_guard lock(p->mu_);
  for (const auto& [project_id, workstreams] : seed) {
    for (const domain::Workstream& ws : workstreams) {
      // Workstreams without a working directory or without sessions are skipped.
      if (ws.working_dir.empty() || ws.sessions.empty()) continue;
      Provider::Bucket& b = p->BucketFor(project_id, ws.working_dir);
      b.sessions.insert(b.sessions.end(), ws.sessions.begin(), ws.sessions.end());
    }
  }
  return p;
}

// Matches by working directory alone: a new bucket takes project_id, an existing one keeps the
// project_id it was made with. Buckets are held by unique_ptr, so the returned reference survives
// later push_backs onto buckets_. The caller must hold mu_.
Provider::Bucket& Provider::BucketFor(const std::string& project_id,
                                      const std::string& working_dir) {
  for (auto& b : buckets_)
    if (b->working_dir == working_dir) return *b;
  buckets_.push_back(std::make_unique<Bucket>(Bucket{project_id, working_dir, {}}));
  return *buckets_.back();
}

// Returns the first match across buckets in order; the pointer points into that bucket's session
// vector, so it holds only while mu_ is held and that vector is unchanged.
domain::Session* Provider::FindSession(std::string_view session_id) {
  for (auto& b : buckets_)
    for (domain::Session& s : b->sessions)
      if (s.id == session_id) return &s;
  return nullptr;
}

// A false result means the wait did not run to its end, which PrepareRestart turns into
// ErrRestartInterrupted. A configured hook replaces the real sleep; the default path negates
// base::SleepFor's result.
bool Provider::Sleep(const base::Context& ctx, base::Duration d) const {
  if (config_.sleep) return config_.sleep(ctx, d);
  return !base::SleepFor(ctx, d);
}

base::Result<bool> Provider::Available(const base::Context&) { return true; }

bool Provider::CanCreate(const base::Context&, const ProjectRef&) { return true; }

base::RawJson Provider::Schema(const base::Context&, const ProjectRef&) {
  return Raw(kCreateSchema);
}

base::Result<domain::Workstream> Provider::Create(const base::Context&,
                                                  const CreateRequest& request) {
  // The configuration is checked against the create schema first, so a missing or empty branch is
  // refused with the validator's error.
  if (base::Error err = ValidateConfig(kCreateSchema, request.config.text())) return err;
  if (request.on_progress) request.on_progress("Fake provider working\u2026");

  std::string branch;
  if (!request.config.empty()) {
    // The configuration passed the schema, so "branch" is a string if present.
    base::Json config = request.config.ToJson();
    if (config.is_object() && config.contains("branch") && config["branch"].is_string())
      branch = config["branch"].get<std::string>();
  }

  // on_create runs under mu_ before create_err is checked, so the hook sees every request even
  // when creation is set to fail, and a failed create does not advance the counter.
  std::lock_guard lock(mu_);
  if (config_.on_create) config_.on_create(request);
  if (config_.create_err) return config_.create_err;
  ++counter_;
  domain::Workstream ws;
  // counter_ is shared with CreateSession: with no name, the first Create gives "workstream-1" in
  // <project path>/.fake-ws-1, and a CreateSession after it gets "sess-fake-2". No bucket is made
  // here; it appears with the first session.
  ws.name = request.name.empty() ? base::Sprintf("workstream-%d", counter_) : request.name;
  ws.branch = branch;
  ws.working_dir = base::Join(request.project.path, base::Sprintf(".fake-ws-%d", counter_));
  ws.strategy_id = "worktree";
  return ws;
}

base::Error Provider::Remove(const base::Context&, const ProjectRef&,
                             const domain::Workstream& workstream, const RemoveOptions&) {
  // Drops the whole bucket for the workstream's directory and every session in it; a directory
  // with no bucket still returns no error.
  std::lock_guard lock(mu_);
  for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
    if ((*it)->working_dir == workstream.working_dir) {
      buckets_.erase(it);
      break;
    }
  }
  return {};
}

provider::Capabilities Provider::Capabilities() const {
  // Only the terminal mode is offered, the concurrency limit comes from config, and the last value
  // reports no waiting detection.
  return {{std::string(kTerminal)}, config_.max_concurrent_sessions, false};
}

base::Result<std::vector<SessionSchemaOption>> Provider::SessionSchemas(const base::Context&,
                                                                        const WorkstreamRef&) {
  return SessionOptions();
}

base::Result<domain::Session> Provider::CreateSession(const base::Context&,
                                                      const CreateSessionRequest& request) {
  // An unknown option is refused before validation; otherwise the config must pass that option's
  // own schema.
  const SessionSchemaOption* option = FindOption(request.option_id);
  if (option == nullptr) return base::Errorf("unknown session option %q", request.option_id);
  if (base::Error err = ValidateConfig(option->schema.text(), request.config.text())) return err;

  // Runs only with a positive start-up time and a progress callback: each script line is followed
  // by a pause of session_startup / kStartupLines, all before the lock is taken, so other calls
  // are not held up meanwhile.
  if (config_.session_startup > base::Duration::zero() && request.progress) {
    // The replay does not watch the context: it is bounded by the start-up time.
    const base::Duration pause = config_.session_startup / kStartupLines;
    for (const std::string& line : StartupScript()) {
      request.progress(line);
      Sleep(base::Background(), pause);
    }
  }

  // A new session starts idle with the option's label as both title and agent, in the bucket for
  // the request's working directory.
  std::lock_guard lock(mu_);
  ++counter_;
  domain::Session s;
  s.id = base::Sprintf("sess-fake-%d", counter_);
  s.title = option->label;
  s.agent = option->label;
  s.state = domain::kStateIdle;
  BucketFor(request.workstream.project_id, request.working_dir).sessions.push_back(s);
  return s;
}

// Removes the first session with that ID from whichever bucket holds it; the bucket stays even
// when it becomes empty.
base::Error Provider::RemoveSession(const base::Context&, const SessionRef& ref) {
  std::lock_guard lock(mu_);
  for (auto& b : buckets_) {
    for (auto it = b->sessions.begin(); it != b->sessions.end(); ++it) {
      if (it->id == ref.session_id) {
        b->sessions.erase(it);
        return {};
      }
    }
  }
  return base::Errorf("session %q not found", ref.session_id);
}

base::Result<OpenResult> Provider::Open(const base::Context&, const SessionRef& ref,
                                        std::string_view mode) {
  // Any mode but terminal is refused through UnsupportedOpenMode, which wraps ErrUnknownOpenMode;
  // the session must exist, but its state is not checked.
  if (mode != kTerminal) return UnsupportedOpenMode(mode);
  std::lock_guard lock(mu_);
  if (FindSession(ref.session_id) == nullptr)
    return base::Errorf("session %q not found", ref.session_id);
  return OpenResult{std::string(kTerminal), Raw("{}")};
}

base::Result<std::vector<DiscoveredSession>> Provider::DiscoverSessions(const base::Context&,
                                                                        const ProjectRef& project) {
  // Buckets are copied under the lock so that the path resolution below runs without holding mu_.
  std::vector<Bucket> buckets;
  {
    std::lock_guard lock(mu_);
    for (const auto& b : buckets_) buckets.push_back(*b);
  }
  std::optional<std::string> real_project;  // resolved once, when first needed
  std::vector<DiscoveredSession> found;
  for (const Bucket& b : buckets) {
    // A bucket belongs when its project ID matches or its directory lies within the project path
    // as written.
    bool belongs = b.project_id == project.id || (!project.path.empty() && !b.working_dir.empty() &&
                                                  pathutil::Within(b.working_dir, project.path));
    if (!belongs) {
      // Only when that fails are the paths resolved, the project path at most once per call; an
      // empty resolved path, as from a relative directory, never matches.
      if (!real_project) real_project = RealDir(project.path);
      std::string real_dir = RealDir(b.working_dir);
      belongs =
          !real_project->empty() && !real_dir.empty() && pathutil::Within(real_dir, *real_project);
    }
    if (!belongs) continue;
    // Every session of a matching bucket is reported with the bucket's directory.
    for (const domain::Session& s : b.sessions) found.push_back({b.working_dir, s});
  }
  return found;
}

base::Result<domain::Session> Provider::SessionState(const base::Context&, const SessionRef& ref) {
  std::lock_guard lock(mu_);
  if (const domain::Session* s = FindSession(ref.session_id)) return *s;
  // Wrapping ErrSessionNotFound with %w lets callers test for it with base::Is.
  return base::Errorf("%w: %q", ErrSessionNotFound, ref.session_id);
}

base::Result<OpenResult> Provider::OpenShell(const base::Context&, const SessionRef& ref) {
  std::lock_guard lock(mu_);
  if (FindSession(ref.session_id) == nullptr)
    return base::Errorf("%w: session %q is not running", ErrNoShellEnvironment, ref.session_id);
  return OpenResult{std::string(kTerminal),
                    Raw(R"({"target":"container","container":"fake","shell":"bash"})")};
}

std::vector<Link> Provider::Links(const domain::Session& session) {
  // Stopped sessions get no links; any other state gets the single web IDE link.
  if (session.state == domain::kStateStopped) return {};
  return {{std::string(kWebIDE), "Web IDE"}};
}

base::Result<std::string> Provider::LinkURL(const base::Context&, const SessionRef& ref,
                                            std::string_view link_id) {
  // Checks that the session exists, not its state; the URL ends with the session ID.
  if (link_id != kWebIDE) return base::Errorf("%w: unknown link %q", ErrNoLink, link_id);
  std::lock_guard lock(mu_);
  if (FindSession(ref.session_id) == nullptr)
    return base::Errorf("%w: session %q is not running", ErrNoLink, ref.session_id);
  return "http://127.0.0.1:3000/?fake=" + ref.session_id;
}

// Shared by StartSession and StopSession; it only stores the new state, with no transition check,
// so stopping a stopped session succeeds.
base::Error Provider::SetState(const SessionRef& ref, const domain::SessionState& state) {
  std::lock_guard lock(mu_);
  domain::Session* s = FindSession(ref.session_id);
  if (s == nullptr) return base::Errorf("session %q not found", ref.session_id);
  s->state = state;
  return {};
}

base::Error Provider::StartSession(const base::Context&, const SessionRef& ref) {
  return SetState(ref, domain::kStateRunning);
}

base::Error Provider::StopSession(const base::Context&, const SessionRef& ref) {
  return SetState(ref, domain::kStateStopped);
}

// Every restart is allowed.
base::Error Provider::CheckRestart(const SessionRef&, std::string_view) { return {}; }

base::Error Provider::ContinueRefusal(std::string_view option_id, std::string_view working_dir,
                                      const std::vector<std::string>& neighbour_option_ids) {
  // An empty ID stands for the first entry of SessionOptions, for the session and for each
  // neighbour; an unknown option never refuses. E.g. option_id "" with neighbours {"other", ""}:
  // the empty neighbour maps to the first option, equals the session's own, and ErrCannotContinue
  // is returned naming that option's label and working_dir.
  const std::string first = SessionOptions().front().id;
  std::string_view id = option_id.empty() ? std::string_view(first) : option_id;
  const SessionSchemaOption* option = FindOption(id);
  if (option == nullptr) return {};
  for (const std::string& neighbour : neighbour_option_ids) {
    std::string_view nid = neighbour.empty() ? std::string_view(first) : neighbour;
    if (nid == option->id)
      return base::Errorf(
          "%w: another %s session works in %s, and continuing may pick up its conversation; "
          "restart it fresh",
          ErrCannotContinue, option->label, working_dir);
  }
  return {};
}

base::Result<RestartFunc> Provider::PrepareRestart(const base::Context&,
                                                   const RestartSessionRequest& request) {
  // The session is copied under the lock, and its outdated settings are cleared in the copy, so a
  // re-added session comes back without them.
  domain::Session kept;
  {
    std::lock_guard lock(mu_);
    const domain::Session* s = FindSession(request.session.session_id);
    if (s == nullptr) return base::Errorf("%w: %q", ErrSessionNotFound, request.session.session_id);
    kept = *s;
  }
  kept.outdated_settings.clear();
  // self keeps the provider alive as long as the returned function is held, since the closure also
  // uses this.
  return RestartFunc([this, self = shared_from_this(), kept = std::move(kept),
                      project_id = request.session.project_id,
                      working_dir = request.working_dir](const base::Context& ctx) mutable {
    {
      std::lock_guard lock(mu_);
      // The stored session, if still present, is marked starting and its outdated settings cleared
      // before listeners are told.
      if (domain::Session* s = FindSession(kept.id)) {
        s->state = domain::kStateStarting;
        s->outdated_settings.clear();
      }
    }
    NotifyChanged();
    // Waits the configured start-up time on the caller's context; a cut-short wait or a done
    // context ends the restart with ErrRestartInterrupted.
    if (!Sleep(ctx, config_.session_startup) || ctx.Done()) return ErrRestartInterrupted;
    kept.state = domain::kStateRunning;
    {
      std::lock_guard lock(mu_);
      // If the session was removed during the wait, the kept copy, now running, is put back into
      // the bucket for the request's directory.
      if (domain::Session* s = FindSession(kept.id))
        s->state = domain::kStateRunning;
      else
        BucketFor(project_id, working_dir).sessions.push_back(kept);
    }
    NotifyChanged();
    return base::Error();
  });
}

}  // namespace tv::provider::fake
