/*
 * Tests level parsing and naming, the console line format, record JSON and the hub. ConfiguredTest
 * installs a capturing writer with Configure and puts plain standard-error logging back in
 * TearDown, so the tests that log through the free functions share one process-wide handler and
 * must go through that fixture or reset it themselves. The hub tests build their own Hub and call
 * Broadcast directly, reading subscriber queues with TryPop, which does not wait, or with Pop and
 * PopFor. The concurrency test checks that parallel callers and level changes neither tear lines
 * nor reorder sequence numbers.
 */
#include "logging/logging.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "base/testing.h"

namespace tv::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(ParseLevelTest, NamesAndErrors) {
  struct Case {
    const char* text;
    int want;
  };
  // The good cases include padding and mixed case to show trimming and case folding, and "warning"
  // as a second name for 4.
  const Case good[] = {{"verbose", -8}, {"debug", -4},     {"info", 0}, {"warn", 4},
                       {"error", 8},    {" WARNING\t", 4}, {"Info", 0}};
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    base::Result<int> got = ParseLevel(c.text);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // The error quotes the input as given: untrimmed, in its own case.
  const char* const bad[][2] = {
      {"", R"(invalid log level "" (want verbose, debug, info, warn, or error))"},
      {" Trace ", R"(invalid log level " Trace " (want verbose, debug, info, warn, or error))"},
  };
  for (const auto& [text, want] : bad) {
    SCOPED_TRACE(text);
    base::Result<int> got = ParseLevel(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(LevelNameTest, NamedAndOffsetLevels) {
  struct Case {
    int level;
    const char* name;
    const char* upper;
  };
  // Offsets count only from debug, info, warn and error: the highest of these not above the level,
  // or debug for anything below it. So -10 is "debug-6", not "verbose-2", and 7 is warn (4) plus
  // 3.
  const Case cases[] = {
      {-8, "verbose", "DEBUG-4"},  // the console renames this one VERBOSE
      {-4, "debug", "DEBUG"},      {0, "info", "INFO"},        {4, "warn", "WARN"},
      {8, "error", "ERROR"},       {-6, "debug-2", "DEBUG-2"}, {2, "info+2", "INFO+2"},
      {-10, "debug-6", "DEBUG-6"}, {12, "error+4", "ERROR+4"}, {7, "warn+3", "WARN+3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(LevelString(c.level), c.upper);
  }
}

TEST(ConsoleLineTest, SlogTextFormat) {
  // 120999999 ns with a +3600 s offset shows as ".120+01:00": the console cuts to milliseconds
  // rather than rounding to 121.
  const base::Time at = base::Time::Date(2026, 12, 7, 14, 3, 5, 120999999, 3600);
  struct Case {
    const char* name;
    int level;
    std::string msg;
    Attrs attrs;
    std::string want;  // after "time=2026-12-07T14:03:05.120+01:00 "
  };
  // Quoting is triggered by spaces, '=', quotes, control characters, invalid UTF-8 or an empty
  // value. A lone backslash or printable non-ASCII stays bare, as the cases show.
  const std::vector<Case> cases = {
      {"plain", 0, "hello", {}, "level=INFO msg=hello"},
      {"verbose renamed", -8, "x", {}, "level=VERBOSE msg=x"},
      {"offset level", -6, "x", {}, "level=DEBUG-2 msg=x"},
      {"message with space quoted", 4, "two words", {}, R"(level=WARN msg="two words")"},
      {"empty message quoted", 0, "", {}, R"(level=INFO msg="")"},
      {"scalars",
       0,
       "m",
       {{"n", -3}, {"u", uint64_t{7}}, {"f", 1.5}, {"b", true}, {"s", "a=b"}},
       R"(level=INFO msg=m n=-3 u=7 f=1.5 b=true s="a=b")"},
      {"backslash alone stays bare",
       0,
       "m",
       {{"path", R"(C:\x)"}},
       R"(level=INFO msg=m path=C:\x)"},
      {"quote, control and invalid byte quoted",
       0,
       "m",
       {{"q", "say \"hi\""}, {"c", "a\tb"}, {"i", "\xff"}},
       R"(level=INFO msg=m q="say \"hi\"" c="a\tb" i="\xff")"},
      {"non-ASCII printable bare", 0, "m", {{"k", "héllo"}}, "level=INFO msg=m k=héllo"},
      {"duration and error",
       8,
       "m",
       {{"d", std::chrono::milliseconds(1500)}, {"error", base::Error::New("open x: denied")}},
       R"(level=ERROR msg=m d=1.5s error="open x: denied")"},
      {"time attribute in milliseconds",
       0,
       "m",
       {{"at", base::Time::Date(2026, 1, 2, 3, 4, 5, 6000000)}},
       "level=INFO msg=m at=2026-01-02T03:04:05.006Z"},
      {"groups nest with dots",
       0,
       "m",
       {Group("req", {{"id", 1}, Group("peer", {{"ip", "::1"}})}), Group("empty", {})},
       "level=INFO msg=m req.id=1 req.peer.ip=::1"},
      {"key needing quotes", 0, "m", {{"a key", 1}}, R"(level=INFO msg=m "a key"=1)"},
  };
  // Line is static, so the format is checked without a writer or a level.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsoleHandler::Line(Entry{at, c.level, c.msg, c.attrs}),
              "time=2026-12-07T14:03:05.120+01:00 " + c.want);
  }
}

TEST(RecordTest, Json) {
  Record r;
  r.seq = 3;
  r.time = base::Time::Date(2026, 12, 7, 14, 3, 5, 120000000, 3600);
  r.level = "debug-2";
  r.msg = "m";
  // 120000000 ns prints as ".12" here: the JSON time drops trailing zeros, while the console keeps
  // three digits.
  EXPECT_EQ(ToJson(r).dump(),
            R"({"seq":3,"time":"2026-12-07T14:03:05.12+01:00","level":"debug-2","msg":"m"})");

  // A whole-second time gets no fraction at all in JSON.
  r.time = base::Time::Date(2026, 12, 7, 14, 3, 5);
  // Expected output: the 2 ms duration becomes 2000000, the later z replaces the earlier one, keys
  // are sorted, and the group becomes an object with x before y.
  r.attrs = {{"z", 1},
             {"a", std::chrono::milliseconds(2)},
             {"error", base::Error::New("boom")},
             {"z", 2},  // a later key replaces an earlier one
             Group("g", {{"y", true}, {"x", 0.5}})};
  EXPECT_EQ(ToJson(r).dump(),
            R"({"seq":3,"time":"2026-12-07T14:03:05Z","level":"debug-2","msg":"m",)"
            R"("attrs":{"a":2000000,"error":"boom","g":{"x":0.5,"y":true},"z":2}})");
}

// Installs a capturing console and hub; restores plain logging afterwards.
class ConfiguredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = Configure(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          return fail_ ? base::Error::New("disk full") : base::Error();
        },
        level_);
  }
  // The installed writer captures this fixture, so the handler must be reset before the fixture is
  // destroyed.
  void TearDown() override { SetHandler(nullptr); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The handler holds this same Level, so a test changes the live level through level_.
  std::shared_ptr<Level> level_ = NewLevel(LevelInfo);
  Hub hub_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> fail_ = false;
};

TEST_F(ConfiguredTest, LevelGatesConsoleAndHubAlike) {
  Hub::Subscription sub = hub_.Subscribe();
  level_->Set(LevelWarn);
  EXPECT_FALSE(Enabled(LevelInfo));
  Info("dropped", {{"k", 1}});  // neither a line nor a record, nor a sequence number
  Warn("kept", {{"k", 2}});
  level_->Set(LevelVerbose);  // applies to the very next call
  Verbose("low");

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Captured lines end in a line feed, although Line formats without one.
  EXPECT_THAT(lines[0], MatchesRegex("time=[-0-9T:.+Z]+ level=WARN msg=kept k=2\n"));
  EXPECT_THAT(lines[1], HasSubstr("level=VERBOSE msg=low\n"));

  // Sequence numbers start at 1, and the gated Info took none, so "kept" is 1 and "low" is 2.
  auto first = sub.records->TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->seq, 1u);
  EXPECT_EQ((*first)->msg, "kept");
  EXPECT_EQ((*first)->level, "warn");
  auto second = sub.records->TryPop();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->seq, 2u);
  EXPECT_EQ((*second)->level, "verbose");
  EXPECT_FALSE(sub.records->TryPop());
  sub.cancel();
}

TEST_F(ConfiguredTest, FailingConsoleStillReachesHub) {
  Hub::Subscription sub = hub_.Subscribe();
  fail_ = true;
  // The writer fails, yet the record still reaches the subscriber.
  Error("lost on disk");
  auto got = sub.records->TryPop();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->msg, "lost on disk");

  // And Handle itself reports the write error.
  auto console = std::make_shared<ConsoleHandler>(
      [](std::string_view) { return base::Error::New("disk full"); }, level_);
  Hub hub;
  Hub::Subscription direct = hub.Subscribe();
  FanoutHandler fanout(console, hub);
  // Handle is called directly on a fresh hub so that its returned error can be checked.
  base::Error err = fanout.Handle(Entry{base::Now(), LevelInfo, "m", {}});
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_TRUE(direct.records->TryPop());
}

TEST(HubTest, SequenceCountsWithoutSubscribers) {
  Hub hub;
  hub.Broadcast(Record{});
  Hub::Subscription sub = hub.Subscribe();
  hub.Broadcast(Record{});  // no history: only this one arrives
  auto got = sub.records->TryPop();
  ASSERT_TRUE(got);
  // The first broadcast used 1 even though nobody was subscribed, so the subscriber's first record
  // is 2.
  EXPECT_EQ((*got)->seq, 2u);
  EXPECT_FALSE(sub.records->TryPop());
}

TEST(HubTest, SubscriberThatNeverReadsIsDroppedAtTheFullQueue) {
  Hub hub;
  Hub::Subscription stuck = hub.Subscribe();
  Hub::Subscription reader = hub.Subscribe();
  // The queue capacity is 256. Stuck's queue is full after record 256, so the 257th broadcast
  // finds it full, and the hub closes it and drops that subscriber.
  for (int i = 1; i <= 300; ++i) {
    Record r;
    r.msg = std::to_string(i);
    hub.Broadcast(std::move(r));
    if (i == 256) {
      EXPECT_FALSE(stuck.records->closed());
    }
    if (i == 257) {
      EXPECT_TRUE(stuck.records->closed());
    }
    // The reader pops each record at once, so its queue never holds more than one and it is never
    // dropped.
    ASSERT_TRUE(reader.records->TryPop());  // the reader keeps up and stays
  }
  EXPECT_FALSE(reader.records->closed());
  // The dropped queue still yields its 256 records, then the end.
  base::Context ctx = base::Background();
  // A closed queue still drains. Pop yields the buffered records in sequence order and then an
  // empty result instead of waiting.
  for (uint64_t want = 1; want <= 256; ++want) {
    auto got = stuck.records->Pop(ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->seq, want);
  }
  EXPECT_FALSE(stuck.records->Pop(ctx));
  stuck.cancel();  // after the drop: harmless
  reader.cancel();
  reader.cancel();  // twice: harmless
  EXPECT_TRUE(reader.records->closed());
}

TEST(HubTest, CancelLeavesOtherSubscribers) {
  Hub hub;
  Hub::Subscription a = hub.Subscribe();
  Hub::Subscription b = hub.Subscribe();
  // Cancel closes only a's queue. Later broadcasts reach b alone.
  a.cancel();
  hub.Broadcast(Record{});
  EXPECT_TRUE(a.records->closed());
  EXPECT_FALSE(a.records->TryPop());
  EXPECT_TRUE(b.records->TryPop());
}

// The level flips between one that passes "info" and one that drops it while
// four threads log at both "info" and "warn": every warning arrives whole
// and in one order, and the info lines are those of calls made while info
// passed (how many depends on timing; that they never exceed the calls and
// never tear does not).
TEST_F(ConfiguredTest, ConcurrentCallersAndLevelChanges) {
  Hub::Subscription sub = hub_.Subscribe();
  std::thread reader([&] {
    uint64_t last = 0;
    base::Context ctx = base::Background();
    // The loop ends at the first empty result, on a 5 ms timeout or once cancel closes the queue.
    // It checks only that sequence numbers strictly rise.
    while (auto r = sub.records->PopFor(ctx, std::chrono::milliseconds(5))) {
      EXPECT_GT((*r)->seq, last);  // one order for everybody
      last = (*r)->seq;
    }
  });
  std::thread toggler([&] {
    // Both levels pass warn. Since i runs to 199, the last setting is LevelWarn.
    for (int i = 0; i < 200; ++i) level_->Set(i % 2 ? LevelWarn : LevelInfo);
  });
  std::vector<std::thread> writers;
  // Four writers times 100 iterations give exactly 400 warnings and at most 400 info lines.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        Info("tock", {{"t", t}, {"i", i}});
        Warn("tick", {{"t", t}, {"i", i}});
      }
    });
  }
  for (std::thread& w : writers) w.join();
  toggler.join();
  sub.cancel();
  reader.join();
  size_t warnings = 0, infos = 0;
  for (const std::string& line : Lines()) {
    // Each captured line must be whole, ending in its line feed.
    ASSERT_EQ(line.back(), '\n');
    if (line.find("level=WARN msg=tick t=") != std::string::npos)
      ++warnings;
    else if (line.find("level=INFO msg=tock t=") != std::string::npos)
      ++infos;
    else
      ADD_FAILURE() << "torn or foreign line: " << line;
  }
  EXPECT_EQ(warnings, 400u);
  EXPECT_LE(infos, 400u);

  // The last change holds for the very next call.
  const size_t before = Lines().size();
  // The live level is read on each call, so the change applies to the very next Info.
  level_->Set(LevelWarn);
  Info("gated");
  EXPECT_EQ(Lines().size(), before);
  level_->Set(LevelInfo);
  Info("passed");
  EXPECT_EQ(Lines().size(), before + 1);
}

TEST(PlainLogTest, BeforeConfigureInfoLinesGoToStderr) {
  SetHandler(nullptr);
  base::TempDir dir;
  const std::string path = (dir.path() / "stderr").string();
  // Flushing first keeps output already buffered for stderr out of the file.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The process's stderr descriptor now writes to the file. dup kept the original so that it can
  // be restored.
  dup2(fileno(f), STDERR_FILENO);
  // Before Configure, the plain handler passes info but not debug.
  EXPECT_TRUE(Enabled(LevelInfo));
  EXPECT_FALSE(Enabled(LevelDebug));
  Debug("hidden");
  Info("bridge ready", {{"sock", "/tmp/a b"}, {"pid", 42}});
  // Stderr is restored before the file is read, so the test's own failure output goes to the real
  // stderr.
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(f);
  base::Result<std::string> text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  // Plain lines read "date time LEVEL message key=value", with a value that holds a space in
  // quotes.
  EXPECT_THAT(*text, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                  "INFO bridge ready sock=\"/tmp/a b\" pid=42\n"));
}

}  // namespace
}  // namespace tv::logging
