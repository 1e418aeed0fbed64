/*
 * Builds the demo projects that the seed tests check, in a fixed order of five projects. Small
 * builders fill ids, names, agent names, session states and runtime states. End times come from
 * AgoAt, which reads the wall clock at each call, so every Seed call gives fresh times. Workstream
 * and project states are left unset; the store derives them from the sessions and runtime states
 * when it is built from this list.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/store.h"

namespace tv::store {
namespace {

using namespace std::chrono_literals;

// AgoAt is a new point in time, d before now.
std::optional<base::Time> AgoAt(base::Duration d) { return base::Now().Add(-d); }

// Sets only id, title, agent, state and an optional end time; provider and every other field keep
// their defaults.
domain::Session DemoSession(std::string id, std::string title, std::string agent,
                            const domain::SessionState& state,
                            std::optional<base::Time> ended_at = std::nullopt) {
  domain::Session s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.agent = std::move(agent);
  s.state = state;
  s.ended_at = ended_at;
  return s;
}

// Every demo workstream gets provider "fake" and only a runtime state; its session-derived state
// is left to the store.
domain::Workstream DemoWorkstream(std::string id, std::string name, std::string strategy_id,
                                  std::string branch, std::string working_dir,
                                  const domain::RuntimeState& runtime,
                                  std::vector<domain::Session> sessions) {
  domain::Workstream w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.provider = "fake";
  w.strategy_id = std::move(strategy_id);
  w.branch = std::move(branch);
  w.working_dir = std::move(working_dir);
  w.runtime_state = runtime;
  w.sessions = std::move(sessions);
  return w;
}

// Copies the given fields as they are; derived project state is left to the store.
domain::Project DemoProject(std::string id, std::string name, std::string path, bool git_backed,
                            std::vector<domain::Workstream> workstreams) {
  domain::Project p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.path = std::move(path);
  p.git_backed = git_backed;
  p.workstreams = std::move(workstreams);
  return p;
}

}  // namespace

// The order of projects, workstreams and sessions is part of the result: tests index by position,
// such as seed[0].workstreams[1] for the docs workstream.
std::vector<domain::Project> Seed() {
  using domain::kStateDone;
  using domain::kStateIdle;
  using domain::kStateRunning;
  using domain::kStateStopped;
  using domain::kStateWaiting;
  const std::string claude = "Claude Code";
  const std::string codex = "Codex";

  // Built apart because DemoSession takes no outdated settings; the tests expect exactly these two
  // names, in this order.
  domain::Session shop_tests =
      DemoSession("sess-shop-tests", "Add regression tests", codex, kStateIdle);
  shop_tests.outdated_settings = {"allow_domains", "features"};

  std::vector<domain::Project> projects;
  // The docs workstream puts its two live sessions first, then five ended ones 12 minutes, 1 hour,
  // 26 hours, 72 hours and 216 hours old.
  projects.push_back(DemoProject(
      "proj-tessavine", "tessavine", "~/Git/tessavine", true,
      {DemoWorkstream(
           "ws-tv-self-update", "feature/self-update", "worktree", "feature/self-update",
           "~/Git/tessavine/.ws/self-update", domain::kRuntimeRunning,
           {DemoSession("sess-tv-implement", "Implement self-update", claude, kStateRunning),
            DemoSession("sess-tv-verify", "Verify update flow end-to-end", claude, kStateWaiting)}),
       DemoWorkstream(
           "ws-tv-docs", "docs pass", "in-place", "", "~/Git/tessavine", domain::kRuntimeRunning,
           {DemoSession("sess-tv-docs-live", "Update the API reference", claude, kStateRunning),
            DemoSession("sess-tv-docs-ask", "Review glossary changes", claude, kStateWaiting),
            DemoSession("sess-tv-docs", "Review architecture document", codex, kStateDone,
                        AgoAt(12min)),
            DemoSession("sess-tv-docs-lint", "Fix docs lint", claude, kStateStopped, AgoAt(1h)),
            DemoSession("sess-tv-docs-links", "Check broken links", claude, kStateStopped,
                        AgoAt(26h)),
            DemoSession("sess-tv-docs-toc", "Rebuild the table of contents", claude, kStateDone,
                        AgoAt(72h)),
            DemoSession("sess-tv-docs-typos", "Proofread the README", claude, kStateDone,
                        AgoAt(216h))})}));
  projects.push_back(DemoProject(
      "proj-webshop", "acme-webshop", "~/Git/acme-webshop", true,
      {DemoWorkstream(
          "ws-shop-tax", "bugfix/checkout-tax", "copy", "bugfix/checkout-tax",
          "~/Git/acme-webshop/.ws/checkout-tax", domain::kRuntimeRunning,
          {DemoSession("sess-shop-fix", "Fix rounding in tax calculation", claude, kStateRunning),
           shop_tests})}));
  // Both sessions here are done but given no end time, which the seed tests expect.
  projects.push_back(DemoProject(
      "proj-release-tools", "release-tools", "~/Git/release-tools", true,
      {DemoWorkstream(
           "ws-rel-notes", "release-notes-1.4", "worktree", "release/1.4",
           "~/Git/release-tools/.ws/release-notes-1.4", domain::kRuntimeRunning,
           {DemoSession("sess-rel-draft", "Draft 1.4 release notes", claude, kStateDone)}),
       DemoWorkstream(
           "ws-rel-1.3", "release-notes-1.3", "worktree", "release/1.3",
           "~/Git/release-tools/.ws/release-notes-1.3", domain::kRuntimeStopped,
           {DemoSession("sess-rel-1.3-draft", "Draft 1.3 release notes", claude, kStateDone)})}));
  // The runtime is in error while the session runs, which makes effective error.
  projects.push_back(DemoProject(
      "proj-infra", "infra-tools", "~/Git/infra-tools", true,
      {DemoWorkstream(
          "ws-infra-deploy", "deploy-pipeline", "worktree", "main", "~/Git/infra-tools/.ws/deploy",
          domain::kRuntimeError,
          {DemoSession("sess-infra-fix", "Fix deployment script", claude, kStateRunning)})}));
  // An empty project not backed by git; with no workstreams it rolls up to idle.
  projects.push_back(DemoProject("proj-notes", "notes", "~/Documents/notes", false, {}));
  return projects;
}

}  // namespace tv::store
