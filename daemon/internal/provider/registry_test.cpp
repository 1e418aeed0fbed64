/*
 * Tests the registry through fakes. FakeSession has a settable availability result. FullSession
 * adds the optional interfaces, so descriptor flags and settings injection can be observed, and
 * FakeWorkstream covers the other kind. Each test builds its own Registry. The factory test uses
 * the overload that takes an explicit list, so the program-wide factory list is never touched.
 */
#include "provider/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"
#include "provider/errors.h"
#include "provider/stub_testing.h"

namespace tv::provider {
namespace {

// FakeSession is a session provider whose answers the test sets.
class FakeSession : public testing::StubSessionProvider {
 public:
  // Available defaults to true; passing an Error makes it fail, which DescribeAll uses to get a
  // reason text.
  explicit FakeSession(std::string id, base::Result<bool> available = true)
      : StubSessionProvider(std::move(id)), available_(std::move(available)) {}
  base::Result<bool> Available(const base::Context&) override { return available_; }
  // The three values become openModes, maxConcurrentSessions and detectsWaiting in the JSON
  // checked in the DescribeAll test.
  provider::Capabilities Capabilities() const override { return {{"terminal"}, 2, true}; }
  // A label of "Label of " + id lets the JSON check tell the label apart from the ID.
  std::string Label() const override { return "Label of " + id_; }

 private:
  base::Result<bool> available_;
};

// FullSession has the capabilities the descriptor reports, and takes the
// settings store.
class FullSession : public FakeSession,
                    public Prompter,
                    public SessionRestarter,
                    public SessionStartStopper,
                    public SettingsAware {
 public:
  using FakeSession::FakeSession;
  base::Error Prompt(const base::Context&, const SessionRef&, std::string_view) override {
    return {};
  }
  base::Error SendKey(const base::Context&, const SessionRef&, std::string_view) override {
    return {};
  }
  base::Error CheckRestart(const SessionRef&, std::string_view) override { return {}; }
  base::Result<RestartFunc> PrepareRestart(const base::Context&,
                                           const RestartSessionRequest&) override {
    // Only the presence of SessionRestarter matters to the descriptor, so this body is never
    // exercised.
    return ErrCapabilityUnsupported;
  }
  base::Error StartSession(const base::Context&, const SessionRef&) override { return {}; }
  base::Error StopSession(const base::Context&, const SessionRef&) override { return {}; }
  // The argument is ignored and only calls are counted, so injecting nullptr is enough.
  void SetSettings(std::shared_ptr<settings::Store>) override { ++settings_set; }
  int settings_set = 0;
};

// FakeWorkstream is a workstream provider that also takes the settings store.
class FakeWorkstream : public WorkstreamProvider, public SettingsAware {
 public:
  explicit FakeWorkstream(std::string id) : id_(std::move(id)) {}
  base::Result<bool> Available(const base::Context&) override { return true; }
  bool CanCreate(const base::Context&, const ProjectRef&) override { return true; }
  base::Result<domain::Workstream> Create(const base::Context&, const CreateRequest&) override {
    // Returns ErrCannotCreate; no test here calls Create.
    return ErrCannotCreate;
  }
  std::string ID() const override { return id_; }
  std::string Label() const override { return id_; }
  base::Error Remove(const base::Context&, const ProjectRef&, const domain::Workstream&,
                     const RemoveOptions&) override {
    return {};
  }
  base::RawJson Schema(const base::Context&, const ProjectRef&) override { return {}; }
  void SetSettings(std::shared_ptr<settings::Store>) override { ++settings_set; }
  int settings_set = 0;

 private:
  std::string id_;
};

TEST(RegistryTest, DuplicatesAndEmptyIDs) {
  Registry reg;
  auto first = std::make_shared<FakeSession>("demo");
  // An empty Error is false, so ASSERT_FALSE means registration succeeded.
  ASSERT_FALSE(reg.RegisterSessionProvider(first));
  base::Error dup = reg.RegisterSessionProvider(std::make_shared<FakeSession>("demo"));
  EXPECT_EQ(dup.message(), "a session provider with ID \"demo\" is already registered");
  // Pointer equality shows the first object is kept and the second one is dropped.
  EXPECT_EQ(reg.SessionProvider("demo"), first);  // the first stays
  EXPECT_EQ(reg.SessionProviders().size(), 1u);

  // The kinds are separate name spaces.
  EXPECT_FALSE(reg.RegisterWorkstreamProvider(std::make_shared<FakeWorkstream>("demo")));
  EXPECT_EQ(reg.RegisterWorkstreamProvider(std::make_shared<FakeWorkstream>("demo")).message(),
            "a workstream provider with ID \"demo\" is already registered");

  // The empty-ID text has no quoted ID, unlike the duplicate text.
  EXPECT_EQ(reg.RegisterSessionProvider(std::make_shared<FakeSession>("")).message(),
            "session provider has an empty ID");
  EXPECT_EQ(reg.RegisterWorkstreamProvider(std::make_shared<FakeWorkstream>("")).message(),
            "workstream provider has an empty ID");
  EXPECT_EQ(reg.SessionProvider("nope"), nullptr);
}

TEST(RegistryTest, ListsAreCopiesInRegistrationOrder) {
  Registry reg;
  // The IDs are out of alphabetical order, so a list taken from the sorted map would fail the
  // order check.
  for (const char* id : {"zorvane", "local", "a"}) {
    ASSERT_FALSE(reg.RegisterSessionProvider(std::make_shared<FakeSession>(id)));
  }
  std::vector<SessionProviderPtr> list = reg.SessionProviders();
  // Clearing the returned copy must leave the registry's own list at three entries.
  list.clear();
  std::vector<std::string> ids;
  for (const SessionProviderPtr& p : reg.SessionProviders()) ids.push_back(p->ID());
  EXPECT_THAT(ids, ::testing::ElementsAre("zorvane", "local", "a"));
}

TEST(RegistryTest, FactoryFailures) {
  const base::Error boom = base::Error::New("boom");
  // Captured by reference, so the test can prove that a factory after a failing one never runs.
  bool second_ran = false;
  struct Case {
    const char* name;
    std::vector<SessionFactory> factories;
    base::Error want;
    std::vector<std::string> registered;
  };
  std::vector<Case> cases;
  cases.push_back({"a failing first factory registers nothing and its error comes back unchanged",
                   {[&]() -> base::Result<SessionProviderPtr> { return boom; },
                    [&]() -> base::Result<SessionProviderPtr> {
                      second_ran = true;
                      return SessionProviderPtr(std::make_shared<FakeSession>("local"));
                    }},
                   boom,
                   {}});
  // The null result is skipped, the first "local" registers, and the second "local" fails as a
  // duplicate, leaving {"local"}.
  cases.push_back({"a factory without provider is skipped; a later duplicate stops the run",
                   {[]() -> base::Result<SessionProviderPtr> { return SessionProviderPtr(); },
                    []() -> base::Result<SessionProviderPtr> {
                      return SessionProviderPtr(std::make_shared<FakeSession>("local"));
                    },
                    []() -> base::Result<SessionProviderPtr> {
                      return SessionProviderPtr(std::make_shared<FakeSession>("local"));
                    }},
                   {},
                   {"local"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    base::Error err = RegisterSessionFactories(reg, c.factories);
    // An empty want selects the duplicate case, where only the message is compared.
    if (c.want) {
      EXPECT_EQ(err.node(), c.want.node());  // not wrapped
    } else {
      EXPECT_EQ(err.message(), "a session provider with ID \"local\" is already registered");
    }
    std::vector<std::string> ids;
    for (const SessionProviderPtr& p : reg.SessionProviders()) ids.push_back(p->ID());
    EXPECT_EQ(ids, c.registered);
  }
  // Checked once after all cases; only the first case's second factory could set it.
  EXPECT_FALSE(second_ran);
}

TEST(RegistryTest, DescribeAll) {
  Registry reg;
  // An empty registry describes to an empty vector.
  EXPECT_TRUE(reg.DescribeAll(base::Background()).empty());
  ASSERT_FALSE(reg.RegisterSessionProvider(
      std::make_shared<FakeSession>("broken", base::Error::New("zorvane not installed"))));
  // false gives "unavailable" with no reason key in the JSON.
  ASSERT_FALSE(reg.RegisterSessionProvider(std::make_shared<FakeSession>("off", false)));
  ASSERT_FALSE(reg.RegisterSessionProvider(std::make_shared<FullSession>("full")));
  std::vector<ProviderDescriptor> all = reg.DescribeAll(base::Background());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(base::DumpJson(ToJson(all[0].status)),
            R"({"state":"unavailable","reason":"zorvane not installed"})");
  EXPECT_EQ(base::DumpJson(ToJson(all[1].status)), R"({"state":"unavailable"})");
  // "startStop" and "sessionStartStop" are different keys; only sessionStartStop follows the
  // SessionStartStopper interface.
  EXPECT_EQ(base::DumpJson(ToJson(all[2])),
            R"({"id":"full","label":"Label of full","status":{"state":"available"},)"
            R"("capabilities":{"openModes":["terminal"],"maxConcurrentSessions":2,)"
            R"("detectsWaiting":true,"startStop":false,"oneOffPrompt":true,)"
            R"("sessionStartStop":true,"sessionRestart":true}})");
  // A plain FakeSession is not a Prompter, so the flag stays false.
  EXPECT_FALSE(all[0].capabilities.one_off_prompt);
}

TEST(RegistryTest, InjectionReachesBothKinds) {
  Registry reg;
  auto ws = std::make_shared<FakeWorkstream>("core");
  auto full = std::make_shared<FullSession>("full");
  ASSERT_FALSE(reg.RegisterWorkstreamProvider(ws));
  ASSERT_FALSE(reg.RegisterSessionProvider(std::make_shared<FakeSession>("plain")));
  ASSERT_FALSE(reg.RegisterSessionProvider(full));
  // The plain FakeSession is not SettingsAware and is skipped; a count of 1 shows each
  // SettingsAware provider got exactly one call.
  reg.InjectSettings(nullptr);
  reg.InjectStore(nullptr);  // nobody here is StoreAware
  EXPECT_EQ(ws->settings_set, 1);
  EXPECT_EQ(full->settings_set, 1);
}

}  // namespace
}  // namespace tv::provider
