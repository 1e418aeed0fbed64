#include "domain/domain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv::domain {
namespace {

TEST(SessionStateTest, Predicates) {
  struct Case {
    const char* state;
    bool busy, terminal, ended, valid;
  };
  const Case cases[] = {
      {"idle", false, false, false, true},    {"running", true, false, false, true},
      {"waiting", true, false, false, true},  {"starting", true, false, false, true},
      {"stopped", false, true, true, true},   {"done", false, true, true, true},
      {"error", false, true, false, true},  // an error is terminal but not an end
      {"unknown", false, false, false, true}, {"", false, false, false, false},
      {"Running", false, false, false, false},  // no case folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    SessionState s(c.state);
    EXPECT_EQ(s.Busy(), c.busy);
    EXPECT_EQ(s.Terminal(), c.terminal);
    EXPECT_EQ(s.Ended(), c.ended);
    EXPECT_EQ(s.Valid(), c.valid);
  }
}

TEST(RuntimeStateTest, RanksAndValidity) {
  const std::vector<std::string> order = {"idle",     "unknown",  "stopped",  "running",
                                          "stopping", "starting", "creating", "error"};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(RuntimeState(order[i]).Rank(), static_cast<int>(i));
    EXPECT_TRUE(RuntimeState(order[i]).ValidRuntime());
    EXPECT_EQ(RuntimePrecedence()[i].value(), order[i]);
  }
  EXPECT_EQ(RuntimeState("paused").Rank(), 0);  // unlisted ranks like idle
  EXPECT_FALSE(RuntimeState("paused").ValidRuntime());
  EXPECT_FALSE(RuntimeState("").ValidRuntime());
}

std::vector<SessionState> States(std::vector<std::string> names) {
  std::vector<SessionState> out;
  for (std::string& n : names) out.emplace_back(std::move(n));
  return out;
}

TEST(AggregateTest, FirstOfPrecedenceElseDone) {
  struct Case {
    std::vector<std::string> states;
    const char* want;
  };
  const Case cases[] = {
      {{}, "idle"},
      {{"idle", "stopped"}, "idle"},  // idle comes before stopped
      {{"done", "stopped"}, "stopped"},
      {{"done", "done"}, "done"},
      {{""}, "done"},         // an empty state is not in the table
      {{"paused"}, "done"},   // nor an unlisted one
      {{"running", "waiting", "running"}, "waiting"},
      {{"idle", "running", "error", "waiting"}, "error"},
      {{"running", "unknown"}, "unknown"},
      {{"starting", "idle"}, "starting"},
      {{"idle", "running"}, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.states));
    EXPECT_EQ(Aggregate(States(c.states)).value(), c.want);
  }
}

TEST(AggregateRuntimeTest, HighestRankEarlierWinsTies) {
  struct Case {
    std::vector<std::string> states;
    const char* want;
  };
  const Case cases[] = {
      {{}, "idle"},
      {{"running", "creating", "idle"}, "creating"},
      {{"idle", "paused"}, "idle"},    // both rank 0: the earlier wins
      {{"paused", "idle"}, "paused"},  // and so the unlisted string can win
      {{"stopped", "unknown"}, "stopped"},
      {{"error", "creating"}, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.states));
    std::vector<RuntimeState> states;
    for (const std::string& s : c.states) states.emplace_back(s);
    EXPECT_EQ(AggregateRuntime(states).value(), c.want);
  }
}

TEST(EffectiveStateTest, RuntimeOverridesOnlyLifecycleStates) {
  struct Case {
    const char* runtime;
    const char* aggregate;
    const char* want;
  };
  const Case cases[] = {
      {"error", "running", "error"},       {"stopped", "running", "stopped"},
      {"creating", "idle", "creating"},    {"starting", "idle", "starting"},
      {"stopping", "waiting", "stopping"}, {"running", "waiting", "waiting"},
      {"idle", "running", "running"},      {"unknown", "idle", "idle"},
      {"", "done", "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runtime) + "/" + c.aggregate);
    EXPECT_EQ(EffectiveState(RuntimeState(c.runtime), SessionState(c.aggregate)), c.want);
  }
}

}  // namespace
}  // namespace tv::domain
