#include <utility>

#include "api/internal.h"

namespace tv::api {
namespace {

// IsChange: a request that may change what the daemon saves.
bool IsChange(const http::Request& r) {
  return r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS";
}

// Refuse answers 503 with why the data directory takes no change.
void Refuse(http::ResponseWriter& w, DataDirState state) {
  JsonError(w, state == DataDirState::kLost ? kDataDirLost : kDataDirContested, 503);
}

// FencedAnswer passes the handler's answer on unless, when it is first
// committed, the data directory takes no change: then it answers 503 instead
// and drops the rest. A change is saved before its answer is written, so
// the check sees a save that was refused.
class FencedAnswer final : public http::ResponseWriter {
 public:
  FencedAnswer(http::ResponseWriter& inner, const std::function<DataDirState()>& state)
      : inner_(inner), state_(state), before_(inner.header()) {}

  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int code) override {
    if (Pass()) inner_.WriteHeader(code);
  }
  base::Error Write(std::string_view data) override {
    return Pass() ? inner_.Write(data) : base::Error();
  }
  base::Error WriteShared(const http::SharedBytes& data) override {
    return Pass() ? inner_.WriteShared(data) : base::Error();
  }
  bool Flush() override { return Pass() && inner_.Flush(); }
  bool Backlogged() override { return inner_.Backlogged(); }
  bool Stream(http::StreamFunc fn) override { return Pass() && inner_.Stream(std::move(fn)); }
  bool StreamAsync(std::shared_ptr<http::Pump> pump) override {
    return Pass() && inner_.StreamAsync(std::move(pump));
  }
  bool AfterWritten(std::function<void()> fn) override {
    return Pass() && inner_.AfterWritten(std::move(fn));
  }
  // Finish answers for a handler that wrote nothing.
  void Finish() { (void)Pass(); }

 private:
  bool Pass() {
    if (!decided_) {
      decided_ = true;
      const DataDirState now = state_();
      refused_ = now != DataDirState::kOwned;
      if (refused_) {
        inner_.header() = before_;  // none of the handler's headers
        Refuse(inner_, now);
      }
    }
    return !refused_;
  }

  http::ResponseWriter& inner_;
  const std::function<DataDirState()>& state_;
  const http::Header before_;
  bool decided_ = false;
  bool refused_ = false;
};

}  // namespace

http::Handler RefuseChangesWithoutDataDir(std::function<DataDirState()> state,
                                          http::Handler next) {
  if (!state) return next;
  return [state = std::move(state), next = std::move(next)](http::ResponseWriter& w,
                                                            http::Request& r) {
    if (!IsChange(r)) {
      next(w, r);
      return;
    }
    if (const DataDirState now = state(); now != DataDirState::kOwned) {
      Refuse(w, now);
      return;
    }
    FencedAnswer fenced(w, state);
    next(fenced, r);
    fenced.Finish();
  };
}

}  // namespace tv::api
