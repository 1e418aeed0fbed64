#pragma once

#include <string>

#include "base/fs.h"
#include "base/result.h"

namespace tv::base {

// Pty is a new pseudo-terminal: the parent keeps the master; a child gets
// the slave by its path through Stdio::Terminal. The parent holds no slave
// descriptor, so reading the master fails (EIO) once every child that opened
// the slave has closed it.
struct Pty {
  UniqueFd master;         // close-on-exec, blocking
  std::string slave_path;  // "/dev/pts/N"
};

// OpenPty opens a master (never our controlling terminal) and unlocks its
// slave. No window size is set.
Result<Pty> OpenPty();

}  // namespace tv::base
