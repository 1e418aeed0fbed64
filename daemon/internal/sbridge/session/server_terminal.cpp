#include <poll.h>
#include <sys/epoll.h>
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
  // An epoll set: unlike poll, it asks no descriptor about itself per key.
  enum : uint64_t { kKeys = 1, kConn = 2, kExit = 4 };
  base::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  const auto ctl = [&set](int op, int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(set.get(), op, fd, &ev) == 0;
  };
  if (!set || !ctl(EPOLL_CTL_ADD, c.conn->fd(), kConn) ||
      (c.tty->ExitFd() >= 0 && !ctl(EPOLL_CTL_ADD, c.tty->ExitFd(), kExit))) {
    return base::Errorf("epoll: %w", base::ErrnoError(errno));
  }
  bool keys = false;  // the terminal is in the set
  char buf[kKeyBufferSize];
  for (;;) {
    // Paused, the terminal is not even looked at: its keys are the shell's.
    if (keys == c.paused.load()) {
      keys = !keys;
      if (!ctl(keys ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, c.tty->fd(), kKeys)) {
        return base::Errorf("epoll: %w", base::ErrnoError(errno));
      }
    }
    epoll_event events[3];
    const int n = ::epoll_wait(set.get(), events, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("epoll: %w", base::ErrnoError(errno));
    }
    uint64_t ready = 0;
    for (int i = 0; i < n; ++i) ready |= events[i].data.u64;
    // The client's process has ended: its shell has the terminal (its
    // connection may live on in another process).
    if (ready & kExit) return {};
    if (ready & kConn) {  // the client ended, was dropped, or says its terminal is back
      const ssize_t got = ::recv(c.conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return {};
      if (got > 0 && !Resume(c)) return {};
      continue;
    }
    if ((ready & kKeys) == 0) continue;
    // Told after the key has come: a key typed once the client is known to
    // have stopped finds c paused, and one after a quiet spell looks first.
    const ClientPlace place = Place(c);
    if (place == ClientPlace::kGone) return {};
    if (place == ClientPlace::kAway) continue;
    const ssize_t got = ::read(c.tty->fd(), buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return base::ErrEOF;  // the terminal hung up
    base::Result<size_t> w = to.Write(std::string_view(buf, static_cast<size_t>(got)));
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

ClientPlace Server::PlaceLocked(Client& c) {
  if (c.paused.load()) return ClientPlace::kAway;
  c.flowed.store(true, std::memory_order_relaxed);
  if (!c.stale.load(std::memory_order_relaxed)) return ClientPlace::kFront;
  c.stale.store(false, std::memory_order_relaxed);
  WatchSoon(c);
  return LookLocked(c);
}

ClientPlace Server::Place(Client& c) {
  if (c.paused.load()) return ClientPlace::kAway;
  c.flowed.store(true, std::memory_order_relaxed);
  if (!c.stale.load(std::memory_order_relaxed)) return ClientPlace::kFront;
  std::lock_guard lock(c.out_mu);
  return PlaceLocked(c);
}

void Server::WatchSoon(Client& c) {
  {
    std::lock_guard lock(c.watch_mu);
    c.watch_soon = true;
  }
  c.watch_cv.notify_all();
}

void Server::WatchPlace(const std::shared_ptr<Client>& client) {
  Client& c = *client;
  base::Duration wait = kCheckEvery;
  for (;;) {
    bool soon = false;
    {
      std::unique_lock lock(c.watch_mu);
      const auto woken = [&c] { return c.watch_soon; };
      // A paused client is left alone until it says it is back.
      soon = c.paused.load() ? c.quit.Wait(c.watch_cv, lock, woken)
                             : c.quit.WaitFor(c.watch_cv, lock, wait, woken);
      c.watch_soon = false;
    }
    if (c.quit.Done()) return;
    ClientPlace place = ClientPlace::kFront;
    if (soon || c.paused.load()) {
      wait = kCheckEvery;  // the flow came back with a look of its own
    } else if (c.flowed.exchange(false, std::memory_order_relaxed)) {
      if (c.tty->ModeChanged() || LookDue(c.looked)) place = Look(c);
      wait = kCheckEvery;
    } else {
      // Quiet: the next key or write looks first, and /proc is read now
      // and then meanwhile (not at the first quiet tick, a check after the
      // last one).
      if (c.stale.exchange(true, std::memory_order_relaxed)) place = Look(c);
      wait = kQuietLookEvery;
    }
    if (place == ClientPlace::kGone) {
      Detach(client);
      return;
    }
  }
}

bool Server::Resume(Client& c) {
  std::lock_guard lock(c.out_mu);
  c.paused.store(false);
  const ClientPlace place = LookLocked(c);
  if (place != ClientPlace::kFront) return place == ClientPlace::kAway;
  c.stale.store(false, std::memory_order_relaxed);
  WatchSoon(c);
  // The shell drew on the terminal meanwhile.
  return QueueRepaintLocked(c);
}

}  // namespace tv::sbridge::session
