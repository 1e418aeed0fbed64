/*
 * Main routes a command line to one of a fixed set of verb functions by its first argument and
 * hands each the remaining arguments. The help words print usage and return 0. An empty or unknown
 * verb prints usage and returns 2.
 */
#include "sbridge/bridgecli/bridgecli.h"

#include <iostream>
#include <map>
#include <string_view>

#include "base/format.h"
#include "sbridge/bridgecli/client.h"
#include "sbridge/bridgecli/serve.h"

namespace tv::sbridge::bridgecli {

namespace {

using Verb = int (*)(const std::vector<std::string>& args);

// The verbs, matched exactly; each gets the arguments after its name.
const std::map<std::string_view, Verb>& Verbs() {
  // The table is built once, on first use. Its string_view keys refer to string literals, so they
  // stay valid for the whole program.
  static const std::map<std::string_view, Verb> verbs = {
      {"serve", CmdServe}, {"attach", CmdAttach}, {"dump", CmdDump},
      {"send", CmdSend},   {"stop", CmdStop},
  };
  return verbs;
}

void Usage() {
  std::cerr
      << "usage:\n"
         "  tessavine bridge serve  --sock PATH [--dir DIR] [--size COLSxROWS] [--term NAME]\n"
         "                          [--exit-file PATH] -- CMD [ARG...]\n"
         "  tessavine bridge attach --sock PATH\n"
         "  tessavine bridge dump   --sock PATH\n"
         "  tessavine bridge send   --sock PATH [--text STRING] [--enter]\n"
         "  tessavine bridge stop   --sock PATH [--timeout DUR]\n";
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    Usage();
    return 2;
  }
  const std::string& verb = args[0];
  if (verb == "-h" || verb == "help" || verb == "--help") {
    Usage();
    return 0;
  }
  if (auto it = Verbs().find(verb); it != Verbs().end()) {
    // The verb's own name is dropped, so each verb parses only its flags and operands.
    return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::cerr << base::Sprintf("tessavine bridge: unknown verb %q\n", verb);
  Usage();
  return 2;
}

}  // namespace tv::sbridge::bridgecli
