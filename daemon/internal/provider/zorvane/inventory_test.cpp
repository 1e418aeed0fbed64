// The inventory pass against a scripted tool: adoption, ended foreground
// sessions, settings drift, and passes beside sampling and lifecycle work.

#include "provider/zorvane/inventory.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/testing.h"
#include "provider/reconciler.h"
#include "provider/zorvane/zorvane_testing.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace tv::provider::zorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using store::testing::MakeProject;
using store::testing::MakeWorkstream;
using testing::MakeContainer;
using testing::MakeRecord;
using testing::ProviderPeer;
using testing::StubCLI;

// Parses text that must be valid JSON; every call in this file passes literal JSON, so the
// unwrapped result always holds a value.
base::RawJson Raw(std::string_view text) { return base::RawJson::FromText(text).value(); }

// Builds today's resolved configuration from text, each option marked as coming from "global"; an
// empty text becomes an empty RawJson rather than JSON null, so the cases can tell "empty now"
// from "null now".
sandboxschema::EffectiveConfig Current(const std::map<std::string, std::string>& values) {
  sandboxschema::EffectiveConfig config;
  for (const auto& [name, text] : values) {
    config.options[name] = sandboxschema::ConfigOption{
        .value = text.empty() ? base::RawJson() : Raw(text), .source = "global"};
  }
  return config;
}

// FolderCLI lists per folder and answers tools and config from its fields;
// everything is guarded, for the passes that run beside other work.
class FolderCLI : public StubCLI {
 public:
  // Each call is counted before any scripted error is returned, so failed listings show in
  // listed_dirs too. A scripted error for the folder wins over its scripted containers, and a
  // folder nothing was scripted for lists no containers instead of failing.
  base::Result<std::vector<Container>> ListSessions(const base::Context&,
                                                    const std::string& dir) override {
    std::lock_guard lock(mu);
    ++listed_dirs[dir];
    if (auto e = dir_err.find(dir); e != dir_err.end()) return e->second;
    auto it = by_dir.find(dir);
    return it != by_dir.end() ? it->second : std::vector<Container>{};
  }
  // Forwards to ListSessions so both kinds of listing share the same script and the same
  // per-folder count.
  base::Result<std::vector<Container>> ListAllSessions(const base::Context& ctx,
                                                       const std::string& dir) override {
    return ListSessions(ctx, dir);
  }
  // Counted even when it fails, which lets a test tell a failed tool listing from one that was
  // never asked or was asked twice in a pass.
  base::Result<std::vector<Tool>> Tools(const base::Context&) override {
    std::lock_guard lock(mu);
    ++tool_listings;
    if (tools_err) return tools_err;
    return tools;
  }
  base::Result<ResolvedConfig> Config(const base::Context&, const std::string&,
                                      const std::string&,
                                      const std::vector<std::string>&) override {
    // The hook is copied under mu and run with mu released, so it may call back into the provider
    // or the script without the stub's own lock held.
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      ++judgements;
      hook = on_config;
    }
    if (hook) hook();
    // The answer is read after the hook has run, so a hook that changes config or config_err
    // changes this same call's answer.
    std::lock_guard lock(mu);
    if (config_err) return config_err;
    return config;
  }

  // Guards every field below, since passes, samples and the test thread read and write them from
  // different threads.
  std::mutex mu;
  // Containers scripted per folder, keyed by the exact folder string the provider asks for.
  std::map<std::string, std::vector<Container>> by_dir;
  std::map<std::string, base::Error> dir_err;
  // How many times each folder was listed; the listing tests read it to check that a shared folder
  // is listed once a pass.
  std::map<std::string, int> listed_dirs;
  std::vector<Tool> tools;
  base::Error tools_err;
  int tool_listings = 0;
  // Returned by every Config call; valid false in it lets a test script an answer that cannot
  // settle a session.
  ResolvedConfig config;
  base::Error config_err;
  // Runs inside each Config call; the drift test uses it to change records part-way through a
  // pass.
  std::function<void()> on_config;
  // How many Config calls were made, that is, how many sessions a pass judged.
  int judgements = 0;
};

// Changes is atomic because Watch tells the sink from its own thread while the test polls the
// count.
class CountingSink : public Sink {
 public:
  void Changed() override { ++changes; }
  std::atomic<int> changes{0};
};

class InventoryTest : public testing::ProviderTest {
 protected:
  InventoryTest() {
    // The scripted CLI is put in place before any Load, so every provider the test loads talks to
    // it.
    cli_ = scripted_;
    // Creates the project, second project and copy folders so the paths used by projects and
    // workstreams name real folders.
    for (const std::string& d : {proj_, other_, copy_}) fs::create_directories(d);
  }

  // A store is attached only when loading succeeded; callers still check the pointer, which stays
  // null on failure.
  std::unique_ptr<Provider> LoadWithStore(std::vector<domain::Project> projects) {
    std::unique_ptr<Provider> p = Load();
    if (p) p->SetStore(store::New(std::move(projects), nullptr));
    return p;
  }
  std::unique_ptr<Provider> LoadOne() { return LoadWithStore({MakeProject("p1", proj_)}); }

  // Replaces what dir lists; taken under the stub's lock because passes may be listing from other
  // threads at the time.
  void List(const std::string& dir, std::vector<Container> containers) {
    std::lock_guard lock(scripted_->mu);
    scripted_->by_dir[dir] = std::move(containers);
  }
  // Switches a scripted listing failure for dir on or off; switching it off makes the folder list
  // its scripted containers again.
  void FailList(const std::string& dir, bool fail) {
    std::lock_guard lock(scripted_->mu);
    if (fail) {
      scripted_->dir_err[dir] = base::Error::New("zorvane ps --json: exit status 1");
    } else {
      scripted_->dir_err.erase(dir);
    }
  }

  // Writes a record straight into the provider's bridges under their lock, keyed by the record's
  // container name, as a sample or registration would.
  static void Put(Provider& p, const BridgeRecord& r) {
    ProviderPeer peer(p);
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().SetRecord(r.container.name, r);
  }
  static std::optional<BridgeRecord> Get(Provider& p, const std::string& id) {
    ProviderPeer peer(p);
    return peer.BridgeRecordFor(id);
  }
  // Returns a copy taken under the bridges' lock, so the caller can compare it without holding
  // that lock.
  static std::map<std::string, std::vector<std::string>> Outdated(Provider& p) {
    ProviderPeer peer(p);
    std::lock_guard lock(peer.bridges().mu);
    return peer.bridges().outdated;
  }
  static void SetOutdated(Provider& p, std::map<std::string, std::vector<std::string>> m) {
    ProviderPeer peer(p);
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().outdated = std::move(m);
  }

  // Hand is a running container started with the tool by hand in dir.
  static Container Hand(const std::string& name, const std::string& dir, bool background = true,
                        const std::string& tool = "claude") {
    // A session name of "mine" does not begin "tv-", so MayBeCLISession treats the container as
    // one started by hand.
    Container c = MakeContainer(name, dir, tool);
    c.session_name = "mine";
    c.background = background;
    return c;
  }

  // Kept as a shared pointer so the test still reaches the script after the base fixture holds it
  // as cli_.
  std::shared_ptr<FolderCLI> scripted_ = std::make_shared<FolderCLI>();
  const std::string proj_ = (dir_.path() / "proj").string();
  const std::string other_ = (dir_.path() / "other").string();
  // A sibling of proj_ rather than a folder inside it, so it is listed as a folder of its own.
  const std::string copy_ = (dir_.path() / "proj-copy").string();
};

// --- Names and comparisons ------------------------------------------------------

TEST(ParseSessionNameTest, ReadsTheNameAfterTheTwelveCharacters) {
  struct Case {
    const char* why;
    std::string name, tool, want;
  };
  // The name is the prefix "zorvane-" tool "-", then exactly twelve characters, then "-" and the
  // session; in the thirteen-character case the character after the twelve is 'c', not '-', so
  // nothing is read.
  const Case cases[] = {
      {"a session of ours", "zorvane-claude-0123456789ab-tv-5", "claude", "tv-5"},
      {"a name with dashes", "zorvane-codex-0123456789ab-my-task", "codex", "my-task"},
      {"a trailing dash", "zorvane-claude-0123456789ab-", "claude", ""},
      {"nothing after the twelve characters", "zorvane-claude-0123456789ab", "claude", ""},
      {"no dash after the twelve characters", "zorvane-claude-0123456789abc-x", "claude", ""},
      {"another tool's prefix", "zorvane-codex-0123456789ab-x", "claude", ""},
      {"not a tool container", "other-claude-0123456789ab-x", "claude", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseSessionName(c.name, c.tool), c.want);
  }
}

TEST(AdoptionDueTest, UnrecordedByNameAndToolRecordedOnlyWhenEnded) {
  auto named = [](const std::string& name, const std::string& session, const std::string& status,
                  const std::string& tool = "claude") {
    Container c = MakeContainer(name, "/w", tool);
    c.session_name = session;
    c.status = status;
    return c;
  };
  // A record left in its initial state counts as a live session, so a container with it is never
  // due.
  BridgeRecord live = MakeRecord("x");
  BridgeRecord done = MakeRecord("x");
  done.state = domain::kStateDone;
  BridgeRecord failed = MakeRecord("x");
  failed.state = domain::kStateError;
  const std::vector<std::string> tools = {"claude", "codex"};
  struct Case {
    const char* why;
    Container c;
    std::optional<BridgeRecord> record;
    std::vector<std::string> tools;
    bool want;
  };
  // An unrecorded container is due only if it runs, its session name does not begin "tv-" and its
  // profile is among the tool names; "tv" alone lacks the dash and so passes.
  const Case cases[] = {
      {"started by hand", named("zorvane-claude-0123456789ab-work", "", "running"), {}, tools,
       true},
      {"our own session, name parsed", named("zorvane-claude-0123456789ab-tv-5", "", "running"),
       {}, tools, false},
      {"our own session, name reported", named("c", "tv-1234", "running"), {}, tools, false},
      {"a short name never is ours", named("c", "tv", "running"), {}, tools, true},
      {"empty session name", named("zorvane-claude-0123456789ab-", "", "running"), {}, tools,
       true},
      {"a profile the tool does not list", named("c", "mine", "running", "gemini"), {}, tools,
       false},
      {"no tool names", named("c", "mine", "running"), {}, {}, false},
      {"not running", named("c", "mine", "exited"), {}, tools, false},
      {"recorded and live", named("c", "mine", "running"), live, tools, false},
      {"recorded, ended, running again", named("c", "tv-1", "running", "gemini"), done, {}, true},
      {"recorded, failed, running again", named("c", "mine", "running"), failed, tools, true},
      {"recorded, ended, still stopped", named("c", "mine", "exited"), done, tools, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // AdoptionDue takes a record even when there is none, so an empty record stands in and
    // recorded says whether it means anything.
    EXPECT_EQ(AdoptionDue(c.c, c.record.value_or(BridgeRecord{}), c.record.has_value(), c.tools),
              c.want);
  }
}

TEST(ChangedOptionsTest, ReportsOnlyRealDifferencesSorted) {
  using Options = std::map<std::string, base::RawJson>;
  struct Case {
    const char* why;
    Options running;
    std::map<std::string, std::string> current;  // "" marks an empty value
    std::vector<std::string> want;
  };
  // Differences come out sorted by name; an option on one side only, or empty or null on either
  // side, never counts.
  const Case cases[] = {
      {"equal values", {{"ports", Raw("[\"8080\"]")}}, {{"ports", "[\"8080\"]"}}, {}},
      {"sorted by byte order",
       {{"ports", Raw("[\"1\"]")}, {"allow_domains", Raw("[\"a\"]")}, {"features", Raw("[]")}},
       {{"ports", "[\"2\"]"}, {"allow_domains", "[\"b\"]"}, {"features", "[\"node\"]"}},
       {"allow_domains", "features", "ports"}},
      {"only in the running container", {{"ports", Raw("[\"1\"]")}}, {}, {}},
      {"only in the current config", {}, {{"ports", "[\"1\"]"}}, {}},
      {"null while running", {{"ports", Raw("null")}}, {{"ports", "[\"1\"]"}}, {}},
      {"empty while running", {{"ports", base::RawJson()}}, {{"ports", "[\"1\"]"}}, {}},
      {"null now", {{"ports", Raw("[\"1\"]")}}, {{"ports", "null"}}, {}},
      {"empty now", {{"ports", Raw("[\"1\"]")}}, {{"ports", ""}}, {}},
      {"white space between tokens",
       {{"host_config", Raw("{\"a\":[1,2]}")}}, {{"host_config", " { \"a\" : [ 1,\n2 ] } "}}, {}},
      {"white space inside a string counts",
       {{"host_config", Raw("\"a b\"")}}, {{"host_config", "\"ab\""}}, {"host_config"}},
      {"domains ignored while both allow all network",
       {{"allow_all_network", Raw("true")}, {"allow_domains", Raw("[\"a\"]")}},
       {{"allow_all_network", "true"}, {"allow_domains", "[\"b\"]"}}, {}},
      {"domains count when the container restricts",
       {{"allow_all_network", Raw("false")}, {"allow_domains", Raw("[\"a\"]")}},
       {{"allow_all_network", "true"}, {"allow_domains", "[\"b\"]"}},
       {"allow_all_network", "allow_domains"}},
      {"domains count when today's config restricts",
       {{"allow_all_network", Raw("true")}, {"allow_domains", Raw("[\"a\"]")}},
       {{"allow_all_network", "false"}, {"allow_domains", "[\"b\"]"}},
       {"allow_all_network", "allow_domains"}},
      {"domains count when no side says",
       {{"allow_domains", Raw("[\"a\"]")}}, {{"allow_domains", "[\"b\"]"}}, {"allow_domains"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ChangedOptions(c.running, Current(c.current)), c.want);
  }
}

TEST(SameJSONTest, CompactsWithoutReordering) {
  struct Case {
    const char* why;
    std::string a, b;
    bool want;
  };
  // Member order is kept, so reordered objects differ; two texts that are not JSON compare equal
  // to each other but never to valid JSON.
  const Case cases[] = {
      {"space between tokens", "[1, 2]", " [1,2]\n", true},
      {"escaped quote inside a string", R"(["a\" b"])", R"([ "a\" b" ])", true},
      {"member order counts", R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {"two invalid values", "{", "[", true},
      {"invalid against valid", "{", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SameJSON(c.a, c.b), c.want);
  }
  EXPECT_TRUE(IsNull(base::RawJson()));
  EXPECT_TRUE(IsNull(Raw("null")));
  EXPECT_FALSE(IsNull(Raw("[]")));
  // An empty option ID means the default profile, which these checks pin to "claude".
  EXPECT_EQ(RestartTool(""), "claude");
  EXPECT_EQ(RestartTool("codex"), "codex");
}

// --- Listing ------------------------------------------------------------------------

TEST_F(InventoryTest, InventoryDirsAreThePathThenDistinctCopyFolders) {
  // Only copy-strategy workstreams add folders: "tree" has no copy strategy, "empty" has no path,
  // "same" is proj_ with a trailing slash, and the repeated copy adds nothing, leaving proj_ then
  // copy_.
  domain::Workstream copy = MakeWorkstream("w1", "copy", copy_);
  copy.strategy_id = "copy";
  domain::Workstream same = MakeWorkstream("w2", "same", proj_ + "/");
  same.strategy_id = "copy";
  domain::Workstream tree = MakeWorkstream("w3", "tree", other_);
  domain::Workstream empty = MakeWorkstream("w4", "empty", "");
  empty.strategy_id = "copy";
  EXPECT_THAT(InventoryDirs(MakeProject("p", proj_, {copy, same, tree, empty, copy})),
              ElementsAre(proj_, copy_));
}

TEST_F(InventoryTest, ListsEachFolderOncePerPassAndKeepsWhatOtherFoldersFound) {
  domain::Workstream copy = MakeWorkstream("w1", "copy", copy_);
  copy.strategy_id = "copy";
  domain::Workstream shared = MakeWorkstream("w2", "shared", proj_);
  shared.strategy_id = "copy";
  // p1's copy fails to list; p2's copy is p1's folder.
  std::unique_ptr<Provider> p =
      LoadWithStore({MakeProject("p1", proj_, {copy}), MakeProject("p2", other_, {shared})});
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // A record is put in place so that "known" has a guard whose generation the pass can read.
  Put(*p, MakeRecord("known", proj_));
  // "a" is listed twice in one folder; the project's listing keeps it once, in first-seen order.
  List(proj_, {MakeContainer("a", proj_), MakeContainer("a", proj_), MakeContainer("b", proj_)});
  FailList(copy_, true);
  {
    std::lock_guard lock(peer.bridges().mu);
    // A generation of 7 set before the listing must reappear in the inventory, showing generations
    // are taken before any folder is listed.
    peer.bridges().Guard("known")->generation = 7;
  }

  const Inventory inv = peer.ListInventory(ctx_);
  ASSERT_EQ(inv.listings.size(), 2u);
  EXPECT_EQ(inv.projects.size(), 2u);
  std::vector<std::string> names;
  for (const Container& c : inv.listings[0].containers) names.push_back(c.name);
  EXPECT_THAT(names, ElementsAre("a", "b")) << "a name at most once";
  // The copy folder's failed listing marks p1's listing with an error while p1 keeps what its own
  // path listed.
  EXPECT_TRUE(inv.listings[0].err) << "the copy's listing failed";
  EXPECT_FALSE(inv.listings[1].err);
  // p2's copy workstream is p1's folder; it is listed once but p2 still gets both containers from
  // that one listing.
  EXPECT_EQ(inv.listings[1].containers.size(), 2u);
  EXPECT_EQ(inv.generations.at("known"), 7u);
  std::lock_guard lock(scripted_->mu);
  EXPECT_EQ(scripted_->listed_dirs[proj_], 1) << "a folder two projects share is listed once";
  EXPECT_EQ(scripted_->listed_dirs[other_], 1);
  EXPECT_EQ(scripted_->listed_dirs[copy_], 1);
}

TEST_F(InventoryTest, WithoutAStoreAPassListsNothing) {
  std::unique_ptr<Provider> p = Load();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // With no store there are no projects, so the pass reports no change without listing a folder or
  // asking for tools.
  EXPECT_FALSE(peer.CheckInventory(ctx_));
  std::lock_guard lock(scripted_->mu);
  EXPECT_TRUE(scripted_->listed_dirs.empty());
  EXPECT_EQ(scripted_->tool_listings, 0);
}

// --- Adoption -------------------------------------------------------------------------

TEST_F(InventoryTest, AdoptsContainersStartedByHand) {
  std::unique_ptr<Provider> p = LoadOne();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // Two profiles are listed, so "gemini" is not one the tool knows and its container is skipped.
  scripted_->tools = {{.name = "claude", .label = "Claude"}, {.name = "codex", .label = "Codex"}};
  Container ours = Hand("ours", proj_);
  // A "tv-" session name marks a session this daemon started, which adoption leaves alone.
  ours.session_name = "tv-0123";
  List(proj_, {Hand("bg", proj_), Hand("fg", proj_, false), ours,
               Hand("gem", proj_, true, "gemini"), Hand("away", other_)});

  EXPECT_TRUE(peer.CheckInventory(ctx_));
  std::optional<BridgeRecord> bg = Get(*p, "bg");
  ASSERT_TRUE(bg);
  // An adopted session starts with an empty state, as a live one, and the stored container is the
  // listed one unchanged.
  EXPECT_TRUE(bg->state.empty());
  EXPECT_FALSE(bg->foreground);
  EXPECT_EQ(bg->container, Hand("bg", proj_));
  std::optional<BridgeRecord> fg = Get(*p, "fg");
  ASSERT_TRUE(fg);
  EXPECT_TRUE(fg->foreground);
  EXPECT_TRUE(fg->TakeOver());
  EXPECT_FALSE(Get(*p, "ours")) << "a session this daemon started";
  EXPECT_FALSE(Get(*p, "gem")) << "a profile the tool does not list";
  EXPECT_FALSE(Get(*p, "away")) << "no project owns its folder";
  // The foreground container is recorded but gets no bridge, so one start is made for the two
  // adopted sessions.
  EXPECT_EQ(runtime_->starts, 1) << "only the background container gets a bridge";
  EXPECT_TRUE(peer.bridges().GuardFor("bg")->attached_at.IsZero()) << "no start-up window";
  {
    std::lock_guard lock(scripted_->mu);
    EXPECT_EQ(scripted_->tool_listings, 1) << "tools are listed once a pass";
  }
  // Saved: a provider loaded from the file sees both.
  std::unique_ptr<Provider> again = Load();
  ASSERT_TRUE(again);
  EXPECT_TRUE(Get(*again, "bg"));
  EXPECT_TRUE(Get(*again, "fg"));

  // Without a container that may be a new session the tools are not asked.
  List(proj_, {Hand("bg", proj_), Hand("fg", proj_, false), ours});
  EXPECT_FALSE(peer.CheckInventory(ctx_)) << "nothing new";
  std::lock_guard lock(scripted_->mu);
  EXPECT_EQ(scripted_->tool_listings, 1);
}

TEST_F(InventoryTest, WithoutListedProfilesOnlyClaudeIsAdopted) {
  std::unique_ptr<Provider> p = LoadOne();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // No tools are scripted, so the listing is empty and only the "claude" profile is taken as
  // known.
  List(proj_, {Hand("c", proj_), Hand("x", proj_, true, "codex")});
  EXPECT_TRUE(peer.CheckInventory(ctx_));
  EXPECT_TRUE(Get(*p, "c"));
  EXPECT_FALSE(Get(*p, "x"));
}

TEST_F(InventoryTest, FailedToolListingAdoptsNoNewContainerButRevivesEndedOnes) {
  std::unique_ptr<Provider> p = LoadOne();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  scripted_->tools_err = base::Error::New("zorvane tools list: exit status 1");
  BridgeRecord ended = MakeRecord("old", proj_);
  ended.state = domain::kStateDone;
  Put(*p, ended);
  // "new" and "newer" need the tool listing and are skipped when it fails; "old" has an ended
  // record, which needs no tool check and is revived.
  List(proj_, {Hand("new", proj_), Hand("newer", proj_), MakeContainer("old", proj_)});
  EXPECT_TRUE(peer.CheckInventory(ctx_));
  EXPECT_FALSE(Get(*p, "new"));
  EXPECT_FALSE(Get(*p, "newer"));
  EXPECT_TRUE(Get(*p, "old")->state.empty());
  std::lock_guard lock(scripted_->mu);
  // Two candidates in one pass still lead to a single tool listing, even after it failed.
  EXPECT_EQ(scripted_->tool_listings, 1) << "a failed listing is not retried in the pass";
}

TEST_F(InventoryTest, RevivedSessionKeepsItsTitleAndLosesItsLaunchConfig) {
  std::unique_ptr<Provider> p = LoadOne();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  BridgeRecord ended = MakeRecord("s", proj_);
  ended.state = domain::kStateError;
  ended.error = "it broke";
  ended.last_title = "Fixing the parser";
  ended.sock = "/old.sock";
  Put(*p, ended);
  // A launch config is stored so the test can see that reviving the session drops it.
  ASSERT_FALSE(peer.store()->SetLaunchConfig(
      "p1", "s", {.provider_id = "zorvane", .option_id = "claude", .config = Raw("{}")}));
  Container again = MakeContainer("s", proj_);
  again.background = false;
  List(proj_, {again});

  EXPECT_TRUE(peer.CheckInventory(ctx_));
  std::optional<BridgeRecord> r = Get(*p, "s");
  ASSERT_TRUE(r);
  // The revived record is the listed container, marked foreground, with only the last title
  // carried over from the ended one.
  BridgeRecord want;
  want.container = again;
  want.foreground = true;
  want.last_title = ended.last_title;
  EXPECT_EQ(*r, want) << "state, error and socket are gone";
  // The title the session showed before it ended is still what the session reports.
  EXPECT_EQ(BridgeSession(*r).title, "Fixing the parser");
  EXPECT_FALSE(peer.store()->LaunchConfig("s"));
}

TEST_F(InventoryTest, FailedAttachBringsTheEarlierStateBack) {
  std::unique_ptr<Provider> p = LoadOne();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // Every bridge start now fails, so each attach in this pass fails and must be rolled back.
  runtime_->start_err = base::Error::New("bridge did not start");
  BridgeRecord ended = MakeRecord("old", proj_);
  ended.state = domain::kStateStopped;
  ended.last_title = "kept";
  Put(*p, ended);
  ASSERT_FALSE(peer.store()->SetLaunchConfig(
      "p1", "old", {.provider_id = "zorvane", .option_id = "claude", .config = Raw("{}")}));
  List(proj_, {Hand("new", proj_), MakeContainer("old", proj_)});

  store::testing::LogCapture logs;
  EXPECT_FALSE(peer.CheckInventory(ctx_));
  EXPECT_FALSE(Get(*p, "new"));
  // The ended record comes back exactly as it was, and "new" leaves no record, so a failed
  // adoption changes nothing in memory.
  EXPECT_EQ(*Get(*p, "old"), ended);
  EXPECT_TRUE(peer.store()->LaunchConfig("old")) << "kept while the session was not revived";
  // One log line per failed adoption: "new" and "old".
  EXPECT_EQ(logs.lines.size(), 2u);
  for (const std::string& line : logs.lines) {
    EXPECT_THAT(line, ::testing::HasSubstr("adopting an zorvane session started with the CLI "
                                           "failed; trying again on the next check"));
  }
  // The file matches memory again.
  std::unique_ptr<Provider> loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(Get(*loaded, "new"));
  EXPECT_EQ(*Get(*loaded, "old"), ended);

  // With starts succeeding again, the next pass adopts "new" and revives "old" from the same
  // listing.
  runtime_->start_err = base::Error();
  EXPECT_TRUE(peer.CheckInventory(ctx_)) << "the next pass tries again";
  EXPECT_TRUE(Get(*p, "new"));
  EXPECT_TRUE(Get(*p, "old")->state.empty());
}

TEST_F(InventoryTest, AContainerListedUnderTwoProjectsIsAdoptedOnce) {
  // p2 keeps a copy workstream in p1's folder: both list and own c.
  domain::Workstream shared = MakeWorkstream("w1", "shared", proj_);
  shared.strategy_id = "copy";
  std::unique_ptr<Provider> p =
      LoadWithStore({MakeProject("p1", proj_), MakeProject("p2", other_, {shared})});
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  List(proj_, {Hand("c", proj_)});
  // A failing attach is tried once a pass, not once a listing.
  runtime_->start_err = base::Error::New("bridge did not start");
  // The container is listed under both projects but only one attach is made, and its failure is
  // not retried under the second project in the same pass.
  EXPECT_FALSE(peer.CheckInventory(ctx_));
  EXPECT_EQ(runtime_->starts, 1);
  EXPECT_FALSE(Get(*p, "c"));

  runtime_->start_err = base::Error();
  EXPECT_TRUE(peer.CheckInventory(ctx_));
  EXPECT_TRUE(Get(*p, "c"));
  EXPECT_EQ(runtime_->starts, 2);
}

TEST_F(InventoryTest, StaleDecisionsAndRestartsAreLeftAlone) {
  std::unique_ptr<Provider> p = LoadOne();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  BridgeRecord ended = MakeRecord("moved", proj_);
  ended.state = domain::kStateDone;
  Put(*p, ended);
  BridgeRecord restarting = MakeRecord("restarting", proj_);
  restarting.state = domain::kStateDone;
  Put(*p, restarting);
  BridgeRecord fg = MakeRecord("fg", proj_);
  fg.foreground = true;
  Put(*p, fg);
  BridgeRecord fg_restarting = MakeRecord("fg2", proj_);
  fg_restarting.foreground = true;
  Put(*p, fg_restarting);
  List(proj_, {MakeContainer("moved", proj_), MakeContainer("restarting", proj_),
               Hand("fresh", proj_)});
  {
    std::lock_guard lock(peer.bridges().mu);
    // Sessions under a restart are left to it: neither revived nor ended by the inventory.
    peer.bridges().restarting["restarting"] = RestartProjection{};
    peer.bridges().restarting["fg2"] = RestartProjection{};
  }

  // The inventory is taken first and the records changed afterwards, so AdoptListed decides on
  // data that is now stale.
  const Inventory inv = peer.ListInventory(ctx_);
  // Records that change after the listing: a sample, a stop, a new session.
  BridgeRecord moved = ended;
  moved.last_title = "sampled";
  Put(*p, moved);
  // fg is written again unchanged; writing it after the listing still counts as a change, so it is
  // not ended.
  Put(*p, fg);
  // A session created and deleted after the listing: AdoptListed must not adopt it, though its
  // container was listed.
  Put(*p, MakeRecord("fresh", proj_));
  {
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().DeleteRecord("fresh");
  }
  // Every decision in this pass meets a changed record or a restart, so nothing changes and no
  // bridge starts.
  EXPECT_FALSE(peer.AdoptListed(ctx_, inv));
  EXPECT_EQ(Get(*p, "moved")->state, domain::kStateDone);
  EXPECT_EQ(Get(*p, "restarting")->state, domain::kStateDone);
  EXPECT_TRUE(Get(*p, "fg")->state.empty());
  EXPECT_TRUE(Get(*p, "fg2")->state.empty());
  EXPECT_FALSE(Get(*p, "fresh")) << "deleted since the pass began";
  EXPECT_EQ(runtime_->starts, 0);

  // A fresh pass decides on fresh data; the restart still holds its two.
  EXPECT_TRUE(peer.CheckInventory(ctx_));
  EXPECT_TRUE(Get(*p, "moved")->state.empty());
  EXPECT_EQ(Get(*p, "moved")->last_title, "sampled");
  EXPECT_TRUE(Get(*p, "fresh"));
  EXPECT_EQ(Get(*p, "fg")->state, domain::kStateDone);
  EXPECT_EQ(Get(*p, "restarting")->state, domain::kStateDone);
  EXPECT_TRUE(Get(*p, "fg2")->state.empty());
}

// --- Ended foreground sessions ----------------------------------------------------

TEST_F(InventoryTest, ForegroundSessionEndsOnlyWhenEveryOwningListingSucceeded) {
  domain::Workstream copy = MakeWorkstream("w1", "copy", copy_);
  copy.strategy_id = "copy";
  std::unique_ptr<Provider> p =
      LoadWithStore({MakeProject("p1", proj_, {copy}), MakeProject("p2", other_)});
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // Its leftover error must be cleared when the session ends.
  BridgeRecord fg = MakeRecord("fg", proj_);
  fg.foreground = true;
  fg.error = "left over";
  BridgeRecord elsewhere = MakeRecord("elsewhere", other_);
  elsewhere.foreground = true;
  BridgeRecord listed = MakeRecord("listed", other_);
  listed.foreground = true;
  // Its folder belongs to no project, so no listing can show it gone and it is never ended.
  BridgeRecord orphan = MakeRecord("orphan", (dir_.path() / "nobody").string());
  orphan.foreground = true;
  // Not foreground: sessions with a bridge are left for recovery to end.
  BridgeRecord bridged = MakeRecord("bridged", proj_);
  for (const BridgeRecord& r : {fg, elsewhere, listed, orphan, bridged}) Put(*p, r);
  // Listed under p1's folder although p2 owns it: it still counts as seen.
  List(proj_, {MakeContainer("listed", other_)});
  // p1's copy folder fails, so p1 has a failed listing and its unseen foreground session "fg" must
  // stay.
  FailList(copy_, true);

  EXPECT_TRUE(peer.CheckInventory(ctx_)) << "elsewhere ends: p2's listing succeeded";
  EXPECT_TRUE(Get(*p, "fg")->state.empty()) << "a listing of p1 failed";
  EXPECT_EQ(Get(*p, "elsewhere")->state, domain::kStateDone);
  EXPECT_TRUE(Get(*p, "listed")->state.empty());
  EXPECT_TRUE(Get(*p, "orphan")->state.empty()) << "no listing of an owning project";
  EXPECT_TRUE(Get(*p, "bridged")->state.empty()) << "bridged sessions end by recovery";

  // With every listing of p1 succeeding, "fg" is now known to be gone and ends with its error
  // cleared.
  FailList(copy_, false);
  EXPECT_TRUE(peer.CheckInventory(ctx_));
  std::optional<BridgeRecord> ended = Get(*p, "fg");
  EXPECT_EQ(ended->state, domain::kStateDone);
  EXPECT_TRUE(ended->error.empty());
  std::unique_ptr<Provider> loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Get(*loaded, "fg")->state, domain::kStateDone) << "saved";
  // Nothing is left to change, so a third pass reports no change.
  EXPECT_FALSE(peer.CheckInventory(ctx_));
}

// --- Drift ------------------------------------------------------------------------------

class DriftTest : public InventoryTest {
 protected:
  // Each id gets a record, a launch config with provider "zorvane" and no option ID, and a running
  // container, which is what makes a session judged for drift.
  std::unique_ptr<Provider> Launched(const std::vector<std::string>& ids) {
    std::unique_ptr<Provider> p = LoadOne();
    if (!p) return p;
    ProviderPeer peer(*p);
    std::vector<Container> listed;
    for (const std::string& id : ids) {
      Put(*p, MakeRecord(id, proj_));
      EXPECT_FALSE(peer.store()->SetLaunchConfig(
          "p1", id, {.provider_id = "zorvane", .option_id = "", .config = Raw("{}")}));
      listed.push_back(Running(id));
    }
    List(proj_, listed);
    return p;
  }
  Container Running(const std::string& id) {
    Container c = MakeContainer(id, proj_);
    // A "tv-" session name keeps these containers out of adoption.
    c.session_name = "tv-" + id;
    c.options = std::map<std::string, base::RawJson>{{"ports", Raw("[\"8080\"]")},
                                                     {"allow_domains", Raw("[\"a.org\"]")},
                                                     {"features", Raw("[]")}};
    return c;
  }
  void Answer(const std::map<std::string, std::string>& options, bool valid = true) {
    std::lock_guard lock(scripted_->mu);
    // Sets the answer every later Config call returns; valid false makes the answer unusable for
    // judging.
    scripted_->config = ResolvedConfig{.options = Current(options), .valid = valid, .error = ""};
  }
};

TEST_F(DriftTest, OutdatedSettingsFollowTheToolsConfigurationAndShowOnTheSession) {
  std::unique_ptr<Provider> p = Launched({"s"});
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // The answer equals the running options, so nothing is outdated and the pass reports no change.
  Answer({{"ports", R"(["8080"])"}, {"allow_domains", R"(["a.org"])"}, {"features", "[]"}});
  EXPECT_FALSE(peer.CheckInventory(ctx_)) << "nothing drifted";
  EXPECT_TRUE(Outdated(*p).empty());

  // "[ ]" equals "[]" once white space is dropped, so only allow_domains and ports are outdated,
  // sorted by name.
  Answer({{"ports", R"(["9090"])"}, {"allow_domains", R"(["b.org"])"}, {"features", "[ ]"}});
  EXPECT_TRUE(peer.CheckInventory(ctx_));
  EXPECT_THAT(Outdated(*p)["s"], ElementsAre("allow_domains", "ports"));
  const std::vector<domain::Project> projects = peer.store()->Projects();
  std::vector<DiscoveredSession> shown = peer.ProjectBridges(ProjectRefOf(projects[0]), projects);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_THAT(shown[0].session.outdated_settings, ElementsAre("allow_domains", "ports"));
  // Recording the same outdated list again is not a change.
  EXPECT_FALSE(peer.CheckInventory(ctx_)) << "the same drift again is no change";

  Answer({{"ports", R"(["8080"])"}, {"allow_domains", R"(["a.org"])"}, {"features", "[]"}});
  EXPECT_TRUE(peer.CheckInventory(ctx_)) << "undone";
  EXPECT_TRUE(Outdated(*p).empty());
}

TEST_F(DriftTest, JudgesOnlySessionsLaunchedHereWithOptions) {
  std::unique_ptr<Provider> p = Launched({"s"});
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  Put(*p, MakeRecord("adopted", proj_));
  Container adopted = Running("adopted");
  Container bare = Running("bare");
  // A container reporting no options cannot be judged.
  bare.options.reset();
  Put(*p, MakeRecord("bare", proj_));
  ASSERT_FALSE(peer.store()->SetLaunchConfig(
      "p1", "bare", {.provider_id = "zorvane", .option_id = "", .config = Raw("{}")}));
  Container local = Running("local");
  // A launch config from another provider keeps "local" out of drift judging.
  ASSERT_FALSE(peer.store()->SetLaunchConfig(
      "p1", "local", {.provider_id = "local", .option_id = "", .config = Raw("{}")}));
  // s is listed twice but judged once; adopted has no launch config, bare no options and local the
  // wrong provider.
  List(proj_, {Running("s"), adopted, bare, local, Running("s")});
  Answer({{"ports", R"(["1"])"}});

  EXPECT_TRUE(peer.CheckInventory(ctx_));
  EXPECT_THAT(Outdated(*p), ::testing::SizeIs(1));
  EXPECT_THAT(Outdated(*p)["s"], ElementsAre("ports"));
  std::lock_guard lock(scripted_->mu);
  EXPECT_EQ(scripted_->judgements, 1) << "s is judged once however often it is listed";
}

TEST_F(DriftTest, UnsettledSessionsKeepTheirPreviousEntry) {
  std::unique_ptr<Provider> p = Launched({"invalid", "gone", "kept"});
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // "vanished" has no record or container at all; it is there to show stale entries are dropped
  // once every listing succeeds.
  SetOutdated(*p, {{"invalid", {"ports"}}, {"gone", {"features"}}, {"kept", {"host_config"}},
                   {"vanished", {"ports"}}});
  // An invalid answer settles nothing, so listed sessions keep whatever entry they had before.
  Answer({{"ports", R"(["1"])"}}, /*valid=*/false);
  // "gone" is no longer listed and "vanished" never was: with every listing
  // succeeding their entries go; the invalid answer keeps the others.
  List(proj_, {Running("invalid"), Running("kept")});
  EXPECT_TRUE(peer.CheckInventory(ctx_));
  EXPECT_EQ(Outdated(*p), (std::map<std::string, std::vector<std::string>>{
                              {"invalid", {"ports"}}, {"kept", {"host_config"}}}));

  // A failed listing keeps the entries of sessions it may have missed.
  SetOutdated(*p, {{"gone", {"features"}}});
  domain::Workstream copy = MakeWorkstream("w1", "copy", copy_);
  copy.strategy_id = "copy";
  // A copy workstream is added so the next pass lists a folder that fails.
  ASSERT_FALSE(peer.store()->AddWorkstream("p1", copy));
  FailList(copy_, true);
  Answer({{"ports", R"(["8080"])"}});
  // The answer now matches, so listed sessions have no entries; "gone" keeps its entry because a
  // failed listing may have missed it, and the outdated map is unchanged.
  EXPECT_FALSE(peer.CheckInventory(ctx_));
  EXPECT_EQ(Outdated(*p), (std::map<std::string, std::vector<std::string>>{{"gone", {"features"}}}));
}

TEST_F(DriftTest, AChangeDuringThePassLeavesTheSessionUnsettled) {
  std::unique_ptr<Provider> p = Launched({"relaunched", "resampled", "restarting", "steady"});
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  SetOutdated(*p, {{"relaunched", {"a"}}, {"resampled", {"b"}}, {"restarting", {"c"}}});
  Answer({{"ports", R"(["9"])"}});
  Provider* raw = p.get();
  int calls = 0;
  scripted_->on_config = [&] {
    // The hook acts on the fourth call, after all four sessions have been judged but before the
    // pass writes its results.
    if (++calls != 4) return;  // after every judgement of the pass
    // A restart recorded a new launch config, a sample changed a record,
    // a settings restart began.
    ASSERT_FALSE(peer.store()->SetLaunchConfig(
        "p1", "relaunched", {.provider_id = "zorvane", .option_id = "codex", .config = Raw("{}")}));
    BridgeRecord r = MakeRecord("resampled", proj_);
    r.last_title = "new title";
    Put(*raw, r);
    std::lock_guard lock(peer.bridges().mu);
    peer.bridges().restarting["restarting"] = RestartProjection{};
  };
  EXPECT_TRUE(peer.CheckInventory(ctx_));
  // Only "steady" takes its new judgement; the three touched during the pass keep the entries set
  // before it.
  EXPECT_EQ(Outdated(*p), (std::map<std::string, std::vector<std::string>>{
                              {"relaunched", {"a"}},
                              {"resampled", {"b"}},
                              {"restarting", {"c"}},
                              {"steady", {"ports"}}}));
}

// --- The task and concurrency -------------------------------------------------------

TEST_F(InventoryTest, WatchRunsAPassAtOnceAndTellsTheSink) {
  std::unique_ptr<Provider> p = LoadOne();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // An interval of an hour means only the pass Watch runs at once happens during the test.
  peer.SetInventoryEvery(std::chrono::hours(1));  // only the first pass runs in the test
  List(proj_, {Hand("c", proj_)});
  auto sink = std::make_shared<CountingSink>();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Watch runs until ctx is cancelled; the adopted container must reach the sink within the wait.
  std::thread watch([&, ctx = ctx] { p->Watch(ctx, sink); });
  EXPECT_TRUE(base::WaitUntil([&] { return sink->changes > 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(Get(*p, "c"));
  cancel();
  watch.join();
}

// Passes beside sampling, recovery and lifecycle operations on the same
// sessions; run under TSan for the data races.
TEST_F(InventoryTest, PassesRunBesideSamplingAndLifecycleOperations) {
  std::unique_ptr<Provider> p = LoadOne();
  ASSERT_TRUE(p);
  ProviderPeer peer(*p);
  // Every snapshot fails as not serving, so samples start the recoveries waited for below.
  runtime_->snapshot_err = sbridge::ErrNotServing;
  const std::vector<std::string> ids = {"s0", "s1", "s2", "s3"};
  std::vector<Container> listed;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Even indexes are background and odd ones foreground, so both bridged and unbridged sessions
    // are exercised.
    Container c = Hand(ids[i], proj_, i % 2 == 0);
    // Running options differ from today's answer, so each pass judges and marks drift on all four
    // sessions.
    c.options = std::map<std::string, base::RawJson>{{"ports", Raw("[\"1\"]")}};
    listed.push_back(c);
    ASSERT_FALSE(peer.store()->SetLaunchConfig(
        "p1", ids[i], {.provider_id = "zorvane", .option_id = "", .config = Raw("{}")}));
  }
  List(proj_, listed);
  {
    std::lock_guard lock(scripted_->mu);
    scripted_->config = ResolvedConfig{.options = Current({{"ports", "[\"2\"]"}}), .valid = true,
                                       .error = ""};
  }
  const auto all = [](const Container&) { return true; };
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) (void)peer.CheckInventory(ctx_);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) peer.SampleBridges(ctx_, {}, all, true);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Sessions are taken in turn; stop, remove, register and restart marks fall on different
      // rounds, so operations overlap on the same sessions.
      const std::string& id = ids[static_cast<size_t>(i) % ids.size()];
      SessionRef ref;
      ref.session_id = id;
      ref.project_id = "p1";
      if (i % 3 == 0) (void)p->StopSession(ctx_, ref);
      if (i % 4 == 0) (void)peer.RemoveBridge(ctx_, id, true);
      if (i % 5 == 0) (void)peer.RegisterBridge(ctx_, MakeRecord(id, proj_));
      {
        std::lock_guard lock(peer.bridges().mu);
        if (i % 2 == 0) {
          // Restart marks come and go, so passes see the same session both inside and outside a
          // restart.
          peer.bridges().restarting[id] = RestartProjection{};
        } else {
          peer.bridges().restarting.erase(id);
        }
      }
    }
  });
  threads.emplace_back([&] {
    const std::vector<domain::Project> projects = peer.store()->Projects();
    for (int i = 0; i < kRounds; ++i) {
      (void)peer.ProjectBridges(ProjectRefOf(projects[0]), projects);
    }
  });
  for (std::thread& t : threads) t.join();
  {
    std::lock_guard lock(peer.bridges().mu);
    // Cleared so the final pass is not held off by restart marks left by the lifecycle thread.
    peer.bridges().restarting.clear();
  }
  // Recoveries the samples started end on their own.
  for (const std::string& id : ids) {
    std::shared_ptr<BridgeGuard> guard = peer.bridges().GuardFor(id);
    // Waits under the bridges' lock, where sampling is read, until each recovery has finished.
    ASSERT_TRUE(base::WaitUntil([&] {
      std::lock_guard lock(peer.bridges().mu);
      return !guard->sampling;
    }));
  }
  // Settled: a last pass leaves memory and file in step, and no lock held.
  (void)peer.CheckInventory(ctx_);
  std::unique_ptr<Provider> loaded = Load();
  ASSERT_TRUE(loaded);
  std::lock_guard lock(peer.bridges().mu);
  // Records loaded from the file must equal those in memory.
  EXPECT_EQ(ProviderPeer(*loaded).bridges().records, peer.bridges().records);
  for (const auto& [id, guard] : peer.bridges().guards) {
    // Each lifecycle lock can be taken, so no operation left one held.
    EXPECT_TRUE(guard->lifecycle.try_lock()) << id;
    guard->lifecycle.unlock();
  }
}

}  // namespace
}  // namespace tv::provider::zorvane
