/*
 * Table test of Milliseconds: each case sets one environment variable, or unsets it for nullopt,
 * and compares the tick count that comes back with the wanted duration.
 */
#include "envutil/envutil.h"

#include <optional>

#include <gtest/gtest.h>

#include "base/scoped_env.h"

namespace tv::envutil {
namespace {

using std::chrono::milliseconds;

TEST(MillisecondsTest, OnlyPositiveWholeNumbersCount) {
  const struct {
    std::optional<std::string> value;
    // An empty want ({}) is the zero duration that every rejected input must give.
    base::Duration want;
  } cases[] = {
      {" 1500 ", milliseconds(1500)},
      {"+25", milliseconds(25)},
      {"0", {}},
      {"-5", {}},
      {"1.5", {}},
      {"abc", {}},
      {"1_000", {}},  // "_" digit separators are not decimal digits
      {"", {}},
      {std::nullopt, {}},
      {"99999999999999999999", {}},  // beyond 64 bits
      {"9223372036854775807", base::Duration::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    base::ScopedEnv env("TV_ENVUTIL_TEST_MS", c.value);
    EXPECT_EQ(Milliseconds("TV_ENVUTIL_TEST_MS").count(), c.want.count());
  }
}

}  // namespace
}  // namespace tv::envutil
