#include "sbridge/session/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/error.h"
#include "base/format.h"

namespace tv::sbridge::session {

namespace {

constexpr int kSlots = 8;
constexpr int kSignalCount = sizeof kForwardedSignals / sizeof kForwardedSignals[0];

// A slot's pipe is made once and never closed: the handler may still write
// to a slot that is being released, and a stale byte is drained by the next
// holder rather than landing in a reused descriptor.
struct Slot {
  std::atomic<int> write_fd{-1};
  std::atomic<bool> held{false};
  int read_fd = -1;
};

Slot g_slots[kSlots];
std::mutex g_mu;  // guards the fields below and slot acquisition
int g_held = 0;
struct sigaction g_previous[kSignalCount];

void OnSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  for (Slot& slot : g_slots) {
    if (!slot.held.load()) continue;
    const int fd = slot.write_fd.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe drops the signal
  }
  errno = saved;
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) continue;
}

}  // namespace

base::Result<int> AcquireSignalSlot() {
  std::lock_guard lock(g_mu);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.held.load()) continue;
    if (slot.read_fd < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return base::Errorf("signal pipe: %w", base::ErrnoError(errno));
      }
      slot.read_fd = fds[0];
      slot.write_fd.store(fds[1]);
    }
    Drain(slot.read_fd);
    slot.held.store(true);
    if (g_held++ == 0) {
      struct sigaction sa = {};
      sa.sa_handler = OnSignal;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      for (int s = 0; s < kSignalCount; ++s) {
        ::sigaction(kForwardedSignals[s], &sa, &g_previous[s]);
      }
    }
    return i;
  }
  return base::Error::New("signal forwarding: no free slot");
}

int SignalSlotFd(int slot) { return g_slots[slot].read_fd; }

void ReleaseSignalSlot(int slot) {
  std::lock_guard lock(g_mu);
  if (!g_slots[slot].held.exchange(false)) return;
  if (--g_held == 0) {
    for (int s = 0; s < kSignalCount; ++s)
      ::sigaction(kForwardedSignals[s], &g_previous[s], nullptr);
  }
}

}  // namespace tv::sbridge::session
