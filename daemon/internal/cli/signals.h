#pragma once

#include "base/context.h"
#include "base/fs.h"
#include "base/task.h"

namespace tv::cli {

// SignalContext ends at the first SIGINT or SIGTERM. The two signals must be
// blocked (BlockSignals) before any thread starts, so that only the
// context's own thread takes them; later ones are taken and ignored.
class SignalContext {
 public:
  // BlockSignals blocks SIGINT and SIGTERM in the calling thread, and in
  // every thread it starts from then on.
  static void BlockSignals();

  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  void Watch(const base::Context& done);

  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  base::UniqueFd signals_, wake_;
  base::TaskGroup tasks_;  // last: its thread uses the members above
};

}  // namespace tv::cli
