#pragma once

// The whole of package provider: its contract (interfaces, capabilities,
// records), errors and sentinels, the session key table, the registry, the
// shared helpers and launch-configuration validation.
#include "provider/contract.h"
#include "provider/errors.h"
#include "provider/helpers.h"
#include "provider/keys.h"
#include "provider/registry.h"
#include "provider/validate.h"
