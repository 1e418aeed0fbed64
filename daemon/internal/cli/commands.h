#pragma once

#include "cli/cli.h"

// The built-in commands, each defined in its own file and entered into the
// registry by RegisterBuiltins in cli.cpp.
namespace tv::cli {

// BridgeCommand is the hidden `bridge` command: it hands its arguments to
// the bridge verbs and returns their exit status.
Command BridgeCommand();

}  // namespace tv::cli
