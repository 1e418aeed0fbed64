// Finding the daemon that daemon.json records, and making sure it is the
// one there: the data directory's daemon is the process that holds its
// lock, whatever it is named; the record outlives a daemon that was killed,
// its pid may name any process since, and any local user may then listen on
// its address.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "api/http/sockowner.h"
#include "apiclient/apiclient.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "daemonstate/daemonstate.h"

namespace tv::cli {

namespace {

using namespace std::chrono_literals;

// How long the server's end of a fresh connection may take to become a
// socket with an owner: its side of the handshake ends a moment after ours,
// or, past a full accept queue, with the next SYN-ACK.
constexpr auto kOwnerPatience = 1s;

// Ended gives why the connection on fd has ended (the other end closed or
// reset it); no error while it stands.
base::Error Ended(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return {};
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
    return base::ErrnoError(err);
  return base::Error::New("closed by the other end");
}

// PeerAddress is host:port of the other end of fd, for messages.
std::string PeerAddress(int fd) {
  return api::http::PeerAddress(fd).value_or("the daemon's address");
}

}  // namespace

std::function<std::optional<unsigned>(int fd)> peer_owner = api::http::PeerOwner;

base::Error CheckRecordedDaemon(int pid, std::optional<int> holder) {
  if (!holder) {
    const std::string why = process_alive(pid)
                                ? base::Sprintf("pid %d does not hold the data directory", pid)
                                : base::Sprintf("pid %d is not running", pid);
    return base::Error::Wrap(why, ErrNotOurDaemon);
  }
  // A holder the kernel cannot name lives in another pid namespace: the
  // record is the one thing that says who it is.
  if (*holder != 0 && *holder != pid) {
    return base::Error::Wrap(
        base::Sprintf("pid %d does not hold the data directory; pid %d does", pid, *holder),
        ErrNotOurDaemon);
  }
  return {};
}

base::Error VetDaemonSocket(const base::Context& ctx, int fd) {
  std::optional<unsigned> owner = peer_owner(fd);
  auto wait = 1ms;
  for (auto waited = 0ms; !owner && waited < kOwnerPatience;
       waited += wait, wait = std::min(wait * 2, 50ms)) {
    // A server short of room may close a connection as it comes: that is
    // why no owner shows, and what to report.
    if (base::Error err = Ended(fd))
      return base::Errorf("the connection ended before its listener was known: %w", err);
    if (base::SleepFor(ctx, wait)) break;
    owner = peer_owner(fd);
  }
  if (owner && *owner == ::geteuid()) return {};
  // At most the request line has gone to it, which holds no secret.
  if (owner) {
    return base::Error::Wrap(
        base::Sprintf(
            "%s belongs to another user (uid %d); no token or request body was sent to it",
            PeerAddress(fd), *owner),
        ErrForeignListener);
  }
  return base::Error::Wrap(
      base::Sprintf("the owner of %s cannot be told; no token or request body was sent to it",
                    PeerAddress(fd)),
      ErrNotOurListener);
}

apiclient::Client RecordedClient(const daemonstate::State& state) {
  apiclient::Client client = apiclient::New(state.address, state.token);
  client.SetPeerCheck(VetDaemonSocket);
  return client;
}

base::Result<std::pair<apiclient::Client, daemonstate::State>> ConnectRecorded() {
  base::Result<daemonstate::State> state = daemonstate::Read();
  if (!state.ok()) return state.error();
  base::Result<std::optional<int>> holder = daemonstate::LockHolder();
  if (!holder.ok())
    return base::Error::Wrap(holder.error().message(), {holder.error(), ErrNotOurDaemon});
  if (base::Error err = CheckRecordedDaemon(state->pid, *holder)) return err;
  return std::pair{RecordedClient(*state), *state};
}

base::Result<Discovery> Discover(const base::Context& ctx) {
  base::Result<daemonstate::State> state = daemonstate::Read();
  if (!state.ok() && !base::Is(state.error(), base::ErrNotExist)) return state.error();
  base::Result<std::optional<int>> holder = daemonstate::LockHolder();
  if (!holder.ok()) return holder.error();
  if (!state.ok()) {
    if (!holder->has_value()) return Discovery{};
    // Held, yet not recorded: a daemon on its way up, or one whose record
    // went.
    Discovery found{{}, DaemonPhase::kStale, {}, *holder, false};
    found.why =
        **holder != 0
            ? base::Errorf("pid %d holds the data directory but has not recorded its address",
                           **holder)
            : base::Errorf(
                  "a process of another pid namespace holds the data directory "
                  "but has not recorded its address");
    return found;
  }
  Discovery found{*state, DaemonPhase::kStale, {}, *holder, true};
  if (base::Error err = CheckRecordedDaemon(state->pid, *holder)) {
    found.why = err;
    return found;
  }
  base::Result<apiclient::Client::HelloReply> hello = RecordedClient(*state).Hello(ctx);
  if (hello.ok()) {
    found.phase = DaemonPhase::kRunning;
  } else {
    found.why = hello.error();
  }
  return found;
}

}  // namespace tv::cli
