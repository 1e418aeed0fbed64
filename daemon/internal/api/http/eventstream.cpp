#include "api/http/eventstream.h"

namespace tv::api::http {

std::optional<base::Clock::time_point> EventStream::Run(ResponseWriter& out, const Waker& wake) {
  out_ = &out;
  struct Unset {
    ResponseWriter*& out;
    ~Unset() { out = nullptr; }
  } unset{out_};
  if (!opened_) {
    opened_ = true;
    wake_ = wake;
    next_beat_ = base::Clock::now() + heartbeat_;
    if (!Open()) return std::nullopt;
  }
  // A wake may come with the heartbeat's time: the queues are looked at
  // either way, and a frame sent now pushes the heartbeat back.
  if (woken_->exchange(false) && !Pump()) return std::nullopt;
  if (base::Clock::now() >= next_beat_ && !Send(kHeartbeatFrame)) return std::nullopt;
  return next_beat_;
}

bool EventStream::Send(std::string_view frame) {
  if (out_ == nullptr || out_->Write(frame)) return false;
  out_->Flush();
  next_beat_ = base::Clock::now() + heartbeat_;
  return true;
}

bool StartEventStream(ResponseWriter& w, std::shared_ptr<EventStream> stream) {
  // Exactly this type: a compressor in front would hold frames back.
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-store");
  if (w.StreamAsync(std::move(stream))) return true;
  w.header().Del("Content-Type");
  w.header().Del("Cache-Control");
  return false;
}

}  // namespace tv::api::http
