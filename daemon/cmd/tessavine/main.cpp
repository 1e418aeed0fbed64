#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "provider/local/local.h"
#include "provider/zorvane/register.h"
#include "version.h"

int main(int argc, char** argv) {
  // Session providers in the order serve registers them.
  tv::provider::zorvane::Register();
  tv::provider::local::Register();
  tv::cli::Env env{tv::build::kVersion, tv::build::kCommit, tv::build::kChannel,
                   &std::cin,           &std::cout,         &std::cerr};
  return tv::cli::Dispatch(env, std::vector<std::string>(argv + 1, argv + argc));
}
