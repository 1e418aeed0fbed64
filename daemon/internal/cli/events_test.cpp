/*
 * Tests the events command at three levels: EmitEvent's output rules through a table of rows, the
 * whole command against a ScriptServer that answers one request with a fixed server-sent-event
 * body, and CompactJSON's handling of white space and of text that is not one JSON value. The
 * command tests go through Call, which gives the exit code and the text written to standard output
 * and standard error. Each command test sets up a HomeDir first. The last ErrorAnswerAndMisuse
 * call, made without -addr, shows it is the data directory the command discovers a daemon in.
 */
#include "cli/events.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/testing_for_test.h"

namespace tv::cli {
namespace {

using testing::Call;
using testing::HomeDir;
using testing::ScriptServer;

// Each row fixes one rule of EmitEvent; the row's name goes into SCOPED_TRACE so a failing row
// says which rule broke.
TEST(EmitEventTest, Lines) {
  struct Case {
    std::string name;  // the fault each row would show
    std::string event, id;
    std::vector<std::string> data;
    bool heartbeats;
    std::string want;
  };
  const Case cases[] = {
      {"state with id, JSON compacted", "state", "7", {"{ \"a\": [1, 2.50],", "  \"b\": \"x y\" }"}, false,
       "{\"event\":\"state\",\"id\":\"7\",\"data\":{\"a\":[1,2.50],\"b\":\"x y\"}}\n"},
      {"words become a JSON string", "note", "", {"hello", "world"}, false,
       "{\"event\":\"note\",\"data\":\"hello\\nworld\"}\n"},
      {"unnamed data is a message", "", "", {"1"}, false, "{\"event\":\"message\",\"data\":1}\n"},
      {"unnamed without data is nothing", "", "3", {}, false, ""},
      {"heartbeat hidden", "heartbeat", "", {"{}"}, false, ""},
      {"heartbeat shown", "heartbeat", "", {"{}"}, true, "{\"event\":\"heartbeat\",\"data\":{}}\n"},
      {"a name without data has an empty string", "ping", "", {}, false,
       "{\"event\":\"ping\",\"data\":\"\"}\n"},
      {"html and separators escaped everywhere", "a<b", "1&2", {"{\"t\":\"<i>&\u2028\"}"}, false,
       "{\"event\":\"a\\u003cb\",\"id\":\"1\\u00262\",\"data\":{\"t\":\"\\u003ci\\u003e\\u0026\\u2028\"}}\n"},
      {"escaped in text data too", "x", "", {"<\u2029>"}, false,
       "{\"event\":\"x\",\"data\":\"\\u003c\\u2029\\u003e\"}\n"},
      {"bad UTF-8 in text data", "x", "", {"a\xff"}, false, "{\"event\":\"x\",\"data\":\"a\\ufffd\"}\n"},
      {"escapes inside JSON strings kept", "x", "", {R"(["a\"b \\", "\u00e9"])"}, false,
       "{\"event\":\"x\",\"data\":[\"a\\\"b \\\\\",\"\\u00e9\"]}\n"},
      {"JSON followed by more is text", "x", "", {"{} {}"}, false, "{\"event\":\"x\",\"data\":\"{} {}\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    // An empty base::Error tests false, so this asserts that the write succeeded.
    EXPECT_FALSE(EmitEvent(out, c.event, c.id, c.data, c.heartbeats));
    EXPECT_EQ(out.str(), c.want);
  }
}

// Connection: close makes the server end the body after the script, which the client then reads as
// the event stream ending.
std::string Stream(std::string_view body) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n") +
         std::string(body);
}

// Traced through EventReader: ": a comment" has an empty field and "retry" an unknown one, so both
// are ignored; "bogus line" has no colon and is skipped; "data: [1," is not JSON and goes out as
// the string "[1,"; "event: never" lacks its blank line and is never emitted.
TEST(EventsTest, ScriptedStream) {
  HomeDir home;
  const std::string body =
      ": a comment\n"
      "retry: 5000\n"
      "event: state\nid: 1\ndata: {\"n\":\ndata:  1}\n\n"  // two lines of one JSON value
      "event: a\r\ndata:x\r\n\r\n"                          // no space after the colon, CRLF
      "event: a\ndata: x\n\n"
      "event: a\ndata:  x\n\n"                              // two spaces keep one
      "data: plain words\n\n"
      "event: heartbeat\ndata: {}\n\n"
      "bogus line\nevent: late\nid: 9\ndata: [1,\n\n"
      "event: never\ndata: 1\n";  // no blank line before the end
  const std::string lines =
      "{\"event\":\"state\",\"id\":\"1\",\"data\":{\"n\":1}}\n"
      "{\"event\":\"a\",\"data\":\"x\"}\n"
      "{\"event\":\"a\",\"data\":\"x\"}\n"
      "{\"event\":\"a\",\"data\":\" x\"}\n"
      "{\"event\":\"message\",\"data\":\"plain words\"}\n";
  const std::string heartbeat = "{\"event\":\"heartbeat\",\"data\":{}}\n";
  const std::string late = "{\"event\":\"late\",\"id\":\"9\",\"data\":\"[1,\"}\n";
  for (bool heartbeats : {false, true}) {
    SCOPED_TRACE(heartbeats ? "with heartbeats" : "without heartbeats");
    ScriptServer server(Stream(body));
    // The expected output below shows that even a 1ns -timeout does not cut the relayed stream
    // short.
    std::vector<std::string> args = {"events", "-addr", server.addr(), "-timeout", "1ns"};
    if (heartbeats) args.push_back("-heartbeats");
    testing::Outcome got = Call(args);
    // The stream ending is reported as an error, so the command exits with kExitFailed even after
    // relaying every event.
    EXPECT_EQ(got.code, kExitFailed);
    EXPECT_EQ(got.out, lines + (heartbeats ? heartbeat : "") + late);
    EXPECT_EQ(got.err, "tessavine: the daemon's event stream ended\n");
    // A single request shows the command does not reconnect after the stream ends.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_THAT(server.Requests()[0], ::testing::StartsWith("GET /api/events HTTP/1.1\r\n"));
  }
}

// The body ends with "\r" and no line feed: the tail is passed to EventReader::Line at the end of
// the stream, trimmed to an empty line, and completes the event.
TEST(EventsTest, LastLineWithoutLineFeedStillCounts) {
  HomeDir home;
  // A carriage return at the very end is a blank line once trimmed.
  ScriptServer server(Stream("event: a\ndata: 1\n\r"));
  testing::Outcome got = Call({"events", "-addr", server.addr()});
  EXPECT_EQ(got.out, "{\"event\":\"a\",\"data\":1}\n");
  EXPECT_EQ(got.code, kExitFailed);
}

TEST(EventsTest, ErrorAnswerAndMisuse) {
  HomeDir home;
  // A 401 answer goes through ErrorAnswer; the expected error output starts with the body's
  // "error" text and is followed by a hint about the API token.
  ScriptServer server(ScriptServer::Reply(401, "Unauthorized", R"({"error":"unauthorized"})"));
  testing::Outcome got = Call({"events", "-addr", server.addr()});
  EXPECT_EQ(got.code, kExitFailed);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err, ::testing::StartsWith("tessavine: unauthorized\ntessavine: the daemon rejected the API token"));

  // A positional argument is rejected with kExitUsage, and the usage text that follows lists the
  // -heartbeats flag.
  got = Call({"events", "-addr", server.addr(), "now"});
  EXPECT_EQ(got.code, kExitUsage);
  EXPECT_THAT(got.err, ::testing::StartsWith("tessavine: unexpected argument \"now\"\n\nUsage: tessavine events [flags]\n"));
  EXPECT_THAT(got.err, ::testing::HasSubstr("-heartbeats"));

  // Without -addr the command looks for a daemon in the empty HomeDir and finds none; the server's
  // request count staying at 1 shows it was never contacted.
  got = Call({"events"});
  EXPECT_EQ(got.code, kExitNoDaemon);
  EXPECT_THAT(got.err, ::testing::StartsWith("tessavine: no daemon is running for " + home.state_path()));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(CompactJSONTest, KeepsTokensDropsSpace) {
  // Tokens such as 1e3 are copied as written; only white space outside strings is dropped.
  EXPECT_EQ(CompactJSON(" { \"a\" : 1e3 , \"b\" : [ true , null ] } \n"), "{\"a\":1e3,\"b\":[true,null]}");
  EXPECT_EQ(CompactJSON("\"a b\""), "\"a b\"");
  EXPECT_EQ(CompactJSON(""), std::nullopt);
  EXPECT_EQ(CompactJSON("{"), std::nullopt);
  // Nesting 20000 levels deep is expected to be refused by ParseJsonStrict, so CompactJSON gives
  // nullopt.
  EXPECT_EQ(CompactJSON(std::string(20000, '[') + std::string(20000, ']')), std::nullopt);
}

}  // namespace
}  // namespace tv::cli
