/*
 * Implements the Runtime's per-call work on bridges: checking targets, reading and classifying
 * screens, sending input and keys, stopping bridges and finding the bridge program. A read goes
 * from Read or ReadMany to an sbridge dump that names the cached seq, then to Judge. Judge
 * compares the answer with the StateCache entry for agent and target, classifies only a new
 * screen, and stores the answer, its seq and the result. ReadMany also arms the WatchHub with that
 * seq, so a later batch can skip a bridge nobody has changed. Stop and StopAt drop the exit record
 * and forget the cache and watch entries for the socket.
 */
#include "hostbridge/hostbridge.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/command.h"
#include "base/executable.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "hostbridge/watch.h"
#include "provider/keys.h"

namespace tv::hostbridge {

namespace {

// Every refusal wraps ErrInvalidTarget with %w, so callers can test for it with base::Is.
base::Error RefuseTarget(std::string_view target) {
  return base::Errorf("%w %q", ErrInvalidTarget, target);
}

}  // namespace

// The last answer per agent and socket: its seq goes with the next dump,
// and an answer without one (from a bridge that predates it) is compared
// whole rather than by a hash: a comparison costs less than hashing and
// never mistakes a changed screen.
struct Runtime::StateCache {
  // When the map reaches this size, Judge clears all of it instead of evicting one entry.
  static constexpr size_t kMaxEntries = 4096;
  struct Entry {
    std::string answer;
    // An empty seq makes Since return "", so the next dump names no seq and ReadMany arms no
    // watch.
    std::string seq;
    detect::Result result;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> last;  // guarded by mu
  WatchHub watches;  // says which screens nobody has changed since they were read

  // Returns "" both for a missing key and for an entry without a seq.
  std::string Since(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = last.find(key);
    return it == last.end() ? "" : it->second.seq;
  }

  // Forget drops the entries of a bridge that has gone: its screens would
  // otherwise stay until the cache fills.
  void Forget(std::string_view target, std::string_view sock) {
    // The hub is told before mu is taken, so mu is not held during that call.
    watches.Forget(sock);
    std::lock_guard lock(mu);
    std::erase_if(last, [&](const auto& entry) {
      std::string_view key = entry.first;
      // Keys are agent NUL target (CacheKey), and the part after the first NUL is matched. For
      // example, key "a\0web" is dropped by Forget("web", sock). A key without a NUL is kept.
      const size_t nul = key.find('\0');
      if (nul == std::string_view::npos) return false;
      std::string_view name = key.substr(nul + 1);
      return name == target || name == sock;
    });
  }
};

std::shared_ptr<Runtime::StateCache> Runtime::NewStateCache() {
  return std::make_shared<StateCache>();
}

detect::Result Classify(std::string_view agent, const sbridge::Snapshot& snapshot) {
  detect::Snapshot snap;
  snap.agent = std::string(agent);
  snap.screen = snapshot.screen;
  // Trailing newlines are trimmed from the title, and a missing progress value becomes "".
  snap.osc_title = std::string(base::TrimRight(snapshot.osc_title, "\n"));
  snap.osc_progress = snapshot.osc_progress.value_or("");
  return detect::Detect(snap);
}

base::Error Runtime::Probe(const base::Context& ctx, std::string_view target) const {
  if (!ValidTarget(target)) return RefuseTarget(target);
  // Only the dump's error matters here; the snapshot is discarded.
  base::Result<sbridge::Snapshot> snap = sbridge::Dump(ctx, Sock(target));
  return snap.ok() ? base::Error() : snap.error();
}

base::Result<detect::Result> Runtime::State(const base::Context& ctx, std::string_view agent,
                                            std::string_view target) const {
  base::Result<Reading> r = Read(ctx, agent, target);
  if (!r.ok()) return r.error();
  return r->result;
}

namespace {

// CacheKey names one agent's rule set over one target: a target whose bridge
// moves to another socket keeps its entry, and the seq tells the new bridge's
// screens apart.
std::string CacheKey(std::string_view agent, std::string_view target) {
  // The NUL keeps pairs apart: agent "a" with target "bc" gives "a\0bc", while "ab" with "c" gives
  // "ab\0c".
  return std::string(agent) + '\0' + std::string(target);
}

}  // namespace

base::Result<Reading> Runtime::Read(const base::Context& ctx, std::string_view agent,
                                    std::string_view target) const {
  if (!ValidTarget(target)) return RefuseTarget(target);
  const std::string sock = Sock(target);
  const std::string key = CacheKey(agent, target);
  base::Result<std::string> answer =
      sbridge::DumpAnswer(ctx, sock, states_ ? states_->Since(key) : "");
  if (!answer.ok()) return answer.error();
  return Judge(agent, target, sock, key, std::move(*answer));
}

std::vector<base::Result<Reading>> Runtime::ReadMany(const base::Context& ctx,
                                                     const std::vector<ReadRequest>& requests) const {
  // Every slot starts as a "not read" error, so out always holds one result per request in order;
  // each path below overwrites its slot.
  std::vector<base::Result<Reading>> out(requests.size(), base::Error::New("not read"));
  std::vector<sbridge::DumpRequest> dumps;
  // dumps, at and keys grow together, so index k names the same request in all three.
  std::vector<size_t> at;  // the request of each dump
  std::vector<std::string> keys;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!ValidTarget(requests[i].target)) {
      out[i] = RefuseTarget(requests[i].target);
      continue;
    }
    std::string key = CacheKey(requests[i].agent, requests[i].target);
    std::string since = states_ ? states_->Since(key) : "";
    // A watched bridge whose screen nobody changed is not asked at all.
    if (!since.empty() && states_->watches.Unchanged(key, since)) {
      std::lock_guard lock(states_->mu);
      if (auto it = states_->last.find(key); it != states_->last.end()) {
        out[i] = Reading{it->second.result, true};
        continue;
      }
    }
    std::string sock = Sock(requests[i].target);
    keys.push_back(std::move(key));
    dumps.push_back({std::move(sock), std::move(since)});
    at.push_back(i);
  }
  // The answers are read as one per dump, in the order of dumps.
  std::vector<base::Result<std::string>> answers = sbridge::DumpAnswers(ctx, dumps);
  for (size_t k = 0; k < answers.size(); ++k) {
    const ReadRequest& r = requests[at[k]];
    if (!answers[k].ok()) {
      out[at[k]] = answers[k].error();
      continue;
    }
    out[at[k]] = Judge(r.agent, r.target, dumps[k].sock, keys[k], std::move(*answers[k]));
    // A failed judgment, or a runtime without a cache, arms no watch.
    if (!out[at[k]].ok() || !states_) continue;
    // Armed with the seq of the screen just read, the bridge says when it changes.
    if (std::string seq = states_->Since(keys[k]); !seq.empty()) {
      states_->watches.Arm(keys[k], dumps[k].sock, seq);
    }
  }
  return out;
}

base::Result<Reading> Runtime::Judge(std::string_view agent, std::string_view target,
                                     const std::string& sock, const std::string& key,
                                     std::string answer) const {
  if (states_) {
    std::lock_guard lock(states_->mu);
    auto it = states_->last.find(key);
    // A hit is either the bridge's kUnchanged reply or a full answer equal byte for byte to the
    // stored one. Both return the cached result marked unchanged, with no parsing or classifying.
    if (it != states_->last.end() && (answer == sbridge::kUnchanged || it->second.answer == answer)) {
      return Reading{it->second.result, true};
    }
  }
  // This is reached when the entry named by the sent seq was cleared or forgotten between Since
  // and this call, so there is no result to return.
  if (answer == sbridge::kUnchanged) {  // the answer it names has been dropped since: rare
    return base::Errorf("sbridge dump %q: unchanged since an answer no longer kept", sock);
  }
  base::Result<sbridge::Snapshot> snap = sbridge::ParseDumpAnswer(sock, answer);
  if (!snap.ok()) return snap.error();
  // A snapshot can parse yet carry a capture error. It is not cached, so the next read names the
  // old seq again.
  if (!snap->error.empty()) return base::Errorf("sbridge capture %q: %s", target, snap->error);
  detect::Result result = Classify(agent, *snap);
  if (states_) {
    std::string seq = sbridge::AnswerSeq(answer);
    std::lock_guard lock(states_->mu);
    // After a clear-all, the new entry is the only one in the map.
    if (states_->last.size() >= StateCache::kMaxEntries) states_->last.clear();
    states_->last[key] = {std::move(answer), std::move(seq), result};
  }
  return Reading{std::move(result), false};
}

base::Result<sbridge::Snapshot> Runtime::Snapshot(const base::Context& ctx,
                                                  std::string_view target) const {
  if (!ValidTarget(target)) return RefuseTarget(target);
  return sbridge::Dump(ctx, Sock(target));
}

base::Error Runtime::SendBytes(const base::Context& ctx, std::string_view target,
                               std::string_view input) const {
  if (!ValidTarget(target)) return RefuseTarget(target);
  // The deadline caps the send at kSendTimeout even when ctx has none, and cancel releases it
  // right after the send.
  auto [send_ctx, cancel] = base::WithTimeout(ctx, kSendTimeout);
  base::Error err = sbridge::Send(send_ctx, Sock(target), input);
  cancel();
  return err;
}

base::Error Runtime::SendInput(const base::Context& ctx, std::string_view target,
                               std::string_view text) const {
  // For example, text "yes" is sent as "yes\r".
  return SendBytes(ctx, target, std::string(text) + "\r");
}

base::Error Runtime::SendKey(const base::Context& ctx, std::string_view target,
                             std::string_view key) const {
  // The key is looked up before the target is checked, so an unknown key is reported even for an
  // invalid target.
  auto found = provider::SessionKeyBytes.find(key);
  if (found == provider::SessionKeyBytes.end()) return base::Errorf("unknown key %q", key);
  return SendBytes(ctx, target, found->second);
}

base::Error Runtime::Stop(const base::Context& ctx, std::string_view target) const {
  if (!ValidTarget(target)) return RefuseTarget(target);
  const std::string sock = Sock(target);
  // The cache is forgotten only after a successful stop; a failed stop keeps its entries.
  if (base::Error err = StopAt(ctx, sock)) return err;
  if (states_) states_->Forget(target, sock);
  return {};
}

base::Error Runtime::StopAt(const base::Context& ctx, std::string_view location) const {
  auto [stop_ctx, cancel] = base::WithTimeout(ctx, kStopTimeout);
  base::Error err = sbridge::Stop(stop_ctx, location);
  cancel();
  if (err) return err;
  ::unlink(ExitFile(location).c_str());
  // The location stands for both the name and the socket to forget.
  if (states_) states_->Forget(location, location);
  return {};
}

size_t Runtime::CachedStates() const {
  if (!states_) return 0;
  std::lock_guard lock(states_->mu);
  return states_->last.size();
}

size_t Runtime::WatchedBridges() const { return states_ ? states_->watches.Size() : 0; }

std::vector<std::string> Runtime::AttachCommand(std::string_view target) const {
  return AttachCommandAt(Sock(target));
}

std::vector<std::string> Runtime::AttachCommandAt(std::string_view location) const {
  base::Result<std::string> exe = BridgeExe();
  // When the executable's path is unknown, the bare program name is used instead.
  return {exe.ok() ? *exe : "tessavine", "bridge", "attach", "--sock", std::string(location)};
}

std::optional<sbridge::Exit> Runtime::LastExit(std::string_view target,
                                               std::string_view recorded) const {
  // A non-empty recorded path overrides the socket computed for target.
  std::string sock = recorded.empty() ? Sock(target) : std::string(recorded);
  base::Result<sbridge::Exit> exit = sbridge::ReadExit(ExitFile(sock));
  if (!exit.ok()) return std::nullopt;
  return *exit;
}

std::string Runtime::LocateElsewhere(const base::Context& ctx, std::string_view target,
                                     std::string_view recorded) const {
  if (!ValidTarget(target)) return "";
  std::string candidate(recorded);
  if (candidate.empty()) {
    // The fallback name is target + ".sock" in the legacy folder, not the digest name that
    // SocketName gives.
    candidate = base::JoinList({LegacyRunDir(RunEnv::Current()), std::string(target) + ".sock"});
  }
  if (candidate == Sock(target)) return "";
  base::Result<sbridge::Snapshot> snap = sbridge::Dump(ctx, candidate);
  // Only a not-serving error rules the candidate out. Any other dump failure still returns it.
  if (!snap.ok() && base::Is(snap.error(), sbridge::ErrNotServing)) return "";
  return candidate;
}

base::Error Runtime::Available(const base::Context&, std::string_view binary) const {
  base::Result<std::string> exe = BridgeExe();
  // The bridge program is checked first, so its absence is reported even when binary is empty.
  if (!exe.ok()) return base::Errorf("cannot locate the tessavine executable: %w", exe.error());
  if (binary.empty()) return base::Error::New("no agent binary configured");
  // The lookup's error stays the cause, so callers can tell a program that
  // is not installed from one that cannot run.
  if (base::Result<std::string> found = base::LookPath(binary); !found.ok())
    return base::Error::Wrap(base::Sprintf("%s not found on PATH", binary), found.error());
  return {};
}

base::Result<std::string> Runtime::Output(const base::Context& ctx,
                                          const std::vector<std::string>& argv) const {
  if (argv.empty()) return base::Error::New("no command to run");
  base::Command cmd(argv);
  base::Result<std::string> out = cmd.Output(ctx);
  if (out.ok()) return out;
  // args leaves out argv[0] for the message. A done ctx's error is preferred over the command's,
  // so a deadline or cancellation is reported as such.
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  base::Error cause = ctx.Done() ? ctx.Err() : out.error();
  return base::Errorf("%s %v: %w", argv[0], args, cause);
}

base::Result<std::string> Runtime::BridgeExe() const {
  // exe_, set by WithExe, overrides the running program. base::Executable's own error is replaced
  // by a fixed message.
  if (!exe_.empty()) return exe_;
  base::Result<std::string> exe = base::Executable();
  if (!exe.ok()) return base::Error::New("cannot find executable path");
  return exe;
}

}  // namespace tv::hostbridge
