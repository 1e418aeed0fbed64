/*
 * Tests the bridge client against fake bridges served in-process on temporary Unix sockets.
 * FakeBridge accepts connections on its own thread and hands each to a handler, and small helpers
 * build handlers that answer fixed bytes or read until the client closes. Dumps run through a real
 * capture, through fixed byte answers and through batches of live, absent and silent sockets.
 * Other tests check that the fast dump reader agrees with the strict decoder, that contexts end
 * waits, and how send, stop, listening checks and exit records behave.
 */
#include "sbridge/sbridge.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/io.h"
#include "base/jsonutil.h"
#include "base/testing.h"
#include "sbridge/capture/capture.h"
#include "sbridge/proto/proto.h"

namespace tv::sbridge {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// FakeBridge serves a socket with handle, one connection after another.
class FakeBridge {
 public:
  FakeBridge(const std::string& path, std::function<void(proto::Conn&)> handle) {
    base::Result<std::unique_ptr<proto::Listener>> ln = proto::Listen(path);
    EXPECT_TRUE(ln.ok()) << ln.error();
    ln_ = std::move(*ln);
    // Connections are served one after another on this thread, so a handler that drains until the
    // client closes holds up later clients until then.
    thread_ = std::jthread([this, handle] {
      for (;;) {
        base::Result<std::unique_ptr<proto::Conn>> c = ln_->Accept();
        if (!c.ok()) return;
        handle(**c);
      }
    });
  }
  ~FakeBridge() {
    // Closing the listener makes Accept fail, which ends the thread's loop, and join then waits
    // for any handler still running.
    ln_->Close();
    thread_.join();
  }

 private:
  std::unique_ptr<proto::Listener> ln_;
  std::jthread thread_;
};

// Answers with fixed bytes after reading the handshake.
std::function<void(proto::Conn&)> Answer(std::string bytes) {
  // The handshake is read and ignored, so the fixed bytes go only to a client that has already
  // sent its request.
  return [bytes](proto::Conn& c) {
    (void)proto::ReadHandshake(c);
    (void)c.Write(bytes);
  };
}

// Drains a connection until its peer closes it.
void Drain(proto::Conn& c) {
  char buf[4096];
  // Returns once a read fails, that is, when the client closes or shuts the connection.
  while (c.Read(buf, sizeof buf).ok()) {
  }
}

// PastTheDial runs call under a deadline, from first and doubling, until the
// deadline falls in the wait after the dial rather than in the dial, which a
// busy machine can make long; it gives that call's error.
base::Error PastTheDial(const std::function<base::Error(const base::Context&)>& call,
                        base::Duration first) {
  base::Error err;
  // Tries first, then twice that, up to 128 times first: eight runs at most, so 100 ms grows to at
  // most 12.8 s. An error message holding ": dial unix " came from the dial itself, so the next,
  // longer deadline is tried.
  for (base::Duration d = first; d <= 128 * first; d *= 2) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
    err = call(ctx);
    cancel();
    if (err.message().find(": dial unix ") == std::string::npos) break;
  }
  return err;
}

TEST(DumpTest, RoundTripWithALiveCapture) {
  base::TempDir dir;
  auto cap = capture::Capture::New(20, 4);
  // The fed bytes set a title and a progress value through OSC sequences, and hold a CJK character
  // and characters that JSON writers escape.
  cap->Feed("hello \xe4\xb8\xad <&>\x1b]2;title\x07\x1b]9;4;1;30\x07");
  // The second socket sits under a 90-character folder, so the round trip also covers a path too
  // long for an ordinary socket address.
  const std::string long_dir = (dir.path() / std::string(90, 'd')).string();
  std::filesystem::create_directories(long_dir);
  for (const std::string& sock : {(dir.path() / "s").string(), long_dir + "/bridge.sock"}) {
    SCOPED_TRACE(sock.size());
    FakeBridge bridge(sock, [&](proto::Conn& c) {
      base::Result<proto::Handshake> h = proto::ReadHandshake(c);
      if (h.ok() && h->kind == "dump") (void)c.Write(cap->SnapshotJSON());
    });
    base::Result<Snapshot> snap = Dump(base::Background(), sock);
    ASSERT_TRUE(snap.ok()) << snap.error();
    EXPECT_EQ(*snap, cap->Snapshot());
    // ToJsonText must produce the same bytes as the general writer produces from ToJson.
    EXPECT_EQ(ToJsonText(*snap), base::DumpJson(ToJson(*snap)));
    EXPECT_EQ(snap->screen, "hello 中 <&>\n\n\n\n");
    EXPECT_EQ(snap->osc_title, "title");
    EXPECT_EQ(snap->osc_progress, "1;30");
  }
}

TEST(DumpTest, ASeqOfTheCurrentScreenIsAnsweredUnchanged) {
  base::TempDir dir;
  const std::string sock = (dir.path() / "s").string();
  auto cap = capture::Capture::New(20, 4);
  cap->Feed("hello");
  FakeBridge bridge(sock, [&](proto::Conn& c) {
    base::Result<proto::Handshake> h = proto::ReadHandshake(c);
    if (h.ok()) (void)c.Write(cap->DumpAnswer(h->since));
  });
  base::Result<std::string> first = DumpAnswer(base::Background(), sock);
  ASSERT_TRUE(first.ok()) << first.error();
  // The first dump carries no since, so the answer must be a full one carrying a seq.
  const std::string seq = AnswerSeq(*first);
  ASSERT_FALSE(seq.empty()) << *first;
  base::Result<Snapshot> snap = ParseDumpAnswer(sock, *first);
  ASSERT_TRUE(snap.ok()) << snap.error();
  EXPECT_EQ(*snap, cap->Snapshot());

  struct Case {
    const char* name;
    std::string since;
    bool unchanged;
  } cases[] = {
      {"the current seq", seq, true},
      {"no seq", "", false},
      {"another capture's seq", "1234-" + seq.substr(seq.find('-') + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> answer = DumpAnswer(base::Background(), sock, c.since);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer == kUnchanged, c.unchanged) << *answer;
  }
  cap->Feed("!");  // any output makes a new screen
  base::Result<std::string> after = DumpAnswer(base::Background(), sock, seq);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_THAT(*after, HasSubstr("hello!"));
  EXPECT_NE(AnswerSeq(*after), seq);
  EXPECT_FALSE(AnswerSeq(*after).empty());
}

TEST(DumpAnswersTest, ManyAtOnceEachAsDumpAnswerGivesIt) {
  base::TempDir dir;
  const std::string long_dir = (dir.path() / std::string(90, 'd')).string();
  std::filesystem::create_directories(long_dir);
  auto path = [&](const std::string& name) { return (dir.path() / name).string(); };
  // Each live bridge answers with its name and the seq it was sent.
  auto echo = [](std::string name) {
    return [name](proto::Conn& c) {
      base::Result<proto::Handshake> h = proto::ReadHandshake(c);
      if (h.ok()) (void)c.Write(name + ":" + h->since);
    };
  };
  std::vector<std::unique_ptr<FakeBridge>> live;
  // Each live bridge gets its own thread, so the silent one cannot hold up the others.
  for (std::string name : {"a", "b", "c"}) live.push_back(std::make_unique<FakeBridge>(path(name), echo(name)));
  live.push_back(std::make_unique<FakeBridge>(long_dir + "/long.sock", echo("long")));
  live.push_back(std::make_unique<FakeBridge>(path("silent"), [](proto::Conn& c) {
    (void)proto::ReadHandshake(c);
    Drain(c);  // never answers
  }));
  // A socket file nobody listens on refuses the connection.
  base::UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string refused = path("refused");
  std::copy(refused.begin(), refused.end(), sa.sun_path);
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  // Answered, missing, refused, long-path and silent sockets are mixed, so results must come back
  // by request index, not by completion order.
  const std::vector<DumpRequest> requests = {
      {path("a"), ""},      {path("missing"), "x-1"}, {path("b"), "ab-7"},
      {refused, ""},        {long_dir + "/long.sock", "l-2"}, {path("silent"), ""},
      {path("c"), "c-3"},
  };
  // The 2 s budget is what ends the silent request; every other request finishes well before it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  std::vector<base::Result<std::string>> got = DumpAnswers(ctx, requests);
  cancel();
  ASSERT_EQ(got.size(), requests.size());
  const std::pair<size_t, std::string> answered[] = {
      {0, "a:"}, {2, "b:ab-7"}, {4, "long:l-2"}, {6, "c:c-3"}};
  for (const auto& [i, want] : answered) {
    SCOPED_TRACE(requests[i].sock);
    ASSERT_TRUE(got[i].ok()) << got[i].error();
    EXPECT_EQ(*got[i], want);
  }
  for (size_t i : {1, 3}) {
    SCOPED_TRACE(requests[i].sock);
    ASSERT_FALSE(got[i].ok());
    EXPECT_TRUE(base::Is(got[i].error(), ErrNotServing)) << got[i].error();
    EXPECT_THAT(got[i].error().message(), StartsWith("sbridge dump \"" + requests[i].sock + "\": "));
  }
  ASSERT_FALSE(got[5].ok());
  // The silent bridge never closes, so its request ends by the batch's deadline.
  EXPECT_TRUE(base::Is(got[5].error(), base::DeadlineExceeded)) << got[5].error();
}

TEST(DumpTest, Answers) {
  // pad makes the first answer exactly kMaxSnapshotBytes long: 13 bytes of framing ({"screen":"
  // and "}) plus the pad.
  const std::string pad = std::string(kMaxSnapshotBytes - 13, 'x');
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // "" success, else the message after `sbridge dump "<sock>": `
  } cases[] = {
      {"exactly the limit", "{\"screen\":\"" + pad + "\"}", ""},
      {"one byte over", "{\"screen\":\"" + pad + "x\"}", "snapshot exceeds 8388608 bytes"},
      {"an error snapshot is a success", "{\"screen\":\"\",\"error\":\"broken\"}\n", ""},
      {"unknown keys ignored", "{\"screen\":\"a\",\"more\":[1]}\n", ""},
      {"null", "null\n", "null snapshot"},
      {"a rejected handshake", "err unsupported handshake\n", "decode: "},
      {"a wrong type", "{\"screen\":5}\n", "decode: "},
      {"nothing", "", "decode: "},
  };
  ASSERT_EQ(cases[0].answer.size(), kMaxSnapshotBytes);
  base::TempDir dir;
  const std::string sock = (dir.path() / "s").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh bridge, and the socket file is removed after it, before the next case
    // listens on the same path.
    FakeBridge bridge(sock, Answer(c.answer));
    base::Result<Snapshot> snap = Dump(base::Background(), sock);
    std::filesystem::remove(sock);
    if (c.want.empty()) {
      EXPECT_TRUE(snap.ok()) << snap.error();
      continue;
    }
    ASSERT_FALSE(snap.ok());
    EXPECT_THAT(snap.error().message(), StartsWith("sbridge dump \"" + sock + "\": " + c.want));
  }
}

// A surrogate escape that is not half of a pair reads as U+FFFD; pairs and
// escaped backslashes stay as they are.
TEST(DumpTest, LoneSurrogatesReadAsReplacement) {
  const std::string e = "\xef\xbf\xbd";
  struct Case {
    std::string screen_json;  // the JSON string's contents
    std::string want;
  } cases[] = {
      {R"(\ud800)", e},
      {R"(a\udc00b\ud800\u0041)", "a" + e + "b" + e + "A"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\ud83d\ud83d\ude00)", e + "\xf0\x9f\x98\x80"},
      {R"(\\ud800)", "\\ud800"},
  };
  base::TempDir dir;
  const std::string sock = (dir.path() / "s").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen_json);
    FakeBridge bridge(sock,
                      Answer("{\"screen\":\"" + c.screen_json + "\",\"osc_title\":\"\\udfff\"}\n"));
    base::Result<Snapshot> snap = Dump(base::Background(), sock);
    std::filesystem::remove(sock);
    ASSERT_TRUE(snap.ok()) << snap.error();
    EXPECT_EQ(snap->screen, c.want);
    EXPECT_EQ(snap->osc_title, e);
  }
}

// Answers in the form the bridge writes are read without a JSON value;
// they and their near misses must read exactly as the general decoder reads
// them.
TEST(ParseDumpAnswerTest, ReadsAsTheGeneralDecoder) {
  const std::string e = "\xef\xbf\xbd";
  std::vector<Snapshot> written = {
      {},
      {.screen = "plain\nrows  \n", .osc_title = "t", .osc_progress = "1;50"},
      {.screen = std::string("ctl \x01\x1f\t\r\b\f \0 end", 17) + " <a & b> \"q\" \\ /",
       .osc_title = "\xe2\x80\xa8\xe2\x80\xa9", .osc_progress = ""},
      {.screen = "\xe2\x94\x82 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", .error = "broken"},
  };
  for (const Snapshot& want : written) {
    // Each snapshot written as the bridge writes it, plus a newline, must read back equal.
    const std::string answer = ToJsonText(want) + "\n";
    SCOPED_TRACE(answer);
    base::Result<Snapshot> got = ParseDumpAnswer("s", answer);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, want);
  }
  const std::string head = "{\"screen\":\"a\",\"osc_title\":\"\",\"osc_progress\":";
  // Each answer departs from the bridge's layout in one way, such as an extra key, trailing text,
  // a wrong type, a missing brace, a raw control byte, bad UTF-8, a bad escape, key case or a
  // repeated key. The result must match strict parsing followed by SnapshotFromJson.
  const std::string near_misses[] = {
      head + "null,\"error\":\"x\",\"more\":1}",
      head + "\"p\"} ",
      head + "5}",
      head + "null}x",
      head + "null",
      "{\"screen\":\"a\x01\",\"osc_title\":\"\",\"osc_progress\":null}",
      "{\"screen\":\"bad \xff utf8\",\"osc_title\":\"\",\"osc_progress\":null}",
      "{\"screen\":\"\\x\",\"osc_title\":\"\",\"osc_progress\":null}",
      "{\"screen\":\"\\u12g4\",\"osc_title\":\"\",\"osc_progress\":null}",
      "{\"SCREEN\":\"a\",\"osc_title\":\"\",\"osc_progress\":null}",
      "{\"screen\":\"a\",\"screen\":\"b\",\"osc_title\":\"\",\"osc_progress\":null}",
  };
  for (const std::string& answer : near_misses) {
    SCOPED_TRACE(answer);
    base::Result<Snapshot> got = ParseDumpAnswer("s", answer);
    // The expected result skips ParseRecord, so these answers hold no surrogate escapes.
    base::Result<base::Json> json = base::ParseJsonStrict(answer);
    base::Result<Snapshot> want =
        json.ok() ? SnapshotFromJson(*json) : base::Result<Snapshot>(json.error());
    ASSERT_EQ(got.ok(), want.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, *want);
    }
  }
  struct Case {
    std::string screen_json;
    std::string want;
  } surrogates[] = {
      {R"(a\udc00b\ud800\u0041)", "a" + e + "b" + e + "A"},
      {R"(\ud83d\ud83d\ude00)", e + "\xf0\x9f\x98\x80"},
      {R"(\uD83D\uDE00\\ud800)", "\xf0\x9f\x98\x80\\ud800"},
  };
  for (const Case& c : surrogates) {
    SCOPED_TRACE(c.screen_json);
    // These answers have the exact bridge layout, so the fast reader's own surrogate handling must
    // give the same text as ParseRecord's repair.
    base::Result<Snapshot> got = ParseDumpAnswer(
        "s", "{\"screen\":\"" + c.screen_json + "\",\"osc_title\":\"\",\"osc_progress\":null}");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->screen, c.want);
  }
}

TEST(ExchangeTest, NobodyServing) {
  base::TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  const std::string stale = (dir.path() / "stale").string();
  { ASSERT_TRUE(proto::Listen(stale).ok()); }  // a socket file nobody listens on
  for (const std::string& sock : {missing, stale}) {
    SCOPED_TRACE(sock);
    base::Result<Snapshot> snap = Dump(base::Background(), sock);
    ASSERT_FALSE(snap.ok());
    // Both absent cases must wrap ErrNotServing and carry the dial error after the dump prefix.
    EXPECT_TRUE(base::Is(snap.error(), ErrNotServing));
    EXPECT_THAT(snap.error().message(),
                StartsWith("sbridge dump \"" + sock + "\": no bridge serving: dial unix "));
    base::Error err = Send(base::Background(), sock, "x");
    EXPECT_TRUE(base::Is(err, ErrNotServing)) << err;
    EXPECT_THAT(err.message(), StartsWith("sbridge send \"" + sock + "\": "));
    EXPECT_FALSE(Stop(base::Background(), sock));  // nothing to stop
    EXPECT_FALSE(Listening(sock, 1s));
  }
}

TEST(ExchangeTest, ContextEndsTheWait) {
  base::TempDir dir;
  const std::string sock = (dir.path() / "s").string();
  std::atomic<int> accepted = 0;  // dumps past their dial
  FakeBridge silent(sock, [&accepted](proto::Conn& c) {  // reads, never answers
    ++accepted;
    Drain(c);
  });

  base::Error err = PastTheDial(
      [&](const base::Context& ctx) {
        base::Result<Snapshot> snap = Dump(ctx, sock);
        return snap.ok() ? base::Error() : snap.error();
      },
      100ms);
  // The message is ctx's alone: Exchange returns ctx.Err() without the sbridge prefix.
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&] {
    (void)base::WaitUntil([&] { return accepted == 2; });  // the first dump's, then this one's
    cancel();
  });
  base::Result<Snapshot> snap = Dump(ctx, sock);
  ASSERT_FALSE(snap.ok());
  // Cancelling, unlike running out of time, must come back as Canceled.
  EXPECT_TRUE(base::Is(snap.error(), base::Canceled));
  EXPECT_EQ(snap.error().message(), "context canceled");
}

TEST(SendTest, DeliversInputBehindTheHandshake) {
  base::TempDir dir;
  const std::string sock = (dir.path() / "s").string();
  std::string got;
  FakeBridge bridge(sock, [&](proto::Conn& c) {
    base::Result<proto::Handshake> h = proto::ReadHandshake(c);
    if (!h.ok() || h->kind != "send") return;
    char buf[4096];
    for (;;) {
      base::Result<size_t> n = c.Read(buf, sizeof buf);
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    (void)proto::WriteOK(c);
  });
  // A long input checks that everything after the handshake reaches the bridge intact and in
  // order.
  const std::string input = "fix the bug\r" + std::string(100000, 'y');
  EXPECT_FALSE(Send(base::Background(), sock, input));
  EXPECT_EQ(got, input);
}

TEST(SendTest, ServerErrorsWin) {
  base::TempDir dir;
  const std::string sock = (dir.path() / "s").string();
  {
    // This bridge reads the input until CloseWrite, then answers an error line, which Send must
    // return with its prefix.
    FakeBridge failing(sock, [](proto::Conn& c) {
      (void)proto::ReadHandshake(c);
      Drain(c);
      (void)proto::WriteErr(c, "send failed");
    });
    base::Error err = Send(base::Background(), sock, "x");
    ASSERT_NE(base::As<proto::ResponseError>(err), nullptr) << err;
    EXPECT_EQ(err.message(), "sbridge send \"" + sock + "\": send failed");
  }
  std::filesystem::remove(sock);
  {
    // The server answers at once and closes without reading the input, so
    // our writes fail; its error line is what the caller hears.
    FakeBridge rejecting(sock, [](proto::Conn& c) {
      (void)proto::WriteErr(c, "unsupported handshake");
      c.Shutdown();
    });
    // 8 MiB of input is far more than the bridge will take, so a write fails after the bridge has
    // already answered.
    base::Error err = Send(base::Background(), sock, std::string(8 << 20, 'z'));
    ASSERT_NE(base::As<proto::ResponseError>(err), nullptr) << err;
    EXPECT_EQ(base::As<proto::ResponseError>(err)->msg, "unsupported handshake");
  }
}

TEST(StopTest, GraceFromTheDeadline) {
  base::TempDir dir;
  const std::string sock = (dir.path() / "s").string();
  std::atomic<int> grace = 0;
  FakeBridge bridge(sock, [&](proto::Conn& c) {
    base::Result<proto::Handshake> h = proto::ReadHandshake(c);
    if (!h.ok() || h->kind != "stop") return;
    grace = h->grace_ms;
    (void)proto::WriteOK(c);
    // returning closes the connection: the bridge has gone
  });

  auto [three, cancel3] = base::WithTimeout(base::Background(), 3s);
  EXPECT_FALSE(Stop(three, sock));
  cancel3();
  EXPECT_EQ(grace, 1000);  // 3 s less the reserve is short of the 1 s floor

  // The grace is what is left of the deadline, less the reserve, when the
  // stop is sent: at most the time the call took below the whole.
  auto since = [](base::Clock::time_point start) {
    return std::chrono::ceil<std::chrono::milliseconds>(base::Clock::now() - start).count();
  };
  base::Clock::time_point start = base::Clock::now();
  EXPECT_FALSE(Stop(base::Background(), sock));  // no deadline: 10 s
  EXPECT_LE(grace, 8000);
  // The lower bound allows the elapsed time, rounded up, plus 1 ms of slack.
  EXPECT_GE(grace, 8000 - since(start) - 1);

  start = base::Clock::now();
  auto [twenty, cancel20] = base::WithTimeout(base::Background(), 20s);
  EXPECT_FALSE(Stop(twenty, sock));
  cancel20();
  EXPECT_LE(grace, 18000);
  EXPECT_GE(grace, 18000 - since(start) - 1);
}

TEST(StopTest, WaitsForTheBridgeToGo) {
  base::TempDir dir;
  const std::string sock = (dir.path() / "s").string();
  FakeBridge lingering(sock, [](proto::Conn& c) {
    (void)proto::ReadHandshake(c);
    (void)proto::WriteOK(c);
    Drain(c);  // never goes away by itself
  });
  // The bridge answers OK but never closes, so Stop waits until its deadline; the stop counts as
  // handed over and wraps the deadline error.
  base::Error err = PastTheDial([&](const base::Context& ctx) { return Stop(ctx, sock); }, 200ms);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err;

  std::filesystem::remove(sock);
  FakeBridge refusing(sock, Answer("err unsupported handshake\n"));
  err = Stop(base::Background(), sock);
  // An error line from the bridge comes back with the stop prefix and is not treated as handed
  // over.
  EXPECT_EQ(err.message(), "sbridge stop \"" + sock + "\": unsupported handshake");
}

// A stop reaches the bridge whatever becomes of its ctx, and one whose ctx
// ends says whether the bridge has it, and so carries it out on its own: a
// daemon that leaves mid-stop counts the stop as done only then.
TEST(StopTest, ACutStopSaysWhetherTheBridgeHasIt) {
  const struct {
    const char* name;
    bool cut_first;  // ctx ended before Stop is called
    bool refuse;     // the bridge answers an error
    bool handed;
  } cases[] = {
      {"cut once the bridge answered ok", false, false, true},
      {"cut before Stop was called", true, false, true},
      {"cut once the bridge refused", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const std::string sock = (dir.path() / "s").string();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::atomic<int> asked = 0;
    FakeBridge lingering(sock, [&c, &asked, cancel = cancel](proto::Conn& conn) {
      base::Result<proto::Handshake> h = proto::ReadHandshake(conn);
      if (h.ok() && h->kind == "stop") asked.fetch_add(1);
      if (h.ok() && c.refuse) (void)proto::WriteErr(conn, "unsupported handshake");
      if (h.ok() && !c.refuse) (void)proto::WriteOK(conn);
      cancel();  // the caller leaves while the bridge is still there
      Drain(conn);
    });
    // Even with ctx already ended, the request goes out on a context that keeps only the deadline.
    if (c.cut_first) cancel();
    base::Error err = Stop(ctx, sock);
    ASSERT_TRUE(err);
    EXPECT_EQ(base::Is(err, ErrStopHandedOver), c.handed) << err;
    // The bridge reads the request, even after the caller has gone.
    EXPECT_TRUE(base::WaitUntil([&asked] { return asked.load() == 1; }));
    if (!c.refuse) {
      // Canceled comes from ctx's error, wrapped inside the handed-over error.
      EXPECT_TRUE(base::Is(err, base::Canceled)) << err;
    }
  }
}

TEST(ListeningTest, OnlyAbsenceIsFalse) {
  base::TempDir dir;
  const std::string live = (dir.path() / "live").string();
  FakeBridge bridge(live, Drain);
  EXPECT_TRUE(Listening(live, 1s));
  EXPECT_FALSE(Listening((dir.path() / "missing").string(), 1s));

  // A listener whose queue is full makes dialling time out: still taken as
  // someone being there.
  const std::string busy = (dir.path() / "busy").string();
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  busy.copy(addr.sun_path, busy.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody accepts on this listener. The loop stops at the first dial that fails within 50 ms, and
  // fewer than eight successes shows the queue filled.
  ASSERT_EQ(::listen(fd.get(), 0), 0);
  std::vector<std::unique_ptr<proto::Conn>> queued;
  for (int i = 0; i < 8; i++) {
    base::Result<std::unique_ptr<proto::Conn>> c = proto::Dial(busy, 50ms);
    if (!c.ok()) break;
    queued.push_back(std::move(*c));
  }
  ASSERT_LT(queued.size(), 8u);
  EXPECT_TRUE(Listening(busy, 100ms));
}

TEST(ExitTest, RecordRoundTrip) {
  base::TempDir dir;
  const std::string path = (dir.path() / "exit.json").string();
  const Exit rec{.code = 3, .screen = "a<b>&\n", .ended_by_bridge = false};
  EXPECT_EQ(ToJsonText(rec),
            "{\"code\":3,\"screen\":\"a\\u003cb\\u003e\\u0026\\n\",\"ended_by_bridge\":false}");
  EXPECT_EQ(ToJsonText(rec), base::DumpJson(ToJson(rec)));
  ASSERT_FALSE(base::WriteFile(path, ToJsonText(rec)));
  base::Result<Exit> back = ReadExit(path);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, rec);

  const std::pair<std::string, std::optional<bool>> optional_flag[] = {
      {"{\"code\":1,\"screen\":\"\"}", std::nullopt},
      {"{\"code\":1,\"screen\":\"\",\"ended_by_bridge\":null}", std::nullopt},
      {"{\"code\":1,\"screen\":\"\",\"ended_by_bridge\":true}", true},
  };
  for (const auto& [text, want] : optional_flag) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(base::WriteFile(path, text));
    back = ReadExit(path);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->ended_by_bridge, want);
  }

  // A wrong-typed code must fail with the record prefix naming the path.
  ASSERT_FALSE(base::WriteFile(path, "{\"code\":\"x\"}"));
  back = ReadExit(path);
  ASSERT_FALSE(back.ok());
  EXPECT_THAT(back.error().message(), StartsWith("sbridge exit record " + path + ": "));

  back = ReadExit((dir.path() / "none").string());
  ASSERT_FALSE(back.ok());
  // The read error is returned as it is, so ErrNotExist can still be found.
  EXPECT_TRUE(base::Is(back.error(), base::ErrNotExist));
}

TEST(ExitTest, Summary) {
  // The expected summaries trim each line, drop blank ones and keep the last kExitLines, so seven
  // lines give 3 to 7; an empty or blank screen leaves nothing after the colon.
  const std::pair<Exit, std::string> cases[] = {
      {{.code = 1, .screen = "old\n  first line  \n\n\t second \n\n"},
       "status 1: old / first line / second"},
      {{.code = 0, .screen = "1\n2\n3\n4\n5\n6\n7\n"}, "status 0: 3 / 4 / 5 / 6 / 7"},
      {{.code = 2, .screen = ""}, "status 2: "},
      {{.code = 2, .screen = "\n  \n"}, "status 2: "},
  };
  for (const auto& [rec, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(rec.Summary(), want);
  }
}

TEST(ExitTest, QuitOnItsOwn) {
  // A missing flag counts as not having quit on its own, whatever the code.
  const std::pair<Exit, bool> cases[] = {
      {{.code = 0, .ended_by_bridge = false}, true},
      {{.code = 3, .ended_by_bridge = false}, true},
      {{.code = 143, .ended_by_bridge = false}, false},  // a signal
      {{.code = 0, .ended_by_bridge = true}, false},     // a stop
      {{.code = 0, .ended_by_bridge = std::nullopt}, false},
  };
  for (const auto& [rec, want] : cases) {
    SCOPED_TRACE(rec.code);
    EXPECT_EQ(rec.QuitOnItsOwn(), want);
  }
}

}  // namespace
}  // namespace tv::sbridge
