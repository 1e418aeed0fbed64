#pragma once

#include <string>
#include <vector>

// Package bridgecli is the `tessavine bridge` command line: the verb router
// and its verbs, writing to the process's own standard streams.
namespace tv::sbridge::bridgecli {

// Main runs the verb named by args[0] (the arguments after "bridge") and
// returns the process exit status: 0, 1 for a failure, 2 for a usage error;
// "serve" returns its agent's exit code.
int Main(const std::vector<std::string>& args);

}  // namespace tv::sbridge::bridgecli
