#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "provider/contract.h"
#include "provider/zorvane/provider.h"

namespace tv::provider::zorvane {

// The inventory's period in milliseconds; unset or not positive: the default.
inline constexpr const char* kInventoryEnv = "TESSAVINE_ZORVANE_INVENTORY_MS";

// InventoryPeriod is every, or kDriftCheckInterval when every is not positive.
base::Duration InventoryPeriod(base::Duration every);

// NewProvider makes the provider that keeps its records and bridge state in
// data_dir; an unreadable or invalid records file is its error.
base::Result<std::shared_ptr<Provider>> NewProvider(const std::string& data_dir);

// Factory makes the provider for the daemon's data directory.
base::Result<SessionProviderPtr> Factory();

// Register adds Factory to the program's session factories; main calls it
// before the local provider's, so the sandbox provider comes first.
void Register();

}  // namespace tv::provider::zorvane
