#include "sbridge/capture/filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/unicode.h"

namespace tv::sbridge::capture {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1a;
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
// Longest CSI kept; a longer one has too many fields anyway.
constexpr size_t kMaxCsiLen = 128;
// The private mode that lets CSI s set left and right margins.
constexpr int kLeftRightMarginMode = 69;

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

// PrintableRunEnd is where the run of printable ASCII at in[i] ends, eight
// bytes at a time while it lasts.
size_t PrintableRunEnd(std::string_view in, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const size_t n = in.size();
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    // A byte below 0x20, or of 0x7F and above, sets its high bit in either.
    const uint64_t low = (w - kOnes * 0x20) & ~w;
    const uint64_t high = w + kOnes;
    if (((low | high | w) & kHigh) != 0) break;
    i += 8;
  }
  while (i < n && in[i] >= 0x20 && in[i] < 0x7F) i++;
  return i;
}

// PlainRunEnd is where the run at in[i] of bytes other than C0 controls
// and DEL ends, eight bytes at a time while it lasts.
size_t PlainRunEnd(std::string_view in, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const size_t n = in.size();
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    // Bytes of 0x80 and above are masked off: they are plain. Of the rest,
    // one below 0x20, or of 0x7F (zero after the XOR), sets its high bit.
    const uint64_t ascii = w & ~kHigh;
    const uint64_t low = (ascii - kOnes * 0x20) & ~ascii;
    const uint64_t del = ascii ^ (kOnes * 0x7F);
    const uint64_t is_del = (del - kOnes) & ~del;
    // A borrow out of a masked byte may flag a plain one: a flagged word
    // is looked at byte by byte.
    if (((low | is_del) & ~w & kHigh) != 0) {
      for (size_t k = i; k < i + 8; k++) {
        const auto b = static_cast<unsigned char>(in[k]);
        if (b < 0x20 || b == 0x7F) return k;
      }
    }
    i += 8;
  }
  while (i < n) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x20 || b == 0x7F) break;
    i++;
  }
  return i;
}

// IsWideMark tells the combining marks libvterm counts two columns wide
// (ideographic and Hangul tone marks, kana voicing marks): every other mark it
// counts none.
bool IsWideMark(char32_t r) { return (r >= 0x302A && r <= 0x302F) || r == 0x3099 || r == 0x309A; }

// IsPassedControl tells the C0 controls the emulator is given: the ones that
// move the cursor, ring or switch character sets. The rest are ignored by
// terminals and never reach it.
bool IsPassedControl(unsigned char b) { return (b >= 0x07 && b <= 0x0F); }

// Number reads a CSI number, clamped to kMaxCsiNumber; empty gives -1.
int Number(std::string_view digits) {
  if (digits.empty()) return -1;
  int n = 0;
  for (char c : digits) {
    n = std::min(n * 10 + (c - '0'), kMaxCsiNumber);
  }
  return n;
}

// Group is one ';'-separated field of a CSI with its ':' sub-fields.
struct Group {
  const int* v = nullptr;
  size_t n = 0;
  size_t size() const { return n; }
  int operator[](size_t i) const { return v[i]; }
};

// AppendInt appends v (0 or more) in decimal.
void AppendInt(int v, std::string& out) {
  char digits[12];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < sizeof digits);
  while (n > 0) out.push_back(digits[--n]);
}

// Sgr passes graphic renditions with colours in the semicolon form libvterm
// reads ("38;2;r;g;b", "38;5;n"); colon forms are rewritten to it, and
// what it cannot read (underline colours, broken colours, styles given as
// sub-parameters) is dropped or made plain.
void Sgr(std::span<const Group> groups, std::string& out) {
  const size_t start = out.size();
  out += "\x1b[";
  bool any = false;
  const auto param = [&out, &any](int v) {
    if (any) out.push_back(';');
    AppendInt(v, out);
    any = true;
  };
  for (size_t g = 0; g < groups.size(); g++) {
    const Group& grp = groups[g];
    const int v = std::max(grp[0], 0);
    if (v == 38 || v == 48 || v == 58) {
      int colour[4];
      size_t ncolour = 0;
      if (grp.size() > 1) {  // 38:5:n, 38:2:r:g:b or 38:2:space:r:g:b
        if (grp[1] == 5 && grp.size() == 3) {
          colour[0] = 5;
          colour[1] = grp[2];
          ncolour = 2;
        }
        if (grp[1] == 2 && (grp.size() == 5 || grp.size() == 6)) {
          colour[0] = 2;
          for (size_t k = 0; k < 3; k++) colour[1 + k] = grp[grp.size() - 3 + k];
          ncolour = 4;
        }
      } else {  // the colour's numbers are the fields that follow
        auto single = [&](size_t k) { return k < groups.size() && groups[k].size() == 1; };
        const int kind = single(g + 1) ? groups[g + 1][0] : -1;
        const size_t need = kind == 5 ? 1 : kind == 2 ? 3 : 0;
        bool whole = need > 0;
        for (size_t k = 1; k <= need; k++) whole = whole && single(g + 1 + k);
        if (!whole) break;  // a broken colour: the rest cannot be read
        for (size_t k = 1; k <= need + 1; k++) colour[ncolour++] = groups[g + k][0];
        g += need + 1;
      }
      if (v == 58 || ncolour == 0) continue;
      param(v);
      for (size_t k = 0; k < ncolour; k++) param(std::clamp(colour[k], 0, 255));
      continue;
    }
    if (grp.size() > 1 && v == 4) {  // 4:0 is no underline, 4:n a style of one
      param(grp[1] == 0 ? 24 : 4);
      continue;
    }
    param(v);
  }
  if (!any) {  // nothing it can read was asked for
    out.resize(start);
    return;
  }
  out.push_back('m');
}

}  // namespace

size_t InputFilter::Filter(std::string_view data, size_t from, size_t cols, size_t rows,
                           std::string& out, Query& query) {
  query = Query::kNone;
  const size_t cells = cols * rows;
  const size_t n = data.size();
  size_t i = from;
  if (from == 0) {
    unscanned_ = 0;
    if (!held_.empty()) i = ResumeRune(data, out);
  }
  const size_t complete = CompletePrefixLen(data);
  while (i < n) {
    const auto b = static_cast<unsigned char>(data[i]);
    switch (state_) {
      case kGround:
        if (b >= 0x20 && b < 0x7F) {
          const size_t j = PrintableRunEnd(data, i + 1);
          out.append(data.data() + i, j - i);
          last_.assign(1, data[j - 1]);
          run_broken_ = false;
          text_++;
          i = j;
        } else if (b >= 0x80) {
          if (i >= complete) {  // cut at the end: completed by the next chunk
            held_.assign(data.substr(i));
            return n;
          }
          i = Rune(data, i, out);
        } else {
          i++;
          if (b == kEsc) {
            Begin(kEscape);
          } else if (IsPassedControl(b)) {
            out.push_back(static_cast<char>(b));
            if (b == '\n' && i >= 2 && data[i - 2] == '\r' && i >= unscanned_ &&
                WholeScreenScrolls()) {
              i = SkipScrolledOff(data, i, cols, rows, out);
            }
          } else {
            run_broken_ = true;
          }
        }
        break;
      case kEscape:
      case kCsi:
        i++;
        if (b == kEsc) {
          Begin(kEscape);
        } else if (b == kCan || b == kSub) {
          state_ = kGround;  // cancelled
        } else if (b < 0x20) {
          odd_ = true;
          if (IsPassedControl(b)) out.push_back(static_cast<char>(b));  // acts in place
        } else if (b >= 0x7F) {
          odd_ = true;
          if (b == 0x7F) break;  // ignored inside a sequence
          state_ = kGround;      // abandoned; the byte is read again as text
          i--;
        } else if (state_ == kEscape) {
          EscapeByte(static_cast<char>(b), out);
        } else if (b >= 0x40) {
          seq_.push_back(static_cast<char>(b));
          state_ = kGround;
          if (!overflow_) query = Csi(cells, cols, out);
          if (query != Query::kNone) return i;
        } else if (seq_.size() < kMaxCsiLen) {
          seq_.push_back(static_cast<char>(b));
        } else {
          overflow_ = true;
        }
        break;
      case kString: {
        size_t j = i;
        while (j < n && static_cast<unsigned char>(data[j]) >= 0x20) j++;
        if (!overflow_) {
          const size_t take = std::min(j - i, kMaxHeldString - seq_.size());
          seq_.append(data.data() + i, take);
          overflow_ = take < j - i;
        }
        // The payload looked at keeps other controls too.
        if (payload_.size() < kOscPayloadCap) {
          payload_.append(data.data() + i, std::min(j - i, kOscPayloadCap - payload_.size()));
        }
        string_len_ += j - i;
        if (j == n) {
          i = n;
          break;
        }
        i = j + 1;
        const char c = data[j];
        if (c == kBel) {
          string_len_++;
          query = EndString("\a", out);
          if (query != Query::kNone) return i;
        } else if (c == kEsc) {
          string_len_++;
          state_ = kStringEsc;
        } else if (c == kCan || c == kSub) {
          state_ = kGround;
        } else {  // other controls inside a string are ignored
          string_len_++;
          if (payload_.size() < kOscPayloadCap) payload_.push_back(c);
        }
        break;
      }
      case kStringEsc:
        if (b == '\\') {
          i++;
          string_len_++;
          query = EndString("\x1b\\", out);
          if (query != Query::kNone) return i;
        } else {  // cut short: dropped, and the ESC begins something new
          Begin(kEscape);
        }
        break;
    }
  }
  return n;
}

size_t InputFilter::Rune(std::string_view in, size_t i, std::string& out) {
  const auto [r, size] = base::DecodeRune(in.substr(i));
  if (r >= 0x80 && r < 0xA0) {  // a C1 control written as UTF-8
    run_broken_ = true;
    return i + size;
  }
  const std::string_view text = size == 1 ? kReplacement : in.substr(i, size);
  const int width = base::RuneWidth(r);
  // libvterm joins a mark to the character before it in the same run of
  // text wherever that character stands, but across runs only while the
  // cursor stands right after it (not at the last column). What the filter
  // drops still ends the run, as it would have had libvterm read it, so
  // where the reads split makes no difference. A mark libvterm counts two
  // columns wide always begins a run: within one it adds its width to the
  // character's, and a run of them makes a character wider than the screen,
  // which crashes libvterm; across runs the character keeps its width.
  if ((width <= 0 && run_broken_) || IsWideMark(r)) out.push_back('\0');
  run_broken_ = false;
  out.append(text);
  text_++;
  // libvterm reads a run of text in the character set its first byte picks,
  // so ASCII right after this would not be drawn in a designated set (line
  // drawing) unless a read began with it. A NUL, which it ignores, ends the
  // run.
  if (designated_) out.push_back('\0');
  if (width > 0) last_.assign(text);
  return i + size;
}

size_t InputFilter::ResumeRune(std::string_view data, std::string& out) {
  // Only the held bytes and the few that can complete their character are
  // joined.
  const size_t held = held_.size();
  joined_.assign(held_);
  joined_.append(data.substr(0, std::min<size_t>(data.size(), 3)));
  held_.clear();
  // With three more bytes every character begun in the held ones is whole.
  const size_t complete = data.size() >= 3 ? joined_.size() : CompletePrefixLen(joined_);
  size_t i = 0;
  while (i < held) {
    if (i >= complete) {
      held_.assign(joined_.substr(i));
      return data.size();
    }
    i = Rune(joined_, i, out);
  }
  return i - held;
}

// SkipScrolledOff is where to go on from, at the first column after a
// CR LF in the input in: past the lines that could only scroll off a
// screen of rows rows that scrolls whole. A burst of output costs the
// emulator a scroll of the whole screen per line, most of it for lines
// nobody sees. Only a run of plain lines counts: printable characters and
// colours alone, each ended by one or more CRs and LF (a terminal adds a
// CR to a program's own CR LF), none beginning with a zero-width
// character. When more than 2 x rows of them follow, every row of the
// screen they leave is one they scrolled in blank and wrote themselves (at
// least 2 x rows - 1 scroll in, whatever row they began on), and the last
// rows - 1 lines fill them, with the cursor at the first column of the
// bottom row. So the screen is erased instead and only those lines are
// written, from the top: the text and the cursor end up the same. Only the
// colours of the skipped lines are lost, and a screen's colours are never
// shown. Each line must begin with nothing pending from the one before, which
// on a two-column screen does not hold (below).
size_t InputFilter::SkipScrolledOff(std::string_view in, size_t from, size_t cols, size_t rows,
                                    std::string& out) {
  const size_t n = in.size();
  ends_.clear();
  size_t last_text = 0;  // lines up to here hold a character REP can repeat
  size_t pos = from;
  while (pos < n) {
    size_t j = pos;
    bool plain = true, text = false, begun = false;
    for (;;) {
      const size_t run = PlainRunEnd(in, j);
      if (!begun && run > j) {
        begun = true;
        // A zero-width character (or a mark libvterm reads as one) first
        // on a line may join a character libvterm wrote last, on an earlier
        // row: what it joins depends on the lines before.
        if (static_cast<unsigned char>(in[j]) >= 0x80) {
          const auto [r, size] = base::DecodeRune(in.substr(j));
          if (size > 1 && (base::RuneWidth(r) <= 0 || IsWideMark(r))) {
            plain = false;
            break;
          }
        }
      }
      for (size_t k = j; k < run && !text; k++) text = static_cast<unsigned char>(in[k]) < 0x7F;
      j = run;
      if (j >= n || in[j] == '\r') break;
      if (in[j] != kEsc) {  // another control
        plain = false;
        break;
      }
      // Only a colour: ESC [ digits ; : m
      size_t k = j + 1;
      if (k < n && in[k] == '[') {
        for (k++; k < n && ((in[k] >= '0' && in[k] <= '9') || in[k] == ';' || in[k] == ':');) {
          k++;
        }
      }
      if (k >= n || in[j + 1] != '[' || in[k] != 'm') {
        plain = false;
        break;
      }
      j = k + 1;
    }
    if (!plain || j >= n) break;
    // The line's end: CRs, as many as a terminal's output processing and
    // the program added, then LF.
    size_t end = j;
    while (end < n && in[end] == '\r') end++;
    if (end >= n || in[end] != '\n') break;
    pos = end + 1;
    ends_.push_back(pos);
    if (text) last_text = ends_.size();
  }
  unscanned_ = pos;  // the lines that stay are not looked at again
  if (ends_.size() <= 2 * rows) return from;
  const size_t skip = ends_.size() - (rows - 1);
  // The character REP repeats must come from a line that stays.
  if (last_text <= skip) return from;
  // A wide character that fills a two-column row leaves libvterm's cursor
  // on its first column with a wrap pending, which only a move of the
  // cursor cancels: neither a CR there nor an LF that scrolls at the bottom
  // moves it, so the next character wraps first and the lines below it
  // move down a row. Lines written from the top move the cursor at every
  // LF, so they would not: such a burst is left to the emulator. Only
  // non-ASCII characters can be wide.
  if (cols <= 2 && std::any_of(in.begin() + static_cast<ptrdiff_t>(from),
                               in.begin() + static_cast<ptrdiff_t>(pos),
                               [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return from;
  }
  out += "\x1b[2J\x1b[H";
  text_++;
  return ends_[skip - 1];
}

void InputFilter::Begin(State state) {
  run_broken_ = true;
  state_ = state;
  seq_.assign(1, kEsc);
  overflow_ = false;
  odd_ = false;
}

// EscapeByte takes a byte from 0x20 to 0x7E after ESC.
void InputFilter::EscapeByte(char b, std::string& out) {
  if (seq_.size() == 1 && b == '[') {
    seq_.push_back(b);
    state_ = kCsi;
    return;
  }
  if (seq_.size() == 1 && (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X')) {
    seq_.push_back(b);
    state_ = kString;
    string_len_ = 2;
    payload_.clear();
    return;
  }
  if (b < 0x30) {  // an intermediate byte
    if (seq_.size() < 4) {
      seq_.push_back(b);
    } else {
      overflow_ = true;
    }
    return;
  }
  seq_.push_back(b);
  state_ = kGround;
  if (overflow_) return;
  const std::string_view s = std::string_view(seq_).substr(1);
  // Cursor save and restore, keypad modes, reset, index, next line, tab
  // set, reverse index; a character set for G0 to G3; the alignment test.
  const bool known =
      (s.size() == 1 && std::string_view("78=>cDEHM").find(b) != std::string_view::npos) ||
      (s.size() == 2 && std::string_view("()*+").find(s[0]) != std::string_view::npos &&
       std::string_view("0AB").find(b) != std::string_view::npos) ||
      s == "#8";
  if (!known) return;
  out += seq_;
  if (s.size() == 2 && s[0] != '#' && b != 'B') designated_ = true;
  if (s == "c") {
    last_.clear();
    top_bottom_ = left_right_ = designated_ = false;
  }
  if (s == "8") out += kClampCursor;
}

// EndString ends a string with its terminator: an OSC is looked at (title,
// background, progress, colour queries) and passed whole; every other
// string (DCS, APC, PM, SOS) shows nothing on a terminal and is dropped.
Query InputFilter::EndString(std::string_view terminator, std::string& out) {
  state_ = kGround;
  if (seq_[1] != ']') return Query::kNone;
  Query query = Query::kNone;
  if (!odd_) {  // a control between ESC and "]" makes it no OSC to look at
    const std::string_view p = payload_;
    const size_t len = string_len_ - 2 - terminator.size();
    if (p.starts_with("0;") || p.starts_with("2;")) no_title_ = len == 2;
    if (p == "111" || p.starts_with("111;")) {
      background_.clear();
    } else if (len <= kSeqBufCap) {
      if (p == "10;?" || p == "11;?") {
        query = p[1] == '0' ? Query::kFGColor : Query::kBGColor;
        query_bel_ = terminator == "\a";
      } else if (p.starts_with("11;")) {
        background_ = p;
      }
    }
    if (len <= kOscPayloadCap && p.starts_with("9;4")) {
      std::string_view rest = p.substr(3);
      if (rest.starts_with(';')) rest.remove_prefix(1);
      const std::string_view first = rest.substr(0, rest.find(';'));
      if (first.empty() || first == "0") {
        progress_.reset();
      } else {
        progress_ = std::string(rest);
      }
    }
  }
  if (!overflow_ && string_len_ <= kMaxHeldString) {
    out += seq_;
    out += terminator;
  }
  return query;
}

// Csi passes the CSI in seq_ (ESC, "[", body, final) when it is one the
// emulator handles, rewritten with clamped numbers, and names a query
// (which never reaches the emulator).
Query InputFilter::Csi(size_t cells, size_t cols, std::string& out) {
  std::string_view body = std::string_view(seq_).substr(2, seq_.size() - 3);
  const char final = seq_.back();
  if (!odd_ && (final == 'c' || final == 'n')) {
    if (final == 'c' && (body.empty() || body == "0")) return Query::kDA1;
    if (final == 'n' && body == "5") return Query::kDSR;
    if (final == 'n' && body == "6") return Query::kCPR;
  }
  char leader = 0;
  if (!body.empty() && std::string_view("<=>?").find(body[0]) != std::string_view::npos) {
    leader = body[0];
    body.remove_prefix(1);
  }
  // Only digits and separators: an intermediate byte or a late leader
  // makes a sequence the emulator is not given.
  if (body.find_first_not_of("0123456789;:") != std::string_view::npos) return Query::kNone;
  if (static_cast<size_t>(
          std::count_if(body.begin(), body.end(), [](char c) { return c == ';' || c == ':'; })) +
          1 >
      kMaxCsiFields) {
    return Query::kNone;
  }
  const bool colon = body.find(':') != std::string_view::npos;
  if (leader == '?') {
    if (colon || std::string_view("hlJK").find(final) == std::string_view::npos) {
      return Query::kNone;
    }
  } else if (leader != 0) {
    return Query::kNone;
  }
  // Fields split at ';', sub-fields at ':'; at most kMaxCsiFields, as
  // counted above, so they fit without allocating.
  int values[kMaxCsiFields];
  Group group_store[kMaxCsiFields];
  size_t nvalues = 0, ngroups = 0;
  group_store[ngroups++] = Group{values, 0};
  size_t from = 0;
  for (size_t k = 0; k <= body.size(); k++) {
    if (k < body.size() && body[k] != ';' && body[k] != ':') continue;
    values[nvalues++] = Number(body.substr(from, k - from));
    group_store[ngroups - 1].n++;
    if (k < body.size() && body[k] == ';') group_store[ngroups++] = Group{values + nvalues, 0};
    from = k + 1;
  }
  const std::span<const Group> groups(group_store, ngroups);
  if (leader == 0 && final == 'm') {
    Sgr(groups, out);
    return Query::kNone;
  }
  if (leader == 0 && final == 'b') {
    Repeat(groups[0][0], cells, cols, out);
    return Query::kNone;
  }
  if (leader == 0 && body.empty() && (final == 's' || final == 'u')) {
    // libvterm ignores these forms of save and restore.
    out += final == 's' ? "\x1b"
                          "7"
                        : "\x1b"
                          "8";
    if (final == 'u') out += kClampCursor;
    return Query::kNone;
  }
  // Insert, move, erase, delete, scroll, tab and margin sequences and
  // modes; queries are answered elsewhere and never reach it.
  if (colon || (leader == 0 && std::string_view("@ABCDEFGHIJKLMPSTXZ`adefghlrs").find(final) ==
                                   std::string_view::npos)) {
    return Query::kNone;
  }
  if (leader == 0 && final == 'r') top_bottom_ = !body.empty();
  if (leader == '?' && (final == 'h' || final == 'l')) {
    for (const Group& g : groups) {
      if (g[0] == kLeftRightMarginMode) left_right_ = final == 'h';
    }
  }
  out += "\x1b[";
  if (leader != 0) out.push_back(leader);
  for (size_t g = 0; g < groups.size(); g++) {
    if (g > 0) out.push_back(';');
    if (groups[g][0] >= 0) AppendInt(groups[g][0], out);
  }
  out.push_back(final);
  return Query::kNone;
}

// Repeat writes the last character again count times (REP). Past a
// screenful, each further row of copies only scrolls the same row in, so
// the count is cut to a screenful and the remainder of a row.
void InputFilter::Repeat(int count, size_t cells, size_t cols, std::string& out) {
  if (last_.empty()) return;
  text_++;
  size_t times = static_cast<size_t>(std::max(count, 1));
  if (times > cells) times = cells + (times - cells) % std::max<size_t>(cols, 1);
  // A mark libvterm widens the character before it with begins a run of its
  // own every time, as in Rune.
  const bool apart =
      static_cast<unsigned char>(last_[0]) >= 0x80 && IsWideMark(base::DecodeRune(last_).first);
  for (size_t k = 0; k < times; k++) {
    if (apart) out.push_back('\0');
    out += last_;
  }
  if (designated_ && static_cast<unsigned char>(last_[0]) >= 0x80)
    out.push_back('\0');  // as in Rune
}

}  // namespace tv::sbridge::capture
