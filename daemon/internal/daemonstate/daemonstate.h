#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

// Package daemonstate owns daemon.json, the record through which a running
// daemon tells the other processes of its data directory where it listens,
// who it is and which API token it accepts.
namespace tv::daemonstate {

struct State {
  std::string address;  // host:port as the listener reports it
  int pid = 0;
  std::string version;
  base::Time started_at;
  std::string state_path;  // omitted when empty
  std::string token;       // omitted when empty
};

base::Json ToJson(const State& s);
base::Result<State> StateFromJson(const base::Json& j);

// Path is daemon.json in the data directory.
base::Result<std::string> Path();

// Write replaces the record atomically for readers (no flush to disk). It
// holds the API token, so the temporary file is created 0600 and stays so.
base::Error Write(const State& s);

// Read reads the record. A missing file gives the file system's not-found
// error (Is base::ErrNotExist) unchanged; bad content "parsing <path>: ...".
base::Result<State> Read();

// Remove deletes the record; a missing one is success.
base::Error Remove();

// ProcessAlive reports whether a process with pid exists (signal 0; a
// process we may not signal exists too).
bool ProcessAlive(int pid);

}  // namespace tv::daemonstate
