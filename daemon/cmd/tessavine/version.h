#pragma once

// The build strings, written by the build (see cmake/version.cmake).
namespace tv::build {
extern const char* const kVersion;  // "0.0.0-g<short revision>" in a development build
extern const char* const kCommit;   // the full source revision
extern const char* const kChannel;  // the release channel; empty outside a release
}  // namespace tv::build
