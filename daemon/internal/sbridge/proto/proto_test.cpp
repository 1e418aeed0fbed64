#include "sbridge/proto/proto.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"

namespace tv::sbridge::proto {
namespace {

using ::testing::HasSubstr;

// A connected pair of real unix stream sockets.
struct Pair {
  std::unique_ptr<Conn> a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = std::make_unique<Conn>(base::UniqueFd(fds[0]));
    b = std::make_unique<Conn>(base::UniqueFd(fds[1]));
  }
};

TEST(HandshakeTest, Grammar) {
  struct Case {
    std::string line;
    bool ok;
    Handshake want;
  } cases[] = {
      {"sbridge-1 dump", true, {.kind = "dump"}},
      // A dump's third field is the seq it holds; anything else is ignored.
      {"sbridge-1 dump 3f2a-17 more", true, {.kind = "dump", .since = "3f2a-17"}},
      {"sbridge-1 dump a/b", true, {.kind = "dump"}},  // not a seq
      {"sbridge-1 dump " + std::string(kMaxSeqLen + 1, 'a'), true, {.kind = "dump"}},
      {"sbridge-1 send", true, {.kind = "send"}},
      {"sbridge-1 watch", true, {.kind = "watch"}},
      {"sbridge-1 stop 7999", true, {.kind = "stop", .grace_ms = 7999}},
      {"sbridge-1 stop", false, {}},      // grace missing
      {"sbridge-1 stop 1 2", false, {}},  // one field too many
      {"sbridge-1 stop 1.5", false, {}},  // not an integer
      {"sbridge-1 attach 80 24", true, {.kind = "attach", .cols = 80, .rows = 24}},
      {"sbridge-1 attach 80", false, {}},  // rows missing
      {"sbridge-1 attach 0 0", true, {.kind = "attach"}},
      {"sbridge-1 attach-tty 100 30", true, {.kind = "attach-tty", .cols = 100, .rows = 30}},
      {"sbridge-1 attach-tty", false, {}},  // no size
      {" \tsbridge-1  resize\t-1 \t +5  ", true, {.kind = "resize", .cols = -1, .rows = 5}},
      {"sbridge-1 resize 80 x", false, {}},
      // Numbers are 64-bit; their users clamp them.
      {"sbridge-1 resize 2147483648 5", true, {.kind = "resize", .cols = 2147483648, .rows = 5}},
      {"sbridge-1 stop 9223372036854775807", true, {.kind = "stop", .grace_ms = INT64_MAX}},
      {"sbridge-1 stop 9223372036854775808", false, {}},
      {"sbridge-2 dump", false, {}},  // other protocol
      {"sbridge-1", false, {}},       // token alone
      {"", false, {}},
      {"sbridge-1 Dump", false, {}},  // kinds are case-sensitive
      {"sbridge-1 peek", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<Handshake> h = ParseHandshake(c.line);
    ASSERT_EQ(h.ok(), c.ok) << h.error();
    if (!c.ok) {
      EXPECT_TRUE(base::Is(h.error(), ErrBadHandshake));
      continue;
    }
    EXPECT_EQ(*h, c.want);
  }
}

TEST(HandshakeTest, StringRoundTrips) {
  const std::pair<Handshake, std::string> cases[] = {
      {{.kind = "dump"}, "sbridge-1 dump"},
      {{.kind = "dump", .since = "3f2a-17"}, "sbridge-1 dump 3f2a-17"},
      {{.kind = "send"}, "sbridge-1 send"},
      {{.kind = "stop", .grace_ms = 1000}, "sbridge-1 stop 1000"},
      {{.kind = "attach", .cols = 0, .rows = 0}, "sbridge-1 attach 0 0"},
      {{.kind = "attach-tty", .cols = 80, .rows = 24}, "sbridge-1 attach-tty 80 24"},
      {{.kind = "resize", .cols = 120, .rows = 40}, "sbridge-1 resize 120 40"},
  };
  for (const auto& [h, line] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(h.String(), line);
    Pair p;
    ASSERT_FALSE(WriteHandshake(*p.a, h));
    base::Result<Handshake> back = ReadHandshake(*p.b);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, h);
  }
}

// attach-tty: the descriptor sent behind the line comes out whole after
// it, as a working descriptor; a byte without one is an error, and so is
// the end of the stream.
TEST(HandshakeTest, ADescriptorFollowsTheLine) {
  Pair p;
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  base::UniqueFd r(pipe[0]), w(pipe[1]);
  ASSERT_FALSE(WriteHandshake(*p.a, {.kind = "attach-tty", .cols = 80, .rows = 24}));
  ASSERT_FALSE(p.a->SendFd(w.get()));
  ASSERT_FALSE(p.a->Write(std::string(1, '\0')));  // a byte with no descriptor
  ASSERT_FALSE(p.a->CloseWrite());
  base::Result<Handshake> h = ReadHandshake(*p.b);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->kind, "attach-tty");
  base::Result<base::UniqueFd> got = p.b->RecvFd();
  ASSERT_TRUE(got.ok()) << got.error();
  w.reset();
  ASSERT_EQ(::write(got->get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(r.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_THAT(p.b->RecvFd().error().message(), ::testing::HasSubstr("no descriptor"));
  EXPECT_TRUE(base::Is(p.b->RecvFd().error(), base::ErrEOF));
}

// The bytes behind the handshake line belong to the request (send input,
// attach keystrokes): reading the line must leave them in the socket.
TEST(HandshakeTest, LeavesWhatFollowsTheLine) {
  Pair p;
  ASSERT_FALSE(p.a->Write("sbridge-1 send\nhello"));
  ASSERT_FALSE(p.a->CloseWrite());
  base::Result<Handshake> h = ReadHandshake(*p.b);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->kind, "send");
  char buf[16];
  base::Result<size_t> n = p.b->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
}

TEST(ResponseTest, Lines) {
  struct Case {
    std::string sent;
    std::string want;  // "" success, "!msg" a ResponseError with msg, else an error text
  } cases[] = {
      {"ok\n", ""},
      {"ok\r\n", ""},                                 // one carriage return dropped
      {"ok\r\r\n", "unexpected response \"ok\\r\""},  // only one
      {"err send failed\n", "!send failed"},
      {"err \n", "!"},
      {"err\n", "unexpected response \"err\""},
      {"OK\n", "unexpected response \"OK\""},
      {"err " + std::string(251, 'x') + "\n", "!" + std::string(251, 'x')},  // 255 bytes
      {std::string(256, 'x'), "line exceeds 256 bytes"},
      {"ok", "EOF"},  // the stream ended before the newline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 20));
    Pair p;
    ASSERT_FALSE(p.a->Write(c.sent));
    ASSERT_FALSE(p.a->CloseWrite());
    base::Error err = ReadResponse(*p.b);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err;
    } else if (c.want[0] == '!') {
      const ResponseError* re = base::As<ResponseError>(err);
      ASSERT_NE(re, nullptr) << err;
      EXPECT_EQ(re->msg, c.want.substr(1));
      EXPECT_EQ(err.message(), c.want.substr(1));
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(ResponseTest, EndOfStreamIsEOF) {
  Pair p;
  ASSERT_FALSE(p.a->CloseWrite());
  EXPECT_TRUE(base::Is(ReadResponse(*p.b), base::ErrEOF));
}

TEST(ResponseTest, WriteErrKeepsOneLine) {
  Pair p;
  ASSERT_FALSE(WriteErr(*p.a, "two\nwords"));
  ASSERT_FALSE(WriteOK(*p.a));
  ASSERT_FALSE(p.a->CloseWrite());
  char buf[64];
  std::string got;
  for (;;) {
    base::Result<size_t> n = p.b->Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "err two words\nok\n");
}

TEST(ConnTest, ReadDeadline) {
  Pair p;
  p.b->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(20));
  char b;
  base::Result<size_t> n = p.b->Read(&b, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), base::ErrIOTimeout)) << n.error();
}

TEST(ConnTest, PassedDeadlineFailsAtOnceEvenWithDataWaiting) {
  Pair p;
  ASSERT_FALSE(p.a->Write("x"));
  p.b->SetDeadline(base::Clock::now() - std::chrono::milliseconds(1));
  char b;
  base::Result<size_t> n = p.b->Read(&b, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), base::ErrIOTimeout));
  EXPECT_TRUE(base::Is(p.b->Write("y"), base::ErrIOTimeout));
}

TEST(ConnTest, ShutdownWakesABlockedRead) {
  Pair p;
  base::Error err;
  std::thread reader([&] {
    char b;
    base::Result<size_t> n = p.b->Read(&b, 1);
    err = n.ok() ? base::Error() : n.error();
  });
  p.b->Shutdown();
  reader.join();
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err;
}

// Without MSG_NOSIGNAL this write would kill the test process with SIGPIPE.
TEST(ConnTest, WriteToAGonePeerFails) {
  Pair p;
  p.a.reset();
  base::Error err = p.b->Write(std::string(1 << 16, 'x'));
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace tv::sbridge::proto
