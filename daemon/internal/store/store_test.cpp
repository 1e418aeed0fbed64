/*
 * Tests the state store: how it numbers and publishes state events, hands out copies on reads,
 * writes its state through a Saver, reports and retries failed saves, defers writes through
 * PendingSave, restores from a saved snapshot, files launch configs and spots taken workstream
 * names. Each test builds a store with New or Restore, drives it through its operations, and
 * checks the outcome through Snapshot, a Subscription emptied by Drain, the calls a saver
 * recorded, or the state file on disk. Store operations return a base::Error that is false on
 * success, so ASSERT_FALSE on an operation means it succeeded. The savers defined here count, hold
 * or fail saves so the tests can see when and what the store writes.
 */
#include "store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/task.h"
#include "base/testing.h"
#include "store/store_testing.h"

namespace tv::store {
namespace {

using ::testing::HasSubstr;
using namespace tv::store::testing;

// The error every failing saver here returns; tests match it with base::Is to check that the store
// passes the saver's cause through its own error.
const base::Error kDiskFull = base::Error::New("disk full");

TEST(EventsTest, IdsCountPublicationsAndSnapshotCarriesTheLatest) {
  auto s = New({}, nullptr);
  Event first = s->Snapshot();
  EXPECT_EQ(first.id, 0u);
  EXPECT_EQ(first.type, "state");
  EXPECT_EQ(*first.data, R"({"projects":[]})");

  // Renaming an unknown project fails, so these three calls publish nothing and leave the ID at 0.
  for (const char* name : {"one", "two", "three"}) ASSERT_TRUE(s->RenameProject("nope", name));
  domain::Project p = MakeProject("proj-a", "/src/a");
  // The add and the two renames succeed, so three publications take the ID from 0 to 3.
  ASSERT_FALSE(s->AddProject(p));
  ASSERT_FALSE(s->RenameProject("proj-a", "A"));
  ASSERT_FALSE(s->RenameProject("proj-a", "B"));
  EXPECT_EQ(s->Snapshot().id, 3u) << "a failed operation must not count";
  EXPECT_EQ(s->Snapshot().id, 3u) << "Snapshot must not advance the ID";

  // A subscriber only gets what is published after it subscribes, so the one rename below is its
  // only event.
  Subscription sub = s->Subscribe();
  ASSERT_FALSE(s->RenameProject("proj-a", "C"));
  std::vector<Event> got = Drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 4u);
  EXPECT_EQ(got[0].type, "state");
  // The event's document is the state right after its change, and the same
  // bytes Snapshot gives until the next change.
  EXPECT_EQ(Doc(got[0])["projects"][0]["name"], "C");
  EXPECT_EQ(*got[0].data, *s->Snapshot().data);
  // A project with no workstreams still encodes the key as an empty array rather than leaving it
  // out.
  EXPECT_EQ(Doc(got[0])["projects"][0]["workstreams"], nlohmann::ordered_json::array());
}

TEST(EventsTest, SlowSubscriberIsDroppedAtThe17thEventWhileOthersGoOn) {
  domain::Project p = MakeProject("proj-a", "/src/a");
  auto s = New({p}, nullptr);
  Subscription slow = s->Subscribe();
  Subscription fast = s->Subscribe();
  std::vector<Event> fast_got;
  // The fast subscriber is emptied after every rename so its queue never fills; the slow one is
  // never read.
  for (int i = 1; i <= 16; ++i) {
    ASSERT_FALSE(s->RenameProject("proj-a", std::to_string(i)));
    for (Event& e : Drain(fast)) fast_got.push_back(std::move(e));
  }
  // Sixteen events fit in a subscriber's queue, so the slow one is still open with all of them
  // queued.
  EXPECT_EQ(slow.events->size(), 16u);
  EXPECT_FALSE(slow.events->closed());

  // The 17th event does not fit, so the store closes the slow queue; the fast subscriber still
  // gets it.
  ASSERT_FALSE(s->RenameProject("proj-a", "17"));
  for (Event& e : Drain(fast)) fast_got.push_back(std::move(e));
  EXPECT_TRUE(slow.events->closed());
  EXPECT_FALSE(fast.events->closed());
  ASSERT_EQ(fast_got.size(), 17u);
  EXPECT_EQ(fast_got.back().id, 17u);

  // The dropped subscriber still reads what it had, then sees the end.
  std::vector<uint64_t> ids;
  while (std::optional<Event> e = slow.events->Pop(base::Background())) ids.push_back(e->id);
  ASSERT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 16u);
  slow.cancel();  // does nothing now

  ASSERT_FALSE(s->RenameProject("proj-a", "18"));
  EXPECT_EQ(Drain(fast).size(), 1u);
  // Cancelling closes the queue; a second cancel changes nothing, and later events never reach it.
  fast.cancel();
  EXPECT_TRUE(fast.events->closed());
  fast.cancel();
  ASSERT_FALSE(s->RenameProject("proj-a", "19"));
  EXPECT_TRUE(Drain(fast).empty());
}

TEST(EventsTest, SubscribersShareOneEncodedDocument) {
  auto s = New({MakeProject("proj-a", "/src/a")}, nullptr);
  Subscription a = s->Subscribe();
  Subscription b = s->Subscribe();
  ASSERT_FALSE(s->RenameProject("proj-a", "x"));
  // Comparing the data pointers shows the store encodes each change once and every subscriber gets
  // the same buffer.
  EXPECT_EQ(Drain(a).at(0).data.get(), Drain(b).at(0).data.get());
}

TEST(EventsTest, CancelAfterTheStoreIsGoneDoesNothing) {
  // The store is a temporary destroyed at the end of this line, while the subscription's queue
  // outlives it.
  Subscription sub = New({}, nullptr)->Subscribe();
  sub.cancel();
  EXPECT_FALSE(sub.events->closed());
}

TEST(ReadTest, CopiesNeverReachTheStore) {
  domain::Project p = MakeProject(
      "proj-a", "/src/a", {MakeWorkstream("ws-1", "one", "/src/a-1", {MakeSession("s1", "T")})});
  auto s = New({p}, nullptr);
  base::Result<domain::Workstream> w = s->Workstream("proj-a", "ws-1");
  ASSERT_TRUE(w.ok());
  // Editing and clearing the returned copies must leave the store's own records untouched, as the
  // reread below checks.
  w->sessions[0].title = "changed";
  w->sessions.clear();
  std::vector<domain::Project> all = s->Projects();
  all[0].workstreams.clear();
  base::Result<domain::Project> again = s->Project("proj-a");
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->workstreams.size(), 1u);
  EXPECT_EQ(again->workstreams[0].sessions.at(0).title, "T");

  // Lookup errors name the missing ID, and the project too for a missing workstream.
  EXPECT_EQ(s->Project("nope").error().message(), R"(project "nope" not found)");
  EXPECT_EQ(s->Workstream("proj-a", "ws-9").error().message(),
            R"(workstream "ws-9" not found in project "proj-a")");
  EXPECT_TRUE(New({}, nullptr)->Projects().empty());
}

// A session given as "waiting" rolls up on construction: the workstream's effective state and the
// project's state both become waiting.
TEST(ReadTest, NewRecomputesTheGivenProjects) {
  domain::Project p =
      MakeProject("proj-a", "/src/a",
                  {MakeWorkstream("ws-1", "one", "/src/a-1", {MakeSession("s1", "T", "waiting")})});
  auto s = New({p}, nullptr);
  domain::Project got = *s->Project("proj-a");
  EXPECT_EQ(got.state, domain::kStateWaiting);
  EXPECT_EQ(got.workstreams[0].effective, "waiting");
}

// Placeholders, untracked worktrees and sessions inside a placeholder
// workstream live only in memory.
TEST(PersistTest, PlaceholdersNeverReachStateJson) {
  base::TempDir dir;
  const std::string path = (dir.path() / "state.json").string();
  domain::Project p = MakeProject(
      "proj-a", "/src/a", {MakeWorkstream("ws-1", "one", "/src/a-1", {MakeSession("s1", "T")})});
  domain::UntrackedWorktree u;
  u.name = "stray";
  u.path = "/src/a-stray";
  u.sessions = {MakeSession("s-stray", "stray")};
  p.untracked_worktrees = {u};
  // The file saver writes the store's state to this path on every successful change.
  auto s = New({p}, persist::NewFileSaver(path));

  // A workstream in the creating runtime state counts as a placeholder, so it and its session
  // "s-inside" stay out of the file.
  domain::Workstream creating = MakeWorkstream("creating-0011223344556677", "two", "/src/a-2",
                                               {MakeSession("s-inside", "inside")});
  creating.runtime_state = domain::kRuntimeCreating;
  ASSERT_FALSE(s->AddWorkstream("proj-a", creating));
  domain::Session starting = MakeSession("starting-8899aabbccddeeff", "new", "starting");
  starting.placeholder = true;
  ASSERT_FALSE(s->AddEphemeralSession("proj-a", "ws-1", starting));
  // This rename forces one more save after both placeholders were added, so the file reflects a
  // write made while they existed.
  ASSERT_FALSE(s->RenameProject("proj-a", "saved again"));

  base::Result<persist::Snapshot> loaded = persist::LoadState(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->projects.size(), 1u);
  EXPECT_EQ(loaded->projects[0].name, "saved again");
  ASSERT_EQ(loaded->projects[0].workstreams.size(), 1u);
  EXPECT_EQ(loaded->projects[0].workstreams[0].id, "ws-1");
  // Only s1 is saved: "s-stray" sits in an untracked worktree, "s-inside" in the placeholder
  // workstream, and "starting-..." is itself a placeholder.
  EXPECT_EQ(SavedSessionIDs(*loaded), std::set<std::string>{"s1"});
  // ...while the published state shows them all.
  nlohmann::ordered_json doc = Doc(s->Snapshot());
  EXPECT_EQ(doc["projects"][0]["workstreams"].size(), 2u);
  // ws-1 shows both s1 and the placeholder session, and the creating workstream is listed as a
  // second one.
  EXPECT_EQ(doc["projects"][0]["workstreams"][0]["sessions"].size(), 2u);
}

TEST(PersistTest, FailedSaveIsLoggedKeptAndRetried) {
  auto saver = std::make_shared<ProbeSaver>();
  saver->err = kDiskFull;
  auto s = New({}, saver);
  Subscription sub = s->Subscribe();
  {
    LogCapture log;
    domain::Project p = MakeProject("proj-a", "/src/a");
    // The change is applied and kept; the error only wraps ErrNotSaved around the saver's cause
    // and logs it once at ERROR.
    EXPECT_TRUE(base::Is(s->AddProject(p), ErrNotSaved)) << "the change is made, not saved";
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_THAT(log.lines[0], HasSubstr("level=ERROR msg=\"persisting state\""));
    EXPECT_THAT(log.lines[0], HasSubstr("disk full"));
  }
  // The change is published although its save failed.
  EXPECT_EQ(Drain(sub).size(), 1u);
  EXPECT_EQ(s->Projects().size(), 1u);

  saver->err = {};
  // The store remembers an unsaved change, so this retry calls the saver again and now succeeds.
  s->RetryUnsavedWrite();
  ASSERT_EQ(saver->saves, 1);
  EXPECT_EQ(saver->last->projects.at(0).id, "proj-a");
  s->RetryUnsavedWrite();
  // Two calls: the failed save plus the successful retry; the second retry found nothing marked
  // and made no call.
  EXPECT_EQ(saver->calls, 2) << "nothing is unsaved any more";

  // A later successful save by any operation clears the mark too.
  saver->err = kDiskFull;
  {
    LogCapture quiet;
    ASSERT_TRUE(base::Is(s->RenameProject("proj-a", "x"), ErrNotSaved));
  }
  saver->err = {};
  // This successful save clears the mark left by the failed rename, so the retry below makes no
  // saver call.
  ASSERT_FALSE(s->RenameProject("proj-a", "y"));
  const int calls = saver->calls;
  s->RetryUnsavedWrite();
  EXPECT_EQ(saver->calls, calls);
  // Both renames were published, the unsaved one included.
  EXPECT_EQ(Drain(sub).size(), 2u);
}

// SwitchSaver fails while failing is set; the store's retries call it from
// their own thread.
class SwitchSaver : public persist::Saver {
 public:
  // Every call is counted, but only a successful one records the snapshot and counts as a save.
  base::Error Save(const persist::Snapshot& snapshot) override {
    std::lock_guard lock(mu);
    ++calls;
    if (failing) return kDiskFull;
    last = snapshot;
    ++saves;
    return {};
  }
  // Read under the lock because the store's retry thread calls Save at the same time.
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  bool failing = false;  // guarded by mu
  // The tests also read last and saves under mu, since Save writes them from the retry thread.
  std::optional<persist::Snapshot> last;
  int calls = 0, saves = 0;
};

// Lines keeps every console line logged at info or above, from any thread.
class Lines : public logging::Handler {
 public:
  // The no-op deleter keeps the shared_ptr from deleting this object, which the test owns; the
  // destructor removes the handler before the object goes.
  Lines() { logging::SetHandler(std::shared_ptr<logging::Handler>(this, [](auto*) {})); }
  ~Lines() override { logging::SetHandler(nullptr); }
  bool Enabled(int level) const override { return level >= logging::LevelInfo; }
  base::Error Handle(const logging::Entry& e) override {
    std::lock_guard lock(mu_);
    // Lines are formatted exactly as the console handler would print them, so tests match the
    // console's key=value text.
    lines_.push_back(logging::ConsoleHandler::Line(e));
    return {};
  }
  // Counts lines containing the fragment anywhere, under the lock since handlers may run on any
  // thread.
  int Count(std::string_view fragment) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(fragment) != std::string::npos;
    }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An idle daemon runs no reconcile pass: the store retries a failed save on
// its own, and a streak of failures is one line when it starts and one when
// it ends.
TEST(PersistTest, FailedSaveIsRetriedOnItsOwnUntilItLands) {
  using std::chrono::milliseconds;
  auto saver = std::make_shared<SwitchSaver>();
  saver->failing = true;
  // Very short retry timings let the retry loop make several attempts within the test's wait.
  auto s = New({}, saver, {WithSaveRetry(milliseconds(1), milliseconds(4))});
  Lines log;
  base::TaskGroup retries;
  // RetrySaves runs on its own task until its context is cancelled, retrying whatever is left
  // unsaved.
  retries.Go("retry", [s](const base::Context& ctx) { s->RetrySaves(ctx); });

  domain::Project p = MakeProject("proj-a", "/src/a");
  EXPECT_TRUE(base::Is(s->AddProject(p), ErrNotSaved));
  // Six calls means at least five retries after the first failure, yet the error is logged only
  // once for the whole streak.
  EXPECT_TRUE(base::WaitUntil([&] { return saver->Calls() >= 6; }));
  EXPECT_EQ(log.Count("level=ERROR msg=\"persisting state\" error=\"disk full\""), 1);
  {
    std::lock_guard lock(saver->mu);
    // Flipped under the lock because the retry thread reads failing inside Save.
    saver->failing = false;
  }
  EXPECT_TRUE(base::WaitUntil([&] {
    std::lock_guard lock(saver->mu);
    return saver->saves == 1;
  }));
  {
    std::lock_guard lock(saver->mu);
    ASSERT_TRUE(saver->last);
    EXPECT_EQ(saver->last->projects.at(0).id, "proj-a");
  }
  // The first save that lands after the streak logs a single recovery line.
  EXPECT_EQ(log.Count("msg=\"persisting state works again\""), 1);
  // Cancel then Wait so RetrySaves has returned before the store and the log handler are
  // destroyed.
  retries.Cancel();
  retries.Wait();
  // Exactly two lines mention persisting state: the streak's start and its end.
  EXPECT_EQ(log.Count("persisting state"), 2);
}

TEST(PersistTest, FlushSavesWhatAFailedSaveLeft) {
  auto saver = std::make_shared<ProbeSaver>();
  saver->err = kDiskFull;
  auto s = New({}, saver);
  domain::Project p = MakeProject("proj-a", "/src/a");
  {
    LogCapture quiet;
    EXPECT_TRUE(base::Is(s->AddProject(p), ErrNotSaved));
    // Flush tries to save what is left and returns the saver's error from that try.
    EXPECT_TRUE(base::Is(s->Flush(), kDiskFull)) << "the error of the last try is the answer";
  }
  saver->err = {};
  EXPECT_FALSE(s->Flush());
  ASSERT_EQ(saver->saves, 1);
  EXPECT_EQ(saver->last->projects.at(0).id, "proj-a");
  EXPECT_FALSE(s->Flush());
  // Three calls: the failed add, the failed Flush and the successful Flush; the last Flush found
  // nothing left and called nothing.
  EXPECT_EQ(saver->calls, 3) << "nothing was left to save";
}

// GateSaver holds every save until it is opened.
class GateSaver : public persist::Saver {
 public:
  // Announces that a save is waiting, then blocks until Open; afterwards it records the project
  // names of the snapshot joined with ";".
  base::Error Save(const persist::Snapshot& snapshot) override {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --waiting;
    std::string saved;
    for (const persist::ProjectRecord& p : snapshot.projects) saved += p.name + ";";
    names.push_back(saved);
    return {};
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Blocks until some save has entered Save and is held at the gate.
  void WaitForASave() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  std::vector<std::string> names;  // of the projects, save by save
};

// The disk is written outside the store's lock: a stuck write holds up
// neither readers nor the next change, while each change still returns only
// once it is on disk.
TEST(PersistTest, ASlowDiskHoldsUpNoReaderAndChangesShareTheNextWrite) {
  auto saver = std::make_shared<GateSaver>();
  auto s = New({MakeProject("proj-a", "/src/a"), MakeProject("proj-b", "/src/b")}, saver);
  auto name = [&](const char* id) { return s->Project(id)->name; };
  // The first rename's save blocks in the gate saver.
  auto first = std::async(std::launch::async, [&] { return s->RenameProject("proj-a", "one"); });
  // Waiting until that save is held makes sure the calls below overlap the stuck write.
  saver->WaitForASave();
  auto second = std::async(std::launch::async, [&] { return s->RenameProject("proj-a", "two"); });
  auto third = std::async(std::launch::async, [&] { return s->RenameProject("proj-b", "three"); });
  // The read must finish while the write is stuck, proving readers do not wait on the disk.
  auto read = std::async(std::launch::async, [&] { return s->Projects(); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a read waited for the disk";
  // Both later changes reach memory while the first write is still stuck.
  EXPECT_TRUE(base::WaitUntil([&] { return name("proj-a") == "two" && name("proj-b") == "three"; }))
      << "a change waited for the disk to take the one before";
  // The first rename has not returned because its write has not landed.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "a change returned before it was saved";
  // Opening the gate lets the first save finish; the two changes queued behind it are then written
  // together.
  saver->Open();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(third.get());
  std::lock_guard lock(saver->mu);
  // The first save has proj-a as "one" and proj-b unchanged; the second carries "two" and "three"
  // in one write.
  EXPECT_EQ(saver->names, (std::vector<std::string>{"one;proj-b;", "two;three;"}))
      << "the changes behind the stuck write share one";
}

// A saved change is published once it is on disk; what changes meanwhile
// (saved or not) is published after it, never before.
TEST(PersistTest, AnEventWaitingForItsWriteHoldsBackTheLaterOnes) {
  auto saver = std::make_shared<GateSaver>();
  auto s = New({MakeProject("proj-a", "/src/a", {MakeWorkstream("ws-1", "one", "/src/a")})}, saver);
  Subscription early = s->Subscribe();
  auto renamed = std::async(std::launch::async, [&] { return s->RenameProject("proj-a", "x"); });
  saver->WaitForASave();
  // This change returns at once, while the earlier rename's event is still held back.
  ASSERT_FALSE(s->SetStatusMessage("proj-a", "ws-1", "hello"));
  Subscription late = s->Subscribe();
  ASSERT_FALSE(s->SetStatusMessage("proj-a", "ws-1", "again"));
  // Nothing reaches the early subscriber while the rename's write is stuck, even though two later
  // changes exist.
  EXPECT_EQ(early.events->size(), 0u) << "published before the rename was on disk";
  saver->Open();
  EXPECT_FALSE(renamed.get());
  std::vector<uint64_t> ids;
  for (const Event& e : Drain(early)) ids.push_back(e.id);
  // Once the rename lands, the rename (1) and both status messages (2, 3) arrive in order.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
  ids.clear();
  for (const Event& e : Drain(late)) ids.push_back(e.id);
  // The late subscriber joined after event 2 was made, so it gets only event 3.
  EXPECT_EQ(ids, (std::vector<uint64_t>{3})) << "only what changed after it subscribed";
}

// With a null saver every operation that would save succeeds and the retry has nothing to do.
TEST(PersistTest, WithoutASaverEverythingSucceeds) {
  auto s =
      New({MakeProject("proj-a", "/src/a", {MakeWorkstream("ws-1", "one", "/src/a-1")})}, nullptr);
  ASSERT_FALSE(s->SetLaunchConfig("proj-a", "s1", {"local", "claude", {}}));
  ASSERT_FALSE(s->AddEphemeralSession("proj-a", "ws-1", MakeSession("starting-1", "x")));
  ASSERT_FALSE(s->PromoteEphemeralSession("proj-a", "ws-1", "starting-1", MakeSession("s1", "x"),
                                          {"local", "claude", {}}));
  ASSERT_FALSE(s->RenameSession("proj-a", "ws-1", "s1", "mine"));
  ASSERT_FALSE(s->ResetSessionTitle("proj-a", "ws-1", "s1"));
  s->ForgetLaunchConfig("s1");
  s->RetryUnsavedWrite();
}

// The not-saved message says what the change waits for, from its cause.
TEST(NotSavedTest, WordsFollowTheCause) {
  const base::Error busy = base::Error::New("write lock held too long");
  const base::Error contested = base::Error::New("lock file taken");
  const base::Error lost = base::Error::New("another daemon holds the folder");
  // Stands in the daemon's classifier role: maps a cause, found anywhere in its chain by base::Is,
  // to a SaveTrouble.
  auto folder = [&](const base::Error& cause) {
    if (base::Is(cause, busy)) return SaveTrouble::kFolderBusy;
    if (base::Is(cause, contested)) return SaveTrouble::kFolderContested;
    if (base::Is(cause, lost)) return SaveTrouble::kFolderLost;
    return SaveTrouble::kOther;
  };
  struct Row {
    const char* fault;
    base::Error cause;
    bool classified;  // the daemon's classifier is installed
    const char* want;
  };
  const Row rows[] = {
      {"a full disk not told by its errno, however deep",
       base::PathError("write", "/d/.state.json-1.tmp", base::ErrnoError(ENOSPC)), false,
       "renamed but not saved: write /d/.state.json-1.tmp: no space left on device; it stays in "
       "memory and is saved once the disk has room"},
      {"a used-up quota not taken for a full disk", base::ErrnoError(EDQUOT), true,
       "renamed but not saved: disk quota exceeded; it stays in memory and is saved once the "
       "disk has room"},
      {"the folder lock said to wait for room on the disk", base::Errorf("%w: /d", busy), true,
       "renamed but not saved: write lock held too long: /d; it stays in memory and is saved "
       "once the data directory's write lock is free"},
      {"a contested folder said to wait for room", contested, true,
       "renamed but not saved: lock file taken; it stays in memory and is saved once the data "
       "directory is settled as this daemon's"},
      {"a lost folder promised a save", lost, true,
       "renamed but not saved: another daemon holds the folder; it stays in memory only: this "
       "daemon saves nothing more"},
      {"another cause said to wait for room", base::ErrnoError(EACCES), true,
       "renamed but not saved: permission denied; it stays in memory and the daemon keeps "
       "trying to save it"},
      {"a folder trouble guessed without the daemon's classifier", busy, false,
       "renamed but not saved: write lock held too long; it stays in memory and the daemon "
       "keeps trying to save it"},
  };
  // Each row installs its classifier, or none, and restores the previous one afterwards so no row
  // leaks into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    SaveTroubleFunc before = SetSaveTroubleFunc(row.classified ? folder : SaveTroubleFunc());
    // The resulting message is the action, "but not saved", the cause's text, and a clause chosen
    // by the cause's kind.
    base::Error err = NotSaved("renamed", row.cause);
    (void)SetSaveTroubleFunc(std::move(before));
    EXPECT_EQ(err.message(), row.want);
    EXPECT_TRUE(base::Is(err, ErrNotSaved));
    // The error matches both ErrNotSaved and its original cause.
    EXPECT_TRUE(base::Is(err, row.cause));
  }
}

// An operation given a PendingSave makes its change in memory and leaves
// the write, and the publication held for it, to the caller.
TEST(PendingSaveTest, TheCallerWritesTheChangeAndHearsOfItsFailure) {
  struct Row {
    const char* fault;
    std::function<base::Error(Store&, PendingSave*)> op;
    std::function<bool(Store&)> made;
    const char* want;  // of Save, the disk full
  };
  const Row rows[] = {
      {"an added workstream written before the caller asked, or its failure lost",
       [](Store& s, PendingSave* later) {
         return s.AddWorkstream("proj-a", MakeWorkstream("ws-9", "nine", "/s/9"), later);
       },
       [](Store& s) { return s.Workstream("proj-a", "ws-9").ok(); },
       "added but not saved: no space left on device; it stays in memory and is saved once the "
       "disk has room"},
      {"a removed project written before the caller asked, or its failure lost",
       [](Store& s, PendingSave* later) { return s.RemoveProject("proj-a", nullptr, later); },
       [](Store& s) { return s.Projects().empty(); },
       "removed but not saved: no space left on device; it stays in memory and is saved once the "
       "disk has room"},
      {"a launch configuration written before the caller asked, or its failure lost",
       [](Store& s, PendingSave* later) {
         return s.SetLaunchConfig("proj-a", "s1", {"local", "claude", {}}, later);
       },
       [](Store& s) { return s.LaunchConfig("s1").has_value(); },
       "persisting session launch config: persisting state: no space left on device"},
  };
  for (const Row& row : rows) {
    // Each row runs once with a working disk and once with a full one.
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::string(row.fault) + (full ? ", the disk full" : ""));
      auto saver = std::make_shared<ProbeSaver>();
      if (full) saver->err = base::ErrnoError(ENOSPC);
      auto s =
          New({MakeProject("proj-a", "/src/a", {MakeWorkstream("ws-1", "one", "/s/1")})}, saver);
      Subscription sub = s->Subscribe();
      PendingSave later;
      LogCapture quiet;
      ASSERT_FALSE(row.op(*s, &later));
      EXPECT_TRUE(row.made(*s)) << "readers see the change at once";
      EXPECT_EQ(saver->calls, 0) << "written before the caller asked";
      EXPECT_TRUE(Drain(sub).empty()) << "published before it was written";
      // Calling Save performs the one write and reports its failure, if any, to the caller.
      base::Error err = later.Save();
      EXPECT_EQ(saver->calls, 1);
      EXPECT_EQ(err.message(), full ? row.want : "");
      EXPECT_EQ(base::Is(err, ErrNotSaved), full);
      EXPECT_TRUE(row.made(*s)) << "a change that was not saved stays";
      // A second Save on the same PendingSave makes no call and reports nothing.
      EXPECT_FALSE(later.Save()) << "written twice";
      EXPECT_EQ(saver->calls, 1);
    }
  }
  // One the caller never writes is written when it goes, and its event
  // then leaves.
  auto saver = std::make_shared<ProbeSaver>();
  auto s = New({MakeProject("proj-a", "/src/a")}, saver);
  Subscription sub = s->Subscribe();
  {
    PendingSave later;
    ASSERT_FALSE(s->AddWorkstream("proj-a", MakeWorkstream("ws-9", "nine", "/s/9"), &later));
    EXPECT_EQ(saver->calls, 0);
  }
  EXPECT_EQ(saver->calls, 1);
  EXPECT_EQ(Drain(sub).size(), 1u);
}

TEST(RestoreTest, AppliesCustomTitlesAndKeepsTheRecords) {
  persist::Snapshot snap = persist::EmptySnapshot();
  persist::ProjectRecord pr{"proj-a", "a", "/src/a", true, {}};
  persist::WorkstreamRecord wr;
  wr.id = "ws-1";
  wr.name = "one";
  wr.provider = "core";
  wr.strategy_id = "worktree";
  wr.working_dir = "/src/a-1";
  // Session records list ID, provider title, option and provider, in the order the later checks
  // rely on.
  wr.sessions = {{"s1", "provider title", "claude", "local", {}, std::nullopt},
                 {"s2", "other", "codex", "local", {}, std::nullopt}};
  pr.workstreams = {wr};
  snap.projects = {pr};
  // The entry's project is not compared when a title is applied.
  snap.session_titles["s1"] = {"proj-elsewhere", "Mine"};
  // A launch config for s2 is restored with its config text kept as given.
  snap.launch_configs["s2"] = {"proj-a", "local", "codex", *base::RawJson::FromText("{}")};

  auto s = Restore(snap, nullptr);
  domain::Project p = *s->Project("proj-a");
  ASSERT_EQ(p.workstreams.at(0).sessions.size(), 2u);
  // s1 takes the custom title "Mine"; s2 has none and keeps its provider title.
  EXPECT_EQ(p.workstreams[0].sessions[0].title, "Mine");
  EXPECT_EQ(p.workstreams[0].sessions[1].title, "other");
  EXPECT_EQ(p.workstreams[0].sessions[0].state, domain::kStateIdle);
  // Runtime state is not saved, so restoring recomputes it and lands on unknown.
  EXPECT_EQ(p.workstreams[0].runtime_state, domain::kRuntimeUnknown) << "restore recomputes";
  std::optional<domain::LaunchConfig> launch = s->LaunchConfig("s2");
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->option_id, "codex");
  EXPECT_EQ(launch->config.text(), "{}");
  // Restoring sets state without publishing, so the event ID stays at 0.
  EXPECT_EQ(s->Snapshot().id, 0u) << "restoring publishes nothing";
}

// The restored store's snapshot encodes to the very bytes it was read from,
// so a save that changes nothing leaves the file alone.
TEST(RestoreTest, AnUnchangedStateIsNotRewritten) {
  base::TempDir dir;
  const std::string path = (dir.path() / "state.json").string();
  {
    auto s =
        New({MakeProject("proj-a", "/src/a",
                         {MakeWorkstream("ws-1", "one", "/src/a-1", {MakeSession("s1", "T")})})},
            persist::NewFileSaver(path));
    // The custom title and the launch config are both written to the file.
    ASSERT_FALSE(s->RenameSession("proj-a", "ws-1", "s1", "Mine"));
    ASSERT_FALSE(s->SetLaunchConfig("proj-a", "s1", {"local", "claude", {}}));
  }
  base::Result<persist::Snapshot> loaded = persist::LoadState(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // The restored store gets its own file saver on the same path.
  auto restored = Restore(*loaded, persist::NewFileSaver(path));
  EXPECT_EQ(restored->Project("proj-a")->workstreams[0].sessions[0].title, "Mine");
  ASSERT_FALSE(restored->RefreshGitBacked("proj-a"));  // saves and publishes, changes nothing
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // An unchanged inode shows the path still names the file written before the restore.
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was replaced";
}

TEST(LaunchConfigTest, FiledSavedNeverPublished) {
  auto saver = std::make_shared<ProbeSaver>();
  auto s = New({MakeProject("proj-a", "/src/a")}, saver);
  Subscription sub = s->Subscribe();

  base::Error err = s->SetLaunchConfig("nope", "s1", {"local", "claude", {}});
  // An unknown project is refused before any save is attempted.
  EXPECT_EQ(err.message(), R"(project "nope" not found)");
  EXPECT_EQ(saver->calls, 0);

  // The session need not exist (yet).
  const base::RawJson config = *base::RawJson::FromText(R"({"model":"opus"})");
  // Setting a config saves at once, and the session it names need not exist.
  ASSERT_FALSE(s->SetLaunchConfig("proj-a", "s-later", {"local", "claude", config}));
  ASSERT_EQ(saver->saves, 1);
  const persist::LaunchConfig& saved = saver->last->launch_configs.at("s-later");
  EXPECT_EQ(saved.project_id, "proj-a");
  EXPECT_EQ(saved.provider_id, "local");
  EXPECT_EQ(saved.config, config);
  std::optional<domain::LaunchConfig> got = s->LaunchConfig("s-later");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->option_id, "claude");
  EXPECT_FALSE(s->LaunchConfig("s-other").has_value());

  saver->err = kDiskFull;
  err = s->SetLaunchConfig("proj-a", "s2", {"local", "codex", {}});
  EXPECT_TRUE(base::Is(err, kDiskFull));
  // A failed save wraps the saver's cause with two prefixes and still matches it with base::Is.
  EXPECT_EQ(err.message(), "persisting session launch config: persisting state: disk full");
  EXPECT_TRUE(s->LaunchConfig("s2").has_value()) << "the entry stays in memory";

  // Forgetting saves even when nothing was filed, and never fails.
  saver->err = {};
  const int before = saver->saves;
  // Forgetting an ID never filed still saves, so both calls below count as saves.
  s->ForgetLaunchConfig("s-none");
  s->ForgetLaunchConfig("s-later");
  EXPECT_EQ(saver->saves, before + 2);
  EXPECT_FALSE(s->LaunchConfig("s-later").has_value());
  EXPECT_FALSE(saver->last->launch_configs.contains("s-later"));
  EXPECT_TRUE(saver->last->launch_configs.contains("s2"));

  // Launch configs are saved but never published, so the subscriber saw no events.
  EXPECT_TRUE(Drain(sub).empty());
}

TEST(NameTakenTest, TrimmedCaseFoldedAndFailedPlaceholdersSkipped) {
  domain::Workstream failed = MakeWorkstream("creating-aa", "Retry", "/x/r");
  failed.runtime_state = domain::kRuntimeError;
  domain::Workstream creating = MakeWorkstream("creating-bb", "Pending", "/x/p");
  creating.runtime_state = domain::kRuntimeCreating;
  // Names are compared trimmed and case-folded, so leading and trailing spaces do not make a name
  // distinct.
  const std::vector<domain::Workstream> list = {MakeWorkstream("ws-1", "  Feature/Login ", "/x/1"),
                                                failed, creating,
                                                MakeWorkstream("ws-2", "ΣΊΣΥΦΟΣ", "/x/2")};
  struct Case {
    const char* name;
    std::vector<std::string> except;
    const char* want;  // ID of the holder, or "" for none
  };
  const Case cases[] = {
      {"feature/login", {}, "ws-1"},
      {"\tFEATURE/LOGIN  ", {}, "ws-1"},
      {"feature/login", {"ws-1"}, ""},
      {"retry", {}, ""},               // a failed creation no longer reserves its name
      {"pending", {}, "creating-bb"},  // one still creating does
      {"σίσυφος", {}, "ws-2"},         // folding beyond ASCII, final sigma included
      {"", {}, ""},
      {" \t ", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns the workstream holding the name, skipping IDs in except, or nullptr; blank names
    // match nothing.
    const domain::Workstream* got = NameTaken(list, c.name, c.except);
    EXPECT_EQ(got == nullptr ? "" : got->id, c.want);
  }
}

}  // namespace
}  // namespace tv::store
