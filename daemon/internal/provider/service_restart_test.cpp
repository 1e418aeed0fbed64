/*
 * Tests the Service's restart path against a SessionBench whose scripted provider can be given
 * options, held restarts and creates, concurrency limits and injected errors, and which records
 * its list calls, schema reads, prepares, neighbour lists and restart endings. Options offers
 * "claude" with a closed schema in which effort is a string and sandbox.image defaults to "base",
 * and "codex" with none. The cases cover the gate's order of refusals, option matching, slot
 * accounting, the settings recorded during a run and restored after a failed one, and how shared
 * folders make neighbours for the continuation check.
 */
#include <functional>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "provider/errors.h"
#include "provider/service.h"
#include "provider/service_sessions_testing.h"
#include "provider/service_testing.h"
#include "store/store.h"

namespace tv::provider {
namespace {

using testing::MakeSession;
using testing::ScriptedSessionProvider;
using testing::SessionBench;
using Script = ScriptedSessionProvider::Script;

// Dereferences the parse result, so it is only used on valid JSON literals.
base::RawJson Raw(std::string_view text) { return *base::RawJson::FromText(text); }

const SessionRef kS1{"proj-1", "ws-1", "s1"};

std::vector<SessionSchemaOption> Options() {
  return {{"claude", "Claude",
           Raw(R"({"type":"object","additionalProperties":false,"properties":{)"
               R"("effort":{"type":"string"},"sandbox":{"type":"object","properties":{)"
               R"("image":{"type":"string","default":"base"}}}}})")},
          {"codex", "Codex", {}}};
}

// A bench with one session s1 of the agent "claude" in the given state.
SessionBench OneSession(const domain::SessionState& state) {
  // Sessions made by MakeSession without an agent are of "claude", as this helper's comment says.
  return SessionBench({{"proj-1", "ws-1", {MakeSession("s1", state)}, ""}});
}

// A recorded effort of 5 breaks the string type, so the replay is refused with the reworded
// message and the field error "/effort"; given settings that fail get the plain validation message
// instead.
TEST(RestartSessionTest, ReplayedSettingsThatNoLongerFitAreExplained) {
  SessionBench bench = OneSession(domain::kStateIdle);
  bench.provider->Set([](Script& s) { s.options = Options(); });
  ASSERT_FALSE(bench.store->SetLaunchConfig(
      "proj-1", "s1", {"scripted", "claude", Raw(R"({"effort":5})")}));

  base::Result<domain::Session> replayed =
      bench.service->RestartSession(base::Background(), {kS1, {}, false});
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error().message(),
            "the settings the session was last started with are no longer valid; restart it with "
            "new settings");
  std::optional<FieldMap> fields = FieldErrors(replayed.error());
  ASSERT_TRUE(fields.has_value());
  EXPECT_TRUE(fields->contains("/effort"));

  base::Result<domain::Session> given =
      bench.service->RestartSession(base::Background(), {kS1, Raw(R"({"effort":7})"), false});
  ASSERT_FALSE(given.ok());
  EXPECT_EQ(given.error().message(), "configuration is invalid");

  // With a recorded option only that option's schema is read, never the list.
  ScriptedSessionProvider::Seen seen = bench.provider->seen();
  EXPECT_EQ(seen.list_calls, 0);
  // Each of the two restarts read the claude schema once, and neither reached a prepare.
  EXPECT_EQ(seen.schema_asked, (std::vector<std::string>{"claude", "claude"}));
  EXPECT_TRUE(seen.prepares.empty());
}

// While the first restart is held, both a second restart and the settings preview are refused as
// starting; after release the registration clears, and a retry succeeds.
TEST(RestartSessionTest, SecondRestartWhileTheFirstRunsIsRefused) {
  SessionBench bench = OneSession(domain::kStateIdle);
  bench.provider->Set([](Script& s) {
    s.options = Options();
    s.hold_restarts = true;
  });
  base::Result<domain::Session> first =
      bench.service->RestartSession(base::Background(), {kS1, {}, false});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->state, domain::kStateStarting);
  EXPECT_FALSE(first->restartable);
  EXPECT_EQ(bench.Session("s1")->state, domain::kStateIdle) << "the store waits for the provider";

  base::Result<domain::Session> second =
      bench.service->RestartSession(base::Background(), {kS1, {}, true});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), ErrSessionStarting));
  base::Result<RestartSettings> settings = bench.service->SessionLaunchConfig(base::Background(), kS1);
  EXPECT_TRUE(base::Is(settings.error(), ErrSessionStarting));
  bench.provider->ReleaseRestarts();
  ASSERT_TRUE(base::WaitUntil(
      [&] { return bench.service->RestartSession(base::Background(), {kS1, {}, true}).ok(); }));
  EXPECT_EQ(bench.provider->seen().prepares.size(), 2u);
}

// Each case ends a held restart differently; all three restore the previous settings, and only a
// plain failure leaves a status message.
TEST(RestartSessionTest, AFailedRestartPutsThePreviousSettingsBack) {
  struct Case {
    const char* name;
    // Ends the held restart function.
    std::function<void(SessionBench&)> end;
    std::string status;
  };
  const Case cases[] = {
      {"fails",
       [](SessionBench& b) {
         b.provider->Set([](Script& s) { s.restart_err = base::Error::New("disk full"); });
         b.provider->ReleaseRestarts();
       },
       "Restarting Title s1 failed: disk full"},
      {"cancelled by a removal",
       [](SessionBench& b) {
         // The provider keeps the session, so it stays in its workstream.
         b.provider->Set([](Script& s) { s.remove_err = base::Error::New("busy"); });
         EXPECT_EQ(b.service->RemoveSession(base::Background(), kS1).message(), "busy");
       },
       ""},
      {"interrupted",
       [](SessionBench& b) {
         b.provider->Set([](Script& s) {
           s.restart_err = base::Errorf("agent vanished: %w", ErrRestartInterrupted);
         });
         b.provider->ReleaseRestarts();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBench bench = OneSession(domain::kStateStopped);
    bench.provider->Set([](Script& s) {
      s.options = Options();
      s.hold_restarts = true;
    });
    const domain::LaunchConfig previous{"scripted", "claude", Raw(R"({"effort":"low"})")};
    ASSERT_FALSE(bench.store->SetLaunchConfig("proj-1", "s1", previous));
    base::Result<domain::Session> restarted = bench.service->RestartSession(
        base::Background(), {kS1, Raw(R"({"effort":"high","sandbox":{"image":"base"}})"), false});
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    // Recorded while it runs, without the values that repeat a default.
    std::optional<domain::LaunchConfig> during = bench.store->LaunchConfig("s1");
    ASSERT_TRUE(during.has_value());
    // The image equal to its default "base" is stripped, leaving an empty sandbox object.
    EXPECT_EQ(during->config.text(), R"({"effort":"high","sandbox":{}})");

    ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.restarts_running == 1; }));
    c.end(bench);
    ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.restart_ends.size() == 1; }));
    bench.Drain();
    EXPECT_EQ(bench.Workstream().status_message, c.status);
    std::optional<domain::LaunchConfig> after = bench.store->LaunchConfig("s1");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->config, previous.config);
  }
}

// With a limit of one and s-live running, the stopped s1 needs a slot and is refused before any
// prepare; the live one already counts, so it needs none.
TEST(RestartSessionTest, AnEndedSessionNeedsASlotALiveOneDoesNot) {
  SessionBench bench({{"proj-1",
                       "ws-1",
                       {MakeSession("s1", domain::kStateStopped),
                        MakeSession("s-live", domain::kStateRunning)},
                       ""}});
  bench.provider->Set([](Script& s) {
    s.options = Options();
    s.caps.max_concurrent_sessions = 1;
  });
  base::Result<domain::Session> full =
      bench.service->RestartSession(base::Background(), {kS1, {}, false});
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(base::Is(full.error(), ErrConcurrencyLimit));
  EXPECT_TRUE(bench.provider->seen().prepares.empty());
  // No record was left behind: the gate lets the session through.
  EXPECT_FALSE(testing::ServicePeer(*bench.service).RestartRefusal(kS1, *bench.Session("s1"), ""));

  base::Result<domain::Session> live = bench.service->RestartSession(
      base::Background(), {{"proj-1", "ws-1", "s-live"}, {}, false});
  EXPECT_TRUE(live.ok()) << live.error();
}

// The restart's reserved slot and the session it makes live again count once, so with a limit of
// two one create still fits and the next hits the limit.
TEST(RestartSessionTest, ARestartShownLiveAgainHoldsOneSlotNotTwo) {
  SessionBench bench = OneSession(domain::kStateStopped);
  bench.provider->Set([](Script& s) {
    s.options = Options();
    s.caps.max_concurrent_sessions = 2;
    s.hold_restarts = true;
    s.hold_creates = true;
  });
  ASSERT_TRUE(bench.service->RestartSession(base::Background(), {kS1, {}, false}).ok());
  // The restart holds its slot; the store now shows the session live again.
  domain::Workstream ws = bench.Workstream();
  ws.sessions[0].state = domain::kStateRunning;
  ASSERT_FALSE(bench.store->UpdateWorkstream("proj-1", ws));

  base::Result<domain::Session> second = bench.service->CreateSession(
      base::Background(), {"proj-1", "ws-1", "scripted", "claude", {}});
  EXPECT_TRUE(second.ok()) << "one live session of two: " << second.error();
  base::Result<domain::Session> third = bench.service->CreateSession(
      base::Background(), {"proj-1", "ws-1", "scripted", "claude", {}});
  EXPECT_TRUE(base::Is(third.error(), ErrConcurrencyLimit)) << third.error();
  // Releases the held calls so they end.
  bench.provider->ReleaseRestarts();
  bench.provider->ReleaseCreates();
}

// One case per check of the gate, in the order RestartRefusal makes them; the last, s1, gets past
// every check and is refused by the scripted CheckRestart.
TEST(RestartGateTest, RefusalsInOrder) {
  domain::Session failed = MakeSession("starting-00000000000000aa", domain::kStateError);
  failed.placeholder = true;
  domain::Session pending = MakeSession("starting-00000000000000bb", domain::kStateStarting);
  pending.placeholder = true;
  domain::Session orphan = MakeSession("s-orphan", domain::kStateIdle);
  // A provider name that is never registered.
  orphan.provider = "gone";
  domain::Session plain = MakeSession("s-plain", domain::kStateIdle);
  plain.provider = "plain";
  SessionBench bench({{"proj-1",
                       "ws-1",
                       {failed, pending, MakeSession("s-starting", domain::kStateStarting), orphan,
                        plain, MakeSession("s1", domain::kStateIdle)},
                       ""}});
  // A stub that is registered but cannot restart.
  ASSERT_FALSE(testing::ServicePeer(*bench.service).registry()->RegisterSessionProvider(
      std::make_shared<testing::StubSessionProvider>("plain")));
  const base::Error refused = base::Errorf("%w: it runs elsewhere", ErrSessionNotRestartable);
  bench.provider->Set([&](Script& s) { s.check_err = refused; });
  struct Case {
    domain::Session session;
    base::Error want;
  };
  const Case cases[] = {
      {failed, ErrSessionNeverStarted},      {pending, ErrSessionStarting},
      {bench.Session("s-starting").value(), ErrSessionStarting},
      {orphan, ErrSessionNotFound},          {plain, ErrCapabilityUnsupported},
      {bench.Session("s1").value(), ErrSessionNotRestartable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session.id);
    base::Error err = testing::ServicePeer(*bench.service).RestartRefusal({"proj-1", "ws-1", c.session.id}, c.session, "");
    EXPECT_TRUE(base::Is(err, c.want)) << err;
  }
}

// The agent "Codex" is matched by label and takes the observed config; "gemini" is not offered; a
// blank agent gives an empty option and config; a launch recorded by "other" is ignored, so
// matching falls back to the agent "claude".
TEST(RestartTargetTest, OptionMatchedFromTheAgentOrRecorded) {
  domain::Session by_label = MakeSession("s-label", domain::kStateIdle, "Codex");
  domain::Session unknown = MakeSession("s-unknown", domain::kStateIdle, "gemini");
  domain::Session blank = MakeSession("s-blank", domain::kStateIdle, "");
  domain::Session foreign = MakeSession("s-foreign", domain::kStateIdle, "claude");
  SessionBench bench({{"proj-1", "ws-1", {by_label, unknown, blank, foreign}, ""}});
  bench.provider->Set([](Script& s) {
    s.options = Options();
    s.observed = Raw(R"({"effort":"seen"})");
  });
  // Recorded by another provider: ignored.
  ASSERT_FALSE(bench.store->SetLaunchConfig("proj-1", "s-foreign", {"other", "codex", {}}));

  struct Case {
    const char* id;
    std::string option;
    std::string config;
    base::Error want;
  };
  const Case cases[] = {
      {"s-label", "codex", R"({"effort":"seen"})", {}},
      {"s-unknown", "", "", ErrOptionNotOffered},
      {"s-blank", "", "", {}},
      {"s-foreign", "claude", R"({"effort":"seen"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    base::Result<RestartSettings> got =
        bench.service->SessionLaunchConfig(base::Background(), {"proj-1", "ws-1", c.id});
    if (c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), c.want));
      EXPECT_TRUE(got.error().message().ends_with(R"( ("gemini"))")) << got.error();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->launch.provider_id, "scripted");
    EXPECT_EQ(got->launch.option_id, c.option);
    EXPECT_EQ(got->launch.config.text(), c.config);
    EXPECT_TRUE(got->continue_refusal.empty());
  }
}

// Neighbours of s1 are s2 in its own workstream and s3 in another project's workstream with the
// same folder; the placeholder contributes the option of its pending create, the session of
// provider "other" is skipped, and ws-3 lies elsewhere. Hence {"codex", "gemini", "claude"} in
// scan order.
TEST(ContinueRefusalTest, NeighboursShareTheFolderAcrossProjects) {
  domain::Session other = MakeSession("s-other", domain::kStateIdle, "claude");
  other.provider = "other";
  SessionBench bench({
      {"proj-1", "ws-1", {MakeSession("s1", domain::kStateIdle), MakeSession("s2", domain::kStateIdle, "Codex")}, "shared"},
      {"proj-2", "ws-2", {MakeSession("s3", domain::kStateIdle), other}, "shared"},
      {"proj-2", "ws-3", {MakeSession("s4", domain::kStateIdle)}, "elsewhere"},
  });
  ASSERT_FALSE(testing::ServicePeer(*bench.service).registry()->RegisterSessionProvider(
      std::make_shared<ScriptedSessionProvider>("other")));
  // The same folder written with a trailing separator.
  domain::Workstream ws2 = bench.Workstream("proj-2", "ws-2");
  // SameFolder still matches the shared folder with a trailing separator.
  ws2.working_dir += "/";
  ASSERT_FALSE(bench.store->UpdateWorkstream("proj-2", ws2));
  bench.provider->Set([](Script& s) {
    s.options = Options();
    s.continue_err = base::Errorf("%w: another session works in this folder", ErrCannotContinue);
    s.hold_creates = true;
  });
  // A placeholder counts with the option of its create in flight.
  ASSERT_TRUE(bench.service
                  ->CreateSession(base::Background(), {"proj-1", "ws-1", "scripted", "gemini", {}})
                  .ok());

  base::Result<RestartSettings> got = bench.service->SessionLaunchConfig(base::Background(), kS1);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->continue_refusal,
            "cannot continue the session's conversation: another session works in this folder");
  ASSERT_EQ(bench.provider->seen().neighbours.size(), 1u);
  EXPECT_EQ(bench.provider->seen().neighbours[0],
            (std::vector<std::string>{"codex", "gemini", "claude"}));

  // A restart that continues the conversation gets the provider's refusal; a fresh one skips the
  // check, and the prepare is marked fresh.
  base::Result<domain::Session> refused =
      bench.service->RestartSession(base::Background(), {kS1, {}, false});
  EXPECT_TRUE(base::Is(refused.error(), ErrCannotContinue));
  base::Result<domain::Session> fresh =
      bench.service->RestartSession(base::Background(), {kS1, {}, true});
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.prepares.size() == 1; }));
  EXPECT_TRUE(bench.provider->seen().prepares[0].fresh);
}

}  // namespace
}  // namespace tv::provider
