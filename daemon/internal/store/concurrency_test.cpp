/*
 * Runs several mutator threads, a provider pass, churning subscribers and a plain reader against
 * one store at once. It then checks that subscribers saw gap-free event ids with parseable data
 * and that the counts add up. published counts each mutation that returned no error, and the test
 * expects the final snapshot id to equal it. The final workstream count in proj-a follows from the
 * fixed number of adds and removes per mutator.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace tv::store {
namespace {

using namespace tv::store::testing;

// Mutators, readers and subscribers at once. Run under TSan as well: the
// point is that every path through the store takes its mutex.
TEST(ConcurrencyTest, MutatorsReadersAndSubscribersAtOnce) {
  auto saver = std::make_shared<ProbeSaver>();
  auto s =
      New({MakeProject("proj-a", "/src/a",
                       {MakeWorkstream("ws-0", "zero", "/src/a-0", {MakeSession("s0", "zero")})}),
           MakeProject("proj-b", "/src/b",
                       {MakeWorkstream("ws-b", "b", "/src/b-1", {MakeSession("sb", "b")})})},
          saver);
  constexpr int kMutators = 4;
  constexpr int kRounds = 60;
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> gaps{0};
  std::atomic<int> unparsable{0};

  std::vector<std::jthread> threads;
  for (int m = 0; m < kMutators; ++m) {
    threads.emplace_back([&, m] {
      for (int i = 0; i < kRounds; ++i) {
        // Ids include the mutator and round numbers, so no two threads add the same workstream or
        // session.
        const std::string id = "ws-" + std::to_string(m) + "-" + std::to_string(i);
        const std::string sid = "starting-" + std::to_string(m) + "-" + std::to_string(i);
        // Mutators return an error that is falsy on success, and only successes add to published.
        if (!s->AddWorkstream("proj-a", MakeWorkstream(id, id, "/src/w/" + id))) ++published;
        if (!s->AddEphemeralSession("proj-a", id, MakeSession(sid, sid, "starting"))) ++published;
        if (!s->SetSessionPreview("proj-a", id, sid, "50%")) ++published;
        if (!s->RenameSession("proj-a", "ws-0", "s0", "title " + id)) ++published;
        // Launch-config calls are left out of published, so the test expects them not to move the
        // snapshot id.
        if (!s->SetLaunchConfig("proj-a", sid, {"local", "claude", {}})) s->ForgetLaunchConfig(sid);
        // Rounds 0, 3, …, 57 remove the workstream just added: 20 removals out of 60 adds per
        // mutator.
        if (i % 3 == 0 && !s->RemoveWorkstream("proj-a", id)) ++published;
        s->RetryUnsavedWrite();
      }
    });
  }
  // A provider pass over the other project, each one changing a session.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::vector<domain::Workstream> read = s->Project("proj-b")->workstreams;
      std::vector<domain::Workstream> next = read;
      // Alternating the state makes every pass a real change.
      next[0].sessions[0].state = i % 2 ? domain::kStateIdle : domain::kStateWaiting;
      // The workstreams just read are passed as the expected current state, next to the new state.
      if (!s->ReplaceProjection("proj-b", read, next, {})) ++published;
    }
  });
  for (int r = 0; r < 3; ++r) {
    // Subscribers come and go; some read, some fall behind and get dropped.
    threads.emplace_back([&, r] {
      while (!done.load()) {
        Subscription sub = s->Subscribe();
        uint64_t last = 0;
        // Subscriber r reads at most 20 + 10r events, or stops after a 50 ms wait, then cancels.
        // The second cancel checks that cancelling twice is harmless.
        for (int n = 0; n < 20 + r * 10; ++n) {
          std::optional<Event> e =
              sub.events->PopFor(base::Background(), std::chrono::milliseconds(50));
          if (!e) break;
          // Within one subscription, each event id must be exactly one more than the last.
          if (last != 0 && e->id != last + 1) ++gaps;
          last = e->id;
          if (!nlohmann::ordered_json::accept(*e->data)) ++unparsable;
        }
        sub.cancel();
        sub.cancel();
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      (void)s->Projects();
      (void)s->Snapshot();
      (void)s->Workstream("proj-a", "ws-0");
      (void)s->NameUser("proj-a", "ws-1-1");
    }
  });
  // Joins the mutators and the provider thread, indices 0 to kMutators, before setting done, so
  // subscribers and the reader run through all mutations.
  for (int m = 0; m <= kMutators; ++m) threads[m].join();
  done = true;
  // Clearing the vector joins the remaining jthreads, which exit once they see done.
  threads.clear();

  EXPECT_EQ(gaps.load(), 0) << "a subscriber sees every event in order, or is dropped";
  EXPECT_EQ(unparsable.load(), 0);
  EXPECT_EQ(s->Snapshot().id, static_cast<uint64_t>(published.load()));
  // ws-0 plus 60 adds minus 20 removals for each of 4 mutators: 1 + 160 = 161.
  EXPECT_EQ(s->Project("proj-a")->workstreams.size(),
            1u + kMutators * (kRounds - (kRounds + 2) / 3));
}

}  // namespace
}  // namespace tv::store
