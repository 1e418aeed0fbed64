// Tests of the request log's refusal lines: their budget and what they quote.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http/recorder.h"
#include "api/internal.h"
#include "api/log_testing.h"
#include "base/format.h"

namespace tv::api {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::CaptureLog;
using testing::Logged;

// RefusalServer serves hand-made requests through the request log, over a
// handler that refuses /refuse and /forbid.
class RefusalServer {
 public:
  // period: long enough that a burst fits in one period on a loaded machine.
  explicit RefusalServer(base::Duration period)
      : logged_(LogRequests(
            [](http::ResponseWriter& w, http::Request& r) {
              if (r.path.starts_with("/refuse")) JsonError(w, "unauthorized", 401);
              if (r.path == "/forbid") JsonError(w, "forbidden: host not allowed", 403);
            },
            nullptr, period)) {}
  void Serve(std::string path, const std::string& peer, std::string method = "GET") {
    http::Recorder w;
    http::Request r;
    r.method = std::move(method);
    r.raw_path = path;
    r.path = std::move(path);
    r.remote_ip = peer;
    r.remote_addr = peer + ":1";
    logged_(w, r);
  }

 private:
  http::Handler logged_;
};

std::vector<Logged> Summaries(CaptureLog& log) {
  std::vector<Logged> out;
  for (const Logged& l : log.All())
    if (l.msg == "api requests refused") out.push_back(l);
  return out;
}

// A flood of refusals writes a line per peer, status and period, then one
// count of the rest once the period is over; other answers are not held.
TEST(RefusalLogTest, FirstRefusalInFullThenACount) {
  auto log = std::make_shared<CaptureLog>(logging::LevelDebug);
  logging::SetHandler(log);
  RefusalServer server(std::chrono::seconds(2));
  for (int i = 0; i < 20; ++i) server.Serve("/refuse", "127.0.0.1");
  for (int i = 0; i < 5; ++i) server.Serve("/forbid", "127.0.0.1");
  server.Serve("/refuse", "127.0.0.2");
  server.Serve("/fine", "127.0.0.1");
  std::vector<Logged> lines = log->Requests(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].Find("status")->int_value(), 401);
  EXPECT_EQ(lines[1].Find("status")->int_value(), 403);
  EXPECT_EQ(lines[2].Find("remote_addr")->text(), "127.0.0.2:1");
  EXPECT_EQ(lines[3].Find("status")->int_value(), 200);
  EXPECT_THAT(Summaries(*log), IsEmpty()) << "not before the period is over";

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the period is over
  server.Serve("/fine", "127.0.0.1");
  server.Serve("/refuse", "127.0.0.1");
  std::vector<Logged> counts = Summaries(*log);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].level, logging::LevelWarn);
  EXPECT_EQ(counts[0].Find("count")->uint_value(), 19u + 4u);
  EXPECT_EQ(log->Requests(6).size(), 6u) << "a new period logs its first refusal in full";
  logging::SetHandler(nullptr);
}

// Many addresses share one budget of full lines per period, each line
// quotes at most kMaxQuoted bytes of the request, and one line counts the
// rest.
TEST(RefusalLogTest, ManyAddressesShareOneBudget) {
  auto log = std::make_shared<CaptureLog>(logging::LevelDebug);
  logging::SetHandler(log);
  RefusalServer server(std::chrono::seconds(5));
  const std::string long_path = "/refuse" + std::string(60 << 10, 'p');
  constexpr int kPeers = 1000;
  for (int i = 0; i < kPeers; ++i) {
    server.Serve(i % 2 == 0 ? "/refuse" : long_path,
                 base::Sprintf("127.1.%d.%d", i / 250, i % 250 + 1),
                 i % 2 == 0 ? std::string(4000, 'M') : "GET");
  }
  std::vector<Logged> full = log->Requests(kRefusalBudget);
  ASSERT_EQ(full.size(), kRefusalBudget);
  size_t bytes = 0;
  for (const Logged& l : full) {
    for (const char* key : {"method", "path"}) {
      SCOPED_TRACE(key);
      const std::string& text = l.Find(key)->text();
      bytes += text.size();
      EXPECT_LE(text.size(), kMaxQuoted + 40);
      if (text.size() > kMaxQuoted) {
        EXPECT_THAT(text, HasSubstr("...[cut: "));
      }
    }
  }
  EXPECT_LT(bytes, kRefusalBudget * 2 * (kMaxQuoted + 40));
  EXPECT_EQ(full[1].Find("path")->text(),
            long_path.substr(0, kMaxQuoted) + "...[cut: 61447 bytes in all]");

  std::this_thread::sleep_for(std::chrono::milliseconds(5100));  // the period is over
  server.Serve("/fine", "127.0.0.1");
  std::vector<Logged> counts = Summaries(*log);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].Find("count")->uint_value(), kPeers - kRefusalBudget);
  EXPECT_EQ(log->Requests(kRefusalBudget + 1).size(), kRefusalBudget + 1);
  logging::SetHandler(nullptr);
}

TEST(RefusalLogTest, QuoteCapped) {
  EXPECT_EQ(QuoteCapped("/api/x"), "/api/x");
  EXPECT_EQ(QuoteCapped(std::string(kMaxQuoted, 'a')), std::string(kMaxQuoted, 'a'));
  EXPECT_EQ(QuoteCapped(std::string(kMaxQuoted + 1, 'a')),
            std::string(kMaxQuoted, 'a') + "...[cut: 257 bytes in all]");
  // A two-byte letter across the cut is left out whole.
  std::string letters = std::string(kMaxQuoted - 1, 'a') + "\xc3\xa9" + "b";
  EXPECT_EQ(QuoteCapped(letters), std::string(kMaxQuoted - 1, 'a') + "...[cut: 258 bytes in all]");
}

}  // namespace
}  // namespace tv::api
