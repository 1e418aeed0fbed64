#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http.h"
#include "base/context.h"
#include "base/queue.h"

namespace tv::api::http {

// EventStream is the pump of one server-sent-event answer: each frame goes
// to the client as it is sent, and a heartbeat frame follows every quiet
// period (measured from the last frame of any kind). A subclass opens its
// sources in Open and writes what they hold in Pump; both return false to
// end the stream. Pump runs on a network thread and must never block.
class EventStream : public Pump {
 public:
  static constexpr std::string_view kHeartbeatFrame = "event: heartbeat\ndata: {}\n\n";

  explicit EventStream(base::Duration heartbeat) : heartbeat_(heartbeat) {}

  std::optional<base::Clock::time_point> Run(ResponseWriter& out, const Waker& wake) final;

 protected:
  // Open runs once, inside StartEventStream on the handler's thread (so it
  // may wait for the locks of what it subscribes to); what it sends goes out
  // first once the stream runs. Pump runs whenever a watched queue woke the
  // stream, or the client caught up after Ready said no.
  virtual bool Open() = 0;
  virtual bool Pump() = 0;

  // Watch has q wake this stream whenever an item arrives or q closes. Call
  // it from Open.
  template <typename T>
  void Watch(base::Queue<T>& q) {
    q.SetWaker([signal = signal_] { signal->Wake(); });
  }
  // Send writes one frame and pushes the heartbeat back a full period; false
  // when the client is gone or too far behind. A shared frame is sent
  // without a copy of its own.
  bool Send(std::string_view frame);
  bool Send(const SharedBytes& frame);
  // Ready reports whether the client keeps up with what was sent. When it
  // does not, Pump should stop: it runs again once the client has caught up.
  bool Ready();
  // Drain writes q's items with write while the client keeps up; false when
  // write failed, or q is closed: drained, or closed while the client was
  // behind (its source dropped it for falling too far behind).
  template <typename T, typename WriteFn>
  bool Drain(base::Queue<T>& q, WriteFn write) {
    bool closed = q.closed();  // read first: items pushed before the close are still drained
    while (Ready()) {
      std::optional<T> item = q.TryPop();
      if (!item) return !closed;
      if (!write(*item)) return false;
    }
    return !q.closed();
  }

 private:
  friend bool StartEventStream(ResponseWriter& w, std::shared_ptr<EventStream> stream);

  // Signal carries a queue's wake to the server's waker, once there is one.
  struct Signal {
    std::atomic<bool> woken{false};
    std::mutex mu;
    Waker wake;  // guarded by mu
    void Wake() {
      woken.store(true);
      std::lock_guard lock(mu);
      if (wake) wake();
    }
  };

  base::Duration heartbeat_;
  base::Clock::time_point next_beat_{};
  ResponseWriter* out_ = nullptr;  // while Run runs
  bool opened_ = false;            // Open returned true
  bool started_ = false;           // Run has run
  bool held_ = false;              // Pump stopped for a client behind
  std::vector<SharedBytes> opening_;  // what Open sent
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
};

// StartEventStream sets the header of a server-sent-event answer
// ("text/event-stream", never compressed, "Cache-Control: no-store"), opens
// stream and hands the body to it. False, with nothing set, when w cannot
// stream.
bool StartEventStream(ResponseWriter& w, std::shared_ptr<EventStream> stream);

// DrainQueue writes every queued item with write, then reports how the
// stream goes on: false when write failed or q is closed and empty.
template <typename T, typename WriteFn>
bool DrainQueue(base::Queue<T>& q, WriteFn write) {
  bool closed = q.closed();  // read first: items pushed before the close are still drained
  while (std::optional<T> item = q.TryPop()) {
    if (!write(*item)) return false;
  }
  return !closed;
}

}  // namespace tv::api::http
