/*
 * Checks the provider error helpers and record encodings with gtest. Busy and validation errors
 * are built, wrapped with base::Errorf's %w, then read back through base::Is, BusySessions and
 * FieldErrors, so the tests cover both message text and what survives wrapping. The rest checks
 * that sentinel texts differ, that the key names agree with the byte table, the JSON field names
 * of provider records, and the starting-placeholder ID prefix.
 */
#include "provider/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"
#include "provider/keys.h"

namespace tv::provider {
namespace {

using ::testing::ElementsAre;

TEST(BusyErrorTest, Text) {
  const domain::SessionState running("running");
  const domain::SessionState waiting("waiting");
  struct Case {
    const char* name;
    std::vector<BusySession> sessions;
    std::string want;
  };
  // Each case pins the whole message: an empty list gives the sentinel text, a whitespace-only
  // title falls back to the ID, two sessions give the count, the plural and %q escaping of quotes
  // in a title, and a padded title keeps its blanks.
  const Case cases[] = {
      {"no sessions: the sentinel's text", {}, "workstream has sessions that are still busy"},
      {"a blank title names the session by its ID, in the singular",
       {{"sess-1", "  \t", running}},
       "cannot remove the workstream while a session is still busy: \"sess-1\" (running) "
       "\u2014 remove with force to stop it and delete anyway"},
      {"two sessions: a count, a list and the plural",
       {{"sess-1", "Fix \"it\"", running}, {"sess-2", "", waiting}},
       "cannot remove the workstream while 2 sessions are still busy: \"Fix \\\"it\\\"\" "
       "(running), \"sess-2\" (waiting) \u2014 remove with force to stop them and delete anyway"},
      {"a title with blanks around text is kept as stored",
       {{"sess-1", " Tests ", waiting}},
       "cannot remove the workstream while a session is still busy: \" Tests \" (waiting) "
       "\u2014 remove with force to stop it and delete anyway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = NewBusyError(c.sessions);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(base::Is(err, ErrWorkstreamBusy));
    // BusySessions must return exactly the list passed in, so the error keeps the sessions in
    // order and unchanged.
    EXPECT_EQ(BusySessions(err), c.sessions);
  }
}

TEST(BusyErrorTest, WrappedStillMatchesSentinelAndSessions) {
  base::Error busy = NewBusyError({{"s1", "one", domain::SessionState("running")}});
  base::Error wrapped = base::Errorf("removing workstream %q: %w", "ws-1", busy);
  EXPECT_TRUE(base::Is(wrapped, ErrWorkstreamBusy));
  // A new error with the same text does not match: base::Is goes by the sentinel itself, not by
  // its message.
  EXPECT_FALSE(base::Is(wrapped, base::Error::New(ErrWorkstreamBusy.message())));
  ASSERT_EQ(BusySessions(wrapped).size(), 1u);
  EXPECT_EQ(BusySessions(wrapped)[0].id, "s1");
  // Wrapping the bare sentinel matches ErrWorkstreamBusy but carries no BusyError, so no sessions
  // come back.
  EXPECT_TRUE(BusySessions(base::Errorf("plain: %w", ErrWorkstreamBusy)).empty());
}

TEST(ValidationErrorTest, FieldsThroughWrapping) {
  base::Error cause =
      base::Error::New("a workstream with this name already exists in this project");
  base::Error with_fields =
      NewValidationError("taken", FieldMap{{"/name", "\"x\" is already used"}}, cause);
  base::Error wrapped = base::Errorf("creating: %w", with_fields);
  EXPECT_EQ(with_fields.message(), "taken");
  EXPECT_TRUE(base::Is(wrapped, cause));  // unwraps to its cause
  // FieldErrors finds the ValidationError beneath the Errorf wrapper.
  ASSERT_TRUE(FieldErrors(wrapped).has_value());
  EXPECT_EQ(FieldErrors(wrapped)->at("/name"), "\"x\" is already used");

  // Absent fields and present-but-empty fields stay apart.
  EXPECT_FALSE(FieldErrors(base::Errorf("x: %w", NewValidationError("no fields"))).has_value());
  // An explicitly empty map stays present, unlike the no-fields case just above.
  std::optional<FieldMap> empty = FieldErrors(NewValidationError("empty", FieldMap{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // An error chain with no ValidationError gives absent fields.
  EXPECT_FALSE(FieldErrors(base::Error::New("plain")).has_value());
}

TEST(SentinelTest, DistinctTexts) {
  const base::Error all[] = {
      ErrProviderNotFound,
      ErrProviderUnavailable,
      ErrCannotCreate,
      ErrProjectNotFound,
      ErrWorkstreamNotFound,
      ErrSessionNotFound,
      ErrNotUntrackedWorktree,
      ErrConcurrencyLimit,
      ErrSessionStopped,
      ErrSessionGone,
      ErrInvalidKey,
      ErrEmptySessionTitle,
      ErrSessionStarting,
      ErrSessionNeverStarted,
      ErrSessionNotRestartable,
      ErrRestartInterrupted,
      ErrStartIsRestart,
      ErrCannotContinue,
      ErrOptionNotOffered,
      ErrCapabilityUnsupported,
      ErrNoWorkingDir,
      ErrNoShellEnvironment,
      ErrNoLink,
      ErrUnknownOpenMode,
      ErrOpenWithFailed,
      ErrHandoffFailed,
      ErrWorkstreamBusy,
  };
  std::set<std::string> texts;
  for (const base::Error& e : all) texts.insert(e.message());
  // A set drops equal texts, so a size of 27, the number listed, means each listed sentinel has
  // its own message.
  EXPECT_EQ(texts.size(), 27u);
  EXPECT_EQ(ErrOptionNotOffered.message(),
            "the session type it was started as is no longer offered; start a new session "
            "instead");
}

TEST(SessionKeysTest, MatchTheByteTable) {
  ASSERT_EQ(SessionKeys.size(), SessionKeyBytes.size());
  // Every name in the byte table must be accepted; the capitalised and the space-led spellings
  // below are refused.
  for (const auto& [name, bytes] : SessionKeyBytes) EXPECT_TRUE(ValidSessionKey(name)) << name;
  EXPECT_FALSE(ValidSessionKey("Enter"));
  EXPECT_FALSE(ValidSessionKey(" enter"));
}

TEST(RecordsTest, JsonKeys) {
  ProviderDescriptor d;
  d.id = "local";
  d.label = "Local";
  d.status = {"unavailable", ""};
  d.capabilities.capabilities = {{"terminal"}, 3, true};
  d.capabilities.session_restart = true;
  // The empty second member of status is left out of the JSON, the capabilities object puts the
  // open modes, limit and waiting flag beside the session flags, and false flags are still
  // written.
  EXPECT_EQ(base::DumpJson(ToJson(d)),
            R"({"id":"local","label":"Local","status":{"state":"unavailable"},)"
            R"("capabilities":{"openModes":["terminal"],"maxConcurrentSessions":3,)"
            R"("detectsWaiting":true,"startStop":false,"oneOffPrompt":false,)"
            R"("sessionStartStop":false,"sessionRestart":true}})");
  // Decoding the encoding must give back an equal descriptor.
  base::Result<ProviderDescriptor> back = ProviderDescriptorFromJson(ToJson(d));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, d);

  RestartSettings r;
  r.launch = {"local", "claude", *base::RawJson::FromText(R"({"model":"x"})")};
  // An unset schema is written as null.
  EXPECT_EQ(base::DumpJson(ToJson(r)),
            R"({"providerId":"local","optionId":"claude","config":{"model":"x"},"schema":null})");
  r.continue_refusal = "no";
  EXPECT_THAT(base::DumpJson(ToJson(r)), ::testing::HasSubstr(R"("continueRefusal":"no")"));

  Draft draft{"fix", {{"b", "2"}, {"a", "1"}}};
  // The config keys come out sorted, though given as b then a.
  EXPECT_EQ(base::DumpJson(ToJson(draft)), R"({"name":"fix","config":{"a":"1","b":"2"}})");
  EXPECT_EQ(base::DumpJson(ToJson(BusySession{"s", "t", domain::SessionState("idle")})),
            R"({"id":"s","title":"t","state":"idle"})");
}

// Only an ID that begins with "starting-" counts; the same word later in an ID does not.
TEST(IsStartingPlaceholderTest, Prefix) {
  domain::Session s;
  s.id = "starting-00ff";
  EXPECT_TRUE(IsStartingPlaceholder(s));
  s.id = "sess-starting-1";
  EXPECT_FALSE(IsStartingPlaceholder(s));
}

}  // namespace
}  // namespace tv::provider
