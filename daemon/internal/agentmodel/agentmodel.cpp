/*
 * Reduces an agent program's list-models output to unique provider/model identifiers, remembers
 * discovered lists with a steady-clock timestamp, and picks what a form offers. Cache::Put stores
 * a list, such as ParseList's result, under a mutex-guarded map, and Cache::Get hands it back as a
 * shared read-only list until the entry is older than TTL. Offered falls back to the catalog only
 * when the discovered list is empty.
 */
#include "agentmodel/agentmodel.h"

#include <unordered_set>

#include "base/strings.h"
#include "base/unicode.h"

namespace tv::agentmodel {
namespace {

// isModelID: provider "/" model, one slash with text on both sides, not
// beginning with "-" (a program would read it as an option), ASCII letters,
// digits and / - _ . : only.
bool IsModelID(std::string_view word) {
  // The slash must exist and not come first; this rejects words without a provider, such as
  // "gpt-5".
  const size_t slash = word.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view rest = word.substr(slash + 1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  // Only the provider part can start with "-" here, because an empty provider was already refused.
  if (word.front() == '-') return false;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ParseList(std::string_view output) {
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  // The loop stops once MaxList identifiers are kept, so later lines are never scanned. A last
  // line without a newline is still read.
  while (kept.size() < MaxList && !output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    line = base::TrimSpace(line);
    // Only a space ends the first word, so a tab stays inside it and IsModelID rejects it. seen
    // holds views into output, which outlives the loop.
    const std::string_view word = base::TrimSpace(line.substr(0, line.find(' ')));
    if (IsModelID(word) && seen.insert(word).second) kept.emplace_back(word);
  }
  return kept;
}

Cache::List Cache::Get(std::string_view key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // The strict greater-than keeps an entry fresh at exactly TTL old. A stale entry is not erased,
  // only reported as a miss.
  if (it == entries_.end() || now - it->second.at > TTL) return nullptr;
  return it->second.models;
}

void Cache::Put(std::string_view key, Clock::time_point now, std::vector<std::string> list) {
  // The shared list is built before the lock is taken, so the lock covers only the map update. A
  // list handed out earlier by Get stays valid after the entry is replaced.
  auto models = std::make_shared<const std::vector<std::string>>(std::move(list));
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::string(key), Entry{now, std::move(models)});
}

std::vector<std::string> Offered(const std::vector<std::string>& discovered, const Catalog* catalog,
                                 std::string_view agent) {
  // The catalog is consulted only when discovery yielded nothing. A null catalog then gives an
  // empty list.
  if (!discovered.empty()) return discovered;
  if (catalog != nullptr) return catalog->Models(agent);
  return {};
}

}  // namespace tv::agentmodel
