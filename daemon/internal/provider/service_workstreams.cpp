// Workstream creation, adoption and renaming.

#include <mutex>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/task.h"
#include "base/unicode.h"
#include "logging/log.h"
#include "provider/errors.h"
#include "provider/service.h"
#include "provider/validate.h"
#include "store/store.h"

namespace tv::provider {
namespace {

constexpr std::string_view kCreatingStatus = "Setting up workstream\u2026";
constexpr std::string_view kUnnamedWorkstream = "New workstream";
constexpr std::string_view kDefaultWorkstreamConfig = R"({"strategy":"in-place"})";

base::Error NameTakenError(const std::string& user) {
  return NewValidationError(
      base::Sprintf("%v: %q", store::ErrDuplicateName, user),
      FieldMap{{"/name", base::Sprintf("%q is already used in this project; enter another", user)}},
      store::ErrDuplicateName);
}

base::RawJson CreateValidationSchema(const base::Context& ctx, WorkstreamProvider& provider,
                                     const ProjectRef& project) {
  if (auto* schemer = dynamic_cast<ValidationSchemer*>(&provider)) {
    return schemer->ValidationSchema(ctx, project);
  }
  return provider.Schema(ctx, project);
}

// A create runs its checks at most this many times while other creates or
// adoptions change the project meanwhile; the last time it stores its
// placeholder anyway: the store still refuses a taken name, and a taken
// folder when the workstream itself is stored.
constexpr int kCreateCheckAttempts = 3;

// WorkstreamsPrint sums up what the create checks read of a project's
// workstreams: each one's ID, name and folder.
std::string WorkstreamsPrint(const store::Store& store, const std::string& project_id) {
  base::Result<domain::Project> p = store.Project(project_id);
  if (!p.ok()) return "";
  std::string out;
  for (const domain::Workstream& w : p->workstreams) {
    out += w.id + '\0' + w.name + '\0' + w.working_dir + (w.in_project_folder ? "\0+\n" : "\0-\n");
  }
  return out;
}

// StampCreated gives a workstream a provider made its ID and provider.
base::Error StampCreated(domain::Workstream& ws, const std::string& provider_id) {
  base::Result<std::string> id = GenerateWorkstreamID();
  if (!id.ok()) return id.error();
  ws.id = *id;
  ws.provider = provider_id;
  // Sessions stay an empty list, never absent: the record has no other form.
  return {};
}

}  // namespace

base::Result<Service::Creator> Service::CreatorFor(const base::Context& ctx,
                                                   const CreateInput& input) const {
  std::optional<ProjectRef> project = ProjectRefFor(input.project_id);
  if (!project) return ErrProjectNotFound;
  const std::string id =
      input.provider_id.empty() ? std::string(kCoreProviderID) : input.provider_id;
  WorkstreamProviderPtr provider = registry_->WorkstreamProvider(id);
  if (!provider) return ErrProviderNotFound;
  base::Result<bool> available = provider->Available(ctx);
  if (!available.ok() || !*available) return ErrProviderUnavailable;
  if (!provider->CanCreate(ctx, *project)) return ErrCannotCreate;
  return Creator{*project, std::move(provider)};
}

CreateRequest Service::CreateRequestFor(const CreateInput& input, const ProjectRef& project) const {
  CreateRequest req;
  req.project = project;
  req.name = input.name;
  req.config = input.config;
  std::weak_ptr<store::Store> weak = store_;
  const std::string project_id = project.id;
  req.name_taken = [weak, project_id](std::string_view name) {
    auto s = weak.lock();
    return s && !s->NameUser(project_id, name).empty();
  };
  req.working_dir_user = [weak, project_id](std::string_view dir) {
    auto s = weak.lock();
    return s ? s->WorkingDirUser(project_id, dir) : std::string();
  };
  return req;
}

base::Result<domain::Workstream> Service::Create(const base::Context& ctx,
                                                 const CreateInput& input) {
  base::Result<Creator> creator = CreatorFor(ctx, input);
  if (!creator.ok()) return creator.error();
  const ProjectRef& project = creator->project;
  WorkstreamProvider& provider = *creator->provider;
  const base::RawJson schema = CreateValidationSchema(ctx, provider, project);
  if (base::Error err = ValidateConfig(schema.text(), input.config.text())) return err;

  // The checks may ask git, which can hang: they run without create_mu_,
  // which is taken only to look again and store the placeholder. When the
  // project's workstreams changed meanwhile the checks run again, so that
  // two creates still see each other's placeholder.
  CreateInput resolved;
  std::optional<std::string> placeholder_id;
  for (int attempt = 1; !placeholder_id; ++attempt) {
    const std::string before = WorkstreamsPrint(*store_, project.id);
    auto [check_ctx, cancel_check] =
        base::WithTimeout(base::WithoutCancel(ctx), kCreateCheckTimeout);
    base::Cleanup end_check(cancel_check);
    resolved = input;
    CreateRequest req = CreateRequestFor(resolved, project);
    if (auto* drafter = dynamic_cast<DraftResolver*>(&provider); drafter && input.name.empty()) {
      resolved.name = drafter->ResolveDraft(check_ctx, req).name;
      req.name = resolved.name;
    }
    if (std::string user = store_->NameUser(project.id, resolved.name); !user.empty()) {
      return NameTakenError(user);
    }
    if (auto* validator = dynamic_cast<ConfigValidator*>(&provider)) {
      if (base::Error err = validator->ValidateCreate(check_ctx, req)) return err;
    }

    domain::Workstream placeholder;
    placeholder.id = base::NewID(domain::kCreatingPrefix);
    placeholder.name = resolved.name.empty() ? std::string(kUnnamedWorkstream) : resolved.name;
    placeholder.provider = provider.ID();
    placeholder.provider_label = ProviderLabel(placeholder.provider, *registry_);
    if (auto* teller = dynamic_cast<StrategyTeller*>(&provider)) {
      placeholder.strategy_id = teller->CreateStrategy(req);
    }
    placeholder.runtime_state = domain::kRuntimeCreating;
    placeholder.status_message = std::string(kCreatingStatus);

    // A placeholder's add writes nothing, so create_mu_ waits for no disk.
    std::lock_guard create_lock(create_mu_);
    if (attempt < kCreateCheckAttempts && WorkstreamsPrint(*store_, project.id) != before) continue;
    if (std::string user = store_->NameUser(project.id, resolved.name); !user.empty()) {
      return NameTakenError(user);
    }
    const std::string id = placeholder.id;
    if (base::Error err = store_->AddWorkstream(project.id, std::move(placeholder))) return err;
    placeholder_id = id;
  }
  base::Result<domain::Workstream> stored = store_->Workstream(project.id, *placeholder_id);
  if (!stored.ok()) return stored.error();

  // The finish runs after the request ended and nobody waits for it: it
  // holds the Service (and so the store and registry) and the provider.
  std::shared_ptr<Service> self = shared_from_this();
  WorkstreamProviderPtr held = creator->provider;
  base::Context finish_ctx = base::WithoutCancel(ctx);
  auto finish = [self, finish_ctx, project, resolved, held, id = *placeholder_id] {
    self->FinishCreate(finish_ctx, project, resolved, held, id);
  };
  if (go_finish_create_) {
    go_finish_create_(std::move(finish));
  } else if (base::Error err = base::Detach("create-finish", std::move(finish))) {
    // Nothing will finish the placeholder: it must not keep the name.
    (void)store_->RemoveWorkstream(project.id, *placeholder_id);
    return base::Errorf("creating workstream: %w", err);
  }
  return stored;
}

void Service::FinishCreate(const base::Context& ctx, const ProjectRef& project,
                           const CreateInput& input, const WorkstreamProviderPtr& provider,
                           const std::string& placeholder_id) {
  // The provider may hand over its claim on the new folder; it is given up
  // only once the workstream is stored and reconciled, whatever the outcome.
  struct Claim {
    std::mutex mu;
    std::function<void()> release;  // guarded by mu
  };
  auto claim = std::make_shared<Claim>();
  base::Cleanup release_at_end([claim] {
    std::function<void()> release;
    {
      std::lock_guard lock(claim->mu);
      release = std::move(claim->release);
    }
    if (release) release();
  });

  // The folder was checked before the placeholder was stored; the name is
  // checked again without the placeholder itself.
  CreateRequest req = CreateRequestFor(input, project);
  req.working_dir_user = nullptr;
  std::shared_ptr<store::Store> st = store_;
  const std::string project_id = project.id;
  req.name_taken = [st, project_id, placeholder_id](std::string_view name) {
    const std::string except[] = {placeholder_id};
    return !st->NameUser(project_id, name, except).empty();
  };
  req.on_progress = [st, project_id, placeholder_id](std::string_view message) {
    (void)st->SetStatusMessage(project_id, placeholder_id, message);
  };
  req.hold_claim = [claim](std::function<void()> release) {
    std::lock_guard lock(claim->mu);
    claim->release = std::move(release);
  };

  base::Result<domain::Workstream> made = provider->Create(ctx, req);
  if (!made.ok()) {
    logging::Warn(
        "workstream creation failed",
        {{"project", project_id}, {"placeholder", placeholder_id}, {"error", made.error()}});
    FailCreate(project_id, placeholder_id, made.error());
    return;
  }
  domain::Workstream ws = std::move(*made);
  if (base::Error err = StampCreated(ws, provider->ID())) {
    logging::Warn("failed to generate workstream ID", {{"error", err}});
    return;
  }
  base::Error err = store_->PromoteWorkstream(project_id, placeholder_id, ws);
  if (base::Is(err, store::ErrNotSaved)) {
    // Promoted all the same: its folder stays, and the retries save it.
    logging::Warn("the created workstream is not saved yet",
                  {{"project", project_id}, {"workstream", ws.id}, {"error", err}});
  } else if (err) {
    if (base::Error discard = provider->Remove(ctx, project, ws, RemoveOptions{})) {
      logging::Warn("discarding rejected workstream directory failed",
                    {{"project", project_id}, {"dir", ws.working_dir}, {"error", discard}});
    }
    FailCreate(project_id, placeholder_id, err);
    return;
  }
  (void)reconciler_->ReconcileProject(ctx, project_id);
}

void Service::FailCreate(const std::string& project_id, const std::string& placeholder_id,
                         const base::Error& cause) {
  base::Result<domain::Workstream> ws = store_->Workstream(project_id, placeholder_id);
  if (!ws.ok()) {
    logging::Warn("the failed create's placeholder is gone",
                  {{"project", project_id}, {"placeholder", placeholder_id}, {"error", cause}});
    return;
  }
  ws->runtime_state = domain::kRuntimeError;
  ws->status_message = cause.message();
  ws->create_failed = true;
  if (base::Error err = store_->UpdateWorkstream(project_id, std::move(*ws))) {
    logging::Warn("failed to update placeholder to error state",
                  {{"project", project_id}, {"placeholder", placeholder_id}, {"error", cause}});
  }
}

base::Result<Draft> Service::ResolveDraft(const base::Context& ctx, const CreateInput& input) {
  base::Result<Creator> creator = CreatorFor(ctx, input);
  if (!creator.ok()) return creator.error();
  auto [limited, cancel] = base::WithTimeout(ctx, kCreateCheckTimeout);
  Draft draft{input.name, {}};
  if (auto* drafter = dynamic_cast<DraftResolver*>(creator->provider.get())) {
    draft = drafter->ResolveDraft(limited, CreateRequestFor(input, creator->project));
  }
  cancel();
  return draft;
}

base::Error Service::AddProject(const base::Context& ctx, domain::Project& project) {
  base::Error not_saved = store_->AddProject(project);
  if (not_saved && !base::Is(not_saved, store::ErrNotSaved)) return not_saved;
  // The project is stored: it gets its workstream whatever the disk said.
  base::Error ws_not_saved;
  base::Result<domain::Workstream> ws = StoreDefaultWorkstream(ctx, project.id, &ws_not_saved);
  if (!ws.ok()) {
    logging::Warn("adding the default workstream failed",
                  {{"project", project.id}, {"error", ws.error()}});
  } else {
    project.workstreams = {std::move(*ws)};
    project.Recompute();
    // The workstream's save wrote the project too, or failed as well.
    not_saved = ws_not_saved;
  }
  reconciler_->Resurvey();
  return not_saved;
}

base::Result<domain::Workstream> Service::AddDefaultWorkstream(const base::Context& ctx,
                                                               std::string_view project_id) {
  base::Error not_saved;
  base::Result<domain::Workstream> ws = StoreDefaultWorkstream(ctx, project_id, &not_saved);
  if (not_saved) return not_saved;
  return ws;
}

base::Result<domain::Workstream> Service::StoreDefaultWorkstream(const base::Context& ctx,
                                                                 std::string_view project_id,
                                                                 base::Error* not_saved) {
  std::optional<ProjectRef> project = ProjectRefFor(project_id);
  if (!project) return ErrProjectNotFound;
  WorkstreamProviderPtr core = registry_->WorkstreamProvider(kCoreProviderID);
  if (!core) return ErrProviderNotFound;
  CreateInput input;
  input.project_id = project->id;
  input.config = *base::RawJson::FromText(kDefaultWorkstreamConfig);
  // Made without create_mu_ (it asks git for the branch); the store refuses
  // the folder or name should another create have taken it meanwhile.
  base::Result<domain::Workstream> made = core->Create(ctx, CreateRequestFor(input, *project));
  if (!made.ok()) return made.error();
  domain::Workstream ws = std::move(*made);
  if (base::Error err = StampCreated(ws, core->ID())) return err;
  // The workstream is in the store under create_mu_; its save waits for
  // the disk without it.
  store::PendingSave save;
  {
    std::lock_guard create_lock(create_mu_);
    if (base::Error err = store_->AddWorkstream(project->id, ws, &save)) return err;
  }
  *not_saved = save.Save();
  std::shared_ptr<Service> self = shared_from_this();
  base::Context job_ctx = base::WithoutCancel(ctx);
  std::string id = project->id;
  base::Error started = GoBackground([self, job_ctx, id] {
    if (base::Error err = self->reconciler_->ReconcileProject(job_ctx, id)) {
      logging::Warn("reconciling after adding the default workstream failed",
                    {{"project", id}, {"error", err}});
    }
  });
  // The loop's next pass does the same; nothing waits for this one.
  if (started) logging::Warn("reconciling after adding the default workstream", {{"error", started}});
  base::Result<domain::Workstream> stored = store_->Workstream(project->id, ws.id);
  if (!stored.ok()) return ws;
  return stored;
}

base::Result<domain::Workstream> Service::AddUntrackedWorktree(const base::Context& ctx,
                                                               std::string_view project_id,
                                                               std::string_view path) {
  base::Result<domain::Project> project = store_->Project(project_id);
  if (!project.ok()) return ErrProjectNotFound;
  const std::string pid = project->id;
  if (!path.starts_with("/")) return ErrNotUntrackedWorktree;
  // The listing asks git: it runs without create_mu_. A folder that another
  // adoption took meanwhile is refused by the store as taken.
  base::Result<std::vector<UntrackedSuggestion>> suggestions =
      reconciler_->Untracked(ctx, *project);
  if (!suggestions.ok()) return suggestions.error();
  FolderSet folders;
  const std::string wanted = folders.RealPath(std::string(path));
  const UntrackedSuggestion* found = nullptr;
  for (const UntrackedSuggestion& s : *suggestions) {
    if (folders.RealPath(s.folder.path) == wanted) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return ErrNotUntrackedWorktree;
  domain::Workstream ws;
  store::PendingSave save;  // written once create_mu_ is let go
  {
    std::lock_guard create_lock(create_mu_);
    std::shared_ptr<store::Store> st = store_;
    ws = found->surveyor->TrackFolder(found->folder, [st, pid](std::string_view name) {
      return !st->NameUser(pid, name).empty();
    });
    auto* surveying = dynamic_cast<WorkstreamProvider*>(found->surveyor.get());
    if (base::Error err = StampCreated(ws, surveying ? surveying->ID() : std::string())) {
      return err;
    }
    if (base::Error err = store_->AddWorkstream(pid, ws, &save)) return err;
  }
  const base::Error not_saved = save.Save();
  reconciler_->Resurvey();
  base::Result<domain::Workstream> adopted = ReconciledWorkstream(ctx, pid, ws.id);
  if (not_saved) return not_saved;
  return adopted;
}

base::Result<domain::Workstream> Service::ReconciledWorkstream(const base::Context& ctx,
                                                               const std::string& project_id,
                                                               const std::string& workstream_id) {
  if (base::Error err = reconciler_->ReconcileProject(ctx, project_id)) {
    logging::Warn("reconciling after adding a workstream failed",
                  {{"project", project_id}, {"error", err}});
  }
  base::Result<domain::Workstream> ws = store_->Workstream(project_id, workstream_id);
  if (!ws.ok()) return base::Errorf("%w: %v", ErrWorkstreamNotFound, ws.error());
  return ws;
}

base::Error Service::Rename(const base::Context& ctx, const WorkstreamRef& ref,
                            std::string_view name) {
  base::Result<domain::Workstream> ws = store_->Workstream(ref.project_id, ref.workstream_id);
  if (!ws.ok()) return ErrWorkstreamNotFound;
  const std::string except[] = {ref.workstream_id};
  if (std::string user = store_->NameUser(ref.project_id, name, except); !user.empty()) {
    return NameTakenError(user);
  }
  ws->name = std::string(name);
  base::Error err = store_->UpdateWorkstream(ref.project_id, std::move(*ws));
  if (!err || base::Is(err, store::ErrNotSaved)) {
    (void)reconciler_->ReconcileProject(ctx, ref.project_id);
    return err;
  }
  if (base::Is(err, store::ErrDuplicateName)) return err;
  return ErrWorkstreamNotFound;
}

}  // namespace tv::provider
