#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/contract.h"

namespace tv::provider {

// Sentinel errors: providers and the framework return them bare or wrapped
// with context; callers test them with base::Is.
inline const base::Error ErrProviderNotFound = base::Error::New("unknown provider");
inline const base::Error ErrProviderUnavailable = base::Error::New("provider is unavailable");
inline const base::Error ErrCannotCreate =
    base::Error::New("provider cannot create a workstream on this project");
inline const base::Error ErrProjectNotFound = base::Error::New("project not found");
inline const base::Error ErrWorkstreamNotFound = base::Error::New("workstream not found");
inline const base::Error ErrSessionNotFound = base::Error::New("session not found");
inline const base::Error ErrNotUntrackedWorktree =
    base::Error::New("not an untracked worktree of this project");
inline const base::Error ErrConcurrencyLimit = base::Error::New("concurrent session limit reached");
inline const base::Error ErrSessionStopped =
    base::Error::New("session is stopped; start it before sending text");
inline const base::Error ErrSessionStopping =
    base::Error::New("session is stopping; wait for the stop to finish");
inline const base::Error ErrSessionGone =
    base::Error::New("session terminal is gone; start the session to bring it back");
inline const base::Error ErrInvalidKey = base::Error::New("unknown key");
inline const base::Error ErrEmptySessionTitle =
    base::Error::New("a session title must not be empty");
inline const base::Error ErrSessionStarting =
    base::Error::New("session is still starting; wait for it to come up");
inline const base::Error ErrSessionNeverStarted =
    base::Error::New("session never started; remove it and start a new one");
inline const base::Error ErrSessionNotRestartable = base::Error::New("session cannot be restarted");
inline const base::Error ErrRestartInterrupted = base::Error::New("the restart was interrupted");
inline const base::Error ErrStartIsRestart = base::Error::New("the session starts by a restart");
inline const base::Error ErrCannotContinue =
    base::Error::New("cannot continue the session's conversation");
inline const base::Error ErrOptionNotOffered = base::Error::New(
    "the session type it was started as is no longer offered; start a new session instead");
inline const base::Error ErrCapabilityUnsupported =
    base::Error::New("provider does not support this action");
inline const base::Error ErrNoWorkingDir =
    base::Error::New("workstream has no working directory to open");
inline const base::Error ErrNoShellEnvironment =
    base::Error::New("session has no live environment to open a shell in");
inline const base::Error ErrNoLink =
    base::Error::New("this link is not reachable for the workstream");
inline const base::Error ErrUnknownOpenMode = base::Error::New("unknown open mode");
inline const base::Error ErrOpenWithFailed =
    base::Error::New("the command for this open-with entry could not be launched");
inline const base::Error ErrHandoffFailed =
    base::Error::New("the desktop on the daemon host could not open this file");
inline const base::Error ErrWorkstreamBusy =
    base::Error::New("workstream has sessions that are still busy");

// FieldMap maps the JSON Pointer of a configuration member ("/" for the whole
// configuration) to the reason it was refused.
using FieldMap = std::map<std::string, std::string>;

// ValidationError is a refused configuration or name. Its text is the
// message; it wraps err when one is given. fields may be absent, which is
// not the same as present and empty.
struct ValidationError : base::Error::Node {
  std::optional<FieldMap> fields;
  base::Error err;
};

// NewValidationError makes a ValidationError.
base::Error NewValidationError(std::string message, std::optional<FieldMap> fields = std::nullopt,
                               base::Error err = {});

// BusyError refuses a removal while sessions are busy. It wraps
// ErrWorkstreamBusy; its text names the sessions (see NewBusyError).
struct BusyError : base::Error::Node {
  std::vector<BusySession> sessions;
};

// NewBusyError makes a BusyError. With no sessions its text is
// ErrWorkstreamBusy's; else "cannot remove the workstream while 2 sessions
// are still busy: "a" (running), "b" (waiting) — remove with force to stop
// them and delete anyway", a blank title replaced by the session's ID.
base::Error NewBusyError(std::vector<BusySession> sessions);

// UnsupportedOpenMode refuses a session open mode a provider does not offer:
// "unsupported open mode %q", wrapping ErrUnknownOpenMode so the API answers
// a bad request.
base::Error UnsupportedOpenMode(std::string_view mode);

// FieldErrors gives the fields of the first ValidationError in err's chain;
// absent when there is none or it has no fields.
std::optional<FieldMap> FieldErrors(const base::Error& err);

// BusySessions gives the sessions of the first BusyError in err's chain;
// empty when there is none.
std::vector<BusySession> BusySessions(const base::Error& err);

}  // namespace tv::provider
