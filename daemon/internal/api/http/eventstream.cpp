#include "api/http/eventstream.h"

namespace tv::api::http {

std::optional<base::Clock::time_point> EventStream::Run(ResponseWriter& out, const Waker& wake) {
  out_ = &out;
  struct Unset {
    ResponseWriter*& out;
    ~Unset() { out = nullptr; }
  } unset{out_};
  if (!started_) {
    started_ = true;
    {
      std::lock_guard lock(signal_->mu);
      signal_->wake = wake;
    }
    next_beat_ = base::Clock::now() + heartbeat_;
    if (!opened_) return std::nullopt;
    std::vector<SharedBytes> opening = std::move(opening_);
    for (const SharedBytes& frame : opening)
      if (!Send(frame)) return std::nullopt;
  }
  // A wake may come with the heartbeat's time: the queues are looked at
  // either way, and a frame sent now pushes the heartbeat back.
  const bool woken = signal_->woken.exchange(false);
  if ((woken || std::exchange(held_, false)) && !Pump()) return std::nullopt;
  if (base::Clock::now() >= next_beat_) {
    if (out.Backlogged()) {
      // Bytes still go out: the client sees the stream alive without one.
      next_beat_ = base::Clock::now() + heartbeat_;
    } else if (!Send(kHeartbeatFrame)) {
      return std::nullopt;
    }
  }
  return next_beat_;
}

bool EventStream::Send(std::string_view frame) {
  if (out_ == nullptr) {
    if (started_) return false;
    opening_.push_back(std::make_shared<const std::string>(frame));
    return true;
  }
  if (out_->Write(frame)) return false;
  out_->Flush();
  next_beat_ = base::Clock::now() + heartbeat_;
  return true;
}

bool EventStream::Send(const SharedBytes& frame) {
  if (out_ == nullptr) {
    if (started_) return false;
    opening_.push_back(frame);
    return true;
  }
  if (out_->WriteShared(frame)) return false;
  out_->Flush();
  next_beat_ = base::Clock::now() + heartbeat_;
  return true;
}

bool EventStream::Ready() {
  if (out_ == nullptr || !out_->Backlogged()) return true;
  held_ = true;
  return false;
}

bool StartEventStream(ResponseWriter& w, std::shared_ptr<EventStream> stream) {
  // Exactly this type: a compressor in front would hold frames back.
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-store");
  stream->opened_ = stream->Open();
  if (w.StreamAsync(std::move(stream))) return true;
  w.header().Del("Content-Type");
  w.header().Del("Cache-Control");
  return false;
}

}  // namespace tv::api::http
