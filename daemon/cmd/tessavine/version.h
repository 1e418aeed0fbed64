#pragma once

// The build strings, written by the build (see cmake/version.cmake).
namespace tv::build {
extern const char* const kVersion;  // "0.0.0-g<short revision>" in a development build
extern const char* const kCommit;   // the full source revision
extern const char* const kChannel;  // the release channel; empty outside a release
// kStamp is "<version> <commit>": programs of one build carry it, also as an
// ELF note (name "Tessavine", type 1), so that one can tell whether another
// program's file is of its build without running it.
extern const char* const kStamp;
}  // namespace tv::build
