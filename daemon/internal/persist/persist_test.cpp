/*
 * Tests persistence, each test building its files in a fresh temporary directory. SyncCounter
 * swaps in a counting directory-sync function for its lifetime, and LogCapture collects warnings,
 * so tests can see how many writes reached the disk and what was logged. FullSnapshot and
 * kFullState are a matched pair. The snapshot sets each optional field somewhere and leaves it
 * empty elsewhere, and the string is its exact encoding. The pair checks EncodeState byte for byte
 * and feeds LoadState round trips.
 */
#include "persist/persist.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "logging/logging.h"

namespace tv::persist {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Masking with 07777 keeps the permission and special bits and drops the file-type bits, so
// results compare directly with 0600 or 0700.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// directory_iterator yields entries in no set order, so names are sorted before comparing with a
// list.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// On a failed read the EXPECT records the failure and "" is returned, so the caller's comparison
// also fails instead of dereferencing an error.
std::string Read(const fs::path& p) {
  base::Result<std::string> text = base::ReadFile(p);
  EXPECT_TRUE(text.ok()) << text.error();
  return text.ok() ? *text : "";
}

// Counts folder syncs (one per write that reached the disk) and can fail them.
class SyncCounter {
 public:
  // The previous function is kept for the destructor. The lambda captures this, so the object must
  // outlive every write it counts.
  explicit SyncCounter(base::Error fail = {}) : fail_(std::move(fail)) {
    previous_ = SetSyncDir([this](const std::string&) {
      ++count;
      // A set fail_ makes every folder sync report that error, driving the warning path.
      return fail_;
    });
  }
  ~SyncCounter() { SetSyncDir(previous_); }
  int count = 0;

 private:
  base::Error fail_;
  SyncDirFunc previous_;
};

// Collects warnings logged while it lives.
class LogCapture : public logging::Handler {
 public:
  // Only warnings and above are kept, so Info lines such as those from RemoveLeftovers never reach
  // lines.
  bool Enabled(int level) const override { return level >= logging::LevelWarn; }
  base::Error Handle(const logging::Entry& e) override {
    lines.push_back(logging::ConsoleHandler::Line(e));
    return {};
  }
  std::vector<std::string> lines;
};

TEST(DefaultDirTest, OverrideThenXdgThenLibrary) {
  base::ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* name;
    std::string override_dir;
    std::optional<std::string> xdg;
    std::string want;
  };
  // The cases follow DefaultDir's fallbacks. Unset and empty XDG_DATA_HOME both fall to the home
  // path, and a set one beats it. An override beats both and comes back unchanged, trailing slash
  // included.
  const Case cases[] = {
      {"library on every OS", "", std::nullopt, "/home/u/Library/Application Support/tessavine"},
      {"empty XDG is unset", "", "", "/home/u/Library/Application Support/tessavine"},
      {"XDG", "", "/data", "/data/tessavine"},
      {"override wins unchanged", "/x/y/", "/data", "/x/y/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    SetHomeDir(c.override_dir);
    base::Result<std::string> dir = DefaultDir();
    // Cleared straight after the lookup so no later case or test inherits an override, even when
    // the assertion below fails.
    SetHomeDir("");
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, c.want);
  }
  // With neither variable set and no override, only the home lookup remains and its failure
  // becomes the error.
  base::ScopedEnv no_home("HOME", std::nullopt);
  base::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  base::Result<std::string> dir = DefaultDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(dir.error().message(), ::testing::StartsWith("determining home directory: "));
}

TEST(WriteFileAtomicTest, CreatesPrivateFolderAndFile) {
  base::TempDir tmp;
  SyncCounter syncs;
  const fs::path target = tmp.path() / "a" / "b" / "state.json";
  ASSERT_FALSE(WriteFileAtomic(target.string(), "one"));
  EXPECT_EQ(Read(target), "one");
  // Both new folder levels are checked, since MkdirAll makes each missing one 0700.
  EXPECT_EQ(ModeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(ModeOf(target), 0600u);
  // One sync: the single write reached the folder-sync step after its rename.
  EXPECT_EQ(syncs.count, 1);

  // An earlier, looser file ends 0600 too; no temporary file stays behind.
  ASSERT_FALSE(base::WriteFile(target, "old", 0644));
  ::chmod(target.c_str(), 0644);
  ASSERT_FALSE(WriteFileAtomic(target.string(), "two"));
  EXPECT_EQ(Read(target), "two");
  // The rename puts a different file in place, so the mode is the temporary's 0600, not the old
  // file's 0644.
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomicTest, FailuresLeaveNoTemporaryFile) {
  base::TempDir tmp;
  ASSERT_FALSE(base::WriteFile(tmp.path() / "file", "x"));
  ASSERT_FALSE(base::MkdirAll(tmp.path() / "dir" / "target" / "inner", 0700));
  struct Case {
    const char* name;
    fs::path target;
    const char* want;
  };
  // The first case fails at MkdirAll because "file" is a regular file, before any temporary
  // exists. The second reaches the rename, which cannot replace the folder "target", so the
  // Cleanup must delete the temporary.
  const Case cases[] = {
      {"folder path through a file", tmp.path() / "file" / "state.json", "creating directory for "},
      {"rename over a folder", tmp.path() / "dir" / "target", "renaming temp file: rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = WriteFileAtomic(c.target.string(), "data");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
  }
  // Only the original entries remain: neither failure left a temporary behind.
  EXPECT_EQ(Names(tmp.path() / "dir"), std::vector<std::string>{"target"});
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"dir", "file"}));
}

TEST(WriteFileAtomicTest, FailedFolderSyncIsOnlyAWarning) {
  base::TempDir tmp;
  // Every sync reports an error, so the write must still succeed and log exactly one warning.
  SyncCounter syncs(base::Error::New("sync refused"));
  auto capture = std::make_shared<LogCapture>();
  logging::SetHandler(capture);
  const fs::path target = tmp.path() / "state.json";
  base::Error err = WriteFileAtomic(target.string(), "landed");
  // The handler is removed right after the write so only that write's logging is captured.
  logging::SetHandler(nullptr);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(Read(target), "landed");
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_THAT(capture->lines[0],
              HasSubstr("level=WARN msg=\"the write landed but its directory could not be "
                        "synced\" path=" +
                        target.string() + " error=\"sync refused\""));
}

TEST(RemoveLeftoverTempsTest, RemovesOnlyTemporariesOfTheFile) {
  base::TempDir tmp;
  const fs::path target = tmp.path() / "state.json";
  ASSERT_FALSE(WriteFileAtomic(target.string(), "kept"));
  // Only "-123" (digits) and "-.tmp" (no digits) match the prefix, digits and suffix rule. "9x"
  // has a non-digit, and the rest carry another prefix or none.
  for (const char* name : {".state.json-123.tmp", ".state.json-.tmp", ".state.json-9x.tmp",
                           ".agents.json-1.tmp", "state.json.tmp", "other"}) {
    ASSERT_FALSE(base::WriteFile(tmp.path() / name, "x"));
  }
  // Only regular files go: a folder or a link of that name is not ours.
  ASSERT_FALSE(base::MkdirAll(tmp.path() / ".state.json-5.tmp", 0700));
  // The link points at "other", a regular file, so it survives only because fstatat does not
  // follow it.
  fs::create_symlink(tmp.path() / "other", tmp.path() / ".state.json-6.tmp");
  RemoveLeftoverTemps(target.string());
  // The two matching regular files are gone; the folder, the link, the near misses and the target
  // remain.
  EXPECT_EQ(Names(tmp.path()),
            (std::vector<std::string>{".agents.json-1.tmp", ".state.json-5.tmp",
                                      ".state.json-6.tmp", ".state.json-9x.tmp", "other",
                                      "state.json", "state.json.tmp"}));
  EXPECT_EQ(Read(target), "kept");
  // A fixed name is the case of no digits; a missing folder is no error.
  RemoveLeftovers(tmp.path().string(), "state.json", ".tmp");
  EXPECT_FALSE(fs::exists(tmp.path() / "state.json.tmp"));
  // opendir fails on the missing folder and the call returns with nothing logged.
  RemoveLeftovers((tmp.path() / "missing").string(), "state.json", ".tmp");
}

TEST(SyncDirectoryTest, MissingFolderIsAnError) {
  base::Error err = SyncDirectory("/nonexistent-tv-dir");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("opening directory /nonexistent-tv-dir: "));
  // The wrapped errno keeps the error matching ErrNotExist despite the added text.
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  base::TempDir tmp;
  EXPECT_FALSE(SyncDirectory(tmp.path().string()));
}

Snapshot FullSnapshot() {
  Snapshot s;
  // Records mix set and empty optional fields so both the written and the omitted forms appear in
  // kFullState.
  ProjectRecord p{"proj-1", "App", "/src/app", true, {}};
  WorkstreamRecord w{"ws-1",
                     "main",
                     "core",
                     "in-place",
                     "main",
                     "/src/app",
                     *base::RawJson::FromText(R"({"k": [1, {"x": null}]})"),
                     *base::RawJson::FromText("7"),
                     {}};
  w.sessions.push_back(SessionRecord{"sess-1", "Fix <it>", "claude", "local",
                                     *base::RawJson::FromText(R"({"target":"tv-1"})"),
                                     base::Time::Date(2026, 1, 2, 3, 4, 5, 500000000)});
  w.sessions.push_back(SessionRecord{"sess-2", "", "codex", "", {}, std::nullopt});
  p.workstreams.push_back(w);
  p.workstreams.push_back(WorkstreamRecord{"ws-2", "b", "core", "worktree", "", "", {}, {}, {}});
  s.projects.push_back(p);
  // Keys are inserted out of order ("z" before "a", "sess-1" before "sess-0"), so the sorted
  // output shows that the std::map's order is the file's.
  s.session_titles["z"] = {"proj-1", "Zed"};
  s.session_titles["a"] = {"proj-1", "Ay"};
  s.launch_configs["sess-1"] = {"proj-1", "local", "claude",
                                *base::RawJson::FromText(R"({"model":"opus"})")};
  s.launch_configs["sess-0"] = {"proj-1", "local", "claude", {}};
  return s;
}

constexpr const char* kFullState = R"({
  "schemaVersion": 1,
  "state": {
    "projects": [
      {
        "id": "proj-1",
        "name": "App",
        "path": "/src/app",
        "gitBacked": true,
        "workstreams": [
          {
            "id": "ws-1",
            "name": "main",
            "provider": "core",
            "strategyId": "in-place",
            "branch": "main",
            "workingDir": "/src/app",
            "providerData": {
              "k": [
                1,
                {
                  "x": null
                }
              ]
            },
            "creatorData": 7,
            "sessions": [
              {
                "id": "sess-1",
                "title": "Fix \u003cit\u003e",
                "agent": "claude",
                "provider": "local",
                "providerData": {
                  "target": "tv-1"
                },
                "endedAt": "2026-01-02T03:04:05.5Z"
              },
              {
                "id": "sess-2",
                "title": "",
                "agent": "codex"
              }
            ]
          },
          {
            "id": "ws-2",
            "name": "b",
            "provider": "core",
            "strategyId": "worktree",
            "sessions": []
          }
        ]
      }
    ],
    "sessionTitles": {
      "a": {
        "projectId": "proj-1",
        "title": "Ay"
      },
      "z": {
        "projectId": "proj-1",
        "title": "Zed"
      }
    },
    "launchConfigs": {
      "sess-0": {
        "projectId": "proj-1",
        "providerId": "local",
        "optionId": "claude"
      },
      "sess-1": {
        "projectId": "proj-1",
        "providerId": "local",
        "optionId": "claude",
        "config": {
          "model": "opus"
        }
      }
    }
  }
}
)";

TEST(EncodeStateTest, ByteExact) {
  base::Result<std::string> empty = EncodeState(EmptySnapshot());
  ASSERT_TRUE(empty.ok());
  // Even an empty snapshot writes all three containers, as [] and {}, after the schema version.
  EXPECT_EQ(*empty,
            "{\n  \"schemaVersion\": 1,\n  \"state\": {\n    \"projects\": [],\n"
            "    \"sessionTitles\": {},\n    \"launchConfigs\": {}\n  }\n}\n");
  base::Result<std::string> full = EncodeState(FullSnapshot());
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, kFullState);
}

// What the writer puts in state.json the reader takes back: an end time
// outside years 0-9999 is left out rather than written unreadable.
TEST(EncodeStateTest, EndTimesTheReaderRefusesAreLeftOut) {
  base::TempDir tmp;
  const std::string path = (tmp.path() / "state.json").string();
  const struct {
    const char* name;
    base::Time ended;
    bool kept;
  } cases[] = {
      {"last second of year 9999", base::Time::Date(9999, 12, 31, 23, 59, 59), true},
      {"first of year 0", base::Time::Date(0, 1, 1, 0, 0, 0), true},
      {"year 10000", base::Time::Date(10000, 1, 1, 0, 0, 0), false},
      {"year -1", base::Time::Date(-1, 6, 1, 0, 0, 0), false},
  };
  // Each case is encoded, written and loaded. A kept time must come back equal, and a dropped one
  // comes back unset instead of failing the load.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot snap = EmptySnapshot();
    WorkstreamRecord wr;
    wr.id = "w";
    wr.sessions = {{"s", "t", "claude", "local", {}, c.ended}};
    snap.projects = {{"p", "p", "/p", false, {wr}}};
    base::Result<std::string> encoded = EncodeState(snap);
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    EXPECT_EQ(encoded->find("endedAt") != std::string::npos, c.kept);
    ASSERT_FALSE(base::WriteFile(path, *encoded));
    base::Result<Snapshot> loaded = LoadState(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const std::optional<base::Time>& back =
        loaded->projects.at(0).workstreams.at(0).sessions.at(0).ended_at;
    EXPECT_EQ(back.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(*back, c.ended);
    }
  }
}

TEST(LoadStateTest, RoundTripAndNormalisation) {
  base::TempDir tmp;
  const std::string path = (tmp.path() / "state.json").string();
  ASSERT_FALSE(base::WriteFile(path, kFullState));
  base::Result<Snapshot> loaded = LoadState(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // Re-encoding the loaded kFullState gives the same bytes, so every written field is also read.
  EXPECT_EQ(*EncodeState(*loaded), kFullState);

  // Raw members come back compact; absent lists and maps come back empty.
  ASSERT_FALSE(base::WriteFile(path, R"({"schemaVersion":1,"state":{"projects":[{"id":"p",
      "workstreams":[{"id":"w","providerData":{ "a" :
      [ 1 ] }}]}],"launchConfigs":null,"extra":true}})"));
  loaded = LoadState(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const WorkstreamRecord& w = loaded->projects.at(0).workstreams.at(0);
  // The raw member comes back compacted, its spaces removed.
  EXPECT_EQ(w.provider_data.text(), R"({"a":[1]})");
  EXPECT_TRUE(w.creator_data.empty());
  EXPECT_TRUE(w.sessions.empty());
  EXPECT_TRUE(loaded->session_titles.empty());
  EXPECT_TRUE(loaded->launch_configs.empty());
}

TEST(LoadStateTest, MissingFileIsAnEmptySnapshot) {
  base::TempDir tmp;
  base::Result<Snapshot> loaded = LoadState((tmp.path() / "none.json").string());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded->projects.empty());
  // The returned maps are ordinary, writable members.
  loaded->session_titles["s"] = {"p", "t"};  // the maps are usable
  EXPECT_EQ(loaded->session_titles.size(), 1u);
}

TEST(LoadStateTest, Errors) {
  base::TempDir tmp;
  const std::string path = (tmp.path() / "state.json").string();
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // "newer schema" and "no schema" parse as a valid empty state and then fail the version check,
  // the second reading as version 0. The rest fail parsing; for "wrong shape", projects is an
  // object, not a list.
  const Case cases[] = {
      {"newer schema", R"({"schemaVersion":2,"state":{}})", path + ": schema version 2, want 1"},
      {"no schema", R"({"state":{}})", path + ": schema version 0, want 1"},
      {"empty file", "", "parsing " + path + ": "},
      {"not JSON", "{", "parsing " + path + ": "},
      {"wrong shape", R"({"schemaVersion":1,"state":{"projects":{}}})", "parsing " + path + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(path, c.content));
    base::Result<Snapshot> loaded = LoadState(path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().message(), ::testing::StartsWith(c.want));
  }
  // A folder fails to read with an error other than not-exist, so it is reported under "reading"
  // instead of giving an empty snapshot.
  base::Result<Snapshot> dir = LoadState(tmp.path().string());  // a folder cannot be read
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(dir.error().message(), ::testing::StartsWith("reading " + tmp.path().string()));
}

TEST(ConversionTest, DomainRoundTripKeepsStoredFieldsOnly) {
  domain::Project p;
  p.id = "proj-1";
  p.name = "App";
  p.path = "/src/app";
  p.git_backed = true;
  // untracked_worktrees, provider_label, status_message and the session's state and error are set
  // only to show they are not stored.
  p.untracked_worktrees.push_back({"wt", "", "/x", 0, {}});
  domain::Workstream w;
  w.id = "ws-1";
  w.name = "main";
  w.provider = "core";
  w.provider_label = "Core";  // not stored
  w.strategy_id = "copy";
  w.branch = "b";
  w.working_dir = "/src/app-copy";
  w.provider_data = *base::RawJson::FromText("[1]");
  w.creator_data = *base::RawJson::FromText("{}");
  w.status_message = "transient";
  domain::Session s;
  s.id = "sess-1";
  s.title = "T";
  s.agent = "claude";
  s.provider = "local";
  s.state = domain::kStateRunning;  // comes back idle
  s.error = "not stored";
  s.provider_data = *base::RawJson::FromText("1");
  s.ended_at = base::Time::Date(2026, 5, 6, 7, 8, 9);
  w.sessions.push_back(s);
  p.workstreams.push_back(w);
  // Recompute fills p's derived fields so want, copied from p, starts from the same point.
  p.Recompute();

  Snapshot snap;
  ProjectRecord pr = RecordProject(p);
  EXPECT_TRUE(pr.workstreams.empty());
  WorkstreamRecord wr = RecordWorkstream(w);
  EXPECT_TRUE(wr.sessions.empty());
  wr.sessions.push_back(RecordSession(s));
  pr.workstreams.push_back(wr);
  snap.projects.push_back(pr);

  std::vector<domain::Project> back = snap.DomainProjects();
  ASSERT_EQ(back.size(), 1u);
  // DomainProjects leaves derived fields unset, so both sides are recomputed before comparing.
  back[0].Recompute();
  domain::Project want = p;
  // want is p with each unstored field reset and its session back to idle; comparing JSON dumps
  // checks all remaining fields at once.
  want.untracked_worktrees.clear();
  want.workstreams[0].provider_label.clear();
  want.workstreams[0].status_message.clear();
  want.workstreams[0].sessions[0].state = domain::kStateIdle;
  want.workstreams[0].sessions[0].error.clear();
  want.Recompute();
  EXPECT_EQ(base::DumpJson(domain::ToJson(back[0])), base::DumpJson(domain::ToJson(want)));
}

TEST(FileSaverTest, WritesOnlyChangedBytes) {
  base::TempDir tmp;
  const std::string path = (tmp.path() / "state.json").string();
  SyncCounter syncs;
  FileSaver saver(path);
  ASSERT_FALSE(saver.Save(FullSnapshot()));
  // Same snapshot, same bytes: the second Save writes nothing, leaving one sync in total.
  ASSERT_FALSE(saver.Save(FullSnapshot()));
  EXPECT_EQ(syncs.count, 1);
  EXPECT_EQ(Read(path), kFullState);

  // A saver made for the file's current bytes writes nothing for them.
  std::unique_ptr<FileSaver> fresh = NewFileSaver(path);
  ASSERT_FALSE(fresh->Save(FullSnapshot()));
  EXPECT_EQ(syncs.count, 1);
  ASSERT_FALSE(fresh->Save(EmptySnapshot()));
  EXPECT_EQ(syncs.count, 2);
}

TEST(FileSaverTest, FailedWriteIsRetriedWithTheSameSnapshot) {
  base::TempDir tmp;
  const fs::path path = tmp.path() / "state.json";
  // The folder at path makes the rename fail. The constructor's read of a folder fails too, so
  // last_ starts empty.
  ASSERT_FALSE(base::MkdirAll(path / "blocker", 0700));  // the rename cannot replace a folder
  FileSaver saver(path.string());
  EXPECT_TRUE(saver.Save(EmptySnapshot()));
  // With the folder gone and last_ still empty, the same snapshot differs from last_ and is
  // written.
  fs::remove_all(path);
  ASSERT_FALSE(saver.Save(EmptySnapshot()));  // last_ was kept: it writes now
  EXPECT_EQ(Read(path), *EncodeState(EmptySnapshot()));
}

TEST(MemorySaverTest, ErrKeepsNothing) {
  MemorySaver saver;
  ASSERT_FALSE(saver.Save(FullSnapshot()));
  EXPECT_EQ(saver.saves, 1);
  ASSERT_TRUE(saver.last);
  EXPECT_EQ(saver.last->projects.size(), 1u);
  // Once err is set, Save returns it and changes neither saves nor last.
  saver.err = base::Error::New("disk gone");
  EXPECT_EQ(saver.Save(EmptySnapshot()).message(), "disk gone");
  EXPECT_EQ(saver.saves, 1);
  EXPECT_EQ(saver.last->projects.size(), 1u);
}

}  // namespace
}  // namespace tv::persist
