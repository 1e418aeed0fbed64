/*
 * Tests the settings store and its validation. The store loads a JSON settings file that may be
 * missing, malformed, from an older schema or invalid, and it writes the whole document with an
 * optional log level. It also rejects invalid documents, normalises open-with entries and survives
 * write failures. The StoreTest fixture gives each test a settings.json path inside its own
 * temporary directory. Tests seed that path with WriteFile or StoredFile and open it with
 * MustLoad. Table-driven cases walk Validate's rules and Load's error prefixes one by one.
 * Threaded cases check that Get and LogLevel never wait on a held disk write or see a half-written
 * document, and that RetrySaves persists a pending level.
 */
#include "settings/settings.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/task.h"
#include "base/testing.h"
#include "persist/persist.h"

namespace tv::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// The file a store with default settings and the level "debug" writes.
constexpr std::string_view kDefaultsFile = R"({
  "schemaVersion": 2,
  "settings": {
    "projects": {
      "rememberLastSelected": true,
      "sidebarSort": "insertion",
      "confirmRemove": true
    },
    "workstreams": {
      "defaultProvider": {
        "value": "",
        "useLastUsed": false
      },
      "defaultStrategy": {
        "value": "",
        "useLastUsed": false
      },
      "nameTemplate": "",
      "location": "",
      "confirmRemove": true
    },
    "sessions": {
      "defaultAgent": {
        "value": "claude",
        "useLastUsed": false
      },
      "previewLines": 20
    },
    "providers": {
      "refreshIntervalSec": 0.5
    },
    "notifications": {
      "style": "native",
      "sound": "default",
      "waiting": {
        "notify": true,
        "sound": true
      },
      "finished": {
        "notify": true,
        "sound": true
      },
      "quietSeconds": 8
    },
    "openWith": {
      "entries": [
        {
          "id": "terminal",
          "label": "Terminal",
          "command": "",
          "inTerminal": true,
          "fixed": true
        }
      ]
    },
    "terminal": {
      "emulator": "auto",
      "command": ""
    }
  },
  "logLevel": "debug"
}
)";

// gtest builds a new fixture for each test, so every test starts with its own directory and an
// unwritten path.
class StoreTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  // Declared after dir_ because members are initialised in declaration order, and this initialiser
  // reads dir_.
  std::string path_ = (dir_.path() / "settings.json").string();

  // base::WriteFile returns an error that is falsy on success. An ASSERT in a void helper ends
  // only this helper, not the calling test.
  void WriteFile(std::string_view text) { ASSERT_FALSE(base::WriteFile(path_, text)); }
  // Records a failure with the load error but returns nullptr instead of aborting, so a caller
  // that dereferences the result should ASSERT_NE first.
  std::shared_ptr<Store> MustLoad() {
    base::Result<std::shared_ptr<Store>> store = Load(path_);
    EXPECT_TRUE(store.ok()) << store.error();
    return store.ok() ? *store : nullptr;
  }
  // StoredFile writes a schema-2 file whose settings are the defaults with
  // patch applied to their JSON.
  void StoredFile(const std::function<void(base::Json&)>& patch, int version = 2,
                  std::string_view level = "") {
    // Starting from the JSON form of Defaults means the patch touches only the keys under test,
    // and the rest stays valid.
    base::Json settings = ToJson(Defaults());
    patch(settings);
    base::Json record{{"schemaVersion", version}, {"settings", settings}};
    // An empty level leaves the logLevel key out of the record entirely.
    if (!level.empty()) record["logLevel"] = std::string(level);
    WriteFile(base::DumpJson(record, 2));
  }
};

TEST_F(StoreTest, MissingFileGivesDefaultsAndWritesNothing) {
  // The "sub" folder does not exist, so the check below proves that Load creates no directory.
  path_ = (dir_.path() / "sub" / "settings.json").string();
  std::shared_ptr<Store> store = MustLoad();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Get(), Defaults());
  EXPECT_EQ(store->LogLevel(), "");
  EXPECT_FALSE(fs::exists(dir_.path() / "sub")) << "loading must not create anything";
}

// Setting only the level still writes the whole settings document. The file is compared byte for
// byte, so key order and two-space indentation are part of what is tested.
TEST_F(StoreTest, WritesTheWholeDocumentInFileOrder) {
  std::shared_ptr<Store> store = MustLoad();
  ASSERT_FALSE(store->SetLogLevel("debug"));
  // An unreadable file reads as an empty string and so fails the comparison.
  EXPECT_EQ(base::ReadFile(path_).value_or(""), kDefaultsFile);
  EXPECT_EQ(store->LogLevel(), "debug");
}

TEST_F(StoreTest, SetStoresAndReloads) {
  std::shared_ptr<Store> store = MustLoad();
  Settings next = Defaults();
  // The file check below expects the empty last-used value to be written out as "lastUsed": ""
  // rather than dropped.
  next.workstreams.default_provider = {"local", true, ""};  // an empty lastUsed is kept
  next.sessions.default_agent.last_used = "codex";
  next.notifications.quiet_seconds = 0.25;
  next.open_with.entries.push_back({"code", "VS Code", "code .", false, false});
  base::Result<Settings> stored = store->Set(next);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, next);
  EXPECT_EQ(store->Get(), next);
  EXPECT_THAT(base::ReadFile(path_).value_or(""), ::testing::HasSubstr(R"("value": "local",
        "useLastUsed": true,
        "lastUsed": "")"));
  // A second store loaded from the same path must see the written document, which proves the round
  // trip through the file.
  EXPECT_EQ(MustLoad()->Get(), next);
}

// Each case applies one change to Defaults and expects Validate's message for the first rule it
// breaks. HOME is fixed so that "~/" locations can expand.
TEST(ValidateTest, FirstBrokenRuleWithItsMessage) {
  base::ScopedEnv home("HOME", "/home/u");
  const struct {
    const char* name;
    std::function<void(Settings&)> change;
    const char* want;  // "" when valid
  } cases[] = {
      {"defaults", [](Settings&) {}, ""},
      {"sidebar sort", [](Settings& s) { s.projects.sidebar_sort = "date"; },
       R"(projects.sidebarSort must be "insertion" or "name", got "date")"},
      {"sort by name", [](Settings& s) { s.projects.sidebar_sort = "name"; }, ""},
      {"other user's home", [](Settings& s) { s.workstreams.location = " ~bob/x "; },
       R"(workstreams.location path must be absolute (got "~bob/x"))"},
      {"relative location untested", [](Settings& s) { s.workstreams.location = "../wt"; }, ""},
      {"home location", [](Settings& s) { s.workstreams.location = "~/wt"; }, ""},
      {"refresh too fast", [](Settings& s) { s.providers.refresh_interval_sec = 0.09; },
       "providers.refreshIntervalSec must be between 0.1 and 86400, got 0.09"},
      {"refresh too slow", [](Settings& s) { s.providers.refresh_interval_sec = 86400.5; },
       "providers.refreshIntervalSec must be between 0.1 and 86400, got 86400.5"},
      {"refresh lowest", [](Settings& s) { s.providers.refresh_interval_sec = 0.1; }, ""},
      {"refresh highest", [](Settings& s) { s.providers.refresh_interval_sec = 86400; }, ""},
      {"no preview", [](Settings& s) { s.sessions.preview_lines = 0; },
       "sessions.previewLines must be between 1 and 24, got 0"},
      {"long preview", [](Settings& s) { s.sessions.preview_lines = 25; },
       "sessions.previewLines must be between 1 and 24, got 25"},
      {"preview 1", [](Settings& s) { s.sessions.preview_lines = 1; }, ""},
      {"preview 24", [](Settings& s) { s.sessions.preview_lines = 24; }, ""},
      {"huge preview", [](Settings& s) { s.sessions.preview_lines = int64_t{5000000000}; },
       "sessions.previewLines must be between 1 and 24, got 5000000000"},
      {"style", [](Settings& s) { s.notifications.style = "Native"; },
       R"(notifications.style must be "none", "in-app", "native", or "both", got "Native")"},
      {"quiet negative", [](Settings& s) { s.notifications.quiet_seconds = -1; },
       "notifications.quietSeconds must be between 0 and 3600, got -1"},
      {"quiet long", [](Settings& s) { s.notifications.quiet_seconds = 3600.5; },
       "notifications.quietSeconds must be between 0 and 3600, got 3600.5"},
      {"quiet 0", [](Settings& s) { s.notifications.quiet_seconds = 0; }, ""},
      {"quiet 3600", [](Settings& s) { s.notifications.quiet_seconds = 3600; }, ""},
      {"blank label before command",
       [](Settings& s) {
         // A label of only whitespace counts as empty. The index is 1 because the defaults already
         // hold the terminal entry at 0.
         s.open_with.entries.push_back({"x", " \t", "", false, false});
       },
       "openWith.entries[1]: label must not be empty"},
      {"no command outside a terminal",
       [](Settings& s) {
         // A command of only spaces is empty too; the message names the entry by its label.
         s.open_with.entries.push_back({"x", "X", "  ", false, false});
       },
       "openWith.entries[1] (X): command must not be empty unless the entry runs in a terminal"},
      {"no command in a terminal",
       [](Settings& s) {
         // An entry that runs in a terminal may leave its command empty.
         s.open_with.entries.push_back({"x", "X", "", true, false});
       },
       ""},
      {"duplicate id",
       [](Settings& s) {
         // Empty ids are not compared as duplicates, so only the second "x" fails, at index 4
         // after the terminal entry and the three added before it.
         s.open_with.entries.push_back({"x", "A", "a", false, false});
         s.open_with.entries.push_back({"", "B", "b", false, false});
         s.open_with.entries.push_back({"", "C", "c", false, false});
         s.open_with.entries.push_back({"x", "D", "d", false, false});
       },
       R"(openWith.entries[4] (D): duplicate id "x")"},
      {"unknown emulator", [](Settings& s) { s.terminal.emulator = "iterm"; },
       R"(terminal.emulator must be "auto", "custom", or an emulator this platform supports, got "iterm")"},
      {"table emulator", [](Settings& s) { s.terminal.emulator = "kitty"; }, ""},
      {"custom without placeholder",
       [](Settings& s) {
         // A custom emulator needs the literal {command} placeholder in its command.
         s.terminal = {"custom", "xterm -e"};
       },
       "terminal.command must contain {command} where the command goes"},
      {"custom",
       [](Settings& s) {
         s.terminal = {"custom", "xterm -e {command}"};
       },
       ""},
  };
  // Each case starts from fresh Defaults so changes never accumulate, and SCOPED_TRACE labels any
  // failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Defaults();
    c.change(s);
    // A valid document gives an error whose message is empty.
    EXPECT_EQ(Validate(s).message(), c.want);
  }
}

TEST(ValidateTest, TildeWithoutHome) {
  // With HOME unset, a "~/" location cannot expand, and it gets its own message rather than the
  // not-absolute one.
  base::ScopedEnv home("HOME", std::nullopt);
  Settings s = Defaults();
  s.workstreams.location = "~/wt";
  EXPECT_EQ(Validate(s).message(), "workstreams.location cannot expand ~: $HOME is not defined");
}

TEST_F(StoreTest, SetRejectsAnInvalidDocumentAsAValidationError) {
  std::shared_ptr<Store> store = MustLoad();
  Settings next = Defaults();
  next.sessions.preview_lines = 0;
  base::Result<Settings> got = store->Set(next);
  ASSERT_FALSE(got.ok());
  // base::As yields nullptr when the error is not a ValidationError, which is how the test tells a
  // rejection from a write failure.
  const ValidationError* invalid = base::As<ValidationError>(got.error());
  ASSERT_NE(invalid, nullptr) << got.error();
  EXPECT_EQ(got.error().message(), "sessions.previewLines must be between 1 and 24, got 0");
  // One broken rule gives exactly one cause, and the top-level message repeats it.
  ASSERT_EQ(invalid->causes.size(), 1u);
  EXPECT_EQ(invalid->causes[0]->message, got.error().message());
  // A rejected Set leaves both memory and disk untouched; no file is created.
  EXPECT_EQ(store->Get(), Defaults());
  EXPECT_FALSE(fs::exists(path_));
}

// Set trims ids, labels, commands and the terminal command, and clears fixed on caller entries. It
// puts the fixed terminal entry first when absent and gives an entry with an empty id a generated
// "open-with-" id of 16 hex digits. Here two input entries become three.
TEST_F(StoreTest, SetNormalisesEntries) {
  std::shared_ptr<Store> store = MustLoad();
  Settings next = Defaults();
  next.open_with.entries = {
      {" code ", " VS Code ", " code . ", false, true},  // fixed is not the caller's to set
      {"", "Finder", "open .", false, false},
  };
  next.terminal = {"custom", "  xterm -e {command}  "};
  base::Result<Settings> got = store->Set(next);
  ASSERT_TRUE(got.ok()) << got.error();
  const std::vector<OpenWithEntry>& e = got->open_with.entries;
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], (OpenWithEntry{"terminal", "Terminal", "", true, true}));
  EXPECT_EQ(e[1], (OpenWithEntry{"code", "VS Code", "code .", false, false}));
  // The generated id is checked only by pattern, since its digits vary.
  EXPECT_THAT(e[2].id, MatchesRegex("open-with-[0-9a-f]{16}"));
  EXPECT_FALSE(e[2].fixed);
  EXPECT_EQ(got->terminal.command, "xterm -e {command}");
  // Get returns the normalised form, not the caller's input.
  EXPECT_EQ(store->Get(), *got) << "the stored form is what Get gives";

  // A "terminal" entry already in the list keeps its place and its own fields.
  next.open_with.entries = {{"a", "A", "a", false, false},
                            {" terminal ", "My shell", "zsh", false, false}};
  // " terminal " trims to "terminal", so no entry is prepended. The entry stays at index 1 with
  // its own label, command and in-terminal flag, and only fixed is forced to true.
  got = store->Set(next);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->open_with.entries.size(), 2u);
  EXPECT_EQ(got->open_with.entries[1], (OpenWithEntry{"terminal", "My shell", "zsh", false, true}));
}

// A failed write: settings keep the old document in force, a log level
// stays in memory and reaches the file once it can, with the document then
// in force.
TEST_F(StoreTest, FailedWritesKeepTheOldSettingsAndTheNewLevel) {
  // Writes the level "warn" first, so the file on disk holds the pre-failure document.
  std::shared_ptr<Store> store = MustLoad();
  ASSERT_FALSE(store->SetLogLevel("warn"));
  Settings before = store->Get();
  // A folder where the file should be makes every write fail.
  ASSERT_FALSE(base::RemoveAll(path_));
  ASSERT_FALSE(base::MkdirAll(path_, 0700));

  Settings next = Defaults();
  next.sessions.preview_lines = 5;
  // A failed document write returns a plain error, keeps the old settings in force, and leaves
  // nothing pending.
  base::Result<Settings> got = store->Set(next);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(base::As<ValidationError>(got.error()), nullptr)
      << "a write failure is not a rejection";
  EXPECT_EQ(store->Get(), before);
  EXPECT_FALSE(store->Unsaved()) << "a refused document is nothing to save later";

  // SetLogLevel reports the write error but keeps "debug" in memory and marks it unsaved.
  EXPECT_TRUE(store->SetLogLevel("debug"));
  EXPECT_EQ(store->LogLevel(), "debug") << "the new level was rolled back";
  EXPECT_TRUE(store->Unsaved());
  // The refused document must not clear the pending level.
  EXPECT_TRUE(store->Set(next).error()) << "the document is refused again";
  EXPECT_TRUE(store->Unsaved()) << "a failed document write forgot the level";
  // Flush tries the pending write again and still fails while the directory is there.
  EXPECT_TRUE(store->Flush());

  ASSERT_FALSE(base::RemoveAll(path_));
  // With the directory gone, Flush succeeds and clears Unsaved. A fresh load then sees the kept
  // level together with the old settings, not the refused ones.
  EXPECT_FALSE(store->Flush());
  EXPECT_FALSE(store->Unsaved());
  std::shared_ptr<Store> again = MustLoad();
  EXPECT_EQ(again->LogLevel(), "debug");
  EXPECT_EQ(again->Get(), before);
  // A Flush with nothing pending returns no error.
  EXPECT_FALSE(store->Flush()) << "nothing left to write";
}

// RetrySaves writes a kept level on its own once writes work again, and
// stops with its context.
TEST_F(StoreTest, AKeptLevelIsWrittenOnItsOwnOnceWritesWork) {
  std::shared_ptr<Store> store = MustLoad();
  // A directory at the path makes the background retries fail until the test removes it.
  ASSERT_FALSE(base::MkdirAll(path_, 0700));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // RetrySaves runs on its own thread with short timings so the test finishes quickly.
  std::jthread retries([&, ctx = ctx] {
    store->RetrySaves(ctx, std::chrono::milliseconds(5), std::chrono::milliseconds(20));
  });
  EXPECT_TRUE(store->SetLogLevel("debug"));
  // Let a few tries fail first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(store->Unsaved());
  // Removing the directory lets the next retry succeed; WaitUntil polls until Unsaved clears.
  ASSERT_FALSE(base::RemoveAll(path_));
  EXPECT_TRUE(base::WaitUntil([&] { return !store->Unsaved(); }));
  EXPECT_EQ(MustLoad()->LogLevel(), "debug");
  // RetrySaves stops only through its context, so cancel must come before join or the join would
  // block.
  cancel();
  retries.join();
}

// Readers never wait for the disk: a write held at the gate holds up no Get.
TEST_F(StoreTest, AHeldWriteHoldsUpNoReader) {
  // One row per kind of write, each run against a fresh store.
  const struct {
    const char* fault;
    std::function<base::Error(Store&)> write;
  } rows[] = {
      {"a document write held readers", [](Store& s) { return s.Set(Defaults()).error(); }},
      {"a level write held readers", [](Store& s) { return s.SetLogLevel("debug"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    std::shared_ptr<Store> store = MustLoad();
    base::Event entered, open;
    // The installed gate parks every write inside the disk step until open is set. SetWriteGate
    // returns the previous gate, which is restored at the end so later tests write normally.
    persist::WriteGate before = persist::SetWriteGate([&](const persist::WriteFunc& write) {
      entered.Set();
      (void)open.WaitFor(base::Background(), std::chrono::seconds(20));
      return write();
    });
    std::future<base::Error> held =
        std::async(std::launch::async, [&] { return row.write(*store); });
    // Waits until the write is really parked inside the gate before starting the reader.
    ASSERT_TRUE(entered.WaitFor(base::Background(), std::chrono::seconds(20)));
    std::future<void> read = std::async(std::launch::async, [&] {
      (void)store->Get();
      (void)store->LogLevel();
    });
    // The reader must finish while the write is still held, so Get and LogLevel cannot be waiting
    // on the disk write.
    EXPECT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    open.Set();
    // Once released, the held write completes without error.
    EXPECT_FALSE(held.get());
    (void)persist::SetWriteGate(before);
  }
}

TEST_F(StoreTest, SchemaOneMigratesTheOldRefreshDefault) {
  const struct {
    int version;
    double stored;
    double want;
  } cases[] = {{1, 5, 0.5}, {1, 4, 4}, {2, 5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "schema " << c.version << " with " << c.stored);
    // Each case overwrites the same file, so every load reads only that case's document.
    StoredFile([&](base::Json& s) { s["providers"]["refreshIntervalSec"] = c.stored; }, c.version);
    std::shared_ptr<Store> store = MustLoad();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Get().providers.refresh_interval_sec, c.want);
  }
  // The migrated document reaches the disk, as schema 2, with the next write.
  StoredFile([](base::Json& s) { s["providers"]["refreshIntervalSec"] = 5; }, 1);
  // Setting the level writes the whole document, which carries the migration to disk.
  ASSERT_FALSE(MustLoad()->SetLogLevel("info"));
  base::Result<base::Json> written = base::ParseJson(base::ReadFile(path_).value_or(""));
  ASSERT_TRUE(written.ok());
  // DumpJson without an indent is compact, so these strings are exact.
  EXPECT_EQ(base::DumpJson((*written)["schemaVersion"]), "2");
  EXPECT_EQ(base::DumpJson((*written)["settings"]["providers"]), R"({"refreshIntervalSec":0.5})");
}

// Only message prefixes are compared, because the parser's own text follows them. A missing
// schemaVersion reads as 0. Record-level faults get "parsing <path>", and faults in settings get
// "parsing settings in <path>".
TEST_F(StoreTest, LoadFailures) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"future schema", R"({"schemaVersion": 3, "settings": {}})",
       path_ + ": unsupported schema version 3 (expected 1 or 2); a future Tessavine version may "
               "have written this file"},
      {"no schema", R"({"settings": {}})",
       path_ + ": unsupported schema version 0 (expected 1 or 2); a future Tessavine version may "
               "have written this file"},
      {"not JSON", "{", "parsing " + path_ + ": "},
      {"trailing text", R"({"schemaVersion": 2} x)", "parsing " + path_ + ": "},
      {"record of wrong shape", R"({"schemaVersion": "2"})", "parsing " + path_ + ": "},
      {"settings of wrong shape",
       R"({"schemaVersion": 2, "settings": {"sessions": {"previewLines": "many"}}})",
       "parsing settings in " + path_ + ": "},
      {"settings not an object", R"({"schemaVersion": 2, "settings": []})",
       "parsing settings in " + path_ + ": "},
      {"a number no double holds is the settings' fault",
       R"({"schemaVersion": 2, "settings": {"sessions": {"previewLines": 1e309}}})",
       "parsing settings in " + path_ + ": "},
      {"but the record's own when it lies outside them",
       R"({"schemaVersion": 1e309, "settings": {"sessions": {"previewLines": 1e309}}})",
       "parsing " + path_ + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.text);
    base::Result<std::shared_ptr<Store>> store = Load(path_);
    ASSERT_FALSE(store.ok());
    EXPECT_THAT(store.error().message(), ::testing::StartsWith(c.want));
  }
  // A directory at the path fails on reading, before any parsing.
  ASSERT_FALSE(base::RemoveAll(path_));
  ASSERT_FALSE(base::MkdirAll(path_, 0700));
  EXPECT_THAT(Load(path_).error().message(),
              ::testing::StartsWith("reading settings file " + path_ + ": "));
}

TEST_F(StoreTest, LoadRepairsInvalidStoredSettings) {
  {
    SCOPED_TRACE("an unknown emulator falls back to auto alone");
    // An unknown emulator resets only the terminal preference to its default; other stored values
    // such as 7 preview lines survive.
    StoredFile(
        [](base::Json& s) {
          s["terminal"]["emulator"] = "iterm";
          s["sessions"]["previewLines"] = 7;
        },
        2, "debug");
    Settings got = MustLoad()->Get();
    EXPECT_EQ(got.terminal, terminal::Preference{});
    EXPECT_EQ(got.sessions.preview_lines, 7);
  }
  {
    SCOPED_TRACE("an invalid document falls back to the defaults, keeping the level");
    // Any other broken rule discards the whole document for Defaults, but Load still succeeds and
    // the stored level is kept.
    StoredFile(
        [](base::Json& s) {
          s["projects"]["sidebarSort"] = "date";
          s["sessions"]["previewLines"] = 7;
        },
        2, "debug");
    std::shared_ptr<Store> store = MustLoad();
    EXPECT_EQ(store->Get(), Defaults());
    EXPECT_EQ(store->LogLevel(), "debug");
  }
  {
    SCOPED_TRACE("a line count beyond 32 bits is out of range, not undecodable");
    // 5000000000 decodes and then fails the range rule, so Load falls back to the defaults instead
    // of failing.
    StoredFile([](base::Json& s) { s["sessions"]["previewLines"] = int64_t{5000000000}; }, 2,
               "debug");
    std::shared_ptr<Store> store = MustLoad();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Get(), Defaults());
    EXPECT_EQ(store->LogLevel(), "debug");
  }
  {
    SCOPED_TRACE("a stored list without the terminal entry gets it back");
    // An entry with no inTerminal or fixed keys decodes both as false.
    StoredFile([](base::Json& s) {
      s["openWith"]["entries"] =
          base::Json::array({{{"id", "x"}, {"label", "X"}, {"command", "x"}}});
    });
    std::string before = base::ReadFile(path_).value_or("");
    std::vector<OpenWithEntry> entries = MustLoad()->Get().open_with.entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "terminal");
    EXPECT_EQ(entries[1], (OpenWithEntry{"x", "X", "x", false, false}));
    // The terminal entry is added only in memory; the file stays byte-identical.
    EXPECT_EQ(base::ReadFile(path_).value_or(""), before) << "loading must not rewrite the file";
  }
}

TEST_F(StoreTest, MissingKeysKeepTheirDefaults) {
  // Only the given key overrides its default, and the unknown "extra" key is ignored.
  WriteFile(R"({"schemaVersion": 2, "settings": {"sessions": {"previewLines": 3}, "extra": 1}})");
  Settings want = Defaults();
  want.sessions.preview_lines = 3;
  EXPECT_EQ(MustLoad()->Get(), want);
}

TEST(DefaultPathTest, EnvironmentWinsOverTheDataDirectory) {
  // HOME and XDG_DATA_HOME are unset so that only the variables set below decide the result.
  base::ScopedEnv home("HOME", std::nullopt);
  base::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  {
    base::ScopedEnv file("TESSAVINE_SETTINGS_FILE", "/elsewhere/s.json");
    EXPECT_EQ(DefaultPath().value_or(""), "/elsewhere/s.json");
  }
  // An empty override counts as unset, and with no home or data folder DefaultPath returns an
  // error.
  base::ScopedEnv file("TESSAVINE_SETTINGS_FILE", "");
  EXPECT_FALSE(DefaultPath().ok()) << "no home folder and no override";
  base::ScopedEnv data("XDG_DATA_HOME", "/data");
  EXPECT_EQ(DefaultPath().value_or(""), "/data/tessavine/settings.json");
}

TEST(DurationsTest, SecondsTruncateToNanoseconds) {
  ProvidersSettings p;
  EXPECT_EQ(p.RefreshInterval(), std::chrono::milliseconds(500));
  p.refresh_interval_sec = 1.0000000015;
  // 1.0000000015 s is 1000000001.5 ns; the half nanosecond is truncated, not rounded up.
  EXPECT_EQ(p.RefreshInterval().count(), 1000000001);
  NotificationsSettings n;
  EXPECT_EQ(n.QuietPeriod(), std::chrono::seconds(8));
}

TEST(ValidNotifyStyleTest, ExactNames) {
  for (const char* ok : {"none", "in-app", "native", "both"}) EXPECT_TRUE(ValidNotifyStyle(ok));
  // Matching is exact: case, spacing and hyphen all matter.
  for (const char* bad : {"", "Both", "inapp", " native"}) EXPECT_FALSE(ValidNotifyStyle(bad));
}

// Every Set writes the same value to preview lines and quiet seconds, and values 1 to 24 keep both
// rules valid. A reader seeing unequal values that are not the default pair 20 and 8 saw fields
// from two different writes.
TEST_F(StoreTest, ReadersSeeWholeDocuments) {
  std::shared_ptr<Store> store = MustLoad();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!stop) {
      Settings s = store->Get();
      // Every write sets both fields to the same number; the defaults are 20 and 8.
      int lines = s.sessions.preview_lines;
      int quiet = static_cast<int>(s.notifications.quiet_seconds);
      if (lines != quiet && !(lines == 20 && quiet == 8)) ++torn;
    }
  });
  Settings next = Defaults();
  for (int i = 1; i <= 24; ++i) {
    next.sessions.preview_lines = i;
    next.notifications.quiet_seconds = i;
    EXPECT_TRUE(store->Set(next).ok());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tv::settings
