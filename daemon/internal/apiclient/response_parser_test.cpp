/*
 * Checks ResponseParser against fixed and random answers, each fed whole and in pieces, requiring
 * the same body, status and error however the bytes are cut. Parse is the shared driver: it feeds
 * the pieces, keeps the first error as text, and calls Eof only while the answer is unfinished.
 * The table test covers the framings, interim answers, early closes, malformed lines and each size
 * cap. The random test builds valid answers, sometimes spoils a few bytes, and compares a whole
 * parse with a cut one.
 */
#include "apiclient/response_parser.h"

#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tv::apiclient {
namespace {

using ::testing::HasSubstr;

// header_done and status are read before Eof is called.
struct Outcome {
  bool header_done = false;
  int status = 0;
  std::string body;
  std::string error;  // empty: the answer ended well
};

// Parse feeds raw in pieces cut at the given offsets, then tells of the
// peer's close.
Outcome Parse(std::string_view raw, const std::vector<size_t>& cuts, bool head = false) {
  ResponseParser p(head);
  Outcome out;
  size_t at = 0;
  // feed passes raw from at up to end, then moves at to end.
  auto feed = [&](size_t end) {
    if (base::Error err = p.Feed(raw.substr(at, end - at), &out.body)) out.error = err.message();
    at = end;
  };
  for (size_t cut : cuts) {
    // Cuts at or before the current offset, past the end, or after an error are skipped, so cuts
    // take effect only in ascending order and a repeated cut counts once.
    if (out.error.empty() && cut > at && cut <= raw.size()) feed(cut);
  }
  // Whatever follows the last cut goes in as one final piece.
  if (out.error.empty()) feed(raw.size());
  out.header_done = p.header_done();
  out.status = p.status();
  // Eof is called only for an open answer: an error found earlier stands, and a finished answer is
  // not closed into one.
  if (out.error.empty() && !p.done())
    if (base::Error err = p.Eof()) out.error = err.message();
  return out;
}

TEST(ResponseParserTest, AnswersCutAnywhere) {
  // The status line, "X-Pad: " and the 65536 padding bytes together pass kMaxHeadBytes, so this
  // must fail however it is cut.
  const std::string big_head =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n";
  const struct {
    const char* name;
    std::string raw;
    bool head;
    int status;
    // The body is compared even for failing cases, so a cut-short answer must still yield the
    // bytes that arrived, such as "hello" for the close mid-body.
    std::string body;
    std::string error;  // a part of the error's text
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", ""},
      {"length, more after it", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false, 200,
       "he", ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=\"1\"\r\npedia\r\n"
       "D \r\n\r\n in\r\nchunks\r\n0\r\nX-Trailer: y\r\n\r\n",
       false, 200, "Wikipedia\r\n in\r\nchunks", ""},
      {"chunked in bare line feeds",
       "HTTP/1.1 201 Created\ntransfer-encoding: CHUNKED\n\n3\nabc\n0\n\n", false, 201, "abc", ""},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       false, 200, "ab", ""},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, 200, "all of it", ""},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, 200, "", ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", ""},
      {"interim answer skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200,
       "x", ""},
      {"status without reason", "HTTP/1.0 404\r\nContent-Length: 0\r\n\r\n", false, 404, "", ""},
      {"empty reply", "", false, 0, "", "empty reply from the server"},
      {"closed in the header", "HTTP/1.1 200 OK\r\nContent-", false, 200, "",
       "outstanding read data"},
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false, 200, "hello",
       "transfer closed with 5 bytes remaining"},
      {"closed mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false,
       200, "ab", "outstanding read data"},
      {"closed before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", false, 200, "ab",
       "outstanding read data"},
      {"header past the cap", big_head, false, 0, "", "larger than 65536 bytes"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, "", "malformed status line"},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, 0, "", "malformed status line"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbogus\r\n\r\n", false, 200, "",
       "malformed header"},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", false, 200, "",
       "malformed header"},
      {"lengths differ", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       false, 200, "", "invalid Content-Length"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 200, "",
       "invalid Content-Length"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       200, "", "invalid chunk size"},
      {"chunk size overflows",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", false, 200, "",
       "invalid chunk size"},
      {"chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", false, 200, "a",
       "runs past its size"},
      {"chunk line past the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(kMaxChunkLine, 'e') +
           "\r\n",
       false, 200, "", "longer than 4096 bytes"},
      {"trailer past the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
           std::string(kMaxTrailerBytes, 't'),
       false, 200, "", "trailer is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, one byte at a time, and cut once at every offset: the same outcome.
    std::vector<std::vector<size_t>> cuttings = {{}, {}};
    // cuttings[0] feeds the answer whole, cuttings[1] one byte at a time.
    for (size_t i = 1; i < c.raw.size(); ++i) cuttings[1].push_back(i);
    // A single cut at each offset is tried only for short answers: the cap cases run to tens of
    // kilobytes, and one parse per offset would take time quadratic in their size.
    if (c.raw.size() < 400)
      for (size_t i = 1; i < c.raw.size(); ++i) cuttings.push_back({i});
    for (const auto& cuts : cuttings) {
      Outcome got = Parse(c.raw, cuts, c.head);
      ASSERT_EQ(got.body, c.body) << cuts.size() << " cuts";
      // The status is checked only for answers expected to succeed, since a failing one may stop
      // before its status line is read.
      if (c.error.empty()) {
        ASSERT_EQ(got.error, "") << cuts.size() << " cuts";
        EXPECT_EQ(got.status, c.status);
      } else {
        ASSERT_THAT(got.error, HasSubstr(c.error)) << cuts.size() << " cuts";
      }
    }
  }
}

// A bounded seeded run: well-formed answers, some with bytes changed, cut at
// random points. The parser must never crash, never give more body than was
// sent, and give the same outcome however the bytes are cut.
TEST(ResponseParserTest, RandomAnswersCutAtRandom) {
  // A fixed seed makes a failing round repeat the same way.
  std::mt19937 rng(1);
  // pick(n) draws from 0 to n-1, so n must be at least 1.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    std::string body;
    // Up to 299 bytes of any value, line feeds included, so the body can look like framing or
    // header text.
    for (size_t n = pick(300); n > 0; --n) body += static_cast<char>(pick(256));
    std::string raw = "HTTP/1.1 200 OK\r\n";
    switch (pick(3)) {
      case 0:
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        break;
      case 1: {
        raw += "Transfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size();) {
          // Chunks of 1 to 40 bytes, the last one cut to what remains, with sizes written in
          // lower-case hex.
          size_t n = std::min(body.size() - at, 1 + pick(40));
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          raw += size + body.substr(at, n) + "\r\n";
          at += n;
        }
        // The zero-size chunk and the blank line after it end the chunked body.
        raw += "0\r\n\r\n";
        break;
      }
      default:
        // No framing here, so the body runs until Parse reports the close.
        raw += "\r\n" + body;
    }
    const bool mutated = pick(2) == 0;
    if (mutated)
      for (size_t n = 1 + pick(4); n > 0; --n) raw[pick(raw.size())] = static_cast<char>(pick(256));
    std::vector<size_t> cuts;
    // Up to seven cut points from 0 to raw.size(); Parse ignores those at 0 or the end and any
    // repeats.
    for (size_t n = pick(8); n > 0; --n) cuts.push_back(pick(raw.size() + 1));
    // Sorted because Parse skips any cut that is not past the previous one.
    std::sort(cuts.begin(), cuts.end());
    Outcome whole = Parse(raw, {});
    Outcome cut = Parse(raw, cuts);
    ASSERT_EQ(whole.error, cut.error);
    ASSERT_EQ(whole.body, cut.body);
    // Framing is only ever removed, so the body can never be longer than the raw answer.
    ASSERT_LE(cut.body.size(), raw.size());
    // An unspoiled answer must parse cleanly and give back exactly the body that was built.
    if (!mutated) {
      ASSERT_EQ(cut.error, "");
      ASSERT_EQ(cut.body, body);
    }
  }
}

}  // namespace
}  // namespace tv::apiclient
