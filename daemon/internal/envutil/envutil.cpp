/*
 * Reads an environment variable as a positive whole number of milliseconds and turns it into a
 * duration.
 */
#include "envutil/envutil.h"

#include <cstdint>
#include <limits>

#include "base/fs.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tv::envutil {

base::Duration Milliseconds(const std::string& name) {
  std::string raw = base::Getenv(name.c_str());
  base::Result<int64_t> n = base::ParseInt(base::TrimSpace(raw), 10, 64);
  if (!n.ok() || *n <= 0) return base::Duration::zero();
  constexpr int64_t kNanosPerMilli = 1'000'000;
  // Past this bound the count times 1'000'000 nanoseconds would overflow int64, so the result is
  // clamped.
  if (*n > std::numeric_limits<int64_t>::max() / kNanosPerMilli) return base::Duration::max();
  return std::chrono::milliseconds(*n);
}

}  // namespace tv::envutil
