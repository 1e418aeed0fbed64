#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/io.h"
#include "sbridge/session/server.h"
#include "sbridge/session/server_client.h"

// The server's side of a terminal handed over by its client: written and
// read here while the client is in front.
namespace tv::sbridge::session {

namespace {

constexpr size_t kKeyBufferSize = 32 * 1024;

}  // namespace

base::Error Server::WriteTerminal(Client& c, std::string_view chunk,
                                  base::Clock::time_point deadline) {
  const auto failed = [](const base::Error& err) {
    return base::PathError("write", "terminal", err);
  };
  while (!chunk.empty()) {
    const ssize_t n = ::write(c.tty->fd(), chunk.data(), chunk.size());
    if (n > 0) {
      chunk.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return failed(base::ErrnoError(errno));
    // A terminal that takes nothing: wait, looking now and then for the
    // client's end, or for it to have gone away (the rest is dropped).
    if (c.quit.Done()) return failed(base::ErrClosed);
    const ClientPlace place = Look(c);
    if (place == ClientPlace::kGone) return failed(base::ErrClosed);
    if (place == ClientPlace::kAway) return {};
    const auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) return failed(base::ErrIOTimeout);
    const int ms = static_cast<int>(
        std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, 50));
    pollfd p{c.tty->fd(), POLLOUT, 0};
    (void)::poll(&p, 1, ms);
  }
  return {};
}

base::Error Server::CopyTerminalToAgent(Client& c, Session::Writer to) {
  char buf[kKeyBufferSize];
  for (;;) {
    // Paused, the terminal is not even looked at: its keys are the shell's.
    pollfd p[3] = {{c.paused.load() ? -1 : c.tty->fd(), POLLIN, 0},
                   {c.conn->fd(), POLLIN, 0},
                   {c.tty->ExitFd(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("poll: %w", base::ErrnoError(errno));
    }
    // The client's process has ended: its shell has the terminal (its
    // connection may live on in another process).
    if (p[2].revents != 0) return {};
    if (p[1].revents != 0) {  // the client ended, was dropped, or says its terminal is back
      const ssize_t n = ::recv(c.conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return {};
      if (n > 0 && !Resume(c)) return {};
      continue;
    }
    if (p[0].revents == 0) continue;
    // Checked after the key has come: a key typed once the client has
    // stopped finds the shell's mode on the terminal, or c paused.
    const ClientPlace place = Check(c);
    if (place == ClientPlace::kGone) return {};
    if (place == ClientPlace::kAway) continue;
    const ssize_t n = ::read(c.tty->fd(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return base::ErrEOF;  // the terminal hung up
    base::Result<size_t> w = to.Write(std::string_view(buf, static_cast<size_t>(n)));
    if (!w.ok()) return w.error();
  }
}

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// LookDue: the last look at c's client is older than kLookEvery.
bool LookDue(const std::atomic<int64_t>& looked) {
  return SteadyNanos() - looked.load(std::memory_order_relaxed) >=
         std::chrono::duration_cast<std::chrono::nanoseconds>(kLookEvery).count();
}

}  // namespace

ClientPlace Server::LookLocked(Client& c) {
  if (c.paused.load()) return ClientPlace::kAway;
  c.looked.store(SteadyNanos(), std::memory_order_relaxed);
  const ClientPlace place = c.tty->Place();
  if (place == ClientPlace::kAway) c.paused.store(true);
  return place;
}

ClientPlace Server::Look(Client& c) {
  std::lock_guard lock(c.out_mu);
  return LookLocked(c);
}

ClientPlace Server::CheckLocked(Client& c) {
  if (c.paused.load()) return ClientPlace::kAway;
  if (!c.tty->ModeChanged() && !LookDue(c.looked)) return ClientPlace::kFront;
  return LookLocked(c);
}

ClientPlace Server::Check(Client& c) {
  if (c.paused.load()) return ClientPlace::kAway;
  if (!c.tty->ModeChanged() && !LookDue(c.looked)) return ClientPlace::kFront;
  return Look(c);
}

bool Server::Resume(Client& c) {
  std::lock_guard lock(c.out_mu);
  c.paused.store(false);
  const ClientPlace place = LookLocked(c);
  if (place != ClientPlace::kFront) return place == ClientPlace::kAway;
  // The shell drew on the terminal meanwhile.
  return QueueRepaintLocked(c);
}

}  // namespace tv::sbridge::session
