#pragma once

// The decision step of Hold::Observe and the title helper, internal to
// package detect.

#include <string_view>
#include <utility>

#include "detect/detect.h"

namespace tv::detect {

// holdIdle decides the state to publish after previous, given result, the
// start of a held idle run (pending, {} when none), the capture time and the
// polling interval; it returns the state and the new pending time.
std::pair<domain::SessionState, Clock::time_point> holdIdle(const domain::SessionState& previous,
                                                            const Result& result,
                                                            Clock::time_point pending,
                                                            Clock::time_point now,
                                                            Clock::duration interval);

// hasAlphanumeric reports whether text holds a letter or a number (Unicode
// categories L and N).
bool hasAlphanumeric(std::string_view text);

}  // namespace tv::detect
