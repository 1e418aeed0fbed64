#include "provider/service.h"

#include <cstdlib>
#include <utility>

#include "base/task.h"
#include "base/workerpool.h"
#include "logging/log.h"
#include "opener/opener.h"
#include "provider/errors.h"
#include "store/store.h"
#include "terminal/terminal.h"

namespace tv::provider {
Service::Service(std::shared_ptr<store::Store> store, std::shared_ptr<Registry> registry,
                 base::Duration poll)
    : registry_(std::move(registry)),
      store_(std::move(store)),
      reconciler_(std::make_shared<Reconciler>(store_, registry_, poll)),
      settings_(std::make_shared<SettingsHolder>()),
      commands_(std::make_shared<OSCommandRunner>()),
      opener_(std::make_shared<opener::OSOpener>()),
      work_(store_) {
  // The launcher asks for the preference at every launch, so a settings
  // change applies to the next window.
  term_ = std::make_shared<terminal::OSLauncher>(
      [holder = settings_] { return holder->TerminalPreference(); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  lifetime_ = ctx;
  cancel_lifetime_ = cancel;
}

Service::~Service() {
  if (cancel_lifetime_) cancel_lifetime_();
}

std::shared_ptr<Service> NewService(std::shared_ptr<store::Store> store,
                                    std::shared_ptr<Registry> registry, base::Duration poll,
                                    const std::vector<ServiceOption>& options) {
  std::shared_ptr<Core> core = NewCore();
  if (!registry->WorkstreamProvider(kCoreProviderID)) {
    (void)registry->RegisterWorkstreamProvider(core);
  }
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Service> s(new Service(std::move(store), std::move(registry), poll));
  s->core_ = std::move(core);
  for (const ServiceOption& option : options) option(*s);
  // The hooks hold the Service weakly: the Service owns the Reconciler.
  std::weak_ptr<Service> weak = s;
  s->reconciler_->SetAnnotate(
      [weak](std::string_view project_id, std::vector<domain::Workstream>& list) {
        if (auto self = weak.lock()) self->Annotate(project_id, list);
      });
  s->reconciler_->SetRetire([weak](const base::Context& ctx, const WorkstreamRef& ref) {
    if (auto self = weak.lock()) self->RetireVanished(ctx, ref);
  });
  return s;
}

void Service::Run(const base::Context& ctx) { reconciler_->Run(ctx); }

void Service::Reconcile(const base::Context& ctx) { reconciler_->Reconcile(ctx); }

void Service::Refresh() { reconciler_->Changed(); }

namespace {

// Work beyond this many jobs at once waits for a thread; a thread idle this
// long ends.
constexpr size_t kMostJobThreads = 512;
constexpr base::Duration kJobThreadIdle = std::chrono::seconds(2);
// At exit, how long the job threads get to end before the process goes on.
constexpr base::Duration kJobsExitGrace = std::chrono::milliseconds(100);

// Jobs runs the background jobs of every Service on threads kept a moment
// after their job, so a burst of creates starts a few threads, not one
// each. Never destroyed: a job may hold the last reference to its Service.
// At exit the idle threads are let go and joined, with a moment for them;
// a thread that ended on its own stays unjoined otherwise, and jobs still
// running end with the process.
base::WorkerPool& Jobs() {
  static base::WorkerPool* const pool = [] {
    auto* jobs = new base::WorkerPool({"service-job", kMostJobThreads, 0, kJobThreadIdle});
    std::atexit([] {
      Jobs().Close();
      (void)Jobs().Join(kJobsExitGrace);
    });
    return jobs;
  }();
  return *pool;
}

}  // namespace

base::Error Service::GoBackground(std::function<void()> work) {
  std::shared_ptr<Service> self = shared_from_this();
  // Held while the job is posted: it cannot end (and uncount itself)
  // before it is counted, and a job that is refused is never counted.
  std::lock_guard lock(background_mu_);
  const bool tracked = !ended_;
  const bool posted = Jobs().Post([self, tracked, work = std::move(work)] {
    work();
    if (!tracked) return;
    {
      std::lock_guard lock(self->background_mu_);
      --self->tracked_;
    }
    self->background_cv_.notify_all();
  });
  if (!posted) return base::Error::New("starting service-job: no thread to run it");
  if (tracked) ++tracked_;
  return {};
}

void Service::Shutdown(const base::Context& ctx) {
  std::unique_lock lock(background_mu_);
  ended_ = true;
  cancel_lifetime_();
  ctx.Wait(background_cv_, lock, [&] { return tracked_ == 0; });
}

std::vector<ProviderDescriptor> Service::Describe(const base::Context& ctx) const {
  return registry_->DescribeAll(ctx);
}

std::optional<ProjectRef> Service::ProjectRefFor(std::string_view project_id) const {
  base::Result<domain::Project> p = store_->Project(project_id);
  if (!p.ok()) return std::nullopt;
  return ProjectRefOf(*p);
}

base::Result<std::optional<std::vector<ProviderDescriptor>>> Service::WorkstreamProvidersFor(
    const base::Context& ctx, std::string_view project_id) const {
  std::optional<ProjectRef> ref = ProjectRefFor(project_id);
  if (!ref) return ErrProjectNotFound;
  ref->folder_taken = !store_->WorkingDirUser(project_id, ref->path).empty();
  std::vector<ProviderDescriptor> out;
  for (const WorkstreamProviderPtr& p : registry_->WorkstreamProviders()) {
    base::Result<bool> available = p->Available(ctx);
    if (!available.ok() || !*available || !p->CanCreate(ctx, *ref)) continue;
    ProviderDescriptor d;
    d.id = p->ID();
    d.label = p->Label();
    d.status.state = std::string(kStatusAvailable);
    d.workstream_schema = p->Schema(ctx, *ref);
    out.push_back(std::move(d));
  }
  // Absent rather than empty: the API answers null when none qualifies.
  if (out.empty()) return std::optional<std::vector<ProviderDescriptor>>();
  return std::optional(std::move(out));
}

void Service::SetSettings(std::shared_ptr<settings::Store> settings) {
  settings_->SetSettings(std::move(settings));
}

}  // namespace tv::provider
