/*
 * Table-driven tests run launch configurations through SandboxOf and SandboxFlags against bases
 * built by BaseOf, and option maps through SandboxChoiceFromOptions, checking the Config text and
 * that it reads back unchanged. Smaller tests pin ExtendList's order and trimming and SameSet's
 * exactness. A fake clock drives the AnswerCache tests, which cover both answer lifetimes, a
 * cancelled caller and concurrent callers.
 */
#include "provider/zorvane/choice.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tv::provider::zorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Flags = std::vector<std::string>;

// BaseOf reads a resolved configuration from {"name": value, ...}.
sandboxschema::Base BaseOf(std::string_view values) {
  base::Json options = base::Json::object();
  const base::Json parsed = base::Json::parse(values);
  for (auto& [name, value] : parsed.items()) {
    // Each value is wrapped as {"value":...,"source":"project"}, the per-option shape
    // EffectiveConfigFromJson reads.
    options[name] = {{"value", value}, {"source", "project"}};
  }
  base::Result<sandboxschema::EffectiveConfig> cfg = sandboxschema::EffectiveConfigFromJson(options);
  // EXPECT rather than ASSERT because gtest's ASSERT needs a void function; on failure an empty
  // config stands in so the case still runs.
  EXPECT_TRUE(cfg.ok());
  return {.config = cfg.ok() ? *cfg : sandboxschema::EffectiveConfig{}, .features = {}};
}

TEST(SandboxFlagsTest, Table) {
  // "/r1" is listed twice to show that restated configured entries keep their repeats.
  const std::string kBase = R"({
    "features": ["git", "node"],
    "add_dirs": ["/w1"],
    "add_readonly_dirs": ["/r1", "/r1"],
    "ports": ["3000"],
    "bridge_ports": ["8080"],
    "allow_all_network": false,
    "allow_domains": ["example.com"],
    "host_config": "passthrough"
  })";
  struct Case {
    const char* name;
    std::string config;
    std::string base;
    Flags want;
  };
  // The first six cases yield no choice or an empty one, hence no flags; "features reordered" is
  // the same set as the base and gives none either.
  const Case cases[] = {
      {"no member", R"({"model":"x"})", kBase, {}},
      {"empty group", R"({"zorvane":{}})", kBase, {}},
      {"null group", R"({"zorvane":null})", kBase, {}},
      {"mistyped member", R"({"zorvane":{"ports":3000}})", kBase, {}},
      {"not an object", R"([1])", kBase, {}},
      {"blank", "  ", kBase, {}},
      {"features none", R"({"zorvane":{"features":[]}})", kBase, {"--features", "none"}},
      {"features reordered", R"({"zorvane":{"features":["node","git","node"]}})", kBase, {}},
      {"features changed", R"({"zorvane":{"features":["rust","git"]}})", kBase,
       {"--features", "rust,git"}},
      {"features none against none", R"({"zorvane":{"features":[]}})", "{}", {}},
      {"configured folder alone", R"({"zorvane":{"dirs":[{"path":"/r1"}]}})", kBase, {}},
      {"trimmed read-only folder",
       R"({"zorvane":{"dirs":[{"path":"  /data  "},{"path":"/r1"},{"path":" "}]}})", kBase,
       {"--add-readonly-dir", "/r1", "--add-readonly-dir", "/r1", "--add-readonly-dir", "/data"}},
      {"writable folder",
       R"({"zorvane":{"dirs":[{"path":"/src","readonly":false},{"path":"/src","readonly":false}]}})",
       kBase, {"--add-dir", "/w1", "--add-dir", "/src"}},
      {"folders named like flags stay folders",
       R"({"zorvane":{"dirs":[{"path":" --help"},{"path":"-w","readonly":false}]}})",
       R"({"add_dirs":["--x"]})",
       {"--add-dir", "./--x", "--add-dir", "./-w", "--add-readonly-dir", "./--help"}},
      {"port", R"({"zorvane":{"ports":["3000","4000"]}})", kBase, {"-p", "3000", "-p", "4000"}},
      {"bridge port configured", R"({"zorvane":{"bridgePorts":[8080]}})", kBase, {}},
      {"bridge port added", R"({"zorvane":{"bridgePorts":[9090]}})", kBase,
       {"--bridge-port", "8080", "--bridge-port", "9090"}},
      {"all network on drops domains",
       R"({"zorvane":{"allowAllNetwork":true,"allowDomains":["a.org"]}})", kBase,
       {"--allow-all-network"}},
      {"all network base on drops domains", R"({"zorvane":{"allowDomains":["a.org"]}})",
       R"({"allow_all_network":true})", {}},
      {"all network off", R"({"zorvane":{"allowAllNetwork":false,"allowDomains":["a.org"]}})",
       R"({"allow_all_network":true,"allow_domains":["b.org"]})",
       {"--allow-all-network=false", "--allow-domain", "b.org", "--allow-domain", "a.org"}},
      {"host config off", R"({"zorvane":{"hostConfig":false}})", kBase, {"--host-config", "none"}},
      {"host config on against on", R"({"zorvane":{"hostConfig":true}})", kBase, {}},
      {"host config on against other", R"({"zorvane":{"hostConfig":true}})",
       R"({"host_config":"auto"})", {"--host-config", "passthrough"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SandboxChoice> choice = SandboxOf(c.config);
    // A configuration without a usable choice stands for no flags at all.
    Flags got = choice ? SandboxFlags(*choice, BaseOf(c.base)) : Flags{};
    EXPECT_EQ(got, c.want);
  }
}

TEST(SandboxChoiceTest, AbsentAndEmptyKeptApart) {
  std::optional<SandboxChoice> empty = SandboxOf(R"({"zorvane":{}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_EQ(empty->Config(), "{}");
  // One mistyped member rejects the whole group rather than only that member.
  EXPECT_FALSE(SandboxOf(R"({"zorvane":{"ports":3000}})").has_value());

  std::optional<SandboxChoice> none = SandboxOf(R"({"zorvane":{"features":[]}})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->IsEmpty());
  // A present empty features list survives Config, unlike an empty group.
  EXPECT_EQ(none->Config(), R"({"zorvane":{"features":[]}})");
}

TEST(SandboxChoiceTest, FromOptions) {
  // Base: features git, port 3000, bridge port 8080, network restricted and host config
  // passthrough.
  const sandboxschema::Base base = BaseOf(R"({
    "features": ["git"], "ports": ["3000"], "add_dirs": [], "bridge_ports": ["8080"],
    "allow_all_network": false, "host_config": "passthrough"})");
  struct Case {
    const char* name;
    std::map<std::string, std::string> options;
    std::string want;
  };
  // Options equal to the base cancel out to "{}"; in the third case "/rw" still comes first
  // because add_dirs is processed before add_readonly_dirs.
  const Case cases[] = {
      {"equal to the base",
       {{"features", R"(["git"])"},
        {"ports", R"(["3000"])"},
        {"bridge_ports", R"(["8080"])"},
        {"allow_all_network", "false"},
        {"host_config", R"("passthrough")"}},
       "{}"},
      {"a port and a writable folder",
       {{"ports", R"(["3000","5000"])"}, {"add_dirs", R"(["/src"])"}},
       R"({"zorvane":{"dirs":[{"path":"/src","readonly":false}],"ports":["5000"]}})"},
      {"read-only after writable, bad bridge port dropped",
       {{"add_readonly_dirs", R"(["/ro"])"},
        {"add_dirs", R"(["/rw"])"},
        {"bridge_ports", R"(["8080","x","9090"])"}},
       R"({"zorvane":{"dirs":[{"path":"/rw","readonly":false},{"path":"/ro"}],"bridgePorts":[9090]}})"},
      {"features dropped, network and host config changed",
       {{"features", "[]"}, {"allow_all_network", "true"}, {"host_config", R"("none")"}},
       R"({"zorvane":{"features":[],"allowAllNetwork":true,"hostConfig":false}})"},
      {"undecodable values count as absent",
       {{"features", "3"}, {"ports", R"("5000")"}, {"allow_all_network", R"("yes")"}},
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, base::RawJson> options;
    // The option texts here are all valid JSON, so FromText is dereferenced without a check.
    for (const auto& [k, v] : c.options) options[k] = *base::RawJson::FromText(v);
    SandboxChoice got = SandboxChoiceFromOptions(options, base.config);
    EXPECT_EQ(got.Config(), c.want);
    // What was observed, sent back, gives the flags that make that container.
    if (got.IsEmpty()) continue;
    std::optional<SandboxChoice> again = SandboxOf(got.Config());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Config(), got.Config());
  }
}

TEST(ExtendListTest, ConfiguredFirstAndUntouched) {
  // " 1" is configured twice and restated untrimmed; "2" and " 2 " trim to one "2"; "" is skipped;
  // " 1" trims to "1", which differs from " 1" and so is added.
  EXPECT_THAT(ExtendList("-p", {" 1", " 1"}, {"2", " 2 ", "", " 1"}),
              ElementsAre("-p", " 1", "-p", " 1", "-p", "2", "-p", "1"));
  // The only extras are already configured or blank, so no flag at all.
  EXPECT_THAT(ExtendList("-p", {"1"}, {"1", "  "}), IsEmpty());
  EXPECT_TRUE(SameSet({}, {}));
  EXPECT_FALSE(SameSet({"a"}, {" a"}));
}

// The clock the cache tests move.
struct FakeClock {
  // Atomic so that the clock can be read from several threads; the value is milliseconds from the
  // clock's epoch.
  std::atomic<int64_t> ms{0};
  std::function<base::Clock::time_point()> Fn() {
    // The lambda holds this, so the clock must outlive any cache using it.
    return [this] { return base::Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

// Trace: the failure at 0 ms is served until 5000 (4999 still fails with one load); at 5000 the
// second load succeeds and is served through 34999; at 35000 a third load runs; Forget forces a
// fourth.
TEST(AnswerCacheTest, AnswersLiveThirtySecondsFailuresFive) {
  FakeClock clock;
  AnswerCache<int> cache;
  cache.now = clock.Fn();
  int loads = 0;
  bool fail = true;
  auto load = [&](const base::Context&) -> base::Result<int> {
    ++loads;
    if (fail) return base::Error::New("zorvane features: boom");
    return loads;
  };
  EXPECT_FALSE(cache.Get(base::Background(), "k", load).ok());
  clock.ms = 4999;
  EXPECT_FALSE(cache.Get(base::Background(), "k", load).ok());
  EXPECT_EQ(loads, 1);
  fail = false;
  clock.ms = 5000;
  EXPECT_EQ(*cache.Get(base::Background(), "k", load), 2);
  clock.ms = 34999;
  EXPECT_EQ(*cache.Get(base::Background(), "k", load), 2);
  clock.ms = 35000;
  EXPECT_EQ(*cache.Get(base::Background(), "k", load), 3);
  cache.Forget("k");
  EXPECT_EQ(*cache.Get(base::Background(), "k", load), 4);
}

TEST(AnswerCacheTest, LoadIgnoresTheCallersCancellation) {
  AnswerCache<int> cache;
  // Cancelled before Get: the load still sees no cancellation and returns 7.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Result<int> got = cache.Get(ctx, "k", [](const base::Context& c) -> base::Result<int> {
    if (c.Err()) return c.Err();
    return 7;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 7);
}

// Eight threads, 200 rounds each, over keys "0" to "2" with periodic Forget; only every answer
// being ok and at least one load per key are checked.
TEST(AnswerCacheTest, ConcurrentCallers) {
  AnswerCache<int> cache;
  std::atomic<int> loads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 200; ++j) {
        const std::string key = std::to_string((i + j) % 3);
        base::Result<int> got = cache.Get(base::Background(), key,
                                          [&](const base::Context&) -> base::Result<int> {
                                            return ++loads;
                                          });
        EXPECT_TRUE(got.ok());
        // Forget runs at rounds 0, 50, 100 and 150, forcing fresh loads under contention.
        if (j % 50 == 0) cache.Forget(key);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GE(loads.load(), 3);
}

}  // namespace
}  // namespace tv::provider::zorvane
