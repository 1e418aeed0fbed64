/*
 * Exercises the core provider against real temporary git repositories and plain folders: the name
 * helpers and config parsing as pure functions, then Create, ValidateCreate, ResolveDraft, Remove,
 * Refresh, ListFolders, Survey and TrackFolder through a fixture. Each CoreTest gets a fresh
 * temporary directory and a new Core whose default root is that directory's "root" subfolder, not
 * yet created. The claim tests check that every path, successful or failed, leaves the claim set
 * empty once the releases run.
 */
#include "provider/core.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/testing.h"
#include "provider/errors.h"
#include "provider/validate.h"
#include "provider/workstream/testrepo.h"
#include "settings/settings.h"

namespace tv::provider {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testrepo::Git;

// Bad JSON text fails the test without stopping it and yields an empty RawJson, which the provider
// reads as the default configuration.
base::RawJson Config(std::string_view text) {
  base::Result<base::RawJson> raw = base::RawJson::FromText(text);
  EXPECT_TRUE(raw.ok()) << text;
  return raw.ok() ? *raw : base::RawJson();
}

class CoreTest : public ::testing::Test {
 protected:
  // testrepo::IsolateGit runs once, before any test in the suite.
  static void SetUpTestSuite() { testrepo::IsolateGit(); }
  void SetUp() override {
    // The root is only a path; tests check whether a create makes it.
    root_ = (tmp_.path() / "root").string();
    core_ = std::make_shared<Core>(root_);
  }

  // GitProject makes a repository named name on main with one commit.
  ProjectRef GitProject(const std::string& name) {
    const fs::path dir = tmp_.path() / name;
    testrepo::InitRepo(dir);
    EXPECT_FALSE(base::WriteFile(dir / "README", "hello\n"));
    // The third field is the git-backed flag that ParseCoreConfig, Refresh and ListFolders branch
    // on.
    return {"proj-1", dir.string(), true, false};
  }
  ProjectRef PlainProject(const std::string& name) {
    const fs::path dir = tmp_.path() / name;
    fs::create_directories(dir);
    EXPECT_FALSE(base::WriteFile(dir / "README", "hello\n"));
    return {"proj-1", dir.string(), false, false};
  }
  // Empty config text leaves req.config unset rather than passing it through Config, so the
  // default strategy applies.
  CreateRequest Request(const ProjectRef& project, std::string name = "",
                        std::string_view config = "") {
    CreateRequest req;
    req.project = project;
    req.name = std::move(name);
    if (!config.empty()) req.config = Config(config);
    return req;
  }
  // Fields gives the field messages of ValidateCreate; empty when it passes.
  FieldMap Fields(const CreateRequest& req) {
    base::Error err = core_->ValidateCreate(base::Background(), req);
    if (!err) return {};
    EXPECT_EQ(err.message(), "configuration is invalid");
    return FieldErrors(err).value_or(FieldMap{});
  }
  // The settings file lives in the test's temporary directory. An ASSERT here ends only this
  // helper, not the calling test.
  void UseLocation(const std::string& location) {
    base::Result<std::shared_ptr<settings::Store>> store =
        settings::Load((tmp_.path() / "settings.json").string());
    ASSERT_TRUE(store.ok()) << store.error().message();
    settings::Settings s = (*store)->Get();
    s.workstreams.location = location;
    ASSERT_TRUE((*store)->Set(s).ok());
    core_->SetSettings(*store);
  }

  base::TempDir tmp_;
  std::string root_;
  std::shared_ptr<Core> core_;
  // patient_.ctx() is the context the ListFolders calls pass in.
  testrepo::Patient patient_;
};

TEST(CoreNamesTest, CapName) {
  const std::string a60 = std::string(60, 'a');
  struct Case {
    const char* why;
    std::string name;
    size_t limit;
    std::string want;
  };
  // Traces with limit 64: in "late separator", the "-" sits at byte 60, past 32, so the cut is
  // there. In "early separator", the "-" at byte 3 is not past half, so the cut is a hard one at
  // 64. In "trailing punctuation", the cut at the "-" on byte 64 leaves "._", which is trimmed. In
  // "exactly half", the "-" at byte 32 is not past 32, so the cut falls at byte 64.
  const Case cases[] = {
      {"short names stay", "fix-login", 64, "fix-login"},
      {"a late separator is the cut", a60 + "-bbbbbbbbb", 64, a60},
      {"a separator at limit itself counts", std::string(64, 'a') + "-b", 64, std::string(64, 'a')},
      {"an early separator is ignored", "aaa-" + std::string(70, 'b'), 64,
       "aaa-" + std::string(60, 'b')},
      {"trailing punctuation goes", std::string(62, 'a') + "._-x", 64, std::string(62, 'a')},
      {"a separator at exactly half does not count",
       std::string(32, 'a') + "-" + std::string(40, 'b'), 64,
       std::string(32, 'a') + "-" + std::string(31, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CapName(c.name, c.limit), c.want);
  }
}

// Spaces become "-" and letters go lower-case; all-punctuation input derives no branch at all.
TEST(CoreNamesTest, BranchFromNameKeepsTheTrailingNumber) {
  EXPECT_EQ(BranchFromName("Fix Login Bug"), "fix-login-bug");
  EXPECT_EQ(BranchFromName("!!!"), "");
  // 67 bytes of words and "-12": the words are cut to 61 bytes, the number stays.
  const std::string words = std::string(40, 'a') + "-" + std::string(26, 'b');
  const std::string branch = BranchFromName(words + "-12");
  EXPECT_EQ(branch, std::string(40, 'a') + "-12");
  // Here the limit is 64 - 2 = 62, and no separator lies within the first 63 bytes, so the c run
  // is cut at 62 and "-7" is appended.
  EXPECT_EQ(BranchFromName(std::string(70, 'c') + "-7"), std::string(62, 'c') + "-7");
  // However long the trailing number, the result never exceeds kMaxNameBytes.
  EXPECT_LE(BranchFromName(std::string(100, 'c') + "-1234567890").size(), kMaxNameBytes);
}

TEST(CoreNamesTest, WorkstreamNameAndDirName) {
  // CoreWorkstreamName keeps the branch's "/", while DirName below turns it into "-" for folder
  // use.
  EXPECT_EQ(CoreWorkstreamName("/src/app", "feature/x"), "feature/x");
  EXPECT_EQ(CoreWorkstreamName("/src/app", ""), "app");
  EXPECT_EQ(CoreWorkstreamName("/", ""), "workstream");
  EXPECT_EQ(CoreWorkstreamName("", ""), "workstream");
  EXPECT_EQ(DirName("Feature/Login Page"), "feature-login-page");
}

TEST(CoreConfigTest, Parse) {
  struct Case {
    const char* why;
    std::string config;
    bool git;
    std::vector<std::string> want;  // strategy, branch, baseRef, path
  };
  // "not the object" shows that one field of the wrong type drops the whole configuration, path
  // included. Unknown strategy names are kept here and are refused later by validation.
  const Case cases[] = {
      {"no config on git", "", true, {"worktree", "", "", ""}},
      {"no config without git", "", false, {"in-place", "", "", ""}},
      {"worktree keeps all",
       R"({"branch":"b","baseRef":"r","path":"~/x"})",
       true,
       {"worktree", "b", "r", "~/x"}},
      {"copy drops branch and base",
       R"({"strategy":"copy","branch":"b","baseRef":"r","path":"p"})",
       true,
       {"copy", "", "", "p"}},
      {"not the object", R"({"strategy":5,"path":"p"})", true, {"worktree", "", "", ""}},
      {"an array", "[1]", false, {"in-place", "", "", ""}},
      {"unknown strategies pass", R"({"strategy":"zip"})", false, {"zip", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Empty cases pass a default RawJson, the same as a request with no config.
    CoreConfig got = ParseCoreConfig(c.config.empty() ? base::RawJson() : Config(c.config), c.git);
    EXPECT_EQ((std::vector<std::string>{got.strategy, got.branch, got.base_ref, got.dest_dir}),
              c.want);
  }
}

// With no name and no git, the workstream takes the folder's name, records it as givenName so
// Refresh may follow, and creates nothing under the root.
TEST_F(CoreTest, PlainFolderGivesAnInPlaceWorkstream) {
  const ProjectRef project = PlainProject("app");
  base::Result<domain::Workstream> ws = core_->Create(base::Background(), Request(project));
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(ws->name, "app");
  EXPECT_EQ(ws->strategy_id, "in-place");
  EXPECT_EQ(ws->branch, "");
  EXPECT_EQ(ws->working_dir, project.path);
  EXPECT_EQ(ws->creator_data.text(), R"({"strategy":"in-place","givenName":"app"})");
  EXPECT_TRUE(ws->sessions.empty());
  EXPECT_FALSE(fs::exists(root_));
}

// Branch "api" already exists, so the derived name moves to api-2. The stem is plain "api" because
// the name equals the project folder's name. The derived name is not recorded as givenName. The
// root is made owner-only writable, and the claim is gone once Create returns without hold_claim.
TEST_F(CoreTest, TakenBranchNameMovesToTheNextNumber) {
  const ProjectRef project = GitProject("api");
  Git(project.path, {"branch", "api"});
  base::Result<domain::Workstream> ws = core_->Create(base::Background(), Request(project));
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(ws->name, "api-2");
  EXPECT_EQ(ws->branch, "api-2");
  EXPECT_EQ(ws->strategy_id, "worktree");
  EXPECT_EQ(ws->working_dir, root_ + "/api-2");
  EXPECT_EQ(ws->creator_data.text(), R"({"strategy":"worktree"})");
  const fs::perms root_perms = fs::status(root_).permissions();
  EXPECT_EQ(root_perms & fs::perms::owner_all, fs::perms::owner_all);
  EXPECT_EQ(root_perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  EXPECT_THAT(Git(project.path, {"worktree", "list"}), HasSubstr(root_ + "/api-2 "));
  EXPECT_TRUE(core_->Claimed().empty());

  // A name taken by another workstream is skipped as well.
  CreateRequest req = Request(project);
  // api-2 now exists as a branch and a folder, and api-3 is refused by name_taken, so the draft
  // moves on to api-4.
  req.name_taken = [](std::string_view name) { return name == "api-3"; };
  EXPECT_EQ(core_->ResolveDraft(base::Background(), req),
            (Draft{"api-4", {{"branch", "api-4"}, {"path", root_ + "/api-4"}}}));

  // Removing a worktree deletes its folder and unregisters it from git.
  ASSERT_FALSE(core_->Remove(base::Background(), project, *ws, {}));
  EXPECT_FALSE(fs::exists(ws->working_dir));
  EXPECT_THAT(Git(project.path, {"worktree", "list"}), ::testing::Not(HasSubstr("api-2")));
}

TEST_F(CoreTest, ExplicitNameIsKeptAndItsBranchChecked) {
  const ProjectRef project = GitProject("app");
  // An explicit name is used as the branch as it is. "main" is checked out in the project folder,
  // so Create fails, while the draft still shows the name and validation explains the refusal.
  base::Result<domain::Workstream> ws = core_->Create(base::Background(), Request(project, "main"));
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().message(), "branch \"main\" is checked out in another worktree");
  EXPECT_EQ(core_->ResolveDraft(base::Background(), Request(project, "main")).name, "main");
  EXPECT_THAT(Fields(Request(project, "main")),
              ElementsAre(Pair("/branch",
                               "branch \"main\" (from the name) is already checked out in the "
                               "project folder; enter another")));

  // This makes "other" checked out in a second worktree, which gives the other message.
  Git(project.path, {"worktree", "add", "-q", "-b", "other", (tmp_.path() / "o").string()});
  EXPECT_THAT(Fields(Request(project, "x", R"({"branch":"other"})")),
              ElementsAre(Pair("/branch",
                               "branch \"other\" is already checked out in another worktree; "
                               "enter another")));
}

TEST_F(CoreTest, FieldMessages) {
  const ProjectRef project = GitProject("app");
  const ProjectRef plain = PlainProject("plain");
  struct Case {
    const char* why;
    ProjectRef project;
    std::string name, config;
    FieldMap want;
  };
  // "every rule runs" shows that ValidateCreate collects refusals from all fields instead of
  // stopping at the first. The last case shows that a valid worktree request yields an empty map.
  const Case cases[] = {
      {"punctuation gives no branch",
       project,
       "!!!",
       "",
       {{"/branch", "no branch name can be derived from \"!!!\"; enter one"}}},
      {"a leading dash is only that",
       project,
       "x",
       R"({"baseRef":"-x"})",
       {{"/baseRef", "base ref \"-x\" must not start with \"-\""}}},
      {"an unknown base",
       project,
       "x",
       R"({"baseRef":"nope"})",
       {{"/baseRef", "unknown ref \"nope\""}}},
      {"a bad branch",
       project,
       "x",
       R"({"branch":"a..b"})",
       {{"/branch", "branch name \"a..b\" contains forbidden pattern \"..\""}}},
      {"a relative path",
       project,
       "x",
       R"({"path":"rel"})",
       {{"/path", "path must be absolute (got \"rel\")"}}},
      {"a copy into the project folder",
       plain,
       "x",
       R"({"strategy":"copy","path":")" + plain.path + R"("})",
       {{"/path",
         "a copy cannot be made inside the project it copies; choose a folder outside "
         "it"}}},
      {"every rule runs",
       project,
       "!!!",
       R"({"baseRef":"-x","path":"rel"})",
       {{"/branch", "no branch name can be derived from \"!!!\"; enter one"},
        {"/baseRef", "base ref \"-x\" must not start with \"-\""},
        {"/path", "path must be absolute (got \"rel\")"}}},
      {"a fine worktree", project, "feature", R"({"baseRef":"main"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Fields(Request(c.project, c.name, c.config)), c.want);
  }
}

TEST_F(CoreTest, FolderUsersAreRefused) {
  const ProjectRef project = GitProject("app");
  CreateRequest req = Request(project, "x", R"({"strategy":"in-place"})");
  // The callback names the workstream already using a folder, and returns "" when the folder is
  // free.
  req.working_dir_user = [&](std::string_view dir) {
    return dir == project.path || dir == "/elsewhere" ? "main ws" : "";
  };
  // In-place would reuse the project folder, so the refusal lands on /strategy; for a copy, the
  // chosen destination is refused on /path.
  EXPECT_EQ(Fields(req), (FieldMap{{"/strategy",
                                    "\"main ws\" already works in this folder; choose worktree "
                                    "or copy"}}));
  req.config = Config(R"({"strategy":"copy","path":"/elsewhere"})");
  EXPECT_EQ(Fields(req),
            (FieldMap{{"/path", "\"main ws\" already works in this folder; enter another"}}));
}

TEST_F(CoreTest, LocationInsideTheProjectRefusesManagedCopies) {
  const ProjectRef project = PlainProject("app");
  // A relative location resolves against the project folder, here into it.
  UseLocation("wt");
  EXPECT_EQ(*core_->ResolveRoot(project.path), project.path + "/wt");
  EXPECT_EQ(Fields(Request(project, "x", R"({"strategy":"copy"})")),
            (FieldMap{{"/path",
                       "the workstreams location setting (\"wt\") puts copies inside the "
                       "project; enter a folder outside it or change the setting"}}));
  // Because a managed copy would land inside the project, the draft offers no path.
  EXPECT_EQ(
      core_->ResolveDraft(base::Background(), Request(project, "x", R"({"strategy":"copy"})")),
      (Draft{"x", {{"branch", ""}, {"path", ""}}}));
}

// A link into the project reads as outside it; the copy would then recurse
// into its own output. Paths are compared resolved.
TEST_F(CoreTest, LinksIntoTheProjectAreInsideIt) {
  // The destination reaches the project only through the symlink.
  const ProjectRef project = PlainProject("app");
  const fs::path link = tmp_.path() / "into-app";
  fs::create_directory_symlink(project.path, link);
  const std::string dest = (link / "copy").string();
  EXPECT_EQ(Fields(Request(project, "x", R"({"strategy":"copy","path":")" + dest + R"("})")),
            (FieldMap{{"/path",
                       "a copy cannot be made inside the project it copies; choose a folder "
                       "outside it"}}));
  UseLocation((link / "wt").string());
  EXPECT_EQ(Fields(Request(project, "x", R"({"strategy":"copy"})")),
            (FieldMap{{"/path", "the workstreams location setting (\"" + (link / "wt").string() +
                                    "\") puts copies inside the project; enter a folder "
                                    "outside it or change the setting"}}));
  EXPECT_EQ(
      core_->ResolveDraft(base::Background(), Request(project, "x", R"({"strategy":"copy"})")),
      (Draft{"x", {{"branch", ""}, {"path", ""}}}));
}

TEST_F(CoreTest, RepositoryWithoutCommitsCreatesNothing) {
  const fs::path dir = tmp_.path() / "fresh";
  // Created with false, the repository has no commit to base a worktree on.
  testrepo::InitRepo(dir, false);
  const ProjectRef project{"proj-1", dir.string(), true, false};
  base::Result<domain::Workstream> ws = core_->Create(base::Background(), Request(project, "x"));
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().message(), "worktree strategy requires at least one commit");
  // The failure leaves no folder behind and no claim held.
  EXPECT_FALSE(fs::exists(root_ + "/fresh-x"));
  EXPECT_TRUE(core_->Claimed().empty());
}

TEST_F(CoreTest, Schemas) {
  ProjectRef plain = PlainProject("plain");
  // A plain project offers only in-place and copy, and has no branch or baseRef fields.
  EXPECT_EQ(core_->Schema(base::Background(), plain).text(),
            R"({"type":"object","additionalProperties":false,"properties":{"strategy":{"type":)"
            R"("string","enum":["in-place","copy"],"enumNames":["In place","Folder: a copy of )"
            R"(the project"],"default":"in-place","title":"Filesystem strategy","description":)"
            R"("How the working directory is set up."},"path":{"type":"string","title":)"
            R"("Destination path","description":"Destination directory for copy."}}})");

  ProjectRef project = GitProject("app");
  Git(project.path, {"branch", "free"});
  Git(project.path, {"tag", "v1"});
  // With folder_taken set on a git project, in-place is withdrawn. Branch examples list only
  // "free", not the checked-out "main". Base ref examples take branches and tags, with main as the
  // default.
  project.folder_taken = true;
  const base::Json schema = core_->Schema(base::Background(), project).ToJson();
  const base::Json& props = schema["properties"];
  EXPECT_EQ(props["strategy"]["enum"], base::Json::parse(R"(["worktree","copy"])"));
  EXPECT_EQ(props["strategy"]["default"], "worktree");
  EXPECT_EQ(props["branch"]["examples"], base::Json::parse(R"(["free"])"));
  EXPECT_EQ(props["baseRef"]["default"], "main");
  EXPECT_THAT(props["baseRef"]["examples"].get<std::vector<std::string>>(),
              UnorderedElementsAre("main", "free", "v1"));

  plain.folder_taken = true;
  const base::Json taken = core_->Schema(base::Background(), plain).ToJson();
  EXPECT_EQ(taken["properties"]["strategy"]["enum"], base::Json::parse(R"(["copy"])"));
  EXPECT_EQ(taken["properties"]["strategy"]["default"], "copy");

  // The validation schema has no suggestions, compiles, and takes "in-place".
  const base::RawJson check = core_->ValidationSchema(base::Background(), project);
  EXPECT_EQ(check.ToJson()["properties"]["branch"]["examples"], base::Json::array());
  EXPECT_EQ(check.ToJson()["properties"]["baseRef"]["default"], "");
  EXPECT_FALSE(ValidateConfig(check.text(), R"({"strategy":"in-place"})"));
  EXPECT_TRUE(ValidateConfig(check.text(), R"({"strategy":"zip"})"));
  EXPECT_FALSE(ValidateConfig(core_->ValidationSchema(base::Background(), plain).text(),
                              R"({"strategy":"in-place","path":"/x"})"));
}

TEST_F(CoreTest, ManagedFolders) {
  // The pre-made app-feature folder pushes "feature" on to app-feature-2, while the other names
  // land on their first candidate.
  fs::create_directories(root_ + "/app-feature");
  const std::map<std::string, std::string> want = {
      {"feature", root_ + "/app-feature-2"},
      {"app-api", root_ + "/app-api"},
      {"app", root_ + "/app"},
      {"", root_ + "/app"},
      {"Fix login", root_ + "/app-fix-login"},
  };
  for (const auto& [name, dir] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(core_->ManagedDir(root_, "/src/app", name), dir);
  }
  // The link points nowhere, yet it still occupies app-dangling.
  fs::create_directory_symlink("/nonexistent", root_ + "/app-dangling");
  EXPECT_EQ(core_->ManagedDir(root_, "/src/app", "dangling"), root_ + "/app-dangling-2");
  EXPECT_EQ(core_->ManagedDir(root_, "/", "!!!"), root_ + "/workstream");
}

TEST_F(CoreTest, Claims) {
  // The first claim holds app-x, so the second pick skips it without any folder on disk.
  auto [first, release_first] = core_->ClaimManagedDir(root_, "/src/app", "x");
  auto [second, release_second] = core_->ClaimManagedDir(root_, "/src/app", "x");
  EXPECT_EQ(first, root_ + "/app-x");
  EXPECT_EQ(second, root_ + "/app-x-2");

  // A second claim of a claimed folder leaves the first in place.
  std::function<void()> again = core_->ClaimDir(first);
  again();
  EXPECT_THAT(core_->Claimed(), UnorderedElementsAre(first, second));
  release_first();
  release_second();
  EXPECT_THAT(core_->Claimed(), IsEmpty());
}

TEST_F(CoreTest, HoldClaimKeepsTheFolderClaimed) {
  const ProjectRef project = PlainProject("app");
  std::function<void()> held;
  CreateRequest req = Request(project, "x", R"({"strategy":"copy"})");
  // hold_claim takes over the release, so the claim outlives Create until the test runs it.
  req.hold_claim = [&held](std::function<void()> release) { held = std::move(release); };
  base::Result<domain::Workstream> ws = core_->Create(base::Background(), req);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(ws->working_dir, root_ + "/app-x");
  EXPECT_TRUE(fs::exists(root_ + "/app-x/README"));
  EXPECT_THAT(core_->Claimed(), ElementsAre(root_ + "/app-x"));
  ASSERT_TRUE(held);
  held();
  EXPECT_THAT(core_->Claimed(), IsEmpty());

  // A failed create hands its claim over too.
  req.config = Config(R"({"strategy":"copy","path":")" + project.path + R"("})");
  held = nullptr;
  EXPECT_FALSE(core_->Create(base::Background(), req).ok());
  ASSERT_TRUE(held);
  EXPECT_THAT(core_->Claimed(), ElementsAre(project.path));
  held();
}

TEST_F(CoreTest, ConcurrentCreatesOfOneNameGetDifferentFolders) {
  const ProjectRef project = PlainProject("app");
  constexpr int kCreates = 8;
  // Each slot starts as an error, so a thread that never stored a result fails the check below.
  std::vector<base::Result<domain::Workstream>> results(kCreates, base::Error::New("not run"));
  std::vector<std::function<void()>> held(kCreates);
  {
    // The jthreads join when this block ends, before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCreates; ++i) {
      threads.emplace_back([&, i] {
        CreateRequest req = Request(project, "same", R"({"strategy":"copy"})");
        // Claims are held past each Create, and all threads use one name, so the eight folders
        // must all differ.
        req.hold_claim = [&held, i](std::function<void()> release) { held[i] = release; };
        results[i] = core_->Create(base::Background(), req);
      });
    }
  }
  std::set<std::string> dirs;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    dirs.insert(r->working_dir);
  }
  EXPECT_EQ(dirs.size(), static_cast<size_t>(kCreates));
  EXPECT_TRUE(dirs.contains(root_ + "/app-same"));
  EXPECT_TRUE(dirs.contains(root_ + "/app-same-2"));
  for (auto& release : held) release();
  EXPECT_THAT(core_->Claimed(), IsEmpty());
}

TEST_F(CoreTest, RemoveDeletesOnlyWhatCoreRecorded) {
  const ProjectRef project = PlainProject("app");
  base::Result<domain::Workstream> copy =
      core_->Create(base::Background(), Request(project, "x", R"({"strategy":"copy"})"));
  ASSERT_TRUE(copy.ok()) << copy.error().message();

  // The variants share the copy's folder but differ in what was recorded. An in-place record,
  // missing creator data, or only a strategy_id of "copy" must delete nothing.
  domain::Workstream in_place = *copy;
  in_place.working_dir = project.path;
  in_place.creator_data = MarshalCreatorData({"in-place", ""});
  domain::Workstream no_data = *copy;
  no_data.creator_data = base::RawJson();
  domain::Workstream shown_only = no_data;
  shown_only.strategy_id = "copy";

  // Each refusal to delete still returns no error.
  EXPECT_FALSE(core_->Remove(base::Background(), project, *copy, {.keep_files = true}));
  EXPECT_FALSE(core_->Remove(base::Background(), project, in_place, {}));
  EXPECT_FALSE(core_->Remove(base::Background(), project, shown_only, {}));
  EXPECT_TRUE(fs::exists(copy->working_dir + "/README"));
  EXPECT_TRUE(fs::exists(project.path + "/README"));

  EXPECT_FALSE(core_->Remove(base::Background(), project, *copy, {}));
  EXPECT_FALSE(fs::exists(copy->working_dir));
  EXPECT_TRUE(fs::exists(project.path + "/README"));
}

TEST_F(CoreTest, RefreshFollowsTheBranchUntilRenamed) {
  const ProjectRef project = GitProject("app");
  // An unnamed in-place workstream on a git project is named after the branch, here main.
  base::Result<domain::Workstream> ws =
      core_->Create(base::Background(), Request(project, "", R"({"strategy":"in-place"})"));
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(ws->name, "main");
  EXPECT_EQ(ws->branch, "main");

  Git(project.path, {"checkout", "-q", "-b", "topic"});
  domain::Workstream followed = core_->Refresh(base::Background(), project, *ws);
  EXPECT_EQ(followed.name, "topic");
  EXPECT_EQ(followed.branch, "topic");
  EXPECT_EQ(followed.creator_data.text(), R"({"strategy":"in-place","givenName":"topic"})");

  // After the rename, the branch still follows the checkout but the name stays.
  domain::Workstream renamed = followed;
  renamed.name = "mine";
  Git(project.path, {"checkout", "-q", "main"});
  domain::Workstream kept = core_->Refresh(base::Background(), project, renamed);
  EXPECT_EQ(kept.name, "mine");
  EXPECT_EQ(kept.branch, "main");
  EXPECT_EQ(kept.creator_data, renamed.creator_data);

  // A folder whose branch cannot be read is left as it was.
  domain::Workstream lost = renamed;
  lost.creator_data = MarshalCreatorData({"worktree", ""});
  lost.working_dir = (tmp_.path() / "gone").string();
  EXPECT_EQ(core_->Refresh(base::Background(), project, lost).branch, "topic");
}

TEST_F(CoreTest, SurveyAndTrack) {
  const ProjectRef project = GitProject("app");
  const std::string a = (tmp_.path() / "wt-a").string();
  const std::string b = (tmp_.path() / "wt-b").string();
  const std::string c = (tmp_.path() / "wt-c").string();
  for (const std::string& dir : {a, b, c}) {
    Git(project.path, {"worktree", "add", "-q", "-b", base::Base(dir), dir});
  }
  // Removed by hand with its parent still present, so git lists the folder and it is reported
  // gone, not missing.
  fs::remove_all(c);  // deleted by hand: git calls it prunable, its parent still exists
  base::Result<std::vector<Folder>> folders = core_->ListFolders(patient_.ctx(), project);
  ASSERT_TRUE(folders.ok()) << folders.error().message();
  // Only the three added worktrees are listed, not the project folder itself.
  ASSERT_EQ(folders->size(), 3u);
  EXPECT_EQ((*folders)[0], (Folder{a, "wt-a", false, false}));
  EXPECT_TRUE((*folders)[2].gone);

  auto worktree = [](std::string id, std::string dir) {
    domain::Workstream w;
    w.id = std::move(id);
    w.provider = "core";
    w.working_dir = std::move(dir);
    w.creator_data = MarshalCreatorData({"worktree", ""});
    return w;
  };
  // creating-1 shares c's folder, but its creating prefix keeps it out of vanished.
  std::vector<domain::Workstream> workstreams = {worktree("ws-b", b), worktree("ws-c", c),
                                                 worktree("creating-1", c)};
  auto release = core_->ClaimDir(a);
  // a is held by this Core's own claim and b by the caller's list, so neither is offered.
  Survey claimed = core_->Survey(project, *folders, workstreams, {b});
  EXPECT_THAT(claimed.untracked, IsEmpty());  // a is claimed by a create, b is in use
  EXPECT_THAT(claimed.vanished, ElementsAre("ws-c"));
  release();

  // Once released, a is offered under its branch name.
  Survey survey = core_->Survey(project, *folders, workstreams, {b});
  ASSERT_EQ(survey.untracked.size(), 1u);
  EXPECT_EQ(survey.untracked[0].name, "wt-a");
  EXPECT_EQ(survey.untracked[0].path, a);

  // The untracked folder is named "main", which name_taken refuses, so TrackFolder moves on to
  // main-2.
  domain::UntrackedWorktree main_folder{"main", "main", a, 0, {}};
  domain::Workstream tracked =
      core_->TrackFolder(main_folder, [](std::string_view name) { return name == "main"; });
  EXPECT_EQ(tracked.name, "main-2");
  EXPECT_EQ(tracked.strategy_id, "worktree");
  EXPECT_EQ(tracked.branch, "main");
  EXPECT_EQ(tracked.working_dir, a);
  EXPECT_EQ(tracked.creator_data.text(), R"({"strategy":"worktree"})");

  // A project that is not git-backed has no worktrees to list and gets an error naming its path.
  const ProjectRef plain = PlainProject("plain");
  base::Result<std::vector<Folder>> none = core_->ListFolders(base::Background(), plain);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "project \"" + plain.path + "\" is not a git repository");
}

TEST_F(CoreTest, AMissingFolderIsNeitherOfferedNorVanished) {
  const ProjectRef project = GitProject("app");
  // A worktree whose whole parent folder went (an unmounted volume): it may
  // come back, so it is no suggestion and its workstream stays.
  const std::string d = (tmp_.path() / "volume" / "wt-d").string();
  // The worktree sits in its own parent folder, so deleting "volume" removes the parent as well.
  Git(project.path, {"worktree", "add", "-q", "-b", "wt-d", d});
  fs::remove_all(tmp_.path() / "volume");
  base::Result<std::vector<Folder>> folders = core_->ListFolders(patient_.ctx(), project);
  ASSERT_TRUE(folders.ok()) << folders.error().message();
  ASSERT_EQ(folders->size(), 1u);
  // With the parent gone too, the folder reads as missing rather than gone.
  EXPECT_TRUE((*folders)[0].missing);
  EXPECT_FALSE((*folders)[0].gone);

  domain::Workstream w;
  w.id = "ws-d";
  w.provider = "core";
  w.working_dir = d;
  w.creator_data = MarshalCreatorData({"worktree", ""});
  // A missing folder stays listed, so ws-d is not reported vanished.
  Survey tracked = core_->Survey(project, *folders, {w}, {});
  EXPECT_THAT(tracked.untracked, IsEmpty());
  EXPECT_THAT(tracked.vanished, IsEmpty());
  Survey untracked = core_->Survey(project, *folders, {}, {});
  EXPECT_THAT(untracked.untracked, IsEmpty()) << "a missing folder is offered to nobody";
}

}  // namespace
}  // namespace tv::provider
