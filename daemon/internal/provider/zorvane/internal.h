#pragma once

#include <string>
#include <vector>

#include "base/command.h"
#include "base/error.h"

// Helpers shared by the driver's source files.
namespace tv::provider::zorvane::internal {

// TailSuffix is a newline and text when text holds anything but white
// space, else "".
std::string TailSuffix(const std::string& text);

// RoundToSecond rounds d to the nearest second, halves away from zero.
base::Duration RoundToSecond(base::Duration d);

}  // namespace tv::provider::zorvane::internal
