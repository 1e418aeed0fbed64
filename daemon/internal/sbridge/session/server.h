#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "base/context.h"
#include "base/task.h"
#include "sbridge/proto/proto.h"
#include "sbridge/session/session.h"

namespace tv::sbridge::session {

// Time a connection has to deliver its handshake; also a dump answer's.
inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(3);
// Time a send has, from its handshake, to deliver its input and get the answer.
inline constexpr base::Duration kSendTimeout = std::chrono::seconds(30);
// Depth of an attached client's output queue.
inline constexpr size_t kAttachQueueLen = 256;
// Time each queued chunk has to be written to the attached client.
inline constexpr base::Duration kAttachWriteDeadline = std::chrono::seconds(30);
// How long a takeover lets the previous client's queue drain.
inline constexpr base::Duration kTakeoverDrainTimeout = std::chrono::seconds(1);
// Pause between the two resizes that make an agent redraw for a new client.
inline constexpr base::Duration kSizeJiggleDelay = std::chrono::milliseconds(20);
// How long the accept loop waits for a handshake it may answer itself.
inline constexpr base::Duration kInlineHandshakeWait = std::chrono::milliseconds(20);
// Most connections served at once; one more is closed as soon as it is
// accepted. The daemon and an attached terminal use a handful.
inline constexpr size_t kMaxConnections = 64;
// What a client that is taken over receives last.
inline constexpr std::string_view kTakeoverNotice = "\r\n[sbridge] taken over by a new client\r\n";

// Server answers the bridge's socket protocol for one Session: dumps, input,
// stop (only the first one terminates the agent), resize, and one attached
// terminal at a time. The agent never waits for a client: a client whose
// output queue is full, or that takes no chunk within kAttachWriteDeadline,
// is dropped. Running out of threads or descriptors costs one connection,
// never the process. The Session must outlive the Server.
class Server {
 public:
  explicit Server(Session& session);  // no client attached
  // The destructor is Shutdown.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve accepts connections on listener until it is closed. A dump whose
  // handshake comes within kInlineHandshakeWait is answered on the accept
  // loop; every other connection is handled on a thread of its own (at most
  // kMaxConnections at once);
  // running out of descriptors or memory only pauses accepting. It returns
  // at once and may be called again with a new listener.
  void Serve(std::shared_ptr<proto::Listener> listener);
  // Broadcast writes an output chunk to the attached client straight away
  // when nothing is queued ahead of it and its socket takes it all, and
  // queues a copy of the rest.
  void Broadcast(std::string_view chunk);
  // FinishAttach detaches the attached client after letting its queue drain
  // for at most timeout.
  void FinishAttach(base::Duration timeout);
  // NoTerminalAttached holds when no client, or one without a size, is
  // attached: the bridge answers the agent's queries only then.
  bool NoTerminalAttached() const;
  // Shutdown closes the listeners and every connection (stop connections see
  // the end of the stream, as at the bridge's exit) and waits for all tasks.
  void Shutdown();

 private:
  struct Client;
  struct Worker;

  void Handle(const std::shared_ptr<proto::Conn>& conn);
  // AnswerInline answers a dump on the accept loop, with no thread of its
  // own; false (nothing read) for any other connection.
  bool AnswerInline(const std::shared_ptr<proto::Conn>& conn);
  void HandleSend(proto::Conn& conn, base::Clock::time_point deadline);
  void HandleAttach(const std::shared_ptr<proto::Conn>& conn, const proto::Handshake& hs);
  void WriteLoop(const std::shared_ptr<Client>& c);
  void AdoptSize(int64_t cols, int64_t rows);
  void Finish(const std::shared_ptr<Client>& c, std::string_view farewell, base::Duration timeout);
  void Detach(const std::shared_ptr<Client>& c);
  static void Drop(Client& c);
  // Send hands chunk to c's writer task, or with direct writes what the
  // socket takes without waiting first when the writer has nothing left;
  // false when c's queue is full or its connection failed.
  static bool Send(Client& c, std::string_view chunk, bool direct);
  // Track registers a connection so Shutdown can end it; false once shut.
  bool Track(proto::Conn* conn);
  void Untrack(proto::Conn* conn);
  // Spawn runs fn on a thread of its own; false when it could not be made,
  // or for a connection (conn true) when kMaxConnections are served.
  bool Spawn(const char* name, bool conn, std::function<void()> fn);
  void JoinWorkers();

  Session& sess_;
  std::atomic<bool> stopped_{false};  // a stop has been honoured

  mutable std::mutex mu_;           // never held while writing, queueing or calling the session
  std::shared_ptr<Client> client_;  // guarded by mu_

  std::mutex conns_mu_;
  bool shut_ = false;                                     // guarded by conns_mu_
  std::set<proto::Conn*> conns_;                          // guarded by conns_mu_
  std::set<std::shared_ptr<proto::Listener>> listeners_;  // guarded by conns_mu_

  base::Context ctx_;  // ends at Shutdown
  base::Context::CancelFunc cancel_;

  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  std::list<Worker> workers_;  // guarded by workers_mu_
  size_t live_ = 0;            // threads not yet ended; guarded by workers_mu_
  size_t live_conns_ = 0;      // of them, connection handlers; guarded by workers_mu_
};

}  // namespace tv::sbridge::session
