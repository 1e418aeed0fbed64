// Every use of libvterm in the program is in this file.
#include "sbridge/capture/capture.h"

#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tv::sbridge::capture {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1a;
// What libvterm stores in the second cell of a wide character.
constexpr uint32_t kContinuation = 0xFFFFFFFF;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// CompletePrefixLen is the length of data without a UTF-8 character cut at
// its end. Bytes that cannot begin a valid character count as complete.
size_t CompletePrefixLen(std::string_view data) {
  const size_t n = data.size();
  for (size_t i = 1; i <= 3 && i <= n; i++) {
    const auto b = static_cast<unsigned char>(data[n - i]);
    if (b < 0x80) return n;
    if (b < 0xC0) continue;  // a continuation byte
    size_t need = b >= 0xF5 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (need == 0 || i >= need) return n;  // invalid lead, or the whole character
    // The second byte's range depends on the lead (no overlongs, surrogates
    // or values past U+10FFFF); the third's is always 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    for (size_t k = n - i + 1; k < n; k++) {
      const auto c = static_cast<unsigned char>(data[k]);
      if (c < lo || c > hi) return n;  // cannot become valid
      lo = 0x80;
      hi = 0xBF;
    }
    return n - i;
  }
  return n;
}

// IncompleteCSIStart is where an unfinished CSI (or a lone ESC) at the end of
// prefix begins, or prefix.size() when there is none.
size_t IncompleteCSIStart(std::string_view prefix) {
  const size_t n = prefix.size();
  const size_t lo = n > kMaxHeldSeq ? n - kMaxHeldSeq : 0;
  size_t esc = n;
  for (size_t i = n; i > lo; i--) {
    if (prefix[i - 1] == kEsc) {
      esc = i - 1;
      break;
    }
  }
  if (esc == n) return n;
  if (esc == n - 1) return esc;
  if (prefix[esc + 1] != '[') return n;
  for (size_t i = esc + 2; i < n; i++) {
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (b < 0x20 || b > 0x3F) return n;
  }
  return esc;
}

enum SeqKind {
  kNone = 0,
  kQueryDA1 = 1,
  kQueryDSR = 2,
  kQueryCPR = 3,
  kQueryFGColor = 4,
  kQueryBGColor = 5,
  kSeqMisread = 6,
  kSeqTitle = 7,
  kSeqNoTitle = 8,
  kSeqSetBG = 9,
  kSeqResetBG = 10,
};

// Sequence is one finding of the scanner in a chunk.
struct Sequence {
  ptrdiff_t start = 0;  // -1: began in an earlier chunk
  size_t end = 0;
  SeqKind kind = kNone;
  bool bel = false;   // an OSC that ended with BEL
  std::string value;  // the OSC payload
};

// SeqScanner finds queries, misread CSIs, titles and background changes in
// the output, one byte at a time, across chunks.
struct SeqScanner {
  enum State { kText, kEscape, kCSI, kOSC, kOSCEsc };
  State state = kText;
  ptrdiff_t start = -1;
  std::string buf;
  bool overflow = false;
  bool inter = false;
  bool ctl = false;

  void Clear() {
    buf.clear();
    overflow = false;
    inter = false;
    ctl = false;
  }
  void Collect(char b) {
    if (buf.size() < kSeqBufCap) {
      buf.push_back(b);
    } else {
      overflow = true;
    }
  }
  // AfterEsc handles the byte that follows an ESC at start.
  void AfterEsc(char b, size_t i) {
    Clear();
    if (b == kEsc) {
      start = static_cast<ptrdiff_t>(i);
    } else if (b == '[') {
      state = kCSI;
    } else if (b == ']') {
      state = kOSC;
    } else {
      state = kText;
    }
  }

  SeqKind CSIKind(char final) const {
    if (ctl) return kNone;
    if (inter) return kSeqMisread;
    if (!buf.empty() && (buf[0] == '<' || buf[0] == '=' || buf[0] == '>')) return kSeqMisread;
    if (!buf.empty() && buf[0] == '?') {
      return std::string_view("hlJK").find(final) != std::string_view::npos ? kNone : kSeqMisread;
    }
    if (overflow) return kNone;
    if (final == 'c' && (buf.empty() || buf == "0")) return kQueryDA1;
    if (final == 'n' && buf == "5") return kQueryDSR;
    if (final == 'n' && buf == "6") return kQueryCPR;
    return kNone;
  }

  SeqKind OSCKind() const {
    if (StartsWith(buf, "0;") || StartsWith(buf, "2;")) {
      return buf.size() == 2 ? kSeqNoTitle : kSeqTitle;
    }
    if (buf == "111" || StartsWith(buf, "111;")) return kSeqResetBG;
    if (overflow) return kNone;
    if (buf == "10;?") return kQueryFGColor;
    if (buf == "11;?") return kQueryBGColor;
    if (StartsWith(buf, "11;")) return kSeqSetBG;
    return kNone;
  }

  void Record(std::vector<Sequence>& found, size_t end, SeqKind kind, bool osc, bool bel) {
    if (kind == kNone) return;
    Sequence seq;
    seq.start = start;
    seq.end = end;
    seq.kind = kind;
    seq.bel = bel;
    if (osc) seq.value = buf;
    found.push_back(std::move(seq));
  }

  void Scan(std::string_view data, std::vector<Sequence>& found) {
    const size_t n = data.size();
    for (size_t i = 0; i < n; i++) {
      const char b = data[i];
      switch (state) {
        case kText: {
          const void* esc = std::memchr(data.data() + i, kEsc, n - i);
          if (esc == nullptr) {
            i = n;
            break;
          }
          i = static_cast<size_t>(static_cast<const char*>(esc) - data.data());
          state = kEscape;
          start = static_cast<ptrdiff_t>(i);
          break;
        }
        case kEscape:
          AfterEsc(b, i);
          break;
        case kCSI: {
          const auto u = static_cast<unsigned char>(b);
          if (u >= 0x40 && u <= 0x7E) {
            Record(found, i + 1, CSIKind(b), false, false);
            state = kText;
          } else if (b == kCan || b == kSub) {
            state = kText;
          } else if (b == kEsc) {
            state = kEscape;
            start = static_cast<ptrdiff_t>(i);
          } else if (u >= 0x20 && u <= 0x2F) {
            inter = true;
            Collect(b);
          } else if ((u >= 0x30 && u <= 0x3F) || u >= 0x7F) {
            Collect(b);
          } else {
            ctl = true;
          }
          break;
        }
        case kOSC:
          if (b == kBel) {
            Record(found, i + 1, OSCKind(), true, true);
            state = kText;
          } else if (b == kEsc) {
            state = kOSCEsc;
          } else {
            Collect(b);
          }
          break;
        case kOSCEsc:
          if (b == '\\') {
            Record(found, i + 1, OSCKind(), true, false);
            state = kText;
          } else {  // the OSC is abandoned; its ESC begins something new
            start = static_cast<ptrdiff_t>(i) - 1;
            AfterEsc(b, i);
          }
          break;
      }
    }
    start = -1;
  }
};

// StringGate decides which string sequences (OSC, DCS, APC, PM, SOS) reach
// libvterm. libvterm 0.1.4 loses an OSC or DCS split across two writes and
// prints APC, PM and SOS contents as text, so an OSC or DCS is handed over
// only whole, in one write, and only when it is at most kMaxHeldString bytes
// long and properly ended; every other string never reaches it (a real
// terminal shows none of them).
struct StringGate {
  enum State { kText, kEscape, kString, kStringEsc };
  using Ranges = std::vector<std::pair<size_t, size_t>>;
  State state = kText;
  bool pass = false;     // an OSC or DCS, so far short enough to hand over
  ptrdiff_t start = -1;  // its ESC; -1 when it began in an earlier chunk
  size_t esc = 0;        // the ESC that may begin a string

  // End closes the string at to; complete tells a proper terminator.
  void End(size_t to, bool complete, Ranges& drop) {
    const size_t from = start < 0 ? 0 : static_cast<size_t>(start);
    if (!(pass && complete && to - from <= kMaxHeldString)) drop.emplace_back(from, to);
    state = kText;
    start = -1;
  }

  // Scan adds to drop the ranges of data the emulator must not see, and
  // returns where an unfinished string that may yet be handed over begins
  // (data.size() when there is none); scanning resumes there next time.
  size_t Scan(std::string_view data, Ranges& drop) {
    const size_t n = data.size();
    size_t i = 0;
    while (i < n) {
      const char b = data[i];
      switch (state) {
        case kText: {
          const void* p = std::memchr(data.data() + i, kEsc, n - i);
          if (p == nullptr) {
            i = n;
            break;
          }
          esc = static_cast<size_t>(static_cast<const char*>(p) - data.data());
          state = kEscape;
          i = esc + 1;
          break;
        }
        case kEscape:
          if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') {
            state = kString;
            pass = b == ']' || b == 'P';
            start = static_cast<ptrdiff_t>(esc);
          } else if (b == kEsc) {
            esc = i;
          } else {
            state = kText;
          }
          i++;
          break;
        case kString:
          while (i < n && data[i] != kBel && data[i] != kEsc && data[i] != kCan &&
                 data[i] != kSub) {
            i++;
          }
          if (i == n) break;
          if (data[i] == kEsc) {
            state = kStringEsc;
          } else {  // BEL ends the string; CAN and SUB cancel it
            End(i + 1, data[i] == kBel, drop);
          }
          i++;
          break;
        case kStringEsc:
          if (b == '\\') {
            End(i + 1, true, drop);
            i++;
          } else {  // cut short: the ESC begins a new sequence
            End(i - 1, false, drop);
            state = kEscape;
            esc = i - 1;
          }
          break;
      }
    }
    if (state == kEscape) {  // cannot happen after the CSI hold-back; hold the ESC
      state = kText;
      return esc;
    }
    if (state == kString || state == kStringEsc) {
      const size_t from = start < 0 ? 0 : static_cast<size_t>(start);
      if (pass && start >= 0 && n - from <= kMaxHeldString) {
        state = kText;  // held back: scanned again with what follows
        start = -1;
        return from;
      }
      pass = false;  // too long: dropped up to its end, in later chunks too
      if (from < n) drop.emplace_back(from, n);
      start = -1;
    }
    return n;
  }
};

sbridge::Snapshot ErrorSnapshot(std::string error) {
  sbridge::Snapshot snap;
  snap.error = std::move(error);
  return snap;
}

// Reply gives the answer to a query, with the cursor as it is now.
std::string Reply(const Sequence& seq, VTermPos cursor) {
  const char* end = seq.bel ? "\a" : "\x1b\\";
  switch (seq.kind) {
    case kQueryDA1:
      return "\x1b[?62;22c";
    case kQueryDSR:
      return "\x1b[0n";
    case kQueryCPR:
      return base::Sprintf("\x1b[%d;%dR", cursor.row + 1, cursor.col + 1);
    case kQueryFGColor:
      return std::string("\x1b]10;rgb:e5e5/e5e5/e5e5") + end;
    case kQueryBGColor:
      return std::string("\x1b]11;rgb:0000/0000/0000") + end;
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
  std::string tail;
  bool answer = false;
  SeqScanner seqs;
  StringGate gate;
  bool no_title = false;
  std::string background;

  // Scratch, kept to save allocations.
  std::string joined;
  std::vector<Sequence> found;
  StringGate::Ranges drop;
  size_t drop_next = 0;
  std::vector<VTermScreenCell> row;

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

  void Input(std::string_view bytes) {
    if (bytes.empty()) return;
    vterm_input_write(vt, bytes.data(), bytes.size());
    if (!fault.empty()) throw std::runtime_error(std::exchange(fault, ""));
  }

  // Write hands data[from, to) to libvterm, less the dropped ranges.
  void Write(std::string_view data, size_t from, size_t to) {
    while (from < to) {
      while (drop_next < drop.size() && drop[drop_next].second <= from) drop_next++;
      if (drop_next == drop.size() || drop[drop_next].first >= to) {
        Input(data.substr(from, to - from));
        return;
      }
      const auto [skip_from, skip_to] = drop[drop_next];
      if (skip_from > from) Input(data.substr(from, skip_from - from));
      from = std::max(from, skip_to);
    }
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

  void Feed(std::string_view chunk, std::string& replies) {
    std::string_view data = chunk;
    if (!tail.empty()) {
      joined.assign(tail);
      joined.append(chunk);
      data = joined;
    }
    size_t n = CompletePrefixLen(data);
    n = std::min(n, IncompleteCSIStart(data.substr(0, n)));
    drop.clear();
    drop_next = 0;
    n = gate.Scan(data.substr(0, n), drop);
    tail.assign(data.substr(n));
    if (n == 0) return;
    data = data.substr(0, n);

    found.clear();
    seqs.Scan(data, found);
    size_t pos = 0;
    for (const Sequence& seq : found) {
      switch (seq.kind) {
        case kSeqMisread:
          if (seq.start >= 0 && static_cast<size_t>(seq.start) >= pos) {
            Write(data, pos, static_cast<size_t>(seq.start));
            pos = seq.end;
          }
          break;
        case kSeqTitle:
          no_title = false;
          break;
        case kSeqNoTitle:
          no_title = true;
          break;
        case kSeqSetBG:
          background = seq.value;
          break;
        case kSeqResetBG:
          background.clear();
          break;
        default:  // a query
          if (!answer) break;
          Write(data, pos, seq.end);
          pos = std::max(pos, seq.end);
          replies += Reply(seq, Cursor());
          break;
      }
    }
    Write(data, pos, n);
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

  // ScreenText is the screen, one line per row with its trailing spaces cut.
  // A wide character shows once; a half of one whose other half was
  // overwritten shows as a space.
  std::string ScreenText() {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    std::string text;
    text.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols + 1));
    row.resize(static_cast<size_t>(std::max(cols, 0)));
    for (int r = 0; r < rows; r++) {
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

std::unique_ptr<Capture> Capture::New(int width, int height) {
  auto state = std::make_unique<State>();
  if (!state->Open(std::clamp(width, 1, kMaxSide), std::clamp(height, 1, kMaxSide))) {
    state->broken = "terminal emulation failed: cannot create the emulator";
  }
  return std::unique_ptr<Capture>(new Capture(std::move(state)));
}

Capture::Capture(std::unique_ptr<State> state) : state_(std::move(state)) {}

Capture::~Capture() = default;

void Capture::Break(std::string_view why) {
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

std::string Capture::Feed(std::string_view chunk) {
  progress_.Feed(chunk);
  std::lock_guard lock(mu_);
  std::string replies;
  if (!state_->broken.empty()) return replies;
  try {
    state_->Feed(chunk, replies);
  } catch (const std::exception& e) {
    Break(e.what());
  }
  return replies;
}

void Capture::Resize(int width, int height) {
  if (width < 1 || height < 1) return;
  std::lock_guard lock(mu_);
  if (!state_->broken.empty()) return;
  vterm_set_size(state_->vt, std::min(height, kMaxSide), std::min(width, kMaxSide));
}

sbridge::Snapshot Capture::Snapshot() {
  std::lock_guard lock(mu_);
  sbridge::Snapshot snap;
  if (state_->broken.empty()) {
    try {
      snap.osc_title = state_->no_title ? "" : state_->title;
      snap.screen = state_->ScreenText();
      snap.osc_progress = progress_.Progress();
      return snap;
    } catch (const std::exception& e) {
      Break(e.what());
    }
  }
  return ErrorSnapshot(state_->broken);
}

std::string Capture::SnapshotJSON() {
  sbridge::Snapshot snap = Snapshot();
  try {
    return ToJsonText(snap) + "\n";
  } catch (const std::exception& e) {
    return ToJsonText(ErrorSnapshot(e.what())) + "\n";
  }
}

std::string Capture::RepaintBytes() {
  std::lock_guard lock(mu_);
  State& s = *state_;
  std::string out;
  if (!s.background.empty()) out += "\x1b]" + s.background + "\a";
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

std::optional<std::string> ProgressScanner::Feed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; i++) {
    const char b = bytes[i];
    switch (state_) {
      case kScanText: {
        const void* esc = std::memchr(bytes.data() + i, kEsc, n - i);
        if (esc == nullptr) {
          i = n;
          break;
        }
        i = static_cast<size_t>(static_cast<const char*>(esc) - bytes.data());
        state_ = kScanEsc;
        break;
      }
      case kScanEsc:
      case kScanOSCEsc:
        if (state_ == kScanOSCEsc && b == '\\') {
          Finish();
        } else if (b == ']') {
          state_ = kScanOSC;
          payload_.clear();
          overflow_ = false;
        } else if (b == kEsc) {
          state_ = kScanEsc;
        } else {
          state_ = kScanText;
        }
        break;
      case kScanOSC:
        if (b == kBel) {
          Finish();
        } else if (b == kEsc) {
          state_ = kScanOSCEsc;
        } else if (payload_.size() < kOscPayloadCap) {
          payload_.push_back(b);
        } else {
          overflow_ = true;
        }
        break;
    }
  }
  if (!set_) return std::nullopt;
  return progress_;
}

std::optional<std::string> ProgressScanner::Progress() const {
  std::lock_guard lock(mu_);
  if (!set_) return std::nullopt;
  return progress_;
}

void ProgressScanner::Finish() {
  state_ = kScanText;
  if (overflow_ || !payload_.starts_with("9;4")) return;
  std::string_view rest = std::string_view(payload_).substr(3);
  if (rest.starts_with(';')) rest.remove_prefix(1);
  std::string_view first = rest.substr(0, rest.find(';'));
  if (first.empty() || first == "0") {
    set_ = false;
    progress_.clear();
    return;
  }
  progress_ = rest;
  set_ = true;
}

}  // namespace tv::sbridge::capture
