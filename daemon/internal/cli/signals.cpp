/*
 * Turns the first SIGINT or SIGTERM into cancellation of ctx_. The constructor makes a cancellable
 * context, a signalfd for both signals and an eventfd, then starts Watch on its own task. Watch
 * polls both descriptors; the eventfd lets the destructor's Cancel wake that poll so Wait can
 * return.
 */
#include "cli/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <tuple>

namespace tv::cli {

namespace {

sigset_t Signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void SignalContext::BlockSignals() {
  sigset_t set = Signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext() {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  sigset_t set = Signals();
  // The signalfd only sees signals left pending because they are blocked; a thread that has not
  // called BlockSignals still takes them the default way.
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  tasks_.Go("signals", [this](const base::Context& done) { Watch(done); });
}

SignalContext::~SignalContext() {
  tasks_.Cancel();
  tasks_.Wait();
}

void SignalContext::Watch(const base::Context& done) {
  // When done is cancelled, writing the eventfd makes it readable, so the blocking poll below
  // returns and the loop sees Done.
  base::OnCancel stop(done, [fd = wake_.get()] { ::eventfd_write(fd, 1); });
  pollfd fds[] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (!done.Done()) {
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    signalfd_siginfo info{};
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) cancel_();
  }
}

}  // namespace tv::cli
