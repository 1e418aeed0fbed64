#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.h"
#include "base/context.h"
#include "base/queue.h"

namespace tv::api::http {

// EventStream is the pump of one server-sent-event answer: each frame goes
// to the client as it is sent, and a heartbeat frame follows every quiet
// period (measured from the last frame of any kind). A subclass opens its
// sources in Open and writes what they hold in Pump; both return false to
// end the stream, and neither may block.
class EventStream : public Pump {
 public:
  static constexpr std::string_view kHeartbeatFrame = "event: heartbeat\ndata: {}\n\n";

  explicit EventStream(base::Duration heartbeat) : heartbeat_(heartbeat) {}

  std::optional<base::Clock::time_point> Run(ResponseWriter& out, const Waker& wake) final;

 protected:
  // Open runs once, first; Pump whenever a watched queue woke the stream.
  virtual bool Open() = 0;
  virtual bool Pump() = 0;

  // Watch has q wake this stream whenever an item arrives or q closes. Call
  // it from Open.
  template <typename T>
  void Watch(base::Queue<T>& q) {
    q.SetWaker([woken = woken_, wake = wake_] {
      woken->store(true);
      wake();
    });
  }
  // Send writes one frame and pushes the heartbeat back a full period; false
  // when the client is gone or too far behind.
  bool Send(std::string_view frame);

 private:
  base::Duration heartbeat_;
  base::Clock::time_point next_beat_{};
  ResponseWriter* out_ = nullptr;  // while Run runs
  Waker wake_;
  bool opened_ = false;
  std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
};

// StartEventStream sets the header of a server-sent-event answer
// ("text/event-stream", never compressed, "Cache-Control: no-store") and
// hands the body to stream. False, with nothing set, when w cannot stream.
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
