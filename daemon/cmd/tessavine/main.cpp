#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "provider/local/local.h"
#include "provider/zorvane/register.h"
#include "sbridge/bridgecli/bridgecli.h"
#include "version.h"

namespace {

// RegisterSessionProviders hands the daemon the factories of its session
// providers, in the order it registers them: the sandbox provider first,
// then the local one. Nothing registers itself.
void RegisterSessionProviders() {
  tv::provider::zorvane::Register();
  tv::provider::local::Register();
}

}  // namespace

int main(int argc, char** argv) {
  // A bridge serves from the small program beside us when there is one of
  // this build; the rest of tessavine would stay mapped all its life.
  tv::sbridge::bridgecli::HandOff(argv, tv::build::kStamp);
  RegisterSessionProviders();
  tv::cli::FdReader stdin_reader(0);
  std::istream stdin_stream(&stdin_reader);
  tv::cli::Env env{tv::build::kVersion, tv::build::kCommit, tv::build::kChannel,
                   &stdin_stream,       &std::cout,         &std::cerr};
  return tv::cli::Dispatch(env, std::vector<std::string>(argv + 1, argv + argc));
}
