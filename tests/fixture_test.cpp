// The daemon fixture itself, against a stand-in that ends before it serves.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "fixture/daemon.h"

namespace tv {
namespace {

// A failed start reports everything the process wrote, though its exit
// comes before the readers have reached the end of its output: here the
// last lines come from a descendant once the process is gone (reaped), so
// only the end of the pipes tells that they are all there.
TEST(DaemonFixtureTest, AFailedStartGivesTheWholeOutput) {
  base::TempDir home;
  e2e::DaemonOptions options;
  options.wrapper = {"sh", "-c",
                     "echo early; echo early-err >&2; "
                     "(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; "
                     "echo late; echo 'the last line' >&2) & exit 3",
                     "sh"};
  auto d = e2e::Daemon::Start(home.path().string(), options);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(),
            "serve did not come up (exit status 3): stdout \"early\\nlate\\n\", stderr "
            "\"early-err\\nthe last line\\n\"");
}

}  // namespace
}  // namespace tv
