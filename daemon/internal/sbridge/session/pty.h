#pragma once

#include <sys/types.h>

#include "base/fs.h"
#include "base/result.h"
#include "sbridge/session/session.h"

namespace tv::sbridge::session {

// PtyChild is an agent just started on a new pseudo-terminal.
struct PtyChild {
  pid_t pid = -1;
  base::UniqueFd master;  // our side of the terminal (close-on-exec, blocking)
};

// StartOnPty starts options.argv on a new pseudo-terminal of options.cols by
// options.rows, in a new session whose controlling terminal it is. The child
// gets descriptors 0-2 only (the terminal), an empty signal mask and default
// signal dispositions. Failures in the child before its program runs are
// reported here, the child reaped.
base::Result<PtyChild> StartOnPty(const Options& options);

}  // namespace tv::sbridge::session
