// A bounded random run over the capture: agent output made of random and
// mutated pieces (the seed corpus in testdata/corpus among them), cut at
// random points, with resizes, snapshots and repaints in between. It must
// never crash, never break the emulation and always give a whole screen.
//
// TV_FUZZ_ROUNDS, when above 0, sets how many rounds it runs: the same
// rounds every time, which is how the test suite runs it. Otherwise
// TV_FUZZ_SECONDS sets how long it runs (default 60), and as long the run
// of bursts at the end. TV_FUZZ_SEED is the first seed (default 1). Every
// round is made from its own seed alone, so a failing round is replayed
// with TV_FUZZ_SEED=<its seed> TV_FUZZ_ROUNDS=1 (TV_SPLIT_ROUNDS=1 for the
// tests that compare reads).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/unicode.h"
#include "sbridge/capture/capture.h"

namespace tv::sbridge::capture {
namespace {

volatile uint64_t g_seed = 0;

// OnCrash names the round before the process dies (plain builds; sanitizers
// print their own report).
void OnCrash(int sig) {
  char msg[64];
  int n = 0;
  const char prefix[] = "capture fuzz: crashed in the round of seed ";
  (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  uint64_t v = g_seed;
  do {
    msg[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::reverse(msg, msg + n);
  msg[n++] = '\n';
  (void)!::write(STDERR_FILENO, msg, static_cast<size_t>(n));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoll(v, nullptr, 10) : fallback;
}

std::vector<std::string> Corpus() {
  std::vector<std::string> seeds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("testdata/corpus", ec)) {
    base::Result<std::string> data = base::ReadFile(e.path().string());
    if (data.ok()) seeds.push_back(*data);
  }
  return seeds;
}

class Gen {
 public:
  Gen(uint64_t seed, const std::vector<std::string>& corpus) : rng_(seed), corpus_(corpus) {}

  uint64_t N(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string Number() {
    switch (N(6)) {
      case 0:
        return "";
      case 1:
        return std::string(1 + N(25), static_cast<char>('0' + N(10)));
      case 2:
        return std::to_string(N(100000));
      default:
        return std::to_string(N(300));
    }
  }

  std::string Piece() {
    std::string s;
    switch (N(12)) {
      case 0:  // raw bytes
        for (uint64_t k = N(32) + 1; k > 0; k--) s.push_back(static_cast<char>(N(256)));
        break;
      case 1:  // text
        for (uint64_t k = N(40) + 1; k > 0; k--) s.push_back(static_cast<char>(0x20 + N(95)));
        break;
      case 2: {  // characters of every kind, surrogates and controls encoded too
        static const uint32_t ranges[][2] = {
            {0x80, 0x9F},       {0xA0, 0x2FF},      {0x300, 0x36F},   {0x1100, 0x115F},
            {0x3000, 0x30FF},   {0x4E00, 0x9FFF},   {0xD800, 0xDFFF}, {0xFE00, 0xFFFF},
            {0x1F300, 0x1FAFF}, {0x10000, 0x10FFFF}};
        for (uint64_t k = N(8) + 1; k > 0; k--) {
          const auto& r = ranges[N(std::size(ranges))];
          const uint32_t c = r[0] + static_cast<uint32_t>(N(r[1] - r[0] + 1));
          if (c >= 0xD800 && c <= 0xDFFF) {  // EncodeRune would not write one
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
          } else {
            base::EncodeRune(s, c);
          }
        }
        break;
      }
      case 3:
      case 4: {  // a CSI
        s = N(8) == 0 ? "\xc2\x9b" : "\x1b[";
        if (N(3) == 0) s.push_back("<=>?"[N(4)]);
        for (uint64_t k = N(N(2) == 0 ? 24 : 6); k > 0; k--) {
          s += Number();
          s.push_back(N(4) == 0 ? ':' : ';');
        }
        s += Number();
        if (N(6) == 0) s.push_back(static_cast<char>(0x20 + N(16)));
        s.push_back(N(3) == 0 ? "@ABCDEFGHIJKLMPSTXZ`abcdefghlmnrsu"[N(34)]
                              : static_cast<char>(0x40 + N(63)));
        break;
      }
      case 5:  // an ESC sequence
        s = "\x1b";
        if (N(3) == 0) s.push_back("()*+#% "[N(7)]);
        s.push_back(static_cast<char>(0x20 + N(95)));
        break;
      case 6: {  // a string
        s = std::string("\x1b") + "]P_^X"[N(5)];
        static const char* const heads[] = {"0;", "2;", "11;", "10;?", "9;4;1;", "8;;", "111;"};
        if (N(2) == 0) s += heads[N(std::size(heads))];
        for (uint64_t k = N(N(10) == 0 ? 5000 : 40); k > 0; k--) {
          s.push_back(static_cast<char>(N(4) == 0 ? N(256) : 0x20 + N(95)));
        }
        const char* ends[] = {"\a", "\x1b\\", "\x18", "", "\x1b[", "\xc2\x9c"};
        s += ends[N(std::size(ends))];
        break;
      }
      case 7:  // controls
        for (uint64_t k = N(6) + 1; k > 0; k--) s.push_back(static_cast<char>(N(0x20)));
        break;
      case 8:  // modes that change how text lands
        s = std::string("\x1b[") + (N(2) == 0 ? "?" : "") +
            std::to_string(N(2) == 0 ? N(30) : N(2100)) + (N(2) == 0 ? "h" : "l");
        break;
      default:
        if (corpus_.empty()) return "x";
        s = corpus_[N(corpus_.size())];
        if (N(2) == 0 && !s.empty()) {
          const size_t from = N(s.size());
          s = s.substr(from, N(s.size() - from) + 1);
        }
        break;
    }
    return s;
  }

  std::string Input() {
    std::string s;
    for (uint64_t k = N(40) + 1; k > 0; k--) s += Piece();
    for (uint64_t k = N(4); k > 0 && !s.empty(); k--) {  // mutations
      const size_t at = N(s.size());
      switch (N(3)) {
        case 0:
          s[at] = static_cast<char>(N(256));
          break;
        case 1:
          s.insert(at, 1, static_cast<char>(N(256)));
          break;
        default:
          s.erase(at, 1);
          break;
      }
    }
    return s;
  }

  int64_t Side() {
    static const int64_t odd[] = {-5, 0, 1, 2, 3, 999, 1000, 1001, 65535, 65536, int64_t{1} << 40};
    return N(4) == 0 ? odd[N(std::size(odd))] : static_cast<int64_t>(N(120)) + 1;
  }

 private:
  std::mt19937_64 rng_;
  const std::vector<std::string>& corpus_;
};

// Check asserts the capture still shows a whole screen of its size.
void Check(Capture& cap, int rows) {
  Snapshot snap = cap.Snapshot();
  ASSERT_EQ(snap.error, "");
  ASSERT_EQ(std::count(snap.screen.begin(), snap.screen.end(), '\n'), rows);
  ASSERT_TRUE(base::ValidUTF8(snap.screen));
  ASSERT_TRUE(nlohmann::json::accept(cap.SnapshotJSON()));
}

void Round(uint64_t seed, const std::vector<std::string>& corpus) {
  Gen g(seed, corpus);
  auto [cols, rows] = ClampSize(g.Side(), g.Side());
  auto cap = Capture::New(cols, rows);
  if (g.N(2) == 0) cap->AnswerQueries();
  const std::string input = g.Input();
  size_t at = 0;
  while (at < input.size()) {
    const size_t len = g.N(4) == 0 ? 1 : g.N(input.size() - at) + 1;
    (void)cap->Feed(std::string_view(input).substr(at, len));
    at += len;
    switch (g.N(8)) {
      case 0: {
        const int64_t c = g.Side(), r = g.Side();
        cap->Resize(c, r);
        if (c >= 1 && r >= 1) std::tie(cols, rows) = ClampSize(c, r);
        break;
      }
      case 1:
        ASSERT_NO_FATAL_FAILURE(Check(*cap, rows));
        break;
      case 2: {  // a repaint shown on another screen of the same size
        auto other = Capture::New(cols, rows);
        (void)other->Feed(cap->RepaintBytes());
        ASSERT_NO_FATAL_FAILURE(Check(*other, rows));
        break;
      }
      default:
        break;
    }
  }
  ASSERT_NO_FATAL_FAILURE(Check(*cap, rows));
}

// NameCrashes makes a crash name its round (unless a sanitizer handles it).
void NameCrashes() {
  struct sigaction old = {};
  if (::sigaction(SIGSEGV, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    ::signal(SIGSEGV, OnCrash);
    ::signal(SIGBUS, OnCrash);
    ::signal(SIGABRT, OnCrash);
  }
}

TEST(CaptureFuzzTest, RandomOutputNeverBreaksTheCapture) {
  NameCrashes();
  const std::vector<std::string> corpus = Corpus();
  ASSERT_GE(corpus.size(), 5u) << "run from the package folder, which holds testdata/corpus";
  const int64_t rounds = EnvInt("TV_FUZZ_ROUNDS", 0);
  const auto budget = std::chrono::seconds(EnvInt("TV_FUZZ_SECONDS", 60));
  const uint64_t first = static_cast<uint64_t>(EnvInt("TV_FUZZ_SEED", 1));
  const auto start = std::chrono::steady_clock::now();
  uint64_t seed = first;
  // Every seed file whole, fed at once, on a one-column request too.
  for (const std::string& s : corpus) {
    for (int64_t width : {int64_t{1}, int64_t{80}}) {
      auto cap = Capture::New(width, 5);
      (void)cap->Feed(s);
      ASSERT_NO_FATAL_FAILURE(Check(*cap, 5));
    }
  }
  do {
    g_seed = seed;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    ASSERT_NO_FATAL_FAILURE(Round(seed, corpus));
    seed++;
  } while (rounds > 0 ? seed - first < static_cast<uint64_t>(rounds)
                      : std::chrono::steady_clock::now() - start < budget);
  std::cerr << "capture fuzz: " << (seed - first) << " rounds from seed " << first << "\n";
}

}  // namespace
}  // namespace tv::sbridge::capture

namespace tv::sbridge::capture {
namespace {

// What a capture shows: the snapshot, the repaint (cursor and background).
std::string Shown(Capture& cap) { return cap.SnapshotJSON() + cap.RepaintBytes(); }

// Hex shows bytes with everything but printable ASCII escaped.
std::string Hex(std::string_view bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      hex.push_back(static_cast<char>(c));
    } else {
      hex += "\\x";
      hex.push_back("0123456789abcdef"[c >> 4]);
      hex.push_back("0123456789abcdef"[c & 15]);
    }
  }
  return hex;
}

// WithoutMarks drops the zero-width characters of s. Taking one out can
// join the bytes around it into a new one (invalid bytes before and after
// it that make up a mark together), so it goes on until none is left.
std::string WithoutMarks(std::string s) {
  for (;;) {
    std::string plain;
    for (size_t at = 0; at < s.size();) {
      const auto [r, size] = base::DecodeRune(std::string_view(s).substr(at));
      if (size < 2 || base::RuneWidth(r) != 0) plain.append(s, at, size);
      at += size;
    }
    if (plain.size() == s.size()) return plain;
    s = std::move(plain);
  }
}

// Random output, with bursts of plain lines among it, shows the same screen,
// title, progress, cursor and background, and gets the same replies, fed
// whole or cut into reads at random places. TV_SPLIT_ROUNDS sets how many
// rounds (default 300).
// CutRound feeds the input of one seed whole and cut into reads at random
// places and asserts both show the same.
void CutRound(uint64_t seed, const std::vector<std::string>& corpus) {
  Gen g(seed, corpus);
  const auto [cols, rows] = ClampSize(g.Side() % 200, g.Side() % 100);
  std::string input = g.Input();
  if (g.N(3) == 0) {  // a burst of plain lines, which the filter may skip
    std::string lines;
    for (uint64_t k = g.N(300); k > 0; k--) {
      for (uint64_t w = g.N(12); w > 0; w--) {
        if (g.N(3) == 0) lines += "\x1b[" + std::to_string(g.N(50)) + ";" + g.Number() + "m";
        lines += g.N(8) == 0 ? "\xe4\xb8\xad"
                             : std::string(g.N(15) + 1, static_cast<char>('a' + g.N(26)));
        lines += ' ';
      }
      lines += g.N(40) == 0 ? "\r" : "\r\n";
    }
    input.insert(g.N(input.size() + 1), lines);
  }
  // libvterm joins a combining mark to a character in the last column
  // only within one write, so marks are left out here.
  input = WithoutMarks(std::move(input));
  const bool answer = g.N(2) == 0;
  auto whole = Capture::New(cols, rows);
  auto cut = Capture::New(cols, rows);
  if (answer) {
    whole->AnswerQueries();
    cut->AnswerQueries();
  }
  const std::string replies_whole = whole->Feed(input);
  std::string replies_cut;
  for (size_t at = 0, len = 0; at < input.size(); at += len) {
    len = g.N(4) == 0 ? 1 : g.N(input.size() - at) + 1;
    replies_cut += cut->Feed(std::string_view(input).substr(at, len));
  }
  const std::string a = Shown(*whole), b = Shown(*cut);
  size_t d = 0;
  while (d < a.size() && d < b.size() && a[d] == b[d]) d++;
  const size_t from = d > 80 ? d - 80 : 0;
  ASSERT_TRUE(a == b && replies_whole == replies_cut)
      << "seed " << seed << "\ninput " << Hex(input) << "\nwhole " << Hex(a.substr(from, 160))
      << "\ncut " << Hex(b.substr(from, 160)) << "\nreplies whole " << Hex(replies_whole) << " cut "
      << Hex(replies_cut);
}

TEST(CaptureFuzzTest, ReadsCutAnywhereShowTheSame) {
  const std::vector<std::string> corpus = Corpus();
  const int64_t rounds = EnvInt("TV_SPLIT_ROUNDS", 300);
  const uint64_t first = static_cast<uint64_t>(EnvInt("TV_FUZZ_SEED", 1));
  for (uint64_t seed = first; seed < first + static_cast<uint64_t>(rounds); seed++) {
    ASSERT_NO_FATAL_FAILURE(CutRound(seed, corpus));
  }
}

// Seeds that once failed, whatever the environment asks for.
TEST(CaptureFuzzTest, ReadsCutAnywhereAtSeedsThatFailed) {
  const std::vector<std::string> corpus = Corpus();
  // Taking a mark out left invalid bytes around it that made a mark again.
  for (uint64_t seed : {uint64_t{1797502524}}) ASSERT_NO_FATAL_FAILURE(CutRound(seed, corpus));
  EXPECT_EQ(WithoutMarks("a\xcc\xcc\x81\x84z\xcc\x81"), "az");
}

}  // namespace
}  // namespace tv::sbridge::capture

namespace tv::sbridge::capture {
namespace {

// Burst is a run of lines as programs write them: words of ASCII,
// colours, wide, zero-width and ambiguous characters, ended in every
// common way (a terminal's CR before LF included).
std::string Burst(Gen& g) {
  static const char* const chars[] = {
      "\xe4\xb8\xad",      // wide
      "\xf0\x9f\x99\x82",  // an emoji, wide to us
      "\xcc\x81",          // a combining mark
      "\xe2\x80\x8b",      // a zero-width space
      "\xef\xb8\x8f",      // a variation selector
      "\xc3\xa9",          // narrow
      "\xe2\x94\x80",      // box drawing
      "\xe3\x82\x99",      // a mark libvterm counts two columns
  };
  static const char* const ends[] = {"\r\n", "\r\r\n", "\r\r\r\n", "\n", "\r", "\r\n\r\n"};
  std::string s;
  const uint64_t end_kind = g.N(std::size(ends));
  for (uint64_t k = g.N(120) + 1; k > 0; k--) {
    for (uint64_t w = g.N(6); w > 0; w--) {
      switch (g.N(5)) {
        case 0:
          s += "\x1b[" + std::to_string(g.N(50)) + ";" + g.Number() + "m";
          break;
        case 1:
          s += chars[g.N(std::size(chars))];
          break;
        default:
          s += std::string(g.N(12) + 1, static_cast<char>('a' + g.N(26)));
          break;
      }
      if (g.N(3) != 0) s += ' ';
    }
    s += ends[g.N(8) == 0 ? g.N(std::size(ends)) : end_kind];
  }
  return s;
}

// A burst fed in one read, where the filter may skip the lines that only
// scroll off, shows exactly what it shows fed a line at a time, where
// nothing is skipped: after any earlier output (modes, margins, a cursor
// anywhere), on screens down to two columns and one row. Rounds as
// ReadsCutAnywhereShowTheSame; under --fuzz it runs TV_FUZZ_SECONDS.
TEST(CaptureFuzzTest, BurstsShowWhatLinesShowOneByOne) {
  const std::vector<std::string> corpus = Corpus();
  const bool timed = EnvInt("TV_FUZZ_ROUNDS", 1) == 0;
  const int64_t rounds = EnvInt("TV_SPLIT_ROUNDS", 300);
  const auto budget = std::chrono::seconds(EnvInt("TV_FUZZ_SECONDS", 60));
  const uint64_t first = static_cast<uint64_t>(EnvInt("TV_FUZZ_SEED", 1));
  const auto start = std::chrono::steady_clock::now();
  NameCrashes();
  uint64_t seed = first;
  for (;; seed++) {
    if (timed ? std::chrono::steady_clock::now() - start >= budget
              : seed - first >= static_cast<uint64_t>(rounds)) {
      break;
    }
    g_seed = seed;
    Gen g(seed, corpus);
    const int64_t cols = g.N(3) == 0 ? 2 + static_cast<int64_t>(g.N(3)) : g.Side() % 120;
    const int64_t rows = g.N(3) == 0 ? 1 + static_cast<int64_t>(g.N(3)) : g.Side() % 40;
    std::string input = g.N(2) == 0 ? g.Input() : "";
    for (uint64_t k = g.N(3) + 1; k > 0; k--) {
      input += Burst(g);
      if (g.N(2) == 0) input += g.Piece();
    }
    auto whole = Capture::New(cols, rows);
    auto lines = Capture::New(cols, rows);
    (void)whole->Feed(input);
    for (size_t at = 0; at < input.size();) {
      const size_t nl = input.find('\n', at);
      const size_t end = nl == std::string::npos ? input.size() : nl + 1;
      (void)lines->Feed(std::string_view(input).substr(at, end - at));
      at = end;
    }
    const std::string a = Shown(*whole), b = Shown(*lines);
    size_t d = 0;
    while (d < a.size() && d < b.size() && a[d] == b[d]) d++;
    const size_t from = d > 80 ? d - 80 : 0;
    ASSERT_EQ(a, b) << "seed " << seed << " size " << cols << "x" << rows << "\ninput "
                    << Hex(input) << "\nwhole " << Hex(a.substr(from, 160)) << "\nlines "
                    << Hex(b.substr(from, 160));
  }
  std::cerr << "capture fuzz: " << (seed - first) << " bursts from seed " << first << "\n";
}

}  // namespace
}  // namespace tv::sbridge::capture
