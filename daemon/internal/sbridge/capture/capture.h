#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sbridge/capture/filter.h"
#include "sbridge/sbridge.h"

// Package capture keeps an agent's screen: every chunk of its output goes
// through a terminal emulator (libvterm), and Capture adds what the emulator
// lacks or gets wrong: it passes the emulator only input it is known to
// survive, holds back sequences cut at a chunk's end, answers
// terminal queries while no terminal is attached, keeps misread sequences
// away from the emulator, and tracks the title, the background colour and
// the OSC 9;4 progress.
namespace tv::sbridge::capture {

// Largest screen side the emulator is given; larger sizes are clamped.
inline constexpr int kMaxSide = 1000;
// Fewest columns a screen has: libvterm cannot place a wide character on one.
inline constexpr int kMinCols = 2;
// ClampSize is the screen size used for a requested one, the same for the
// capture, the terminal and the session: kMinCols to kMaxSide columns, 1 to
// kMaxSide rows.
std::pair<int, int> ClampSize(int64_t cols, int64_t rows);

// RepaintShows tells whether a repaint taken once chunk was fed shows all
// that chunk did to a terminal: only text and the controls that merely move
// the cursor (CR, LF, BS, HT) are shown. An escape sequence or another
// control may set a mode, the title or colours, which a repaint leaves out.
bool RepaintShows(std::string_view chunk);

// Capture is one agent's screen. Every method is safe from any thread.
class Capture {
 public:
  // New makes a capture of width columns and height rows (ClampSize), not
  // answering queries, with no title, background or progress.
  static std::unique_ptr<Capture> New(int64_t width, int64_t height);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Owed tells, of the replies to a chunk's queries, which the agent may
  // still be waiting for: an agent that wrote text after a query is no
  // longer waiting for its answer, which would reach it as typed keys.
  struct Owed {
    // How many bytes at the end of the replies answer queries that no text
    // followed in the chunk.
    size_t awaited = 0;
    bool text = false;  // the chunk showed text
  };

  // AnswerQueries makes Feed answer terminal queries from now on.
  void AnswerQueries();
  // Feed takes the next chunk of agent output and returns the replies to the
  // queries answered in it ("" when none); owed, when given, tells which of
  // them are still awaited; generation, when given, receives the Generation
  // the chunk brought.
  std::string Feed(std::string_view chunk, Owed* owed = nullptr, uint64_t* generation = nullptr);
  // Resize changes the screen size (ClampSize; nothing for sizes below 1, or
  // once broken).
  void Resize(int64_t width, int64_t height);
  // Snapshot is the current screen, title and progress, or only the error
  // once the emulation has failed.
  sbridge::Snapshot Snapshot();
  // SnapshotJSON is the snapshot as one compact JSON object and a newline:
  // the bytes a dump answer carries. It is built once per Generation.
  std::string SnapshotJSON();
  // DumpAnswer answers a dump that names since, the seq of the last answer
  // its client holds: sbridge::kUnchanged when that is the current screen's
  // seq, else SnapshotJSON with the screen's seq as its last key, "seq". A
  // seq is this capture's random prefix and its Generation: no other
  // capture's seq matches.
  std::string DumpAnswer(std::string_view since);
  // Generation changes whenever output, a resize or a failure may have
  // changed the snapshot.
  uint64_t Generation();
  // GenerationOf is the Generation a seq of this capture names; none for a
  // seq of another capture, or for text that is no seq.
  std::optional<uint64_t> GenerationOf(std::string_view seq) const;
  // RepaintBytes shows the current screen (plain text) on a freshly
  // attached terminal; generation, when given, receives the Generation it
  // shows: the text of every chunk Feed gave that Generation or an earlier
  // one is in it (RepaintShows tells whether that is all of the chunk). A
  // broken capture's repaint shows no chunk: Generation 0.
  std::string RepaintBytes(uint64_t* generation = nullptr);
  // BackgroundSet tells whether the output set the terminal's background
  // colour last rather than reset it.
  bool BackgroundSet();

  // BreakForTest fails the emulation as an emulator fault would.
  void BreakForTest(std::string_view why);

 private:
  struct State;  // the emulator and the scanners, in capture.cpp
  explicit Capture(std::unique_ptr<State> state);
  void Break(std::string_view why);  // with mu_ held

  sbridge::Snapshot SnapshotLocked();  // with mu_ held
  const std::string& JsonLocked();     // with mu_ held: json_, built when stale

  std::mutex mu_;  // guards *state_ and the fields below
  std::unique_ptr<State> state_;
  uint64_t generation_ = 0;
  uint64_t json_generation_ = 0;  // what json_ was built for
  std::string json_;              // empty: none built yet
  std::string seq_prefix_;        // random, fixed at New
  uint64_t answer_generation_ = 0;
  std::string answer_;  // json_ with its seq; empty: none built yet
  std::string seq_;     // the seq answer_ carries
};

}  // namespace tv::sbridge::capture
