// Classifying one captured screen: the local provider does this for every
// live session on every poll, so it must stay far below a millisecond.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "detect/detect.h"

namespace {

using tv::detect::Snapshot;

// Screen lays out rows like the capture does: transcript lines fill the top,
// chrome sits at the bottom, blank rows in between, no trailing spaces.
std::string Screen(int cols, int rows, const std::vector<std::string>& bottom) {
  static const char* const kTranscript[] = {
      "● I'll look at the failing test first and then fix the parser.",
      "  ⎿  Read daemon/internal/detect/regions.cpp (312 lines)",
      "● Update(daemon/internal/detect/regions.cpp)",
      "  ⎿  Updated daemon/internal/detect/regions.cpp with 4 additions and 2 removals",
      "       120 -    if (k == 0) return false;",
      "       121 +    if (k == 0 || t.empty()) return false;",
      "● Bash(ctest --test-dir build -R detect --output-on-failure)",
      "  ⎿  100% tests passed, 0 tests failed out of 47",
  };
  std::string screen;
  const int top = rows - static_cast<int>(bottom.size()) - 2;
  for (int i = 0; i < top; ++i) {
    std::string line = kTranscript[i % std::size(kTranscript)];
    // Wide screens carry longer lines.
    while (static_cast<int>(line.size()) + 40 < cols) line += " and the lines go on";
    screen += line + "\n";
  }
  screen += "\n\n";
  for (const std::string& line : bottom) screen += line + "\n";
  return screen;
}

std::string Rule(int cols) {
  std::string rule;
  for (int i = 0; i < cols; ++i) rule += "─";
  return rule;
}

Snapshot ClaudeWorking(int cols, int rows) {
  return {"claude",
          Screen(cols, rows,
                 {"✻ Herding… (8m 39s · ↓ 834 tokens · still thinking)", "", Rule(cols), "❯ ",
                  Rule(cols), "  ⏵⏵ accept edits on (shift+tab to cycle)"}),
          "◐ Fix the region parser", ""};
}

Snapshot ClaudeIdle(int cols, int rows) {
  return {"claude",
          Screen(cols, rows,
                 {Rule(cols), "❯ ", Rule(cols), "  ⏵⏵ accept edits on (shift+tab to cycle)"}),
          "✳ Fix the region parser", ""};
}

// A screen on which no rule matches, so every rule is evaluated.
Snapshot ClaudeNoMatch(int cols, int rows) {
  return {"claude", Screen(cols, rows, {"$ "}), "", ""};
}

Snapshot CodexWorking(int cols, int rows) {
  return {"codex",
          Screen(cols, rows,
                 {"› fix the parser", "", "• Working (1m05s • esc to interrupt)", "",
                  "› Ask Codex to do anything", "", "  100% context left · ? for shortcuts"}),
          "⠋ tessavine", ""};
}

Snapshot CodexIdle(int cols, int rows) {
  return {"codex",
          Screen(cols, rows,
                 {"› fix the parser", "", "• Fixed the parser; all tests pass.", "",
                  "› Ask Codex to do anything", "", "  98% context left · ? for shortcuts"}),
          "tessavine", ""};
}

template <Snapshot (*Make)(int, int)>
void BM_Detect(benchmark::State& state) {
  const Snapshot snapshot =
      Make(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  benchmark::DoNotOptimize(tv::detect::Detect(snapshot));  // builds the registry
  for (auto _ : state) {
    tv::detect::Result result = tv::detect::Detect(snapshot);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * snapshot.screen.size()));
}

// Every registered agent on a screen none of its rules decides early, so
// every rule is evaluated: the worst case per agent.
void BM_DetectEveryAgent(benchmark::State& state) {
  static const char* const kAgents[] = {"agy",    "amp",   "claude", "cline",    "codex", "copilot",
                                        "cursor", "devin", "droid",  "gemini",   "grok",  "kiro",
                                        "letta",  "maki",  "muse",   "qodercli", "qwen"};
  const char* agent = kAgents[state.range(0)];
  const Snapshot snapshot{agent, Screen(80, 24, {"> run the tests again", "", "$ "}), "", ""};
  benchmark::DoNotOptimize(tv::detect::Detect(snapshot));
  for (auto _ : state) {
    tv::detect::Result result = tv::detect::Detect(snapshot);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(agent);
}
BENCHMARK(BM_DetectEveryAgent)->DenseRange(0, 16);

BENCHMARK_TEMPLATE(BM_Detect, ClaudeWorking)->Args({80, 24})->Args({200, 60});
BENCHMARK_TEMPLATE(BM_Detect, ClaudeIdle)->Args({80, 24})->Args({200, 60});
BENCHMARK_TEMPLATE(BM_Detect, ClaudeNoMatch)->Args({80, 24})->Args({200, 60});
BENCHMARK_TEMPLATE(BM_Detect, CodexWorking)->Args({80, 24})->Args({200, 60});
BENCHMARK_TEMPLATE(BM_Detect, CodexIdle)->Args({80, 24})->Args({200, 60});

}  // namespace
