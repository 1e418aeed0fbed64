#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonutil.h"
#include "base/result.h"
#include "provider/zorvane/sandboxschema/sandboxschema.h"
#include "provider/zorvane/zorvane.h"

// The sandbox choice of a session (the container settings under the launch
// configuration's member "zorvane"), the tool flags it turns into, the
// reverse reading of a running container's options, and the short-lived
// caches of the tool's answers that both compare against.
namespace tv::provider::zorvane {

// SandboxChoice is the sandbox group of a launch configuration. The optional
// fields keep absent (the tool's setting stands) apart from set.
struct SandboxChoice {
  std::optional<std::vector<std::string>> features;  // "features"; empty: none
  std::vector<sandboxschema::Dir> dirs;              // "dirs"
  std::vector<std::string> ports;                    // "ports", sent with -p
  std::vector<int64_t> bridge_ports;                 // "bridgePorts"
  std::optional<bool> allow_all_network;             // "allowAllNetwork"
  std::vector<std::string> allow_domains;            // "allowDomains"
  std::optional<bool> host_config;                   // "hostConfig": passthrough or none

  bool IsEmpty() const;
  // Config is the launch configuration holding only this choice: {} when
  // empty, else {"zorvane":{...}} with absent fields and empty lists left
  // out (a present features list is written even when empty).
  std::string Config() const;
};

base::Json ToJson(const SandboxChoice& choice);
base::Result<SandboxChoice> SandboxChoiceFromJson(const base::Json& json);

// SandboxOf reads the choice out of a launch configuration; nothing when the
// configuration has no usable "zorvane" member (then the tool's own
// configuration applies).
std::optional<SandboxChoice> SandboxOf(std::string_view config);

// SandboxFlags gives the tool flags for what choice changes against the
// tool's resolved configuration; empty when it changes nothing.
std::vector<std::string> SandboxFlags(const SandboxChoice& choice, const sandboxschema::Base& base);

// ExtendList gives flag and entry for every configured entry and then every
// new extra, or nothing when no extra is new: a list flag, once given,
// replaces the whole list.
std::vector<std::string> ExtendList(std::string_view flag,
                                    const std::vector<std::string>& configured,
                                    const std::vector<std::string>& extras);

// SameSet compares two lists ignoring order and repetition.
bool SameSet(const std::vector<std::string>& first, const std::vector<std::string>& second);

// SandboxChoiceFromOptions is the choice a container with these options was
// started with: only what differs from the base configuration.
SandboxChoice SandboxChoiceFromOptions(const std::map<std::string, base::RawJson>& options,
                                       const sandboxschema::EffectiveConfig& base);

// Answer lifetimes of AnswerCache.
inline constexpr base::Duration kSandboxBaseTTL = std::chrono::seconds(30);
inline constexpr base::Duration kFailedAnswerTTL = std::chrono::seconds(5);

// AnswerCache keeps the tool's answers, failures included, for a short
// while. The lock is held only to look up or store; loads run outside it, so
// two callers missing at once both load and the later store wins.
template <typename T>
class AnswerCache {
 public:
  using Load = std::function<base::Result<T>(const base::Context&)>;

  // now is the clock; tests move it. Unset: the steady clock.
  std::function<base::Clock::time_point()> now;

  base::Result<T> Get(const base::Context& ctx, const std::string& key, const Load& load) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        const base::Duration ttl = it->second.err ? kFailedAnswerTTL : kSandboxBaseTTL;
        if (Now() - it->second.at < ttl) return Answer(it->second);
      }
    }
    // A caller that gives up must not leave its cancellation behind for
    // every later caller: the load keeps only the caller's values.
    base::Result<T> loaded = load(base::WithoutCancel(ctx));
    Entry entry{.at = Now(), .value = {}, .err = {}};
    if (loaded.ok()) {
      entry.value = *loaded;
    } else {
      entry.err = loaded.error();
    }
    std::lock_guard<std::mutex> lock(mu_);
    entries_[key] = entry;
    return Answer(entry);
  }

  void Forget(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    base::Clock::time_point at;
    T value;
    base::Error err;
  };

  base::Clock::time_point Now() const { return now ? now() : base::Clock::now(); }
  static base::Result<T> Answer(const Entry& e) {
    if (e.err) return e.err;
    return e.value;
  }

  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

// SandboxBases caches the tool's resolved configuration per folder and tool
// profile, and its feature list per folder.
struct SandboxBases {
  AnswerCache<ResolvedConfig> configs;                    // key: folder, NUL, tool
  AnswerCache<std::vector<sandboxschema::Feature>> features;  // key: folder

  static std::string ConfigKey(const std::string& dir, const std::string& tool) {
    return dir + std::string(1, '\0') + tool;
  }
};

}  // namespace tv::provider::zorvane
