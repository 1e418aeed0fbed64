/*
 * Tests the detection of terminal-background sets, first by SetsBG on whole buffers, then by
 * BgWatcher fed chunk by chunk. An OSC 11 introducer split across writes must still count, and
 * every byte must reach the destination unchanged. SCOPED_TRACE labels each failure with its case
 * name.
 */
#include "sbridge/bridgecli/client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tv::sbridge::bridgecli {
namespace {

TEST(SetsBGTest, OnlyASequenceThatSetsTheBackground) {
  // The cut-off case has no byte after the ';', so nothing tells a set from a query and the answer
  // is false. OSC 111 fails because a '1' follows "]11" where the introducer needs ';'.
  const struct {
    const char* name;
    std::string p;
    bool want;
  } cases[] = {
      {"set with BEL", "\x1b]11;rgb:0000/0000/0000\x07", true},
      {"set amid output", "hello\x1b]11;#101010\x1b\\world", true},
      {"query", "\x1b]11;?\x07", false},
      {"query, then a set", "\x1b]11;?\x07 \x1b]11;rgb:1/2/3\x07", true},
      {"cut off after its ';'", "text\x1b]11;", false},
      {"foreground colour", "\x1b]10;rgb:ffff/ffff/ffff\x07", false},
      {"OSC 111 reset", "\x1b]111\x07", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetsBG(c.p), c.want);
  }
}

// In the three-short-chunks case the tail grows from "\x1b" to "\x1b]1" to "\x1b]11;". That third
// seam ends at the ';' and reports nothing, and only the fourth chunk's '#' completes the set.
TEST(BgWatcherTest, SeesASetAcrossChunkSeamsAndPassesEverythingOn) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    bool want;
  } cases[] = {
      {"one chunk", {"\x1b]11;rgb:0/0/0\x07"}, true},
      {"split after the ';'", {"abc\x1b]11;", "rgb:0/0/0\x07"}, true},
      {"split after the ';', query next", {"abc\x1b]11;", "?\x07"}, false},
      {"split inside the introducer", {"abc\x1b]1", "1;rgb:0/0/0\x07"}, true},
      {"introducer over three short chunks", {"\x1b", "]1", "1;", "#000\x07"}, true},
      {"a query alone", {"\x1b]11;?\x07", "more"}, false},
      {"plain output", {"hello ", "world"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    BgWatcher w([&written](std::string_view p) {
      written.append(p);
      return base::Error();
    });
    std::string all;
    for (const std::string& chunk : c.chunks) {
      ASSERT_FALSE(w.Write(chunk));
      all += chunk;
    }
    EXPECT_EQ(w.set(), c.want);
    // The written bytes must equal the plain concatenation, because the watcher only looks and
    // hands each chunk on whole.
    EXPECT_EQ(written, all);
  }
}

TEST(BgWatcherTest, ReturnsTheDestinationsError) {
  const base::Error broken = base::Error::New("broken pipe");
  BgWatcher w([&broken](std::string_view) { return broken; });
  EXPECT_TRUE(base::Is(w.Write("x"), broken));
}

}  // namespace
}  // namespace tv::sbridge::bridgecli
