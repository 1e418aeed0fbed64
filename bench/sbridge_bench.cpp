// Screen capture throughput against libvterm alone, and the cost of a dump
// over the bridge socket.
//   build/bench/sbridge_bench
// The figure that matters for Feed is its bytes per second next to
// RawVterm's on the same stream (aim: at least 0.8 of it).
#include <vterm.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <benchmark/benchmark.h>

#include "base/format.h"
#include "base/testing.h"
#include "sbridge/capture/capture.h"
#include "sbridge/proto/proto.h"
#include "sbridge/sbridge.h"

namespace tv::sbridge {
namespace {

constexpr size_t kChunk = 4096;      // a typical pseudo-terminal read
constexpr size_t kStream = 4 << 20;  // bytes of agent output per stream

// AgentOutput makes what a coding agent writes to a cols x rows terminal:
// streamed lines of highlighted text (some with wide characters) that
// scroll, a status box redrawn in place with cursor moves and erases,
// spinner and title updates, progress reports, and now and then a full
// repaint positioned cell by cell.
std::string AgentOutput(int cols, int rows) {
  std::mt19937 rng(42);
  const char* const words[] = {"func",    "return", "err",    "nil",   "if",    "ctx",
                               "Capture", "Feed",   "screen", "the",   "agent", "writes",
                               "tests",   "for",    "chunk",  "bytes", "(",     ")",
                               "{",       "}",      ":=",     "==",    "//",    "TODO"};
  const char* const wide[] = {"中文", "日本語", "한국어", "🙂", "✅", "🚀", "表示"};
  const char* const spinner[] = {"✻", "✽", "✶", "✳", "✢", "·"};
  auto pick = [&rng](auto& list) { return list[rng() % std::size(list)]; };
  auto line = [&](int width) {
    std::string s;
    int used = 0;
    while (used < width - 12) {
      switch (rng() % 8) {
        case 0:
          s += base::Sprintf("\x1b[38;5;%dm", rng() % 256);
          break;
        case 1:
          s += base::Sprintf("\x1b[38;2;%d;%d;%dm", rng() % 256, rng() % 256, rng() % 256);
          break;
        case 2:
          s += "\x1b[0m";
          break;
        default:
          break;
      }
      if (rng() % 12 == 0) {
        s += pick(wide);
        used += 4;
      } else {
        std::string w = pick(words);
        s += w;
        used += static_cast<int>(w.size());
      }
      s += ' ';
      used++;
    }
    return s + "\x1b[0m";
  };

  std::string out = "\x1b[?1049h\x1b[H\x1b[2J";
  int frame = 0;
  while (out.size() < kStream) {
    frame++;
    // Streamed response lines scroll the screen.
    for (int i = 0; i < rows / 3; i++) out += "\x1b[2K" + line(cols) + "\r\n";
    // The status box at the bottom is redrawn in place.
    out += "\x1b[?2026h";
    out += base::Sprintf("\x1b[%d;1H", rows - 4);
    out += "\x1b[2K\x1b[38;5;244m╭";
    for (int i = 0; i < cols - 2; i++) out += "─";
    out += "╮\r\n\x1b[2K│ \x1b[1m>\x1b[22m ";
    out += line(cols / 2);
    out += base::Sprintf("\x1b[%dG│\r\n\x1b[2K╰", cols);
    for (int i = 0; i < cols - 2; i++) out += "─";
    out += "╯\x1b[0m\r\n\x1b[2K";
    out += base::Sprintf(
        "\x1b[38;5;174m%s\x1b[0m Thinking… (%ds · ↓ %d.%dk tokens · esc to interrupt)",
        spinner[frame % std::size(spinner)], frame / 10, frame % 50, frame % 10);
    out += "\x1b[?2026l";
    if (frame % 5 == 0) out += base::Sprintf("\x1b]0;%s Working on it\x07", spinner[frame % 6]);
    if (frame % 7 == 0) out += base::Sprintf("\x1b]9;4;1;%d\x1b\\", frame % 100);
    // Now and then the whole screen is repainted row by row.
    if (frame % 20 == 0) {
      out += "\x1b[H\x1b[2J";
      for (int r = 1; r <= rows; r++) out += base::Sprintf("\x1b[%d;1H", r) + line(cols);
    }
  }
  return out;
}

const std::string& Stream(int cols, int rows) {
  static std::map<std::pair<int, int>, std::string> streams;
  auto [it, added] = streams.try_emplace({cols, rows});
  if (added) it->second = AgentOutput(cols, rows);
  return it->second;
}

void BM_CaptureFeed(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const std::string& data = Stream(cols, rows);
  auto cap = capture::Capture::New(cols, rows);
  cap->AnswerQueries();
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += kChunk) {
      benchmark::DoNotOptimize(cap->Feed(std::string_view(data).substr(i, kChunk)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CaptureFeed)->Args({80, 24})->Args({200, 60})->Unit(benchmark::kMillisecond);

// ColouredLines is what the bridge's throughput bench prints, as the
// terminal hands it over (CR LF line ends): lines of words in 16-, 256- and
// true-colour spans with some wide characters.
const std::string& ColouredLines() {
  static const std::string out = [] {
    std::mt19937 rng(7);
    const char* const words[] = {"func",     "return", "err",  "nil",  "ctx",
                                 "agent",    "screen", "PASS", "FAIL", "src/main.cpp:42:",
                                 "warning:", "->",     "{",    "}",    "✓",
                                 "→",        "中文",   "…",    "==",   "TODO"};
    std::string s;
    while (s.size() < kStream) {
      if (rng() % 4 == 0) s += "\x1b[32m+\x1b[0m ";
      int width = 0, target = 40 + static_cast<int>(rng() % 60);
      while (width < target) {
        switch (rng() % 6) {
          case 0:
            s += base::Sprintf("\x1b[%dm", 31 + rng() % 7);
            break;
          case 1:
            s += base::Sprintf("\x1b[38;5;%dm", rng() % 256);
            break;
          case 2:
            s += base::Sprintf("\x1b[1;38;2;%d;%d;%dm", rng() % 256, rng() % 256, rng() % 256);
            break;
          case 3:
            s += "\x1b[0m";
            break;
          default:
            break;
        }
        const char* w = words[rng() % std::size(words)];
        s += w;
        s += ' ';
        width += static_cast<int>(std::string_view(w).size()) + 1;
      }
      s += "\x1b[0m\r\n";
    }
    return s;
  }();
  return out;
}

// The feed of coloured lines in 32 KiB reads, as the bridge's reader hands
// them over in a burst.
void BM_CaptureFeedLines(benchmark::State& state) {
  const std::string& data = ColouredLines();
  auto cap = capture::Capture::New(80, 24);
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += 32768) {
      benchmark::DoNotOptimize(cap->Feed(std::string_view(data).substr(i, 32768)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CaptureFeedLines)->Unit(benchmark::kMillisecond);

int OnTermProp(VTermProp, VTermValue*, void*) { return 1; }
void OnOutput(const char*, size_t, void*) {}

// RawVterm is libvterm alone, set up as the capture sets it up, fed the
// same chunks.
void BM_RawVterm(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const std::string& data = Stream(cols, rows);
  VTerm* vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, &OnOutput, nullptr);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermScreenCallbacks callbacks{};
  callbacks.settermprop = &OnTermProp;
  vterm_screen_set_callbacks(screen, &callbacks, nullptr);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += kChunk) {
      vterm_input_write(vt, data.data() + i, std::min(kChunk, data.size() - i));
    }
  }
  vterm_free(vt);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RawVterm)->Args({80, 24})->Args({200, 60})->Unit(benchmark::kMillisecond);

// A dump round trip: dial, handshake, the snapshot of a live capture as
// JSON, decode.
void BM_DumpRoundTrip(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  auto cap = capture::Capture::New(cols, rows);
  cap->Feed(std::string_view(Stream(cols, rows)).substr(0, 256 << 10));
  base::TempDir dir;
  const std::string sock = (dir.path() / "bridge.sock").string();
  base::Result<std::unique_ptr<proto::Listener>> ln = proto::Listen(sock);
  if (!ln.ok()) {
    state.SkipWithError(ln.error().message().c_str());
    return;
  }
  std::jthread server([&] {
    for (;;) {
      base::Result<std::unique_ptr<proto::Conn>> c = (*ln)->Accept();
      if (!c.ok()) return;
      if (proto::ReadHandshake(**c).ok()) (void)(*c)->Write(cap->SnapshotJSON());
    }
  });
  size_t bytes = 0;
  for (auto _ : state) {
    base::Result<Snapshot> snap = Dump(base::Background(), sock);
    if (!snap.ok()) {
      state.SkipWithError(snap.error().message().c_str());
      break;
    }
    bytes = snap->screen.size();
  }
  state.counters["screen_bytes"] = static_cast<double>(bytes);
  (*ln)->Close();
}
BENCHMARK(BM_DumpRoundTrip)->Args({80, 24})->Args({200, 60})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tv::sbridge
