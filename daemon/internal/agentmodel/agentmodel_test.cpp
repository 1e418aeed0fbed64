/*
 * Checks how ParseList filters, deduplicates and caps identifiers, how Cache treats the TTL
 * boundary, empty lists and concurrent use, and how Offered chooses between discovered and
 * catalogued models. A fake Catalog stands in for the catalog so that Offered's fallback can be
 * seen.
 */
#include "agentmodel/agentmodel.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"

namespace tv::agentmodel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseListTest, KeepsFirstWordsInOrderWithoutRepeats) {
  // The header line, the dashes and the indented note have first words without a slash, so they
  // are dropped. The "(default)" suffix and the "\r" come after the first space. The second
  // "openai/gpt-5" is a repeat.
  const std::string output =
      "MODEL              DESCRIPTION\n"
      "-----\n"
      "openai/gpt-5 (default)\r\n"
      "  anthropic/claude-x  \n"
      "    an indented note\n"
      "openai/gpt-5\n"
      "gemini/flash:latest\n";
  EXPECT_THAT(ParseList(output),
              ElementsAre("openai/gpt-5", "anthropic/claude-x", "gemini/flash:latest"));
}

// Each case is a whole output of one line, so a rejected word must leave the result empty.
TEST(ParseListTest, AcceptsOnlyModelIdentifiers) {
  const struct {
    const char* word;
    bool kept;
  } cases[] = {
      {"Org_1/Model.pro:beta", true},
      {"gpt-5", false},        // no provider
      {"a/b/c", false},        // two slashes
      {"/model", false},       // empty provider
      {"provider/", false},    // empty model
      {"-x/y", false},         // would read as an option
      {"ópen/model", false},   // non-ASCII provider
      {"open/mödel", false},   // non-ASCII model
      {"a/b\ttext", false},    // only a space ends the first word
      {"open/model!", false},  // punctuation outside the allowed set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<std::string> got = ParseList(c.word);
    if (c.kept) {
      EXPECT_THAT(got, ElementsAre(c.word));
    } else {
      EXPECT_THAT(got, IsEmpty());
    }
  }
}

TEST(ParseListTest, StopsAtMaxList) {
  std::string output;
  // 250 lines are generated, 50 more than MaxList, so the last kept one is p/m199.
  for (int i = 0; i < 250; ++i) output += base::Sprintf("p/m%d\n", i);
  std::vector<std::string> got = ParseList(output);
  ASSERT_EQ(got.size(), MaxList);
  EXPECT_EQ(got.front(), "p/m0");
  EXPECT_EQ(got.back(), "p/m199");
}

TEST(ParseListTest, NothingQualifies) {
  EXPECT_THAT(ParseList(""), IsEmpty());
  // Blank and whitespace-only lines give empty words, which fail IsModelID.
  EXPECT_THAT(ParseList("no models here\n\n  \n"), IsEmpty());
}

TEST(CacheTest, FreshForExactlyTTL) {
  Cache cache;
  // The time point is five hours past the clock's epoch, so subtracting in Get stays well clear of
  // the epoch.
  const Cache::Clock::time_point t{std::chrono::hours(5)};
  EXPECT_EQ(cache.Get("opencode", t), nullptr);
  cache.Put("opencode", t, {"a/b"});
  // Exactly TTL old is still a hit, because Get only rejects an age greater than TTL.
  Cache::List at_ttl = cache.Get("opencode", t + TTL);
  ASSERT_NE(at_ttl, nullptr);
  EXPECT_THAT(*at_ttl, ElementsAre("a/b"));
  // One nanosecond past TTL makes the entry stale, so Get returns null.
  EXPECT_EQ(cache.Get("opencode", t + TTL + std::chrono::nanoseconds(1)), nullptr);
  // A key never stored is a miss even though another key is fresh.
  EXPECT_EQ(cache.Get("pi", t), nullptr);

  // A newer Put replaces the stale entry.
  cache.Put("opencode", t + std::chrono::minutes(5), {"c/d"});
  // The replaced entry is five minutes newer, so it is fresh again at its own time point.
  EXPECT_THAT(*cache.Get("opencode", t + std::chrono::minutes(5)), ElementsAre("c/d"));
}

// An empty list is stored as a non-null pointer, so a failed discovery still counts as a cache
// hit.
TEST(CacheTest, EmptyListIsAHit) {
  Cache cache;
  const Cache::Clock::time_point t{};
  cache.Put("k", t, {});
  Cache::List got = cache.Get("k", t + std::chrono::seconds(30));
  ASSERT_NE(got, nullptr);
  EXPECT_THAT(*got, IsEmpty());
}

// Eight threads share three keys (i % 3). Each Put is followed by a Get at the same time point, so
// every read must find some one-element list, whichever thread wrote it last.
TEST(CacheTest, ConcurrentGetAndPut) {
  Cache cache;
  const Cache::Clock::time_point t{};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&cache, t, i] {
      const std::string key = base::Sprintf("k%d", i % 3);
      for (int n = 0; n < 500; ++n) {
        cache.Put(key, t, {base::Sprintf("p/m%d", n)});
        Cache::List got = cache.Get(key, t);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->size(), 1u);
      }
    });
  }
}

// Only "codex" has catalogued models, so "pi" shows the empty catalog case.
struct FakeCatalog : Catalog {
  std::vector<std::string> Models(std::string_view agent) const override {
    if (agent == "codex") return {"gpt-5.5"};
    return {};
  }
};

TEST(OfferedTest, DiscoveredElseCatalogued) {
  FakeCatalog catalog;
  EXPECT_THAT(Offered({"a/b"}, &catalog, "codex"), ElementsAre("a/b"));
  EXPECT_THAT(Offered({}, &catalog, "codex"), ElementsAre("gpt-5.5"));
  EXPECT_THAT(Offered({}, &catalog, "pi"), IsEmpty());
  // Without a catalog, Offered has nothing to fall back on, so it returns nothing.
  EXPECT_THAT(Offered({}, nullptr, "codex"), IsEmpty());
}

}  // namespace
}  // namespace tv::agentmodel
