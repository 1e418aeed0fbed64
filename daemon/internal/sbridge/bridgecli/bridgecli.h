#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Package bridgecli is the `tessavine bridge` command line: the verb router
// and its verbs, writing to the process's own standard streams.
namespace tv::sbridge::bridgecli {

// Main runs the verb named by args[0] (the arguments after "bridge") and
// returns the process exit status: 0, 1 for a failure, 2 for a usage error;
// "serve" returns its agent's exit code.
int Main(const std::vector<std::string>& args);

// kProgram is the file name of the bridge program: these verbs linked
// alone, installed beside tessavine.
inline constexpr std::string_view kProgram = "tessavine-bridge";

// HandOff replaces the process with kProgram from the running program's
// folder when argv is a "bridge serve" command line and that file carries
// stamp, the running build's: the same pid, arguments, environment and
// descriptors then serve without the rest of tessavine in memory. It
// returns only when it did not; the caller serves in-process.
void HandOff(char** argv, std::string_view stamp);

// ProgramBeside is kProgram in exe's folder when both files carry the same
// build stamp; "" otherwise. Starting it with tessavine's "bridge serve"
// command line serves as HandOff would, without loading tessavine first.
std::string ProgramBeside(const std::string& exe);

// ReadStamp is the build stamp note (name "Tessavine", type 1) of the ELF
// file open at fd, read with bounded reads; nullopt when it has none.
std::optional<std::string> ReadStamp(int fd);

}  // namespace tv::sbridge::bridgecli
