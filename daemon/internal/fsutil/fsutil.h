#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Package fsutil makes and removes the private copy of a project folder that
// a copy-strategy workstream works in.
namespace tv::fsutil {

// The folder names the copy strategy leaves out, in this order.
inline const std::vector<std::string> DefaultCopyExcludes = {".git", "node_modules"};

// CopyDir copies the tree under src into dst, which must not exist yet and
// must not lie inside src, symbolic links resolved.
// Folders whose name is in excludes (at any depth below src) and folders more
// than 64 levels below src are left out. Regular files keep their permission
// bits, folders are recreated, symbolic links are recreated with the same
// target text and never followed; named pipes, sockets and devices are
// skipped. The first failure stops the copy; what was copied stays in place.
base::Error CopyDir(std::string_view src, std::string_view dst,
                    const std::vector<std::string>& excludes);

// RemoveCopy removes dir and everything below it; a missing dir counts as
// removed. It refuses "/", "." (or "") and the home folder, comparing text
// only. Symbolic links met on the way are removed as links, never followed.
base::Error RemoveCopy(std::string_view dir);

}  // namespace tv::fsutil
