#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace tv::sbridge::session {

// Where the attach client that handed its terminal over is. The bridge reads
// and writes that terminal only while its client is in front: a stopped
// client, or one in the background, has given the terminal back to the shell.
enum class ClientPlace { kFront, kAway, kGone };

// PlaceOf reads one /proc/<pid>/stat record: a stopped process is away, and
// so is one in the background of its controlling terminal when that
// terminal is tty (a terminal that is not the bridge's controlling one
// cannot be asked who is in front); an ended process, or a record that does
// not parse, is gone.
ClientPlace PlaceOf(std::string_view stat, dev_t tty);

// ErrNoTerminal: what came with an attach-tty request is not a terminal.
inline const base::Error ErrNoTerminal = base::Error::New("no terminal came with the request");

// HandedTerminal is a terminal an attach client handed over, opened anew
// through the bridge's own path: a file description of its own
// (non-blocking, close-on-exec, never the bridge's controlling terminal), so
// the flags of the client's description stay as they were. It watches the
// client's process, the peer of the attach connection.
//
// Where the client is takes neither a lock nor /proc to know while nothing
// changes: its end makes ExitFd readable, and a shell that takes the
// terminal back sets a mode of its own (ModeChanged, one ioctl); only then
// is /proc read (Place).
class HandedTerminal {
 public:
  // Open opens the terminal behind received (not taken over: the caller
  // closes it) for the client at the other end of the connection conn_fd,
  // and keeps the terminal's mode as the client's. Errors: received is no
  // terminal (wrapping ErrNoTerminal), or the client's process cannot be
  // watched.
  static base::Result<std::unique_ptr<HandedTerminal>> Open(int received, int conn_fd);

  int fd() const { return tty_.get(); }
  // ExitFd becomes readable once the client's process has ended (a pidfd);
  // -1 when the system has none.
  int ExitFd() const { return exit_.get(); }
  // ModeChanged tells whether the terminal's mode is other than the one it
  // had when the client was last seen in front (or cannot be read): one
  // ioctl, no lock, safe from any thread.
  bool ModeChanged() const;
  // Place reads where the client is now from /proc (a few microseconds, no
  // waiting); when it is in front, the mode the terminal had just before
  // becomes the client's. Callers serialise Place.
  ClientPlace Place();

 private:
  HandedTerminal(base::UniqueFd tty, base::UniqueFd stat, base::UniqueFd exit, dev_t dev)
      : tty_(std::move(tty)), stat_(std::move(stat)), exit_(std::move(exit)), dev_(dev) {}

  base::UniqueFd tty_;
  base::UniqueFd stat_;  // /proc/<pid>/stat of the client: reads fail once it has ended
  base::UniqueFd exit_;  // pidfd of the client, or none
  dev_t dev_;            // the terminal's device
  // The client's mode: input and output flags, control and local flags.
  // Written by Place, read by ModeChanged: a mix of old and new only costs
  // one more Place.
  std::atomic<uint64_t> mode_io_{0}, mode_cl_{0};
};

}  // namespace tv::sbridge::session
