/*
 * Feeds ScanOutput from a scripted reader to check line splitting, cleaning, cutting of long lines
 * and draining after a read error. It also checks that TailWriter keeps only the newest bytes.
 */
#include "provider/zorvane/output.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/zorvane/zorvane.h"

namespace tv::provider::zorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ChunkReader hands out text in pieces of at most chunk bytes; an entry of
// errors at a position makes that read fail once.
struct ChunkReader {
  // The whole stream that the reader hands out.
  std::string text;
  // The largest number of bytes a single read returns.
  size_t chunk = 16384;
  // The offset at which one read fails; it is reset after firing, so the failure happens only
  // once.
  size_t error_at = std::string::npos;
  // How far the reader has read, checked by the drain test.
  size_t off = 0;
  // How many times the reader was called.
  size_t reads = 0;

  // A failing read leaves off unchanged. Once off reaches the end of text, reads return 0, which
  // ends the stream.
  base::Result<size_t> operator()(char* buf, size_t n) {
    ++reads;
    if (off == error_at) {
      error_at = std::string::npos;
      return base::Error::New("read failed");
    }
    size_t take = std::min({n, chunk, text.size() - off});
    std::copy_n(text.data() + off, take, buf);
    off += take;
    return take;
  }
};

// std::ref makes ScanOutput's std::function call this reader itself rather than a copy, so its
// progress stays visible afterwards.
std::vector<std::string> Scan(const std::string& text, size_t chunk = 16384) {
  std::vector<std::string> lines;
  ChunkReader reader{text, chunk};
  ScanOutput(std::ref(reader), [&lines](std::string&& line) { lines.push_back(line); });
  return lines;
}

TEST(ScanOutputTest, SplitsAndCleans) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"CR redraws give one line each", "10%\r50%\r100%\n", {"10%", "50%", "100%"}},
      {"CR LF gives one line", "one\r\ntwo\r\n", {"one", "two"}},
      {"the end of input ends a line", "a\nlast", {"a", "last"}},
      {"colours go", "\x1b[1;32mgreen\x1b[0m text\n", {"green text"}},
      {"escape-only and blank lines are dropped", "\x1b[2K\x1b[1G\r  \t \n\x1b[?25l\n\a\x7f\n", {}},
      {"titles, charsets and keypad modes go",
       "\x1b]0;title\x07"
       "a\x1b]8;;http://x\x1b\\b\x1b(B"
       "c\x1b)0d\x1b=e\x1b>f\n",
       {"abcdef"}},
      {"controls go but TAB stays inside",
       "a\tb\x01\x08"
       "c\x7f \t\n",
       {"a\tbc"}},
      {"invalid UTF-8 becomes U+FFFD; valid stays",
       "\xff caf\xc3\xa9 \xe2\x82\n",
       {"\xef\xbf\xbd caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd"}},
      {"an unfinished escape keeps its text", "\x1b[12 done\n", {"[12 done"}},
  };
  // Each case runs twice, whole and one byte per read, to show that line ends and escape sequences
  // split across reads give the same lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Scan(c.input), ElementsAreArray(c.want));
    // One byte at a time must give the same lines.
    EXPECT_THAT(Scan(c.input, 1), ElementsAreArray(c.want));
  }
}

// The sizes show a cut every 8192 bytes. 20000 x's give 8192, 8192 and then 20000 - 16384 = 3616
// bytes, where the LF ends the line; "end" comes last. Every read size must give the same result.
TEST(ScanOutputTest, CutsLongLinesWhateverTheReads) {
  const std::string input = std::string(20000, 'x') + "\nend";
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{8192}, size_t{16384}}) {
    SCOPED_TRACE(chunk);
    std::vector<size_t> sizes;
    for (const std::string& line : Scan(input, chunk)) sizes.push_back(line.size());
    EXPECT_THAT(sizes, ElementsAre(8192, 8192, 3616, 3));
  }
  // A cut may fall inside a character: each half is then invalid on its own.
  const std::string split = std::string(8191, 'x') + "\xc3\xa9\n";
  std::vector<std::string> lines = Scan(split);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(8191, 'x') + "\xef\xbf\xbd");
  EXPECT_EQ(lines[1], "\xef\xbf\xbd");
}

TEST(ScanOutputTest, DrainsAfterAReadError) {
  // With 6-byte reads and a failure at offset 6, "first" is emitted. The failing second read stops
  // line handling, and the rest is read but never emitted.
  ChunkReader reader{"first\nsecond\nthird\n", 6, 6};
  std::vector<std::string> lines;
  ScanOutput(std::ref(reader), [&lines](std::string&& line) { lines.push_back(line); });
  EXPECT_THAT(lines, ElementsAre("first"));
  EXPECT_EQ(reader.off, reader.text.size());  // read to the end, and thrown away
}

// The numbers show a limit of 4096 bytes. After 6000 bytes, 1096 a's and 3000 b's are kept. A
// later 5000-byte write keeps only its last 4096 bytes. Write always reports the full input as
// written.
TEST(TailWriterTest, KeepsTheNewestBytes) {
  TailWriter w(kMaxIDEStderr);
  EXPECT_EQ(w.Write(std::string(3000, 'a')), 3000u);
  EXPECT_EQ(w.Write(std::string(3000, 'b')), 3000u);
  EXPECT_EQ(w.String(), std::string(1096, 'a') + std::string(3000, 'b'));
  EXPECT_EQ(w.Write(std::string(5000, 'c')), 5000u);
  EXPECT_EQ(w.String(), std::string(4096, 'c'));
}

}  // namespace
}  // namespace tv::provider::zorvane
