#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/task.h"
#include "sbridge/capture/capture.h"

// Package session is the bridge process's side of one agent run: Session
// holds the agent on a pseudo-terminal and keeps its screen; Server (in
// server.h) answers the bridge's socket protocol for it.
namespace tv::sbridge::session {

// Most bytes of query replies waiting for an agent that does not read its
// input; replies past it are dropped.
inline constexpr size_t kMaxPendingReplies = 4096;
// Size of each read from the pseudo-terminal.
inline constexpr size_t kReadBufferSize = 32768;
// Time a query reply has to reach an agent that does not read its input.
inline constexpr base::Duration kReplyWriteTimeout = std::chrono::seconds(5);
// While nobody watches the output live, a read that found little waits this
// long before the next one, so an agent that prints a line at a time costs
// one wake-up per pause rather than one per line. Nobody reads the screen
// more often (the daemon every half second at most).
inline constexpr base::Duration kReadPause = std::chrono::milliseconds(250);
// A read of at least this many bytes is a burst: the next read follows at
// once. Well under the 4 KiB a terminal hands over at most, since a burst
// often finds a little less waiting.
inline constexpr size_t kBurstBytes = 1024;

// Options say what to run and on what terminal.
struct Options {
  std::vector<std::string> argv{};  // program first; a bare name is looked up on our PATH
  std::string dir{};                // working directory; "" keeps ours
  std::optional<std::vector<std::string>> env{};  // the whole environment; nullopt inherits ours
  int64_t cols = 80;                              // both clamped with capture::ClampSize
  int64_t rows = 24;
};

// Session is one agent on a pseudo-terminal of its own: the agent leads a new
// session and process group with the terminal as its controlling terminal.
// Every method is safe from any thread.
class Session {
 public:
  // Writer hands bytes to the agent's input (the sink of sends and
  // attaches): each write within ctx, and within each_write when that is
  // positive.
  class Writer {
   public:
    Writer(Session& s, base::Context ctx, base::Duration each_write)
        : s_(&s), ctx_(std::move(ctx)), each_write_(each_write) {}
    // Write returns the full length, or the error of the write.
    base::Result<size_t> Write(std::string_view bytes);

   private:
    Session* s_;
    base::Context ctx_;
    base::Duration each_write_;
  };

  // Start runs the agent and makes its Capture of cols by rows. A program not
  // found, a missing directory or no pseudo-terminal is returned as it is,
  // and nothing is left open.
  static base::Result<std::unique_ptr<Session>> Start(const Options& options);
  // The destructor kills an agent still running (its whole group), reaps it
  // and closes the terminal.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // AnswerQueriesWhen lets the capture answer the agent's terminal queries,
  // written back to the agent while answering() holds. The replies are
  // written by ReadLoop, each given kReplyWriteTimeout, and only while the
  // agent may still wait for them: once all output read so far has been
  // looked at, and never once the agent has written text after the query.
  void AnswerQueriesWhen(std::function<bool()> answering);
  // Sink takes a chunk of output once the capture has it, with the capture's
  // Generation that chunk brought. The chunk's bytes live only during the call.
  using Sink = std::function<void(std::string_view chunk, uint64_t generation)>;
  // ReadLoop reads the agent's output until the terminal fails (every holder
  // of its other side has gone) or is closed; each chunk goes to the capture,
  // then to sink. While pausing() holds (no client sees the output live), a
  // small read is followed by a kReadPause before the next.
  void ReadLoop(const Sink& sink, const std::function<bool()>& pausing = nullptr);
  // WriteInput writes bytes to the agent's input, giving up when ctx ends
  // (base::ErrIOTimeout past its deadline). The input lock is held only
  // while the terminal takes bytes, never while waiting for an agent that
  // does not read: other writers are never stuck behind a stalled one. Writes
  // are whole while the agent keeps up; when it stops reading, writes from
  // several threads may interleave where it stopped.
  // With wait positive, it gives up also once it has waited that long for
  // the agent (the deadline is only set when the agent does not take the
  // bytes at once: a keystroke costs no timer).
  base::Error WriteInput(std::string_view bytes, const base::Context& ctx,
                         base::Duration wait = base::Duration::zero());
  Writer InputWriter(base::Context ctx, base::Duration each_write = base::Duration::zero()) {
    return Writer(*this, std::move(ctx), each_write);
  }
  // Resize changes the terminal's and the capture's size, clamped with
  // capture::ClampSize; ignored unless both sides are positive.
  void Resize(int64_t cols, int64_t rows);
  // Size is the current columns and rows (as clamped).
  std::pair<int, int> Size() const;
  capture::Capture& Capture() { return *cap_; }

  // ForwardSignals makes SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to this
  // process go to the agent instead of ending us. They are forwarded by Wait
  // while it waits, or by ForwardPendingSignals when SignalFd is readable.
  base::Error ForwardSignals();
  // SignalFd is readable when a caught signal waits to be forwarded; -1
  // before ForwardSignals.
  int SignalFd() const;
  void ForwardPendingSignals();
  // ExitFd becomes readable once the agent has exited (a pidfd); -1 when the
  // system has none, and Exited must be asked instead.
  int ExitFd() const { return exit_fd_.get(); }
  // Exited tells, without waiting or reaping, whether the agent has exited.
  bool Exited() const;
  // Signal sends sig to the agent; "os: process already finished" once reaped.
  base::Error Signal(int sig);
  // Terminate sends SIGTERM, then SIGKILL to the agent's process group when
  // the agent is not reaped within grace (at once for a grace of zero or
  // less). It returns early, without the SIGKILL, when ctx ends.
  void Terminate(base::Duration grace, const base::Context& ctx = base::Background());
  // KillGroup sends SIGKILL to the agent's whole process group.
  void KillGroup();
  // Wait reaps the agent on the first call and gives its exit code (128 plus
  // the signal when a signal ended it); later calls give the same at once.
  // Until the agent exits, the first call forwards signals.
  int Wait();
  // Done is set once the agent has been reaped.
  const base::Event& Done() const { return done_; }
  // EndedByBridge tells whether a stop or a forwarded signal reached the agent.
  bool EndedByBridge() const { return ended_by_bridge_.load(); }
  // ClosePTY closes our side of the terminal. A ReadLoop or a write in
  // progress ends first; afterwards writes fail.
  void ClosePTY();

  pid_t pid() const { return pid_; }

 private:
  Session(pid_t pid, base::UniqueFd master, int cols, int rows);
  // Feed feeds a chunk to the capture and keeps the replies the agent
  // awaits; with drained (no more output waiting), it writes them. It
  // returns the Generation the chunk brought.
  uint64_t Feed(std::string_view chunk, bool drained);
  // WaitFd waits for events on the terminal: false once it is being closed
  // or ctx has ended.
  bool WaitFd(short events, const base::Context& ctx);
  // WaitOutput waits until the agent's output can be read, writing pending
  // replies meanwhile: false once the terminal is being closed.
  bool WaitOutput();
  // Pause sleeps for d: false when the terminal is being closed meanwhile.
  bool Pause(base::Duration d);
  // FlushReplies writes what the terminal takes of the pending replies at
  // once, and drops them past their deadline. Reader only.
  void FlushReplies();
  // Enter registers a user of master_ (a reader or a writer), which ClosePTY
  // waits for; false once closing.
  bool Enter();
  void Leave();

  const pid_t pid_;
  base::UniqueFd master_;  // non-blocking; closed under every lock below, with no reader left
  base::UniqueFd wake_;    // eventfd, readable once ClosePTY began
  std::unique_ptr<capture::Capture> cap_;

  std::mutex input_mu_;  // serialises write calls to the terminal
  mutable std::mutex size_mu_;
  int cols_, rows_;  // guarded by size_mu_

  std::mutex io_mu_;
  std::condition_variable io_cv_;
  int users_ = 0;                          // readers and writers; guarded by io_mu_
  bool closing_ = false;                   // guarded by io_mu_
  bool closed_ = false;                    // guarded by io_mu_
  std::atomic<bool> closing_flag_{false};  // closing_, read by the reader without the lock

  std::mutex proc_mu_;   // orders kill() before the reap, so no reused pid is signalled
  bool reaped_ = false;  // guarded by proc_mu_
  std::once_flag wait_once_;
  int exit_code_ = 0;  // valid once done_ is set
  base::Event done_;
  std::atomic<bool> ended_by_bridge_{false};

  std::mutex answer_mu_;
  std::function<bool()> answering_;  // guarded by answer_mu_
  std::string replies_;              // not yet written; the reader's own
  base::Clock::time_point replies_deadline_{};

  std::atomic<int> signal_slot_{-1};  // our slot in the process's signal forwarding
  base::UniqueFd exit_fd_;            // pidfd of the agent, when the system has them
};

}  // namespace tv::sbridge::session
