// Finding the daemon that daemon.json records, and making sure it is the
// one there: the record outlives a daemon that was killed, and then any
// local user may listen on its address.

#include <fcntl.h>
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

namespace tv::cli {

namespace {

using namespace std::chrono_literals;

// How long the server's end of a fresh connection may take to become a
// socket with an owner: its side of the handshake ends a moment after ours,
// or, past a full accept queue, with the next SYN-ACK.
constexpr auto kOwnerPatience = 1s;

// ReadProcFile reads a small file under /proc/<pid>; "" when it cannot.
std::string ReadProcFile(int pid, const char* name) {
  base::UniqueFd fd(
      ::open(base::Sprintf("/proc/%d/%s", pid, name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return "";
  std::string out;
  char buf[4096];
  while (out.size() < 64 * 1024) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// EffectiveUid is the effective user of pid, from its status file (the
// owner of /proc/<pid> is root for a process that is not dumpable).
std::optional<unsigned> EffectiveUid(int pid) {
  const std::string status = ReadProcFile(pid, "status");
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view line = std::string_view(status).substr(at + 5);
  line = line.substr(0, line.find('\n'));
  std::vector<std::string> ids = base::Fields(line);  // real, effective, saved, file system
  if (ids.size() < 2) return std::nullopt;
  unsigned uid = 0;
  for (char c : ids[1]) {
    if (c < '0' || c > '9' || uid > 429496729) return std::nullopt;
    uid = uid * 10 + static_cast<unsigned>(c - '0');
  }
  return uid;
}

// ProgramNames are the names pid goes by: its program file's (an updated
// program's old file reads "<path> (deleted)") and its command name.
std::vector<std::string> ProgramNames(int pid) {
  std::vector<std::string> names;
  char buf[4096];
  ssize_t n = ::readlink(base::Sprintf("/proc/%d/exe", pid).c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    std::string_view path =
        base::TrimSuffix(std::string_view(buf, static_cast<size_t>(n)), " (deleted)");
    names.emplace_back(path.substr(path.rfind('/') + 1));
  }
  names.emplace_back(base::TrimSuffix(ReadProcFile(pid, "comm"), "\n"));
  return names;
}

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

bool IsOwnDaemonProcess(int pid) {
  if (pid <= 0) return false;
  std::optional<unsigned> uid = EffectiveUid(pid);
  if (!uid || *uid != ::geteuid()) return false;
  if (IsOwnExecutable(pid)) return true;
  // Another copy of the program (an installed one beside a build) serves
  // the same data directory just as well.
  std::vector<std::string> names = ProgramNames(pid);
  return std::find(names.begin(), names.end(), "tessavine") != names.end();
}

base::Error CheckRecordedDaemon(int pid) {
  if (!process_alive(pid))
    return base::Error::Wrap(base::Sprintf("pid %d is not running", pid), ErrNotOurDaemon);
  if (!is_own_daemon(pid))
    return base::Error::Wrap(base::Sprintf("pid %d is not a tessavine daemon of this user", pid),
                             ErrNotOurDaemon);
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
  if (base::Error err = CheckRecordedDaemon(state->pid)) return err;
  return std::pair{RecordedClient(*state), *state};
}

base::Result<Discovery> Discover(const base::Context& ctx) {
  base::Result<daemonstate::State> state = daemonstate::Read();
  if (!state.ok()) {
    if (base::Is(state.error(), base::ErrNotExist)) return Discovery{};
    return state.error();
  }
  Discovery found{*state, DaemonPhase::kStale, {}};
  if (base::Error err = CheckRecordedDaemon(state->pid)) {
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
