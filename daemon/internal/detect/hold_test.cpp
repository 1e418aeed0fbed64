/*
 * Tests the idle hold as timelines of results fed to one Hold, then the label reset, the recorded
 * pending start and CleanTitle's filtering.
 */
#include "detect/hold.h"

#include <gtest/gtest.h>

namespace tv::detect {
namespace {

using namespace std::chrono_literals;

Result Seen(const domain::SessionState& state) {
  Result r;
  r.state = state;
  return r;
}

// Skips carry an idle state, which holdIdle ignores because it checks the skip first.
Result Skip() {
  Result r = Seen(domain::kStateIdle);
  r.skip_state_update = true;
  return r;
}

Result VisiblyIdle() {
  Result r = Seen(domain::kStateIdle);
  r.visible_idle = true;
  return r;
}

// The zero time point marks no pending idle, so a timeline starting there could not be told apart
// from one without a hold.
const Clock::time_point t0 = Clock::time_point{} + 1h;  // any time but the zero one

TEST(HoldTest, Timelines) {
  struct Step {
    Clock::duration at;  // after t0
    Result result;
    const char* want;
    // 500ms lies within the hold limit. The cases show that 1s still holds and 2s publishes idle
    // at once.
    Clock::duration interval = 500ms;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const domain::SessionState& running = domain::kStateRunning;
  const domain::SessionState& idle = domain::kStateIdle;
  const domain::SessionState& waiting = domain::kStateWaiting;
  // In the clearing case, running at 110ms drops the 10ms start. Idle at 360ms starts over, so
  // 600ms (240ms in) holds and 660ms (300ms in) publishes idle.
  const Case cases[] = {
      {"a fresh hold publishes what it sees", {{0ms, Seen(waiting), "waiting"}}},
      {"a fresh hold that is told to skip is unknown", {{0ms, Skip(), "unknown"}}},
      {"idle after running is held for 300ms",
       {{0ms, Seen(running), "running"},
        {10ms, Seen(idle), "running"},
        {210ms, Seen(idle), "running"},
        {309ms, Seen(idle), "running"},
        {310ms, Seen(idle), "idle"},
        {320ms, Seen(idle), "idle"}}},
      {"a non-idle result clears the pending time",
       {{0ms, Seen(running), "running"},
        {10ms, Seen(idle), "running"},
        {110ms, Seen(running), "running"},
        {360ms, Seen(idle), "running"},  // the hold starts again here
        {600ms, Seen(idle), "running"},
        {660ms, Seen(idle), "idle"}}},
      {"slow polling publishes idle at once",
       {{0ms, Seen(running), "running", 2s}, {10ms, Seen(idle), "idle", 2s}}},
      {"polling every second still holds",
       {{0ms, Seen(running), "running", 1s}, {10ms, Seen(idle), "running", 1s}}},
      {"visible idle evidence publishes at once",
       {{0ms, Seen(running), "running"}, {10ms, VisiblyIdle(), "idle"}}},
      {"only running is held", {{0ms, Seen(waiting), "waiting"}, {10ms, Seen(idle), "idle"}}},
      {"a skip keeps the state and forgets a pending idle",
       {{0ms, Seen(running), "running"},
        {10ms, Seen(idle), "running"},
        {100ms, Skip(), "running"},
        {400ms, Seen(idle), "running"},
        {700ms, Seen(idle), "idle"}}},
      {"a skip while waiting keeps waiting",
       {{0ms, Seen(waiting), "waiting"}, {10ms, Skip(), "waiting"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh Hold under one label, so no state leaks between timelines.
    Hold hold;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count());
      EXPECT_EQ(hold.Observe("claude", step.result, t0 + step.at, step.interval).value(),
                step.want);
    }
  }
}

// Idle at 5ms records 5ms as the start. At 400ms, 395ms have passed, so idle is published and the
// start is cleared back to zero.
TEST(HoldTest, RecordsThePendingStart) {
  Hold hold;
  (void)hold.Observe("claude", Seen(domain::kStateRunning), t0, 500ms);
  (void)hold.Observe("claude", Seen(domain::kStateIdle), t0 + 5ms, 500ms);
  EXPECT_EQ(hold.idle_since, t0 + 5ms);
  (void)hold.Observe("claude", Seen(domain::kStateIdle), t0 + 400ms, 500ms);
  EXPECT_EQ(hold.idle_since, Clock::time_point{});
}

// Changing the label resets the state to unknown before deciding, so codex's idle is published at
// once. A skip then keeps it, while a skip after switching back leaves the reset unknown.
TEST(HoldTest, NewRuleSetStartsAfresh) {
  Hold hold;
  EXPECT_EQ(hold.Observe("claude", Seen(domain::kStateRunning), t0, 500ms), domain::kStateRunning);
  // Under codex the held "running" does not carry over.
  EXPECT_EQ(hold.Observe("codex", Seen(domain::kStateIdle), t0 + 10ms, 500ms), domain::kStateIdle);
  EXPECT_EQ(hold.rule_set, "codex");
  EXPECT_EQ(hold.Observe("codex", Skip(), t0 + 20ms, 500ms), domain::kStateIdle);
  EXPECT_EQ(hold.Observe("claude", Skip(), t0 + 30ms, 500ms), domain::kStateUnknown);
}

TEST(HoldTest, StateSetByItsOwnerIsKept) {
  Hold hold;
  hold.state = domain::kStateRunning;  // restored by the owner, no label yet
  // An empty label does not trigger the reset, so the restored running holds the idle.
  EXPECT_EQ(hold.Observe("claude", Seen(domain::kStateIdle), t0, 500ms), domain::kStateRunning);
}

// Only an ASCII space separates words, so "⠐⠂" counts as one word. "... !!!" loses its first word
// and the rest has no letter or number. The right-to-left mark and U+202E are dropped as controls.
TEST(CleanTitleTest, Table) {
  const char* const cases[][2] = {
      {"✳ Working", "Working"},
      {"⠐⠂ Claude Code", "Claude Code"},  // two glyphs, one word
      {"◐", ""},
      {"✳ ", ""},
      {"a\tb\nc\rd", "a b c d"},
      {"\u200f✳ Title", "Title"},  // a leading right-to-left mark
      {"ti\u202etle", "title"},
      {"1 task left", "1 task left"},  // a first word with a digit stays
      {"... !!!", ""},
      {"✳  ✦ Fix it", "✦ Fix it"},  // only the first word is ever dropped
      {"  spaced out  ", "spaced out"},
      {"x\x01y\x7f\u0085z", "xyz"},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(CleanTitle(raw), want);
  }
}

// é is a lower-case letter, ٣ is a decimal digit and Ⅻ is a letter number, all under L or N.
TEST(CleanTitleTest, HasAlphanumeric) {
  EXPECT_TRUE(hasAlphanumeric("é"));
  EXPECT_TRUE(hasAlphanumeric("٣"));  // an Arabic-Indic digit
  EXPECT_TRUE(hasAlphanumeric("Ⅻ"));  // a letter number
  EXPECT_FALSE(hasAlphanumeric("✳◐ -_"));
}

}  // namespace
}  // namespace tv::detect
