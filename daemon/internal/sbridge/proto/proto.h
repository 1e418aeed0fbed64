#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

// Package proto carries the bridge's socket protocol "sbridge-1": unix
// sockets (long paths included), the handshake line, the line reader and
// the response lines. The bridge's server and every client use it.
namespace tv::sbridge::proto {

// The protocol token that begins every handshake line.
inline constexpr std::string_view kToken = "sbridge-1";

// The request kinds.
inline constexpr std::string_view kDump = "dump";
inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kAttach = "attach";
// attach-tty is attach with the client's terminal handed over: right after
// the line the client sends one byte carrying a descriptor of its terminal
// (Conn::SendFd), already in raw mode, and once "ok" is answered the bridge
// reads the terminal's keys and writes the agent's output to it itself, with
// no copy through the client. The bridge opens the terminal anew for
// itself, leaving the flags of the descriptor sent as they were, and uses it
// only while the client's process (the connection's peer) runs in front of
// it: once the client is stopped or in the background the terminal is its
// shell's, and it stays so until the client sends kTerminalBack (its terminal
// is in front and raw again), when the bridge repaints and goes on. The
// connection otherwise only tells the client the attach has ended. A bridge
// that predates the kind answers "err unsupported handshake"; one that cannot
// take the terminal answers an error beginning "attach-tty: ".
inline constexpr std::string_view kAttachTerminal = "attach-tty";
inline constexpr char kTerminalBack = '\n';
inline constexpr std::string_view kResize = "resize";
// watch: the bridge answers "ok" and keeps the connection. The client sends
// lines: kArm and a seq asks for one kChanged line as soon as the screen's
// seq is another (at once when it already is); kRestore says the socket
// file is gone and is to be bound again. A bridge that predates the kind
// answers "err unsupported handshake".
inline constexpr std::string_view kWatch = "watch";
inline constexpr std::string_view kArm = "arm";
inline constexpr std::string_view kRestore = "restore";
inline constexpr std::string_view kChanged = "changed";

// Longest socket path that is dialled or bound directly.
inline constexpr size_t kMaxSunPath = 100;
// Bound of the line reader: a line has at most kMaxLineLen - 1 bytes before
// its newline.
inline constexpr size_t kMaxLineLen = 256;

// ErrBadHandshake is wrapped by every handshake line the grammar rejects.
inline const base::Error ErrBadHandshake = base::Error::New("bad handshake");

// Conn is one connected unix stream socket. Reads and writes wait at most
// until their deadline (base::ErrIOTimeout after it) and never raise
// SIGPIPE. One thread may read while another writes; Shutdown may come from
// any thread. The descriptor is closed only when the Conn is destroyed, so
// no other thread can ever act on a reused descriptor number.
class Conn {
 public:
  explicit Conn(base::UniqueFd fd);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Read reads up to size bytes, at least one: base::ErrEOF at the end of
  // the stream.
  base::Result<size_t> Read(char* buf, size_t size);
  // Peek is Read that leaves the bytes to be read again.
  base::Result<size_t> Peek(char* buf, size_t size);
  // Write writes all of data.
  base::Error Write(std::string_view data);

  // Deadlines are absolute; time_point::max() means none (the default).
  void SetDeadline(base::Clock::time_point t);
  void SetReadDeadline(base::Clock::time_point t);
  void SetWriteDeadline(base::Clock::time_point t);

  // SendFd sends one byte carrying a copy of the descriptor fd.
  base::Error SendFd(int fd);
  // RecvFd reads one byte and the descriptor it carries (close-on-exec),
  // within the read deadline: an error when the byte came without one.
  base::Result<base::UniqueFd> RecvFd();
  // CloseWrite half-closes: the peer reads the end of the stream.
  base::Error CloseWrite();
  // Shutdown ends both directions at once: blocked reads see the end of the
  // stream and writes fail. Safe from any thread; the descriptor stays open.
  void Shutdown();

  int fd() const { return fd_.get(); }

 private:
  base::Result<size_t> Recv(char* buf, size_t size, int flags);

  base::UniqueFd fd_;
  std::atomic<base::Clock::rep> read_deadline_;
  std::atomic<base::Clock::rep> write_deadline_;
};

// Listener accepts connections on a unix socket. Closing it leaves the
// socket file in place.
class Listener {
 public:
  // file is an O_PATH descriptor of the socket file (or none): while it is
  // held, the file's inode cannot be given to another file.
  Listener(base::UniqueFd fd, std::string path, base::UniqueFd file = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accept waits for the next connection; an error wrapping
  // base::ErrClosed once Close was called.
  base::Result<std::unique_ptr<Conn>> Accept();
  // TryAccept takes a waiting connection without blocking: none when no
  // connection waits (or when descriptors ran out: it stays in the queue).
  base::Result<std::unique_ptr<Conn>> TryAccept();
  // Close stops accepting and wakes a blocked Accept; safe from any thread.
  // The descriptor itself is released with the Listener.
  void Close();
  bool closed() const { return closed_.load(); }
  // The listening socket, readable while a connection waits.
  int fd() const { return fd_.get(); }

  // The absolute socket path.
  const std::string& path() const { return path_; }
  // The O_PATH descriptor of the socket file this listener bound, or -1.
  int file() const { return file_.get(); }

 private:
  base::UniqueFd fd_;
  base::UniqueFd file_;
  base::UniqueFd wake_;  // eventfd written by Close
  std::atomic<bool> closed_{false};
  std::string path_;
};

// Dial connects to the unix socket at path, giving up after timeout.
base::Result<std::unique_ptr<Conn>> Dial(std::string_view path, base::Duration timeout);
// DialContext connects to the unix socket at path (made absolute), bounded by
// the context. A path longer than kMaxSunPath is dialled through a link in a
// fresh "tv-dial-" folder under /tmp, removed again right after.
base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view path);
// Listen binds and listens on a unix socket at path (made absolute) whose
// file has mode 0600 from the moment it appears. Paths of any length work;
// the process's umask and working directory are left alone, so it is safe
// while other threads run.
base::Result<std::unique_ptr<Listener>> Listen(std::string_view path);

// Longest "seq" a dump may name (see Handshake::since).
inline constexpr size_t kMaxSeqLen = 64;

// Handshake is the request line a client sends first.
struct Handshake {
  std::string kind;      // kDump, kSend, kStop, kAttach, kAttachTerminal or kResize
  int64_t cols = 0;      // attach, attach-tty, resize
  int64_t rows = 0;      // attach, attach-tty, resize
  int64_t grace_ms = 0;  // stop: time between SIGTERM and SIGKILL
  // dump: the "seq" of the last answer the client holds ("" for none), a
  // third field of the line. A bridge whose screen has not changed since
  // answers it with sbridge::kUnchanged; one that predates the field ignores
  // it, as the grammar ignores anything after a dump's kind. A field that is
  // not a seq (letters, digits and "-", at most kMaxSeqLen) is ignored too.
  std::string since{};

  // String is the request line without its newline.
  std::string String() const;
  bool operator==(const Handshake&) const = default;
};

// ParseHandshake checks a request line against the grammar.
base::Result<Handshake> ParseHandshake(std::string_view line);
// WriteHandshake writes the request line and its newline in one write.
base::Error WriteHandshake(Conn& conn, const Handshake& handshake);
// ReadHandshake reads one line and parses it; read errors come back unchanged.
base::Result<Handshake> ReadHandshake(Conn& conn);

// ResponseError is an error line received from the server; its text is msg.
struct ResponseError : base::Error::Node {
  std::string msg;
};
base::Error NewResponseError(std::string msg);

// WriteOK writes "ok\n".
base::Error WriteOK(Conn& conn);
// WriteErr writes "err ", message with its newlines made spaces, and "\n".
base::Error WriteErr(Conn& conn, std::string_view message);
// ReadResponse reads one line: "ok" is success, "err <msg>" a ResponseError,
// anything else "unexpected response %q"; read errors come back unchanged.
base::Error ReadResponse(Conn& conn);

// ReadLine reads one line, looking ahead before it consumes, so nothing
// behind its newline is consumed. One trailing carriage return is dropped. kMaxLineLen bytes
// without a newline give "line exceeds 256 bytes".
base::Result<std::string> ReadLine(Conn& conn);

}  // namespace tv::sbridge::proto
