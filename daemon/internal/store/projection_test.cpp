/*
 * Tests how Store::ReplaceProjection merges a provider pass's list of workstreams into a project's
 * live state, and checks the demo data that Seed returns. MergeTest builds a store with proj-a,
 * which holds ws-1 (s1, s2) and ws-2 (s3), and an empty proj-b. The store also gets a ProbeSaver
 * whose counters and last snapshot show saves, a fake clock passed in through WithClock, and a
 * subscription whose drained events count what each merge published. Its Merge helper reads the
 * live list, strips derived fields with Fresh, applies an edit and submits both the read and the
 * new list. The tests then check what the store keeps on its own side: custom titles, end times,
 * placeholder links and launch configs. Tests drain the subscription after their setup calls, so
 * only the merge's own events are counted.
 */
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace tv::store {
namespace {

using namespace std::chrono_literals;
using namespace tv::store::testing;
using ::testing::ElementsAre;
using Workstreams = std::vector<domain::Workstream>;

// Keeps the ids in list order, so ElementsAre checks both which workstreams survived a merge and
// where they ended up.
std::vector<std::string> IDs(const Workstreams& list) {
  std::vector<std::string> out;
  for (const domain::Workstream& w : list) out.push_back(w.id);
  return out;
}

// Same as above for sessions; the order checks here show where promoted or restored sessions land
// in a workstream.
std::vector<std::string> IDs(const std::vector<domain::Session>& list) {
  std::vector<std::string> out;
  for (const domain::Session& s : list) out.push_back(s.id);
  return out;
}

// Fresh gives what a provider pass builds for a workstream: only what the
// provider knows, derived fields empty.
domain::Workstream Fresh(domain::Workstream w) {
  // With every derived field blank, any strategy, state, end time or placeholder link seen after a
  // merge must have been rebuilt or kept by the store itself.
  w.strategy.clear();
  w.state = {};
  w.effective.clear();
  w.in_project_folder = false;
  // End times and placeholder links are cleared too; AnUnchangedProjectionCostsNoSaveAndNoEvent
  // relies on the store putting back s2's end time and s4's placeholder link.
  for (domain::Session& s : w.sessions) {
    s.ended = false;
    s.ended_at.reset();
    s.placeholder_id.clear();
  }
  return w;
}

// Copies each workstream through the single-workstream Fresh, keeping the list order.
Workstreams Fresh(const Workstreams& list) {
  Workstreams out;
  for (const domain::Workstream& w : list) out.push_back(Fresh(w));
  return out;
}

// A store with one project of two workstreams, a saver and a clock to watch.
class MergeTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so saver_ exists before it is handed to New and
  // sub_ is taken from a built store_. The clock lambda captures this and reads clock_ on each
  // call, so clock_.Advance in a test moves the store's notion of now.
  MergeTest()
      : saver_(std::make_shared<ProbeSaver>()),
        clock_(base::Time::Date(2026, 3, 1, 12, 0, 0)),
        store_(New(
            {MakeProject(
                 "proj-a", "/src/a",
                 {MakeWorkstream("ws-1", "one", "/src/a-1",
                                 {MakeSession("s1", "first"), MakeSession("s2", "second", "idle")}),
                  MakeWorkstream("ws-2", "two", "/src/a-2", {MakeSession("s3", "third")})}),
             MakeProject("proj-b", "/src/b")},
            saver_, {WithClock([this] { return clock_.Now(); })})),
        sub_(store_->Subscribe()) {}

  // Returns a copy of proj-a's workstreams and dereferences the Result without a check, so it
  // assumes proj-a exists.
  Workstreams Live() { return store_->Project("proj-a")->workstreams; }
  // On a miss it records a failure but does not stop the test, and returns a default Session, so
  // later EXPECTs fail on that session's empty fields rather than crashing.
  domain::Session LiveSession(const std::string& ws, const std::string& id) {
    const domain::Workstream w = *store_->Workstream("proj-a", ws);
    for (const domain::Session& s : w.sessions) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "no session " << id;
    return {};
  }
  // Merge submits a projection read now and built from the live state by
  // change; it reports the events published.
  size_t Merge(const std::function<void(Workstreams&)>& change = nullptr,
               std::vector<domain::UntrackedWorktree> untracked = {}) {
    // The read is taken right before the submit, so nothing in the store changed since the read;
    // ChangesMadeSinceTheReadSurvive builds its own read to cover that case.
    Workstreams read = Live();
    Workstreams next = Fresh(read);
    if (change) change(next);
    // ReplaceProjection returns a base::Error that tests false on success, so EXPECT_FALSE means
    // the merge was accepted.
    EXPECT_FALSE(store_->ReplaceProjection("proj-a", read, next, std::move(untracked)));
    // A count of 0 means the merge found nothing to change; the tests expect 1 for any change,
    // however many sessions it touches.
    return Drain(sub_).size();
  }
  // Returns a reference so callers can edit the session in place. Because it must return a
  // reference it throws on a miss, and gtest reports the uncaught exception as a test failure.
  static domain::Session& Find(Workstreams& list, const std::string& id) {
    for (domain::Workstream& w : list) {
      for (domain::Session& s : w.sessions) {
        if (s.id == id) return s;
      }
    }
    throw std::runtime_error("no session " + id);
  }

  // The tests read calls, saves and last from the ProbeSaver to see whether and what a merge
  // saved.
  std::shared_ptr<ProbeSaver> saver_;
  base::FakeClock clock_;
  std::shared_ptr<Store> store_;
  Subscription sub_;
};

TEST_F(MergeTest, AnUnchangedProjectionCostsNoSaveAndNoEvent) {
  // Give the store what a merge must reproduce by itself: a custom title, an
  // end time it stamped, a placeholder link, launch records.
  ASSERT_FALSE(store_->RenameSession("proj-a", "ws-1", "s1", "Mine"));
  // The launch config for s3 stays put; the second merge must not drop it or treat it as a change.
  ASSERT_FALSE(store_->SetLaunchConfig("proj-a", "s3", {"local", "claude", {}}));
  // Adding starting-1 and then promoting it to s4 gives s4 a placeholder link that the store, not
  // the provider, must keep.
  ASSERT_FALSE(store_->AddEphemeralSession("proj-a", "ws-2", MakeSession("starting-1", "new")));
  ASSERT_FALSE(store_->PromoteEphemeralSession("proj-a", "ws-2", "starting-1",
                                               MakeSession("s4", "fourth"), {}));
  // Drops the setup events so the next Merge counts only its own.
  Drain(sub_);
  // s2 going done gets an end time at the current clock. The provider's title for s1 does not
  // replace the custom "Mine".
  EXPECT_EQ(Merge([](Workstreams& next) {
              Find(next, "s2").state = domain::kStateDone;
              Find(next, "s1").title = "provider's title";
            }),
            1u);
  ASSERT_TRUE(LiveSession("ws-1", "s2").ended_at.has_value());
  EXPECT_EQ(LiveSession("ws-2", "s4").placeholder_id, "starting-1");

  const int saves = saver_->calls;
  // Moving the clock an hour means a second stamping of s2's end would show up as a different
  // time.
  clock_.Advance(1h);
  // The pass reports the same as before, and Fresh again strips the end time and the placeholder
  // link. The store still finds no change: there is no event and no save, the custom title stays,
  // and s2 keeps the end time stamped an hour earlier.
  EXPECT_EQ(Merge([](Workstreams& next) { Find(next, "s1").title = "provider's title"; }), 0u);
  EXPECT_EQ(saver_->calls, saves);
  EXPECT_EQ(LiveSession("ws-1", "s1").title, "Mine");
  EXPECT_EQ(LiveSession("ws-1", "s2").ended_at, clock_.Now().Add(-1h));
}

TEST_F(MergeTest, AChangedSessionSavesAndPublishesOnce) {
  // s3 is ws-2's only session, so ws-2's state follows it. The project turns waiting although s1
  // in ws-1 still runs, so waiting ranks above running in the project roll-up.
  EXPECT_EQ(Merge([](Workstreams& next) { Find(next, "s3").state = domain::kStateWaiting; }), 1u);
  EXPECT_EQ(saver_->calls, 1);
  base::Result<domain::Project> p = store_->Project("proj-a");
  EXPECT_EQ(p->workstreams[1].state, domain::kStateWaiting) << "recomputed";
  EXPECT_EQ(p->state, domain::kStateWaiting);
}

TEST_F(MergeTest, UnknownProjectChangesNothing) {
  // With no read and an empty list, only the project lookup can fail; the error names the project
  // and nothing is published.
  base::Error err = store_->ReplaceProjection("nope", std::nullopt, {}, {});
  EXPECT_EQ(err.message(), R"(project "nope" not found)");
  EXPECT_TRUE(Drain(sub_).empty());
}

TEST_F(MergeTest, ChangesMadeSinceTheReadSurvive) {
  // The read is taken before the store edits below, so the merge must tell the pass's differences
  // from the read apart from the store's own changes since then.
  Workstreams read = Live();
  Workstreams next = Fresh(read);
  Find(next, "s1").state = domain::kStateWaiting;  // loses to the store's newer s1
  Find(next, "s2").state = domain::kStateDone;     // wins: s2 did not change in the store
  // "one" equals the read's name, so the pass changed nothing here and the store's later rename to
  // "uno" must win.
  next[0].name = "one";
  next[0].folder_missing = true;
  next.push_back(MakeWorkstream("ws-new", "new", "/src/a-new"));  // found by the pass

  // Meanwhile in the store:
  domain::Workstream renamed = Live()[0];
  renamed.name = "uno";
  ASSERT_FALSE(store_->UpdateWorkstream("proj-a", renamed));
  // The preview makes the store's s1 differ from the read, so the pass's state for s1 loses and s1
  // stays running.
  ASSERT_FALSE(store_->SetSessionPreview("proj-a", "ws-1", "s1", "thinking"));
  // No AddEphemeralSession precedes this promotion, yet it succeeds and s-late still lands in ws-1
  // after the merge.
  ASSERT_FALSE(store_->PromoteEphemeralSession("proj-a", "ws-1", "starting-1",
                                               MakeSession("s-late", "late"), {}));
  // ws-2 is still in the pass's list, but a removal made since the read stays removed.
  ASSERT_FALSE(store_->RemoveWorkstream("proj-a", "ws-2"));
  ASSERT_FALSE(store_->AddWorkstream("proj-a", MakeWorkstream("ws-added", "added", "/src/a-9")));
  Drain(sub_);

  // The expected order puts the pass's workstreams first (ws-1, then the new ws-new) and the
  // store's own addition after them. Renames, previews and promotions made in the store all
  // survive, and the whole merge publishes a single event.
  ASSERT_FALSE(store_->ReplaceProjection("proj-a", read, next, {}));
  Workstreams live = Live();
  EXPECT_THAT(IDs(live), ElementsAre("ws-1", "ws-new", "ws-added"));
  EXPECT_EQ(live[0].name, "uno");
  EXPECT_TRUE(live[0].folder_missing) << "the folder check is the pass's";
  EXPECT_THAT(IDs(live[0].sessions), ElementsAre("s1", "s2", "s-late"));
  EXPECT_EQ(live[0].sessions[0].preview, "thinking");
  EXPECT_EQ(live[0].sessions[0].state, domain::kStateRunning);
  EXPECT_EQ(live[0].sessions[1].state, domain::kStateDone);
  EXPECT_EQ(Drain(sub_).size(), 1u);
}

TEST_F(MergeTest, AProjectedNameThatClashesKeepsTheStoresName) {
  // The store's creator_data is set before Merge takes its read, so the pass's differing
  // creator_data below has to lose without the help of the changed-since-read rule.
  domain::Workstream two = Live()[1];
  two.creator_data = *base::RawJson::FromText(R"({"by":"store"})");
  ASSERT_FALSE(store_->UpdateWorkstream("proj-a", two));
  Merge([](Workstreams& next) {
    // " ONE" matches ws-1's "one" only after trimming and ignoring case; the test expects that to
    // count as a clash, so ws-2 keeps "two".
    next[1].name = " ONE";
    next[1].creator_data = *base::RawJson::FromText(R"({"by":"pass"})");
  });
  Workstreams live = Live();
  EXPECT_EQ(live[1].name, "two");
  EXPECT_EQ(live[1].creator_data.text(), R"({"by":"store"})");

  // Once the name clashes with no other workstream, the provider's rename goes through.
  Merge([](Workstreams& next) { next[1].name = "deux"; });
  EXPECT_EQ(Live()[1].name, "deux") << "a free name is the provider's to give";
}

// Each case starts from ws-1 and ws-2 plus two creating placeholders, creating-1 and creating-2,
// with creating-2 promoted to ws-s. Before the merge the store lists them as ws-1, ws-2,
// creating-1, ws-s, which is what the first case expects back. The merge has no read, and each
// case varies what the pass lists.
TEST(MergePlaceholderTest, WorkstreamPlaceholdersSettle) {
  domain::Workstream gone = MakeWorkstream("creating-gone", "gone", "/src/a-g");
  domain::Workstream stale = MakeWorkstream("creating-1", "stale name", "/src/a-p");
  domain::Workstream promoted = MakeWorkstream("creating-2", "soon", "/src/a-s");
  domain::Workstream promoted_real = MakeWorkstream("ws-s", "soon", "/src/a-s");
  const domain::Workstream one = MakeWorkstream("ws-1", "one", "/src/a-1");
  const domain::Workstream two = MakeWorkstream("ws-2", "two", "/src/a-2");
  struct Case {
    const char* name;
    Workstreams next;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the pass lacks the live placeholder and the promotion",
       {one, two},
       {"ws-1", "ws-2", "creating-1", "ws-s"}},
      {"the promoted workstream takes its placeholder's place",
       {one, promoted, two},
       {"ws-1", "ws-s", "ws-2", "creating-1"}},
      {"listed once when the pass carries both",
       {one, promoted, two, promoted_real},
       {"ws-1", "ws-2", "ws-s", "creating-1"}},
      {"the store's own placeholder stays where the pass has it",
       {one, stale, two},
       {"ws-1", "creating-1", "ws-2", "ws-s"}},
      {"a placeholder the store no longer holds goes",
       {one, gone, two},
       {"ws-1", "ws-2", "creating-1", "ws-s"}},
  };
  // Every case builds its own store, so promotions and placeholders never carry over from one case
  // to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = New({MakeProject("proj-a", "/src/a", {one, two})}, nullptr);
    for (const char* id : {"creating-1", "creating-2"}) {
      // The ids are const char*, so each one is wrapped in std::string to compare text rather than
      // pointers.
      domain::Workstream w =
          MakeWorkstream(id, id == std::string("creating-1") ? "pending" : "soon",
                         id == std::string("creating-1") ? "/src/a-p" : "/src/a-s");
      w.runtime_state = domain::kRuntimeCreating;
      ASSERT_FALSE(s->AddWorkstream("proj-a", w));
    }
    // Promoting creating-2 is what gives ws-s its placeholder_id of creating-2.
    ASSERT_FALSE(s->PromoteWorkstream("proj-a", "creating-2", promoted_real));
    // In the third case ws-s is listed once, at the pass's own position, and creating-1 goes after
    // it. In the fourth case creating-1 stays where the pass put it but keeps the store's name
    // "pending" rather than "stale name".
    ASSERT_FALSE(s->ReplaceProjection("proj-a", std::nullopt, c.next, {}));
    Workstreams live = s->Project("proj-a")->workstreams;
    EXPECT_EQ(IDs(live), c.want);
    for (const domain::Workstream& w : live) {
      if (w.id == "creating-1") {
        EXPECT_EQ(w.name, "pending") << "the store's version of its placeholder";
      }
      // The store's promoted workstream, unless the pass lists its own.
      if (w.id == "ws-s" && c.next.size() < 4) {
        EXPECT_EQ(w.placeholder_id, "creating-2");
      }
    }
  }
}

TEST_F(MergeTest, SessionPlaceholdersStayWhileTheStoreHoldsThem) {
  // The store now holds starting-live, so the pass dropping it must not remove it.
  ASSERT_FALSE(store_->AddEphemeralSession("proj-a", "ws-1", MakeSession("starting-live", "a")));
  Merge([](Workstreams& next) {
    std::erase_if(next[0].sessions,
                  [](const domain::Session& s) { return s.id == "starting-live"; });
    // starting-stale is a placeholder the store never held, so it is dropped from ws-2 and s3 is
    // left alone.
    next[1].sessions.push_back(MakeSession("starting-stale", "b"));
  });
  Workstreams live = Live();
  EXPECT_THAT(IDs(live[0].sessions), ElementsAre("s1", "s2", "starting-live"));
  EXPECT_THAT(IDs(live[1].sessions), ElementsAre("s3"));
}

TEST_F(MergeTest, PromotionsAreKeptByOneMergeOnly) {
  // A plain AddWorkstream gets the same one-merge grace here as the session promotion below.
  ASSERT_FALSE(store_->AddWorkstream("proj-a", MakeWorkstream("ws-3", "three", "/src/a-3")));
  ASSERT_FALSE(store_->PromoteEphemeralSession("proj-a", "ws-1", "starting-1",
                                               MakeSession("s9", "nine"), {}));
  // The pass read the additions but its providers do not report them yet.
  auto lacks_them = [](Workstreams& next) {
    std::erase_if(next, [](const domain::Workstream& w) { return w.id == "ws-3"; });
    std::erase_if(next[0].sessions, [](const domain::Session& s) { return s.id == "s9"; });
  };
  // Merge reads after the additions, so the read holds ws-3 and s9. The first pass that drops them
  // still leaves them in place.
  Merge(lacks_them);
  EXPECT_THAT(IDs(Live()), ElementsAre("ws-1", "ws-2", "ws-3"));
  EXPECT_THAT(IDs(Live()[0].sessions), ElementsAre("s1", "s2", "s9"));

  // The same omission a second time removes them, so the store keeps its additions against a
  // single merge only.
  Merge(lacks_them);
  EXPECT_THAT(IDs(Live()), ElementsAre("ws-1", "ws-2"));
  EXPECT_THAT(IDs(Live()[0].sessions), ElementsAre("s1", "s2"));
}

TEST_F(MergeTest, EndTimesAreStampedWhenAnEndIsSeen) {
  const base::Time t0 = clock_.Now();
  // Going from running to done stamps the end at the current clock, t0.
  Merge([](Workstreams& next) { Find(next, "s1").state = domain::kStateDone; });
  EXPECT_EQ(LiveSession("ws-1", "s1").ended_at, t0);

  clock_.Advance(10min);
  // s1 moves from done to stopped, which is still an end, so it keeps t0. s2 reaching error counts
  // as an end and is stamped ten minutes later.
  Merge([](Workstreams& next) {
    Find(next, "s2").state = domain::kStateError;
    Find(next, "s1").state = domain::kStateStopped;
  });
  EXPECT_EQ(LiveSession("ws-1", "s1").ended_at, t0) << "kept in later merges";
  EXPECT_EQ(LiveSession("ws-1", "s2").ended_at, t0.Add(10min));

  // Going back to running clears the end time.
  Merge([](Workstreams& next) { Find(next, "s1").state = domain::kStateRunning; });
  EXPECT_FALSE(LiveSession("ws-1", "s1").ended_at.has_value()) << "running again";

  // A new session keeps what the provider says.
  const base::Time told = base::Time::Date(2025, 1, 1, 0, 0, 0);
  // For a session the store has never seen, the end time the provider gives is kept as it is, not
  // restamped.
  Merge([&](Workstreams& next) {
    domain::Session s = MakeSession("s-new", "new", "done");
    s.ended_at = told;
    next[1].sessions.push_back(s);
  });
  EXPECT_EQ(LiveSession("ws-2", "s-new").ended_at, told);

  // An end time the state file could not carry back never enters the store,
  // so neither the save nor an event writes one.
  const struct {
    const char* id;
    base::Time told;
  } outside[] = {
      {"s-far", base::Time::Date(10000, 1, 1, 0, 0, 0)},
      {"s-before", base::Time::Date(-1, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : outside) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Merge([&](Workstreams& next) {
                domain::Session s = MakeSession(c.id, "odd", "done");
                s.ended_at = c.told;
                next[1].sessions.push_back(s);
              }),
              1u);
    EXPECT_FALSE(LiveSession("ws-2", c.id).ended_at.has_value());
    ASSERT_TRUE(saver_->last.has_value());
    // projects[0] and workstreams[1] are proj-a and ws-2 in the saved snapshot; no record of the
    // odd session carries an end time.
    for (const persist::SessionRecord& r : saver_->last->projects[0].workstreams[1].sessions) {
      EXPECT_FALSE(r.id == c.id && r.ended_at.has_value());
    }
  }
}

// A session promoted after the pass read the store and listed by that pass
// too is one session, not two.
TEST_F(MergeTest, APromotionThePassAlsoListsAppearsOnce) {
  // The read is taken before the promotion, so s9 is new to the read and is also in the pass.
  Workstreams read = Live();
  ASSERT_FALSE(store_->PromoteEphemeralSession("proj-a", "ws-1", "starting-1",
                                               MakeSession("s9", "nine"), {}));
  Workstreams next = Fresh(read);
  next[0].sessions.push_back(MakeSession("s9", "nine"));
  // The promoted s9 and the pass's s9 merge into one entry at the end of ws-1.
  ASSERT_FALSE(store_->ReplaceProjection("proj-a", read, next, {}));
  EXPECT_THAT(IDs(Live()[0].sessions), ElementsAre("s1", "s2", "s9"));
}

// RestoredTwoSessions is a store restored from state.json with sessions s1
// and s2 in workstream ws-1 of proj-a, reading clock.
std::shared_ptr<Store> RestoredTwoSessions(const base::FakeClock& clock) {
  // Builds a snapshot by hand, so both sessions come back through Restore rather than through any
  // merge.
  persist::Snapshot snap = persist::EmptySnapshot();
  persist::WorkstreamRecord wr;
  wr.id = "ws-1";
  wr.name = "one";
  wr.working_dir = "/src/a-1";
  wr.sessions = {{"s1", "first", "claude", "local", {}, std::nullopt},
                 {"s2", "second", "claude", "local", {}, std::nullopt}};
  snap.projects = {{"proj-a", "a", "/src/a", false, {wr}}};
  // The clock is captured by reference, so the caller's clock must outlive the returned store, and
  // advancing it moves the store's time. Passing nullptr gives the store no saver.
  return Restore(snap, nullptr, {WithClock([&clock] { return clock.Now(); })});
}

// A restored session that vanishes from a listing is observed no more: when
// it comes back and later ends, its end is stamped as seen.
TEST(MergeRestoreTest, AVanishedSessionLeavesTheUnobserved) {
  base::FakeClock clock(base::Time::Date(2026, 3, 1, 12, 0, 0));
  auto s = RestoredTwoSessions(clock);
  // Unlike MergeTest::Merge, this helper submits the read unchanged apart from the edit, without
  // Fresh.
  auto merge = [&](const std::function<void(Workstreams&)>& change) {
    Workstreams read = s->Project("proj-a")->workstreams;
    Workstreams next = read;
    change(next);
    ASSERT_FALSE(s->ReplaceProjection("proj-a", read, next, {}));
  };
  const domain::Session restored = s->Project("proj-a")->workstreams[0].sessions[0];

  // Erasing the first entry drops s1 from the listing.
  merge([](Workstreams& next) { next[0].sessions.erase(next[0].sessions.begin()); });
  // Back through the store, exactly as it was restored.
  ASSERT_FALSE(s->PromoteEphemeralSession("proj-a", "ws-1", "starting-x", restored, {}));
  // An unchanged report after the return counts as seeing s1 again.
  merge([](Workstreams&) {});
  clock.Advance(1min);
  // After a minute s1 ends, and its end is stamped at the advanced clock, unlike the restored case
  // in the next test.
  merge([](Workstreams& next) { next[0].sessions[1].state = domain::kStateDone; });
  const domain::Session ended = s->Project("proj-a")->workstreams[0].sessions[1];
  ASSERT_EQ(ended.id, "s1");
  EXPECT_EQ(ended.ended_at, clock.Now());
}

TEST(MergeRestoreTest, ARestoredSessionsEndIsNotStamped) {
  base::FakeClock clock(base::Time::Date(2026, 3, 1, 12, 0, 0));
  auto s = RestoredTwoSessions(clock);

  // First report: s1 as it was restored (so still unobserved), s2 done.
  Workstreams read = s->Project("proj-a")->workstreams;
  Workstreams next = read;
  // s2 ends in the first report after the restore, so when it ended is unknown and no time is
  // stamped.
  next[0].sessions[1].state = domain::kStateDone;
  ASSERT_FALSE(s->ReplaceProjection("proj-a", read, next, {}));
  EXPECT_FALSE(s->Project("proj-a")->workstreams[0].sessions[1].ended_at.has_value());

  // s1's first differing report is its end: when it ended is not known.
  read = s->Project("proj-a")->workstreams;
  next = read;
  // s1 was reported unchanged before; its first differing report is this end, so it also stays
  // without an end time.
  next[0].sessions[0].state = domain::kStateStopped;
  ASSERT_FALSE(s->ReplaceProjection("proj-a", read, next, {}));
  EXPECT_FALSE(s->Project("proj-a")->workstreams[0].sessions[0].ended_at.has_value());
}

TEST_F(MergeTest, AReplacingSessionInheritsTitleAndLaunchConfig) {
  ASSERT_FALSE(store_->RenameSession("proj-a", "ws-1", "s1", "Mine"));
  ASSERT_FALSE(store_->SetLaunchConfig("proj-a", "s1", {"local", "claude", {}}));
  // A record filed with another project is not this merge's to move.
  ASSERT_FALSE(store_->SetLaunchConfig("proj-b", "s-b", {"local", "codex", {}}));
  Drain(sub_);

  // s1 is renamed to s1-restarted and points back at s1, so its custom title and launch config
  // move to the new id in this same merge. The old id loses both records.
  EXPECT_EQ(Merge([](Workstreams& next) {
              domain::Session& old = Find(next, "s1");
              old.id = "s1-restarted";
              old.replaces = "s1";
              old.title = "provider's";
              domain::Session other = MakeSession("s5", "five");
              other.replaces = "s-b";
              next[1].sessions.push_back(other);
            }),
            1u);
  EXPECT_EQ(LiveSession("ws-1", "s1-restarted").title, "Mine") << "in the same merge";
  std::optional<domain::LaunchConfig> launch = store_->LaunchConfig("s1-restarted");
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->option_id, "claude");
  EXPECT_FALSE(store_->LaunchConfig("s1").has_value());
  EXPECT_FALSE(store_->LaunchConfig("s5").has_value());
  EXPECT_TRUE(store_->LaunchConfig("s-b").has_value());
  ASSERT_TRUE(saver_->last.has_value());
  // The saved snapshot keys the custom title by the new id only.
  EXPECT_FALSE(saver_->last->session_titles.contains("s1"));
  EXPECT_EQ(saver_->last->session_titles.at("s1-restarted").title, "Mine");
}

// Moving records alone is a change. Sessions of suggestions are not compared,
// so a replacement there changes nothing else.
// Records move only to a newcomer taking the place of a session that
// vanished: not while the replaced one is still listed, and not to a session
// that was listed before.
TEST_F(MergeTest, RecordsStayWhenTheReplacementIsNoNewcomerForAVanishedSession) {
  // The custom title and launch config on s1 are the records that must not move in either merge
  // below.
  ASSERT_FALSE(store_->RenameSession("proj-a", "ws-1", "s1", "Mine"));
  ASSERT_FALSE(store_->SetLaunchConfig("proj-a", "s1", {"local", "claude", {}}));

  // s1 is still listed, so s1-twin keeps its own title and gets no launch config, while s1 keeps
  // "Mine".
  Merge([](Workstreams& next) {
    domain::Session twin = MakeSession("s1-twin", "twin");
    twin.replaces = "s1";  // s1 itself is still listed
    next[0].sessions.push_back(twin);
  });
  EXPECT_EQ(LiveSession("ws-1", "s1-twin").title, "twin");
  EXPECT_FALSE(store_->LaunchConfig("s1-twin").has_value());
  EXPECT_EQ(LiveSession("ws-1", "s1").title, "Mine");

  // s1 vanishes, but s2 was listed before and is no newcomer. s2 keeps its title, and s1's launch
  // config is pruned because s1 is unlisted.
  Merge([](Workstreams& next) {
    std::erase_if(next[0].sessions, [](const domain::Session& s) { return s.id == "s1"; });
    Find(next, "s2").replaces = "s1";  // s2 was listed before
  });
  EXPECT_EQ(LiveSession("ws-1", "s2").title, "second");
  EXPECT_FALSE(store_->LaunchConfig("s2").has_value());
  EXPECT_FALSE(store_->LaunchConfig("s1").has_value()) << "pruned with s1";
}

TEST_F(MergeTest, AMoveAloneIsAChange) {
  domain::UntrackedWorktree u;
  u.name = "stray";
  u.path = "/src/a-stray";
  u.sessions = {MakeSession("u1", "stray")};
  // A new suggestion is itself a change, so the first merge publishes one event.
  EXPECT_EQ(Merge(nullptr, {u}), 1u);
  ASSERT_FALSE(store_->SetLaunchConfig("proj-a", "u1", {"local", "claude", {}}));

  // The replacement sits in a suggestion, whose sessions are not compared; only the launch config
  // moving from u1 makes this merge publish and save.
  u.sessions[0].id = "u1-restarted";
  u.sessions[0].replaces = "u1";
  EXPECT_EQ(Merge(nullptr, {u}), 1u);
  EXPECT_TRUE(store_->LaunchConfig("u1-restarted").has_value());
  EXPECT_FALSE(store_->LaunchConfig("u1").has_value());
  EXPECT_EQ(saver_->last->launch_configs.count("u1-restarted"), 1u);
}

TEST_F(MergeTest, ReplacingKeepsTheNewSessionsOwnRecords) {
  ASSERT_FALSE(store_->RenameSession("proj-a", "ws-1", "s1", "Old"));
  ASSERT_FALSE(store_->SetLaunchConfig("proj-a", "s1", {"local", "claude", {}}));
  ASSERT_FALSE(store_->SetLaunchConfig("proj-a", "s1-new", {"local", "codex", {}}));
  // Renaming the id and setting replaces makes s1-new stand in for the vanished s1.
  Merge([](Workstreams& next) {
    Find(next, "s1").id = "s1-new";
    Find(next, "s1-new").replaces = "s1";
  });
  // s1-new has a launch config of its own before the merge but no custom title, so it keeps that
  // config and inherits only the title.
  EXPECT_EQ(LiveSession("ws-1", "s1-new").title, "Old") << "no title of its own: inherits";
  EXPECT_EQ(store_->LaunchConfig("s1-new")->option_id, "codex") << "its own stays";
  EXPECT_FALSE(store_->LaunchConfig("s1").has_value()) << "pruned: s1 is listed no more";
}

TEST_F(MergeTest, RecordsOfUnlistedSessionsArePrunedAndThatAloneIsAChange) {
  // s-gone is filed under proj-a but listed by no workstream there. s-other is filed under proj-b,
  // which this merge does not touch.
  ASSERT_FALSE(store_->SetLaunchConfig("proj-a", "s-gone", {"local", "claude", {}}));
  ASSERT_FALSE(store_->SetLaunchConfig("proj-b", "s-other", {"local", "claude", {}}));
  const int saves = saver_->saves;
  // An otherwise empty merge still publishes and saves once, because pruning s-gone is a change.
  // Repeating it finds nothing left to prune and publishes nothing.
  EXPECT_EQ(Merge(), 1u);
  EXPECT_EQ(saver_->saves, saves + 1);
  EXPECT_FALSE(store_->LaunchConfig("s-gone").has_value());
  EXPECT_TRUE(store_->LaunchConfig("s-other").has_value()) << "another project's record";
  EXPECT_EQ(Merge(), 0u);
}

// The taken suggestion's path has a trailing slash, yet it still matches ws-2's folder /src/a-2.
TEST_F(MergeTest, ASuggestionInAWorkstreamsFolderHandsItsSessionsOver) {
  domain::UntrackedWorktree taken;
  taken.name = "a-2";
  taken.path = "/src/a-2/";
  taken.sessions = {MakeSession("s3", "third"), MakeSession("s-found", "found")};
  domain::UntrackedWorktree free;
  free.name = "elsewhere";
  free.path = "/src/a-free";
  free.sessions = {MakeSession("s-free", "free", "done")};
  // ws-2 gains s-found without doubling s3, and the taken suggestion leaves the suggestion list.
  EXPECT_EQ(Merge(nullptr, {taken, free}), 1u);
  base::Result<domain::Project> p = store_->Project("proj-a");
  EXPECT_THAT(IDs(p->workstreams[1].sessions), ElementsAre("s3", "s-found"));
  ASSERT_EQ(p->untracked_worktrees.size(), 1u);
  EXPECT_EQ(p->untracked_worktrees[0].name, "elsewhere");
  // free's only session is done, and its count is 0; the later running state moves the count.
  EXPECT_EQ(p->untracked_worktrees[0].session_count, 0);

  // A change confined to a suggestion's sessions is no change.
  free.sessions[0].title = "renamed";
  EXPECT_EQ(Merge(nullptr, {free}), 0u);
  free.sessions[0].state = domain::kStateRunning;  // the count moves
  EXPECT_EQ(Merge(nullptr, {free}), 1u);
}

TEST_F(MergeTest, WithoutAReadTheProjectionIsTakenAsItIs) {
  // Without a read nothing counts as changed since the read, so dropping ws-1 removes it and the
  // provider's title replaces the old one.
  Workstreams next = Fresh(Live());
  next.erase(next.begin());
  Find(next, "s3").title = "renamed by the provider";
  ASSERT_FALSE(store_->ReplaceProjection("proj-a", std::nullopt, next, {}));
  Workstreams live = Live();
  EXPECT_THAT(IDs(live), ElementsAre("ws-2"));
  EXPECT_EQ(live[0].sessions[0].title, "renamed by the provider");
}

TEST(SeedTest, ProjectsAndStatesAsListed) {
  // Builds the store with no saver, so only the states the store derives from Seed's sessions and
  // runtime states are under test.
  auto s = New(Seed(), nullptr);
  struct Want {
    const char* id;
    const char* name;
    const char* path;
    bool git;
    std::vector<std::string> workstreams;
    const char* state;
    const char* runtime;
    const char* effective;
  };
  // proj-infra shows runtime error overriding a running session state in effective.
  // proj-release-tools rolls up to done although one of its workstreams has a stopped runtime.
  const Want want[] = {
      {"proj-tessavine",
       "tessavine",
       "~/Git/tessavine",
       true,
       {"ws-tv-self-update", "ws-tv-docs"},
       "waiting",
       "running",
       "waiting"},
      {"proj-webshop",
       "acme-webshop",
       "~/Git/acme-webshop",
       true,
       {"ws-shop-tax"},
       "running",
       "running",
       "running"},
      {"proj-release-tools",
       "release-tools",
       "~/Git/release-tools",
       true,
       {"ws-rel-notes", "ws-rel-1.3"},
       "done",
       "running",
       "done"},
      {"proj-infra",
       "infra-tools",
       "~/Git/infra-tools",
       true,
       {"ws-infra-deploy"},
       "running",
       "error",
       "error"},
      {"proj-notes", "notes", "~/Documents/notes", false, {}, "idle", "idle", "idle"},
  };
  std::vector<domain::Project> projects = s->Projects();
  ASSERT_EQ(projects.size(), std::size(want));
  for (size_t i = 0; i < projects.size(); ++i) {
    const domain::Project& p = projects[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(p.id, want[i].id);
    EXPECT_EQ(p.name, want[i].name);
    EXPECT_EQ(p.path, want[i].path);
    EXPECT_EQ(p.git_backed, want[i].git);
    EXPECT_EQ(IDs(p.workstreams), want[i].workstreams);
    EXPECT_EQ(p.state.value(), want[i].state);
    EXPECT_EQ(p.runtime_state.value(), want[i].runtime);
    EXPECT_EQ(p.effective, want[i].effective);
  }

  struct WantWs {
    const char* id;
    const char* strategy;
    const char* branch;
    const char* dir;
    const char* state;
    const char* effective;
    size_t sessions;
  };
  // ws-rel-1.3 is done by its session but stopped in effective, following its stopped runtime.
  // ws-infra-deploy is running but in error, following its runtime.
  const WantWs want_ws[] = {
      {"ws-tv-self-update", "worktree", "feature/self-update", "~/Git/tessavine/.ws/self-update",
       "waiting", "waiting", 2},
      {"ws-tv-docs", "in-place", "", "~/Git/tessavine", "waiting", "waiting", 7},
      {"ws-shop-tax", "copy", "bugfix/checkout-tax", "~/Git/acme-webshop/.ws/checkout-tax",
       "running", "running", 2},
      {"ws-rel-notes", "worktree", "release/1.4", "~/Git/release-tools/.ws/release-notes-1.4",
       "done", "done", 1},
      {"ws-rel-1.3", "worktree", "release/1.3", "~/Git/release-tools/.ws/release-notes-1.3", "done",
       "stopped", 1},
      {"ws-infra-deploy", "worktree", "main", "~/Git/infra-tools/.ws/deploy", "running", "error",
       1},
  };
  std::vector<domain::Workstream> all;
  for (const domain::Project& p : projects) {
    all.insert(all.end(), p.workstreams.begin(), p.workstreams.end());
  }
  ASSERT_EQ(all.size(), std::size(want_ws));
  std::set<std::string> states;
  size_t sessions = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(want_ws[i].id);
    EXPECT_EQ(all[i].id, want_ws[i].id);
    // Seed sets provider "fake" on workstreams only; the sessions' provider stays empty, as the
    // check below expects.
    EXPECT_EQ(all[i].provider, "fake");
    EXPECT_EQ(all[i].strategy_id, want_ws[i].strategy);
    EXPECT_EQ(all[i].branch, want_ws[i].branch);
    EXPECT_EQ(all[i].working_dir, want_ws[i].dir);
    EXPECT_EQ(all[i].state.value(), want_ws[i].state);
    EXPECT_EQ(all[i].effective, want_ws[i].effective);
    EXPECT_EQ(all[i].sessions.size(), want_ws[i].sessions);
    for (const domain::Session& x : all[i].sessions) {
      states.insert(x.state.value());
      EXPECT_TRUE(x.provider.empty());
      ++sessions;
    }
  }
  // 2 + 7 + 2 + 1 + 1 + 1 sessions across the six workstreams.
  EXPECT_EQ(sessions, 14u);
  EXPECT_EQ(states, (std::set<std::string>{"running", "waiting", "idle", "done", "stopped"}));
  EXPECT_THAT(all[2].sessions[1].outdated_settings, ElementsAre("allow_domains", "features"));
  EXPECT_EQ(all[2].sessions[1].agent, "Codex");
  // The two release-tools sessions are done but carry no end time, and the store did not stamp one
  // when it was built.
  EXPECT_FALSE(all[3].sessions[0].ended_at.has_value());
  EXPECT_FALSE(all[4].sessions[0].ended_at.has_value());
}

TEST(SeedTest, EndTimesLieBeforeEachCall) {
  const std::pair<const char*, base::Duration> ended[] = {{"sess-tv-docs", 12min},
                                                          {"sess-tv-docs-lint", 1h},
                                                          {"sess-tv-docs-links", 26h},
                                                          {"sess-tv-docs-toc", 72h},
                                                          {"sess-tv-docs-typos", 216h}};
  // AgoAt reads the wall clock during Seed, so each expected end time can only be bracketed by
  // readings taken before and after the call.
  const base::Time before = base::Now();
  std::vector<domain::Project> seed = Seed();
  const base::Time after = base::Now();
  const std::vector<domain::Session>& docs = seed[0].workstreams[1].sessions;
  ASSERT_EQ(docs.size(), 7u);
  for (size_t i = 0; i < std::size(ended); ++i) {
    SCOPED_TRACE(ended[i].first);
    // The docs workstream lists its two live sessions first, so the ended ones start at index 2,
    // oldest last.
    const domain::Session& s = docs[i + 2];
    EXPECT_EQ(s.id, ended[i].first);
    ASSERT_TRUE(s.ended_at.has_value());
    EXPECT_GE(*s.ended_at, before.Add(-ended[i].second));
    EXPECT_LE(*s.ended_at, after.Add(-ended[i].second));
  }
  for (const domain::Project& p : seed) {
    for (const domain::Workstream& w : p.workstreams) {
      for (const domain::Session& s : w.sessions) {
        // Apart from the five bracketed above, only sessions that have not ended, or that belong
        // to proj-release-tools, remain, and none of them carries an end time.
        if (!s.state.Ended() || p.id == "proj-release-tools") {
          EXPECT_FALSE(s.ended_at.has_value()) << s.id;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tv::store
