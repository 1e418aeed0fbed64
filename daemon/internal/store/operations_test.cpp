/*
 * Exercises the store's operations through the testing helpers. New builds a store from projects,
 * a saver and options; Subscribe and Drain read published events; ProbeSaver counts saves, keeps
 * the last snapshot, can fail with err and runs probe inside each save. Table-driven cases check
 * exact error texts and sentinels, that failed operations leave no event, save or change behind,
 * and on which side of the save each operation's event lands. Gates, as these tests use them, hold
 * each Pass until its turn is opened, which lets a test stop git, a save or the store's clock
 * partway through an operation and interleave other calls. The cases show that slow work runs
 * without the store's mutex, that late git answers or writes do not undo newer state, and that
 * records follow their sessions when a project is removed.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing.h"
#include "persist/persist.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace tv::store {
namespace {

using namespace tv::store::testing;

// ENOSPC's text, "no space left on device", is what the expected messages below quote.
const base::Error kSaveFails = base::ErrnoError(ENOSPC);

// A project with an in-place workstream in its folder and a worktree.
domain::Project TwoWorkstreams() {
  // main has no working_dir of its own; the cases below expect its in-place strategy to make it
  // hold the project folder /src/a.
  domain::Workstream main = MakeWorkstream("ws-main", "main", "");
  main.strategy_id = "in-place";
  return MakeProject(
      "proj-a", "/src/a",
      {main, MakeWorkstream("ws-1", "Feature", "/src/a-feature",
                            {MakeSession("s1", "Fix bug"), MakeSession("s2", "Write docs")})});
}

TEST(OperationsTest, ErrorsByIdentityAndExactText) {
  struct Case {
    const char* name;
    std::function<base::Error(Store&)> op;
    base::Error sentinel;  // empty when the error wraps none
    const char* want;
  };
  auto ws = [](const char* id, const char* name, const char* dir) {
    return MakeWorkstream(id, name, dir);
  };
  // Notable cases: "/src/a/" is held by main through the project folder. " feature " clashes with
  // "Feature" once trimmed and folded. An empty title is rejected before the project is looked up.
  // " FIX BUG" for s2 clashes with s1's "Fix bug". "new" for the unknown s-x finds no clash, so
  // the not-found error is what comes back.
  const Case cases[] = {
      {"project path taken",
       [](Store& s) {
         domain::Project p = MakeProject("proj-b", "/src/a");
         return s.AddProject(p);
       },
       {},
       R"(a project already exists for path "/src/a")"},
      {"rename unknown project",
       [](Store& s) { return s.RenameProject("nope", "x"); },
       {},
       R"(project "nope" not found)"},
      {"remove unknown project",
       [](Store& s) { return s.RemoveProject("nope"); },
       {},
       R"(project "nope" not found)"},
      {"refresh unknown project",
       [](Store& s) { return s.RefreshGitBacked("nope"); },
       {},
       R"(project "nope" not found)"},
      {"add workstream to unknown project",
       [&](Store& s) { return s.AddWorkstream("nope", ws("ws-9", "x", "/x")); },
       {},
       R"(project "nope" not found)"},
      {"project folder held by the in-place workstream",
       [&](Store& s) { return s.AddWorkstream("proj-a", ws("ws-9", "other", "/src/a/")); },
       ErrDuplicateWorkingDir, R"(working directory taken: "main" already works in /src/a/)"},
      {"folder held by a worktree",
       [&](Store& s) { return s.AddWorkstream("proj-a", ws("ws-9", "other", "/src/a-feature")); },
       ErrDuplicateWorkingDir,
       R"(working directory taken: "Feature" already works in /src/a-feature)"},
      {"name in other letter case",
       [&](Store& s) { return s.AddWorkstream("proj-a", ws("ws-9", " feature ", "/src/a-9")); },
       ErrDuplicateName,
       R"(a workstream with this name already exists in this project: "Feature")"},
      {"promotion onto a taken name",
       [&](Store& s) {
         // creating-1 does not exist, so the promotion would be appended, but MAIN still clashes
         // with main before anything changes.
         return s.PromoteWorkstream("proj-a", "creating-1", ws("ws-9", "MAIN", "/src/a-9"));
       },
       ErrDuplicateName, R"(a workstream with this name already exists in this project: "main")"},
      {"promote into unknown project",
       [&](Store& s) { return s.PromoteWorkstream("nope", "creating-1", ws("ws-9", "x", "/x")); },
       {},
       R"(project "nope" not found)"},
      {"remove unknown workstream",
       [](Store& s) { return s.RemoveWorkstream("proj-a", "ws-x"); },
       {},
       R"(workstream "ws-x" not found in project "proj-a")"},
      {"update unknown workstream",
       [&](Store& s) { return s.UpdateWorkstream("proj-a", ws("ws-x", "x", "/x")); },
       {},
       R"(workstream "ws-x" not found in project "proj-a")"},
      {"update onto a taken name",
       [&](Store& s) { return s.UpdateWorkstream("proj-a", ws("ws-1", "Main", "/src/a-feature")); },
       ErrDuplicateName, R"(a workstream with this name already exists in this project: "main")"},
      {"empty session title",
       [](Store& s) { return s.RenameSession("proj-a", "ws-1", "s1", ""); },
       {},
       "a session title must not be empty"},
      {"empty title beats unknown project",
       [](Store& s) { return s.RenameSession("nope", "ws-1", "s1", ""); },
       {},
       "a session title must not be empty"},
      {"rename unknown session",
       [](Store& s) { return s.RenameSession("proj-a", "ws-1", "s-x", "new"); },
       {},
       R"(session "s-x" not found in workstream "ws-1")"},
      {"session title taken in other letter case",
       [](Store& s) { return s.RenameSession("proj-a", "ws-1", "s2", " FIX BUG"); },
       ErrDuplicateSessionTitle,
       R"(a session in this workstream is already called that: "Fix bug")"},
      {"reset title of unknown session",
       [](Store& s) { return s.ResetSessionTitle("proj-a", "ws-1", "s-x"); },
       {},
       R"(session "s-x" not found in workstream "ws-1")"},
      {"ephemeral session into unknown workstream",
       [](Store& s) {
         return s.AddEphemeralSession("proj-a", "ws-x", MakeSession("starting-1", "x"));
       },
       {},
       R"(workstream "ws-x" not found in project "proj-a")"},
      {"promote session in unknown project",
       [](Store& s) {
         return s.PromoteEphemeralSession("nope", "ws-1", "starting-1", MakeSession("s9", "x"), {});
       },
       {},
       R"(project "nope" not found)"},
      {"fail unknown session",
       [](Store& s) { return s.FailEphemeralSession("proj-a", "ws-1", "starting-x", "boom"); },
       {},
       R"(session "starting-x" not found in workstream "ws-1")"},
      {"remove ephemeral from unknown workstream",
       [](Store& s) { return s.RemoveEphemeralSession("proj-a", "ws-x", "starting-1"); },
       {},
       R"(workstream "ws-x" not found in project "proj-a")"},
      {"preview of unknown session",
       [](Store& s) { return s.SetSessionPreview("proj-a", "ws-1", "starting-x", "50%"); },
       {},
       R"(session "starting-x" not found in workstream "ws-1")"},
      {"status of unknown workstream",
       [](Store& s) { return s.SetStatusMessage("proj-a", "ws-x", "hi"); },
       {},
       R"(workstream "ws-x" not found in project "proj-a")"},
  };
  // Every case runs on a fresh store. The snapshot and subscription taken before the call must
  // show no change, no event and no save afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saver = std::make_shared<ProbeSaver>();
    auto s = New({TwoWorkstreams()}, saver);
    const std::string before = *s->Snapshot().data;
    Subscription sub = s->Subscribe();
    base::Error err = c.op(*s);
    EXPECT_EQ(err.message(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(err, c.sentinel));
    }
    EXPECT_TRUE(Drain(sub).empty()) << "a failed operation publishes nothing";
    EXPECT_EQ(saver->calls, 0) << "a failed operation saves nothing";
    EXPECT_EQ(*s->Snapshot().data, before) << "a failed operation changes nothing";
  }
}

// Which side of the save the event falls on, and what a failed save does:
// a change that stays is told apart (ErrNotSaved) from one undone.
TEST(OperationsTest, PublishAndSaveOrderUnderAFailingSaver) {
  struct Case {
    const char* name;
    std::function<base::Error(Store&)> op;
    std::vector<size_t> events_at_save;  // events already published at each Save
    size_t events_after;
    const char* want;  // the error returned
    bool kept;         // the change stays: ErrNotSaved
  };
  // Traced: RenameSession and PromoteEphemeralSession broadcast before saving, so one event is
  // queued at Save. ResetSessionTitle saves before publishing and, when the save fails, publishes
  // nothing. AddWorkstream and UpdateWorkstream save with nothing queued and publish afterwards. A
  // "creating-" add never calls Save.
  const Case cases[] = {
      {"a session rename publishes, then saves, and says the new title stands",
       [](Store& s) { return s.RenameSession("proj-a", "ws-1", "s1", "Mine"); },
       {1},
       1,
       "renamed but not saved: no space left on device; it stays in memory and is saved once "
       "the disk has room",
       true},
      {"session promotion publishes, then saves",
       [](Store& s) {
         return s.PromoteEphemeralSession("proj-a", "ws-1", "starting-1", MakeSession("s9", "new"),
                                          {"local", "claude", {}});
       },
       {1},
       1,
       "persisting session insert: persisting state: no space left on device",
       true},
      {"reset title saves first and publishes nothing on failure",
       [](Store& s) { return s.ResetSessionTitle("proj-a", "ws-1", "s2"); },
       {0},
       0,
       "persisting custom session title delete: persisting state: no space left on device",
       false},
      {"a durable operation saves, then publishes, and says the save failed",
       [](Store& s) { return s.AddWorkstream("proj-a", MakeWorkstream("ws-9", "nine", "/s/9")); },
       {0},
       1,
       "added but not saved: no space left on device; it stays in memory and is saved once the "
       "disk has room",
       true},
      {"a rename says so, not that the workstream was updated",
       [](Store& s) {
         domain::Workstream w = *s.Workstream("proj-a", "ws-1");
         w.name = "renamed";
         return s.UpdateWorkstream("proj-a", w);
       },
       {0},
       1,
       "renamed but not saved: no space left on device; it stays in memory and is saved once "
       "the disk has room",
       true},
      {"a placeholder is never saved: its add waits for no write and is told of none",
       [](Store& s) {
         return s.AddWorkstream("proj-a", MakeWorkstream("creating-9", "nine", "/s/9"));
       },
       {},
       1,
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saver = std::make_shared<ProbeSaver>();
    auto s = New({TwoWorkstreams()}, saver);
    // A placeholder session and a filed title for s2 are set up before subscribing. This gives the
    // promotion and the reset something to act on, and the queue counts only the case's own
    // events.
    ASSERT_FALSE(s->AddEphemeralSession("proj-a", "ws-1", MakeSession("starting-1", "new")));
    ASSERT_FALSE(s->RenameSession("proj-a", "ws-1", "s2", "Custom"));
    Subscription sub = s->Subscribe();
    std::vector<size_t> queued;
    // probe runs inside each Save and records how many events the subscription holds at that
    // moment.
    saver->probe = [&] { queued.push_back(sub.events->size()); };
    saver->err = kSaveFails;
    base::Error err;
    {
      LogCapture quiet;
      err = c.op(*s);
    }
    EXPECT_EQ(err.message(), c.want);
    // Every failing case carries the saver's ENOSPC error; ErrNotSaved marks only the cases whose
    // change stays.
    if (err) {
      EXPECT_TRUE(base::Is(err, kSaveFails));
    }
    EXPECT_EQ(base::Is(err, ErrNotSaved), c.kept);
    EXPECT_EQ(queued, c.events_at_save);
    EXPECT_EQ(Drain(sub).size(), c.events_after);
  }
}

// With the saver failing, the rename and the promotion stay in memory while the reset is undone.
// The retry then writes all three: s1's new title, s2's restored title and s9's launch
// configuration.
TEST(OperationsTest, FailedSavesKeepTheChangeExceptForReset) {
  auto saver = std::make_shared<ProbeSaver>();
  auto s = New({TwoWorkstreams()}, saver);
  ASSERT_FALSE(s->RenameSession("proj-a", "ws-1", "s2", "Custom"));
  ASSERT_FALSE(s->AddEphemeralSession("proj-a", "ws-1", MakeSession("starting-1", "new")));
  saver->err = kSaveFails;
  ASSERT_TRUE(s->RenameSession("proj-a", "ws-1", "s1", "Mine"));
  ASSERT_TRUE(s->PromoteEphemeralSession("proj-a", "ws-1", "starting-1", MakeSession("s9", "x"),
                                         {"local", "claude", {}}));
  ASSERT_TRUE(s->ResetSessionTitle("proj-a", "ws-1", "s2"));
  domain::Workstream w = *s->Workstream("proj-a", "ws-1");
  // The list is s1, s2 and s9: the promotion took the placeholder's slot, which was last.
  ASSERT_EQ(w.sessions.size(), 3u);
  EXPECT_EQ(w.sessions[0].title, "Mine");
  EXPECT_EQ(w.sessions[2].id, "s9");

  // Clearing err lets RetryUnsavedWrite write the kept state.
  saver->err = {};
  s->RetryUnsavedWrite();
  ASSERT_TRUE(saver->last.has_value());
  EXPECT_EQ(saver->last->session_titles.at("s1").title, "Mine");
  EXPECT_EQ(saver->last->session_titles.at("s2").title, "Custom") << "the reset was undone";
  EXPECT_EQ(saver->last->launch_configs.at("s9").option_id, "claude");
}

// TurnSaver writes state.json; armed, each save waits at the gate for its
// turn, and the turns in failing fail instead.
class TurnSaver : public persist::Saver {
 public:
  explicit TurnSaver(std::string path) : file_(persist::NewFileSaver(std::move(path))) {}
  base::Error Save(const persist::Snapshot& snapshot) override {
    // Pass returns the turn this save waited for. A turn listed in failing returns kSaveFails
    // without writing, and other turns write the file; saves wait and fail only while armed.
    if (armed.load() && failing.contains(gate.Pass())) return kSaveFails;
    return file_->Save(snapshot);
  }
  std::atomic<bool> armed{false};
  std::set<int> failing;  // set before arming
  Gate gate;

 private:
  std::unique_ptr<persist::Saver> file_;
};

// A reset whose save failed leaves the custom title in memory. A write of
// another change that took its state before the title was put back, and
// lands after, must not count as having saved it: the store's own retries
// and the shutdown flush write it.
TEST(OperationsTest, AnUndoneResetReachesTheDiskAfterAnOlderWriteLands) {
  struct Case {
    const char* name;
    // What writes once the disk works again, given state.json's path.
    std::function<void(Store&, const std::string&)> save;
  };
  const Case cases[] = {
      {"the store's retries",
       [](Store& s, const std::string& path) {
         base::TaskGroup retries;
         retries.Go("retry", [&s](const base::Context& ctx) { s.RetrySaves(ctx); });
         EXPECT_TRUE(base::WaitUntil([&] {
           base::Result<persist::Snapshot> saved = persist::LoadState(path);
           return saved.ok() && saved->session_titles.contains("s2");
         }));
         retries.Cancel();
         retries.Wait();
       }},
      {"the shutdown flush", [](Store& s, const std::string&) { EXPECT_FALSE(s.Flush()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const std::string path = (dir.path() / "state.json").string();
    auto saver = std::make_shared<TurnSaver>(path);
    // The merge below stamps end times with this clock while it holds the
    // store's mutex; armed, it keeps the mutex until its turn is opened.
    Gate clock;
    std::atomic<bool> clock_armed{false};
    auto s = New({TwoWorkstreams()}, saver,
                 {WithClock([&] {
                    if (clock_armed.load()) clock.Pass();
                    return base::Now();
                  }),
                  WithSaveRetry(std::chrono::milliseconds(1), std::chrono::milliseconds(4))});
    // A filed title gives the reset something to delete. listed keeps the current workstreams, so
    // the merge below re-lists the same sessions.
    ASSERT_FALSE(s->RenameSession("proj-a", "ws-1", "s2", "Custom"));
    const std::vector<domain::Workstream> listed = s->Project("proj-a")->workstreams;

    // The first armed save, which is the reset's, fails.
    saver->failing = {1};
    saver->armed = true;
    LogCapture quiet;
    auto reset = std::async(std::launch::async,
                            [&] { return s->ResetSessionTitle("proj-a", "ws-1", "s2"); });
    // The reset is now inside its save, which it makes without the mutex.
    ASSERT_TRUE(saver->gate.WaitEntered(1));
    // Another change comes while the reset's write is under way.
    auto rename = std::async(std::launch::async, [&] { return s->RenameProject("proj-a", "b"); });
    // The rename completes in memory while the reset's save hangs, which shows the mutex is free;
    // the rename's own save becomes turn 2.
    ASSERT_TRUE(base::WaitUntil([&] { return s->Project("proj-a")->name == "b"; }));
    clock_armed = true;
    // Once the merge is stopped inside the clock, the reset's undo has to wait for it.
    auto merge = std::async(std::launch::async,
                            [&] { return s->ReplaceProjection("proj-a", {}, listed, {}); });
    ASSERT_TRUE(clock.WaitEntered(1));
    // The reset's write fails; the rename's write takes the state without
    // the title while the merge still holds up the undo.
    saver->gate.Open(1);
    // Turn 2 is the rename's write, entered with the state staged before the title comes back.
    ASSERT_TRUE(saver->gate.WaitEntered(2));
    // Releasing the merge lets the reset put the title back and mark it unsaved while the rename's
    // write still waits.
    clock.Open(1);
    EXPECT_TRUE(base::Is(reset.get(), kSaveFails));
    saver->armed = false;
    // The rename's write now lands without the title, and it must not clear the mark the undo set.
    saver->gate.Open(2);
    EXPECT_FALSE(rename.get());
    EXPECT_FALSE(merge.get());

    // Then the retries or the flush must write the title, alongside the rename's new project name.
    c.save(*s, path);
    base::Result<persist::Snapshot> saved = persist::LoadState(path);
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto title = saved->session_titles.find("s2");
    EXPECT_TRUE(title != saved->session_titles.end() && title->second.title == "Custom")
        << "the undone reset never reached the disk";
    EXPECT_EQ(saved->projects.at(0).name, "b");
  }
}

TEST(AddProjectTest, FillsTheCallersRecord) {
  // The detector answers true only for /src/git; both the published event and the caller's record
  // p show the derived fields.
  auto detector = std::make_shared<FakeDetector>(std::set<std::string>{"/src/git"});
  auto s = New({MakeProject("proj-a", "/src/a")}, nullptr, {WithGitDetector(detector)});
  Subscription sub = s->Subscribe();
  domain::Project p = MakeProject("proj-b", "/src/git");
  p.workstreams.clear();
  ASSERT_FALSE(s->AddProject(p));
  EXPECT_TRUE(p.git_backed);
  EXPECT_EQ(p.state, domain::kStateIdle);
  EXPECT_EQ(p.runtime_state, domain::kRuntimeIdle);
  EXPECT_EQ(p.effective, "idle");
  nlohmann::ordered_json doc = Doc(Drain(sub).at(0));
  EXPECT_EQ(doc["projects"][1]["workstreams"], nlohmann::ordered_json::array());
  EXPECT_EQ(doc["projects"][1]["gitBacked"], true);

  // Paths are compared as strings: a trailing separator is another path.
  domain::Project again = MakeProject("proj-c", "/src/a/");
  again.git_backed = true;  // the detector's answer wins
  ASSERT_FALSE(s->AddProject(again));
  // The result is false because the detector, not the caller, decides; each add asked the detector
  // once.
  EXPECT_FALSE(again.git_backed);
  EXPECT_EQ(detector->calls, 2);
}

TEST(AddProjectTest, RefreshGitBackedPublishesEvenWithoutAChange) {
  // The detector knows no git folder, so the first refresh changes nothing yet publishes once and
  // saves once. After /src/a becomes a git folder, the next refresh sets git_backed.
  auto detector = std::make_shared<FakeDetector>(std::set<std::string>{});
  auto saver = std::make_shared<ProbeSaver>();
  auto s = New({MakeProject("proj-a", "/src/a")}, saver, {WithGitDetector(detector)});
  Subscription sub = s->Subscribe();
  ASSERT_FALSE(s->RefreshGitBacked("proj-a"));
  EXPECT_EQ(Drain(sub).size(), 1u);
  EXPECT_EQ(saver->calls, 1);
  detector->git_dirs_.insert("/src/a");
  ASSERT_FALSE(s->RefreshGitBacked("proj-a"));
  EXPECT_TRUE(s->Project("proj-a")->git_backed);
}

// Answered is whether call returns within the gate's bound, from another
// thread: a store that held its mutex across git or the disk would not.
template <typename F>
bool Answered(F call) {
  std::future<void> done = std::async(std::launch::async, [&] { call(); });
  // Twenty seconds is the bound; a call still blocked by then counts as not answered.
  return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

TEST(SlowWorkTest, ReadsAndChangesGoOnWhileGitOrTheDiskHangs) {
  struct Case {
    const char* name;
    std::function<base::Error(Store&)> op;
    bool disk;  // the save hangs, not git
  };
  const Case cases[] = {
      {"refresh's git", [](Store& s) { return s.RefreshGitBacked("proj-a"); }, false},
      {"add's git",
       [](Store& s) {
         domain::Project p = MakeProject("proj-b", "/src/b");
         return s.AddProject(p);
       },
       false},
      {"title reset's save", [](Store& s) { return s.ResetSessionTitle("proj-a", "ws-1", "s2"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto detector = std::make_shared<GatedDetector>();
    auto saver = std::make_shared<ProbeSaver>();
    auto s = New({TwoWorkstreams()}, saver, {WithGitDetector(detector)});
    // A filed title makes the reset reach its save.
    ASSERT_FALSE(s->RenameSession("proj-a", "ws-1", "s2", "Custom"));
    std::shared_ptr<Gate> disk = c.disk ? std::make_shared<Gate>() : nullptr;
    if (disk) saver->probe = [disk] { disk->Pass(); };
    // hung is the gate the operation will stop at: the saver's probe for the reset, or the
    // detector's gate for git.
    Gate& hung = disk ? *disk : detector->gate;
    std::future<base::Error> op = std::async(std::launch::async, [&] { return c.op(*s); });
    ASSERT_TRUE(hung.WaitEntered(1));
    // SetSessionPreview takes the store's mutex, so its answer while the operation is stopped
    // shows the operation is not holding the mutex.
    EXPECT_TRUE(Answered([&] { EXPECT_EQ(s->Projects().size(), 1u); }));
    EXPECT_TRUE(
        Answered([&] { EXPECT_FALSE(s->SetSessionPreview("proj-a", "ws-1", "s1", "50%")); }));
    hung.Open(1);
    EXPECT_FALSE(op.get());
  }
}

// What changed while git ran decides what its answer does.
TEST(SlowWorkTest, ChangesMadeWhileGitRanStand) {
  struct Case {
    const char* name;
    std::function<base::Error(Store&)> op;  // its git is turn 1
    std::function<void(Store&, Gate&)> meanwhile;
    const char* want;  // the op's error
    std::function<bool(Store&)> holds;
  };
  auto add_new = [](Store& s) {
    domain::Project p = MakeProject("proj-b", "/src/new");
    return s.AddProject(p);
  };
  auto refresh = [](Store& s) { return s.RefreshGitBacked("proj-a"); };
  // Traced: a refresh whose project was removed fails its second lookup. An add whose path was
  // taken by proj-c, whose git is turn 2 and answered first, fails its recheck, and proj-c stays.
  // An older refresh answering false after a newer one answered true is ignored, so git_backed
  // stays true.
  const Case cases[] = {
      {"the project was removed", refresh,
       [](Store& s, Gate&) { ASSERT_FALSE(s.RemoveProject("proj-a")); },
       R"(project "proj-a" not found)", [](Store& s) { return s.Projects().empty(); }},
      {"the same path was added", add_new,
       [](Store& s, Gate& g) {
         std::future<base::Error> other = std::async(std::launch::async, [&] {
           domain::Project p = MakeProject("proj-c", "/src/new");
           return s.AddProject(p);
         });
         // The other call's git is turn 2, and it is let through before turn 1.
         ASSERT_TRUE(g.WaitEntered(2));
         g.Open(2);
         EXPECT_FALSE(other.get());
       },
       R"(a project already exists for path "/src/new")",
       [](Store& s) { return s.Projects().size() == 2 && s.Projects()[1].id == "proj-c"; }},
      {"a later refresh answered first", refresh,
       [](Store& s, Gate& g) {
         std::future<base::Error> later =
             std::async(std::launch::async, [&] { return s.RefreshGitBacked("proj-a"); });
         ASSERT_TRUE(g.WaitEntered(2));
         g.Open(2);
         EXPECT_FALSE(later.get());
       },
       "", [](Store& s) { return s.Project("proj-a")->git_backed; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto detector = std::make_shared<GatedDetector>();
    // Git's first call answers false and its second answers true.
    detector->answers = {{1, false}, {2, true}};
    auto s = New({TwoWorkstreams()}, nullptr, {WithGitDetector(detector)});
    // op's git is turn 1 and stays stopped while meanwhile runs.
    std::future<base::Error> op = std::async(std::launch::async, [&] { return c.op(*s); });
    ASSERT_TRUE(detector->gate.WaitEntered(1));
    c.meanwhile(*s, detector->gate);
    detector->gate.Open(1);
    EXPECT_EQ(op.get().message(), c.want);
    EXPECT_TRUE(c.holds(*s));
  }
}

TEST(WorkstreamTest, PlaceholdersReserveNamesAndFoldersUntilTheyFail) {
  auto s = New({TwoWorkstreams()}, nullptr);
  domain::Workstream placeholder = MakeWorkstream("creating-1", "Login", "/src/a-login");
  placeholder.runtime_state = domain::kRuntimeCreating;
  // A "creating-" workstream is added without a save, yet it holds "Login" in any letter case and
  // "/src/a-login" even with a trailing separator.
  ASSERT_FALSE(s->AddWorkstream("proj-a", placeholder));
  EXPECT_TRUE(base::Is(s->AddWorkstream("proj-a", MakeWorkstream("ws-9", "LOGIN", "/src/a-9")),
                       ErrDuplicateName));
  EXPECT_EQ(s->NameUser("proj-a", "login"), "Login");
  EXPECT_EQ(s->WorkingDirUser("proj-a", "/src/a-login/"), "Login");
  // /src/a is held by main through the project folder, and an empty folder is held by none.
  EXPECT_EQ(s->WorkingDirUser("proj-a", "/src/a"), "main");
  EXPECT_EQ(s->WorkingDirUser("proj-a", ""), "");
  EXPECT_EQ(s->NameUser("nope", "login"), "");

  // Creation failed: the copy marked failed frees the name, keeps the folder.
  placeholder.runtime_state = domain::kRuntimeError;
  placeholder.create_failed = true;
  placeholder.status_message = "git said no";
  // The failed placeholder stays listed; the checks below show its name free for ws-9 while its
  // folder still blocks ws-8.
  ASSERT_FALSE(s->UpdateWorkstream("proj-a", placeholder));
  EXPECT_EQ(s->NameUser("proj-a", "login"), "");
  EXPECT_FALSE(s->AddWorkstream("proj-a", MakeWorkstream("ws-9", "LOGIN", "/src/a-9")));
  EXPECT_TRUE(base::Is(s->AddWorkstream("proj-a", MakeWorkstream("ws-8", "x", "/src/a-login")),
                       ErrDuplicateWorkingDir));
}

TEST(WorkstreamTest, PromotionTakesThePlaceholdersPlaceOrIsAppended) {
  auto s = New({TwoWorkstreams()}, nullptr);
  domain::Workstream placeholder = MakeWorkstream("creating-1", "Login", "/src/a-login");
  placeholder.runtime_state = domain::kRuntimeCreating;
  ASSERT_FALSE(s->AddWorkstream("proj-a", placeholder));
  // ws-last goes after the placeholder, which sits at index 2 behind main and Feature.
  ASSERT_FALSE(s->AddWorkstream("proj-a", MakeWorkstream("ws-last", "last", "/src/a-last")));
  // The promoted workstream may keep the placeholder's name and folder.
  ASSERT_FALSE(s->PromoteWorkstream("proj-a", "creating-1",
                                    MakeWorkstream("ws-login", "Login", "/src/a-login")));
  domain::Project p = *s->Project("proj-a");
  ASSERT_EQ(p.workstreams.size(), 4u);
  // The promotion took index 2, not the end, and carries placeholder_id, which the snapshot
  // publishes as placeholderId.
  EXPECT_EQ(p.workstreams[2].id, "ws-login");
  EXPECT_EQ(p.workstreams[2].placeholder_id, "creating-1");
  EXPECT_EQ(Doc(s->Snapshot())["projects"][0]["workstreams"][2]["placeholderId"], "creating-1");

  // No creating-gone is listed, so ws-late is appended at index 4.
  ASSERT_FALSE(s->PromoteWorkstream("proj-a", "creating-gone",
                                    MakeWorkstream("ws-late", "late", "/src/a-late")));
  p = *s->Project("proj-a");
  ASSERT_EQ(p.workstreams.size(), 5u);
  EXPECT_EQ(p.workstreams[4].id, "ws-late");
}

TEST(WorkstreamTest, UpdateChecksOnlyAChangedName) {
  // Two names that clash under folding can only come from outside the checks.
  domain::Project p = MakeProject(
      "proj-a", "/src/a",
      {MakeWorkstream("ws-1", "api", "/src/a-1"), MakeWorkstream("ws-2", "API", "/src/a-2")});
  auto s = New({p}, nullptr);
  // ws-2's "API" would clash under folding, but " Api" differs from ws-1's "api" only by case and
  // blanks. /src/a-2 is ws-2's folder, yet it still passes.
  EXPECT_FALSE(s->UpdateWorkstream("proj-a", MakeWorkstream("ws-1", " Api", "/src/a-2")))
      << "a change of letter case skips the name check, and folders are not compared";
  domain::Workstream got = *s->Workstream("proj-a", "ws-1");
  EXPECT_EQ(got.name, " Api");
  EXPECT_EQ(got.working_dir, "/src/a-2");
  EXPECT_TRUE(s->Workstream("proj-a", "ws-1")->sessions.empty()) << "replaced whole";
}

TEST(WorkstreamTest, RemovalForgetsTitlesAndLaunchConfigsForGood) {
  base::TempDir dir;
  const std::string path = (dir.path() / "state.json").string();
  {
    // A file saver lets the test read back what the removal left on disk.
    auto s = New({TwoWorkstreams()}, persist::NewFileSaver(path));
    ASSERT_FALSE(s->RenameSession("proj-a", "ws-1", "s1", "Mine"));
    ASSERT_FALSE(s->SetLaunchConfig("proj-a", "s2", {"local", "claude", {}}));
    // s-elsewhere is no session of ws-1, so its launch configuration survives the removal.
    ASSERT_FALSE(s->SetLaunchConfig("proj-a", "s-elsewhere", {"local", "claude", {}}));
    ASSERT_FALSE(s->RemoveWorkstream("proj-a", "ws-1"));
    EXPECT_EQ(s->Project("proj-a")->workstreams.size(), 1u);
  }
  base::Result<persist::Snapshot> loaded = persist::LoadState(path);
  ASSERT_TRUE(loaded.ok());
  // Restore builds a store from the loaded state so its launch configurations can be read back.
  auto s = Restore(*loaded, nullptr);
  EXPECT_FALSE(s->LaunchConfig("s2").has_value());
  EXPECT_TRUE(s->LaunchConfig("s-elsewhere").has_value());
  EXPECT_TRUE(loaded->session_titles.empty());
}

TEST(SessionTest, RenameKeepsTheTitleAsGivenAndFilesIt) {
  // A provider brought a second session of the same title: a check of the
  // rename below would find it.
  domain::Project project = TwoWorkstreams();
  project.workstreams[1].sessions[1].title = "FIX BUG";
  auto saver = std::make_shared<ProbeSaver>();
  auto s = New({project}, saver);
  Subscription sub = s->Subscribe();
  std::string title_at_save;
  saver->probe = [&] {
    // The event of the rename is out before the save starts.
    if (std::optional<Event> e = sub.events->TryPop()) {
      title_at_save = Doc(*e)["projects"][0]["workstreams"][1]["sessions"][0]["title"];
    }
  };
  // s1's current "Fix bug" equals the new title once trimmed and folded, so no clash check runs
  // and s2's "FIX BUG" does not block it.
  ASSERT_FALSE(s->RenameSession("proj-a", "ws-1", "s1", "  fix BUG  "))
      << "its own title in other letter case needs no check";
  EXPECT_EQ(title_at_save, "  fix BUG  ");
  EXPECT_EQ(saver->last->session_titles.at("s1").title, "  fix BUG  ");
  EXPECT_EQ(saver->last->session_titles.at("s1").project_id, "proj-a");
  // SameName of s2's "FIX BUG" and a blank title is false, so the check runs, and
  // SessionTitleTaken returns null for a blank title.
  ASSERT_FALSE(s->RenameSession("proj-a", "ws-1", "s2", "   "))
      << "a title of blanks passes and never clashes";
  // s2's current title is now blanks, so "fix bug" is checked and meets s1's "  fix BUG  ".
  EXPECT_TRUE(
      base::Is(s->RenameSession("proj-a", "ws-1", "s2", "fix bug"), ErrDuplicateSessionTitle))
      << "a real change of title is checked";
}

TEST(SessionTest, ResetPublishesOnlyWhenATitleWasFiled) {
  auto s = New({TwoWorkstreams()}, nullptr);
  Subscription sub = s->Subscribe();
  // No title is filed for s1, so nothing is saved or published.
  ASSERT_FALSE(s->ResetSessionTitle("proj-a", "ws-1", "s1"));
  EXPECT_TRUE(Drain(sub).empty());

  ASSERT_FALSE(s->RenameSession("proj-a", "ws-1", "s1", "Mine"));
  Drain(sub);
  // With a title filed, the IDs of project and workstream are not looked at.
  ASSERT_FALSE(s->ResetSessionTitle("nope", "ws-x", "s1"));
  EXPECT_EQ(Drain(sub).size(), 1u);
  EXPECT_EQ(s->Workstream("proj-a", "ws-1")->sessions[0].title, "Mine")
      << "the shown title waits for the next merge";
}

TEST(SessionTest, EphemeralLifecycle) {
  auto s = New({TwoWorkstreams()}, nullptr);
  Subscription sub = s->Subscribe();
  domain::Session placeholder = MakeSession("starting-1", "new", "starting");
  placeholder.placeholder = true;
  // With the placeholder listed, the workstream's recomputed state is expected to be running.
  ASSERT_FALSE(s->AddEphemeralSession("proj-a", "ws-1", placeholder));
  ASSERT_FALSE(s->SetSessionPreview("proj-a", "ws-1", "starting-1", "cloning 40%"));
  ASSERT_FALSE(s->SetStatusMessage("proj-a", "ws-1", "starting one session"));
  domain::Workstream w = *s->Workstream("proj-a", "ws-1");
  EXPECT_EQ(w.sessions.back().preview, "cloning 40%");
  EXPECT_EQ(w.status_message, "starting one session");
  EXPECT_EQ(w.state, domain::kStateRunning);

  ASSERT_FALSE(s->FailEphemeralSession("proj-a", "ws-1", "starting-1", "agent not found"));
  w = *s->Workstream("proj-a", "ws-1");
  EXPECT_EQ(w.sessions.back().state, domain::kStateError);
  EXPECT_EQ(w.sessions.back().error, "agent not found");
  EXPECT_EQ(w.state, domain::kStateError) << "recomputed: error comes first";
  // Four events: the add, the preview, the status message and the failure.
  EXPECT_EQ(Drain(sub).size(), 4u);

  ASSERT_FALSE(s->RemoveEphemeralSession("proj-a", "ws-1", "starting-1"));
  // The second removal finds nothing and succeeds without an event.
  ASSERT_FALSE(s->RemoveEphemeralSession("proj-a", "ws-1", "starting-1"));
  EXPECT_EQ(Drain(sub).size(), 1u) << "removing nothing publishes nothing";
  EXPECT_EQ(s->Workstream("proj-a", "ws-1")->state, domain::kStateRunning);
}

TEST(SessionTest, PromotionReplacesThePlaceholderOrDefersToAnEarlierListing) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // session IDs in the workstream
    std::vector<std::string> want;
  };
  // Traced through PromoteEphemeralSession: the placeholder's slot takes s9. An earlier listing of
  // s9 keeps its slot and the placeholder is erased. With neither present, s9 is appended.
  const Case cases[] = {
      {"placeholder in place", {"s1", "starting-1", "s2"}, {"s1", "s9", "s2"}},
      {"already listed by a pass", {"s9", "s1", "starting-1"}, {"s9", "s1"}},
      {"placeholder gone", {"s1", "s2"}, {"s1", "s2", "s9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<domain::Session> sessions;
    for (const std::string& id : c.before) sessions.push_back(MakeSession(id, id));
    auto saver = std::make_shared<ProbeSaver>();
    auto s = New(
        {MakeProject("proj-a", "/src/a", {MakeWorkstream("ws-1", "one", "/src/a-1", sessions)})},
        saver);
    domain::Session real = MakeSession("s9", "real");
    // An empty launch configuration names no provider, so none is recorded.
    ASSERT_FALSE(s->PromoteEphemeralSession("proj-a", "ws-1", "starting-1", real, {}));
    std::vector<std::string> got;
    const domain::Workstream w = *s->Workstream("proj-a", "ws-1");
    for (const domain::Session& x : w.sessions) {
      got.push_back(x.id);
      if (x.id == "s9") {
        EXPECT_EQ(x.placeholder_id, "starting-1");
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(s->LaunchConfig("s9").has_value()) << "no provider, no launch configuration";
    // s9 appears in the saved state exactly once in each case.
    EXPECT_EQ(SavedSessionIDs(*saver->last).count("s9"), 1u);
  }
}

TEST(RemoveProjectTest, RecordsFollowSessionsListedElsewhere) {
  domain::Project a =
      MakeProject("proj-a", "/src/a",
                  {MakeWorkstream("ws-a", "a", "/src/a-1",
                                  {MakeSession("s-shared", "x"), MakeSession("s-hidden", "y"),
                                   MakeSession("s-only", "z")})});
  domain::Project b =
      MakeProject("proj-b", "/src/b",
                  {MakeWorkstream("ws-b", "b", "/src/b-1", {MakeSession("s-shared", "x")})});
  domain::UntrackedWorktree u;
  u.name = "stray";
  u.path = "/src/b-stray";
  u.sessions = {MakeSession("s-hidden", "y"), MakeSession("s-old", "w")};
  // proj-b's untracked worktree lists s-hidden and s-old, giving them proj-b with no workstream.
  b.untracked_worktrees = {u};
  // Listed by two remaining projects: the later listing is its home.
  domain::Project c =
      MakeProject("proj-c", "/src/c",
                  {MakeWorkstream("ws-c", "c", "/src/c-1", {MakeSession("s-shared", "x")})});
  auto saver = std::make_shared<ProbeSaver>();
  auto s = New({a, b, c}, saver);
  ASSERT_FALSE(s->RenameSession("proj-a", "ws-a", "s-shared", "Shared"));
  ASSERT_FALSE(s->RenameSession("proj-a", "ws-a", "s-only", "Only"));
  ASSERT_FALSE(s->SetLaunchConfig("proj-a", "s-hidden", {"local", "claude", {}}));
  // A record filed with the removed project for a session it no longer lists.
  ASSERT_FALSE(s->SetLaunchConfig("proj-a", "s-old", {"local", "codex", {}}));
  // A workstream without sessions adds nothing to rehome.
  ASSERT_FALSE(s->AddWorkstream("proj-a", MakeWorkstream("ws-new", "new", "/src/a-new")));
  Subscription sub = s->Subscribe();

  std::map<std::string, SessionHome> homes;
  // s-shared goes to proj-c, its later listing. s-hidden and s-old go to proj-b's worktree, s-old
  // only because a record names it. s-only, listed nowhere else, has no home.
  ASSERT_FALSE(s->RemoveProject("proj-a", &homes));
  const std::map<std::string, SessionHome> want = {
      {"s-shared", {"proj-c", "ws-c"}}, {"s-hidden", {"proj-b", ""}}, {"s-old", {"proj-b", ""}}};
  EXPECT_EQ(homes, want);
  EXPECT_TRUE(homes.at("s-hidden").Hidden());
  EXPECT_FALSE(homes.at("s-shared").Hidden());
  // The removal publishes once.
  EXPECT_EQ(Drain(sub).size(), 1u);

  const persist::Snapshot& saved = *saver->last;
  ASSERT_EQ(saved.projects.size(), 2u);
  // s-shared's title is refiled with proj-c and s-only's is dropped; the launch configurations of
  // s-hidden and s-old move to proj-b.
  EXPECT_EQ(saved.session_titles.at("s-shared").project_id, "proj-c");
  EXPECT_FALSE(saved.session_titles.contains("s-only"));
  EXPECT_EQ(saved.launch_configs.at("s-hidden").project_id, "proj-b");
  EXPECT_EQ(saved.launch_configs.at("s-old").option_id, "codex");
}

}  // namespace
}  // namespace tv::store
