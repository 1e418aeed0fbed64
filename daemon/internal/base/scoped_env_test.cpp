/*
 * Nests a set inside an unset of the same variable. Each guard must restore exactly the state it
 * found, including the unset state.
 */
#include "base/scoped_env.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace tv::base {
namespace {

TEST(ScopedEnvTest, RestoresSetAndUnsetStates) {
  ::setenv("TV_SCOPED_ENV_TEST", "before", 1);
  {
    ScopedEnv unset("TV_SCOPED_ENV_TEST", std::nullopt);
    EXPECT_FALSE(LookupEnv("TV_SCOPED_ENV_TEST"));
    {
      ScopedEnv set("TV_SCOPED_ENV_TEST", "inner");
      EXPECT_EQ(Getenv("TV_SCOPED_ENV_TEST"), "inner");
    }
    // The inner guard must unset the variable again, not set it to an empty string.
    EXPECT_FALSE(LookupEnv("TV_SCOPED_ENV_TEST")) << "an unset variable came back set";
  }
  EXPECT_EQ(Getenv("TV_SCOPED_ENV_TEST"), "before");
  ::unsetenv("TV_SCOPED_ENV_TEST");
}

}  // namespace
}  // namespace tv::base
