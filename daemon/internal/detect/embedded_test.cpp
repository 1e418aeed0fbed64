// The manifests built into the program must load: a defective one would stop
// the daemon at its first classification.

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/unicode.h"
#include "detect/detect.h"
#include "detect/manifest.h"

namespace tv::detect {
namespace {

// One built-in manifest as the tests expect it: its file under manifests/ruziz/, the set id and
// aliases, the raw version and minimum engine version, whether the registry serves it, and its
// rules.
struct Expected {
  const char* file;
  const char* id;
  std::vector<std::string> aliases;
  // Compared with the raw decoded version string exactly as written in the file.
  const char* version;
  // Read from the raw decode, not from the compiled RuleSet, in EveryManifestLoadsAsListed.
  int64_t min_engine_version;
  // false means loadRuleSets still compiles the manifest but the registry leaves it out, so
  // neither its id nor its aliases may appear in by_label; five entries are false.
  bool registered;
  // Each rule as "id state region", in file order.
  std::vector<std::string> rules;
};

// A function-local static, so the table is built once on first use and shared by every test. Its
// order must equal loadRuleSets' order, which follows file names rather than ids: one entry whose
// id differs from its file name sits where its file name sorts.
const std::vector<Expected>& Manifests() {
  // In each rules list the state is the manifest's own word (working, blocked, idle, unknown), not
  // the session state, and the region is the manifest's region spec as compiled. One entry's last
  // rule comes from an overlay and sits after all its base rules, as the overlay tie test
  // requires.
  static const std::vector<Expected> all = {
      {"amp.toml",
       "amp",
       {"amp-local"},
       "2026.07.09.1",
       2,
       true,
       {"osc_title_plugin_confirmation_blocked blocked osc_title",
        "osc_title_working working osc_title", "approval_footer blocked bottom_non_empty_lines(5)",
        "status_footer_working working bottom_non_empty_lines(5)",
        "esc_cancel_working working whole_recent", "osc_title_idle idle osc_title"}},
      {"antigravity.toml",
       "agy",
       {"antigravity", "antigravity-cli"},
       "2026.10.05.1",
       1,
       true,
       {"permission_prompt blocked bottom_non_empty_lines(12)",
        "question_prompt blocked bottom_non_empty_lines(12)", "trust_prompt blocked whole_recent",
        "legacy_permission_prompt blocked bottom_non_empty_lines(8)",
        "esc_cancel_footer_working working bottom_non_empty_lines(2)",
        "spinner_working working bottom_non_empty_lines(8)"}},
      {"claude.toml",
       "claude",
       {"claude-code"},
       "2026.10.11.1",
       2,
       true,
       {"osc_title_working working osc_title",
        "live_turn_working working last_non_empty_above_prompt_box",
        "live_turn_working_tip working above_prompt_box",
        "api_retry_working working last_non_empty_above_prompt_box",
        "footer_interrupt_working working after_last_horizontal_rule",
        "background_agents_working working bottom_non_empty_lines(5)",
        "background_mcp_task_working working after_last_horizontal_rule",
        "btw_overlay_working working bottom_non_empty_lines(12)",
        "transcript_viewer unknown bottom_non_empty_lines(3)",
        "live_blocked_form blocked bottom_non_empty_lines(12)",
        "first_run_choice_form blocked bottom_non_empty_lines(12)",
        "live_blocked_form_named_session blocked bottom_non_empty_lines(12)",
        "dynamic_workflow_prompt blocked bottom_non_empty_lines(12)",
        "mcp_elicitation_prompt blocked bottom_non_empty_lines(12)",
        "live_prompt_box idle prompt_box_body",
        "model_picker_menu unknown bottom_non_empty_lines(12)",
        "bash_permission_prompt blocked bottom_non_empty_lines(12)",
        "generic_permission_prompt blocked bottom_non_empty_lines(12)",
        "legacy_no_prompt_blocker blocked whole_recent", "osc_title_idle idle osc_title",
        "osc_progress_idle idle osc_progress"}},
      {"cline.toml",
       "cline",
       {},
       "2026.09.11.1",
       1,
       true,
       {"tool_permission blocked bottom_non_empty_lines(16)",
        "inline_tool_permission blocked bottom_non_empty_lines(24)",
        "inline_question blocked bottom_non_empty_lines(20)",
        "active_turn working bottom_non_empty_lines(12)",
        "composer_idle idle bottom_non_empty_lines(12)",
        "default_cline_working working whole_recent"}},
      {"codex.toml",
       "codex",
       {},
       "2026.10.11.1",
       3,
       true,
       {"osc_title_blocked blocked osc_title", "osc_title_working working osc_title",
        "transcript_viewer unknown bottom_non_empty_lines(20)",
        "trust_directory blocked top_non_empty_lines(20)",
        "startup_choice_form blocked bottom_non_empty_lines(8)",
        "startup_update blocked top_non_empty_lines(20)",
        "live_strong_blocker blocked whole_recent_without_current_prompt_marker",
        "plan_implementation_choice blocked bottom_non_empty_lines(8)",
        "user_input_form blocked bottom_non_empty_lines(16)",
        "weak_blocker blocked after_last_prompt_marker",
        "screen_working_fallback working before_current_prompt_marker",
        "footer_interrupt_working working after_last_prompt_marker",
        "turn_pending_working working before_current_prompt_marker",
        "busy_notice_working working before_current_prompt_marker",
        "osc_title_idle idle osc_title", "tessavine_hooks_review blocked top_non_empty_lines(20)"}},
      {"cursor.toml",
       "cursor",
       {"cursor-agent"},
       "2026.08.03.1",
       1,
       true,
       {"write_file_approval blocked bottom_non_empty_lines(8)",
        "approval_prompt blocked whole_recent",
        "stop_hint_working working bottom_non_empty_lines(6)",
        "background_task_status_working working bottom_non_empty_lines(5)",
        "spinner_working working bottom_non_empty_lines(8)"}},
      {"devin.toml",
       "devin",
       {"devin-cli", "devin cli"},
       "2026.06.15.1",
       1,
       true,
       {"workspace_trust_prompt blocked bottom_non_empty_lines(8)",
        "permission_prompt blocked bottom_non_empty_lines(8)",
        "running_tools_footer working bottom_non_empty_lines(6)",
        "guide_while_working working bottom_non_empty_lines(6)",
        "tool_reading_timeout working bottom_non_empty_lines(8)",
        "welcome_prompt_footer idle bottom_non_empty_lines(6)",
        "live_prompt_footer idle bottom_non_empty_lines(6)"}},
      {"droid.toml",
       "droid",
       {},
       "2026.06.10.1",
       1,
       true,
       {"execute_selection_blocker blocked whole_recent",
        "selection_menu_blocker blocked bottom_non_empty_lines(8)",
        "spinner_stop_working working bottom_non_empty_lines(8)",
        "stop_hint_working working whole_recent"}},
      {"gemini.toml",
       "gemini",
       {},
       "2026.06.10.1",
       1,
       true,
       {"apply_or_allow_change blocked whole_recent", "esc_cancel_working working whole_recent",
        "choice_dialog blocked bottom_non_empty_lines(20)",
        "loop_detection_choice blocked bottom_non_empty_lines(14)",
        "browser_sign_in blocked bottom_non_empty_lines(4)",
        "key_entry_dialog blocked bottom_non_empty_lines(14)",
        "input_box_idle idle bottom_non_empty_lines(6)", "osc_title_blocked blocked osc_title",
        "osc_title_working working osc_title", "osc_title_idle idle osc_title"}},
      {"github-copilot.toml",
       "copilot",
       {"github-copilot", "ghcs"},
       "2026.08.29.1",
       1,
       true,
       {"selection_blocker blocked whole_recent",
        "background_agents_working working bottom_non_empty_lines(6)",
        "working_cancel_hint working bottom_non_empty_lines(6)"}},
      {"grok.toml",
       "grok",
       {"grok-build"},
       "2026.10.05.1",
       3,
       true,
       {"osc_title_blocked blocked osc_title", "option_dialog_blocked blocked whole_recent",
        "permission_hints_blocked blocked bottom_non_empty_lines(2)",
        "question_dialog_hints_blocked blocked bottom_non_empty_lines(2)",
        "permission_scope_selector blocked whole_recent",
        "osc_progress_working working osc_progress", "osc_title_idle idle osc_title",
        "osc_title_working working osc_title", "osc_progress_idle idle osc_progress",
        "spinner_status_working working whole_recent",
        "esc_cancel_hints_working working bottom_non_empty_lines(2)",
        "waiting_tool_working working whole_recent",
        "prompt_hints_idle idle bottom_non_empty_lines(2)"}},
      {"hermes.toml",
       "hermes",
       {"hermes-agent"},
       "2026.07.24.1",
       2,
       false,
       {"osc_title_blocked blocked osc_title", "osc_title_working working osc_title",
        "dangerous_command_approval blocked bottom_non_empty_lines(14)",
        "clarification_prompt blocked bottom_non_empty_lines(14)",
        "credential_prompt blocked bottom_non_empty_lines(14)",
        "confirmation_prompt blocked bottom_non_empty_lines(14)",
        "interrupt_status_working working bottom_non_empty_lines(5)",
        "classic_cancel_working working bottom_non_empty_lines(5)",
        "osc_title_idle idle osc_title"}},
      {"kilo.toml",
       "kilo",
       {"kilo-code", "kilo code", "ruziz:kilo"},
       "2026.06.10.1",
       1,
       false,
       {"opencode_permission blocked whole_recent", "esc_interrupt_working working whole_recent", "question_form blocked bottom_non_empty_lines(4)", "input_footer_idle idle bottom_non_empty_lines(4)"}},
      {"kimi.toml",
       "kimi",
       {"kimi-code", "kimi code"},
       "2026.06.10.1",
       1,
       false,
       {"current_approval_panel blocked whole_recent", "question_panel blocked whole_recent",
        "legacy_approval_panel blocked whole_recent",
        "background_agent_status_working working bottom_non_empty_lines(3)",
        "moon_spinner_working working bottom_non_empty_lines(3)",
        "braille_spinner_working working bottom_non_empty_lines(3)"}},
      {"kiro.toml",
       "kiro",
       {"kiro-cli"},
       "2026.09.19.1",
       2,
       true,
       {"live_prompt_idle idle bottom_non_empty_lines(4)",
        "tool_approval blocked bottom_non_empty_lines(8)",
        "tool_approval_edit blocked bottom_non_empty_lines(8)",
        "crew_approval blocked whole_recent", "question_panel blocked bottom_non_empty_lines(8)",
        "live_working_footer working bottom_non_empty_lines(4)",
        "osc_title_working working osc_title", "osc_progress_working working osc_progress"}},
      {"letta.toml",
       "letta",
       {"letta-code", "letta code"},
       "2026.08.24.1",
       3,
       true,
       {"osc_progress_blocked blocked osc_progress", "osc_title_blocked blocked osc_title",
        "command_approval blocked bottom_non_empty_lines(20)",
        "osc_title_working working osc_title", "active_status working bottom_non_empty_lines(8)",
        "running_tool working bottom_non_empty_lines(12)",
        "profile_selector unknown bottom_non_empty_lines(20)",
        "composer_input unknown bottom_non_empty_lines(8)",
        "composer_idle idle bottom_non_empty_lines(8)",
        "no_live_state_evidence unknown whole_recent"}},
      {"maki.toml",
       "maki",
       {},
       "2026.07.09.2",
       1,
       true,
       {"permission_prompt blocked whole_recent", "plan_complete_form blocked whole_recent",
        "status_bar_spinner_working working bottom_non_empty_lines(1)",
        "status_bar_idle idle bottom_non_empty_lines(1)",
        "prompt_box_idle idle bottom_non_empty_lines(3)"}},
      {"muse.toml",
       "muse",
       {"muse-code", "muse-cli"},
       "2026.08.26.1",
       2,
       true,
       {"workspace_trust_blocked blocked bottom_non_empty_lines(12)",
        "pick_request_blocked blocked bottom_non_empty_lines(12)",
        "menu_overlay unknown bottom_non_empty_lines(8)",
        "working_esc_interrupt working bottom_non_empty_lines(5)",
        "blocked_approval blocked bottom_non_empty_lines(8)",
        "idle_prompt idle bottom_non_empty_lines(3)",
        "idle_status_fallback idle bottom_non_empty_lines(5)"}},
      {"opencode.toml",
       "opencode",
       {"open-code", "ruziz:opencode"},
       "2026.06.10.1",
       1,
       false,
       {"permission_required blocked whole_recent", "interrupt_hint_working working whole_recent",
        "progress_bar_working working whole_recent", "question_form blocked bottom_non_empty_lines(4)", "input_footer_idle idle bottom_non_empty_lines(4)"}},
      {"pi.toml",
       "pi",
       {"ruziz:pi"},
       "2026.10.01.1",
       1,
       false,
       {"working_literal working whole_recent",
        "working_border working bottom_non_empty_lines(12)", "select_form blocked bottom_non_empty_lines(4)", "editor_idle idle bottom_non_empty_lines(4)"}},
      {"qodercli.toml",
       "qodercli",
       {"qoderclicn", "qoder", "qodercn"},
       "2026.06.10.1",
       1,
       true,
       {"confirmation_or_input_blocker blocked whole_recent",
        "cancel_hint_working working whole_recent", "spinner_working working whole_recent"}},
      {"qwen.toml",
       "qwen",
       {"qwen-code", "qwen code"},
       "2026.08.14.1",
       2,
       true,
       {"osc_title_blocked blocked osc_title", "osc_title_working working osc_title",
        "waiting_for_confirmation blocked bottom_non_empty_lines(20)",
        "tool_confirmation blocked bottom_non_empty_lines(20)",
        "question_dialog blocked bottom_non_empty_lines(20)",
        "folder_trust_dialog blocked bottom_non_empty_lines(30)",
        "cancel_hint_working working bottom_non_empty_lines(8)",
        "token_spinner_working working above_prompt_box",
        "loading_line_working working bottom_non_empty_lines(10)",
        "steer_footer_working working bottom_non_empty_lines(2)",
        "narrow_cancel_hint_working working bottom_non_empty_lines(8)",
        "osc_tool_progress_working working osc_progress",
        "composer_idle idle bottom_non_empty_lines(8)"}},
  };
  return all;
}

// Loads every embedded manifest, compares each compiled set against its table entry by index, then
// decodes the same file raw to check the fields that only the raw form keeps.
TEST(EmbeddedTest, EveryManifestLoadsAsListed) {
  base::Result<std::vector<RuleSet>> sets = loadRuleSets(manifestFiles());
  ASSERT_TRUE(sets.ok()) << sets.error();
  // This must be a fatal assertion: the loop below indexes both vectors by i.
  ASSERT_EQ(sets->size(), Manifests().size());
  for (size_t i = 0; i < sets->size(); ++i) {
    const Expected& want = Manifests()[i];
    const RuleSet& set = (*sets)[i];
    SCOPED_TRACE(want.file);
    EXPECT_EQ(set.id, want.id);  // load order is file order
    EXPECT_EQ(set.aliases, want.aliases);
    std::vector<std::string> rules;
    for (const CompiledRule& rule : set.rules) {
      // Joining id, state and region into one string lets a single vector comparison catch a
      // renamed, reordered, added or removed rule, or a changed state or region, and report the
      // full list.
      rules.push_back(rule.id + " " + rule.state + " " + rule.region);
    }
    EXPECT_EQ(rules, want.rules);

    // The file is read again by name because version and min_engine_version are checked on the raw
    // decode, not on the compiled RuleSet.
    base::Result<std::string_view> data =
        manifestFiles().ReadFile(std::string("manifests/ruziz/") + want.file);
    ASSERT_TRUE(data.ok()) << data.error();
    base::Result<RawRuleSet> raw = decodeRuleSet(*data);
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_EQ(raw->version, want.version);
    EXPECT_EQ(raw->min_engine_version, want.min_engine_version);
    for (const RawRule& rule : raw->rules) {
      // The check runs on the raw rule, so the file itself must name a non-blank region for every
      // rule.
      EXPECT_FALSE(base::TrimSpace(rule.region).empty()) << rule.id << " names no region";
    }
  }
}

// Checks that the registry holds exactly the 17 registered sets and that its label map equals the
// one rebuilt from the table: every id maps to itself and every alias to its id.
TEST(EmbeddedTest, RegistryHas17RuleSetsUnderEveryLabel) {
  const Registry& registry = enabledRuleSets();
  EXPECT_EQ(registry.sets.size(), 17u);
  std::map<std::string, std::string> want;  // label → id
  for (const Expected& m : Manifests()) {
    if (!m.registered) continue;
    want[m.id] = m.id;
    for (const std::string& alias : m.aliases) want[alias] = m.id;
  }
  // The 17 registered entries have 37 labels in all, counting each id once and each alias once. If
  // two entries shared a label, the map would collapse them and the count would drop, so this also
  // guards against duplicates.
  EXPECT_EQ(want.size(), 37u);
  std::map<std::string, std::string> got;
  // Each by_label entry is reduced to its set's id so the comparison does not depend on which
  // RuleSet object it points to.
  for (const auto& [label, set] : registry.by_label) got[label] = set->id;
  EXPECT_EQ(got, want);
  // A second call must return the same object, so the registry is built once and then reused.
  EXPECT_EQ(&enabledRuleSets(), &registry);  // built once
}

// The capture keeps an OSC 9;4 report without its "4;": the progress rules
// must see that form.
TEST(EmbeddedTest, ProgressRulesMatchTheCapturedPayload) {
  struct Case {
    const char* agent;
    const char* progress;
    const char* want_rule;
    const char* want_state;
  };
  // Several cases pair forms of one report that must decide alike: a bare code, a code followed by
  // an empty value, and a code with a number after the semicolon.
  const Case cases[] = {
      {"claude", "0", "osc_progress_idle", "idle"},
      {"grok", "1;-1", "osc_progress_working", "running"},
      {"grok", "0;0", "osc_progress_idle", "idle"},
      {"kiro", "3", "osc_progress_working", "running"},
      {"kiro", "3;", "osc_progress_working", "running"},
      {"letta", "3", "osc_progress_blocked", "waiting"},
      {"letta", "3;50", "osc_progress_blocked", "waiting"},
      {"qwen", "3", "osc_tool_progress_working", "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.progress);
    // Screen and title are empty, so only the progress field can decide, and the case's
    // osc_progress rule must be the one that does.
    Result r = Detect(Snapshot{c.agent, "", "", c.progress});
    EXPECT_EQ(r.matched_rule, c.want_rule);
    EXPECT_EQ(r.state.value(), c.want_state);
    // The form with "4;" in front is not what the capture stores.
    Result old_form = Detect(Snapshot{c.agent, "", "", std::string("4;") + c.progress});
    // EXPECT_NE only asks that the prefixed form misses this rule; another rule, or none, may
    // still decide it.
    EXPECT_NE(old_form.matched_rule, c.want_rule);
  }
}

TEST(EmbeddedTest, CodexOverlayMarksTheHooksReview) {
  // A heading with two numbered options and nothing else. Per the table, the rule that must catch
  // it reads the top non-empty lines and is listed last in its set, after its set's base rules.
  const std::string screen =
      "  Hooks need review  \n"
      "\n"
      "  › 1. Trust all and continue\n"
      "    2. Continue without trusting\n";
  Result r = Detect(Snapshot{"codex", screen, "", ""});
  EXPECT_EQ(r.matched_rule, "tessavine_hooks_review");
  EXPECT_EQ(r.state, domain::kStateWaiting);
  EXPECT_TRUE(r.confident);
  // A confident waiting result with visible_blocker set requires the rule itself to carry
  // visible_blocker, since the flag only passes through for blocked rules.
  EXPECT_TRUE(r.visible_blocker);
}

}  // namespace
}  // namespace tv::detect
