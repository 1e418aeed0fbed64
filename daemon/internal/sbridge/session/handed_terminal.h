#pragma once

#include <sys/types.h>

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
class HandedTerminal {
 public:
  // Open opens the terminal behind received (not taken over: the caller
  // closes it) for the client at the other end of the connection conn_fd.
  // Errors: received is no terminal (wrapping ErrNoTerminal), or the
  // client's process cannot be watched.
  static base::Result<std::unique_ptr<HandedTerminal>> Open(int received, int conn_fd);

  int fd() const { return tty_.get(); }
  // Place reads where the client is now: a few microseconds, no waiting.
  ClientPlace Place() const;

 private:
  HandedTerminal(base::UniqueFd tty, base::UniqueFd stat, dev_t dev)
      : tty_(std::move(tty)), stat_(std::move(stat)), dev_(dev) {}

  base::UniqueFd tty_;
  base::UniqueFd stat_;  // /proc/<pid>/stat of the client: reads fail once it has ended
  dev_t dev_;            // the terminal's device
};

}  // namespace tv::sbridge::session
