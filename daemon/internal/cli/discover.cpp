// Finding the daemon that daemon.json records, and making sure it is the
// one there: a recorded daemon that lives and answers on a socket of this
// user's with the record's token is the data directory's daemon, whatever
// happened to daemon.lock; one that does not answer is still there while it
// holds the directory's lock. The record outlives a daemon that was killed, its pid
// may name any process since, and any local user may then listen on its
// address.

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

// AnswersAnyway tells whether the daemon that state records, though it is
// not seen holding the data directory (its daemon.lock removed or replaced
// a moment ago), lives and answers GET /api/hello on a socket of this
// user's with the record's token: it is then the folder's daemon. A record
// whose pid has ended is not asked.
bool AnswersAnyway(const daemonstate::State& state, const apiclient::Client& client,
                   const base::Context& ctx) {
  return process_alive(state.pid) && client.Hello(ctx).ok();
}

}  // namespace

std::function<std::optional<unsigned>(int fd)> peer_owner = api::http::PeerOwner;

base::Error CheckRecordedDaemon(int pid, const daemonstate::Holder& holder) {
  using Kind = daemonstate::Holder::Kind;
  // A daemon's hold whose pid cannot be proven is from another pid
  // namespace: the record is the one thing that says who it is.
  if (holder.kind == Kind::kDaemon && (holder.pid == pid || holder.pid == 0)) return {};
  std::string why;
  if (holder.kind == Kind::kDaemon) {
    why = base::Sprintf("pid %d does not hold the data directory; pid %d does", pid, holder.pid);
  } else {
    why = process_alive(pid) ? base::Sprintf("pid %d does not hold the data directory", pid)
                             : base::Sprintf("pid %d is not running", pid);
    if (holder.kind == Kind::kOther) {
      base::Result<std::string> lock = daemonstate::LockPath();
      why += "; " + daemonstate::NotADaemon(holder, lock.ok() ? *lock : "daemon.lock");
    }
  }
  return base::Error::Wrap(why, ErrNotOurDaemon);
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
  base::Result<daemonstate::Holder> holder = daemonstate::LockHolder();
  base::Error refused =
      !holder.ok() ? base::Error::Wrap(holder.error().message(), {holder.error(), ErrNotOurDaemon})
                   : CheckRecordedDaemon(state->pid, *holder);
  apiclient::Client client = RecordedClient(*state);
  if (refused && !AnswersAnyway(*state, client, base::Background())) return refused;
  return std::pair{std::move(client), *state};
}

base::Result<Discovery> Discover(const base::Context& ctx) {
  using Kind = daemonstate::Holder::Kind;
  base::Result<daemonstate::State> state = daemonstate::Read();
  if (!state.ok() && !base::Is(state.error(), base::ErrNotExist)) return state.error();
  base::Result<daemonstate::Holder> holder = daemonstate::LockHolder();
  if (state.ok()) {
    Discovery found{*state, DaemonPhase::kStale, {}, holder.value_or({}), true};
    base::Error not_ours = holder.ok() ? CheckRecordedDaemon(state->pid, *holder) : holder.error();
    apiclient::Client client = RecordedClient(*state);
    if (!not_ours) {
      base::Result<apiclient::Client::HelloReply> hello = client.Hello(ctx);
      if (hello.ok()) found.phase = DaemonPhase::kRunning;
      found.why = hello.ok() ? base::Error() : hello.error();
      return found;
    }
    if (AnswersAnyway(*state, client, ctx)) {
      found.phase = DaemonPhase::kRunning;
      return found;
    }
    if (!holder.ok()) return holder.error();
    found.why = not_ours;
    return found;
  }
  if (!holder.ok()) return holder.error();
  Discovery found{{}, DaemonPhase::kNone, {}, *holder, false};
  base::Result<std::string> lock = daemonstate::LockPath();
  switch (holder->kind) {
    case Kind::kNobody:
      break;
    case Kind::kOther:
      found.why =
          base::Error::New(daemonstate::NotADaemon(*holder, lock.ok() ? *lock : "daemon.lock"));
      break;
    case Kind::kDaemon:
      // Held, yet not recorded: a daemon on its way up, or one whose record
      // went (it writes it again).
      found.phase = DaemonPhase::kStale;
      found.why =
          holder->pid != 0
              ? base::Errorf("pid %d holds the data directory but has not recorded its address",
                             holder->pid)
              : base::Errorf(
                    "a process of another pid namespace holds the data directory "
                    "but has not recorded its address");
      break;
  }
  return found;
}

}  // namespace tv::cli
