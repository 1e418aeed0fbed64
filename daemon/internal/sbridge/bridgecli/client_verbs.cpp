/*
 * Implements the dump, send and stop client verbs and the OSC 11 detection behind BgWatcher. Each
 * verb returns 0 for --help and 2 for a flag or usage error. When the bridge call on --sock fails,
 * it returns 1 and prints "sbridge: VERB: ...". BgWatcher::Write keeps the last few bytes seen, so
 * SetsBG can judge an introducer split between chunks.
 */
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "base/flag.h"
#include "base/format.h"
#include "base/fs.h"
#include "sbridge/bridgecli/client.h"
#include "sbridge/proto/proto.h"
#include "sbridge/sbridge.h"

namespace tv::sbridge::bridgecli {

namespace {

constexpr std::string_view kSockHelp = "unix socket of the running bridge (required)";

}  // namespace

// A query followed later by a real set still returns true, since the search moves on past each
// introducer.
bool SetsBG(std::string_view p) {
  for (size_t at = p.find(kOSCSetBG); at != std::string_view::npos;
       at = p.find(kOSCSetBG, at + kOSCSetBG.size())) {
    const size_t next = at + kOSCSetBG.size();
    // A buffer ending right at ';' counts as no set, and BgWatcher retries such a split with the
    // next chunk.
    if (next < p.size() && p[next] != '?') return true;
  }
  return false;
}

base::Error BgWatcher::Write(std::string_view p) {
  if (!set_) {
    constexpr size_t kN = kOSCSetBG.size();
    std::string seam = tail_;
    // Example: tail "\x1b]11;" plus the next chunk's first five bytes "rgb:0" gives a seam where
    // 'r' follows ';', so the set is seen.
    seam.append(p.substr(0, std::min(kN, p.size())));
    set_ = SetsBG(seam) || SetsBG(p);
    // A chunk shorter than the introducer cannot supply the tail by itself, so the tail is cut
    // from the seam, which keeps earlier bytes. This is how an introducer sent a byte or two at a
    // time is assembled.
    std::string_view from = p.size() >= kN ? p : std::string_view(seam);
    tail_ = std::string(from.substr(from.size() - std::min(kN, from.size())));
  }
  return w_(p);
}

int CmdDump(const std::vector<std::string>& args) {
  base::FlagSet flags("dump");
  std::string sock;
  flags.String(&sock, "sock", "", kSockHelp);
  if (base::Error err = flags.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (sock.empty()) {
    std::cerr << "usage: tessavine bridge dump --sock PATH\n";
    return 2;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDumpTimeout);
  base::Result<Snapshot> snap = Dump(ctx, sock);
  cancel();
  if (!snap.ok()) {
    std::cerr << base::Sprintf("sbridge: dump: %v\n", snap.error());
    return 1;
  }
  std::cout << ToJsonText(*snap) << "\n" << std::flush;
  return 0;
}

int CmdSend(const std::vector<std::string>& args) {
  base::FlagSet flags("send");
  std::string sock, text;
  bool enter = false;
  flags.String(&sock, "sock", "", kSockHelp);
  flags.String(&text, "text", "", "text to send (default: read stdin)");
  flags.Bool(&enter, "enter", false, "append a carriage return (Enter)");
  if (base::Error err = flags.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  // Without --text or --enter the input comes from stdin, so a terminal there is a usage error
  // rather than a wait for typing.
  if (sock.empty() || (text.empty() && !enter && ::isatty(STDIN_FILENO))) {
    std::cerr << "usage: tessavine bridge send --sock PATH --text STRING [--enter]  (or pipe "
                 "input on stdin)\n";
    return 2;
  }
  std::string input = text;
  // --enter alone sends just a carriage return and does not read stdin.
  if (text.empty() && !enter) {
    base::Result<std::string> in = base::ReadAll(STDIN_FILENO);
    if (!in.ok()) {
      std::cerr << base::Sprintf("sbridge: send: %v\n", in.error());
      return 1;
    }
    input = std::move(*in);
  }
  if (enter) input += '\r';
  if (base::Error err = Send(base::Background(), sock, input)) {
    std::cerr << base::Sprintf("sbridge: send: %v\n", err);
    return 1;
  }
  return 0;
}

int CmdStop(const std::vector<std::string>& args) {
  base::FlagSet flags("stop");
  std::string sock;
  base::Duration timeout{};
  flags.String(&sock, "sock", "", kSockHelp);
  flags.Duration(&timeout, "timeout", kStopTimeout, "overall stop budget (grace = budget - 2s)");
  if (base::Error err = flags.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (sock.empty()) {
    std::cerr << "usage: tessavine bridge stop --sock PATH [--timeout DUR]\n";
    return 2;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  base::Error err = Stop(ctx, sock);
  cancel();
  if (err) {
    std::cerr << base::Sprintf("sbridge: stop: %v\n", err);
    return 1;
  }
  return 0;
}

}  // namespace tv::sbridge::bridgecli
