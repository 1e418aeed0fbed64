#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "base/io.h"
#include "sbridge/session/server.h"
#include "sbridge/session/server_client.h"

// The server's side of a terminal handed over by its client: written and
// read here while the client is in front.
namespace tv::sbridge::session {

namespace {

constexpr size_t kKeyBufferSize = 32 * 1024;

// Flowed notes keys or output for c's watcher, writing the flag only when
// it is not set yet.
void Flowed(std::atomic<bool>& flowed) {
  if (!flowed.load(std::memory_order_relaxed)) flowed.store(true, std::memory_order_relaxed);
}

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
  enum : uint64_t { kKeys = 1, kConn = 2, kExit = 4, kLooked = 8 };
  base::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  const auto ctl = [&set](int op, int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(set.get(), op, fd, &ev) == 0;
  };
  if (!set || !ctl(EPOLL_CTL_ADD, c.conn->fd(), kConn) ||
      !ctl(EPOLL_CTL_ADD, c.looked_fd.get(), kLooked) ||
      (c.tty->ExitFd() >= 0 && !ctl(EPOLL_CTL_ADD, c.tty->ExitFd(), kExit))) {
    return base::Errorf("epoll: %w", base::ErrnoError(errno));
  }
  bool keys = false;     // the terminal is in the set
  bool asked = false;    // a key found the mode changed: the watcher looks
  bool vouched = false;  // the watcher has just found the client in front
  QuietLook quiet_look;
  char buf[kKeyBufferSize];
  for (;;) {
    // Paused, or while the watcher looks, the terminal is not even looked
    // at: its keys are the shell's, or wait.
    if (const bool want = !c.paused.load() && !asked; keys != want) {
      keys = want;
      if (!ctl(keys ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, c.tty->fd(), kKeys)) {
        return base::Errorf("epoll: %w", base::ErrnoError(errno));
      }
    }
    epoll_event events[4];
    const int n = ::epoll_wait(set.get(), events, 4, -1);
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
    if (ready & kLooked) {
      uint64_t count = 0;
      (void)!::read(c.looked_fd.get(), &count, sizeof count);
      vouched = asked && !c.paused.load();
      asked = false;
      continue;
    }
    if ((ready & kKeys) == 0 || c.paused.load()) continue;
    // The first key after a quiet spell reads /proc itself before it is
    // read: a shell that leaves the client's mode on the terminal (dash)
    // shows a stop nowhere else, and the watcher looks only once a second
    // meanwhile. Until the watcher has seen the keys flow and looks at its
    // quick pace again, they look at that pace themselves.
    if (const std::optional<ClientPlace> place =
            quiet_look.Before(c.quiet, [&c] { return Look(c); })) {
      if (*place == ClientPlace::kGone) return {};
      if (*place == ClientPlace::kAway) continue;
      vouched = true;
    }
    // Checked after the key has come, at the cost of one ioctl: a shell that
    // took the terminal back set a mode of its own, and the key is left for
    // it while the watcher reads /proc (once it has found the client in
    // front, the next read goes ahead whatever the mode).
    if (!std::exchange(vouched, false) && c.tty->ModeChanged()) {
      asked = true;
      AskLook(c);
      continue;
    }
    const ssize_t got = ::read(c.tty->fd(), buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return base::ErrEOF;  // the terminal hung up
    Flowed(c.flowed);
    base::Result<size_t> w = to.Write(std::string_view(buf, static_cast<size_t>(got)));
    if (!w.ok()) return w.error();
  }
}

ClientPlace Server::LookLocked(Client& c) {
  if (c.paused.load()) return ClientPlace::kAway;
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
  Flowed(c.flowed);
  // Output after a quiet spell reads /proc first, as the first key does:
  // written to a terminal whose shell kept the client's mode, it would draw
  // over the shell's prompt until the watcher's next slow look.
  if (const std::optional<ClientPlace> place =
          c.out_look.Before(c.quiet, [&c] { return LookLocked(c); })) {
    return *place;
  }
  if (!c.tty->ModeChanged()) return ClientPlace::kFront;
  return LookLocked(c);
}

ClientPlace Server::Place(Client& c) {
  if (c.paused.load()) return ClientPlace::kAway;
  if (c.quiet.load(std::memory_order_relaxed) == 0) {
    Flowed(c.flowed);
    if (!c.tty->ModeChanged()) return ClientPlace::kFront;
  }
  std::lock_guard lock(c.out_mu);
  return PlaceLocked(c);
}

void Server::AskLook(Client& c) {
  {
    std::lock_guard lock(c.watch_mu);
    c.look_asked = true;
  }
  c.watch_cv.notify_all();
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
  base::Duration wait = kLookEvery;
  uint64_t spells = 0;
  base::Clock::time_point flowed_at = base::Clock::now();
  for (;;) {
    bool asked = false;
    {
      std::unique_lock lock(c.watch_mu);
      const auto woken = [&c] { return c.watch_soon || c.look_asked; };
      // A paused client is left alone until it says it is back.
      if (c.paused.load()) {
        (void)c.quit.Wait(c.watch_cv, lock, woken);
      } else {
        (void)c.quit.WaitFor(c.watch_cv, lock, wait, woken);
      }
      asked = std::exchange(c.look_asked, false);
      c.watch_soon = false;
    }
    if (c.quit.Done()) return;
    const bool flowed = c.flowed.exchange(false, std::memory_order_relaxed);
    const base::Clock::time_point now = base::Clock::now();
    if (flowed) flowed_at = now;
    const bool slow = now - flowed_at >= kQuietAfter;
    // A spell begins before the look, so that a key after it looks too, and
    // ends after it, so that no key goes unlooked between.
    if (slow && c.quiet.load(std::memory_order_relaxed) == 0) {
      c.quiet.store(++spells, std::memory_order_relaxed);
    }
    const ClientPlace place = c.paused.load() ? ClientPlace::kAway : Look(c);
    if (flowed) c.quiet.store(0, std::memory_order_relaxed);
    if (asked) (void)!::eventfd_write(c.looked_fd.get(), 1);
    wait = slow ? kQuietLookEvery : kLookEvery;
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
  WatchSoon(c);
  // The shell drew on the terminal meanwhile.
  return QueueRepaintLocked(c);
}

}  // namespace tv::sbridge::session
