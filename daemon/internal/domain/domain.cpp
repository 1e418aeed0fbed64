#include "domain/domain.h"

#include <algorithm>

namespace tv::domain {
namespace {

const std::array<SessionState, 7> kStatePrecedence = {
    kStateError, kStateWaiting, kStateUnknown, kStateRunning,
    kStateStarting, kStateIdle, kStateStopped,
};

const std::array<RuntimeState, 8> kRuntimePrecedence = {
    kRuntimeIdle,     kRuntimeUnknown,  kRuntimeStopped,  kRuntimeRunning,
    kRuntimeStopping, kRuntimeStarting, kRuntimeCreating, kRuntimeError,
};

}  // namespace

bool SessionState::Busy() const {
  return value_ == "running" || value_ == "waiting" || value_ == "starting";
}

bool SessionState::Terminal() const {
  return value_ == "done" || value_ == "stopped" || value_ == "error";
}

bool SessionState::Ended() const { return value_ == "done" || value_ == "stopped"; }

bool SessionState::Valid() const {
  return *this == kStateDone ||
         std::find(kStatePrecedence.begin(), kStatePrecedence.end(), *this) !=
             kStatePrecedence.end();
}

int RuntimeState::Rank() const {
  for (size_t i = 0; i < kRuntimePrecedence.size(); ++i) {
    if (kRuntimePrecedence[i] == *this) return static_cast<int>(i);
  }
  return 0;
}

bool RuntimeState::ValidRuntime() const {
  return std::find(kRuntimePrecedence.begin(), kRuntimePrecedence.end(), *this) !=
         kRuntimePrecedence.end();
}

std::span<const SessionState, 7> StatePrecedence() { return kStatePrecedence; }

std::span<const RuntimeState, 8> RuntimePrecedence() { return kRuntimePrecedence; }

SessionState Aggregate(std::span<const SessionState> states) {
  if (states.empty()) return kStateIdle;
  // The first precedence entry present wins: remember the best index seen.
  size_t best = kStatePrecedence.size();
  for (const SessionState& s : states) {
    for (size_t i = 0; i < best; ++i) {
      if (kStatePrecedence[i] == s) {
        best = i;
        break;
      }
    }
    if (best == 0) break;
  }
  return best < kStatePrecedence.size() ? kStatePrecedence[best] : kStateDone;
}

RuntimeState AggregateRuntime(std::span<const RuntimeState> states) {
  if (states.empty()) return kRuntimeIdle;
  const RuntimeState* best = &states[0];
  int best_rank = best->Rank();
  for (const RuntimeState& s : states.subspan(1)) {
    int rank = s.Rank();
    if (rank > best_rank) {
      best = &s;
      best_rank = rank;
    }
  }
  return *best;
}

std::string EffectiveState(const RuntimeState& runtime, const SessionState& aggregate) {
  if (runtime == kRuntimeError || runtime == kRuntimeStopped || runtime == kRuntimeCreating ||
      runtime == kRuntimeStarting || runtime == kRuntimeStopping) {
    return runtime.value();
  }
  return aggregate.value();
}

}  // namespace tv::domain
