// The restart gate and target, and session restart, of the Service.
#include <set>
#include <utility>

#include "base/format.h"
#include "logging/log.h"
#include "provider/errors.h"
#include "provider/service.h"
#include "provider/service_internal.h"
#include "provider/validate.h"
#include "store/store.h"

namespace tv::provider {
namespace {

// RestartOptionID matches a session's agent to an option: by ID, then by
// label, else the agent itself (which may be empty).
std::string RestartOptionID(const domain::Session& session,
                            const std::vector<SessionSchemaOption>& options) {
  // Matched by ID first, then by label: with options claude/"Claude" and codex/"Codex", agent
  // "Codex" yields "codex"; an unmatched agent such as "gemini" is returned unchanged, and
  // RestartTarget later reports it as ErrOptionNotOffered.
  for (const SessionSchemaOption& o : options) {
    if (o.id == session.agent) return o.id;
  }
  for (const SessionSchemaOption& o : options) {
    if (o.label == session.agent) return o.id;
  }
  return session.agent;
}

// SettingsUnreadable turns a failure to read a provider's options into an
// unavailable provider, keeping the two answers that already say why.
base::Error SettingsUnreadable(const SessionProvider& provider, const base::Error& err) {
  // An empty error stays empty, and ErrOptionNotOffered and ErrProviderUnavailable pass unchanged;
  // anything else is wrapped in ErrProviderUnavailable with the provider's label and the original
  // error.
  if (!err || base::Is(err, ErrOptionNotOffered) || base::Is(err, ErrProviderUnavailable)) {
    return err;
  }
  return base::Errorf("%w: could not read %s's settings for the session; try again (%v)",
                      ErrProviderUnavailable, provider.Label(), err);
}

// Both a cancelled and an expired context count, so RunRestart neither logs them nor writes a
// failure status.
bool Cancellation(const base::Error& err) {
  return base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded);
}

}  // namespace

// ---------------------------------------------------------------------------
// The gate.

base::Error Service::RestartRefusal(const SessionRef& ref, const domain::Session& session,
                                    std::string_view option_id) const {
  // Checks run in a fixed order, which the gate test walks: a placeholder that ended in error
  // never started, any other placeholder is still starting, then a starting state or a restart
  // already registered in work_, then an unregistered provider, a provider that cannot restart,
  // and last the provider's own CheckRestart.
  if (IsStartingPlaceholder(session)) {
    return session.state == domain::kStateError ? ErrSessionNeverStarted : ErrSessionStarting;
  }
  if (session.state == domain::kStateStarting || work_.IsRestarting(session.id)) {
    return ErrSessionStarting;
  }
  SessionProviderPtr provider = registry_->SessionProvider(session.provider);
  if (!provider) return ErrSessionNotFound;
  auto restarter = std::dynamic_pointer_cast<SessionRestarter>(provider);
  if (!restarter) return ErrCapabilityUnsupported;
  std::string option(option_id);
  // With no option given, the option is derived without any list: the create's option for a
  // placeholder, a recorded launch, or otherwise the session's agent as it stands.
  if (option.empty()) option = SessionOptionID(*provider, session, nullptr).first;
  return restarter->CheckRestart(ref, option);
}

bool Service::Restartable(const SessionRef& ref, const domain::Session& session,
                          std::string_view option_id) const {
  return !RestartRefusal(ref, session, option_id);
}

std::optional<domain::LaunchConfig> Service::RecordedLaunch(const SessionProvider& provider,
                                                            std::string_view session_id) const {
  // A record is used only if this provider wrote it and it names an option; one left by another
  // provider is ignored, as the s-foreign test case expects.
  std::optional<domain::LaunchConfig> launch = store_->LaunchConfig(session_id);
  if (!launch || launch->provider_id != provider.ID() || launch->option_id.empty()) {
    return std::nullopt;
  }
  return launch;
}

std::pair<std::string, bool> Service::SessionOptionID(const SessionProvider& provider,
                                                      const domain::Session& session,
                                                      const ListOptions& list_options) const {
  // Only a placeholder whose create is no longer in flight returns false; every other session
  // yields an option, possibly empty.
  if (IsStartingPlaceholder(session)) {
    std::optional<std::string> option = work_.CreateOption(session.id);
    if (!option) return {"", false};
    return {std::move(*option), true};
  }
  if (std::optional<domain::LaunchConfig> recorded = RecordedLaunch(provider, session.id)) {
    return {recorded->option_id, true};
  }
  std::vector<SessionSchemaOption> options;
  // The list is fetched only on this last path, so a lazy lister such as the one ContinueRefusal
  // passes is called only when a session has neither a create option nor a recorded launch.
  if (list_options) options = list_options();
  return {RestartOptionID(session, options), true};
}

base::Result<Service::Target> Service::RestartTarget(const base::Context& ctx,
                                                     SessionProvider& provider,
                                                     const SessionRef& ref,
                                                     const domain::Session& session) {
  const WorkstreamRef where{ref.project_id, ref.workstream_id};
  std::optional<domain::LaunchConfig> recorded = RecordedLaunch(provider, ref.session_id);
  // With a recorded option and a provider that serves single schemas, only that option's schema is
  // read and the full list is never fetched; options stays empty, so ContinueRefusal lists lazily
  // if it needs to.
  if (auto* schemer = dynamic_cast<OptionSchemaProvider*>(&provider); recorded && schemer) {
    base::Result<base::RawJson> schema = schemer->SessionSchema(ctx, where, recorded->option_id);
    if (!schema.ok()) return SettingsUnreadable(provider, schema.error());
    return Target{*recorded, *schema, std::nullopt};
  }
  base::Result<std::vector<SessionSchemaOption>> options = provider.SessionSchemas(ctx, where);
  if (!options.ok()) return SettingsUnreadable(provider, options.error());

  Target target;
  target.options = std::move(*options);
  // A recorded launch is reused as it stands; otherwise the option is matched from the agent, and
  // a launch the provider observed supplies the config.
  if (recorded) {
    target.launch = *recorded;
  } else {
    target.launch.provider_id = provider.ID();
    target.launch.option_id = RestartOptionID(session, *target.options);
    auto* observer = dynamic_cast<LaunchObserver*>(&provider);
    // The observer is asked only once an option is known, since its answer is keyed by that
    // option.
    if (observer && !target.launch.option_id.empty()) {
      if (std::optional<base::RawJson> seen =
              observer->ObservedLaunchConfig(ctx, ref, target.launch.option_id)) {
        target.launch.config = *seen;
      }
    }
  }
  // An empty option is returned without a schema rather than refused; a session with a blank agent
  // ends up here.
  if (target.launch.option_id.empty()) return target;
  for (const SessionSchemaOption& o : *target.options) {
    if (o.id != target.launch.option_id) continue;
    target.schema = o.schema;
    return target;
  }
  // An option the list does not offer is refused with its id quoted, e.g. ErrOptionNotOffered
  // followed by ("gemini").
  return base::Errorf("%w (%q)", ErrOptionNotOffered, target.launch.option_id);
}

base::Error Service::ContinueRefusal(
    const base::Context& ctx, SessionProvider& provider, const SessionRef& ref,
    const domain::Workstream& workstream, std::string_view option_id,
    const std::optional<std::vector<SessionSchemaOption>>& options) {
  // Providers that cannot refuse continuation accept every restart.
  auto* refuser = dynamic_cast<ContinueRefuser*>(&provider);
  if (!refuser) return {};
  // The neighbours' option list is read once, and only when one needs it.
  std::optional<std::vector<SessionSchemaOption>> listed = options;
  // Captures listed by reference, so SessionOptionsOf is called at most once and only if some
  // neighbour needs it; the lambda must not outlive this call.
  ListOptions list = [&]() {
    if (!listed) listed = SessionOptionsOf(ctx, provider, {ref.project_id, ref.workstream_id});
    return *listed;
  };
  const std::string id = provider.ID();
  // Seeded with the session's own id so it is never counted as its own neighbour, and each other
  // session is counted once even if it shows up more than once.
  std::set<std::string, std::less<>> seen{ref.session_id};
  std::vector<std::string> neighbours;
  for (const domain::Project& p : store_->Projects()) {
    for (const domain::Workstream& w : p.workstreams) {
      const bool own = p.id == ref.project_id && w.id == ref.workstream_id;
      // Neighbours are the session's own workstream plus any workstream in any project whose
      // folder SameFolder matches, which the tests show holds across a trailing separator.
      if (!own && !domain::SameFolder(w.working_dir, workstream.working_dir)) continue;
      for (const domain::Session& s : w.sessions) {
        // Only sessions of the same provider count.
        if (s.provider != id || seen.contains(s.id)) continue;
        seen.insert(s.id);
        auto [option, found] = SessionOptionID(provider, s, list);
        // A placeholder with no create in flight contributes no option.
        if (found) neighbours.push_back(std::move(option));
      }
    }
  }
  return refuser->ContinueRefusal(option_id, workstream.working_dir, neighbours);
}

// Resolves everything a restart needs from the store in one go: the workstream, the session, the
// gate's verdict, the provider and its restarter.
base::Result<Service::Gated> Service::PassGate(const SessionRef& ref) const {
  base::Result<domain::Workstream> w = store_->Workstream(ref.project_id, ref.workstream_id);
  if (!w.ok()) return ErrWorkstreamNotFound;
  std::optional<domain::Session> session = FindSession(*w, ref.session_id);
  if (!session) return ErrSessionNotFound;
  if (base::Error err = RestartRefusal(ref, *session, "")) return err;
  base::Result<SessionProviderPtr> provider = SessionProviderFor(ref.session_id, *w);
  if (!provider.ok()) return provider.error();
  auto restarter = std::dynamic_pointer_cast<SessionRestarter>(*provider);
  if (!restarter) return ErrCapabilityUnsupported;
  return Gated{std::move(*w), std::move(*session), std::move(*provider), std::move(restarter)};
}

// Previews a restart without starting one: the resolved launch and schema, plus any continuation
// refusal as a message rather than an error, so a fresh restart can still be offered.
base::Result<RestartSettings> Service::SessionLaunchConfig(const base::Context& ctx,
                                                           const SessionRef& ref) {
  base::Result<Gated> gated = PassGate(ref);
  if (!gated.ok()) return gated.error();
  auto& [w, session, provider, restarter] = *gated;
  base::Result<Target> target = RestartTarget(ctx, *provider, ref, session);
  if (!target.ok()) return target.error();
  // Checked again against the option that was actually resolved, which the gate could only guess
  // at.
  if (base::Error err = restarter->CheckRestart(ref, target->launch.option_id)) return err;
  RestartSettings out;
  out.launch = target->launch;
  out.schema = target->schema;
  if (base::Error refusal = ContinueRefusal(ctx, *provider, ref, w, target->launch.option_id,
                                            target->options)) {
    out.continue_refusal = refusal.message();
  }
  return out;
}

// ---------------------------------------------------------------------------
// The restart.

base::Result<Service::CheckedConfig> Service::RestartConfig(const base::Context& ctx,
                                                           SessionProvider& provider,
                                                           const RestartSessionInput& in,
                                                           const Gated& gated,
                                                           const Target& target) {
  const std::string& option_id = target.launch.option_id;
  CheckedConfig checked;
  // An absent config means replaying the recorded or observed one.
  checked.replayed = AbsentConfig(in.config);
  checked.config = checked.replayed ? target.launch.config : in.config;
  if (base::Error err =
          ValidateAgainstOption({{option_id, "", target.schema}}, option_id, checked.config)) {
    // Only a validation failure of replayed settings is reworded; its field errors are kept, so
    // callers still see e.g. "/effort".
    if (const auto* v = base::As<ValidationError>(err); checked.replayed && v != nullptr) {
      return NewValidationError(
          "the settings the session was last started with are no longer valid; restart it with "
          "new settings",
          v->fields, err);
    }
    return err;
  }
  // A fresh restart skips the continuation check.
  if (!in.fresh) {
    if (base::Error err = ContinueRefusal(ctx, provider, in.session, gated.workstream, option_id,
                                          target.options)) {
      return err;
    }
  }
  return checked;
}

base::Result<Service::BegunRestart> Service::BeginRestart(const base::Context& ctx,
                                                          const base::Context& restart_ctx,
                                                          base::Context::CancelFunc cancel,
                                                          const Gated& gated,
                                                          RestartSessionRequest request) {
  const SessionRef& ref = request.session;
  // Registration comes first so that a concurrent gate sees IsRestarting and refuses; if it fails,
  // only the context made for the restart is cancelled.
  if (base::Error err = work_.RegisterRestart(ref, gated.provider, cancel)) {
    cancel();
    return err;
  }
  // From here every way out ends the registration.
  base::Result<domain::Workstream> w = store_->Workstream(ref.project_id, ref.workstream_id);
  std::optional<domain::Session> session = w.ok() ? FindSession(*w, ref.session_id) : std::nullopt;
  if (!session) {
    work_.FinishedRestart(ref);
    return ErrSessionNotFound;
  }
  // A live session already counts as active; an ended one needs a slot.
  if (session->state.Terminal()) {
    // Reservation fails with the provider's concurrency limit before the provider is asked to
    // prepare anything.
    if (base::Error err = work_.ReserveRestartSlot(ref, *w, gated.provider->Capabilities())) {
      work_.FinishedRestart(ref);
      return err;
    }
  }
  request.working_dir = w->working_dir;
  base::Result<RestartFunc> restart = gated.restarter->PrepareRestart(ctx, request);
  if (!restart.ok()) {
    work_.FinishedRestart(ref);
    return restart.error();
  }
  // Read before RecordRestartLaunch overwrites it, so a failed run can put it back.
  std::optional<domain::LaunchConfig> previous = store_->LaunchConfig(ref.session_id);
  std::shared_ptr<RestartRun> run = work_.MarkRestartRunning(restart_ctx, ref.session_id);
  if (!run) {
    work_.FinishedRestart(ref);
    return ErrSessionNotFound;
  }
  return BegunRestart{std::move(*session), std::move(*restart), std::move(run),
                      std::move(previous)};
}

base::Error Service::RecordRestartLaunch(const SessionRef& ref, const SessionProvider& provider,
                                         const Target& target, const CheckedConfig& checked) {
  // Replayed settings are recorded as they were.
  domain::LaunchConfig launch{provider.ID(), target.launch.option_id, target.launch.config};
  if (!checked.replayed) {
    // Given settings are recorded without values that repeat a schema default:
    // {"effort":"high","sandbox":{"image":"base"}} with default image "base" becomes
    // {"effort":"high","sandbox":{}}. If the stripped text does not parse, the full config is
    // kept.
    base::Result<base::RawJson> stripped = base::RawJson::FromText(WithoutDefaults(
        target.schema.text(), checked.config.text(), target.launch.config.text()));
    launch.config = stripped.ok() ? *stripped : checked.config;
  }
  base::Error err = work_.SetRestartLaunchConfig(ref.session_id, launch);
  // Only ErrNotSaved reaches the caller; any other failure to record is logged and the restart
  // goes on.
  if (base::Is(err, store::ErrNotSaved)) return err;
  if (err) {
    logging::Warn("recording the restart settings failed",
                  {{"session", ref.session_id}, {"error", err}});
  }
  return {};
}

base::Result<domain::Session> Service::RestartSession(const base::Context& ctx,
                                                      const RestartSessionInput& in) {
  const SessionRef& ref = in.session;
  base::Result<Gated> gated = PassGate(ref);
  if (!gated.ok()) return gated.error();
  const SessionProviderPtr provider = gated->provider;
  // A failed check and an unavailable provider are both reported as ErrProviderUnavailable.
  base::Result<bool> available = provider->Available(ctx);
  if (!available.ok() || !*available) return ErrProviderUnavailable;
  base::Result<Target> target = RestartTarget(ctx, *provider, ref, gated->session);
  if (!target.ok()) return target.error();
  base::Result<CheckedConfig> checked = RestartConfig(ctx, *provider, in, *gated, *target);
  if (!checked.ok()) return checked.error();

  // The restart's context derives from the Service's lifetime, not the request, so it outlives the
  // call and ends when the Service shuts down or the registered cancel is called.
  auto [restart_ctx, cancel] = base::WithCancel(lifetime_);
  base::Result<BegunRestart> begun = BeginRestart(
      ctx, restart_ctx, cancel, *gated,
      RestartSessionRequest{ref, "", target->launch.option_id, checked->config, in.fresh});
  if (!begun.ok()) return begun.error();
  const base::Error not_saved = RecordRestartLaunch(ref, *provider, *target, *checked);
  ClearStaleStatus(ref.project_id, ref.workstream_id);

  // Held in a shared pointer so the background lambda stays copyable while the restart function is
  // moved only once.
  auto fn = std::make_shared<RestartFunc>(std::move(begun->restart));
  // Without a thread the restart runs here: its bookkeeping and the
  // provider's prepared state are settled only by running it.
  if (GoBackground([this, fn, restart_ctx = restart_ctx, run = begun->run, ref,
                    was = begun->session, previous = begun->previous] {
        RunRestart(*fn, restart_ctx, run, ref, was, previous);
      })) {
    RunRestart(*fn, restart_ctx, begun->run, ref, begun->session, begun->previous);
  }
  // The restart goes on; only its settings wait for the disk.
  if (not_saved) return store::NotSaved("restart begun and its settings recorded", not_saved);
  // The caller sees the session as starting and not restartable at once, while the store keeps its
  // old state until the provider reports.
  domain::Session out = begun->session;
  out.state = domain::kStateStarting;
  out.restartable = false;
  return out;
}

void Service::RunRestart(const RestartFunc& restart, const base::Context& restart_ctx,
                         const std::shared_ptr<RestartRun>& run, const SessionRef& ref,
                         const domain::Session& session,
                         const std::optional<domain::LaunchConfig>& previous) {
  // An empty prepared function counts as a failure with ErrSessionNotRestartable.
  base::Error err = restart ? restart(restart_ctx)
                            : base::Errorf("%w: the prepared restart is empty",
                                           ErrSessionNotRestartable);
  if (base::Is(err, store::ErrNotSaved)) {
    // Restarted: only the provider's records wait for the disk.
    logging::Warn("the restarted session is not saved yet",
                  {{"session", ref.session_id}, {"error", err}});
    err = {};
  }
  const bool interrupted = base::Is(err, ErrRestartInterrupted);
  // The flag is set before done, so anyone woken by done reads whether the restart was
  // interrupted.
  run->interrupted = interrupted;
  run->done.Set();
  if (err && !interrupted && !Cancellation(err)) {
    logging::Warn("restarting a session failed; it was left as it was",
                  {{"session", ref.session_id}, {"error", err}});
    // The session may have moved to another project meanwhile.
    SessionRef now = work_.RestartRef(ref.session_id);
    (void)store_->SetStatusMessage(now.project_id, now.workstream_id,
                                   base::Sprintf("Restarting %s failed: %v", session.title, err));
  }
  // Every failure, including interruption and cancellation, puts the earlier settings back.
  if (err) RestoreLaunchConfig(ref.session_id, previous);
  work_.FinishedRestart(ref);
  // The pass runs without the restart's cancellation, which may already have fired; it is skipped
  // once the Service's lifetime has ended.
  if (!lifetime_.Done()) reconciler_->Reconcile(base::WithoutCancel(restart_ctx));
}

void Service::RestoreLaunchConfig(std::string_view session_id,
                                  const std::optional<domain::LaunchConfig>& previous) {
  // Nothing is restored if the session has left every workstream. Otherwise the previous record
  // comes back, or, when there was none, the one written for the failed run is dropped.
  SessionRef now = work_.RestartRef(session_id);
  base::Result<domain::Workstream> w = store_->Workstream(now.project_id, now.workstream_id);
  if (!w.ok() || !FindSession(*w, session_id)) return;
  if (previous) {
    (void)work_.SetRestartLaunchConfig(session_id, *previous);
  } else {
    store_->ForgetLaunchConfig(session_id);
  }
}

}  // namespace tv::provider
