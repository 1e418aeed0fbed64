#pragma once

// The attached client of a Server, shared by the files that serve it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "base/queue.h"
#include "base/task.h"
#include "sbridge/proto/proto.h"
#include "sbridge/session/handed_terminal.h"
#include "sbridge/session/server.h"

namespace tv::sbridge::session {

// QuietLook is the check that keys, and output, make on their way during a
// quiet spell of the watcher's (Client::quiet): the first of a spell looks
// where the client is before it passes, and so do later ones every
// kLookEvery, until the watcher has seen them flow and ends the spell.
// Outside a spell it costs one relaxed load. Each path keeps its own.
struct QuietLook {
  // Before calls look (which reads /proc) when the spell quiet calls for a
  // look, and gives where it found the client; nullopt when none was due.
  // Only a client found in front vouches for the spell.
  template <typename LookFn>
  std::optional<ClientPlace> Before(const std::atomic<uint64_t>& quiet, LookFn look) {
    const uint64_t now_quiet = quiet.load(std::memory_order_relaxed);
    if (now_quiet == 0) return std::nullopt;
    const base::Clock::time_point now = base::Clock::now();
    if (now_quiet == spell && now - looked < kLookEvery) return std::nullopt;
    const ClientPlace place = look();
    if (place == ClientPlace::kFront) {
      spell = now_quiet;
      looked = now;
    }
    return place;
  }

  uint64_t spell = 0;  // the quiet spell of the last look that found the client in front
  base::Clock::time_point looked;  // and when that look began
};

// Client is the attached terminal: an empty chunk in ch marks the end.
struct Server::Client {
  Client(std::shared_ptr<proto::Conn> c, bool term, const base::Context& parent)
      : conn(std::move(c)), terminal(term) {
    std::tie(quit, quit_fn) = base::WithCancel(parent);
  }

  std::shared_ptr<proto::Conn> conn;
  const bool terminal;  // a positive size: a real terminal answers queries itself
  std::unique_ptr<HandedTerminal> tty;  // the client's terminal, handed over, or none
  base::Queue<std::string> ch{kAttachQueueLen};
  base::Context quit;  // ends when the client is dropped
  base::Context::CancelFunc quit_fn;
  base::Event done;  // set when the writer task has ended
  std::once_flag drop_once;
  std::mutex out_mu;     // held while a chunk is handed over (written or queued)
  size_t queued = 0;     // chunks queued and not yet written; guarded by out_mu
  bool started = false;  // the answer and the repaint are queued; guarded by out_mu
  uint64_t painted = 0;  // the Generation the last repaint queued shows; guarded by out_mu
  // The handed-over terminal is its shell's while the client is away: output
  // is dropped (a repaint follows the return) and no key is read. Written
  // under out_mu; read without it.
  std::atomic<bool> paused{false};
  // Keys or output have passed since the watcher last looked; set on their
  // way, taken by the watcher.
  std::atomic<bool> flowed{false};
  // While the watcher looks at its slow pace (nothing flowed between its
  // last two looks), the number of that quiet spell, else 0: the first key
  // of a spell looks before it is read, and so do later ones at the quick
  // pace until the watcher has seen them flow. Written by the watcher only.
  std::atomic<uint64_t> quiet{0};
  // Output's look of a quiet spell (the key reader keeps its own). Guarded
  // by out_mu.
  QuietLook out_look;
  std::mutex watch_mu;                   // after out_mu
  std::condition_variable_any watch_cv;  // the watcher waits on it
  bool watch_soon = false;               // guarded by watch_mu: see WatchSoon
  bool look_asked = false;               // guarded by watch_mu: see AskLook
  // An eventfd, with a handed-over terminal: the watcher has looked as the
  // key reader asked.
  base::UniqueFd looked_fd;
};

}  // namespace tv::sbridge::session
