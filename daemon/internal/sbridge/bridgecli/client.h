#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// The client verbs of `tessavine bridge`: attach, dump, send and stop, each
// talking to one running bridge over its socket.
namespace tv::sbridge::bridgecli {

// Limits of the attach and resize connections, and of a dump.
inline constexpr base::Duration kDialTimeout = std::chrono::seconds(3);
inline constexpr base::Duration kDumpTimeout = std::chrono::seconds(3);

// Each verb takes the arguments after its name and returns the exit status:
// 0, 1 for a failure, 2 for a usage error.
int CmdAttach(const std::vector<std::string>& args);
int CmdDump(const std::vector<std::string>& args);
int CmdSend(const std::vector<std::string>& args);
int CmdStop(const std::vector<std::string>& args);

// SendResize asks the bridge at sock to resize the agent's terminal; a
// failure is silent.
void SendResize(const std::string& sock, int cols, int rows);

// kOSCSetBG begins an OSC 11 sequence (ESC ] 1 1 ;).
inline constexpr std::string_view kOSCSetBG = "\x1b]11;";
// kOSCResetBG resets the terminal's background colour (OSC 111).
inline constexpr std::string_view kOSCResetBG = "\x1b]111\x07";

// SetsBG tells bytes that hold an OSC 11 sequence setting the background: a
// query ("?") does not count, nor a sequence cut off right after its ";".
bool SetsBG(std::string_view p);

// BgWatcher passes output through unchanged while noticing whether it ever
// set the terminal's background, across chunk seams too.
class BgWatcher {
 public:
  using Writer = std::function<base::Error(std::string_view)>;
  explicit BgWatcher(Writer w) : w_(std::move(w)) {}

  // Write passes p on whole and returns what the destination returns.
  base::Error Write(std::string_view p);
  // set stays true once the background was set.
  bool set() const { return set_; }

 private:
  Writer w_;
  bool set_ = false;
  std::string tail_;  // the last bytes seen, at most kOSCSetBG.size()
};

}  // namespace tv::sbridge::bridgecli
