// Every use of libvterm in the program is in this file.
#include "sbridge/capture/capture.h"

#include <sys/random.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tv::sbridge::capture {

namespace {

// What libvterm stores in the second cell of a wide character.
constexpr uint32_t kContinuation = 0xFFFFFFFF;

sbridge::Snapshot ErrorSnapshot(std::string error) {
  sbridge::Snapshot snap;
  snap.error = std::move(error);
  return snap;
}

// QueryReply gives the answer to a query, with the cursor as it is now; bel
// tells how a colour query ended.
std::string QueryReply(Query query, bool bel, VTermPos cursor) {
  switch (query) {
    case Query::kDA1:
      return "\x1b[?62;22c";
    case Query::kDSR:
      return "\x1b[0n";
    case Query::kCPR:
      return base::Sprintf("\x1b[%d;%dR", cursor.row + 1, cursor.col + 1);
    case Query::kFGColor:
      return std::string("\x1b]10;rgb:e5e5/e5e5/e5e5") + (bel ? "\a" : "\x1b\\");
    case Query::kBGColor:
      return std::string("\x1b]11;rgb:0000/0000/0000") + (bel ? "\a" : "\x1b\\");
    default:
      return "";
  }
}

}  // namespace

// State is everything the capture's lock guards.
struct Capture::State {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* vstate = nullptr;
  std::string title;  // the emulator's title: the last non-empty OSC 0, 1 or 2
  std::string fault;  // what a callback caught while libvterm ran

  std::string broken;
  bool answer = false;
  InputFilter input;

  // Scratch, kept to save allocations.
  std::vector<VTermScreenCell> row;
  std::vector<uint32_t> chars;
  std::string filtered;

  // A second libvterm of one row, asked how libvterm lays out a character,
  // and what it said.
  VTerm* probe = nullptr;
  std::unordered_map<uint32_t, bool> wide;

  ~State() {
    if (vt != nullptr) vterm_free(vt);
    if (probe != nullptr) vterm_free(probe);
  }

  static int OnTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* s = static_cast<State*>(user);
    try {
      if ((prop == VTERM_PROP_TITLE || prop == VTERM_PROP_ICONNAME) && val != nullptr &&
          val->string != nullptr) {
        // Strings reach libvterm whole and at most kMaxHeldString long.
        std::string_view text(val->string, strnlen(val->string, kMaxHeldString));
        if (!text.empty()) s->title = text.substr(0, text.find(';'));
      }
    } catch (const std::exception& e) {
      if (s->fault.empty()) s->fault = e.what();
    }
    return 1;  // let libvterm keep every property
  }

  // Its own answers to queries go nowhere: the capture answers them.
  static void OnOutput(const char*, size_t, void*) {}

  bool Open(int width, int height) {
    vt = vterm_new(height, width);
    if (vt == nullptr) return false;
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &OnOutput, this);
    screen = vterm_obtain_screen(vt);
    vstate = vterm_obtain_state(vt);
    static const VTermScreenCallbacks callbacks = [] {
      VTermScreenCallbacks c{};
      c.settermprop = &OnTermProp;
      return c;
    }();
    vterm_screen_set_callbacks(screen, &callbacks, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    return true;
  }

  VTermPos Cursor() const {
    VTermPos pos{0, 0};
    vterm_state_get_cursorpos(vstate, &pos);
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    pos.row = std::clamp(pos.row, 0, std::max(rows - 1, 0));
    pos.col = std::clamp(pos.col, 0, std::max(cols - 1, 0));
    return pos;
  }

  // Feed writes chunk to the emulator; replies from awaited on answer
  // queries that no text followed.
  void Feed(std::string_view chunk, std::string& replies, size_t& awaited) {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    size_t at = 0;
    uint64_t text = input.TextCount();
    while (at < chunk.size()) {
      Query query = Query::kNone;
      filtered.clear();
      at = input.Filter(chunk, at, static_cast<size_t>(cols), static_cast<size_t>(rows), filtered,
                        query);
      if (!filtered.empty()) {
        vterm_input_write(vt, filtered.data(), filtered.size());
        if (!fault.empty()) throw std::runtime_error(std::exchange(fault, ""));
      }
      if (input.TextCount() != text) {  // the queries so far were written on past
        text = input.TextCount();
        awaited = replies.size();
      }
      if (query != Query::kNone && answer) replies += QueryReply(query, input.QueryBel(), Cursor());
    }
  }

  // WideInVterm tells whether libvterm gives c two cells; next_cont says
  // whether the cell after c holds a continuation. Where libvterm's width
  // table and ours agree with the cells, nobody is asked.
  bool WideInVterm(uint32_t c, bool next_cont) {
    if (c < 0x1100 && !next_cont) return false;  // nothing below U+1100 is wide
    const int width = base::RuneWidth(static_cast<char32_t>(c));
    if (next_cont == (width == 2)) return next_cont;
    if (auto it = wide.find(c); it != wide.end()) return it->second;
    if (probe == nullptr) {
      probe = vterm_new(1, 4);
      if (probe == nullptr) return next_cont;
      vterm_set_utf8(probe, 1);
      vterm_output_set_callback(probe, &OnOutput, nullptr);
      vterm_screen_reset(vterm_obtain_screen(probe), 1);
    }
    std::string text = "\r";
    base::EncodeRune(text, static_cast<char32_t>(c));
    vterm_input_write(probe, text.data(), text.size());
    VTermPos pos{0, 0};
    vterm_state_get_cursorpos(vterm_obtain_state(probe), &pos);
    if (wide.size() >= 4096) wide.clear();
    return wide[c] = pos.col == 2;
  }

  static bool Valid(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

  // FastRow appends row r's line when every cell holds one narrow
  // character or is blank, read in one call; false (nothing appended) when
  // the row needs the cell-by-cell walk (wide, continuation, combining or
  // invalid characters).
  bool FastRow(int r, int cols, std::string& text) {
    const size_t n =
        vterm_screen_get_chars(screen, chars.data(), chars.size(), VTermRect{r, r + 1, 0, cols});
    if (n > static_cast<size_t>(cols)) return false;
    for (size_t i = 0; i < n; i++) {
      const uint32_t ch = chars[i];
      if (ch >= 0x80 && (!Valid(ch) || base::RuneWidth(static_cast<char32_t>(ch)) != 1)) {
        return false;
      }
    }
    // Each character took one cell, so the row's cells past the n-th are
    // blank unless a skipped continuation cell shifted them.
    if (!vterm_screen_is_eol(screen, VTermPos{r, static_cast<int>(n)})) return false;
    size_t end = n;
    while (end > 0 && chars[end - 1] == ' ') end--;
    for (size_t i = 0; i < end; i++) {
      const uint32_t ch = chars[i];
      if (ch < 0x80) {
        text.push_back(static_cast<char>(ch));
      } else {
        base::EncodeRune(text, static_cast<char32_t>(ch));
      }
    }
    text.push_back('\n');
    return true;
  }

  // ScreenText is the screen, one line per row with its trailing spaces cut.
  // A wide character shows once; a half of one whose other half was
  // overwritten shows as a space.
  std::string ScreenText() {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    std::string text;
    text.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols + 1));
    row.resize(static_cast<size_t>(std::max(cols, 0)));
    chars.resize(static_cast<size_t>(std::max(cols, 0)) * VTERM_MAX_CHARS_PER_CELL + 1);
    for (int r = 0; r < rows; r++) {
      if (FastRow(r, cols, text)) continue;
      for (int c = 0; c < cols; c++) {
        VTermScreenCell& cell = row[static_cast<size_t>(c)];
        if (vterm_screen_get_cell(screen, VTermPos{r, c}, &cell) == 0) cell.chars[0] = 0;
      }
      const size_t line_start = text.size();
      for (int c = 0; c < cols; c++) {
        const uint32_t ch = row[static_cast<size_t>(c)].chars[0];
        if (ch == kContinuation) {
          const uint32_t left = c > 0 ? row[static_cast<size_t>(c) - 1].chars[0] : 0;
          if (!(left != 0 && Valid(left) && WideInVterm(left, true))) text.push_back(' ');
          continue;
        }
        if (ch == 0 || !Valid(ch)) {
          text.push_back(' ');
          continue;
        }
        const bool next_cont =
            c + 1 < cols && row[static_cast<size_t>(c) + 1].chars[0] == kContinuation;
        if (WideInVterm(ch, next_cont) && !next_cont) {
          text.push_back(' ');
          continue;
        }
        const VTermScreenCell& cell = row[static_cast<size_t>(c)];
        if (ch < 0x80 && cell.chars[1] == 0) {
          text.push_back(static_cast<char>(ch));
          continue;
        }
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; k++) {
          if (Valid(cell.chars[k])) base::EncodeRune(text, static_cast<char32_t>(cell.chars[k]));
        }
      }
      size_t end = text.size();
      while (end > line_start && text[end - 1] == ' ') end--;
      text.resize(end);
      text.push_back('\n');
    }
    return text;
  }
};

std::pair<int, int> ClampSize(int64_t cols, int64_t rows) {
  return {static_cast<int>(std::clamp<int64_t>(cols, kMinCols, kMaxSide)),
          static_cast<int>(std::clamp<int64_t>(rows, 1, kMaxSide))};
}

bool RepaintShows(std::string_view chunk) {
  for (size_t i = 0; i < chunk.size(); ++i) {
    const auto c = static_cast<unsigned char>(chunk[i]);
    if (c == '\r' || c == '\n' || c == '\b' || c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
    // A C1 control written as UTF-8 (U+0080 to U+009F) acts as one, also
    // one split between two chunks.
    if (c == 0xc2 && (i + 1 == chunk.size() || static_cast<unsigned char>(chunk[i + 1]) < 0xa0)) {
      return false;
    }
    if (i == 0 && c >= 0x80 && c < 0xa0) return false;
  }
  return true;
}

std::unique_ptr<Capture> Capture::New(int64_t width, int64_t height) {
  auto state = std::make_unique<State>();
  const auto [cols, rows] = ClampSize(width, height);
  if (!state->Open(cols, rows)) {
    state->broken = "terminal emulation failed: cannot create the emulator";
  }
  return std::unique_ptr<Capture>(new Capture(std::move(state)));
}

Capture::Capture(std::unique_ptr<State> state) : state_(std::move(state)) {
  // A seq names one capture's screen: its random prefix keeps a client that
  // held another bridge's seq for the same socket from being told "unchanged".
  uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != sizeof nonce) {
    nonce = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<uint64_t>(::getpid()) << 32) ^ reinterpret_cast<uintptr_t>(this);
  }
  seq_prefix_ = base::Sprintf("%x-", nonce);
}

Capture::~Capture() = default;

void Capture::Break(std::string_view why) {
  ++generation_;
  state_->broken = base::Sprintf("terminal emulation failed: %v", why);
}

void Capture::BreakForTest(std::string_view why) {
  std::lock_guard lock(mu_);
  Break(why);
}

void Capture::AnswerQueries() {
  std::lock_guard lock(mu_);
  state_->answer = true;
}

std::string Capture::Feed(std::string_view chunk, Owed* owed, uint64_t* generation) {
  std::lock_guard lock(mu_);
  std::string replies;
  if (owed != nullptr) *owed = Owed{};
  if (generation != nullptr) *generation = generation_;
  if (chunk.empty()) return replies;
  ++generation_;
  if (generation != nullptr) *generation = generation_;
  if (!state_->broken.empty()) return replies;
  const uint64_t text = state_->input.TextCount();
  size_t awaited = 0;  // where the awaited replies begin
  try {
    state_->Feed(chunk, replies, awaited);
  } catch (const std::exception& e) {
    Break(e.what());
  }
  if (owed != nullptr) {
    owed->awaited = replies.size() - awaited;
    owed->text = state_->input.TextCount() != text;
  }
  return replies;
}

void Capture::Resize(int64_t width, int64_t height) {
  if (width < 1 || height < 1) return;
  const auto [cols, rows] = ClampSize(width, height);
  std::lock_guard lock(mu_);
  if (!state_->broken.empty()) return;
  ++generation_;
  vterm_set_size(state_->vt, rows, cols);
  state_->input.MarginsReset();
  // libvterm keeps the old margins and can leave the cursor off the screen
  // (a negative row when rows shrink under text); the next character or
  // scroll then crashes it. As xterm does on a resize, the margins are
  // reset, keeping the cursor (ESC 7 and 8 around DECSTBM and DECSLRM); any
  // CSI then brings the cursor inside (kClampCursor), where it is saved
  // again, so a later ESC 8 cannot bring back a place off the screen.
  static const std::string kAfterResize = std::string(
                                              "\x1b"
                                              "7\x1b[r\x1b[s\x1b"
                                              "8") +
                                          std::string(kClampCursor) +
                                          "\x1b"
                                          "7";
  vterm_input_write(state_->vt, kAfterResize.data(), kAfterResize.size());
}

sbridge::Snapshot Capture::Snapshot() {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

sbridge::Snapshot Capture::SnapshotLocked() {
  sbridge::Snapshot snap;
  if (state_->broken.empty()) {
    try {
      snap.osc_title = state_->input.NoTitle() ? "" : state_->title;
      snap.screen = state_->ScreenText();
      snap.osc_progress = state_->input.Progress();
      return snap;
    } catch (const std::exception& e) {
      Break(e.what());
    }
  }
  return ErrorSnapshot(state_->broken);
}

std::string Capture::SnapshotJSON() {
  std::lock_guard lock(mu_);
  return JsonLocked();
}

const std::string& Capture::JsonLocked() {
  if (!json_.empty() && json_generation_ == generation_) return json_;
  sbridge::Snapshot snap = SnapshotLocked();
  try {
    json_ = ToJsonText(snap) + "\n";
  } catch (const std::exception& e) {
    json_ = ToJsonText(ErrorSnapshot(e.what())) + "\n";
  }
  json_generation_ = generation_;  // after the snapshot, which may have broken the capture
  return json_;
}

std::string Capture::DumpAnswer(std::string_view since) {
  std::lock_guard lock(mu_);
  if (!answer_.empty() && answer_generation_ == generation_) {
    if (since == seq_) return std::string(sbridge::kUnchanged);
    return answer_;
  }
  std::string answer = JsonLocked();
  seq_ = seq_prefix_ + std::to_string(generation_);
  answer.insert(answer.size() - 2, ",\"seq\":\"" + seq_ + "\"");  // before the closing "}\n"
  answer_ = std::move(answer);
  answer_generation_ = generation_;
  if (since == seq_) return std::string(sbridge::kUnchanged);
  return answer_;
}

std::optional<uint64_t> Capture::GenerationOf(std::string_view seq) const {
  if (!seq.starts_with(seq_prefix_)) return std::nullopt;  // the prefix never changes
  seq.remove_prefix(seq_prefix_.size());
  if (seq.empty() || seq.size() > 20) return std::nullopt;
  uint64_t gen = 0;
  for (const char c : seq) {
    if (c < '0' || c > '9') return std::nullopt;
    gen = gen * 10 + static_cast<uint64_t>(c - '0');
  }
  return gen;
}

uint64_t Capture::Generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

bool Capture::BackgroundSet() {
  std::lock_guard lock(mu_);
  return !state_->input.Background().empty();
}

std::string Capture::RepaintBytes(uint64_t* generation) {
  std::lock_guard lock(mu_);
  State& s = *state_;
  if (generation != nullptr) *generation = s.broken.empty() ? generation_ : 0;
  std::string out;
  if (!s.input.Background().empty()) out += "\x1b]" + s.input.Background() + "\a";
  out += "\x1b[2J\x1b[H";
  if (!s.broken.empty()) return out;
  try {
    std::string screen = s.ScreenText();
    std::string_view rows = screen;
    while (rows.ends_with('\n')) rows.remove_suffix(1);
    if (!rows.empty()) out += base::ReplaceAll(rows, "\n", "\r\n");
    const VTermPos cursor = s.Cursor();
    out += base::Sprintf("\x1b[%d;%dH", cursor.row + 1, cursor.col + 1);
    return out;
  } catch (const std::exception& e) {
    Break(e.what());
    return "";
  }
}

}  // namespace tv::sbridge::capture
