// The provider record, the session records file and the lifecycle
// operations, against the zorvane stand-in and real host bridges; a stub
// tool or runtime only where a failure must be forced.

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/executable.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/strings.h"
#include "base/testing.h"
#include "base/unicode.h"
#include "persist/persist.h"
#include "provider/errors.h"
#include "provider/reconciler.h"
#include "provider/zorvane/provider.h"
#include "provider/zorvane/zorvane_testing.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace tv::provider::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using store::testing::MakeProject;
using store::testing::MakeWorkstream;
using testing::BuildDir;
using testing::MakeContainer;
using testing::MakeRecord;
using testing::ProviderPeer;
using testing::StubCLI;
using testing::StubRuntime;
using testing::WithContainer;

// A reference naming only a session ID.
SessionRef Ref(const std::string& id) {
  SessionRef ref;
  ref.session_id = id;
  return ref;
}

// A reference naming only a project, with no session.
SessionRef InProject(const std::string& project_id) {
  SessionRef ref;
  ref.project_id = project_id;
  return ref;
}

// Only target is set, so Renames(id) is true for any id other than target.
RestartProjection Projection(const std::string& target) {
  RestartProjection r;
  r.target = target;
  return r;
}


// LocatingRuntime also tells where sockets are.
class LocatingRuntime final : public StubRuntime, public BridgeLocator {
 public:
  // With elsewhere set, the recorded socket is reported as served elsewhere; "" means it is not,
  // so attach goes ahead.
  std::string LocateElsewhere(const base::Context&, const std::string&,
                              const std::string& recorded) override {
    return elsewhere ? recorded : std::string();
  }
  // A fixed path per target lets tests compare the socket stored in a record.
  std::string Location(const std::string& target) override { return "/run/" + target + ".sock"; }
  bool elsewhere = false;
};

class RecordsTest : public testing::ProviderTest {
 protected:
  // HostBridges::Save expects mu held, so the helper takes it.
  base::Error Save(Provider& p) {
    ProviderPeer peer(p);
    std::lock_guard lock(peer.bridges().mu);
    return peer.bridges().Save();
  }

  // An unreadable or missing file reads as "<missing>", which no expected text matches.
  std::string File() const { return base::ReadFile(path_).value_or("<missing>"); }
  void PutFile(std::string_view text) { ASSERT_FALSE(base::WriteFile(path_, text)); }
};

// One minimal valid record; it appears twice to build the duplicate case.
const char kRecordA[] =
    R"({"container":{"Name":"a","Tool":"claude","Directory":"/w/a","ProjectDir":"/w","Status":"running","SessionName":"","Background":true,"Options":null}})";

// Each case rewrites the file and builds a provider, which must fail before any write; writes_
// stays 0 across all cases.
TEST_F(RecordsTest, LoadFailuresLeaveNoProvider) {
  struct Case {
    std::string name;
    std::string file;
    std::string error;  // the whole text, or its start when prefix
    bool prefix = false;
  };
  // Empty text and a top-level array fail in decoding. Version 2 and a missing version fail the
  // version check. Empty names, empty directories and null entries fail Load's own check, and a
  // repeated name fails as a duplicate.
  const std::vector<Case> cases = {
      {"empty file", "", "read zorvane bridge records: ", true},
      {"not an object", "[1]", "read zorvane bridge records: ", true},
      {"version 2", R"({"version":2,"records":[]})",
       "unsupported zorvane bridge records version 2"},
      {"no version", R"({"records":[]})", "unsupported zorvane bridge records version 0"},
      {"empty directory",
       R"({"version":1,"records":[{"container":{"Name":"a","Directory":""}}]})",
       "invalid zorvane bridge record"},
      {"empty name", R"({"version":1,"records":[{"container":{"Directory":"/w"}}]})",
       "invalid zorvane bridge record"},
      {"null record", R"({"version":1,"records":[null]})", "invalid zorvane bridge record"},
      {"duplicate", std::string(R"({"version":1,"records":[)") + kRecordA + "," + kRecordA + "]}",
       R"(duplicate zorvane bridge record "a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutFile(c.file);
    base::Result<std::unique_ptr<Provider>> p = NewWithBridge(cli_, runtime_, path_);
    ASSERT_FALSE(p.ok());
    if (c.prefix) {
      EXPECT_THAT(p.error().message(), StartsWith(c.error));
      // Prefix cases must also carry the decoder's own message after the fixed prefix.
      EXPECT_GT(p.error().message().size(), c.error.size()) << "the decoder's message follows";
    } else {
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
  EXPECT_EQ(writes_, 0);
}

// A missing file, no "records" key, a null list and unknown extra keys all load as no records.
TEST_F(RecordsTest, LoadsWithoutRecords) {
  for (const char* file : {"<none>", R"({"version":1})", R"({"version":1,"records":null})",
                           R"({"version":1,"records":[],"later":{"x":1}})"}) {
    SCOPED_TRACE(file);
    if (std::string_view(file) == "<none>") {
      fs::remove(path_);
    } else {
      PutFile(file);
    }
    std::unique_ptr<Provider> p = Load();
    ASSERT_TRUE(p);
    ProviderPeer peer(*p);
    EXPECT_TRUE(peer.bridges().records.empty());
  }
  // None of these loads completed a replacement, so none of them saved.
  EXPECT_EQ(writes_, 0) << "loading writes nothing when nothing was completed";
  fs::remove(path_);
  // Loading from a missing path must not create the file.
  Load();
  EXPECT_FALSE(fs::exists(path_)) << "no file until the first save";
}

// A directory where the file should be is a read error other than not-exist; it is returned, and
// its message names the path.
TEST_F(RecordsTest, ReadErrorOtherThanMissingIsReturned) {
  fs::create_directories(path_);
  base::Result<std::unique_ptr<Provider>> p = NewWithBridge(cli_, runtime_, path_);
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().message(), HasSubstr(path_));
}

// The file holds "new" with replacing_from "old" next to "old" itself. Load drops "old", clears
// replacing_from, keeps replaces, and saves once. Load's own inserts do not bump generations, so
// each guard ends at 1: "old" from DropRecord and "new" from SetRecord.
TEST_F(RecordsTest, LoadCompletesReplacementsWithOneWrite) {
  BridgeRecord old_rec = MakeRecord("old");
  BridgeRecord new_rec = MakeRecord("new");
  new_rec.replaces = "old";
  new_rec.replacing_from = "old";
  base::Json doc = {{"version", 1},
                    {"records", base::Json::array({ToJson(new_rec), ToJson(old_rec)})}};
  PutFile(base::DumpJson(doc));

  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  EXPECT_EQ(writes_, 1);
  ASSERT_EQ(peer.bridges().records.size(), 1u);
  const BridgeRecord& got = peer.bridges().records.at("new");
  EXPECT_EQ(got.replaces, "old");
  EXPECT_EQ(got.replacing_from, "");
  EXPECT_EQ(BridgeSession(got).replaces, "old");
  EXPECT_EQ(peer.bridges().guards.at("old")->generation, 1u);
  EXPECT_EQ(peer.bridges().guards.at("new")->generation, 1u);
  new_rec.replacing_from.clear();
  // The file now holds exactly the encoding of the completed "new" record.
  EXPECT_EQ(File(), base::DumpJson({{"version", 1}, {"records", base::Json::array({ToJson(new_rec)})}}));

  // The completed file loads without another write.
  Load();
  EXPECT_EQ(writes_, 1);
}

// Replace must do nothing until the new container's record exists; the first call finds none,
// keeps "old" and never saves.
TEST_F(RecordsTest, ReplaceCompletesOnlyWithTheNewRecord) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  HostBridges& b = peer.bridges();
  std::lock_guard lock(b.mu);
  b.SetRecord("old", MakeRecord("old"));
  b.observed["old"] = BridgeSession(MakeRecord("old"));
  b.outdated["old"] = {"ports"};

  // The new container's record went missing: the old session stays.
  b.Replace("old", "new");
  EXPECT_TRUE(b.records.contains("old"));
  EXPECT_FALSE(fs::exists(path_));

  BridgeRecord next = MakeRecord("new");
  next.replaces = "old";
  next.replacing_from = "old";
  b.SetRecord("new", next);
  // Captured before the second Replace to show that both generations and the new guard's revision
  // rise.
  const uint64_t old_gen = b.Guard("old")->generation;
  const uint64_t new_gen = b.Guard("new")->generation;
  const uint64_t revision = b.Guard("new")->revision;
  b.Replace("old", "new");
  EXPECT_FALSE(b.records.contains("old"));
  EXPECT_FALSE(b.observed.contains("old"));
  EXPECT_FALSE(b.outdated.contains("old"));
  EXPECT_EQ(b.records.at("new").replacing_from, "");
  EXPECT_EQ(b.records.at("new").replaces, "old");
  EXPECT_GT(b.Guard("old")->generation, old_gen);
  EXPECT_GT(b.Guard("new")->generation, new_gen);
  EXPECT_GT(b.Guard("new")->revision, revision);
  // The save inside Replace wrote the file with only the new record.
  EXPECT_THAT(File(), HasSubstr(R"("Name":"new")"));
  EXPECT_THAT(File(), Not(HasSubstr(R"("Name":"old")")));
}

// Saving no records writes the compact empty document. The atomic write leaves the file readable
// and writable by its owner only.
TEST_F(RecordsTest, SavesCompactSortedAndOnlyWhenChanged) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  ASSERT_FALSE(Save(*p));
  EXPECT_EQ(File(), R"({"version":1,"records":[]})");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Options with spaces and a "<" check that raw JSON is compacted and escaped. Keys are ordered,
  // so "a" precedes "z" and byte order puts "B" before "a" and "b".
  BridgeRecord b = MakeRecord("b", "/w/b");
  b.container.options = std::map<std::string, base::RawJson>{
      {"z", *base::RawJson::FromText("1")},
      {"a", *base::RawJson::FromText(R"({ "y": 2, "x": [1, "<"] })")}};
  b.last_title = "✳ Fixing";
  b.state = domain::kStateStopped;
  b.foreground = true;
  b.replaces = "old";
  {
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().SetRecord("b", b);
    peer.bridges().SetRecord("a", MakeRecord("a", "/w/a"));
    peer.bridges().SetRecord("B", MakeRecord("B", "/w/B"));
  }
  const int before = writes_;
  // The second save produces identical bytes, which Write skips, so only one write is counted.
  ASSERT_FALSE(Save(*p));
  ASSERT_FALSE(Save(*p));
  EXPECT_EQ(writes_, before + 1) << "an unchanged encoding is not written again";
  EXPECT_EQ(
      File(),
      R"({"version":1,"records":[)"
      R"({"container":{"Name":"B","Tool":"claude","Directory":"/w/B","ProjectDir":"/w/B","Status":"running","SessionName":"","Background":true,"Options":null}},)"
      R"({"container":{"Name":"a","Tool":"claude","Directory":"/w/a","ProjectDir":"/w/a","Status":"running","SessionName":"","Background":true,"Options":null}},)"
      R"({"container":{"Name":"b","Tool":"claude","Directory":"/w/b","ProjectDir":"/w/b","Status":"running","SessionName":"","Background":true,"Options":{"a":{"y":2,"x":[1,"\u003c"]},"z":1}},)"
      R"("lastTitle":"✳ Fixing","state":"stopped","foreground":true,"replaces":"old"}]})");

  // The file loads back to the same records, and is not rewritten.
  std::unique_ptr<Provider> again = Load();
  ASSERT_TRUE(again);
  // The file decodes back to equal records. Open stored its bytes as last_, so saving the reloaded
  // provider writes nothing.
  EXPECT_EQ(ProviderPeer(*again).bridges().records, peer.bridges().records);
  ASSERT_FALSE(Save(*again));
  EXPECT_EQ(writes_, before + 1);
}

// The rename onto a non-empty directory fails and Save reports it. Once the directory is gone, the
// next save writes although no record changed, because written_ never caught up.
TEST_F(RecordsTest, FailedWriteIsRetriedAtTheNextSave) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  {
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().SetRecord("a", MakeRecord("a"));
  }
  // A non-empty folder in the file's place makes the rename fail.
  fs::create_directories(path_ + "/blocker");
  EXPECT_TRUE(Save(*p));
  fs::remove_all(path_);
  ASSERT_FALSE(Save(*p)) << "nothing changed, yet the file is written";
  EXPECT_THAT(File(), HasSubstr(R"("Name":"a")"));
}

// Both encodings are made under mu, then written newest first; the older one's lower seq keeps it
// off the disk.
TEST_F(RecordsTest, AnOlderEncodingNeverOverwritesANewerOne) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  HostBridges& b = peer.bridges();
  RecordFile older;
  RecordFile newer;
  {
    std::lock_guard lock(b.mu);
    b.SetRecord("a", MakeRecord("a"));
    older = b.Encode().value();
    b.SetRecord("b", MakeRecord("b"));
    newer = b.Encode().value();
  }
  EXPECT_LT(older.seq, newer.seq);
  ASSERT_FALSE(b.Write(newer));
  ASSERT_FALSE(b.Write(older));
  EXPECT_EQ(File(), newer.data);
}

// With an empty path, registration works entirely in memory and no write is ever attempted.
TEST_F(RecordsTest, RecordsOnlyInMemoryWithoutPath) {
  base::Result<std::unique_ptr<Provider>> p = NewWithBridge(cli_, runtime_, "");
  ASSERT_TRUE(p.ok());
  ProviderPeer peer(**p);
  ASSERT_FALSE(peer.RegisterBridge(ctx_, MakeRecord("a")));
  EXPECT_TRUE(peer.BridgeRecordFor("a"));
  EXPECT_EQ(writes_, 0);
}

// The target has the documented shape, stays stable for one name, changes with one character, and
// its digest prefix matches a fixed expected value.
TEST_F(RecordsTest, TargetIsAStableHash) {
  const std::string target = MakeRecord("zorvane-claude-0123456789ab").Target();
  EXPECT_THAT(target, MatchesRegex("zrv-[0-9a-f]{20}"));
  EXPECT_EQ(target, MakeRecord("zorvane-claude-0123456789ab").Target());
  EXPECT_NE(target, MakeRecord("zorvane-claude-0123456789ac").Target());
  EXPECT_EQ(ShortContainerHash("abc"), "ba7816bf8f01cfea4141");
}

// Even with a cancelled context, a failed bridge start stops the container. The start error is
// wrapped and remains matchable, and the file ends with no records.
TEST_F(RecordsTest, FailedStartWithContainerStoppedLeavesNoRecord) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  runtime_->start_err = base::Error::New("bridge would not start");
  // Even a request that was given up on has its container stopped.
  base::Context ctx = base::Background();
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  base::Error err = peer.RegisterBridge(cancelled, MakeRecord("a"));
  EXPECT_EQ(err.message(), "attach zorvane container: bridge would not start");
  EXPECT_TRUE(base::Is(err, runtime_->start_err));
  EXPECT_EQ(cli_->stops, 1);
  EXPECT_FALSE(peer.BridgeRecordFor("a"));
  EXPECT_EQ(File(), R"({"version":1,"records":[]})");
}

// When the start and the cleanup stop both fail, both errors are joined in order. The record
// survives with state error and the start error's text, which BridgeSession then shows.
TEST_F(RecordsTest, FailedStartAndFailedStopLeaveAnErrorRecord) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  runtime_->start_err = base::Error::New("bridge would not start");
  cli_->stop_err = base::Error::New("zorvane stop: daemon gone");
  base::Error err = peer.RegisterBridge(ctx_, MakeRecord("a"));
  EXPECT_EQ(err.message(),
            "attach zorvane container: bridge would not start\n"
            "cleanup zorvane container: zorvane stop: daemon gone");
  EXPECT_TRUE(base::Is(err, runtime_->start_err));
  EXPECT_TRUE(base::Is(err, cli_->stop_err));
  std::optional<BridgeRecord> rec = peer.BridgeRecordFor("a");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, domain::kStateError);
  EXPECT_EQ(rec->error, "attach zorvane container: bridge would not start");
  EXPECT_THAT(File(), HasSubstr(R"("state":"error")"));
  domain::Session s = BridgeSession(*rec);
  EXPECT_EQ(s.state, domain::kStateError);
  EXPECT_EQ(s.error, rec->error);
}

// The first registration stores the locator's socket path. Once that socket is reported elsewhere,
// attaching with it as the previous record is refused and no second start happens.
TEST_F(RecordsTest, AttachRefusesASessionServedElsewhere) {
  auto runtime = std::make_shared<LocatingRuntime>();
  std::unique_ptr<Provider> p = Load(runtime);
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  ASSERT_FALSE(peer.RegisterBridge(ctx_, MakeRecord("a")));
  BridgeRecord previous = *peer.BridgeRecordFor("a");
  EXPECT_EQ(previous.sock, "/run/" + previous.Target() + ".sock");

  runtime->elsewhere = true;
  base::Error err = peer.Attach(ctx_, previous, previous);
  EXPECT_EQ(err.message(), "zorvane session is still attached at " + previous.sock +
                               ", which this daemon no longer uses; not attaching it again");
  EXPECT_EQ(runtime->starts, 1);
  // A previous record with no socket skips the elsewhere check, so attach succeeds.
  EXPECT_FALSE(peer.Attach(ctx_, previous, BridgeRecord{})) << "no previous socket, no check";
}

TEST_F(RecordsTest, StopAndRemove) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // Four sessions: "gone" and "listed" test stop errors, "restarting" gets a restart projection,
  // and "fg" becomes foreground.
  for (const char* id : {"gone", "listed", "restarting", "fg"}) {
    ASSERT_FALSE(peer.RegisterBridge(ctx_, MakeRecord(id)));
  }
  {
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().restarting["restarting"] = Projection("restarting");
    peer.bridges().records.at("fg").foreground = true;
  }

  // The tool fails to stop a container it no longer lists: it is gone.
  cli_->stop_err = base::Error::New("zorvane stop: no such container: gone");
  ASSERT_FALSE(p->StopSession(ctx_, Ref("gone")));
  EXPECT_EQ(peer.BridgeRecordFor("gone")->state, domain::kStateStopped);
  EXPECT_EQ(peer.bridges().observed.at("gone").state, domain::kStateStopped);
  EXPECT_EQ(runtime_->bridge_stops, 1);

  // One it still lists keeps its record.
  cli_->listed = {MakeContainer("listed", "/work/p")};
  EXPECT_TRUE(base::Is(p->StopSession(ctx_, Ref("listed")), cli_->stop_err));
  EXPECT_TRUE(peer.BridgeRecordFor("listed")->state.empty());

  // A tool that cannot list either: both errors.
  cli_->list_err = base::Error::New("zorvane ps: broken");
  base::Error both = p->StopSession(ctx_, Ref("listed"));
  EXPECT_EQ(both.message(), "zorvane stop: no such container: gone\nzorvane ps: broken");
  EXPECT_TRUE(base::Is(both, cli_->list_err));
  cli_->list_err = base::Error();
  cli_->stop_err = base::Error();

  // Stopping is refused mid-restart, but a forced removal still drops the record.
  EXPECT_EQ(p->StopSession(ctx_, Ref("restarting")).message(),
            "cannot stop a session while its settings restart is in progress");
  ASSERT_FALSE(peer.RemoveBridge(ctx_, "restarting", true));
  EXPECT_FALSE(peer.BridgeRecordFor("restarting"));

  // A foreground record is not bridged, so stopping it never calls the runtime's bridge stop.
  const int bridge_stops = runtime_->bridge_stops;
  ASSERT_FALSE(p->StopSession(ctx_, Ref("fg")));
  EXPECT_EQ(runtime_->bridge_stops, bridge_stops) << "a foreground session has no bridge";

  EXPECT_EQ(p->StopSession(ctx_, Ref("nope")).message(),
            R"(zorvane bridge session "nope" not found)");
  EXPECT_THAT(File(), Not(HasSubstr(R"("Name":"restarting")")));
}

// Live or "running" records answer "has not ended". Stopped, done and error states answer
// ErrStartIsRestart, a foreground error included. An unknown id also gets "has not ended".
TEST_F(RecordsTest, StartSessionAnswers) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  struct Case {
    std::string state;
    bool foreground;
    bool restart;
  };
  const std::vector<Case> cases = {{"", false, false},        {"", true, false},
                                   {"stopped", false, true},  {"done", false, true},
                                   {"error", true, true},     {"running", false, false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].state + (cases[i].foreground ? " foreground" : ""));
    BridgeRecord r = MakeRecord("s" + std::to_string(i));
    r.state = domain::SessionState(cases[i].state);
    r.foreground = cases[i].foreground;
    {
      std::lock_guard lock(peer.bridges().mu);
      peer.bridges().SetRecord(r.container.name, r);
    }
    base::Error err = p->StartSession(ctx_, Ref(r.container.name));
    if (cases[i].restart) {
      EXPECT_TRUE(base::Is(err, ErrStartIsRestart)) << err;
    } else {
      EXPECT_EQ(err.message(), "zorvane session has not ended");
    }
  }
  EXPECT_EQ(p->StartSession(ctx_, Ref("none")).message(),
            "zorvane session has not ended");
}

// Cases are ordered by which check fires first. An ended or restarting foreground session counts
// as stopped, and a live foreground one lacks the capability. Only a live bridged session yields
// its record.
TEST_F(RecordsTest, LiveBridgeRecordChecksInOrder) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  struct Case {
    std::string name;
    bool record;
    std::string state;
    bool restarting;
    bool foreground;
    base::Error want;  // empty: the record
  };
  const std::vector<Case> cases = {
      {"ended foreground", true, "done", false, true, ErrSessionStopped},
      {"restarting foreground", true, "", true, true, ErrSessionStopped},
      {"foreground", true, "", false, true, ErrCapabilityUnsupported},
      {"live", true, "", false, false, base::Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRecord r = MakeRecord(c.name);
    r.state = domain::SessionState(c.state);
    r.foreground = c.foreground;
    {
      std::lock_guard lock(peer.bridges().mu);
      peer.bridges().SetRecord(c.name, r);
      if (c.restarting) peer.bridges().restarting[c.name] = RestartProjection{};
    }
    base::Result<BridgeRecord> got = peer.LiveBridgeRecord(c.name);
    if (c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error();
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, r);
    }
  }
  base::Result<BridgeRecord> none = peer.LiveBridgeRecord("x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), R"(zorvane session "x" not found)");
}

// A bare record's title is its tool name followed by "session". It shows as running with one
// Container detail and carries no capabilities.
TEST_F(RecordsTest, BridgeSessionTitleAndCapabilities) {
  BridgeRecord r = MakeRecord("c");
  domain::Session s = BridgeSession(r);
  EXPECT_EQ(s.id, "c");
  EXPECT_EQ(s.title, "claude session");
  EXPECT_EQ(s.state, domain::kStateRunning);
  ASSERT_EQ(s.details.size(), 1u);
  EXPECT_EQ(s.details[0].label, "Container");
  EXPECT_EQ(s.details[0].value, "c");
  EXPECT_FALSE(s.capabilities);

  r.last_title = "\x1b]0;Fix the parser";
  r.last_title = "Fix the parser";
  // A stored terminal title replaces the default title.
  EXPECT_EQ(BridgeSession(r).title, "Fix the parser");

  struct Case {
    std::string tool;
    bool foreground;
    std::string state;
    std::optional<std::string> opens_in;  // nullopt: no capabilities
    bool take_over;
  };
  // IDE profiles open in the IDE; foreground sessions take over only while not ended. A foreground
  // non-IDE session that stopped has no capabilities, and a live foreground non-IDE one takes over
  // with an empty opens_in.
  const std::vector<Case> cases = {
      {"vellum", true, "", "ide", true},     {"claude", true, "", "", true},
      {"vellum-next", true, "done", "ide", false}, {"vellum", false, "", "ide", false},
      {"claude", true, "stopped", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.state);
    BridgeRecord rec = MakeRecord("c");
    rec.container.tool = c.tool;
    rec.foreground = c.foreground;
    rec.state = domain::SessionState(c.state);
    std::optional<domain::SessionCapabilities> caps = BridgeSession(rec).capabilities;
    ASSERT_EQ(caps.has_value(), c.opens_in.has_value());
    if (!caps) continue;
    EXPECT_EQ(caps->opens_in, *c.opens_in);
    EXPECT_EQ(caps->take_over, c.take_over);
  }
  // The foreground IDE warnings match the plain foreground ones.
  EXPECT_EQ(kForegroundIDECapabilities.stop_warning, kForegroundCapabilities.stop_warning);
  EXPECT_EQ(kForegroundIDECapabilities.take_over_warning,
            "This ends the session in its terminal and starts it again in Tessavine.");
}

// Names are "tv-" plus 16 hex digits from the random source. When that source fails, the clock's
// Unix nanoseconds are used in decimal.
TEST_F(RecordsTest, SessionNames) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  EXPECT_THAT(peer.NewSessionName(), MatchesRegex("tv-[0-9a-f]{16}"));
  peer.SetRandom(
      [](size_t) -> base::Result<std::string> { return base::Error::New("no entropy"); });
  peer.SetNow([] { return base::Time::FromUnixNano(1700000000123456789); });
  EXPECT_EQ(peer.NewSessionName(), "tv-1700000000123456789");
}

// Counts sink notifications; atomic so the test can read it after calls made through the provider.
class ChangeCounter final : public Sink {
 public:
  void Changed() override { ++changes; }
  std::atomic<int> changes{0};
};

// Notify with no sink is a no-op; once a sink is set, one stop yields exactly one change.
TEST_F(RecordsTest, NotifyReachesTheSinkOnceWatched) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  peer.Notify();  // before Watch: nothing to tell
  ASSERT_FALSE(peer.RegisterBridge(ctx_, MakeRecord("a")));
  ChangeCounter sink;
  peer.SetSink(&sink);
  ASSERT_FALSE(p->StopSession(ctx_, Ref("a")));
  EXPECT_EQ(sink.changes, 1);
}

// --- Ownership -------------------------------------------------------------

TEST(OwnershipTest, FoldersAndContainers) {
  // Builds a tree with one project, a second project with a workstream in its own folder, an
  // unclaimed folder and a symlink to the first project.
  base::TempDir root;
  const std::string proj = (root.path() / "proj").string();
  const std::string other = (root.path() / "other").string();
  const std::string ws = (root.path() / "ws-other").string();
  const std::string loose = (root.path() / "loose").string();
  for (const std::string& d : {proj, other, ws, loose}) fs::create_directories(d);
  const std::string link = (root.path() / "link").string();
  fs::create_directory_symlink(proj, link);

  const domain::Workstream other_ws = MakeWorkstream("ws-1", "other", ws);
  std::vector<domain::Project> projects = {
      MakeProject("p1", proj),
      MakeProject("p2", other, {other_ws}),
  };
  Provider p;
  ProviderPeer peer(p);
  p.SetStore(store::New(projects, nullptr));
  const std::vector<domain::Project> listed = peer.store()->Projects();
  const ProjectRef p1 = ProjectRefOf(listed[0]);
  const ProjectRef p2 = ProjectRefOf(listed[1]);

  struct Case {
    std::string name;
    std::string dir;
    std::string other;
    bool same;
  };
  // Trailing slashes and symlinks resolve for absolute paths. Relative paths compare only
  // lexically, so a relative symlink name never matches, and empty paths never match.
  const std::vector<Case> folders = {
      {"trailing slash", proj + "/", proj, true},
      {"symbolic link", link, proj, true},
      {"relative lexically", "a/b/../c", "a/c", true},
      {"relative never resolved", "link", "proj", false},
      {"empty", "", "", false},
      {"different", proj, other, false},
  };
  for (const Case& c : folders) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peer.folders().Same(c.dir, c.other), c.same);
  }

  struct Owner {
    std::string name;
    Container container;
    bool p1_owns;
    bool p2_owns;
  };
  // A container working in dir that was started from project_dir.
  auto with = [](std::string dir, std::string project_dir) {
    Container c = MakeContainer("c", dir);
    c.project_dir = std::move(project_dir);
    return c;
  };
  // The folder a container works in decides ownership, and an unclaimed folder falls back to the
  // start folder. "other" plus "x" is a different folder, not a string prefix of "other", so
  // nobody owns the last case.
  const std::vector<Owner> owners = {
      {"in the project folder", with(link, "/elsewhere"), true, false},
      {"started here, working in another project's workstream", with(ws, proj), false, true},
      {"started here, working where nobody claims", with(loose, proj + "/"), true, false},
      {"started elsewhere, working where nobody claims", with(loose, other + "x"), false, false},
  };
  for (const Owner& o : owners) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(peer.OwnsContainerIn(listed, p1, o.container), o.p1_owns);
    EXPECT_EQ(peer.OwnsContainerIn(listed, p2, o.container), o.p2_owns);
  }

  // A record in the first project checks out for p1. Both a known project that does not own it and
  // an unknown one are refused as unknown.
  BridgeRecord rec = MakeRecord("c", proj);
  EXPECT_FALSE(peer.CheckProject(InProject("p1"), rec));
  EXPECT_EQ(peer.CheckProject(InProject("p2"), rec).message(), R"(unknown project "p2")");
  EXPECT_EQ(peer.CheckProject(InProject("p9"), rec).message(), R"(unknown project "p9")");
  EXPECT_EQ(peer.ProjectPath("p1"), proj);
  EXPECT_FALSE(peer.ProjectPath("p9"));

  // The cache holds a real path until Forget.
  const std::string moved = (root.path() / "link2").string();
  fs::create_directory_symlink(other, moved);
  EXPECT_FALSE(peer.folders().Same(moved, proj));
  fs::remove(moved);
  fs::create_directory_symlink(proj, moved);
  EXPECT_FALSE(peer.folders().Same(moved, proj)) << "cached";
  peer.folders().Forget();
  EXPECT_TRUE(peer.folders().Same(moved, proj));
}

// --- Concurrency -------------------------------------------------------------

// Lifecycle operations, saves, lookups and observation-path writes at once;
// afterwards the file holds the newest encoding.
TEST_F(RecordsTest, LifecycleSavesAndLookupsAtOnce) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Two threads share every name, so operations of one session collide.
        const std::string id = "s" + std::to_string((t / 2) * 1000 + i % 5);
        (void)peer.RegisterBridge(ctx_, MakeRecord(id));
        (void)peer.LiveBridgeRecord(id);
        (void)p->StopSession(ctx_, Ref(id));
        (void)p->StartSession(ctx_, Ref(id));
        // Every third round force-removes the session, so later rounds register it again.
        if (i % 3 == 0) (void)peer.RemoveBridge(ctx_, id, true);
      }
    });
  }
  std::thread observer([&] {
    while (!done) {
      RecordFile file;
      {
        std::lock_guard lock(peer.bridges().mu);
        // Only the encode runs under mu; the write outside it races the other threads' writes.
        file = peer.bridges().Encode().value();
      }
      (void)peer.bridges().Write(file);
      (void)peer.BridgeRecordFor("s0");
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  observer.join();

  RecordFile now;
  {
    std::lock_guard lock(peer.bridges().mu);
    now = peer.bridges().Encode().value();
  }
  // A fresh encoding of the final records must match the file byte for byte.
  EXPECT_EQ(File(), now.data);
  for (const auto& [id, guard] : peer.bridges().guards) {
    // try_lock succeeds only if no lifecycle operation left its guard locked.
    EXPECT_TRUE(guard->lifecycle.try_lock()) << id;
    guard->lifecycle.unlock();
  }
}

// --- Real bridges ------------------------------------------------------------

// BridgeTest runs the stand-in tool and real `tessavine bridge serve`
// processes; the runtime records what the file held when the bridge started.
class BridgeTest : public ::testing::Test {
 protected:
  // Forwards every call to a real host runtime, but Start first copies the records file so a test
  // can see what was saved before the bridge started.
  class Watching final : public BridgeRuntime, public BridgeLocator {
   public:
    Watching(hostbridge::Runtime rt, std::string path) : host_(std::move(rt)), path_(std::move(path)) {}
    std::vector<std::string> AttachCommand(const std::string& t) override {
      return host_.AttachCommand(t);
    }
    base::Error Available(const base::Context& c, const std::string& n) override {
      return host_.Available(c, n);
    }
    base::Error SendInput(const base::Context& c, const std::string& t,
                          const std::string& x) override {
      return host_.SendInput(c, t, x);
    }
    base::Error SendKey(const base::Context& c, const std::string& t,
                        const std::string& k) override {
      return host_.SendKey(c, t, k);
    }
    base::Result<sbridge::Snapshot> Snapshot(const base::Context& c,
                                             const std::string& t) override {
      return host_.Snapshot(c, t);
    }
    base::Error Start(const base::Context& c, const std::string& t, const std::string& d,
                      const std::vector<std::string>& argv) override {
      file_at_start = base::ReadFile(path_).value_or("");
      return host_.Start(c, t, d, argv);
    }
    base::Error Stop(const base::Context& c, const std::string& t) override {
      return host_.Stop(c, t);
    }
    std::string LocateElsewhere(const base::Context& c, const std::string& t,
                                const std::string& r) override {
      return host_.LocateElsewhere(c, t, r);
    }
    std::string Location(const std::string& t) override { return host_.Location(t); }

    // Asks the underlying runtime whether a bridge is serving the target.
    base::Error Probe(const base::Context& c, const std::string& t) {
      return host_.runtime().Probe(c, t);
    }

    std::string file_at_start;

   private:
    HostRuntime host_;
    std::string path_;
  };

  BridgeTest() { fs::create_directories(project_.path()); }

  base::TempDir home_;
  base::TempDir project_;
  base::TempDir state_;
  base::TempDir xdg_;
  // A temporary home for the tool, a PATH that finds the build's test tools first, and a temporary
  // per-test runtime directory.
  base::ScopedEnv home_env_{"ZORVANE_FAKE_HOME", home_.path().string()};
  base::ScopedEnv path_env_{"PATH", BuildDir() + "/tests/fakes:" + base::Getenv("PATH")};
  base::ScopedEnv xdg_env_{"XDG_RUNTIME_DIR", xdg_.path().string()};
  const std::string path_ = (state_.path() / kRecordsFile).string();
  const base::Context ctx_ = base::Background();
};

// Starts a container through the tool, lists it and registers it with a real bridge.
TEST_F(BridgeTest, RegisterSavesFirstThenAttachesAndStops) {
  std::shared_ptr<RealCLI> cli = NewCLI();
  auto runtime = std::make_shared<Watching>(
      hostbridge::New(state_.path().string()).WithExe(BuildDir() + "/tessavine"), path_);
  base::Result<std::unique_ptr<Provider>> made = NewWithBridge(cli, runtime, path_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Provider& p = **made;
  ProviderPeer peer(p);

  RunOpts opts;
  opts.tool = "claude";
  opts.background = true;
  opts.session_name = peer.NewSessionName();
  base::Result<std::string> name = cli->Run(ctx_, project_.path().string(), opts);
  ASSERT_TRUE(name.ok()) << name.error().message();
  base::Result<std::vector<Container>> listed = cli->ListSessions(ctx_, project_.path().string());
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);

  BridgeRecord record = WithContainer(listed->front());
  ASSERT_FALSE(peer.RegisterBridge(ctx_, record));
  // The record must already be on disk when the bridge starts.
  EXPECT_THAT(runtime->file_at_start, HasSubstr(R"("Name":")" + *name + "\""))
      << "the record is saved before the bridge runs attach";
  std::optional<BridgeRecord> saved = peer.BridgeRecordFor(*name);
  ASSERT_TRUE(saved);
  // The saved record carries the runtime's socket path, and attached_at is set by the attach.
  EXPECT_EQ(saved->sock, runtime->Location(record.Target()));
  EXPECT_FALSE(peer.bridges().guards.at(*name)->attached_at.IsZero());
  EXPECT_TRUE(peer.LiveBridgeRecord(*name).ok());

  // The bridge holds the agent's terminal through the tool's attach.
  std::string screen;
  // The bridge serves the terminal once a snapshot shows a non-blank screen.
  EXPECT_TRUE(base::WaitUntil([&] {
    base::Result<sbridge::Snapshot> snap = runtime->Snapshot(ctx_, record.Target());
    screen = snap.ok() ? snap->screen : "";
    return !base::TrimSpace(screen).empty();
  }));
  EXPECT_THAT(base::ReadFile(home_.path() / "calls.log").value_or(""),
              HasSubstr(R"(["attach",")" + *name + "\"]"));

  // Stopping marks the record stopped and ends the bridge. A start then counts as a restart, and
  // forced removal leaves a file with no records.
  ASSERT_FALSE(p.StopSession(ctx_, Ref(*name)));
  EXPECT_EQ(peer.BridgeRecordFor(*name)->state, domain::kStateStopped);
  EXPECT_TRUE(base::Is(runtime->Probe(ctx_, record.Target()), sbridge::ErrNotServing));
  EXPECT_TRUE(base::Is(p.StartSession(ctx_, Ref(*name)), ErrStartIsRestart));
  ASSERT_FALSE(peer.RemoveBridge(ctx_, *name, true));
  EXPECT_EQ(base::ReadFile(path_).value_or(""), R"({"version":1,"records":[]})");
}

// A session whose record cannot be written must not leave its container
// running: the registration stops it, and no bridge attaches.
TEST_F(BridgeTest, RecordThatCannotBeWrittenStopsTheContainer) {
  std::shared_ptr<RealCLI> cli = NewCLI();
  auto runtime = std::make_shared<Watching>(
      hostbridge::New(state_.path().string()).WithExe(BuildDir() + "/tessavine"), path_);
  base::Result<std::unique_ptr<Provider>> made = NewWithBridge(cli, runtime, path_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Provider& p = **made;
  ProviderPeer peer(p);
  // A directory at the file's path makes every atomic write of the records fail.
  ASSERT_FALSE(base::MkdirAll(path_, 0700));  // every write of the records fails

  RunOpts opts;
  opts.tool = "claude";
  opts.background = true;
  opts.session_name = peer.NewSessionName();
  base::Result<std::string> name = cli->Run(ctx_, project_.path().string(), opts);
  ASSERT_TRUE(name.ok()) << name.error().message();
  base::Result<std::vector<Container>> listed = cli->ListSessions(ctx_, project_.path().string());
  ASSERT_TRUE(listed.ok() && listed->size() == 1u);

  BridgeRecord record = WithContainer(listed->front());
  // Registration reports the persist failure, keeps no record and starts no bridge, and the
  // container no longer runs.
  base::Error err = peer.RegisterBridge(ctx_, record);
  EXPECT_THAT(err.message(), HasSubstr("persist zorvane bridge: "));
  EXPECT_FALSE(peer.BridgeRecordFor(*name));
  EXPECT_TRUE(base::Is(runtime->Probe(ctx_, record.Target()), sbridge::ErrNotServing));
  base::Result<std::vector<Container>> after = cli->ListAllSessions(ctx_, project_.path().string());
  ASSERT_TRUE(after.ok() && after->size() == 1u);
  EXPECT_NE(after->front().status, "running");
}

}  // namespace
}  // namespace tv::provider::zorvane
