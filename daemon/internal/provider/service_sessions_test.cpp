/*
 * Drives the session Service through SessionBench, which pairs it with a store and a
 * ScriptedSessionProvider. The provider's Script sets options, errors, capabilities and whether
 * creates are held, and seen() records what the provider received. Create tests hold the
 * background create to inspect the placeholder, then release it and wait for promotion, failure or
 * teardown. Operation tests cover lookups, capability refusals, concurrency checks, the restart
 * path of a start, and follow-ups to ErrNotSaved answers. Waits poll because creation finishes on
 * a background job.
 */
#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "persist/persist.h"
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

// Dereferences without checking, so it is only for text that parses.
base::RawJson RawFrom(std::string_view text) { return *base::RawJson::FromText(text); }

// The option every test offers: its group "sandbox" has a member with a
// default, "effort" none.
SessionSchemaOption ClaudeOption() {
  // additionalProperties false makes any unknown key, such as "x", fail validation.
  return {"claude", "Claude",
          RawFrom(R"({"type":"object","additionalProperties":false,"properties":{)"
              R"("effort":{"type":"string"},"sandbox":{"type":"object","properties":{)"
              R"("image":{"type":"string","default":"base"},"cpus":{"type":"integer"}}}}})")};
}

// Gives sandbox.image its schema default, so the recorded copy drops it and keeps effort and cpus.
constexpr std::string_view kGiven = R"({"effort":"high","sandbox":{"image":"base","cpus":2}})";

TEST(CreateSessionTest, PlaceholderShowsStartupTailThenIsPromotedWithoutDefaults) {
  SessionBench bench;
  // hold_creates keeps the background create inside the provider until ReleaseCreates, so the
  // placeholder can be watched.
  bench.provider->Set([](ScriptedSessionProvider::Script& s) {
    s.options = {ClaudeOption()};
    s.progress = {"pulling image", "starting agent", "ready"};
    s.hold_creates = true;
  });
  base::Result<domain::Session> placeholder = bench.service->CreateSession(
      base::Background(),
      {"proj-1", "ws-1", "scripted", "claude", RawFrom(kGiven)});
  ASSERT_TRUE(placeholder.ok()) << placeholder.error();
  EXPECT_TRUE(placeholder->id.starts_with("starting-"));
  EXPECT_EQ(placeholder->id.size(), std::string("starting-").size() + 16);
  // The title is the option's label, "Claude", followed by " session".
  EXPECT_EQ(placeholder->title, "Claude session");
  EXPECT_EQ(placeholder->agent, "Claude");
  EXPECT_EQ(placeholder->state, domain::kStateStarting);
  EXPECT_TRUE(placeholder->placeholder);

  // The provider is still at work: the placeholder shows its start-up tail.
  EXPECT_TRUE(base::WaitUntil([&] {
    std::optional<domain::Session> s = bench.Session(placeholder->id);
    return s && s->preview == "pulling image\nstarting agent\nready";
  }));
  bench.provider->ReleaseCreates();
  // The scripted provider's first created session is expected as "sess-1"; its arrival means the
  // promotion happened.
  ASSERT_TRUE(base::WaitUntil([&] { return bench.Session("sess-1").has_value(); }));
  // The promoted session names the placeholder it replaced, and the placeholder itself is gone.
  EXPECT_EQ(bench.Session("sess-1")->placeholder_id, placeholder->id);
  EXPECT_FALSE(bench.Session(placeholder->id).has_value());

  // The provider got the configuration as given; the record lacks defaults.
  EXPECT_EQ(bench.provider->seen().creates.at(0).config, RawFrom(kGiven));
  std::optional<domain::LaunchConfig> launch = bench.store->LaunchConfig("sess-1");
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->provider_id, "scripted");
  EXPECT_EQ(launch->option_id, "claude");
  EXPECT_EQ(launch->config.text(), R"({"effort":"high","sandbox":{"cpus":2}})");
}

// With a limit of 2, the first create succeeds and the second is refused. So the done, stopped and
// failed-placeholder sessions leave room, while the live one and the create in flight fill the
// limit.
TEST(CreateSessionTest, ConcurrencyLimitCountsLiveSessionsAndCreatesInFlight) {
  domain::Session failed = MakeSession("starting-00000000000000aa", domain::kStateError);
  failed.placeholder = true;
  SessionBench bench({{"proj-1",
                       "ws-1",
                       {MakeSession("s-live", domain::kStateRunning),
                        MakeSession("s-done", domain::kStateDone),
                        MakeSession("s-stopped", domain::kStateStopped), failed},
                       ""}});
  bench.provider->Set([](ScriptedSessionProvider::Script& s) {
    s.caps.max_concurrent_sessions = 2;
    s.hold_creates = true;
  });
  // No option and no config, so no options are listed and nothing is validated.
  const CreateSessionInput in{"proj-1", "ws-1", "scripted", "", {}};
  base::Result<domain::Session> first = bench.service->CreateSession(base::Background(), in);
  ASSERT_TRUE(first.ok()) << first.error();

  // Counted after the first create's placeholder exists, so a placeholder left behind by the
  // refusal would show.
  const size_t before = bench.Workstream().sessions.size();
  base::Result<domain::Session> second = bench.service->CreateSession(base::Background(), in);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), ErrConcurrencyLimit));
  EXPECT_EQ(second.error().message(),
            "concurrent session limit reached: this workstream allows at most 2 concurrent "
            "session(s)");
  EXPECT_EQ(bench.Workstream().sessions.size(), before) << "a refused create left a placeholder";

  // Once the create failed, its slot is free again.
  bench.provider->Set([](ScriptedSessionProvider::Script& s) {
    s.create_err = base::Error::New("no agent");
  });
  bench.provider->ReleaseCreates();
  ASSERT_TRUE(base::WaitUntil([&] {
    std::optional<domain::Session> s = bench.Session(first->id);
    return s && s->state == domain::kStateError;
  }));
  EXPECT_EQ(bench.Session(first->id)->error, "no agent");
  bench.provider->Set([](ScriptedSessionProvider::Script& s) { s.create_err = {}; });
  // Polled rather than asserted once, because the slot is given back only when the background
  // job's cleanup runs, just after the failure is stored.
  ASSERT_TRUE(base::WaitUntil([&] {
    return bench.service->CreateSession(base::Background(), in).ok();
  }));
}

TEST(CreateSessionTest, RefusalsComeBeforeAnyPlaceholder) {
  SessionBench bench;
  bench.provider->Set([](ScriptedSessionProvider::Script& s) { s.options = {ClaudeOption()}; });
  struct Case {
    const char* name;
    CreateSessionInput in;
    base::Error want;
    std::string message;
  };
  // Each case fails before the slot is reserved, so no placeholder may remain afterwards.
  const Case cases[] = {
      {"unknown workstream", {"proj-1", "ws-x", "scripted", "", {}}, ErrWorkstreamNotFound, ""},
      {"no provider", {"proj-1", "ws-1", "", "", {}}, ErrProviderNotFound, ""},
      {"config without option", {"proj-1", "ws-1", "scripted", "", RawFrom(R"({"a":1})")}, {},
       "a session config needs the option it is for (optionId)"},
      {"config against the schema", {"proj-1", "ws-1", "scripted", "claude", RawFrom(R"({"x":1})")},
       {}, "configuration is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<domain::Session> got = bench.service->CreateSession(base::Background(), c.in);
    ASSERT_FALSE(got.ok());
    // Cases without a sentinel error are checked by their message alone.
    if (c.want) {
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  EXPECT_TRUE(bench.Workstream().sessions.empty());

  // Blank and null configurations are none: nothing is checked or sent.
  for (const char* text : {"null", ""}) {
    SCOPED_TRACE(text);
    // The empty case uses a default RawJson instead of parsing "".
    base::RawJson config = *text ? RawFrom(text) : base::RawJson();
    base::Result<domain::Session> got = bench.service->CreateSession(
        base::Background(), {"proj-1", "ws-1", "scripted", "", config});
    ASSERT_TRUE(got.ok()) << got.error();
    // No option ID, so the agent falls back to "Session".
    EXPECT_EQ(got->title, "Session session");
  }
  // Neither create is held, so both requests end, and each was sent an empty config.
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.create_ends.size() == 2; }));
  for (const CreateSessionRequest& r : bench.provider->seen().creates) EXPECT_TRUE(r.config.empty());
}

TEST(CreateSessionTest, RemovingThePlaceholderCancelsTheProviderAtOnce) {
  SessionBench bench;
  bench.provider->Set([](ScriptedSessionProvider::Script& s) { s.hold_creates = true; });
  base::Result<domain::Session> placeholder = bench.service->CreateSession(
      base::Background(), {"proj-1", "ws-1", "scripted", "claude", {}});
  ASSERT_TRUE(placeholder.ok());
  // Waits until the provider is inside the held create, so the removal cancels a running call.
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.creates.size() == 1; }));

  ASSERT_FALSE(bench.service->RemoveSession(base::Background(),
                                            {"proj-1", "ws-1", placeholder->id}));
  EXPECT_FALSE(bench.Session(placeholder->id).has_value());
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.create_ends.size() == 1; }));
  // The held create ended with base::Canceled, from the cancel function registered under the
  // placeholder's ID.
  EXPECT_TRUE(base::Is(bench.provider->seen().create_ends[0], base::Canceled));
  // Gone already: removing it again still succeeds.
  EXPECT_FALSE(bench.service->RemoveSession(base::Background(),
                                            {"proj-1", "ws-1", placeholder->id}));
}

TEST(CreateSessionTest, ASessionWithNoWorkstreamLeftIsTornDown) {
  SessionBench bench;
  bench.provider->Set([](ScriptedSessionProvider::Script& s) { s.hold_creates = true; });
  base::Result<domain::Session> placeholder = bench.service->CreateSession(
      base::Background(), {"proj-1", "ws-1", "scripted", "unlisted", {}});
  ASSERT_TRUE(placeholder.ok());
  // Without a config, options are not listed, so the option ID itself becomes the agent.
  EXPECT_EQ(placeholder->title, "unlisted session") << "an unlisted option names the agent";
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.creates.size() == 1; }));
  // The workstream vanishes while the create is held, so promotion has nowhere to land.
  ASSERT_FALSE(bench.store->RemoveWorkstream("proj-1", "ws-1"));
  bench.provider->ReleaseCreates();
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.removed.size() == 1; }));
  // The provider was asked to remove the session it had just created.
  EXPECT_EQ(bench.provider->seen().removed[0], (SessionRef{"proj-1", "ws-1", "sess-1"}));
}

TEST(CreateSessionTest, StaleStatusIsClearedUnlessTheWorkstreamFailed) {
  // Each pass uses a fresh bench, so the two workstreams do not share state.
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed workstream" : "plain workstream");
    SessionBench bench;
    domain::Workstream w = bench.Workstream();
    w.status_message = "old news";
    if (failed) w.runtime_state = domain::kRuntimeError;
    ASSERT_FALSE(bench.store->UpdateWorkstream("proj-1", w));
    ASSERT_TRUE(bench.service->CreateSession(base::Background(),
                                             {"proj-1", "ws-1", "scripted", "", {}})
                    .ok());
    EXPECT_EQ(bench.Workstream().status_message, failed ? "old news" : "");
  }
}

TEST(SessionOpsTest, KeysPromptsAndProviderLookups) {
  domain::Session orphan = MakeSession("s-orphan", domain::kStateIdle);
  orphan.provider = "gone";
  SessionBench bench({{"proj-1",
                       "ws-1",
                       {MakeSession("s-stopped", domain::kStateStopped),
                        MakeSession("s-done", domain::kStateDone), orphan},
                       ""}});
  const base::Context ctx = base::Background();

  // An unknown key fails before anything is looked up, even the workstream.
  base::Error key = bench.service->SendKey(ctx, {"proj-1", "ws-missing", "s-done"}, "ENTER");
  EXPECT_TRUE(base::Is(key, ErrInvalidKey));
  // Keys are case sensitive: "enter" is accepted below, while "ENTER" is refused here.
  EXPECT_EQ(key.message(), R"("ENTER": unknown key)");

  EXPECT_TRUE(base::Is(bench.service->Prompt(ctx, {"proj-1", "ws-1", "s-stopped"}, "hi"),
                       ErrSessionStopped));
  EXPECT_TRUE(base::Is(bench.service->SendKey(ctx, {"proj-1", "ws-1", "s-stopped"}, "enter"),
                       ErrSessionStopped));
  // Refused prompts and keys never reach the provider.
  EXPECT_TRUE(bench.provider->seen().prompts.empty());
  // A done session still takes prompts; only stopped sessions are refused.
  EXPECT_FALSE(bench.service->Prompt(ctx, {"proj-1", "ws-1", "s-done"}, "hi"));
  EXPECT_FALSE(bench.service->SendKey(ctx, {"proj-1", "ws-1", "s-done"}, "enter"));
  EXPECT_EQ(bench.provider->seen().prompts, std::vector<std::string>{"hi"});
  EXPECT_EQ(bench.provider->seen().keys, std::vector<std::string>{"enter"});

  // A session whose provider is not registered is not found by any call.
  const SessionRef gone{"proj-1", "ws-1", "s-orphan"};
  EXPECT_TRUE(base::Is(bench.service->StopSession(ctx, gone), ErrSessionNotFound));
  EXPECT_TRUE(base::Is(bench.service->StartSession(ctx, gone), ErrSessionNotFound));
  EXPECT_TRUE(base::Is(bench.service->RemoveSession(ctx, gone), ErrSessionNotFound));
  EXPECT_TRUE(base::Is(bench.service->Prompt(ctx, gone, "x"), ErrSessionNotFound));
  EXPECT_TRUE(base::Is(bench.service->SendKey(ctx, gone, "tab"), ErrSessionNotFound));
  EXPECT_TRUE(base::Is(bench.service->StopSession(ctx, {"proj-1", "ws-x", "s-done"}),
                       ErrWorkstreamNotFound));
}

TEST(SessionOpsTest, StartThatIsARestartRestartsAndExplainsARefusedContinue) {
  SessionBench bench({{"proj-1", "ws-1", {MakeSession("s1", domain::kStateStopped)}, ""}});
  bench.provider->Set([](ScriptedSessionProvider::Script& s) {
    s.options = {ClaudeOption()};
    // The start error wraps ErrStartIsRestart, so StartSession turns into a restart; continue_err
    // makes that restart refuse with ErrCannotContinue.
    s.start_err = base::Errorf("agent gone: %w", ErrStartIsRestart);
    s.continue_err = base::Errorf("%w: another session works here", ErrCannotContinue);
  });
  const SessionRef ref{"proj-1", "ws-1", "s1"};
  base::Error refused = bench.service->StartSession(base::Background(), ref);
  EXPECT_TRUE(base::Is(refused, ErrCannotContinue));
  EXPECT_TRUE(refused.message().starts_with(
      "cannot start this session safely; use Restart with settings and choose a fresh "
      "conversation to restart: "));

  bench.provider->Set([](ScriptedSessionProvider::Script& s) { s.continue_err = {}; });
  EXPECT_FALSE(bench.service->StartSession(base::Background(), ref));
  ASSERT_TRUE(bench.provider->WaitSeen([](const auto& s) { return s.prepares.size() == 1; }));
  // The restart after a start keeps the conversation instead of starting a fresh one.
  EXPECT_FALSE(bench.provider->seen().prepares[0].fresh);
}

TEST(SessionOpsTest, StartChecksTheLimitWithoutReservingASlot) {
  SessionBench bench({{"proj-1",
                       "ws-1",
                       {MakeSession("s-live", domain::kStateRunning),
                        MakeSession("s-stopped", domain::kStateStopped)},
                       ""}});
  bench.provider->Set([](ScriptedSessionProvider::Script& s) {
    s.caps.max_concurrent_sessions = 1;
    s.start_err = base::Error::New("agent missing");
  });
  const SessionRef ref{"proj-1", "ws-1", "s-stopped"};
  // s-live fills the limit of 1, so the start is refused before the provider sees it.
  EXPECT_TRUE(base::Is(bench.service->StartSession(base::Background(), ref), ErrConcurrencyLimit));
  EXPECT_TRUE(bench.provider->seen().started.empty());

  bench.provider->Set([](ScriptedSessionProvider::Script& s) { s.caps.max_concurrent_sessions = 2; });
  // With limit 2 and one live session, a kept slot would make the second start fail the check. All
  // three reaching the provider shows none was kept.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bench.service->StartSession(base::Background(), ref).message(), "agent missing");
  }
  EXPECT_EQ(bench.provider->seen().started.size(), 3u);
  // None of the starts kept a slot: one live session leaves room for a create.
  EXPECT_TRUE(bench.service->CreateSession(base::Background(),
                                           {"proj-1", "ws-1", "scripted", "", {}})
                  .ok());
}

// A provider's change whose save failed (store::ErrNotSaved) was made: what
// follows a success follows it, and the error is the answer.
TEST(SessionOpsTest, AChangeNotSavedIsFollowedUpAndAnswered) {
  using Script = ScriptedSessionProvider::Script;
  // ENOSPC is the underlying error; the last row's expected message contains "no space left on
  // device".
  const base::Error full = base::ErrnoError(ENOSPC);
  const base::Error not_saved = store::NotSaved("changed", full);
  const SessionRef ref{"proj-1", "ws-1", "s1"};
  struct Row {
    const char* fault;
    domain::SessionState state;  // of s1 at the start
    std::function<void(Script&)> script;
    std::function<base::Error(SessionBench&)> op;
    const char* want;  // the answer's message
    std::function<bool(SessionBench&)> followed;
  };
  // The restart finishes on a background job, so the helper waits for it and then drains pending
  // work before the row is checked.
  auto restart = [&](SessionBench& b) {
    base::Result<domain::Session> r =
        b.service->RestartSession(base::Background(), {ref, {}, false});
    if (!r.ok()) return r.error();
    // The restart runs on; what is checked is what it left.
    if (!b.provider->WaitSeen([](const auto& s) { return s.restart_ends.size() == 1; }))
      return base::Error::New("the restart never ran");
    b.Drain();
    return base::Error();
  };
  const std::string said = not_saved.message();
  const Row rows[] = {
      {"a stop answered as done, or the store left showing it live", domain::kStateRunning,
       [&](Script& s) { s.stop_err = not_saved; },
       [&](SessionBench& b) { return b.service->StopSession(base::Background(), ref); },
       said.c_str(),
       [](SessionBench& b) { return b.Session("s1")->state == domain::kStateStopped; }},
      {"a start answered as done, or the store left showing it stopped", domain::kStateStopped,
       [&](Script& s) { s.start_err = not_saved; },
       [&](SessionBench& b) { return b.service->StartSession(base::Background(), ref); },
       said.c_str(), [](SessionBench& b) { return b.Session("s1")->state == domain::kStateIdle; }},
      {"a removal answered as done, the store left listing it, or its mark left on",
       domain::kStateIdle, [&](Script& s) { s.remove_err = not_saved; },
       [&](SessionBench& b) { return b.service->RemoveSession(base::Background(), ref); },
       said.c_str(),
       [&](SessionBench& b) {
         WorkInFlight& work = testing::ServicePeer(*b.service).work();
         // The removal mark counts as gone when registering a restart succeeds. FinishedRestart
         // then undoes that probe registration.
         const bool unmarked = !work.RegisterRestart(ref, b.provider, [] {});
         work.FinishedRestart(ref);
         return !b.Session("s1") && unmarked;
       }},
      {"a restart whose records were not saved taken for a failed one", domain::kStateIdle,
       [&](Script& s) { s.restart_err = not_saved; }, restart, "",
       [](SessionBench& b) {
         std::optional<domain::LaunchConfig> launch = b.store->LaunchConfig("s1");
         return b.Workstream().status_message.empty() && launch && launch->option_id == "claude";
       }},
      {"a restart whose settings were not saved answered as done", domain::kStateIdle,
       [&](Script&) {}, restart,
       "restart begun and its settings recorded but not saved: persisting session launch "
       "config: persisting state: no space left on device; it stays in memory and is saved once "
       "the disk has room",
       [](SessionBench& b) {
         return b.provider->WaitSeen([](const auto& s) { return s.restart_ends.size() == 1; });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    auto saver = std::make_shared<persist::MemorySaver>();
    SessionBench bench({{"proj-1", "ws-1", {MakeSession("s1", row.state)}, ""}}, saver);
    bench.provider->Set([&](Script& s) {
      s.options = {ClaudeOption()};
      row.script(s);
    });
    // Only the last row's store saves nothing.
    if (std::string_view(row.want).starts_with("restart")) saver->err = full;
    base::Error err = row.op(bench);
    EXPECT_EQ(err.message(), row.want);
    // A nonempty expected message means the answer must carry store::ErrNotSaved.
    EXPECT_EQ(base::Is(err, store::ErrNotSaved), *row.want != '\0');
    EXPECT_TRUE(row.followed(bench));
  }
}

TEST(SessionOpsTest, RenameAndSchemas) {
  SessionBench bench({{"proj-1", "ws-1", {MakeSession("s1", domain::kStateIdle)}, ""}});
  const base::Context ctx = base::Background();
  EXPECT_TRUE(base::Is(bench.service->RenameSession(ctx, {"proj-1", "ws-1", "s1"}, " \t "),
                       ErrEmptySessionTitle));
  EXPECT_TRUE(base::Is(
      bench.service->RenameSession(ctx, {"proj-1", "ws-1", "starting-0123456789abcdef"}, "x"),
      ErrSessionStarting));
  EXPECT_TRUE(base::Is(bench.service->RenameSession(ctx, {"proj-1", "ws-1", "nope"}, "x"),
                       ErrSessionNotFound));
  ASSERT_FALSE(bench.service->RenameSession(ctx, {"proj-1", "ws-1", "s1"}, "  Fixer  "));
  EXPECT_EQ(bench.Session("s1")->title, "Fixer");

  // Listed in registry order; an unavailable or option-less provider is left out.
  auto reg = testing::ServicePeer(*bench.service).registry();
  auto off = std::make_shared<ScriptedSessionProvider>("off");
  off->Set([](ScriptedSessionProvider::Script& s) {
    s.available = false;
    s.options = {ClaudeOption()};
  });
  auto empty = std::make_shared<ScriptedSessionProvider>("empty");
  auto second = std::make_shared<ScriptedSessionProvider>("second");
  second->Set([](ScriptedSessionProvider::Script& s) { s.options = {ClaudeOption()}; });
  bench.provider->Set([](ScriptedSessionProvider::Script& s) { s.options = {ClaudeOption()}; });
  // Registered after "scripted", so the registry order is scripted, off, empty, second. off is
  // unavailable and empty has no options, so two providers are listed.
  for (const auto& p : {off, empty, second}) ASSERT_FALSE(reg->RegisterSessionProvider(p));
  base::Result<std::vector<SessionProviderSchemas>> listed =
      bench.service->SessionSchemasFor(ctx, {"proj-1", "ws-1"});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].provider_id, "scripted");
  EXPECT_EQ((*listed)[1].provider_id, "second");
  EXPECT_TRUE(base::Is(bench.service->SessionSchemasFor(ctx, {"proj-1", "ws-x"}).error(),
                       ErrWorkstreamNotFound));
}

}  // namespace
}  // namespace tv::provider
