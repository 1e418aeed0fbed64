// Session creation and the synchronous session operations of the Service.
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "logging/log.h"
#include "provider/errors.h"
#include "provider/keys.h"
#include "provider/service.h"
#include "provider/service_internal.h"
#include "provider/validate.h"
#include "store/store.h"

namespace tv::provider {
namespace {

// Every placeholder ID starts with this prefix. RemoveSession and RenameSession recognize a
// placeholder by the prefix alone, without a store lookup, so a real session ID with this prefix
// would be handled as a placeholder.
constexpr std::string_view kStartingPrefix = "starting-";

// RandomHex(8) yields the 16 characters the test expects after the prefix.
std::string GenerateStartingID() { return std::string(kStartingPrefix) + base::RandomHex(8); }

// AgentLabel names the agent of a new placeholder: the requested option's
// label, else its ID, else "Session".
std::string AgentLabel(const std::vector<SessionSchemaOption>& options,
                       const std::string& option_id) {
  // The first option with a matching ID decides the label. A match with an empty label stops the
  // search and falls back to the ID. For example, {claude,"Claude"} with ID "claude" gives
  // "Claude", "unlisted" gives "unlisted", and an empty ID gives "Session".
  for (const SessionSchemaOption& o : options) {
    if (o.id == option_id && !o.label.empty()) return o.label;
    if (o.id == option_id) break;
  }
  return option_id.empty() ? "Session" : option_id;
}

// Returns a pointer into options, so it is valid only while that vector lives unchanged. Returns
// nullptr when no option has the ID, which includes the case where options is empty.
const SessionSchemaOption* OptionByID(const std::vector<SessionSchemaOption>& options,
                                      std::string_view id) {
  for (const SessionSchemaOption& o : options) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

}  // namespace

// A config counts as absent when, after trimming whitespace, it is blank or the JSON literal null.
// Callers then treat it as no config at all: it is neither validated nor sent.
bool AbsentConfig(const base::RawJson& config) {
  std::string_view text = base::TrimSpace(config.text());
  return text.empty() || text == "null";
}

// With an option ID, the first option carrying that ID and a nonempty schema validates the config;
// an option that is not listed, or has no schema, passes. Without an option ID, only an absent
// config or the empty object {} passes. For example, {"a":1} is refused.
base::Error ValidateAgainstOption(const std::vector<SessionSchemaOption>& options,
                                  std::string_view option_id, const base::RawJson& config) {
  if (!option_id.empty()) {
    for (const SessionSchemaOption& o : options) {
      if (o.id == option_id && !o.schema.empty()) return ValidateConfig(o.schema.text(), config.text());
    }
    // An option the Service cannot see is the provider's to judge.
    return {};
  }
  if (AbsentConfig(config)) return {};
  base::Json value = config.ToJson();
  // The empty object configures nothing, so it needs no option to be judged against.
  if (value.is_object() && value.empty()) return {};
  return NewValidationError("a session config needs the option it is for (optionId)");
}

// Returns a copy of the first session with that ID, or nullopt.
std::optional<domain::Session> FindSession(const domain::Workstream& workstream,
                                           std::string_view session_id) {
  for (const domain::Session& s : workstream.sessions) {
    if (s.id == session_id) return s;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Creation.

base::Result<domain::Session> Service::CreateSession(const base::Context& ctx,
                                                     const CreateSessionInput& request) {
  // Copied because the config may be replaced by an empty RawJson below.
  CreateSessionInput in = request;
  base::Result<domain::Workstream> workstream = store_->Workstream(in.project_id, in.workstream_id);
  if (!workstream.ok()) return ErrWorkstreamNotFound;
  // An empty provider ID is never looked up. It fails as ErrProviderNotFound, as an unregistered
  // provider does.
  SessionProviderPtr provider =
      in.provider_id.empty() ? nullptr : registry_->SessionProvider(in.provider_id);
  if (!provider) return ErrProviderNotFound;
  base::Result<bool> available = provider->Available(ctx);
  // An error from Available is reported the same way as an answer of false.
  if (!available.ok() || !*available) return ErrProviderUnavailable;

  // Stays empty unless a config and an option ID are both given. In that case AgentLabel falls
  // back to the option ID and no defaults are stripped. This is why a config-less create with
  // option "unlisted" is titled "unlisted session".
  std::vector<SessionSchemaOption> options;
  // A blank or null config becomes an empty RawJson. That empty value is what the provider
  // receives and what is recorded.
  if (AbsentConfig(in.config)) {
    in.config = base::RawJson();
  } else {
    if (!in.option_id.empty()) {
      // If listing fails, the list is empty, and ValidateAgainstOption then passes the config
      // unchecked.
      options = SessionOptionsOf(ctx, *provider, {in.project_id, in.workstream_id});
    }
    if (base::Error err = ValidateAgainstOption(options, in.option_id, in.config)) return err;
  }
  // Restarts replay what the user chose, not what the schema would fill in.
  base::RawJson recorded = in.config;
  // Only for a listed option, values equal to the schema's defaults are dropped from the recorded
  // copy. In the test, kGiven is recorded as {"effort":"high","sandbox":{"cpus":2}} because image
  // "base" is the default. If the stripped text does not parse, the config is recorded as given.
  if (const SessionSchemaOption* option = OptionByID(options, in.option_id)) {
    base::Result<base::RawJson> stripped = base::RawJson::FromText(
        WithoutDefaults(option->schema.text(), in.config.text(), ""));
    if (stripped.ok()) recorded = *stripped;
  }

  const WorkstreamRef where{in.project_id, in.workstream_id};
  // The slot is reserved before any placeholder exists, so a refused create leaves nothing in the
  // store. From here on, every failure path below gives the slot back, and on success the cleanup
  // in FinishCreateSession does.
  if (base::Error err = work_.ReserveSlot(where, *workstream, provider->Capabilities())) {
    return err;
  }

  domain::Session placeholder;
  placeholder.id = GenerateStartingID();
  placeholder.agent = AgentLabel(options, in.option_id);
  placeholder.title = placeholder.agent + " session";
  placeholder.provider = provider->ID();
  placeholder.state = domain::kStateStarting;
  placeholder.placeholder = true;

  // Passes the workstream already read, so no second store read is needed.
  ClearStaleStatus(in.project_id, in.workstream_id, &*workstream);

  // The create outlives the request: it ends with the Service's lifetime.
  auto [create_ctx, cancel] = base::WithCancel(lifetime_);
  // Registering the cancel function under the placeholder ID lets RemoveSession abort the provider
  // call while it is still running.
  work_.RegisterCreate(in.project_id, placeholder.id, in.option_id, cancel);
  // On failure, the create registration, the context and the slot are all unwound. The store's
  // error is wrapped as ErrWorkstreamNotFound.
  if (base::Error err = store_->AddEphemeralSession(in.project_id, in.workstream_id, placeholder)) {
    work_.CancelCreate(placeholder.id);
    cancel();
    work_.ReleaseSlot(where);
    return base::Errorf("%w: %v", ErrWorkstreamNotFound, err);
  }
  // Everything is captured by value, because the request and the workstream read here do not
  // outlive this call.
  base::Error started = GoBackground([this, create_ctx = create_ctx, in, recorded, provider,
                                      working_dir = workstream->working_dir,
                                      id = placeholder.id] {
    FinishCreateSession(create_ctx, in, recorded, provider, working_dir, id);
  });
  if (started) {
    // No job will settle the placeholder or give its slot back.
    work_.CancelCreate(placeholder.id);
    cancel();
    work_.ReleaseSlot(where);
    (void)store_->RemoveEphemeralSession(in.project_id, in.workstream_id, placeholder.id);
    return base::Errorf("creating session: %w", started);
  }
  // The caller gets the placeholder at once; the background job later promotes it to the real
  // session or marks it failed.
  return placeholder;
}

void Service::FinishCreateSession(const base::Context& create_ctx, const CreateSessionInput& in,
                                  const base::RawJson& recorded,
                                  const SessionProviderPtr& provider,
                                  const std::string& working_dir,
                                  const std::string& placeholder_id) {
  // Runs on every return path, so the create's cancel entry and the concurrency slot are given
  // back once the provider call ends, whatever its outcome.
  base::Cleanup release([this, &in, &placeholder_id] {
    work_.CancelCreate(placeholder_id);
    work_.ReleaseSlot({in.project_id, in.workstream_id});
  });

  // Shared: a provider that keeps the progress function past its return
  // reaches a closed sink, never a dead one.
  std::shared_ptr<StartupSink> sink =
      NewStartupSink([store = store_, in, placeholder_id](const std::string& text) {
        // Each update replaces the placeholder's preview; the test sees "pulling image\nstarting
        // agent\nready" after three lines. A failure, for example because the placeholder was
        // already removed, is only logged.
        if (base::Error err = store->SetSessionPreview(in.project_id, in.workstream_id,
                                                       placeholder_id, text)) {
          logging::Debug("startup progress had nowhere to go",
                         {{"session", placeholder_id}, {"error", err}});
        }
      });
  CreateSessionRequest req;
  req.workstream = {in.project_id, in.workstream_id};
  req.working_dir = working_dir;
  req.option_id = in.option_id;
  // The provider gets the config as sent, defaults included; only the launch record uses the
  // stripped copy.
  req.config = in.config;
  req.progress = [sink](std::string_view line) { sink->Line(line); };
  base::Result<domain::Session> created = provider->CreateSession(create_ctx, req);
  // Closed right after the call returns, so a provider that kept the progress function cannot
  // write previews any more.
  sink->Close();

  // The placeholder is kept and marked failed with the message; the test sees state Error and
  // error "no agent". If even that fails, the message goes to the workstream's status instead.
  if (!created.ok()) {
    logging::Warn("async session creation failed", {{"project", in.project_id},
                                                    {"workstream", in.workstream_id},
                                                    {"error", created.error()}});
    if (base::Error err = store_->FailEphemeralSession(in.project_id, in.workstream_id,
                                                       placeholder_id, created.error().message())) {
      logging::Warn("recording the failed session on its placeholder failed",
                    {{"session", placeholder_id}, {"error", err}});
      (void)store_->SetStatusMessage(in.project_id, in.workstream_id, created.error().message());
    }
    return;
  }

  domain::Session session = *created;
  // Set here from the provider itself, because SessionProviderFor later finds the provider by this
  // field.
  session.provider = provider->ID();
  session.restartable =
      Restartable({in.project_id, in.workstream_id, session.id}, session, in.option_id);
  // Stores the stripped config, so restarts replay the user's choices rather than the schema's
  // defaults.
  domain::LaunchConfig launch{provider->ID(), in.option_id, recorded};
  base::Error err = store_->PromoteEphemeralSession(in.project_id, in.workstream_id, placeholder_id,
                                                    session, launch);
  // ErrNotSaved still counts as promoted, so this case goes on to reconcile like a success.
  if (base::Is(err, store::ErrNotSaved)) {
    // Promoted all the same: the session stays, and the retries save it.
    logging::Warn("the created session is not saved yet",
                  {{"session", session.id}, {"error", err}});
  } else if (err) {
    logging::Warn("failed to add created session to store", {{"error", err}});
    // While the workstream exists, the session is left as the failed promotion left it. Only when
    // the workstream is gone is the provider's session removed. That removal uses a context
    // without cancellation, so a shutdown does not cut the teardown short.
    if (store_->Workstream(in.project_id, in.workstream_id).ok()) return;
    logging::Warn("the created session has no workstream to land in; tearing it down",
                  {{"project", in.project_id},
                   {"workstream", in.workstream_id},
                   {"session", session.id}});
    if (base::Error rm = provider->RemoveSession(base::WithoutCancel(create_ctx),
                                                 {in.project_id, in.workstream_id, session.id})) {
      logging::Error("tearing down the orphaned session failed; it may still be running",
                     {{"session", session.id}, {"error", rm}});
    }
    return;
  }
  // No reconcile once the Service's lifetime has ended.
  if (!lifetime_.Done()) {
    (void)reconciler_->ReconcileProject(base::WithoutCancel(create_ctx), in.project_id);
  }
}

// A null read means the workstream is fetched here, and a missing workstream is silently skipped.
// fetched owns that copy, so read stays valid until the function returns. An empty status is not
// rewritten.
void Service::ClearStaleStatus(std::string_view project_id, std::string_view workstream_id,
                               const domain::Workstream* read) {
  std::optional<domain::Workstream> fetched;
  if (read == nullptr) {
    base::Result<domain::Workstream> w = store_->Workstream(project_id, workstream_id);
    if (!w.ok()) return;
    read = &fetched.emplace(std::move(*w));
  }
  // A workstream whose own creation failed keeps saying why.
  if (read->runtime_state == domain::kRuntimeError || read->status_message.empty()) return;
  (void)store_->SetStatusMessage(project_id, workstream_id, "");
}

// Errors are logged at debug level and become an empty list, so callers cannot tell a failure from
// a provider with no options.
std::vector<SessionSchemaOption> Service::SessionOptionsOf(const base::Context& ctx,
                                                           SessionProvider& provider,
                                                           const WorkstreamRef& ref) const {
  base::Result<std::vector<SessionSchemaOption>> options = provider.SessionSchemas(ctx, ref);
  if (!options.ok()) {
    logging::Debug("listing a provider's session options failed; going on without them",
                   {{"provider", provider.ID()}, {"error", options.error()}});
    return {};
  }
  return *options;
}

// ---------------------------------------------------------------------------
// Operations.

base::Result<SessionProviderPtr> Service::SessionProviderFor(
    std::string_view session_id, const domain::Workstream& workstream) const {
  for (const domain::Session& s : workstream.sessions) {
    // Skips sessions with an empty or unregistered provider and keeps searching. A session whose
    // provider is gone therefore yields ErrSessionNotFound, the same as a missing session.
    if (s.id != session_id || s.provider.empty()) continue;
    if (SessionProviderPtr p = registry_->SessionProvider(s.provider)) return p;
  }
  return ErrSessionNotFound;
}

// Returns the workstream copy together with the session's provider, for operations that need both.
base::Result<std::pair<domain::Workstream, SessionProviderPtr>> Service::SessionCall(
    const SessionRef& ref) const {
  base::Result<domain::Workstream> w = store_->Workstream(ref.project_id, ref.workstream_id);
  if (!w.ok()) return ErrWorkstreamNotFound;
  base::Result<SessionProviderPtr> p = SessionProviderFor(ref.session_id, *w);
  if (!p.ok()) return p.error();
  return std::pair{std::move(*w), std::move(*p)};
}

// Checks only that the session exists; no provider is needed, so sessions with an unregistered
// provider still resolve.
base::Error Service::ResolveSession(const SessionRef& ref) const {
  base::Result<domain::Workstream> w = store_->Workstream(ref.project_id, ref.workstream_id);
  if (!w.ok()) return ErrWorkstreamNotFound;
  if (!FindSession(*w, ref.session_id)) return ErrSessionNotFound;
  return {};
}

// The reconcile's error is dropped, so each operation answers with its own result.
void Service::ReconcileAfter(const base::Context& ctx, std::string_view project_id) {
  (void)reconciler_->ReconcileProject(ctx, project_id);
}

// Only a missing workstream fails the call. Providers that are unavailable, failing or without
// options are left out, and the rest keep registry order.
base::Result<std::vector<SessionProviderSchemas>> Service::SessionSchemasFor(
    const base::Context& ctx, const WorkstreamRef& ref) {
  if (!store_->Workstream(ref.project_id, ref.workstream_id).ok()) return ErrWorkstreamNotFound;
  std::vector<SessionProviderSchemas> out;
  for (const SessionProviderPtr& p : registry_->SessionProviders()) {
    base::Result<bool> available = p->Available(ctx);
    if (!available.ok() || !*available) continue;
    base::Result<std::vector<SessionSchemaOption>> options = p->SessionSchemas(ctx, ref);
    if (!options.ok()) {
      logging::Warn("provider failed to list session schemas",
                    {{"provider", p->ID()}, {"error", options.error()}});
      continue;
    }
    if (options->empty()) continue;
    out.push_back(SessionProviderSchemas{p->ID(), p->Label(), std::move(*options)});
  }
  return out;
}

base::Error Service::StopSession(const base::Context& ctx, const SessionRef& ref) {
  auto call = SessionCall(ref);
  if (!call.ok()) return call.error();
  // Stopping is an optional capability, found by a dynamic cast of the provider.
  auto stopper = std::dynamic_pointer_cast<SessionStartStopper>(call->second);
  if (!stopper) return ErrCapabilityUnsupported;
  base::Error err = stopper->StopSession(ctx, ref);
  // ErrNotSaved means the stop happened, so it is reconciled and then returned to the caller.
  if (err && !base::Is(err, store::ErrNotSaved)) return err;
  // Stopped, saved or not: the store learns of it all the same.
  ReconcileAfter(ctx, ref.project_id);
  return err;
}

base::Error Service::StartSession(const base::Context& ctx, const SessionRef& ref) {
  auto call = SessionCall(ref);
  if (!call.ok()) return call.error();
  auto& [workstream, provider] = *call;
  auto starter = std::dynamic_pointer_cast<SessionStartStopper>(provider);
  if (!starter) return ErrCapabilityUnsupported;
  // Only checks the limit and reserves no slot, so a failing start holds nothing afterwards.
  if (base::Error err = work_.CheckConcurrency({ref.project_id, ref.workstream_id}, workstream,
                                               provider->Capabilities())) {
    return err;
  }
  base::Error err = starter->StartSession(ctx, ref);
  if (base::Is(err, ErrStartIsRestart)) {
    // The restart reconciles on its own once it ran.
    base::Result<domain::Session> restarted = RestartSession(ctx, {ref, {}, false});
    if (restarted.ok()) return {};
    if (base::Is(restarted.error(), ErrCannotContinue)) {
      // Wrapped with %w, so base::Is still finds ErrCannotContinue in the answer.
      return base::Errorf(
          "cannot start this session safely; use Restart with settings and choose a fresh "
          "conversation to restart: %w",
          restarted.error());
    }
    return restarted.error();
  }
  if (err && !base::Is(err, store::ErrNotSaved)) return err;
  ReconcileAfter(ctx, ref.project_id);
  return err;
}

base::Error Service::RemoveSession(const base::Context& ctx, const SessionRef& ref) {
  base::Result<domain::Workstream> w = store_->Workstream(ref.project_id, ref.workstream_id);
  if (!w.ok()) return ErrWorkstreamNotFound;
  // A placeholder has no provider session yet. Cancelling its create aborts the provider call, and
  // its entry is dropped from the store. Any store error is reported as ErrWorkstreamNotFound, yet
  // removing an already-removed placeholder succeeds, as the test shows.
  if (ref.session_id.starts_with(kStartingPrefix)) {
    work_.CancelCreate(ref.session_id);
    if (store_->RemoveEphemeralSession(ref.project_id, ref.workstream_id, ref.session_id)) {
      return ErrWorkstreamNotFound;
    }
    return {};
  }
  base::Result<SessionProviderPtr> provider = SessionProviderFor(ref.session_id, *w);
  if (!provider.ok()) return provider.error();
  work_.BeginRemoval(ref.session_id);
  // The cleanup runs at function exit, after ReconcileAfter has run on the success and ErrNotSaved
  // paths. On any other error it ends the mark at once.
  base::Cleanup end_removal([this, &ref] { work_.EndRemoval(ref.session_id); });
  base::Error err = (*provider)->RemoveSession(ctx, ref);
  if (err && !base::Is(err, store::ErrNotSaved)) return err;
  // Removed, saved or not: the pass takes it out of the store before the
  // mark goes, so that nothing restarts it meanwhile.
  ReconcileAfter(ctx, ref.project_id);
  return err;
}

namespace {

// PromptTarget is the prompter of a session that can take text now.
base::Result<std::shared_ptr<Prompter>> PromptTarget(
    const std::pair<domain::Workstream, SessionProviderPtr>& call, std::string_view session_id) {
  // Prompting is an optional capability, found by a dynamic cast of the provider.
  auto prompter = std::dynamic_pointer_cast<Prompter>(call.second);
  if (!prompter) return ErrCapabilityUnsupported;
  std::optional<domain::Session> s = FindSession(call.first, session_id);
  // Only a stopped session is refused here; the provider refuses what it
  // cannot reach.
  if (s && s->state == domain::kStateStopped) return ErrSessionStopped;
  return prompter;
}

}  // namespace

// Looks up the session and its provider, refuses stopped sessions, then hands the text to the
// provider.
base::Error Service::Prompt(const base::Context& ctx, const SessionRef& ref,
                            std::string_view text) {
  auto call = SessionCall(ref);
  if (!call.ok()) return call.error();
  base::Result<std::shared_ptr<Prompter>> prompter = PromptTarget(*call, ref.session_id);
  if (!prompter.ok()) return prompter.error();
  return (*prompter)->Prompt(ctx, ref, text);
}

base::Error Service::SendKey(const base::Context& ctx, const SessionRef& ref,
                             std::string_view key) {
  // The key is checked before any lookup, so an invalid key fails even for a missing workstream.
  if (!ValidSessionKey(key)) return base::Errorf("%q: %w", key, ErrInvalidKey);
  auto call = SessionCall(ref);
  if (!call.ok()) return call.error();
  base::Result<std::shared_ptr<Prompter>> prompter = PromptTarget(*call, ref.session_id);
  if (!prompter.ok()) return prompter.error();
  return (*prompter)->SendKey(ctx, ref, key);
}

base::Error Service::RenameSession(const base::Context&, const SessionRef& ref,
                                   std::string_view title) {
  // Surrounding whitespace is trimmed, so "  Fixer  " is stored as "Fixer" and " \t " counts as
  // empty.
  std::string_view trimmed = base::TrimSpace(title);
  if (trimmed.empty()) return ErrEmptySessionTitle;
  // Refused by prefix before any lookup, whether or not the placeholder exists.
  if (ref.session_id.starts_with(kStartingPrefix)) return ErrSessionStarting;
  if (base::Error err = ResolveSession(ref)) return err;
  base::Error err =
      store_->RenameSession(ref.project_id, ref.workstream_id, ref.session_id, trimmed);
  if (!err) return {};
  // A rename not saved stands, and its error says so as it is.
  if (base::Is(err, store::ErrDuplicateSessionTitle) || base::Is(err, store::ErrNotSaved)) {
    return err;
  }
  return base::Errorf("renaming session: %w", err);
}

base::Error Service::ResetSessionTitle(const base::Context& ctx, const SessionRef& ref) {
  if (base::Error err = ResolveSession(ref)) return err;
  if (base::Error err =
          store_->ResetSessionTitle(ref.project_id, ref.workstream_id, ref.session_id)) {
    return base::Errorf("resetting session title: %w", err);
  }
  // Reconciled after the reset; a rename is not.
  ReconcileAfter(ctx, ref.project_id);
  return {};
}

}  // namespace tv::provider
