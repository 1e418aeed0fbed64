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
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "sbridge/proto/proto.h"
#include "sbridge/session/handed_terminal.h"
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
// Where the client of a handed-over terminal is, is told on the way of
// every key and write by the terminal's mode alone (one ioctl, against the
// mode last seen with the client in front: most shells set their own when
// they take the terminal back). Only a changed mode reads /proc: for a key
// a thread of the client's own does, and the key waits in the terminal
// meanwhile; a write looks itself. That thread also reads /proc, since
// some shells (dash) leave the client's raw mode on the terminal when it
// stops: every kLookEvery while keys or output flow, every kQuietLookEvery
// once nothing has for kQuietAfter (an idle terminal costs a wakeup a
// second; a person's pauses between keys cost no key a look). The first key
// after such a quiet spell reads /proc itself before it is read, and so does
// the first write; keys and writes read it every kLookEvery until that
// thread looks at its quick pace again.
inline constexpr base::Duration kLookEvery = std::chrono::milliseconds(100);
inline constexpr base::Duration kQuietLookEvery = std::chrono::seconds(1);
inline constexpr base::Duration kQuietAfter = std::chrono::seconds(1);
// How long a takeover lets the previous client's queue drain.
inline constexpr base::Duration kTakeoverDrainTimeout = std::chrono::seconds(1);
// Pause between the two resizes that make an agent redraw for a new client.
inline constexpr base::Duration kSizeJiggleDelay = std::chrono::milliseconds(20);
// How long the accept loop waits for a handshake it may answer itself.
inline constexpr base::Duration kInlineHandshakeWait = std::chrono::milliseconds(20);
// Most connections served at once; one more is closed as soon as it is
// accepted. The daemon and an attached terminal use a handful.
inline constexpr size_t kMaxConnections = 64;
// Most watch connections kept: one more replaces the oldest.
inline constexpr size_t kMaxWatchers = 4;
// What a client that is taken over receives last.
inline constexpr std::string_view kTakeoverNotice = "\r\n[sbridge] taken over by a new client\r\n";

// Server answers the bridge's socket protocol for one Session: dumps, input,
// stop (only the first one terminates the agent), resize, and one attached
// terminal at a time, copied through its client's connection or, handed
// over (attach-tty), read and written by the server itself while its client
// is in front (a client stopped or in the background has given the terminal
// back to its shell: the server leaves it alone until the client says it is
// back, then repaints it). A repaint shows the output fed before it, which
// is not sent again when it was plain text (capture::RepaintShows). The
// agent never waits for a client: a client
// whose output queue is full, or that takes no chunk within
// kAttachWriteDeadline, is dropped. Running out of threads
// or descriptors costs one connection, never the process. The Session must
// outlive the Server.
class Server {
 public:
  explicit Server(Session& session);  // no client attached
  // The destructor is Shutdown.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve accepts connections on listener until it is closed, on one accept
  // thread that also serves the watch connections. A dump or a watch whose
  // handshake comes within kInlineHandshakeWait is answered there; every
  // other connection is handled on a thread of its own (at most
  // kMaxConnections at once); running out of descriptors or memory only
  // pauses accepting. It returns at once; called again with a new listener,
  // the accept thread moves to it.
  void Serve(std::shared_ptr<proto::Listener> listener);
  // Broadcast writes an output chunk, of the capture's Generation
  // generation (Session::Sink), to the attached client straight away when
  // nothing is queued ahead of it and its socket takes it all, and queues a
  // copy of the rest; then it tells the armed watchers.
  void Broadcast(std::string_view chunk, uint64_t generation);
  // Notify sends proto::kChanged to every watcher armed with a seq that is
  // no longer the screen's, and disarms it. A watcher whose socket does not
  // take the line at once is dropped.
  void Notify();
  // OnRestore sets what a watcher's proto::kRestore runs: binding the
  // socket file again. Set before Serve.
  void OnRestore(std::function<void()> restore);
  // Watched tells whether a watch connection is open: its client says when
  // the socket file goes. WatchedFd is readable whenever that may have
  // changed; DrainWatched empties it.
  bool Watched() const;
  int WatchedFd() const { return watched_fd_.get(); }
  void DrainWatched();
  // FinishAttach detaches the attached client after letting its queue drain
  // for at most timeout.
  void FinishAttach(base::Duration timeout);
  // NoTerminalAttached holds when no client, or one without a size, is
  // attached: the bridge answers the agent's queries only then.
  bool NoTerminalAttached() const;
  // NoClientAttached holds when nobody sees the output live.
  bool NoClientAttached() const;
  // Shutdown closes the listeners and every connection (stop connections see
  // the end of the stream, as at the bridge's exit) and waits for all tasks.
  void Shutdown();

 private:
  struct Client;
  struct Worker;
  struct Watcher;

  void AcceptLoop();
  // AddWatcher hands a watch connection whose "ok" was written to the
  // accept thread, which alone adds and removes watchers.
  void AddWatcher(std::shared_ptr<proto::Conn> conn);
  void AdoptWatchers();
  // ReadWatcher takes the lines a watcher sent: false once it is gone.
  bool ReadWatcher(Watcher& w);
  void Arm(Watcher& w, std::string_view seq);  // with watch_mu_ held
  void SetWatched(bool watched);

  void Handle(const std::shared_ptr<proto::Conn>& conn);
  // AnswerInline answers a dump on the accept loop, with no thread of its
  // own; false (nothing read) for any other connection.
  bool AnswerInline(const std::shared_ptr<proto::Conn>& conn);
  void HandleSend(proto::Conn& conn, base::Clock::time_point deadline);
  void HandleAttach(const std::shared_ptr<proto::Conn>& conn, const proto::Handshake& hs);
  void WriteLoop(const std::shared_ptr<Client>& c);
  // WriteTerminal writes chunk to c's terminal by deadline; it gives up
  // once c is dropped.
  static base::Error WriteTerminal(Client& c, std::string_view chunk,
                                   base::Clock::time_point deadline);
  // CopyTerminalToAgent copies the keys typed on c's terminal to the agent
  // while c's client is in front, until the terminal hangs up, c's
  // connection ends, the client is gone or a write fails. A byte from the
  // client says its terminal is back (Resume).
  base::Error CopyTerminalToAgent(Client& c, Session::Writer to);
  // LookLocked (with c.out_mu held) and Look read where the client of c's
  // handed-over terminal is from /proc; away pauses c, and c stays paused
  // until Resume.
  static ClientPlace LookLocked(Client& c);
  static ClientPlace Look(Client& c);
  // PlaceLocked (with c.out_mu held) and Place tell, for a write, where c's
  // client is: away while c is paused, in front while the terminal keeps
  // the client's mode (one ioctl); only a changed mode, or a quiet spell
  // (see above), has them look.
  static ClientPlace PlaceLocked(Client& c);
  static ClientPlace Place(Client& c);
  // WatchPlace looks where c's client is (kLookEvery, kQuietLookEvery), and
  // when the key reader asks (AskLook), until c is dropped; a client found
  // gone is detached. While c is paused it waits for Resume.
  void WatchPlace(const std::shared_ptr<Client>& c);
  // AskLook has c's watcher look now and then make c.looked_fd readable.
  static void AskLook(Client& c);
  // WatchSoon wakes c's watcher: c is no longer paused.
  static void WatchSoon(Client& c);
  // Resume unpauses c when its client is in front and queues a repaint;
  // false when the client is gone or its queue is full.
  bool Resume(Client& c);
  // QueueRepaintLocked (with c.out_mu held) queues a repaint of the screen
  // for c, unless c is paused; output it shows is not sent to c after it.
  // False when c's queue is full.
  bool QueueRepaintLocked(Client& c);
  void AdoptSize(int64_t cols, int64_t rows);
  void Finish(const std::shared_ptr<Client>& c, std::string_view farewell, base::Duration timeout);
  void Detach(const std::shared_ptr<Client>& c);
  static void Drop(Client& c);
  // Send hands chunk to c's writer task, or with direct writes what the
  // socket takes without waiting first when the writer has nothing left;
  // false when c's queue is full or its connection failed. generation is
  // the Generation of a chunk of output, which is dropped when a repaint
  // queued for c shows all of it; 0 for anything else (a notice, the end
  // marker).
  static bool Send(Client& c, std::string_view chunk, bool direct, uint64_t generation = 0);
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

  base::UniqueFd wake_;  // eventfd: the accept thread looks again (a listener, a watcher, the end)
  std::shared_ptr<proto::Listener> current_;  // guarded by conns_mu_
  bool accepting_ = false;                    // the accept thread runs; guarded by conns_mu_

  mutable std::mutex watch_mu_;
  std::vector<std::shared_ptr<Watcher>> watchers_;  // guarded by watch_mu_; changed by the accept thread
  std::vector<std::shared_ptr<proto::Conn>> pending_watchers_;  // guarded by watch_mu_
  std::function<void()> restore_;
  base::UniqueFd watched_fd_;   // eventfd for the socket keeper
  bool watched_ = false;        // guarded by watch_mu_

  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  std::list<Worker> workers_;  // guarded by workers_mu_
  size_t live_ = 0;            // threads not yet ended; guarded by workers_mu_
  size_t live_conns_ = 0;      // of them, connection handlers; guarded by workers_mu_
};

}  // namespace tv::sbridge::session
