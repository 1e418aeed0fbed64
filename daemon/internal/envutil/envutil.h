#pragma once

#include <string>

#include "base/context.h"

// Package envutil reads tuning knobs from the environment.
namespace tv::envutil {

// Milliseconds reads the variable name as a whole number of milliseconds
// (white space around it ignored, an optional sign). Unset, empty, malformed,
// out-of-range, zero and negative values all give zero, which callers take as
// "not configured". A count too large for a duration is clamped to the largest.
base::Duration Milliseconds(const std::string& name);

}  // namespace tv::envutil
