#pragma once

#include <string_view>

namespace tv::base {

// kHostOS names the operating system this program was built for, as one
// lower-case word ("darwin" for macOS, "linux"). Packages that differ by
// platform branch on it at run time, so every branch stays compiled and
// testable everywhere.
#if defined(__APPLE__)
inline constexpr std::string_view kHostOS = "darwin";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kHostOS = "freebsd";
#else
inline constexpr std::string_view kHostOS = "linux";
#endif

}  // namespace tv::base
