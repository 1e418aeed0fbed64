#pragma once

#include <string>

#include "base/result.h"

namespace tv::base {

// Executable is the absolute path of the running program's file: on Linux
// the target of /proc/self/exe, without the " (deleted)" mark the kernel adds
// once the file was replaced.
Result<std::string> Executable();

}  // namespace tv::base
