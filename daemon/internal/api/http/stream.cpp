// Stream output: the bytes any thread pushes for a client (shared frames
// without a copy), the writes that take them out, and the pump that runs a
// stream on the network threads.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api/http/conn.h"
#include "base/format.h"

namespace tv::api::http::internal {
namespace {

constexpr std::string_view kFinalChunk = "0\r\n\r\n";
// At shutdown a stream's last bytes get this long to go out.
constexpr auto kShutdownDrain = std::chrono::seconds(1);

}  // namespace

base::Error StreamWriter::Write(std::string_view data) {
  if (refuse_) return ErrBodyNotAllowed;
  if (data.empty()) return {};
  std::shared_ptr<Conn> conn = conn_.lock();
  if (!conn) return ErrClientGone;
  return conn->Push(data, /*chunk=*/true, /*bounded=*/true);
}

base::Error StreamWriter::WriteShared(const SharedBytes& data) {
  if (refuse_) return ErrBodyNotAllowed;
  if (!data || data->empty()) return {};
  std::shared_ptr<Conn> conn = conn_.lock();
  if (!conn) return ErrClientGone;
  return conn->PushShared(data);
}

bool StreamWriter::Backlogged() {
  std::shared_ptr<Conn> conn = conn_.lock();
  return conn && conn->Backlogged();
}

base::Error Conn::Push(std::string_view data, bool chunk, bool bounded) {
  bool kick = false;
  {
    std::lock_guard lock(out_mu_);
    if (out_failed_) return ErrClientGone;
    if (bounded && queued_ > stream_backlog_) return ErrClientBehind;
    if (pending_.empty() || pending_.back().shared) pending_.emplace_back();
    std::string& out = pending_.back().own;
    size_t before = out.size();
    if (chunk && chunked_) {
      AppendChunk(out, data);
    } else {
      out.append(data);
    }
    queued_ += out.size() - before;
    if (!kick_posted_) kick = kick_posted_ = true;
  }
  if (kick) asio::post(strand(), [self = shared_from_this()] { self->Kick(); });
  return {};
}

base::Error Conn::PushShared(const SharedBytes& data) {
  bool kick = false;
  {
    std::lock_guard lock(out_mu_);
    if (out_failed_) return ErrClientGone;
    if (queued_ > stream_backlog_) return ErrClientBehind;
    if (chunked_) {
      if (pending_.empty() || pending_.back().shared) pending_.emplace_back();
      const size_t before = pending_.back().own.size();
      pending_.back().own += base::Sprintf("%x\r\n", data->size());
      queued_ += pending_.back().own.size() - before;
    }
    pending_.push_back(Piece{.own = {}, .shared = data});
    queued_ += data->size();
    if (chunked_) {
      pending_.push_back(Piece{.own = "\r\n", .shared = nullptr});
      queued_ += 2;
    }
    if (!kick_posted_) kick = kick_posted_ = true;
  }
  if (kick) asio::post(strand(), [self = shared_from_this()] { self->Kick(); });
  return {};
}

bool Conn::Backlogged() {
  std::lock_guard lock(out_mu_);
  if (out_failed_ || queued_ <= srv_.options.stream_catch_up) return false;
  wake_on_drain_ = true;
  return true;
}

// Kick writes what was pushed, one write at a time; once everything has
// gone out it wakes the coroutine (which may wait for that).
void Conn::Kick() {
  {
    std::lock_guard lock(out_mu_);
    kick_posted_ = false;
    if (writing_ || closed_) return;
    if (pending_.empty()) {
      wake_.cancel();
      return;
    }
    inflight_.swap(pending_);
    pending_.clear();
  }
  inflight_buffers_.clear();
  for (const Piece& p : inflight_) inflight_buffers_.push_back(asio::buffer(p.bytes()));
  writing_ = true;
  WriteBegins();
  asio::async_write(sock_, inflight_buffers_, WriteProgress{this},
                    [self = shared_from_this()](ErrorCode ec, size_t) {
                      self->writing_ = false;
                      self->WriteEnds();
                      size_t written = 0;
                      for (const Piece& p : self->inflight_) written += p.bytes().size();
                      bool wake = false;
                      {
                        std::lock_guard lock(self->out_mu_);
                        self->queued_ -= std::min(self->queued_, written);
                        if (self->wake_on_drain_ &&
                            self->queued_ <= self->srv_.options.stream_catch_up) {
                          self->wake_on_drain_ = false;
                          wake = true;
                        }
                      }
                      self->inflight_buffers_.clear();
                      self->inflight_.clear();
                      if (ec) {
                        self->Close();
                        return;
                      }
                      if (wake) self->WakePump();
                      self->Kick();
                    });
}

void Conn::WakePump() {
  {
    std::lock_guard lock(pump_mu_);
    if (pump_ended_ || !pump_) return;
    if (pump_running_) {
      pump_again_ = true;
      return;
    }
    pump_running_ = true;
  }
  asio::post(strand(), [self = shared_from_this()] { self->PumpStep(); });
}

// PumpStep runs the pump on the connection's strand (a network thread: a
// pump never blocks, and so never waits for a handler thread), again while
// wakes came during the run, then arms the heartbeat timer or ends the
// stream.
void Conn::PumpStep() {
  std::shared_ptr<Pump> pump;
  {
    std::lock_guard lock(pump_mu_);
    pump = pump_;
  }
  StreamWriter out(weak_from_this(), pump_refuses_);
  Waker wake = [weak = weak_from_this()] {
    if (std::shared_ptr<Conn> c = weak.lock()) c->WakePump();
  };
  std::optional<Clock::time_point> next;
  for (;;) {
    try {
      next = pump->Run(out, wake);
    } catch (...) {
      next.reset();
    }
    std::lock_guard lock(pump_mu_);
    if (!next) pump_ended_ = true;
    if (pump_ended_ || !pump_again_) {
      pump_running_ = false;
      break;
    }
    pump_again_ = false;
  }
  bool ended;
  {
    std::lock_guard lock(pump_mu_);
    ended = pump_ended_;
  }
  if (ended) {
    FinishPump();
    return;
  }
  Clock::time_point at = *next;
  asio::post(strand(), [self = shared_from_this(), at] {
    if (self->closed_ || at == kNever) return;
    self->beat_.expires_at(at);
    self->beat_.async_wait([self](ErrorCode ec) {
      if (!ec) self->WakePump();
    });
  });
}

void Conn::EndStream() {
  bool finish = false;
  {
    std::lock_guard lock(pump_mu_);
    if (!pump_ || pump_ended_) return;
    pump_ended_ = true;
    finish = !pump_running_;
  }
  if (finish) asio::post(strand(), [self = shared_from_this()] { self->FinishPump(); });
}

// FinishPump runs Done on the strand (it lets go of the pump's
// subscriptions, which takes their hubs' short locks), releases the pump and
// tells the connection.
void Conn::FinishPump() {
  std::shared_ptr<Pump> pump;
  {
    std::lock_guard lock(pump_mu_);
    pump.swap(pump_);
  }
  if (!pump) return;
  try {
    pump->Done();
  } catch (...) {
  }
  pump.reset();
  asio::post(strand(), [self = shared_from_this()] {
    self->pump_finished_ = true;
    self->wake_.cancel();
  });
}

// StreamBody sends a streaming answer's body: a pump on the network threads
// as it is woken, or a blocking stream function on a thread of the blocking
// lane. The connection ends with the stream.
asio::awaitable<void> Conn::StreamBody(const std::shared_ptr<BufferedWriter>& w, Request& req,
                                       bool head) {
  ErrorCode ec;
  if (w->pump_) {
    {
      std::lock_guard lock(pump_mu_);
      pump_ = w->pump_;
    }
    w->pump_.reset();
    pump_refuses_ = head;
    pump_finished_ = false;
    // The daemon's shutdown (or the request's end) ends the stream.
    pump_on_cancel_.emplace(req.ctx, [weak = weak_from_this()] {
      if (std::shared_ptr<Conn> c = weak.lock()) c->EndStream();
    });
    watching_ = true;
    Watch();
    WakePump();
    while (!pump_finished_) {
      wake_.expires_at(kNever);
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) {
        // Done still runs, on the strand; wait for it so that the pump
        // never outlives its connection's end by much.
        EndStream();
      }
    }
    pump_on_cancel_.reset();
    StopWatch();
  } else {
    const std::function<void()> task = [fn = std::move(w->stream_), weak = weak_from_this(),
                                        head] {
      StreamWriter out(weak, head);
      fn(out);
    };
    // It holds its thread as long as it streams.
    (void)co_await RunOnHandlerThread(task, Lane::kBlocking, trusted_);
  }
  if (closed_) co_return;
  bool chunked;
  {
    std::lock_guard lock(out_mu_);
    chunked = chunked_;
  }
  if (!head && chunked) (void)Push(kFinalChunk, /*chunk=*/false, /*bounded=*/false);
  // Wait until everything has gone out (each write has its deadline; at
  // shutdown the whole wait has a short one).
  for (;;) {
    {
      std::lock_guard lock(out_mu_);
      if (out_failed_ || (queued_ == 0 && !writing_)) break;
    }
    if (drain_by_ == kNever && srv_.ctx.Done()) {
      drain_by_ = Clock::now() + kShutdownDrain;
      SetDeadline(std::min(deadline_, drain_by_));
    }
    wake_.expires_at(kNever);
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
  }
}

}  // namespace tv::api::http::internal
