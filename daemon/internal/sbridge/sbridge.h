#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

// Package sbridge is the client of bridge processes: dump, send and stop over
// a bridge's socket, whether one listens there, and the two records that
// cross from a bridge to the daemon (the screen snapshot and the exit record).
namespace tv::sbridge {

// ErrNotServing is wrapped by every dial failure that means nobody serves
// the socket (its file is missing, or the connection is refused).
inline const base::Error ErrNotServing = base::Error::New("no bridge serving");

// ErrStopHandedOver is wrapped by Stop's error when ctx ended once the
// request had reached the bridge: the bridge carries the stop out on its own.
inline const base::Error ErrStopHandedOver =
    base::Error::New("the bridge carries the stop out on its own");

// Budget of a dump.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(5);
// Budget of a send.
inline constexpr base::Duration kSendTimeout = std::chrono::seconds(30);
// Budget of a stop when the caller's context has no deadline.
inline constexpr base::Duration kStopTimeout = std::chrono::seconds(10);
// Part of the stop budget kept back from the agent's grace period.
inline constexpr base::Duration kStopReserve = std::chrono::seconds(2);
// Largest dump answer accepted.
inline constexpr size_t kMaxSnapshotBytes = 8 << 20;
// Lines of the final screen in an exit summary.
inline constexpr int kExitLines = 5;

// Snapshot is a bridge's answer to a dump.
struct Snapshot {
  std::string screen{};                       // the visible screen, one line per row
  std::string osc_title{};                    // "" when none, or emptied by the agent
  std::optional<std::string> osc_progress{};  // the OSC 9;4 value; none when unset
  std::string error{};                        // set only when the emulation failed

  bool operator==(const Snapshot&) const = default;
};
// {"screen", "osc_title", "osc_progress" (null when unset), "error" (left out
// when empty)}.
base::Json ToJson(const Snapshot& snapshot);
// ToJsonText is ToJson written compact (as DumpJson writes it), without
// building the value first: the bytes of a dump answer, less the newline.
std::string ToJsonText(const Snapshot& snapshot);
// Unknown keys are ignored and missing ones leave their field empty.
base::Result<Snapshot> SnapshotFromJson(const base::Json& json);

// Exit is the record a bridge writes beside its socket when its agent ends.
struct Exit {
  int code = 0;                           // the agent's exit code
  std::string screen{};                   // its final screen
  std::optional<bool> ended_by_bridge{};  // a stop or a forwarded signal ended it

  // Summary is one line for messages: "status 1: last / lines".
  std::string Summary() const;
  // QuitOnItsOwn tells an agent that ended by itself, not by a signal, a stop
  // or a forwarded signal.
  bool QuitOnItsOwn() const;

  bool operator==(const Exit&) const = default;
};
// {"code", "screen", "ended_by_bridge"}.
base::Json ToJson(const Exit& exit);
// ToJsonText is the record as its file holds it: compact, no final newline.
std::string ToJsonText(const Exit& exit);
// A missing or null "ended_by_bridge" reads as absent.
base::Result<Exit> ExitFromJson(const base::Json& json);

// kUnchanged is a bridge's whole answer to a dump that named the seq of its
// current screen: nothing has changed since that answer. A full answer
// carries its seq as the last key, "seq"; only a client that sends a seq
// ever receives kUnchanged.
inline constexpr std::string_view kUnchanged = "unchanged\n";

// Dump asks the bridge at sock for its screen, within kDefaultTimeout at most.
// A snapshot holding an error is a success: judging it is the caller's part.
base::Result<Snapshot> Dump(const base::Context& ctx, std::string_view sock);
// DumpAnswer is the bridge's dump answer as it came, unread (at most
// kMaxSnapshotBytes); ParseDumpAnswer reads one as Dump does. With since (a
// seq from an earlier answer) the answer may be kUnchanged.
base::Result<std::string> DumpAnswer(const base::Context& ctx, std::string_view sock,
                                     std::string_view since = "");
base::Result<Snapshot> ParseDumpAnswer(std::string_view sock, std::string_view answer);
// AnswerSeq is the seq a full dump answer carries; "" when it has none (a
// bridge that predates it) or is not one.
std::string AnswerSeq(std::string_view answer);

// DumpRequest is one dump of a batch: the socket and the seq to send.
struct DumpRequest {
  std::string sock;
  std::string since;
};
// DumpAnswers runs many dumps at once on the calling thread, up to
// kMaxDumpsInFlight connections at a time, all within ctx cut to
// kDefaultTimeout: one answer or error per request, in order, each as
// DumpAnswer gives it.
std::vector<base::Result<std::string>> DumpAnswers(const base::Context& ctx,
                                                   const std::vector<DumpRequest>& requests);
inline constexpr size_t kMaxDumpsInFlight = 64;
// Send hands input to the agent's terminal, within kSendTimeout at most.
base::Error Send(const base::Context& ctx, std::string_view sock, std::string_view input);
// Stop asks the bridge to end its agent and waits until the bridge process
// has gone (kStopTimeout when ctx has no deadline). A socket nobody serves
// counts as stopped. The request is sent even when ctx has ended (within its
// deadline); an end of ctx after that ends the wait with ErrStopHandedOver,
// wrapping ctx's error too.
base::Error Stop(const base::Context& ctx, std::string_view sock);
// Listening tells whether something accepts connections on sock: false only
// when its file is missing or the connection is refused.
bool Listening(std::string_view sock, base::Duration timeout);
// ReadExit reads an exit record file.
base::Result<Exit> ReadExit(std::string_view path);

}  // namespace tv::sbridge
