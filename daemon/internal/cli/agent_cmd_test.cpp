/*
 * Tests the agent command in two ways: its flag structs directly, and the whole command against
 * scripted HTTP servers. The flag tests register flags in a fresh FlagSet, parse a case's
 * arguments and compare the dumped JSON body with the expected text. The command tests run `agent`
 * through Call with -addr pointing at a ScriptServer, then check the exit code, stdout, stderr and
 * the request line the server recorded. Each command test holds a HomeDir for its whole run.
 */
#include "cli/agent_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"
#include "cli/client.h"
#include "cli/testing_for_test.h"

namespace tv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::Call;
using testing::HomeDir;
using testing::ScriptServer;

// Agent runs `agent <args> -addr <server>`.
testing::Outcome Agent(std::vector<std::string> args, const ScriptServer& server) {
  // The command name must come first; -addr is appended after the case's own arguments, so every
  // case talks to the given server.
  args.insert(args.begin(), "agent");
  args.insert(args.end(), {"-addr", server.addr()});
  return Call(args);
}

// The cases pin that only flags named on the command line reach the body: an explicit empty
// -resume-flag still yields "resumeFlag":"", and -transcript=false yields false rather than no
// key. The shared -json and -timeout add nothing. -list-models is split on whitespace, so "
// --list\t models " becomes ["--list","models"] and "" becomes []. The dump lists keys in
// ascending order, as the last row shows.
TEST(AgentFlagsTest, BodyCarriesExactlyTheFlagsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string id, want;
  };
  const Case cases[] = {
      {{"-display", "D"}, "", R"({"display":"D"})"},
      {{"-resume-flag", ""}, "", R"({"resumeFlag":""})"},
      {{"-transcript=false"}, "", R"({"transcript":false})"},
      {{"-json", "-timeout", "3s"}, "", "{}"},  // shared flags add nothing
      {{}, "claude", R"({"id":"claude"})"},
      {{"-list-models", " --list\t models "}, "", R"({"listModels":["--list","models"]})"},
      {{"-list-models", ""}, "", R"({"listModels":[]})"},
      {{"-transcript", "-binary", "b", "-session-id-flag", "--sid", "-display", "d"}, "x",
       R"({"binary":"b","display":"d","id":"x","sessionIdFlag":"--sid","transcript":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new FlagSet per case keeps one case's flags from counting as given in the next.
    base::FlagSet fs("agent set");
    fs.SetOutput([](std::string_view) {});
    ClientOptions options;
    // ClientOptions is registered too, so that -json and -timeout parse at all; without it that
    // row would fail to parse.
    options.Register(fs);
    AgentFlags flags;
    flags.Register(fs);
    // A failed parse stops this case before Body is read.
    ASSERT_FALSE(fs.Parse(c.args));
    EXPECT_EQ(base::DumpJson(flags.Body(c.id)), c.want);
  }
}

// -choices is split on commas, with blanks trimmed and dropped, so " a, ,b,,c " gives
// ["a","b","c"] and "" or " , " gives []. An explicit empty -default is still sent.
TEST(SettingFlagsTest, BodyAndChoices) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-choices", " a, ,b,,c "}, R"({"choices":["a","b","c"]})"},
      {{"-choices", ""}, R"({"choices":[]})"},
      {{"-choices", " , "}, R"({"choices":[]})"},
      {{"-type", "boolean", "-default", "", "-agent", "x"}, R"({"agent":"x","default":"","type":"boolean"})"},
      {{"-delivery", "assign", "-delivery-arg", "-c", "-delivery-key", "k"},
       R"({"delivery":"assign","deliveryArg":"-c","deliveryKey":"k"})"},
      {{}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::FlagSet fs("agent setting-add");
    SettingFlags flags;
    flags.Register(fs, true);
    ASSERT_FALSE(fs.Parse(c.args));
    EXPECT_EQ(base::DumpJson(flags.Body()), c.want);
  }
  // Registered without -agent, the set rejects that flag, and Parse reports an error.
  base::FlagSet fs("agent setting-set");
  // Silences the "flag provided but not defined" message that Parse writes.
  fs.SetOutput([](std::string_view) {});
  SettingFlags flags;
  flags.Register(fs, false);
  EXPECT_TRUE(fs.Parse(std::vector<std::string>{"-agent", "x"}));  // a setting never moves
}

// DeliveryOf appends "key=" only when a key is set, and the argument only when it is not empty:
// assign/-c/model_reasoning_effort gives "assign -c model_reasoning_effort=", and flag with
// nothing else gives just "flag".
TEST(AgentHelpersTest, SplitListYesNoDeliveryOf) {
  EXPECT_THAT(SplitList(" a, ,b,,c "), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_EQ(YesNo(true), "yes");
  EXPECT_EQ(YesNo(false), "no");
  agentspec::Setting s;
  s.delivery = "assign";
  s.delivery_arg = "-c";
  s.delivery_key = "model_reasoning_effort";
  EXPECT_EQ(DeliveryOf(s), "assign -c model_reasoning_effort=");
  s.delivery = "flag";
  s.delivery_arg = "--model";
  s.delivery_key = "";
  EXPECT_EQ(DeliveryOf(s), "flag --model");
  s.delivery_arg = "";
  EXPECT_EQ(DeliveryOf(s), "flag");
}

// Two agents: claude has two settings, one with choices and a default and one with null choices
// and no role. x has an empty display, a null listModels and no settings, so every placeholder
// column is exercised.
constexpr std::string_view kAgents = R"({"agents":[
  {"id":"claude","binary":"claude","display":"Claude Code","sessionIdFlag":"--session-id",
   "resumeFlag":"--resume","transcript":true,"listModels":["--list","models"],"settings":[
     {"id":"s1","agent":"claude","field":"model","role":"model","type":"string","choices":["a","b"],
      "default":"a","delivery":"flag","deliveryArg":"--model","deliveryKey":""},
     {"id":"s2","agent":"claude","field":"effort","type":"string","choices":null,
      "delivery":"assign","deliveryArg":"-c","deliveryKey":"effort"}]},
  {"id":"x","binary":"x","display":"","resumeFlag":"","transcript":false,"listModels":null,"settings":[]}]})";

TEST(AgentCommandTest, Lists) {
  HomeDir home;
  // Each ScriptServer answers every request with its one canned reply.
  ScriptServer agents(ScriptServer::Reply(200, "OK", kAgents));
  ScriptServer models(ScriptServer::Reply(
      200, "OK", R"({"entries":[{"id":"m1","agent":"claude","model":"opus"},{"id":"m2","agent":"x","model":"m"}]})"));
  struct Case {
    std::vector<std::string> args;
    const ScriptServer* server;
    std::string out;
  };
  // Empty or null values print as "-", and SETTINGS is the count of an agent's settings. Filtering
  // by -agent leaves only the header, or [] with -json, when nothing matches; "CLAUDE" matches
  // nothing, so the match is case-sensitive. model-list -agent x keeps only m2, and with -json it
  // keeps the "entries" wrapper.
  const Case cases[] = {
      {{"list"}, &agents,
       "ID      BINARY  DISPLAY      RESUMABLE  TRANSCRIPT  LIST-MODELS    SETTINGS\n"
       "claude  claude  Claude Code  yes        yes         --list models  2\n"
       "x       x       -            no         no          -              0\n"},
      {{"setting-list"}, &agents,
       "ID  AGENT   FIELD   ROLE   TYPE    DELIVERY           CHOICES  DEFAULT\n"
       "s1  claude  model   model  string  flag --model       a,b      a\n"
       "s2  claude  effort  -      string  assign -c effort=  -        -\n"},
      {{"setting-list", "-agent", "nobody"}, &agents, "ID  AGENT  FIELD  ROLE  TYPE  DELIVERY  CHOICES  DEFAULT\n"},
      {{"setting-list", "-agent", "nobody", "-json"}, &agents, "[]\n"},
      {{"setting-list", "-agent", "CLAUDE", "-json"}, &agents, "[]\n"},
      {{"model-list", "-agent", "x"}, &models, "ID  AGENT  MODEL\nm2  x      m\n"},
      {{"model-list", "-agent", "x", "-json"}, &models,
       "{\"entries\":[{\"id\":\"m2\",\"agent\":\"x\",\"model\":\"m\"}]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::Outcome got = Agent(c.args, *c.server);
    EXPECT_EQ(got.code, kExitOK) << got.err;
    EXPECT_EQ(got.out, c.out);
  }
  // The selected settings go out as the daemon sent them.
  testing::Outcome got = Call({"agent", "setting-list", "-agent", "claude", "-json", "-addr", agents.addr()});
  base::Result<base::Json> j = base::ParseJson(got.out);
  ASSERT_TRUE(j.ok()) << got.out;
  // Both claude settings are selected; the second keeps its deliveryKey unchanged.
  ASSERT_EQ(j->size(), 2u);
  EXPECT_EQ((*j)[1]["deliveryKey"], "effort");
}

// A 201 reply prints the returned id, or the whole body with -json. A 204 prints "done", or
// nothing with -json, and this holds for set as well. Path segments are escaped, so "a/b?c"
// becomes a%2Fb%3Fc, and remove and delete both send DELETE.
TEST(AgentCommandTest, ChangesPrintTheIdOrDone) {
  HomeDir home;
  ScriptServer created(ScriptServer::Reply(201, "Created", R"({"id":"new-1","binary":"b"})"));
  ScriptServer deleted(ScriptServer::Reply(204, "No Content", ""));
  struct Case {
    std::vector<std::string> args;
    const ScriptServer* server;
    std::string out, request;
  };
  const Case cases[] = {
      {{"add", "a1", "-binary", "b"}, &created, "new-1\n", "POST /api/agents "},
      {{"add", "a1", "-json"}, &created, "{\"id\":\"new-1\",\"binary\":\"b\"}\n", "POST /api/agents "},
      {{"set", "a/b?c", "-display", "D"}, &created, "new-1\n", "PATCH /api/agents/a%2Fb%3Fc "},
      {{"setting-add"}, &created, "new-1\n", "POST /api/agent-settings "},
      {{"setting-set", "s1", "-choices", ""}, &created, "new-1\n", "PATCH /api/agent-settings/s1 "},
      {{"model-add", "claude", "opus"}, &created, "new-1\n", "POST /api/agent-models "},
      {{"model-set", "m1", "opus"}, &created, "new-1\n", "PATCH /api/agent-models/m1 "},
      {{"remove", "a1"}, &deleted, "done\n", "DELETE /api/agents/a1 "},
      {{"delete", "a1", "-json"}, &deleted, "", "DELETE /api/agents/a1 "},
      {{"setting-delete", "s1"}, &deleted, "done\n", "DELETE /api/agent-settings/s1 "},
      {{"model-delete", "m1"}, &deleted, "done\n", "DELETE /api/agent-models/m1 "},
      {{"set", "a1", "-binary", "b"}, &deleted, "done\n", "PATCH /api/agents/a1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::Outcome got = Agent(c.args, *c.server);
    EXPECT_EQ(got.code, kExitOK) << got.err;
    EXPECT_EQ(got.out, c.out);
    ASSERT_FALSE(c.server->Requests().empty());
    // The trailing space in each expected prefix makes the path end there, so /api/agents cannot
    // match a longer path.
    EXPECT_THAT(c.server->Requests().back(), StartsWith(c.request));
  }
}

// Every case exits with the usage code and leaves stdout empty. set with only shared flags such as
// -json is still refused, because those are not fields to change.
TEST(AgentCommandTest, MisuseSendsNothing) {
  HomeDir home;
  ScriptServer server(ScriptServer::Reply(200, "OK", "{}"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"set", "a1"}, "tessavine: name at least one field to change\n\nUsage: tessavine agent set <agent-id> [flags]\n"},
      {{"set", "a1", "-json"}, "tessavine: name at least one field to change\n\n"},
      {{"setting-set", "s1"}, "tessavine: name at least one field to change\n\n"},
      {{"setting-set", "s1", "-agent", "x"}, "flag provided but not defined: -agent\n"},
      {{"model-set", "m1"}, "tessavine: a model is required\n\n"},
      {{"add"}, "tessavine: an agent id is required\n\n"},
      {{"list", "x"}, "tessavine: unexpected argument \"x\"\n\n"},
      {{"remove", "a", "b"}, "tessavine: unexpected argument \"b\"\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::Outcome got = Agent(c.args, server);
    EXPECT_EQ(got.code, kExitUsage);
    EXPECT_EQ(got.out, "");
    EXPECT_THAT(got.err, StartsWith(c.err));
  }
  // No misuse case reached the server.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace tv::cli
