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
          } else if (u >= 0x80) {  // the CSI is abandoned, as the filter does
            state = kText;
          } else if (u >= 0x30) {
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
          } else if (b == kCan || b == kSub) {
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

// InputFilter is the only way bytes reach libvterm, which is not safe on
// hostile input: it passes what is known to be well formed and within the
// emulator's limits and drops the rest, none of which is text. Text arrives
// as valid UTF-8 (an invalid byte becomes U+FFFD; C1 controls, 8-bit or
// encoded, are dropped); ESC sequences and CSIs only from a known list, a
// CSI with at most kMaxCsiFields fields and numbers of at most
// kMaxCsiNumber; SGR colours in the plain semicolon form; an OSC only whole,
// in one write. REP is carried out here, bounded by the screen.
class OldFilter {
 public:
  // WholeScreenScrolls tells that no margin passed so far can be in force:
  // a line feed at the bottom scrolls the whole screen.
  bool WholeScreenScrolls() const { return !top_bottom_ && !left_right_; }
  // MarginsReset tells that the emulator's margins were reset (a resize).
  void MarginsReset() { top_bottom_ = false; }

  // Filter appends to out what the emulator may see of data, which follows
  // the data of the previous call, on a screen of cols by rows.
  void Filter(std::string_view data, size_t cols, size_t rows, std::string& out) {
    const size_t cells = cols * rows;
    std::string_view in = data;
    if (!held_.empty()) {
      joined_.assign(held_);
      joined_.append(data);
      held_.clear();
      in = joined_;
    }
    const size_t complete = in.size();
    unscanned_ = 0;
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
      const auto b = static_cast<unsigned char>(in[i]);
      switch (state_) {
        case kGround:
          if (b >= 0x20 && b < 0x7F) {
            size_t j = i + 1;
            while (j < n && in[j] >= 0x20 && in[j] < 0x7F) j++;
            out.append(in.substr(i, j - i));
            last_.assign(1, in[j - 1]);
            i = j;
          } else if (b >= 0x80) {
            if (i >= complete) {  // cut at the end: completed by the next data
              held_.assign(in.substr(i));
              return;
            }
            auto [r, size] = base::DecodeRune(in.substr(i));
            i += size;
            if (r >= 0x80 && r < 0xA0) break;  // a C1 control written as UTF-8
            text_.clear();
            base::EncodeRune(text_, r);
            out += text_;
            if (base::RuneWidth(r) > 0) last_ = text_;
          } else {
            i++;
            if (b == kEsc) {
              Begin(kEscape);
            } else if (IsPassedControl(b)) {
              out.push_back(static_cast<char>(b));
              if (b == '\n' && i >= 2 && in[i - 2] == '\r' && i >= unscanned_ &&
                  WholeScreenScrolls()) {
                i = SkipScrolledOff(in, i, rows);
              }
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
            if (IsPassedControl(b)) out.push_back(static_cast<char>(b));  // acts in place
          } else if (b >= 0x7F) {
            if (b == 0x7F) break;  // ignored inside a sequence
            state_ = kGround;      // abandoned; the byte is read again as text
            i--;
          } else if (state_ == kEscape) {
            EscapeByte(static_cast<char>(b), out);
          } else if (b >= 0x40) {
            seq_.push_back(static_cast<char>(b));
            if (!overflow_) Csi(cells, cols, out);
            state_ = kGround;
          } else {
            Collect(static_cast<char>(b), kMaxCsiLen);
          }
          break;
        case kString: {
          size_t j = i;
          while (j < n && static_cast<unsigned char>(in[j]) >= 0x20) j++;
          for (size_t k = i; k < j && !overflow_; k++) Collect(in[k], kMaxHeldString);
          if (j == n) {
            i = n;
            break;
          }
          i = j + 1;
          const char c = in[j];
          if (c == kBel) {
            EndString("\a", out);
          } else if (c == kEsc) {
            state_ = kStringEsc;
          } else if (c == kCan || c == kSub) {
            state_ = kGround;
          }  // other controls inside a string are ignored
          break;
        }
        case kStringEsc:
          if (b == '\\') {
            i++;
            EndString("\x1b\\", out);
          } else {  // cut short: dropped, and the ESC begins something new
            Begin(kEscape);
          }
          break;
      }
    }
  }

 private:
  enum State { kGround, kEscape, kCsi, kString, kStringEsc };

  // SkipScrolledOff is where to go on from, at the first column after a
  // CR LF in the input in: past the lines that could only scroll off a
  // screen of rows rows that scrolls whole. A burst of output costs the
  // emulator a scroll of the whole screen per line, most of it for lines
  // nobody sees. Only a run of plain lines counts: printable characters and
  // colours alone, each ended by CR LF. When 2 x rows of them follow, the
  // earlier ones are skipped. Those that stay begin in the first column
  // either way, and as text only moves the cursor forward and down, every
  // row they leave on the screen is one they scrolled in blank and wrote
  // themselves (at least 2 x rows - 1 scroll in, whatever row they began
  // on): the text and the cursor end up the same. Only the colours of the
  // skipped lines are lost, and a screen's colours are never shown.
  size_t SkipScrolledOff(std::string_view in, size_t from, size_t rows) {
    const size_t keep = 2 * rows;
    const size_t n = in.size();
    ends_.clear();
    last_text_ = 0;  // lines up to here hold a character REP can repeat
    size_t pos = from;
    while (pos < n) {
      size_t j = pos;
      bool plain = true, text = false;
      while (j < n && in[j] != '\r') {
        const auto b = static_cast<unsigned char>(in[j]);
        if (b == kEsc) {  // only a colour: ESC [ digits ; : m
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
          continue;
        }
        if (b < 0x20 || b == 0x7F) {
          plain = false;
          break;
        }
        text = text || b < 0x7F;
        j++;
      }
      if (!plain || j + 1 >= n || in[j + 1] != '\n') break;
      pos = j + 2;
      ends_.push_back(pos);
      if (text) last_text_ = ends_.size();
    }
    unscanned_ = pos;  // the lines that stay are not looked at again
    if (ends_.size() <= keep) return from;
    const size_t skip = ends_.size() - keep;
    // The character REP repeats must come from a line that stays.
    if (last_text_ <= skip) return from;
    return ends_[skip - 1];
  }
  // Longest CSI kept; a longer one has too many fields anyway.
  static constexpr size_t kMaxCsiLen = 128;
  // The private mode that lets CSI s set left and right margins.
  static constexpr int kLeftRightMarginMode = 69;

  void Begin(State state) {
    state_ = state;
    seq_.assign(1, kEsc);
    overflow_ = false;
  }

  void Collect(char b, size_t cap) {
    if (seq_.size() < cap) {
      seq_.push_back(b);
    } else {
      overflow_ = true;
    }
  }

  // EscapeByte takes a byte from 0x20 to 0x7E after ESC.
  void EscapeByte(char b, std::string& out) {
    if (seq_.size() == 1 && b == '[') {
      seq_.push_back(b);
      state_ = kCsi;
      return;
    }
    if (seq_.size() == 1 && (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X')) {
      seq_.push_back(b);
      state_ = kString;
      return;
    }
    if (b < 0x30) {  // an intermediate byte
      Collect(b, 4);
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
    if (s == "c") {
      last_.clear();
      top_bottom_ = left_right_ = false;
    }
    if (s == "8") out += kClampCursor;
  }

  // EndString passes an OSC whole, with its terminator; every other string
  // (DCS, APC, PM, SOS) shows nothing on a terminal and is dropped.
  void EndString(std::string_view terminator, std::string& out) {
    state_ = kGround;
    if (overflow_ || seq_[1] != ']' || seq_.size() + terminator.size() > kMaxHeldString) return;
    out += seq_;
    out += terminator;
  }

  // Csi passes the CSI in seq_ (ESC, "[", body, final) when it is one the
  // emulator handles, rewritten with clamped numbers.
  void Csi(size_t cells, size_t cols, std::string& out) {
    std::string_view body = std::string_view(seq_).substr(2, seq_.size() - 3);
    const char final = seq_.back();
    char leader = 0;
    if (!body.empty() && std::string_view("<=>?").find(body[0]) != std::string_view::npos) {
      leader = body[0];
      body.remove_prefix(1);
    }
    // Only digits and separators: an intermediate byte or a late leader
    // makes a sequence the emulator is not given.
    if (body.find_first_not_of("0123456789;:") != std::string_view::npos) return;
    if (static_cast<size_t>(
            std::count_if(body.begin(), body.end(), [](char c) { return c == ';' || c == ':'; })) +
            1 >
        kMaxCsiFields) {
      return;
    }
    const bool colon = body.find(':') != std::string_view::npos;
    if (leader == '?') {
      if (colon || std::string_view("hlJK").find(final) == std::string_view::npos) return;
    } else if (leader != 0) {
      return;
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
    if (leader == 0 && final == 'm') return Sgr(groups, out);
    if (leader == 0 && final == 'b') return Repeat(groups[0][0], cells, cols, out);
    if (leader == 0 && body.empty() && (final == 's' || final == 'u')) {
      // libvterm ignores these forms of save and restore.
      out += final == 's' ? "\x1b"
                            "7"
                          : "\x1b"
                            "8";
      if (final == 'u') out += kClampCursor;
      return;
    }
    // Insert, move, erase, delete, scroll, tab and margin sequences and
    // modes; queries are answered elsewhere and never reach it.
    if (colon || (leader == 0 && std::string_view("@ABCDEFGHIJKLMPSTXZ`adefghlrs").find(final) ==
                                     std::string_view::npos)) {
      return;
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
  }

  // Repeat writes the last character again count times (REP). Past a
  // screenful, each further row of copies only scrolls the same row in, so
  // the count is cut to a screenful and the remainder of a row.
  void Repeat(int count, size_t cells, size_t cols, std::string& out) {
    if (last_.empty()) return;
    size_t times = static_cast<size_t>(std::max(count, 1));
    if (times > cells) times = cells + (times - cells) % std::max<size_t>(cols, 1);
    for (size_t k = 0; k < times; k++) out += last_;
  }

  // Sgr passes graphic renditions with colours in the semicolon form libvterm
  // reads ("38;2;r;g;b", "38;5;n"); colon forms are rewritten to it, and
  // what it cannot read (underline colours, broken colours, styles given as
  // sub-parameters) is dropped or made plain.
  static void Sgr(std::span<const Group> groups, std::string& out) {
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

  State state_ = kGround;
  bool top_bottom_ = false;  // scroll margins were set (maybe to the whole screen)
  bool left_right_ = false;  // left and right margins may be set
  std::string seq_;  // the sequence being gathered, from its ESC
  bool overflow_ = false;
  size_t unscanned_ = 0;       // where SkipScrolledOff may look again, in this data
  std::vector<size_t> ends_;   // SkipScrolledOff's line ends
  size_t last_text_ = 0;       // of SkipScrolledOff's lines, one past the last with text
  std::string held_;           // a UTF-8 character cut at the end of the last data
  std::string last_;           // the last character shown, for REP
  std::string joined_, text_;  // scratch
};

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
  OldFilter filter;
  InputFilter input;
  bool legacy = false;
  bool no_title = false;
  std::string background;

  // Scratch, kept to save allocations.
  std::string joined;
  std::vector<Sequence> found;
  StringGate::Ranges drop;
  size_t drop_next = 0;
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

  void Input(std::string_view bytes) {
    if (bytes.empty()) return;
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    filtered.clear();
    filter.Filter(bytes, static_cast<size_t>(cols), static_cast<size_t>(rows), filtered);
    if (filtered.empty()) return;
    vterm_input_write(vt, filtered.data(), filtered.size());
    if (!fault.empty()) throw std::runtime_error(std::exchange(fault, ""));
  }

  // Write hands data[from, to) to libvterm, less the dropped ranges.
  void Write(std::string_view data, size_t from, size_t to) {
    Input(data.substr(from, to - from));  // the filter drops what the gate would
    return;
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
    if (legacy) return OldFeed(chunk, replies);
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    size_t at = 0;
    while (at < chunk.size()) {
      Query query = Query::kNone;
      filtered.clear();
      at = input.Filter(chunk, at, static_cast<size_t>(cols), static_cast<size_t>(rows), filtered,
                        query);
      if (!filtered.empty()) {
        vterm_input_write(vt, filtered.data(), filtered.size());
        if (!fault.empty()) throw std::runtime_error(std::exchange(fault, ""));
      }
      if (query != Query::kNone && answer) replies += QueryReply(query, input.QueryBel(), Cursor());
    }
  }

  bool NoTitle() const { return legacy ? no_title : input.NoTitle(); }
  const std::string& Background() const { return legacy ? background : input.Background(); }

  void OldFeed(std::string_view chunk, std::string& replies) {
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
        case kSeqMisread:  // the filter drops it; cutting it out left the filter mid-sequence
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

  // FastRow appends row r's line when every cell holds one narrow
  // character or is blank, read in one call; false (nothing appended) when
  // the row needs the cell-by-cell walk (wide, continuation, combining or
  // invalid characters).
  bool FastRow(int r, int cols, std::string& text) {
    const size_t n = vterm_screen_get_chars(screen, chars.data(), chars.size(),
                                            VTermRect{r, r + 1, 0, cols});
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

std::unique_ptr<Capture> Capture::NewLegacyForTest(int64_t width, int64_t height) {
  std::unique_ptr<Capture> cap = New(width, height);
  cap->state_->legacy = true;
  return cap;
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

std::string Capture::Feed(std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (state_->legacy) progress_.Feed(chunk);
  std::string replies;
  if (chunk.empty()) return replies;
  ++generation_;
  if (!state_->broken.empty()) return replies;
  try {
    state_->Feed(chunk, replies);
  } catch (const std::exception& e) {
    Break(e.what());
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
  state_->filter.MarginsReset();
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
      snap.osc_title = state_->NoTitle() ? "" : state_->title;
      snap.screen = state_->ScreenText();
      snap.osc_progress = state_->legacy ? progress_.Progress() : state_->input.Progress();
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

std::string Capture::RepaintBytes() {
  std::lock_guard lock(mu_);
  State& s = *state_;
  std::string out;
  if (!s.Background().empty()) out += "\x1b]" + s.Background() + "\a";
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
        if (b == kCan || b == kSub) {
          state_ = kScanText;
        } else if (b == kBel) {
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
