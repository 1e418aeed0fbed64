#include "cli/commands.h"
#include "sbridge/bridgecli/bridgecli.h"

namespace tv::cli {

Command BridgeCommand() {
  return {
      .name = "bridge",
      .summary = "Run or attach to a session bridge (used by the daemon)",
      // The verbs use the process's own standard streams, not env's.
      .run = [](const Env&,
                const std::vector<std::string>& args) { return sbridge::bridgecli::Main(args); },
      .hidden = true};
}

}  // namespace tv::cli
