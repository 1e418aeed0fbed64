#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tv::base {

// Executable is the absolute path of the running program's file: on Linux
// the target of /proc/self/exe, without the " (deleted)" mark the kernel adds
// once the file was replaced.
Result<std::string> Executable();

// ProgramArguments are the running program's arguments, its name first, as
// the kernel holds them; empty when they cannot be read.
std::vector<std::string> ProgramArguments();

}  // namespace tv::base
