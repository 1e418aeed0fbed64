/*
 * Holds the fixed table of session key names with the bytes each sends, and the separate name set
 * that ValidSessionKey checks a key against.
 */
#include "provider/keys.h"

namespace tv::provider {

const std::map<std::string, std::string, std::less<>> SessionKeyBytes = {
    {"up", "\x1b[A"}, {"down", "\x1b[B"}, {"right", "\x1b[C"}, {"left", "\x1b[D"},
    {"enter", "\r"},  {"escape", "\x1b"}, {"tab", "\t"},
};

const std::set<std::string, std::less<>> SessionKeys = {
    "up", "down", "right", "left", "enter", "escape", "tab",
};

bool ValidSessionKey(std::string_view key) { return SessionKeys.contains(key); }

}  // namespace tv::provider
