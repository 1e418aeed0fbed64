#pragma once

#include <functional>
#include <map>
#include <string>

// Package provider is the contract between the daemon and the providers of
// workstreams and sessions. This header holds the key table a session's
// terminal accepts.
namespace tv::provider {

// SessionKeyBytes maps each key name a session accepts ("up", "down",
// "right", "left", "enter", "escape", "tab"; exact, lower case) to the bytes
// the key sends to the agent's terminal. Built before main and only read.
extern const std::map<std::string, std::string, std::less<>> SessionKeyBytes;

}  // namespace tv::provider
