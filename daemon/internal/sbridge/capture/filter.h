#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The input filter of the capture: the one pass over an agent's output that
// decides what reaches the terminal emulator and notes what the capture
// itself answers or keeps (queries, titles, background, progress).
namespace tv::sbridge::capture {

// Longest OSC or DCS string handed to the emulator. libvterm loses a string
// split across two writes, so an unfinished one is held back until its end;
// a longer one never reaches the emulator, however it arrives.
inline constexpr size_t kMaxHeldString = 4096;
// Most parameters and sub-parameters a CSI may have to reach the emulator
// (libvterm's own array holds 16 and overflows past it).
inline constexpr size_t kMaxCsiFields = 16;
// Largest CSI number the emulator is given; larger ones are clamped (no
// screen side comes near it).
inline constexpr int kMaxCsiNumber = 9999;
// Longest OSC payload looked at for a title, a background or a query.
inline constexpr size_t kSeqBufCap = 32;
// Longest OSC payload looked at for a progress report.
inline constexpr size_t kOscPayloadCap = 64;

// A CSI that changes nothing (an unknown private mode): libvterm brings the
// cursor back onto the screen at the end of every CSI, and a restored cursor
// saved on a larger screen may be off it.
inline constexpr std::string_view kClampCursor = "\x1b[?0h";

// Query is a terminal query found in the output.
enum class Query { kNone, kDA1, kDSR, kCPR, kFGColor, kBGColor };

// InputFilter is the only way bytes reach libvterm, which is not safe on
// hostile input: it passes what is known to be well formed and within the
// emulator's limits and drops the rest, none of which is text. Text arrives
// as valid UTF-8 (an invalid byte becomes U+FFFD; C1 controls, 8-bit or
// encoded, are dropped; a mark libvterm would widen the character before it
// with never comes in the same run of text as that character); ESC
// sequences and CSIs only from a known list, a CSI with at most
// kMaxCsiFields fields and numbers of at most kMaxCsiNumber; SGR colours in
// the plain semicolon form; an OSC only whole, in one write, and at most
// kMaxHeldString long; no DCS, APC, PM or SOS. REP is carried out here,
// bounded by the screen. Every byte is looked at once; a sequence or
// character cut at a chunk's end is kept in the state and finished by the
// next chunk. Not thread-safe.
class InputFilter {
 public:
  // Filter appends to out what the emulator may see of data from from on;
  // data follows the data of earlier calls, and from is 0 for a new chunk or
  // where the last call on this chunk stopped. It stops just past a query
  // (answered with the cursor after out reaches the emulator), which it
  // names in query, and returns where it stopped: data.size() and
  // Query::kNone once the chunk is done.
  size_t Filter(std::string_view data, size_t from, size_t cols, size_t rows, std::string& out,
                Query& query);

  // MarginsReset tells that the emulator's margins were reset (a resize).
  void MarginsReset() { top_bottom_ = false; }

  // QueryBel tells whether the last colour query ended with BEL (else ST).
  bool QueryBel() const { return query_bel_; }
  // NoTitle tells that the last title set was empty.
  bool NoTitle() const { return no_title_; }
  // Background is the last background colour set, as its OSC payload
  // ("11;..."), or "" when none or reset.
  const std::string& Background() const { return background_; }
  // Progress is the last OSC 9;4 progress report in force, if any.
  const std::optional<std::string>& Progress() const { return progress_; }
  // TextCount grows whenever text reaches the emulator (or a burst of lines
  // is skipped): a query it grew after is one the agent wrote on past.
  uint64_t TextCount() const { return text_; }

 private:
  enum State { kGround, kEscape, kCsi, kString, kStringEsc };

  // Rune handles the character at in[i] (a byte of 0x80 or more, whole
  // before complete) and returns where the next begins.
  size_t Rune(std::string_view in, size_t i, std::string& out);
  // ResumeRune finishes a character cut at the last chunk's end; returns
  // how many bytes of data it took.
  size_t ResumeRune(std::string_view data, std::string& out);
  bool WholeScreenScrolls() const { return !top_bottom_ && !left_right_; }
  size_t SkipScrolledOff(std::string_view in, size_t from, size_t cols, size_t rows,
                         std::string& out);
  void Begin(State state);
  void EscapeByte(char b, std::string& out);
  Query EndString(std::string_view terminator, std::string& out);
  Query Csi(size_t cells, size_t cols, std::string& out);
  void Repeat(int count, size_t cells, size_t cols, std::string& out);

  State state_ = kGround;
  bool top_bottom_ = false;   // scroll margins were set (maybe to the whole screen)
  bool left_right_ = false;   // left and right margins may be set
  bool designated_ = false;   // a character set other than ASCII was designated
  std::string seq_;           // the sequence being gathered, from its ESC
  bool overflow_ = false;     // seq_ reached its cap
  bool odd_ = false;          // a control or DEL came inside the sequence
  size_t string_len_ = 0;     // bytes of the string so far, from its ESC
  std::string payload_;       // its first kOscPayloadCap payload bytes, controls too
  size_t unscanned_ = 0;      // where SkipScrolledOff may look again, in this chunk
  std::vector<size_t> ends_;  // SkipScrolledOff's line ends
  std::string held_;          // a UTF-8 character cut at the end of the last chunk
  std::string joined_;        // scratch: held_ and the start of the next chunk
  std::string last_;          // the last character shown, for REP
  bool run_broken_ = false;   // a sequence or control came after the last text
  uint64_t text_ = 0;         // TextCount
  bool query_bel_ = false;
  bool no_title_ = false;
  std::string background_;
  std::optional<std::string> progress_;
};

}  // namespace tv::sbridge::capture
