/*
 * Builds the sandbox provider from a data directory: a host bridge runtime rooted at
 * data_dir/kProviderID, a records file at data_dir/kRecordsFile, and an inventory period read from
 * kInventoryEnv. Factory resolves the default directory, clears leftover temp files of the records
 * file before loading it, and wraps load errors with the records path; Register hands Factory to
 * the session registry.
 */
#include "provider/zorvane/register.h"

#include "base/filepath.h"
#include "envutil/envutil.h"
#include "hostbridge/hostbridge.h"
#include "persist/persist.h"
#include "provider/registry.h"

namespace tv::provider::zorvane {

base::Duration InventoryPeriod(base::Duration every) {
  return every > base::Duration::zero() ? every : kDriftCheckInterval;
}

base::Result<std::shared_ptr<Provider>> NewProvider(const std::string& data_dir) {
  auto runtime = std::make_shared<HostRuntime>(hostbridge::New(base::Join(data_dir, kProviderID)));
  base::Result<std::unique_ptr<Provider>> made =
      NewWithBridge(NewCLI(), std::move(runtime), base::Join(data_dir, kRecordsFile));
  if (!made.ok()) return made.error();
  std::shared_ptr<Provider> p = std::move(*made);
  // The raw environment value is stored; InventoryPeriod turns a non-positive one into
  // kDriftCheckInterval.
  p->inventory_every_ = envutil::Milliseconds(kInventoryEnv);
  return p;
}

base::Result<SessionProviderPtr> Factory() {
  base::Result<std::string> dir = persist::DefaultDir();
  if (!dir.ok()) return dir.error();
  const std::string records = base::Join(*dir, kRecordsFile);
  persist::RemoveLeftoverTemps(records);
  base::Result<std::shared_ptr<Provider>> p = NewProvider(*dir);
  if (!p.ok()) return base::Errorf("loading %s: %w", records, p.error());
  return SessionProviderPtr(std::move(*p));
}

void Register() { RegisterSessionFactory(Factory); }

}  // namespace tv::provider::zorvane
