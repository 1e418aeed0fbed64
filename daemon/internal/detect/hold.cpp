/*
 * Turns detection results into a published session state, and raw window titles into display
 * titles. Hold::Observe keeps the state, the start of a pending idle run (zero when there is none)
 * and the rule-set label between calls, and hands them to holdIdle, which delays an idle that
 * follows running. CleanTitle drops control characters and a leading glyph that has no letter or
 * number.
 */
#include "detect/hold.h"

#include <string>

#include "base/unicode.h"

namespace tv::detect {

std::pair<domain::SessionState, Clock::time_point> holdIdle(const domain::SessionState& previous,
                                                            const Result& result,
                                                            Clock::time_point pending,
                                                            Clock::time_point now,
                                                            Clock::duration interval) {
  // A skipped result keeps the published state but drops any pending idle, so a later idle starts
  // its wait anew.
  if (result.skip_state_update) return {previous, {}};
  if (previous == domain::kStateRunning && result.state == domain::kStateIdle &&
      !result.visible_idle && !result.visible_blocker && interval <= IdleHoldMaxInterval) {
    if (pending == Clock::time_point{}) return {domain::kStateRunning, now};
    // In the tests' timeline the pending start is at 10ms: at 309ms the 299ms gap still holds
    // running, and at 310ms the code falls through to publish idle with the pending start cleared.
    if (now - pending < IdleConfirmAfter) return {domain::kStateRunning, pending};
  }
  return {result.state, {}};
}

domain::SessionState Hold::Observe(std::string_view label, const Result& result,
                                   Clock::time_point now, Clock::duration interval) {
  // A hold whose label is empty but whose state its owner set keeps it.
  if (state.empty() || (!rule_set.empty() && rule_set != label)) {
    // A new hold, or one reused under another label, starts from unknown, so a held running never
    // carries over.
    state = domain::kStateUnknown;
    idle_since = {};
  }
  rule_set = label;
  std::tie(state, idle_since) = holdIdle(state, result, idle_since, now, interval);
  return state;
}

bool hasAlphanumeric(std::string_view text) {
  while (!text.empty()) {
    auto [r, width] = base::DecodeRune(text);
    text.remove_prefix(width);
    const std::string_view category = base::GeneralCategory(r);
    if (!category.empty() && (category[0] == 'L' || category[0] == 'N')) return true;
  }
  return false;
}

std::string CleanTitle(std::string_view raw) {
  std::string mapped;
  mapped.reserve(raw.size());
  while (!raw.empty()) {
    auto [r, width] = base::DecodeRune(raw);
    const std::string_view bytes = raw.substr(0, width);
    raw.remove_prefix(width);
    // This is checked before the control-character branch, which would otherwise drop these
    // whitespace characters.
    if (r == '\t' || r == '\n' || r == '\r') {
      mapped += ' ';
    } else if (r == base::kRuneError && width == 1) {
      base::EncodeRune(mapped, base::kRuneError);  // an invalid byte becomes U+FFFD
    } else if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || base::IsBidiControl(r)) {
      continue;
    } else {
      mapped.append(bytes);
    }
  }
  std::string_view title = base::TrimSpace(mapped);
  // Only the first word is tested. For "✳  ✦ Fix it" the "✳" is dropped and "✦ Fix it" is kept.
  if (const size_t space = title.find(' '); space != std::string_view::npos) {
    if (!hasAlphanumeric(title.substr(0, space))) {
      title = base::TrimSpace(title.substr(space + 1));
    }
  }
  return hasAlphanumeric(title) ? std::string(title) : std::string();
}

}  // namespace tv::detect
