#include <utility>

#include "api/internal.h"

namespace tv::api {
namespace {

// IsChange: a request that may change what the daemon saves.
bool IsChange(const http::Request& r) {
  return r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS";
}

// FencedAnswer passes the handler's answer on unless, when it is first
// committed, the data directory has gone to another daemon: then it answers
// kDataDirLost instead and drops the rest. A change is saved before its
// answer is written, so the check sees a save that was refused.
class FencedAnswer final : public http::ResponseWriter {
 public:
  FencedAnswer(http::ResponseWriter& inner, const std::function<bool()>& owns)
      : inner_(inner), owns_(owns), before_(inner.header()) {}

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
      refused_ = !owns_();
      if (refused_) {
        inner_.header() = before_;  // none of the handler's headers
        JsonError(inner_, kDataDirLost, 503);
      }
    }
    return !refused_;
  }

  http::ResponseWriter& inner_;
  const std::function<bool()>& owns_;
  const http::Header before_;
  bool decided_ = false;
  bool refused_ = false;
};

}  // namespace

http::Handler RefuseChangesWithoutDataDir(std::function<bool()> owns, http::Handler next) {
  if (!owns) return next;
  return
      [owns = std::move(owns), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (!IsChange(r)) {
          next(w, r);
          return;
        }
        if (!owns()) {
          JsonError(w, kDataDirLost, 503);
          return;
        }
        FencedAnswer fenced(w, owns);
        next(fenced, r);
        fenced.Finish();
      };
}

}  // namespace tv::api
