#include "api/http/eventstream.h"

namespace tv::api::http {

void Mailbox::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

void Mailbox::WaitUntil(const base::Context& ctx, base::Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  base::Duration left = deadline - base::Clock::now();
  if (left > base::Duration::zero()) ctx.WaitFor(cv_, lock, left, [this] { return woken_; });
  woken_ = false;
}

EventStream::EventStream(ResponseWriter& out, base::Context ctx, base::Duration heartbeat)
    : out_(out),
      ctx_(std::move(ctx)),
      heartbeat_(heartbeat),
      next_beat_(base::Clock::now() + heartbeat) {}

bool EventStream::Send(std::string_view frame) {
  if (out_.Write(frame)) return false;
  out_.Flush();
  next_beat_ = base::Clock::now() + heartbeat_;
  return true;
}

bool EventStream::Wait() {
  if (ctx_.Done()) return false;
  base::Clock::time_point due = next_beat_;
  mailbox_->WaitUntil(ctx_, due);
  if (ctx_.Done()) return false;
  if (base::Clock::now() < due) return true;  // woken before the heartbeat
  // A queue may have woken us together with the timer: the caller looks
  // at its queues either way.
  return Send(kHeartbeatFrame);
}

bool StartEventStream(ResponseWriter& w, StreamFunc fn) {
  // Exactly this type: the server compresses other text types for clients
  // that accept gzip, and a compressor would hold frames back.
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-store");
  if (w.Stream(std::move(fn))) return true;
  w.header().Del("Content-Type");
  w.header().Del("Cache-Control");
  return false;
}

}  // namespace tv::api::http
