// The program asked for help prints its usage and opens no window: it runs
// here without any display, where a window could not be made.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/context.h"
#include "base/fs.h"

namespace tv::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DesktopHelpTest, HelpPrintsTheUsageAndExitsZero) {
  for (const char* flag : {"--help", "-help", "-h"}) {
    SCOPED_TRACE(flag);
    base::Command cmd({TV_DESKTOP, flag});
    std::vector<std::string> env = base::Environ();
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) base::UnsetEnvEntry(env, var);
    cmd.env = env;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    base::Result<std::string> out = cmd.Output(ctx);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_THAT(*out, StartsWith("Usage: tessavine-desktop\n"));
    EXPECT_THAT(*out, HasSubstr("TESSAVINE_HOME_DIR"));
    EXPECT_THAT(*out, HasSubstr("TESSAVINE_ADDR"));
  }
}

}  // namespace
}  // namespace tv::desktop
