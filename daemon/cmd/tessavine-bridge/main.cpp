#include <malloc.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "sbridge/bridgecli/bridgecli.h"

// tessavine-bridge runs tessavine's "bridge" verbs with a fraction of its
// memory; tessavine hands "bridge serve" to it, arguments unchanged.
int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "bridge") {
    std::cerr << "usage: tessavine-bridge bridge VERB [ARG...] (see tessavine bridge -h)\n";
    return 2;
  }
  // One arena: a bridge has three threads that allocate little. glibc would
  // otherwise make one for each of them.
  const char* arenas = std::getenv("MALLOC_ARENA_MAX");
  if (arenas == nullptr || *arenas == '\0') ::mallopt(M_ARENA_MAX, 1);
  // Named as the command line reads, as a bridge in tessavine itself is.
  const std::string_view name = argv[0];
  ::prctl(PR_SET_NAME, std::string(name.substr(name.rfind('/') + 1), 0, 15).c_str());
  return tv::sbridge::bridgecli::Main(std::vector<std::string>(argv + 2, argv + argc));
}
