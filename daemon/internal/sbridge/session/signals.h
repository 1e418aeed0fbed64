#pragma once

#include <csignal>

#include "base/result.h"

namespace tv::sbridge::session {

// The signals a bridge forwards to its agent.
inline constexpr int kForwardedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// AcquireSignalSlot catches the forwarded signals (while any slot is held)
// and gives a slot: each caught signal's number then arrives as one byte on
// SignalSlotFd(slot). Slots are few: an error when none is free.
base::Result<int> AcquireSignalSlot();
// SignalSlotFd is the slot's non-blocking read end.
int SignalSlotFd(int slot);
// ReleaseSignalSlot gives the slot back; with the last one the signals get
// their earlier handling again.
void ReleaseSignalSlot(int slot);

}  // namespace tv::sbridge::session
