#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

// The key names a session accepts and the bytes each sends.
namespace tv::provider {

// SessionKeyBytes maps each key name a session accepts ("up", "down",
// "right", "left", "enter", "escape", "tab"; exact, lower case) to the bytes
// the key sends to the agent's terminal. Built before main and only read.
extern const std::map<std::string, std::string, std::less<>> SessionKeyBytes;

// SessionKeys is the set of accepted key names, the keys of SessionKeyBytes.
extern const std::set<std::string, std::less<>> SessionKeys;

// ValidSessionKey: key is in SessionKeys (exact match, no trimming).
bool ValidSessionKey(std::string_view key);

}  // namespace tv::provider
