/*
 * Tests of the Capture, which takes an agent's output bytes and keeps a terminal screen, title,
 * progress and background for it. Each test builds one with Capture::New(cols, rows), feeds chunks
 * through Feed, then reads the result through Snapshot, SnapshotJSON or RepaintBytes. Feed returns
 * replies to terminal queries only after AnswerQueries was called. Many tests feed the same bytes
 * whole and cut at other places, or once and a line at a time, and require identical output, since
 * a reader can split the stream anywhere. Resize, BreakForTest and Generation are checked for how
 * they change what the readers see.
 */
#include "sbridge/capture/capture.h"

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"

namespace tv::sbridge::capture {
namespace {

using ::testing::StartsWith;

// Feeds every chunk in order and returns the replies.
std::string FeedAll(Capture& cap, const std::vector<std::string>& chunks) {
  // Replies are joined in chunk order; a capture that does not answer queries adds nothing, as the
  // quiet case in QueryAnswers shows.
  std::string replies;
  for (const std::string& chunk : chunks) replies += cap.Feed(chunk);
  return replies;
}

// The defaults of 10x3 match the want strings of the cases below; any replies are dropped and only
// the screen text is returned.
std::string ScreenOf(const std::vector<std::string>& chunks, int width = 10, int height = 3) {
  auto cap = Capture::New(width, height);
  FeedAll(*cap, chunks);
  return cap->Snapshot().screen;
}

// Each case's chunks go to one capture in order, so a chunk boundary falls wherever a case puts a
// comma.
TEST(FeedTest, Screens) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // Every row is ended by a newline, blank rows included, and trailing spaces are cut:
    // "ab\r\ncd" gives "ab\ncd\n\n".
    std::string want;  // the screen text of a 10x3 screen
  } cases[] = {
      {"plain rows", {"ab\r\ncd"}, "ab\ncd\n\n"},
      {"trailing spaces cut", {"ab   \r\n  c  "}, "ab\n  c\n\n"},
      {"colours leave no trace", {"\x1b[1;31ma\x1b[0m\x1b[38;5;200mb"}, "ab\n\n\n"},
      {"utf-8 split in a character shows it once",
       {"a\xe4\xb8",
        "\xad"
        "b"},
       "a中b\n\n\n"},
      {"utf-8 split after the lead byte", {"a\xf0", "\x9f\x99\x82"}, "a🙂\n\n\n"},
      {"a 4-byte character completed one byte a read",
       {"a\xf0", "\x9f", "\x99", "\x82x"},
       "a\xf0\x9f\x99\x82x\n\n\n"},
      {"a cut character followed by a bad byte and an escape",
       {"a\xe4\xb8", "\x1b[1mb"},
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b\n\n\n"},
      {"a bad byte after a lead is not waited for",
       {"a\xe4", "A"},
       "a\xef\xbf\xbd"
       "A\n\n\n"},
      {"CSI split in its parameters", {"abc\x1b[", "2", ";", "1Hx"}, "abc\nx\n\n"},
      {"lone ESC at a chunk's end", {"ab\x1b", "[Cc"}, "ab c\n\n\n"},
      {"wide characters take two cells", {"a中b"}, "a中b\n\n\n"},
      {"a wide character that does not fit wraps, last column blank",
       {"123456789中"},
       "123456789\n中\n\n"},
      {"a half-overwritten wide character is blank", {"中中\x1b[1;2Hx"}, " x中\n\n\n"},
      {"an orphaned second half is blank", {"中中\x1b[1;2Hx\x1b[1;3Hy"}, " xy\n\n\n"},
      {"an orphan between narrow characters", {"中x\x1b[1;1Ha"}, "a x\n\n\n"},
      {"an orphan at a row's end", {"\x1b[1;9H中\x1b[1;9Ha"}, "        a\n\n\n"},
      {"box drawing and accents",
       {"\xe2\x94\x8c\xe2\x94\x80\xc3\xa9 \xe2\x94\x82"},
       "\xe2\x94\x8c\xe2\x94\x80\xc3\xa9 \xe2\x94\x82\n\n\n"},
      {"libvterm's narrow emoji stays visible", {"\xf0\x9f\xa7\xa0x"}, "🧠x\n\n\n"},
      {"combining marks stay with their base", {"e\xcc\x81x"}, "e\xcc\x81x\n\n\n"},
      {"APC contents never show", {"a\x1b_Gf=1;AAAA\x1b\\b"}, "ab\n\n\n"},
      {"PM and SOS contents never show", {"a\x1b^pm\x1b\\b\x1bXsos\x1b\\c"}, "abc\n\n\n"},
      {"an APC split across chunks never shows",
       {"a\x1b_Gf", "=1;AAAA", "\x1b", "\\b"},
       "ab\n\n\n"},
      {"an OSC hyperlink split across chunks",
       {"\x1b]8;;http://x", "/y\x1b\\link\x1b]8;;\x1b\\"},
       "link\n\n\n"},
      {"a DCS split across chunks", {"a\x1bP$q", "m\x1b\\b"}, "ab\n\n\n"},
      {"a cancelled OSC shows nothing",
       {"a\x1b]0;t\x18"
        "b"},
       "ab\n\n\n"},
      {"line drawing after a wide character",
       {"\x1b(0\xe4\xb8\xadqq\x1b(Bq"},
       "\xe4\xb8\xad\xe2\x94\x80\xe2\x94\x80q\n\n\n"},
      {"and cut after it",
       {"\x1b(0\xe4\xb8\xad", "qq\x1b(Bq"},
       "\xe4\xb8\xad\xe2\x94\x80\xe2\x94\x80q\n\n\n"},
      {"private modes reach the emulator", {"\x1b[?7l0123456789ABC"}, "012345678C\n\n\n"},
      {"the alternate screen", {"main\x1b[?1049h\x1b[Halt"}, "alt\n\n\n"},
      {"and back", {"main\x1b[?1049h\x1b[Halt\x1b[?1049l"}, "main\n\n\n"},
  };
  // SCOPED_TRACE puts the case name on any failure, since the cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScreenOf(c.chunks), c.want);
  }
}

// A title OSC of exactly kMaxHeldString bytes (ESC to terminator) reaches
// the emulator whole however it is cut; one byte more never does.
TEST(FeedTest, StringCapIsExact) {
  // BEL is one byte and ST two, so the fill below differs by one between them and both terminators
  // are tried at the exact cap.
  for (const char* end : {"\x07", "\x1b\\"}) {
    const std::string head = "\x1b]2;";
    // head is 4 bytes, so with BEL fill is kMaxHeldString minus 5 and with ST minus 6; the whole
    // OSC is then exactly kMaxHeldString bytes.
    const size_t fill = kMaxHeldString - head.size() - std::string_view(end).size();
    // extra 1 puts the string one byte over the cap.
    for (size_t extra : {size_t{0}, size_t{1}}) {
      const std::string osc = head + std::string(fill + extra, 't') + end;
      // Whole, in 4095-byte pieces and in 3-byte pieces, so the cap is met with the string held
      // across many reads as well as in one.
      for (size_t piece : {osc.size(), size_t{4095}, size_t{3}}) {
        SCOPED_TRACE(::testing::Message() << "extra " << extra << " piece " << piece);
        auto cap = Capture::New(10, 3);
        // An old title and an "a" first show that a dropped title leaves the old one and that text
        // before the string survives.
        cap->Feed(
            "\x1b]2;old\x07"
            "a");
        // i stays below osc.size(), so substr never starts past the end; the last piece may be
        // short.
        for (size_t i = 0; i < osc.size(); i += piece) cap->Feed(osc.substr(i, piece));
        cap->Feed("b");
        Snapshot snap = cap->Snapshot();
        EXPECT_EQ(snap.screen, "ab\n\n\n");
        // At exactly the cap the title is the fill of 't's; one byte over, it is dropped and "old"
        // remains.
        EXPECT_EQ(snap.osc_title, extra == 0 ? std::string(fill, 't') : "old");
      }
    }
  }
}

// A string longer than the emulator may take never reaches it, whole or in
// pieces; what follows it shows.
TEST(FeedTest, OverlongStringsAreDropped) {
  // The title alone is 10 bytes over the cap, so the OSC around it is over by more.
  const std::string title(kMaxHeldString + 10, 't');
  const std::string whole = "a\x1b]2;" + title +
                            "\x07"
                            "b";
  // One read, 1000-byte pieces and 7-byte pieces, so the drop holds however the string is cut.
  for (size_t piece : {whole.size(), size_t{1000}, size_t{7}}) {
    SCOPED_TRACE(piece);
    auto cap = Capture::New(10, 3);
    // Set first so the check below can tell a dropped title from one that got through.
    cap->Feed("\x1b]2;old\x07");
    for (size_t i = 0; i < whole.size(); i += piece) cap->Feed(whole.substr(i, piece));
    Snapshot snap = cap->Snapshot();
    // Both the "a" before the string and the "b" after it must show, so dropping the string does
    // not eat its neighbours.
    EXPECT_EQ(snap.screen, "ab\n\n\n");
    EXPECT_EQ(snap.osc_title, "old");
  }
}

// The first check shows insert mode still on after the soft reset, so "X" is inserted before "abc"
// rather than over "a".
TEST(FeedTest, MisreadSequencesNeverReachTheEmulator) {
  // Insert mode is on; a soft reset (CSI ! p, with an intermediate byte)
  // would turn it off if it got through, and "X" would overwrite "a".
  EXPECT_EQ(ScreenOf({"abc\r\x1b[4h\x1b[!pX"}), "Xabc\n\n\n");
  // Each of these has a leader, a final byte or an intermediate byte that the capture keeps from
  // the emulator.
  const char* const misread[] = {
      "\x1b[>4;1m",  // leader ">"
      "\x1b[=5u",    // leader "="
      "\x1b[<1u",    // leader "<"
      "\x1b[?u",     // "?" with a final other than h, l, J, K
      "\x1b[2 q",    // intermediate space
  };
  for (const char* seq : misread) {
    SCOPED_TRACE(seq + 1);
    // Cut from the stream wherever they fall, even split across chunks.
    const std::string s = seq;
    // The cut after three bytes falls right after the leader or the first parameter byte, so the
    // sequence spans two chunks; "abcd" shows both halves removed and nothing else left behind.
    EXPECT_EQ(ScreenOf({"ab" + s.substr(0, 3), s.substr(3) + "cd"}), "abcd\n\n\n");
  }
}

// Output that crashed libvterm (or hung it) never reaches it as such; what
// the agent meant to show still shows, whole or cut at every byte.
TEST(FeedTest, HostileOutputKeepsTheTextAndTheCapture) {
  // The replacement character shows once for each bad byte in the wants below.
  const std::string e = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char* name;
    std::string fed;
    std::string want;  // the screen of 10x3
  } cases[] = {
      {"a CSI of 17 parameters is dropped whole",
       "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mhi\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;3Hx",
       "hix\n\n\n"},
      {"T.416 colours with colon sub-parameters",
       "\x1b[38:2::255:128:0;48:2::0:0:255;58:2::1:2:3;1;3;4mab\x1b[38:2:1:2:3m\x1b[38:5:9;4:3mc",
       "abc\n\n\n"},
      {"a C1 control written as UTF-8 after insert mode", "\x1b[4h\xc2\x9dx\a", "x\n\n\n"},
      {"stray continuation bytes, an emoji, REP", "\x9f\x91\x8d\xf0\x9f\x98\x80\x1b[2b",
       e + e + e + "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\n\n\n"},
      {"REP of a huge count", "a\x1b[99999999999b", "aaaaaaaaaa\naaaaaaaaaa\naaaaaaaaaa\n"},
      {"REP past the screen ends where a terminal would", "ab\x1b[35b",
       "bbbbbbbbbb\nbbbbbbbbbb\nbbbbbbb\n"},
      {"REP with nothing before it", "\x1b[95bz", "z\n\n\n"},
      {"8-bit C1 controls are replaced, encoded ones dropped",
       "a\x9b"
       "2Jb\xc2\x9b"
       "2Jc",
       "a" + e + "2Jb2Jc\n\n\n"},
      {"invalid UTF-8 is replaced",
       "a\xed\xa0\x80"
       "b\xf4\x90\x80\x80"
       "\r\n\xc0\xaf",
       "a" + e + e + e + "b" + e + e + e + e + "\n" + e + e + "\n\n"},
      {"huge numbers are clamped, odd ones dropped",
       "\x1b[99999999999999999999;99999999999Hx\x1b[H\x1b[2147483647@y\x1b[2;-5Hz",
       "yz\n\n         x\n"},
      {"CSI s and u save and restore the cursor", "ab\x1b[s\r\ncd\x1b[uX", "abX\ncd\n\n"},
      {"a CSI cut by text is abandoned", "\x1b[12\xc3\xa9x", "\xc3\xa9x\n\n\n"},
      // libvterm counts these marks two columns each when they come with
      // their character, and crashes on a character wider than the screen.
      {"kana voicing marks never widen a character", "a" + base::Repeat("\xe3\x82\x9a", 6) + "b",
       "a" + base::Repeat("\xe3\x82\x9a", 5) + "b\n\n\n"},
      {"a tone mark repeated first on a line", "x\xe3\x80\xaf\r\n\x1b[20b",
       "x\xe3\x80\xaf\n" + base::Repeat("\xe3\x80\xaf", 6) + "\n\n"},
  };
  // Each case is fed whole, then one byte per chunk, and both must give the same 10x3 screen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScreenOf({c.fed}), c.want);
    std::vector<std::string> bytes;
    // A one-character string for each byte, so every possible cut is a chunk boundary.
    for (char b : c.fed) bytes.emplace_back(1, b);
    EXPECT_EQ(ScreenOf(bytes), c.want);
  }
}

// A screen is at least two columns wide, so a wide character always fits.
TEST(ResizeTest, NeverNarrowerThanTwoColumns) {
  // One column is widened to two, while the 5 rows are kept.
  EXPECT_EQ(ClampSize(1, 5), std::make_pair(2, 5));
  // A column count of 2^40 is clamped to kMaxSide, and -3 rows are raised to 1.
  EXPECT_EQ(ClampSize(int64_t{1} << 40, -3), std::make_pair(kMaxSide, 1));
  // A 1-column request also gets two columns, so the wide character fits on the first row.
  auto cap = Capture::New(1, 5);
  cap->Feed("\xe4\xb8\xad");
  EXPECT_EQ(cap->Snapshot().screen, "中\n\n\n\n\n");
  // Two rows of two columns, so the two wide characters after CR LF scroll the screen and only its
  // end is compared.
  cap->Resize(1, 2);
  cap->Feed("\r\n\xe4\xb8\xad\xe4\xb8\xad");
  EXPECT_EQ(cap->Snapshot().error, "");
  EXPECT_THAT(cap->Snapshot().screen, ::testing::EndsWith("中\n中\n"));
}

// A resize that shrinks the rows under text, or below the margins, leaves
// libvterm a screen it can still write on.
TEST(ResizeTest, ShrinkingUnderTextAndMargins) {
  // Each setup leaves state a row shrink can strand: a cursor on row 10, scroll and left/right
  // margins, a screen filled by DECALN, or a cursor saved on row 9 by ESC 7 or CSI s, most with
  // insert mode on.
  for (const char* before :
       {"\x1b[10;1HE\x1b[H\x1b[4h", "\x1b[3;240r\x1b[?69h\x1b[5;9s", "\x1b#8\x1b[4h",
        "\x1b[9;9H\x1b"
        "7\x1b[4h",
        "\x1b[9;9H\x1b[s\x1b[4h"}) {
    SCOPED_TRACE(before + 1);
    auto cap = Capture::New(10, 10);
    cap->Feed(before);
    // Shrinks to 3 rows, below the row 10 cursor, the saved cursors and the margins set above.
    cap->Resize(10, 3);
    // Restores the saved cursor both ways (ESC 8 and CSI u), prints, then inserts and deletes
    // lines and characters and scrolls both ways, all of which use the margins and cursor the
    // shrink clipped.
    cap->Feed(
        "\x1b"
        "8J\x1b[uKxy\x1b[L\x1b[M\x1b[S\x1b[T\x1b[@\x1b[P\r\nz");
    // Then the smallest screen, 4x1, with text that wraps and scrolls and another line insert.
    cap->Resize(4, 1);
    cap->Feed("abcdef\x1b[L");
    // An empty error means the emulation did not fail on any of it.
    EXPECT_EQ(cap->Snapshot().error, "");
  }
}

// With AnswerQueries the capture replies as a terminal would. CPR is 1-based row;column: after
// "abc" the cursor is on column 4, so "\x1b[1;4R".
TEST(FeedTest, QueryAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {"DA1", {"\x1b[c"}, "\x1b[?62;22c"},
      {"DA1 with 0", {"\x1b[0c"}, "\x1b[?62;22c"},
      {"DSR", {"\x1b[5n"}, "\x1b[0n"},
      {"CPR after three characters", {"abc\x1b[6n"}, "\x1b[1;4R"},
      {"CPR sees output before it in the chunk", {"\x1b[6nab\r\ncd\x1b[6n"}, "\x1b[1;1R\x1b[2;3R"},
      {"CPR split before its final byte", {"abc\x1b[6", "n"}, "\x1b[1;4R"},
      {"foreground colour, BEL", {"\x1b]10;?\x07"}, "\x1b]10;rgb:e5e5/e5e5/e5e5\x07"},
      {"background colour, BEL", {"\x1b]11;?\x07"}, "\x1b]11;rgb:0000/0000/0000\x07"},
      {"background colour, ST", {"\x1b]11;?\x1b\\"}, "\x1b]11;rgb:0000/0000/0000\x1b\\"},
      {"background colour split", {"\x1b]11", ";?\x1b", "\\"}, "\x1b]11;rgb:0000/0000/0000\x1b\\"},
      {"a set background does not change the answer",
       {"\x1b]11;rgb:ffff/0000/0000\x07\x1b]11;?\x07"},
       "\x1b]11;rgb:0000/0000/0000\x07"},
      {"DA2 is not answered", {"\x1b[>c"}, ""},
      {"CSI 6n with more parameters is not CPR", {"\x1b[6;1n"}, ""},
      {"a control inside makes no query", {"\x1b[6\x08n\x1b\x07[5n"}, ""},
      {"a query cut by a byte of 0x80 is none", {"\x1b[6\xc3\xa9n"}, ""},
      {"queries between text, one byte a read",
       {"a", "\x1b", "[", "6", "n", "b", "\x1b", "]", "1", "1", ";", "?", "\x07"},
       "\x1b[1;2R\x1b]11;rgb:0000/0000/0000\x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = Capture::New(10, 3);
    cap->AnswerQueries();
    EXPECT_EQ(FeedAll(*cap, c.chunks), c.want);

    // The same chunks on a capture that was never told to answer must give no reply at all.
    auto quiet = Capture::New(10, 3);  // not answering
    EXPECT_EQ(FeedAll(*quiet, c.chunks), "");
  }
}

// Of a chunk's replies, only those to queries that no text followed are
// awaited; whatever shows text counts (characters, a repeat, a skipped
// burst), colours, modes and other queries do not.
TEST(FeedTest, RepliesAwaitedAreThoseNoTextFollowed) {
  // The replies to DA1 and DSR, which the cases below expect.
  const std::string da1 = "\x1b[?62;22c", dsr = "\x1b[0n";
  struct Case {
    const char* name;
    std::string chunk;
    std::string awaited;
    bool text;
  } cases[] = {
      {"a query alone", "\x1b[c", da1, false},
      {"text before it", "ab\x1b[c", da1, true},
      {"text after it", "\x1b[cab", "", true},
      {"a wide character after it", "\x1b[c\xe4\xb8\xad", "", true},
      {"a repeat after it", "a\x1b[5n\x1b[3b", "", true},
      {"colours, modes and moves after it", "\x1b[c\x1b[1;31m\x1b[?25l\x1b[H\r\n", da1, false},
      {"queries after queries", "\x1b]11;?\x07\x1b[c", "\x1b]11;rgb:0000/0000/0000\x07" + da1,
       false},
      {"text between two queries", "\x1b[cab\x1b[5n", dsr, true},
      {"a burst of lines after it", "\x1b[5n\r\n" + base::Repeat("\x1b[31mline\x1b[0m\r\r\n", 20),
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = Capture::New(10, 3);
    cap->AnswerQueries();
    // Feed fills owed: awaited is a byte count of replies at the end of what it returns, and text
    // says whether the chunk showed text.
    Capture::Owed owed;
    const std::string replies = cap->Feed(c.chunk, &owed);
    // Guards the substr below: an awaited count above the reply size would make its start wrap
    // around and throw.
    ASSERT_LE(owed.awaited, replies.size());
    // The awaited replies are the tail. With "text between two queries" the replies are DA1 then
    // DSR, and only DSR's 4 bytes are awaited.
    EXPECT_EQ(replies.substr(replies.size() - owed.awaited), c.awaited);
    EXPECT_EQ(owed.text, c.text);
  }
}

// OSC 0, 1 and 2 all set the title, which ends at a further semicolon and may be emptied.
TEST(TitleTest, Titles) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {"none", {"text"}, ""},
      {"OSC 2", {"\x1b]2;hello\x07"}, "hello"},
      {"OSC 0 with ST", {"\x1b]0;hello\x1b\\"}, "hello"},
      {"OSC 1 counts", {"\x1b]1;icon\x07"}, "icon"},
      {"cut at a further semicolon", {"\x1b]0;a;b\x07"}, "a"},
      {"the last one wins", {"\x1b]2;one\x07\x1b]2;two\x07"}, "two"},
      {"an emptied title", {"\x1b]2;one\x07\x1b]2;\x07"}, ""},
      {"an emptied title with OSC 0", {"\x1b]2;one\x07\x1b]0;\x1b\\"}, ""},
      {"a title after the emptied one", {"\x1b]2;one\x07\x1b]2;\x07\x1b]2;two\x07"}, "two"},
      {"UTF-8 title", {"\x1b]2;\xe2\x9c\xbb Claude\x07"}, "✻ Claude"},
  };
  // The title in a snapshot is the last one fed, empty when none was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = Capture::New(10, 3);
    FeedAll(*cap, c.chunks);
    EXPECT_EQ(cap->Snapshot().osc_title, c.want);
  }
}

// Titles and progress come out the same wherever the chunks are cut.
TEST(TitleTest, SplitAtEveryByte) {
  // A title, a progress report ended by ST, an emptied title and a final title, with text between
  // them.
  const std::string stream =
      "x\x1b]0;\xe2\x9c\xbb Working\x07y\x1b]9;4;1;42\x1b\\z\x1b]2;\x1b\\\x1b]2;Done\x1b\\";
  // i runs to stream.size() inclusive, so an empty first or an empty second chunk is tried too.
  for (size_t i = 0; i <= stream.size(); i++) {
    SCOPED_TRACE(i);
    auto cap = Capture::New(10, 3);
    cap->Feed(stream.substr(0, i));
    cap->Feed(stream.substr(i));
    Snapshot snap = cap->Snapshot();
    EXPECT_EQ(snap.osc_title, "Done");
    EXPECT_EQ(snap.osc_progress, "1;42");
    EXPECT_EQ(snap.screen, "xyz\n\n\n");
  }
}

// osc_progress is the payload after "9;4;", or nullopt when none was set or it was cleared.
TEST(ProgressTest, Reports) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // std::nullopt means no progress is shown.
    std::optional<std::string> want;
  } cases[] = {
      {"none", {"text"}, std::nullopt},
      {"set", {"\x1b]9;4;1;-1\x07"}, "1;-1"},
      {"state alone", {"\x1b]9;4;3\x1b\\"}, "3"},
      {"cleared by 0", {"\x1b]9;4;1;50\x07\x1b]9;4;0;0\x07"}, std::nullopt},
      {"cleared by nothing", {"\x1b]9;4;1;50\x07\x1b]9;4\x07"}, std::nullopt},
      {"cleared by an empty field", {"\x1b]9;4;1;50\x07\x1b]9;4;\x07"}, std::nullopt},
      {"no separator needed after 4", {"\x1b]9;42\x07"}, "2"},
      {"a title in between changes nothing", {"\x1b]9;4;1;50\x07\x1b]0;t\x07"}, "1;50"},
      {"65 bytes of payload change nothing",
       {"\x1b]9;4;1;50\x07", "\x1b]9;4;2;" + std::string(65 - 6, '9') + "\x07"},
       "1;50"},
      {"64 bytes do",
       {"\x1b]9;4;2;" + std::string(64 - 6, '9') + "\x07"},
       "2;" + std::string(58, '9')},
      {"an OSC cut short by another", {"\x1b]9;4;1;1\x1b]9;4;2;2\x07"}, "2;2"},
      {"other OSC 9 payloads", {"\x1b]9;hello\x07"}, std::nullopt},
  };
  // The payload is counted from "9;": "9;4;2;" is 6 bytes, so 58 nines make 64 bytes and are
  // taken, while 59 make 65 and the earlier "1;50" stays.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = Capture::New(10, 3);
    FeedAll(*cap, c.chunks);
    EXPECT_EQ(cap->Snapshot().osc_progress, c.want);
  }
}

TEST(SnapshotTest, JSON) {
  auto cap = Capture::New(8, 2);
  cap->Feed("a<b>&\"\x1b]2;t\xff\x07\x1b]9;4;1;5\x07");
  EXPECT_EQ(cap->SnapshotJSON(),
            "{\"screen\":\"a\\u003cb\\u003e\\u0026\\\"\\n\\n\",\"osc_title\":\"t\\ufffd\","
            "\"osc_progress\":\"1;5\"}\n");

  // A blank 3x1 screen is one newline, and no progress is null rather than an empty string.
  auto empty = Capture::New(3, 1);
  EXPECT_EQ(empty->SnapshotJSON(),
            "{\"screen\":\"\\n\",\"osc_title\":\"\",\"osc_progress\":null}\n");
}

// The dump answer is built once per change: every kind of change shows in
// the next one, and an unchanged screen gives the same bytes.
TEST(SnapshotTest, CachedPerGeneration) {
  // Generation changes only when something shown changes; SnapshotJSON gives the same bytes while
  // it stays put.
  auto cap = Capture::New(8, 2);
  cap->Feed("a");
  const uint64_t g = cap->Generation();
  const std::string first = cap->SnapshotJSON();
  // A second dump with nothing fed between gives the same bytes.
  EXPECT_EQ(cap->SnapshotJSON(), first);
  EXPECT_EQ(cap->Generation(), g);
  // An empty chunk is not a change.
  cap->Feed("");
  EXPECT_EQ(cap->Generation(), g);
  // Each step must move Generation, and the next dump must show its effect.
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* want;  // a part of the next answer
  } steps[] = {
      {"output", [&] { cap->Feed("b"); }, "\"ab\\n"},
      {"title", [&] { cap->Feed("\x1b]2;T\x07"); }, "\"osc_title\":\"T\""},
      {"progress", [&] { cap->Feed("\x1b]9;4;1;9\x07"); }, "\"1;9\""},
      {"resize", [&] { cap->Resize(8, 3); }, "\"ab\\n\\n\\n\""},
      {"failure", [&] { cap->BreakForTest("boom"); }, "boom"},
  };
  // The steps build on one capture, so each want includes what earlier steps fed, e.g. "ab" after
  // the output step.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const uint64_t before = cap->Generation();
    s.change();
    EXPECT_NE(cap->Generation(), before);
    EXPECT_NE(cap->SnapshotJSON().find(s.want), std::string::npos) << cap->SnapshotJSON();
  }
}

// After BreakForTest the dump keeps no screen or title and carries the error prefixed with
// "terminal emulation failed: ".
TEST(SnapshotTest, Broken) {
  auto cap = Capture::New(10, 3);
  cap->AnswerQueries();
  cap->Feed("hello\x1b]2;t\x07\x1b]11;rgb:1/2/3\x07");
  cap->BreakForTest("boom");
  EXPECT_EQ(cap->SnapshotJSON(),
            "{\"screen\":\"\",\"osc_title\":\"\",\"osc_progress\":null,"
            "\"error\":\"terminal emulation failed: boom\"}\n");
  // Final: no replies, no resize, only the clear part of a repaint.
  EXPECT_EQ(cap->Feed("\x1b[c"), "");
  // The resize is not applied, and the repaint is only the background set before the break
  // (rgb:1/2/3) followed by clear and home, with no text.
  cap->Resize(20, 5);
  EXPECT_EQ(cap->RepaintBytes(), "\x1b]11;rgb:1/2/3\x07\x1b[2J\x1b[H");
  // The progress scanner still runs.
  cap->Feed("\x1b]9;4;1;7\x07");
  // More output after the break does not clear the error.
  EXPECT_EQ(cap->Snapshot().error, "terminal emulation failed: boom");
}

// A repaint is the set background as OSC 11 (always ended by BEL), then clear and home, then rows
// joined by CR LF with trailing blank rows dropped, then the cursor 1-based: "ab\r\n\r\nc" leaves
// it at row 3, column 2.
TEST(RepaintTest, Bytes) {
  struct Case {
    const char* name;
    std::string fed;
    std::string want;
  } cases[] = {
      {"blank", "", "\x1b[2J\x1b[H\x1b[1;1H"},
      {"rows and cursor", "ab\r\n\r\nc", "\x1b[2J\x1b[Hab\r\n\r\nc\x1b[3;2H"},
      {"trailing blank rows dropped", "ab\x1b[3;4H", "\x1b[2J\x1b[Hab\x1b[3;4H"},
      {"leading blank row kept", "\r\nab", "\x1b[2J\x1b[H\r\nab\x1b[2;3H"},
      {"background first", "\x1b]11;rgb:1010/2020/3030\x1b\\x",
       "\x1b]11;rgb:1010/2020/3030\x07\x1b[2J\x1b[Hx\x1b[1;2H"},
      {"background reset", "\x1b]11;rgb:1/2/3\x07\x1b]111\x07x", "\x1b[2J\x1b[Hx\x1b[1;2H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = Capture::New(10, 3);
    cap->Feed(c.fed);
    EXPECT_EQ(cap->RepaintBytes(), c.want);
  }
}

// A repaint shows text and where the cursor went, nothing else a chunk
// may do; a broken capture's repaint shows no chunk at all.
TEST(RepaintTest, ShowsOnlyPlainText) {
  // RepaintShows tells whether a chunk holds only what a repaint reproduces: text, spaces, tabs,
  // backspaces and line controls.
  const struct {
    const char* name;
    std::string chunk;
    bool shown;
  } cases[] = {
      {"text and line controls", "a b\r\n\tc\bd", true},
      {"UTF-8 text, no-break space included", "\xe4\xb8\xad \xc3\xa9\xc2\xa0\xf0\x9f\x98\x80",
       true},
      {"an escape sequence", "a\x1b[?2004hb", false},
      {"colours", "\x1b[31mred", false},
      {"a title", "\x1b]2;t\x07", false},
      {"a bell", "a\x07", false},
      {"a shift to another character set", "a\x0e", false},
      {"delete", "a\x7f", false},
      {"a C1 control as UTF-8", "a\xc2\x9b?1049h", false},
      {"a C1 control split at the chunk's end", "a\xc2", false},
      {"a C1 control split at the chunk's start", "\x9b?1049h", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RepaintShows(c.chunk), c.shown);
  }
  // The counter Feed reports for its chunk must match the one RepaintBytes reports while the
  // capture works, and RepaintBytes must report 0 once it is broken.
  auto cap = Capture::New(10, 3);
  uint64_t fed = 0, shows = 0;
  cap->Feed("ab", nullptr, &fed);
  (void)cap->RepaintBytes(&shows);
  EXPECT_EQ(shows, fed);
  cap->BreakForTest("boom");
  (void)cap->RepaintBytes(&shows);
  EXPECT_EQ(shows, 0u) << "a broken capture's repaint holds no chunk's text";
}

// Shrinking cuts columns rather than rewrapping: "abcdefghij" on 5 columns keeps "abcde".
TEST(ResizeTest, ChangesTheScreen) {
  auto cap = Capture::New(10, 3);
  cap->Feed("abcdefghij");
  cap->Resize(5, 2);
  EXPECT_EQ(cap->Snapshot().screen, "abcde\n\n");
  // A side below 1 makes Resize leave the screen as it was, so both calls here change nothing.
  cap->Resize(0, 4);  // ignored
  cap->Resize(4, -1);
  EXPECT_EQ(cap->Snapshot().screen, "abcde\n\n");
  // Widening again does not bring back the cut "fghij"; only blank rows are added.
  cap->Resize(12, 4);
  EXPECT_EQ(cap->Snapshot().screen, "abcde\n\n\n\n");
}

// A stream with everything the capture looks at, fed whole and then cut
// into chunks in every way, must give the same screen, title, progress
// and replies.
TEST(FeedTest, ChunkingNeverChangesTheResult) {
  // Titles, colours, wide characters, queries, misread sequences, a hyperlink, APC and DCS
  // strings, progress, background and cursor moves, so every scanner in the capture sees a cut.
  const std::string stream =
      "\x1b[?1049h\x1b[H\x1b[2J\x1b]0;\xe2\x9c\xbb Claude Code\x07"
      "\x1b[1;32m\xe2\x97\x8f\x1b[0m Reading \x1b[1mfile.go\x1b[22m \xe4\xb8\xad\xe6\x96\x87 "
      "\xf0\x9f\x99\x82\r\n"
      "\x1b[c\x1b[6n\x1b]11;?\x1b\\\x1b[>4;1m\x1b[=5u\x1b[?2004h"
      "\x1b]8;;https://example.com/a/long/link\x1b\\link\x1b]8;;\x1b\\ "
      "\x1b_Gi=1,a=q;AAAA\x1b\\\x1bP$qm\x1b\\"
      "\x1b]9;4;1;40\x07\x1b[3;1H\x1b[K> \xe2\x94\x80\xe2\x94\x80 prompt\x1b[6n"
      "\x1b]2;\x07\x1b[5;20H123456789012345678901234567890\xe4\xb8\xad"
      "\x1b]11;rgb:1111/2222/3333\x1b\\\x1b]9;4;0;0\x07\x1b]9;4;3\x07\x1b[?25l"
      "\x1b]0;\xe2\x9c\xbb Done\x1b\\";
  // cuts are ascending offsets; each piece up to the next cut is fed, and the rest last. The
  // result pairs dump plus repaint with all replies.
  auto run = [&](const std::vector<size_t>& cuts) {
    auto cap = Capture::New(40, 8);
    cap->AnswerQueries();
    std::string replies;
    size_t from = 0;
    for (size_t cut : cuts) {
      replies += cap->Feed(stream.substr(from, cut - from));
      from = cut;
    }
    replies += cap->Feed(stream.substr(from));
    return std::make_pair(cap->SnapshotJSON() + cap->RepaintBytes(), replies);
  };
  // Fed whole, with no cut.
  const auto want = run({});
  ASSERT_THAT(want.first, ::testing::HasSubstr("Reading file.go 中文 🙂"));
  ASSERT_THAT(want.first, ::testing::HasSubstr("\"osc_title\":\"✻ Done\""));
  // DA1, CPR 2;1 after the first line's CR LF, the background answer ended by ST as its query was,
  // and CPR 3;12: "> ", "──" and " prompt" fill 11 columns of row 3.
  ASSERT_EQ(want.second, "\x1b[?62;22c\x1b[2;1R\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[3;12R");
  // One cut at each offset, 0 and the end included, where one piece is empty.
  for (size_t i = 0; i <= stream.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(run({i}), want);
  }
  // Every byte its own chunk.
  std::vector<size_t> every_byte;
  for (size_t i = 1; i < stream.size(); i++) every_byte.push_back(i);
  EXPECT_EQ(run(every_byte), want);
  // A fixed seed keeps the 300 rounds the same each run; each offset is a cut with chance 1 in 12.
  std::mt19937 rng(8);
  for (int round = 0; round < 300; round++) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < stream.size(); i++) {
      if (rng() % 12 == 0) cuts.push_back(i);
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(run(cuts), want);
  }
}

// A burst of lines fed at once skips lines that only scroll off; fed a few
// bytes at a time nothing is skipped. The screen and the cursor must not
// tell the two apart, also where skipping would be wrong.
TEST(FeedTest, ABurstShowsWhatItsLinesShowOneByOne) {
  // Lines of n colour-wrapped words, ended by CR LF or by end.
  const auto lines = [](int n, std::string_view word, std::string_view end = "\r\n") {
    // Line i is "word i" coloured 30 to 37 by i mod 8, reset, then the end given.
    std::string s;
    for (int i = 0; i < n; i++) {
      s += base::Sprintf("\x1b[3%dm%s %d\x1b[0m%s", i % 8, word, i, end);
    }
    return s;
  };
  // A full screen of 'o' means any line lost or drawn out of place by a skip shows against it.
  std::string old;  // every row of a 20x5 screen full, cursor at the top
  for (int r = 0; r < 5; r++) old += base::Sprintf("\x1b[%d;1H%s", r + 1, std::string(20, 'o'));
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"short lines after a full screen", old + "\x1b[H\r\n" + lines(40, "ab")},
      {"a run that begins mid-screen over old text", old + "\x1b[2;1H\r\n" + lines(12, "x")},
      {"lines that wrap, wide characters among them",
       old + "\r\n" + lines(30, "long words that wrap \xe4\xb8\xad\xe6\x96\x87 twice over")},
      {"a long first line, then short ones, under scroll margins",
       old + "\x1b[1;2r\x1b[5;1H\r\nAAAAAAAAAAAAAAAA\r\n" + lines(20, "b")},
      {"left and right margins",
       old + "\x1b[?69h\x1b[3;9s\x1b[5;3H\r\nAAAAAAAAAAAAAAAA\r\n" + lines(20, "b")},
      {"margins set and reset", old + "\x1b[2;3r\x1b[r\x1b[5;1H\r\n" + lines(30, "c")},
      {"a cursor move inside the burst", old + "\r\n" + lines(15, "d") + "\x1b[3;5H" +
                                             lines(15, "e") + "\x1b[1;1Hzz\r\n" + lines(12, "f")},
      {"controls and other sequences break a run",
       old + "\r\n" + lines(12, "g") + "tab\there\r\n\x1b[2Kcleared\r\n" + lines(12, "h") +
           "bell\a\r\n" + lines(11, "i") + "no end"},
      {"the alternate screen", "\x1b[?1049h" + old + "\r\n" + lines(25, "j")},
      {"lines ended by CR CR LF, a program's CR LF through the terminal",
       old + "\r\n" + lines(30, "cr", "\r\r\n") + lines(3, "tail", "\r\r\r\n")},
      {"blank lines among them", old + "\r\n" + lines(12, "m", "\r\n\r\r\n")},
      {"a mark first on a line joins a zero-width character first on an earlier one",
       base::Repeat("\r\n", 13) + "h\r\n\xe2\x80\x8b\r\n\r\n\xcc\x81\r\n"},
      {"a repeat after empty lines repeats the last character written",
       old + "\r\n" + lines(5, "k") + "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n" +
           "\x1b[3b"},
  };
  // Fed whole versus in 7-byte pieces, which are too short to hold a burst; the repaint holds the
  // rows and the cursor.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = Capture::New(20, 5);
    whole->Feed(c.stream);
    auto pieces = Capture::New(20, 5);
    for (size_t i = 0; i < c.stream.size(); i += 7) pieces->Feed(c.stream.substr(i, 7));
    EXPECT_EQ(whole->RepaintBytes(), pieces->RepaintBytes());
  }
}

// Fed whole, where a burst of lines may be skipped, and a line a read,
// where nothing is, output shows the same exact screen and cursor. On two
// columns a wide character fills its row and leaves libvterm a wrap
// pending that a CR or a scrolling LF does not cancel, so the next
// character wraps first; a skipped burst must not lose that row. A mark
// after a string holding an LF lands in the same place either way: libvterm
// reads it apart from the character before the string.
TEST(FeedTest, WholeOrALineAReadShowTheSameScreen) {
  // n copies of line back to back.
  const auto lines = [](int n, std::string_view line) { return base::Repeat(line, n); };
  struct Case {
    const char* name;
    int cols, rows;
    std::string stream;
    std::string want;
  } cases[] = {
      {"a wide character on two columns, then a line (lines end CR CR LF)", 2, 3,
       lines(10, "ab\r\r\n") + "\xf0\x9f\x99\x82\r\r\n \r\r\n", "\n\n\n"},
      {"a wide character on two columns, then a line (lines end CR LF)", 2, 3,
       lines(10, "ab\r\n") + "\xf0\x9f\x99\x82\r\n \r\n", "\n\n\n"},
      {"a wide character that does not fit after a narrow one, then blank lines", 2, 5,
       lines(12, "ab\r\n") + "\xe4\xb8\xad qq\xe4\xb8\xad\r\n\r\n\x1b[48;260m \r\n\r\n",
       "\n\n\n\n\n"},
      {"the wrap still pending after the burst", 2, 3, lines(10, "ab\r\n") + "\xe4\xb8\xad\r\nx",
       "\xe4\xb8\xad\n\nx\n"},
      {"on three columns nothing is pending", 3, 3, lines(10, "ab\r\n") + "\xe4\xb8\xad\r\n \r\n",
       "\xe4\xb8\xad\n\n\n"},
      {"a string holding an LF between a character in the last column and a mark", 10, 3,
       "\x1b[10Gx\x1bX\n\x1b\xef\xb8\x8f", "         x\n\xef\xb8\x8f\n\n"},
  };
  // Both captures must reach want, and their repaints, cursor included, must match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = Capture::New(c.cols, c.rows);
    whole->Feed(c.stream);
    auto by_line = Capture::New(c.cols, c.rows);
    for (size_t at = 0; at < c.stream.size();) {
      // Each read ends just after an LF. With no LF left, find gives npos, min turns it into size
      // minus 1, and the read runs to the end.
      const size_t end = std::min(c.stream.find('\n', at), c.stream.size() - 1) + 1;
      by_line->Feed(c.stream.substr(at, end - at));
      at = end;
    }
    EXPECT_EQ(whole->Snapshot().screen, c.want);
    EXPECT_EQ(by_line->Snapshot().screen, c.want);
    EXPECT_EQ(whole->RepaintBytes(), by_line->RepaintBytes());
  }
}

// The reader feeds while dumps, attaches and resizes come from other
// threads (run under TSan).
TEST(CaptureTest, ConcurrentUse) {
  // Three threads read or resize while this thread feeds; done ends their loops.
  auto cap = Capture::New(80, 24);
  cap->AnswerQueries();
  // Atomic so the readers see the stop, which the main thread sets after its last Feed.
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    // i is copied per thread to pick its job; cap and done are shared by reference.
    readers.emplace_back([&, i] {
      while (!done) {
        if (i == 0) {
          EXPECT_THAT(cap->SnapshotJSON(), StartsWith("{\"screen\":"));
        } else if (i == 1) {
          EXPECT_THAT(cap->RepaintBytes(), StartsWith("\x1b[2J"));
        } else {
          // The width moves between 60 and 99 with the screen size, so resizes keep coming between
          // feeds.
          cap->Resize(60 + static_cast<int>(cap->Snapshot().screen.size() % 40), 24);
        }
      }
    });
  }
  // Each chunk moves to row n mod 24 plus 1 and writes text, title t<n>, progress and a CPR, so
  // every part of the capture changes while read.
  for (int n = 0; n < 2000; n++) {
    cap->Feed(base::Sprintf("\x1b[%d;1Hline %d \xe4\xb8\xad\x1b]0;t%d\x07\x1b]9;4;1;%d\x07\x1b[6n",
                            n % 24 + 1, n, n, n % 100));
  }
  // Join every reader before the last check, so no thread outlives the capture it uses.
  done = true;
  for (std::thread& t : readers) t.join();
  // The last title fed is t1999, and the concurrent reads and resizes must not lose it.
  EXPECT_EQ(cap->Snapshot().osc_title, "t1999");
}

}  // namespace
}  // namespace tv::sbridge::capture
