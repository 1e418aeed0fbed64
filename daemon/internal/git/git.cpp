/*
 * Answers questions about a git repository, such as its refs, current branch, default base and
 * worktrees, and adds and removes linked worktrees, by running git as a child process. Short
 * queries go through Query, which caps each run at five seconds and keeps trimmed standard output.
 * Worktree add and remove go through RunUnbounded, which keeps only error output that Failure
 * turns into a user message. Worktrees parses the porcelain listing once and is shared by
 * LinkedWorktrees, BranchWorktree, WorktreeAdd and WorktreeRemove. HEAD and ".git" files are read
 * directly where possible, with a git query as the fallback, and branch names are validated or
 * derived from free text.
 */
#include "git/git.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/command.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "logging/log.h"

namespace tv::git {

namespace {

// Every query ends after this, so a hung git never stalls a daemon loop.
constexpr std::chrono::seconds kQueryTimeout(5);
// The most read of HEAD or a ".git" file; the largest real one is a few hundred bytes.
constexpr size_t kMaxGitFileSize = 64 * 1024;
// The most refs one for-each-ref call returns.
constexpr int kMaxRefs = 200;
// Substrings a branch name must not contain, tested in this order.
constexpr std::string_view kBranchNameBadPatterns[] = {"..", "//", ".lock"};

// RE2 logging is off so a pattern that fails to compile is not written to the log; both patterns
// here are constants.
RE2::Options QuietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

const RE2& BranchNameRe() {
  // A name must start and end with a letter or digit and may hold ".", "_", "/" and "-" between;
  // "feat/x-1" matches, "-x" and "x/" do not; the static is compiled once, on first use.
  static const RE2 re("^[A-Za-z0-9]([A-Za-z0-9._/-]*[A-Za-z0-9])?$", QuietOptions());
  return re;
}

const RE2& NonAlphanumericRun() {
  // The class holds lowercase letters only because BranchNameFrom lowercases its text before
  // matching; a run such as " / " matches as one piece.
  static const RE2 re("[^a-z0-9]+", QuietOptions());
  return re;
}

struct QueryResult {
  std::string output;  // trimmed standard output, kept even on failure
  base::Error err;     // a start failure, an ExitError or the context's end
};

// The timeout is derived from ctx, so either the five seconds or the caller's own end stops git;
// cancel releases the timer once the run returns.
QueryResult Query(const base::Context& ctx, std::string_view dir, std::vector<std::string> args) {
  auto [limited, cancel] = base::WithTimeout(ctx, kQueryTimeout);
  args.insert(args.begin(), "git");
  base::Command cmd(std::move(args));
  cmd.dir = std::string(dir);
  cmd.stdout_io = base::Stdio::Buffer();
  // Its own group, so a timeout also ends whatever git started.
  cmd.new_process_group = true;
  // git is run with dir as its working folder, so each query answers for the repository that
  // contains dir.
  base::Error err = cmd.Run(limited);
  cancel();
  return {std::string(base::TrimSpace(cmd.stdout_buffer())), err};
}

// RunUnbounded runs git without a time limit but bound to ctx, collecting
// its error output. Its own group, so a context end also ends the hooks git
// runs.
std::pair<base::Error, std::string> RunUnbounded(const base::Context& ctx, std::string_view dir,
                                                 std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  base::Command cmd(std::move(args));
  cmd.dir = std::string(dir);
  cmd.stderr_io = base::Stdio::Buffer(1 << 20);
  cmd.new_process_group = true;
  base::Error err = cmd.Run(ctx);
  return {err, cmd.stderr_buffer()};
}

// Names starting with "-" are refused wherever git would read them as an option.
bool StartsWithDash(std::string_view s) { return s.starts_with("-"); }

// Lists refs newest first, at most kMaxRefs per call; %09 is a tab, so each line carries the full
// name, the symbolic-ref target, the worktree path and the short name.
base::Result<std::vector<Ref>> ListRefsMatching(const base::Context& ctx, std::string_view dir,
                                                std::initializer_list<const char*> patterns) {
  std::vector<std::string> args = {
      "for-each-ref", "--sort=-creatordate", "--count=" + std::to_string(kMaxRefs),
      "--format=%(refname)%09%(symref)%09%(worktreepath)%09%(refname:short)"};
  args.insert(args.end(), patterns.begin(), patterns.end());
  QueryResult listed = Query(ctx, dir, std::move(args));
  if (listed.err) return listed.err;

  std::vector<Ref> refs;
  for (const std::string& line : base::Split(listed.output, "\n")) {
    std::vector<std::string> fields = base::Split(line, "\t");
    // A line such as "refs/heads/main", "", "/repo", "main" becomes a Ref with short name "main",
    // branch "main" and a worktree flag set; a non-empty second field marks a symbolic ref, which
    // is skipped.
    if (fields.size() != 4 || !fields[1].empty()) continue;  // malformed, or a symbolic ref
    std::string_view full = fields[0];
    // The branch is set only for refs under refs/heads; remotes and tags keep an empty branch.
    std::string branch =
        full.starts_with("refs/heads/") ? std::string(base::TrimPrefix(full, "refs/heads/")) : "";
    if (StartsWithDash(fields[3]) || StartsWithDash(branch)) continue;
    refs.push_back({fields[3], std::move(branch), !fields[2].empty()});
  }
  return refs;
}

// Worktree is one entry of `git worktree list --porcelain`.
struct Worktree {
  // The path comes from the "worktree " field; branch is the short name and stays empty for a
  // detached or bare entry.
  std::string path;
  std::string branch;
  bool prunable = false;
  bool locked = false;
  // Set after parsing: prunable entries count as missing, and the others are missing when lstat
  // reports ENOENT.
  bool missing = false;

  // Deleted: prunable while the folder that would contain it still exists.
  bool deleted() const {
    // Only prunable entries can be deleted, and only while their parent folder is still a
    // directory, so the worktree folder itself went away and not the whole tree above it.
    if (!prunable) return false;
    struct stat st;
    return ::stat(base::Dir(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

base::Result<std::vector<Worktree>> Worktrees(const base::Context& ctx, std::string_view dir) {
  // The length must be given explicitly, since a view built from "\0" as a C string alone would be
  // empty.
  std::string_view sep = std::string_view("\0", 1);
  QueryResult listed = Query(ctx, dir, {"worktree", "list", "--porcelain", "-z"});
  // Any failure of the -z run leads to a retry without it, and only the second failure is
  // returned.
  if (listed.err) {
    // A git without -z lists one field per line.
    sep = "\n";
    listed = Query(ctx, dir, {"worktree", "list", "--porcelain"});
    if (listed.err) return base::Errorf("git worktree list: %w", listed.err);
  }
  std::vector<Worktree> entries;
  // A "worktree " field starts a new entry, and the fields after it fill in that entry; fields
  // before the first entry are ignored.
  for (const std::string& field : base::Split(listed.output, sep)) {
    if (field.starts_with("worktree ")) {
      entries.push_back({std::string(base::TrimPrefix(field, "worktree "))});
      continue;
    }
    if (entries.empty()) continue;
    Worktree& entry = entries.back();
    if (field.starts_with("branch refs/heads/")) {
      entry.branch = base::TrimPrefix(field, "branch refs/heads/");
    } else if (field == "prunable" || field.starts_with("prunable ")) {
      entry.prunable = true;
    } else if (field == "locked" || field.starts_with("locked ")) {
      entry.locked = true;
    }
  }
  // For entries git did not call prunable, prunable is recomputed from the folder itself: a
  // missing folder counts as prunable unless the entry is locked.
  for (Worktree& entry : entries) {
    if (entry.prunable) {
      entry.missing = true;
      continue;
    }
    struct stat st;
    // errno is read only when lstat failed; other errors, such as a permission error, leave the
    // entry not missing.
    entry.missing = ::lstat(entry.path.c_str(), &st) != 0 && errno == ENOENT;
    entry.prunable = entry.missing && !entry.locked;
  }
  return entries;
}

// OwnGitDir finds dir's git directory: ".git" itself, or the folder a ".git"
// file names (as in a linked worktree).
base::Result<std::string> OwnGitDir(std::string_view dir) {
  // stat follows links, so a ".git" that links to a folder counts as a folder.
  const std::string dot_git = base::Join(dir, ".git");
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) {
    // The errno stays wrapped, so EnclosingHeadBranch can still tell a missing ".git" from other
    // failures.
    return base::Errorf("no repository in %s: %w", dir,
                        base::PathError("stat", dot_git, base::ErrnoError(errno)));
  }
  if (S_ISDIR(st.st_mode)) return dot_git;
  base::Result<std::string> content = base::ReadOutsideFile(dot_git, kMaxGitFileSize);
  if (!content.ok()) return base::Errorf("reading %s: %w", dot_git, content.error());
  std::string_view line = base::TrimSpace(*content);
  if (!line.starts_with("gitdir: ")) return base::Errorf("%s names no git directory", dot_git);
  std::string_view git_dir = base::TrimPrefix(line, "gitdir: ");
  // An absolute gitdir is used as written; a relative one, such as "../main/.git/worktrees/wt", is
  // joined onto dir.
  if (git_dir.starts_with("/")) return std::string(git_dir);
  return base::Join(dir, git_dir);
}

base::Result<std::string> HeadFileBranch(const base::Context& ctx, std::string_view git_dir,
                                         std::string_view dir) {
  // Reading HEAD directly avoids starting git; a HEAD without "ref: " is detached and gives an
  // empty branch.
  base::Result<std::string> head =
      base::ReadOutsideFile(base::Join(git_dir, "HEAD"), kMaxGitFileSize);
  if (!head.ok()) return base::Errorf("reading HEAD: %w", head.error());
  std::string_view content = base::TrimSpace(*head);
  if (!content.starts_with("ref: ")) return std::string();  // detached
  std::string_view ref = base::TrimPrefix(content, "ref: ");
  if (ref.starts_with("refs/heads/")) {
    std::string_view branch = base::TrimPrefix(ref, "refs/heads/");
    // "ref: refs/heads/feat/x" gives "feat/x"; ".invalid" is a placeholder, so it goes on to the
    // git query below.
    if (branch != ".invalid") return std::string(branch);
  }
  // Outside refs/heads, or the placeholder of a ref store git must read itself.
  return CurrentBranch(ctx, dir);
}

// Failure turns a failed worktree command into the error a user is shown:
// git's own "fatal:"/"error:" texts, else its error output, else the run error.
base::Error Failure(std::string_view stderr_text, const base::Error& run_err) {
  // Only lines starting with "fatal: " or "error: " are kept, prefix removed; "hint: x", "fatal:
  // a", "error: b" gives "a; b". The break stops a line from being matched twice.
  std::vector<std::string> kept;
  for (const std::string& raw : base::Split(stderr_text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    for (std::string_view prefix : {"fatal: ", "error: "}) {
      if (line.starts_with(prefix)) {
        kept.emplace_back(base::TrimPrefix(line, prefix));
        break;
      }
    }
  }
  if (!kept.empty()) return base::Error::New(base::Join(kept, "; "));
  std::string_view trimmed = base::TrimSpace(stderr_text);
  if (!trimmed.empty()) return base::Error::New(std::string(trimmed));
  return run_err;
}

// Only ENOENT counts as missing; a path that cannot be looked at for another reason counts as
// present, so WorktreeRemove still hands it to git.
bool PathMissing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

class GitDetector final : public Detector {
 public:
  bool Detect(const std::string& path) override {
    // The background context means only the five-second query limit bounds this check.
    QueryResult result = Query(base::Background(), path, {"rev-parse", "--is-inside-work-tree"});
    if (result.err) {
      logging::Debug("git detection: not git-backed", {{"path", path}, {"error", result.err}});
      return false;
    }
    // Only the exact output "true" counts; inside a ".git" folder git prints "false" and succeeds.
    return result.output == "true";
  }
};

}  // namespace

std::shared_ptr<Detector> NewDetector() { return std::make_shared<GitDetector>(); }

base::Result<std::vector<Ref>> ListRefs(const base::Context& ctx, std::string_view dir) {
  // Local branches are listed in a call of their own, so they always come first and are not pushed
  // out by remotes or tags; the combined list holds up to twice kMaxRefs.
  base::Result<std::vector<Ref>> local = ListRefsMatching(ctx, dir, {"refs/heads"});
  if (!local.ok()) return local.error();
  // One call for both, so remotes and tags share one limit and one order.
  base::Result<std::vector<Ref>> others = ListRefsMatching(ctx, dir, {"refs/remotes", "refs/tags"});
  if (!others.ok()) return others.error();
  std::vector<Ref> refs = std::move(*local);
  refs.insert(refs.end(), others->begin(), others->end());
  return refs;
}

base::Result<bool> HasCommits(const base::Context& ctx, std::string_view dir) {
  QueryResult result = Query(ctx, dir, {"rev-parse", "HEAD"});
  if (!result.err) return true;
  // git exits with 128 when HEAD names no commit yet, as in a new repository; any other failure,
  // including a timeout, is returned as an error.
  if (base::ExitCode(result.err) == 128) return false;
  return base::Errorf("checking for commits: %w", result.err);
}

base::Result<bool> BranchExists(const base::Context& ctx, std::string_view dir,
                                std::string_view branch) {
  const std::string ref = "refs/heads/" + std::string(branch);
  QueryResult result = Query(ctx, dir, {"show-ref", "--verify", "--quiet", ref});
  if (!result.err) return true;
  // show-ref exits with 1 when the ref does not exist; any other failure is an error.
  if (base::ExitCode(result.err) == 1) return false;
  return base::Errorf("checking branch %q: %w", branch, result.err);
}

base::Result<std::string> CurrentBranch(const base::Context& ctx, std::string_view dir) {
  QueryResult result = Query(ctx, dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!result.err) return result.output;
  // Exit code 1 with --quiet means HEAD is detached, reported as an empty branch.
  if (base::ExitCode(result.err) == 1) return std::string();
  return base::Errorf("reading the current branch: %w", result.err);
}

bool Resolves(const base::Context& ctx, std::string_view dir, std::string_view ref) {
  // rev-parse would read a leading "-" as an option.
  if (StartsWithDash(ref)) return false;
  // ^{commit} makes rev-parse accept only refs that lead to a commit, so a ref to a tree or blob
  // does not resolve.
  const std::string commit = std::string(ref) + "^{commit}";
  return !Query(ctx, dir, {"rev-parse", "--verify", "--quiet", commit}).err;
}

std::string DefaultBaseRef(const base::Context& ctx, std::string_view dir) {
  // Candidates are tried in order: origin's HEAD target, origin/main, origin/master, local main,
  // local master, the configured init.defaultBranch, then the current branch.
  std::vector<std::string> candidates;
  QueryResult origin_head =
      Query(ctx, dir, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"});
  if (!origin_head.err) candidates.push_back(origin_head.output);
  for (const char* ref : {"refs/remotes/origin/main", "refs/remotes/origin/master",
                          "refs/heads/main", "refs/heads/master"}) {
    candidates.emplace_back(ref);
  }
  QueryResult configured = Query(ctx, dir, {"config", "init.defaultBranch"});
  if (!configured.err) candidates.push_back("refs/heads/" + configured.output);
  QueryResult head = Query(ctx, dir, {"symbolic-ref", "--quiet", "HEAD"});
  if (!head.err) candidates.push_back(head.output);

  // The first candidate that resolves is turned into its short name; if only refs/heads/master
  // resolves, the result is "master". An empty string means no candidate resolved.
  for (const std::string& candidate : candidates) {
    if (!Resolves(ctx, dir, candidate)) continue;
    QueryResult short_name = Query(ctx, dir, {"rev-parse", "--abbrev-ref", candidate});
    if (!short_name.err) return short_name.output;
  }
  return "";
}

base::Result<std::string> HeadBranch(const base::Context& ctx, std::string_view dir) {
  // Only dir's own ".git" is looked at; EnclosingHeadBranch also searches parent folders.
  base::Result<std::string> git_dir = OwnGitDir(dir);
  if (!git_dir.ok()) return git_dir.error();
  return HeadFileBranch(ctx, *git_dir, dir);
}

base::Result<std::string> EnclosingHeadBranch(const base::Context& ctx, std::string_view dir) {
  // Climbs one folder at a time from the cleaned path; for /r/sub/pkg it tries /r/sub/pkg, /r/sub,
  // then /r.
  std::string current = base::Clean(dir);
  for (;;) {
    base::Result<std::string> git_dir = OwnGitDir(current);
    // The original dir, not the folder where ".git" was found, is passed on, so a git fallback
    // runs where the caller asked.
    if (git_dir.ok()) return HeadFileBranch(ctx, *git_dir, dir);
    if (!base::Is(git_dir.error(), base::ErrNotExist)) return git_dir.error();
    std::string parent = base::Dir(current);
    // Dir of the root returns the root itself, which ends the climb.
    if (parent == current) return base::Errorf("no repository at or above %s", dir);
    current = std::move(parent);
  }
}

base::Result<std::vector<LinkedWorktree>> LinkedWorktrees(const base::Context& ctx,
                                                          std::string_view dir) {
  base::Result<std::vector<Worktree>> entries = Worktrees(ctx, dir);
  if (!entries.ok()) return entries.error();
  if (entries->empty()) {
    return base::Error::New("git worktree list: no worktree listed, not even the main one");
  }
  std::vector<LinkedWorktree> linked;
  // Index 0 is the main worktree, which is skipped, so only linked worktrees are returned.
  for (size_t i = 1; i < entries->size(); ++i) {
    const Worktree& entry = (*entries)[i];
    linked.push_back({entry.path, entry.branch, entry.missing, entry.deleted()});
  }
  return linked;
}

base::Result<std::string> BranchWorktree(const base::Context& ctx, std::string_view dir,
                                         std::string_view branch) {
  base::Result<std::vector<Worktree>> entries = Worktrees(ctx, dir);
  if (!entries.ok()) return entries.error();
  for (const Worktree& entry : *entries) {
    // The main worktree is searched too; the first matching entry whose folder was not deleted
    // wins, and an empty path means none.
    if (entry.branch == branch && !entry.deleted()) return entry.path;
  }
  return std::string();
}

base::Result<bool> BranchCheckedOutInWorktree(const base::Context& ctx, std::string_view dir,
                                              std::string_view branch) {
  base::Result<std::string> path = BranchWorktree(ctx, dir, branch);
  if (!path.ok()) return path.error();
  return !path->empty();
}

base::Error WorktreeAdd(const base::Context& ctx, std::string_view repo_dir,
                        std::string_view worktree_path, std::string_view branch,
                        std::string_view base_ref, bool existing_branch) {
  base::Result<std::string> abs = base::Abs(worktree_path);
  if (!abs.ok()) return base::Errorf("resolving worktree path: %w", abs.error());
  // git worktree add hands both names on to `git branch` without "--".
  if (StartsWithDash(branch)) {
    return base::Errorf("branch name %q contains illegal characters", branch);
  }
  if (StartsWithDash(base_ref)) return base::Errorf("invalid base ref %q", base_ref);

  // A new branch gives "worktree add -b feat -- /abs/wt main"; an existing one gives "worktree add
  // -- /abs/wt feat". "--" keeps the path from being read as an option.
  std::vector<std::string> args = {"worktree", "add"};
  if (!existing_branch) {
    args.insert(args.end(), {"-b", std::string(branch)});
  }
  args.insert(args.end(), {"--", *abs});
  if (existing_branch) {
    args.emplace_back(branch);
  } else if (!base_ref.empty()) {
    args.emplace_back(base_ref);
  }

  // A registration left behind by a deleted folder would make git refuse.
  if (base::Result<std::vector<Worktree>> entries = Worktrees(ctx, repo_dir); entries.ok()) {
    for (const Worktree& entry : *entries) {
      if ((entry.prunable && SamePath(entry.path, *abs)) ||
          (entry.branch == branch && entry.deleted())) {
        (void)Query(ctx, repo_dir, {"worktree", "remove", "--force", "--", entry.path});
      }
    }
  }

  auto [err, stderr_text] = RunUnbounded(ctx, repo_dir, std::move(args));
  if (!err) return {};
  // When ctx has ended, its error is returned instead of git's text, so a cancelled run reads as
  // cancelled.
  if (base::Error ended = ctx.Err()) return ended;
  return Failure(stderr_text, err);
}

base::Error WorktreeRemove(const base::Context& ctx, std::string_view repo_dir,
                           std::string_view worktree_path) {
  base::Result<std::string> abs = base::Abs(worktree_path);
  if (!abs.ok()) return base::Errorf("resolving worktree path: %w", abs.error());
  base::Result<std::vector<Worktree>> entries = Worktrees(ctx, repo_dir);
  // A failed listing is reported as the context's end when the context has ended, since that is
  // the likely cause.
  if (!entries.ok()) return ctx.Err() ? ctx.Err() : entries.error();
  bool registered = false;
  for (const Worktree& entry : *entries) {
    if (SamePath(entry.path, *abs)) {
      registered = true;
      break;
    }
  }
  // A path that is neither registered nor present is already gone, so there is nothing to remove.
  if (!registered && PathMissing(*abs)) return {};
  auto [err, stderr_text] =
      RunUnbounded(ctx, repo_dir, {"worktree", "remove", "--force", "--", *abs});
  if (!err) return {};
  if (base::Error ended = ctx.Err()) return ended;
  return base::Errorf("git worktree remove: %s: %w", base::TrimSpace(stderr_text), err);
}

std::string RealPath(std::string_view path) { return base::RealPath(path); }

bool SamePath(std::string_view first, std::string_view second) {
  // Both paths are resolved by base::RealPath before comparing, so different spellings of one
  // folder compare equal.
  return RealPath(first) == RealPath(second);
}

base::Error ValidateBranchName(std::string_view name) {
  // Checks run in order, and the first failure is returned; "a..b" passes the pattern but fails on
  // "..".
  if (name.empty()) return base::Error::New("branch name must not be empty");
  if (!RE2::FullMatch(name, BranchNameRe())) {
    return base::Errorf("branch name %q contains illegal characters", name);
  }
  for (std::string_view pattern : kBranchNameBadPatterns) {
    if (base::Contains(name, pattern)) {
      return base::Errorf("branch name %q contains forbidden pattern %q", name, pattern);
    }
  }
  return {};
}

std::string BranchNameFrom(std::string_view text) {
  // Decompose, then drop the combining marks: "é" becomes "e".
  const std::string decomposed = base::NFKD(text);
  std::string stripped;
  for (std::string_view rest = decomposed; !rest.empty();) {
    auto [rune, size] = base::DecodeRune(rest);
    rest.remove_prefix(size);
    if (rune >= 0x300 && rune <= 0x36F) continue;
    base::EncodeRune(stripped, rune);
  }
  const std::string lower = base::ToLower(stripped);

  // Each run of non-alphanumerics becomes "/" if it contains one, stays as it is if it is exactly
  // "." or "_", and otherwise becomes "-". "Fix: Ünïcode / Bug_1" turns into "fix-unicode/bug_1".
  std::string out;
  size_t pos = 0;
  re2::StringPiece run;
  while (pos < lower.size() &&
         NonAlphanumericRun().Match(lower, pos, lower.size(), RE2::UNANCHORED, &run, 1)) {
    // Match returns a piece pointing into lower, so its offset is the distance between the two
    // pointers.
    const size_t start = static_cast<size_t>(run.data() - lower.data());
    out.append(lower, pos, start - pos);
    if (base::Contains(std::string_view(run), "/")) {
      out += '/';
    } else if (run == "." || run == "_") {
      out += std::string_view(run);
    } else {
      out += '-';
    }
    pos = start + run.size();
  }
  if (pos < lower.size()) out.append(lower, pos, std::string::npos);
  // Leading and trailing "-", ".", "/" and "_" are trimmed, and ".lock" is rewritten so the result
  // avoids the forbidden ".lock" pattern.
  return base::ReplaceAll(base::Trim(out, "-./_"), ".lock", "-lock");
}

}  // namespace tv::git
