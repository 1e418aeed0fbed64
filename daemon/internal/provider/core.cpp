/*
 * Creates workstreams for the default provider and describes, validates and previews their
 * creation. Every entry point first normalizes the caller's JSON through ParseCoreConfig.
 * ValidateCreate, ResolveDraft and Create then share NameAndBranch, so all three derive the same
 * name and branch for the same request. Schema builds the creation form, with git branches and
 * refs as suggestions, while ValidationSchema builds the same shape without any suggestions.
 * Create claims the destination folder before ws::Prepare runs and passes the release to the
 * caller's hold_claim when one is set. Remove discards files only by the strategy recorded in
 * creator data.
 */
#include "provider/core.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "git/git.h"
#include "logging/log.h"
#include "pathutil/pathutil.h"
#include "provider/errors.h"
#include "provider/workstream/workstream.h"

namespace tv::provider {

namespace {

namespace ws = provider::workstream;

// TrailingNumber is the length of a name's trailing number ("-12", one to
// nine digits), kept through every cut; 0 when there is none.
size_t TrailingNumber(std::string_view name) {
  // Digits are counted backwards from the end. For example, "feature-12" gives 2 digits preceded
  // by '-', so the result is 3. "123" is all digits and "a12" has no hyphen, so both give 0.
  size_t digits = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (digits < name.size() && digit(name[name.size() - 1 - digits])) ++digits;
  if (digits < 1 || digits > 9 || digits == name.size()) return 0;
  return name[name.size() - 1 - digits] == '-' ? digits + 1 : 0;
}

// Pairs a strategy id with the label shown beside it in the form.
struct StrategyLabel {
  std::string id;
  std::string label;
};
// The order matters. It sets the enum order, and for projects without git the first entry that
// survives filtering becomes the default.
const StrategyLabel kStrategies[] = {
    {std::string(ws::kStrategyInPlace), "In place"},
    {std::string(ws::kStrategyWorktree), "Worktree"},
    {std::string(ws::kStrategyCopy), "Folder: a copy of the project"}};

std::string DefaultStrategy(bool git_backed) {
  return std::string(git_backed ? ws::kStrategyWorktree : ws::kStrategyInPlace);
}

// In place is dropped when the folder is taken, and worktree is dropped without git. Copy is never
// dropped, so ids always has an entry for front(). A non-git project with its folder taken
// therefore defaults to copy.
base::Json StrategyProperty(bool git_backed, bool folder_taken) {
  base::Json ids = base::Json::array();
  base::Json labels = base::Json::array();
  for (const StrategyLabel& s : kStrategies) {
    if (s.id == ws::kStrategyInPlace && folder_taken) continue;
    if (s.id == ws::kStrategyWorktree && !git_backed) continue;
    ids.push_back(s.id);
    labels.push_back(s.label);
  }
  base::Json prop = base::Json::object();
  prop["type"] = "string";
  prop["enum"] = ids;
  prop["enumNames"] = labels;
  prop["default"] = git_backed ? DefaultStrategy(true) : ids.front().get<std::string>();
  prop["title"] = "Filesystem strategy";
  prop["description"] = "How the working directory is set up.";
  return prop;
}

base::Json StringProperty(std::string_view title, std::string_view description) {
  base::Json prop = base::Json::object();
  prop["type"] = "string";
  prop["title"] = title;
  prop["description"] = description;
  return prop;
}

base::Json ObjectSchema(base::Json properties) {
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  return schema;
}

// This schema has only strategy and path, and additionalProperties false rejects branch or baseRef
// for projects without git.
base::RawJson PlainSchemaFor(bool folder_taken) {
  base::Json props = base::Json::object();
  props["strategy"] = StrategyProperty(false, folder_taken);
  props["path"] = StringProperty("Destination path", "Destination directory for copy.");
  return base::RawJson::FromJson(ObjectSchema(std::move(props)));
}

// Branch examples list only branches that no worktree has checked out. BaseRef examples list every
// ref name.
base::RawJson GitSchemaSuggesting(bool folder_taken, const std::vector<git::Ref>& refs,
                                  const std::string& default_base) {
  base::Json free_branches = base::Json::array();
  base::Json names = base::Json::array();
  bool default_listed = false;
  for (const git::Ref& ref : refs) {
    if (!ref.branch.empty() && !ref.checked_out) free_branches.push_back(ref.branch);
    names.push_back(ref.name);
    default_listed = default_listed || ref.name == default_base;
  }
  // The default base is put first when the ref listing lacks it, so it is still offered as an
  // example.
  if (!default_base.empty() && !default_listed) names.insert(names.begin(), default_base);

  base::Json props = base::Json::object();
  props["strategy"] = StrategyProperty(true, folder_taken);
  base::Json branch = StringProperty(
      "Branch",
      "Branch for the worktree strategy; defaults to a branch named after the workstream. An "
      "existing branch is reused if it is not checked out in another worktree.");
  branch["examples"] = std::move(free_branches);
  props["branch"] = std::move(branch);
  base::Json base_ref = StringProperty(
      "Base ref",
      "Starting point for a new branch (commit, tag, or branch name). Ignored when using an "
      "existing branch.");
  base_ref["default"] = default_base;
  base_ref["examples"] = std::move(names);
  props["baseRef"] = std::move(base_ref);
  props["path"] = StringProperty("Destination path", "Destination directory for worktree or copy.");
  return base::RawJson::FromJson(ObjectSchema(std::move(props)));
}

// WorktreeRefusal is the one message that stops a worktree on branch, "" when
// none; a git query that fails refuses nothing.
std::pair<std::string, std::string> WorktreeRefusal(const base::Context& ctx,
                                                    const std::string& dir,
                                                    const std::string& branch,
                                                    const std::string& base_ref, bool from_name) {
  base::Result<bool> exists = git::BranchExists(ctx, dir, branch);
  if (!exists.ok()) return {};
  if (*exists) {
    base::Result<std::string> holder = git::BranchWorktree(ctx, dir, branch);
    if (!holder.ok() || holder->empty()) return {};
    return {"/branch", base::Sprintf("branch %q%s is already checked out %s; enter another", branch,
                                     from_name ? " (from the name)" : "",
                                     git::SamePath(*holder, dir) ? "in the project folder"
                                                                 : "in another worktree")};
  }
  // Refs starting with "-" are left to ValidateCreate, which reports them on their own.
  if (!base_ref.empty() && !base_ref.starts_with("-") && !git::Resolves(ctx, dir, base_ref)) {
    return {"/baseRef", base::Sprintf("unknown ref %q", base_ref)};
  }
  return {};
}

// CutAt backs a byte position off to the start of a UTF-8 sequence.
size_t CutAt(std::string_view name, size_t pos) {
  while (pos > 0 && pos < name.size() && (static_cast<unsigned char>(name[pos]) & 0xC0) == 0x80) {
    --pos;
  }
  return pos;
}

// InsideProject: path is the project folder or lies below it, as written or
// with symbolic links resolved (a link into the project reads as outside).
bool InsideProject(std::string_view path, std::string_view project_dir) {
  return pathutil::Within(path, project_dir) ||
         pathutil::Within(base::RealPath(path), base::RealPath(project_dir));
}

}  // namespace

// Strict parsing means unparsable text falls back to all-empty fields. The values read are adopted
// only when Finish returns false, and otherwise every field is discarded together.
CoreConfig ParseCoreConfig(const base::RawJson& config, bool git_backed) {
  CoreConfig out;
  if (!config.empty()) {
    base::Result<base::Json> parsed = base::ParseJsonStrict(config.text());
    if (parsed.ok()) {
      base::JsonReader r(*parsed);
      CoreConfig read;
      r.Read("strategy", read.strategy)
          .Read("branch", read.branch)
          .Read("baseRef", read.base_ref)
          .Read("path", read.dest_dir);
      if (!r.Finish()) out = std::move(read);
    }
  }
  // Without git the default is in place, and with git it is worktree.
  if (out.strategy.empty()) out.strategy = DefaultStrategy(git_backed);
  // Branch and base ref mean something only for a worktree, so later checks see them empty for
  // every other strategy.
  if (out.strategy != ws::kStrategyWorktree) {
    out.branch.clear();
    out.base_ref.clear();
  }
  return out;
}

// The name is cut at the last '-' or '/' within limit+1 bytes when that separator lies past the
// midpoint. For example, "feature-login-page" with limit 10 searches "feature-log", finds '-' at
// 7, which is greater than 5, and yields "feature". Otherwise it cuts at limit, backed off to a
// UTF-8 boundary, and trailing ".-/_" is trimmed.
std::string CapName(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  size_t cut = limit;
  const size_t sep = name.substr(0, limit + 1).find_last_of("-/");
  if (sep != std::string_view::npos && sep > limit / 2) cut = sep;
  return std::string(base::TrimRight(name.substr(0, CutAt(name, cut)), ".-/_"));
}

std::string CapWithSuffix(std::string_view name, std::string_view suffix) {
  // A suffix of kMaxNameBytes bytes or more leaves limit 0, which cuts the name to nothing, so
  // only the suffix is returned.
  const size_t limit = suffix.size() < kMaxNameBytes ? kMaxNameBytes - suffix.size() : 0;
  return CapName(name, limit) + std::string(suffix);
}

// Slashes in the branch form are flattened to '-' so the result stays a single path component.
std::string DirName(std::string_view text) {
  return base::ReplaceAll(git::BranchNameFrom(text), "/", "-");
}

std::string BranchFromName(std::string_view name) {
  const std::string branch = git::BranchNameFrom(name);
  // The trailing "-N" is split off and re-appended after capping, so numbered names such as "x-2"
  // and "x-3" stay distinct when long.
  const size_t split = branch.size() - TrailingNumber(branch);
  return CapWithSuffix(std::string_view(branch).substr(0, split),
                       std::string_view(branch).substr(split));
}

std::string CoreWorkstreamName(std::string_view project_dir, std::string_view branch) {
  if (!branch.empty()) return std::string(branch);
  const std::string last = base::Base(project_dir);
  // An empty, "." or "/" project path has no usable last element, so a fixed name is used.
  if (project_dir.empty() || last == "." || last == "/") return "workstream";
  return last;
}

base::Result<std::string> GenerateWorkstreamID() { return base::NewID("ws-"); }

Core::Core(std::string root) : root_(std::move(root)) {}

std::string Core::ID() const { return std::string(kCoreProviderID); }

std::string Core::Label() const { return "Default"; }

base::Result<bool> Core::Available(const base::Context&) { return true; }

bool Core::CanCreate(const base::Context&, const ProjectRef&) { return true; }

// Both git queries share one timeout. A failed ref listing is only logged, and the form is still
// built with no ref examples.
base::RawJson Core::Schema(const base::Context& ctx, const ProjectRef& project) {
  if (!project.git_backed) return PlainSchemaFor(project.folder_taken);
  auto [limited, cancel] = base::WithTimeout(ctx, kSuggestTimeout);
  std::vector<git::Ref> refs;
  base::Result<std::vector<git::Ref>> listed = git::ListRefs(limited, project.path);
  if (listed.ok()) {
    refs = std::move(*listed);
  } else {
    logging::Debug("core schema: listing refs failed",
                   {{"path", project.path}, {"error", listed.error()}});
  }
  const std::string default_base = git::DefaultBaseRef(limited, project.path);
  cancel();
  return GitSchemaSuggesting(project.folder_taken, refs, default_base);
}

// Passing folder_taken false accepts in place here. ValidateCreate checks the folder's user
// instead.
base::RawJson Core::ValidationSchema(const base::Context&, const ProjectRef& project) {
  if (project.git_backed) return GitSchemaSuggesting(false, {}, "");
  return PlainSchemaFor(false);
}

std::string Core::CreateStrategy(const CreateRequest& request) {
  return ParseCoreConfig(request.config, request.project.git_backed).strategy;
}

// The caller's name_taken is checked first. When the name will also name a worktree branch, a
// branch of that name must not exist either. A git failure counts as free.
bool Core::NameFree(const base::Context& ctx, const CreateRequest& request, const std::string& name,
                    bool names_branch) const {
  if (request.name_taken && request.name_taken(name)) return false;
  if (!names_branch || !request.project.git_backed) return true;
  const std::string branch = BranchFromName(name);
  if (branch.empty()) return true;
  base::Result<bool> exists = git::BranchExists(ctx, request.project.path, branch);
  return !exists.ok() || !*exists;
}

std::pair<std::string, std::string> Core::NameAndBranch(const base::Context& ctx,
                                                        const CreateRequest& request,
                                                        std::string_view strategy,
                                                        std::string branch) const {
  // In place on a git project always takes the currently checked-out branch, or "" when that query
  // fails.
  if (strategy == ws::kStrategyInPlace && request.project.git_backed) {
    base::Result<std::string> current = git::CurrentBranch(ctx, request.project.path);
    branch = current.ok() ? *current : "";
  }
  std::string name = request.name;
  // A given name is used as is, without any free check.
  if (name.empty()) {
    const std::string base_name = CoreWorkstreamName(request.project.path, branch);
    const bool names_branch = strategy == ws::kStrategyWorktree && branch.empty();
    name = base_name;
    // The loop tries base, base-2, base-3 and so on until NameFree accepts one. For example, with
    // project "/src/app" where "app" is taken, it tries "app-2" next.
    for (int n = 2; !NameFree(ctx, request, name, names_branch); ++n) {
      name = base_name + "-" + std::to_string(n);
    }
  }
  // The branch is derived from the final name, so it matches any numbered suffix that was added.
  if (strategy == ws::kStrategyWorktree && branch.empty()) branch = BranchFromName(name);
  return {name, branch};
}

base::Error Core::ValidateCreate(const base::Context& ctx, const CreateRequest& request) {
  const CoreConfig config = ParseCoreConfig(request.config, request.project.git_backed);
  const std::string& project_dir = request.project.path;
  // Every problem is collected under its JSON pointer, so one error reports all the fields
  // together.
  FieldMap fields;

  if (config.strategy == ws::kStrategyWorktree) {
    auto [name, branch] = NameAndBranch(ctx, request, config.strategy, config.branch);
    if (branch.empty()) {
      fields["/branch"] = base::Sprintf("no branch name can be derived from %q; enter one", name);
    } else if (base::Error err = git::ValidateBranchName(branch)) {
      fields["/branch"] = err.message();
    } else if (request.project.git_backed) {
      // from_name tells the message whether the branch was derived rather than entered.
      auto [pointer, message] =
          WorktreeRefusal(ctx, project_dir, branch, config.base_ref, config.branch.empty());
      if (!pointer.empty()) fields[pointer] = message;
    }
  }
  // This applies to any strategy, though ParseCoreConfig leaves a base ref only for worktree.
  if (!config.base_ref.empty() && config.base_ref.starts_with("-")) {
    fields["/baseRef"] = base::Sprintf("base ref %q must not start with %q", config.base_ref, "-");
  }
  // In place is refused while another workstream works in the project folder. The hint omits
  // worktree without git.
  if (config.strategy == ws::kStrategyInPlace && request.working_dir_user) {
    if (std::string user = request.working_dir_user(project_dir); !user.empty()) {
      fields["/strategy"] = base::Sprintf("%q already works in this folder; choose %s", user,
                                          request.project.git_backed ? "worktree or copy" : "copy");
    }
  }
  // This stays empty when no path was given or it failed to resolve.
  std::string resolved;
  if (!config.dest_dir.empty()) {
    base::Result<std::string> path = pathutil::Resolve(config.dest_dir);
    if (!path.ok()) {
      fields["/path"] = path.error().message();
    } else {
      resolved = *path;
      std::string user = request.working_dir_user ? request.working_dir_user(resolved) : "";
      // For in place, a path already in use is not reported here.
      if (!user.empty() && config.strategy != ws::kStrategyInPlace) {
        fields["/path"] = base::Sprintf("%q already works in this folder; enter another", user);
      }
    }
  }
  // A copy is checked only when path has no error yet. Without an explicit path, the configured
  // root is checked instead, since copies would land there.
  if (config.strategy == ws::kStrategyCopy && !fields.contains("/path")) {
    if (!config.dest_dir.empty()) {
      if (InsideProject(resolved, project_dir)) {
        fields["/path"] =
            "a copy cannot be made inside the project it copies; choose a folder outside it";
      }
    } else if (base::Result<std::string> root = ResolveRoot(project_dir);
               root.ok() && InsideProject(*root, project_dir)) {
      fields["/path"] = base::Sprintf(
          "the workstreams location setting (%q) puts copies inside the project; enter a folder "
          "outside it or change the setting",
          ConfiguredLocation());
    }
  }
  if (fields.empty()) return {};
  return NewValidationError("configuration is invalid", std::move(fields));
}

// Unlike Create, this claims and creates nothing. The path stays empty for in place, when the root
// fails to resolve, or when a copy's root lies inside the project.
provider::Draft Core::ResolveDraft(const base::Context& ctx, const CreateRequest& request) {
  const CoreConfig config = ParseCoreConfig(request.config, request.project.git_backed);
  auto [name, branch] = NameAndBranch(ctx, request, config.strategy, config.branch);
  std::string path = config.dest_dir;
  if (path.empty() && config.strategy != ws::kStrategyInPlace) {
    base::Result<std::string> root = ResolveRoot(request.project.path);
    if (root.ok() &&
        !(config.strategy == ws::kStrategyCopy && InsideProject(*root, request.project.path))) {
      path = ManagedDir(*root, request.project.path, name);
    }
  }
  return provider::Draft{name, {{"branch", branch}, {"path", path}}};
}

base::Result<domain::Workstream> Core::Create(const base::Context& ctx,
                                              const CreateRequest& request) {
  const CoreConfig config = ParseCoreConfig(request.config, request.project.git_backed);
  auto [name, branch] = NameAndBranch(ctx, request, config.strategy, config.branch);
  const std::string& project_dir = request.project.path;

  // Without a claim this stays a no-op, so the cleanup can always call it.
  std::function<void()> release = [] {};
  // The claim outlives Create when the caller holds it until the workstream
  // is stored, so a second create cannot pick the same folder meanwhile.
  base::Cleanup hand_over([&request, &release] {
    if (request.hold_claim) {
      request.hold_claim(release);
    } else {
      release();
    }
  });

  std::string dest;
  if (!config.dest_dir.empty()) {
    base::Result<std::string> resolved = pathutil::Resolve(config.dest_dir);
    if (!resolved.ok()) return base::Errorf("invalid path: %w", resolved.error());
    dest = *resolved;
    // Only a strategy other than in place claims an explicit folder, since in place works in the
    // project itself.
    if (config.strategy != ws::kStrategyInPlace) release = ClaimDir(dest);
  } else if (config.strategy != ws::kStrategyInPlace) {
    base::Result<std::string> root = ResolveRoot(project_dir);
    if (!root.ok()) return root.error();
    if (base::Error err = base::MkdirAll(*root, 0755)) {
      return base::Errorf("creating workstream root %q: %w", *root, err);
    }
    // The managed folder is chosen and claimed in one call, which returns both the folder and its
    // release.
    std::tie(dest, release) = ClaimManagedDir(*root, project_dir, name);
  }

  base::Result<std::string> dir = ws::Prepare(ctx, config.strategy, project_dir, branch,
                                              config.base_ref, dest, request.project.git_backed);
  if (!dir.ok()) return dir.error();

  CoreCreatorData creator{config.strategy, ""};
  // The given name is recorded only for in place, when the name was derived or equals the branch.
  if (config.strategy == ws::kStrategyInPlace && (request.name.empty() || request.name == branch)) {
    creator.given_name = name;
  }
  domain::Workstream created;
  created.name = name;
  created.strategy_id = config.strategy;
  created.branch = branch;
  created.working_dir = *dir;
  created.creator_data = MarshalCreatorData(creator);
  return created;
}

// keep_files skips every check and leaves the files on disk.
base::Error Core::Remove(const base::Context& ctx, const ProjectRef& project,
                         const domain::Workstream& workstream, const RemoveOptions& options) {
  if (options.keep_files) return {};
  // Only what core itself recorded decides: the strategy shown may be anyone's.
  const std::string strategy = ParseCreatorData(workstream.creator_data).strategy;
  // Nothing recorded, in place, or an empty working directory leaves nothing to delete.
  if (strategy.empty() || strategy == ws::kStrategyInPlace || workstream.working_dir.empty()) {
    return {};
  }
  base::Result<std::string> root = ResolveRoot(project.path);
  // When the root cannot be resolved now, the root passed to the constructor is used instead.
  return ws::Discard(ctx, strategy, project.path, workstream.working_dir,
                     root.ok() ? *root : root_);
}

}  // namespace tv::provider
