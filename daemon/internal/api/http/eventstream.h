#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/http/http.h"
#include "base/context.h"
#include "base/queue.h"

namespace tv::api::http {

// Mailbox is the one signal a stream's task sleeps on: every queue the
// stream reads wakes it, and so does the end of the stream's context.
class Mailbox {
 public:
  void Wake();
  // WaitUntil returns when woken since the last wait, at deadline, or when
  // ctx ends, whichever is first.
  void WaitUntil(const base::Context& ctx, base::Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ = false;  // guarded by mu_
};

// EventStream writes one server-sent-event answer on its request's task:
// each frame goes to the client at once, and a heartbeat frame follows every
// quiet period (measured from the last frame of any kind).
class EventStream {
 public:
  static constexpr std::string_view kHeartbeatFrame = "event: heartbeat\ndata: {}\n\n";

  EventStream(ResponseWriter& out, base::Context ctx, base::Duration heartbeat);

  // Watch has q wake this stream whenever an item arrives or q closes.
  template <typename T>
  void Watch(base::Queue<T>& q) {
    q.SetWaker([mailbox = mailbox_] { mailbox->Wake(); });
  }

  // Send writes one frame and pushes the heartbeat back a full period; false
  // when the write failed (the client is gone).
  bool Send(std::string_view frame);
  // Wait sleeps until a watched queue wakes the stream (true), sending a
  // heartbeat whenever one is due; false when the context ended or a
  // heartbeat could not be written.
  bool Wait();

 private:
  ResponseWriter& out_;
  base::Context ctx_;
  base::Duration heartbeat_;
  base::Clock::time_point next_beat_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
};

// StartEventStream sets the header of a server-sent-event answer
// ("text/event-stream", never compressed, "Cache-Control: no-store") and
// hands the body to fn as ResponseWriter::Stream does. False, with nothing
// set, when w cannot stream.
bool StartEventStream(ResponseWriter& w, StreamFunc fn);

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
