#include "procutil/procutil.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/fs.h"
#include "base/task.h"

namespace tv::procutil {

base::TaskGroup& Reapers() {
  static base::TaskGroup* const reapers = [] {
    auto* group = new base::TaskGroup();
    std::atexit([] { (void)Reapers().Join(std::chrono::milliseconds(100)); });
    return group;
  }();
  return *reapers;
}

base::Error StartAndReapThen(std::shared_ptr<base::Command> cmd, ExitFunc on_exit) {
  if (base::Error err = cmd->Start()) return err;
  std::string name = "reap-" + std::to_string(cmd->pid());
  Reapers().Go(std::move(name),
               [cmd = std::move(cmd), on_exit = std::move(on_exit)](const base::Context&) {
                 // Background, not the group's context: the wait must never kill the child.
                 base::Error err = cmd->Wait(base::Background());
                 if (on_exit) on_exit(err);
               });
  return {};
}

base::Error StartAndReap(std::shared_ptr<base::Command> cmd) {
  return StartAndReapThen(std::move(cmd), nullptr);
}

std::vector<std::string> ChildEnv() {
  std::vector<std::string> env = base::Environ();
  base::UnsetEnvEntry(env, "TESSAVINE_API_TOKEN");
  return env;
}

}  // namespace tv::procutil
