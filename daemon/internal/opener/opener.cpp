/*
 * Starts the host's desktop opener on one path: OpenerProgram picks the program by OS, LookPath
 * finds it on PATH, and StartAndReap launches it without awaiting the handler.
 */
#include "opener/opener.h"

#include <memory>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/hostos.h"
#include "procutil/procutil.h"

namespace tv::opener {

std::string_view OpenerProgram(std::string_view os) { return os == "darwin" ? "open" : "xdg-open"; }

base::Error OSOpener::Open(const base::Context& /*ctx*/, std::string_view path) {
  if (path.empty()) return base::Error::New("no path to open");
  std::string_view program = OpenerProgram(base::kHostOS);
  base::Result<std::string> found = base::LookPath(program);
  if (!found.ok()) {
    return base::Errorf("no desktop opener (%s) on this host: %w", program, found.error());
  }
  // The path goes in as its own argument rather than through a shell, so spaces, quotes and $ in
  // it reach the opener unchanged.
  auto cmd = std::make_shared<base::Command>(std::vector<std::string>{*found, std::string(path)});
  cmd->new_session = true;
  return procutil::StartAndReap(std::move(cmd));
}

}  // namespace tv::opener
