/*
 * Opens a pseudo-terminal master, unlocks its slave, and records the slave's path.
 */
#include "base/pty.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>

namespace tv::base {

Result<Pty> OpenPty() {
  Pty pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master) return Errorf("open pty: %w", ErrnoError(errno));
  if (::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0) {
    return Errorf("open pty: %w", ErrnoError(errno));
  }
  char name[128];
  // ptsname_r returns its error number rather than setting errno.
  if (int rc = ::ptsname_r(pty.master.get(), name, sizeof name); rc != 0) {
    return Errorf("open pty: %w", ErrnoError(rc));
  }
  pty.slave_path = name;
  return pty;
}

}  // namespace tv::base
