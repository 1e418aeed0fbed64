#include "cli/commands.h"
#include "sbridge/bridgecli/bridgecli.h"

namespace tv::cli {

Command BridgeCommand() {
  return {
      .Name = "bridge",
      .Summary = "Run or attach to a session bridge (used by the daemon)",
      // The verbs use the process's own standard streams, not env's.
      .Run = [](const Env&,
                const std::vector<std::string>& args) { return sbridge::bridgecli::Main(args); },
      .Hidden = true};
}

}  // namespace tv::cli
