// Event streams and host routes over a real listener (127.0.0.1, port 0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/http/server.h"
#include "api/internal.h"
#include "base/command.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "filedialog/filedialog.h"
#include "logging/logging.h"
#include "notify/notify.h"
#include "opener/opener.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace tv::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The server is started with this as its API token and every Client sends it as a bearer token, so
// each request passes on the Authorization header alone and no cookie or Sec-Fetch header is
// needed.
constexpr char kEventsToken[] = "7f3a0c1e9b2d4f6a8c0e1b3d5f7a9c1e";
// Each Fill waits at most this long for bytes; a longer wait counts as a hang, so Fill returns
// false and the caller's ReadHeader or Frame fails instead of blocking the test.
constexpr auto kPatience = std::chrono::seconds(20);  // a hang fails, it does not block

// rcvbuf is handed to DialLoopback as given; the slow-client test passes 4096 to get a small
// receive buffer that the server's writes fill quickly.
int Connect(int port, int rcvbuf = 0) { return base::DialLoopback(port, rcvbuf); }

// Client reads one answer as it comes: the header, then the chunked body
// frame by frame.
class Client {
 public:
  // The whole request is sent at once. Each extra header must end in CRLF because it is pasted
  // between Authorization and Connection. Content-Length is added only for a non-empty body, so an
  // empty POST goes without one. The send result is ignored; a failed send shows up later as
  // ReadHeader returning false.
  Client(int port, const std::string& target, const std::string& extra = "", int rcvbuf = 0,
         const std::string& method = "GET", const std::string& body = "") {
    fd_ = Connect(port, rcvbuf);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\nAuthorization: Bearer " + kEventsToken + "\r\n" +
                      extra;
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "Connection: close\r\n\r\n" + body;
    (void)send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // Header reads up to the end of the header; false on a hang or a close.
  bool ReadHeader() {
    // Bytes past the blank line already belong to the body; they stay in raw_ for Decode.
    while (raw_.find("\r\n\r\n") == std::string::npos)
      if (!Fill()) return false;
    size_t end = raw_.find("\r\n\r\n");
    head_ = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    // chunked_ has to be known before the first Decode, or the chunk-size lines would be copied
    // into the body as data.
    chunked_ = HeaderValue("Transfer-Encoding") == "chunked";
    return true;
  }
  // The status digits sit at offsets 9 to 11 of the status line: in "HTTP/1.1 200 OK", substr(9,
  // 3) is "200". A head of 12 bytes or fewer gives 0.
  int Status() const { return head_.size() > 12 ? std::stoi(head_.substr(9, 3)) : 0; }
  // A line matches only when its colon falls exactly at name.size(), so a longer header that
  // starts with the name is not taken. The name is compared without regard to case, and leading
  // spaces are cut from the value; an absent header gives "".
  std::string HeaderValue(std::string_view name) const {
    std::istringstream in(head_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size() &&
          strncasecmp(line.data(), name.data(), name.size()) == 0)
        return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return "";
  }
  // Frame is the next "...\n\n" frame; "" when the stream ended or hung.
  std::string Frame() {
    // Decode runs first, so a frame that is already buffered is returned without another read. A
    // frame is everything up to and including the first blank line.
    for (;;) {
      Decode();
      size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string frame = body_.substr(0, end + 2);
        body_.erase(0, end + 2);
        return frame;
      }
      // An ended body with no complete frame left, a close, or a hang all give "".
      if (ended_ || !Fill()) return "";
    }
  }
  // Rest reads until the server closes; true when the body ended properly.
  bool ReadToEnd() {
    while (!ended_ && Fill()) Decode();
    // This pass decodes bytes already in raw_ that no loop pass reached, such as body bytes that
    // came in with the header when the first Fill failed.
    Decode();
    // For a chunked body, ended_ is set only by the zero-length last chunk. For any other body it
    // is set by the server's close. A hang leaves it false.
    return ended_;
  }
  // The result includes frames that Frame has not yet taken.
  std::string Body() {
    ReadToEnd();
    return body_;
  }

 private:
  // A time-out or a poll error returns false and leaves the flags as they are. A close or a recv
  // error ends a plain body, but a chunked body is not counted as ended unless its zero chunk
  // came.
  bool Fill() {
    char buf[65536];
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0)
      return false;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      if (!chunked_) ended_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // A chunk is a hex size, CRLF, the data, then CRLF, and nothing is taken until all of it has
  // arrived. For example, with "5\r\nhello\r\n" eol is 1 and n is 5, so 1+2+5+2 = 10 bytes are
  // needed; "hello" is appended and the 10 bytes are erased. The zero chunk and anything after it
  // are left in raw_.
  void Decode() {
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      size_t n = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + n + 2) return;
      if (n == 0) {
        ended_ = true;
        return;
      }
      body_.append(raw_, eol + 2, n);
      raw_.erase(0, eol + 2 + n + 2);
    }
  }

  // fd_ stays -1 until Connect returns, so the destructor closes only a real socket.
  int fd_ = -1;
  // raw_ holds received bytes not yet decoded, head_ holds the header without its blank line, and
  // body_ holds decoded body bytes that Frame has not yet handed out.
  std::string raw_, head_, body_;
  bool chunked_ = false, ended_ = false, closed_ = false;
};

// FakeOpener records what it opened and can fail.
class FakeOpener final : public opener::Opener {
 public:
  // Every path is recorded, even when err is returned, so a test sees both the URLs that reached
  // the opener and the ones that did not.
  base::Error Open(const base::Context&, std::string_view path) override {
    opened.emplace_back(path);
    return err;
  }
  std::vector<std::string> opened;
  base::Error err;
};

class StreamTest : public ::testing::Test {
 protected:
  // Each test starts from a store with one project, added through a ProbeSaver. AddProject fills
  // p.id, which Rename then uses. The global log handler is cleared here and again in TearDown so
  // that no handler carries over from one test to the next.
  void SetUp() override {
    logging::SetHandler(nullptr);
    domain::Project p;
    p.name = "release-tools";
    p.path = "/src/release-tools";
    store_ = store::New({}, std::make_shared<store::testing::ProbeSaver>());
    ASSERT_FALSE(store_->AddProject(p));
    project_id_ = p.id;
    hub_ = notify::NewHub();
  }
  // Port 0 lets the system pick a free port. adjust runs after the defaults, so a test can replace
  // any dependency or the 30-second heartbeat, which is long enough that no heartbeat falls
  // between the frames most tests expect.
  void Start(std::function<void(Deps&)> adjust = nullptr) {
    base::Result<std::unique_ptr<http::Server>> server =
        http::Server::Bind(base::Background(), "127.0.0.1", 0);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    Deps deps;
    deps.version = "test";
    deps.listen_addr = server_->addr();
    deps.api_token = kEventsToken;
    deps.store = store_;
    deps.notifications = hub_;
    deps.logs = log_hub_;
    deps.heartbeat = std::chrono::seconds(30);
    if (adjust) adjust(deps);
    server_->Serve(Handler(deps));
  }
  void TearDown() override {
    // The server goes before the log handler is cleared; streams on /api/logs read from log_hub_.
    server_.reset();
    logging::SetHandler(nullptr);
  }
  int port() const { return server_->port(); }
  void Rename(const std::string& name) { ASSERT_FALSE(store_->RenameProject(project_id_, name)); }
  // The expected frame is built with the same EventFrame the server uses, so comparisons hold byte
  // for byte.
  std::string StateFrame() { return EventFrame(store_->Snapshot()); }

  std::shared_ptr<store::Store> store_;
  std::string project_id_;
  std::shared_ptr<notify::Hub> hub_;
  logging::Hub log_hub_ = logging::NewHub();
  std::unique_ptr<http::Server> server_;
};

// AddProject and the two renames are three store events, so the snapshot carries id 3.
TEST_F(StreamTest, EventsBeginWithTheSnapshotAndFollowTheStore) {
  Rename("one");
  Rename("two");
  Start();
  Client c(port(), "/api/events");
  ASSERT_TRUE(c.ReadHeader());
  EXPECT_EQ(c.Status(), 200);
  EXPECT_EQ(c.HeaderValue("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.HeaderValue("Cache-Control"), "no-store");
  std::string first = c.Frame();
  EXPECT_EQ(first, StateFrame());
  EXPECT_THAT(first, HasSubstr("event: state\nid: 3\ndata: {\"projects\":[{"));
  // The subscription may also carry the change the snapshot already holds:
  // the first live frame is the one after it.
  Rename("three");
  std::string next = c.Frame();
  // The stream subscribes before it takes the snapshot, so its queue may hold the change the
  // snapshot already contains. That event has the same id and data as the snapshot, so
  // SharedFrames returns the same frame, which this line skips.
  if (next == first) next = c.Frame();
  EXPECT_EQ(next, StateFrame());
  // One add and three renames make id 4.
  EXPECT_THAT(next, HasSubstr("\nid: 4\n"));

  notify::Notification n;
  n.id = "ntf-1";
  n.kind = "waiting";
  n.title = "Fix <docs> is waiting for input";
  hub_->Publish(n);
  std::string note = c.Frame();
  EXPECT_EQ(note, "event: notification\ndata: " + base::DumpJson(notify::ToJson(n)) + "\n\n");
  // NotificationFrame writes no id line, unlike state and log frames.
  EXPECT_THAT(note, Not(HasSubstr("id: ")));
}

// A 3-second heartbeat: one arrives after the snapshot because nothing else is sent, then 30
// renames 250 ms apart span 7.5 s, more than two periods.
TEST_F(StreamTest, HeartbeatAfterTheQuietPeriodPushedBackByFrames) {
  Start([](Deps& d) { d.heartbeat = std::chrono::seconds(3); });
  Client c(port(), "/api/events");
  ASSERT_TRUE(c.ReadHeader());
  ASSERT_THAT(c.Frame(), HasSubstr("event: state\n"));
  EXPECT_EQ(c.Frame(), "event: heartbeat\ndata: {}\n\n");
  // State frames every 250 ms for 7.5 s, more than two periods: each pushes
  // the heartbeat back a full period, so none comes between them. A period
  // is twelve steps, room for a step a busy machine holds up.
  for (int i = 0; i < 30; ++i) {
    Rename("name " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // All 30 frames must be state frames in a row; a heartbeat among them would fail the assertion
  // for that frame.
  for (int i = 0; i < 30; ++i) {
    std::string frame = c.Frame();
    ASSERT_THAT(frame, HasSubstr("event: state\n")) << "frame " << i;
  }
  EXPECT_EQ(c.Frame(), "event: heartbeat\ndata: {}\n\n");
}

TEST_F(StreamTest, AClientThatNeverReadsIsDroppedAndReconnectsToAFreshSnapshot) {
  Start();
  // A 4096-byte receive buffer fills after a few frames, so the server's writes stall once the
  // client stops reading.
  Client slow(port(), "/api/events", "", 4096);
  ASSERT_TRUE(slow.ReadHeader());
  ASSERT_FALSE(slow.Frame().empty());
  // Big frames fill the socket buffers, the stream blocks in its write, and
  // the store's queue of 16 overflows: the store drops the subscriber.
  std::string big(200000, 'x');
  // 120 renames of about 200 000 bytes each; the client reads nothing until all have been made.
  for (int i = 0; i < 120; ++i) Rename(big + std::to_string(i));
  int frames = 0;
  for (std::string f = slow.Frame(); !f.empty(); f = slow.Frame()) ++frames;
  // The stream ends with its last chunk, or, when the renames outlast the
  // write time-out (a loaded machine, a sanitizer), the connection closes
  // before it: either way the server let the client go.
  slow.ReadToEnd();
  EXPECT_TRUE(base::WaitUntil([&] { return server_->connections() == 0; }))
      << "the stream still holds its connection";
  // Fewer than 120 frames arrived, so the changes were dropped, not queued without bound.
  EXPECT_LT(frames, 120);

  Client again(port(), "/api/events");
  ASSERT_TRUE(again.ReadHeader());
  std::string first = again.Frame();
  EXPECT_EQ(first, StateFrame());
  // One add plus 120 renames give id 121: the new stream starts from the full current state, not
  // from what the dropped one missed.
  EXPECT_THAT(first, HasSubstr("\nid: 121\n"));
}

TEST_F(StreamTest, ShutdownEndsOpenStreams) {
  Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    // The third client takes /api/logs, so both stream kinds are open when the server shuts down.
    clients.push_back(std::make_unique<Client>(port(), i == 2 ? "/api/logs" : "/api/events"));
    ASSERT_TRUE(clients.back()->ReadHeader());
    ASSERT_FALSE(clients.back()->Frame().empty());
  }
  // A false error means Shutdown finished within five seconds.
  EXPECT_FALSE(server_->Shutdown(std::chrono::seconds(5)));
  // Each stream must end with its zero chunk, not just lose its connection.
  for (auto& c : clients) EXPECT_TRUE(c->ReadToEnd());
}

TEST_F(StreamTest, LogsFollowTheLiveLevel) {
  // Both the console handler and the fanout follow this one level object, so setting it later
  // changes what reaches the hub.
  auto level = logging::NewLevel(logging::LevelInfo);
  auto console = std::make_shared<logging::ConsoleHandler>(
      [](std::string_view) { return base::Error(); }, level);
  logging::SetHandler(std::make_shared<logging::FanoutHandler>(console, log_hub_));
  Start();
  Client c(port(), "/api/logs");
  ASSERT_TRUE(c.ReadHeader());
  EXPECT_EQ(c.HeaderValue("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.Frame(), "event: heartbeat\ndata: {}\n\n");
  // At info level this verbose record is dropped, so the next frame must be "first".
  logging::Verbose("hidden detail");
  logging::Info("first", {{"k", "v"}});
  std::string frame = c.Frame();
  EXPECT_THAT(frame, HasSubstr("event: log\nid: "));
  EXPECT_THAT(frame, HasSubstr(R"("level":"info","msg":"first","attrs":{"k":"v"}})"));
  // After the level change, a verbose record reaches the stream without a reconnect.
  level->Set(logging::LevelVerbose);
  logging::Verbose("now shown");
  EXPECT_THAT(c.Frame(), HasSubstr(R"("level":"verbose","msg":"now shown")"));
}

TEST_F(StreamTest, LogsWithoutAHubAnswer503) {
  // With no log hub, LogsHandler answers 503 before any stream starts.
  Start([](Deps& d) { d.logs.reset(); });
  Client c(port(), "/api/logs");
  ASSERT_TRUE(c.ReadHeader());
  EXPECT_EQ(c.Status(), 503);
  EXPECT_EQ(c.Body(), "{\"error\":\"log streaming is not available\"}\n");
}

// A client that offers gzip still gets an unencoded stream, so each frame can be read as soon as
// it is written; the 200 ms heartbeat must come through readable.
TEST_F(StreamTest, FramesComeAtOnceToAClientThatAcceptsGzip) {
  Start([](Deps& d) { d.heartbeat = std::chrono::milliseconds(200); });
  Client c(port(), "/api/events", "Accept-Encoding: gzip, deflate, br\r\n");
  ASSERT_TRUE(c.ReadHeader());
  EXPECT_EQ(c.HeaderValue("Content-Encoding"), "");
  EXPECT_THAT(c.Frame(), HasSubstr("event: state\n"));
  EXPECT_EQ(c.Frame(), "event: heartbeat\ndata: {}\n\n");
}

TEST_F(StreamTest, CurlCompressedShowsFramesAsTheyCome) {
  // The test is skipped on hosts without curl on PATH.
  if (!base::LookPath("curl").ok()) GTEST_SKIP() << "no curl";
  Start([](Deps& d) { d.heartbeat = std::chrono::milliseconds(300); });
  // -N turns off curl's output buffering and --compressed makes it offer compression. With a 300
  // ms heartbeat, the 2-second limit leaves room for several heartbeats.
  base::Command curl({"curl", "-sS", "-N", "--compressed", "--max-time", "2", "-H",
                      std::string("Authorization: Bearer ") + kEventsToken,
                      "http://127.0.0.1:" + std::to_string(port()) + "/api/events"});
  base::Result<std::string> out = curl.Output(base::Background());
  // curl ends the stream itself (exit 28, time-out); what it showed counts.
  std::string text = out.ok() ? *out : "";
  if (!out.ok()) {
    // A time-out makes Output fail, so the text comes from what curl had already written to
    // stdout.
    const auto* exited = base::As<base::ExitError>(out.error());
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->exit_code, 28);
    text = curl.stdout_buffer();
  }
  // Only AddProject has run, so the snapshot id is 1.
  EXPECT_THAT(text, HasSubstr("event: state\nid: 1\n"));
  EXPECT_THAT(text, HasSubstr("event: heartbeat\ndata: {}\n\n"));
}

// Host routes.

class HostTest : public StreamTest {
 protected:
  // Client is returned as a prvalue, so no copy is made; a copy would share fd_ and close it
  // twice.
  Client Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Client(port(), target, "", 0, method, body);
  }
  std::pair<int, nlohmann::json> JsonOf(const std::string& method, const std::string& target,
                                        const std::string& body = "") {
    Client c = Do(method, target, body);
    // No header gives status 0 and a null body.
    if (!c.ReadHeader()) return {0, nullptr};
    // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
    // throwing.
    return {c.Status(), nlohmann::json::parse(c.Body(), nullptr, false)};
  }
};

std::vector<std::string> Names(const nlohmann::json& answer) {
  std::vector<std::string> names;
  for (const auto& e : answer["entries"]) names.push_back(e["name"]);
  return names;
}

// In the expected lists, ".hidden" shows only for showHidden=true exactly, since "TRUE" leaves it
// out. Files and links to files are left out, and so is the broken link, while the link to a
// directory is kept. Names sort byte-wise, so "A" comes before "b", and /api/browse with no path
// lists HOME.
TEST_F(HostTest, BrowseTable) {
  base::TempDir home;
  namespace fs = std::filesystem;
  fs::path root = home.path();
  for (const char* d : {"b", "A", "c", ".hidden"}) fs::create_directory(root / d);
  std::ofstream(root / "file.txt") << "x";
  fs::create_directory_symlink(root / "c", root / "to-c");
  fs::create_symlink(root / "file.txt", root / "to-file");
  fs::create_symlink(root / "gone", root / "broken");
  base::ScopedEnv env("HOME", root.string());
  Start();
  std::string q = "/api/browse?path=" + http::QueryEscape(root.string());
  struct Case {
    std::string target;
    int status;
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {"/api/browse", 200, {"A", "b", "c", "to-c"}, ""},
      {q, 200, {"A", "b", "c", "to-c"}, ""},
      {q + "&showHidden=TRUE", 200, {"A", "b", "c", "to-c"}, ""},
      {q + "&showHidden=true", 200, {".hidden", "A", "b", "c", "to-c"}, ""},
      {"/api/browse?path=relative/dir", 400, {}, "path must be absolute (got \"relative/dir\")"},
      {q + "%2Fnothing", 400, {}, "path does not exist"},
      {q + "%2Ffile.txt", 400, {}, "path is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [status, answer] = JsonOf("GET", c.target);
    EXPECT_EQ(status, c.status);
    if (status == 200) {
      EXPECT_EQ(Names(answer), c.names);
      EXPECT_EQ(answer["path"], root.string());
      EXPECT_EQ(answer["parent"], root.parent_path().string());
      EXPECT_EQ(answer["entries"][0]["path"], (root / c.names[0]).string());
      EXPECT_EQ(answer["entries"][0]["isDir"], true);
      EXPECT_FALSE(answer.contains("truncated"));
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
  }
  auto [status, top] = JsonOf("GET", "/api/browse?path=%2F");
  EXPECT_EQ(status, 200);
  // The root has no parent, which the answer gives as "".
  EXPECT_EQ(top["parent"], "");
  EXPECT_EQ(top["path"], "/");
}

TEST_F(HostTest, BrowseListsTheFirstTenThousandFoldersInNameOrder) {
  base::TempDir dir;
  // Numbered so that name order is number order; the file system lists
  // them in an order of its own.
  auto numbered = [](size_t i) {
    // Names are padded to five digits, for example 42 becomes "d00042", so byte order and number
    // order agree.
    std::string digits = std::to_string(i);
    return "d" + std::string(5 - digits.size(), '0') + digits;
  };
  // One directory more than kMaxBrowseEntries, so exactly one has to be cut.
  for (size_t i = 0; i <= kMaxBrowseEntries; ++i)
    std::filesystem::create_directory(dir.path() / numbered(i));
  Start();
  auto [status, answer] =
      JsonOf("GET", "/api/browse?path=" + http::QueryEscape(dir.path().string()));
  EXPECT_EQ(status, 200);
  ASSERT_EQ(answer["entries"].size(), kMaxBrowseEntries);
  EXPECT_EQ(answer["truncated"], true);
  std::vector<std::string> names = Names(answer);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "d00000");
  // The cut keeps the smallest names, so the last one kept is number kMaxBrowseEntries - 1.
  EXPECT_EQ(names.back(), numbered(kMaxBrowseEntries - 1)) << "only the last is cut";
}

TEST_F(HostTest, OpenURLTable) {
  auto opener = std::make_shared<FakeOpener>();
  Start([&](Deps& d) { d.opener = opener; });
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"url":"HTTPS://example.com/a?b#c"})", 200, ""},
      {R"({"url":"http://[::1]:8080/"})", 200, ""},
      {R"({"url":""})", 400, "a url is required"},
      {R"({})", 400, "a url is required"},
      {R"({"url":"mailto:someone@example.com"})", 400, "only http and https URLs can be opened"},
      {R"({"url":"file:///etc/passwd"})", 400, "only http and https URLs can be opened"},
      {R"({"url":"http:///path"})", 400, "url must name a host"},
      {R"({"url":"http:opaque"})", 400, "url must name a host"},
      {R"({"url":"http://exa mple.com/\u0001"})", 400, "url is not a valid URL"},
      {R"({"url":"http://example.com/%zz"})", 400, "url is not a valid URL"},
      {R"({"url":5})", 400, "invalid JSON body"},
      {"not json", 400, "invalid JSON body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [status, answer] = JsonOf("POST", "/api/open-url", c.body);
    EXPECT_EQ(status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer, nlohmann::json::parse(R"({"opened":true})"));
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
  }
  // Only the two accepted URLs reached the opener, exactly as sent, so the upper-case scheme is
  // kept.
  EXPECT_THAT(opener->opened, ElementsAre("HTTPS://example.com/a?b#c", "http://[::1]:8080/"));
  // An opener failure comes back as 409, carrying the opener's own message.
  opener->err = base::Error::New("no desktop opener (xdg-open) on this host: not found");
  auto [status, answer] = JsonOf("POST", "/api/open-url", R"({"url":"http://example.com"})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["error"], "no desktop opener (xdg-open) on this host: not found");
}

TEST_F(HostTest, HostOnlyRoutesRefuseAPublicBind) {
  auto opener = std::make_shared<FakeOpener>();
  Start([&](Deps& d) {
    d.opener = opener;
    d.file_dialog = std::make_shared<filedialog::OSChooser>();
    // With a public bind, both host-only routes must answer 409 before they call the opener or the
    // chooser.
    d.public_bind = true;
  });
  struct Case {
    std::string target, body, error;
  } cases[] = {
      {"/api/open-url", R"({"url":"http://example.com"})",
       "opening a URL is only available to a client on the daemon's own host"},
      {"/api/browse/native", "",
       "the native folder chooser is only available to a client on the daemon's own host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [status, answer] = JsonOf("POST", c.target, c.body);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(answer["error"], c.error);
  }
  EXPECT_TRUE(opener->opened.empty());
}

// Stub dialog programs: each records its arguments and answers as told.
void Stub(const std::filesystem::path& dir, const std::string& name, const std::string& script) {
  // Only shell built-ins: PATH holds nothing but the stubs.
  std::ofstream(dir / name) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/" + name +
                                   ".args\"\n" + script;
  chmod((dir / name).c_str(), 0755);
}

TEST_F(HostTest, NativeChooserWithStubDialogs) {
  base::TempDir bin, start;
  Start([](Deps& d) { d.file_dialog = std::make_shared<filedialog::OSChooser>(); });
  // PATH is set after Start and holds only the stub directory, so the chooser can find nothing but
  // the stubs of the current case.
  base::ScopedEnv path("PATH", bin.path().string());
  std::string start_dir = start.path().string();
  struct Case {
    std::string zenity, kdialog;  // "" when absent
    std::string body;
    int status;
    std::string answer;
    std::string args_file, args_hold;
  } cases[] = {
      {"echo /picked/by/zenity", "", R"({"path":")" + start_dir + R"("})", 200,
       R"({"path":"/picked/by/zenity"})", "zenity.args", "--filename=" + start_dir + "/"},
      {"", "echo /picked/by/kdialog", R"({"path":"/does/not/exist"})", 200,
       R"({"path":"/picked/by/kdialog"})", "kdialog.args", "--getexistingdirectory"},
      {"exit 1", "", "", 200, R"({"cancelled":true})", "zenity.args", "--directory"},
      {"", "", "", 501, R"({"error":"no native folder chooser on this host"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The stubs of the previous case are removed, so each case sees only its own programs.
    for (const auto& e : std::filesystem::directory_iterator(bin.path()))
      std::filesystem::remove(e.path());
    if (!c.zenity.empty()) Stub(bin.path(), "zenity", c.zenity + "\n");
    if (!c.kdialog.empty()) Stub(bin.path(), "kdialog", c.kdialog + "\n");
    auto [status, answer] = JsonOf("POST", "/api/browse/native", c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(answer, nlohmann::json::parse(c.answer));
    if (!c.args_file.empty()) {
      std::ifstream in(bin.path() / c.args_file);
      std::string args((std::istreambuf_iterator<char>(in)), {});
      EXPECT_THAT(args, HasSubstr(c.args_hold + "\n"));
      // A start path that does not exist must not reach the dialog program at all.
      if (c.body.find("does/not/exist") != std::string::npos) {
        EXPECT_THAT(args, Not(HasSubstr("does/not/exist")));
      }
    }
  }
}

// A chooser that stays open until released.
class HeldChooser final : public filedialog::Chooser {
 public:
  // Each call counts itself, wakes WaitOpen, then blocks until Release or until ctx ends; either
  // way it answers "/picked".
  base::Result<std::string> ChooseDirectory(const base::Context& ctx, std::string_view) override {
    std::unique_lock lock(mu_);
    ++open_;
    cv_.notify_all();
    (void)ctx.Wait(cv_, lock, [this] { return released_; });
    return std::string("/picked");
  }
  bool WaitOpen() {
    std::unique_lock lock(mu_);
    // The wait gives up after 20 seconds, so a chooser that never opens fails the test instead of
    // hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int open() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int open_ = 0;
  bool released_ = false;
};

// One chooser is open at a time: another request is refused at once, not
// queued behind a dialog; once the first is answered, a new one opens.
TEST_F(HostTest, ASecondChooserIsRefusedWhileOneIsOpen) {
  auto chooser = std::make_shared<HeldChooser>();
  Start([&](Deps& d) { d.file_dialog = chooser; });
  std::pair<int, nlohmann::json> first;
  // The first request runs on its own thread because it blocks inside the chooser.
  std::thread t([&] { first = JsonOf("POST", "/api/browse/native", "{}"); });
  ASSERT_TRUE(chooser->WaitOpen());
  auto [status, answer] = JsonOf("POST", "/api/browse/native", "{}");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["error"], kChooserAlreadyOpen);
  // The refused request never reached the chooser, so only one open is counted.
  EXPECT_EQ(chooser->open(), 1);
  chooser->Release();
  t.join();
  EXPECT_EQ(first.first, 200);
  EXPECT_EQ(first.second["path"], "/picked");
  // released_ stays true, so this third open returns at once; the count of 2 shows the slot was
  // freed.
  auto [again, picked] = JsonOf("POST", "/api/browse/native", "{}");
  EXPECT_EQ(again, 200);
  EXPECT_EQ(chooser->open(), 2);
}

// With none of these dependencies set, each route answers its own status, while the
// terminal-emulator list still answers 200.
TEST_F(HostTest, MissingDependenciesAnswerTheirStatus) {
  Start();
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/browse/native", 501, "native folder chooser is unavailable"},
      {"POST", "/api/open-url", 503, "opening URLs is unavailable"},
      {"POST", "/api/notifications/test", 503, "notifications are unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [status, answer] = JsonOf(c.method, c.target, "{}");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(answer["error"], c.error);
  }
  auto [status, list] = JsonOf("GET", "/api/terminal-emulators");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(list.contains("automatic"));
  EXPECT_TRUE(list["emulators"].is_array());
}

class RecordingDelivery final : public notify::Delivery {
 public:
  void Deliver(const base::Context& ctx, const notify::Notification& n) override {
    got.push_back(n);
    // This records whether the context had already ended when the delivery ran.
    ctx_done.push_back(ctx.Done());
  }
  std::vector<notify::Notification> got;
  std::vector<bool> ctx_done;
};

TEST_F(HostTest, NotificationTestTable) {
  auto native = std::make_shared<RecordingDelivery>();
  auto tester = std::make_shared<notify::Tester>(hub_, native, [] {
    // The configured style is "both", which an empty body and an empty style fall back to.
    return notify::Config{"both", "default", {}, base::Duration(0)};
  });
  notify::Hub::Subscription sub = hub_->Subscribe();
  Start([&](Deps& d) { d.notify_tester = tester; });
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"", 200, R"({"style":"both","channels":["in-app","native"]})"},
      {R"({"style":""})", 200, R"({"style":"both","channels":["in-app","native"]})"},
      {R"({"style":"native"})", 200, R"({"style":"native","channels":["native"]})"},
      {R"({"style":"none"})", 200, R"({"style":"none","channels":[]})"},
      {R"({"style":"Both"})", 400,
       R"({"error":"style must be \"none\", \"in-app\", \"native\", or \"both\""})"},
      {R"({"style":1})", 400, R"({"error":"invalid JSON body"})"},
      {"[", 400, R"({"error":"invalid JSON body"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [status, answer] = JsonOf("POST", "/api/notifications/test", c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(answer, nlohmann::json::parse(c.answer));
  }
  // Three native deliveries: the two "both" cases and the "native" case. "none" and the rejected
  // bodies deliver nothing.
  ASSERT_EQ(native->got.size(), 3u);
  EXPECT_EQ(native->got[0].id, "ntf-test-1");
  EXPECT_EQ(native->got[2].id, "ntf-test-3");
  // The in-app subscription was taken before Start, so it got the first test notification.
  EXPECT_EQ(sub.notifications->TryPop()->id, "ntf-test-1");
  sub.cancel();
}

}  // namespace
}  // namespace tv::api
