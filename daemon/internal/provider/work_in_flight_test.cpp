/*
 * Tests the removal guards that the service's WorkInFlight keeps. A SessionBench serves one or two
 * projects through a scripted provider, and ServicePeer exposes the service's WorkInFlight so that
 * each test can bracket Begin/End removal calls around CreateSession and RestartSession. The
 * script's hold flags park creates and restarts inside the provider, so a removal can land while
 * they are in flight. WaitSeen then waits until the provider's record shows a given state before
 * anything is asserted. The last test builds a WorkInFlight from nullptr and checks only how
 * retirement and workstream removals exclude each other.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "provider/errors.h"
#include "provider/service.h"
#include "provider/service_sessions_testing.h"
#include "provider/service_testing.h"
#include "provider/work_in_flight.h"
#include "store/store.h"

namespace tv::provider {
namespace {

using testing::MakeSession;
using testing::ScriptedSessionProvider;
using testing::ServicePeer;
using testing::SessionBench;
using Script = ScriptedSessionProvider::Script;

// Project, workstream and session of the restart that the guard tests issue; the cut-off test also
// compares a returned RestartInFlight's ref against it.
const SessionRef kRestartRef{"proj-1", "ws-1", "s1"};
// Exact message a restart is expected to fail with while a removal of its session or project is
// counted.
constexpr std::string_view kBeingRemoved = "session not found: the session is being removed";

// Offers the option the sessions of these tests run as.
void OfferClaude(SessionBench& bench) {
  bench.provider->Set([](Script& s) { s.options = {{"claude", "Claude", {}}}; });
}

// Removals of one session are counted, not flagged: two BeginRemoval calls need two EndRemoval
// calls before a restart of s1 is let through.
TEST(RemovalGuardTest, OverlappingRemovalsHoldBackARestartUntilBothEnd) {
  SessionBench bench({{"proj-1", "ws-1", {MakeSession("s1", domain::kStateIdle)}, ""}});
  WorkInFlight& work = ServicePeer(*bench.service).work();
  OfferClaude(bench);
  // Each call sends the same request, so the refusals and the final success are compared on
  // identical input.
  auto restart = [&] { return bench.service->RestartSession(base::Background(), {kRestartRef, {}, true}); };
  work.BeginRemoval("s1");
  work.BeginRemoval("s1");
  EXPECT_EQ(restart().error().message(), kBeingRemoved);
  work.EndRemoval("s1");
  // One of two removals ended leaves the count at one, so the refusal must persist.
  EXPECT_EQ(restart().error().message(), kBeingRemoved);
  work.EndRemoval("s1");
  // With the count back at zero the same restart must succeed; the error is streamed to explain a
  // failure.
  base::Result<domain::Session> after = restart();
  EXPECT_TRUE(after.ok()) << after.error();
}

// Beginning proj-1's removal cancels its held create, gives later proj-1 creates a placeholder
// whose start ends Canceled, and refuses restarts, while proj-2's held create runs on untouched.
TEST(RemovalGuardTest, ProjectRemovalCancelsItsCreatesAndRefusesItsRestarts) {
  SessionBench bench({{"proj-1", "ws-1", {MakeSession("s1", domain::kStateIdle)}, ""},
                      {"proj-2", "ws-2", {}, ""}});
  WorkInFlight& work = ServicePeer(*bench.service).work();
  OfferClaude(bench);
  // hold_creates parks each create inside the provider, so both are still in flight when the
  // removal begins.
  bench.provider->Set([](Script& s) { s.hold_creates = true; });
  auto create = [&](const char* project, const char* workstream) {
    return bench.service->CreateSession(base::Background(),
                                        {project, workstream, "scripted", "", {}});
  };
  // CreateSession returns ok while the provider's create is still held; WaitSeen then confirms
  // both creates reached the provider.
  ASSERT_TRUE(create("proj-1", "ws-1").ok());
  ASSERT_TRUE(create("proj-2", "ws-2").ok());
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.creates.size() == 2; }));

  work.BeginProjectRemoval("proj-1");
  // Only one create may end here, and it must be proj-1's, because proj-2's is still held.
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.create_ends.size() == 1; }));
  EXPECT_TRUE(base::Is(bench.provider->seen().create_ends[0], base::Canceled));
  // A create asked for meanwhile gets its placeholder and a cancelled start.
  base::Result<domain::Session> late = create("proj-1", "ws-1");
  ASSERT_TRUE(late.ok()) << late.error();
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.create_ends.size() == 2; }));
  EXPECT_TRUE(base::Is(bench.provider->seen().create_ends[1], base::Canceled));
  EXPECT_EQ(bench.service->RestartSession(base::Background(), {kRestartRef, {}, true}).error().message(),
            kBeingRemoved);
  // The removal ends before the creates are released, which shows that proj-2's create never
  // depended on it.
  work.EndProjectRemoval("proj-1");

  // The other project's create was left alone.
  bench.provider->ReleaseCreates();
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.create_ends.size() == 3; }));
  // An empty error tests false, so this asserts that proj-2's create ended without error.
  EXPECT_FALSE(bench.provider->seen().create_ends[2]);
}

// s1 is listed by both projects in the same folder. Removing proj-1 therefore rehomes its running
// restart instead of cutting it off, and the restart's concurrency slot and later failure report
// move to proj-2's workstream.
TEST(RemovalGuardTest, ProjectRemovalRehomesARestartAndMovesItsSlot) {
  // s1 works in a folder that both projects list.
  SessionBench bench({{"proj-1", "ws-1", {MakeSession("s1", domain::kStateStopped)}, "shared"},
                      {"proj-2", "ws-2", {MakeSession("s1", domain::kStateStopped)}, "shared"}});
  WorkInFlight& work = ServicePeer(*bench.service).work();
  OfferClaude(bench);
  bench.provider->Set([](Script& s) {
    // A limit of one makes the held restart's slot the only one, so whichever workstream it counts
    // against refuses any create.
    s.caps.max_concurrent_sessions = 1;
    s.hold_restarts = true;
  });
  ASSERT_TRUE(bench.service->RestartSession(base::Background(), {kRestartRef, {}, true}).ok());
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.restarts_running == 1; }));

  // An unknown project is refused.
  EXPECT_FALSE(work.RemoveProjectFromStore("proj-x").ok());
  work.BeginProjectRemoval("proj-1");
  base::Result<std::vector<RestartInFlight>> cut = work.RemoveProjectFromStore("proj-1");
  work.EndProjectRemoval("proj-1");
  ASSERT_TRUE(cut.ok()) << cut.error();
  // Empty because the restart was rehomed to proj-2 rather than handed back to wait on.
  EXPECT_TRUE(cut->empty());

  // The restart's slot now counts against the new workstream.
  auto create = [&] {
    return bench.service->CreateSession(base::Background(),
                                        {"proj-2", "ws-2", "scripted", "", {}});
  };
  // Refused by the limit, which proves the held restart's slot is now charged to proj-2/ws-2.
  EXPECT_TRUE(base::Is(create().error(), ErrConcurrencyLimit));

  // The released restart is made to fail, so the test can see where its failure is reported after
  // the move.
  bench.provider->Set([](Script& s) { s.restart_err = base::Error::New("disk full"); });
  bench.provider->ReleaseRestarts();
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.restart_ends.size() == 1; }));
  EXPECT_FALSE(bench.provider->seen().restart_ends[0]) << "the restart was cancelled";
  // The failure is reported on proj-2's workstream, and it is polled for rather than read once.
  EXPECT_TRUE(base::WaitUntil([&] {
    return bench.Workstream("proj-2", "ws-2").status_message ==
           "Restarting Title s1 failed: disk full";
  }));
  // Once the failed restart has ended, its slot on ws-2 is given back and a create fits under the
  // limit of one.
  EXPECT_TRUE(base::WaitUntil([&] { return create().ok(); })) << "the moved slot was kept";
}

// With no other project listing s1, removing proj-1 cuts the running restart off and returns it as
// a RestartInFlight whose running state the caller can wait on.
TEST(RemovalGuardTest, ARestartCutOffByItsProjectComesBackToWaitOn) {
  SessionBench bench({{"proj-1", "ws-1", {MakeSession("s1", domain::kStateIdle)}, ""}});
  WorkInFlight& work = ServicePeer(*bench.service).work();
  OfferClaude(bench);
  bench.provider->Set([](Script& s) {
    s.hold_restarts = true;
    // The error the provider gives a cancelled restart wraps ErrRestartInterrupted with %w; the
    // test expects the cut-off restart to end marked interrupted.
    s.cancelled_err = base::Errorf("agent gone: %w", ErrRestartInterrupted);
  });
  ASSERT_TRUE(bench.service->RestartSession(base::Background(), {kRestartRef, {}, true}).ok());
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.restarts_running == 1; }));

  // An unknown project changes nothing: the restart still runs.
  EXPECT_FALSE(work.RemoveProjectFromStore("proj-x").ok());
  // No recorded restart end means the failed removal cancelled nothing.
  EXPECT_TRUE(bench.provider->seen().restart_ends.empty());

  work.BeginProjectRemoval("proj-1");
  base::Result<std::vector<RestartInFlight>> cut = work.RemoveProjectFromStore("proj-1");
  work.EndProjectRemoval("proj-1");
  ASSERT_TRUE(cut.ok()) << cut.error();
  // Exactly one restart was in flight, so exactly one comes back.
  ASSERT_EQ(cut->size(), 1u);
  const RestartInFlight& r = (*cut)[0];
  EXPECT_EQ(r.ref, kRestartRef);
  EXPECT_EQ(r.provider, bench.provider);
  ASSERT_NE(r.running, nullptr);
  // A bounded wait, so a restart that never ends fails the test instead of hanging it.
  ASSERT_TRUE(r.running->done.WaitFor(base::Background(), std::chrono::seconds(20)));
  EXPECT_TRUE(r.running->interrupted);
}

// Creates, restarts and removals of one workstream race; afterwards every
// slot is free again. Run under TSan to catch unguarded bookkeeping.
TEST(RemovalGuardTest, CreatesRestartsAndRemovalsRacing) {
  // Two stopped sessions give the restart and removal threads distinct targets next to the fresh
  // creates.
  SessionBench bench({{"proj-1",
                       "ws-1",
                       {MakeSession("s1", domain::kStateStopped),
                        MakeSession("s2", domain::kStateStopped)},
                       ""}});
  WorkInFlight& work = ServicePeer(*bench.service).work();
  OfferClaude(bench);
  bench.provider->Set([](Script& s) {
    s.progress = {"one", "two"};
    s.create_err = base::Error::New("no agent");     // placeholders end in "error"
    s.restart_err = base::Error::New("still broken");  // sessions stay stopped
    s.remove_err = base::Error::New("keep it");        // and stay listed
  });
  // Each of the six threads below loops this many times.
  constexpr int kRounds = 40;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      base::Result<domain::Session> p = bench.service->CreateSession(
          base::Background(), {"proj-1", "ws-1", "scripted", "", {}});
      // Refused creates are skipped and not counted; only accepted ones feed the created check.
      if (!p.ok()) continue;
      ++created;
      // Every other accepted create is removed at once, so its removal races its own failing
      // start.
      if (i % 2 == 0) {
        (void)bench.service->RemoveSession(base::Background(), {"proj-1", "ws-1", p->id});
      }
    }
  });
  for (const char* id : {"s1", "s2"}) {
    // id is captured by value, so each thread keeps its own session after the loop moves on.
    threads.emplace_back([&, id] {
      for (int i = 0; i < kRounds; ++i) {
        (void)bench.service->RestartSession(base::Background(),
                                            {{"proj-1", "ws-1", id}, {}, i % 2 == 0});
      }
    });
    threads.emplace_back([&, id] {
      for (int i = 0; i < kRounds; ++i) {
        (void)bench.service->RemoveSession(base::Background(), {"proj-1", "ws-1", id});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Empty begin/end pairs make project guards appear and vanish between the other threads'
      // calls.
      work.BeginProjectRemoval("proj-1");
      work.EndProjectRemoval("proj-1");
    }
  });
  for (std::thread& t : threads) t.join();
  // At least one create must get past the racing removals.
  EXPECT_GT(created.load(), 0);
  // Under load every racing restart may meet a removal; once the race is
  // over no guard may be left to refuse one.
  if (bench.provider->seen().prepares.empty()) {
    (void)bench.service->RestartSession(base::Background(), {{"proj-1", "ws-1", "s1"}, {}, false});
  }
  // prepares records restarts that reached the provider; it must not be empty, even after the
  // single fallback restart, so no guard may outlive its end call.
  EXPECT_FALSE(bench.provider->seen().prepares.empty()) << "no restart got through";

  // Nothing live is left and every create and restart gives its slot back.
  bench.provider->Set([](Script& s) { s.caps.max_concurrent_sessions = 1; });
  // Polled until a create fits under a limit of one, which needs every slot taken during the race
  // to have been given back.
  EXPECT_TRUE(base::WaitUntil([&] {
    return bench.service->CreateSession(base::Background(), {"proj-1", "ws-1", "scripted", "", {}})
        .ok();
  }));
}


// A retirement and the removals of one workstream exclude each other: a
// removal asked for during a retirement is handed the retirement's end to
// wait on; a retirement is refused while any removal counts.
TEST(WorkstreamRemovalTest, RetirementAndRemovalsTakeTurns) {
  // The guard bookkeeping is exercised on its own, without a service.
  WorkInFlight work(nullptr);
  const WorkstreamRef a{"proj-1", "ws-1"};
  const WorkstreamRef other{"proj-1", "ws-2"};

  ASSERT_TRUE(work.TryBeginRetire(a));
  EXPECT_FALSE(work.TryBeginRetire(a)) << "one retirement at a time";
  // Instead of refusing, a removal during a retirement returns an event to wait on; the only end
  // call made before the check below is EndWorkstreamRemoval(a).
  std::shared_ptr<base::Event> retired = work.BeginWorkstreamRemoval(a);
  ASSERT_NE(retired, nullptr) << "a removal waits out the retirement";
  EXPECT_EQ(work.BeginWorkstreamRemoval(other), nullptr) << "another workstream is not held up";
  EXPECT_FALSE(retired->IsSet());
  // This single end call releases the retirement as well: afterwards two removals begin with no
  // event to wait on.
  work.EndWorkstreamRemoval(a);
  EXPECT_TRUE(retired->IsSet());

  // Two removals overlap; a retirement waits for both to end.
  ASSERT_EQ(work.BeginWorkstreamRemoval(a), nullptr);
  ASSERT_EQ(work.BeginWorkstreamRemoval(a), nullptr);
  // Any counted removal blocks retirement, down to the last one.
  EXPECT_FALSE(work.TryBeginRetire(a));
  work.EndWorkstreamRemoval(a);
  EXPECT_FALSE(work.TryBeginRetire(a));
  work.EndWorkstreamRemoval(a);
  EXPECT_TRUE(work.TryBeginRetire(a));

  // IDs that run together name different workstreams.
  EXPECT_TRUE(work.TryBeginRetire({"ab", "c"}));
  EXPECT_TRUE(work.TryBeginRetire({"a", "bc"}));
}

}  // namespace
}  // namespace tv::provider
