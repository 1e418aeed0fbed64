#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonutil.h"
#include "base/result.h"
#include "base/time.h"
#include "domain/domain.h"

namespace tv::store {
class Store;
}
namespace tv::settings {
class Store;
}
namespace tv::agentspec {
class Source;
}
namespace tv::agentmodel {
class Catalog;
}

// Package provider is the contract between the daemon and the things that
// make workstreams (folders, worktrees, copies) and sessions (agent programs):
// two required interfaces, a set of optional capabilities found at run time
// with dynamic_cast on the shared provider, the records that cross them, the
// registry, shared helpers and launch-configuration validation.
namespace tv::provider {

// ---------------------------------------------------------------------------
// References: identify things, carry no state.

struct ProjectRef {
  std::string id;
  std::string path;  // the project folder
  bool git_backed = false;
  // True when some workstream already works in the project folder; only the
  // list of providers offered for a project fills it.
  bool folder_taken = false;
  bool operator==(const ProjectRef&) const = default;
};

struct WorkstreamRef {
  std::string project_id;
  std::string workstream_id;
  bool operator==(const WorkstreamRef&) const = default;
};

struct SessionRef {
  std::string project_id;
  std::string workstream_id;
  std::string session_id;
  bool operator==(const SessionRef&) const = default;
};

// ---------------------------------------------------------------------------
// Requests.

struct CreateRequest {
  ProjectRef project;
  std::string name;  // the wanted workstream name, may be empty
  // True when another workstream of the project already uses the name.
  std::function<bool(std::string_view name)> name_taken;
  // The name of the workstream already working in dir, "" when none; may be empty.
  std::function<std::string(std::string_view dir)> working_dir_user;
  base::RawJson config;  // the create configuration as the user gave it
  // Sets the status message of the workstream being created; may be empty.
  std::function<void(std::string_view message)> on_progress;
  // Hands over a release function that the framework calls once the new
  // workstream is stored and reconciled; may be empty.
  std::function<void(std::function<void()> release)> hold_claim;
};

// CreateInput is the API's request to create or draft a workstream. An empty
// provider_id means the core workstream provider "core".
struct CreateInput {
  std::string project_id;
  std::string provider_id;
  std::string name;
  base::RawJson config;
};

struct CreateSessionRequest {
  WorkstreamRef workstream;
  std::string working_dir;
  std::string option_id;
  base::RawJson config;
  // Start-up progress lines (a StartupSink's Line); may be empty.
  std::function<void(std::string_view line)> progress;
};

// CreateSessionInput is the API's new-session request.
struct CreateSessionInput {
  std::string project_id;
  std::string workstream_id;
  std::string provider_id;
  std::string option_id;
  base::RawJson config;
};

// RestartSessionInput is the API's restart request: an absent config replays
// the session's target launch configuration.
struct RestartSessionInput {
  SessionRef session;
  base::RawJson config;
  bool fresh = false;  // start a fresh conversation instead of continuing
};

struct RestartSessionRequest {
  SessionRef session;
  std::string working_dir;
  std::string option_id;
  base::RawJson config;
  bool fresh = false;  // start a fresh conversation instead of continuing
};

struct RemoveOptions {
  bool keep_files = false;
  bool force = false;
};

// ---------------------------------------------------------------------------
// Results. Records sent to clients have ToJson (keys in declaration order)
// and FromJson.

struct OpenResult {
  std::string mode;    // "mode"
  base::RawJson data;  // "data": a small object that depends on the mode
  bool operator==(const OpenResult&) const = default;
};

struct Capabilities {
  std::vector<std::string> open_modes;  // "openModes"
  int max_concurrent_sessions = 0;      // "maxConcurrentSessions"; 0 or less: no limit
  bool detects_waiting = false;         // "detectsWaiting"
  bool operator==(const Capabilities&) const = default;
};

// Link is offered as the open mode "link:" followed by its ID.
struct Link {
  std::string id;
  std::string label;
  bool operator==(const Link&) const = default;
};

struct DiscoveredSession {
  std::string working_dir;  // the folder the session works in
  domain::Session session;
};

// Folder is one linked worktree a folder surveyor lists.
struct Folder {
  std::string path;
  std::string branch;
  bool missing = false;
  bool gone = false;
  bool operator==(const Folder&) const = default;
};

struct Survey {
  std::vector<domain::UntrackedWorktree> untracked;  // folders no workstream owns
  std::vector<std::string> vanished;                 // workstream IDs whose folders are gone
};

struct Draft {
  std::string name;                           // "name"
  std::map<std::string, std::string> config;  // "config"
  bool operator==(const Draft&) const = default;
};

// SessionSchemaOption is one kind of session a provider can start, with the
// JSON Schema of its launch settings.
struct SessionSchemaOption {
  std::string id;        // "id"
  std::string label;     // "label"
  base::RawJson schema;  // "schema"
  bool operator==(const SessionSchemaOption&) const = default;
};

struct SessionProviderSchemas {
  std::string provider_id;                   // "providerId"
  std::string label;                         // "label"
  std::vector<SessionSchemaOption> options;  // "options"
  bool operator==(const SessionProviderSchemas&) const = default;
};

// RestartSettings is a session's launch configuration as a restart would
// use it; the configuration's keys stand at the top level of the object.
struct RestartSettings {
  domain::LaunchConfig launch;   // "providerId", "optionId", "config"
  base::RawJson schema;          // "schema"; null when empty
  std::string continue_refusal;  // "continueRefusal", left out when empty
};

struct NoteResult {
  std::string path;      // "path"
  bool created = false;  // "created"
  bool operator==(const NoteResult&) const = default;
};

inline constexpr std::string_view kStatusAvailable = "available";
inline constexpr std::string_view kStatusUnavailable = "unavailable";

struct ProviderStatus {
  std::string state;   // "state": "available" or "unavailable"
  std::string reason;  // "reason", left out when empty
  bool operator==(const ProviderStatus&) const = default;
};

// DescribedCaps writes the Capabilities fields at the top level, then the
// four flags.
struct DescribedCaps {
  Capabilities capabilities;
  bool start_stop = false;          // "startStop"
  bool one_off_prompt = false;      // "oneOffPrompt"
  bool session_start_stop = false;  // "sessionStartStop"
  bool session_restart = false;     // "sessionRestart"
  bool operator==(const DescribedCaps&) const = default;
};

struct ProviderDescriptor {
  std::string id;                   // "id"
  std::string label;                // "label"
  ProviderStatus status;            // "status"
  DescribedCaps capabilities;       // "capabilities"
  base::RawJson workstream_schema;  // "workstreamSchema", left out when empty
  bool operator==(const ProviderDescriptor&) const = default;
};

struct BusySession {
  std::string id;              // "id"
  std::string title;           // "title"
  domain::SessionState state;  // "state"
  bool operator==(const BusySession&) const = default;
};

base::Json ToJson(const OpenResult& r);
base::Json ToJson(const Capabilities& c);
base::Json ToJson(const Link& l);
base::Json ToJson(const Draft& d);
base::Json ToJson(const SessionSchemaOption& o);
base::Json ToJson(const SessionProviderSchemas& s);
base::Json ToJson(const RestartSettings& s);
base::Json ToJson(const NoteResult& n);
base::Json ToJson(const ProviderStatus& s);
base::Json ToJson(const DescribedCaps& c);
base::Json ToJson(const ProviderDescriptor& d);
base::Json ToJson(const BusySession& b);

base::Result<OpenResult> OpenResultFromJson(const base::Json& j);
base::Result<Capabilities> CapabilitiesFromJson(const base::Json& j);
base::Result<Draft> DraftFromJson(const base::Json& j);
base::Result<SessionSchemaOption> SessionSchemaOptionFromJson(const base::Json& j);
base::Result<SessionProviderSchemas> SessionProviderSchemasFromJson(const base::Json& j);
base::Result<RestartSettings> RestartSettingsFromJson(const base::Json& j);
base::Result<NoteResult> NoteResultFromJson(const base::Json& j);
base::Result<ProviderStatus> ProviderStatusFromJson(const base::Json& j);
base::Result<DescribedCaps> DescribedCapsFromJson(const base::Json& j);
base::Result<ProviderDescriptor> ProviderDescriptorFromJson(const base::Json& j);
base::Result<BusySession> BusySessionFromJson(const base::Json& j);

// IsStartingPlaceholder: the session is still being created (its ID begins
// with "starting-").
bool IsStartingPlaceholder(const domain::Session& session);

// ---------------------------------------------------------------------------
// The two required interfaces. Every method may be called from several
// threads at once; providers guard their own state.

class WorkstreamProvider {
 public:
  virtual ~WorkstreamProvider() = default;
  // False or an error: creates answer ErrProviderUnavailable and the
  // provider is not offered.
  virtual base::Result<bool> Available(const base::Context& ctx) = 0;
  // False: creates answer ErrCannotCreate and the provider is not offered.
  virtual bool CanCreate(const base::Context& ctx, const ProjectRef& project) = 0;
  // Create makes the workstream and returns its record; the framework then
  // gives it a fresh ID and stamps the provider's ID.
  virtual base::Result<domain::Workstream> Create(const base::Context& ctx,
                                                  const CreateRequest& request) = 0;
  virtual std::string ID() const = 0;  // unique, non-empty
  virtual std::string Label() const = 0;
  // Remove undoes what Create made; also called with both options false to
  // discard a workstream that could not be stored.
  virtual base::Error Remove(const base::Context& ctx, const ProjectRef& project,
                             const domain::Workstream& workstream,
                             const RemoveOptions& options) = 0;
  // Schema is the JSON Schema of the create configuration for the project.
  virtual base::RawJson Schema(const base::Context& ctx, const ProjectRef& project) = 0;
};

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  // An error keeps the provider's last known sessions in a pass; false
  // counts as an answer with no sessions.
  virtual base::Result<bool> Available(const base::Context& ctx) = 0;
  virtual provider::Capabilities Capabilities() const = 0;
  // CreateSession starts the session; request.progress may be called any
  // number of times before it returns.
  virtual base::Result<domain::Session> CreateSession(const base::Context& ctx,
                                                      const CreateSessionRequest& request) = 0;
  // DiscoverSessions gives every session the provider has for the project.
  virtual base::Result<std::vector<DiscoveredSession>> DiscoverSessions(
      const base::Context& ctx, const ProjectRef& project) = 0;
  virtual std::string ID() const = 0;
  virtual std::string Label() const = 0;
  virtual base::Result<OpenResult> Open(const base::Context& ctx, const SessionRef& ref,
                                        std::string_view mode) = 0;
  // RemoveSession stops the session and forgets it.
  virtual base::Error RemoveSession(const base::Context& ctx, const SessionRef& ref) = 0;
  virtual base::Result<std::vector<SessionSchemaOption>> SessionSchemas(
      const base::Context& ctx, const WorkstreamRef& workstream) = 0;
  // Nothing in the framework calls SessionState.
  virtual base::Result<domain::Session> SessionState(const base::Context& ctx,
                                                     const SessionRef& ref) = 0;
};

using WorkstreamProviderPtr = std::shared_ptr<WorkstreamProvider>;
using SessionProviderPtr = std::shared_ptr<SessionProvider>;

// SessionFactory makes one session provider at start-up; a null provider
// with no error is skipped.
using SessionFactory = std::function<base::Result<SessionProviderPtr>()>;
// RestartFunc is a prepared restart, run in the background.
using RestartFunc = std::function<base::Error(const base::Context& ctx)>;

// Sink is told when a watching provider's sessions changed. Changed never
// blocks and may be called from any thread, under the provider's own locks.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Changed() = 0;
};

// CommandRunner starts an open-with command in a folder.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual base::Error Start(const base::Context& ctx, std::string_view dir,
                            std::string_view command) = 0;
};

// ---------------------------------------------------------------------------
// Optional capabilities: a provider class also derives from those it has;
// the framework tests for them with std::dynamic_pointer_cast.

class SettingsAware {
 public:
  virtual ~SettingsAware() = default;
  virtual void SetSettings(std::shared_ptr<settings::Store> settings) = 0;
};

class StoreAware {
 public:
  virtual ~StoreAware() = default;
  virtual void SetStore(std::shared_ptr<store::Store> store) = 0;
};

class AgentSpecAware {
 public:
  virtual ~AgentSpecAware() = default;
  virtual void SetAgentSpecs(std::shared_ptr<const agentspec::Source> source) = 0;
};

class ModelCatalogAware {
 public:
  virtual ~ModelCatalogAware() = default;
  virtual void SetModelCatalog(std::shared_ptr<const agentmodel::Catalog> catalog) = 0;
};

// Prompter sends one-off prompts and named keys ("oneOffPrompt").
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual base::Error Prompt(const base::Context& ctx, const SessionRef& ref,
                             std::string_view text) = 0;
  virtual base::Error SendKey(const base::Context& ctx, const SessionRef& ref,
                              std::string_view key) = 0;
};

// SessionStartStopper starts and stops sessions ("sessionStartStop").
// ErrStartIsRestart from StartSession makes the framework restart instead.
class SessionStartStopper {
 public:
  virtual ~SessionStartStopper() = default;
  virtual base::Error StartSession(const base::Context& ctx, const SessionRef& ref) = 0;
  virtual base::Error StopSession(const base::Context& ctx, const SessionRef& ref) = 0;
};

// SessionRestarter restarts sessions ("sessionRestart"): CheckRestart refuses
// before anything changes; the prepared function does the work.
class SessionRestarter {
 public:
  virtual ~SessionRestarter() = default;
  virtual base::Error CheckRestart(const SessionRef& ref, std::string_view option_id) = 0;
  virtual base::Result<RestartFunc> PrepareRestart(const base::Context& ctx,
                                                   const RestartSessionRequest& request) = 0;
};

// ContinueRefuser tells why a restart may not continue the conversation; the
// neighbours are the option IDs of the provider's other sessions in the folder.
class ContinueRefuser {
 public:
  virtual ~ContinueRefuser() = default;
  virtual base::Error ContinueRefusal(std::string_view option_id, std::string_view working_dir,
                                      const std::vector<std::string>& neighbour_option_ids) = 0;
};

// OptionSchemaProvider gives the schema of one option, also one no longer listed.
class OptionSchemaProvider {
 public:
  virtual ~OptionSchemaProvider() = default;
  virtual base::Result<base::RawJson> SessionSchema(const base::Context& ctx,
                                                    const WorkstreamRef& workstream,
                                                    std::string_view option_id) = 0;
};

// LaunchObserver gives the configuration a session was really launched
// with, when none was recorded.
class LaunchObserver {
 public:
  virtual ~LaunchObserver() = default;
  virtual std::optional<base::RawJson> ObservedLaunchConfig(const base::Context& ctx,
                                                            const SessionRef& ref,
                                                            std::string_view option_id) = 0;
};

// ShellOpener serves the "session-shell:" open modes.
class ShellOpener {
 public:
  virtual ~ShellOpener() = default;
  virtual base::Result<OpenResult> OpenShell(const base::Context& ctx, const SessionRef& ref) = 0;
};

// LinkOpener serves the "link:" open modes.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual std::vector<Link> Links(const domain::Session& session) = 0;
  virtual base::Result<std::string> LinkURL(const base::Context& ctx, const SessionRef& ref,
                                            std::string_view link_id) = 0;
};

// Watcher runs for the daemon's lifetime on a task of the Reconciler; it
// returns when ctx ends and calls sink->Changed() whenever its sessions changed.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void Watch(const base::Context& ctx, std::shared_ptr<Sink> sink) = 0;
};

// WatchedDiscoverer replaces DiscoverSessions in passes that only this
// provider's own change started.
class WatchedDiscoverer {
 public:
  virtual ~WatchedDiscoverer() = default;
  virtual base::Result<std::vector<DiscoveredSession>> DiscoverWatchedSessions(
      const base::Context& ctx, const ProjectRef& project) = 0;
};

// Pruner forgets the state of projects not in keep_project_ids (once, at start).
class Pruner {
 public:
  virtual ~Pruner() = default;
  virtual base::Error Prune(const base::Context& ctx,
                            const std::vector<std::string>& keep_project_ids) = 0;
};

// FolderSurveyor is tested on a WorkstreamProvider, whose methods it extends:
// it lists a project's worktree folders and judges them against the
// project's workstreams and the folders already claimed.
class FolderSurveyor {
 public:
  virtual ~FolderSurveyor() = default;
  virtual base::Result<std::vector<Folder>> ListFolders(const base::Context& ctx,
                                                        const ProjectRef& project) = 0;
  virtual provider::Survey Survey(const ProjectRef& project, const std::vector<Folder>& folders,
                                  const std::vector<domain::Workstream>& workstreams,
                                  const std::vector<std::string>& claimed) = 0;
  virtual domain::Workstream TrackFolder(
      const domain::UntrackedWorktree& folder,
      const std::function<bool(std::string_view name)>& name_taken) = 0;
};

// Refresher gives a workstream as the provider now sees it; RefreshInterval
// is the period of its watch loop (0 or less: the 2-second fallback).
class Refresher {
 public:
  virtual ~Refresher() = default;
  virtual domain::Workstream Refresh(const base::Context& ctx, const ProjectRef& project,
                                     const domain::Workstream& workstream) = 0;
  virtual base::Duration RefreshInterval() const = 0;
};

// DraftResolver proposes a name and settings for a new workstream.
class DraftResolver {
 public:
  virtual ~DraftResolver() = default;
  virtual provider::Draft ResolveDraft(const base::Context& ctx, const CreateRequest& request) = 0;
};

// ConfigValidator checks a create before its placeholder is stored.
class ConfigValidator {
 public:
  virtual ~ConfigValidator() = default;
  virtual base::Error ValidateCreate(const base::Context& ctx, const CreateRequest& request) = 0;
};

// StrategyTeller names the strategy shown on a create's placeholder.
class StrategyTeller {
 public:
  virtual ~StrategyTeller() = default;
  virtual std::string CreateStrategy(const CreateRequest& request) = 0;
};

// ValidationSchemer gives the schema a create is validated against, when it
// differs from the offered Schema.
class ValidationSchemer {
 public:
  virtual ~ValidationSchemer() = default;
  virtual base::RawJson ValidationSchema(const base::Context& ctx, const ProjectRef& project) = 0;
};

}  // namespace tv::provider
