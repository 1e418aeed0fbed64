#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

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

// ErrUnsafeProgram is wrapped when kProgram is there but someone besides
// the effective user and root owns it or its folder, or may write to either:
// it is never run, and whoever looked says so once.
inline const base::Error ErrUnsafeProgram = base::Error::New("not safe to run");

// OpenProgram opens the bridge program at path to be run from the
// descriptor (fexecve, base::Command::program_fd), so that the file checked
// is the file run. It must be a regular file carrying stamp, and it and the
// folder that holds it (through any link) must belong to the effective user
// or root and be writable by nobody else; all of it is checked on what was
// opened. Otherwise an error saying what is wrong: ErrUnsafeProgram for the
// owners and modes, base::ErrNotExist when nothing is there.
base::Result<base::UniqueFd> OpenProgram(const std::string& path, std::string_view stamp);

// HandOff replaces the process with kProgram from the running program's
// folder when argv is a "bridge serve" command line and OpenProgram accepts
// that file with stamp, the running build's: the same pid, arguments,
// environment and descriptors then serve without the rest of tessavine in
// memory. It returns only when it did not, after one line on standard error
// when the program was unsafe; the caller serves in-process.
void HandOff(char** argv, std::string_view stamp);

// OpenProgramBeside is OpenProgram of kProgram in exe's folder with exe's
// own build stamp. Starting it with tessavine's "bridge serve" command line
// serves as HandOff would, without loading tessavine first.
base::Result<base::UniqueFd> OpenProgramBeside(const std::string& exe);

// ReadStamp is the build stamp note (name "Tessavine", type 1) of the ELF
// file open at fd, read with bounded reads; nullopt when it has none.
std::optional<std::string> ReadStamp(int fd);

}  // namespace tv::sbridge::bridgecli
