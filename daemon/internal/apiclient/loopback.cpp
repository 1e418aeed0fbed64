// The plain-socket transport for a daemon on this machine, whatever its
// address is spelled like: no proxy applies there, and it spares the command
// line loading the HTTP library.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "apiclient/response_parser.h"
#include "apiclient/transfer.h"
#include "base/format.h"
#include "base/fs.h"

namespace tv::apiclient::internal {

namespace {

// Bytes taken from the socket at a time; a body read slower than it arrives
// waits in the socket's buffer, not here.
constexpr size_t kReadSize = 64 * 1024;

// Safe reports whether text can go into a request line or header as it is.
bool Safe(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

class SocketTransfer : public Transfer {
 public:
  explicit SocketTransfer(const Request& req) : req_(req), parser_(req_.method == "HEAD") {}

  // Start connects to to and sends the request; on failure, *next tells
  // that nothing but the request line went out, and *checked that the peer
  // failed the check.
  base::Error Start(const Target& to, bool* next, bool* checked) {
    *next = *checked = false;
    if (base::Error err = req_.ctx.Err()) return Fail(err);
    if (!Safe(req_.path) || !Safe(req_.token) || !Safe(req_.method) || req_.path.empty())
      return Fail(base::Error::New("the request cannot be sent as it is"));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return Fail(base::ErrnoError(errno));
    on_cancel_.emplace(req_.ctx, [fd = wake_.get()] { ::eventfd_write(fd, 1); });
    if (base::Error err = ConnectTo(to)) {
      *next = !req_.ctx.Done();
      return err;
    }
    std::string out = Opening();
    if (req_.peer_check) {
      // The request line goes at once, the token and the body only once the
      // check has passed: a server at its connection cap closes first those
      // that have sent nothing, and the check may take a while under load.
      // The line holds no secret.
      const int on = 1;
      (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (base::Error err = Send(out)) return err;
      // The check's own error, unwrapped: it names what it found there.
      if (base::Error err = VetPeer(req_.ctx, fd_.get(), req_.peer_check)) {
        *next = !req_.ctx.Done();
        *checked = true;
        return err;
      }
      out.clear();
    }
    if (!send_error_) {
      AppendRest(out);
      if (base::Error err = Send(out)) return err;
    }
    while (!parser_.header_done()) {
      if (base::Error err = Receive()) {
        // A peer that answers early and closes (a refusal before the body)
        // fails the send; its answer is what counts, if there is one.
        if (send_error_ && !req_.ctx.Done()) return Fail(send_error_);
        return err;
      }
    }
    status = parser_.status();
    headers = parser_.headers();
    return {};
  }

  base::Result<std::string> Read() override {
    while (true) {
      if (base::Error err = req_.ctx.Err()) return Fail(err);
      if (!body_.empty()) {
        std::string out;
        out.swap(body_);
        return out;
      }
      if (parser_.done()) return std::string();
      if (base::Error err = Receive()) return err;
    }
  }

 private:
  base::Error Fail(const base::Error& cause) const {
    if (base::Error err = req_.ctx.Err())
      return base::Errorf("%s %q: %w", GoMethod(req_.method), req_.url, err);
    return base::Errorf("%s %q: %w", GoMethod(req_.method), req_.url, cause);
  }

  // Wait blocks until fd_ is ready for events or the context ends.
  base::Error Wait(short events) {
    while (true) {
      if (base::Error err = req_.ctx.Err()) return Fail(err);
      pollfd fds[] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, req_.ctx.PollTimeout());
      if (n < 0 && errno != EINTR) return Fail(base::ErrnoError(errno));
      if (n > 0 && fds[0].revents != 0) return {};
    }
  }

  base::Error ConnectTo(const Target& to) {
    const std::string& where = req_.authority;
    fd_.reset(::socket(to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) return Fail(base::Errorf("connecting to %s: %w", where, base::ErrnoError(errno)));
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) return {};
    if (errno != EINPROGRESS)
      return Fail(base::Errorf("connecting to %s: %w", where, base::ErrnoError(errno)));
    if (base::Error err = Wait(POLLOUT)) return err;
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
    if (so_error != 0)
      return Fail(base::Errorf("connecting to %s: %w", where, base::ErrnoError(so_error)));
    return {};
  }

  // Opening is the request line and Host: nothing in them is secret.
  std::string Opening() const {
    return req_.method + " " + req_.path + " HTTP/1.1\r\nHost: " + req_.authority + "\r\n";
  }
  // AppendRest adds what goes only to a peer that passed the check: the
  // token, the body's length, the end of the head and the body.
  void AppendRest(std::string& out) const {
    if (!req_.token.empty()) out += "Authorization: Bearer " + req_.token + "\r\n";
    if (req_.body) out += "Content-Length: " + std::to_string(req_.body->size()) + "\r\n";
    out += "\r\n";
    if (req_.body) out += *req_.body;
  }

  // Send writes out whole, waiting while the socket is full. A peer that
  // has closed leaves send_error_ set instead: its answer may have come.
  base::Error Send(std::string_view out) {
    std::string_view left = out;
    while (!left.empty()) {
      ssize_t n = ::send(fd_.get(), left.data(), left.size(), MSG_NOSIGNAL);
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (base::Error err = Wait(POLLOUT)) return err;
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) {
        send_error_ = base::Errorf("sending the request: %w", base::ErrnoError(errno));
        return {};
      }
      return Fail(base::Errorf("sending the request: %w", base::ErrnoError(errno)));
    }
    return {};
  }

  // Receive waits for the next bytes and hands them to the parser.
  base::Error Receive() {
    if (failed_) return failed_;
    if (buf_.empty()) buf_.resize(kReadSize);
    while (true) {
      if (base::Error err = Wait(POLLIN)) return err;
      ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), 0);
      if (n > 0) {
        if (base::Error err =
                parser_.Feed(std::string_view(buf_.data(), static_cast<size_t>(n)), &body_))
          failed_ = Fail(err);
        return failed_;
      }
      if (n == 0) {
        if (base::Error err = parser_.Eof()) failed_ = Fail(err);
        return failed_;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      failed_ = Fail(base::Errorf("reading the answer: %w", base::ErrnoError(errno)));
      return failed_;
    }
  }

  Request req_;
  ResponseParser parser_;
  base::UniqueFd fd_;
  base::UniqueFd wake_;
  std::optional<base::OnCancel> on_cancel_;  // after wake_: goes before the fd it writes
  std::string buf_;
  std::string body_;  // arrived, not yet read
  base::Error send_error_;
  base::Error failed_;
};

}  // namespace

Dialed DialDirect(const Request& req, const Target& to) {
  auto t = std::make_unique<SocketTransfer>(req);
  Dialed out;
  out.err = t->Start(to, &out.next, &out.checked);
  if (!out.err) out.transfer = std::move(t);
  return out;
}

}  // namespace tv::apiclient::internal
