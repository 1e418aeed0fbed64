// Client presence: while a handler or stream runs, whether its client is
// still there. A reset or a failed write tells that it has gone; the end
// of its bytes may be a half-close after its last request (it still wants
// the answer) or a close, which one interim answer tells apart.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "api/http/conn.h"

namespace tv::api::http::internal {
namespace {

// Once a request whose client's bytes ended has run kProbeAfter, one
// interim answer goes out: a client that has gone answers it with a
// reset, one that half-closed skips it (100 Continue is the interim answer
// that curl, Python's http.client, Go's and node's clients all skip). From
// then on the socket's state is looked at every kProbeEvery, without a
// byte more: a client that closes later, the interim answer unread in its
// socket, resets the connection then.
constexpr auto kProbeAfter = std::chrono::milliseconds(500);
constexpr auto kProbeEvery = std::chrono::milliseconds(500);
constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";

// Reset reports whether the connection was reset: past the end of the
// client's bytes recv tells nothing more, the socket's error and state do.
bool Reset(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  tcp_info info{};
  socklen_t info_len = sizeof info;
  return (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) ||
         (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0 &&
          info.tcpi_state == TCP_CLOSE);
}

}  // namespace

// StopWatch ends the watch. Its wait is dropped now, so that the next
// request's bytes do not first wake it in vain; that takes cancelling every
// operation on the socket, so it waits for its completion while a stream's
// write is in flight (a body is never being read here).
void Conn::StopWatch() {
  watching_ = false;
  if (!watch_pending_ || writing_ || closed_) return;
  ErrorCode ec;
  sock_.cancel(ec);
}

void Conn::ClientGone() {
  peer_gone_ = true;
  if (cancel_request_) cancel_request_();
  EndStream();
}

void Conn::Watch() {
  if (!watching_ || watch_pending_ || closed_ || body_ == BodyState::kUnread ||
      body_ == BodyState::kReading)
    return;
  watch_pending_ = true;
  sock_.async_wait(tcp::socket::wait_read, [weak = weak_from_this()](ErrorCode ec) {
    std::shared_ptr<Conn> self = weak.lock();
    if (!self) return;
    self->watch_pending_ = false;
    if (!self->watching_ || self->closed_) return;
    if (ec == asio::error::operation_aborted) {
      // Dropped by StopWatch, and a new watch began meanwhile.
      self->Watch();
      return;
    }
    if (ec) {
      self->ClientGone();
      return;
    }
    char c;
    ssize_t n = ::recv(self->fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      self->ClientGone();  // a reset
    } else if (n < 0) {
      self->Watch();
    } else if (n == 0 && self->may_probe_) {
      self->ProbeAfter(kProbeAfter);
    }
    // Bytes of a next request: the client is still there, and what it sent
    // waits for the loop. The end of its bytes (n == 0) may be a half-close
    // after its last request, which still wants its answers: only a reset
    // or a failed write tells that a client has gone. The watch ends here.
  });
}

void Conn::ProbeAfter(Clock::duration d) {
  probe_.expires_after(d);
  probe_.async_wait([weak = weak_from_this()](ErrorCode ec) {
    std::shared_ptr<Conn> self = weak.lock();
    if (!ec && self) self->Probe();
  });
}

void Conn::Probe() {
  if (closed_ || !may_probe_) return;
  if (Reset(fd_)) {
    ClientGone();
    return;
  }
  // One interim answer per request, and only into an empty send queue,
  // where it goes whole: a part of it would corrupt the answer that
  // follows.
  int unsent = -1;
  if (!interim_sent_ && !writing_ && ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent == 0) {
    const ssize_t n = ::send(fd_, kProbe.data(), kProbe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ClientGone();
      return;
    }
    interim_sent_ = n > 0;
  }
  ProbeAfter(kProbeEvery);
}

}  // namespace tv::api::http::internal
