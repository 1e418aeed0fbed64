#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// Package pathutil turns folder paths typed by users into clean absolute
// paths and tests whether one path lies inside another, lexically: symbolic
// links are never consulted and nothing has to exist.
namespace tv::pathutil {

// Resolve expands a leading "~" or "~/" to $HOME and cleans the result, which
// must be absolute. Errors: "cannot expand ~: ..." without a home folder,
// "path must be absolute (got %q)" otherwise. White space is kept as given.
base::Result<std::string> Resolve(std::string_view raw);

// ResolveFrom is Resolve, after joining base and raw when raw is neither "~"-
// nor "/"-anchored (an empty raw gives base).
base::Result<std::string> ResolveFrom(std::string_view raw, std::string_view base);

// IsAnchored reports whether raw begins with "~" or "/". It does not trim.
bool IsAnchored(std::string_view raw);

// Within reports whether path is dir or lies below it. A relative path against
// an absolute folder, or the reverse, is never within.
bool Within(std::string_view path, std::string_view dir);

}  // namespace tv::pathutil
