// A second daemon of a data folder, for the fence's tests: takes the folder
// (as serve does, replacing a lock no daemon takes), says what state.json
// held once it could read, records itself unless told not to, and keeps the
// folder until its standard input ends.
//
//   other_daemon <data folder> record|norecord
//
// Lines on standard output: "loaded <state.json's bytes, or none>",
// "recorded", or "error <message>".

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/fs.h"
#include "daemonstate/daemonstate.h"
#include "persist/persist.h"

int main(int argc, char** argv) {
  namespace ds = tv::daemonstate;
  if (argc != 3) return 2;
  auto say = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  tv::persist::SetHomeDir(argv[1]);
  ds::Holder replaced;
  tv::base::Result<ds::DataDirLock> lock = ds::LockReplacing(&replaced);
  if (!lock.ok()) {
    say("error " + lock.error().message());
    return 1;
  }
  tv::base::Result<std::string> state = tv::base::ReadFile(std::string(argv[1]) + "/state.json");
  say("loaded " + (state.ok() ? *state : std::string("none")));
  if (std::string(argv[2]) == "record") {
    ds::State record;
    record.pid = static_cast<int>(::getpid());
    record.address = "127.0.0.1:1";
    if (tv::base::Error err = lock->Guard([&record] { return ds::Write(record); })) {
      say("error " + err.message());
      return 1;
    }
    say("recorded");
  }
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) continue;
  return 0;
}
