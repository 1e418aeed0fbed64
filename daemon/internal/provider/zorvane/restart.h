#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "provider/errors.h"
#include "provider/zorvane/records.h"

// Restarting a session with new settings. A restart shows a projection in
// place of the session while it runs; the records lock guards it, and the
// session's lifecycle lock is held only across stopping the old container
// and bridge, never across the tool's run.
namespace tv::provider::zorvane {

// ContainerBase is "zorvane-" + tool + "-" and twelve lower-case hex digits
// when container begins with it and then ends or goes on with "-" and more.
std::optional<std::string> ContainerBase(std::string_view container, std::string_view tool);
// CannotContinue: the tool has no way to continue the profile's conversation.
bool CannotContinue(const base::Error& err);
// ErrRunningAgain refuses the restart of an ended session that was started
// again outside the daemon; the next inventory adopts it.
inline const base::Error ErrRunningAgain = base::Error::Wrap(
    "This session is running again, started outside Tessavine. It shows here as running in a "
    "moment.",
    ErrSessionNotRestartable);

// RestartName is the container a restart produces and the session name it
// passes the tool.
struct RestartName {
  std::string target;
  std::string session_name;
};

// TakenDown is how taking down the old container went: whether the
// restart goes on, and the record as it was before.
struct TakenDown {
  bool went_on = false;
  base::Error err;
  BridgeRecord before;
};

// Begun is a restart begun under the records lock.
struct Begun {
  base::Error err;
  BridgeRecord before;
  std::function<void()> restore;  // the record and observation as they were
};

}  // namespace tv::provider::zorvane
