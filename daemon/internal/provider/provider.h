#pragma once

// The whole of package provider: its contract (interfaces, capabilities,
// records), errors and sentinels, and the session key table.
#include "provider/contract.h"
#include "provider/errors.h"
#include "provider/keys.h"
