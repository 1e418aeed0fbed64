// Who stays when there are too many connections or too many buffered
// bytes, and memory given back when connections close.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http/conn.h"
#include "api/http/server_testing.h"
#include "base/command.h"
#include "base/format.h"
#include "base/fs.h"

namespace tv::api::http {
namespace {

using namespace servertest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Bearer is a handler in the API's manner: "Authorization: Bearer good" is
// trusted; every other request is refused at once, on the network thread.
Handler Bearer() {
  auto good = [](const Request& r) { return r.header.Get("Authorization") == "Bearer good"; };
  auto fn = [good](ResponseWriter& w, Request& r) {
    if (!good(r)) {
      w.WriteHeader(401);
      (void)w.Write("unauthorized");
      return;
    }
    (void)w.Write(r.path);
  };
  auto classify = [good](const Request& r) {
    return Dispatch{.runs_inline = true, .lane = Lane::kQuick, .trusted = good(r)};
  };
  return Handler(fn, Handler::Classify(classify));
}

// Stalling answers with the path and the name of the network thread that
// ran it, inline, "/stall" only once held lets it go; "Authorization:
// Bearer good", or without one the cookie "tv=good", is trusted.
Handler Stalling(Held& held) {
  auto fn = [&held](ResponseWriter& w, Request& r) {
    if (r.path == "/stall") held.Enter();
    (void)w.Write(r.path + " " + ThreadName());
  };
  auto classify = [](const Request& r) {
    const bool trusted = r.header.Has("Authorization")
                             ? r.header.Get("Authorization") == "Bearer good"
                             : r.header.Get("Cookie") == "tv=good";
    return Dispatch{.runs_inline = true, .lane = Lane::kQuick, .trusted = trusted};
  };
  return Handler(fn, Handler::Classify(classify));
}

// At the cap, a connection that lingers after a refusal, waits after one,
// or has been part way through a head without the token for a while goes
// before one that sent nothing yet; a head part way that is young goes
// after it (its token may be in its next write); one whose head so far
// carries the token stays. Each row's connection comes last, the newest.
// (The silent one may go as soon as it is listed: the order is tested
// here, not its grace.)
TEST(AdmissionTest, PastTheCapLingeringAndTokenlessHeadsGoFirst) {
  const auto past_grace = std::chrono::milliseconds(700);
  struct Case {
    std::string sent;
    bool refused;  // the server answers what it sent with a refusal
    std::chrono::milliseconds wait;
    bool goes;  // the row's connection goes, else the silent one
    const char* why;
  } cases[] = {
      {"POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", true, {}, true,
       "lingering after refusing a body it never sent"},
      {Get("/no", "Authorization: Bearer bad\r\n"), true, {}, true,
       "refused, waiting for its next request"},
      {"GET /part HTTP/1.1\r\nHost: h\r\n", false, past_grace, true,
       "part way through a head for a while, no token so far"},
      {"GET /part HTTP/1.1\r\nAuthorization: Bearer bad\r\n", false, past_grace, true,
       "part way through a head for a while, a wrong token"},
      {"GET /part HTTP/1.1\r\nHost: h\r\n", false, {}, false,
       "a young head part way, after one that sent nothing"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    ServerOptions options;
    options.max_connections = 3;
    options.linger_time = std::chrono::hours(1);  // it lingers until it goes
    options.silent_grace = std::chrono::milliseconds(0);
    auto server = Start(Bearer(), options);
    Conn kept(server->port());
    ASSERT_TRUE(kept.Send("GET /kept HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer good\r\n"));
    Conn silent(server->port());
    Conn newest(server->port());
    ASSERT_TRUE(newest.Send(k.sent));
    if (k.refused) {
      ASSERT_THAT(newest.Answer(), StartsWith("HTTP/1.1 401 "));
    }
    ASSERT_TRUE(base::WaitUntil([&] { return server->waiting() == 3; }));
    std::this_thread::sleep_for(k.wait);

    Conn fresh(server->port());
    ASSERT_TRUE(fresh.Send(Get("/fresh", "Authorization: Bearer good\r\n")));
    EXPECT_THAT(fresh.Answer(), HasSubstr("\r\n\r\n/fresh"));
    Conn& gone = k.goes ? newest : silent;
    Conn& stays = k.goes ? silent : newest;
    EXPECT_TRUE(gone.Closed(kPatienceMs));
    EXPECT_FALSE(stays.Closed(0));
    ASSERT_TRUE(kept.Send("\r\n"));
    EXPECT_THAT(kept.Answer(), HasSubstr("\r\n\r\n/kept"));
  }
}

// At the cap the connection silent longest goes; one that connected a
// moment ago gets its moment to send (a token holder between its connect
// and its first write). Whatever the machine's pace, the older goes first.
TEST(AdmissionTest, PastTheCapTheLongestSilentGoesAndAYoungOneStays) {
  ServerOptions options;
  options.max_connections = 3;
  auto server = Start(Bearer(), options);
  Conn kept(server->port());
  ASSERT_TRUE(kept.Send("GET /kept HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer good\r\n"));
  Conn old(server->port());
  ASSERT_TRUE(base::WaitUntil([&] { return server->waiting() == 2; }));
  std::this_thread::sleep_for(2 * options.silent_grace);
  Conn young(server->port());
  ASSERT_TRUE(base::WaitUntil([&] { return server->waiting() == 3; }));

  Conn fresh(server->port());
  ASSERT_TRUE(fresh.Send(Get("/fresh", "Authorization: Bearer good\r\n")));
  EXPECT_THAT(fresh.Answer(), HasSubstr("\r\n\r\n/fresh"));
  EXPECT_TRUE(old.Closed(kPatienceMs));
  EXPECT_FALSE(young.Closed(0));
  ASSERT_TRUE(kept.Send("\r\n"));
  EXPECT_THAT(kept.Answer(), HasSubstr("\r\n\r\n/kept"));
}

// A token holder's idle connection does not go for room while a silent one
// is too young to: the newcomer waits for room instead, and comes in once
// there is some.
TEST(AdmissionTest, AYoungSilentConnectionKeepsATokenHoldersFromGoing) {
  ServerOptions options;
  options.max_connections = 2;
  options.silent_grace = std::chrono::hours(1);
  auto server = Start(Bearer(), options);
  Conn holder(server->port());
  ASSERT_TRUE(holder.Send(Get("/first", "Authorization: Bearer good\r\n")));
  ASSERT_THAT(holder.Answer(), HasSubstr("\r\n\r\n/first"));
  Conn young(server->port());
  ASSERT_TRUE(base::WaitUntil([&] { return server->waiting() == 2; }));

  Conn fresh(server->port());
  ASSERT_TRUE(fresh.Send(Get("/fresh", "Authorization: Bearer good\r\n")));
  EXPECT_FALSE(young.Closed(300));
  EXPECT_FALSE(holder.Closed(0));
  young.Close();  // room, from the client's side
  EXPECT_THAT(fresh.Answer(), HasSubstr("\r\n\r\n/fresh"));
  ASSERT_TRUE(holder.Send(Get("/again", "Authorization: Bearer good\r\n")));
  EXPECT_THAT(holder.Answer(), HasSubstr("\r\n\r\n/again"));
}

// What a client sent that no network thread has read yet ranks it as a
// token holder's only by credentials whose value the handler trusts, and
// only on whole lines: a wrong token or cookie ranks as none, and so does a
// right one cut short, whose value may yet go on.
TEST(AdmissionTest, OnlyRightCredentialsOnWholeLinesRankUnreadBytes) {
  static constexpr unsigned kOurs = 1000, kOther = 65534;
  auto classify = [](const Request& r) {
    const bool trusted = r.header.Has("Authorization")
                             ? r.header.Get("Authorization") == "Bearer good"
                             : r.header.Get("Cookie") == "tv=good" && r.PeerOwner() == kOurs;
    return Dispatch{.trusted = trusted};
  };
  const Handler handler([](ResponseWriter&, Request&) {}, Handler::Classify(classify));
  using internal::Unread;
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    std::string bytes;
    bool rest;  // the rest of a head part way, else a head to come
    std::optional<unsigned> owner;
    Unread want;
    const char* why;
  } cases[] = {
      {"Authorization: Bearer good\r\n", true, {}, Unread::kTrusted, "the token"},
      {"Authorization: Bearer bad\r\n", true, {}, Unread::kPart, "a wrong token"},
      {"X-A: 1\r\nCookie: tv=good\r\n", true, kOurs, Unread::kTrusted, "the owner's cookie"},
      {"Cookie: tv=bad\r\n", true, kOurs, Unread::kPart, "a wrong cookie"},
      {"Cookie: tv=good\r\n", true, kOther, Unread::kPart, "the cookie from another user"},
      {"Cookie: tv=good\r\n", true, {}, Unread::kPart, "the cookie, its owner not known yet"},
      {"Authorization: Bearer good", true, {}, Unread::kPart, "the token cut short"},
      {"X-A: 1\r\n\r\nAuthorization: Bearer good\r\n", true, {}, Unread::kPart,
       "the token past the head's end"},
      {head + "Authorization: Bearer good\r\n", false, {}, Unread::kTrusted,
       "part of a head with the token"},
      {head + "Authorization: Bearer bad\r\n", false, {}, Unread::kPart,
       "part of a head with a wrong token"},
      {head + "Authorization: Bearer good", false, {}, Unread::kPart,
       "part of a head, the token cut short"},
      {head + "Authorization: Bearer bad\r\n\r\n", false, {}, Unread::kUntrusted,
       "a whole head with a wrong token"},
      {head + "Cookie: tv=bad\r\n\r\n", false, kOurs, Unread::kUntrusted,
       "a whole head with a wrong cookie"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const internal::Describer describe = [&k](Request& r) {
      r.peer_owner = [owner = k.owner] { return owner; };
    };
    const Unread got = k.rest ? internal::RestSays(k.bytes, handler, describe)
                              : internal::UnreadSays(k.bytes, handler, describe);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(k.want));
  }
}

// A client whose request came with the token by the time it was taken in
// is served on the token holders' own network thread: with every other
// network thread held, as a flood holds them, it is still answered.
TEST(AdmissionTest, ATokenHolderIsServedWhileTheOtherNetworkThreadsAreHeld) {
  Held held;
  ServerOptions options;
  options.network_threads = 1;
  options.owner = ::geteuid() + 1;  // the clients are another user's, as a flood's
  auto bound = Server::Bind(base::Background(), "127.0.0.1", 0, options);
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  std::unique_ptr<Server> server = std::move(*bound);
  // Both wait in the backlog, their requests sent, until the server serves.
  Conn stall(server->port());
  ASSERT_TRUE(stall.Send(Get("/stall")));
  Conn holder(server->port());
  ASSERT_TRUE(holder.Send(Get("/t", "Authorization: Bearer good\r\n")));
  server->Serve(Stalling(held));
  ASSERT_TRUE(held.WaitInside(1));
  EXPECT_THAT(holder.Answer(), HasSubstr("\r\n\r\n/t api-net-trust"));
  EXPECT_TRUE(held.WaitInside(1)) << "answered only once the other was let go";
  held.Release();
  EXPECT_THAT(stall.Answer(), HasSubstr("\r\n\r\n/stall api-net"));
}

// Under a flood the network threads fall behind and what clients sent sits
// unread. At the cap, what a look at it finds decides: a head part way, or
// one whose token has come, stays while one that sent nothing goes; a
// whole head without the token, taken in and not run yet, goes first. Each
// row's connection waits beside a silent one while the only network
// thread is held.
TEST(AdmissionTest, UnreadBytesDecideWhoGoesWhileTheNetworkThreadsAreBehind) {
  const std::string part = "GET /part HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    std::string before;  // sent, and read, before the thread is held
    std::chrono::milliseconds settle;
    std::string unread;  // sent while it is held
    bool late;           // connects only while it is held: never run
    bool goes;           // the row's connection goes, else the silent one
    const char* why;
  } cases[] = {
      {"", {}, part, false, false, "a head part way, unread"},
      {part, std::chrono::milliseconds(700), "Authorization: Bearer good\r\n", false, false,
       "a head part way for a while, its token come and unread"},
      {part, std::chrono::milliseconds(700), "X-More: 1\r\n", false, true,
       "a head part way for a while, more without a token unread"},
      {part, std::chrono::milliseconds(700), "Authorization: Bearer bad\r\n", false, true,
       "a head part way for a while, a wrong token come and unread"},
      {part, std::chrono::milliseconds(700), "Cookie: tv=bad\r\n", false, true,
       "a head part way for a while, a wrong cookie come and unread"},
      {part, std::chrono::milliseconds(700), "Cookie: tv=good\r\n", false, false,
       "a head part way for a while, the cookie come and unread"},
      {"", {}, Get("/flood"), true, true, "a whole head without the token, not run yet"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Held held;
    ServerOptions options;
    options.network_threads = 1;
    options.max_connections = 3;
    options.silent_grace = std::chrono::milliseconds(0);  // the order is tested, not the grace
    auto server = Start(Stalling(held), options, /*check_inline=*/false);
    Conn silent(server->port());
    std::optional<Conn> row;
    if (!k.late) row.emplace(server->port());
    if (!k.before.empty()) {
      ASSERT_TRUE(row->Send(k.before));
    }
    // What it sent before is read, and it waits part way, from now on: its
    // time part way counts from here.
    ASSERT_TRUE(base::WaitUntil([&] {
      return server->waiting() == (k.late ? 1u : 2u) &&
             (k.before.empty() || server->untrusted_buffered() > 0);
    }));
    std::this_thread::sleep_for(k.settle);
    Conn stall(server->port());
    ASSERT_TRUE(stall.Send(Get("/stall")));
    ASSERT_TRUE(held.WaitInside(1));
    if (k.late) row.emplace(server->port());
    ASSERT_TRUE(row->Send(k.unread));

    // One past the cap: it waits while one goes for it, and that one
    // closes once the thread is let go. (Were the thread let go first, what
    // the row sent would be read, and judged the same.)
    Conn newest(server->port());
    ASSERT_TRUE(
        base::WaitUntil([&] { return server->connections() == 3 && server->waiting() == 1; }));
    held.Release();
    Conn& gone = k.goes ? *row : silent;
    Conn& stays = k.goes ? silent : *row;
    EXPECT_TRUE(gone.Closed(kPatienceMs));
    EXPECT_FALSE(stays.Closed(0));
  }
}

// Connections never hold more descriptors than the cap, however far behind
// the network threads are: past it a client waits to be taken in until a
// connection that waits has closed for it. With the one network thread
// held, a flood of refused heads stays out; once let go, a token holder
// comes in.
TEST(AdmissionTest, PastTheCapClientsWaitOutsideUntilADescriptorCloses) {
  Held held;
  ServerOptions options;
  options.network_threads = 1;
  options.max_connections = 4;
  auto server = Start(Stalling(held), options, /*check_inline=*/false);
  Conn stall(server->port());
  ASSERT_TRUE(stall.Send(Get("/stall")));
  ASSERT_TRUE(held.WaitInside(1));
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<Conn>(server->port()));
    ASSERT_TRUE(flood.back()->Send(Get("/flood")));
  }
  // Three come in beside the one held, and are chosen to go for the rest;
  // none of the rest comes in while they cannot close. Descriptors are what
  // the cap bounds: a connection whose descriptor has closed may still be
  // an object a moment longer.
  size_t most = 0;
  EXPECT_TRUE(base::WaitUntil([&] {
    most = std::max(most, server->descriptors());
    return server->descriptors() == 4 && server->waiting() == 0;
  }));
  EXPECT_LE(most, 4u);
  held.Release();

  Conn holder(server->port());
  ASSERT_TRUE(holder.Send(Get("/t", "Authorization: Bearer good\r\n")));
  EXPECT_THAT(holder.Answer(), HasSubstr("\r\n\r\n/t"));
  EXPECT_LE(server->descriptors(), 4u);
}

// Room is made a little below the cap, so that clients come in while the
// connections chosen for them close. Past that point a newcomer whose whole
// head came without the token is closed as it arrives, unanswered, before
// it holds anything; any other comes in, and one that waits goes for it.
TEST(AdmissionTest, NearTheCapATokenlessHeadIsClosedAsItArrives) {
  Held held;
  ServerOptions options;
  options.network_threads = 1;
  options.max_connections = 32;  // room from 30 on
  options.silent_grace = std::chrono::milliseconds(0);
  auto server = Start(Stalling(held), options, /*check_inline=*/false);
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < 29; ++i) silent.push_back(std::make_unique<Conn>(server->port()));
  ASSERT_TRUE(base::WaitUntil([&] { return server->waiting() == 29; }));
  Conn stall(server->port());
  ASSERT_TRUE(stall.Send(Get("/stall")));
  ASSERT_TRUE(held.WaitInside(1));
  // Two more come in, and two that wait are chosen to go for them; they
  // cannot close while the thread is held, so the cap is reached.
  for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<Conn>(server->port()));
  ASSERT_TRUE(
      base::WaitUntil([&] { return server->connections() == 32 && server->waiting() == 29; }));
  // Both wait outside with their heads sent, until the two have closed.
  Conn tokenless(server->port()), holder(server->port());
  ASSERT_TRUE(tokenless.Send(Get("/no")));
  ASSERT_TRUE(holder.Send(Get("/t", "Authorization: Bearer good\r\n")));
  held.Release();

  EXPECT_THAT(holder.Answer(), HasSubstr("\r\n\r\n/t"));
  EXPECT_TRUE(tokenless.Closed(kPatienceMs));
  EXPECT_EQ(tokenless.got(), "");
  EXPECT_FALSE(silent.back()->Closed(0));
}

// The bytes of connections that have not shown the token have a budget:
// past it the connection that has buffered longest goes. A head that
// carries the token counts against nothing.
TEST(AdmissionTest, UntrustedBytesPastTheirBudgetCloseTheLongestBuffering) {
  ServerOptions options;
  options.untrusted_buffer_budget = 100 << 10;
  auto server = Start(Bearer(), options);
  auto head = [](std::string_view credentials) {  // 41 KiB, and never ends
    return "GET /h HTTP/1.1\r\nHost: h\r\n" + std::string(credentials) + "X-Pad: " +
           std::string(40 << 10, 'p') + "\r\n";
  };
  const size_t size = head("").size();
  Conn first(server->port()), second(server->port()), trusted(server->port()),
      third(server->port());
  ASSERT_TRUE(first.Send(head("")));
  ASSERT_TRUE(base::WaitUntil([&] { return server->untrusted_buffered() == size; }));
  ASSERT_TRUE(second.Send(head("")));
  ASSERT_TRUE(base::WaitUntil([&] { return server->untrusted_buffered() == 2 * size; }));
  ASSERT_TRUE(trusted.Send(head("Authorization: Bearer good\r\n")));
  ASSERT_TRUE(third.Send(head("")));
  EXPECT_TRUE(first.Closed(kPatienceMs));
  // The trusted head was all read once it is answered; had it counted, the
  // second would have gone too.
  ASSERT_TRUE(trusted.Send("\r\n"));
  EXPECT_THAT(trusted.Answer(), HasSubstr("\r\n\r\n/h"));
  EXPECT_TRUE(base::WaitUntil([&] { return server->untrusted_buffered() == 2 * size; }))
      << server->untrusted_buffered();
  EXPECT_FALSE(second.Closed(0));
  EXPECT_FALSE(third.Closed(0));
}

// Connections that close without an answer call the trim hook too: memory
// that a flood of heads took comes back with no answered request.
TEST(AdmissionTest, ConnectionsThatCloseUnansweredCallTheTrimHook) {
  std::atomic<int> calls{0};
  ServerOptions options;
  options.on_request = [&calls] { ++calls; };
  auto server = Start(Echo, options);
  {
    Conn silent(server->port()), partial(server->port());
    ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nX-Pad: " + std::string(30000, 'p')));
    ASSERT_TRUE(base::WaitUntil([&] { return server->waiting() == 2; }));
  }
  EXPECT_TRUE(base::WaitUntil([&] { return server->connections() == 0 && calls.load() > 0; }));
}

// Flood keeps conns connections to 127.0.0.1:port open from sockets of the
// user nobody (a thread of its own acts as nobody), each sending head once
// connected and opened again whenever the server closes it.
class Flood {
 public:
  Flood(int port, int conns, std::string head) : head_(std::move(head)) {
    std::promise<unsigned> started;
    std::future<unsigned> uid = started.get_future();
    thread_ = std::thread([this, port, conns, started = std::move(started)]() mutable {
      if (passwd* nobody = ::getpwnam("nobody"); nobody != nullptr && ::geteuid() == 0) {
        ::setfsgid(nobody->pw_gid);
        ::setfsuid(nobody->pw_uid);
      }
      started.set_value(static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1))));
      Run(port, conns);
    });
    uid_ = uid.get();
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  unsigned uid() const { return uid_; }
  // reopened counts the connections the server ended.
  long reopened() const { return reopened_.load(); }

 private:
  void Run(int port, int conns) {
    struct Peer {
      int fd = -1;
      bool sent = false;
    };
    std::vector<Peer> peers(static_cast<size_t>(conns));
    auto open = [port](Peer& p) {
      p.sent = false;
      p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (p.fd >= 0) (void)::connect(p.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    };
    for (Peer& p : peers) open(p);
    std::vector<pollfd> fds(peers.size());
    while (!stop_) {
      for (size_t i = 0; i < peers.size(); ++i)
        fds[i] = {peers[i].fd, static_cast<short>(peers[i].sent ? POLLRDHUP : POLLOUT), 0};
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < peers.size(); ++i) {
        Peer& p = peers[i];
        bool gone = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || p.fd < 0;
        if (!gone && !p.sent && (fds[i].revents & POLLOUT) != 0) {
          gone = ::send(p.fd, head_.data(), head_.size(), MSG_NOSIGNAL) <= 0;
          p.sent = true;
        }
        if (gone) {
          if (p.fd >= 0) ::close(p.fd);
          open(p);
          ++reopened_;
        }
      }
    }
    for (Peer& p : peers)
      if (p.fd >= 0) ::close(p.fd);
  }

  const std::string head_;
  unsigned uid_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

// The owner's connections rank first, told by the user of the peer's
// socket, not by what they carry: under a flood of another user's
// tokenless requests, far past the cap, each page load of the owner's with
// no credentials yet (a first visit, or the first after a restart) is
// answered.
TEST(AdmissionTest, TheOwnersLoadsWithoutCredentialsGetThroughAnotherUsersFlood) {
  auto fn = [](ResponseWriter& w, Request& r) {
    if (r.path != "/" && r.header.Get("Authorization") != "Bearer good") {
      w.WriteHeader(401);
      (void)w.Write("unauthorized");
      return;
    }
    (void)w.Write("page");
  };
  auto classify = [](const Request& r) {
    return Dispatch{.runs_inline = true,
                    .lane = Lane::kQuick,
                    .trusted = r.header.Get("Authorization") == "Bearer good"};
  };
  ServerOptions options;
  options.owner = ::geteuid();
  options.max_connections = 64;
  auto server = Start(Handler(fn, Handler::Classify(classify)), options);
  Flood flood(server->port(), 1500, Get("/api/x"));
  if (flood.uid() == ::geteuid()) GTEST_SKIP() << "needs root and the user nobody";
  // The flood is turned away as it comes: the server is at its cap.
  ASSERT_TRUE(base::WaitUntil([&] { return flood.reopened() >= 3000; }, std::chrono::seconds(60)))
      << flood.reopened();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Conn owner(server->port());
    ASSERT_TRUE(owner.Send(Get("/", "Accept: text/html\r\n")));
    EXPECT_THAT(owner.Answer(), AllOf(StartsWith("HTTP/1.1 200 "), HasSubstr("\r\n\r\npage")));
  }
  EXPECT_LE(server->descriptors(), 64u);
}

// SoftFileLimit sets the soft descriptor limit for the test's length.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &was_), 0);
    rlimit lowered = was_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~SoftFileLimit() { (void)::setrlimit(RLIMIT_NOFILE, &was_); }

 private:
  rlimit was_{};
};

// Silent holds n connections to 127.0.0.1:port open from another process,
// which sends nothing on them, until it goes.
class Silent {
 public:
  Silent(int port, int n)
      : cmd_({"bash", "-c",
              base::Sprintf("ulimit -n %d; for i in $(seq %d); do exec {fd}<>/dev/tcp/127.0.0.1/%d "
                            "|| exit 1; done; echo ready; exec sleep 600",
                            n + 64, n, port)}) {
    cmd_.stdout_io = base::Stdio::Buffer(1 << 10);
    EXPECT_FALSE(cmd_.Start());
  }
  ~Silent() {
    (void)cmd_.Signal(SIGKILL);
    (void)cmd_.Wait(base::Background());
  }
  bool Ready() const { return cmd_.stdout_buffer() == "ready\n"; }

 private:
  base::Command cmd_;
};

// The cap follows the descriptor limit as it is now: lowered on a running
// server, the connections past the new cap go though no client comes in,
// and a flood after it stays under the new cap, with room left for the
// process's own files.
TEST(AdmissionTest, ALoweredDescriptorLimitLowersTheCap) {
  constexpr rlim_t kLimit = 1024;
  constexpr size_t kCap = kLimit - kReservedFiles;
  constexpr int kFlood = 900;  // past the cap the limit will give
  auto server = Start(Bearer());
  ASSERT_GT(kMaxConnections, static_cast<size_t>(kFlood));
  Silent before(server->port(), kFlood);
  ASSERT_TRUE(base::WaitUntil([&] { return before.Ready(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(base::WaitUntil([&] { return server->descriptors() == kFlood; }))
      << server->descriptors();

  SoftFileLimit limit(kLimit);
  EXPECT_TRUE(base::WaitUntil([&] { return server->descriptors() <= kCap; }))
      << server->descriptors();
  size_t most = 0;
  Silent after(server->port(), kFlood);
  ASSERT_TRUE(base::WaitUntil(
      [&] {
        most = std::max(most, server->descriptors());
        return after.Ready();
      },
      std::chrono::seconds(60)));
  EXPECT_LE(most, kCap);
  std::vector<base::UniqueFd> own;
  for (int i = 0; i < 100; ++i) {
    own.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(own.back()) << "file " << i << ": " << std::strerror(errno);
  }
  EXPECT_LE(server->descriptors(), kCap);
}

}  // namespace
}  // namespace tv::api::http
