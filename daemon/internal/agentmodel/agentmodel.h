#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Package agentmodel decides which model identifiers a session form offers
// for an agent: the ones the agent program reports itself, cached for a
// while, or else the ones catalogued for it.
namespace tv::agentmodel {

// How long a discovered list counts as fresh.
inline constexpr std::chrono::seconds TTL{60};
// The most identifiers ParseList returns.
inline constexpr size_t MaxList = 200;

// Catalog is how a provider sees the catalogued models.
class Catalog {
 public:
  virtual ~Catalog() = default;
  // The models catalogued for the agent, in catalog order; empty when none.
  virtual std::vector<std::string> Models(std::string_view agent) const = 0;
};

// ParseList turns the output of an agent's list-models command into model
// identifiers (provider/model): the first word of each line that is one,
// without repeats, in order of first appearance, at most MaxList of them.
std::vector<std::string> ParseList(std::string_view output);

// Cache remembers each discovered list for TTL, so that opening a session
// form does not run the agent program every time. A failed or empty
// discovery is remembered too. Safe for concurrent use.
class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  using List = std::shared_ptr<const std::vector<std::string>>;

  // Get gives the list stored under key when it is at most TTL old, else
  // null. The list is shared: treat it as read-only.
  List Get(std::string_view key, Clock::time_point now) const;
  // Put stores list under key as seen at now, replacing any earlier entry.
  void Put(std::string_view key, Clock::time_point now, std::vector<std::string> list);

 private:
  struct Entry {
    Clock::time_point at;
    List models;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_; never shrinks
};

// Offered is the discovered list when it is not empty, else the agent's
// catalogued models when a catalog is given, else nothing.
std::vector<std::string> Offered(const std::vector<std::string>& discovered, const Catalog* catalog,
                                 std::string_view agent);

}  // namespace tv::agentmodel
